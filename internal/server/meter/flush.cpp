// Flushing the counters through the backend, pruning idle users, the flush
// loop and the store-backed backend.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/errors/check.h"
#include "internal/server/meter/internal.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"

namespace qv::meter {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Moves counted bytes and requests from memory to the backend and drops idle user records. A flush
// takes each user's pending counters, holds the bytes as in-flight while one batch is written,
// then adds them to the month base or puts them back. The loop, Flush and Close share this path,
// and flushMu lets one flush run at a time. Start launches the loop; Close stops it, waits for its
// last flush and then flushes once more.
constexpr auto kIdlePrune = 30min;
constexpr auto kFlushLimit = 30s;

// What one flush took from one user, so that a failed write can give back exactly that. gen is the
// usageGen seen before the counters were read; it shows later whether the base moved.
struct FlushItem {
  UserPtr us;
  int64_t in = 0, out = 0, req = 0;
  uint64_t gen = 0;
};

// Returns with the lock held. A waiter queues its event under l.mu, so an unlock running at the
// same time either sees it or has already cleared busy.
asio::awaitable<void> LockFlush(Meter::Impl::FlushLock& l) {
  std::optional<Event> ev;
  {
    std::lock_guard lk(l.mu);
    if (!l.busy) {
      l.busy = true;
      co_return;
    }
    ev = Event::Make();
    l.waiters.push_back(*ev);
  }
  // The lock is handed over by firing our event; waiting has no limit
  // because every flush ends under its own time limit.
  Context bg;
  Context c = ev->ctx;
  Error e = co_await WaitEvent(bg, c);
  (void)e;
}

void UnlockFlush(Meter::Impl::FlushLock& l) {
  std::optional<Event> next;
  {
    std::lock_guard lk(l.mu);
    if (l.waiters.empty()) {
      l.busy = false;
      return;
    }
    // busy stays true during a hand-over, so a newcomer cannot get in ahead of the waiter that was
    // chosen.
    next = l.waiters.front();
    l.waiters.pop_front();
  }
  next->fire();
}

// Each closure owns its copy of the store pointer and arguments, so the blocking call does not
// depend on this object. Errors pass through unwrapped, because installLocked tests for
// store::ErrNotFound.
class StoreBackendImpl final : public Backend {
 public:
  StoreBackendImpl(std::shared_ptr<store::Store> st, std::string server_id)
      : st_(std::move(st)), server_id_(std::move(server_id)) {}

  asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override {
    auto st = st_;
    // Named: a closure temporary inside a co_await expression is unsafe
    // with g++ 12.
    auto fn = [st, ctx, user_id]() -> Result<store::Plan> {
      auto u = st->GetUser(ctx, user_id);
      if (!u.ok()) return u.error();
      return st->GetPlan(ctx, u->PlanID);
    };
    auto r = co_await Blocking(std::move(fn));
    co_return r;
  }

  asio::awaitable<Result<MonthBytes>> MonthUsage(Context ctx, int64_t user_id, Time at) override {
    auto st = st_;
    auto fn = [st, ctx, user_id, at]() -> Result<MonthBytes> {
      auto t = st->MonthUsage(ctx, user_id, at);
      if (!t.ok()) return t.error();
      return MonthBytes{t->BytesIn, t->BytesOut};
    };
    auto r = co_await Blocking(std::move(fn));
    co_return r;
  }

  // The booking's own outcome, never a race against ctx: once the store has
  // committed, the rows are booked whatever the caller's time limit says.
  asio::awaitable<Error> AddUsage(Context ctx, std::vector<store::UsageDay> rows) override {
    auto st = st_;
    std::string sid = server_id_;
    auto fn = [st, ctx, sid, rows = std::move(rows)]() {
      return st->AddServerUsageBatch(ctx, sid, rows);
    };
    Error e = co_await Blocking(std::move(fn));
    co_return e;
  }

 private:
  std::shared_ptr<store::Store> st_;
  std::string server_id_;
};

}  // namespace

