// The waiting primitives of the process, each once: an async mutex and its
// guard, a wait group, a gate (stop new work, wait for running work) and a
// counting semaphore, each awaitable by coroutines and (where a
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
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv {

namespace detail {
struct Parked;  // one waiter's parked timer (sync.cpp)
}

class AsyncMutex;

// Holds an AsyncMutex and unlocks it when it goes, on every path out of the
// scope (an exception too). Empty when default-made, moved from, unlocked
// early, or handed back by a TryScoped that found the mutex held.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { Unlock(); }

  explicit operator bool() const { return m_ != nullptr; }
  // Unlocks now; the guard is empty afterwards.
  void Unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* m) : m_(m) {}
  AsyncMutex* m_ = nullptr;
};

// A mutex whose lock is awaited. Not recursive; unlock may run on any thread.
// Prefer the guard forms (Scoped, TryScoped) to Lock and Unlock by hand.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  boost::asio::awaitable<void> Lock();
  bool TryLock();
  void Unlock();
  // The lock, held by the guard that comes back.
  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> Scoped();
  // A guard holding the lock when it was free, else an empty one.
  [[nodiscard]] AsyncMutexGuard TryScoped();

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

// Stops new work and waits for running work, for one owner: each task (or
// call) enters through TryEnter and holds the gate until its holder goes;
// Close refuses every later entry and then waits for the holders still
// out. Once closed, a gate stays closed (a Close whose wait ran out leaves
// it closed; a later Close waits again).
class Gate {
 public:
  // One entry: the gate counts it until the holder goes or is released.
  class [[nodiscard]] Holder {
   public:
    Holder() = default;
    Holder(Holder&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Holder& operator=(Holder&& o) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Release(); }

    // False when the gate was closed: the work must not start.
    explicit operator bool() const { return g_ != nullptr; }
    void Release();

   private:
    friend class Gate;
    explicit Holder(Gate* g) : g_(g) {}
    Gate* g_ = nullptr;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // An entry, or an empty holder once the gate is closed.
  Holder TryEnter();
  // An entry whether or not the gate is closed: for work that running work
  // starts and that the close must still wait for (records written on the
  // way out). A Close still waiting counts it; one that has returned does
  // not, so only work inside the gate (or before its close) may use it.
  Holder Hold();
  // Refuses new entries, then waits for the held ones: empty once none is
  // held, ctx.Err() when ctx ends first.
  [[nodiscard]] boost::asio::awaitable<Error> Close(Context ctx);
  // The same for threads outside the runtime (never a loop's, nor a
  // blocking pool thread waiting for work of that pool).
  [[nodiscard]] Error CloseBlocking(const Context& ctx = Context());
  // Refuses new entries without waiting (a Close or CloseBlocking waits
  // later); true for the one call that closed the gate, so that an owner's
  // stop steps run once.
  bool Shut();
  // Waits, without closing, until no entry is held (a moment when the
  // owner's work has all ended); ctx.Err() when ctx ends first. From a
  // thread outside the runtime, as CloseBlocking.
  [[nodiscard]] Error WaitIdleBlocking(const Context& ctx = Context());
  bool Closed() const;
  int64_t Held() const { return held_.Count(); }

 private:
  mutable std::mutex mu_;  // closed_, and entries against it
  bool closed_ = false;
  WaitGroup held_;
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
