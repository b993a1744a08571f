// The agent protocol's records: the envelope of every control-stream frame
// and its payloads, the header of every data stream, and the bodies of the
// connect broker. Each record lists its JSON members once; the order of the
// fields is the order on the wire, and the agents are built against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/json/fields.h"

namespace qv::proto {

// The message type of an envelope.
using MsgType = std::string;

inline constexpr std::string_view MsgAuth = "auth";                   // agent
inline constexpr std::string_view MsgAuthResp = "auth_resp";          // edge
inline constexpr std::string_view MsgTunnelReq = "tunnel_req";        // agent
inline constexpr std::string_view MsgTunnelResp = "tunnel_resp";      // edge
inline constexpr std::string_view MsgTunnelClose = "tunnel_close";    // agent
inline constexpr std::string_view MsgTunnelClosed = "tunnel_closed";  // edge
inline constexpr std::string_view MsgNotice = "notice";               // edge

// The only version of the agent protocol.
inline constexpr int ProtocolVersion = 1;

// The body of every control-stream frame. The payload is kept as written and
// decoded by the reader once it knows the type (Envelope::Decode).
struct Envelope {
  MsgType Type;
  json::RawJSON Payload;

  // Fills out from the payload; an absent payload reads as null and leaves
  // out as it was. Defined in codec.h.
  template <class T>
  Error Decode(T& out) const;

  bool operator==(const Envelope&) const = default;
};
QV_JSON_FIELDS(Envelope, QV_FIELD(Type, "type"), QV_FIELD_OMITEMPTY(Payload, "payload"))

// The agent's first message: its credential and facts.
struct Auth {
  std::string Token;
  std::string ClientVersion;
  int ProtocolVersion = 0;
  std::string OS;
  std::string Arch;
  std::string Proof;      // Ed25519 signature over the resume-proof payload, base64url
  int64_t ProofTime = 0;  // Unix seconds at which the payload was signed

  bool operator==(const Auth&) const = default;
};
QV_JSON_FIELDS(Auth, QV_FIELD(Token, "token"), QV_FIELD(ClientVersion, "client_version"),
               QV_FIELD(ProtocolVersion, "protocol_version"), QV_FIELD(OS, "os"),
               QV_FIELD(Arch, "arch"), QV_FIELD_OMITEMPTY(Proof, "proof"),
               QV_FIELD_OMITEMPTY(ProofTime, "proof_time"))

// A plan's limits as agents see them (filled by Plan::Limits of the store).
struct PlanLimits {
  int MaxTunnels = 0;
  int MaxTCPTunnels = 0;
  int MaxReservedSubdomains = 0;
  int MaxCustomDomains = 0;
  int64_t BandwidthMonthlyBytes = 0;
  int64_t BandwidthRateBps = 0;
  int RequestsPerMinute = 0;

  bool operator==(const PlanLimits&) const = default;
};
QV_JSON_FIELDS(PlanLimits, QV_FIELD(MaxTunnels, "max_tunnels"),
               QV_FIELD(MaxTCPTunnels, "max_tcp_tunnels"),
               QV_FIELD(MaxReservedSubdomains, "max_reserved_subdomains"),
               QV_FIELD(MaxCustomDomains, "max_custom_domains"),
               QV_FIELD(BandwidthMonthlyBytes, "bandwidth_monthly_bytes"),
               QV_FIELD(BandwidthRateBps, "bandwidth_rate_bps"),
               QV_FIELD(RequestsPerMinute, "requests_per_minute"))

struct AccountInfo {
  std::string Email;
  std::string Name;
  std::string Plan;  // the plan's display name
  std::string PlanSlug;
  PlanLimits Limits;

  bool operator==(const AccountInfo&) const = default;
};
QV_JSON_FIELDS(AccountInfo, QV_FIELD(Email, "email"), QV_FIELD(Name, "name"),
               QV_FIELD(Plan, "plan"), QV_FIELD(PlanSlug, "plan_slug"), QV_FIELD(Limits, "limits"))

// The answer to "auth". "account" is always written, empty when refused.
struct AuthResp {
  bool OK = false;
  std::string Error;
  std::string ErrorCode;
  std::string SessionID;
  AccountInfo Account;
  std::string ServerVersion;

  bool operator==(const AuthResp&) const = default;
};
QV_JSON_FIELDS(AuthResp, QV_FIELD(OK, "ok"), QV_FIELD_OMITEMPTY(Error, "error"),
               QV_FIELD_OMITEMPTY(ErrorCode, "error_code"),
               QV_FIELD_OMITEMPTY(SessionID, "session_id"), QV_FIELD(Account, "account"),
               QV_FIELD(ServerVersion, "server_version"))

struct TunnelReq {
  std::string ReqID;
  std::string Name;
  std::string Proto;  // "http" or "tcp"
  std::string LocalAddr;
  std::string Subdomain;
  std::string Hostname;
  int RemotePort = 0;
  std::string ReclaimHostname;
  int ReclaimPort = 0;
  std::vector<std::string> BasicAuth;  // "user:password" each

  bool operator==(const TunnelReq&) const = default;
};
QV_JSON_FIELDS(TunnelReq, QV_FIELD(ReqID, "req_id"), QV_FIELD(Name, "name"),
               QV_FIELD(Proto, "proto"), QV_FIELD(LocalAddr, "local_addr"),
               QV_FIELD_OMITEMPTY(Subdomain, "subdomain"), QV_FIELD_OMITEMPTY(Hostname, "hostname"),
               QV_FIELD_OMITEMPTY(RemotePort, "remote_port"),
               QV_FIELD_OMITEMPTY(ReclaimHostname, "reclaim_hostname"),
               QV_FIELD_OMITEMPTY(ReclaimPort, "reclaim_port"),
               QV_FIELD_OMITEMPTY(BasicAuth, "basic_auth"))

struct TunnelResp {
  std::string ReqID;
  std::string TunnelID;
  std::string PublicURL;
  std::string Hostname;
  int RemotePort = 0;
  std::string Error;
  std::string ErrorCode;

