// The intake of the nodes' usage: spool epochs from the hello, the usage
// reports (classified, checked against what the node's link could carry,
// booked exactly once by the store) and the skips of batches a node no
// longer holds.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/config/config.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

// Callers pass values already checked as non-negative, so only the upper end is guarded.
int64_t satAdd(int64_t a, int64_t b) {
  // Compares by subtraction, because a + b itself would already be signed overflow, which is
  // undefined.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Many rows of one user and day merge into one, so the sum is held to the same limit a single row
// must meet; anything above it is dropped.
int64_t capCounter(int64_t a, int64_t b) { return std::min(satAdd(a, b), kMaxUsageCounter); }

usageAnswer failure(std::string code, std::string message) {
  usageAnswer a;
  a.err = cp::PeerError{std::move(code), std::move(message)};
  return a;
}

// An error wins over the ack: once err is set, nothing in a.ack reaches the node.
cp::Reply replyOf(const usageAnswer& a) {
  if (a.err) return cp::Reply::Failure(a.err->Code, a.err->Message);
  return cp::Reply::Of(a.ack);
}

}  // namespace

// Answers from memory alone. Hello fills the applied map, so a report or skip that arrives before
// the node's hello is refused even if the store knows the epoch.
bool usageState::knownEpoch(const std::string& server_id, std::string_view epoch) {
  if (!validEpochID(epoch)) return false;
  std::lock_guard lk(mu);
  auto it = applied.find(server_id);
  return it != applied.end() && it->second.find(std::string(epoch)) != it->second.end();
}

// The set makes the list unique and ascending, which is also the order of the totals in the ack.
// Users with only held rows are included, so they get totals too. The same list has to go to
// beginWrite and to the matching endWriteLocked.
std::vector<int64_t> usageState::batchUsers(const std::vector<store::UsageDay>& booked,
                                            const std::vector<store::QuarantinedUsage>& held) {
  std::set<int64_t> users;
  for (const auto& r : booked) users.insert(r.UserID);
  for (const auto& r : held) users.insert(r.UserID);
  return {users.begin(), users.end()};
}

// ---- Hello --------------------------------------------------------------------------------

asio::awaitable<Error> usageState::onHello(Context ctx, nodeConnPtr c, const cp::Hello& hello,
                                           cp::HelloAck& ack) {
  // A hello without a spool counts as an empty list and still runs through, which makes the server
  // forget the epochs it knew for this node.
  std::vector<cp::SpoolEpoch> spool = hello.Spool.value_or(std::vector<cp::SpoolEpoch>{});
  std::string id = c->ID();
  Error e = co_await this->hello(std::move(ctx), std::move(id), std::move(spool), ack);
  co_return e;
}

