#include "internal/platform/tasks/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/platform/tasks/runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(WaitGroupTest, AwaitedAndBlockingWaitsEndWhenTheCountReachesZero) {
  Runtime rt(2);
  WaitGroup wg;
  wg.Add(2);
  Context background;
  auto awaited = asio::co_spawn(rt.LoopExecutor(0), wg.Wait(background), asio::use_future);
  auto blocking = std::async(std::launch::async, [&] { return wg.WaitBlocking(); });
  EXPECT_EQ(awaited.wait_for(50ms), std::future_status::timeout);
  wg.Done();
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_EQ(blocking.wait_for(50ms), std::future_status::timeout);
  wg.Done();
  EXPECT_FALSE(awaited.get());
  EXPECT_FALSE(blocking.get());
}

TEST(WaitGroupTest, AWaitEndsWithItsContext) {
  Runtime rt(1);
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithCancel(Context());
  auto awaited = asio::co_spawn(rt.executor(), wg.Wait(ctx), asio::use_future);
  auto blocking = std::async(std::launch::async, [&, c = ctx] { return wg.WaitBlocking(c); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(Is(awaited.get(), ErrCanceled));
  EXPECT_TRUE(Is(blocking.get(), ErrCanceled));
  wg.Done();
}

TEST(SemaphoreTest, PlacesGoToWaitersInArrivalOrder) {
  Runtime rt(1);
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    Context background;
    Error e = co_await sem.Acquire(background);
    EXPECT_FALSE(e);
    order.push_back(id);
    co_await Sleep(5ms);
    sem.Release();
  };
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 4; ++i) {
    // One loop runs them in the order they were spawned, each up to its wait.
    fs.push_back(asio::co_spawn(rt.executor(), waiter(i), asio::use_future));
  }
  sem.Release();
  for (auto& f : fs) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.Free(), 1);
}

TEST(SemaphoreTest, AWaitEndsWithTheOwnerTheCallerOrTheLimit) {
  Runtime rt(1);
  const Error closed = Error::New("closed");
  const Error too_long = Error::New("too long");
  struct Case {
    const char* name;
    bool end_owner, end_caller;
    std::chrono::nanoseconds limit;
    Error want;
  };
  const Case cases[] = {
      {"owner ends", true, false, 10s, closed},
      {"caller ends", false, true, 10s, ErrCanceled},
      {"limit passes", false, false, 30ms, too_long},
  };
  for (const Case& c : cases) {
    Semaphore sem(0);
    auto [owner, end_owner] = WithCancel(Context());
    auto [caller, end_caller] = WithCancel(Context());
    auto f = asio::co_spawn(rt.executor(), sem.Acquire(owner, closed, caller, c.limit, too_long),
                            asio::use_future);
    std::this_thread::sleep_for(20ms);
    if (c.end_owner) end_owner();
    if (c.end_caller) end_caller();
    Error got = f.get();
    EXPECT_TRUE(Is(got, c.want)) << c.name << ": " << got;
    // The waiter left: a later place is free, not handed to it.
    sem.Release();
    EXPECT_EQ(sem.Free(), 1) << c.name;
  }
}

TEST(SemaphoreTest, ABlockingAcquireTakesAReleasedPlaceOrEndsWithItsContext) {
  Semaphore sem(0);
  auto got = std::async(std::launch::async, [&] { return sem.AcquireBlocking(); });
  EXPECT_EQ(got.wait_for(30ms), std::future_status::timeout);
  sem.Release();
  EXPECT_FALSE(got.get());
  EXPECT_EQ(sem.Free(), 0);
  auto [ctx, cancel] = WithCancel(Context());
  auto ended = std::async(std::launch::async, [&, c = ctx] { return sem.AcquireBlocking(c); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(Is(ended.get(), ErrCanceled));
}

TEST(AsyncMutexTest, TheLockPassesToWaitersOneAtATime) {
  Runtime rt(2);
  AsyncMutex mu;
  int inside = 0, most = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      co_await mu.Lock();
      most = std::max(most, ++inside);
      co_await Sleep(1ms);
      --inside;
      mu.Unlock();
    }
  };
  auto a = asio::co_spawn(rt.LoopExecutor(0), worker(), asio::use_future);
  auto b = asio::co_spawn(rt.LoopExecutor(1), worker(), asio::use_future);
  a.get();
  b.get();
  EXPECT_EQ(most, 1);
}

