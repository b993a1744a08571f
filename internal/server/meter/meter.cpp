// User handles, the limits cache, month usage, the block point and the
// bandwidth notices.
#include "internal/server/meter/meter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "internal/platform/errors/check.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/meter/internal.h"
#include "internal/server/store/store_core.h"

namespace qv::tunnel {
// The tunnel package's byte formatter ("1.5 KiB"), shared by its start
// notice and the meter's bandwidth notices.
std::string formatBytes(int64_t n);
}  // namespace qv::tunnel

namespace qv::meter {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps each user's plan limits and month usage in memory and decides from them when the user is
// over quota. acquire finds or creates the record and release gives it back; loads of limits and
// usage are shared, so callers wait for the one in flight instead of starting another. Changes are
// made under the user's mu and then published in atomics, from which the request path answers
// without that lock where it can. Generation counters expose an answer that was overtaken while it
// was being fetched. Notices go out when the total crosses four fifths of the quota or the quota
// itself.
const Error ErrQuotaExceeded = Error::New("meter: monthly bandwidth quota exceeded");

namespace {

// Takes its text from ErrQuotaExceeded, so stream errors and Error values read the same.
class QuotaCat final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "meter"; }
  std::string message(int) const override { return ErrQuotaExceeded.Message(); }
};

constexpr auto kPlanTTL = 60s;
// A failed load is tried again after this time, while a plan or a clear "not found" is kept for
// kPlanTTL.
constexpr auto kPlanRetry = 5s;
constexpr auto kUsageTTL = 10s;
constexpr auto kUsageRetry = 5s;
// Limits each backend read of a plan or of month usage, whatever the caller's own context says.
constexpr auto kLoadLimit = 5s;
constexpr int64_t kMinBurst = 65536;
constexpr int64_t kMaxBurst = 1073741824;

// Gives a handle back when the operation that took it returns.
struct Handle {
  // A plain pointer: the Impl must outlive the handle. The coroutines here ensure it by declaring
  // their shared pointer before the handle, so it is destroyed after it.
  Meter::Impl* m;
  UserPtr us;
  Handle(Meter::Impl* mi, UserPtr u) : m(mi), us(std::move(u)) {}
  // Not copyable, because each handle stands for one count in refs and a copy would give it back
  // twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (us) m->release(*us);
  }
};

}  // namespace

const boost::system::error_category& QuotaCategory() {
  static const QuotaCat cat;
  return cat;
}
// The value is 1 because an error_code holding 0 tests as no error.
boost::system::error_code QuotaExceededCode() { return {1, QuotaCategory()}; }
bool IsQuotaExceeded(const boost::system::error_code& ec) {
  // Looks at the category alone, so it relies on QuotaCategory returning the same object each
  // time.
  return ec.category() == QuotaCategory();
}

int64_t MonthIndex(Time t) {
  // Asked with the time of every proxied request (is the month's usage
  // fresh?): the bounds of the month found last are kept per thread, so a
  // time inside it costs two compares instead of a calendar conversion.
  struct Month {
    int64_t from = 1, until = 0;  // Unix seconds [from, until); empty at first
    int64_t index = 0;
  };
  thread_local Month m;
  // Months are numbered as year * 12 + month - 1 in UTC: March 2024 gives 24288 + 2 = 24290.
  // Consecutive months differ by one across a year's end, and equal indexes mean the same month of
  // the same year.
  const int64_t s = t.Unix();
  if (s >= m.from && s < m.until) return m.index;
  namespace ch = std::chrono;
  auto ymd = ch::year_month_day(ch::floor<ch::days>(t.SysSeconds()));
  const ch::year_month ym = ymd.year() / ymd.month();
  m.from = ch::sys_seconds(ch::sys_days(ym / 1)).time_since_epoch().count();
  // Adding to a year_month carries December into January of the next year, so the upper bound is
  // right at a year's end.
  m.until = ch::sys_seconds(ch::sys_days((ym + ch::months(1)) / 1)).time_since_epoch().count();
  m.index = static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 +
            static_cast<int64_t>(static_cast<unsigned>(ymd.month())) - 1;
  return m.index;
}

std::string MonthDayName(Time t) {
  static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
  // Gives the UTC date of any time, as in "March 1"; the day is not forced to the first.
  auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t.SysSeconds()));
  return fmt::format("{} {}", names[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()));
}

asio::awaitable<Error> WaitEvent(Context caller, Context ev) {
  for (;;) {
    // The event is tested before the caller, so when both have ended the wait counts as a success.
    if (ev.Done()) co_return Error();
    if (Error e = caller.Err()) co_return e;
    // Re-checks every second, so that even a wake-up lost on an executor
    // that is not a strand only delays the waiter.
    int idx = co_await WaitFirst(1s, ev, caller);
    (void)idx;
  }
}

