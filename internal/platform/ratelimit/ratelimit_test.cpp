#include "internal/platform/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/platform/tasks/runtime.h"

namespace qv::ratelimit {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RateLimiterTest, BurstThenSteadyRate) {
  FakeClock clock;
  Limiter lim(10, 3, clock);  // 10 per second, burst 3
  Time t = clock.Now();
  EXPECT_TRUE(lim.AllowN(t, 1));
  EXPECT_TRUE(lim.AllowN(t, 1));
  EXPECT_TRUE(lim.AllowN(t, 1));
  EXPECT_FALSE(lim.AllowN(t, 1));
  EXPECT_FALSE(lim.AllowN(t + 99ms, 1));
  EXPECT_TRUE(lim.AllowN(t + 100ms, 1));
  EXPECT_FALSE(lim.AllowN(t + 100ms, 1));
  // A long pause refills up to the burst only.
  EXPECT_TRUE(lim.AllowN(t + 10s, 3));
  EXPECT_FALSE(lim.AllowN(t + 10s, 1));
  // More than the burst is never allowed.
  EXPECT_FALSE(lim.AllowN(t + 1h, 4));
  EXPECT_TRUE(lim.AllowN(t + 1h, 0));
}

TEST(RateLimiterTest, AllowUsesTheClock) {
  FakeClock clock;
  Limiter lim(Every(1s), 1, clock);
  EXPECT_TRUE(lim.Allow());
  EXPECT_FALSE(lim.Allow());
  clock.Advance(500ms);
  EXPECT_FALSE(lim.Allow());
  EXPECT_NEAR(lim.Tokens(), 0.5, 1e-9);
  clock.Advance(500ms);
  EXPECT_TRUE(lim.Allow());
}

