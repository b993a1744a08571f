// The usage state: month aggregates, write accounting, totals and shares,
// the refresh of one user's aggregates and the periodic tasks.
#include "internal/server/cluster/usage/usage.h"

#include <algorithm>
#include <chrono>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

// The year comes first and the month is zero-padded, so comparing two keys as strings orders them
// by time. pruneMonths, applyRowsLocked and monthPair depend on this when they compare against a
// floor with <.
std::string monthKey(Time t) { return store::Day(t).substr(0, 7); }

// Steps back on a year_month instead of a day, so a 31st never lands on a date that does not exist
// and January rolls into the year before: 2024-01-31 becomes 2024-01, then 2023-12, then
// 2023-12-01 00:00.
Time prevMonthStart(Time t) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(t.SysSeconds())};
  year_month ym = ymd.year() / ymd.month();
  ym -= months{1};
  return Time(sys_days(ym / 1));
}

bool validEpochID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Clamping at both ends keeps the shift count between 0 and 4, so an attempt of 0 or less counts
// as the first. Attempt 3 gives 1 << 2 = 4 s.
std::chrono::nanoseconds refreshDelay(int attempt) {
  if (attempt < 1) attempt = 1;
  if (attempt > 5) return 30s;
  return std::chrono::seconds(int64_t{1} << (attempt - 1));
}

