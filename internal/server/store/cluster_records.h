// The records of the cluster side of the database: usage epochs and the
// quarantine, login links and webhook events, the reservation feed, tunnel
// domains with their move and certificate state, servers, install jobs, node
// sessions, tunnel kills, verified keys and node-reported tunnel ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"

namespace qv::store {

// ---- Usage ingest ----

// One usage epoch as a node reports it in its hello.
struct UsageEpoch {
  std::string Epoch;
  uint64_t FirstSeq = 0;  // lowest batch number the node still holds
  uint64_t AckedSeq = 0;  // highest batch number acknowledged to the node
  uint64_t NextSeq = 0;   // number of the node's next batch
  bool operator==(const UsageEpoch&) const = default;
};

struct EpochApplied {
  std::string Epoch;
  uint64_t AppliedSeq = 0;
  bool operator==(const EpochApplied&) const = default;
};

// What EnsureUsageEpochs registered, in input order, and its warnings.
struct EpochsEnsured {
  std::vector<EpochApplied> Epochs;
  std::vector<std::string> Warnings;
};

struct IngestResult {
  uint64_t AppliedSeq = 0;
  bool Duplicate = false;
  bool Gap = false;
  std::vector<UsageDay> Applied;  // merged, sorted, only what was booked
  int Quarantined = 0;
};

struct QuarantinedUsage {
  int64_t ID = 0;
  std::string ServerID;
  std::string Epoch;
  uint64_t Seq = 0;
  int64_t UserID = 0;
  std::string Day;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  std::string Reason;  // "no_session", "implausible", "too_old" or "lost"
  Time CreatedAt{};
  Time ResolvedAt{};
  std::string Resolution;  // "", "applied" or "discarded"
  bool operator==(const QuarantinedUsage&) const = default;
};

struct ByteTotals {
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  bool operator==(const ByteTotals&) const = default;
};

// user id -> month (YYYY-MM) -> bytes.
using UsageAggregateMap = std::map<int64_t, std::map<std::string, ByteTotals>>;

// ---- Login links and webhooks ----

struct LoginLink {
  std::string TokenHash;
  int64_t UserID = 0;
  std::string Redirect;
  Time CreatedAt{};
  Time ExpiresAt{};
  Time UsedAt{};

  bool Usable(Time now) const { return UsedAt == Time{} && now < ExpiresAt; }
  bool operator==(const LoginLink&) const = default;
};

struct WebhookEvent {
  std::string ID;
  std::string Type;
  std::string ExternalID;
  std::string Payload;  // one JSON value
  Time CreatedAt{};
  int Attempts = 0;
  Time NextAttemptAt{};
  Time DeliveredAt{};
  std::string LastError;  // at most 1024 bytes
  Time GivenUpAt{};

  bool Pending() const { return DeliveredAt == Time{} && GivenUpAt == Time{}; }
  bool operator==(const WebhookEvent&) const = default;
};

// ---- Reservation feed ----

struct ReservationTombstone {
  std::string Kind;  // "host" or "port"
  std::string Key;   // hostname or the port's decimal text
  std::string TunnelDomainID;
  uint64_t Version = 0;
  Time DeletedAt{};
  bool operator==(const ReservationTombstone&) const = default;
};

struct ReservationDelta {
  uint64_t Version = 0;
  std::vector<ReservedDomain> Hosts;
  std::vector<ReservedPort> Ports;
  std::vector<ReservationTombstone> DeletedHosts;
  std::vector<ReservationTombstone> DeletedPorts;
  bool More = false;
  bool NeedSnapshot = false;

  bool Empty() const {
    return Hosts.empty() && Ports.empty() && DeletedHosts.empty() && DeletedPorts.empty();
  }
};

// A snapshot of the reservations under a set of tunnel domains and the
// reservation version it reflects.
struct ReservationSnapshot {
  uint64_t Version = 0;
  std::vector<ReservedDomain> Hosts;
  std::vector<ReservedPort> Ports;
};

// ---- Tunnel domains ----

struct TunnelDomain {
  std::string ID;
  std::string Domain;
  std::string ServerID;
  std::string ServingServerID;
  std::string Origin;              // "config" or "api"
  std::string DNSProvider;         // "cloudflare" or "manual"
  std::string CloudflareTokenEnc;  // sealed bytes; the store never opens them
  std::string CloudflareZone;
  bool IsDefault = false;
  bool Enabled = false;
  bool DNSOK = false;
  std::string DNSState;  // JSON
  std::string DNSError;
  Time DNSCheckedAt{};
  Time DNSOKSince{};
  Time MoveStartedAt{};
  Time MoveFlippedAt{};
  std::string CertSource;
  std::string CertStatus;
  std::string CertIssuer;
  std::string CertSerial;
  std::string CertError;
  Time CertNotAfter{};
  std::string CertExpiringNotified;
  std::vector<Time> RotationLog;
  Time CreatedAt{};
  Time UpdatedAt{};

