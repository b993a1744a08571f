// Usage batches reported by edge nodes, booked exactly once per server, epoch
// and batch number, and the quarantine of rows held back for review.
//
// Exactly-once rests on one invariant: the read of applied_seq, the booking
// of a batch and the raise of applied_seq happen in one write transaction on
// the single writer connection. A resend, even at the same moment, sees the
// raised number and is reported as a duplicate.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "internal/platform/format/utf8.h"
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Bounds every batch number taken from outside. The value fits well within int64_t, so a number
// keeps its sign and value when stored and read back by appliedSeq.
constexpr uint64_t kMaxSeq = uint64_t{1} << 53;
// Bounds a single counter so that sums stay in range: 5000 rows of 2^50 for one user and day merge
// to about 5.6e18, still below the int64_t maximum of about 9.2e18. Raising this or kMaxBatchRows
// needs that product checked again.
constexpr int64_t kMaxCounter = int64_t{1} << 50;
// Counts booked and quarantined rows of a batch together.
constexpr size_t kMaxBatchRows = 5000;
// SQLite limits the bound values per statement; a full query here binds 502, two days and 500 ids.
constexpr size_t kMonthUsersPerQuery = 500;
constexpr size_t kMaxReasonBytes = 200;

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. The ranges are written out, so
// the locale has no influence.
Error validEpoch(std::string_view epoch) {
  bool ok = !epoch.empty() && epoch.size() <= 64;
  for (char c : epoch) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
  }
  if (ok) return {};
  // The refused text may be of any length or content, so it is shortened and quoted before it goes
  // into the message.
  return Errorf("store: invalid usage epoch {}", quoteText(truncateUTF8(epoch, 80)));
}

// Applied to rows to be booked and to quarantined rows alike. Each counter may run from 0 to
// kMaxCounter inclusive. The marker rows of SkipUsage carry user 0 and would not pass; they are
// written without this check.
Error validUsageRow(int64_t user_id, std::string_view day, int64_t in, int64_t out, int64_t req) {
  if (user_id <= 0) return Errorf("store: usage row without user (day {})", day);
  QV_RETURN_IF_ERROR(validDay(day));
  auto bad = [](int64_t v) { return v < 0 || v > kMaxCounter; };
  if (bad(in) || bad(out) || bad(req)) {
    return Errorf("store: usage counters out of range for user {} on {}", user_id, day);
  }
  return {};
}

// Merges rows of the same user and day and sorts by user, then day.
std::vector<UsageDay> sumUsage(const std::vector<UsageDay>& rows) {
  // The map's key order yields the sorting, and its uniqueness gives one row per user and day.
  std::map<std::pair<int64_t, std::string>, UsageDay> merged;
  for (const UsageDay& u : rows) {
    // try_emplace copies the row only if the key is new; otherwise its counters are added to the
    // row already there. Two rows of 100 and 50 bytes for user 7 on one day become one row of 150.
    auto [it, fresh] = merged.try_emplace({u.UserID, u.Day}, u);
    if (!fresh) {
      it->second.BytesIn += u.BytesIn;
      it->second.BytesOut += u.BytesOut;
      it->second.Requests += u.Requests;
    }
  }
  std::vector<UsageDay> out;
  out.reserve(merged.size());
  for (auto& [k, u] : merged) out.push_back(std::move(u));
  return out;
}

// Returns the highest batch number already settled for the epoch. It takes the transaction rather
// than the reader, because callers decide on this value and then raise it, and nothing may come in
// between.
Result<uint64_t> appliedSeq(const Context& ctx, Tx& tx, std::string_view server_id,
                            std::string_view epoch) {
  int64_t v = 0;
  Error e = tx.QueryRow(ctx,
                        "SELECT applied_seq FROM server_usage_epochs WHERE server_id = ? AND "
                        "epoch = ?",
                        {server_id, epoch})
                .Scan(&v);
  // ErrNotFound is kept as a cause, so EnsureUsageEpochs can tell an unknown epoch from a failed
  // read.
  if (Is(e, ErrNoRows)) {
    return Error::WithCauses(fmt::format("{}: usage epoch {} is not known for server {}",
                                         ErrNotFound.Message(), epoch, server_id),
                             {ErrNotFound});
  }
  if (e) return mapErr(e);
  // A negative value cast directly would wrap to a huge number and make every batch look like a
  // duplicate.
  return v < 0 ? uint64_t{0} : uint64_t(v);
}

