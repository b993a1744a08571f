#include "internal/platform/acme/failures.h"

#include <gtest/gtest.h>

#include "internal/platform/acme/acme.h"

namespace qv::platform::acme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point t0 = Clock::from_time_t(1700000000);

Error failed(std::string detail = "connection refused") {
  Problem p;
  p.Type = "urn:ietf:params:acme:error:connection";
  p.Status = 400;
  p.Detail = detail;
  return Error::Typed(p, "acme: " + p.Type + " (HTTP 400): " + detail);
}

Error rateLimited(std::chrono::nanoseconds retry_after) {
  Problem p;
  p.Type = "urn:ietf:params:acme:error:rateLimited";
  p.Status = 429;
  p.Detail = "too many new orders";
  p.RetryAfter = retry_after;
  return Error::Typed(p, "acme: " + p.Type + " (HTTP 429): too many new orders");
}

TEST(NextBackoff, DoublesFromTheLeastToTheMostAndNeverUndercutsRetryAfter) {
  struct {
    std::chrono::nanoseconds last;
    Error err;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0s, failed(), 1min},
      {1min, failed(), 2min},
      {4h, failed(), 6h},
      {6h, failed(), 6h},
      {0s, Error::New("no problem document"), 1min},
      {0s, rateLimited(300s), 300s},
      {1min, rateLimited(30s), 2min},  // a shorter Retry-After changes nothing
      {6h, rateLimited(24h), 24h},     // and a longer one outweighs the most
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextBackoff(c.last, c.err, 1min, 6h), c.want) << c.last.count() << " " << c.err;
  }
}

TEST(FailureTable, EachFailureWaitsLongerAndHoldsTheNameBackUntilThen) {
  FailureTable t(100, 1min, 8min);
  EXPECT_FALSE(t.Holding("shop.test", t0).has_value());
  Clock::time_point now = t0;
  std::chrono::nanoseconds want[] = {1min, 2min, 4min, 8min, 8min};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Failure f = t.Fail("shop.test", failed("try " + std::to_string(i)), now);
    EXPECT_EQ(f.wait, want[i]);
    EXPECT_EQ(f.failures, i + 1);
    EXPECT_EQ(f.failed_at, now);
    EXPECT_EQ(f.next_try, now + want[i]);
    EXPECT_EQ(f.error, "acme: urn:ietf:params:acme:error:connection (HTTP 400): try " + std::to_string(i));
    ASSERT_TRUE(t.Holding("shop.test", now + want[i] - 1s).has_value());
    EXPECT_FALSE(t.Holding("shop.test", now + want[i]).has_value());
    EXPECT_TRUE(t.Get("shop.test").has_value());  // the wait is over, the entry stays
    now += want[i];
  }
  EXPECT_FALSE(t.Holding("other.test", t0).has_value());
  t.Succeeded("shop.test");
  EXPECT_FALSE(t.Get("shop.test").has_value());
  // After a success the next failure starts from the least again.
  EXPECT_EQ(t.Fail("shop.test", failed(), now).wait, 1min);
}

TEST(FailureTable, RetryAfterIsTheFloorAndTheStepGrowsFromIt) {
  FailureTable t(100, 1min, 6h);
  Failure f = t.Fail("limited.test", rateLimited(300s), t0);
  EXPECT_EQ(f.wait, 300s);
  EXPECT_EQ(f.next_try, t0 + 300s);
  EXPECT_TRUE(t.Holding("limited.test", t0 + 299s).has_value());
  f = t.Fail("limited.test", failed(), t0 + 300s);
  EXPECT_EQ(f.wait, 600s);
}