TEST(RateLimiterTest, InfAndZeroLimits) {
  FakeClock clock;
  Time t = clock.Now();
  Limiter inf(Inf, 0, clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(inf.AllowN(t, 1000));
  EXPECT_EQ(Every(0s), Inf);

  Limiter zero(0, 2, clock);
  EXPECT_TRUE(zero.AllowN(t, 1));
  EXPECT_TRUE(zero.AllowN(t + 1h, 1));
  EXPECT_FALSE(zero.AllowN(t + 24h, 1));  // never refilled

  Limiter no_burst(100, 0, clock);
  EXPECT_FALSE(no_burst.AllowN(t, 1));
  EXPECT_FALSE(no_burst.ReserveN(t + 1h, 1).OK());
}

TEST(RateReservationTest, DelaysQueueUp) {
  FakeClock clock;
  Limiter lim(10, 2, clock);
  Time t = clock.Now();
  Reservation a = lim.ReserveN(t, 2);
  ASSERT_TRUE(a.OK());
  EXPECT_EQ(a.DelayFrom(t), 0ns);
  Reservation b = lim.ReserveN(t, 1);
  ASSERT_TRUE(b.OK());
  EXPECT_EQ(b.DelayFrom(t), 100ms);
  Reservation c = lim.ReserveN(t, 2);
  EXPECT_EQ(c.DelayFrom(t), 300ms);
  EXPECT_EQ(c.DelayFrom(t + 250ms), 50ms);
  EXPECT_EQ(c.DelayFrom(t + 1s), 0ns);
  EXPECT_FALSE(lim.ReserveN(t, 3).OK());
  EXPECT_EQ(lim.ReserveN(t, 3).DelayFrom(t), InfDuration);
}

TEST(RateReservationTest, CancelRefundsUnusedTokens) {
  FakeClock clock;
  Limiter lim(10, 5, clock);
  Time t = clock.Now();
  ASSERT_TRUE(lim.AllowN(t, 5));
  Reservation r = lim.ReserveN(t, 3);  // due at +300ms
  ASSERT_TRUE(r.OK());
  EXPECT_NEAR(lim.TokensAt(t), -3, 1e-9);
  r.CancelAt(t + 100ms);
  // One token came back by time, three by the refund.
  EXPECT_NEAR(lim.TokensAt(t + 100ms), 1, 1e-9);
  EXPECT_TRUE(lim.AllowN(t + 100ms, 1));
  // A second cancel gives nothing more.
  r.CancelAt(t + 100ms);
  EXPECT_FALSE(lim.AllowN(t + 100ms, 1));
}

TEST(RateReservationTest, CancelKeepsTokensThatLaterReservationsDependOn) {
  FakeClock clock;
  Limiter lim(10, 2, clock);
  Time t = clock.Now();
  ASSERT_TRUE(lim.AllowN(t, 2));
  Reservation first = lim.ReserveN(t, 1);   // due +100ms
  Reservation second = lim.ReserveN(t, 1);  // due +200ms
  first.CancelAt(t);
  // The second still waits its full time: only first's token beyond the
  // later reservation is free, which is none.
  EXPECT_NEAR(lim.TokensAt(t), -2, 1e-9);
  second.CancelAt(t);
  EXPECT_NEAR(lim.TokensAt(t), -1, 1e-9);
  // Cancelling after the time to act does nothing.
  Reservation late = lim.ReserveN(t, 1);
  late.CancelAt(t + 1s);
  EXPECT_NEAR(lim.TokensAt(t + 1s), 2, 1e-9);
}

TEST(RateLimiterTest, SetLimitAndBurst) {
  FakeClock clock;
  Limiter lim(1, 1, clock);
  Time t = clock.Now();
  ASSERT_TRUE(lim.AllowN(t, 1));
  lim.SetLimitAt(t, 100);
  EXPECT_TRUE(lim.AllowN(t + 10ms, 1));
  lim.SetBurstAt(t + 10ms, 5);
  EXPECT_EQ(lim.burst(), 5);
  EXPECT_TRUE(lim.AllowN(t + 60ms, 5));
}

class RateWaitTest : public ::testing::Test {
 protected:
  Error RunWait(Limiter& lim, Context ctx, int n) {
    auto strand = asio::make_strand(rt_.io());
    return asio::co_spawn(strand, lim.WaitN(std::move(ctx), n), asio::use_future).get();
  }
  Runtime rt_{2};
};

TEST_F(RateWaitTest, ImmediateAndShortWaits) {
  FakeClock clock;
  Limiter lim(1000, 1, clock);
  EXPECT_EQ(RunWait(lim, Context(), 1), Error());
  // The fake clock stands still, so the next token is 1ms away in real time.
  EXPECT_EQ(RunWait(lim, Context(), 1), Error());
  EXPECT_NEAR(lim.Tokens(), -1, 1e-9);
}

TEST_F(RateWaitTest, RefusesMoreThanBurstAndPastDeadline) {
  FakeClock clock;
  Limiter lim(1, 2, clock);
  Error e = RunWait(lim, Context(), 3);
  EXPECT_EQ(e.Message(), "rate: Wait(n=3) exceeds limiter's burst 2");
  ASSERT_TRUE(lim.AllowN(clock.Now(), 2));
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  e = RunWait(lim, ctx, 1);  // needs a second
  EXPECT_EQ(e.Message(), "rate: Wait(n=1) would exceed context deadline");
  // Nothing was taken.
  EXPECT_NEAR(lim.Tokens(), 0, 1e-9);
}

TEST_F(RateWaitTest, CancelledContextEndsWaitAndRefunds) {
  FakeClock clock;
  Limiter lim(0.001, 1, clock);  // the next token is 1000 s away
  ASSERT_TRUE(lim.Allow());
  auto [ctx, cancel] = WithCancel(Context());
  // Cancel once the wait holds its reservation (the count goes below zero),
  // so the give-back path runs however slowly the wait gets there.
  std::thread canceller([&lim, cancel = cancel] {
    while (lim.Tokens() > -0.5) std::this_thread::yield();
    cancel();
  });
  Error e = RunWait(lim, ctx, 1);
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled)) << e;
  // The reserved token was given back.
  EXPECT_NEAR(lim.Tokens(), 0, 1e-9);

  auto [done, cancel2] = WithCancel(Context());
  cancel2();
  EXPECT_TRUE(Is(RunWait(lim, done, 1), ErrCanceled));
}

}  // namespace
}  // namespace qv::ratelimit
