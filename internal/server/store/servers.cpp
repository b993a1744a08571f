// Servers of the cluster: the control server's own row "srv_main" and one
// row per edge node, with the administrator's configuration, the node's
// identity keys, the facts of its hello and the hub's operational state.
#include "internal/platform/format/text.h"
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// The field and host key limits are compared with size(), so they count bytes, not characters.
// kMaxURL also bounds the joined capability list in RecordServerHello.
constexpr size_t kMaxServerField = 255;
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxUpgradeError = 1024;
constexpr size_t kMaxHostKey = 8192;

// The order of these 34 names is a contract: scanServer reads them by position and CreateServer
// binds its values in the same order. A new column has to be added at the same place in all three,
// and the placeholder count in CreateServer raised with it.
constexpr std::string_view kServerColumns =
    "id, name, region, role, host, ssh_port, ssh_user, install_addr, public_ipv4, public_ipv6, "
    "observed_ip, host_key, host_key_fingerprint, public_key, pending_public_key, admin_state, "
    "tcp_port_range, capacity_mbps, version, os, arch, tls_mode, agent_url, public_port, "
    "capabilities, warnings, target_version, upgrade_error, clock_offset_ms, first_seen_at, "
    "last_seen_at, offline_notified_at, created_at, updated_at";

// Expects a row selected with kServerColumns. The warnings are stored as one encoded text, so they
// go through a local string and are decoded afterwards; a text that does not decode fails the
// whole read.
Error scanServer(Rows& rows, Server* s) {
  std::string warnings;
  QV_RETURN_IF_ERROR(mapErr(rows.Scan(
      &s->ID, &s->Name, &s->Region, &s->Role, &s->Host, &s->SSHPort, &s->SSHUser, &s->InstallAddr,
      &s->PublicIPv4, &s->PublicIPv6, &s->ObservedIP, &s->HostKey, &s->HostKeyFingerprint,
      &s->PublicKey, &s->PendingPublicKey, &s->AdminState, &s->TCPPortRange, &s->CapacityMbps,
      &s->Version, &s->OS, &s->Arch, &s->TLSMode, &s->AgentURL, &s->PublicPort, &s->Capabilities,
      &warnings, &s->TargetVersion, &s->UpgradeError, &s->ClockOffsetMillis, &s->FirstSeenAt,
      &s->LastSeenAt, &s->OfflineNotifiedAt, &s->CreatedAt, &s->UpdatedAt)));
  QV_ASSIGN_OR_RETURN(s->Warnings, decodeWarnings(warnings));
  return {};
}

// The caller picks the handle q and must select kServerColumns. One row that cannot be read fails
// the query, so a caller gets the complete list or an error.
Result<std::vector<Server>> queryServers(const Context& ctx, Queryer& q, std::string_view sql,
                                         Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<Server> out;
  while (rows->Next()) {
    Server s;
    QV_RETURN_IF_ERROR((scanServer(*rows, &s)));
    out.push_back(std::move(s));
  }
  // Next also returns false when reading breaks off, so without this check a partial list would
  // pass as complete.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Error validAdminState(std::string_view s) {
  if (s == "active" || s == "draining" || s == "disabled") return {};
  return Errorf("store: invalid server admin state {}", quoteText(s));
}

// Shared by CreateServer and UpdateServer, and changes s in place, so the caller sees the trimmed
// values and the defaults. Trimming comes before the checks: a name of only spaces is refused as
// empty, and outer spaces of a trimmed field do not count towards its length. The install address
// and public IPs are checked for length but not trimmed.
Error normalizeServerConfig(Server& s) {
  s.Name = std::string(qv::TrimASCIISpace(s.Name));
  s.Region = std::string(qv::TrimASCIISpace(s.Region));
  s.Host = std::string(qv::TrimASCIISpace(s.Host));
  s.SSHUser = std::string(qv::TrimASCIISpace(s.SSHUser));
  s.TCPPortRange = std::string(qv::TrimASCIISpace(s.TCPPortRange));
  if (s.Name.empty()) return Error::New("store: server name is required");
  for (const std::string* f : {&s.Name, &s.Region, &s.Host, &s.SSHUser, &s.InstallAddr,
                               &s.PublicIPv4, &s.PublicIPv6, &s.TCPPortRange}) {
    if (f->size() > kMaxServerField) return Error::New("store: server field too long");
  }
  // Zero stands for an unset port and becomes 22 before the range check, which would otherwise
  // refuse it.
  if (s.SSHPort == 0) s.SSHPort = 22;
  if (s.SSHPort < 1 || s.SSHPort > 65535) return Errorf("store: invalid ssh port {}", s.SSHPort);
  if (s.SSHUser.empty()) s.SSHUser = "root";
  if (s.TCPPortRange.empty()) s.TCPPortRange = "20000-29999";
  if (s.CapacityMbps < 0) return Errorf("store: invalid capacity {}", s.CapacityMbps);
  return {};
}

}  // namespace

