// Statements with run-time argument lists and the small shared helpers of
// the cluster-side queries.
#include <sqlite3.h>

#include <algorithm>

#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_core.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

Error bindVec(Stmt& st, const ArgVec& args) { return st.BindSpan(args.data(), args.size()); }

// Binds args and steps st to its end, calling fn (when given) on each row;
// fn's error ends the walk with st reset.
Error stepAll(const Context& ctx, Stmt& st, const ArgVec& args,
              const std::function<Error(sqlite3_stmt*)>& fn) {
  // A binding failure returns before the first step, so no part of the statement has run.
  QV_RETURN_IF_ERROR(bindVec(st, args));
  for (;;) {
    Result<bool> r = st.Step(ctx);
    if (!r.ok()) return r.error();
    if (!*r) return {};
    // Without fn the rows are dropped, but stepping goes on to the end so that the statement
    // completes.
    if (!fn) continue;
    if (Error e = fn(st.raw())) {
      st.Reset();
      return e;
    }
  }
}

}  // namespace

// Runs one statement to completion inside the caller's transaction. Errors come back without
// mapErr; deleteKills adds it itself.
Result<ExecResult> execVec(const Context& ctx, Tx& tx, std::string_view sql, const ArgVec& args) {
  QV_ASSIGN_OR_RETURN(Stmt st, tx.Prepare(sql));
  QV_RETURN_IF_ERROR(stepAll(ctx, st, args, nullptr));
  ExecResult res;
  sqlite3* db = sqlite3_db_handle(st.raw());
  // Both counters belong to the connection, not the statement, so they are read before anything
  // else runs on it. LastInsertID means something only after an INSERT; after a DELETE it still
  // holds an earlier insert's rowid.
  res.RowsAffected = sqlite3_changes64(db);
  res.LastInsertID = sqlite3_last_insert_rowid(db);
  st.Reset();
  return res;
}

Error queryVec(const Context& ctx, Tx& tx, std::string_view sql, const ArgVec& args,
               const std::function<Error(sqlite3_stmt*)>& fn) {
  QV_ASSIGN_OR_RETURN(Stmt st, tx.Prepare(sql));
  QV_RETURN_IF_ERROR(stepAll(ctx, st, args, fn));
  st.Reset();
  return {};
}

// Drops empty ids, then sorts so that std::unique, which removes only adjacent repeats, catches
// every duplicate: {"b", "", "a", "b"} becomes {"a", "b"}.
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (!id.empty()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Pairs the placeholder text with its arguments in the order of ids; callers append sql after IN
// and bind args.
InList inIDs(const std::vector<std::string>& ids) {
  InList l;
  l.sql = "(" + placeholders(int(ids.size())) + ")";
  l.args.reserve(ids.size());
  for (const auto& id : ids) l.args.emplace_back(std::string_view(id));
  return l;
}

Result<uint64_t> metaUint(const Context& ctx, Queryer& q, std::string_view key) {
  int64_t v = 0;
  Error e = q.QueryRow(ctx, "SELECT CAST(value AS INTEGER) FROM cluster_meta WHERE key = ?", {key})
                .Scan(&v);
  // A key with no row reads as 0, not as an error.
  if (Is(e, ErrNoRows)) return uint64_t{0};
  if (e) return mapErr(e);
  // Clamped because a cast would wrap: -1 would become 18446744073709551615.
  return v < 0 ? uint64_t{0} : uint64_t(v);
}

Error deleteKills(const Context& ctx, Tx& tx, const std::vector<std::string>& ids) {
  // Bounds the parameters per statement, which SQLite limits: 1200 ids run as 500, 500 and 200. An
  // empty list runs nothing.
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    std::vector<std::string> chunk(ids.begin() + at,
                                   ids.begin() + std::min(ids.size(), at + kChunk));
    InList in = inIDs(chunk);
    auto r = execVec(ctx, tx, "DELETE FROM tunnel_kills WHERE tunnel_id IN " + in.sql, in.args);
    if (!r.ok()) return mapErr(r.error());
  }
  return {};
}

// domainFields supplies the destinations and their order, so the query's columns must match it.
Error scanDomainRaw(sqlite3_stmt* s, ReservedDomain* d) {
  return domainFields(d, [&](auto... dst) { return scanRaw(s, dst...); });
}

Error scanPortRaw(sqlite3_stmt* s, ReservedPort* p) {
  return portFields(p, [&](auto... dst) { return scanRaw(s, dst...); });
}

}  // namespace qv::store
