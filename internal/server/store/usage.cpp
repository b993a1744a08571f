// Daily usage counters of users and servers, the tunnel history and the
// audit log.
#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Adds the given counters to a user's row for the day and creates that row on first use: 100 bytes
// stored plus 50 reported leaves 150. The user id is bound twice, because the SELECT yields its
// row only while that user exists. A deleted user therefore changes zero rows instead of failing,
// and bookUsage relies on that count.
constexpr std::string_view kUserUpsert =
    "INSERT INTO usage_daily (user_id, day, bytes_in, bytes_out, requests) "
    "SELECT ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) "
    "ON CONFLICT (user_id, day) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in, "
    "bytes_out = bytes_out + excluded.bytes_out, requests = requests + excluded.requests";

// Adds up in the same way per server and day, but does not test that the server exists.
constexpr std::string_view kServerUpsert =
    "INSERT INTO server_usage_daily (server_id, day, bytes_in, bytes_out, requests) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (server_id, day) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in, "
    "bytes_out = bytes_out + excluded.bytes_out, requests = requests + excluded.requests";

// Ended records per pruning statement, so the writer is free between batches.
constexpr int kPruneBatch = 5000;

}  // namespace

// scanRecord reads these columns by position, so a column added, removed or moved here needs the
// same change there.
const std::string_view kTunnelRecordColumns =
    "id, tunnel_id, user_id, name, proto, public_url, local_addr, client_ip, client_version, "
    "started_at, ended_at, bytes_in, bytes_out, requests, server_id, session_id";

// Negative counters are refused because the upserts add what they are given, so a negative value
// would lower a stored total. Zeros pass, and there is no upper bound here, unlike in
// validUsageRow for batches from nodes.
Error validUsage(std::string_view day, int64_t bytes_in, int64_t bytes_out, int64_t requests) {
  QV_RETURN_IF_ERROR(validDay(day));
  if (bytes_in < 0 || bytes_out < 0 || requests < 0) {
    return Errorf("store: negative usage for {}", day);
  }
  return {};
}

// Runs inside the caller's transaction and neither validates nor commits: callers check the rows
// first, and on an error they must let the transaction fail so that rows already added are undone.
// The result holds the rows that really counted, in input order. Two rows for the same user and
// day both add up and both appear in it.
Result<std::vector<UsageDay>> bookUsage(const Context& ctx, Tx& tx, std::string_view server_id,
                                        const std::vector<UsageDay>& rows) {
  auto user_stmt = tx.Prepare(kUserUpsert);
  if (!user_stmt.ok()) return mapErr(user_stmt.error());
  // Stays empty when no server id is given; the loop tests it to decide whether server counters
  // are written as well.
  Stmt server_stmt;
  if (!server_id.empty()) {
    auto s = tx.Prepare(kServerUpsert);
    if (!s.ok()) return mapErr(s.error());
    server_stmt = std::move(*s);
  }
  std::vector<UsageDay> booked;
  booked.reserve(rows.size());
  for (const UsageDay& u : rows) {
    // A row of zeros would only create an empty counter row. It is left out of the result too, so
    // a missing row does not prove that the user is gone.
    if (u.BytesIn == 0 && u.BytesOut == 0 && u.Requests == 0) continue;
    auto r = user_stmt->Exec(ctx, {u.UserID, u.Day, u.BytesIn, u.BytesOut, u.Requests, u.UserID});
    if (!r.ok()) return mapErr(r.error());
    // No row: the user no longer exists; its traffic counts for nobody.
    if (r->RowsAffected == 0) continue;
    // Reached only after the user's row was booked, so a server's total never includes traffic
    // that was dropped for a deleted user.
    if (server_stmt) {
      auto sr = server_stmt.Exec(ctx, {server_id, u.Day, u.BytesIn, u.BytesOut, u.Requests});
      if (!sr.ok()) return mapErr(sr.error());
    }
    booked.push_back(u);
  }
  return booked;
}

