// What the cluster must remember across restarts of the control server: the
// agent sessions that edge nodes run, pending orders to close a tunnel on a
// server, and the cache of agent keys the cloud service verified. Batches run
// in one write transaction each; rows of users that no longer exist are
// skipped without error.
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Limit for each of the client's address, version and system texts; longer text is shortened on
// insert, so it can't make a batch fail.
constexpr size_t kMaxClientText = 255;
// Limit for a kill reason; a reason of 3000 ASCII characters is stored as its first 2048.
constexpr size_t kMaxKillReason = 2048;
// The largest generation accepted, itself included. It lies below the maximum of int64_t, so a
// value that passes the check fits SQLite's signed INTEGER and comes back unchanged.
constexpr uint64_t kMaxGen = uint64_t{1} << 62;

// One list serves the insert and both selects. Its order is a contract with the values bound in
// InsertNodeSessions and with the targets in scanNodeSession, so a new column must be added in all
// three places, along with one more placeholder.
constexpr std::string_view kNodeSessionColumns =
    "session_id, server_id, user_id, credential_id, credential_kind, issued_at, redeemed, "
    "client_ip, client_version, os, started_at, ended_at";

// Reads by position, not by name, so the targets must follow kNodeSessionColumns. An open session
// has NULL in ended_at, which arrives as the zero Time.
Error scanNodeSession(Rows& rows, NodeSession* s) {
  return rows.Scan(&s->SessionID, &s->ServerID, &s->UserID, &s->CredentialID, &s->CredentialKind,
                   &s->IssuedAt, &s->Redeemed, &s->ClientIP, &s->ClientVersion, &s->OS,
                   &s->StartedAt, &s->EndedAt);
}

}  // namespace

// Checks the whole batch before opening the transaction, so one malformed record means that none
// is written. A session id that is already stored is passed over and its row stays as it was,
// which makes sending the same batch twice harmless.
Error ClusterQueries::InsertNodeSessions(const Context& ctx,
                                         const std::vector<NodeSession>& sessions) {
  if (sessions.empty()) return {};
  for (const NodeSession& s : sessions) {
    if (s.SessionID.empty() || s.ServerID.empty() || s.CredentialID.empty()) {
      return Error::New("store: node session needs a session, server and credential id");
    }
    if (s.UserID <= 0) return Errorf("store: node session {} has no user", quoteText(s.SessionID));
    // Must be checked here although the table has a CHECK for it: INSERT OR IGNORE would drop a
    // row that breaks a CHECK without reporting anything.
    if (s.CredentialKind != "ticket" && s.CredentialKind != "resume") {
      return Errorf("store: invalid credential kind {}", quoteText(s.CredentialKind));
    }
  }
  // Read once, so all records without a start time in this batch get the same one.
  const Time at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    // The first twelve placeholders fill the columns and the thirteenth is the user id for EXISTS.
    // That test is needed because OR IGNORE does not cover foreign key violations: a deleted user
    // would otherwise abort the whole batch.
    auto st = tx.Prepare(fmt::format(
        "INSERT OR IGNORE INTO node_sessions ({}) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
        "WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)",
        kNodeSessionColumns));
    if (!st.ok()) return mapErr(st.error());
    for (const NodeSession& s : sessions) {
      // The start must be settled first, since the issue time falls back to it. With StartedAt 100
      // and no IssuedAt both become 100; with neither set both become the batch time.
      Time started = isZero(s.StartedAt) ? at : s.StartedAt;
      Time issued = isZero(s.IssuedAt) ? started : s.IssuedAt;
      auto r = st->Exec(
          ctx, {s.SessionID, s.ServerID, s.UserID, s.CredentialID, s.CredentialKind,
                unixSeconds(issued), s.Redeemed, boundedText(s.ClientIP, kMaxClientText),
                boundedText(s.ClientVersion, kMaxClientText), boundedText(s.OS, kMaxClientText),
                unixSeconds(started), unixOrNull(s.EndedAt), s.UserID});
      if (!r.ok()) return mapErr(r.error());
    }
    return {};
  });
}

