/*
 * Lets coroutines and plain threads wait for a lock, a count to reach zero, a gate to empty or a
 * free place. A coroutine queues a Parked record under the owner's mutex, then awaits its timer,
 * so its loop stays free meanwhile. The side that ends the wait changes the state under that mutex
 * and, after releasing it, posts a cancel to the timer's executor. A cancel only means "look
 * again", so the woken coroutine rereads the state under the mutex. The gate is a closed flag over
 * a wait group; the blocking forms use a condition variable instead of a timer.
 */
#include "internal/platform/tasks/sync.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/wake.h"

namespace qv {

namespace asio = boost::asio;

namespace detail {
// One waiting coroutine, shared between its frame and the owner's queue so that neither can free
// the timer under the other. WaitGroup leaves granted alone and goes by its count.
struct Parked {
  ParkedTimer timer;
  bool granted = false;  // under the owner's mutex: handed the lock or a place
};
}  // namespace detail

using detail::Parked;

namespace {
asio::awaitable<std::shared_ptr<Parked>> NewParked() {
  auto p = std::make_shared<Parked>();
  p->timer = co_await NewParkedTimer();
  co_return p;
}
}  // namespace

asio::awaitable<ParkedTimer> NewParkedTimer() {
  auto ex = co_await asio::this_coro::executor;
  // With an expiry of max() the timer does not fire by itself, so a wait on it ends by cancel
  // unless a caller sets a deadline.
  co_return std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
}

void WakeTimer(const ParkedTimer& t) {
  // Posted because a timer may only be touched from its own executor, while the waker can be on
  // any thread. The lambda's copy of t keeps the timer alive until the cancel has run.
  asio::post(t->get_executor(), [t] { t->cancel(); });
}

// ---- AsyncMutex ----

AsyncMutex::~AsyncMutex() = default;

std::mutex& AsyncMutex::mu() const {
  static std::mutex stripes[64];
  // Mutexes share 64 stripes by address: 0x1000 gives stripe 0, 0x1010 stripe 1, and 0x1400 stripe
  // 0 again. Two AsyncMutexes can therefore have the same stripe, so never take a second one's
  // mu() while holding the first's.
  return stripes[(reinterpret_cast<std::uintptr_t>(this) >> 4) % 64];
}

asio::awaitable<void> AsyncMutex::Lock() {
  {
    std::lock_guard lk(mu());
    if (!locked_) {
      locked_ = true;
      co_return;
    }
  }
  std::shared_ptr<Parked> t = co_await NewParked();
  {
    // Looked at again because Unlock may have run while the timer was made; queueing on a lock
    // already free would leave nobody to wake this waiter.
    std::lock_guard lk(mu());
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    if (!waiters_) waiters_ = std::make_unique<Waiters>();
    waiters_->push_back(t);
  }
  // Unlock hands the lock to the front waiter and cancels its timer; the
  // cancel is posted to the timer's executor, so it cannot run before this
  // wait starts.
  for (;;) {
    co_await t->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu());
    if (t->granted) co_return;
  }
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu());
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::shared_ptr<Parked> next;
  {
    std::lock_guard lk(mu());
    // waiters_ is null whenever nobody waits, so null alone means the lock becomes free.
    if (!waiters_) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_->front());
    waiters_->pop_front();
    if (waiters_->empty()) waiters_.reset();
    // locked_ stays true through the handover, so a TryLock or new Lock in between cannot overtake
    // the waiter.
    next->granted = true;
  }
  WakeTimer(next->timer);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::Scoped() {
  co_await Lock();
  co_return AsyncMutexGuard(this);
}