// Fills in s as it goes: a missing ID, the defaults, and the timestamps. These changes stay in s
// even when the insert fails.
Error ClusterQueries::CreateServer(const Context& ctx, Server& s) {
  if (s.Role != "control" && s.Role != "edge") {
    return Errorf("store: invalid server role {}", quoteText(s.Role));
  }
  if (s.ID.empty()) {
    if (s.Role == "control") {
      s.ID = "srv_main";
    } else {
      QV_ASSIGN_OR_RETURN(s.ID, newID("srv_"));
    }
  }
  // The ID srv_main and the role control imply each other. An edge named srv_main gives true !=
  // false and is refused, and so is a control server with another ID, which gives false != true.
  // EnsureControlServer and GetServer for srv_main rely on this pairing.
  if ((s.ID == "srv_main") != (s.Role == "control")) {
    return Errorf("store: server {} cannot have role {}", quoteText(s.ID), quoteText(s.Role));
  }
  QV_RETURN_IF_ERROR(normalizeServerConfig(s));
  if (s.AdminState.empty()) s.AdminState = "active";
  QV_RETURN_IF_ERROR(validAdminState(s.AdminState));
  QV_ASSIGN_OR_RETURN(std::string warnings, encodeWarnings(s.Warnings));
  s.CreatedAt = s.UpdatedAt = nowUTC();
  // The columns hold unix seconds, so the times in s are truncated before they are written. A zero
  // time is passed through unixOrNull, which keeps never seen distinct from a real moment.
  s.FirstSeenAt = truncate(s.FirstSeenAt);
  s.LastSeenAt = truncate(s.LastSeenAt);
  s.OfflineNotifiedAt = truncate(s.OfflineNotifiedAt);
  const int64_t now_s = unixSeconds(s.CreatedAt);
  // The values follow kServerColumns one by one. Empty keys are written as NULL, the same state
  // RevokeServerKey leaves, and created_at and updated_at start out equal.
  auto r = writer().Exec(
      ctx, fmt::format("INSERT INTO servers ({}) VALUES ({})", kServerColumns, placeholders(34)),
      {s.ID,
       s.Name,
       s.Region,
       s.Role,
       s.Host,
       s.SSHPort,
       s.SSHUser,
       s.InstallAddr,
       s.PublicIPv4,
       s.PublicIPv6,
       s.ObservedIP,
       s.HostKey,
       s.HostKeyFingerprint,
       nullIfEmpty(s.PublicKey),
       nullIfEmpty(s.PendingPublicKey),
       s.AdminState,
       s.TCPPortRange,
       s.CapacityMbps,
       s.Version,
       s.OS,
       s.Arch,
       s.TLSMode,
       s.AgentURL,
       s.PublicPort,
       s.Capabilities,
       warnings,
       s.TargetVersion,
       s.UpgradeError,
       s.ClockOffsetMillis,
       unixOrNull(s.FirstSeenAt),
       unixOrNull(s.LastSeenAt),
       unixOrNull(s.OfflineNotifiedAt),
       now_s,
       now_s});
  return r.ok() ? Error() : mapErr(r.error());
}