std::shared_ptr<Backend> StoreBackend(std::shared_ptr<store::Store> st, std::string server_id) {
  QV_CHECK(st, "meter: StoreBackend called with a nil store");
  return std::make_shared<StoreBackendImpl>(std::move(st), std::move(server_id));
}

asio::awaitable<Error> Meter::Impl::flush(Context ctx) {
  co_await LockFlush(flushMu);
  // Hands the lock on at every exit, exceptions included. It is declared after the wait, so it
  // cannot release a lock that was not obtained.
  struct Unlock {
    FlushLock& l;
    ~Unlock() { UnlockFlush(l); }
  } unlock{flushMu};

  // One reading of the clock serves the whole flush: a flush begun at 23:59:59 books its rows on
  // that day even if the write ends after midnight.
  Time now = Now();
  std::string day = store::Day(now);
  int64_t month = MonthIndex(now);
  std::vector<FlushItem> items;
  std::vector<store::UsageDay> rows;
  std::vector<UserPtr> users = snapshot();
  for (UserPtr& us : users) {
    uint64_t gen;
    {
      std::lock_guard lk(us->mu);
      // Rolls over before gen is read, since rolloverLocked raises usageGen and would otherwise
      // make this flush's own gen look outdated.
      if (us->usageMonth != month) {
        rolloverLocked(*us, month);
        recomputeAlertAtLocked(*us);
      }
      gen = us->usageGen;
    }
    int64_t in = us->pendingIn.load();
    int64_t out = us->pendingOut.load();
    int64_t req = us->pendingReq.load();
    if (in == 0 && out == 0 && req == 0) continue;
    // In-flight first, so the user's total never drops below what was
    // counted; bytes counted meanwhile stay pending for the next flush.
    us->inflightIn.fetch_add(in);
    us->inflightOut.fetch_add(out);
    // Subtracts what was read instead of storing 0: with 100 read and 20 added since, 20 stay
    // pending.
    us->pendingIn.fetch_sub(in);
    us->pendingOut.fetch_sub(out);
    // Requests have no in-flight counter because Total adds up bytes only.
    us->pendingReq.fetch_sub(req);
    items.push_back(FlushItem{us, in, out, req, gen});
    rows.push_back(store::UsageDay{us->id, day, in, out, req});
  }

  Error err;
  if (!rows.empty()) {
    std::size_t n = rows.size();
    Error e = co_await b->AddUsage(ctx, std::move(rows));
    if (e) {
      // Pending is raised before in-flight is lowered, again so the total does not dip. The
      // amounts are booked under the day of whichever later flush succeeds.
      for (FlushItem& it : items) {
        it.us->pendingIn.fetch_add(it.in);
        it.us->pendingOut.fetch_add(it.out);
        it.us->pendingReq.fetch_add(it.req);
        it.us->inflightIn.fetch_sub(it.in);
        it.us->inflightOut.fetch_sub(it.out);
      }
      err = Wrapf(e, "meter: flushing usage of {} users", n);
    } else {
      std::vector<UserPtr> stale;
      for (FlushItem& it : items) {
        {
          std::lock_guard lk(it.us->mu);
          // Only a loaded base of this month that nobody moved can be extended: 1000 with 30 in
          // and 20 out becomes 1050. If it moved, a store read may or may not have included these
          // rows, so the base is marked stale and read again.
          if (it.us->usageMonth == month && it.us->usageLoaded && it.us->usageGen == it.gen) {
            it.us->baseIn += it.in;
            it.us->baseOut += it.out;
            it.us->base.fetch_add(it.in + it.out);
          } else {
            it.us->usageAt = Time{};
            publishUsageLocked(*it.us);
            stale.push_back(it.us);
          }
          // Raised in both cases, so a month read that began earlier finds a different gen and
          // discards its answer.
          ++it.us->usageGen;
        }
        it.us->inflightIn.fetch_sub(it.in);
        it.us->inflightOut.fetch_sub(it.out);
      }
      // Runs after the loop because ensureUsage awaits and takes the user's mu itself.
      for (UserPtr& us : stale) co_await ensureUsage(ctx, us);
    }
  }
  prune(now, month);
  // A limit function may change its answer without new limits, so block points are renewed at the
  // pace of the flushes.
  recheckLimits();
  co_return err;
}