asio::awaitable<Error> usageState::hello(Context ctx, std::string server_id,
                                         std::vector<cp::SpoolEpoch> spool, cp::HelloAck& ack) {
  // The locked pointer keeps the hub alive across the suspensions below.
  auto h = h_.lock();
  if (!h) co_return Error::New("cluster: usage state without a hub");
  Time now = h->now();

  // 1. The announced epochs that are well formed, each once.
  std::vector<cp::SpoolEpoch> valid;
  std::set<std::string> seen;
  for (const auto& e : spool) {
    // The first well-formed entry of an ID wins. A malformed entry is not put into seen, so a
    // later good one with the same ID still counts.
    if (!validEpochID(e.Epoch) || seen.count(e.Epoch) != 0) continue;
    if (e.FirstSeq > kMaxUsageSeq || e.AckedSeq > kMaxUsageSeq || e.NextSeq > kMaxUsageSeq + 1) {
      continue;
    }
    seen.insert(e.Epoch);
    valid.push_back(e);
  }
  // 2. At most 16: those with unacknowledged batches first, in hello order.
  if (valid.size() > kKeptEpochs) {
    // Two passes choose the epochs. With 20 announced and only numbers 14, 16 and 19 holding open
    // batches, the first pass marks those three and the second fills the other 13 places with 0 to
    // 12.
    std::vector<bool> keep(valid.size(), false);
    size_t chosen = 0;
    for (size_t i = 0; i < valid.size() && chosen < kKeptEpochs; ++i) {
      // Acked 3 and next 6 means batches 4 and 5 are open; acked 5 and next 6 means none are. The
      // addition cannot wrap, as AckedSeq was bounded above.
      if (valid[i].AckedSeq + 1 < valid[i].NextSeq) {
        keep[i] = true;
        ++chosen;
      }
    }
    for (size_t i = 0; i < valid.size() && chosen < kKeptEpochs; ++i) {
      if (!keep[i]) {
        keep[i] = true;
        ++chosen;
      }
    }
    std::vector<cp::SpoolEpoch> kept;
    for (size_t i = 0; i < valid.size(); ++i) {
      if (keep[i]) kept.push_back(valid[i]);
    }
    valid = std::move(kept);
  }
  // 3. New epochs count against the node's 64 a day.
  std::vector<store::UsageEpoch> accepted;
  int refused = 0;
  {
    std::lock_guard lk(mu);
    // This creates the node's entry if it is missing; the erase after the loop removes it again
    // when nothing was counted.
    auto& ne = newEpochs[server_id];
    for (auto it = ne.begin(); it != ne.end();) {
      // An entry stamped later than now means the clock was set back. It is dropped too, or it
      // would hold its place for more than a day.
      if (now - it->second >= 24h || it->second > now) {
        it = ne.erase(it);
      } else {
        ++it;
      }
    }
    const auto known = applied.find(server_id);
    for (const auto& e : valid) {
      // The applied map holds just what the last hello left, so an epoch that was dropped since
      // and comes back is found through ne, as long as its entry is under 24 hours old. After that
      // it takes a new place.
      bool is_known = known != applied.end() && known->second.count(e.Epoch) != 0;
      if (!is_known && ne.count(e.Epoch) == 0) {
        if (ne.size() >= kNewEpochsPerDay) {
          ++refused;
          continue;
        }
        // The place is taken before the store is asked and stays taken if that call fails. A
        // repeated hello finds the epoch here and does not count it twice.
        ne[e.Epoch] = now;
      }
      // An epoch whose last batch (2^53) is sealed announces 2^53 + 1 as its
      // next number, which the store does not keep; it reads only the first.
      accepted.push_back(
          store::UsageEpoch{e.Epoch, e.FirstSeq, e.AckedSeq, std::min(e.NextSeq, kMaxUsageSeq)});
    }
    if (ne.empty()) newEpochs.erase(server_id);
  }
  // 4.
  if (refused > 0) {
    h->reportAnomaly(
        server_id, "unknown_epoch",
        fmt::format("The node announced more new usage epochs than {} per day; {} were "
                    "not accepted (their batches stay on the node).",
                    kNewEpochsPerDay, refused));
  }
  // 5.
  store::EpochsEnsured ensured;
  if (!accepted.empty()) {
    std::shared_ptr<store::Store> st = h->st();
    // The closure runs on the blocking pool, so it owns copies of its arguments and a share of the
    // store.
    auto fn = [st, ctx, server_id, accepted, now]() {
      return st->EnsureUsageEpochs(ctx, server_id, accepted, now);
    };
    auto got = co_await Blocking(std::move(fn));
    // On failure the applied map is left as it was, so epochs known from an earlier hello stay
    // usable.
    if (!got.ok()) co_return Wrap(got.error(), "cluster: usage epochs");
    ensured = std::move(*got);
  }
  // 6.
  co_await seedPlausibility(ctx, server_id, now);
  // 7. Epochs the node no longer announces are forgotten for it.
  {
    std::lock_guard lk(mu);
    if (ensured.Epochs.empty()) {
      applied.erase(server_id);
    } else {
      auto& a = applied[server_id];
      // The store's answer replaces the old map instead of being merged into it: its applied
      // numbers are the ones the node is told to continue from.
      a.clear();
      for (const auto& e : ensured.Epochs) a[e.Epoch] = e.AppliedSeq;
    }
    if (!ack.Usage) ack.Usage = std::vector<cp::EpochAck>{};
    for (const auto& e : ensured.Epochs) ack.Usage->push_back(cp::EpochAck{e.Epoch, e.AppliedSeq});
  }
  // 8.
  for (const auto& note : ensured.Warnings) {
    h->reportAnomaly(server_id, "unknown_epoch", cleanPrintable(note, 300));
  }
  co_return Error();
}

