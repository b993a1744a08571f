// One-time login links: consumed once under concurrent use, expiry and
// refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

// Gives each test a store with one user, since a login link must belong to an existing user.
class LoginLinkTest : public StoreTest {
 protected:
  // Returns the link as CreateLoginLink left it, so tests can check the fields it fills in, such
  // as CreatedAt.
  LoginLink link(const std::string& hash, Time expires) {
    LoginLink l{.TokenHash = hash, .UserID = user_, .Redirect = "/dash", .ExpiresAt = expires};
    Error e = st().CreateLoginLink(ctx_, l);
    EXPECT_FALSE(e) << e;
    return l;
  }
  void SetUp() override {
    // The base set-up has to come first, because MakeUser needs the store.
    StoreTest::SetUp();
    user_ = MakeUser("l@example.com");
  }
  int64_t user_ = 0;
};

// Twelve threads use the same link. Exactly one may succeed, and the other eleven must see
// ErrNotFound, as if the link did not exist.
TEST_F(LoginLinkTest, ConsumedOnceUnderConcurrentUse) {
  const Time now = clock_.Now();
  link("h1", now + std::chrono::minutes(5));
  constexpr int kThreads = 12;
  std::atomic<int> got{0}, not_found{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A zero time stands for the current one, so UsedAt must equal the unmoved test clock.
      auto r = st().ConsumeLoginLink(ctx_, "h1", Time{});
      if (r.ok()) {
        ++got;
        EXPECT_EQ(r->UsedAt, now);
        EXPECT_EQ(r->UserID, user_);
        EXPECT_EQ(r->Redirect, "/dash");
        EXPECT_FALSE(r->Usable(now));
      } else if (Is(r.error(), ErrNotFound)) {
        ++not_found;
      } else {
        // Counted apart, so that a lock or database error is not taken for a proper refusal.
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(not_found.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(LoginLinkTest, ExpiryAndRefusals) {
  const Time now = clock_.Now();
  LoginLink l = link("h2", now);  // expires in the current second
  EXPECT_EQ(l.CreatedAt, now);
  // The expiry second itself is already too late.
  EXPECT_FALSE(l.Usable(now));
  EXPECT_TRUE(Is(st().ConsumeLoginLink(ctx_, "h2", now).error(), ErrNotFound));
  EXPECT_TRUE(Is(st().ConsumeLoginLink(ctx_, "", now).error(), ErrNotFound));
  EXPECT_TRUE(Is(st().ConsumeLoginLink(ctx_, "nope", now).error(), ErrNotFound));
  link("h3", now + std::chrono::seconds(1));
  // Removes h2, which expires exactly now, and leaves h3 with its one second left.
  auto n = st().DeleteExpiredLoginLinks(ctx_, now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(st().ConsumeLoginLink(ctx_, "h3", now).ok());

  LoginLink no_hash{.UserID = user_, .ExpiresAt = now};
  EXPECT_EQ(st().CreateLoginLink(ctx_, no_hash).Message(),
            "store: login link token hash is required");
  LoginLink no_expiry{.TokenHash = "x", .UserID = user_};
  EXPECT_EQ(st().CreateLoginLink(ctx_, no_expiry).Message(),
            "store: login link expiry is required");
  // No user has the id 999, so the link is refused as not found.
  LoginLink ghost{.TokenHash = "g", .UserID = 999, .ExpiresAt = now};
  EXPECT_TRUE(Is(st().CreateLoginLink(ctx_, ghost), ErrNotFound));
  // The link h3 was used above, yet its hash is still taken: using a link does not free its hash.
  LoginLink dup{.TokenHash = "h3", .UserID = user_, .ExpiresAt = now};
  Error e = st().CreateLoginLink(ctx_, dup);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("store: ", 0), 0u);
}

}  // namespace
}  // namespace qv::store
