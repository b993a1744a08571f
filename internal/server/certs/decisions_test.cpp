#include "internal/server/certs/decisions.h"

#include <gtest/gtest.h>

namespace qv::certs {
namespace {

using namespace std::chrono_literals;

TEST(NotAllowed, WrapsTheSentinel) {
  Error e = notAllowed("{} is a platform host", "dashboard.example.com");
  EXPECT_EQ(e.Message(), "certificate not allowed for this host: dashboard.example.com is a platform host");
  EXPECT_TRUE(Is(e, ErrNotAllowed));
}

// Under a fake clock: entries live until their expiry, the 10 s and 60 s
// lifetimes included, and are dropped when read after it.
TEST(DecisionCache, Lifetimes) {
  decisionCache c(10000);
  Time t0 = Time::FromUnix(1800000000);
  c.put("a.example.com", {}, 60s, t0);
  c.put("b.example.com", notAllowed("b.example.com is not verified yet"), 10s, t0);
  auto a = c.lookup("a.example.com", t0 + 59s);
  EXPECT_TRUE(a.found);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.expires, t0 + 60s);
  auto b = c.lookup("b.example.com", t0 + 9s);
  ASSERT_TRUE(b.found);
  EXPECT_TRUE(Is(b.err, ErrNotAllowed));
  EXPECT_FALSE(c.lookup("b.example.com", t0 + 10s).found);
  EXPECT_EQ(c.len(), 1u);  // the expired entry went when read
  EXPECT_FALSE(c.lookup("a.example.com", t0 + 60s).found);
  EXPECT_EQ(c.len(), 0u);
}

TEST(DecisionCache, AFullCacheShrinksBeforeANewName) {
  decisionCache c(10000);
  Time t0 = Time::FromUnix(1800000000);
  for (int i = 0; i < 10000; ++i) c.put("h" + std::to_string(i) + ".example.com", {}, 60s, t0);
  EXPECT_EQ(c.len(), 10000u);
  c.put("h5.example.com", {}, 60s, t0 + 1s);  // present: replaced without eviction
  EXPECT_EQ(c.len(), 10000u);
  EXPECT_EQ(c.lookup("h5.example.com", t0 + 30s).expires, t0 + 61s);
  c.put("new.example.com", {}, 60s, t0 + 2s);
  EXPECT_EQ(c.len(), 7500u);  // 7,499 kept, then the new one
  EXPECT_TRUE(c.lookup("new.example.com", t0 + 3s).found);
}

TEST(DecisionCache, ExpiredEntriesGoFirst) {
  decisionCache c(4);
  Time t0 = Time::FromUnix(1800000000);
  c.put("old1", {}, 10s, t0);
  c.put("old2", {}, 10s, t0);
  c.put("live1", {}, 60s, t0);
  c.put("live2", {}, 60s, t0);
  c.put("new", {}, 60s, t0 + 20s);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_TRUE(c.lookup("live1", t0 + 21s).found);
  EXPECT_TRUE(c.lookup("live2", t0 + 21s).found);
}

}  // namespace
}  // namespace qv::certs