// The timer serves both as the time limit and as the wake-up: an ending context cancels it early.
// If both contexts have ended, a wins.
asio::awaitable<int> WaitFirst(std::chrono::nanoseconds d, Context a, Context b) {
  if (a.Done()) co_return 0;
  if (b.Done()) co_return 1;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // A weak pointer, so a callback that comes late finds the timer gone instead of keeping it
  // alive.
  std::weak_ptr<asio::steady_timer> w = timer;
  auto wake = [ex, w] {
    // Posted rather than called directly, since the context may end on another thread and a timer
    // must not be used from two threads at once.
    asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  };
  Registration ra, rb;
  if (a.CanEnd()) ra = a.OnDone(wake);
  if (b.CanEnd()) rb = b.OnDone(wake);
  // as_tuple returns the cancellation as a value; without it every early wake-up would throw.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // The contexts decide the answer, not the timer's error code, so a context that ends just as the
  // time runs out is still reported.
  if (a.Done()) co_return 0;
  if (b.Done()) co_return 1;
  co_return -1;
}

// ---------------------------------------------------------------- handles

UserPtr Meter::Impl::acquire(int64_t id) {
  // Looks under the shared lock first, as most calls find an existing user. refs is raised while a
  // shard lock is held, which keeps prune from erasing the record before the caller owns it.
  Shard& s = ShardOf(id);
  {
    std::shared_lock lk(s.mu);
    auto it = s.users.find(id);
    if (it != s.users.end()) {
      it->second->refs.fetch_add(1, std::memory_order_acq_rel);
      return it->second;
    }
  }
  std::unique_lock lk(s.mu);
  // Looks again under the exclusive lock: another thread may have created the user between the two
  // locks, and then the slot is already filled.
  auto& slot = s.users[id];
  if (!slot) {
    slot = std::make_shared<UserState>();
    slot->id = id;
    slot->lastUsed.store(NowNanos());
  }
  slot->refs.fetch_add(1, std::memory_order_acq_rel);
  return slot;
}

void Meter::Impl::release(UserState& us) {
  // The time is written before refs drops, so a prune that sees no handles also sees the recent
  // use.
  us.lastUsed.store(NowNanos(), std::memory_order_relaxed);
  us.refs.fetch_sub(1, std::memory_order_acq_rel);
}

UserPtr Meter::Impl::find(int64_t id) {
  // Takes no count in refs: the record stays in memory while the pointer is held, but prune may
  // still remove it from the map.
  Shard& s = ShardOf(id);
  std::shared_lock lk(s.mu);
  auto it = s.users.find(id);
  return it == s.users.end() ? nullptr : it->second;
}

std::vector<UserPtr> Meter::Impl::snapshot() {
  std::vector<UserPtr> out;
  // Locks one shard at a time, so the result is not a picture of a single moment. Callers can then
  // lock or await without holding a shard.
  for (Shard& s : shards) {
    std::shared_lock lk(s.mu);
    for (auto& [id, us] : s.users) out.push_back(us);
  }
  return out;
}

void Meter::Impl::spawn(std::function<asio::awaitable<void>()> fn) {
  auto self = shared_from_this();
  // Each task gets its own strand, which WaitFirst needs for its timer. fn lives in the closure
  // because a coroutine lambda reads its captures from the lambda object while it runs.
  asio::co_spawn(asio::make_strand(ex), [self, fn = std::move(fn)]() -> asio::awaitable<void> {
    co_await fn();
  }, [self](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      self->log.Error("meter: background task failed", {{"err", e.what()}});
    }
  });
}

// ---------------------------------------------------------------- limits

std::shared_ptr<const Limits> Meter::Impl::limitsNow(const UserPtr& us) {
  // Does not wait: expired limits are returned as they are and a missing record gives null, with a
  // refresh started in both cases.
  auto l = us->lim.load(std::memory_order_acquire);
  if (!l || Now() >= l->expires) refreshAsync(us);
  return l;
}

asio::awaitable<std::shared_ptr<const Limits>> Meter::Impl::limitsFor(Context ctx, UserPtr us,
                                                                      bool async) {
  auto l = us->lim.load(std::memory_order_acquire);
  if (l && Now() < l->expires) co_return l;
  // In async mode expired limits still answer while a refresh runs. With no limits at all even
  // this mode waits for a load.
  if (l && async) {
    refreshAsync(us);
    co_return l;
  }
  auto r = co_await loadLimits(ctx, us);
  co_return r;
}