namespace {

// A time at or before the Unix epoch gives 0 instead of wrapping to a huge unsigned value; the
// constructor then starts the versions at 1.
uint64_t unixMicros(Time t) {
  int64_t us = t.Unix() * 1000000 + t.Nanosecond() / 1000;
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

usageState::usageState(std::weak_ptr<usageHub> h, std::weak_ptr<hubParts> parts)
    : h_(std::move(h)), parts_(std::move(parts)) {
  auto hub = h_.lock();
  if (hub) {
    // Versions count up from the start time in microseconds, so a later run begins above the
    // numbers of an earlier one, as long as that run bumped less than once per microsecond on
    // average and the clock did not go back. Zero is kept out because it is the version of totals
    // before the load and of an empty totalsMark.
    uint64_t start = unixMicros(hub->startedAt());
    next = start == 0 ? 1 : start;
    std::shared_ptr<store::Store> st = hub->st();
    // Both closures hold the store itself and not the hub, so they do not keep the hub alive.
    // Without a hub they stay empty, which loadNow and refreshUser turn into a "no store" error.
    reads.Aggregates = [st](const Context& ctx, const std::vector<Time>& times) {
      return st->UsageAggregates(ctx, times);
    };
    reads.MonthForUsers = [st](const Context& ctx, const std::vector<int64_t>& users, Time at) {
      return st->MonthUsageForUsers(ctx, users, at);
    };
  }
  sleepFn = [](Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    Error e = co_await Sleep(ctx, d);
    co_return !e;
  };
}

// ---- Aggregates -----------------------------------------------------------------------

constexpr const char* kWrittenDuringLoad = "cluster: usage written during the aggregate load";

// The counter is shared by all users, so no two bumps give the same version and a user's version
// only rises: from 100, a bump of user 7 gives 101 and then one of user 9 gives 102. gen counts
// the changes of one user, and refreshUser compares it to notice a change during its read. The
// caller holds mu.
void usageState::bumpLocked(int64_t user_id) {
  ++next;
  ver[user_id] = next;
  ++gen[user_id];
}

Error usageState::loadNow(const Context& ctx) {
  auto h = h_.lock();
  if (!h) return Error::New("cluster: usage state without a hub");
  Time now = h->now();
  // A write that overlaps the read may be in it or not: a write that
  // committed before the read but ends after it would be added once by the
  // read and again when it ends. Such a read is not kept.
  uint64_t writes_before = 0;
  {
    std::lock_guard lk(mu);
    if (loaded) return Error();
    if (writesInFlight.Count() > 0) return Error::New(kWrittenDuringLoad);
    // The counter moves at the begin and at the end of a write. A write that runs entirely within
    // the read leaves nothing in flight afterwards but takes the counter from, say, 4 to 6, which
    // the check after the read catches.
    writes_before = writes;
  }
  std::vector<Time> times{prevMonthStart(now), now};
  Result<store::UsageAggregateMap> got =
      reads.Aggregates ? reads.Aggregates(ctx, times) : Error::New("no store");
  if (!got.ok()) return Wrap(got.error(), "cluster: load usage aggregates");
  std::lock_guard lk(mu);
  // Another load may have finished during this read, and later writes may have been added to its
  // result; replacing it with this read would lose them.
  if (loaded) return Error();
  if (writes != writes_before || writesInFlight.Count() > 0) return Error::New(kWrittenDuringLoad);
  months.clear();
  for (const auto& [user, by_month] : *got) {
    // The store's answer is keyed by user and then month; it is turned round here so that
    // pruneMonths can drop a whole month with one erase.
    for (const auto& [month, t] : by_month) months[month][user] = usagePair{t.BytesIn, t.BytesOut};
  }
  for (const auto& [user, by_month] : *got) bumpLocked(user);
  loaded = true;
  return Error();
}

asio::awaitable<Error> usageState::load(Context ctx) {
  {
    std::lock_guard lk(mu);
    if (loaded) co_return Error();
    if (holding) co_return Error::New("cluster: an aggregate load is already running");
    holding = true;
    // Raised under the same lock as holding, so a writer that sees holding also finds held above
    // zero and really waits.
    held.Add();
  }
  // From here new writes wait; those in flight end on their own (each
  // within its request's time), and then the read has the store to itself
  // as far as usage goes. A wait that runs out lets the writes go on.
  Error waited = co_await writesInFlight.Wait(ctx);
  Error e;
  if (waited) {
    e = Wrap(waited, "cluster: usage writes still in flight for the aggregate load");
  } else {
    auto self = shared_from_this();
    // The closure owns a reference to the state, so the state outlives the read whatever happens
    // to other owners.
    auto read = [self, ctx] { return self->loadNow(ctx); };
    e = co_await Blocking(std::move(read));
  }
  {
    std::lock_guard lk(mu);
    // Cleared before held is released: a writer woken by Done checks holding again and would
    // otherwise find it still set with nothing left to wait on. A failed wait or read comes
    // through here too, so writers are let go in that case as well.
    holding = false;
  }
  held.Done();
  co_return e;
}

bool usageState::isLoaded() const {
  std::lock_guard lk(mu);
  return loaded;
}

// Keeps the previous month and everything after it. In March 2024 the floor is 2024-02, so 2024-01
// goes and 2024-02 stays.
void usageState::pruneMonths() {
  auto h = h_.lock();
  if (!h) return;
  std::string floor = monthKey(prevMonthStart(h->now()));
  std::lock_guard lk(mu);
  for (auto it = months.begin(); it != months.end();) {
    if (it->first < floor) {
      it = months.erase(it);
    } else {
      ++it;
    }
  }
}

void usageState::refreshLocalUsers() {
  auto h = h_.lock();
  if (!h) return;
  // The sessions are gathered before mu is taken, and the set counts a user with several sessions
  // once. Without a registry the empty set still replaces the old one, so no user remains counted
  // as local.
  std::set<int64_t> users;
  if (auto reg = h->registry()) {
    for (const auto& s : reg->ListSessions()) users.insert(s.UserID);
  }
  setLocalUsers(std::move(users));
}

void usageState::setLocalUsers(std::set<int64_t> users) {
  std::lock_guard lk(mu);
  localUsers = std::move(users);
}

void usageState::start() {
  auto h = h_.lock();
  if (!h) return;
  // The loops hold only weak pointers, so they keep neither the state nor the hub alive; a tick
  // after the state is gone does nothing.
  std::weak_ptr<usageState> weak = weak_from_this();
  std::weak_ptr<usageHub> wh = h_;
  h->loop(10s, [weak, wh](Context ctx) -> asio::awaitable<void> {
    auto self = weak.lock();
    // Once a load has succeeded the loop keeps ticking but has nothing to do; until then a failed
    // load is tried again on a later tick.
    if (!self || self->isLoaded()) co_return;
    Context lctx;
    CancelFunc cancel;
    std::tie(lctx, cancel) = WithTimeout(ctx, 30s);
    Error e = co_await self->load(lctx);
    cancel();
    auto hub = wh.lock();
    // A load cut short by shutdown is expected and is not logged.
    if (e && hub && !hub->stopping() && !ctx.Done()) {
      hub->logger().Warn("cluster: usage aggregates", {{"err", e}});
    }
  });
  h->loop(1h, [weak](Context) -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->pruneMonths();
    co_return;
  });
  h->loop(h->timing().PushInterval, [weak](Context) -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->refreshLocalUsers();
    co_return;
  });
}