// ---- Plausibility -----------------------------------------------------------------------

double usageState::capacityBps(const std::string& server_id) {
  // The server's own row comes first, then the configured default, then 10000. The result is
  // always positive, so callers can divide by it.
  int64_t mbps = 0;
  auto h = h_.lock();
  if (h) {
    if (auto row = h->servers().get(server_id); row && row->CapacityMbps > 0) {
      mbps = row->CapacityMbps;
    } else {
      mbps = h->cfg().NodeCapacityMbpsOrDefault();
    }
  }
  if (mbps <= 0) mbps = 10000;
  // One megabit is 125,000 bytes: 10000 Mbps gives 1.25e9 bytes per second.
  return static_cast<double>(mbps) * 125000.0;
}

// Gives the time from which a new bucket starts to earn credit. The best evidence wins: the last
// applied batch, then the last contact, then the creation of the server, and failing all of these
// the floor of 35 days. The ten minutes taken off leave room for traffic carried shortly before
// that moment.
Time usageState::plausibilitySeed(const std::string& server_id, Time last_applied, Time now) {
  Time floor = now - std::chrono::hours(24 * 35);
  Time seed = floor;
  if (!last_applied.IsZero()) {
    seed = last_applied - 10min;
  } else if (auto h = h_.lock()) {
    if (auto row = h->servers().get(server_id)) {
      if (!row->LastSeenAt.IsZero()) {
        seed = row->LastSeenAt - 10min;
      } else if (!row->CreatedAt.IsZero()) {
        seed = row->CreatedAt;
      }
    }
  }
  if (seed < floor) seed = floor;
  // A stored time ahead of the clock is pulled back to now; otherwise the bucket would earn
  // nothing until the clock caught up.
  if (seed > now) seed = now;
  return seed;
}

asio::awaitable<void> usageState::seedPlausibility(Context ctx, std::string server_id, Time now) {
  auto h = h_.lock();
  if (!h) co_return;
  {
    std::lock_guard lk(mu);
    // An existing bucket survives a reconnect, so a new hello does not renew credit already spent.
    if (plaus.count(server_id) != 0) co_return;
  }
  std::shared_ptr<store::Store> st = h->st();
  auto fn = [st, ctx, server_id]() { return st->ServerLastAppliedAt(ctx, server_id); };
  auto last = co_await Blocking(std::move(fn));
  // A failed read does not fail the hello. No bucket is made here, and bucketLocked later seeds
  // one from the server row.
  if (!last.ok()) {
    h->logger().Warn("cluster: read the last applied usage batch",
                     {{"server", server_id}, {"err", last.error()}});
    co_return;
  }
  Time seed = plausibilitySeed(server_id, *last, now);
  std::lock_guard lk(mu);
  // Checked again because the lock was released during the store read. A report may have made and
  // charged a bucket meanwhile, and overwriting it would lose that charge. Credit starts at 0; the
  // time since the seed turns into credit at first use.
  if (plaus.count(server_id) == 0) plaus[server_id] = plausBucket{seed, 0, kMaxSlack};
}

// Finds or creates the node's bucket and brings it up to now. The caller must hold mu and may use
// the reference only while holding it. Credit and slack are both counted in seconds of the full
// link.
plausBucket& usageState::bucketLocked(const std::string& server_id, Time now) {
  auto it = plaus.find(server_id);
  if (it == plaus.end()) {
    it =
        plaus
            .emplace(server_id, plausBucket{plausibilitySeed(server_id, Time{}, now), 0, kMaxSlack})
            .first;
  }
  plausBucket& b = it->second;
  auto elapsed = now - b.at;
  // If the clock stands still or runs backwards, the bucket keeps its values and its time.
  if (elapsed.count() > 0) {
    double s = std::chrono::duration<double>(elapsed).count();
    b.credit = std::min(b.credit + s, kMaxCredit);
    // Slack refills at a tenth of the speed of credit: 100 idle seconds add 100 s of credit but
    // only 10 s of slack, each up to its cap.
    b.slack = std::min(b.slack + s * 60 / 600, kMaxSlack);
    b.at = now;
  }
  return b;
}