asio::awaitable<std::shared_ptr<const Limits>> Meter::Impl::loadLimits(Context ctx, UserPtr us) {
  // One load runs per user. The first caller registers it and runs it; the others wait for its
  // event and then look again.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<PlanLoad> wait_for, mine;
    {
      std::lock_guard lk(us->mu);
      // Tested again under mu, since another load may have finished after the caller's own look.
      auto l = us->lim.load(std::memory_order_acquire);
      if (l && Now() < l->expires) co_return l;
      if (us->loading) {
        wait_for = us->loading;
      } else {
        mine = std::make_shared<PlanLoad>();
        mine->done = Event::Make();
        // Both generations are noted before the fetch, so runLoad can tell whether an invalidation
        // came while it ran.
        mine->gen = us->limGen;
        mine->pgen = planGen.load();
        us->loading = mine;
      }
    }
    if (wait_for) {
      Context ev = wait_for->done.ctx;
      Error e = co_await WaitEvent(ctx, ev);
      if (e) {
        auto l = us->lim.load(std::memory_order_acquire);
        if (l) co_return l;
        // The result is never null, so callers can read it directly. Empty limits have quota 0,
        // which effectiveQuota treats as no limit.
        co_return std::make_shared<const Limits>();
      }
      // The finished load may have been discarded as outdated, so its end does not prove that
      // limits are in place.
      continue;
    }
    // From the third round on the answer is installed even if outdated; otherwise steady
    // invalidations could keep a caller here without end.
    auto got = co_await runLoad(us, mine, attempt >= 2);
    if (got) co_return got;
  }
}

void Meter::Impl::refreshAsync(const UserPtr& us) {
  std::shared_ptr<PlanLoad> load;
  {
    std::lock_guard lk(us->mu);
    auto l = us->lim.load(std::memory_order_acquire);
    if (us->loading || (l && Now() < l->expires)) return;
    load = std::make_shared<PlanLoad>();
    load->done = Event::Make();
    load->gen = us->limGen;
    load->pgen = planGen.load();
    // Registered before the task is spawned, so calls arriving in between return at once instead
    // of starting more loads.
    us->loading = load;
  }
  auto self = shared_from_this();
  UserPtr u = us;
  spawn([self, u, load]() -> asio::awaitable<void> {
    auto got = co_await self->runLoad(u, load, false);
    // A null result means the limits were invalidated during the fetch. loadLimits then repeats
    // the work and can force an answer in.
    if (!got) {
      Context bg;
      auto again = co_await self->loadLimits(bg, u);
      (void)again;
    }
  });
}

asio::awaitable<Result<store::Plan>> Meter::Impl::fetchPlan(int64_t id) {
  // Ids of zero or below are answered as not found without asking the backend.
  if (id <= 0) co_return store::ErrNotFound;
  // Not tied to a caller's context: other callers may be waiting for this load, and one of them
  // leaving must not end it.
  auto ctx_cancel = WithTimeout(Context(), kLoadLimit);
  Context ctx = ctx_cancel.first;
  CancelFunc cancel = ctx_cancel.second;
  auto r = co_await b->UserPlan(ctx, id);
  cancel();
  co_return r;
}

asio::awaitable<std::shared_ptr<const Limits>> Meter::Impl::runLoad(UserPtr us,
                                                                    std::shared_ptr<PlanLoad> load,
                                                                    bool force) {
  auto r = co_await fetchPlan(us->id);
  std::shared_ptr<const Limits> installed;
  {
    std::lock_guard lk(us->mu);
    // Cleared before the event fires, so a woken waiter that still finds no limits can register a
    // load of its own.
    if (us->loading == load) us->loading.reset();
    // If limGen goes from 4 to 5 during the fetch, the plan may have been read before the change,
    // so the answer is dropped unless forced.
    bool stale = us->limGen != load->gen || planGen.load() != load->pgen;
    if (force || !stale) installed = installLocked(*us, r);
  }
  // Fired even when the answer is dropped; otherwise the waiters would stay until their own
  // contexts ended.
  load->done.fire();
  if (!installed) co_return nullptr;
  // The block point must be stored before quotaUntil is raised, because quotaExceededNow trusts
  // blockAt as soon as that word allows it.
  updateBlockAt(*us, installed);
  if (!limitFn) {
    // blockAt holds the block point of `installed` unless newer limits
    // came meanwhile, which raise the word themselves.
    std::lock_guard lk(us->mu);
    if (us->lim.load(std::memory_order_acquire) == installed) {
      us->quotaUntil.store(installed->expires.time_since_epoch().count(),
                           std::memory_order_release);
    }
  }
  checkAlerts(*us);
  co_return installed;
}

