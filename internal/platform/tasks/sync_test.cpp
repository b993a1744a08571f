#include "internal/platform/tasks/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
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

}  // namespace
}  // namespace qv
