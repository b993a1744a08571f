/*
 * Checks qv::Time where it is easiest to get wrong: the mapping between the zero time and a zero
 * count since the epoch, and values beyond what 64-bit nanoseconds can hold. The first test
 * converts both ways and compares instants; the second does arithmetic near and past the limits.
 */
#include "internal/platform/errors/time.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(TimeTest, ZeroTimeEpochAndTimePoints) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), Time::kZeroUnix);
  Time epoch = Time::FromUnix(0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_NE(zero, epoch);
  EXPECT_LT(zero, epoch);

  // The time point view: 0 means not set, both ways.
  EXPECT_EQ(system_clock::time_point(zero), system_clock::time_point{});
  EXPECT_TRUE(Time(system_clock::time_point{}).IsZero());
  EXPECT_TRUE(Time(0s).IsZero());
  EXPECT_EQ(zero.time_since_epoch(), 0ns);

  system_clock::time_point tp(1700000000123456789ns);
  Time t = tp;
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(system_clock::time_point(t), tp);
  EXPECT_EQ(t, Time(std::chrono::sys_seconds(1700000000s)) + 123456789ns);
  // Seconds round down, so -1.5 s splits into second -2 plus 500000000 ns and the nanosecond part
  // stays non-negative.
  EXPECT_EQ(Time(-1500ms), Time::FromUnix(-2, 500000000));
}

TEST(TimeTest, FarDatesArithmeticAndSaturation) {
  Time never = Time::FromUnix(253402300799);  // 9999-12-31T23:59:59Z
  Time t = Time::FromUnix(1700000000);
  EXPECT_GT(never, t);
  EXPECT_EQ((never + 1s).Unix(), 253402300800);
  EXPECT_EQ(never - t, std::chrono::nanoseconds::max());  // beyond 292 years
  EXPECT_EQ(t - never, std::chrono::nanoseconds::min());
  EXPECT_EQ((t + 90min) - t, 90min);
  // Exercises the borrow in Add: 0 - 1 ns is negative, so it takes one second and adds 1e9,
  // leaving 999999999.
  EXPECT_EQ(t - 1ns, Time::FromUnix(1699999999, 999999999));
  Time u = t;
  u -= 2s;
  u += 500ms;
  EXPECT_EQ(u, Time::FromUnix(1699999998, 500000000));
  // The time point view of a far date saturates; the time itself does not.
  EXPECT_EQ(system_clock::time_point(never), system_clock::time_point::max());
  EXPECT_EQ(Time::max() + 1h, Time::max());
  EXPECT_EQ(Time::min() - 1h, Time::min());
}

}  // namespace
}  // namespace qv