std::shared_ptr<const Limits> Meter::Impl::installLocked(UserState& us,
                                                         const Result<store::Plan>& r) {
  // Needs mu held. A good answer replaces everything, "not found" leaves a record with an error
  // and no plan, and another failure keeps the last known plan for a short time.
  auto old = us.lim.load(std::memory_order_acquire);
  auto nl = std::make_shared<Limits>();
  Time now = Now();
  if (r.ok()) {
    const store::Plan& p = r.value();
    nl->plan = plans.Share(p);
    // A negative quota becomes 0, which means no quota.
    nl->quota = std::max<int64_t>(p.BandwidthMonthlyBytes, 0);
    nl->expires = now + kPlanTTL;
    if (p.BandwidthRateBps > 0) {
      // An unchanged rate keeps the same throttle, so the limiter's state carries over and
      // connections using it are not told that it retired.
      if (old && old->thr && old->thr->bps == p.BandwidthRateBps) {
        nl->thr = old->thr;
      } else {
        auto t = std::make_shared<Throttle>();
        t->bps = p.BandwidthRateBps;
        // A rate of 1000 gets a burst of 65536, while 5000000 is used as it is. The upper bound
        // keeps the value within an int.
        t->burst = static_cast<int>(std::clamp(p.BandwidthRateBps, kMinBurst, kMaxBurst));
        t->lim = std::make_unique<ratelimit::Limiter>(static_cast<double>(t->bps), t->burst, *clock);
        t->retired = Event::Make();
        nl->thr = std::move(t);
      }
    }
  } else if (Is(r.error(), store::ErrNotFound)) {
    nl->err = Wrapf(r.error(), "meter: user {}", us.id);
    nl->expires = now + kPlanTTL;
  } else {
    log.Warn("meter: loading user plan failed", {{"user_id", us.id}, {"err", r.error()}});
    // A failed read keeps the old plan, quota and throttle in force, so a backend outage does not
    // lift a user's limits or take the plan away.
    if (old && old->plan) {
      nl->plan = old->plan;
      nl->quota = old->quota;
      nl->thr = old->thr;
    } else {
      nl->err = Wrapf(r.error(), "meter: loading plan of user {}", us.id);
      if (old) nl->thr = old->thr;
    }
    nl->expires = now + kPlanRetry;
  }
  // Reached when the rate changed or was removed: users of the old throttle must learn that it no
  // longer applies.
  if (old && old->thr && old->thr != nl->thr) old->thr->retired.fire();
  std::shared_ptr<const Limits> out = nl;
  const bool direct = !nl->thr;
  // Lowered before the new limits are visible, so a reader that sees the throttled limits does not
  // also see an older permission to skip them.
  if (!direct) us.directUntil.store(UserState::kNoDirect, std::memory_order_release);
  // Only lowered here. runLoad raises it again after updateBlockAt has stored the matching block
  // point.
  us.quotaUntil.store(UserState::kNoDirect, std::memory_order_release);
  us.lim.store(out, std::memory_order_release);
  if (direct)
    us.directUntil.store(nl->expires.time_since_epoch().count(), std::memory_order_release);
  // alertAt depends on the quota, which may just have changed.
  recomputeAlertAtLocked(us);
  return out;
}

void Meter::Impl::invalidateLocked(UserState& us) {
  // Makes a load already in flight count as outdated, so it cannot bring the old plan back. The
  // limits become null, and limitsFor then waits for a new load. blockAt is left alone here and
  // changes at the next updateBlockAt.
  ++us.limGen;
  us.directUntil.store(UserState::kNoDirect, std::memory_order_release);
  us.quotaUntil.store(UserState::kNoDirect, std::memory_order_release);
  auto old = us.lim.exchange(nullptr, std::memory_order_acq_rel);
  if (old && old->thr) old->thr->retired.fire();
  recomputeAlertAtLocked(us);
}

// ---------------------------------------------------------------- block point

int64_t Meter::Impl::effectiveQuota(int64_t id, const Limits* l) const {
  // The limit function is asked only about a positive quota; having no limits or no quota means no
  // block point.
  if (!l || l->quota <= 0) return kNever;
  if (limitFn) return limitFn(id, l->quota);
  return l->quota;
}

int64_t Meter::Impl::updateBlockAt(UserState& us, std::shared_ptr<const Limits> l) {
  {
    // Nothing to store (older limits, or the block point already in
    // place): no lock, which keeps the request path off it.
    auto cur = us.lim.load(std::memory_order_acquire);
    // A null l stands for the current limits. The value returned belongs to l, but it is stored
    // only if l is still current.
    if (!l) l = cur;
    int64_t v = effectiveQuota(us.id, l.get());
    if (l != cur || us.blockAt.load(std::memory_order_acquire) == v) return v;
  }
  std::lock_guard lk(us.blockMu());
  auto cur = us.lim.load(std::memory_order_acquire);
  // Worked out again under the lock, since an answer computed before waiting may be older than the
  // one stored meanwhile.
  int64_t v = effectiveQuota(us.id, l.get());
  if (l == cur) us.blockAt.store(v, std::memory_order_release);
  return v;
}

