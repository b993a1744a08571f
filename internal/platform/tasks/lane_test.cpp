#include "internal/platform/tasks/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/platform/tasks/runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls cond until it holds or 30 s pass.
template <class C>
bool eventually(C cond) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingLaneTest, CallsFromEveryLoopRunOffTheLoopsAndResumeOnTheirOwnLoop) {
  Runtime rt(2);
  asio::thread_pool pool(4);
  BlockingLane lane(pool, 2, 4);
  constexpr int kCalls = 400;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCalls; ++i) {
    done.push_back(asio::co_spawn(
        rt.Loop(i % 2),
        [&lane, i]() -> asio::awaitable<bool> {
          const int loop = Runtime::CurrentLoopIndex();
          bool off_loop = false;
          int v = co_await lane.Run([&off_loop, i] {
            off_loop = Runtime::CurrentLoopIndex() < 0 && OnBlockingPool();
            return i * 2;
          });
          co_await lane.Run([] {});  // a call without a result
          co_return off_loop&& v == i * 2 && Runtime::CurrentLoopIndex() == loop;
        },
        asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_TRUE(eventually([&] { return lane.Drainers() == 0; }));
}

TEST(BlockingLaneTest, RethrowsInTheCaller) {
  Runtime rt(1);
  asio::thread_pool pool(1);
  BlockingLane lane(pool, 1, 1);
  auto fut = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<int> {
        co_return co_await lane.Run([]() -> int { throw std::runtime_error("boom"); });
      },
      asio::use_future);
  EXPECT_THROW(fut.get(), std::runtime_error);
}

// A backlog starts more drainers, never more than the lane's maximum; a lane
// whose calls stopped ends its drainers.
TEST(BlockingLaneTest, BacklogStartsDrainersUpToTheMaximum) {
  Runtime rt(1);
  asio::thread_pool pool(8);
  BlockingLane lane(pool, 3, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 30; ++i) {
    done.push_back(asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          co_await lane.Run([&] {
            int now = ++running;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Blocks on the test thread, never on pool work.
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return open; });
            --running;
          });
        },
        asio::use_future));
  }
  EXPECT_TRUE(eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(lane.Drainers(), 3);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(eventually([&] { return lane.Drainers() == 0; }));
}

}  // namespace
}  // namespace qv
