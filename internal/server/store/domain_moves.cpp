// State changes of a tunnel domain while it lives: the three-step move to
// another server, DNS looks, certificate state, the rotation log and the
// record of certificate serials pushed to servers. Each move step is one
// conditional update naming the state it expects, so a step that races
// another change or is repeated fails with ErrStaleUpdate and changes nothing.
#include <algorithm>

#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {
// Bounds the issuer, serial and notice texts of a certificate; its error text has the separate
// bound kMaxDomainError.
constexpr size_t kMaxCertText = 255;
// In seconds, counted back from the newest log entry and not from the current time, so a domain
// that has not rotated for months keeps its last entries.
constexpr int64_t kRotationWindow = 2592000;  // 30 days
constexpr size_t kMaxRotations = 64;
}  // namespace

// Runs one guarded UPDATE for the three move steps. The guard sits in the WHERE clause, so
// checking the state and changing it is a single statement and two racing callers cannot both
// pass.
Error ClusterQueries::conditionalDomainUpdate(const Context& ctx, std::string_view id,
                                              std::string_view sql, Args args) {
  auto r = writer().Exec(ctx, sql, args);
  if (!r.ok()) return mapErr(r.error());
  if (r->RowsAffected > 0) return {};
  // Zero rows means either an unknown id or a row in another state. This read tells them apart:
  // its own error is returned for a domain that cannot be read, ErrStaleUpdate for one that
  // exists.
  auto d = GetTunnelDomain(ctx, id);
  if (!d.ok()) return d.error();
  return ErrStaleUpdate;
}

// First step: server_id becomes the target while serving_server_id remembers the old server. SQL
// reads the right-hand sides from the row as it was, so moving from A to B leaves
// serving_server_id = A and server_id = B. DNS state is cleared because an earlier good look says
// nothing about the new server. A move already under way, or a target equal to the present server,
// gives ErrStaleUpdate.
Error ClusterQueries::StartDomainMove(const Context& ctx, std::string_view id,
                                      std::string_view target, Time started) {
  if (target.empty()) return Error::New("store: target server is required");
  const int64_t now_s = unixSeconds(nowUTC());
  const int64_t start_s = isZero(started) ? now_s : unixSeconds(started);
  return conditionalDomainUpdate(
      ctx, id,
      "UPDATE tunnel_domains SET serving_server_id = server_id, server_id = ?, move_started_at = "
      "?, move_flipped_at = NULL, dns_ok = 0, dns_ok_since = NULL, updated_at = ? WHERE id = ? "
      "AND move_started_at IS NULL AND server_id <> ?",
      {target, start_s, now_s, id, target});
}

// Second step: needs a started move that has not flipped. Clearing serving_server_id drops the old
// server from the row, while move_started_at stays set so that StartDomainMove keeps refusing a
// new move until the finish.
Error ClusterQueries::FlipDomainMove(const Context& ctx, std::string_view id, Time flipped) {
  const int64_t now_s = unixSeconds(nowUTC());
  const int64_t flip_s = isZero(flipped) ? now_s : unixSeconds(flipped);
  return conditionalDomainUpdate(
      ctx, id,
      "UPDATE tunnel_domains SET serving_server_id = NULL, move_flipped_at = ?, updated_at = ? "
      "WHERE id = ? AND move_started_at IS NOT NULL AND move_flipped_at IS NULL",
      {flip_s, now_s, id});
}

// Last step: needs move_flipped_at, so a move cannot be finished straight after its start.
// Clearing both times makes the row match the guard of StartDomainMove again.
Error ClusterQueries::FinishDomainMove(const Context& ctx, std::string_view id) {
  const int64_t now_s = unixSeconds(nowUTC());
  return conditionalDomainUpdate(
      ctx, id,
      "UPDATE tunnel_domains SET move_started_at = NULL, move_flipped_at = NULL, "
      "serving_server_id = NULL, updated_at = ? WHERE id = ? AND move_flipped_at IS NOT NULL",
      {now_s, id});
}

// Stores the result of one DNS look. Unlike the move steps it names no expected state, so it
// applies at any stage of a move and the last writer wins.
Error ClusterQueries::SetTunnelDomainDNS(const Context& ctx, std::string_view id, bool ok,
                                         Time ok_since, std::string_view state,
                                         std::string_view error_text, Time checked) {
  // Checked before any write, so a refused state leaves the row as it was.
  QV_ASSIGN_OR_RETURN(std::string st, normDNSState(state));
  const int64_t now_s = unixSeconds(nowUTC());
  const int64_t checked_s = isZero(checked) ? now_s : unixSeconds(checked);
  std::string err_text = truncateUTF8(error_text, kMaxDomainError);
  // An unknown id updates no row and raises no SQL error, so the row count has to be checked here.
  return requireOne(writer().Exec(
      ctx,
      "UPDATE tunnel_domains SET dns_ok = ?, dns_ok_since = ?, dns_state = ?, dns_error = ?, "
      "dns_checked_at = ?, updated_at = ? WHERE id = ?",
      {ok, unixOrNull(ok_since), st, err_text, checked_s, now_s, id}));
}

