#include "internal/platform/memory/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform::memory {
namespace {

using Fixed = BufferPool<PoolConfig{.size = 4096, .keep = 2}>;
using Paged = BufferPool<PoolConfig{.size = 8192, .keep = 2, .pages = true, .wipe = true}>;
using Wiped = BufferPool<PoolConfig{.size = 1024, .keep = 4, .wipe = true}>;
using Growing = BufferPool<PoolConfig{.size = 512, .keep = 2, .keep_max = 8}>;
// A peak held for a long while, and one held for a moment.
using Held = BufferPool<PoolConfig{
    .size = 4096, .keep = 2, .keep_max = 64, .hold_ms = 60'000, .pages = true}>;
using Brief =
    BufferPool<PoolConfig{.size = 4096, .keep = 2, .keep_max = 64, .hold_ms = 50, .pages = true}>;
using Shared = BufferPool<PoolConfig{.size = 256, .keep = 1, .depot = 16, .batch = 4}>;

TEST(BufferPoolTest, AGivenBufferIsTakenAgainAndTheKeepIsABound) {
  void* a = Fixed::Take();
  void* b = Fixed::Take();
  void* c = Fixed::Take();
  Fixed::Give(a);
  Fixed::Give(b);
  Fixed::Give(c);  // beyond the two kept: released
  EXPECT_EQ(Fixed::FreeCount(), 2u);
  std::set<void*> again = {Fixed::Take(), Fixed::Take()};
  EXPECT_EQ(again, (std::set<void*>{a, b}));
  EXPECT_EQ(Fixed::FreeCount(), 0u);
  for (void* p : again) Fixed::Give(p);
}

TEST(BufferPoolTest, WipeZeroesWhatTheHolderUsed) {
  for (auto take_give : {+[](std::size_t used) -> unsigned char* {
                           auto* p = reinterpret_cast<unsigned char*>(Wiped::Take());
                           std::memset(p, 0xAB, Wiped::kSize);
                           Wiped::Give(p, used);
                           return p;
                         },
                         +[](std::size_t used) -> unsigned char* {
                           auto* p = reinterpret_cast<unsigned char*>(Paged::Take());
                           std::memset(p, 0xAB, Paged::kSize);
                           Paged::Give(p, used);
                           return p;
                         }}) {
    unsigned char* p = take_give(100);
    // Still kept by the thread (the keep is not reached), so readable; the
    // list's link overwrote the first bytes.
    for (std::size_t i = sizeof(void*); i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[100], 0xAB);
  }
  void* w = Wiped::Take();
  void* g = Paged::Take();
  Wiped::Give(w, 0);
  Paged::Give(g, 0);
}

TEST(BufferPoolTest, TheKeepFollowsTheBuffersInUseUpToItsMaximum) {
  std::vector<void*> held;
  for (int i = 0; i < 12; ++i) held.push_back(Growing::Take());
  // While 12 are in use, the thread keeps up to 8 of those given back.
  for (void* p : held) Growing::Give(p);
  EXPECT_LE(Growing::FreeCount(), 8u);
  EXPECT_GE(Growing::FreeCount(), 2u);
  // With none in use the list shrinks to the floor as buffers come and go.
  for (int i = 0; i < 20; ++i) Growing::Give(Growing::Take());
  EXPECT_EQ(Growing::FreeCount(), 2u);
}

// A burst of connections, each holding a buffer for a moment, in waves: the
// buffers one wave gives back stay for the next, however far the use fell
// between them, instead of going back to the system to be mapped (and
// faulted in) again; once the peak has passed the thread gives back what it
// held for it at once.
template <class Pool>
std::size_t KeptAfterWaves() {
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<void*> held;
    for (int i = 0; i < 40; ++i) held.push_back(Pool::Take());
    for (void* p : held) Pool::Give(p, 64);
    // Between waves a few connections read and write.
    for (int i = 0; i < 10; ++i) Pool::Give(Pool::Take(), 64);
  }
  return Pool::FreeCount();
}

TEST(BufferPoolTest, AHeldPeakKeepsABurstsBuffersAcrossItsWavesAndGoesAfterIt) {
  EXPECT_EQ(KeptAfterWaves<Held>(), 40u);
  // Bounded: a larger burst keeps no more than keep_max.
  std::vector<void*> many;
  for (int i = 0; i < 100; ++i) many.push_back(Held::Take());
  for (void* p : many) Held::Give(p, 0);
  EXPECT_EQ(Held::FreeCount(), 64u);

  EXPECT_EQ(KeptAfterWaves<Brief>(), 40u);
  // Quiet past two windows: the next buffer given back leaves the floor,
  // the rest of the peak goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  Brief::Give(Brief::Take(), 0);
  EXPECT_EQ(Brief::FreeCount(), 2u);
}

TEST(BufferPoolTest, AnExitingThreadLeavesItsBuffersInTheDepotForAnother) {
  std::set<void*> given;
  std::thread([&] {
    std::vector<void*> held;
    for (int i = 0; i < 6; ++i) held.push_back(Shared::Take());
    for (void* p : held) {
      given.insert(p);
      Shared::Give(p);
    }
  }).join();
  EXPECT_EQ(Shared::DepotCount(), 6u);
  std::set<void*> taken;
  std::thread([&] {
    std::vector<void*> held;
    for (int i = 0; i < 6; ++i) held.push_back(Shared::Take());
    taken.insert(held.begin(), held.end());
    for (void* p : held) Shared::Give(p);
  }).join();
  EXPECT_EQ(taken, given);  // no new allocation while the depot had some
}

TEST(LeaseTest, ALeaseGivesItsBufferBackWhenDropped) {
  std::size_t before = Fixed::FreeCount();
  char* seen = nullptr;
  {
    auto l = Lease<Fixed>::Take();
    ASSERT_TRUE(l);
    EXPECT_EQ(l.size(), Fixed::kSize);
    seen = l.data();
    Lease<Fixed> moved = std::move(l);
    EXPECT_FALSE(l);
    EXPECT_EQ(moved.data(), seen);
  }
  EXPECT_EQ(Fixed::FreeCount(), std::min<std::size_t>(before + 1, 2));
  auto again = Lease<Fixed>::Take();
  EXPECT_EQ(again.data(), seen);
}

// The pool allocator's blocks come from the pool of their size: a block
// given back is kept by the thread and is the next one taken; shared
// objects made with it (the allocator rebound to their block) work as usual.
TEST(PoolAllocatorTest, BlocksAreKeptAndTakenAgainAndServeSharedObjects) {
  struct Payload {
    std::string text;
    char bytes[200];
  };
  using Alloc = PoolAllocator<Payload, 4>;
  Alloc a;
  Payload* p = a.allocate(1);
  std::size_t before = Alloc::Pool::FreeCount();
  a.deallocate(p, 1);
  EXPECT_EQ(Alloc::Pool::FreeCount(), before + 1);
  EXPECT_EQ(a.allocate(1), p);
  EXPECT_EQ(Alloc::Pool::FreeCount(), before);
  a.deallocate(p, 1);

  auto first = std::allocate_shared<Payload>(Alloc(), Payload{"first", {}});
  auto second = std::allocate_shared<Payload>(Alloc(), Payload{"second", {}});
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(second->text, "second");
}

// Blocks one thread takes and another gives back (a handler handed to
// another loop) pass through the depot: the giving thread keeps its keep and
// sends the rest on in batches, and the taking thread, once dry, takes those
// instead of going to the allocator.
TEST(PoolAllocatorTest, BlocksGivenBackOnAnotherThreadReturnToTheTakerThroughTheDepot) {
  struct Op {
    char bytes[100];
  };
  using Alloc = PoolAllocator<Op, 2, 64>;
  using Pool = Alloc::Pool;
  static_assert(
      std::is_same_v<std::allocator_traits<PoolAllocator<void, 2, 64>>::rebind_alloc<Op>, Alloc>,
      "a handler's allocator named with void rebinds to the same pool");
  constexpr int kOps = 2 + 32 + 5;  // the keep, one batch, and some left over
  std::vector<Op*> made;
  std::thread taker([&] {
    Alloc a;
    for (int i = 0; i < kOps; ++i) made.push_back(a.allocate(1));
  });
  taker.join();
  std::thread giver([&] {
    Alloc a;
    for (Op* p : made) a.deallocate(p, 1);
    EXPECT_EQ(Pool::FreeCount(), 2u);
  });
  giver.join();
  // The giver's exit left what it kept and had not yet sent on there too.
  EXPECT_EQ(Pool::DepotCount(), static_cast<std::size_t>(kOps));
  std::set<Op*> given(made.begin(), made.end());
  std::thread again([&] {
    Alloc a;
    for (int i = 0; i < kOps; ++i) {
      Op* p = a.allocate(1);
      EXPECT_TRUE(given.count(p)) << "a new block while the depot had some, at " << i;
      made[i] = p;
    }
    for (Op* p : made) a.deallocate(p, 1);
  });
  again.join();
}

// With keep_max a thread keeps as many spares as it has out (a loop with
// hundreds of requests in flight), so a batch's objects come back to the
// next batch; with none out it shrinks back to its floor.
TEST(SparesTest, WithKeepMaxAThreadKeepsAsManyAsItHasOut) {
  using Lists = Spares<std::vector<int>, SparesConfig{.keep = 4, .max_bytes = 1 << 20, .keep_max = 300}>;
  std::thread([] {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < 400; ++i) {
      out.push_back(Lists::Take());
      out.back().reserve(8);
    }
    std::vector<const int*> given;
    for (int i = 0; i < 200; ++i) {
      given.push_back(out.back().data());
      Lists::Give(std::move(out.back()), 8 * sizeof(int));
      out.pop_back();
    }
    EXPECT_EQ(Lists::FreeCount(), 200u);
    // The next batch takes those, with their capacity.
    std::vector<std::vector<int>> next;
    for (int i = 0; i < 200; ++i) {
      next.push_back(Lists::Take());
      EXPECT_NE(std::find(given.begin(), given.end(), next.back().data()), given.end());
    }
    for (auto& v : next) Lists::Give(std::move(v), 8 * sizeof(int));
    for (auto& v : out) Lists::Give(std::move(v), 8 * sizeof(int));
    EXPECT_EQ(Lists::FreeCount(), 4u);
  }).join();
}

TEST(SparesTest, KeptWithTheirCapacityUnlessTooLargeAndWipedWhenAsked) {
  using Strings = Spares<std::string, SparesConfig{.keep = 2, .max_bytes = 1024}>;
  std::string s;
  s.reserve(500);
  const char* buf = s.data();
  Strings::Give(std::move(s), 500);
  std::string big;
  big.reserve(4096);
  Strings::Give(std::move(big), 4096);  // too large: dropped
  EXPECT_EQ(Strings::FreeCount(), 1u);
  std::string t = Strings::Take();
  EXPECT_EQ(t.data(), buf);
  EXPECT_GE(t.capacity(), 500u);
  EXPECT_EQ(Strings::Take().capacity(), std::string().capacity());

  using Secret = Spares<std::string, SparesConfig{.keep = 1, .max_bytes = 1 << 20, .wipe = true}>;
  std::string secret(300, 'k');
  const char* p = secret.data();
  Secret::Give(std::move(secret), 300);
  std::string back = Secret::Take();
  ASSERT_EQ(back.data(), p);
  EXPECT_TRUE(back.empty());
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
}  // namespace qv::platform::memory
