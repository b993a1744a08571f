// Reserved hostnames and TCP ports, and the two primitives every reservation
// change goes through: each write transaction takes exactly one new
// reservation version ("resv_version" in cluster_meta) and stamps it on every
// row it writes and every tombstone it leaves, so edge nodes can follow the
// reservations by version.
#include <algorithm>
#include <charconv>

#include "internal/platform/net/host.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

// Scan assigns by position, so this order has to agree with the order in which domainFields passes
// its destinations. The same holds for kPortColumns and portFields.
const std::string_view kDomainColumns =
    "id, user_id, kind, hostname, verification_token, verified_at, created_at, tunnel_domain_id, "
    "resv_version";
const std::string_view kPortColumns =
    "id, user_id, port, created_at, tunnel_domain_id, resv_version";

// Table name, tombstone kind and key expression for the shared deletion code below. They are
// pasted into SQL text, so they must stay constants. Ports are cast to text because both
// reservationKeys and the tombstones handle keys of either table as strings.
const reservationTable kDomainTable{"reserved_domains", "host", "hostname"};
const reservationTable kPortTable{"reserved_ports", "port", "CAST(port AS TEXT)"};

namespace {

// The lambda receives the field pointers as a pack and hands them to whichever source is read, a
// Row or a Rows. One field list thus serves single lookups and loops alike.
template <class S>
Error scanDomainT(S& s, ReservedDomain* d) {
  return mapErr(domainFields(d, [&](auto... dst) { return s.Scan(dst...); }));
}

template <class S>
Error scanPortT(S& s, ReservedPort* p) {
  return mapErr(portFields(p, [&](auto... dst) { return s.Scan(dst...); }));
}

}  // namespace

// The match is exact, so "Custom" or an empty kind is refused. Listing and counting do not call
// this: there an empty kind means both kinds.
Error validKind(std::string_view kind) {
  if (kind == "subdomain" || kind == "custom") return {};
  return Errorf("store: invalid domain kind {}", quoteText(kind));
}

Error scanDomain(Rows& rows, ReservedDomain* d) { return scanDomainT(rows, d); }
Error scanDomain(Row& row, ReservedDomain* d) { return scanDomainT(row, d); }
Error scanPort(Rows& rows, ReservedPort* p) { return scanPortT(rows, p); }
Error scanPort(Row& row, ReservedPort* p) { return scanPortT(row, p); }