  // The server that serves the domain now: the old one until a move flips.
  const std::string& Serving() const {
    return ServingServerID.empty() ? ServerID : ServingServerID;
  }
  bool Moving() const { return MoveStartedAt != Time{}; }
  bool operator==(const TunnelDomain&) const = default;
};

struct CertState {
  std::string Source;  // empty keeps the stored source
  std::string Status;  // empty stands for "none"
  std::string Issuer;
  std::string Serial;
  std::string Error;
  Time NotAfter{};
  std::string ExpiringNotified;
};

struct CertPush {
  std::string DomainID;
  std::string ServerID;
  std::string Serial;
  Time PushedAt{};
  bool operator==(const CertPush&) const = default;
};

struct ReservationCounts {
  int64_t Hostnames = 0;
  int64_t Ports = 0;
  bool operator==(const ReservationCounts&) const = default;
};

struct ReservationsDeleted {
  std::vector<std::string> Hostnames;  // sorted
  std::vector<int> Ports;              // sorted
};

// ---- Servers ----

struct ServerWarning {
  std::string Code;
  std::string Detail;
  Time Since{};
  bool operator==(const ServerWarning&) const = default;
};

struct Server {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Role;  // "control" or "edge"
  std::string Host;
  int SSHPort = 0;
  std::string SSHUser;
  std::string InstallAddr;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string ObservedIP;
  std::string HostKey;
  std::string HostKeyFingerprint;
  std::string PublicKey;
  std::string PendingPublicKey;
  std::string AdminState;  // "active", "draining" or "disabled"
  std::string TCPPortRange;
  int CapacityMbps = 0;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string TLSMode;
  std::string AgentURL;
  int PublicPort = 0;
  std::string Capabilities;
  int64_t ClockOffsetMillis = 0;
  std::vector<ServerWarning> Warnings;
  std::string TargetVersion;
  std::string UpgradeError;
  Time FirstSeenAt{};
  Time LastSeenAt{};
  Time OfflineNotifiedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};

  bool IsControl() const { return Role == "control"; }
  bool operator==(const Server&) const = default;
};

struct HelloFacts {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string TLSMode;
  std::string AgentURL;
  int PublicPort = 0;
  std::vector<std::string> Capabilities;
  std::string ObservedIP;
  int64_t ClockOffsetMillis = 0;
  Time At{};  // zero means now
};

struct ServerAuthRow {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string PublicKey;
  std::string PendingPublicKey;
  std::string AdminState;
  bool operator==(const ServerAuthRow&) const = default;
};

// ---- Install jobs ----

struct ServerJob {
  std::string ID;
  std::string ServerID;
  std::string Kind;    // "install" or "reinstall"
  std::string Status;  // "queued", "running", "succeeded" or "failed"
  std::string Step;
  std::string Error;
  int64_t LastSeq = 0;
  int64_t LogBytes = 0;
  Time CreatedAt{};
  Time StartedAt{};
  Time FinishedAt{};

  bool Active() const { return Status == "queued" || Status == "running"; }
  bool operator==(const ServerJob&) const = default;
};

struct JobLogLine {
  int64_t Seq = 0;
  Time At{};
  std::string Source;  // "cp" or "remote"
  std::string Line;
  bool operator==(const JobLogLine&) const = default;
};

// ---- Node sessions, tunnel kills, verified keys ----

struct NodeSession {
  std::string SessionID;
  std::string ServerID;
  int64_t UserID = 0;
  std::string CredentialID;
  std::string CredentialKind;  // "ticket" or "resume"
  Time IssuedAt{};
  bool Redeemed = false;
  std::string ClientIP;
  std::string ClientVersion;
  std::string OS;
  Time StartedAt{};
  Time EndedAt{};
  bool operator==(const NodeSession&) const = default;
};

struct SessionEnd {
  std::string SessionID;
  std::string ServerID;  // empty matches any server
  int64_t UserID = 0;    // 0 matches any user
  Time EndedAt{};        // zero means now
};

struct TunnelKill {
  std::string TunnelID;
  std::string ServerID;
  std::string Reason;
  Time CreatedAt{};
  bool operator==(const TunnelKill&) const = default;
};

struct VerifiedKey {
  std::string KeyMAC;
  int64_t UserID = 0;
  std::string ExternalID;
  std::string Plan;
  Time VerifiedAt{};
  uint64_t Gen = 0;
  bool operator==(const VerifiedKey&) const = default;
};

// ---- Node-reported tunnel records ----

// TunnelEnd: records.h.

struct ReclaimRow {
  std::string Host;  // empty for a TCP port
  int Port = 0;      // 0 for a host
  int64_t UserID = 0;
  bool operator==(const ReclaimRow&) const = default;
};

}  // namespace qv::store