Time orNow(Time t, Time fallback) { return isZero(t) ? fallback : t; }

std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto [r, n] = utf8::DecodeOrError(s, i);
  return {static_cast<uint32_t>(r), n};
}

bool isUnicodeSpace(uint32_t r) { return utf8::IsSpace(static_cast<char32_t>(r)); }

}  // namespace

// Control characters and invalid bytes become spaces; the result is trimmed,
// bounded to 200 bytes and never empty.
std::string sanitizeReason(std::string_view reason) {
  std::string cleaned;
  cleaned.reserve(reason.size());
  // Remembers where each character starts, so the trimming below can step backwards without
  // decoding UTF-8 from the end.
  std::vector<std::pair<size_t, size_t>> runes;  // (offset, width) in cleaned
  for (size_t i = 0; i < reason.size();) {
    auto [r, w] = decodeRune(reason, i);
    size_t at = cleaned.size();
    // Matches the control characters below space, those from 0x7f to 0x9f, and U+FFFD, which
    // stands for undecodable bytes but also matches when it is properly encoded in the input. A
    // line break between two words thus becomes one space.
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f) || r == 0xfffd) {
      cleaned.push_back(' ');
      runes.emplace_back(at, 1);
    } else {
      cleaned.append(reason.substr(i, w));
      runes.emplace_back(at, w);
    }
    // Moves by the width in the input, which can differ from what was written: U+0085 takes two
    // bytes there and leaves a single space.
    i += w;
  }
  // Trim Unicode white space at both ends.
  size_t b = 0, e = runes.size();
  // The argument counts characters, not bytes, and is looked up in runes.
  auto spaceAt = [&](size_t k) {
    return isUnicodeSpace(decodeRune(cleaned, runes[k].first).first);
  };
  while (b < e && spaceAt(b)) ++b;
  while (e > b && spaceAt(e - 1)) --e;
  std::string trimmed;
  if (b < e) {
    size_t from = runes[b].first;
    size_t to = runes[e - 1].first + runes[e - 1].second;
    trimmed = cleaned.substr(from, to - from);
  }
  // Cut after trimming, so leading spaces do not use up the byte limit.
  std::string out = truncateUTF8(trimmed, kMaxReasonBytes);
  // Reached for an empty reason and for one made only of spaces or control characters.
  if (out.empty()) return "no reason given";
  return out;
}

