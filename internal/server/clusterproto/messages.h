// The payload records of the cluster channel: the handshake and hello, the
// heartbeat, agent admission, the node's reports and the control server's
// orders. Members are declared in the order in which they are written.
// Lists that are written as null when never set are optional vectors; lists
// left out when empty are plain vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/time.h"
#include "internal/platform/json/json.h"
#include "internal/proto/messages.h"

namespace qv::records {
// A declaration is enough here, because the header names Plan only as a reference parameter and as
// the return type of functions it does not define. Code that calls StorePlan needs the full type
// from the records header.
struct Plan;
}

namespace qv::clusterproto {

using json::Bytes;

// An unset list and a set but empty one are different values: they compare unequal and are written
// as null and []. Code that reads such a member must test it before dereferencing.
template <class T>
using List = std::optional<std::vector<T>>;

// ---- Handshake ---------------------------------------------------------------

struct AuthChallenge {
  Bytes CPNonce;
  Time CPTime;
  std::string Binding;
  std::string ControlKID;
  Bytes CPSig;
  // Left out of the JSON when false, so an absent member and false mean the same.
  bool NodeBound = false;
  bool operator==(const AuthChallenge&) const = default;
};
// The table decides what travels. A member missing from it still takes part in ==, but is neither
// written nor read. The quoted string is the name on the wire: the C++ member can be renamed
// alone, while a new string has to reach both ends of the channel.
QV_JSON_FIELDS(AuthChallenge, QV_FIELD(CPNonce, "cp_nonce"), QV_FIELD(CPTime, "cp_time"),
               QV_FIELD(Binding, "binding"), QV_FIELD(ControlKID, "control_kid"),
               QV_FIELD(CPSig, "cp_sig"), QV_FIELD_OMITEMPTY(NodeBound, "node_bound"))

struct AuthResponse {
  std::string NodeID;
  std::string KID;
  Bytes NodeNonce;
  Bytes NodeSig;
  bool operator==(const AuthResponse&) const = default;
};
QV_JSON_FIELDS(AuthResponse, QV_FIELD(NodeID, "node_id"), QV_FIELD(KID, "kid"),
               QV_FIELD(NodeNonce, "node_nonce"), QV_FIELD(NodeSig, "node_sig"))

struct AuthOK {
  // A single number, unlike the range from ProtoMin to ProtoMax in Hello.
  int ClusterVersion = 0;
  bool operator==(const AuthOK&) const = default;
};
QV_JSON_FIELDS(AuthOK, QV_FIELD(ClusterVersion, "cluster_version"))

// ---- Shared records ------------------------------------------------------------

struct SpoolEpoch {
  std::string Epoch;
  // Nothing in this type enforces an order among the three sequence numbers, so a reader that
  // subtracts them must check first: they are unsigned, and 3 - 5 wraps to a huge value.
  uint64_t FirstSeq = 0;
  uint64_t AckedSeq = 0;
  uint64_t NextSeq = 0;
  bool operator==(const SpoolEpoch&) const = default;
};
QV_JSON_FIELDS(SpoolEpoch, QV_FIELD(Epoch, "epoch"), QV_FIELD(FirstSeq, "first_seq"),
               QV_FIELD(AckedSeq, "acked_seq"), QV_FIELD(NextSeq, "next_seq"))

struct SnapshotCounts {
  // The four numbers bear the names of the four lists in SnapshotChunk. The same type is used in
  // Hello and in SnapshotDone, so a new member changes both messages.
  int Sessions = 0;
  int EndedSessions = 0;
  int Tunnels = 0;
  int Ended = 0;
  bool operator==(const SnapshotCounts&) const = default;
};
QV_JSON_FIELDS(SnapshotCounts, QV_FIELD(Sessions, "sessions"),
               QV_FIELD(EndedSessions, "ended_sessions"), QV_FIELD(Tunnels, "tunnels"),
               QV_FIELD(Ended, "ended"))

struct TicketKey {
  // TicketKeyMap skips a key with an empty ID, and among equal IDs the last in the list wins.
  std::string KID;
  // Any length can be carried here; TicketKeyMap drops a key that is not exactly 32 bytes long,
  // without reporting it.
  Bytes PublicKey;
  Time NotAfter;  // the zero time: no end
  bool operator==(const TicketKey&) const = default;
};
// A key without an end is written with no not_after at all, so the reader's NotAfter stays at the
// zero time that TicketKeyMap takes as unlimited.
QV_JSON_FIELDS(TicketKey, QV_FIELD(KID, "kid"), QV_FIELD(PublicKey, "public_key"),
               QV_FIELD_OMITEMPTY(NotAfter, "not_after"))

struct EpochAck {
  // Travels in lists that give one sequence number for each epoch entry. The list does not keep an
  // epoch from occurring twice, so a reader that needs unique epochs has to see to that itself.
  std::string Epoch;
  uint64_t AppliedSeq = 0;
  bool operator==(const EpochAck&) const = default;
};
QV_JSON_FIELDS(EpochAck, QV_FIELD(Epoch, "epoch"), QV_FIELD(AppliedSeq, "applied_seq"))

struct CertInventory {
  std::string Domain;
  std::string Serial;
  // Written even when it is the zero time, unlike TicketKey's NotAfter.
  Time NotAfter;
  bool operator==(const CertInventory&) const = default;
};
QV_JSON_FIELDS(CertInventory, QV_FIELD(Domain, "domain"), QV_FIELD(Serial, "serial"),
               QV_FIELD(NotAfter, "not_after"))

struct PlanSnapshot {
  // A new plan field has to be entered in the struct, the table below, StorePlan and SnapshotOf.
  // Only the struct and the table concern the wire; the two functions carry the value to and from
  // the stored record.
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  int MaxTunnels = 0;
  int MaxTCPTunnels = 0;
  int MaxReservedSubdomains = 0;
  int MaxReservedTCPPorts = 0;
  int MaxCustomDomains = 0;
  // Byte amounts need 64 bits: an allowance of 5,000,000,000 bytes is already beyond the
  // 2,147,483,647 that a 32-bit int can hold.
  int64_t BandwidthMonthlyBytes = 0;
  int64_t BandwidthRateBps = 0;
  int RequestsPerMinute = 0;
  int MaxConnsPerTunnel = 0;
  bool ShowInterstitial = false;