// ---- Write accounting -----------------------------------------------------------------

asio::awaitable<Error> usageState::beginWrite(Context ctx, std::vector<int64_t> users) {
  // The loop checks holding again after each wait, because another load may have begun before this
  // writer got to run.
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (!holding) {
        ++writes;
        writesInFlight.Add();
        // A user listed twice is counted twice, so endWrite has to get the same list to bring the
        // count back to zero.
        for (int64_t u : users) ++inflight[u];
        co_return Error();
      }
    }
    // A load is reading; it lets go when its read is done or its time is up.
    Error e = co_await held.Wait(ctx);
    if (e) co_return e;
  }
}

// Needed once for every beginWrite that succeeded, with no booked rows if the booking failed.
// Without it the users stay marked as in flight: refreshUser never gets a stable read for them,
// and a load waits until its context ends.
void usageState::endWrite(const std::vector<int64_t>& users,
                          const std::vector<store::UsageDay>& booked) {
  std::lock_guard lk(mu);
  endWriteLocked(users, booked);
}

void usageState::endWriteLocked(const std::vector<int64_t>& users,
                                const std::vector<store::UsageDay>& booked) {
  // The rows are added under the same lock that ends the write, so no reader can see the write as
  // finished while its bytes are still missing.
  applyRowsLocked(booked);
  ++writes;
  writesInFlight.Done();
  for (int64_t u : users) {
    auto it = inflight.find(u);
    if (it == inflight.end()) continue;
    if (it->second <= 1) {
      inflight.erase(it);
    } else {
      --it->second;
    }
  }
}

void usageState::applyRowsLocked(const std::vector<store::UsageDay>& rows) {
  // Before the load the rows are dropped on purpose: they are already in the store, and the load
  // will read them from there.
  if (!loaded || rows.empty()) return;
  auto h = h_.lock();
  if (!h) return;
  std::string floor = monthKey(prevMonthStart(h->now()));
  std::set<int64_t> bumped;
  for (const auto& r : rows) {
    if (r.Day.size() < 7) continue;
    if (r.BytesIn + r.BytesOut == 0) continue;
    std::string month = r.Day.substr(0, 7);
    // Adding an older month would bring back one that pruneMonths has removed.
    if (month < floor) continue;
    usagePair& p = months[month][r.UserID];
    p.in += r.BytesIn;
    p.out += r.BytesOut;
    // Collected in a set so that a user gets one new version per batch: rows of 100 and 50 bytes
    // for user 7 add 150 bytes but bump once.
    bumped.insert(r.UserID);
  }
  for (int64_t u : bumped) bumpLocked(u);
}

// ---- Totals -----------------------------------------------------------------------------

cp::UserTotals usageState::totalsLocked(usageHub& h, int64_t user_id, const std::string& month) {
  usagePair p;
  if (auto m = months.find(month); m != months.end()) {
    if (auto it = m->second.find(user_id); it != m->second.end()) p = it->second;
  }
  cp::UserTotals t;
  t.UserID = user_id;
  t.Month = month;
  t.BytesIn = p.in;
  t.BytesOut = p.out;
  // Before the load the record keeps version 0 and share 0, and no version is used up.
  if (!loaded) return t;
  // A user without a version gets one on first use, so loaded totals never carry 0 and always
  // differ from an empty mark in pushTotals.
  if (ver.find(user_id) == ver.end()) bumpLocked(user_id);
  t.Version = ver[user_id];
  t.Share = shareLocked(h, user_id, p.in + p.out);
  return t;
}

