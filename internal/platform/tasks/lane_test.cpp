#include "internal/platform/tasks/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/tasks/lane_batch.h"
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

// A lane with a batch of 4: the calls that waited while its one drainer was
// busy run as batches of up to 4, in order; what the first call of a batch
// keeps serves the others and ends once, after the batch's last call ran;
// every caller gets its own result. A lane without a batch runs each call
// outside one.
TEST(BlockingLaneTest, WaitingCallsRunAsBatchesWhoseKeptThingsEndAfterTheirLastCall) {
  Runtime rt(1);
  asio::thread_pool pool(2);
  BlockingLane lane(pool, 1, 8, 4);
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  static int key = 0;
  struct keptCall {
    int id;
    std::function<void(std::string)> note;
  };
  auto end = [](void* p) {
    std::unique_ptr<keptCall> k(static_cast<keptCall*>(p));
    k->note("end " + std::to_string(k->id));
  };
  // Each call notes itself and the batch's kept call (keeping itself when it
  // is the first).
  auto call = [&](int i) {
    return [&, i] {
      LaneBatch* b = LaneBatch::Current();
      if (b == nullptr) {
        note("no batch");
        return -1;
      }
      auto* kept = static_cast<keptCall*>(b->Find(&key));
      if (kept == nullptr) {
        kept = new keptCall{i, note};
        EXPECT_TRUE(b->Keep(&key, kept, end));
      }
      note("run " + std::to_string(i) + " in " + std::to_string(kept->id));
      return i * 10;
    };
  };
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::future<int>> done;
  done.push_back(asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<int> {
        co_return co_await lane.Run([&, first = call(0)] {
          open.wait();  // the test thread opens it
          return first();
        });
      },
      asio::use_future));
  ASSERT_TRUE(eventually([&] { return lane.Drainers() == 1 && lane.Waiting() == 0; }));
  for (int i = 1; i <= 6; ++i) {
    done.push_back(asio::co_spawn(
        rt.io(), [&, i]() -> asio::awaitable<int> { co_return co_await lane.Run(call(i)); },
        asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return lane.Waiting() == 6; }));
  gate.set_value();
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(done[i].get(), i * 10);
  ASSERT_TRUE(eventually([&] { return lane.Drainers() == 0; }));
  const std::vector<std::string> want = {"run 0 in 0", "end 0",      "run 1 in 1", "run 2 in 1",
                                         "run 3 in 1", "run 4 in 1", "end 1",      "run 5 in 5",
                                         "run 6 in 5", "end 5"};
  EXPECT_EQ(events, want);

  events.clear();
  BlockingLane single(pool, 1, 8);
  auto fut = asio::co_spawn(
      rt.io(), [&]() -> asio::awaitable<int> { co_return co_await single.Run(call(7)); },
      asio::use_future);
  EXPECT_EQ(fut.get(), -1);
  EXPECT_EQ(events, std::vector<std::string>{"no batch"});
}

}  // namespace
}  // namespace qv
