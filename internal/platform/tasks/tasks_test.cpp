#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/context/deadline_queue.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/serial.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/platform/tasks/task_group.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(TasksTest, BlockingRunsOffTheIoThreadAndResumesWithTheResult) {
  Runtime rt(1);
  std::thread::id io_thread, work_thread, after_thread;
  auto fut = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<int> {
        io_thread = std::this_thread::get_id();
        int v = co_await Blocking([&] {
          work_thread = std::this_thread::get_id();
          return 41;
        });
        after_thread = std::this_thread::get_id();
        co_await Blocking([] {});
        co_return v + 1;
      },
      asio::use_future);
  EXPECT_EQ(fut.get(), 42);
  EXPECT_NE(io_thread, work_thread);
  EXPECT_EQ(io_thread, after_thread);
}

TEST(TasksTest, BlockingRethrowsInTheCoroutine) {
  Runtime rt(1);
  auto fut = asio::co_spawn(
      rt.io(),
      []() -> asio::awaitable<int> {
        co_return co_await Blocking([]() -> int { throw std::runtime_error("boom"); });
      },
      asio::use_future);
  EXPECT_THROW(fut.get(), std::runtime_error);
}

asio::awaitable<int> OneOnThePool() {
  auto op = Blocking([] { return 1; });
  co_return co_await std::move(op);
}

TEST(TasksTest, SyncWaitBridgesAPlainThreadIntoACoroutine) {
  Runtime rt(1);
  EXPECT_FALSE(OnBlockingPool());
  EXPECT_EQ(SyncWait(rt.executor(), OneOnThePool()), 1);
  bool marked = SyncWait(rt.executor(), []() -> asio::awaitable<bool> {
    co_return co_await Blocking([] { return OnBlockingPool(); });
  }());
  EXPECT_TRUE(marked);
}

#ifndef NDEBUG
// A pool thread that waits for a coroutine whose blocking step needs the
// same pool is the deadlock of a burst; debug builds stop at the first one,
// and at a loop that would wait for itself.
TEST(TasksDeathTest, PoolOrLoopThreadWaitingForACoroutineAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        auto ex = rt.executor();
        SyncWait(ex, [ex]() -> asio::awaitable<int> {
          co_return co_await Blocking([ex] { return SyncWait(ex, OneOnThePool()); });
        }());
      },
      "SyncWait refused: a pool thread would wait for a coroutine");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        auto ex = rt.executor();
        asio::co_spawn(ex, [ex]() -> asio::awaitable<void> {
          (void)SyncWait(ex, OneOnThePool());
          co_return;
        }, asio::use_future).get();
      },
      "SyncWait refused: an event loop would wait");
}
#endif

