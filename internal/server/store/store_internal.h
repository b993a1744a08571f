// Routines shared by the store's query files (never used outside the store
// package): seeding, usage booking, tunnel-record rows, and the reservation
// primitives that every reservation change goes through (one new version per
// write transaction; deletions leave tombstones).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/store/records.h"
#include "internal/server/store/sqlite.h"

namespace qv::store {

class StoreCore;

// The longest DNS or certificate error text kept on a domain's row, in bytes.
inline constexpr size_t kMaxDomainError = 1024;

// A text as a double-quoted literal with Go's escapes, for error messages.
std::string quoteText(std::string_view s);

// Inserts the built-in plans into an empty plans table, or restores a missing
// default; run by Open after the migrations.
Error seed(StoreCore& s);

// Normalised plan slug: trimmed, lower case.
std::string normSlug(std::string_view s);

// ---- Usage ----

// The day must be a calendar date and every counter zero or more.
Error validUsage(std::string_view day, int64_t bytes_in, int64_t bytes_out, int64_t requests);
// Books usage rows inside the caller's write transaction: all-zero rows and
// rows of users that no longer exist are skipped; with a server id the
// server's daily counters get the same amounts. Returns the rows booked.
Result<std::vector<UsageDay>> bookUsage(const Context& ctx, Tx& tx, std::string_view server_id,
                                        const std::vector<UsageDay>& rows);

// ---- Tunnel records ----

// The 16 columns read into a TunnelRecord, in scanRecord's order.
extern const std::string_view kTunnelRecordColumns;
Error scanRecord(Rows& rows, TunnelRecord* r);
// Runs a query that selects kTunnelRecordColumns and reads every row.
Result<std::vector<TunnelRecord>> queryRecords(const Context& ctx, Queryer& q, std::string_view sql,
                                               Args args);

// ---- Reservations ----

extern const std::string_view kDomainColumns;  // the 9 columns scanDomain reads
extern const std::string_view kPortColumns;    // the 6 columns scanPort reads
// Hands f the destinations of kDomainColumns / kPortColumns in column order,
// so that every reader of those columns (a row's Scan or a raw statement)
// takes the order from here.
template <class F>
decltype(auto) domainFields(ReservedDomain* d, F&& f) {
  return f(&d->ID, &d->UserID, &d->Kind, &d->Hostname, &d->VerificationToken, &d->VerifiedAt,
           &d->CreatedAt, &d->TunnelDomainID, &d->Version);
}
template <class F>
decltype(auto) portFields(ReservedPort* p, F&& f) {
  return f(&p->ID, &p->UserID, &p->Port, &p->CreatedAt, &p->TunnelDomainID, &p->Version);
}

Error validKind(std::string_view kind);
Error scanDomain(Rows& rows, ReservedDomain* d);
Error scanDomain(Row& row, ReservedDomain* d);
Error scanPort(Rows& rows, ReservedPort* p);
Error scanPort(Row& row, ReservedPort* p);
Result<std::vector<ReservedDomain>> queryDomainRows(const Context& ctx, Queryer& q,
                                                    std::string_view sql, Args args);
Result<std::vector<ReservedPort>> queryPortRows(const Context& ctx, Queryer& q,
                                                std::string_view sql, Args args);

// One of the two reservation tables as the deletion code sees it.
struct reservationTable {
  std::string_view table;          // "reserved_domains" or "reserved_ports"
  std::string_view tombstoneKind;  // "host" or "port"
  std::string_view keyExpr;        // "hostname" or "CAST(port AS TEXT)"
};
extern const reservationTable kDomainTable;
extern const reservationTable kPortTable;

// Takes the next reservation version inside the caller's write transaction.
Result<uint64_t> bumpResvVersion(const Context& ctx, Tx& tx);
// The keys of the rows of the table that match `cond` (a fixed fragment of
// the caller's, never outside text; its arguments are bound).
Result<std::vector<std::string>> reservationKeys(const Context& ctx, Tx& tx,
                                                 const reservationTable& t, std::string_view cond,
                                                 Args args);
// Tombstones for the matching rows at `version`, then deletes them.
Error tombstoneAndDelete(const Context& ctx, Tx& tx, const reservationTable& t,
                         std::string_view cond, Args args, uint64_t version, Time deleted_at);
// Deletes the matching rows of one table with tombstones at one new version;
// ErrNotFound when none match (no version taken).
Error deleteOneReservation(const Context& ctx, Tx& tx, const reservationTable& t,
                           std::string_view cond, Args args, Time deleted_at);

struct DeletedReservations {
  std::vector<std::string> Hostnames;  // sorted
  std::vector<int> Ports;              // sorted
};
// Deletes the matching rows of both tables with tombstones at one new version
// (none taken when nothing matches).
Result<DeletedReservations> deleteReservations(const Context& ctx, Tx& tx, std::string_view cond,
                                               Args args, Time deleted_at);

}  // namespace qv::store