void Meter::Impl::prune(Time now, int64_t month) {
  int64_t cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kIdlePrune).time_since_epoch())
          .count();
  for (Shard& s : shards) {
    // acquire raises refs under this same lock, so no one can take a handle between the test and
    // the erase. Lock order is the shard, then the user's mu.
    std::unique_lock lk(s.mu);
    for (auto it = s.users.begin(); it != s.users.end();) {
      UserState& us = *it->second;
      bool idle = us.refs.load() == 0 && us.lastUsed.load() <= cutoff && us.pendingIn.load() == 0 &&
                  us.pendingOut.load() == 0 && us.pendingReq.load() == 0 &&
                  us.inflightIn.load() == 0 && us.inflightOut.load() == 0;
      if (idle) {
        std::lock_guard ulk(us.mu);
        // The marks of the current month live only in this record; dropping them would let the
        // same notice go out twice.
        idle = us.sent80.month != month && us.sent100.month != month && !us.loading &&
               !us.usageLoading;
      }
      if (idle) {
        it = s.users.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Meter::Impl::recheckLimits() {
  for (UserPtr& us : snapshot()) updateBlockAt(*us);
}

// One flush under its own 30-second limit, whatever the caller's context.
asio::awaitable<Error> Meter::Impl::guardedFlush() {
  // Starts from an empty context so that the last flush still runs after the loop's context ended.
  // Time spent queueing for the flush lock counts towards the limit.
  auto fctx_cancel = WithTimeout(Context(), kFlushLimit);
  Context fctx = fctx_cancel.first;
  CancelFunc cancel = fctx_cancel.second;
  Error e = co_await flush(fctx);
  cancel();
  co_return e;
}

asio::awaitable<void> Meter::Impl::loop(Context ctx, Event done) {
  for (bool last = false; !last;) {
    int idx = co_await WaitFirst(flushInterval, ctx);
    // Index 0 means ctx ended; the second test catches an end just after the timer. Either way one
    // more flush runs before the loop leaves.
    last = idx == 0 || ctx.Done();
    Error e = co_await guardedFlush();
    if (e) log.Warn("meter: usage flush failed; counters kept for the next attempt", {{"err", e}});
  }
  done.fire();
}

void Meter::RecheckLimits() { impl_->recheckLimits(); }

asio::awaitable<Error> Meter::Flush(Context ctx) {
  auto m = impl_;
  Error e = co_await m->flush(ctx);
  co_return e;
}

void Meter::Start(Context ctx) {
  std::lock_guard lk(impl_->lifeMu);
  if (impl_->started || impl_->closed) return;
  impl_->started = true;
  auto c_cancel = WithCancel(ctx);
  Context c = c_cancel.first;
  CancelFunc cancel = c_cancel.second;
  impl_->stopLoop = cancel;
  impl_->loopDone = Event::Make();
  auto m = impl_;
  Event done = *impl_->loopDone;
  Context lctx = c;
  // The closure holds the Impl, so the loop outlives the Meter until its context is cancelled.
  m->spawn([m, lctx, done]() -> asio::awaitable<void> { co_await m->loop(lctx, done); });
}

asio::awaitable<Error> Meter::Close() {
  auto m = impl_;
  std::optional<CancelFunc> stop;
  std::optional<Event> done;
  {
    std::lock_guard lk(m->lifeMu);
    m->closed = true;
    stop = std::move(m->stopLoop);
    done = std::move(m->loopDone);
    // A moved-from optional still has a value; without the reset a second Close would try to stop
    // the loop again.
    m->stopLoop.reset();
    m->loopDone.reset();
  }
  if (stop) {
    (*stop)();
    Context bg;
    Context c = done->ctx;
    Error e = co_await WaitEvent(bg, c);
    (void)e;
  }
  // Picks up what was counted after the loop's last flush, and is the only flush here if Start was
  // not called.
  Error e = co_await m->guardedFlush();
  co_return e;
}

}  // namespace qv::meter