Error ClusterQueries::SetTunnelDomainZone(const Context& ctx, std::string_view id,
                                          std::string_view zone) {
  const int64_t now_s = unixSeconds(nowUTC());
  return requireOne(writer().Exec(
      ctx, "UPDATE tunnel_domains SET cloudflare_zone = ?, updated_at = ? WHERE id = ?",
      {zone, now_s, id}));
}

// Replaces the whole certificate state except the source, so a caller must pass every field it
// wants kept: an empty Issuer, for example, overwrites the stored one.
Error ClusterQueries::SetTunnelDomainCert(const Context& ctx, std::string_view id,
                                          const CertState& c) {
  // An empty source skips validation because the CASE below then keeps the stored cert_source;
  // that is also why c.Source is bound twice.
  if (!c.Source.empty()) QV_RETURN_IF_ERROR(validCertSource(c.Source));
  std::string status = c.Status.empty() ? "none" : c.Status;
  QV_RETURN_IF_ERROR(validCertStatus(status));
  std::string issuer = boundedText(c.Issuer, kMaxCertText);
  std::string serial = boundedText(c.Serial, kMaxCertText);
  std::string notified = boundedText(c.ExpiringNotified, kMaxCertText);
  std::string err_text = truncateUTF8(c.Error, kMaxDomainError);
  const int64_t now_s = unixSeconds(nowUTC());
  return requireOne(writer().Exec(
      ctx,
      "UPDATE tunnel_domains SET cert_source = CASE WHEN ? = '' THEN cert_source ELSE ? END, "
      "cert_status = ?, cert_issuer = ?, cert_serial = ?, cert_not_after = ?, cert_error = ?, "
      "cert_expiring_notified = ?, updated_at = ? WHERE id = ?",
      {c.Source, c.Source, status, issuer, serial, unixOrNull(c.NotAfter), err_text, notified,
       now_s, id}));
}

// Adds one time to the log, which is stored as a single text value. Reading, trimming and writing
// it back share a transaction, so that two appends do not overwrite each other's entry.
Error ClusterQueries::AppendRotation(const Context& ctx, std::string_view id, Time at) {
  const Time when = truncate(isZero(at) ? now() : at);
  const int64_t now_s = unixSeconds(nowUTC());
  return inTx(ctx, [&](Tx& tx) -> Error {
    std::string text;
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT rotation_log FROM tunnel_domains WHERE id = ?", {id})
                   .Scan(&text)));
    QV_ASSIGN_OR_RETURN(std::vector<Time> log, decodeRotationLog(text));
    log.push_back(when);
    // A caller may pass a time older than the stored ones. Sorting puts the newest last, which
    // both the window and the cut below depend on; an entry too far behind the newest is dropped
    // even if it was just added.
    std::sort(log.begin(), log.end());
    // Keep the 30 days before the newest entry, and at most 64 entries.
    const int64_t newest = unixSeconds(log.back());
    // The comparison is strict: an entry exactly 2592000 seconds older than the newest stays, one
    // second more removes it.
    log.erase(std::remove_if(log.begin(), log.end(),
                             [&](Time t) { return newest - unixSeconds(t) > kRotationWindow; }),
              log.end());
    // Cuts from the front, so the oldest go: with 65 entries the first is erased and 64 remain.
    if (log.size() > kMaxRotations) log.erase(log.begin(), log.end() - kMaxRotations);
    return requireOne(tx.Exec(ctx,
                              "UPDATE tunnel_domains SET rotation_log = ?, updated_at = ? WHERE "
                              "id = ?",
                              {encodeRotationLog(log), now_s, id}));
  });
}

// Keeps one row per domain, server and serial. Pushing the same serial again only moves pushed_at,
// while a new serial adds a row beside the earlier ones.
Error ClusterQueries::RecordCertPush(const Context& ctx, std::string_view domain_id,
                                     std::string_view server_id, std::string_view serial, Time at) {
  if (domain_id.empty() || server_id.empty() || serial.empty()) {
    return Error::New("store: certificate push needs a domain, a server and a serial");
  }
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  auto r = writer().Exec(ctx,
                         "INSERT INTO cert_pushes (domain_id, server_id, serial, pushed_at) VALUES "
                         "(?, ?, ?, ?) ON CONFLICT (domain_id, server_id, serial) DO UPDATE SET "
                         "pushed_at = excluded.pushed_at",
                         {domain_id, server_id, serial, at_s});
  return r.ok() ? Error() : mapErr(r.error());
}

// Oldest push first. Times are whole seconds, so domain_id and serial settle ties and keep the
// order stable between calls.
Result<std::vector<CertPush>> ClusterQueries::CertPushesForServer(const Context& ctx,
                                                                  std::string_view server_id) {
  auto rows = writer().Query(ctx,
                             "SELECT domain_id, server_id, serial, pushed_at FROM cert_pushes "
                             "WHERE server_id = ? ORDER BY pushed_at, domain_id, serial",
                             {server_id});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<CertPush> out;
  while (rows->Next()) {
    CertPush p;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&p.DomainID, &p.ServerID, &p.Serial, &p.PushedAt)));
    out.push_back(std::move(p));
  }
  // Next() also ends the loop when reading fails, so without this check a partial list would pass
  // for a complete one.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace qv::store