// The statement must select kDomainColumns in that order, since every row goes through scanDomain.
// The result is the whole list or an error: rows read before a failure are dropped.
Result<std::vector<ReservedDomain>> queryDomainRows(const Context& ctx, Queryer& q,
                                                    std::string_view sql, Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<ReservedDomain> out;
  while (rows->Next()) {
    ReservedDomain d;
    QV_RETURN_IF_ERROR(scanDomain(*rows, &d));
    out.push_back(std::move(d));
  }
  // The loop also ends when reading breaks off, and only this check tells that from the real end.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// The counterpart for ports; its statement must select kPortColumns.
Result<std::vector<ReservedPort>> queryPortRows(const Context& ctx, Queryer& q,
                                                std::string_view sql, Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<ReservedPort> out;
  while (rows->Next()) {
    ReservedPort p;
    QV_RETURN_IF_ERROR(scanPort(*rows, &p));
    out.push_back(std::move(p));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// One statement creates the counter or raises it and returns the new value: the first call gives
// 1, and a stored '41' becomes '42' and returns 42. The casts are there because value is kept as
// text. It runs in the caller's transaction, so a rollback also takes the number back.
Result<uint64_t> bumpResvVersion(const Context& ctx, Tx& tx) {
  int64_t v = 0;
  Error e = tx.QueryRow(ctx,
                        "INSERT INTO cluster_meta (key, value) VALUES ('resv_version', '1') "
                        "ON CONFLICT (key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 "
                        "AS TEXT) RETURNING CAST(value AS INTEGER)")
                .Scan(&v);
  if (e) return mapErr(e);
  // A stored '-5' would give -4. Refusing zero and below keeps such a value from turning into a
  // huge number in the unsigned conversion.
  if (v <= 0) return Errorf("store: invalid reservation version {}", v);
  return uint64_t(v);
}

// Lists the keys that cond matches, without changing anything. The deletions call it first, both
// to learn whether there is anything to delete and to report what went, as the rows cannot be
// asked afterwards. cond becomes part of the SQL text, so its values belong in args.
Result<std::vector<std::string>> reservationKeys(const Context& ctx, Tx& tx,
                                                 const reservationTable& t, std::string_view cond,
                                                 Args args) {
  auto rows =
      tx.Query(ctx, fmt::format("SELECT {} FROM {} WHERE {}", t.keyExpr, t.table, cond), args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<std::string> keys;
  while (rows->Next()) {
    std::string k;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&k)));
    keys.push_back(std::move(k));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return keys;
}

namespace {

// The condition's arguments followed by extra ones, for statements that bind
// values before the condition.
std::vector<Value> withPrefix(std::initializer_list<Value> prefix, Args args) {
  std::vector<Value> all(prefix);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

// The tombstones are copied from the rows themselves, so the INSERT must run before the DELETE;
// the other way round it would find nothing to copy. Both use the same condition and arguments in
// one transaction and so cover the same rows. A reserved port 8080 without a tunnel domain leaves
// kind "port", key "8080" and an empty tunnel_domain_id.
Error tombstoneAndDelete(const Context& ctx, Tx& tx, const reservationTable& t,
                         std::string_view cond, Args args, uint64_t version, Time deleted_at) {
  // The placeholders in the SELECT list stand before those in cond, so kind, version and time have
  // to be bound ahead of the condition's arguments.
  auto ins = tx.ExecArgs(
      ctx,
      fmt::format("INSERT INTO reservation_tombstones (kind, key, tunnel_domain_id, version, "
                  "deleted_at) SELECT ?, {}, COALESCE(tunnel_domain_id, ''), ?, ? FROM {} WHERE {}",
                  t.keyExpr, t.table, cond),
      withPrefix({t.tombstoneKind, version, unixSeconds(deleted_at)}, args));
  if (!ins.ok()) return mapErr(ins.error());
  auto del = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE {}", t.table, cond), args);
  if (!del.ok()) return mapDeleteErr(del.error());
  return {};
}

// Meant for a condition that names a single row, such as one on id. It looks before it takes a
// version, so a request that matches nothing returns ErrNotFound and leaves the version where it
// was.
Error deleteOneReservation(const Context& ctx, Tx& tx, const reservationTable& t,
                           std::string_view cond, Args args, Time deleted_at) {
  QV_ASSIGN_OR_RETURN(auto keys, reservationKeys(ctx, tx, t, cond, args));
  if (keys.empty()) return ErrNotFound;
  QV_ASSIGN_OR_RETURN(uint64_t v, bumpResvVersion(ctx, tx));
  return tombstoneAndDelete(ctx, tx, t, cond, args, v, deleted_at);
}

// Deletes from both tables under one version, so cond may use only columns that both have, such as
// user_id. Unlike deleteOneReservation, it treats no match as success: the result is empty and no
// version is taken.
Result<DeletedReservations> deleteReservations(const Context& ctx, Tx& tx, std::string_view cond,
                                               Args args, Time deleted_at) {
  DeletedReservations out;
  QV_ASSIGN_OR_RETURN(out.Hostnames, reservationKeys(ctx, tx, kDomainTable, cond, args));
  QV_ASSIGN_OR_RETURN(auto port_keys, reservationKeys(ctx, tx, kPortTable, cond, args));
  if (out.Hostnames.empty() && port_keys.empty()) return out;
  QV_ASSIGN_OR_RETURN(uint64_t v, bumpResvVersion(ctx, tx));
  QV_RETURN_IF_ERROR(tombstoneAndDelete(ctx, tx, kDomainTable, cond, args, v, deleted_at));
  QV_RETURN_IF_ERROR(tombstoneAndDelete(ctx, tx, kPortTable, cond, args, v, deleted_at));
  for (const std::string& k : port_keys) {
    int port = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), port);
    // Parsing must succeed and use up the whole key; "80x" would stop at the x and be refused. The
    // error is returned inside the caller's transaction, after the deletes, so the caller must
    // pass it on for them to be undone.
    if (ec != std::errc() || p != k.data() + k.size()) {
      return Errorf("store: invalid reserved port {}", quoteText(k));
    }
    out.Ports.push_back(port);
  }
  // The key queries have no ORDER BY, so the order is set here. Ports are sorted as numbers, which
  // puts 900 before 8080; as text it would be the reverse.
  std::sort(out.Hostnames.begin(), out.Hostnames.end());
  std::sort(out.Ports.begin(), out.Ports.end());
  return out;
}

// ---- Hostnames ----

Error Store::CreateReservedDomain(const Context& ctx, ReservedDomain& d) {
  // Kind and hostname are checked before the transaction opens, so bad input takes no version. The
  // hostname is put in lower-case form in the caller's record, the form that lookups search for.
  QV_RETURN_IF_ERROR(validKind(d.Kind));
  d.Hostname = platform::net::LowerHost(d.Hostname);
  if (d.Hostname.empty()) return Error::New("store: hostname is required");
  // A zero time means now. A given time is truncated, so the record handed back agrees with what a
  // later read returns.
  d.CreatedAt = isZero(d.CreatedAt) ? nowUTC() : truncate(d.CreatedAt);
  d.VerifiedAt = truncate(d.VerifiedAt);
  // A subdomain counts as verified from its creation, so CreatedAt must be settled first. A custom
  // domain without a time stays unverified, with NULL in the column, until MarkDomainVerified.
  if (d.Kind == "subdomain" && isZero(d.VerifiedAt)) d.VerifiedAt = d.CreatedAt;
  int64_t id = 0;
  uint64_t version = 0;
  Error e = inTx(ctx, [&](Tx& tx) -> Error {
    // Taken first because the new row carries it. If the insert then fails, for instance on a
    // hostname already reserved, the rollback undoes the bump too.
    QV_ASSIGN_OR_RETURN(version, bumpResvVersion(ctx, tx));
    auto r = tx.Exec(ctx,
                     "INSERT INTO reserved_domains (user_id, kind, hostname, verification_token, "
                     "verified_at, created_at, tunnel_domain_id, resv_version) VALUES (?, ?, ?, ?, "
                     "?, ?, ?, ?)",
                     {d.UserID, d.Kind, d.Hostname, d.VerificationToken, unixOrNull(d.VerifiedAt),
                      unixSeconds(d.CreatedAt), nullIfEmpty(d.TunnelDomainID), version});
    if (!r.ok()) return mapErr(r.error());
    id = r->LastInsertID;
    return {};
  });
  if (e) return e;
  // Set only once the transaction succeeded, so a failed call leaves no ID or version of a row
  // that does not exist.
  d.ID = id;
  d.Version = version;
  return {};
}

Result<ReservedDomain> Store::GetReservedDomain(const Context& ctx, int64_t id) {
  ReservedDomain d;
  auto row = writer().QueryRow(
      ctx, fmt::format("SELECT {} FROM reserved_domains WHERE id = ?", kDomainColumns), {id});
  QV_RETURN_IF_ERROR(scanDomain(row, &d));
  return d;
}

Result<ReservedDomain> Store::GetReservedDomainByHostname(const Context& ctx,
                                                          std::string_view host) {
  ReservedDomain d;
  // Stored hostnames went through the same conversion, so the case in which the caller writes the
  // name does not matter.
  std::string h = platform::net::LowerHost(host);
  auto row = reader().QueryRow(
      ctx, fmt::format("SELECT {} FROM reserved_domains WHERE hostname = ?", kDomainColumns), {h});
  QV_RETURN_IF_ERROR(scanDomain(row, &d));
  return d;
}

// Oldest first with ties broken by id, the same order in which ReservedDomainRank counts within a
// kind.
Result<std::vector<ReservedDomain>> Store::ListReservedDomains(const Context& ctx,
                                                               int64_t user_id) {
  return queryDomainRows(
      ctx, writer(),
      fmt::format("SELECT {} FROM reserved_domains WHERE user_id = ? ORDER BY created_at, id",
                  kDomainColumns),
      {user_id});
}

// Total counts every row of the kind, not just those on the page. Newest come first, and the id
// settles equal times, so rows keep their places from one page to the next. A negative offset is
// read as 0.
Result<Page<ReservedDomain>> Store::ListAllReservedDomains(const Context& ctx,
                                                           std::string_view kind, int64_t limit,
                                                           int64_t offset) {
  Page<ReservedDomain> page;
  int64_t off = offset < 0 ? 0 : offset;
  // An empty kind means both kinds. The text added is one of two constants and the kind itself is
  // bound, so each call below must pass the kind exactly when the placeholder is there.
  std::string where = kind.empty() ? "" : "WHERE kind = ?";
  std::string count = fmt::format("SELECT COUNT(*) FROM reserved_domains {}", where);
  std::string list = fmt::format(
      "SELECT {} FROM reserved_domains {} ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      kDomainColumns, where);
  Row row = kind.empty() ? writer().QueryRow(ctx, count) : writer().QueryRow(ctx, count, {kind});
  QV_RETURN_IF_ERROR(mapErr(row.Scan(&page.Total)));
  auto items = kind.empty() ? queryDomainRows(ctx, writer(), list, {sqlLimit(limit), off})
                            : queryDomainRows(ctx, writer(), list, {kind, sqlLimit(limit), off});
  if (!items.ok()) return items.error();
  page.Items = std::move(*items);
  return page;
}

// The owner is part of the condition, so another user's reservation gives ErrNotFound, just like
// an id that does not exist, and is left untouched.
Error Store::DeleteReservedDomain(const Context& ctx, int64_t user_id, int64_t id) {
  Time now = nowUTC();
  return inTx(ctx, [&](Tx& tx) {
    return deleteOneReservation(ctx, tx, kDomainTable, "id = ? AND user_id = ?", {id, user_id},
                                now);
  });
}

// Matches on the id alone, whoever owns the reservation. The tombstone and the version work as in
// the owner's own deletion.
Error Store::AdminDeleteReservedDomain(const Context& ctx, int64_t id) {
  Time now = nowUTC();
  return inTx(ctx, [&](Tx& tx) {
    return deleteOneReservation(ctx, tx, kDomainTable, "id = ?", {id}, now);
  });
}

// A zero time means now. The row gets a new version along with verified_at, as without it a node
// following by version would miss the change. If the update reports an error, the bump is rolled
// back with it.
Error Store::MarkDomainVerified(const Context& ctx, int64_t id, Time at) {
  if (isZero(at)) at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(uint64_t v, bumpResvVersion(ctx, tx));
    return requireOne(tx.Exec(ctx,
                              "UPDATE reserved_domains SET verified_at = ?, resv_version = ? WHERE "
                              "id = ?",
                              {unixSeconds(at), v, id}));
  });
}

Result<int64_t> Store::CountReservedDomains(const Context& ctx, int64_t user_id,
                                            std::string_view kind) {
  int64_t n = 0;
  Row row = kind.empty()
                ? writer().QueryRow(ctx, "SELECT COUNT(*) FROM reserved_domains WHERE user_id = ?",
                                    {user_id})
                : writer().QueryRow(
                      ctx, "SELECT COUNT(*) FROM reserved_domains WHERE user_id = ? AND kind = ?",
                      {user_id, kind});
  QV_RETURN_IF_ERROR(mapErr(row.Scan(&n)));
  return n;
}

// Counts the older reservations of the same user and kind, so the oldest has rank 0. With creation
// times 100, 100 and 200 and ids 4, 7 and 9, the ranks are 0, 1 and 2: the id decides between
// equal times. An unknown id joins to nothing and also gives 0, so 0 does not prove that the row
// exists.
Result<int64_t> Store::ReservedDomainRank(const Context& ctx, int64_t id) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(
      reader()
          .QueryRow(ctx,
                    "SELECT COUNT(*) FROM reserved_domains r JOIN reserved_domains x ON x.id = ? "
                    "WHERE r.user_id = x.user_id AND r.kind = x.kind AND (r.created_at < "
                    "x.created_at OR (r.created_at = x.created_at AND r.id < x.id))",
                    {id})
          .Scan(&n)));
  return n;
}