// Closes sessions that are still open. An end that matches no row, because the id is unknown,
// already closed or held by another server or user, changes nothing and is not an error.
Error ClusterQueries::EndNodeSessions(const Context& ctx, const std::vector<SessionEnd>& ends) {
  if (ends.empty()) return {};
  const Time at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    // MAX keeps an end from preceding its start: a session started at 100 and reported ended at 50
    // is stored as 100. An empty server id or a user id of 0 switches that filter off, which is
    // why both values are bound twice.
    auto st = tx.Prepare(
        "UPDATE node_sessions SET ended_at = MAX(?, started_at) WHERE session_id = ? AND "
        "ended_at IS NULL AND (? = '' OR server_id = ?) AND (? = 0 OR user_id = ?)");
    if (!st.ok()) return mapErr(st.error());
    for (const SessionEnd& e : ends) {
      int64_t end_s = unixSeconds(isZero(e.EndedAt) ? at : e.EndedAt);
      auto r = st->Exec(ctx, {end_s, e.SessionID, e.ServerID, e.ServerID, e.UserID, e.UserID});
      if (!r.ok()) return mapErr(r.error());
    }
    return {};
  });
}

// Closes whatever is still open on one server, with the same clamp to the start as
// EndNodeSessions, and returns how many rows it closed. A zero time means now.
Result<int64_t> ClusterQueries::EndOpenNodeSessionsForServer(const Context& ctx,
                                                             std::string_view server_id, Time at) {
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  return rowsChanged(writer().Exec(ctx,
                                   "UPDATE node_sessions SET ended_at = MAX(?, started_at) WHERE "
                                   "server_id = ? AND ended_at IS NULL",
                                   {at_s, server_id}));
}

// Returns sessions that were still running at the given time or later: open ones, and those whose
// end is equal to or after it. The session id as last sort key makes the order stable when start
// times tie.
Result<std::vector<NodeSession>> ClusterQueries::NodeSessionEvidence(const Context& ctx,
                                                                     Time since) {
  auto rows = reader().Query(
      ctx,
      fmt::format("SELECT {} FROM node_sessions WHERE ended_at IS NULL OR ended_at >= ? ORDER BY "
                  "server_id, user_id, started_at, session_id",
                  kNodeSessionColumns),
      {unixSeconds(since)});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<NodeSession> out;
  while (rows->Next()) {
    NodeSession s;
    QV_RETURN_IF_ERROR(mapErr(scanNodeSession(*rows, &s)));
    out.push_back(std::move(s));
  }
  // Next() returns false after a failure as well as at the end, so without this check a broken
  // read would pass for a complete, shorter list.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Result<NodeSession> ClusterQueries::GetNodeSession(const Context& ctx,
                                                   std::string_view session_id) {
  auto rows = writer().Query(
      ctx, fmt::format("SELECT {} FROM node_sessions WHERE session_id = ?", kNodeSessionColumns),
      {session_id});
  if (!rows.ok()) return mapErr(rows.error());
  // No row can mean a failed read or an unknown id; the error is looked at first so that a failure
  // is not reported as ErrNotFound.
  if (!rows->Next()) {
    if (rows->Err()) return mapErr(rows->Err());
    return ErrNotFound;
  }
  NodeSession s;
  QV_RETURN_IF_ERROR(mapErr(scanNodeSession(*rows, &s)));
  return s;
}

// Open sessions are kept however old they are. The comparison is strict, so with the same time
// here and in NodeSessionEvidence no session that the evidence would return is deleted.
Result<int64_t> ClusterQueries::PruneNodeSessions(const Context& ctx, Time cutoff) {
  return rowsChanged(
      writer().Exec(ctx, "DELETE FROM node_sessions WHERE ended_at IS NOT NULL AND ended_at < ?",
                    {unixSeconds(cutoff)}));
}

// Keeps one order per tunnel, as tunnel_id is the primary key; a repeated order updates the row.
Error ClusterQueries::PutTunnelKill(const Context& ctx, TunnelKill k) {
  if (k.TunnelID.empty() || k.ServerID.empty()) {
    return Error::New("store: tunnel kill needs a tunnel and a server id");
  }
  const int64_t created_s = unixSeconds(isZero(k.CreatedAt) ? now() : k.CreatedAt);
  std::string reason = truncateUTF8(k.Reason, kMaxKillReason);
  // created_at is left out of the update on purpose of order: a repeat replaces server and reason,
  // but the tunnel keeps its place in the list that TunnelKillsForServer sorts by age.
  auto r = writer().Exec(ctx,
                         "INSERT INTO tunnel_kills (tunnel_id, server_id, reason, created_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT (tunnel_id) DO UPDATE SET server_id = "
                         "excluded.server_id, reason = excluded.reason",
                         {k.TunnelID, k.ServerID, reason, created_s});
  return r.ok() ? Error() : mapErr(r.error());
}