// Can be called again and again: the first call inserts the row and later ones refresh only its
// host. The name is used at the insert alone, so a name set later through UpdateServer survives.
// Columns not listed in the insert take the defaults of the table.
Result<Server> ClusterQueries::EnsureControlServer(const Context& ctx, std::string_view name_in,
                                                   std::string_view host_in) {
  std::string name = std::string(qv::TrimASCIISpace(name_in));
  std::string host = std::string(qv::TrimASCIISpace(host_in));
  if (name.empty()) name = "main";
  if (name.size() > kMaxServerField || host.size() > kMaxServerField) {
    return Error::New("store: server field too long");
  }
  const int64_t now_s = unixSeconds(nowUTC());
  // In the conflict branch a bare host means the value before the update, so updated_at moves only
  // when the host really changes. A repeated call with the same host leaves the row as it was.
  auto r = writer().Exec(
      ctx,
      "INSERT INTO servers (id, name, role, host, created_at, updated_at) VALUES ('srv_main', ?, "
      "'control', ?, ?, ?) ON CONFLICT (id) DO UPDATE SET host = excluded.host, updated_at = "
      "CASE WHEN host = excluded.host THEN updated_at ELSE excluded.updated_at END",
      {name, host, now_s, now_s});
  if (!r.ok()) return mapErr(r.error());
  return GetServer(ctx, "srv_main");
}

// Reads through writer(), unlike ListServers. EnsureControlServer depends on this to read back the
// row it has just written on the same handle.
Result<Server> ClusterQueries::GetServer(const Context& ctx, std::string_view id) {
  QV_ASSIGN_OR_RETURN(
      std::vector<Server> list,
      queryServers(ctx, writer(),
                   fmt::format("SELECT {} FROM servers WHERE id = ?", kServerColumns), {id}));
  if (list.empty()) return ErrNotFound;
  return std::move(list.front());
}

// The comparison yields 1 for the control server and 0 for an edge, so descending order puts the
// control server first. Edges follow by age, and rowid settles those created within the same
// second.
Result<std::vector<Server>> ClusterQueries::ListServers(const Context& ctx) {
  return queryServers(ctx, reader(),
                      fmt::format("SELECT {} FROM servers ORDER BY role = 'control' DESC, "
                                  "created_at, rowid",
                                  kServerColumns),
                      {});
}

// Writes the administrator's configuration only. Changes made in s to the role, admin state, keys
// or hello facts are not saved here; apart from the role, they have setters of their own.
// UpdatedAt in s changes only after the write succeeded.
Error ClusterQueries::UpdateServer(const Context& ctx, Server& s) {
  QV_RETURN_IF_ERROR(normalizeServerConfig(s));
  const Time at = nowUTC();
  QV_RETURN_IF_ERROR(requireOne(writer().Exec(
      ctx,
      "UPDATE servers SET name = ?, region = ?, host = ?, ssh_port = ?, ssh_user = ?, "
      "install_addr = ?, public_ipv4 = ?, public_ipv6 = ?, tcp_port_range = ?, capacity_mbps = ?, "
      "updated_at = ? WHERE id = ?",
      {s.Name, s.Region, s.Host, s.SSHPort, s.SSHUser, s.InstallAddr, s.PublicIPv4, s.PublicIPv6,
       s.TCPPortRange, s.CapacityMbps, unixSeconds(at), s.ID})));
  s.UpdatedAt = at;
  return {};
}

// The role is read inside the transaction, so the check and the delete look at the same row.
Error ClusterQueries::DeleteServer(const Context& ctx, std::string_view id) {
  return inTx(ctx, [&](Tx& tx) -> Error {
    std::string role;
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT role FROM servers WHERE id = ?", {id}).Scan(&role)));
    if (role == "control") {
      // ErrInUse is attached as a cause, so callers can still match it while the message tells
      // which rule applied.
      return Error::WithCauses(ErrInUse.Message() + ": the control server cannot be deleted",
                               {ErrInUse});
    }
    auto r = tx.Exec(ctx, "DELETE FROM servers WHERE id = ?", {id});
    if (!r.ok()) return mapDeleteErr(r.error());
    if (r->RowsAffected == 0) return ErrNotFound;
    // Its spool epochs are ingest state of a server that no longer exists;
    // its booked usage (per day and per user) stays as billing history.
    if (auto e = tx.Exec(ctx, "DELETE FROM server_usage_epochs WHERE server_id = ?", {id});
        !e.ok()) {
      return mapErr(e.error());
    }
    return {};
  });
}

Error ClusterQueries::SetServerAdminState(const Context& ctx, std::string_view id,
                                          std::string_view state) {
  // Checked before the write, so a misspelt state is reported as such and does not reach the
  // column.
  QV_RETURN_IF_ERROR(validAdminState(state));
  return requireOne(writer().Exec(ctx,
                                  "UPDATE servers SET admin_state = ?, updated_at = ? WHERE id = ?",
                                  {state, unixSeconds(nowUTC()), id}));
}