// ---- Ports ----

Error Store::CreateReservedPort(const Context& ctx, ReservedPort& p) {
  // Accepts 1 to 65535; 0 and 65536 are refused before a version is taken.
  if (p.Port < 1 || p.Port > 65535) return Errorf("store: invalid port {}", p.Port);
  p.CreatedAt = isZero(p.CreatedAt) ? nowUTC() : truncate(p.CreatedAt);
  int64_t id = 0;
  uint64_t version = 0;
  Error e = inTx(ctx, [&](Tx& tx) -> Error {
    // Same sequence as for hostnames: version, insert, and the caller's ID and Version only after
    // success.
    QV_ASSIGN_OR_RETURN(version, bumpResvVersion(ctx, tx));
    auto r = tx.Exec(
        ctx,
        "INSERT INTO reserved_ports (user_id, port, created_at, tunnel_domain_id, "
        "resv_version) VALUES (?, ?, ?, ?, ?)",
        {p.UserID, p.Port, unixSeconds(p.CreatedAt), nullIfEmpty(p.TunnelDomainID), version});
    if (!r.ok()) return mapErr(r.error());
    id = r->LastInsertID;
    return {};
  });
  if (e) return e;
  p.ID = id;
  p.Version = version;
  return {};
}

// Looks up by port number, whereas DeleteReservedPort and ReservedPortRank take the row's id.
Result<ReservedPort> Store::GetReservedPort(const Context& ctx, int port) {
  ReservedPort p;
  auto row = reader().QueryRow(
      ctx, fmt::format("SELECT {} FROM reserved_ports WHERE port = ?", kPortColumns), {port});
  QV_RETURN_IF_ERROR(scanPort(row, &p));
  return p;
}