// Checks and charges under one lock, so two reports at once cannot spend the same credit. With 600
// s of credit and 60 s of slack at 1.25e9 bytes per second, 825,000,000,000 bytes just fit and one
// byte more is refused.
bool usageState::reserve(const std::string& server_id, int64_t bytes, Time now) {
  double cap = capacityBps(server_id);
  std::lock_guard lk(mu);
  double need = static_cast<double>(bytes) / cap;
  plausBucket& b = bucketLocked(server_id, now);
  // A refusal charges nothing.
  if (need > b.credit + b.slack) return false;
  chargeLocked(server_id, bytes, now);
  return true;
}

void usageState::chargeLocked(const std::string& server_id, int64_t bytes, Time now) {
  if (bytes < 1) return;
  double need = static_cast<double>(bytes) / capacityBps(server_id);
  plausBucket& b = bucketLocked(server_id, now);
  if (b.credit >= need) {
    b.credit -= need;
  } else {
    // Credit is spent first and slack covers the rest: a need of 630 s against 600 s of credit and
    // 60 s of slack leaves 0 and 30. The lower bound keeps slack from going negative.
    b.slack = std::max(0.0, b.slack - (need - b.credit));
    b.credit = 0;
  }
}

// The refund goes to credit as a whole, even if part of the charge came from slack. Without a
// bucket there is nothing to give back to, and none is created.
void usageState::refundLocked(const std::string& server_id, int64_t bytes) {
  auto it = plaus.find(server_id);
  if (it == plaus.end() || bytes <= 0) return;
  it->second.credit =
      std::min(it->second.credit + static_cast<double>(bytes) / capacityBps(server_id), kMaxCredit);
}

// ---- Classification ---------------------------------------------------------------------

classifiedReport usageState::classify(const std::string& server_id, const cp::UsageReport& r,
                                      Time now) {
  // Writes nothing to the store. A single bad row refuses the whole report, and since that happens
  // before the reservation, nothing has to be refunded.
  classifiedReport out;
  auto h = h_.lock();
  if (!h) {
    out.err = cp::PeerError{"internal", "usage_report: not applied; resend"};
    return out;
  }
  std::string today = store::Day(now);
  std::string tomorrow = store::Day(now + 24h);
  // Days are compared as strings, which works because their fixed year-month-day form sorts by
  // date. On 2026-03-15 the floor is 2026-02-01.
  std::string floor = store::Day(prevMonthStart(now));
  using key = std::tuple<int64_t, std::string, std::string>;
  std::map<key, store::QuarantinedUsage> held;
  std::map<std::pair<int64_t, std::string>, store::UsageDay> booked;
  int64_t total = 0;
  int future = 0;
  for (const auto& row : r.Rows.value_or(std::vector<cp::UsageRow>{})) {
    if (row.UserID < 1 || row.BytesIn < 0 || row.BytesOut < 0 || row.Requests < 0 ||
        row.BytesIn > kMaxUsageCounter || row.BytesOut > kMaxUsageCounter ||
        row.Requests > kMaxUsageCounter) {
      out.err = cp::PeerError{"invalid", "usage_report: invalid row"};
      return out;
    }
    // validDay yields an error for a bad date, so a true value here means refusal: 2026-02-30
    // fails it, and 2026-3-15 already fails on its length.
    if (row.Day.size() != 10 || store::validDay(row.Day)) {
      out.err = cp::PeerError{"invalid", "usage_report: invalid day"};
      return out;
    }
    std::string day = row.Day;
    std::string reason;
    // Tomorrow is accepted as it stands, to tolerate a node clock slightly ahead. On 2026-03-15 a
    // row for the 16th keeps its day, while one for the 17th is booked on the 15th.
    if (day > tomorrow) {
      day = today;
      ++future;
    } else if (day < floor) {
      reason = "too_old";
    }
    // Asks about the day the row will be booked on, after the change above. A row that is too old
    // keeps that reason and is not looked up.
    if (reason.empty() && !h->sessionEvidence().AuthorizedDay(server_id, row.UserID, day, now)) {
      reason = "no_session";
    }
    // Held rows count as well: the link had to carry their bytes whatever becomes of them.
    total = satAdd(total, satAdd(row.BytesIn, row.BytesOut));
    if (reason.empty()) {
      auto& b = booked[{row.UserID, day}];
      b.UserID = row.UserID;
      b.Day = day;
      b.BytesIn = capCounter(b.BytesIn, row.BytesIn);
      b.BytesOut = capCounter(b.BytesOut, row.BytesOut);
      b.Requests = capCounter(b.Requests, row.Requests);
    } else {
      // The reason is part of the key, so rows of one user and day that are held for different
      // reasons stay apart.
      auto& q = held[{row.UserID, day, reason}];
      q.UserID = row.UserID;
      q.Day = day;
      q.Reason = reason;
      q.BytesIn = capCounter(q.BytesIn, row.BytesIn);
      q.BytesOut = capCounter(q.BytesOut, row.BytesOut);
      q.Requests = capCounter(q.Requests, row.Requests);
    }
  }
  bool log_skew = false;
  if (future > 0) {
    std::lock_guard lk(mu);
    log_skew = skewLog.allow(server_id, now);
  }
  if (log_skew) {
    h->logger().Warn("cluster: node usage stamped with a future day; booked today (clock skew)",
                     {{"server", server_id}, {"rows", future}});
  }
  // When the total does not fit, every row still to be booked is held instead. Rows held earlier
  // keep their own reason, and the new keys cannot collide with them because the reason differs.
  if (!reserve(server_id, total, now)) {
    for (const auto& [k, b] : booked) {
      store::QuarantinedUsage q;
      q.UserID = b.UserID;
      q.Day = b.Day;
      q.Reason = "implausible";
      q.BytesIn = b.BytesIn;
      q.BytesOut = b.BytesOut;
      q.Requests = b.Requests;
      held[{b.UserID, b.Day, q.Reason}] = q;
    }
    booked.clear();
    // Nothing was charged, so a later refund of this amount does nothing.
    out.reserved = 0;
  } else {
    out.reserved = total;
  }
  // Both maps iterate in (user, day[, reason]) order.
  for (auto& [k, b] : booked) out.booked.push_back(std::move(b));
  for (auto& [k, q] : held) out.held.push_back(std::move(q));
  return out;
}

