/*
 * Checks address parsing and limiter keys by table, and the throttle with times passed in rather
 * than waited for. The key table runs peerAddr and sourceKey together, so a wrong row can come
 * from either step.
 */
#include "internal/server/cluster/core/limiter.h"

#include <gtest/gtest.h>

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1700000000));

TEST(SourceKey, Table) {
  struct {
    const char* remote;
    const char* key;
  } cases[] = {
      {"192.0.2.7:4431", "192.0.2.7"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::/64"},
      {"[2001:db8::2]:443", "2001:db8::/64"},
      {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"[fe80::1%eth0]:22", "fe80::/64"},
      {"[::1]:9", "::/64"},
      {"nonsense", "invalid"},
      {"", "invalid"},
  };
  // Both 2001:db8:: hosts must share one key, the zone must vanish, and unreadable text must end
  // in the fixed key.
  for (const auto& c : cases) EXPECT_EQ(sourceKey(peerAddr(c.remote)), c.key) << c.remote;
}

TEST(PeerAddr, Table) {
  struct {
    const char* remote;
    const char* addr;  // empty: invalid
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1"},
      {"example.net:80", ""},
      {"1.2.3:4", ""},
  };
  for (const auto& c : cases) {
    auto a = peerAddr(c.remote);
    if (*c.addr == 0) {
      EXPECT_FALSE(a.IsValid()) << c.remote;
    } else {
      EXPECT_EQ(a.String(), c.addr) << c.remote;
    }
  }
}

TEST(Throttle, OncePerPeriodAndAClockGoneBackLetsItThrough) {
  throttle t(60s);
  EXPECT_TRUE(t.allow("k", kT0));
  EXPECT_FALSE(t.allow("k", kT0 + 59s));
  EXPECT_TRUE(t.allow("k", kT0 + 60s));
  // This also moves the stored time back to 10s, which the prune checks below depend on.
  EXPECT_TRUE(t.allow("k", kT0 + 10s));  // before the last allowed time
  EXPECT_TRUE(t.allow("other", kT0 + 10s));
  // Both keys are 59s old here and stay; one second later they reach the full period and go.
  t.prune(kT0 + 69s);
  EXPECT_EQ(t.size(), 2u);
  t.prune(kT0 + 70s);
  EXPECT_EQ(t.size(), 0u);
}

TEST(Throttle, SweepsItselfAboveTenThousandKeys) {
  throttle t(60s);
  for (int i = 0; i < 10000; ++i) t.allow(std::to_string(i), kT0);
  EXPECT_EQ(t.size(), 10000u);
  // The 10001st key passes the bound, and the other 10000 are exactly one period old.
  t.allow("late", kT0 + 60s);
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace qv::cluster