bool Meter::Impl::cutOff(UserState& us) {
  int64_t at = us.blockAt.load(std::memory_order_acquire);
  if (at == kNever) return false;
  // Being over must last for the grace time. With a grace of 10 s, the first call over the limit
  // at second 100 notes the time and returns false, and a call at second 110 returns true. With no
  // grace the first call already returns true.
  if (us.Total() >= at) {
    int64_t now = NowNanos();
    int64_t since = us.overSince.load(std::memory_order_acquire);
    if (since == 0) {
      int64_t expected = 0;
      // When several threads find the limit crossed together, one start time wins and the others
      // take it from expected.
      if (!us.overSince.compare_exchange_strong(expected, now)) since = expected;
      else since = now;
    }
    return now - since >= grace.count();
  }
  // Falling back under the block point ends the period, so the next crossing gets the full grace
  // again. The load first avoids a write when nothing is set.
  if (us.overSince.load(std::memory_order_relaxed) != 0) us.overSince.store(0);
  return false;
}

// ---------------------------------------------------------------- month usage

void Meter::Impl::rolloverLocked(UserState& us, int64_t month) {
  // Needs mu held and does nothing within the same month. Pending and in-flight bytes are kept and
  // so count towards the new month.
  if (us.usageMonth == month) return;
  us.usageMonth = month;
  us.baseIn = us.baseOut = 0;
  us.base.store(0);
  us.usageLoaded = false;
  us.usageAt = Time{};
  // The new generation makes a flush or a month read begun before the change treat its view of the
  // base as outdated.
  ++us.usageGen;  publishUsageLocked(us);
}

void Meter::Impl::publishUsageLocked(UserState& us) {
  uint64_t v = 0;
  // The month sits above the 44 bits of the expiry. 19 bits for it make 63 in all, so the word
  // stays positive when read as signed. A value that does not fit is published as 0, which sends
  // readers to the path through mu.
  if (us.usageAt != Time{} && us.usageMonth >= 0 && us.usageMonth < (int64_t{1} << 19)) {
    int64_t until = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (us.usageAt + kUsageTTL).time_since_epoch())
                        .count();
    if (until > 0 && until < (int64_t{1} << UserState::kFreshBits)) {
      v = (static_cast<uint64_t>(us.usageMonth) << UserState::kFreshBits) |
          static_cast<uint64_t>(until);
    }
  }
  us.usageFresh.store(v, std::memory_order_release);
}

void Meter::Impl::recomputeAlertAtLocked(UserState& us) {
  auto l = us.lim.load(std::memory_order_acquire);
  int64_t at;
  // The next threshold follows from the notices already sent: for a quota of 1000 it is 800, then
  // 1000, then none. A mark fits only its own month and quota, so a change of either arms the
  // notices again.
  if (!l || l->quota <= 0) {
    at = kNever;
  } else if (us.sent100.Is(us.usageMonth, l->quota)) {
    at = kNever;
  } else if (us.sent80.Is(us.usageMonth, l->quota)) {
    at = l->quota;
  } else {
    // Taking a fifth away avoids the overflow that multiplying a large quota could cause.
    at = l->quota - l->quota / 5;
  }
  us.alertAt.store(at, std::memory_order_release);
}

bool Meter::Impl::usageFresh(const UserState& us, Time now) const {
  uint64_t f = us.usageFresh.load(std::memory_order_acquire);
  if (f == 0) return false;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The month must match as well as the time: a base read just before midnight on the last day is
  // not used in the new month, even within its ten seconds.
  return static_cast<int64_t>(f >> UserState::kFreshBits) == MonthIndex(now) &&
         ms < static_cast<int64_t>(f & ((uint64_t{1} << UserState::kFreshBits) - 1));
}