// Oldest orders come first, with the tunnel id deciding between orders of the same second.
Result<std::vector<TunnelKill>> ClusterQueries::TunnelKillsForServer(const Context& ctx,
                                                                     std::string_view server_id) {
  auto rows = writer().Query(ctx,
                             "SELECT tunnel_id, server_id, reason, created_at FROM tunnel_kills "
                             "WHERE server_id = ? ORDER BY created_at, tunnel_id",
                             {server_id});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<TunnelKill> out;
  while (rows->Next()) {
    TunnelKill k;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&k.TunnelID, &k.ServerID, &k.Reason, &k.CreatedAt)));
    out.push_back(std::move(k));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Error ClusterQueries::DeleteTunnelKills(const Context& ctx,
                                        const std::vector<std::string>& tunnel_ids) {
  // Repeats and empty ids are dropped before the emptiness test, so a list of nothing but empty
  // ids returns without opening a transaction.
  std::vector<std::string> ids = uniqueIDs(tunnel_ids);
  if (ids.empty()) return {};
  return inTx(ctx, [&](Tx& tx) { return deleteKills(ctx, tx, ids); });
}

// Works like InsertNodeSessions in checking everything first, but here the newest write wins
// instead of the first.
Error ClusterQueries::PutVerifiedKeys(const Context& ctx, const std::vector<VerifiedKey>& keys) {
  if (keys.empty()) return {};
  for (const VerifiedKey& k : keys) {
    if (k.KeyMAC.empty() || k.UserID <= 0) {
      return Error::New("store: verified key needs a key MAC and a user");
    }
    if (k.Gen > kMaxGen) return Error::New("store: verified key generation out of range");
  }
  const Time at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    // A conflict overwrites every other column, gen included, without comparing it: gen 7 replaces
    // a larger one. If the user is gone, SELECT yields no row, so an entry already stored under
    // that MAC stays untouched.
    auto st = tx.Prepare(
        "INSERT INTO verified_keys (key_mac, user_id, external_id, plan, verified_at, gen) "
        "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) ON CONFLICT "
        "(key_mac) DO UPDATE SET user_id = excluded.user_id, external_id = excluded.external_id, "
        "plan = excluded.plan, verified_at = excluded.verified_at, gen = excluded.gen");
    if (!st.ok()) return mapErr(st.error());
    for (const VerifiedKey& k : keys) {
      auto r =
          st->Exec(ctx, {k.KeyMAC, k.UserID, k.ExternalID, k.Plan,
                         unixSeconds(isZero(k.VerifiedAt) ? at : k.VerifiedAt), k.Gen, k.UserID});
      if (!r.ok()) return mapErr(r.error());
    }
    return {};
  });
}

// An unknown MAC surfaces as an error from Scan, which mapErr turns into ErrNotFound.
Result<VerifiedKey> ClusterQueries::GetVerifiedKey(const Context& ctx, std::string_view key_mac) {
  VerifiedKey k;
  int64_t gen = 0;
  QV_RETURN_IF_ERROR(
      mapErr(reader()
                 .QueryRow(ctx,
                           "SELECT key_mac, user_id, external_id, plan, verified_at, gen FROM "
                           "verified_keys WHERE key_mac = ?",
                           {key_mac})
                 .Scan(&k.KeyMAC, &k.UserID, &k.ExternalID, &k.Plan, &k.VerifiedAt, &gen)));
  // The column is signed. Casting a negative value directly would wrap, -1 becoming
  // 18446744073709551615, so anything below 1 is read as 0.
  k.Gen = gen <= 0 ? 0 : uint64_t(gen);
  return k;
}

Result<int64_t> ClusterQueries::DeleteVerifiedKeysForUser(const Context& ctx, int64_t user_id) {
  return rowsChanged(writer().Exec(ctx, "DELETE FROM verified_keys WHERE user_id = ?", {user_id}));
}

// Deleting a MAC that isn't stored succeeds; an empty one is refused as a caller's mistake.
Error ClusterQueries::DeleteVerifiedKey(const Context& ctx, std::string_view key_mac) {
  if (key_mac.empty()) return Error::New("store: key MAC is required");
  auto r = writer().Exec(ctx, "DELETE FROM verified_keys WHERE key_mac = ?", {key_mac});
  return r.ok() ? Error() : mapErr(r.error());
}

// Age counts from the last verification, since PutVerifiedKeys renews verified_at. An entry
// verified exactly at the cutoff stays.
Result<int64_t> ClusterQueries::PruneVerifiedKeys(const Context& ctx, Time cutoff) {
  return rowsChanged(
      writer().Exec(ctx, "DELETE FROM verified_keys WHERE verified_at < ?", {unixSeconds(cutoff)}));
}

}  // namespace qv::store
