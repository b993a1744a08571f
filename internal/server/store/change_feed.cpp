// The reservation snapshot and the paged change feed that edge nodes follow.
// Every reservation write takes exactly one version and stamps it on every
// row and tombstone it writes, so a page bounded by a version taken in full
// never splits one write across two answers.
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Appends the rows a query selects to out, each read by scan(statement,
// &row). Errors are mapped.
template <class T, class Scan>
Error readRowsVec(const Context& ctx, Tx& tx, std::string_view sql, const ArgVec& args, Scan scan,
                  std::vector<T>* out) {
  // A row is appended only once its scan has succeeded. Rows read before a failure stay in out, so
  // callers must use it only when no error is returned.
  return mapErr(queryVec(ctx, tx, sql, args, [&](sqlite3_stmt* s) -> Error {
    T row;
    QV_RETURN_IF_ERROR(scan(s, &row));
    out->push_back(std::move(row));
    return {};
  }));
}

// Columns are read by position, so a query passed to queryTombstones must select kind, key,
// tunnel_domain_id, version and deleted_at in this order.
Error scanTombstoneRaw(sqlite3_stmt* s, ReservationTombstone* t) {
  return scanRaw(s, &t->Kind, &t->Key, &t->TunnelDomainID, &t->Version, &t->DeletedAt);
}

Result<std::vector<ReservationTombstone>> queryTombstones(const Context& ctx, Tx& tx,
                                                          std::string_view sql,
                                                          const ArgVec& args) {
  std::vector<ReservationTombstone> out;
  QV_RETURN_IF_ERROR(readRowsVec(ctx, tx, sql, args, scanTombstoneRaw, &out));
  return out;
}

}  // namespace

Result<uint64_t> ClusterQueries::ReservationVersion(const Context& ctx) {
  return metaUint(ctx, reader(), "resv_version");
}

Result<ReservationSnapshot> ClusterQueries::ListReservationsForDomains(
    const Context& ctx, const std::vector<std::string>& ids_in) {
  // Duplicates are dropped before the ids are turned into an IN list.
  const std::vector<std::string> ids = uniqueIDs(ids_in);
  ReservationSnapshot snap;
  // Version and rows are read in one transaction, so the version describes exactly these rows. An
  // edge node can pass it as since to ReservationChangesSince and neither miss nor repeat a write.
  Error err = readTx(ctx, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(snap.Version, metaUint(ctx, tx, "resv_version"));
    // No domains means an empty snapshot, but the version is already set, so the caller still has
    // a point to continue from.
    if (ids.empty()) return {};
    InList in = inIDs(ids);
    QV_RETURN_IF_ERROR(readRowsVec(ctx, tx,
                                   fmt::format("SELECT {} FROM reserved_domains WHERE "
                                               "tunnel_domain_id IN {} ORDER BY hostname",
                                               kDomainColumns, in.sql),
                                   in.args, scanDomainRaw, &snap.Hosts));
    return readRowsVec(ctx, tx,
                       fmt::format("SELECT {} FROM reserved_ports WHERE tunnel_domain_id IN {} "
                                   "ORDER BY port",
                                   kPortColumns, in.sql),
                       in.args, scanPortRaw, &snap.Ports);
  });
  if (err) return err;
  return snap;
}