// ---- Reports and skips ------------------------------------------------------------------

asio::awaitable<bool> usageState::recreateEpoch(Context ctx, std::string server_id,
                                                std::string epoch, Time now) {
  auto h = h_.lock();
  if (!h) co_return false;
  // The last batch number this process knows as applied is where the epoch has to resume.
  uint64_t a = 0;
  {
    std::lock_guard lk(mu);
    auto s = applied.find(server_id);
    if (s == applied.end()) co_return false;
    auto it = s->second.find(epoch);
    if (it == s->second.end()) co_return false;
    a = it->second;
  }
  std::shared_ptr<store::Store> st = h->st();
  // A new epoch starts at its first number minus one, so a + 1 as the first makes the store resume
  // at a. With 1 applied, the entry reads first 2, acked 1, next 2, and batch 2 then fits without
  // a gap.
  std::vector<store::UsageEpoch> one{store::UsageEpoch{epoch, a + 1, a, a + 1}};
  auto fn = [st, ctx, server_id, one, now]() {
    return st->EnsureUsageEpochs(ctx, server_id, one, now);
  };
  auto got = co_await Blocking(std::move(fn));
  // A call that succeeds but returns no epoch is treated as a failure, so the caller does not try
  // the batch again.
  if (got.ok() && got->Epochs.size() == 1) {
    h->reportAnomaly(
        server_id, "unknown_epoch",
        fmt::format("Usage epoch {} of the connected node was missing from the database "
                    "(deleted or pruned); it was recreated at batch {}.",
                    epoch, got->Epochs[0].AppliedSeq));
    co_return true;
  }
  Error e = got.ok() ? Error::New("cluster: the store registered no epoch") : got.error();
  h->logger().Error("cluster: recreate a missing usage epoch",
                    {{"server", server_id}, {"epoch", epoch}, {"err", e}});
  co_return false;
}

