// Staff operations on a real SQLite file: plans by slug, cutting a linked
// account's agents off, staff sign-in links, and the review of usage that
// the cluster held back.
#include <gtest/gtest.h>

#include <regex>

#include "internal/server/service/account_fakes_test.h"

namespace qv::service {
namespace {

using std::chrono::seconds;

// Adds quarantined rows to the account fixture, which supplies the store, the test clock and the
// recording fakes.
class StaffOpsTest : public testing::AccountTest {
 protected:
  // An open quarantined row, straight into the table as the ingest leaves it.
  int64_t quarantine(int64_t user, const std::string& server, int64_t in, int64_t out) {
    // The day and creation time come from the test clock, so a row that is applied later falls in
    // the month the tests read back.
    auto r = store_->DB().Exec(
        ctx_,
        "INSERT INTO usage_quarantine (server_id, epoch, seq, user_id, day, bytes_in, bytes_out, "
        "requests, reason, created_at) VALUES (?, 'e1', 1, ?, ?, ?, ?, 1, 'no_session', ?)",
        {server, user, store::Day(clock_.Now()), in, out, store::unixSeconds(clock_.Now())});
    EXPECT_TRUE(r.ok()) << r.error();
    // After a failed insert the test is already marked as failed; the 0 is an id that
    // ResolveQuarantinedUsage drops.
    return r.ok() ? r->LastInsertID : 0;
  }
};

// Takes one plan, team, through creation, update, refused deletion and becoming the default. The
// steps build on each other, so their order matters.
TEST_F(StaffOpsTest, PlansBySlug) {
  store::Plan in;
  // Each character is allowed, but the hyphen at the end fails the edge rule.
  in.Slug = "team-";
  in.Name = "Team";
  EXPECT_EQ(PublicMessage(svc_->IntegrationCreatePlan(ctx_, &in).error()),
            "Slug must be lowercase letters, digits and hyphens, starting and ending with a letter "
            "or digit.");
  // A single letter passes the slug test in IntegrationCreatePlan, so this refusal comes from
  // ValidatePlan.
  in.Slug = "t";
  EXPECT_EQ(CodeOf(svc_->IntegrationCreatePlan(ctx_, &in).error()), "validation");
  EXPECT_EQ(PublicMessage(svc_->IntegrationCreatePlan(ctx_, nullptr).error()),
            "Plan details are missing.");
  in.Slug = " Team ";
  // The default flag and the id are set on purpose, to show that neither reaches the stored plan.
  in.IsDefault = true;
  in.ID = 77;
  auto made = svc_->IntegrationCreatePlan(ctx_, &in);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->Slug, "team");
  EXPECT_FALSE(made->IsDefault);
  EXPECT_NE(made->ID, 77);
  EXPECT_FALSE(store_->GetPlan(ctx_, made->ID)->IsDefault);
  EXPECT_EQ(audits("integration.plan_create").at(0).Detail, planSummary(*made));
  // Exactly one entry: the refused attempts above did not touch the plan cache.
  EXPECT_EQ(plans_cache_->plans, std::vector<int64_t>{made->ID});
  // The input still says " Team "; the clash shows that the normalized slug is the one compared.
  EXPECT_EQ(PublicMessage(svc_->IntegrationCreatePlan(ctx_, &in).error()),
            "A plan with the slug \"team\" already exists.");

  PlanPatch patch;
  patch.Slug = " TEAM";
  patch.PriceCents = 1200;
  patch.Limits.MaxTunnels = 4;
  auto updated = svc_->IntegrationUpdatePlan(ctx_, "team", patch);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->PriceCents, 1200);
  EXPECT_EQ(store_->GetPlan(ctx_, made->ID)->MaxTunnels, 4);
  // The patch still carries a price and a limit, but the wrong slug stops it before the merge.
  patch.Slug = "other";
  EXPECT_EQ(PublicMessage(svc_->IntegrationUpdatePlan(ctx_, "team", patch).error()),
            "The slug in the body must equal the plan in the path.");
  PlanPatch bad;
  bad.Currency = "dollars";
  EXPECT_EQ(PublicMessage(svc_->IntegrationUpdatePlan(ctx_, "team", bad).error()),
            "Currency must be a 3-letter code such as USD.");
  // "nope" is well formed but unknown, "-x" starts with a hyphen, and the other two are too short.
  // The caller cannot tell these cases apart.
  for (const char* slug : {"nope", "-x", "x", ""}) {
    EXPECT_EQ(PublicMessage(svc_->IntegrationUpdatePlan(ctx_, slug, {}).error()), "Plan not found.")
        << slug;
  }

