// The I/O runtime: N event loops (one per core by default), each its own
// io_context run by exactly one thread, plus the pools for blocking work
// (SQLite, bcrypt, file syncs) and for long outbound transfers (libcurl,
// libssh). I/O threads never block: coroutines hand blocking calls to a pool
// with `co_await Blocking(fn)` and resume on their own loop afterwards.
//
// Which objects belong to which loop:
// - A connection and everything built on it (its TLS, its HTTP parsing, its
//   WebSocket, a mux session over it and the session's streams, their timers
//   and deadlines) lives its whole life on the loop that accepted it: its
//   strands are made on that loop's executor and every completion runs on
//   that loop's thread, so none of it wakes another thread.
// - Listeners hand each accepted connection to the next loop in turn
//   (NextLoop), creating the socket directly on that loop.
// - Long-lived components (registries, managers) are shared by all loops:
//   their state is guarded by short locks or published as immutable values,
//   never tied to one loop.
// How a task reaches another loop:
// - post (or co_spawn) on that loop's executor or on a strand of it, once per
//   batch of work (a queue of frames, a close), never once per frame or read;
//   Asio objects are only touched from their own loop or strand.
// - When a connection's whole later life belongs to a session on another
//   loop, move the socket there once (MoveTCPStream in stream/tcp_stream.h:
//   the descriptor is released from one loop and assigned on the other)
//   instead of hopping for every read and write.
// - Blocking and BlockingTransfer post the work to their pool and resume the
//   caller on its own executor, hence its own loop.
//
// No pool thread waits for the pool. A function handed to Blocking or
// BlockingTransfer may block on its own work (a query, a hash, a transfer),
// but never on work that itself needs a pool: a future's get or wait, a
// condition variable, a semaphore or a lock whose holder is a coroutine or
// another pool job. Under a burst every pool thread would then be waiting
// for work queued behind itself, and the pool would be gone for good (32
// agent admissions at once did exactly that). So chains that mix loops and
// blocking calls are coroutines from end to end: each blocking step is its
// own `co_await Blocking(fn)`, and the waits between them (for a slot, a
// lock, another task's result) are awaits under the caller's context. The
// one synchronous bridge into a coroutine is SyncWait (sync_wait.h), for threads that no
// coroutine's progress depends on (main, a test, a thread of its own); in
// debug builds it aborts when called on a loop or a pool thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv {

class Runtime {
 public:
  using Executor = boost::asio::any_io_executor;

  // The environment variable QV_RUNTIME_LOOPS, when it holds a positive
  // number, sets the count whatever the caller asks (a whole program or
  // test suite then runs on that many loops); else loops, where loops <= 0
  // means one loop per core.
  explicit Runtime(int loops = 0);
  // Gives work in flight up to a second to finish (work that loops still post
  // to each other included), then stops every loop and joins its thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop count the default constructor would choose.
  static int DefaultLoopCount();

  int LoopCount() const { return static_cast<int>(loops_.size()); }
  // The loop of that index (taken modulo the count).
  boost::asio::io_context& Loop(int index);
  Executor LoopExecutor(int index) { return Loop(index).get_executor(); }
  // The loops in turn, for spreading new connections.
  Executor NextLoop();

  // The runtime and loop index of the calling thread; nullptr and -1 when the
  // thread runs no loop.
  static Runtime* Current();
  static int CurrentLoopIndex();
  // The loop of the calling thread, if it runs one.
  static std::optional<Executor> CurrentLoop();
  // The runtime whose loop runs ex (a loop executor or a strand of one) and
  // that loop's index; nullptr when ex belongs to no live runtime.
  static Runtime* Of(const Executor& ex, int* index = nullptr);

  // Loop 0, for code that needs one executor and does not care which.
  boost::asio::io_context& io() { return Loop(0); }
  Executor executor() { return LoopExecutor(0); }
  int threads() const { return LoopCount(); }
  // Stops every loop at once.
  void Stop();

 private:
  struct LoopState;
  void RunLoop(int index);
  // True when every loop is out of work and none ran anything while each
  // polled its queue twice more (until deadline).
  bool Quiescent(std::chrono::steady_clock::time_point deadline);

  std::vector<std::unique_ptr<LoopState>> loops_;
  std::atomic<unsigned> next_{0};
  // Shutdown bookkeeping: loops out of work, loops inside a poll, and a count
  // of polls that ran something.
  std::atomic<int> idle_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<bool> stopped_{false};
};

// The process-wide pool for short blocking work: SQLite, bcrypt, certificate
// look-ups, file syncs. Sized generously because its threads mostly wait on
// disks, not on the CPU.
boost::asio::thread_pool& BlockingPool();
// The bounded pool for long outbound transfers (libcurl, libssh, SMTP), kept
// apart so that many slow remote peers never delay the short blocking work
// above: at most kTransferPoolThreads run at once, later ones queue.
inline constexpr int kTransferPoolThreads = 16;
boost::asio::thread_pool& TransferPool();

// True on a pool thread while it runs a function handed over by Blocking or
// BlockingTransfer.
bool OnBlockingPool();

// Whether this thread may wait for a coroutine: it is neither an event loop
// (the coroutine may need that loop) nor a pool thread (its blocking steps
// may need that pool).
bool MayWaitForCoroutine();

namespace detail {
// Marks the calling pool thread as running pool work for its lifetime.
class PoolWork {
 public:
  PoolWork();
  ~PoolWork();
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;
};
// Debug builds: aborts with a message naming `what` when the calling thread
// runs an event loop or pool work (it must not wait for a coroutine).
void CheckMayWaitForCoroutine(const char* what);

template <class R>
struct BlockingSig {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSig<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

namespace detail {
// What BlockingOn does whatever the function: runs job(state) on pool and
// resumes the awaiting coroutine on its own executor (its own loop) once the
// job has returned. Out of line, so that the executor and completion
// machinery is made once rather than once for every function handed over.
boost::asio::awaitable<void> RunOnPool(boost::asio::thread_pool& pool, void (*job)(void*) noexcept,
                                       void* state);
}  // namespace detail

// Runs fn() on pool and resumes the awaiting coroutine on its own executor
// (its own loop) with fn's result. Exceptions thrown by fn are rethrown in the
// coroutine (they are programming errors; expected failures are values).
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> BlockingOn(boost::asio::thread_pool& pool, F fn) {
  // The function and its result live in this coroutine's frame: the job's
  // completion owns the suspended coroutine, so the frame outlives the job.
  struct state {
    std::optional<F> fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr ep;
  };
  state st{std::move(fn), {}, nullptr};
  co_await detail::RunOnPool(
      pool,
      [](void* p) noexcept {
        auto& s = *static_cast<state*>(p);
        try {
          detail::PoolWork marked;
          if constexpr (std::is_void_v<R>) {
            (*s.fn)();
          } else {
            s.out.emplace((*s.fn)());
          }
        } catch (...) {
          s.ep = std::current_exception();
        }
        // What fn holds is let go on the pool, where its work ran.
        s.fn.reset();
      },
      &st);
  if (st.ep) {
    std::rethrow_exception(st.ep);
  }
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*st.out);
  }
}

// Short blocking work on BlockingPool().
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> Blocking(F fn) {
  return BlockingOn(BlockingPool(), std::move(fn));
}

// A long outbound transfer (an HTTP call through libcurl, an SSH session) on
// TransferPool().
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> BlockingTransfer(F fn) {
  return BlockingOn(TransferPool(), std::move(fn));
}

}  // namespace qv