asio::awaitable<cp::Reply> usageState::handleReport(Context ctx, nodeConnPtr c, cp::Frame f) {
  std::string id = c->ID();
  usageAnswer a = co_await report(std::move(ctx), std::move(id), std::move(f));
  co_return replyOf(a);
}

asio::awaitable<cp::Reply> usageState::handleSkip(Context ctx, nodeConnPtr c, cp::Frame f) {
  std::string id = c->ID();
  usageAnswer a = co_await skip(std::move(ctx), std::move(id), std::move(f));
  co_return replyOf(a);
}

asio::awaitable<usageAnswer> usageState::report(Context ctx, std::string server_id, cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return failure("internal", "usage_report: not applied; resend");
  cp::UsageReport r;
  if (f.Unmarshal(r)) co_return failure("invalid", "usage_report: bad body");
  if (!knownEpoch(server_id, r.Epoch)) {
    co_return failure("invalid", "usage_report: unknown epoch (send hello first)");
  }
  size_t rows = r.Rows ? r.Rows->size() : 0;
  if (r.Seq == 0 || r.Seq > kMaxUsageSeq || rows > kMaxReportRows) {
    co_return failure("invalid", "usage_report: seq or row count out of range");
  }
  // One time serves the classification, the booking and the month of the totals, so a report
  // handled around midnight is judged by a single day.
  Time now = h->now();
  classifiedReport cl = classify(server_id, r, now);
  if (cl.err) {
    usageAnswer bad;
    bad.err = cl.err;
    co_return bad;
  }
  std::vector<int64_t> users = batchUsers(cl.booked, cl.held);
  // From a successful beginWrite on, each path must reach endWriteLocked with the same users, or
  // they would stay marked as having a write in flight. If it fails, only the reservation is given
  // back.
  Error began = co_await beginWrite(ctx, users);
  if (began) {
    {
      std::lock_guard lk(mu);
      refundLocked(server_id, cl.reserved);
    }
    co_return failure("timeout", "usage_report: not applied in time; resend");
  }

  std::shared_ptr<store::Store> st = h->st();
  std::string epoch = r.Epoch;
  uint64_t seq = r.Seq;
  auto ingest = [st, ctx, server_id, epoch, seq, booked = cl.booked, held = cl.held, now]() {
    return st->IngestServerUsage(ctx, server_id, epoch, seq, booked, held, now);
  };
  // The closure is passed as a copy, not moved, because it may have to run a second time below.
  auto res = co_await Blocking(ingest);
  // The epoch is known in memory but gone from the store. It is recreated and the batch tried once
  // more, not in a loop.
  if (!res.ok() && Is(res.error(), store::ErrNotFound)) {
    bool again = co_await recreateEpoch(ctx, server_id, epoch, now);
    if (again) res = co_await Blocking(ingest);
  }
  if (!res.ok()) {
    Error err = res.error();
    {
      std::lock_guard lk(mu);
      // An empty row list ends the write without changing the aggregates.
      endWriteLocked(users, {});
      refundLocked(server_id, cl.reserved);
    }
    if (Is(err, store::ErrNotFound)) co_return failure("invalid", "usage_report: unknown epoch");
    // When the request's context has ended, the failure is answered as a timeout and not logged as
    // an error. The node can resend in either case, as the store recognizes a batch it already
    // applied.
    if (!ctx.Done()) {
      h->logger().Error("cluster: usage ingest",
                        {{"server", server_id}, {"epoch", epoch}, {"seq", seq}, {"err", err}});
      co_return failure("internal", "usage_report: not applied; resend");
    }
    co_return failure("timeout", "usage_report: not applied in time; resend");
  }

  usageAnswer out;
  std::string month = monthKey(now);
  {
    // Ending the write, moving the applied number and reading the totals share one lock, so the
    // totals in the ack include this batch and agree with AsOf.
    std::lock_guard lk(mu);
    endWriteLocked(users, res->Applied);
    uint64_t& a = applied[server_id][epoch];
    // Never moves back, even if answers for the same epoch finish out of order.
    a = std::max(a, res->AppliedSeq);
    // A duplicate or a gap booked nothing, so its charge is returned. Quarantined rows keep
    // theirs.
    if (res->Duplicate || res->Gap) refundLocked(server_id, cl.reserved);
    out.ack.Epoch = epoch;
    out.ack.AppliedSeq = a;
    out.ack.Duplicate = res->Duplicate;
    out.ack.Gap = res->Gap;
    out.ack.Quarantined = res->Quarantined;
    out.ack.Totals = std::vector<cp::UserTotals>{};
    // Before the load there are no totals to give: zeros would tell the
    // node (and the own edge below) that nothing was used.
    if (loaded) {
      for (int64_t u : users) out.ack.Totals->push_back(totalsLocked(*h, u, month));
    }
    out.ack.AsOf = asOfLocked(server_id);
  }
  // The control server's own edge sees at once what other edges used.
  if (auto m = h->meter()) {
    std::set<int64_t> done;
    for (const auto& row : res->Applied) {
      // The month is tested before the user is marked done. A user with a February row followed by
      // a March row is therefore still refreshed in March, and just once however many rows follow.
      if (row.Day.substr(0, 7) != month || !done.insert(row.UserID).second) continue;
      // Empty before the aggregates are loaded, in which case the meter is left alone.
      for (const auto& t : *out.ack.Totals) {
        if (t.UserID == row.UserID) m->RefreshUsage(t.UserID, t.BytesIn, t.BytesOut);
      }
    }
  }
  if (res->Quarantined > 0) {
    h->reportAnomaly(server_id, "usage_quarantined",
                     fmt::format("{} usage rows of batch {}/{} were quarantined for staff review.",
                                 res->Quarantined, epoch, seq));
  }
  co_return out;
}

