#include "internal/server/node/clock.h"

#include <gtest/gtest.h>

namespace qv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A sample whose round trip takes no time: the offset is exactly d.
void sampleOf(nodeClock& c, FakeClock& raw, nanoseconds d) {
  Time t = raw.Now();
  ASSERT_TRUE(c.Sample(t + d, t, t));
}

TEST(NodeClockTest, TheOffsetIsTheMedianOfTheLastEightSamples) {
  struct row {
    std::vector<int64_t> ms;
    double want_ms;
  };
  for (const row& r : {row{{3000, 1000, 2000}, 2000}, row{{3000, 1000, 2000, 10000}, 2500},
                       row{{1, 2, 3, 4, 5, 6, 7, 100}, 4.5},
                       // nine samples: the first (-1000) no longer counts
                       row{{-1000, 1, 2, 3, 4, 5, 6, 7, 100}, 4.5}}) {
    FakeClock raw;
    nodeClock c(&raw);
    for (int64_t ms : r.ms) sampleOf(c, raw, milliseconds(ms));
    EXPECT_EQ(c.Offset(), nanoseconds(static_cast<int64_t>(r.want_ms * 1e6)));
    EXPECT_TRUE(c.Known());
  }
  EXPECT_EQ(nodeClock::median({}), nanoseconds(0));
  EXPECT_EQ(nodeClock::median({nanoseconds(1), nanoseconds(2)}), nanoseconds(1));  // truncated
  EXPECT_EQ(nodeClock::median({nanoseconds(-1), nanoseconds(-2)}), nanoseconds(-1));
}

TEST(NodeClockTest, SamplesRefusedAndTheRoundTripsMiddle) {
  FakeClock raw;
  nodeClock c(&raw);
  Time t0 = raw.Now();
  EXPECT_FALSE(c.Sample(Time{}, t0, t0));
  EXPECT_FALSE(c.Sample(t0, t0, t0 - nanoseconds(1)));
  EXPECT_FALSE(c.Sample(t0 + seconds(5), t0, t0 + seconds(2)));  // exactly 2 s
  EXPECT_FALSE(c.Known());
  EXPECT_TRUE(c.Sample(t0 + seconds(5), t0, t0 + nanoseconds(1'999'999'999)));
  // 300 ms round trip, control server at local t0 + 1 s: +0.85 s.
  EXPECT_EQ(nodeClock::offsetOf(t0 + seconds(1), t0, t0 + milliseconds(300)), milliseconds(850));
  EXPECT_EQ(nodeClock::offsetOf(t0 + seconds(1), t0, t0 - milliseconds(300)), seconds(1));
}

TEST(NodeClockTest, InitReplacesTheSamplesAndRestoreOnlyFillsAnUnknownOffset) {
  FakeClock raw;
  nodeClock c(&raw);
  c.Restore(std::chrono::hours(24 * 366));
  EXPECT_FALSE(c.Known());
  c.Restore(-std::chrono::hours(24 * 365));
  EXPECT_TRUE(c.Known());
  EXPECT_EQ(c.Offset(), -std::chrono::hours(24 * 365));
  c.Restore(seconds(3));  // known already
  EXPECT_EQ(c.Offset(), -std::chrono::hours(24 * 365));

  for (int i = 0; i < 8; i++) sampleOf(c, raw, seconds(1));
  EXPECT_EQ(c.Offset(), seconds(1));
  Time t = raw.Now();
  c.Init(Time{}, t, t);
  EXPECT_EQ(c.Offset(), seconds(1));
  c.Init(t + seconds(5), t, t);
  EXPECT_EQ(c.Offset(), seconds(5));
  // The list holds just the hello's sample: one more of +1 s gives the mean.
  sampleOf(c, raw, seconds(1));
  EXPECT_EQ(c.Offset(), seconds(3));

  nodeClock fresh(&raw);
  fresh.Init(t + seconds(2), t, t);
  fresh.Restore(seconds(9));
  EXPECT_EQ(fresh.Offset(), seconds(2));
}

TEST(NodeClockTest, NowAndToCPFollowTheOffset) {
  FakeClock raw(Time::FromUnix(1'800'000'000));
  nodeClock c(&raw);
  Time t = raw.Now();
  c.Init(t - seconds(90), t, t);
  EXPECT_EQ(c.Now(), t - seconds(90));
  EXPECT_EQ(c.ToCP(Time{}), Time{});
  // A system-clock time is carried into the injected timeline, then shifted.
  Time sys = SystemClock().Now();
  Time cp = c.ToCP(sys);
  nanoseconds want = nanoseconds(t - sys) - seconds(90);
  EXPECT_LT(std::chrono::abs(nanoseconds(cp - sys) - want), seconds(1));
}

}  // namespace
}  // namespace qv::node
