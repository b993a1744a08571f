// Cloud-linked accounts, login links and plan assertions on a real SQLite
// file with a fake directory, plan cache, key cache and event sink: the
// upsert rules, suspension and deletion, links refused after a minute and
// consumed once under concurrency, and the order of plan versions.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/platform/http/request.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/account_fakes_test.h"

namespace qv::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Adds nothing to AccountTest; the type of its own gives these tests their own suite name beside
// PlanSyncTest, which shares the same base.
class CloudAccountsTest : public testing::AccountTest {};

// The token of a link's URL.
std::string tokenOf(const std::string& url) {
  // smatch keeps iterators into url, not text of its own, so the capture is copied into a new
  // string before returning. A URL of another shape gives "", which a caller sees as a token of
  // the wrong length.
  std::smatch m;
  if (!std::regex_match(url, m, std::regex("https?://dashboard\\.example\\.net/sso\\?token=(.+)"))) {
    return "";
  }
  return std::string(m[1]);
}

TEST(ExternalIDTest, Rules) {
  // The validator returns an error, so false means accepted. 128 characters is the longest ID
  // allowed; the list below starts with 129.
  EXPECT_FALSE(ValidateExternalID(std::string(128, 'a')));
  EXPECT_FALSE(ValidateExternalID("cus:A-1@b_2.x"));
  // "." and ".." consist of permitted characters and are still refused, so a check of the
  // character set alone would not do. " a" shows that the validator does not trim: a caller that
  // accepts padded input, as AdminSetExternalID does with " cus_a ", has to trim before
  // validating.
  for (const std::string& bad : {std::string(129, 'a'), std::string("."), std::string(".."),
                                 std::string(""), std::string("a b"), std::string("a/b"),
                                 std::string(" a")}) {
    EXPECT_EQ(PublicMessage(ValidateExternalID(bad)),
              "The external account ID must be 1 to 128 characters of letters, digits and . _ : @ -")
        << bad;
  }
  // A blank redirect is not an error but selects the default page, which differs between customers
  // and staff.
  EXPECT_EQ(*loginRedirect(" "), "/dashboard");
  // A backslash is refused directly after the first slash, as in "/\\evil" below, but accepted
  // further on in the path.
  EXPECT_EQ(*loginRedirect("/dashboard/a\\b"), "/dashboard/a\\b");
  EXPECT_EQ(*staffRedirect(""), "/admin");
  // Browsers read "//host" as another host and treat a backslash there like a slash, so a leading
  // slash alone does not prove that a redirect stays on the dashboard. The last two cases cover
  // control characters: a newline and DEL.
  for (const char* bad : {"//evil.example", "/\\evil", "https://x", "/a\nb", "/a\x7f"}) {
    EXPECT_EQ(PublicMessage(loginRedirect(bad).error()),
              "The redirect must be a path on the tunnel dashboard, such as /dashboard/domains.")
        << bad;
    EXPECT_EQ(PublicMessage(staffRedirect(bad).error()),
              "The redirect must be a path on the tunnel dashboard, such as /admin.")
        << bad;
  }
  // The limit counts the leading slash: 1 + 2047 = 2048 characters pass, 2049 do not.
  EXPECT_TRUE(loginRedirect("/" + std::string(2047, 'a')).ok());
  EXPECT_FALSE(loginRedirect("/" + std::string(2048, 'a')).ok());
}