  // The plan record with these thirteen fields and every other at its zero
  // value.
  records::Plan StorePlan() const;
  bool operator==(const PlanSnapshot&) const = default;
};
QV_JSON_FIELDS(PlanSnapshot, QV_FIELD(ID, "id"), QV_FIELD(Slug, "slug"), QV_FIELD(Name, "name"),
               QV_FIELD(MaxTunnels, "max_tunnels"), QV_FIELD(MaxTCPTunnels, "max_tcp_tunnels"),
               QV_FIELD(MaxReservedSubdomains, "max_reserved_subdomains"),
               QV_FIELD(MaxReservedTCPPorts, "max_reserved_tcp_ports"),
               QV_FIELD(MaxCustomDomains, "max_custom_domains"),
               QV_FIELD(BandwidthMonthlyBytes, "bandwidth_monthly_bytes"),
               QV_FIELD(BandwidthRateBps, "bandwidth_rate_bps"),
               QV_FIELD(RequestsPerMinute, "requests_per_minute"),
               QV_FIELD(MaxConnsPerTunnel, "max_conns_per_tunnel"),
               QV_FIELD(ShowInterstitial, "show_interstitial"))

// The snapshot of a plan record.
PlanSnapshot SnapshotOf(const records::Plan& p);

// Carries the whole plan by value, so the receiver can apply the limits without looking the plan
// up by its ID. RedeemResult embeds the same record, which gives a newly admitted user and a later
// update one common form.
struct UserUpdate {
  int64_t UserID = 0;
  std::string Status;
  PlanSnapshot Plan;
  // Written also when it is the zero time, so a reader has to test for zero rather than for a
  // missing member.
  Time SessionsRevokedAt;
  uint64_t Version = 0;
  bool operator==(const UserUpdate&) const = default;
};
QV_JSON_FIELDS(UserUpdate, QV_FIELD(UserID, "user_id"), QV_FIELD(Status, "status"),
               QV_FIELD(Plan, "plan"), QV_FIELD(SessionsRevokedAt, "sessions_revoked_at"),
               QV_FIELD(Version, "version"))

struct UserTotals {
  // Shared by RedeemResult, UsageAck and UsageTotals, so a change here alters all three messages.
  int64_t UserID = 0;
  // Plain text whose format is not checked on reading; the same holds for UsageRow's Day.
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  uint64_t Version = 0;
  int64_t Share = 0;
  bool operator==(const UserTotals&) const = default;
};
QV_JSON_FIELDS(UserTotals, QV_FIELD(UserID, "user_id"), QV_FIELD(Month, "month"),
               QV_FIELD(BytesIn, "bytes_in"), QV_FIELD(BytesOut, "bytes_out"),
               QV_FIELD(Version, "version"), QV_FIELD(Share, "share"))

// ---- Node reports (also used in the hello) ---------------------------------------

struct UpgradeStatus {
  std::string Version;
  std::string State;
  // Left out when empty, so a status without an error consists of the version and state alone.
  std::string Error;
  bool operator==(const UpgradeStatus&) const = default;
};
QV_JSON_FIELDS(UpgradeStatus, QV_FIELD(Version, "version"), QV_FIELD(State, "state"),
               QV_FIELD_OMITEMPTY(Error, "error"))

// ---- Hello -----------------------------------------------------------------------

struct Hello {
  std::string NodeID;
  // The two ends of a range. The type does not check that ProtoMin is at most ProtoMax, so that
  // falls to the code which picks a version from it.
  int ProtoMin = 0;
  int ProtoMax = 0;
  List<std::string> Capabilities;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string Hostname;
  std::string InstanceID;
  std::string PublicScheme;
  int PublicPort = 0;
  // The only text member of the hello that is left out when empty; the others are written as empty
  // strings.
  std::string AdvertiseAgentURL;
  std::string TCPRange;
  std::string TLSMode;
  // Written as "time", not under the member's own name. HelloAck, Heartbeat and HeartbeatAck do
  // the same with their SentAt.
  Time SentAt;
  Time StartedAt;
  std::string LastCPEpoch;
  List<SpoolEpoch> Spool;
  SnapshotCounts Counts;
  // Only the version of the mirror is given here; count and hash follow in the heartbeat's
  // MirrorDigest.
  uint64_t MirrorVersion = 0;
  uint64_t DomainsVersion = 0;
  // Unset means that the member is left out altogether, whereas the unset lists above are written
  // as null.
  std::optional<UpgradeStatus> Upgrade;
  bool operator==(const Hello&) const = default;
};
QV_JSON_FIELDS(Hello, QV_FIELD(NodeID, "node_id"), QV_FIELD(ProtoMin, "proto_min"),
               QV_FIELD(ProtoMax, "proto_max"), QV_FIELD(Capabilities, "capabilities"),
               QV_FIELD(Version, "version"), QV_FIELD(OS, "os"), QV_FIELD(Arch, "arch"),
               QV_FIELD(Hostname, "hostname"), QV_FIELD(InstanceID, "instance_id"),
               QV_FIELD(PublicScheme, "public_scheme"), QV_FIELD(PublicPort, "public_port"),
               QV_FIELD_OMITEMPTY(AdvertiseAgentURL, "advertise_agent_url"),
               QV_FIELD(TCPRange, "tcp_range"), QV_FIELD(TLSMode, "tls_mode"),
               QV_FIELD(SentAt, "time"), QV_FIELD(StartedAt, "started_at"),
               QV_FIELD(LastCPEpoch, "last_cp_epoch"), QV_FIELD(Spool, "spool"),
               QV_FIELD(Counts, "counts"), QV_FIELD(MirrorVersion, "mirror_version"),
               QV_FIELD(DomainsVersion, "domains_version"),
               QV_FIELD_OMITEMPTY(Upgrade, "upgrade"))

struct HelloAck {
  std::string ServerID;
  std::string Name;
  std::string Region;
  std::string AdminState;
  std::string DashboardURL;
  int ClusterVersion = 0;
  List<std::string> Capabilities;
  std::string CPEpoch;
  std::string CPInstance;
  // This is the list form that TicketKeyMap turns into a lookup table. It takes a span, so the
  // optional must be tested and dereferenced first.
  List<TicketKey> TicketKeys;
  // In spite of its name this holds no traffic amounts, only an applied sequence number per epoch.
  List<EpochAck> Usage;
  // A plain number of whole seconds, written also when it is 0.
  int FlushSeconds = 0;
  Time SentAt;
  bool operator==(const HelloAck&) const = default;
};
QV_JSON_FIELDS(HelloAck, QV_FIELD(ServerID, "server_id"), QV_FIELD(Name, "name"),
               QV_FIELD(Region, "region"), QV_FIELD(AdminState, "admin_state"),
               QV_FIELD(DashboardURL, "dashboard_url"),
               QV_FIELD(ClusterVersion, "cluster_version"),
               QV_FIELD(Capabilities, "capabilities"), QV_FIELD(CPEpoch, "cp_epoch"),
               QV_FIELD(CPInstance, "cp_instance"), QV_FIELD(TicketKeys, "ticket_keys"),
               QV_FIELD(Usage, "usage"), QV_FIELD(FlushSeconds, "flush_seconds"),
               QV_FIELD(SentAt, "time"))

// ---- Heartbeat ---------------------------------------------------------------------

struct MirrorDigest {
  // Supplied by the caller of Digest and not part of the hash. Two sides with the same records but
  // different versions agree in Count and Hash and still compare unequal.
  uint64_t Version = 0;
  // Hosts and ports counted together: two hosts and one port give 3. It is needed beside the hash
  // because equal terms cancel in the XOR.
  int Count = 0;
  // Sixteen lowercase hex digits once it comes from Digest. The digest of an empty set is sixteen
  // zeros, so a default-built MirrorDigest with its empty string is not equal to it.
  std::string Hash;
  bool operator==(const MirrorDigest&) const = default;
};
QV_JSON_FIELDS(MirrorDigest, QV_FIELD(Version, "version"), QV_FIELD(Count, "count"),
               QV_FIELD(Hash, "hash"))

struct Heartbeat {
  Time SentAt;
  // Signed, so an offset in either direction can be expressed.
  int64_t OffsetMS = 0;
  bool Accepting = false;
  int Sessions = 0;
  int HTTPTunnels = 0;
  int TCPTunnels = 0;
  int PendingAdmits = 0;
  int64_t ActiveConns = 0;
  List<CertInventory> Certs;
  // Computed from the reservation records alone; the domain set has its own version number in the
  // next member.
  MirrorDigest Mirror;
  uint64_t DomainsVersion = 0;
  int64_t SpoolBytes = 0;
  // Left out when empty, as UsageLost is when 0. A reader must therefore take a missing member as
  // no error and nothing lost, not as unknown.
  std::string SpoolError;
  int64_t UsageLost = 0;
  bool operator==(const Heartbeat&) const = default;
};
QV_JSON_FIELDS(Heartbeat, QV_FIELD(SentAt, "time"), QV_FIELD(OffsetMS, "offset_ms"),
               QV_FIELD(Accepting, "accepting"), QV_FIELD(Sessions, "sessions"),
               QV_FIELD(HTTPTunnels, "http_tunnels"), QV_FIELD(TCPTunnels, "tcp_tunnels"),
               QV_FIELD(PendingAdmits, "pending_admits"), QV_FIELD(ActiveConns, "active_conns"),
               QV_FIELD(Certs, "certs"), QV_FIELD(Mirror, "mirror"),
               QV_FIELD(DomainsVersion, "domains_version"), QV_FIELD(SpoolBytes, "spool_bytes"),
               QV_FIELD_OMITEMPTY(SpoolError, "spool_error"),
               QV_FIELD_OMITEMPTY(UsageLost, "usage_lost"))

struct HeartbeatAck {
  // The only member, so the reply does not say which heartbeat it belongs to.
  Time SentAt;
  bool operator==(const HeartbeatAck&) const = default;
};
QV_JSON_FIELDS(HeartbeatAck, QV_FIELD(SentAt, "time"))

// ---- Agent admission -------------------------------------------------------------

struct TicketRedeem {
  std::string TicketID;
  // The sender names the user here, while ResumeRedeem has no user ID and its sender learns the
  // user from the UserUpdate in the result.
  int64_t UserID = 0;
  std::string SessionID;
  std::string ClientIP;
  std::string ClientVersion;
  std::string OS;
  bool operator==(const TicketRedeem&) const = default;
};
QV_JSON_FIELDS(TicketRedeem, QV_FIELD(TicketID, "ticket_id"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(SessionID, "session_id"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(OS, "os"))

struct ResumeRedeem {
  // Stands in the place of the ticket ID and user ID of TicketRedeem; the remaining members are
  // the same in both requests.
  std::string Credential;
  std::string SessionID;
  std::string ClientIP;
  std::string ClientVersion;
  std::string OS;
  bool operator==(const ResumeRedeem&) const = default;
};
QV_JSON_FIELDS(ResumeRedeem, QV_FIELD(Credential, "credential"),
               QV_FIELD(SessionID, "session_id"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(OS, "os"))

struct RedeemResult {
  // False by default, so a result that nobody filled in is a refusal. Test it before anything
  // else: user, email, name and usage are written for refusals too, if only with their default
  // values, and their presence proves nothing.
  bool OK = false;
  std::string Code;
  std::string Message;
  UserUpdate User;
  std::string Email;
  std::string Name;
  UserTotals Usage;
  // The epochs and sequence numbers that go with the totals in Usage. UsageAck and UsageTotals
  // pair their totals with such a list in the same way.
  List<EpochAck> AsOf;
  bool operator==(const RedeemResult&) const = default;
};
QV_JSON_FIELDS(RedeemResult, QV_FIELD(OK, "ok"), QV_FIELD_OMITEMPTY(Code, "code"),
               QV_FIELD_OMITEMPTY(Message, "message"), QV_FIELD(User, "user"),
               QV_FIELD(Email, "email"), QV_FIELD(Name, "name"), QV_FIELD(Usage, "usage"),
               QV_FIELD(AsOf, "as_of"))

struct TunnelAdmit {
  std::string TunnelID;
  std::string SessionID;
  int64_t UserID = 0;
  std::string Proto;
  std::string Hostname;
  // 0 means no port and is left out, just as an empty Hostname is. A request with only the
  // hostname a.example.net therefore has a hostname member and no port member.
  int Port = 0;
  std::string Replaces;
  bool operator==(const TunnelAdmit&) const = default;
};
QV_JSON_FIELDS(TunnelAdmit, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(SessionID, "session_id"),
               QV_FIELD(UserID, "user_id"), QV_FIELD(Proto, "proto"),
               QV_FIELD_OMITEMPTY(Hostname, "hostname"), QV_FIELD_OMITEMPTY(Port, "port"),
               QV_FIELD_OMITEMPTY(Replaces, "replaces"))

struct AdmitResult {
  bool OK = false;
  std::string Code;
  // Left out when 0, and so is InUse. On the wire a limit of 0 cannot be told from no limit given,
  // so the reader has to go by Code.
  int Limit = 0;
  int InUse = 0;
  std::string PlanName;
  bool operator==(const AdmitResult&) const = default;
};
QV_JSON_FIELDS(AdmitResult, QV_FIELD(OK, "ok"), QV_FIELD_OMITEMPTY(Code, "code"),
               QV_FIELD_OMITEMPTY(Limit, "limit"), QV_FIELD_OMITEMPTY(InUse, "in_use"),
               QV_FIELD_OMITEMPTY(PlanName, "plan_name"))

struct PlanGet {
  // Written even when 0, whereas CloseSessions and ListTunnels leave a user ID of 0 out.
  int64_t UserID = 0;
  bool operator==(const PlanGet&) const = default;
};
QV_JSON_FIELDS(PlanGet, QV_FIELD(UserID, "user_id"))

// ---- Node reports ------------------------------------------------------------------

struct SessionRecord {
  std::string SessionID;
  int64_t UserID = 0;
  std::string CredentialID;
  // A bare integer, unlike ConnectedAt and EndedAt, which are Time values; it needs converting
  // before it can be compared with them.
  int64_t IssuedAt = 0;
  std::string Kind;
  bool Unredeemed = false;
  std::string Proof;
  std::string ClientIP;
  std::string ClientVersion;
  std::string OS;
  Time ConnectedAt;
  // Optional, so that no end is a state of its own and is left out of the JSON. SnapshotChunk uses
  // this one record type for both its Sessions and its EndedSessions.
  std::optional<Time> EndedAt;
  // A number only; the tunnels themselves are separate records that refer back by SessionID.
  int Tunnels = 0;
  bool operator==(const SessionRecord&) const = default;
};
QV_JSON_FIELDS(SessionRecord, QV_FIELD(SessionID, "session_id"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(CredentialID, "credential_id"), QV_FIELD(IssuedAt, "issued_at"),
               QV_FIELD(Kind, "kind"), QV_FIELD_OMITEMPTY(Unredeemed, "unredeemed"),
               QV_FIELD_OMITEMPTY(Proof, "proof"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(OS, "os"),
               QV_FIELD(ConnectedAt, "connected_at"), QV_FIELD_OMITEMPTY(EndedAt, "ended_at"),
               QV_FIELD(Tunnels, "tunnels"))

struct TunnelRecord {
  // TunnelSnapshot writes these members and a counter's into one object. A new member must
  // therefore not be called bytes_in, bytes_out, requests or active_conns on the wire, or that
  // object would hold the same name twice.
  std::string TunnelID;
  std::string SessionID;
  int64_t UserID = 0;
  std::string Name;
  std::string Proto;
  std::string Hostname;
  // Left out when 0, like an empty Hostname.
  int Port = 0;
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  Time StartedAt;
  // Written only when true, so a record without the member counts as confirmed.
  bool Unconfirmed = false;
  uint64_t LocalSeq = 0;
  bool operator==(const TunnelRecord&) const = default;
};
QV_JSON_FIELDS(TunnelRecord, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(SessionID, "session_id"),
               QV_FIELD(UserID, "user_id"), QV_FIELD(Name, "name"), QV_FIELD(Proto, "proto"),
               QV_FIELD_OMITEMPTY(Hostname, "hostname"), QV_FIELD_OMITEMPTY(Port, "port"),
               QV_FIELD(LocalAddr, "local_addr"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(StartedAt, "started_at"),
               QV_FIELD_OMITEMPTY(Unconfirmed, "unconfirmed"), QV_FIELD(LocalSeq, "local_seq"))

struct TunnelEnd {
  std::string TunnelID;
  int64_t UserID = 0;
  Time EndedAt;
  // The end record carries its own totals, so they can be read without a matching TunnelCounter.
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  // Written only when true; a usual end record does not have the member.
  bool NeverStarted = false;
  bool operator==(const TunnelEnd&) const = default;
};
QV_JSON_FIELDS(TunnelEnd, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(EndedAt, "ended_at"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Requests, "requests"),
               QV_FIELD_OMITEMPTY(NeverStarted, "never_started"))

struct SnapshotChunk {
  // Written also when 0, while each empty list is left out. A first chunk that holds only tunnels
  // reads {"seq":0,"tunnels":[...]}.
  int Seq = 0;
  std::vector<SessionRecord> Sessions;
  std::vector<SessionRecord> EndedSessions;
  std::vector<TunnelRecord> Tunnels;
  std::vector<TunnelEnd> Ended;
  bool operator==(const SnapshotChunk&) const = default;
};
QV_JSON_FIELDS(SnapshotChunk, QV_FIELD(Seq, "seq"), QV_FIELD_OMITEMPTY(Sessions, "sessions"),
               QV_FIELD_OMITEMPTY(EndedSessions, "ended_sessions"),
               QV_FIELD_OMITEMPTY(Tunnels, "tunnels"), QV_FIELD_OMITEMPTY(Ended, "ended"))

struct SnapshotDone {
  // Together with Counts this gives the receiver totals to compare with the chunks it got. The
  // type itself checks nothing, so a mismatch is noticed only if the receiver adds up the list
  // sizes.
  int Chunks = 0;
  SnapshotCounts Counts;
  bool operator==(const SnapshotDone&) const = default;
};
QV_JSON_FIELDS(SnapshotDone, QV_FIELD(Chunks, "chunks"), QV_FIELD(Counts, "counts"))

struct SnapshotResult {
  // Both numbers are written also when 0, so an uneventful result still has both members.
  int Closed = 0;
  int RejectedSessions = 0;
  bool operator==(const SnapshotResult&) const = default;
};
QV_JSON_FIELDS(SnapshotResult, QV_FIELD(Closed, "closed"),
               QV_FIELD(RejectedSessions, "rejected_sessions"))

struct SessionClosed {
  std::string SessionID;
  int64_t UserID = 0;
  // Written also when it is the zero time, since the table does not mark it to be left out.
  Time At;
  bool operator==(const SessionClosed&) const = default;
};
QV_JSON_FIELDS(SessionClosed, QV_FIELD(SessionID, "session_id"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(At, "at"))

struct TunnelCounter {
  // The tunnel snapshot's encoder writes these counters by hand. A counter added here is read back
  // through the table below, but gets into a snapshot only if that encoder is extended too.
  std::string TunnelID;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  int64_t ActiveConns = 0;
  bool operator==(const TunnelCounter&) const = default;
};
QV_JSON_FIELDS(TunnelCounter, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Requests, "requests"),
               QV_FIELD(ActiveConns, "active_conns"))

struct TunnelStats {
  // Each item brings its own tunnel ID, so the order of the list need not carry any meaning.
  List<TunnelCounter> Items;
  bool operator==(const TunnelStats&) const = default;
};
QV_JSON_FIELDS(TunnelStats, QV_FIELD(Items, "items"))

struct DomainsApplied {
  // Only the number is sent, not the set it stands for; DomainSet carries a Version of the same
  // type.
  uint64_t Version = 0;
  bool operator==(const DomainsApplied&) const = default;
};
QV_JSON_FIELDS(DomainsApplied, QV_FIELD(Version, "version"))

struct UsageRow {
  // User and day together tell a row apart. The list in UsageReport does not prevent two rows with
  // the same pair, so a reader should add such rows up or reject them on purpose.
  int64_t UserID = 0;
  std::string Day;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  bool operator==(const UsageRow&) const = default;
};
QV_JSON_FIELDS(UsageRow, QV_FIELD(UserID, "user_id"), QV_FIELD(Day, "day"),
               QV_FIELD(BytesIn, "bytes_in"), QV_FIELD(BytesOut, "bytes_out"),
               QV_FIELD(Requests, "requests"))

struct UsageReport {
  // Epoch and Seq identify the report, and UsageAck answers in the same terms with an epoch and an
  // applied sequence number.
  std::string Epoch;
  uint64_t Seq = 0;
  Time From;
  Time To;
  List<UsageRow> Rows;
  bool operator==(const UsageReport&) const = default;
};
QV_JSON_FIELDS(UsageReport, QV_FIELD(Epoch, "epoch"), QV_FIELD(Seq, "seq"),
               QV_FIELD(From, "from"), QV_FIELD(To, "to"), QV_FIELD(Rows, "rows"))

struct UsageSkip {
  std::string Epoch;
  // Only the upper end is given; where the skipped stretch begins has to come from what the
  // receiver has already applied.
  uint64_t ToSeq = 0;
  std::string Reason;
  bool operator==(const UsageSkip&) const = default;
};
QV_JSON_FIELDS(UsageSkip, QV_FIELD(Epoch, "epoch"), QV_FIELD(ToSeq, "to_seq"),
               QV_FIELD(Reason, "reason"))

struct UsageAck {
  std::string Epoch;
  uint64_t AppliedSeq = 0;
  // Duplicate, Gap and Quarantined are left out when false or 0. An acknowledgement with none of
  // them and no lists set reads {"epoch":"e","applied_seq":5,"totals":null,"as_of":null}.
  bool Duplicate = false;
  bool Gap = false;
  int Quarantined = 0;
  List<UserTotals> Totals;
  List<EpochAck> AsOf;
  bool operator==(const UsageAck&) const = default;
};
QV_JSON_FIELDS(UsageAck, QV_FIELD(Epoch, "epoch"), QV_FIELD(AppliedSeq, "applied_seq"),
               QV_FIELD_OMITEMPTY(Duplicate, "duplicate"), QV_FIELD_OMITEMPTY(Gap, "gap"),
               QV_FIELD_OMITEMPTY(Quarantined, "quarantined"), QV_FIELD(Totals, "totals"),
               QV_FIELD(AsOf, "as_of"))

struct CertGet {
  std::string Domain;
  bool operator==(const CertGet&) const = default;
};
QV_JSON_FIELDS(CertGet, QV_FIELD(Domain, "domain"))

struct CertBundle {
  // Repeats the domain, so a bundle can be assigned without knowing which CertGet asked for it.
  std::string Domain;
  Bytes CertPEM;
  // The key itself is in the message, so the encoded text of a bundle must be treated as a secret
  // and kept out of logs.
  Bytes KeyPEM;
  Time NotAfter;
  std::string Serial;
  bool operator==(const CertBundle&) const = default;
};
QV_JSON_FIELDS(CertBundle, QV_FIELD(Domain, "domain"), QV_FIELD(CertPEM, "cert_pem"),
               QV_FIELD(KeyPEM, "key_pem"), QV_FIELD(NotAfter, "not_after"),
               QV_FIELD(Serial, "serial"))

// ---- Control-server orders and synchronisation ---------------------------------------

struct NodeSettings {
  // All three members are written even when empty, so the receiver sees an empty string and cannot
  // take a missing member as "leave unchanged".
  std::string ACMEEmail;
  std::string ACMECA;
  std::string DashboardURL;
  bool operator==(const NodeSettings&) const = default;
};
QV_JSON_FIELDS(NodeSettings, QV_FIELD(ACMEEmail, "acme_email"), QV_FIELD(ACMECA, "acme_ca"),
               QV_FIELD(DashboardURL, "dashboard_url"))

struct SetState {
  std::string AdminState;
  bool operator==(const SetState&) const = default;
};
QV_JSON_FIELDS(SetState, QV_FIELD(AdminState, "admin_state"))

struct SyncDone {
  // There is nothing to compare, so any two values are equal; the message says all it has to say
  // by its arrival.
  bool operator==(const SyncDone&) const = default;
};
// The empty table is still needed: it gives the type a codec, so it can be sent like the other
// payloads.
QV_JSON_FIELDS(SyncDone)

struct Resync {
  std::string Reason;
  bool operator==(const Resync&) const = default;
};
QV_JSON_FIELDS(Resync, QV_FIELD(Reason, "reason"))

struct Domain {
  std::string ID;
  std::string Name;
  std::string TCPHost;
  std::string CNAMETarget;
  std::string AgentHost;
  // Nothing in the type limits a DomainSet to one default domain; a reader that relies on a single
  // one must check. The flag is written also when false, as Serving is.
  bool Default = false;
  bool Serving = false;
  // Left out when empty, so a domain that forwards nowhere has no such member.
  std::string ForwardTo;
  bool operator==(const Domain&) const = default;
};
QV_JSON_FIELDS(Domain, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(TCPHost, "tcp_host"),
               QV_FIELD(CNAMETarget, "cname_target"), QV_FIELD(AgentHost, "agent_host"),
               QV_FIELD(Default, "default"), QV_FIELD(Serving, "serving"),
               QV_FIELD_OMITEMPTY(ForwardTo, "forward_to"))

struct DomainSet {
  uint64_t Version = 0;
  // Unset is written as null and an empty set as [], which lets a reader tell "no list" from "no
  // domains".
  List<Domain> Domains;
  bool operator==(const DomainSet&) const = default;
};
QV_JSON_FIELDS(DomainSet, QV_FIELD(Version, "version"), QV_FIELD(Domains, "domains"))

struct HostReservation {
  // HostTerm hashes every member but Version. If a new member is to count in the mirror digest, it
  // has to be added there, and both sides of the channel must change together, since otherwise
  // equal mirrors would give different hashes.
  std::string Host;
  int64_t UserID = 0;
  std::string Kind;
  // Enters the digest as 1 or 0, so a host that becomes verified changes the hash although the
  // count stays the same.
  bool Verified = false;
  std::string DomainID;
  uint64_t Version = 0;
  bool operator==(const HostReservation&) const = default;
};
QV_JSON_FIELDS(HostReservation, QV_FIELD(Host, "host"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(Kind, "kind"), QV_FIELD(Verified, "verified"),
               QV_FIELD(DomainID, "domain_id"), QV_FIELD(Version, "version"))

struct PortReservation {
  // Hashed in decimal together with user and domain: port 20001 of user 7 in domain D gives the
  // text 20001|7|D. Version is left out here too.
  int Port = 0;
  int64_t UserID = 0;
  std::string DomainID;
  uint64_t Version = 0;
  bool operator==(const PortReservation&) const = default;
};
QV_JSON_FIELDS(PortReservation, QV_FIELD(Port, "port"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(DomainID, "domain_id"), QV_FIELD(Version, "version"))

struct ReservationChunk {
  uint64_t Version = 0;
  // Reset and Final are written also when false, so a chunk in the middle of a series states both.
  bool Reset = false;
  bool Final = false;
  List<HostReservation> Hosts;
  List<PortReservation> Ports;
  bool operator==(const ReservationChunk&) const = default;
};
QV_JSON_FIELDS(ReservationChunk, QV_FIELD(Version, "version"), QV_FIELD(Reset, "reset"),
               QV_FIELD(Final, "final"), QV_FIELD(Hosts, "hosts"), QV_FIELD(Ports, "ports"))

struct Tombstone {
  // A string for hosts and ports alike, so a port number has to be turned into text here and
  // parsed again by the receiver. The key alone cannot update a DigestAccumulator: RemoveHost and
  // RemovePort need the full record, so look up the stored one before dropping it.
  std::string Key;
  uint64_t Version = 0;
  bool operator==(const Tombstone&) const = default;
};
QV_JSON_FIELDS(Tombstone, QV_FIELD(Key, "key"), QV_FIELD(Version, "version"))

struct ReservationChange {
  uint64_t Version = 0;
  // When a record replaces an older one, the digest must lose the old term before it gains the
  // new. With AddHost alone both terms would stay in the XOR and the count would rise by one for a
  // host that was already there.
  std::vector<HostReservation> UpsertHosts;
  std::vector<Tombstone> DeleteHosts;
  std::vector<PortReservation> UpsertPorts;
  std::vector<Tombstone> DeletePorts;
  bool operator==(const ReservationChange&) const = default;
};
QV_JSON_FIELDS(ReservationChange, QV_FIELD(Version, "version"),
               QV_FIELD_OMITEMPTY(UpsertHosts, "upsert_hosts"),
               QV_FIELD_OMITEMPTY(DeleteHosts, "delete_hosts"),
               QV_FIELD_OMITEMPTY(UpsertPorts, "upsert_ports"),
               QV_FIELD_OMITEMPTY(DeletePorts, "delete_ports"))

struct CertRemove {
  // Names the domain only, without a serial, so it cannot single out one of several certificates
  // of that domain.
  std::string Domain;
  bool operator==(const CertRemove&) const = default;
};
QV_JSON_FIELDS(CertRemove, QV_FIELD(Domain, "domain"))

struct UsageTotals {
  // The positions in AsOf cover the whole list of users, not a single entry.
  List<EpochAck> AsOf;
  List<UserTotals> Users;
  bool operator==(const UsageTotals&) const = default;
};
QV_JSON_FIELDS(UsageTotals, QV_FIELD(AsOf, "as_of"), QV_FIELD(Users, "users"))

struct ReclaimEntry {
  std::string Host;
  // Left out when 0, as Host is when empty, so an entry for a port reads
  // {"port":20001,"user_id":7}. The type does not stop an entry from having both or neither.
  int Port = 0;
  int64_t UserID = 0;
  bool operator==(const ReclaimEntry&) const = default;
};
QV_JSON_FIELDS(ReclaimEntry, QV_FIELD_OMITEMPTY(Host, "host"), QV_FIELD_OMITEMPTY(Port, "port"),
               QV_FIELD(UserID, "user_id"))

struct ReclaimSeed {
  std::string DomainID;
  List<ReclaimEntry> Entries;
  // A duration in whole seconds and not a point in time, so the receiver counts it from a moment
  // of its own.
  int TTLSeconds = 0;
  bool operator==(const ReclaimSeed&) const = default;
};
QV_JSON_FIELDS(ReclaimSeed, QV_FIELD(DomainID, "domain_id"), QV_FIELD(Entries, "entries"),
               QV_FIELD(TTLSeconds, "ttl_seconds"))

struct UserNotice {
  int64_t UserID = 0;
  // The member has the same name as its type; the proto:: prefix lets the type still be found.
  proto::Notice Notice;
  bool operator==(const UserNotice&) const = default;
};
QV_JSON_FIELDS(UserNotice, QV_FIELD(UserID, "user_id"), QV_FIELD(Notice, "notice"))

struct UpgradeOrder {
  std::string Statement;
  std::string Path;
  // 64 bits wide, so sizes above 2 GB can be expressed.
  int64_t Size = 0;
  bool operator==(const UpgradeOrder&) const = default;
};
QV_JSON_FIELDS(UpgradeOrder, QV_FIELD(Statement, "statement"), QV_FIELD(Path, "path"),
               QV_FIELD(Size, "size"))

struct Shutdown {
  std::string Reason;
  // Left out when false, as Removal is when empty; a plain shutdown then consists of the reason
  // only.
  bool Restart = false;
  std::string Removal;
  bool operator==(const Shutdown&) const = default;
};
QV_JSON_FIELDS(Shutdown, QV_FIELD(Reason, "reason"), QV_FIELD_OMITEMPTY(Restart, "restart"),
               QV_FIELD_OMITEMPTY(Removal, "removal"))

struct CloseTunnel {
  std::string TunnelID;
  std::string Reason;
  bool operator==(const CloseTunnel&) const = default;
};
QV_JSON_FIELDS(CloseTunnel, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(Reason, "reason"))

struct CloseTunnelResult {
  // False by default, so a result that was not filled in reports that no tunnel was found.
  bool Found = false;
  bool operator==(const CloseTunnelResult&) const = default;
};
QV_JSON_FIELDS(CloseTunnelResult, QV_FIELD(Found, "found"))

struct CloseSessions {
  // The user, the session IDs and the time are each left out when empty, so an order that gives
  // only IDs reads {"session_ids":["s1"],"reason":"..."}. An order with none of the three is valid
  // JSON too, and the receiver has to decide what it means.
  int64_t UserID = 0;
  std::vector<std::string> SessionIDs;
  Time RevokedBefore;
  std::string Reason;
  bool operator==(const CloseSessions&) const = default;
};
QV_JSON_FIELDS(CloseSessions, QV_FIELD_OMITEMPTY(UserID, "user_id"),
               QV_FIELD_OMITEMPTY(SessionIDs, "session_ids"),
               QV_FIELD_OMITEMPTY(RevokedBefore, "revoked_before"), QV_FIELD(Reason, "reason"))

struct CloseSessionsResult {
  int Closed = 0;
  bool operator==(const CloseSessionsResult&) const = default;
};
QV_JSON_FIELDS(CloseSessionsResult, QV_FIELD(Closed, "closed"))

struct ListTunnels {
  int64_t UserID = 0;
  // Takes the NextCursor of the previous TunnelPage. On the first request it is empty and left
  // out, as is a UserID of 0, while Limit is written in every case.
  std::string Cursor;
  int Limit = 0;
  bool operator==(const ListTunnels&) const = default;
};
QV_JSON_FIELDS(ListTunnels, QV_FIELD_OMITEMPTY(UserID, "user_id"),
               QV_FIELD_OMITEMPTY(Cursor, "cursor"), QV_FIELD(Limit, "limit"))

// A tunnel's record and its counter, written as one flat object: the
// record's members, then the counter's without its tunnel ID (which is
// taken from the record's on reading).
struct TunnelSnapshot {
  TunnelRecord Record;
  // Its TunnelID is not written. If it differs from the record's, the snapshot read back carries
  // the record's ID in both places and is no longer equal to the one that was sent.
  TunnelCounter Counter;
  bool operator==(const TunnelSnapshot&) const = default;
};

}  // namespace qv::clusterproto

// The specialization must be declared before TunnelPage's table, which needs a codec for a list of
// snapshots. As it belongs to another namespace, clusterproto is closed above and opened again
// below; moving it to the end of the header would break that order.
template <>
struct qv::json::Codec<qv::clusterproto::TunnelSnapshot> {
  // Given by hand because this type has no field table.
  static constexpr std::string_view kTypeName = "TunnelSnapshot";
  static void Encode(Encoder& e, const qv::clusterproto::TunnelSnapshot& v);
  static Error Decode(Decoder& d, const boost::json::value& v,
                      qv::clusterproto::TunnelSnapshot& out);
};

namespace qv::clusterproto {

struct TunnelPage {
  List<TunnelSnapshot> Tunnels;
  // Left out when empty, so a page without it is the last one; otherwise the value goes into
  // ListTunnels' Cursor.
  std::string NextCursor;
  bool operator==(const TunnelPage&) const = default;
};
QV_JSON_FIELDS(TunnelPage, QV_FIELD(Tunnels, "tunnels"), QV_FIELD_OMITEMPTY(NextCursor, "next_cursor"))

}  // namespace qv::clusterproto
