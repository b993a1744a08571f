// The cluster's key-value facts (the cluster epoch, made once per database)
// and the tunnel records that edge nodes report: starts, ends with final
// counters (which also retire kill orders), closing a node's open records,
// traffic per server and day, and the names recently used under a domain.
#include <sys/random.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "internal/platform/format/format.h"
#include "internal/platform/net/host.h"
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Fills all n bytes or returns an error. getrandom may deliver fewer bytes than asked for, so each
// round continues behind those already written. After an error the buffer may be partly filled and
// must not be used.
Error randomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before it delivered anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return Error::New(std::error_code(errno, std::system_category()).message());
    }
    got += size_t(r);
  }
  return {};
}

// The parts of a public URL that the reclaim list needs. False when the text
// is not of the form scheme://authority[...].
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
  std::string port;    // digits as written, may be empty
};

bool parseURL(std::string_view u, URLParts* out) {
  size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme(u.substr(0, sep));
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and the three signs are allowed only after the first character: "h2" passes, "2h"
    // does not.
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    if (c >= 'A' && c <= 'Z') scheme[i] = char(c - 'A' + 'a');
  }
  std::string_view rest = u.substr(sep + 3);
  // Without a path, query or fragment, end is npos and substr takes the whole rest.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // Cuts at the last '@', so one inside the user part cannot end up in the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host, port;
  // A bracketed host has colons of its own, so the port is looked for only after the closing
  // bracket, where nothing but ':' may follow.
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    } else {
      host = auth;
    }
  }
  // Checks digits only. An empty port passes, and the value may be too large for an int, so the
  // caller has to limit the length before it converts.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x21 || c == '/' || c == '\\') return false;
  }
  out->scheme = std::move(scheme);
  out->host = std::string(host);
  out->port = std::string(port);
  return true;
}

// True when host is at least one character, a dot and then d; d itself does not count. For d
// "t.net", "a.t.net" passes, while "bat.net" fails because an 'a' stands where the dot must be.
// The size check comes first and keeps the subtractions from wrapping below zero.
bool endsWithLabelOf(std::string_view host, std::string_view d) {
  return host.size() > d.size() + 1 && host.substr(host.size() - d.size()) == d &&
         host[host.size() - d.size() - 1] == '.';
}

}  // namespace

// Draws a new 16-byte value on every call, but it is stored only when the database has no epoch
// yet. The reservation counter is seeded with 0 by the same statement and is likewise left alone
// when present.
Result<std::string> ClusterQueries::EnsureClusterMeta(const Context& ctx) {
  unsigned char buf[16];
  if (Error e = randomBytes(buf, sizeof buf)) return Wrap(e, "store: random epoch");
  const std::string fresh = HexEncode(buf, sizeof buf);
  std::string epoch;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // INSERT OR IGNORE: an epoch once stored never changes.
    auto r = tx.Exec(ctx,
                     "INSERT OR IGNORE INTO cluster_meta (key, value) VALUES ('cp_epoch', ?), "
                     "('resv_version', '0')",
                     {fresh});
    if (!r.ok()) return mapErr(r.error());
    // Reads the epoch back instead of returning fresh, since the insert does nothing when an
    // earlier epoch is there.
    return mapErr(
        tx.QueryRow(ctx, "SELECT value FROM cluster_meta WHERE key = 'cp_epoch'").Scan(&epoch));
  });
  if (err) return err;
  return epoch;
}

// A missing key is reported as ErrNotFound, which a caller can tell from a key stored with an
// empty value.
Result<std::string> ClusterQueries::GetClusterMeta(const Context& ctx, std::string_view key) {
  std::string v;
  QV_RETURN_IF_ERROR(mapErr(
      writer().QueryRow(ctx, "SELECT value FROM cluster_meta WHERE key = ?", {key}).Scan(&v)));
  return v;
}

Error ClusterQueries::SetClusterMeta(const Context& ctx, std::string_view key,
                                     std::string_view value) {
  if (key.empty()) return Error::New("store: cluster meta key is required");
  // Readers of the change feed are measured against these two versions. A value written from
  // outside could hide changes from them or force needless snapshots.
  if (key == "resv_version" || key == "resv_pruned_version") {
    return Errorf("store: {} is managed by the store", key);
  }
  auto r = writer().Exec(ctx,
                         "INSERT INTO cluster_meta (key, value) VALUES (?, ?) ON CONFLICT (key) "
                         "DO UPDATE SET value = excluded.value",
                         {key, value});
  return r.ok() ? Error() : mapErr(r.error());
}

