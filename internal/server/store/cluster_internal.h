// Routines shared by the cluster-side query files of the store (never used
// outside the package): statements with a run-time number of bound
// arguments (id lists), id-list helpers, cluster_meta counters, tombstone and
// kill-order helpers, the row scanners of tunnel domains and servers, and the
// JSON column formats (DNS state, rotation log, server warnings).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/store/sqlite.h"

namespace qv::store {

// Bind arguments whose number is known only at run time. Values are views:
// whatever they point at must outlive the call.
using ArgVec = std::vector<Value>;

// Runs one statement with the arguments on the transaction's connection.
// Errors are raw driver errors (callers map them).
Result<ExecResult> execVec(const Context& ctx, Tx& tx, std::string_view sql, const ArgVec& args);
// Runs a query and calls fn with the statement positioned on each row; fn's
// error ends the walk. Errors are raw driver errors or fn's.
Error queryVec(const Context& ctx, Tx& tx, std::string_view sql, const ArgVec& args,
               const std::function<Error(sqlite3_stmt*)>& fn);
// Reads the columns of the current row into the destinations in order.
template <class... D>
Error scanRaw(sqlite3_stmt* s, D... dst) {
  return detail::ScanAll(s, dst...);
}

// Drops empty ids and repeats, sorts ascending (byte order).
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids);

// "(?, ?, ?)" and the ids as bound arguments (views into `ids`).
struct InList {
  std::string sql;
  ArgVec args;
};
InList inIDs(const std::vector<std::string>& ids);

// The unsigned value of a cluster_meta counter; a missing key or a negative
// value gives 0. Errors are mapped.
Result<uint64_t> metaUint(const Context& ctx, Queryer& q, std::string_view key);

// Deletes the kill orders of the tunnels, at most 500 ids per statement, in
// list order. Errors are mapped.
Error deleteKills(const Context& ctx, Tx& tx, const std::vector<std::string>& ids);

// Reservation rows read from a raw statement positioned on a row that
// selects kDomainColumns / kPortColumns.
Error scanDomainRaw(sqlite3_stmt* s, ReservedDomain* d);
Error scanPortRaw(sqlite3_stmt* s, ReservedPort* p);

// ---- Tunnel domains ----

// The 27 columns of a tunnel domain, in the order of the insert and of
// scanTunnelDomain.
extern const std::string_view kTunnelDomainColumns;
Error scanTunnelDomain(Rows& rows, TunnelDomain* d);
Result<std::vector<TunnelDomain>> queryTunnelDomains(const Context& ctx, Queryer& q,
                                                     std::string_view sql, Args args);
Error validDNSProvider(std::string_view s);
Error validCertSource(std::string_view s);
Error validCertStatus(std::string_view s);
// The DNS state as stored: trimmed, "[]" for empty, valid JSON of at most
// 65536 bytes; anything else is refused.
Result<std::string> normDNSState(std::string_view s);
std::string encodeRotationLog(const std::vector<Time>& log);
Result<std::vector<Time>> decodeRotationLog(std::string_view s);

// ---- Servers ----

Result<std::string> encodeWarnings(const std::vector<ServerWarning>& w);
Result<std::vector<ServerWarning>> decodeWarnings(std::string_view s);

// ---- Usage ----

// A skip reason as stored: control characters and invalid bytes become
// spaces, trimmed, at most 200 bytes, "no reason given" when empty.
std::string sanitizeReason(std::string_view reason);

// ---- JSON ----

// True when the text is exactly one well-formed JSON value (white space
// around it allowed).
bool validJSON(std::string_view s);

}  // namespace qv::store