// Registers the epochs a server names and answers with the applied number of each, one entry per
// distinct epoch in the order first named. IngestServerUsage and SkipUsage refuse an epoch that
// has no row yet, so this has to come before them. A known epoch keeps its number whatever the
// caller claims.
Result<EpochsEnsured> ClusterQueries::EnsureUsageEpochs(const Context& ctx,
                                                        std::string_view server_id,
                                                        const std::vector<UsageEpoch>& epochs,
                                                        Time at) {
  if (server_id.empty()) return Error::New("store: server id is required");
  for (const UsageEpoch& e : epochs) {
    QV_RETURN_IF_ERROR(validEpoch(e.Epoch));
    // All three numbers are range-checked before anything is written, but only FirstSeq influences
    // what is stored.
    if (e.FirstSeq > kMaxSeq || e.AckedSeq > kMaxSeq || e.NextSeq > kMaxSeq) {
      return Errorf("store: usage seq out of range in epoch {}", e.Epoch);
    }
  }
  const int64_t now_s = unixSeconds(orNow(at, now()));
  EpochsEnsured out;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // Cleared inside the body, so running it again cannot list an epoch or a warning twice.
    out = EpochsEnsured{};
    std::set<std::string_view> seen;
    for (const UsageEpoch& e : epochs) {
      // If an epoch is named twice, the first entry decides its starting number. The set holds
      // views into the input, which outlives it.
      if (!seen.insert(e.Epoch).second) continue;
      auto cur = appliedSeq(ctx, tx, server_id, e.Epoch);
      if (cur.ok()) {
        // MAX keeps the time from moving back when an older one is passed in. PruneUsageEpochs
        // goes by this column, so naming an epoch keeps it from ageing out.
        auto r = tx.Exec(ctx,
                         "UPDATE server_usage_epochs SET updated_at = MAX(updated_at, ?) WHERE "
                         "server_id = ? AND epoch = ?",
                         {now_s, server_id, e.Epoch});
        if (!r.ok()) return mapErr(r.error());
        out.Epochs.push_back({e.Epoch, *cur});
        continue;
      }
      // Only a missing row leads to the insert; after another read error the state of the epoch is
      // unknown.
      if (!Is(cur.error(), ErrNotFound)) return cur.error();
      // The stored number is the last one settled, so a first batch of 8 stores 7 and batch 8 is
      // accepted next. Both 0 and 1 store 0, which also keeps the unsigned subtraction from
      // wrapping.
      uint64_t start = e.FirstSeq > 1 ? e.FirstSeq - 1 : 0;
      if (e.FirstSeq > 1) {
        out.Warnings.push_back(fmt::format(
            "usage epoch {} was unknown to this database although batches up to {} were sealed; "
            "batches 1-{} were never applied here",
            e.Epoch, start, start));
      }
      // last_applied_at stays NULL because registering applies nothing, and the MAX in
      // ServerLastAppliedAt ignores NULL.
      auto r = tx.Exec(ctx,
                       "INSERT INTO server_usage_epochs (server_id, epoch, applied_seq, "
                       "last_applied_at, created_at, updated_at) VALUES (?, ?, ?, NULL, ?, ?)",
                       {server_id, e.Epoch, start, now_s, now_s});
      if (!r.ok()) return mapErr(r.error());
      out.Epochs.push_back({e.Epoch, start});
    }
    return {};
  });
  if (err) return err;
  return out;
}

// Duplicates and gaps are not errors: the call succeeds, sets a flag and writes nothing, so a
// caller must look at the result and not only at the error. AppliedSeq tells it where the epoch
// stands in each case.
Result<IngestResult> ClusterQueries::IngestServerUsage(
    const Context& ctx, std::string_view server_id, std::string_view epoch, uint64_t seq,
    const std::vector<UsageDay>& rows, const std::vector<QuarantinedUsage>& quarantine, Time at) {
  if (server_id.empty()) return Error::New("store: server id is required");
  QV_RETURN_IF_ERROR(validEpoch(epoch));
  if (seq == 0 || seq > kMaxSeq) return Errorf("store: usage seq {} out of range", seq);
  size_t n = rows.size() + quarantine.size();
  if (n > kMaxBatchRows) {
    return Errorf("store: usage batch has {} rows (max {})", n, kMaxBatchRows);
  }
  for (const UsageDay& u : rows) {
    QV_RETURN_IF_ERROR(validUsageRow(u.UserID, u.Day, u.BytesIn, u.BytesOut, u.Requests));
  }
  for (const QuarantinedUsage& q : quarantine) {
    QV_RETURN_IF_ERROR(validUsageRow(q.UserID, q.Day, q.BytesIn, q.BytesOut, q.Requests));
    // Only these three reasons are accepted from a caller; the reason 'lost' is written by
    // SkipUsage itself.
    if (q.Reason != "too_old" && q.Reason != "no_session" && q.Reason != "implausible") {
      return Errorf("store: invalid quarantine reason {}", quoteText(q.Reason));
    }
  }
  // Done before the transaction, so the writer is not held for it. Quarantined rows are not
  // merged, as each keeps its own reason and is resolved by its own id.
  std::vector<UsageDay> merged = sumUsage(rows);
  const int64_t now_s = unixSeconds(orNow(at, now()));

  IngestResult res;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    res = IngestResult{};
    QV_ASSIGN_OR_RETURN(uint64_t applied, appliedSeq(ctx, tx, server_id, epoch));
    res.AppliedSeq = applied;
    // With 7 applied, batches up to 7 are duplicates, 8 is booked and 9 is a gap.
    if (seq <= applied) {
      res.Duplicate = true;
      return {};
    }
    // Booking past a gap would raise the applied number over the missing batch, which would then
    // be refused as a duplicate when it arrives.
    if (seq > applied + 1) {
      res.Gap = true;
      return {};
    }
    // Rows of deleted users are missing from Applied, yet the batch counts as applied and its
    // number is used up.
    QV_ASSIGN_OR_RETURN(res.Applied, bookUsage(ctx, tx, server_id, merged));
    // These rows are stored but do not touch the counters; that happens only if
    // ResolveQuarantinedUsage applies them.
    if (!quarantine.empty()) {
      auto st = tx.Prepare(
          "INSERT INTO usage_quarantine (server_id, epoch, seq, user_id, day, bytes_in, "
          "bytes_out, requests, reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!st.ok()) return mapErr(st.error());
      for (const QuarantinedUsage& q : quarantine) {
        auto r = st->Exec(ctx, {server_id, epoch, seq, q.UserID, q.Day, q.BytesIn, q.BytesOut,
                                q.Requests, q.Reason, now_s});
        if (!r.ok()) return mapErr(r.error());
      }
    }
    res.Quarantined = int(quarantine.size());
    // Runs for an empty batch as well, since otherwise the next number would look like a gap. If
    // the epoch row is not updated, the error undoes the booking above.
    auto r = tx.Exec(ctx,
                     "UPDATE server_usage_epochs SET applied_seq = ?, last_applied_at = ?, "
                     "updated_at = ? WHERE server_id = ? AND epoch = ?",
                     {seq, now_s, now_s, server_id, epoch});
    if (Error e = requireOne(r)) return e;
    res.AppliedSeq = seq;
    return {};
  });
  if (err) return err;
  return res;
}