TEST_F(CloudAccountsTest, UpsertCreatesUpdatesAndNeverLinksAnotherAccount) {
  std::string long_name;
  // Each round adds one two-byte UTF-8 character, so the name has 150 characters in 300 bytes. The
  // stored name must have 100 characters (200 bytes); a cut at 100 bytes would leave 50.
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  auto made = svc_->UpsertExternalAccount(ctx_, "cus_1", " New@Example.com ", long_name, "");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made->created);
  // The address is trimmed and lower-cased before it is stored. The repeated call below passes
  // this normal form and must count as unchanged.
  EXPECT_EQ(made->user.Email, "new@example.com");
  EXPECT_EQ(runeCount(made->user.Name), 100u);
  EXPECT_EQ(made->user.ExternalID, "cus_1");
  EXPECT_EQ(made->user.PlanID, default_plan_.ID);
  // With no slug given the default plan counts as asserted too. Later key verifications are
  // measured against this field, not against PlanID, so it must not stay empty.
  EXPECT_EQ(made->user.PlanAsserted, default_plan_.Slug);
  // No password was passed in, yet the account must not be stored with an empty hash.
  EXPECT_NE(made->user.PasswordHash, "");
  EXPECT_EQ(audits("integration.account_create").at(0).Detail,
            "external id cus_1; plan " + default_plan_.Slug);

  // The same again changes nothing and writes nothing.
  auto same = svc_->UpsertExternalAccount(ctx_, "cus_1", "new@example.com", long_name, "");
  // long_name still has 150 characters while the row holds 100. The comparison therefore has to
  // use the shortened name; comparing the raw input would report a name change and write an audit
  // entry on each repeat.
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->created);
  EXPECT_TRUE(audits("integration.account_update").empty());

  // A plan slug is not applied to an existing account, but an unknown one is refused.
  store::Plan gold = plan("gold");
  auto changed = svc_->UpsertExternalAccount(ctx_, "cus_1", "renamed@example.com", "Ada", "gold");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->user.PlanID, default_plan_.ID);
  EXPECT_EQ(changed->user.Email, "renamed@example.com");
  // The entry shows the old and the new address, but of the name only that it changed. No plan is
  // mentioned, since "gold" was checked and not applied.
  EXPECT_EQ(audits("integration.account_update").at(0).Detail,
            "external id cus_1; email new@example.com -> renamed@example.com; name changed");
  EXPECT_EQ(PublicMessage(svc_->UpsertExternalAccount(ctx_, "cus_1", "renamed@example.com", "Ada",
                                                      "platinum")
                              .error()),
            "Unknown plan \"platinum\".");
  EXPECT_EQ(PublicMessage(svc_->UpsertExternalAccount(ctx_, "cus_1", "renamed@example.com",
                                                      "a\tb", "")
                              .error()),
            "Your name contains characters that are not allowed.");

  // An address held by a local account is refused and links nothing.
  store::User local = account("local@example.com");
  // cus_2 is unknown, so this takes the creation path and meets the address of a local account.
  // Linking by matching address would hand that account to the cloud customer.
  auto taken = svc_->UpsertExternalAccount(ctx_, "cus_2", "local@example.com", "", "gold");
  EXPECT_EQ(CodeOf(taken.error()), "taken");
  EXPECT_EQ(PublicMessage(taken.error()),
            "The email address local@example.com is already used by another Quorvane Tunnels "
            "account. Please contact support to connect it to your Quorvane account.");
  // The store's error must stay reachable beneath the public message, so callers can test for
  // either the code or the cause.
  EXPECT_TRUE(Is(taken.error(), store::ErrEmailTaken));
  EXPECT_EQ(reload(local.ID).ExternalID, "");
  // The refused call must leave no half-made account behind under cus_2.
  EXPECT_TRUE(Is(store_->GetUserByExternalID(ctx_, "cus_2").error(), store::ErrNotFound));

  // A new account on the named plan.
  auto onGold = svc_->UpsertExternalAccount(ctx_, "cus_3", "gold@example.com", "", " GOLD ");
  ASSERT_TRUE(onGold.ok()) << onGold.error();
  EXPECT_EQ(onGold->user.PlanID, gold.ID);
  EXPECT_EQ(onGold->user.PlanAsserted, "gold");
}