// Overwrites the facts of the previous hello. Text sent by the node is cut to its limit instead of
// being refused, so an overlong value does not cost the whole hello.
Error ClusterQueries::RecordServerHello(const Context& ctx, std::string_view id,
                                        const HelloFacts& h) {
  const Time at = isZero(h.At) ? now() : h.At;
  std::string caps;
  // Joins the names with commas after trimming and drops empty ones: " a ", "" and "b" become
  // "a,b".
  for (const std::string& c : h.Capabilities) {
    std::string t = std::string(qv::TrimASCIISpace(c));
    if (t.empty()) continue;
    if (!caps.empty()) caps += ",";
    caps += t;
  }
  caps = truncateUTF8(caps, kMaxURL);
  const int64_t at_s = unixSeconds(at);
  // first_seen_at keeps its first value, and last_seen_at only moves forward: with 100 stored, a
  // hello at 90 leaves 100. The inner COALESCE is needed because SQLite's two-argument MAX returns
  // NULL if either side is NULL. updated_at takes the store's present time, not the time of the
  // hello.
  return requireOne(writer().Exec(
      ctx,
      "UPDATE servers SET version = ?, os = ?, arch = ?, tls_mode = ?, agent_url = ?, public_port "
      "= ?, capabilities = ?, observed_ip = ?, clock_offset_ms = ?, first_seen_at = "
      "COALESCE(first_seen_at, ?), last_seen_at = MAX(COALESCE(last_seen_at, 0), ?), updated_at "
      "= ? WHERE id = ?",
      {boundedText(h.Version, kMaxServerField), boundedText(h.OS, kMaxServerField),
       boundedText(h.Arch, kMaxServerField), boundedText(h.TLSMode, kMaxServerField),
       boundedText(h.AgentURL, kMaxURL), h.PublicPort, caps,
       boundedText(h.ObservedIP, kMaxServerField), h.ClockOffsetMillis, at_s, at_s,
       unixSeconds(nowUTC()), id}));
}

// The light form of RecordServerHello: same forward-only rule for last_seen_at, but updated_at
// stays, so a sign of life does not look like a change to the row.
Error ClusterQueries::TouchServer(const Context& ctx, std::string_view id, Time at) {
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  return requireOne(writer().Exec(
      ctx, "UPDATE servers SET last_seen_at = MAX(COALESCE(last_seen_at, 0), ?) WHERE id = ?",
      {at_s, id}));
}

// A zero time stores NULL and so clears the mark. updated_at is left alone here too.
Error ClusterQueries::SetServerOfflineNotified(const Context& ctx, std::string_view id, Time at) {
  return requireOne(writer().Exec(ctx, "UPDATE servers SET offline_notified_at = ? WHERE id = ?",
                                  {unixOrNull(at), id}));
}

// Replaces the stored list as a whole, so a caller passes every warning that should remain.
// Encoding comes first, and its failure leaves the row unchanged.
Error ClusterQueries::SetServerWarnings(const Context& ctx, std::string_view id,
                                        const std::vector<ServerWarning>& warnings) {
  QV_ASSIGN_OR_RETURN(std::string text, encodeWarnings(warnings));
  return requireOne(writer().Exec(ctx,
                                  "UPDATE servers SET warnings = ?, updated_at = ? WHERE id = ?",
                                  {text, unixSeconds(nowUTC()), id}));
}

// Target and error are written together, so an empty error_text wipes the error of an earlier
// attempt.
Error ClusterQueries::SetServerUpgrade(const Context& ctx, std::string_view id,
                                       std::string_view target, std::string_view error_text) {
  return requireOne(writer().Exec(
      ctx, "UPDATE servers SET target_version = ?, upgrade_error = ?, updated_at = ? WHERE id = ?",
      {boundedText(target, kMaxServerField), truncateUTF8(error_text, kMaxUpgradeError),
       unixSeconds(nowUTC()), id}));
}

// Stores the key beside the active one, which stays in force until PromotePendingKey swaps them.
// An empty key withdraws the pending one.
Error ClusterQueries::SetServerPendingKey(const Context& ctx, std::string_view id,
                                          std::string_view key) {
  std::string k = std::string(qv::TrimASCIISpace(key));
  return requireOne(
      writer().Exec(ctx, "UPDATE servers SET pending_public_key = ?, updated_at = ? WHERE id = ?",
                    {nullIfEmpty(k), unixSeconds(nowUTC()), id}));
}