// Gives up the batches up to and including the given number, so that the next one is no longer a
// gap. Returns the applied number afterwards, which can be higher than the one asked for if the
// epoch was already further on.
Result<uint64_t> ClusterQueries::SkipUsage(const Context& ctx, std::string_view server_id,
                                           std::string_view epoch, uint64_t through,
                                           std::string_view reason, Time at) {
  if (server_id.empty()) return Error::New("store: server id is required");
  QV_RETURN_IF_ERROR(validEpoch(epoch));
  if (through == 0 || through > kMaxSeq) return Errorf("store: usage seq {} out of range", through);
  const std::string why = sanitizeReason(reason);
  const Time when = orNow(at, now());
  const int64_t now_s = unixSeconds(when);
  // Lost batches have no known day, so the marker row carries the day of the skip.
  const std::string day = Day(when);

  uint64_t result = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(uint64_t applied, appliedSeq(ctx, tx, server_id, epoch));
    result = applied;
    // Nothing is left to skip, so a repeated call adds neither a second marker nor a second audit
    // entry.
    if (applied >= through) return {};
    // One marker stands for the whole range and carries its last number. User 0 and zero counters
    // ensure that resolving it later books nothing.
    auto r = tx.Exec(ctx,
                     "INSERT INTO usage_quarantine (server_id, epoch, seq, user_id, day, bytes_in, "
                     "bytes_out, requests, reason, created_at) VALUES (?, ?, ?, 0, ?, 0, 0, 0, "
                     "'lost', ?)",
                     {server_id, epoch, through, day, now_s});
    if (!r.ok()) return mapErr(r.error());
    r = tx.Exec(ctx,
                "UPDATE server_usage_epochs SET applied_seq = ?, last_applied_at = ?, "
                "updated_at = ? WHERE server_id = ? AND epoch = ?",
                {through, now_s, now_s, server_id, epoch});
    if (Error e = requireOne(r)) return e;
    // With 7 applied and a skip through 10, the text names batches 8-10.
    std::string detail = fmt::format("usage epoch {}: batches {}-{} were lost ({})", epoch,
                                     applied + 1, through, why);
    // Written in the same transaction rather than through AddAudit, so a skip cannot be stored
    // without its audit entry. The entry takes the current time even when the skip is given
    // another one.
    r = tx.Exec(ctx,
                "INSERT INTO audit_log (actor_id, action, target, detail, created_at) VALUES "
                "(0, 'cluster.usage_skip', ?, ?, ?)",
                {server_id, detail, unixSeconds(nowUTC())});
    if (!r.ok()) return mapErr(r.error());
    result = through;
    return {};
  });
  if (err) return err;
  return result;
}