// Splits what is left of the monthly quota evenly over the places where the user is active. With a
// quota of 1000, 400 used, two other servers and a local session, n is 3 and the share is 600 / 3
// = 200. A share of 0 can mean a used-up quota, but also a plan without a limit or a user or plan
// that is not cached.
int64_t usageState::shareLocked(usageHub& h, int64_t user_id, int64_t used) {
  auto [entry, cached] = h.users()->peek(user_id);
  if (!cached || entry.Deleted) return 0;
  auto [plan, has_plan] = h.users()->plan(entry.PlanID);
  if (!has_plan || plan.BandwidthMonthlyBytes <= 0) return 0;
  int64_t n = 0;
  for (const auto& s : h.sessionEvidence().serversOf(user_id)) {
    // The control server's own edge counts through localUsers.
    if (s != kControlServerID) ++n;
  }
  if (localUsers.count(user_id) != 0) ++n;
  int64_t remaining = plan.BandwidthMonthlyBytes - used;
  if (remaining <= 0) return 0;
  // With no known place the divisor is 1 and the whole remainder is given. Division rounds down,
  // so n shares together never exceed the remainder.
  return remaining / std::max<int64_t>(n, 1);
}

std::vector<cp::EpochAck> usageState::asOfLocked(const std::string& server_id) {
  std::vector<cp::EpochAck> out;
  auto it = applied.find(server_id);
  if (it == applied.end()) return out;
  for (const auto& [epoch, seq] : it->second) out.push_back(cp::EpochAck{epoch, seq});
  return out;  // the map keeps epoch IDs in byte order
}

std::pair<cp::UserTotals, std::vector<cp::EpochAck>> usageState::redeemTotals(
    int64_t user_id, const std::string& server_id) {
  auto h = h_.lock();
  if (!h) return {cp::UserTotals{}, {}};
  std::string month = monthKey(h->now());
  std::lock_guard lk(mu);
  if (!loaded) return {cp::UserTotals{}, asOfLocked(server_id)};
  // Totals and acknowledgements are read under one hold of mu, so both describe the same moment.
  return {totalsLocked(*h, user_id, month), asOfLocked(server_id)};
}

cp::UserTotals usageState::totals(int64_t user_id) {
  auto h = h_.lock();
  if (!h) return cp::UserTotals{};
  std::string month = monthKey(h->now());
  std::lock_guard lk(mu);
  return totalsLocked(*h, user_id, month);
}

std::optional<usagePair> usageState::monthPair(int64_t user_id, Time at) {
  auto h = h_.lock();
  if (!h) return std::nullopt;
  std::string month = monthKey(at);
  std::string floor = monthKey(prevMonthStart(h->now()));
  std::lock_guard lk(mu);
  if (!loaded || month < floor) return std::nullopt;
  // A month in range without bytes for the user gives a pair of zeros, which a caller can tell
  // from the unknown case, nullopt.
  usagePair p;
  if (auto m = months.find(month); m != months.end()) {
    if (auto it = m->second.find(user_id); it != m->second.end()) p = it->second;
  }
  return p;
}

std::vector<cp::UsageTotals> usageState::pushTotals(const std::string& server_id,
                                                    const std::vector<int64_t>& users,
                                                    totalsMarks& marks, bool force) {
  std::vector<cp::UsageTotals> out;
  if (users.empty()) return out;
  auto h = h_.lock();
  if (!h) return out;
  std::string month = monthKey(h->now());
  std::vector<cp::UserTotals> kept;
  std::vector<cp::EpochAck> acks;
  {
    std::lock_guard lk(mu);
    if (!loaded) return out;
    for (int64_t u : users) {
      cp::UserTotals t = totalsLocked(*h, u, month);
      totalsMark m;
      if (auto it = marks.find(u); it != marks.end()) m = it->second;
      // A user not yet in marks compares as version 0 and share 0, so it is always sent the first
      // time.
      if (!force && m.version == t.Version && m.share == t.Share) continue;
      if (m.version == t.Version && m.share != t.Share) {
        // A new share always travels under a new version.
        bumpLocked(u);
        t.Version = ver[u];
      }
      // The mark moves on here, before anything is sent. If the caller's send then fails, an
      // unchanged user comes again only with force or after its mark is removed.
      marks[u] = totalsMark{t.Version, t.Share};
      kept.push_back(std::move(t));
    }
    acks = asOfLocked(server_id);
  }
  for (auto& piece : cp::Chunk(kept, kTotalsPieceBytes)) {
    cp::UsageTotals ut;
    ut.AsOf = acks;
    ut.Users = std::move(piece);
    out.push_back(std::move(ut));
  }
  return out;
}