TEST_F(CloudAccountsTest, StaffAccountsAreNeverManaged) {
  store::User staff = account("staff@example.com", "cus_staff");
  // The account is linked first and promoted afterwards, so a valid external ID is present and the
  // refusals below come from the administrator flag.
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, staff.ID, true));
  const std::string refusal =
      "This tunnel account belongs to staff and cannot be managed through the Integration API.";
  EXPECT_EQ(PublicMessage(svc_->GetExternalAccount(ctx_, "cus_staff").error()), refusal);
  EXPECT_EQ(HTTPStatus(svc_->GetExternalAccount(ctx_, "cus_staff").error()), 403);
  EXPECT_EQ(PublicMessage(
                svc_->UpsertExternalAccount(ctx_, "cus_staff", "staff@example.com", "", "").error()),
            refusal);
  EXPECT_EQ(PublicMessage(svc_->SuspendExternal(ctx_, "cus_staff", "").error()), refusal);
  EXPECT_EQ(PublicMessage(svc_->DeleteExternal(ctx_, "cus_staff")), refusal);
  // The slug is resolved before the account is judged. No plan "gold" exists in this test, so the
  // unknown plan is reported even for staff; the next call names an existing plan and gets the
  // staff refusal.
  EXPECT_EQ(PublicMessage(svc_->SetExternalPlan(ctx_, "cus_staff", "gold", std::nullopt).error()),
            "Unknown plan \"gold\".");
  EXPECT_EQ(PublicMessage(svc_->SetExternalPlan(ctx_, "cus_staff", default_plan_.Slug, std::nullopt)
                              .error()),
            refusal);
  EXPECT_EQ(reload(staff.ID).Status, "active");
  EXPECT_NE(logText().find("integration: request for a staff account refused"), std::string::npos);
  // The key-verification path answers ok with false where the Integration API calls refuse. The
  // record passed in was read before the promotion, so it is older than the stored row.
  auto changed = svc_->SyncVerifiedPlan(ctx_, &staff, default_plan_.Slug, std::nullopt);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(PublicMessage(svc_->GetExternalAccount(ctx_, "cus_none").error()),
            "Tunnel account not found.");
}

TEST_F(CloudAccountsTest, SuspendActivateAndDelete) {
  store::User u = account("user@example.com", "cus_1");
  // The number of closed sessions the fake directory reports; it comes back in the audit detail
  // below.
  directory_->sessions = 3;
  auto s = svc_->SuspendExternal(ctx_, "cus_1", "unpaid invoice");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->Status, "suspended");
  EXPECT_EQ(reload(u.ID).Status, "suspended");
  EXPECT_EQ(audits("integration.suspend").at(0).Detail,
            "external id cus_1; status active -> suspended; 3 agent sessions closed; reason: unpaid "
            "invoice");
  // Again: sessions closed again, nothing written.
  ASSERT_TRUE(svc_->SuspendExternal(ctx_, "cus_1", "").ok());
  EXPECT_EQ(directory_->session_reasons.size(), 2u);
  EXPECT_EQ(audits("integration.suspend").size(), 1u);
  // Each of the two suspensions makes the key cache forget the account, even though the second
  // found the status already set.
  EXPECT_EQ(keys_->forgotten.size(), 2u);
  // The reason is checked even when the account is already suspended and nothing would be written.
  EXPECT_EQ(PublicMessage(svc_->SuspendExternal(ctx_, "cus_1", "a\tb").error()),
            "The suspension reason contains characters that are not allowed.");
  EXPECT_EQ(PublicMessage(svc_->SuspendExternal(ctx_, "cus_1", std::string(501, 'r')).error()),
            "The suspension reason must be at most 500 characters long.");

  auto a = svc_->ActivateExternal(ctx_, "cus_1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Status, "active");
  // Activating an active account succeeds without a second audit entry, so callers may repeat the
  // call.
  ASSERT_TRUE(svc_->ActivateExternal(ctx_, "cus_1").ok());
  EXPECT_EQ(audits("integration.activate").size(), 1u);
  EXPECT_EQ(audits("integration.activate").at(0).Detail,
            "external id cus_1; status suspended -> active");

  // The fake now reports 1 while the audit entry below says 2: the deletion closes sessions twice
  // and adds the counts. Dropping either pass would make the entry read 1.
  directory_->sessions = 1;
  ASSERT_FALSE(svc_->DeleteExternal(ctx_, "cus_1"));
  EXPECT_TRUE(Is(store_->GetUser(ctx_, u.ID).error(), store::ErrNotFound));
  EXPECT_EQ(audits("integration.delete").at(0).Detail,
            "external id cus_1; account deleted; 2 agent sessions closed");
  // Unlike suspension and activation, a repeated deletion is an error, because the external ID no
  // longer leads to an account.
  EXPECT_EQ(PublicMessage(svc_->DeleteExternal(ctx_, "cus_1")), "Tunnel account not found.");
}