AsyncMutexGuard AsyncMutex::TryScoped() {
  return TryLock() ? AsyncMutexGuard(this) : AsyncMutexGuard();
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::Unlock() {
  if (auto* m = std::exchange(m_, nullptr)) m->Unlock();
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::vector<std::shared_ptr<Parked>> wake;
  {
    std::lock_guard lk(mu_);
    if (--n_ > 0) return;
    // A count that would fall below zero is put back to 0.
    n_ = 0;
    wake.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& t : wake) WakeTimer(t->timer);
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

asio::awaitable<Error> WaitGroup::Wait(Context ctx) {
  for (;;) {
    std::shared_ptr<Parked> t = co_await NewParked();
    {
      std::lock_guard lk(mu_);
      if (n_ == 0) co_return Error();
      waiters_.push_back(t);
    }
    auto r = co_await Await(ctx, t->timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lk(mu_);
    // Done has already emptied the list if it did the waking; after an ended context the entry is
    // still there and must go.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), t), waiters_.end());
    // Zero wins over an ended context. If an Add raised the count again before this coroutine
    // resumed, it parks anew with a fresh timer.
    if (n_ == 0) co_return Error();
    if (!r.ok()) co_return r.error();
  }
}

Error WaitGroup::WaitBlocking(const Context& ctx) {
  Registration wake = ctx.OnDone([this] {
    // Taking mu_ keeps the notify from falling between the waiter's check of ctx and its sleep,
    // where it would be lost. As the callback locks mu_, the registration is made before lk and
    // dropped after it.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0 || ctx.Done(); });
  if (n_ == 0) return Error();
  return ctx.Err();
}

// ---- Gate ----

Gate::Holder& Gate::Holder::operator=(Holder&& o) noexcept {
  if (this != &o) {
    Release();
    g_ = std::exchange(o.g_, nullptr);
  }
  return *this;
}

void Gate::Holder::Release() {
  if (auto* g = std::exchange(g_, nullptr)) g->held_.Done();
}

Gate::Holder Gate::TryEnter() {
  std::lock_guard lk(mu_);
  if (closed_) return Holder();
  // Counted under mu_: a Close that follows sees this entry and waits for it.
  held_.Add(1);
  return Holder(this);
}

Gate::Holder Gate::Hold() {
  // Does not look at closed_, so it counts even after Shut, and a Close still waiting then waits
  // for this holder too.
  held_.Add(1);
  return Holder(this);
}

bool Gate::Shut() {
  std::lock_guard lk(mu_);
  // True for the call that closes the gate, false for later ones.
  return !std::exchange(closed_, true);
}

bool Gate::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

asio::awaitable<Error> Gate::Close(Context ctx) {
  (void)Shut();  // a later Close waits again
  co_return co_await held_.Wait(std::move(ctx));
}

Error Gate::WaitIdleBlocking(const Context& ctx) { return held_.WaitBlocking(ctx); }

Error Gate::CloseBlocking(const Context& ctx) {
  (void)Shut();
  return held_.WaitBlocking(ctx);
}

// ---- Semaphore ----

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

int Semaphore::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

void Semaphore::Release() {
  std::shared_ptr<Parked> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      cv_.notify_one();
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // The place passes on without raising free_, so TryAcquire cannot snatch it. Waiters queue
    // only when nothing is free, hence a free place and a queue do not occur together.
    next->granted = true;
  }
  WakeTimer(next->timer);
}

asio::awaitable<Error> Semaphore::Acquire(Context ctx) {
  // Named locals: g++ 12 may destroy temporaries of a co_await expression
  // twice.
  Error none;
  Context caller = ctx;
  Error e = co_await Acquire(std::move(ctx), none, std::move(caller),
                             std::chrono::nanoseconds::max(), none);
  co_return e;
}

asio::awaitable<Error> Semaphore::Acquire(Context owner_ctx, Error closed, Context caller_ctx,
                                          std::chrono::nanoseconds limit, Error timeout_err) {
  // The first end that applies: the owner's (as `closed`, or its own error
  // when none is given), then the caller's.
  auto ended = [&]() -> Error {
    if (owner_ctx.Done()) return closed ? closed : owner_ctx.Err();
    return caller_ctx.Err();
  };
  if (Error e = ended()) co_return e;
  std::shared_ptr<Parked> w = co_await NewParked();
  const bool bounded = limit != std::chrono::nanoseconds::max();
  const auto deadline =
      std::chrono::steady_clock::now() + (bounded ? limit : std::chrono::nanoseconds::zero());
  if (bounded) w->timer->expires_at(deadline);
  {
    std::lock_guard lk(mu_);
    if (free_ > 0) {
      --free_;
      co_return Error();
    }
    waiters_.push_back(w);
  }
  std::weak_ptr<asio::steady_timer> weak = w->timer;
  // Holds the timer weakly, so a context's callback does not keep it alive after the wait.
  auto wake = [weak] {
    if (auto t = weak.lock()) WakeTimer(t);
  };
  Registration r1 = owner_ctx.OnDone(wake);
  Registration r2 = caller_ctx.OnDone(wake);
  for (;;) {
    co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    Error e = ended();
    bool timed_out = bounded && std::chrono::steady_clock::now() >= deadline;
    {
      std::lock_guard lk(mu_);
      if (w->granted) {
        // A granted place counts even past the deadline; only an ended context gives it back.
        if (!e) co_return Error();
      } else if (e || timed_out) {
        // Once w is out of the queue no Release can grant it, so granted is settled when read
        // below without the mutex.
        waiters_.remove(w);
      } else {
        continue;  // a wake-up meant for an earlier wait
      }
    }
    if (w->granted) {
      Release();  // handed a place as the wait ended: it goes to the next
      co_return e;
    }
    if (e) co_return e;
    // One last try: a place freed at the deadline still counts.
    if (TryAcquire()) co_return Error();
    co_return timeout_err;
  }
}

Error Semaphore::AcquireBlocking(const Context& ctx) {
  Registration wake = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (free_ > 0 && waiters_.empty()) || ctx.Done(); });
  // Queued coroutines go before blocked threads, and a place that is free wins over a context that
  // has ended.
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return Error();
  }
  return ctx.Err();
}

}  // namespace qv