  // The default plan, and a plan with one account, stay.
  qv::Error err = svc_->IntegrationDeletePlan(ctx_, default_plan_.Slug);
  EXPECT_EQ(CodeOf(err), "conflict");
  EXPECT_EQ(PublicMessage(err), "This is the default plan. Make another plan the default first.");
  // One account, then two, to cover both the singular and the plural wording.
  store::User u = account("user@example.com");
  ASSERT_FALSE(store_->SetUserPlan(ctx_, u.ID, made->ID));
  EXPECT_EQ(PublicMessage(svc_->IntegrationDeletePlan(ctx_, "team")),
            "1 account is on this plan. Move them to another plan first.");
  store::User v = account("other@example.com");
  ASSERT_FALSE(store_->SetUserPlan(ctx_, v.ID, made->ID));
  EXPECT_EQ(PublicMessage(svc_->IntegrationDeletePlan(ctx_, "team")),
            "2 accounts are on this plan. Move them to another plan first.");

  // Already the default: nothing written.
  auto def = svc_->IntegrationSetDefaultPlan(ctx_, default_plan_.Slug);
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE(def->IsDefault);
  EXPECT_TRUE(audits("integration.plan_default").empty());
  auto now_default = svc_->IntegrationSetDefaultPlan(ctx_, "TEAM");
  ASSERT_TRUE(now_default.ok());
  EXPECT_TRUE(now_default->IsDefault);
  // This is row 0 because the call on the existing default left no audit row.
  EXPECT_EQ(audits("integration.plan_default").at(0).Detail,
            "plan \"Team\" is now the default for new accounts");
  // Naming a new default also takes the flag from the old one.
  EXPECT_FALSE(store_->GetPlan(ctx_, default_plan_.ID)->IsDefault);

  // A separate plan is needed here, as team is now the default and has two accounts.
  store::Plan spare;
  spare.Slug = "spare";
  spare.Name = "Spare";
  ASSERT_TRUE(svc_->IntegrationCreatePlan(ctx_, &spare).ok());
  ASSERT_FALSE(svc_->IntegrationDeletePlan(ctx_, "spare"));
  EXPECT_EQ(audits("integration.plan_delete").at(0).Detail, "plan \"Spare\" deleted");
  // The second delete already fails at the lookup by slug.
  EXPECT_EQ(PublicMessage(svc_->IntegrationDeletePlan(ctx_, "spare")), "Plan not found.");
}

// Sessions are closed and keys forgotten, yet the account stays usable. The fake directory returns
// the number in its sessions field and records the reason it was given.
TEST_F(StaffOpsTest, DisconnectLeavesTheAccountActive) {
  store::User u = account("user@example.com", "cus_1");
  ASSERT_FALSE(svc_->DisconnectExternal(ctx_, "cus_1", ""));
  EXPECT_EQ(audits("integration.account_disconnect").at(0).Detail,
            "external id cus_1; cached key verifications dropped; 0 agent sessions closed");
  // The close is requested even though no session is open, and without a reason the text has no
  // colon.
  EXPECT_EQ(directory_->session_reasons.back(), "Disconnected by Quorvane");
  directory_->sessions = 1;
  // 500 characters is the longest reason accepted; 501 is refused below.
  ASSERT_FALSE(svc_->DisconnectExternal(ctx_, "cus_1", std::string(500, 'r')));
  EXPECT_EQ(directory_->session_reasons.back(), "Disconnected by Quorvane: " + std::string(500, 'r'));
  EXPECT_EQ(audits("integration.account_disconnect").at(1).Detail,
            "external id cus_1; cached key verifications dropped; 1 agent session closed; reason: " +
                std::string(500, 'r'));
  EXPECT_EQ(PublicMessage(svc_->DisconnectExternal(ctx_, "cus_1", std::string(501, 'r'))),
            "The reason must be at most 500 characters long.");
  EXPECT_EQ(PublicMessage(svc_->DisconnectExternal(ctx_, "cus_1", "a\tb")),
            "The reason contains characters that are not allowed.");
  EXPECT_EQ(PublicMessage(svc_->DisconnectExternal(ctx_, "cus_none", "")), "Tunnel account not found.");
  // Two entries for five calls: the long reason, the tab and the unknown id were all refused
  // before any key was forgotten.
  EXPECT_EQ(keys_->forgotten, (std::vector<int64_t>{u.ID, u.ID}));
  EXPECT_EQ(reload(u.ID).Status, "active");
}