TEST_F(CloudAccountsTest, AdminLinksAndUnlinks) {
  store::User admin = account("root@example.com", "", true);
  store::User a = account("a@example.com");
  store::User b = account("b@example.com", "cus_b");
  ASSERT_FALSE(svc_->AdminSetExternalID(ctx_, &admin, a.ID, " cus_a "));
  EXPECT_EQ(reload(a.ID).ExternalID, "cus_a");
  ASSERT_FALSE(svc_->AdminSetExternalID(ctx_, &admin, a.ID, "cus_a"));  // unchanged
  // A link is not overwritten in place: moving an account to another customer takes an unlink and
  // then a new link, and so leaves both steps in the audit log.
  EXPECT_EQ(PublicMessage(svc_->AdminSetExternalID(ctx_, &admin, a.ID, "cus_other")),
            "This account is already linked to Quorvane Cloud customer \"cus_a\". Unlink it first.");
  store::User c = account("c@example.com");
  // c has no link yet, so the refusal comes from cus_b being held by b. The message names both
  // possible conflicts, the ID in use and an account linked in the meantime.
  qv::Error taken = svc_->AdminSetExternalID(ctx_, &admin, c.ID, "cus_b");
  EXPECT_EQ(PublicMessage(taken),
            "Quorvane Cloud customer \"cus_b\" is already linked to another tunnel account, or "
            "this account was linked meanwhile.");
  EXPECT_EQ(HTTPStatus(taken), 409);
  // An empty ID means unlink here, although ValidateExternalID refuses it, so this case has to be
  // told apart before validation.
  ASSERT_FALSE(svc_->AdminSetExternalID(ctx_, &admin, b.ID, ""));
  EXPECT_EQ(reload(b.ID).ExternalID, "");
  EXPECT_EQ(audits("user.link_external").at(0).Detail, "linked to external id cus_a");
  EXPECT_EQ(audits("user.unlink_external").at(0).Detail, "unlinked from external id cus_b");
  EXPECT_EQ(audits("user.unlink_external").at(0).ActorID, admin.ID);
}

TEST_F(CloudAccountsTest, LoginLinkRefusedAfterAMinute) {
  store::User u = account("user@example.com", "cus_1");
  auto link = svc_->CreateLoginLink(ctx_, &u, "/dashboard/domains");
  ASSERT_TRUE(link.ok()) << link.error();
  std::string token = tokenOf(link->url);
  ASSERT_EQ(token.size(), 43u) << link->url;
  // The expected expiry goes through storeTime first, so both sides are compared as the store
  // represents a time.
  EXPECT_EQ(link->expires, storeTime(clock_.Now()) + seconds(60));

  // One second past the lifetime of 60. The second link is opened at 59 seconds, so the two cases
  // enclose the limit.
  clock_.Advance(seconds(61));
  auto late = svc_->ConsumeLoginLink(ctx_, token);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(HTTPStatus(late.error()), 401);
  // Expired, already used and overlong tokens all end in this one error, so the answer does not
  // reveal whether a token ever existed.
  EXPECT_TRUE(Is(late.error(), ErrLoginLinkInvalid));
  EXPECT_EQ(PublicMessage(late.error()),
            "This sign-in link is invalid or has expired. Please open the tunnel dashboard again "
            "from your Quorvane account.");

  auto fresh = svc_->CreateLoginLink(ctx_, &u, "");
  ASSERT_TRUE(fresh.ok());
  clock_.Advance(seconds(59));
  // Blanks around the token are trimmed. The empty redirect given at creation comes back as
  // "/dashboard".
  auto used = svc_->ConsumeLoginLink(ctx_, " " + tokenOf(fresh->url) + " ");
  ASSERT_TRUE(used.ok()) << used.error();
  EXPECT_EQ(used->user.ID, u.ID);
  EXPECT_EQ(used->redirect, "/dashboard");
  EXPECT_TRUE(Is(svc_->ConsumeLoginLink(ctx_, tokenOf(fresh->url)).error(), ErrLoginLinkInvalid));
  EXPECT_TRUE(Is(svc_->ConsumeLoginLink(ctx_, std::string(257, 'a')).error(), ErrLoginLinkInvalid));

  // The redirect is checked when the link is made, so a bad one never gets as far as a token.
  EXPECT_EQ(PublicMessage(svc_->CreateLoginLink(ctx_, &u, "//evil.example").error()),
            "The redirect must be a path on the tunnel dashboard, such as /dashboard/domains.");
  store::User staff = account("staff@example.com", "", true);
  EXPECT_EQ(PublicMessage(svc_->CreateLoginLink(ctx_, &staff, "").error()),
            "Login links cannot be used for staff accounts. Sign in with your password instead.");
}

