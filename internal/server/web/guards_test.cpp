/*
 * Checks the key function, limiter, store and gate at their limits. The limiter and store tests
 * move a fake clock by hand, so windows of minutes pass without sleeping and exact boundaries can
 * be hit. The gate test runs real timers on an io_context, driven by run() or by spawning several
 * operations before one io.run().
 */
#include "internal/server/web/guards.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/platform/tasks/clock.h"

namespace qv::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(EmailKeyTest, TrimsLowersAndCuts) {
  EXPECT_EQ(emailKey("  Ada@Example.TEST \t"), "ada@example.test");
  EXPECT_EQ(emailKey(std::string(300, 'A')), std::string(255, 'a'));
  EXPECT_EQ(emailKey(""), "");
}

// The window is fixed at the first failure. The 20th comes 190 s in, yet the key opens at 600 s,
// not 600 s after the last failure.
TEST(FailureLimiterTest, FixedWindowOfTwentyFailures) {
  FakeClock clock;
  failureLimiter l(20, 10min, 50000);
  const Time start = clock.Now();
  const std::string k = emailKey(" Ada@Example.test ");
  for (int i = 0; i < 19; ++i) {
    l.fail(k, clock.Now());
    clock.Advance(10s);
  }
  EXPECT_FALSE(l.blocked(emailKey("ada@example.TEST"), clock.Now())) << "19 failures stay open";
  l.fail(emailKey("ADA@example.test  "), clock.Now());
  EXPECT_TRUE(l.blocked(k, clock.Now())) << "the 20th failure blocks, whatever the case";
  // Open again 10 minutes after the first failure; the next failure starts a
  // new window with a count of 1.
  clock.Set(start + 10min - 1s);
  EXPECT_TRUE(l.blocked(k, clock.Now()));
  clock.Set(start + 10min);
  EXPECT_FALSE(l.blocked(k, clock.Now()));
  // The old entry is now exactly one window old, so this call discards it and counts 1; the 18
  // below make 19.
  l.fail(k, clock.Now());
  for (int i = 0; i < 18; ++i) l.fail(k, clock.Now());
  EXPECT_FALSE(l.blocked(k, clock.Now())) << "19 in the new window";
  l.fail(k, clock.Now());
  EXPECT_TRUE(l.blocked(k, clock.Now()));
}

TEST(FailureLimiterTest, FullTableForgetsTheLeastRecentlyFailed) {
  FakeClock clock;
  failureLimiter l(2, 10min, 3);
  for (const char* k : {"a", "b", "c"}) {
    l.fail(k, clock.Now());
    l.fail(k, clock.Now());
    clock.Advance(1s);
  }
  // The order becomes a, c, b, so adding "d" to the full table of 3 drops "b" although "a" has the
  // older window.
  l.fail("a", clock.Now());  // "a" is now the most recent; "b" the least
  l.fail("d", clock.Now());
  EXPECT_EQ(l.size(), 3u);
  EXPECT_FALSE(l.blocked("b", clock.Now())) << "evicted";
  EXPECT_TRUE(l.blocked("a", clock.Now()));
  EXPECT_TRUE(l.blocked("c", clock.Now()));
}

TEST(SecretStoreTest, OnceWithinTenMinutes) {
  FakeClock clock;
  secretStore s(&clock);
  s.put("s:1", "qvn_secret", "default");
  auto t = s.take("s:1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Token, "qvn_secret");
  EXPECT_EQ(t->Name, "default");
  EXPECT_FALSE(s.take("s:1")) << "taken once";

  s.put("s:2", "first", "a");
  clock.Advance(5min);
  s.put("s:2", "second", "b");  // replaces and restarts the 10 minutes
  // 14 minutes after the first put, past its expiry, but only 9 after the second.
  clock.Advance(9min);
  t = s.take("s:2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Token, "second");

  s.put("s:3", "late", "c");
  // Exactly 10 minutes is already too late, since take() needs a time before the expiry.
  clock.Advance(10min);
  EXPECT_FALSE(s.take("s:3")) << "expired";

  s.put("", "tok", "n");
  s.put("s:4", "", "n");
  // Zero shows that both puts with an empty part were ignored and that the expired "s:3" was
  // removed by its failed take.
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.take(""));
  s.put("u:7", "tok", "n");
  s.drop("u:7");
  EXPECT_FALSE(s.take("u:7"));
}

TEST(SecretStoreTest, FullStoreEvictsTheEarliestExpiry) {
  FakeClock clock;
  secretStore s(&clock);
  s.put("first", "t0", "n");
  clock.Advance(1s);
  // These 9999 entries and "first" fill the store. They expire one second after "first", so "new"
  // finds nothing expired to sweep and pushes out "first".
  for (std::size_t i = 1; i < secretStore::kMaxEntries; ++i) s.put("k" + std::to_string(i), "t", "n");
  EXPECT_EQ(s.size(), secretStore::kMaxEntries);
  s.put("new", "t", "n");
  EXPECT_EQ(s.size(), secretStore::kMaxEntries);
  EXPECT_FALSE(s.take("first"));
  EXPECT_TRUE(s.take("new"));
}

// Runs the coroutine on a loop of its own and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // An io_context that ran out of work stays stopped, and run() would return at once without this.
  // After run() the coroutine has finished, so get() does not block.
  io.restart();
  io.run();
  return f.get();
}

TEST(PasswordGateTest, WaitsForAPlaceTheContextOrTheTimeLimit) {
  asio::io_context io;
  // The gate must be owned by a shared_ptr: its slots hold a weak pointer to it and would
  // otherwise give nothing back.
  auto gate = std::make_shared<passwordGate>(2, 300ms);
  gateSlot a = run(io, gate->acquire(Context::Background()));
  gateSlot b = run(io, gate->acquire(Context::Background()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate->freePlaces(), 0);

  auto t0 = std::chrono::steady_clock::now();
  gateSlot c = run(io, gate->acquire(Context::Background()));
  EXPECT_FALSE(c) << "full after the wait";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // A place freed while waiting goes to the waiter.
  auto waited = asio::co_spawn(io, gate->acquire(Context::Background()), asio::use_future);
  asio::steady_timer tm(io, 50ms);
  // Fires at 50 ms, well inside the 300 ms wait, so the queued request is granted the place of
  // "a".
  tm.async_wait([&](auto) { a.release(); });
  io.restart();
  io.run();
  gateSlot d = waited.get();
  EXPECT_TRUE(d);
  // Still 0, because the place went from "a" to "d" without being counted as free.
  EXPECT_EQ(gate->freePlaces(), 0);

  // A context that ends frees its wait at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  t0 = std::chrono::steady_clock::now();
  auto gone = asio::co_spawn(io, gate->acquire(ctx), asio::use_future);
  asio::steady_timer tc(io, 20ms);
  tc.async_wait([&](auto) { cancel(); });
  io.restart();
  io.run();
  EXPECT_FALSE(gone.get());
  // The bound lies below the 300 ms limit, so a wait that merely timed out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);

  b.release();
  d.release();
  // Back to the starting 2: "c" and the cancelled request held nothing, and "a" had already passed
  // its place to "d".
  EXPECT_EQ(gate->freePlaces(), 2);
  EXPECT_GE(passwordGateSlots(), 2);
}

}  // namespace
}  // namespace qv::web