// Users without usage in the month have no entry in the map, so a caller must treat a missing id
// as zero. Each group of ids is read in its own transaction, so the groups may reflect slightly
// different moments.
Result<std::map<int64_t, UserUsage>> ClusterQueries::MonthUsageForUsers(
    const Context& ctx, const std::vector<int64_t>& user_ids, Time at) {
  auto [first, last] = MonthRange(at);
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : user_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::map<int64_t, UserUsage> out;
  // 1200 distinct ids are read in three queries of 500, 500 and 200.
  for (size_t at_i = 0; at_i < ids.size(); at_i += kMonthUsersPerQuery) {
    size_t end = std::min(ids.size(), at_i + kMonthUsersPerQuery);
    // The values are bound by position: the two days first, then the ids, as in the statement
    // below. Only question marks are added to the SQL text, never an id.
    ArgVec args{Value(std::string_view(first)), Value(std::string_view(last))};
    for (size_t k = at_i; k < end; ++k) args.emplace_back(ids[k]);
    std::string sql =
        "SELECT user_id, SUM(bytes_in), SUM(bytes_out), SUM(requests) FROM usage_daily WHERE "
        "day >= ? AND day <= ? AND user_id IN (" +
        placeholders(int(end - at_i)) + ") GROUP BY user_id";
    Error err = readTx(ctx, [&](Tx& tx) -> Error {
      return mapErr(queryVec(ctx, tx, sql, args, [&](sqlite3_stmt* s) -> Error {
        UserUsage u;
        QV_RETURN_IF_ERROR(scanRaw(s, &u.UserID, &u.BytesIn, &u.BytesOut, &u.Requests));
        // Only the id and the counters are filled in; email and external id keep their defaults.
        out[u.UserID] = u;
        return {};
      }));
    });
    if (err) return err;
  }
  return out;
}

// Answers for several months with one query, from the first day of the earliest to the last day of
// the latest, grouped by user and month. The inner map is keyed by month in the form 2024-03, and
// months without usage are absent.
Result<UsageAggregateMap> ClusterQueries::UsageAggregates(const Context& ctx,
                                                          const std::vector<Time>& times) {
  UsageAggregateMap out;
  if (times.empty()) return out;
  std::set<std::string> months;
  std::string first, last;
  for (Time t : times) {
    auto [f, l] = MonthRange(t);
    // The first seven characters of a day, as in 2024-03, equal what substr(day, 1, 7) yields in
    // the query, where positions start at 1.
    months.insert(f.substr(0, 7));
    if (first.empty() || f < first) first = f;
    if (last.empty() || l > last) last = l;
  }
  auto rows = reader().Query(ctx,
                             "SELECT user_id, substr(day, 1, 7) AS month, SUM(bytes_in), "
                             "SUM(bytes_out) FROM usage_daily WHERE day >= ? AND day <= ? "
                             "GROUP BY user_id, month",
                             {first, last});
  if (!rows.ok()) return mapErr(rows.error());
  while (rows->Next()) {
    int64_t user = 0;
    std::string month;
    ByteTotals b;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&user, &month, &b.BytesIn, &b.BytesOut)));
    // The range also covers months in between that were not asked for: with January and March
    // given, February is summed too and dropped here.
    if (months.count(month)) out[user][month] = b;
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// Gives bytes in and out as one sum per server. The upsert keeps one row per server and day, so no
// grouping is needed; servers without traffic that day are absent.
Result<std::map<std::string, int64_t>> ClusterQueries::ServerUsageForDay(const Context& ctx,
                                                                         std::string_view day) {
  QV_RETURN_IF_ERROR(validDay(day));
  auto rows = reader().Query(
      ctx, "SELECT server_id, bytes_in + bytes_out FROM server_usage_daily WHERE day = ?", {day});
  if (!rows.ok()) return mapErr(rows.error());
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    std::string id;
    int64_t bytes = 0;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&id, &bytes)));
    out[id] = bytes;
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

