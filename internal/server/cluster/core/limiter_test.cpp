#include "internal/server/cluster/core/limiter.h"

#include <gtest/gtest.h>

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1700000000));

TEST(KeyedLimiter, FiveAtOnceThenTheSixthWaitsAndCostsNothing) {
  keyedLimiter l(5, 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("a", kT0).first) << i;
  auto [ok, retry] = l.allow("a", kT0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(retry, 200ms);
  // The refusals took nothing: one token is back after 200 ms.
  EXPECT_FALSE(l.allow("a", kT0 + 100ms).first);
  EXPECT_TRUE(l.allow("a", kT0 + 200ms).first);
  EXPECT_FALSE(l.allow("a", kT0 + 200ms).first);
  // Another key has its own full bucket.
  EXPECT_TRUE(l.allow("b", kT0).first);
}

TEST(KeyedLimiter, ABurstBelowOneRefusesWithOneSecond) {
  keyedLimiter l(5, 0);
  auto [ok, retry] = l.allow("a", kT0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(retry, 1s);
}

TEST(KeyedLimiter, TheLeastRecentlyUsedKeyGoesFirst) {
  keyedLimiter l(1, 1, 3);
  EXPECT_TRUE(l.allow("a", kT0).first);
  EXPECT_TRUE(l.allow("b", kT0).first);
  EXPECT_TRUE(l.allow("c", kT0).first);
  // "a" used again moves to the front; "b" is now the oldest.
  EXPECT_FALSE(l.allow("a", kT0).first);
  EXPECT_TRUE(l.allow("d", kT0).first);
  EXPECT_EQ(l.size(), 3u);
  // "b" was evicted: it comes back with a full bucket; "a" kept its empty one.
  EXPECT_TRUE(l.allow("b", kT0).first);
  EXPECT_FALSE(l.allow("a", kT0).first);
}

TEST(KeyedLimiter, AtTheFullBoundANewKeyEvictsOne) {
  keyedLimiter l(5, 5);
  for (size_t i = 0; i < keyedLimiter::kMaxKeys; ++i) l.allow(std::to_string(i), kT0);
  EXPECT_EQ(l.size(), keyedLimiter::kMaxKeys);
  l.allow("new", kT0);
  EXPECT_EQ(l.size(), keyedLimiter::kMaxKeys);
}

TEST(KeyedLimiter, PruneDropsIdleKeysFromTheBack) {
  keyedLimiter l(5, 5);
  l.allow("old", kT0);
  l.allow("mid", kT0 + 60s);
  l.allow("new", kT0 + 119s);
  l.prune(kT0 + 180s, 120s);
  EXPECT_EQ(l.size(), 2u);
  l.prune(kT0 + 500s, 120s);
  EXPECT_EQ(l.size(), 0u);
}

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
  EXPECT_TRUE(t.allow("k", kT0 + 10s));  // before the last allowed time
  EXPECT_TRUE(t.allow("other", kT0 + 10s));
  t.prune(kT0 + 69s);
  EXPECT_EQ(t.size(), 2u);
  t.prune(kT0 + 70s);
  EXPECT_EQ(t.size(), 0u);
}

TEST(Throttle, SweepsItselfAboveTenThousandKeys) {
  throttle t(60s);
  for (int i = 0; i < 10000; ++i) t.allow(std::to_string(i), kT0);
  EXPECT_EQ(t.size(), 10000u);
  t.allow("late", kT0 + 60s);
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace qv::cluster
