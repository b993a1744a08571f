// The meter's records shared by its source files: per-user state, the
// immutable limits record, throttles, one-shot events and the broadcast
// signal of the connection wrappers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/server/meter/meter.h"
#include "internal/server/types/counted_mutex.h"

namespace qv::meter {

inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// A one-shot event: fired once by its CancelFunc, awaited through its
// Context (so waiting for it and for a caller's context is one race).
struct Event {
  Context ctx;
  CancelFunc fire;
  static Event Make() {
    auto [c, f] = WithCancel(Context());
    return Event{c, f};
  }
};

struct Throttle {
  std::unique_ptr<ratelimit::Limiter> lim;
  int64_t bps = 0;
  int burst = 0;
  Event retired;  // fired when this stops being the user's throttle
};

struct Limits {
  std::shared_ptr<const store::Plan> plan;  // shared with other users of the plan
  Error err;
  int64_t quota = 0;
  std::shared_ptr<Throttle> thr;
  Time expires{};
};

struct PlanLoad {
  Event done;
  uint64_t gen = 0;
  uint64_t pgen = 0;
};

struct NoticeMark {
  int64_t month = -1;
  int64_t quota = 0;
  bool Is(int64_t m, int64_t q) const { return month == m && quota == q; }
};

struct UserState {
  int64_t id = 0;
  std::atomic<int64_t> pendingIn{0}, pendingOut{0}, pendingReq{0};
  std::atomic<int64_t> inflightIn{0}, inflightOut{0};
  std::atomic<int64_t> base{0};
  std::atomic<int64_t> alertAt{kNever};
  std::atomic<int64_t> refs{0};
  std::atomic<int64_t> lastUsed{0};
  std::atomic<std::shared_ptr<const Limits>> lim;
  // What a metered read or write asks of lim, in one plain word: the time
  // (the meter clock's ticks) until which the current limits let it go to
  // the connection at once (they are there and fresh, with no throttle);
  // kNoDirect when they do not. Every loop's connections of a user ask it
  // on every operation, and a load of lim itself is a lock and a reference
  // count on lines that all those loops write. Written under mu with lim:
  // lowered before limits that forbid it are published, raised after ones
  // that allow it.
  static constexpr int64_t kNoDirect = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> directUntil{kNoDirect};
  // What a tunnel's quota test asks of lim on every proxied request, in
  // one plain word: the time (the meter clock's ticks) until which the
  // current limits are fresh and blockAt holds their block point; kNoDirect
  // otherwise, and always with a limit function (whose answer may change
  // without new limits). Lowered under mu before limits are published or
  // dropped, raised under mu once blockAt holds the block point of the
  // limits still published.
  std::atomic<int64_t> quotaUntil{kNoDirect};
  std::atomic<int64_t> blockAt{kNever};
  std::atomic<int64_t> overSince{0};
  // Orders the updates of blockAt, so that a slower updater never stores a
  // value older than one stored after it: one of 64 process-wide stripes
  // (by address), as nearly every user is idle and a mutex each cost 40
  // bytes. It is held while the limit function runs, which may take the
  // node backend's lock; nothing that holds that lock calls the meter, and
  // no stripe holder takes another stripe, so the stripes cannot deadlock.
  types::CountedMutex& blockMu() const {
    static types::CountedMutex stripes[64];
    return stripes[(reinterpret_cast<std::uintptr_t>(this) >> 6) % 64];
  }

  types::CountedMutex mu;  // guards the fields below
  uint64_t limGen = 0;
  std::shared_ptr<PlanLoad> loading;
  int64_t usageMonth = -1;
  int64_t baseIn = 0, baseOut = 0;
  bool usageLoaded = false;
  Time usageAt{};  // the zero time marks the base stale
  uint64_t usageGen = 0;
  // The month-usage load in flight, if any: a pointer, as nearly every
  // user is idle with none.
  std::unique_ptr<Event> usageLoading;
  NoticeMark sent80, sent100;

  // usageMonth and the end of the base's freshness (usageAt plus its time
  // to live, Unix milliseconds) in one word, written under mu whenever
  // either changes (publishUsageLocked); 0 when stale. Lets a warm quota
  // check skip mu.
  static constexpr int kFreshBits = 44;
  std::atomic<uint64_t> usageFresh{0};

  int64_t Total() const {
    return base.load(std::memory_order_relaxed) + pendingIn.load(std::memory_order_relaxed) +
           pendingOut.load(std::memory_order_relaxed) +
           inflightIn.load(std::memory_order_relaxed) +
           inflightOut.load(std::memory_order_relaxed);
  }
};
using UserPtr = std::shared_ptr<UserState>;

// A broadcast that cannot be missed: a sleeper registers, takes the current
// event and re-checks its conditions; Fire swaps in a fresh event and fires
// the old one.
class Signal {
 public:
  Context Wait() {
    std::lock_guard lk(mu_);
    if (!cur_) cur_ = Event::Make();
    return cur_->ctx;
  }
  void Fire() {
    if (waiters_.load(std::memory_order_acquire) == 0) return;
    std::optional<Event> old;
    {
      std::lock_guard lk(mu_);
      old = std::move(cur_);
      cur_.reset();
    }
    if (old) old->fire();
  }
  std::atomic<int> waiters_{0};