// A single statement on the writer, without a transaction of its own. Unlike bookUsage it also
// writes a row when all counters are zero, and a user who does not exist ends up as zero changed
// rows in requireOne.
Error Store::AddUsage(const Context& ctx, int64_t user_id, std::string_view day, int64_t bytes_in,
                      int64_t bytes_out, int64_t requests) {
  QV_RETURN_IF_ERROR(validUsage(day, bytes_in, bytes_out, requests));
  return requireOne(
      writer().Exec(ctx, kUserUpsert, {user_id, day, bytes_in, bytes_out, requests, user_id}));
}

// The empty server id makes bookUsage leave the server counters alone.
Error Store::AddUsageBatch(const Context& ctx, const std::vector<UsageDay>& rows) {
  return AddServerUsageBatch(ctx, "", rows);
}

Error Store::AddServerUsageBatch(const Context& ctx, std::string_view server_id,
                                 const std::vector<UsageDay>& rows) {
  // Every row is checked before the transaction opens, so one bad row refuses the whole batch with
  // nothing written.
  for (const UsageDay& u : rows) {
    QV_RETURN_IF_ERROR(validUsage(u.Day, u.BytesIn, u.BytesOut, u.Requests));
  }
  if (rows.empty()) return {};
  // The time limit may abandon the batch only before the commit: once the
  // rows are written the commit runs to its own end, so the answer is the
  // transaction's outcome and a caller never books a committed batch twice.
  return inTx(ctx, Context(), [&](Tx& tx) -> Error {
    // Only a failure matters here. Rows skipped for deleted users do not fail the batch and are
    // not reported to the caller.
    auto booked = bookUsage(ctx, tx, server_id, rows);
    if (!booked.ok()) return booked.error();
    return ctx.Err();
  });
}

// Both bounds are inclusive. Days are compared as text, which matches date order because year,
// month and day are zero-padded in that order. Days without usage are absent from the result, not
// filled with zeros.
Result<std::vector<UsageDay>> Store::UsageRange(const Context& ctx, int64_t user_id,
                                                std::string_view first, std::string_view last) {
  auto rows = reader().Query(ctx,
                             "SELECT user_id, day, bytes_in, bytes_out, requests FROM usage_daily "
                             "WHERE user_id = ? AND day >= ? AND day <= ? ORDER BY day",
                             {user_id, first, last});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<UsageDay> out;
  while (rows->Next()) {
    UsageDay u;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&u.UserID, &u.Day, &u.BytesIn, &u.BytesOut, &u.Requests)));
    out.push_back(std::move(u));
  }
  // Next returns false at the end of the rows and also on a failure; without this check a broken
  // read would look like a short but complete list.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// SUM over no rows is NULL in SQL, so COALESCE gives a user without usage in the month zeros
// rather than a NULL to scan.
Result<UsageTotals> Store::MonthUsage(const Context& ctx, int64_t user_id, Time at) {
  auto [first, last] = MonthRange(at);
  UsageTotals t;
  QV_RETURN_IF_ERROR(mapErr(
      reader()
          .QueryRow(ctx,
                    "SELECT COALESCE(SUM(bytes_in), 0), COALESCE(SUM(bytes_out), 0), "
                    "COALESCE(SUM(requests), 0) FROM usage_daily WHERE user_id = ? AND day >= ? "
                    "AND day <= ?",
                    {user_id, first, last})
          .Scan(&t.BytesIn, &t.BytesOut, &t.Requests)));
  return t;
}

// Sums the user counters over all users, both days included.
Result<UsageTotals> Store::TotalUsageRange(const Context& ctx, std::string_view first,
                                           std::string_view last) {
  UsageTotals t;
  QV_RETURN_IF_ERROR(mapErr(reader()
                                .QueryRow(ctx,
                                          "SELECT COALESCE(SUM(bytes_in), 0), "
                                          "COALESCE(SUM(bytes_out), 0), COALESCE(SUM(requests), 0) "
                                          "FROM usage_daily WHERE day >= ? AND day <= ?",
                                          {first, last})
                                .Scan(&t.BytesIn, &t.BytesOut, &t.Requests)));
  return t;
}