asio::awaitable<void> Meter::Impl::ensureUsage(Context ctx, UserPtr us) {
  // Makes the base fresh if it can and reports no error; callers go on with whatever base is
  // there. The passes are limited because flushes and refreshes could keep overtaking the read.
  for (int pass = 0; pass < 3; ++pass) {
    Time now = Now();
    int64_t month = MonthIndex(now);
    if (usageFresh(*us, now)) co_return;
    std::optional<Event> wait_for;
    Event mine;
    uint64_t gen = 0;
    {
      std::lock_guard lk(us->mu);
      // The same test as usageFresh, made under mu: another load may have just ended, or the time
      // may not have fitted the published word.
      if (us->usageMonth == month && us->usageAt != Time{} && now - us->usageAt < kUsageTTL) {
        co_return;
      }
      if (us->usageLoading) {
        wait_for = *us->usageLoading;
      } else {
        mine = Event::Make();
        us->usageLoading = std::make_unique<Event>(mine);
        gen = us->usageGen;
      }
    }
    if (wait_for) {
      Context ev = wait_for->ctx;
      // The caller's context ended, so it leaves with the base as it stands; the load itself goes
      // on for the others.
      if (Error e = co_await WaitEvent(ctx, ev)) co_return;
      continue;
    }
    auto lctx_cancel = WithTimeout(Context(), kLoadLimit);
    Context lctx = lctx_cancel.first;
    CancelFunc cancel = lctx_cancel.second;
    auto r = co_await b->MonthUsage(lctx, us->id, now);
    cancel();
    bool done = true;
    {
      std::lock_guard lk(us->mu);
      // Cleared on success and failure alike, in the same hold of mu that stores the result, so a
      // woken waiter finds both done.
      us->usageLoading.reset();
      mine.fire();
      if (!r.ok()) {
        log.Warn("meter: reading month usage failed", {{"user_id", us->id}, {"err", r.error()}});
        // A failure keeps the known base within the same month and starts from zero in a new one.
        rolloverLocked(*us, month);
        // Dated 5 s back so that 5 s of the 10 s lifetime remain: a failure at second 100 is
        // stored as 95 and read again from second 105.
        us->usageAt = now - kUsageRetry;
      } else if (us->usageGen == gen) {
        us->usageMonth = month;
        us->baseIn = r->In;
        us->baseOut = r->Out;
        us->base.store(r->In + r->Out);
        us->usageLoaded = true;
        us->usageAt = now;
        // A flush now waiting for its write may have rows inside this total. The new generation
        // stops it from adding them a second time.
        ++us->usageGen;
      } else {
        done = false;  // a refresh or a flush moved the base meanwhile
      }
      publishUsageLocked(*us);
      if (done) recomputeAlertAtLocked(*us);
    }
    if (done) {
      checkAlerts(*us);
      co_return;
    }
  }
}

// ---------------------------------------------------------------- notices

void Meter::Impl::alertSlow(UserState& us) {
  Time now = Now();
  int64_t month = MonthIndex(now);
  std::optional<proto::Notice> n;
  {
    std::lock_guard lk(us.mu);
    // alertAt may still belong to last month; rolling over first keeps old usage from causing a
    // notice in the new one.
    rolloverLocked(us, month);
    auto l = us.lim.load(std::memory_order_acquire);
    if (l && l->quota > 0) {
      int64_t q = l->quota;
      int64_t total = us.Total();
      // Tested again under mu, since several threads can pass checkAlerts together. The mark set
      // here lets one of them send the notice.
      if (total >= q && !us.sent100.Is(month, q)) {
        // Marks both notices, so a user who jumps from 70% to 105% does not get the 80% warning as
        // well.
        us.sent100 = us.sent80 = NoticeMark{month, q};
        auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now.SysSeconds()));
        auto next = std::chrono::year_month_day(ymd.year() / ymd.month() / 1) + std::chrono::months(1);
        n = proto::Notice{"error", "bandwidth_exceeded",
                          fmt::format("You have reached your monthly bandwidth limit of {}. Your "
                                      "tunnels will not serve traffic until the quota resets on {} "
                                      "(UTC). Upgrade your plan in the Quorvane dashboard to "
                                      "restore service now.",
                                      tunnel::formatBytes(q),
                                      MonthDayName(std::chrono::sys_days(next)))};
      } else if (total >= q - q / 5 && !us.sent80.Is(month, q) && !us.sent100.Is(month, q)) {
        us.sent80 = NoticeMark{month, q};
        // 850 of 1000 gives 85, with the fraction cut off. Doubles avoid an overflow from
        // multiplying the total by 100.
        auto pct = static_cast<int64_t>(static_cast<double>(total) / static_cast<double>(q) * 100);
        n = proto::Notice{"warn", "bandwidth_80",
                          fmt::format("You have used {} of your {} monthly bandwidth ({}%). "
                                      "Tunnels stop serving traffic when the limit is reached; "
                                      "upgrade your plan in the Quorvane dashboard for more "
                                      "bandwidth.",
                                      tunnel::formatBytes(total), tunnel::formatBytes(q), pct)};
      }
    }
    // Moves alertAt on even if no notice was due, so checkAlerts does not keep coming back for a
    // threshold already dealt with.
    recomputeAlertAtLocked(us);
  }
  if (n) notify(us.id, std::move(*n));
}