// Makes the pending key active only if it is still the one the caller names. The key is trimmed as
// in SetServerPendingKey so that both compare equal. A second call with the same key finds the
// pending column NULL, matches no row and ends in ErrStaleUpdate.
Error ClusterQueries::PromotePendingKey(const Context& ctx, std::string_view id,
                                        std::string_view key, std::string_view job_id, Time at) {
  std::string k = std::string(qv::TrimASCIISpace(key));
  if (k.empty()) return Error::New("store: public key is required");
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  return inTx(ctx, [&](Tx& tx) -> Error {
    // SQL evaluates the right-hand sides against the old row, so public_key receives the pending
    // key although the same statement clears it.
    auto r = tx.Exec(ctx,
                     "UPDATE servers SET public_key = pending_public_key, pending_public_key = "
                     "NULL, updated_at = ? WHERE id = ? AND pending_public_key = ?",
                     {at_s, id, k});
    if (!r.ok()) return mapErr(r.error());
    if (r->RowsAffected == 0) {
      // No row changed, for one of two reasons. This read fails if the server does not exist; if
      // it does, the pending key was another one or none, and the caller gets ErrStaleUpdate.
      int64_t one = 0;
      QV_RETURN_IF_ERROR(
          mapErr(tx.QueryRow(ctx, "SELECT 1 FROM servers WHERE id = ?", {id}).Scan(&one)));
      return ErrStaleUpdate;
    }
    // The node proved the key the installation made: its job is done, in
    // the same transaction, so no reader sees an active key with a running
    // install.
    std::string sql =
        "UPDATE server_jobs SET status = 'succeeded', step = 'done', error = '', started_at = "
        "COALESCE(started_at, ?), finished_at = ? WHERE server_id = ? AND status IN ('queued', "
        "'running')";
    // Without a job_id, every queued or running job of the server is closed; finished jobs keep
    // their result. A job still queued gets the same time as start and end. Matching no job is not
    // an error, and the key stays promoted.
    auto jr = job_id.empty() ? tx.Exec(ctx, sql, {at_s, at_s, id})
                             : tx.Exec(ctx, sql + " AND id = ?", {at_s, at_s, id, job_id});
    return jr.ok() ? Error() : mapErr(jr.error());
  });
}

// Clears the pending key along with the active one. Otherwise an installation under way could
// still promote its key after the revocation; now PromotePendingKey finds no match. The admin
// state is not touched.
Error ClusterQueries::RevokeServerKey(const Context& ctx, std::string_view id) {
  return requireOne(
      writer().Exec(ctx,
                    "UPDATE servers SET public_key = NULL, pending_public_key = NULL, "
                    "updated_at = ? WHERE id = ?",
                    {unixSeconds(nowUTC()), id}));
}

Error ClusterQueries::SetServerHostKey(const Context& ctx, std::string_view id,
                                       std::string_view host_key, std::string_view fingerprint) {
  std::string hk = std::string(qv::TrimASCIISpace(host_key));
  std::string fp = std::string(qv::TrimASCIISpace(fingerprint));
  // Refused, not cut, because a shortened key or fingerprint would no longer match the host it
  // belongs to.
  if (hk.size() > kMaxHostKey || fp.size() > kMaxServerField) {
    return Error::New("store: host key too long");
  }
  return requireOne(writer().Exec(
      ctx, "UPDATE servers SET host_key = ?, host_key_fingerprint = ?, updated_at = ? WHERE id = ?",
      {hk, fp, unixSeconds(nowUTC()), id}));
}

// Lists servers in any admin state, with or without keys, so the caller has to look at AdminState
// and at which key matched.
Result<std::vector<ServerAuthRow>> ClusterQueries::ServerAuthTable(const Context& ctx) {
  auto rows = writer().Query(ctx,
                             "SELECT id, name, role, public_key, pending_public_key, admin_state "
                             "FROM servers ORDER BY id");
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<ServerAuthRow> out;
  while (rows->Next()) {
    ServerAuthRow a;
    QV_RETURN_IF_ERROR(mapErr(
        rows->Scan(&a.ID, &a.Name, &a.Role, &a.PublicKey, &a.PendingPublicKey, &a.AdminState)));
    out.push_back(std::move(a));
  }
  // A table cut short by a read error must not be returned, since the servers missing from it
  // would look unknown.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace qv::store