// ---- Refresh ----------------------------------------------------------------------------

void usageState::onUserChanged(int64_t user_id) {
  // The set merges repeated changes of one user, and the pending flag allows one outstanding
  // wake-up: ten changes before runRefresh wakes release the semaphore once.
  std::lock_guard lk(refreshMu);
  refreshQ.insert(user_id);
  if (!refreshPending) {
    refreshPending = true;
    refreshCh.Release();
  }
}

asio::awaitable<void> usageState::runRefresh(Context ctx) {
  for (;;) {
    Error woken = co_await refreshCh.Acquire(ctx);
    if (woken) co_return;
    std::set<int64_t> users;
    {
      std::lock_guard lk(refreshMu);
      // The flag is cleared and the queue taken in one step. A change that arrives later sees the
      // flag down and wakes the loop again, so it cannot sit in the queue unnoticed.
      refreshPending = false;
      users.swap(refreshQ);
    }
    for (int64_t u : users) {
      if (ctx.Done()) co_return;
      bool ok = co_await refreshUser(ctx, u);
      if (ok) {
        std::lock_guard lk(refreshMu);
        // Success ends the run of failures, so the next one starts again at a delay of 1 s.
        refreshFails.erase(u);
      } else if (!ctx.Done()) {
        retryRefresh(u);
      }
    }
  }
}

void usageState::retryRefresh(int64_t user_id) {
  int attempt = 0;
  {
    std::lock_guard lk(refreshMu);
    attempt = ++refreshFails[user_id];
  }
  auto delay = refreshDelay(attempt);
  auto h = h_.lock();
  if (h) {
    h->logger().Warn("cluster: usage aggregate refresh did not complete; retrying",
                     {{"user", user_id}, {"attempt", attempt}, {"retry_in", delay}});
  }
  auto parts = parts_.lock();
  if (!parts) return;
  // The background task only waits and puts the user back in the queue; the read itself stays with
  // runRefresh. It waits on the context of the parts record, so it ends with that and not with the
  // refresh that failed.
  std::weak_ptr<usageState> weak = weak_from_this();
  Context pctx = parts->ctx;
  (void)parts->goBackground([weak, user_id, delay, pctx]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    bool passed = co_await self->sleepCtx(pctx, delay);
    if (passed && !pctx.Done()) self->onUserChanged(user_id);
  });
}

asio::awaitable<bool> usageState::sleepCtx(Context ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) co_return false;
  bool passed = co_await sleepFn(ctx, d);
  // The context is checked again after the wait, so a replaced sleepFn that ignores cancellation
  // still cannot make a cancelled wait count as passed.
  co_return passed && !ctx.Done();
}