TEST_F(CloudAccountsTest, LoginLinkIsConsumedOnceUnderConcurrency) {
  store::User u = account("user@example.com", "cus_1");
  auto link = svc_->CreateLoginLink(ctx_, &u, "/dashboard/usage");
  ASSERT_TRUE(link.ok());
  std::string token = tokenOf(link->url);
  // The threads share these counters by reference, hence atomics; token and counters outlive the
  // threads because all are joined before the test ends.
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = svc_->ConsumeLoginLink(ctx_, token);
      if (r.ok()) {
        EXPECT_EQ(r->redirect, "/dashboard/usage");
        ++ok;
      } else {
        // The losers must get the ordinary refusal. An error from the database, such as a lock
        // conflict, would fail here even if the link were consumed only once.
        EXPECT_TRUE(Is(r.error(), ErrLoginLinkInvalid)) << r.error();
        ++refused;
      }
    });
  }
  // Joining first makes the totals final: 1 success and 19 refusals account for all 20 attempts.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
}

TEST_F(CloudAccountsTest, LinksOpenedForAccountsThatChanged) {
  store::User u = account("user@example.com", "cus_1");
  // A customer link of an account that became an administrator is refused and spent.
  auto link = svc_->CreateLoginLink(ctx_, &u, "");
  ASSERT_TRUE(link.ok());
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, u.ID, true));
  // The flag is judged when the link is opened, not just when it is made, because the account can
  // be promoted in between.
  auto r = svc_->ConsumeLoginLink(ctx_, tokenOf(link->url));
  EXPECT_EQ(PublicMessage(r.error()),
            "Login links cannot be used for staff accounts. Sign in with your password instead.");
  // Taking the flag away removes the reason for the refusal. That the same token still fails shows
  // it was spent by the first attempt.
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, u.ID, false));
  EXPECT_TRUE(Is(svc_->ConsumeLoginLink(ctx_, tokenOf(link->url)).error(), ErrLoginLinkInvalid));
  // A suspended account's link.
  link = svc_->CreateLoginLink(ctx_, &u, "");
  // The link is made while the account is active and opened after the suspension. The answer is
  // 403 with its own error, not the 401 of an invalid link.
  ASSERT_FALSE(store_->SetUserStatus(ctx_, u.ID, "suspended"));
  r = svc_->ConsumeLoginLink(ctx_, tokenOf(link->url));
  EXPECT_TRUE(Is(r.error(), auth::ErrAccountSuspended));
  EXPECT_EQ(HTTPStatus(r.error()), 403);
}

// ---- Plan versions ----

class PlanSyncTest : public testing::AccountTest {
 protected:
  // This override replaces the base method, so it has to call it, and before the helpers plan()
  // and account() are used.
  void SetUp() override {
    AccountTest::SetUp();
    gold_ = plan("gold");
    silver_ = plan("silver");
    user_ = account("user@example.com", "cus_1");
  }
  Time T(int64_t ms) { return Time(milliseconds(ms)); }
  store::Plan gold_, silver_;
  // A snapshot from SetUp that later calls do not refresh. Tests use its ID and call reload() for
  // the current row.
  store::User user_;
};