// Adds new records and reopens known ones. Reopening clears the end and replaces server, session
// and public URL, but keeps the first start time, the counters and the other columns. Nothing
// changes when the record belongs to another user. Reports without a tunnel id, or for a user who
// does not exist, are dropped without an error.
Error ClusterQueries::UpsertTunnelRecords(const Context& ctx,
                                          const std::vector<TunnelRecord>& records) {
  if (records.empty()) return {};
  const Time at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    // The user id is bound twice, as the second value and as the last one for the EXISTS test.
    // SQLite also needs a WHERE in the SELECT to parse the ON CONFLICT that follows it.
    auto st = tx.Prepare(
        "INSERT INTO tunnel_records (tunnel_id, user_id, name, proto, public_url, local_addr, "
        "client_ip, client_version, started_at, ended_at, bytes_in, bytes_out, requests, "
        "server_id, session_id) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ? WHERE EXISTS "
        "(SELECT 1 FROM users WHERE id = ?) ON CONFLICT (tunnel_id) DO UPDATE SET ended_at = "
        "NULL, server_id = excluded.server_id, session_id = excluded.session_id, public_url = "
        "excluded.public_url WHERE tunnel_records.user_id = excluded.user_id");
    if (!st.ok()) return mapErr(st.error());
    for (const TunnelRecord& t : records) {
      if (t.TunnelID.empty() || t.UserID <= 0) continue;
      const int64_t started = unixSeconds(isZero(t.StartedAt) ? at : truncate(t.StartedAt));
      // An empty server id is kept as NULL, which is what closing by server and the usage sums
      // look for.
      auto r =
          st->Exec(ctx, {t.TunnelID, t.UserID, t.Name, t.Proto, t.PublicURL, t.LocalAddr,
                         t.ClientIP, t.ClientVersion, started, t.BytesIn, t.BytesOut, t.Requests,
                         nullIfEmpty(t.ServerID), nullIfEmpty(t.SessionID), t.UserID});
      if (!r.ok()) {
        // One bad report (a constraint of the table) must not cost the
        // rest of the batch.
        if (isConstraintErr(r.error())) continue;
        return mapErr(r.error());
      }
    }
    return {};
  });
}

// Sets the final counters, replacing what was stored even if that was higher. The first end time
// stays and is not set before the start: a start of 100 with an end of 50 gives 100, and a later
// report with 900 changes only the counters. A UserID of 0 matches any owner.
Error ClusterQueries::EndTunnelRecords(const Context& ctx, const std::vector<TunnelEnd>& ends) {
  if (ends.empty()) return {};
  const Time at = nowUTC();
  return inTx(ctx, [&](Tx& tx) -> Error {
    auto st = tx.Prepare(
        "UPDATE tunnel_records SET ended_at = COALESCE(ended_at, MAX(?, started_at)), bytes_in = "
        "?, bytes_out = ?, requests = ? WHERE tunnel_id = ? AND (? = 0 OR user_id = ?)");
    if (!st.ok()) return mapErr(st.error());
    std::vector<std::string> changed;
    for (const TunnelEnd& e : ends) {
      if (e.TunnelID.empty()) continue;
      const int64_t end_s = unixSeconds(isZero(e.EndedAt) ? at : e.EndedAt);
      auto r =
          st->Exec(ctx, {end_s, e.BytesIn, e.BytesOut, e.Requests, e.TunnelID, e.UserID, e.UserID});
      if (!r.ok()) return mapErr(r.error());
      // SQLite counts each row the WHERE matched, even if its values stay the same, so a repeated
      // report also clears a kill order. A report for the wrong user matches no row and leaves the
      // order standing.
      if (r->RowsAffected > 0) changed.push_back(e.TunnelID);
    }
    // One batch can end the same tunnel twice, hence uniqueIDs. The deletion shares the
    // transaction with the updates, so an ended record and its kill order change together.
    return deleteKills(ctx, tx, uniqueIDs(changed));
  });
}