// Ranks by bytes in plus bytes out, so 300 in and 100 out comes before 350 in and 0 out. The LEFT
// JOIN keeps usage whose user row is gone, with an empty email and external id, and the user id
// settles ties so the order is stable between calls.
Result<std::vector<UserUsage>> Store::TopUsersByUsage(const Context& ctx, std::string_view first,
                                                      std::string_view last, int64_t limit) {
  auto rows = reader().Query(
      ctx,
      "SELECT d.user_id, COALESCE(u.email, ''), SUM(d.bytes_in), SUM(d.bytes_out), "
      "SUM(d.requests), COALESCE(u.external_id, '') FROM usage_daily d "
      "LEFT JOIN users u ON u.id = d.user_id WHERE d.day >= ? AND d.day <= ? "
      "GROUP BY d.user_id ORDER BY SUM(d.bytes_in) + SUM(d.bytes_out) DESC, d.user_id ASC LIMIT ?",
      {first, last, sqlLimit(limit)});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<UserUsage> out;
  while (rows->Next()) {
    UserUsage u;
    QV_RETURN_IF_ERROR(mapErr(
        rows->Scan(&u.UserID, &u.Email, &u.BytesIn, &u.BytesOut, &u.Requests, &u.ExternalID)));
    out.push_back(std::move(u));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// ---- Tunnel records ----

Error scanRecord(Rows& rows, TunnelRecord* r) {
  return mapErr(rows.Scan(&r->ID, &r->TunnelID, &r->UserID, &r->Name, &r->Proto, &r->PublicURL,
                          &r->LocalAddr, &r->ClientIP, &r->ClientVersion, &r->StartedAt,
                          &r->EndedAt, &r->BytesIn, &r->BytesOut, &r->Requests, &r->ServerID,
                          &r->SessionID));
}

// The statement must select kTunnelRecordColumns in their order, since each row goes through
// scanRecord. A failure part way drops the rows read so far.
Result<std::vector<TunnelRecord>> queryRecords(const Context& ctx, Queryer& q, std::string_view sql,
                                               Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<TunnelRecord> out;
  while (rows->Next()) {
    TunnelRecord r;
    QV_RETURN_IF_ERROR(scanRecord(*rows, &r));
    out.push_back(std::move(r));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// The record is both input and output: the times put in order here and the new row id are written
// back into it.
Error Store::InsertTunnelRecord(const Context& ctx, TunnelRecord& r) {
  if (r.TunnelID.empty()) return Error::New("store: tunnel id is required");
  // A missing start becomes the current time. The times are changed in the caller's record before
  // the insert, so they stay changed even if it fails.
  r.StartedAt = isZero(r.StartedAt) ? nowUTC() : truncate(r.StartedAt);
  r.EndedAt = truncate(r.EndedAt);
  // One per tunnel opened: batched, so that a burst of agents shares its
  // commits.
  return batchedTx(ctx, [&](Tx& tx) -> Error {
    // A NULL ended_at marks a tunnel as still open, and ending, closing and pruning all test for
    // it. That is why the end time goes through unixOrNull while the start is always a number.
    auto res = tx.Exec(
        ctx,
        "INSERT INTO tunnel_records (tunnel_id, user_id, name, proto, public_url, local_addr, "
        "client_ip, client_version, started_at, ended_at, bytes_in, bytes_out, requests, "
        "server_id, session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.TunnelID, r.UserID, r.Name, r.Proto, r.PublicURL, r.LocalAddr, r.ClientIP,
         r.ClientVersion, unixSeconds(r.StartedAt), unixOrNull(r.EndedAt), r.BytesIn, r.BytesOut,
         r.Requests, nullIfEmpty(r.ServerID), nullIfEmpty(r.SessionID)});
    if (!res.ok()) return mapErr(res.error());
    // Set before the batch commits, so the id means something only when the whole call succeeds.
    r.ID = res->LastInsertID;
    return Error();
  });
}

// The counters are final totals that replace the stored ones; they are not added, so repeating the
// same report does not count traffic twice.
Error Store::EndTunnelRecord(const Context& ctx, std::string_view tunnel_id, Time ended_at,
                             int64_t bytes_in, int64_t bytes_out, int64_t requests) {
  if (isZero(ended_at)) ended_at = now();
  // The first end time stands (a repeated end only updates the counters), and
  // an end is never stored before the start: a clock that stepped back or an
  // end reported late must not leave a negative duration.
  return batchedTx(ctx, [&](Tx& tx) {
    // With a start at 1000, an end reported as 990 is stored as 1000. A second report with 1200
    // leaves 1000 in place and only replaces the counters.
    return requireOne(tx.Exec(ctx,
                              "UPDATE tunnel_records SET ended_at = COALESCE(ended_at, MAX(?, "
                              "started_at)), bytes_in = ?, bytes_out = ?, requests = ? WHERE "
                              "tunnel_id = ?",
                              {unixSeconds(ended_at), bytes_in, bytes_out, requests, tunnel_id}));
  });
}

// Reports on two levels: the return value is the fate of the transaction, and each, which must not
// be null, gets one entry per input at the same index. An end that matches no single record marks
// only its own entry, and the others still commit.
Error Store::EndTunnelRecordsBatched(const Context& ctx, const std::vector<TunnelEnd>& ends,
                                    std::vector<Error>* each) {
  each->assign(ends.size(), Error());
  if (ends.empty()) return Error();
  // Read once outside the body, so all ends without a time share one value, also when the body
  // runs again.
  const Time at = now();
  Error whole = batchedTx(ctx, [&](Tx& tx) -> Error {
    // A batch that failed as a whole runs this again alone: start afresh.
    each->assign(ends.size(), Error());
    auto st = tx.Prepare(
        "UPDATE tunnel_records SET ended_at = COALESCE(ended_at, MAX(?, started_at)), bytes_in = "
        "?, bytes_out = ?, requests = ? WHERE tunnel_id = ?");
    if (!st.ok()) return mapErr(st.error());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const TunnelEnd& e = ends[i];
      Time ended = isZero(e.EndedAt) ? at : e.EndedAt;
      auto r = st->Exec(ctx, {unixSeconds(ended), e.BytesIn, e.BytesOut, e.Requests, e.TunnelID});
      // A failing statement, unlike an unmatched tunnel id, gives up the whole batch.
      if (!r.ok()) return mapErr(r.error());
      (*each)[i] = requireOne(std::move(r));
    }
    return Error();
  });
  // If the transaction failed, results noted for single rows no longer hold, so each entry takes
  // the common error.
  if (whole) each->assign(ends.size(), whole);
  return whole;
}

// Ends each record that is still open, for all users and servers, and leaves the counters as last
// stored. The end is lifted to the start if the given time is earlier. Returns the number of
// records closed.
Result<int64_t> Store::CloseOpenTunnelRecords(const Context& ctx, Time at) {
  if (isZero(at)) at = now();
  return rowsChanged(writer().Exec(
      ctx, "UPDATE tunnel_records SET ended_at = MAX(?, started_at) WHERE ended_at IS NULL",
      {unixSeconds(at)}));
}

// Each batch is its own statement on the writer, so batches already deleted stay deleted after an
// error. The result therefore carries the count and the error side by side. Open records are kept
// however old they are.
PruneResult Store::PruneTunnelRecords(const Context& ctx, Time cutoff) {
  int64_t cut = unixSeconds(cutoff);
  PruneResult res;
  for (;;) {
    // The LIMIT sits in a subquery because SQLite accepts one directly on DELETE only when built
    // with that option.
    auto r =
        writer().Exec(ctx,
                      "DELETE FROM tunnel_records WHERE id IN (SELECT id FROM tunnel_records "
                      "WHERE started_at < ? AND ended_at IS NOT NULL AND ended_at < ? LIMIT ?)",
                      {cut, cut, kPruneBatch});
    if (!r.ok()) {
      res.Err = mapErr(r.error());
      return res;
    }
    res.Deleted += r->RowsAffected;
    // A batch that is not full means nothing is left: 12000 old records go as 5000, 5000 and 2000.
    // With exactly 10000, a third statement deletes none and ends the loop.
    if (r->RowsAffected < kPruneBatch) return res;
    // Checked only when more may remain, so a run that has finished is not reported as cancelled.
    if (Error e = ctx.Err()) {
      res.Err = e;
      return res;
    }
  }
}

// User id 0 selects the records of all users. The id breaks ties between tunnels that started in
// the same second, newest first.
Result<std::vector<TunnelRecord>> Store::ListTunnelRecords(const Context& ctx, int64_t user_id,
                                                           int64_t limit) {
  if (user_id == 0) {
    return queryRecords(ctx, reader(),
                        fmt::format("SELECT {} FROM tunnel_records ORDER BY started_at DESC, id "
                                    "DESC LIMIT ?",
                                    kTunnelRecordColumns),
                        {sqlLimit(limit)});
  }
  return queryRecords(ctx, reader(),
                      fmt::format("SELECT {} FROM tunnel_records WHERE user_id = ? ORDER BY "
                                  "started_at DESC, id DESC LIMIT ?",
                                  kTunnelRecordColumns),
                      {user_id, sqlLimit(limit)});
}

// ---- Audit log ----

Error Store::AddAudit(const Context& ctx, int64_t actor_id, std::string_view action,
                      std::string_view target, std::string_view detail) {
  // Only the action is mandatory; an empty target or detail is stored as it is.
  if (action.empty()) return Error::New("store: audit action is required");
  auto r = writer().Exec(
      ctx,
      "INSERT INTO audit_log (actor_id, action, target, detail, created_at) VALUES (?, ?, ?, ?, ?)",
      {actor_id, action, target, detail, unixSeconds(now())});
  return r.ok() ? Error() : mapErr(r.error());
}

// The count and the page are read in one read transaction, so Total and Items describe the same
// state of the log even while entries are being added.
Result<Page<AuditEntry>> Store::ListAudit(const Context& ctx, int64_t limit, int64_t offset) {
  Page<AuditEntry> page;
  Error e = readTx(ctx, [&](Tx& tx) -> Error {
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT COUNT(*) FROM audit_log").Scan(&page.Total)));
    // The LEFT JOIN keeps entries whose actor has no user row, such as those SkipUsage writes with
    // actor 0; their email is empty. A negative offset starts at the first entry.
    auto rows = tx.Query(ctx,
                         "SELECT a.id, a.actor_id, COALESCE(u.email, ''), a.action, a.target, "
                         "a.detail, a.created_at FROM audit_log a LEFT JOIN users u ON u.id = "
                         "a.actor_id ORDER BY a.created_at DESC, a.id DESC LIMIT ? OFFSET ?",
                         {sqlLimit(limit), offset < 0 ? 0 : offset});
    if (!rows.ok()) return mapErr(rows.error());
    while (rows->Next()) {
      AuditEntry a;
      QV_RETURN_IF_ERROR(mapErr(rows->Scan(&a.ID, &a.ActorID, &a.ActorEmail, &a.Action, &a.Target,
                                           &a.Detail, &a.CreatedAt)));
      page.Items.push_back(std::move(a));
    }
    return mapErr(rows->Err());
  });
  if (e) return e;
  return page;
}

}  // namespace qv::store