 private:
  std::mutex mu_;
  std::optional<Event> cur_;
};

// Waits for `d` or until `a` or `b` ends. Returns the index (0 or 1)
// of the one that ended, or -1 when the time ran out. Run it on a
// strand (the timer's executor): the events' callbacks post the wake-up
// there, so none can run ahead of the wait.
boost::asio::awaitable<int> WaitFirst(std::chrono::nanoseconds d, Context a, Context b = Context());

// Waits until the event `ev` fired (empty) or `caller` ended (its error).
boost::asio::awaitable<Error> WaitEvent(Context caller, Context ev);

struct Meter::Impl : std::enable_shared_from_this<Meter::Impl> {
  std::shared_ptr<Backend> b;
  std::chrono::nanoseconds flushInterval{};
  std::function<void(int64_t, proto::Notice)> notifyFn;
  std::function<int64_t(int64_t, int64_t)> limitFn;
  std::chrono::nanoseconds grace{};
  const Clock* clock = nullptr;
  log::Logger log;
  boost::asio::any_io_executor ex;

  // The users, in shards so that handles of different users never meet on
  // one lock.
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable types::CountedSharedMutex mu;
    std::unordered_map<int64_t, UserPtr> users;
  };
  Shard shards[kShards];
  std::atomic<uint64_t> planGen{0};
  // The plan records that users' limits share.
  tunnel::SharedPlans plans;

  // Serialises whole flushes: an awaitable lock, since a flush awaits the
  // backend. Waiters queue in order and are handed the lock one by one.
  struct FlushLock {
    std::mutex mu;
    bool busy = false;
    std::deque<Event> waiters;
  } flushMu;
  std::mutex lifeMu;
  bool started = false, closed = false;
  std::optional<CancelFunc> stopLoop;
  std::optional<Event> loopDone;

  Time Now() const { return clock->Now(); }
  int64_t NowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }
  Shard& ShardOf(int64_t id) { return shards[static_cast<uint64_t>(id) % kShards]; }

  UserPtr acquire(int64_t id);
  void release(UserState& us);
  void acquireRef(const UserPtr& us) { us->refs.fetch_add(1, std::memory_order_acq_rel); }
  UserPtr find(int64_t id);
  std::vector<UserPtr> snapshot();

  // Limits.
  std::shared_ptr<const Limits> limitsNow(const UserPtr& us);  // async mode, may be null
  boost::asio::awaitable<std::shared_ptr<const Limits>> limitsFor(Context ctx, UserPtr us,
                                                                  bool async);
  boost::asio::awaitable<std::shared_ptr<const Limits>> loadLimits(Context ctx, UserPtr us);
  void refreshAsync(const UserPtr& us);
  boost::asio::awaitable<std::shared_ptr<const Limits>> runLoad(UserPtr us,
                                                                std::shared_ptr<PlanLoad> load,
                                                                bool force);
  boost::asio::awaitable<Result<store::Plan>> fetchPlan(int64_t id);
  std::shared_ptr<const Limits> installLocked(UserState& us, const Result<store::Plan>& r);
  void invalidateLocked(UserState& us);

  // Block point.
  int64_t effectiveQuota(int64_t id, const Limits* l) const;
  int64_t updateBlockAt(UserState& us, std::shared_ptr<const Limits> l = nullptr);
  bool cutOff(UserState& us);

  // Month usage.
  boost::asio::awaitable<void> ensureUsage(Context ctx, UserPtr us);
  void rolloverLocked(UserState& us, int64_t month);
  void publishUsageLocked(UserState& us);
  boost::asio::awaitable<bool> quotaExceeded(Context ctx, UserPtr us);
  // quotaExceeded's answer without a wait (atomics only, no coroutine) when
  // the limits are in place and the month usage is fresh; false when the
  // answer must be awaited.
  bool quotaExceededNow(const UserPtr& us, bool* over);
  bool usageFresh(const UserState& us, Time now) const;
  void recomputeAlertAtLocked(UserState& us);

  // Notices.
  void checkAlerts(UserState& us) {
    int64_t at = us.alertAt.load(std::memory_order_relaxed);
    if (at != kNever && us.Total() >= at) alertSlow(us);
  }
  void alertSlow(UserState& us);
  void notify(int64_t id, proto::Notice n);

  // Flush.
  boost::asio::awaitable<Error> flush(Context ctx);
  boost::asio::awaitable<Error> guardedFlush();
  void prune(Time now, int64_t month);
  void recheckLimits();
  boost::asio::awaitable<void> loop(Context ctx, Event done);

  void spawn(std::function<boost::asio::awaitable<void>()> fn);
};

std::string MonthDayName(Time first_of_month);

}  // namespace qv::meter