// Takes interim counters for records that are still open on this server. MAX keeps a late or
// repeated report from lowering a total: 500 stored and 300 reported stays 500. Ended records, and
// those that moved to another server, are left alone.
Error ClusterQueries::RaiseOpenTunnelCounters(const Context& ctx, std::string_view server_id,
                                              const std::vector<TunnelEnd>& counts) {
  if (counts.empty()) return {};
  return inTx(ctx, [&](Tx& tx) -> Error {
    auto st = tx.Prepare(
        "UPDATE tunnel_records SET bytes_in = MAX(bytes_in, ?), bytes_out = MAX(bytes_out, ?), "
        "requests = MAX(requests, ?) WHERE tunnel_id = ? AND server_id = ? AND ended_at IS NULL "
        "AND (? = 0 OR user_id = ?)");
    if (!st.ok()) return mapErr(st.error());
    for (const TunnelEnd& c : counts) {
      if (c.TunnelID.empty()) continue;
      auto r = st->Exec(ctx, {c.BytesIn, c.BytesOut, c.Requests, c.TunnelID, server_id, c.UserID,
                              c.UserID});
      if (!r.ok()) return mapErr(r.error());
    }
    return {};
  });
}

Result<int64_t> ClusterQueries::CloseOpenTunnelRecordsForServer(const Context& ctx,
                                                                std::string_view server_id,
                                                                bool also_without_server, Time at) {
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  int64_t closed = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // Used by both statements so that they pick the same rows. When the flag is bound as false,
    // the part for records without a server matches nothing.
    constexpr std::string_view cond =
        "ended_at IS NULL AND (server_id = ? OR (? AND server_id IS NULL))";
    // Has to run before the update: the subquery finds the tunnels by their open records, and
    // after the update none of these would be open.
    auto r = tx.Exec(ctx,
                     fmt::format("DELETE FROM tunnel_kills WHERE tunnel_id IN (SELECT tunnel_id "
                                 "FROM tunnel_records WHERE {})",
                                 cond),
                     {server_id, also_without_server});
    if (!r.ok()) return mapErr(r.error());
    QV_ASSIGN_OR_RETURN(
        closed,
        rowsChanged(tx.Exec(
            ctx,
            fmt::format("UPDATE tunnel_records SET ended_at = MAX(?, started_at) WHERE {}", cond),
            {at_s, server_id, also_without_server})));
    return {};
  });
  if (err) return err;
  return closed;
}

// Ends the open records of a server that are not in keep; an empty keep ends all of them. The
// comparison is done in memory, so the length of the list is not bound by SQLite's limit on
// arguments.
Result<int64_t> ClusterQueries::EndOpenRecordsExcept(const Context& ctx, std::string_view server_id,
                                                     const std::vector<std::string>& keep,
                                                     Time at) {
  const int64_t at_s = unixSeconds(isZero(at) ? now() : at);
  const std::set<std::string, std::less<>> keep_set(keep.begin(), keep.end());
  int64_t ended = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // Starts the count inside the body, so the total stays right if the body is run more than
    // once.
    ended = 0;
    std::vector<std::string> gone;
    {
      // The block closes the result set before the updates below change the table it walks.
      auto rows = tx.Query(ctx,
                           "SELECT tunnel_id FROM tunnel_records WHERE server_id = ? AND ended_at "
                           "IS NULL",
                           {server_id});
      if (!rows.ok()) return mapErr(rows.error());
      while (rows->Next()) {
        std::string id;
        QV_RETURN_IF_ERROR(mapErr(rows->Scan(&id)));
        if (!keep_set.count(id)) gone.push_back(std::move(id));
      }
      // Next() returns false on an error too. Without this check a list cut short would pass for
      // the full one.
      if (rows->Err()) return mapErr(rows->Err());
    }
    if (gone.empty()) return {};
    auto st = tx.Prepare(
        "UPDATE tunnel_records SET ended_at = MAX(?, started_at) WHERE tunnel_id = ? AND "
        "ended_at IS NULL");
    if (!st.ok()) return mapErr(st.error());
    for (const std::string& id : gone) {
      auto r = st->Exec(ctx, {at_s, id});
      if (!r.ok()) return mapErr(r.error());
      ended += r->RowsAffected;
    }
    // No uniqueIDs is needed, as tunnel_id is unique in the table.
    return deleteKills(ctx, tx, gone);
  });
  if (err) return err;
  return ended;
}