asio::awaitable<bool> usageState::refreshUser(Context ctx, int64_t user_id) {
  auto h = h_.lock();
  if (!h) co_return false;
  // Nothing to refresh before the load, which will read this user's rows itself; true keeps
  // runRefresh from scheduling a retry.
  if (!isLoaded()) co_return true;
  // Each round notes the user's writes in flight and gen, reads the store without holding mu, and
  // keeps the result only if neither shows a write or change since. Otherwise the round is spent
  // and the next one reads anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int w = 0;
    uint64_t g = 0;
    {
      std::lock_guard lk(mu);
      if (auto it = inflight.find(user_id); it != inflight.end()) w = it->second;
      if (auto it = gen.find(user_id); it != gen.end()) g = it->second;
    }
    if (w >= 1) {
      // Waiting uses up a round, so a user with writes running throughout is given up after about
      // 5 x 50 ms and left to the back-off.
      if (!co_await sleepCtx(ctx, 50ms)) co_return false;
      continue;
    }
    Time now = h->now();
    std::map<std::string, usagePair> fresh;
    bool failed = false;
    std::vector<Time> times{prevMonthStart(now), now};
    for (size_t i = 0; i < times.size(); ++i) {
      Time at = times[i];
      Context rctx;
      CancelFunc cancel;
      // The limit applies to each month's read, so one round can take up to about 10 s for its two
      // reads.
      std::tie(rctx, cancel) = WithTimeout(ctx, 5s);
      auto read = reads.MonthForUsers;
      auto fn = [read, rctx, user_id, at]() -> Result<std::map<int64_t, store::UserUsage>> {
        if (!read) return Error::New("no store");
        return read(rctx, std::vector<int64_t>{user_id}, at);
      };
      auto got = co_await Blocking(std::move(fn));
      cancel();
      if (!got.ok()) {
        if (!ctx.Done()) {
          h->logger().Warn("cluster: refresh usage aggregate",
                           {{"user", user_id}, {"err", got.error()}});
        }
        failed = true;
        break;
      }
      // A user missing from the answer counts as zero, so usage that is gone from the store is
      // also cleared here.
      usagePair p;
      if (auto it = got->find(user_id); it != got->end())
        p = {it->second.BytesIn, it->second.BytesOut};
      fresh[monthKey(at)] = p;
    }
    if (failed) co_return false;
    bool changed = false;
    bool stable = true;
    usagePair cur;
    {
      std::lock_guard lk(mu);
      auto w2 = inflight.find(user_id);
      uint64_t g2 = 0;
      if (auto it = gen.find(user_id); it != gen.end()) g2 = it->second;
      // If gen went from 4 to 5 during the read, it is unclear whether the read includes that
      // change; storing it could lose bytes or undo a forgetUser.
      if ((w2 != inflight.end() && w2->second >= 1) || g2 != g) {
        stable = false;
      } else {
        for (const auto& [month, v] : fresh) {
          auto& m = months[month];
          usagePair old;
          if (auto it = m.find(user_id); it != m.end()) old = it->second;
          // A missing entry equals a pair of zeros, so an unused month causes no new version and
          // nothing extra to push.
          if (!(old == v)) {
            m[user_id] = v;
            changed = true;
          }
        }
        if (changed) bumpLocked(user_id);
        // The current month's pair is copied under mu so that the meter can be told after the lock
        // is released.
        if (auto m = months.find(monthKey(now)); m != months.end()) {
          if (auto it = m->second.find(user_id); it != m->second.end()) cur = it->second;
        }
      }
    }
    if (!stable) continue;
    if (changed) {
      if (auto m = h->meter()) m->RefreshUsage(user_id, cur.in, cur.out);
    }
    co_return true;
  }
  // Five rounds without a stable read count as a failure, and runRefresh schedules a retry.
  co_return false;
}

// ---- Forgetting -------------------------------------------------------------------------

void usageState::forgetServer(const std::string& server_id) {
  std::lock_guard lk(mu);
  // Once these entries are gone, asOfLocked returns an empty list for the server until applied
  // holds it again.
  applied.erase(server_id);
  plaus.erase(server_id);
  newEpochs.erase(server_id);
}

void usageState::forgetUser(int64_t user_id) {
  std::lock_guard lk(mu);
  for (auto& [month, users] : months) users.erase(user_id);
  // The bump makes a refresh that is reading this user discard its result instead of putting the
  // old bytes back. ver and gen are kept, so the user's versions go on rising.
  bumpLocked(user_id);
}

// ---- For tests --------------------------------------------------------------------------

std::optional<plausBucket> usageState::bucket(const std::string& server_id) {
  std::lock_guard lk(mu);
  auto it = plaus.find(server_id);
  if (it == plaus.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, uint64_t> usageState::appliedOf(const std::string& server_id) {
  std::lock_guard lk(mu);
  auto it = applied.find(server_id);
  return it == applied.end() ? std::map<std::string, uint64_t>{} : it->second;
}

size_t usageState::newEpochCount(const std::string& server_id) {
  std::lock_guard lk(mu);
  auto it = newEpochs.find(server_id);
  return it == newEpochs.end() ? 0 : it->second.size();
}

// Unlike totals, this assigns no version, so a user that was never bumped shows 0.
uint64_t usageState::version(int64_t user_id) {
  std::lock_guard lk(mu);
  auto it = ver.find(user_id);
  return it == ver.end() ? 0 : it->second;
}

int usageState::refreshFailures(int64_t user_id) {
  std::lock_guard lk(refreshMu);
  auto it = refreshFails.find(user_id);
  return it == refreshFails.end() ? 0 : it->second;
}

// Empty as soon as runRefresh has taken the batch, even while it is still working through it.
std::set<int64_t> usageState::queued() {
  std::lock_guard lk(refreshMu);
  return refreshQ;
}

}  // namespace qv::cluster
