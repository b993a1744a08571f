#include "internal/platform/memory/frame_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/platform/memory/frame_classes.h"

namespace qv::platform::memory {
namespace {

namespace asio = boost::asio;
using frame_detail::ClassOf;
using frame_detail::ClassSize;
using frame_detail::kClasses;

TEST(FramePoolTest, EverySizeFallsInTheSmallestClassThatHoldsIt) {
  for (std::size_t n = 1; n <= kMaxPooledFrame; ++n) {
    const std::size_t c = ClassOf(n);
    ASSERT_LT(c, kClasses) << n;
    ASSERT_GE(ClassSize(c), n) << n;
    if (c > 0) {
      ASSERT_LT(ClassSize(c - 1), n) << n;
    }
  }
  struct Case {
    std::size_t n, size;
  } cases[] = {{1, 16},      {16, 16},     {17, 32},     {1024, 1024}, {1025, 1088},
               {4096, 4096}, {4097, 4352}, {8192, 8192}};
  for (const Case& c : cases) EXPECT_EQ(ClassSize(ClassOf(c.n)), c.size) << c.n;
  EXPECT_EQ(ClassOf(kMaxPooledFrame), kClasses - 1);
}

TEST(FramePoolTest, AFrameGivenBackIsTakenAgainAndLargeOnesGoToTheHeap) {
  void* a = TakeFrame(300);
  std::memset(a, 1, 300);
  GiveFrame(a, 300);
  void* b = TakeFrame(ClassSize(ClassOf(300)));  // the same class
  EXPECT_EQ(b, a);
  GiveFrame(b, ClassSize(ClassOf(300)));
  void* big = TakeFrame(kMaxPooledFrame + 1);
  std::memset(big, 1, kMaxPooledFrame + 1);
  GiveFrame(big, kMaxPooledFrame + 1);
}

// A coroutine's frame: about Bytes of locals kept across a suspension.
template <std::size_t Bytes>
asio::awaitable<int> Deep() {
  char pad[Bytes];
  std::memset(pad, 7, sizeof pad);
  co_await asio::post(asio::use_awaitable);
  co_return pad[Bytes - 1];
}

template <std::size_t... C>
std::size_t FreeFrames(std::index_sequence<C...>) {
  return (frame_detail::ClassPool<C>::FreeCount() + ...);
}
std::size_t FreeFrames() { return FreeFrames(std::make_index_sequence<kClasses>()); }

// Frames that Asio's own table kept while it had a fitting block and those
// over 1,020 bytes that it never kept: both come from the frame pools and go
// back there, so a coroutine run again takes no block from the heap.
TEST(FramePoolTest, CoroutineFramesComeFromThePoolsAndGoBackThere) {
  asio::io_context io(1);
  int got = 0;
  auto run = [&](auto make) {
    asio::co_spawn(io, make(), [&](std::exception_ptr, int v) { got += v; });
    io.restart();
    io.run();
  };
  const std::size_t before = FreeFrames();
  run([] { return Deep<200>(); });
  run([] { return Deep<3000>(); });
  const std::size_t after = FreeFrames();
  EXPECT_GE(after, before + 2);  // both frames at least, now free on this thread
  for (int i = 0; i < 5; ++i) {
    run([] { return Deep<200>(); });
    run([] { return Deep<3000>(); });
  }
  EXPECT_EQ(FreeFrames(), after);  // taken from the lists and given back
  EXPECT_EQ(got, 12 * 7);
}

// Frames made on one thread and freed on another (a coroutine started on one
// loop and ended on another's) come back to the maker through the depot,
// in batches, instead of the maker taking new ones from the heap.
TEST(FramePoolTest, FramesFreedOnAnotherThreadReturnToTheMakerThroughTheDepot) {
  constexpr std::size_t kSize = 700;
  constexpr std::size_t kClass = ClassOf(kSize);
  using Pool = frame_detail::ClassPool<kClass>;
  constexpr std::size_t kKeep = frame_detail::KeepOf(kClass);
  std::thread([&] {
    // A thread of its own, with nothing of this class kept yet.
    constexpr std::size_t kBatch = frame_detail::BatchOf(kClass);
    const std::size_t n = kKeep + 2 * kBatch;  // two batches beyond what the freeing thread keeps
    std::vector<void*> made;
    for (std::size_t i = 0; i < n; ++i) made.push_back(TakeFrame(kSize));
    const std::size_t depot_before = Pool::DepotCount();
    std::thread([&] {
      for (void* p : made) GiveFrame(p, kSize);
      EXPECT_EQ(Pool::FreeCount(), kKeep);
      EXPECT_EQ(Pool::DepotCount(), depot_before + 2 * kBatch);
    }).join();
    // The freeing thread left; what it kept went to the depot as well (up
    // to the depot's bound). The maker's next frame comes from there.
    const std::size_t depot_after = Pool::DepotCount();
    EXPECT_GT(depot_after, depot_before + 2 * kBatch);
    void* again = TakeFrame(kSize);
    EXPECT_EQ(Pool::DepotCount(), depot_after - kBatch);  // one batch to this thread
    EXPECT_NE(std::find(made.begin(), made.end(), again), made.end());
    GiveFrame(again, kSize);
  }).join();
}

// A thread that holds many frames of a class at once (a loop serving
// hundreds of requests) keeps as many free as it still holds when a batch
// of them ends, so that the next batch takes its frames from the pool
// instead of the heap; once none is in use, it keeps only its floor.
TEST(FramePoolTest, AThreadKeepsAsManyFreeFramesAsItHoldsInUse) {
  constexpr std::size_t kSize = 800;
  constexpr std::size_t kClass = ClassOf(kSize);
  using Pool = frame_detail::ClassPool<kClass>;
  constexpr std::size_t kKeep = frame_detail::KeepOf(kClass);
  static_assert(frame_detail::KeepMaxOf(kClass) >= 200);
  std::thread([&] {
    std::vector<void*> held;
    for (int i = 0; i < 400; ++i) held.push_back(TakeFrame(kSize));
    // Half the batch ends: each frame given back is kept while the thread
    // keeps no more than it still has in use.
    std::vector<void*> ended(held.begin() + 200, held.end());
    held.resize(200);
    for (void* p : ended) GiveFrame(p, kSize);
    EXPECT_EQ(Pool::FreeCount(), 200u);
    // The next batch of 200 comes from those, not from the heap.
    std::vector<void*> next;
    for (int i = 0; i < 200; ++i) next.push_back(TakeFrame(kSize));
    for (void* p : next) EXPECT_NE(std::find(ended.begin(), ended.end(), p), ended.end());
    EXPECT_EQ(Pool::FreeCount(), 0u);
    // All end: the thread is left with its floor.
    for (void* p : next) GiveFrame(p, kSize);
    for (void* p : held) GiveFrame(p, kSize);
    EXPECT_LE(Pool::FreeCount(), kKeep);
  }).join();
}


// A loop's frames in use swing by hundreds whenever a batch of answers ends
// (512 connections on two loops): when every frame of a swing has ended,
// what the thread does not keep waits in the depot, and the next swing
// takes its frames from there and from the thread's own list, none from the
// heap, up to what one thread may keep of the class.
TEST(FramePoolTest, ASwingOfFramesComesBackFromThePoolNotTheHeap) {
  constexpr std::size_t kSize = 3000;  // a class no other test here uses
  constexpr std::size_t kClass = ClassOf(kSize);
  constexpr std::size_t kSwing = frame_detail::KeepMaxOf(kClass);
  static_assert(kSwing > 8 * frame_detail::KeepOf(kClass));
  using Pool = frame_detail::ClassPool<kClass>;
  std::thread([&] {
    std::vector<void*> first;
    for (std::size_t i = 0; i < kSwing; ++i) first.push_back(TakeFrame(kSize));
    const std::size_t depot_before = Pool::DepotCount();
    for (void* p : first) GiveFrame(p, kSize);
    // Every frame of the swing is kept: on the thread or in the depot (but
    // less than a batch, on its way there).
    EXPECT_GT(Pool::FreeCount() + Pool::DepotCount() - depot_before,
              kSwing - frame_detail::BatchOf(kClass));
    std::vector<void*> second;
    for (std::size_t i = 0; i < kSwing; ++i) second.push_back(TakeFrame(kSize));
    std::size_t fresh = 0;
    for (void* p : second) fresh += std::find(first.begin(), first.end(), p) == first.end();
    EXPECT_EQ(fresh, 0u);
    for (void* p : second) GiveFrame(p, kSize);
  }).join();
}

}  // namespace
}  // namespace qv::platform::memory