// Sorted by port number, not by age, so a position in this list is not the rank that
// ReservedPortRank gives.
Result<std::vector<ReservedPort>> Store::ListReservedPorts(const Context& ctx, int64_t user_id) {
  return queryPortRows(
      ctx, writer(),
      fmt::format("SELECT {} FROM reserved_ports WHERE user_id = ? ORDER BY port", kPortColumns),
      {user_id});
}

Error Store::DeleteReservedPort(const Context& ctx, int64_t user_id, int64_t id) {
  Time now = nowUTC();
  return inTx(ctx, [&](Tx& tx) {
    return deleteOneReservation(ctx, tx, kPortTable, "id = ? AND user_id = ?", {id, user_id}, now);
  });
}

Result<int64_t> Store::CountReservedPorts(const Context& ctx, int64_t user_id) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(
      mapErr(writer()
                 .QueryRow(ctx, "SELECT COUNT(*) FROM reserved_ports WHERE user_id = ?", {user_id})
                 .Scan(&n)));
  return n;
}

// Works like ReservedDomainRank, but over all of the user's ports, as ports have no kind. The
// oldest has rank 0.
Result<int64_t> Store::ReservedPortRank(const Context& ctx, int64_t id) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(
      reader()
          .QueryRow(ctx,
                    "SELECT COUNT(*) FROM reserved_ports r JOIN reserved_ports x ON x.id = ? "
                    "WHERE r.user_id = x.user_id AND (r.created_at < x.created_at OR "
                    "(r.created_at = x.created_at AND r.id < x.id))",
                    {id})
          .Scan(&n)));
  return n;
}

// Maps each reserved port to the id of the user who holds it, over all users, in ascending port
// order.
Result<std::map<int, int64_t>> Store::ReservedPortSet(const Context& ctx) {
  auto rows = writer().Query(ctx, "SELECT port, user_id FROM reserved_ports");
  if (!rows.ok()) return mapErr(rows.error());
  std::map<int, int64_t> out;
  while (rows->Next()) {
    int port = 0;
    int64_t user = 0;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&port, &user)));
    out[port] = user;
  }
  // A map cut short by a read error would make the remaining reserved ports look free, so the
  // error is returned instead.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace qv::store