namespace {

// The order is that of the Scan in scanQuarantine, which reads by position.
constexpr std::string_view kQuarantineColumns =
    "id, server_id, epoch, seq, user_id, day, bytes_in, bytes_out, requests, reason, created_at, "
    "resolved_at, resolution";

// Returns the plain scan error; callers pass it through mapErr.
Error scanQuarantine(Rows& rows, QuarantinedUsage* q) {
  int64_t seq = 0;
  QV_RETURN_IF_ERROR(rows.Scan(&q->ID, &q->ServerID, &q->Epoch, &seq, &q->UserID, &q->Day,
                               &q->BytesIn, &q->BytesOut, &q->Requests, &q->Reason, &q->CreatedAt,
                               &q->ResolvedAt, &q->Resolution));
  // The column is read as signed, so a negative value is held at 0 instead of wrapping.
  q->Seq = seq <= 0 ? 0 : uint64_t(seq);
  return {};
}

}  // namespace

// Lists only rows not yet resolved, newest first; an empty server id means all servers. The extra
// condition comes before the LIMIT, so the server id must be bound first.
Result<std::vector<QuarantinedUsage>> ClusterQueries::ListQuarantinedUsage(
    const Context& ctx, std::string_view server_id, int64_t limit) {
  std::string sql =
      fmt::format("SELECT {} FROM usage_quarantine WHERE resolved_at IS NULL", kQuarantineColumns);
  if (!server_id.empty()) sql += " AND server_id = ?";
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  auto rows = server_id.empty() ? reader().Query(ctx, sql, {sqlLimit(limit)})
                                : reader().Query(ctx, sql, {server_id, sqlLimit(limit)});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<QuarantinedUsage> out;
  while (rows->Next()) {
    QuarantinedUsage q;
    QV_RETURN_IF_ERROR(mapErr(scanQuarantine(*rows, &q)));
    out.push_back(std::move(q));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// Settles held rows by booking them or by discarding them, all in one transaction: an error on one
// id undoes the others. Ids that are unknown, already resolved or repeated are passed over.
// Returns the rows that were booked, which is empty when discarding.
Result<std::vector<UsageDay>> ClusterQueries::ResolveQuarantinedUsage(
    const Context& ctx, const std::vector<int64_t>& ids, bool apply, Time at) {
  const int64_t now_s = unixSeconds(orNow(at, now()));
  std::vector<UsageDay> booked;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    booked.clear();
    std::set<int64_t> seen;
    int resolved = 0;
    for (int64_t id : ids) {
      if (!seen.insert(id).second) continue;
      QuarantinedUsage q;
      auto rows = tx.Query(ctx,
                           fmt::format("SELECT {} FROM usage_quarantine WHERE id = ? AND "
                                       "resolved_at IS NULL",
                                       kQuarantineColumns),
                           {id});
      if (!rows.ok()) return mapErr(rows.error());
      bool found = rows->Next();
      if (found) QV_RETURN_IF_ERROR(mapErr(scanQuarantine(*rows, &q)));
      // Closed before the writes below, so that no open read is left on the transaction's
      // connection.
      rows->Close();
      if (rows->Err()) return mapErr(rows->Err());
      if (!found) continue;

      std::string_view resolution = apply ? "applied" : "discarded";
      // Rows without a user, such as the markers of SkipUsage, are only marked as resolved.
      if (apply && q.UserID > 0) {
        // Booked to the day and server of the original report, not to the day of the decision.
        QV_ASSIGN_OR_RETURN(
            std::vector<UsageDay> got,
            bookUsage(ctx, tx, q.ServerID,
                      {UsageDay{q.UserID, q.Day, q.BytesIn, q.BytesOut, q.Requests}}));
        if (got.empty()) {
          // Nothing was booked: either there was nothing to book (a row of
          // zeros) or the user is gone, in which case the usage counts for
          // nobody and the row must not claim it was applied.
          int64_t exists = 0;
          QV_RETURN_IF_ERROR(mapErr(
              tx.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM users WHERE id = ?)", {q.UserID})
                  .Scan(&exists)));
          // A row of zeros for an existing user keeps the resolution applied.
          if (!exists) resolution = "discarded";
        }
        booked.insert(booked.end(), got.begin(), got.end());
      }
      // Committed together with the booking, and the query above takes only unresolved rows, so a
      // row cannot be booked a second time.
      auto r =
          tx.Exec(ctx, "UPDATE usage_quarantine SET resolved_at = ?, resolution = ? WHERE id = ?",
                  {now_s, resolution, id});
      if (Error e = requireOne(r)) return e;
      ++resolved;
    }
    // An empty list of ids ends here too.
    if (resolved == 0) return ErrNotFound;
    return {};
  });
  if (err) return err;
  return booked;
}