Result<ReservationDelta> ClusterQueries::ReservationChangesSince(
    const Context& ctx, const std::vector<std::string>& ids_in, uint64_t since, int64_t limit) {
  const std::vector<std::string> ids = uniqueIDs(ids_in);
  ReservationDelta d;
  Error err = readTx(ctx, [&](Tx& tx) -> Error {
    // The delta lives outside the lambda, so it is cleared here; a second run of the body would
    // otherwise append to the rows of the first.
    d = ReservationDelta{};
    QV_ASSIGN_OR_RETURN(uint64_t current, metaUint(ctx, tx, "resv_version"));
    QV_ASSIGN_OR_RETURN(uint64_t pruned, metaUint(ctx, tx, "resv_pruned_version"));
    d.Version = current;
    // A since above the current version cannot come from this history. One below the pruned
    // version may have missed deletions whose tombstones are gone. With pruned at 40, since 39
    // needs a snapshot, while since 40 is fine because only later tombstones matter to it.
    if (since > current || since < pruned) {
      d.NeedSnapshot = true;
      return {};
    }
    // There is nothing to list, yet Version already holds the current version, so the caller moves
    // forward.
    if (ids.empty() || since == current) return {};

    InList in = inIDs(ids);
    uint64_t bound = current;
    // A limit of 0 or less means no paging: the bound stays at the current version.
    if (limit > 0) {
      // Every changed row and tombstone counts once, equal versions
      // included; the limit-th smallest version is the candidate bound.
      const std::string uni = fmt::format(
          "SELECT resv_version AS v FROM reserved_domains WHERE tunnel_domain_id IN {0} AND "
          "resv_version > ? UNION ALL SELECT resv_version FROM reserved_ports WHERE "
          "tunnel_domain_id IN {0} AND resv_version > ? UNION ALL SELECT version FROM "
          "reservation_tombstones WHERE tunnel_domain_id IN {0} AND version > ?",
          in.sql);
      ArgVec uargs;
      // The union repeats the IN list and the version test three times, so the arguments repeat as
      // well: the ids, then since, once for each table.
      for (int k = 0; k < 3; ++k) {
        uargs.insert(uargs.end(), in.args.begin(), in.args.end());
        uargs.emplace_back(since);
      }
      // OFFSET counts from zero, hence limit - 1. With changed versions 5, 6, 6, 6, 9 and a limit
      // of 2, the candidate is 6. The page then holds four rows, more than the limit, because the
      // write with version 6 must not be split.
      ArgVec pick = uargs;
      pick.emplace_back(limit - 1);
      bool have = false;
      uint64_t cand = 0;
      QV_RETURN_IF_ERROR(
          mapErr(queryVec(ctx, tx, "SELECT v FROM (" + uni + ") ORDER BY v LIMIT 1 OFFSET ?", pick,
                          [&](sqlite3_stmt* s) -> Error {
                            have = true;
                            return scanRaw(s, &cand);
                          })));
      // No candidate means fewer changes than the limit, so everything fits and the bound stays at
      // the current version.
      if (have) {
        ArgVec more = uargs;
        more.emplace_back(cand);
        int64_t exists = 0;
        QV_RETURN_IF_ERROR(
            mapErr(queryVec(ctx, tx, "SELECT EXISTS (SELECT 1 FROM (" + uni + ") WHERE v > ?)",
                            more, [&](sqlite3_stmt* s) -> Error { return scanRaw(s, &exists); })));
        // The candidate becomes the bound only if changes lie beyond it, as version 9 does in the
        // example above. Otherwise this is the last page and it carries the caller right up to the
        // current version.
        if (exists) {
          bound = cand;
          d.More = true;
        }
      }
    }
    // The caller passes this as its next since, so it must equal the upper bound used in the three
    // queries below.
    d.Version = bound;

    // The range excludes since and includes the bound, so consecutive pages neither overlap nor
    // leave a gap. The order of the arguments is the same in all three queries.
    ArgVec rargs = in.args;
    rargs.emplace_back(since);
    rargs.emplace_back(bound);
    QV_RETURN_IF_ERROR(readRowsVec(
        ctx, tx,
        fmt::format("SELECT {} FROM reserved_domains WHERE tunnel_domain_id IN {} AND "
                    "resv_version > ? AND resv_version <= ? ORDER BY resv_version, hostname",
                    kDomainColumns, in.sql),
        rargs, scanDomainRaw, &d.Hosts));
    QV_RETURN_IF_ERROR(readRowsVec(
        ctx, tx,
        fmt::format("SELECT {} FROM reserved_ports WHERE tunnel_domain_id IN {} AND "
                    "resv_version > ? AND resv_version <= ? ORDER BY resv_version, port",
                    kPortColumns, in.sql),
        rargs, scanPortRaw, &d.Ports));
    QV_ASSIGN_OR_RETURN(
        std::vector<ReservationTombstone> tombs,
        queryTombstones(ctx, tx,
                        fmt::format("SELECT kind, key, tunnel_domain_id, version, deleted_at FROM "
                                    "reservation_tombstones WHERE tunnel_domain_id IN {} AND "
                                    "version > ? AND version <= ? ORDER BY version, kind, key",
                                    in.sql),
                        rargs));
    // Tombstones come from one table for both kinds; whatever is not a host counts as a port.
    for (auto& t : tombs) {
      if (t.Kind == "host") {
        d.DeletedHosts.push_back(std::move(t));
      } else {
        d.DeletedPorts.push_back(std::move(t));
      }
    }
    return {};
  });
  if (err) return err;
  return d;
}

// The cutoff picks a version, and deletion then goes by version rather than by age. If versions 3
// and 5 are old enough and 4 is not, all three go and 5 is recorded. Nothing at or below the
// recorded version is left, which is what the since check in ReservationChangesSince relies on.
Result<int64_t> ClusterQueries::PruneReservationTombstones(const Context& ctx, Time cutoff) {
  int64_t deleted = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    deleted = 0;
    // MAX of no rows is NULL, read as -1: nothing to prune.
    int64_t v = -1;
    QV_RETURN_IF_ERROR(mapErr(tx.QueryRow(ctx,
                                          "SELECT COALESCE(MAX(version), -1) FROM "
                                          "reservation_tombstones WHERE deleted_at < ?",
                                          {unixSeconds(cutoff)})
                                  .Scan(&v)));
    if (v < 0) return {};
    std::optional<int64_t> max = v;
    QV_ASSIGN_OR_RETURN(
        deleted,
        rowsChanged(tx.Exec(ctx, "DELETE FROM reservation_tombstones WHERE version <= ?", {*max})));
    // Runs in the same transaction as the delete, so no reader sees tombstones gone while the old
    // mark still stands. Values are stored as text, so they are cast before comparing: as text, 9
    // would rank above 10. MAX keeps the mark from moving back.
    auto r = tx.Exec(ctx,
                     "INSERT INTO cluster_meta (key, value) VALUES ('resv_pruned_version', ?) ON "
                     "CONFLICT (key) DO UPDATE SET value = CAST(MAX(CAST(value AS INTEGER), "
                     "CAST(excluded.value AS INTEGER)) AS TEXT)",
                     {std::to_string(*max)});
    if (!r.ok()) return mapErr(r.error());
    return {};
  });
  if (err) return err;
  return deleted;
}

}  // namespace qv::store