void Meter::Impl::notify(int64_t id, proto::Notice n) {
  log.Info("meter: bandwidth notice", {{"user_id", id}, {"code", n.Code}});
  if (!notifyFn) return;
  auto self = shared_from_this();
  // Runs the callback on the executor, not on the thread that was counting. Exceptions are caught
  // here because one leaving a posted handler would reach the thread that runs the executor.
  asio::post(ex, [self, id, n = std::move(n)]() mutable {
    try {
      self->notifyFn(id, std::move(n));
    } catch (const std::exception& e) {
      self->log.Error("meter: notify callback panicked", {{"user_id", id}, {"panic", e.what()}});
    } catch (...) {
      self->log.Error("meter: notify callback panicked", {{"user_id", id}, {"panic", "unknown"}});
    }
  });
}

// ---------------------------------------------------------------- public API

std::shared_ptr<Meter> NewWithBackend(std::shared_ptr<Backend> b, Options opts) {
  QV_CHECK(b, "meter: NewWithBackend called with a nil Backend");
  auto impl = std::make_shared<Meter::Impl>();
  impl->b = std::move(b);
  impl->flushInterval = opts.FlushInterval.count() > 0 ? opts.FlushInterval : 30s;
  impl->notifyFn = std::move(opts.NotifyFn);
  impl->limitFn = std::move(opts.LimitFn);
  // Zero counts as not set and gives 10 s; a negative value is how to ask for no grace at all.
  if (opts.Grace.count() == 0) {
    impl->grace = 10s;
  } else if (opts.Grace.count() < 0) {
    impl->grace = 0s;
  } else {
    impl->grace = opts.Grace;
  }
  impl->clock = opts.Now ? opts.Now : &SystemClock();
  impl->log = std::move(opts.Logger);
  impl->ex = opts.Executor ? opts.Executor : asio::any_io_executor(BlockingPool().get_executor());
  return std::make_shared<Meter>(std::move(impl));
}

Meter::~Meter() {
  std::lock_guard lk(impl_->lifeMu);
  // Only asks the loop to stop and does not wait. The loop holds the Impl itself and still makes
  // its last flush.
  if (impl_->stopLoop) (*impl_->stopLoop)();
}

