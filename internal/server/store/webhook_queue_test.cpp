/*
 * Checks the webhook queue against a real store: what enqueue accepts, the order in which events
 * fall due, the moves between pending, given up and delivered, and what pruning removes. The
 * fixture wraps enqueue, read and due listing, and the tests then compare stored events or lists
 * of ids. Times are built as offsets from the fixture's clock, which no test here moves, so exact
 * equality with the clock's time can be expected. The state test is one long sequence on a single
 * event, so each step depends on the marks made before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

class WebhookTest : public StoreTest {
 protected:
  // Returns the event as EnqueueWebhook left it, with the default times filled in, so a test can
  // compare it directly with the stored row.
  WebhookEvent enqueue(const std::string& id, Time created = Time{}, Time next = Time{}) {
    WebhookEvent e{.ID = id,
                   .Type = "usage.month",
                   .ExternalID = "acc_1",
                   .Payload = "{}",
                   .CreatedAt = created,
                   .NextAttemptAt = next};
    Error err = st().EnqueueWebhook(ctx_, e);
    EXPECT_FALSE(err) << err;
    return e;
  }
  WebhookEvent get(const std::string& id) {
    return must(st().GetWebhook(ctx_, id));
  }
  // Passes a limit of 0, which the tests rely on to get every due event rather than none.
  std::vector<std::string> due(Time at) {
    auto r = st().DueWebhooks(ctx_, at, 0);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& e : *r) ids.push_back(e.ID);
    }
    return ids;
  }
};

TEST_F(WebhookTest, EnqueueValidatesAndIsIdempotentById) {
  WebhookEvent e = enqueue("ev1");
  EXPECT_EQ(e.CreatedAt, clock_.Now());
  EXPECT_EQ(e.NextAttemptAt, e.CreatedAt);
  EXPECT_TRUE(e.Pending());
  EXPECT_EQ(get("ev1"), e);
  EXPECT_EQ(due(clock_.Now()), std::vector<std::string>{"ev1"});

  struct Case {
    const char* name;
    WebhookEvent e;
    std::string want;
  };
  // Each case breaks one rule and satisfies those checked before it, so the expected message
  // belongs to that rule. The last payload has spaces around valid JSON to show that only the
  // negative count is refused.
  std::vector<Case> cases = {
      {"no id", {.Type = "t", .Payload = "{}"}, "store: webhook event id is required"},
      {"no type", {.ID = "x", .Payload = "{}"}, "store: webhook event type is required"},
      {"empty payload", {.ID = "x", .Type = "t"}, "store: webhook payload must be valid JSON"},
      {"two values",
       {.ID = "x", .Type = "t", .Payload = "{} {}"},
       "store: webhook payload must be valid JSON"},
      {"negative attempts",
       {.ID = "x", .Type = "t", .Payload = " [1] ", .Attempts = -1},
       "store: webhook attempts must not be negative"},
  };
  for (Case& c : cases) EXPECT_EQ(st().EnqueueWebhook(ctx_, c.e).Message(), c.want) << c.name;

  // The type differs from the stored event's, yet the shared id alone makes it a duplicate, before
  // and after delivery.
  WebhookEvent again{.ID = "ev1", .Type = "t", .Payload = "{}"};
  EXPECT_TRUE(Is(st().EnqueueWebhook(ctx_, again), ErrWebhookExists));
  ASSERT_FALSE(st().MarkWebhookDelivered(ctx_, "ev1", Time{}));
  EXPECT_TRUE(Is(st().EnqueueWebhook(ctx_, again), ErrWebhookExists));
  EXPECT_TRUE(Is(st().GetWebhook(ctx_, "none").error(), ErrNotFound));
}

TEST_F(WebhookTest, DueOrder) {
  const Time t = clock_.Now();
  // These three fall due together at t+10. Events a and b were created five seconds before c and
  // so come first, and the id then puts a ahead of b.
  enqueue("c", t, t + std::chrono::seconds(10));
  enqueue("b", t - std::chrono::seconds(5), t + std::chrono::seconds(10));
  enqueue("a", t - std::chrono::seconds(5), t + std::chrono::seconds(10));
  enqueue("early", t, t - std::chrono::seconds(1));
  enqueue("later", t, t + std::chrono::seconds(11));
  EXPECT_EQ(due(t), std::vector<std::string>{"early"});
  EXPECT_EQ(due(t + std::chrono::seconds(10)), (std::vector<std::string>{"early", "a", "b", "c"}));
  // By t+20 all five events are due, so a size of 2 can only come from the limit.
  auto limited = st().DueWebhooks(ctx_, t + std::chrono::seconds(20), 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);
  EXPECT_TRUE(due(Time{}).empty());  // a zero time is not replaced by the clock
}

TEST_F(WebhookTest, StatesMoveOnlyAsAllowed) {
  const Time t = clock_.Now();
  enqueue("p");
  // Failures keep it pending with the given totals; a zero next time keeps
  // the stored one.
  ASSERT_FALSE(st().MarkWebhookFailed(ctx_, "p", 1, t + std::chrono::seconds(30), "503", false));
  WebhookEvent e = get("p");
  EXPECT_EQ(e.Attempts, 1);
  EXPECT_EQ(e.NextAttemptAt, t + std::chrono::seconds(30));
  EXPECT_EQ(e.LastError, "503");
  EXPECT_TRUE(e.Pending());
  ASSERT_FALSE(st().MarkWebhookFailed(ctx_, "p", 2, Time{}, std::string(5000, 'x'), false));
  e = get("p");
  EXPECT_EQ(e.NextAttemptAt, t + std::chrono::seconds(30));
  EXPECT_EQ(e.LastError.size(), 1024u);
  // A negative count is refused before any statement runs, so the event keeps its total of 2.
  EXPECT_EQ(st().MarkWebhookFailed(ctx_, "p", -1, Time{}, "", false).Message(),
            "store: webhook attempts must not be negative");

  // Giving up ends the pending state: no more failures, not due.
  ASSERT_FALSE(st().MarkWebhookFailed(ctx_, "p", 3, Time{}, "gone", true));
  e = get("p");
  EXPECT_FALSE(e.Pending());
  EXPECT_EQ(e.GivenUpAt, t);
  EXPECT_TRUE(Is(st().MarkWebhookFailed(ctx_, "p", 4, Time{}, "", false), ErrNotFound));
  EXPECT_TRUE(due(t + std::chrono::hours(1)).empty());

  // A given-up event may still be marked delivered, once; after that
  // nothing changes it.
  ASSERT_FALSE(st().MarkWebhookDelivered(ctx_, "p", t + std::chrono::seconds(2)));
  e = get("p");
  EXPECT_EQ(e.DeliveredAt, t + std::chrono::seconds(2));
  // The failure that gave up set the total to 3 and the delivery mark added one.
  EXPECT_EQ(e.Attempts, 4);
  EXPECT_TRUE(Is(st().MarkWebhookDelivered(ctx_, "p", Time{}), ErrNotFound));
  EXPECT_TRUE(Is(st().MarkWebhookFailed(ctx_, "p", 9, Time{}, "late", false), ErrNotFound));
  // Comparing the whole event shows that the two refused marks left no trace, not even the late
  // error text.
  EXPECT_EQ(get("p"), e);
  EXPECT_TRUE(Is(st().MarkWebhookDelivered(ctx_, "none", Time{}), ErrNotFound));
}

TEST_F(WebhookTest, PruneKeepsPendingEvents) {
  const Time old = clock_.Now() - std::chrono::hours(48);
  enqueue("done", old);
  enqueue("gaveup", old);
  enqueue("pending", old);
  enqueue("recent");
  ASSERT_FALSE(st().MarkWebhookDelivered(ctx_, "done", Time{}));
  ASSERT_FALSE(st().MarkWebhookFailed(ctx_, "gaveup", 1, Time{}, "x", true));
  ASSERT_FALSE(st().MarkWebhookDelivered(ctx_, "recent", Time{}));
  auto n = st().PruneWebhooks(ctx_, clock_.Now() - std::chrono::hours(24));
  ASSERT_TRUE(n.ok());
  // Only done and gaveup qualify: pending is old enough but unfinished, and recent is finished but
  // younger than the 24-hour cutoff.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(st().GetWebhook(ctx_, "pending").ok());
  EXPECT_TRUE(st().GetWebhook(ctx_, "recent").ok());
}

}  // namespace
}  // namespace qv::store