TEST_F(PlanSyncTest, LaterVersionWinsWhateverTheOrder) {
  // The test clock stands at 22:13:20, so t1 is 22:03:20 and t2 is 22:04:20, the times in the
  // audit texts below. The newer version is sent first.
  const Time t1 = clock_.Now() - minutes(10);
  const Time t2 = t1 + minutes(1);
  auto first = svc_->SetExternalPlan(ctx_, "cus_1", "gold", t2);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->PlanID, gold_.ID);
  EXPECT_EQ(first->PlanAssertedVersion, t2);
  // A stale assertion is no error: the call succeeds and returns the account as it stands, so a
  // sender of late messages has no reason to retry.
  auto second = svc_->SetExternalPlan(ctx_, "cus_1", "silver", t1);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->PlanID, gold_.ID);
  EXPECT_EQ(reload(user_.ID).PlanID, gold_.ID);
  auto stale = audits("integration.plan_stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].Target, "user@example.com");
  EXPECT_EQ(stale[0].Detail,
            "stale plan assertion ignored; external id cus_1; plan silver; source api; "
            "plan_updated_at 2023-11-14T22:03:20Z; stored version 2023-11-14T22:04:20Z");
  auto changes = audits("integration.plan");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Detail, "external id cus_1; plan " + default_plan_.Slug +
                                   " -> gold; source api; plan_updated_at 2023-11-14T22:04:20Z");
  // The plan cache is told once about this user, for the change to gold; the stale call changed
  // nothing and must not touch it.
  EXPECT_EQ(std::count(plans_cache_->users.begin(), plans_cache_->users.end(), user_.ID), 1);
}

TEST_F(PlanSyncTest, EqualMillisecondIsStaleOneLaterApplies) {
  const Time v = T(1699999000123);
  ASSERT_TRUE(svc_->SetExternalPlan(ctx_, "cus_1", "gold", v).ok());
  // The same millisecond (a finer fraction of it included) is stale.
  auto same = svc_->SetExternalPlan(ctx_, "cus_1", "silver", v + std::chrono::microseconds(900));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->PlanID, gold_.ID);
  auto later = svc_->SetExternalPlan(ctx_, "cus_1", "silver", v + milliseconds(1));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->PlanID, silver_.ID);
  EXPECT_EQ(later->PlanAssertedVersion, v + milliseconds(1));
  EXPECT_EQ(audits("integration.plan_stale").size(), 1u);
  EXPECT_EQ(audits("integration.plan").back().Detail,
            "external id cus_1; plan gold -> silver; source api; plan_updated_at "
            "2023-11-14T21:56:40.124Z");
  // Without a version the call applies and keeps the stored version.
  auto plain = svc_->SetExternalPlan(ctx_, "cus_1", "gold", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->PlanID, gold_.ID);
  // Keeping the stored version means the order still holds after an unversioned call: a later
  // message at or before this time remains stale.
  EXPECT_EQ(plain->PlanAssertedVersion, v + milliseconds(1));
}

TEST_F(PlanSyncTest, FutureVersions) {
  // Some clock skew is tolerated: four minutes ahead is accepted, six is not.
  auto ahead4 = svc_->SetExternalPlan(ctx_, "cus_1", "gold", clock_.Now() + minutes(4));
  ASSERT_TRUE(ahead4.ok()) << ahead4.error();
  EXPECT_EQ(ahead4->PlanID, gold_.ID);
  auto ahead6 = svc_->SetExternalPlan(ctx_, "cus_1", "silver", clock_.Now() + minutes(6));
  ASSERT_FALSE(ahead6.ok());
  EXPECT_EQ(HTTPStatus(ahead6.error()), 400);
  EXPECT_EQ(PublicMessage(ahead6.error()),
            "plan_updated_at is in the future. Send the UTC time billing decided the plan, as RFC "
            "3339 (for example 2026-10-14T09:30:00Z).");
  EXPECT_EQ(reload(user_.ID).PlanID, gold_.ID);
  // A key verification drops a future version and goes on without it.
  store::User fresh = reload(user_.ID);
  // With the version dropped this counts as an unversioned assertion, so silver applies and the
  // stored version stays at the four minutes ahead set above. The clock has not moved, so Now()
  // still gives the same value.
  auto changed = svc_->SyncVerifiedPlan(ctx_, &fresh, "silver", clock_.Now() + minutes(6));
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(*changed);
  store::User after = reload(user_.ID);
  EXPECT_EQ(after.PlanID, silver_.ID);
  EXPECT_EQ(after.PlanAssertedVersion, clock_.Now() + minutes(4));
  EXPECT_NE(logText().find("verify-key plan_updated_at is in the future; ignored"),
            std::string::npos);
}