// Removes server counters from before the given day, which itself is kept, and quarantine rows
// resolved before it began. Unresolved rows stay at any age, and the user counters are not
// touched. Returns both counts added together.
Result<int64_t> ClusterQueries::PruneServerUsage(const Context& ctx, std::string_view day) {
  QV_RETURN_IF_ERROR(validDay(day));
  // Reads the fixed positions of the day text, so 2024-03-15 gives 2024, 3 and 15. validDay has to
  // come first, because stoi throws on text that is not a number.
  auto y = std::stoi(std::string(day.substr(0, 4)));
  auto m = unsigned(std::stoi(std::string(day.substr(5, 2))));
  auto d = unsigned(std::stoi(std::string(day.substr(8, 2))));
  // resolved_at holds Unix seconds while the other table holds day text, so the day is turned into
  // its midnight in UTC: 1970-01-02 becomes 86400.
  std::chrono::sys_days midnight{std::chrono::year(y) / std::chrono::month(m) /
                                 std::chrono::day(d)};
  const int64_t midnight_s =
      std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch()).count();
  int64_t total = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    total = 0;
    QV_ASSIGN_OR_RETURN(
        int64_t a,
        rowsChanged(tx.Exec(ctx, "DELETE FROM server_usage_daily WHERE day < ?", {day})));
    QV_ASSIGN_OR_RETURN(int64_t b,
                        rowsChanged(tx.Exec(ctx,
                                            "DELETE FROM usage_quarantine WHERE resolved_at IS NOT "
                                            "NULL AND resolved_at < ?",
                                            {midnight_s})));
    total = a + b;
    return {};
  });
  if (err) return err;
  return total;
}

// Takes the latest time over all epochs of the server. An aggregate returns one row even if
// nothing matches, so an unknown server yields a NULL value rather than no row.
Result<Time> ClusterQueries::ServerLastAppliedAt(const Context& ctx, std::string_view server_id) {
  Time t{};
  QV_RETURN_IF_ERROR(mapErr(
      reader()
          .QueryRow(ctx, "SELECT MAX(last_applied_at) FROM server_usage_epochs WHERE server_id = ?",
                    {server_id})
          .Scan(&t)));
  return t;
}

// Deletes epochs not updated since the cut-off and returns their number. For a server that is gone
// or has not been seen since then, the newest epoch goes as well. A deleted epoch is unknown to
// IngestServerUsage until EnsureUsageEpochs registers it again. The cut-off is bound once and used
// twice through ?1.
Result<int64_t> ClusterQueries::PruneUsageEpochs(const Context& ctx, Time cutoff) {
  // The newest epoch of a server seen since the cut-off survives however
  // old it is; a node may still number its batches in it.
  return rowsChanged(writer().Exec(
      ctx,
      "DELETE FROM server_usage_epochs WHERE updated_at < ?1 AND NOT EXISTS (SELECT 1 FROM "
      "servers s WHERE s.id = server_usage_epochs.server_id AND s.last_seen_at >= ?1 AND "
      "server_usage_epochs.created_at = (SELECT MAX(e2.created_at) FROM server_usage_epochs e2 "
      "WHERE e2.server_id = server_usage_epochs.server_id))",
      {unixSeconds(cutoff)}));
}

}  // namespace qv::store