void Meter::AddRequest(int64_t user_id) {
  Handle h(impl_.get(), impl_->acquire(user_id));
  // The handle keeps the record from being pruned until the request is counted; from then on the
  // pending count keeps it until a flush.
  h.us->pendingReq.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<bool> Meter::QuotaExceeded(Context ctx, int64_t user_id) {
  auto m = impl_;
  Handle h(m.get(), m->acquire(user_id));
  co_return co_await m->quotaExceeded(std::move(ctx), h.us);
}

bool Meter::Impl::quotaExceededNow(const UserPtr& us, bool* over) {
  Time now = Now();
  // The return value says whether *over was set. False means the caller has to await
  // quotaExceeded.
  if (now.time_since_epoch().count() < us->quotaUntil.load(std::memory_order_acquire)) {
    // Fresh limits with their block point in place (see quotaUntil): plain
    // loads only, where a load of lim is a lock and a reference count on
    // lines that every loop serving the user writes.
    int64_t bp = us->blockAt.load(std::memory_order_acquire);
    if (bp != kNever) {
      // Without a block point the month usage does not matter, so its freshness is tested only
      // here.
      if (!usageFresh(*us, now)) return false;
      checkAlerts(*us);
    }
    *over = bp != kNever && us->Total() >= bp;
    return true;
  }
  auto l = us->lim.load(std::memory_order_acquire);
  if (!l) return false;
  // Expired limits still answer, as limitsFor's asynchronous mode does.
  if (now >= l->expires) refreshAsync(us);
  // Reached when quotaUntil does not vouch for blockAt, as with a limit function, so the block
  // point is worked out anew.
  int64_t bp = updateBlockAt(*us, l);
  if (bp != kNever) {
    if (!usageFresh(*us, now)) return false;
    checkAlerts(*us);
  }
  *over = bp != kNever && us->Total() >= bp;
  return true;
}

// Once the user's limits and month usage are loaded, atomics only.
asio::awaitable<bool> Meter::Impl::quotaExceeded(Context ctx, UserPtr us) {
  // Waits only if the user has no limits yet; expired ones are used while they are refreshed.
  auto l = co_await limitsFor(ctx, us, true);
  int64_t bp = updateBlockAt(*us, l);
  // Users without a block point return before any month usage is read.
  if (bp == kNever) co_return false;
  co_await ensureUsage(ctx, us);
  checkAlerts(*us);
  co_return us->Total() >= bp;
}

namespace {

// A tunnel's hold on its user: the state is found once, when the tunnel is
// built, and kept from pruning while the handle lives.
class UserHandle final : public tunnel::UserLimiter {
 public:
  // Takes over the count in refs that ForUser got from acquire; the destructor gives it back.
  UserHandle(std::shared_ptr<Meter::Impl> m, UserPtr us) : m_(std::move(m)), us_(std::move(us)) {}
  ~UserHandle() override { m_->release(*us_); }
  void AddRequest() override { us_->pendingReq.fetch_add(1, std::memory_order_relaxed); }
  asio::awaitable<bool> QuotaExceeded(Context ctx) override {
    // Local copies, so the coroutine can finish even if the handle is destroyed while it waits.
    auto m = m_;
    auto us = us_;
    co_return co_await m->quotaExceeded(std::move(ctx), std::move(us));
  }
  bool QuotaExceededNow(bool* over) override { return m_->quotaExceededNow(us_, over); }

 private:
  std::shared_ptr<Meter::Impl> m_;
  UserPtr us_;
};

}  // namespace

std::shared_ptr<tunnel::UserLimiter> Meter::ForUser(int64_t user_id) {
  return std::make_shared<UserHandle>(impl_, impl_->acquire(user_id));
}

asio::awaitable<Result<store::Plan>> Meter::UserPlan(Context ctx, int64_t user_id) {
  auto m = impl_;
  Handle h(m.get(), m->acquire(user_id));
  // Not the async mode: expired limits are loaded again before the answer, instead of being
  // returned while a refresh runs.
  auto l = co_await m->limitsFor(ctx, h.us, false);
  // The plan comes first, so after a failed reload the last known plan is still the answer.
  if (l->plan) co_return *l->plan;
  if (l->err) co_return l->err;
  co_return Wrapf(store::ErrNotFound, "meter: user {}", user_id);
}

void Meter::RefreshUsage(int64_t user_id, int64_t bytes_in, int64_t bytes_out) {
  Handle h(impl_.get(), impl_->acquire(user_id));
  UserState& us = *h.us;
  Time now = impl_->Now();
  {
    std::lock_guard lk(us.mu);
    // The given totals replace the base, with negatives taken as 0; bytes still pending or in
    // flight count on top. The raised generation makes a flush or month read under way treat the
    // base as moved.
    us.usageMonth = MonthIndex(now);
    us.baseIn = std::max<int64_t>(bytes_in, 0);
    us.baseOut = std::max<int64_t>(bytes_out, 0);
    us.base.store(us.baseIn + us.baseOut);
    us.usageLoaded = true;
    us.usageAt = now;
    ++us.usageGen;
    impl_->publishUsageLocked(us);
    impl_->recomputeAlertAtLocked(us);
  }
  auto l = us.lim.load(std::memory_order_acquire);
  // The quota is needed to judge the new total, so missing or expired limits are requested right
  // away.
  if (!l || now >= l->expires) impl_->refreshAsync(h.us);
  impl_->updateBlockAt(us);
  impl_->checkAlerts(us);
}

asio::awaitable<MonthBytes> Meter::MonthUsage(int64_t user_id) {
  auto m = impl_;
  Handle h(m.get(), m->acquire(user_id));
  Context bg;
  co_await m->ensureUsage(bg, h.us);
  UserState& us = *h.us;
  int64_t month = MonthIndex(m->Now());
  int64_t in = 0, out = 0;
  {
    std::lock_guard lk(us.mu);
    // If the read failed to bring the base into this month, only the bytes not yet booked are
    // reported.
    if (us.usageMonth == month) {
      in = us.baseIn;
      out = us.baseOut;
    }
  }
  co_return MonthBytes{in + us.pendingIn.load() + us.inflightIn.load(),
                       out + us.pendingOut.load() + us.inflightOut.load()};
}

void Meter::InvalidateUser(int64_t user_id) {
  // Uses find rather than acquire: a user without a record has nothing cached, and none should be
  // created for this.
  UserPtr us = impl_->find(user_id);
  if (!us) return;
  std::lock_guard lk(us->mu);
  impl_->invalidateLocked(*us);
}

void Meter::InvalidatePlan(int64_t plan_id) {
  // Raised before the walk, because a load in flight may carry this plan while the user's current
  // limits do not show it. The changed generation makes runLoad drop such an answer, whichever
  // plan it holds.
  impl_->planGen.fetch_add(1);
  for (const UserPtr& us : impl_->snapshot()) {
    std::lock_guard lk(us->mu);
    auto l = us->lim.load(std::memory_order_acquire);
    if (l && l->plan && l->plan->ID == plan_id) impl_->invalidateLocked(*us);
  }
}

std::size_t Meter::UserCount() const {
  std::size_t n = 0;
  for (auto& s : impl_->shards) {
    std::shared_lock lk(s.mu);
    n += s.users.size();
  }
  return n;
}

}  // namespace qv::meter