TEST_F(PlanSyncTest, StaleKeyChecksAreAuditedOncePerHour) {
  const Time v = clock_.Now() - minutes(1);
  ASSERT_TRUE(svc_->SetExternalPlan(ctx_, "cus_1", "gold", v).ok());
  // The stale checks fall at 0, 10, 20, 30 and 40 minutes, all within the hour after the first, so
  // one entry is expected. The loop leaves the clock at 50 minutes; 11 more make 61.
  for (int i = 0; i < 5; ++i) {
    store::User u = reload(user_.ID);
    auto changed = svc_->SyncVerifiedPlan(ctx_, &u, "silver", v - minutes(5));
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_FALSE(*changed);
    clock_.Advance(minutes(10));
  }
  EXPECT_EQ(audits("integration.plan_stale").size(), 1u);
  clock_.Advance(minutes(11));  // an hour and a minute after the first
  store::User u = reload(user_.ID);
  ASSERT_TRUE(svc_->SyncVerifiedPlan(ctx_, &u, "silver", v - minutes(5)).ok());
  EXPECT_EQ(audits("integration.plan_stale").size(), 2u);
  EXPECT_EQ(reload(user_.ID).PlanID, gold_.ID);
  // Stale calls of the Integration API are audited every time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(svc_->SetExternalPlan(ctx_, "cus_1", "silver", v - minutes(2)).ok());
  }
  // Two entries from key checks plus three from the API calls, which the hourly limit does not
  // hold back.
  EXPECT_EQ(audits("integration.plan_stale").size(), 5u);
}

TEST_F(PlanSyncTest, RepeatedVerificationKeepsAnAdministratorsChoice) {
  ASSERT_TRUE(svc_->SetExternalPlan(ctx_, "cus_1", "gold", std::nullopt).ok());
  store::User admin = account("root@example.com", "", true);
  // This changes PlanID but leaves the last asserted plan at gold. The difference between the two
  // is what lets the next verification recognise that billing has said nothing new.
  ASSERT_FALSE(svc_->AdminSetUserPlan(ctx_, &admin, user_.ID, silver_.ID));
  // Billing says what it said last time: the administrator's plan stays.
  store::User u = reload(user_.ID);
  // The slug is normalised before it is compared with the last assertion. Compared as typed, "
  // GOLD " would look like a new decision and undo the administrator's choice.
  auto same = svc_->SyncVerifiedPlan(ctx_, &u, " GOLD ", clock_.Now() - minutes(1));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_FALSE(*same);
  store::User kept = reload(user_.ID);
  EXPECT_EQ(kept.PlanID, silver_.ID);
  EXPECT_EQ(kept.PlanAssertedVersion, clock_.Now() - minutes(1));  // the newer version recorded
  // An unknown plan never fails the login.
  auto unknown = svc_->SyncVerifiedPlan(ctx_, &kept, "no-such-plan", std::nullopt);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_NE(logText().find("verify-key asserted an unknown plan; ignored"), std::string::npos);
  // The Integration API resets it to billing's plan.
  auto api = svc_->SetExternalPlan(ctx_, "cus_1", "gold", std::nullopt);
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->PlanID, gold_.ID);
  // The two entries are default to gold and silver to gold.
  EXPECT_EQ(audits("integration.plan").size(), 2u);
  // The same plan again through the API: recorded, not audited.
  ASSERT_TRUE(svc_->SetExternalPlan(ctx_, "cus_1", "gold", clock_.Now()).ok());
  EXPECT_EQ(audits("integration.plan").size(), 2u);
  EXPECT_EQ(reload(user_.ID).PlanAssertedVersion, clock_.Now());
  // The verifications so far applied no plan, so none of them has written an entry under their own
  // action name.
  EXPECT_TRUE(audits("integration.plan_sync").empty());
  // A verification asserting another plan than last time applies it.
  store::User now_gold = reload(user_.ID);
  // The last assertion is gold, so silver is a new decision and applies even without a version.
  // The audit detail then has no plan_updated_at part.
  auto other = svc_->SyncVerifiedPlan(ctx_, &now_gold, "silver", std::nullopt);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(*other);
  EXPECT_EQ(audits("integration.plan_sync").at(0).Detail,
            "external id cus_1; plan gold -> silver; source verify-key");
}

}  // namespace
}  // namespace qv::service
