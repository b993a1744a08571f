#include "internal/platform/stream/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <utility>

#include "internal/platform/memory/pool.h"

namespace qv::platform {
namespace {

namespace asio = boost::asio;

// The free blocks in the hand-off pool's depot, over every block size that
// an operation handed to a loop can take.
template <std::size_t... I>
std::size_t HandoffDepot(std::index_sequence<I...>) {
  return (memory::BufferPool<memory::PoolConfig{
              .size = (I + 1) * 16, .keep = 64, .depot = 4096}>::DepotCount() +
          ...);
}
std::size_t HandoffDepot() { return HandoffDepot(std::make_index_sequence<64>()); }

// A loop with a thread of its own, started on demand.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  void Start() {
    thread = std::thread([this] { io.run(); });
  }
  ~Loop() {
    guard.reset();
    if (thread.joinable()) thread.join();
  }
};

// Completions that one loop hands to handlers of another run there, and
// their operations' blocks travel back through the hand-off pool's depot:
// the loop that makes them takes back the blocks the other one freed,
// instead of a heap block for each (Asio's per-thread cache, which such a
// one-way flow empties on the one side and overfills on the other).
TEST(CompletionTest, HandedToAnotherLoopTheirBlocksComeBackThroughTheHandoffDepot) {
  constexpr int kN = 1000;
  Loop a, b;
  a.Start();
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::atomic<long> sum{0};
  std::promise<void> all_ran;
  std::atomic<int> want{kN};
  auto handler = [&](int v) {
    if (!b.io.get_executor().running_in_this_thread()) elsewhere.fetch_add(1);
    sum.fetch_add(v);
    if (ran.fetch_add(1) + 1 == want) all_ran.set_value();
  };
  // kN completions made on a's thread for handlers of b, Complete and
  // Dispatch in turn.
  auto hand_over = [&] {
    std::promise<void> made;
    asio::post(a.io, [&] {
      asio::any_io_executor fallback = a.io.get_executor();
      for (int i = 0; i < kN; ++i) {
        auto h = asio::bind_executor(b.io.get_executor(), handler);
        if (i % 2 == 0) {
          Complete(fallback, std::move(h), i);
        } else {
          Dispatch(fallback, std::move(h), i);
        }
      }
      made.set_value();
    });
    made.get_future().wait();
  };

  // b does not run yet: every block is taken before one is freed, then b
  // keeps a few and gives the rest to the depot.
  hand_over();
  EXPECT_EQ(ran.load(), 0) << "a completion ran on the thread that made it";
  const std::size_t d0 = HandoffDepot();
  b.Start();
  all_ran.get_future().wait();
  const std::size_t d1 = HandoffDepot();
  EXPECT_GE(d1, d0 + kN - 128) << "the blocks b freed did not go to the depot";

  // b held up: what a makes now comes from the depot.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  asio::post(b.io, [open] { open.wait(); });
  all_ran = std::promise<void>();
  want.store(2 * kN);
  hand_over();
  const std::size_t d2 = HandoffDepot();
  EXPECT_LE(d2 + kN - 128, d1) << "a made new blocks instead of taking back b's";
  gate.set_value();
  all_ran.get_future().wait();

  EXPECT_EQ(ran.load(), 2 * kN);
  EXPECT_EQ(elsewhere.load(), 0) << "a completion ran off its handler's loop";
  EXPECT_EQ(sum.load(), 2L * (kN * (kN - 1) / 2));
}

}  // namespace
}  // namespace qv::platform