// Covers who gets a staff link, where it may lead, and that the rights are checked again when the
// link is used.
TEST_F(StaffOpsTest, StaffLoginLinks) {
  store::User staff = account("staff@example.com", "", true);
  store::User suspended = account("gone@example.com", "", true);
  ASSERT_FALSE(store_->SetUserStatus(ctx_, suspended.ID, "suspended"));
  account("customer@example.com", "cus_1");
  const std::string not_staff = "That account is not a tunnel staff account.";
  // A suspended administrator, a customer and an unknown address must give the same text and
  // status.
  for (const char* who : {"gone@example.com", "customer@example.com", "nobody@example.com"}) {
    auto r = svc_->StaffLoginLink(ctx_, who, "");
    ASSERT_FALSE(r.ok()) << who;
    EXPECT_EQ(PublicMessage(r.error()), not_staff) << who;
    EXPECT_EQ(HTTPStatus(r.error()), 403);
  }
  // A browser reads a path that starts with two slashes as another host, so it must not pass as a
  // dashboard path.
  for (const char* bad : {"//evil.example", "/a\nb"}) {
    EXPECT_EQ(PublicMessage(svc_->StaffLoginLink(ctx_, "staff@example.com", bad).error()),
              "The redirect must be a path on the tunnel dashboard, such as /admin.");
  }
  // The address is accepted with outer spaces and capitals, and the empty redirect becomes /admin.
  auto link = svc_->StaffLoginLink(ctx_, " Staff@Example.com ", "");
  ASSERT_TRUE(link.ok()) << link.error();
  std::smatch m;
  // The captured group is the whole token with its "staff." prefix, which is what ConsumeLoginLink
  // takes below.
  ASSERT_TRUE(std::regex_match(link->url, m,
                               std::regex("https?://dashboard\\.example\\.net/sso\\?token=(staff\\.[A-Za-z0-9_-]{43})")))
      << link->url;
  EXPECT_EQ(link->expires, storeTime(clock_.Now()) + seconds(60));
  EXPECT_EQ(audits("integration.staff_login_link").at(0).Detail,
            "one-time staff login link created; redirect /admin");
  auto used = svc_->ConsumeLoginLink(ctx_, std::string(m[1]));
  ASSERT_TRUE(used.ok()) << used.error();
  EXPECT_EQ(used->user.ID, staff.ID);
  EXPECT_EQ(used->redirect, "/admin");

  // A staff link of an account that lost its rights is refused.
  auto revoked = svc_->StaffLoginLink(ctx_, "staff@example.com", "/admin/users");
  // The link is made while the account is still an administrator, so the refusal below comes from
  // the check at use.
  ASSERT_TRUE(revoked.ok());
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, staff.ID, false));
  // The 6 is the length of "token=".
  std::string token = revoked->url.substr(revoked->url.find("token=") + 6);
  EXPECT_EQ(PublicMessage(svc_->ConsumeLoginLink(ctx_, token).error()), not_staff);
  // The rights are restored because the reissue below needs an administrator.
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, staff.ID, true));

  // Reissued links: staff links for administrators, account links for customers.
  store::User fresh = reload(staff.ID);
  auto again = svc_->ReissueLoginLink(ctx_, &fresh, "/admin/servers");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->url.find("token=staff."), std::string::npos);
  auto consumed = svc_->ConsumeLoginLink(ctx_, again->url.substr(again->url.find("token=") + 6));
  ASSERT_TRUE(consumed.ok());
  EXPECT_EQ(consumed->redirect, "/admin/servers");
  // A customer is sent on to CreateLoginLink, so the link must not carry the staff prefix.
  store::User customer = *store_->GetUserByEmail(ctx_, "customer@example.com");
  auto account_link = svc_->ReissueLoginLink(ctx_, &customer, "");
  ASSERT_TRUE(account_link.ok());
  EXPECT_EQ(account_link->url.find("staff."), std::string::npos);
  EXPECT_EQ(CodeOf(svc_->ReissueLoginLink(ctx_, nullptr, "").error()), "unauthorized");
  // Still an administrator but suspended, so requireActive refuses before a link is made.
  store::User gone = reload(suspended.ID);
  EXPECT_EQ(CodeOf(svc_->ReissueLoginLink(ctx_, &gone, "").error()), "forbidden");
}