  bool operator==(const TunnelResp&) const = default;
};
QV_JSON_FIELDS(TunnelResp, QV_FIELD(ReqID, "req_id"), QV_FIELD_OMITEMPTY(TunnelID, "tunnel_id"),
               QV_FIELD_OMITEMPTY(PublicURL, "public_url"),
               QV_FIELD_OMITEMPTY(Hostname, "hostname"),
               QV_FIELD_OMITEMPTY(RemotePort, "remote_port"), QV_FIELD_OMITEMPTY(Error, "error"),
               QV_FIELD_OMITEMPTY(ErrorCode, "error_code"))

struct TunnelClose {
  std::string TunnelID;

  bool operator==(const TunnelClose&) const = default;
};
QV_JSON_FIELDS(TunnelClose, QV_FIELD(TunnelID, "tunnel_id"))

struct TunnelClosed {
  std::string TunnelID;
  std::string Reason;

  bool operator==(const TunnelClosed&) const = default;
};
QV_JSON_FIELDS(TunnelClosed, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(Reason, "reason"))

struct Notice {
  std::string Level;  // "warn", "error", ...
  std::string Code;   // "bandwidth_80", "bandwidth_exceeded", ...
  std::string Message;

  bool operator==(const Notice&) const = default;
};
QV_JSON_FIELDS(Notice, QV_FIELD(Level, "level"), QV_FIELD(Code, "code"),
               QV_FIELD(Message, "message"))

// The body of the first frame of every data stream (no envelope).
struct StreamHeader {
  std::string TunnelID;
  std::string Proto;       // "http" or "tcp"
  std::string RemoteAddr;  // the public client's host and port

  bool operator==(const StreamHeader&) const = default;
};
QV_JSON_FIELDS(StreamHeader, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(Proto, "proto"),
               QV_FIELD(RemoteAddr, "remote_addr"))

// ---- Connect broker bodies ------------------------------------------------

struct BrokerTunnel {
  std::string Name;
  std::string Proto;
  std::string Subdomain;
  std::string Hostname;
  int RemotePort = 0;
  std::string ReclaimHostname;
  int ReclaimPort = 0;

  bool operator==(const BrokerTunnel&) const = default;
};
QV_JSON_FIELDS(BrokerTunnel, QV_FIELD(Name, "name"), QV_FIELD(Proto, "proto"),
               QV_FIELD_OMITEMPTY(Subdomain, "subdomain"), QV_FIELD_OMITEMPTY(Hostname, "hostname"),
               QV_FIELD_OMITEMPTY(RemotePort, "remote_port"),
               QV_FIELD_OMITEMPTY(ReclaimHostname, "reclaim_hostname"),
               QV_FIELD_OMITEMPTY(ReclaimPort, "reclaim_port"))

struct BrokerRequest {
  int ProtocolVersion = 0;
  std::string ClientVersion;
  std::string OS;
  std::string Arch;
  // Absent (null on the wire) and empty ([]) are told apart.
  std::optional<std::vector<BrokerTunnel>> Tunnels;
  std::string LastServerID;
  std::string ClientKey;  // Ed25519 public key, 43 characters of base64url

  bool operator==(const BrokerRequest&) const = default;
};
QV_JSON_FIELDS(BrokerRequest, QV_FIELD(ProtocolVersion, "protocol_version"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(OS, "os"),
               QV_FIELD(Arch, "arch"), QV_FIELD(Tunnels, "tunnels"),
               QV_FIELD_OMITEMPTY(LastServerID, "last_server_id"),
               QV_FIELD_OMITEMPTY(ClientKey, "client_key"))

struct BrokerResponse {
  std::string URL;  // empty when the chosen server is the control server's own edge
  std::string Ticket;
  Time ExpiresAt{};
  std::string Resume;
  std::optional<Time> ResumeExpiresAt;
  std::string ServerID;
  std::string ServerName;
  std::string Region;
  std::string TunnelDomain;
  AccountInfo Account;

  bool operator==(const BrokerResponse&) const = default;
};
QV_JSON_FIELDS(BrokerResponse, QV_FIELD(URL, "url"), QV_FIELD(Ticket, "ticket"),
               QV_FIELD(ExpiresAt, "expires_at"), QV_FIELD_OMITEMPTY(Resume, "resume"),
               QV_FIELD_OMITEMPTY(ResumeExpiresAt, "resume_expires_at"),
               QV_FIELD(ServerID, "server_id"), QV_FIELD(ServerName, "server_name"),
               QV_FIELD(Region, "region"), QV_FIELD(TunnelDomain, "tunnel_domain"),
               QV_FIELD(Account, "account"))

struct BrokerErrorBody {
  std::string Code;
  std::string Message;

  bool operator==(const BrokerErrorBody&) const = default;
};
QV_JSON_FIELDS(BrokerErrorBody, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))

// Every refusal of the broker, and the edge's wrong-server and HTTPS-required
// answers: {"error":{"code":...,"message":...}}.
struct BrokerError {
  BrokerErrorBody Error;

  bool operator==(const BrokerError&) const = default;
};
QV_JSON_FIELDS(BrokerError, QV_FIELD(Error, "error"))

}  // namespace qv::proto