asio::awaitable<usageAnswer> usageState::skip(Context ctx, std::string server_id, cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return failure("internal", "usage_skip: not applied; resend");
  cp::UsageSkip s;
  if (f.Unmarshal(s)) co_return failure("invalid", "usage_skip: bad body");
  if (!knownEpoch(server_id, s.Epoch) || s.ToSeq == 0 || s.ToSeq > kMaxUsageSeq) {
    co_return failure("invalid", "usage_skip: unknown epoch or seq out of range");
  }
  // Remembered before the store call, so the report at the end can name exactly the batches that
  // were passed over.
  uint64_t before = 0;
  {
    std::lock_guard lk(mu);
    if (auto sv = applied.find(server_id); sv != applied.end()) {
      if (auto it = sv->second.find(s.Epoch); it != sv->second.end()) before = it->second;
    }
  }
  std::string reason = cleanPrintable(s.Reason, 200);
  Time now = h->now();
  std::shared_ptr<store::Store> st = h->st();
  std::string epoch = s.Epoch;
  uint64_t to = s.ToSeq;
  // No beginWrite bracket is needed here: a skip moves the batch number and hands over no usage
  // rows, so the aggregates stay as they are.
  auto fn = [st, ctx, server_id, epoch, to, reason, now]() {
    return st->SkipUsage(ctx, server_id, epoch, to, reason, now);
  };
  auto res = co_await Blocking(std::move(fn));
  if (!res.ok()) {
    if (Is(res.error(), store::ErrNotFound))
      co_return failure("invalid", "usage_skip: unknown epoch");
    h->logger().Error("cluster: usage skip",
                      {{"server", server_id}, {"epoch", epoch}, {"err", res.error()}});
    co_return failure("internal", "usage_skip: not applied; resend");
  }
  usageAnswer out;
  {
    std::lock_guard lk(mu);
    uint64_t& a = applied[server_id][epoch];
    a = std::max(a, *res);
    out.ack.Epoch = epoch;
    // Reports the number the store returned, which can differ from the one the node asked for.
    out.ack.AppliedSeq = *res;
    // Present but empty, since a skip changes nobody's usage.
    out.ack.Totals = std::vector<cp::UserTotals>{};
    out.ack.AsOf = asOfLocked(server_id);
  }
  // Only a real step forward counts as a loss. With 1 applied, a skip to 5 reports batches 2 to 5,
  // while a skip to 1 reports nothing.
  if (before < *res) {
    h->reportAnomaly(server_id, "usage_lost",
                     fmt::format("The node no longer had usage batches {} to {} of epoch {}; they "
                                 "were skipped.",
                                 before + 1, *res, epoch));
  }
  co_return out;
}

}  // namespace qv::cluster
