/*
 * Coroutines that must wait park on a steady timer, and whoever changes the state cancels that
 * timer to resume them. Each primitive guards its state with a std::mutex that is released before
 * every co_await, so no thread holds it while a coroutine is suspended. A waiter tests the state
 * and queues its timer in one locked section, so a waker either finds the timer or has already
 * changed what the waiter tests. Being woken proves nothing by itself: each waiter locks again and
 * looks at the state before it returns or parks once more.
 */
#include "internal/server/tunnel/sync.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "internal/platform/context/await.h"

namespace qv::tunnel {

namespace asio = boost::asio;
using TimerPtr = std::shared_ptr<asio::steady_timer>;

void WakeTimer(const TimerPtr& t) {
  asio::post(t->get_executor(), [t] { t->cancel(); });
}

namespace {

asio::awaitable<TimerPtr> NewParkedTimer() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
}

}  // namespace

// ---- AsyncMutex ----

asio::awaitable<void> AsyncMutex::Lock() {
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
  }
  TimerPtr t = co_await NewParkedTimer();
  {
    // Tested again because the mutex was free while the timer was made: an Unlock in that gap saw
    // no waiter, and parking now could leave nobody to wake this one.
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    waiters_.push_back(t);
  }
  // Unlock hands the lock to the front waiter and cancels its timer; the
  // cancel is posted to the timer's executor (a strand), so it cannot run
  // before this wait starts.
  for (;;) {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    auto it = std::find(granted_.begin(), granted_.end(), t);
    if (it != granted_.end()) {
      granted_.erase(it);
      co_return;
    }
  }
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  TimerPtr next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    // locked_ stays true during the handover. With B and C queued, B moves to granted_, C becomes
    // the front, and a TryLock before B resumes still fails.
    granted_.push_back(next);
  }
  WakeTimer(next);
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::vector<TimerPtr> wake;
  {
    std::lock_guard lk(mu_);
    if (--n_ > 0) return;
    // A surplus Done leaves zero, not a negative count, which the waiters' test for exactly zero
    // would never match.
    n_ = 0;
    wake.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& t : wake) WakeTimer(t);
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

asio::awaitable<Error> WaitGroup::Wait(const Context& ctx) {
  for (;;) {
    TimerPtr t = co_await NewParkedTimer();
    {
      std::lock_guard lk(mu_);
      if (n_ == 0) co_return Error();
      waiters_.push_back(t);
    }
    auto r = co_await Await(ctx, t->async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lk(mu_);
    // Done has already emptied the list on a normal wake; after ctx ends the timer is still queued
    // and must go.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), t), waiters_.end());
    // A zero count wins over an ended ctx. If Add raised the count again before this ran, the loop
    // parks on a new timer.
    if (n_ == 0) co_return Error();
    if (!r.ok()) co_return r.error();
  }
}

Error WaitGroup::WaitBlocking(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (n_ == 0) return {};
    if (Error e = ctx.Err()) return e;
    // Short waits so that the end of ctx is noticed without a callback.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// ---- Slots ----

bool Slots::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

int Slots::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

void Slots::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  // Wake every waiter: each tries again, the first takes the place.
  for (auto& t : waiters_) WakeTimer(t);
  waiters_.clear();
}

asio::awaitable<Error> Slots::Acquire(const Context& owner_ctx, const Error& closed,
                                      const Context& caller_ctx, std::chrono::nanoseconds limit,
                                      const Error& timeout_err) {
  // Fixed once, so a waiter that loses the race for a place and parks again gets no extra time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (owner_ctx.Done()) co_return closed;
    if (Error e = caller_ctx.Err()) co_return e;
    TimerPtr t = co_await NewParkedTimer();
    t->expires_at(deadline);
    {
      std::lock_guard lk(mu_);
      if (free_ > 0) {
        --free_;
        co_return Error();
      }
      waiters_.push_back(t);
    }
    // Weak, so the callbacks given to the contexts don't keep the timer alive.
    std::weak_ptr<asio::steady_timer> w = t;
    auto wake = [w] {
      if (auto tp = w.lock()) WakeTimer(tp);
    };
    Registration r1 = owner_ctx.OnDone(wake);
    Registration r2 = caller_ctx.OnDone(wake);
    auto waited = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = std::get<0>(waited);
    {
      std::lock_guard lk(mu_);
      waiters_.remove(t);
    }
    // A cancelled wait sets ec and loops, which tests both contexts and the free places again.
    if (!ec && std::chrono::steady_clock::now() >= deadline) {
      // One last try: a place freed at the deadline still counts.
      if (TryAcquire()) co_return Error();
      co_return timeout_err;
    }
  }
}

}  // namespace qv::tunnel