// The guard unlocks on every way out of its scope: the end of the scope, an
// early Unlock, a move into another guard, and an exception thrown while it
// is held; a TryScoped on a held mutex gives an empty guard.
TEST(AsyncMutexTest, TheGuardUnlocksOnEveryPathOut) {
  Runtime rt(1);
  AsyncMutex mu;
  auto run = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> free_after;
    {
      AsyncMutexGuard g = co_await mu.Scoped();
      EXPECT_TRUE(g);
      EXPECT_FALSE(mu.TryScoped()) << "a held mutex gives an empty guard";
    }
    free_after.push_back(mu.TryLock());
    mu.Unlock();
    {
      AsyncMutexGuard g = co_await mu.Scoped();
      g.Unlock();
      EXPECT_FALSE(g);
      free_after.push_back(mu.TryLock());
      mu.Unlock();
    }
    {
      AsyncMutexGuard outer;
      {
        AsyncMutexGuard inner = mu.TryScoped();
        EXPECT_TRUE(inner);
        outer = std::move(inner);
      }
      free_after.push_back(!mu.TryLock());  // still held by outer
    }
    free_after.push_back(mu.TryLock());
    mu.Unlock();
    try {
      AsyncMutexGuard g = co_await mu.Scoped();
      throw std::runtime_error("thrown while held");
    } catch (const std::runtime_error&) {
    }
    free_after.push_back(mu.TryLock());
    mu.Unlock();
    co_return free_after;
  };
  auto got = asio::co_spawn(rt.LoopExecutor(0), run(), asio::use_future).get();
  EXPECT_EQ(got, std::vector<bool>({true, true, true, true, true}));
}

// A gate lets work in until it is closed; Close refuses every later entry at
// once, then waits for the holders still out (awaited and from a thread),
// and a wait whose context ends first says so and leaves the gate closed.
TEST(GateTest, CloseRefusesNewEntriesThenWaitsForTheHeldOnes) {
  Runtime rt(2);
  Gate gate;
  Gate::Holder a = gate.TryEnter();
  Gate::Holder b = gate.TryEnter();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.Held(), 2);

  auto [short_ctx, cancel] = WithTimeout(Context(), 30ms);
  auto timed_out =
      asio::co_spawn(rt.LoopExecutor(0), gate.Close(short_ctx), asio::use_future).get();
  cancel();
  EXPECT_TRUE(timed_out) << "the holders are still out";
  EXPECT_TRUE(gate.Closed());
  EXPECT_FALSE(gate.TryEnter()) << "a closed gate lets nothing in";

  auto awaited = asio::co_spawn(rt.LoopExecutor(1), gate.Close(Context()), asio::use_future);
  auto blocking = std::async(std::launch::async, [&] { return gate.CloseBlocking(); });
  EXPECT_EQ(awaited.wait_for(50ms), std::future_status::timeout);
  a.Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(gate.Held(), 1);
  EXPECT_EQ(blocking.wait_for(50ms), std::future_status::timeout);
  {
    Gate::Holder moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(gate.Held(), 1) << "a move hands the entry over";
  }
  EXPECT_FALSE(awaited.get());
  EXPECT_FALSE(blocking.get());
  EXPECT_EQ(gate.Held(), 0);
}

// Entries racing a Close from other threads: every entry that got in was
// waited for (none still counted when Close returns), and none got in after.
TEST(GateTest, NoEntryRacingACloseOutlivesIt) {
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    std::atomic<int> running{0}, after_close{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          Gate::Holder h = gate.TryEnter();
          if (!h) break;
          if (closed.load()) after_close.fetch_add(1);
          running.fetch_add(1);
          std::this_thread::yield();
          running.fetch_sub(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    EXPECT_FALSE(gate.CloseBlocking());
    closed.store(true);
    EXPECT_EQ(running.load(), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(after_close.load(), 0);
  }
}

// Shut answers true once, for the call that closed the gate; Hold enters a
// closed gate, and a close still waiting waits for that entry too. An idle
// wait waits for the entries without closing.
TEST(GateTest, ShutTellsTheClosingCallAndHoldEntersAClosedGate) {
  Gate gate;
  {
    Gate::Holder in = gate.TryEnter();
    auto [short_ctx, cancel] = WithTimeout(Context(), 20ms);
    EXPECT_TRUE(gate.WaitIdleBlocking(short_ctx));
    cancel();
    auto idle = std::async(std::launch::async, [&] { return gate.WaitIdleBlocking(); });
    EXPECT_EQ(idle.wait_for(30ms), std::future_status::timeout);
    in.Release();
    EXPECT_FALSE(idle.get());
    EXPECT_FALSE(gate.Closed());
    EXPECT_TRUE(gate.TryEnter()) << "an idle wait leaves the gate open";
  }
  EXPECT_TRUE(gate.Shut());
  EXPECT_FALSE(gate.Shut());
  EXPECT_FALSE(gate.TryEnter());
  Gate::Holder late = gate.Hold();
  ASSERT_TRUE(late);
  EXPECT_EQ(gate.Held(), 1);
  auto [short_ctx, cancel] = WithTimeout(Context(), 30ms);
  EXPECT_TRUE(gate.CloseBlocking(short_ctx)) << "the held entry is still out";
  cancel();
  auto closing = std::async(std::launch::async, [&] { return gate.CloseBlocking(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  late.Release();
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(gate.Held(), 0);
}

}  // namespace
}  // namespace qv
