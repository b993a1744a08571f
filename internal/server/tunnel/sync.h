// Small waiting primitives of the package for coroutines: an async mutex (the
// session's write lock is held across a write), a wait group that can be
// awaited or waited on from a plain thread, and a counting set of connection
// slots with a bounded wait. Waiters park on steady timers that the waker
// cancels on the timer's own executor, so a wait never blocks a thread and
// stays cancellable through qv::Await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::tunnel {

// Wakes one parked timer on its own executor.
void WakeTimer(const std::shared_ptr<boost::asio::steady_timer>& t);

// A mutex whose lock is awaited. Not recursive; unlock may run on any thread.
class AsyncMutex {
 public:
  boost::asio::awaitable<void> Lock();
  bool TryLock();
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  // Waiters in arrival order; the front one is woken by Unlock and then owns
  // the lock (ownership passes without a gap). A list, not a deque: every
  // session and tunnel holds one of these, and an empty deque already holds
  // a 512-byte block and its map while a list holds nothing.
  std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> granted_;
};

// Counts running work; Wait returns when the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int64_t Count() const;
  // Empty once the count is zero; ctx.Err() when ctx ends first.
  boost::asio::awaitable<Error> Wait(const Context& ctx);
  // The same for threads outside the runtime.
  Error WaitBlocking(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// A fixed number of places.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool TryAcquire();
  // Waits for a place: ok when taken; `closed` when owner_ctx ends; the
  // caller's error when caller_ctx ends; `timeout_err` after `limit`.
  boost::asio::awaitable<Error> Acquire(const Context& owner_ctx, const Error& closed,
                                        const Context& caller_ctx, std::chrono::nanoseconds limit,
                                        const Error& timeout_err);
  void Release();
  int Free() const;

 private:
  mutable std::mutex mu_;
  int free_;
  // A list for the same reason as the mutex's: empty most of its life.
  std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace qv::tunnel
