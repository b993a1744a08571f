// The waiting primitives of the process, each once: an async mutex, a wait
// group and a counting semaphore, each awaitable by coroutines and (where a
// plain thread needs it) waitable from a thread outside the runtime. They
// share the one wake-up idiom of wake.h (a parked timer that the waker
// cancels on its own executor). Waiter lists are std::list: every session
// and tunnel holds some of these, and an empty list holds nothing (an empty
// deque holds a 512-byte block). Light to include: no Asio timer here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv {

namespace detail {
struct Parked;  // one waiter's parked timer (sync.cpp)
}

// A mutex whose lock is awaited. Not recursive; unlock may run on any thread.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  boost::asio::awaitable<void> Lock();
  bool TryLock();
  void Unlock();

 private:
  using Waiters = std::list<std::shared_ptr<detail::Parked>>;
  // One of a few process-wide locks, held only for a few instructions and
  // never across a wait: a lock in every long-lived owner (one per agent
  // session) would cost 40 bytes each.
  std::mutex& mu() const;

  bool locked_ = false;
  // Waiters in arrival order, made at the first wait and dropped when the
  // last one is served; the front one is woken by Unlock and then owns the
  // lock (ownership passes without a gap).
  std::unique_ptr<Waiters> waiters_;
};

// Counts running work; a wait returns when the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int64_t Count() const;
  // Empty once the count is zero; ctx.Err() when ctx ends first.
  boost::asio::awaitable<Error> Wait(Context ctx);
  // The same for threads outside the runtime (never a loop's or a blocking
  // pool thread waiting for work of that pool).
  Error WaitBlocking(const Context& ctx = Context());

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  std::vector<std::shared_ptr<detail::Parked>> waiters_;
};

// A counting semaphore: n places, handed to waiters in arrival order.
class Semaphore {
 public:
  explicit Semaphore(int n) : free_(n) {}
  bool TryAcquire();
  // Empty once a place is held; ctx.Err() when ctx ends first.
  boost::asio::awaitable<Error> Acquire(Context ctx);
  // Waits for a place: empty when taken; `closed` when owner_ctx ends; the
  // caller's error when caller_ctx ends; `timeout_err` after `limit` (a
  // place freed at the deadline still counts).
  boost::asio::awaitable<Error> Acquire(Context owner_ctx, Error closed, Context caller_ctx,
                                        std::chrono::nanoseconds limit, Error timeout_err);
  // The same for threads outside the runtime.
  Error AcquireBlocking(const Context& ctx = Context());
  void Release();
  int Free() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // blocking waiters
  int free_;
  std::list<std::shared_ptr<detail::Parked>> waiters_;
};

}  // namespace qv