TEST(TasksTest, GroupShutdownWaitsForTasksThatObserveCancel) {
  Runtime rt(2);
  TaskGroup g(rt.executor());
  std::atomic<int> started{0}, ended{0};
  std::promise<void> all_started;
  for (int i = 0; i < 20; ++i) {
    g.Spawn([&](Context ctx) -> asio::awaitable<void> {
      if (++started == 20) all_started.set_value();
      co_await Sleep(ctx, 1h);
      co_await Sleep(Context(), 5ms);  // clean-up after cancel still finishes
      ++ended;
    });
  }
  EXPECT_EQ(g.Running(), 20u);
  // Every task waits in its sleep before the group is cancelled.
  all_started.get_future().wait();
  EXPECT_EQ(ended, 0);
  g.Cancel();
  EXPECT_TRUE(g.WaitFor(60s));
  EXPECT_EQ(ended, 20);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TasksTest, GroupWaitGivesUpAtItsLimit) {
  Runtime rt(2);
  TaskGroup g(rt.executor());
  // The task ends only when the test says so: a timer that never expires,
  // cancelled from outside once the waits under test have given up.
  std::promise<std::shared_ptr<asio::steady_timer>> gate_p;
  auto gate_f = gate_p.get_future();
  g.Spawn([&](Context) -> asio::awaitable<void> {
    auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    gate_p.set_value(gate);
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto gate = gate_f.get();
  auto [limit, cancel] = WithTimeout(Context(), 50ms);
  Error e = asio::co_spawn(rt.io(), g.Wait(limit), asio::use_future).get();
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_FALSE(g.WaitFor(10ms));
  asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  auto [limit2, cancel2] = WithTimeout(Context(), 60s);
  EXPECT_FALSE(asio::co_spawn(rt.io(), g.Wait(limit2), asio::use_future).get());
}

TEST(RuntimeTest, EachLoopRunsOnItsOwnThreadAndIsFoundFromItsExecutors) {
  Runtime rt(3);
  // 3, unless QV_RUNTIME_LOOPS sets another count for the whole run.
  const int n = rt.LoopCount();
  int want = 3;
  if (const char* e = std::getenv("QV_RUNTIME_LOOPS"); e && std::atoi(e) > 0) want = std::atoi(e);
  ASSERT_EQ(n, want);
  EXPECT_EQ(Runtime::Current(), nullptr);
  EXPECT_EQ(Runtime::CurrentLoopIndex(), -1);
  EXPECT_FALSE(Runtime::CurrentLoop().has_value());
  std::set<std::thread::id> threads;
  for (int i = 0; i < n; ++i) {
    std::promise<std::tuple<std::thread::id, Runtime*, int, bool>> p;
    asio::post(rt.LoopExecutor(i), [&] {
      auto cur = Runtime::CurrentLoop();
      int idx = -1;
      bool same = cur && Runtime::Of(*cur, &idx) == &rt && idx == Runtime::CurrentLoopIndex();
      p.set_value({std::this_thread::get_id(), Runtime::Current(), Runtime::CurrentLoopIndex(), same});
    });
    auto [id, cur, idx, same] = p.get_future().get();
    threads.insert(id);
    EXPECT_EQ(cur, &rt);
    EXPECT_EQ(idx, i);
    EXPECT_TRUE(same);
    int of = -1;
    EXPECT_EQ(Runtime::Of(asio::make_strand(rt.LoopExecutor(i)), &of), &rt);
    EXPECT_EQ(of, i);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(&rt.Loop(n + 1), &rt.Loop(1));

  // NextLoop visits every loop in turn.
  std::multiset<int> seen, every;
  for (int i = 0; i < 2 * n; ++i) {
    int idx = -1;
    EXPECT_EQ(Runtime::Of(rt.NextLoop(), &idx), &rt);
    seen.insert(idx);
    every.insert(i % n);
  }
  EXPECT_EQ(seen, every);

  asio::io_context foreign;
  int idx = 7;
  EXPECT_EQ(Runtime::Of(foreign.get_executor(), &idx), nullptr);
  EXPECT_EQ(idx, -1);
}

TEST(RuntimeTest, DefaultLoopCountComesFromTheSettingOrTheCores) {
  const char* old = std::getenv("QV_RUNTIME_LOOPS");
  std::string saved = old ? old : "";
  setenv("QV_RUNTIME_LOOPS", "3", 1);
  EXPECT_EQ(Runtime::DefaultLoopCount(), 3);
  {
    Runtime rt;
    EXPECT_EQ(rt.LoopCount(), 3);
  }
  {
    // The setting also wins over a count the caller asks for.
    Runtime rt(5);
    EXPECT_EQ(rt.LoopCount(), 3);
  }
  setenv("QV_RUNTIME_LOOPS", "zero", 1);
  {
    Runtime rt(5);
    EXPECT_EQ(rt.LoopCount(), 5);
  }
  EXPECT_EQ(Runtime::DefaultLoopCount(),
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  if (old) {
    setenv("QV_RUNTIME_LOOPS", saved.c_str(), 1);
  } else {
    unsetenv("QV_RUNTIME_LOOPS");
  }
}

TEST(RuntimeTest, BlockingAndTransfersResumeOnTheCallersLoop) {
  Runtime rt(3);
  auto fut = asio::co_spawn(
      asio::make_strand(rt.LoopExecutor(2)),
      []() -> asio::awaitable<std::vector<int>> {
        std::vector<int> loops{Runtime::CurrentLoopIndex()};
        int off = co_await Blocking([] { return Runtime::CurrentLoopIndex(); });
        loops.push_back(off);
        loops.push_back(Runtime::CurrentLoopIndex());
        co_await BlockingTransfer([] {});
        loops.push_back(Runtime::CurrentLoopIndex());
        co_return loops;
      },
      asio::use_future);
  const int two = 2 % rt.LoopCount();  // loop 2, or 0 when the whole run has one loop
  EXPECT_EQ(fut.get(), (std::vector<int>{two, -1, two, two}));
}

TEST(RuntimeTest, BusyTransfersDoNotHoldUpBlockingWork) {
  Runtime rt(2);
  // Fill every transfer thread, and queue one more transfer behind them.
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::atomic<int> transfers_done{0};
  std::vector<std::future<void>> transfers;
  for (int i = 0; i < kTransferPoolThreads + 1; ++i) {
    transfers.push_back(asio::co_spawn(
        rt.LoopExecutor(i),
        [&]() -> asio::awaitable<void> {
          co_await BlockingTransfer([&release] { release.wait(); });
          ++transfers_done;
        },
        asio::use_future));
  }
  // Short blocking work still runs while every transfer waits.
  auto quick = asio::co_spawn(
      rt.LoopExecutor(0), []() -> asio::awaitable<int> { co_return co_await Blocking([] { return 7; }); },
      asio::use_future);
  ASSERT_EQ(quick.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  EXPECT_EQ(transfers_done, 0);
  release_p.set_value();
  for (auto& f : transfers) f.get();
  EXPECT_EQ(transfers_done, kTransferPoolThreads + 1);
}

// A peer on loopback that takes connections and says nothing until it is
// released; from then on it closes what it holds and what still comes.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 256), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = a;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        // The request is read, so that a close later ends the answer (a
        // close with unread bytes would reset the connection instead).
        char req[64];
        (void)!::recv(c, req, sizeof req, 0);
        std::lock_guard lk(mu_);
        if (released_) {
          ::close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~SilentPeer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    for (int c : held_) ::close(c);
    held_.clear();
  }
  // A blocking outbound call as a client library makes it: connect, send a
  // request, wait for the answer. Returns the bytes of the answer (0 at its
  // end), or -1.
  ssize_t Call() const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addr_;
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      return -1;
    }
    (void)!::send(c, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(RuntimeTest, HundredHangingTransfersLeaveBlockingWorkAndTheLoopsFree) {
  Runtime rt(2);
  SilentPeer peer;
  std::atomic<int> hanging{0}, most_at_once{0}, done{0};
  std::vector<std::future<ssize_t>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(asio::co_spawn(
        rt.LoopExecutor(i),
        [&]() -> asio::awaitable<ssize_t> {
          ssize_t n = co_await BlockingTransfer([&] {
            int now = ++hanging;
            for (int m = most_at_once.load(); now > m && !most_at_once.compare_exchange_weak(m, now);) {
            }
            ssize_t got = peer.Call();
            --hanging;
            return got;
          });
          ++done;
          co_return n;
        },
        asio::use_future));
  }
  // The transfer threads all wait on the silent peer (a generous bound: the
  // machine may be busy)...
  for (int i = 0; i < 60000 && hanging.load() < kTransferPoolThreads; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(hanging.load(), kTransferPoolThreads);
  // ...while short blocking work and the loops' own timers still run.
  auto quick = asio::co_spawn(
      rt.LoopExecutor(1),
      []() -> asio::awaitable<int> {
        int v = co_await Blocking([] { return 7; });
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return v;
      },
      asio::use_future);
  ASSERT_EQ(quick.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  EXPECT_EQ(done.load(), 0);
  // Released, every call ends (the peer closes: end of the answer), the
  // queued ones after the first ones, never more than the pool at once.
  peer.Release();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(c.get(), 0);
  }
  EXPECT_EQ(done.load(), 100);
  EXPECT_LE(most_at_once.load(), kTransferPoolThreads);
}

TEST(RuntimeTest, DestructionLetsLoopsFinishWorkTheyPostToEachOther) {
  std::atomic<int> hops{0};
  std::function<void(int)> hop;  // outlives the runtime
  {
    Runtime rt(3);
    // A chain of posts that crosses loops many times, still running when the
    // runtime goes out of scope.
    hop = [&](int left) {
      ++hops;
      if (left == 0) return;
      asio::post(rt.LoopExecutor(left), [&hop, left] { hop(left - 1); });
    };
    asio::post(rt.LoopExecutor(0), [&] { hop(300); });
    // Wait until the chain runs, so the destructor sees it in flight.
    while (hops.load() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(hops, 301);
}

// Runs fn on loop i and waits for it.
template <class F>
auto OnLoop(Runtime& rt, int i, F fn) {
  std::promise<decltype(fn())> p;
  asio::post(rt.LoopExecutor(i), [&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return p.get_future().get();
}

// The deadlines waiting on loop i, and whether its timer is set for them
// (asked on the loop, so that what it was posted before has run).
std::size_t Waiting(Runtime& rt, int i) {
  return OnLoop(rt, i, [] { return detail::ThreadDeadlineStats().waiting; });
}
bool TimerSet(Runtime& rt, int i) {
  return OnLoop(rt, i, [] { return detail::ThreadDeadlineStats().timer_set; });
}

TEST(RuntimeTest, DeadlinesFireOnTheLoopThatSetThem) {
  Runtime rt(3);
  const int n = rt.LoopCount();
  struct Seen {
    std::atomic<int> loop{-2};
    std::atomic<bool> fired{false};
    std::thread::id thread;
    std::thread::id want;
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<Context> keep;
  std::vector<Registration> regs;
  for (int k = 0; k < n; ++k) {
    seen.push_back(std::make_unique<Seen>());
    Seen* s = seen.back().get();
    // Deadlines of two lengths on each loop, the later one armed first.
    // Counted in the same handler: nothing can fire on this loop meanwhile.
    auto [ctxs, stats] = OnLoop(rt, k, [&, s] {
      s->want = std::this_thread::get_id();
      auto later = WithTimeout(Context(), 60ms).first;
      auto sooner = WithTimeout(Context(), 20ms).first;
      auto st = detail::ThreadDeadlineStats();
      // Registered in the same handler too: on a loaded machine the test
      // thread could come back after the 20 ms, and a callback registered on
      // an ended context runs at once on the registering thread.
      regs.push_back(sooner.OnDone([s] {
        s->thread = std::this_thread::get_id();
        s->loop = Runtime::CurrentLoopIndex();
        s->fired = true;
      }));
      return std::pair(std::pair(later, sooner), st);
    });
    EXPECT_EQ(stats.waiting, 2u);
    EXPECT_TRUE(stats.timer_set);
    keep.push_back(ctxs.first);
    keep.push_back(ctxs.second);
  }
  // Made off the loops: the shared deadline thread ends it.
  auto [off, off_cancel] = WithTimeout(Context(), 20ms);
  std::atomic<int> off_loop{-2};
  Registration off_reg = off.OnDone([&] { off_loop = Runtime::CurrentLoopIndex(); });
  for (int i = 0; i < 1000; ++i) {
    bool all = off_loop != -2;
    for (auto& s : seen) all = all && s->fired;
    if (all) break;
    std::this_thread::sleep_for(5ms);
  }
  for (int k = 0; k < n; ++k) {
    ASSERT_TRUE(seen[k]->fired) << "loop " << k;
    EXPECT_EQ(seen[k]->loop, k);
    EXPECT_EQ(seen[k]->thread, seen[k]->want);
  }
  EXPECT_EQ(off_loop, -1);
  // Every deadline ends in the end, the later ones too, and nothing waits.
  for (auto& c : keep) {
    for (int i = 0; i < 1000 && !c.Done(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  }
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(Waiting(rt, k), 0u);
    EXPECT_FALSE(TimerSet(rt, k));
  }
}

TEST(RuntimeTest, CancelledOrDroppedDeadlinesLeaveNoTimerBehind) {
  Runtime rt(2);
  const int last = rt.LoopCount() - 1;
  // Cancelled on its own loop.
  auto [a, cancel_a] = OnLoop(rt, last, [] { return WithTimeout(Context(), 1h); });
  EXPECT_EQ(Waiting(rt, last), 1u);
  EXPECT_TRUE(TimerSet(rt, last));
  OnLoop(rt, last, [&, c = cancel_a] { c(); });
  EXPECT_TRUE(Is(a.Err(), ErrCanceled));
  EXPECT_EQ(Waiting(rt, last), 0u);
  EXPECT_FALSE(TimerSet(rt, last));
  // Cancelled from another thread (this one): the loop stops its timer.
  auto [b, cancel_b] = OnLoop(rt, last, [] { return WithTimeout(Context(), 1h); });
  auto [b2, cancel_b2] = OnLoop(rt, last, [] { return WithTimeout(Context(), 2h); });
  cancel_b();
  EXPECT_EQ(Waiting(rt, last), 1u);
  cancel_b2();
  EXPECT_EQ(Waiting(rt, last), 0u);
  EXPECT_FALSE(TimerSet(rt, last));
  // A parent cancelled elsewhere ends the child whose deadline waits here.
  auto [parent, cancel_parent] = WithCancel(Context());
  auto child = OnLoop(rt, last, [p = parent] { return WithTimeout(p, 1h).first; });
  EXPECT_EQ(Waiting(rt, last), 1u);
  cancel_parent();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(Waiting(rt, last), 0u);
  // Dropped without a cancel: its entry goes with it.
  OnLoop(rt, last, [] {
    auto dropped = WithTimeout(Context(), 1h);
    (void)dropped;
  });
  EXPECT_EQ(Waiting(rt, last), 0u);
  EXPECT_FALSE(TimerSet(rt, last));
}

TEST(RuntimeTest, DeadlinesOutliveTheirLoop) {
  Context ctx;
  {
    Runtime rt(1);
    std::size_t waiting = 0;
    ctx = OnLoop(rt, 0, [&] {
      auto c = WithTimeout(Context(), 300ms).first;
      waiting = detail::ThreadDeadlineStats().waiting;
      return c;
    });
    EXPECT_EQ(waiting, 1u);
  }
  // The runtime is gone; the shared deadline thread ends the context.
  for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

// A loop is its own serial executor: work dispatched from its thread runs at
// once, and RunningIn tells its thread from others. Executors that more than
// one thread may run get a strand that keeps their handlers apart.
TEST(TasksTest, SerialExecutorIsTheLoopItselfAndAStrandElsewhere) {
  Runtime rt(2);
  auto loop = rt.LoopExecutor(1);
  auto serial = SerialExecutor(loop);
  EXPECT_TRUE(serial == loop);
  EXPECT_FALSE(RunningIn(serial));  // the test's own thread runs no loop
  auto on_loop = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
        bool inline_ran = false;
        asio::dispatch(serial, [&] { inline_ran = true; });
        co_return std::tuple{RunningIn(serial), RunningIn(SerialExecutor(rt.LoopExecutor(0))),
                             inline_ran};
      },
      asio::use_future);
  auto [here, other_loop, inline_ran] = on_loop.get();
  EXPECT_TRUE(here);
  // QV_RUNTIME_LOOPS=1 folds both indexes onto one loop.
  if (rt.LoopCount() > 1) {
    EXPECT_FALSE(other_loop);
  }
  EXPECT_TRUE(inline_ran);

  // A strand stays itself; a pool executor becomes a strand.
  auto strand = asio::make_strand(loop);
  EXPECT_TRUE(SerialExecutor(strand) == asio::any_io_executor(strand));
  asio::thread_pool pool(4);
  auto pooled = SerialExecutor(pool.get_executor());
  ASSERT_NE(pooled.target<asio::strand<asio::any_io_executor>>(), nullptr);
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(pooled, [&] {
      if (inside.fetch_add(1) != 0) ++overlaps;
      EXPECT_TRUE(RunningIn(pooled));
      std::this_thread::yield();
      inside.fetch_sub(1);
      ++ran;
    });
  }
  pool.join();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(RunningIn(pooled));
}

TEST(TasksTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c;
  Time t0 = c.Now();
  EXPECT_EQ(c.Now(), t0);
  c.Advance(1500ms);
  EXPECT_EQ(c.Now() - t0, 1500ms);
  EXPECT_GT(SystemClock().Now().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace qv