TEST(FailureTable, RetryAllowsANextTryNowButNotBeforeTheCAsRetryAfter) {
  FailureTable t(100, 1min, 6h);
  EXPECT_FALSE(t.Retry("unknown.test", t0));

  t.Fail("dns.test", failed(), t0);
  t.Fail("dns.test", failed(), t0 + 1min);  // waits 2 min from here
  ASSERT_TRUE(t.Holding("dns.test", t0 + 2min).has_value());
  EXPECT_TRUE(t.Retry("dns.test", t0 + 2min));
  EXPECT_FALSE(t.Holding("dns.test", t0 + 2min).has_value());
  // The step stays: a change that fixed nothing waits longer next time.
  EXPECT_EQ(t.Fail("dns.test", failed(), t0 + 2min).wait, 4min);

  // The CA asked for five minutes: a retry makes the name due then, not now.
  t.Fail("limited.test", rateLimited(300s), t0);
  EXPECT_TRUE(t.Retry("limited.test", t0 + 10s));
  EXPECT_TRUE(t.Holding("limited.test", t0 + 299s).has_value());
  EXPECT_FALSE(t.Holding("limited.test", t0 + 300s).has_value());
  // A retry never pushes a next try later.
  t.Fail("soon.test", failed(), t0);
  EXPECT_TRUE(t.Retry("soon.test", t0 + 2min));
  EXPECT_EQ(t.Get("soon.test")->next_try, t0 + 1min);
}

TEST(FailureTable, ListsTheLatestFailureFirstAndCutsLongErrors) {
  FailureTable t(100, 1min, 6h);
  t.Fail("a.test", failed(), t0);
  t.Fail("b.test", failed(std::string(3000, 'x')), t0 + 2s);
  t.Fail("c.test", failed("é" + std::string(2000, 'y')), t0 + 1s);
  auto all = t.List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "b.test");
  EXPECT_EQ(all[1].name, "c.test");
  EXPECT_EQ(all[2].name, "a.test");
  EXPECT_LE(all[0].error.size(), 1024u + 3);
  EXPECT_TRUE(all[0].error.ends_with("…"));
  EXPECT_EQ(all[2].error, failed().Message());
}

// A flood of failing names keeps the table at its bound: a new name at a
// full table drops the names whose wait is over, then those due soonest,
// and keeps the ones it holds back the longest.
TEST(FailureTable, ANewNameAtAFullTableMakesRoomAndTheTableStaysBounded) {
  FailureTable t(8, 1min, 6h);
  // Eight names, the i-th waiting i+1 minutes (one more failure each).
  for (int i = 0; i < 8; ++i) {
    std::string n = "n" + std::to_string(i) + ".test";
    for (int k = 0; k <= i && k < 3; ++k) t.Fail(n, failed(), t0);
  }
  ASSERT_EQ(t.Size(), 8u);
  // n0 waits 1 min, n1 2 min, the rest 4 min. At t0+90s n0's wait is over.
  t.Fail("new.test", failed(), t0 + 90s);
  EXPECT_LE(t.Size(), 8u);
  EXPECT_FALSE(t.Get("n0.test").has_value());
  EXPECT_TRUE(t.Get("new.test").has_value());
  for (int i = 2; i < 8; ++i) EXPECT_TRUE(t.Get("n" + std::to_string(i) + ".test").has_value()) << i;

  // Nothing due: the table drops the soonest due down to three quarters.
  t.Fail("newer.test", failed(), t0 + 100s);
  EXPECT_EQ(t.Size(), 6u);
  EXPECT_FALSE(t.Get("n1.test").has_value());  // due at t0 + 2 min, the soonest
  EXPECT_TRUE(t.Get("newer.test").has_value());

  // Thousands of new names: never more than the bound.
  for (int i = 0; i < 5000; ++i) {
    t.Fail("flood" + std::to_string(i) + ".test", failed(), t0 + 200s + std::chrono::milliseconds(i));
    ASSERT_LE(t.Size(), 8u);
  }
  // A name already held is updated without making room.
  std::size_t before = t.Size();
  t.Fail("flood4999.test", failed(), t0 + 300s);
  EXPECT_EQ(t.Size(), before);
}

}  // namespace
}  // namespace qv::platform::acme