// Lists the held rows first, then applies two of them and discards a third, checking what is
// booked and what is cached.
TEST_F(StaffOpsTest, QuarantinedUsage) {
  store::User admin = account("root@example.com", "", true);
  store::User a = account("a@example.com");
  store::User b = account("b@example.com");
  store::User plain = a;
  EXPECT_EQ(PublicMessage(svc_->ListQuarantinedUsage(ctx_, &plain, "", 10).error()),
            "Administrator access is required.");
  int64_t r1 = quarantine(a.ID, "srv_main", 100, 50);
  int64_t r2 = quarantine(b.ID, "srv_main", 7, 3);
  int64_t r3 = quarantine(a.ID, "srv_other", 1, 1);
  // With the three rows above this makes 203, enough to tell the fallback limit of 200 from the
  // full list.
  for (int i = 0; i < 200; ++i) quarantine(b.ID, "srv_bulk", 1, 0);

  // One value below and one above the range; both fall back to 200.
  for (int64_t limit : {0, 5000}) {
    auto rows = svc_->ListQuarantinedUsage(ctx_, &admin, "", limit);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 200u) << limit;
  }
  // 1000 is still in range, so all 203 rows come back.
  EXPECT_EQ(svc_->ListQuarantinedUsage(ctx_, &admin, "", 1000)->size(), 203u);
  auto main = svc_->ListQuarantinedUsage(ctx_, &admin, " srv_main ", 10);
  ASSERT_TRUE(main.ok());
  ASSERT_EQ(main->size(), 2u);

  // Neither id is positive, so nothing is left to resolve.
  EXPECT_EQ(PublicMessage(svc_->ResolveQuarantinedUsage(ctx_, &admin, {0, -3}, true).error()),
            "Select the quarantined usage rows to resolve.");
  std::vector<int64_t> many;
  // 1001 distinct ids, one over the limit; repeats would have been removed before the count.
  for (int64_t i = 1; i <= 1001; ++i) many.push_back(i);
  EXPECT_EQ(PublicMessage(svc_->ResolveQuarantinedUsage(ctx_, &admin, many, true).error()),
            "At most 1000 rows can be resolved at once.");

  // The repeated r1 and the -1 are dropped, so the audit text below speaks of 2 rows.
  auto booked = svc_->ResolveQuarantinedUsage(ctx_, &admin, {r1, r2, r1, -1}, true);
  ASSERT_TRUE(booked.ok()) << booked.error();
  EXPECT_EQ(booked->size(), 2u);
  auto usage = store_->MonthUsage(ctx_, a.ID, clock_.Now());
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->BytesIn, 100);
  EXPECT_EQ(usage->BytesOut, 50);
  // Each account is invalidated once, in the order of the returned days.
  EXPECT_EQ(plans_cache_->users, (std::vector<int64_t>{a.ID, b.ID}));
  auto applied = audits("usage.quarantine_apply");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].ActorID, admin.ID);
  EXPECT_EQ(applied[0].Target, "usage_quarantine");
  // The total counts both directions of both rows: 100 + 50 + 7 + 3 = 160.
  EXPECT_EQ(applied[0].Detail, "2 quarantined rows applied; 160 bytes booked for 2 accounts");

  // Resolved rows are no longer open, so the same usage cannot be booked twice.
  EXPECT_EQ(PublicMessage(svc_->ResolveQuarantinedUsage(ctx_, &admin, {r1, r2}, true).error()),
            "No open quarantined usage matches these rows.");
  auto discarded = svc_->ResolveQuarantinedUsage(ctx_, &admin, {r3}, false);
  // Discarding books nothing and returns no days, hence 0 bytes and 0 accounts in the audit text.
  ASSERT_TRUE(discarded.ok());
  EXPECT_TRUE(discarded->empty());
  EXPECT_EQ(audits("usage.quarantine_discard").at(0).Detail,
            "1 quarantined row discarded; 0 bytes booked for 0 accounts");
  // Still 100 and not 101: the incoming byte of r3 was not added.
  EXPECT_EQ(store_->MonthUsage(ctx_, a.ID, clock_.Now())->BytesIn, 100);
}

}  // namespace
}  // namespace qv::service