// Sums the traffic per server of records that ended within the UTC day. The whole traffic of a
// tunnel counts for the day it ended, and open records are left out because their NULL end fails
// both comparisons. Records without a server share one group with srv_main.
Result<std::map<std::string, int64_t>> ClusterQueries::TunnelRecordUsageForDay(
    const Context& ctx, std::string_view day) {
  // Must come first: the fixed positions and std::stoi below rely on a well-formed date.
  QV_RETURN_IF_ERROR(validDay(day));
  const int y = std::stoi(std::string(day.substr(0, 4)));
  const auto m = unsigned(std::stoi(std::string(day.substr(5, 2))));
  const auto d = unsigned(std::stoi(std::string(day.substr(8, 2))));
  std::chrono::sys_days start{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  const int64_t from =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  // The upper bound is exclusive, so a record that ends exactly at midnight belongs to the new day
  // only.
  auto rows = reader().Query(ctx,
                             "SELECT COALESCE(server_id, 'srv_main') AS sid, SUM(bytes_in + "
                             "bytes_out) FROM tunnel_records WHERE ended_at >= ? AND ended_at < ? "
                             "GROUP BY sid",
                             {from, from + 86400});
  if (!rows.ok()) return mapErr(rows.error());
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    std::string sid;
    int64_t bytes = 0;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&sid, &bytes)));
    out[sid] = bytes;
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Result<std::vector<TunnelRecord>> ClusterQueries::OpenTunnelRecords(const Context& ctx) {
  // The id breaks ties between records that started in the same second.
  return queryRecords(ctx, writer(),
                      fmt::format("SELECT {} FROM tunnel_records WHERE ended_at IS NULL ORDER BY "
                                  "started_at, id",
                                  kTunnelRecordColumns),
                      {});
}

// Lists each host and port once, with the user of its latest record, because rows come newest
// first and later repeats are skipped. The time limit applies to the end, so open records count
// however old they are. An unknown domain id fails at the name lookup.
Result<std::vector<ReclaimRow>> ClusterQueries::RecentTunnelHosts(const Context& ctx,
                                                                  std::string_view tunnel_domain_id,
                                                                  Time since) {
  std::string name;
  QV_RETURN_IF_ERROR(mapErr(
      reader()
          .QueryRow(ctx, "SELECT domain FROM tunnel_domains WHERE id = ?", {tunnel_domain_id})
          .Scan(&name)));
  const std::string D = platform::net::LowerHost(name);
  // Only narrows the search, since the domain may stand anywhere in the URL, even in front of
  // another suffix. The loop below decides on the parsed host.
  const std::string pattern = likeContains(D);
  auto rows = reader().Query(ctx,
                             "SELECT public_url, user_id FROM tunnel_records WHERE (ended_at IS "
                             "NULL OR ended_at >= ?) AND public_url LIKE ? ESCAPE '\\' ORDER BY "
                             "started_at DESC, id DESC",
                             {unixSeconds(since), pattern});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<ReclaimRow> out;
  std::set<std::string> hosts;
  std::set<int> ports;
  while (rows->Next()) {
    std::string url;
    int64_t user = 0;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&url, &user)));
    URLParts u;
    if (!parseURL(url, &u)) continue;
    const std::string host = platform::net::LowerHost(u.host);
    if (u.scheme == "tcp") {
      if (host != D && !endsWithLabelOf(host, D)) continue;
      // At most five digits keeps std::stoi within int; the range check then refuses values such
      // as 70000.
      if (u.port.empty() || u.port.size() > 5) continue;
      int port = std::stoi(u.port);
      // The insert stands last, so only valid ports enter the set. The number alone is the key:
      // the same port under two names of the domain gives one row.
      if (port < 1 || port > 65535 || !ports.insert(port).second) continue;
      out.push_back({"", port, user});
    } else if (u.scheme == "http" || u.scheme == "https") {
      if (!endsWithLabelOf(host, D)) continue;
      std::string_view label(host.data(), host.size() - D.size() - 1);
      // Accepts exactly one label in front of the domain: "a" passes, "b.c" does not.
      if (label.empty() || label.find('.') != std::string_view::npos) continue;
      if (!hosts.insert(host).second) continue;
      out.push_back({host, 0, user});
    }
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace qv::store
