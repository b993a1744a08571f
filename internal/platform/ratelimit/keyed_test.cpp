#include "internal/platform/ratelimit/keyed.h"

#include <gtest/gtest.h>

namespace qv::ratelimit {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1700000000));

TEST(KeyedLimiterTest, TheBurstThenTheNextWaitsAndARefusalCostsNothing) {
  KeyedLimiter l(5, 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("a", kT0).first) << i;
  auto [ok, retry] = l.Allow("a", kT0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(retry, 200ms);
  // The refusals took nothing: one token is back after 200 ms.
  EXPECT_FALSE(l.Allow("a", kT0 + 100ms).first);
  EXPECT_TRUE(l.Allow("a", kT0 + 200ms).first);
  EXPECT_FALSE(l.Allow("a", kT0 + 200ms).first);
  // Another key has its own full bucket.
  EXPECT_TRUE(l.Allow("b", kT0).first);
}

TEST(KeyedLimiterTest, ABurstBelowOneRefusesWithOneSecond) {
  KeyedLimiter l(5, 0);
  auto [ok, retry] = l.Allow("a", kT0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(retry, 1s);
}

TEST(KeyedLimiterTest, AtTheBoundTheLeastRecentlyUsedKeyGoes) {
  KeyedLimiter l(1, 1, 3);
  EXPECT_TRUE(l.Allow("a", kT0).first);
  EXPECT_TRUE(l.Allow("b", kT0).first);
  EXPECT_TRUE(l.Allow("c", kT0).first);
  // "a" used again moves to the front; "b" is now the oldest.
  EXPECT_FALSE(l.Allow("a", kT0).first);
  // A new key at the bound is limited like any other, never waved through.
  EXPECT_TRUE(l.Allow("d", kT0).first);
  EXPECT_FALSE(l.Allow("d", kT0).first);
  EXPECT_EQ(l.Size(), 3u);
  // "b" went: it comes back with a full bucket; "a" kept its empty one.
  EXPECT_TRUE(l.Allow("b", kT0).first);
  EXPECT_FALSE(l.Allow("a", kT0).first);
  EXPECT_EQ(l.Size(), 3u);
}

TEST(KeyedLimiterTest, TheDefaultBoundHoldsUnderAFloodOfKeys) {
  KeyedLimiter l(5, 5);
  for (size_t i = 0; i < KeyedLimiter::kMaxKeys + 1000; ++i) {
    (void)l.Allow(std::to_string(i), kT0);
  }
  EXPECT_EQ(l.Size(), KeyedLimiter::kMaxKeys);
}

TEST(KeyedLimiterTest, PruneDropsIdleKeysOnly) {
  KeyedLimiter l(5, 5);
  (void)l.Allow("old", kT0);
  (void)l.Allow("mid", kT0 + 60s);
  (void)l.Allow("new", kT0 + 119s);
  l.Prune(kT0 + 180s, 120s);
  EXPECT_EQ(l.Size(), 2u);
  l.Prune(kT0 + 500s, 120s);
  EXPECT_EQ(l.Size(), 0u);
  // A pruned key starts again with a full bucket.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("old", kT0 + 500s).first) << i;
}

}  // namespace
}  // namespace qv::ratelimit
