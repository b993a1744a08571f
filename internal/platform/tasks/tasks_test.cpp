#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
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

TEST(TasksTest, GroupShutdownWaitsForTasksThatObserveCancel) {
  Runtime rt(2);
  TaskGroup g(rt.executor());
  std::atomic<int> ended{0};
  for (int i = 0; i < 20; ++i) {
    g.Spawn([&](Context ctx) -> asio::awaitable<void> {
      co_await Sleep(ctx, 1h);
      co_await Sleep(Context(), 5ms);  // clean-up after cancel still finishes
      ++ended;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g.Running(), 20u);
  g.Cancel();
  EXPECT_TRUE(g.WaitFor(5s));
  EXPECT_EQ(ended, 20);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TasksTest, GroupWaitGivesUpAtItsLimit) {
  Runtime rt(2);
  TaskGroup g(rt.executor());
  std::atomic<bool> release{false};
  g.Spawn([&](Context) -> asio::awaitable<void> {
    while (!release) co_await Sleep(Context(), 2ms);
  });
  auto [limit, cancel] = WithTimeout(Context(), 50ms);
  Error e = asio::co_spawn(rt.io(), g.Wait(limit), asio::use_future).get();
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_FALSE(g.WaitFor(10ms));
  release = true;
  auto [limit2, cancel2] = WithTimeout(Context(), 5s);
  EXPECT_FALSE(asio::co_spawn(rt.io(), g.Wait(limit2), asio::use_future).get());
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
