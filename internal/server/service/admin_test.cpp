// Admin operations on a real SQLite file with a fake directory, plan cache,
// key cache and event sink: plan validation and saving (with the stale-save
// check), deleting plans, user status and plan changes with their events,
// and the refusals that protect staff accounts.
#include <gtest/gtest.h>

#include "internal/server/auth/auth.h"
#include "internal/server/service/account_fakes_test.h"

namespace qv::service {
namespace {

class AdminTest : public testing::AccountTest {
 protected:
  // The base set-up must run first, since account() writes to the store it prepares. The arguments
  // are email, external id and administrator flag.
  void SetUp() override {
    AccountTest::SetUp();
    admin_ = account("root@example.com", "", true);
  }
  // A web session of the user, valid for an hour.
  std::string session(int64_t user_id) {
    // The ID is the hash of a random token, so several sessions in one test do not collide. It is
    // returned because GetSession looks sessions up by it.
    store::Session s;
    s.ID = auth::HashToken(auth::randomString(32));
    s.UserID = user_id;
    s.CSRFToken = "t";
    s.ExpiresAt = clock_.Now() + std::chrono::hours(1);
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }
  // The acting administrator for the calls below, passed by pointer. It is a copy, so later
  // changes in the store do not show in it.
  store::User admin_;
};

// The name is never set, which supplies the second problem. The slug fails even after lowercasing
// because of its leading hyphen and its space, and "us" is still one letter short as "US". The
// messages follow the order of the checks.
TEST(PlanValidationTest, FourProblemsInOneMessage) {
  store::Plan p;
  p.Slug = "-Bad Slug";
  p.Currency = "us";
  p.PriceCents = -1;
  qv::Error err = ValidatePlan(&p);
  EXPECT_EQ(HTTPStatus(err), 400);
  EXPECT_EQ(PublicMessage(err),
            "Slug must be 2-32 characters of lowercase letters, digits and hyphens, starting "
            "with a letter or digit. Name is required. Currency must be a 3-letter code such as "
            "USD. Price must be 0 or more.");
  EXPECT_EQ(PublicMessage(ValidatePlan(nullptr)), "Plan details are missing.");
}

// First the rewriting of the caller's plan, then a table in which one aspect at a time is pushed
// to its limit or past it.
TEST(PlanValidationTest, NormalisesAndChecksEachField) {
  store::Plan p;
  p.Slug = "  Team-Plan ";
  p.Name = " Team ";
  p.Currency = " eur ";
  ASSERT_FALSE(ValidatePlan(&p));
  EXPECT_EQ(p.Slug, "team-plan");
  EXPECT_EQ(p.Name, "Team");
  EXPECT_EQ(p.Currency, "EUR");
  // Validates the already normalised plan once more, which also shows that a second pass leaves
  // good values acceptable.
  p.Currency = "";
  ASSERT_FALSE(ValidatePlan(&p));
  EXPECT_EQ(p.Currency, "USD");

  // Builds n copies of a letter that takes two bytes in UTF-8, so a limit counted in bytes would
  // already fail at half the allowed length.
  auto runes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  struct Case {
    std::string what;
    std::function<void(store::Plan&)> change;
    std::string message;  // empty: valid
  };
  // 998 letters plus a newline and a tab make exactly 1000 characters before trimming, with both
  // kinds of permitted control character present.
  std::string desc1000 = runes(998) + "\n\t";
  const Case cases[] = {
      {"name of 64 runes", [&](store::Plan& q) { q.Name = runes(64); }, ""},
      {"name of 65 runes", [&](store::Plan& q) { q.Name = runes(65); },
       "Name must be at most 64 characters long."},
      {"name with a tab", [](store::Plan& q) { q.Name = "a\tb"; },
       "Name contains characters that are not allowed."},
      {"description of 1000 runes with breaks and tabs",
       [&](store::Plan& q) { q.Description = desc1000; }, ""},
      {"description of 1001 runes", [&](store::Plan& q) { q.Description = runes(1001); },
       "Description must be at most 1000 characters long."},
      {"description with a NUL", [](store::Plan& q) { q.Description = std::string("a\0b", 3); },
       "Description contains characters that are not allowed."},
      {"one-letter slug", [](store::Plan& q) { q.Slug = "a"; },
       "Slug must be 2-32 characters of lowercase letters, digits and hyphens, starting with a "
       "letter or digit."},
      {"every number below zero",
       [](store::Plan& q) {
         // PriceCents stays untouched, so nine messages are expected and none of them concerns the
         // price.
         q.MaxTunnels = q.MaxTCPTunnels = q.MaxReservedSubdomains = q.MaxReservedTCPPorts =
             q.MaxCustomDomains = -1;
         q.BandwidthMonthlyBytes = q.BandwidthRateBps = -1;
         q.RequestsPerMinute = q.MaxConnsPerTunnel = -1;
       },
       "Max tunnels must be 0 or more. Max TCP tunnels must be 0 or more. Max reserved "
       "subdomains must be 0 or more. Max reserved TCP ports must be 0 or more. Max custom "
       "domains must be 0 or more. Monthly bandwidth must be 0 or more. Bandwidth rate must be 0 "
       "or more. Requests per minute must be 0 or more. Max connections per tunnel must be 0 or "
       "more."},
  };
  // Every case starts from a fresh valid plan, so an unexpected message can come from nothing but
  // the change under test.
  for (const auto& c : cases) {
    store::Plan q;
    q.Slug = "team";
    q.Name = "Team";
    c.change(q);
    qv::Error err = ValidatePlan(&q);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err;
    } else {
      EXPECT_EQ(PublicMessage(err), c.message) << c.what;
    }
  }
}

// Fields left unset must still appear in the summary, as 0 or false. The quotes in the name show
// the escaping.
TEST(PlanValidationTest, SummaryAndTemporaryPasswords) {
  store::Plan p;
  p.Name = "Pro \"x\"";
  p.PriceCents = 900;
  p.Currency = "USD";
  p.MaxTunnels = 5;
  p.BandwidthMonthlyBytes = 1000;
  p.ShowInterstitial = true;
  p.SortOrder = 2;
  EXPECT_EQ(planSummary(p),
            "name=\"Pro \\\"x\\\"\" price=900 USD tunnels=5 tcp=0 subdomains=0 ports=0 domains=0 "
            "bandwidth=1000B/month rate=0B/s rpm=0 conns=0 interstitial=true public=false "
            "default=false sort=2");
  // 200 passwords of 16 characters give 3200 draws, about 56 for each of the 57 characters.
  std::map<char, int> seen;
  for (int i = 0; i < 200; ++i) {
    auto pw = randomPassword(16);
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 16u);
    for (char c : *pw) seen[c]++;
  }
  // The five look-alikes must never turn up, whatever the draws.
  for (char bad : {'0', 'O', '1', 'l', 'I'}) EXPECT_EQ(seen.count(bad), 0u) << bad;
  // 3200 draws over 57 characters: each appears, none is far from its share.
  EXPECT_EQ(seen.size(), 57u);
  // The bound is 9600 / 57, which is 168 in integer division, three times the expected share. It
  // is wide enough that chance alone will practically never break it, yet it would expose a
  // heavily favoured character.
  for (const auto& [c, n] : seen) EXPECT_LT(n, 3 * 3200 / 57) << c;
}

// Plays two administrators editing from the same loaded copy. The later save must fail without
// losing the earlier one, and succeed once redone on fresh data.
TEST_F(AdminTest, StalePlanSaveIsRefusedThenAcceptedAfterReload) {
  store::Plan p = plan("team");
  store::Plan loaded = *store_->GetPlan(ctx_, p.ID);
  // Another administrator saves first.
  clock_.Advance(std::chrono::seconds(5));
  // Edits a copy so that loaded keeps the values from before this save.
  store::Plan other = loaded;
  other.PriceCents = 500;
  ASSERT_FALSE(svc_->AdminSavePlan(ctx_, &admin_, &other));

  // Changes a different field from the first save and is refused all the same: the comparison
  // covers the plan, not the single field that was edited.
  store::Plan mine = loaded;
  mine.MaxTunnels = 9;
  qv::Error err = svc_->AdminSavePlanIfUnchanged(ctx_, &admin_, &mine, &loaded);
  EXPECT_EQ(CodeOf(err), "conflict");
  EXPECT_EQ(HTTPStatus(err), 409);
  EXPECT_EQ(PublicMessage(err),
            "This plan was changed elsewhere after it was loaded. Review the current values and "
            "save again.");
  // The store's own error must survive as the cause beneath the public message.
  EXPECT_TRUE(Is(err, store::ErrStaleUpdate));
  // Still 0, so the refused save wrote nothing.
  EXPECT_EQ(store_->GetPlan(ctx_, p.ID)->MaxTunnels, 0);

  // Working from the reloaded plan keeps both edits: 9 tunnels from this save and the price of 500
  // from the other.
  store::Plan reloaded = *store_->GetPlan(ctx_, p.ID);
  store::Plan again = reloaded;
  again.MaxTunnels = 9;
  ASSERT_FALSE(svc_->AdminSavePlanIfUnchanged(ctx_, &admin_, &again, &reloaded));
  store::Plan stored = *store_->GetPlan(ctx_, p.ID);
  EXPECT_EQ(stored.MaxTunnels, 9);
  EXPECT_EQ(stored.PriceCents, 500);
  // Two entries for three attempts: the refused save is not audited.
  auto updates = audits("plan.update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].Target, "team");
  EXPECT_EQ(updates[1].ActorID, admin_.ID);
  EXPECT_EQ(updates[1].Detail, planSummary(stored));
  // The cached plan is dropped once for each save that succeeded, so two times here as well.
  EXPECT_EQ(std::count(plans_cache_->plans.begin(), plans_cache_->plans.end(), p.ID), 2);

  EXPECT_EQ(PublicMessage(svc_->AdminSavePlanIfUnchanged(ctx_, &admin_, &again, nullptr)),
            "An existing plan is required.");
  // With its ID at 0 this takes the create path. "TEAM" is lowercased before it reaches the store
  // and so collides with "team".
  store::Plan fresh;
  fresh.Slug = "TEAM";
  fresh.Name = "Copy";
  qv::Error taken = svc_->AdminSavePlan(ctx_, &admin_, &fresh);
  EXPECT_EQ(PublicMessage(taken), "A plan with the slug \"team\" already exists.");
  EXPECT_EQ(HTTPStatus(taken), 409);
  // A positive ID that matches no row goes through the update path, where the store reports it
  // missing.
  store::Plan missing = stored;
  missing.ID = 9999;
  EXPECT_EQ(PublicMessage(svc_->AdminSavePlan(ctx_, &admin_, &missing)), "Plan not found.");
}

// Covers the different explanations for one and the same store refusal, then a deletion that
// works.
TEST_F(AdminTest, DeletePlanMessages) {
  // The message names the default flag and not the number of users, because that reason is tested
  // first.
  qv::Error err = svc_->AdminDeletePlan(ctx_, &admin_, default_plan_.ID);
  EXPECT_EQ(CodeOf(err), "not_allowed");
  EXPECT_EQ(PublicMessage(err),
            "The default plan cannot be deleted. Make another plan the default first.");

  // Two users and then, with the next plan, one user check both the plural and the singular
  // sentence.
  store::Plan two = plan("two");
  for (const char* e : {"a@example.com", "b@example.com"}) {
    auto u = account(e);
    ASSERT_FALSE(store_->SetUserPlan(ctx_, u.ID, two.ID));
  }
  EXPECT_EQ(PublicMessage(svc_->AdminDeletePlan(ctx_, &admin_, two.ID)),
            "2 users are still on this plan. Move them to another plan first.");
  store::Plan one = plan("one");
  auto c = account("c@example.com");
  ASSERT_FALSE(store_->SetUserPlan(ctx_, c.ID, one.ID));
  err = svc_->AdminDeletePlan(ctx_, &admin_, one.ID);
  EXPECT_EQ(PublicMessage(err), "1 user is still on this plan. Move them to another plan first.");
  EXPECT_TRUE(Is(err, store::ErrPlanInUse));

  // The second attempt fails while loading the plan, before any delete is tried.
  store::Plan empty = plan("empty");
  ASSERT_FALSE(svc_->AdminDeletePlan(ctx_, &admin_, empty.ID));
  EXPECT_EQ(PublicMessage(svc_->AdminDeletePlan(ctx_, &admin_, empty.ID)), "Plan not found.");
  auto del = audits("plan.delete");
  // The refused deletions and the repeated one leave no audit entry.
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].Detail, "plan \"Plan empty\" deleted");

  // A new default: the old one can then go once it has no users.
  ASSERT_FALSE(svc_->AdminSetDefaultPlan(ctx_, &admin_, one.ID));
  // The plan "one" still has a user, which does not prevent it from becoming the default. Setting
  // it also clears the flag on the previous default, so a single call moves it.
  EXPECT_TRUE(store_->GetPlan(ctx_, one.ID)->IsDefault);
  EXPECT_FALSE(store_->GetPlan(ctx_, default_plan_.ID)->IsDefault);
  EXPECT_EQ(audits("plan.default").at(0).Detail,
            "plan \"Plan one\" is now the default for new accounts");
}

// Runs the same changes on a user with an external id and on one without. Eight calls succeed, but
// only those that really change the linked user may produce an event.
TEST_F(AdminTest, EventsOnlyForLinkedUsers) {
  store::Plan pro = plan("gold");
  store::User linked = account("linked@example.com", "cus_1");
  store::User local = account("local@example.com");

  ASSERT_FALSE(svc_->AdminSetUserPlan(ctx_, &admin_, linked.ID, pro.ID));
  ASSERT_FALSE(svc_->AdminSetUserPlan(ctx_, &admin_, local.ID, pro.ID));
  // The same plan again: audited, no event.
  ASSERT_FALSE(svc_->AdminSetUserPlan(ctx_, &admin_, linked.ID, pro.ID));
  // The spaces and the capital show that the status is normalised before it is compared and
  // stored.
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, linked.ID, " Suspended "));
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, local.ID, "suspended"));
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, linked.ID, "suspended"));  // again
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, linked.ID, "active"));
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, linked.ID, "active"));  // again

  // One event each for the plan change, the suspension and the activation. The three repeats and
  // the two calls on the local user add nothing.
  ASSERT_EQ(events_->events.size(), 3u);
  const testing::Event& changed = events_->events[0];
  EXPECT_EQ(changed.type, "account.plan_changed");
  EXPECT_EQ(changed.user, linked.ID);
  // The payload carries the new plan with the status the user had at that moment.
  EXPECT_EQ(changed.data, (std::map<std::string, std::string>{
                              {"external_id", "cus_1"}, {"plan", "gold"}, {"status", "active"}}));
  EXPECT_EQ(events_->events[1].type, "account.suspended");
  // Must be the new status, which depends on the service updating its copy of the user before it
  // emits.
  EXPECT_EQ(events_->events[1].data.at("status"), "suspended");
  EXPECT_EQ(events_->events[1].data.at("plan"), "gold");
  EXPECT_EQ(events_->events[2].type, "account.activated");
  EXPECT_EQ(events_->events[2].data.at("status"), "active");
  for (const auto& e : events_->events) EXPECT_EQ(e.user, linked.ID);

  auto plans = audits("user.plan");
  // Audit entries are written even when nothing changes: two for the linked user and one for the
  // local user.
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].Detail, "plan " + default_plan_.Slug + " -> gold");
  // The third entry is the repeat, which is why the old and new slug are the same.
  EXPECT_EQ(plans[2].Detail, "plan gold -> gold");
  auto activations = audits("user.activate");
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0].Detail, "status suspended -> active");
  EXPECT_EQ(activations[1].Detail, "status active -> active");
  EXPECT_EQ(PublicMessage(svc_->AdminSetUserStatus(ctx_, &admin_, local.ID, "banned")),
            "Status must be \"active\" or \"suspended\".");
}

// Checks each effect of a suspension separately: the stored status, the web session, the agent
// sessions, the key cache and the plan cache.
TEST_F(AdminTest, SuspensionEndsSessionsAndForgetsKeys) {
  store::User u = account("user@example.com", "cus_9");
  std::string sid = session(u.ID);
  // Makes the fake directory report two agent sessions, the number expected in the audit text
  // below.
  directory_->sessions = 2;
  ASSERT_FALSE(svc_->AdminSetUserStatus(ctx_, &admin_, u.ID, "suspended"));
  EXPECT_EQ(reload(u.ID).Status, "suspended");
  EXPECT_TRUE(Is(store_->GetSession(ctx_, sid).error(), store::ErrNotFound));
  EXPECT_EQ(directory_->session_reasons, std::vector<std::string>{"account suspended"});
  // Comparing with a list of one id also proves that no other user's keys were forgotten and that
  // it happened once.
  EXPECT_EQ(keys_->forgotten, std::vector<int64_t>{u.ID});
  EXPECT_EQ(plans_cache_->users, std::vector<int64_t>{u.ID});
  EXPECT_EQ(audits("user.suspend").at(0).Detail, "status active -> suspended; 2 agent sessions closed");
}

// Gathers the refusals in one place. After each kind of refusal the normal path is tried at the
// end, so a service that refused everything would fail too.
TEST_F(AdminTest, StaffRefusals) {
  store::User linked = account("linked@example.com", "cus_2");
  store::User local = account("local@example.com");
  const std::string need_admin = "Administrator access is required.";
  // A missing user and an ordinary user must get the same answer, so nothing about the target
  // leaks through the message.
  for (const store::User* who : std::vector<const store::User*>{nullptr, &local}) {
    EXPECT_EQ(PublicMessage(svc_->AdminSetUserStatus(ctx_, who, linked.ID, "active")), need_admin);
    EXPECT_EQ(PublicMessage(svc_->AdminSetAdmin(ctx_, who, linked.ID, true)), need_admin);
    EXPECT_EQ(PublicMessage(svc_->AdminResetPassword(ctx_, who, linked.ID).error()), need_admin);
  }
  // Suspended in this copy alone while the stored account stays active, which shows that the check
  // uses the record passed in. The plan id is never reached.
  store::User suspended_admin = admin_;
  suspended_admin.Status = "suspended";
  EXPECT_EQ(PublicMessage(svc_->AdminSetUserPlan(ctx_, &suspended_admin, local.ID, 1)), need_admin);

  // The next three calls have the administrator as their own target, which is refused for
  // suspending, for removing rights and for resetting the password.
  EXPECT_EQ(PublicMessage(svc_->AdminSetUserStatus(ctx_, &admin_, admin_.ID, "suspended")),
            "You cannot suspend your own account.");
  EXPECT_EQ(PublicMessage(svc_->AdminSetAdmin(ctx_, &admin_, admin_.ID, false)),
            "You cannot remove your own administrator rights.");
  EXPECT_EQ(PublicMessage(svc_->AdminResetPassword(ctx_, &admin_, admin_.ID).error()),
            "You cannot reset your own password here. Change it under Account.");
  qv::Error err = svc_->AdminSetAdmin(ctx_, &admin_, linked.ID, true);
  EXPECT_EQ(PublicMessage(err),
            "This account is managed by Quorvane Cloud (customer \"cus_2\"). Unlink it first: "
            "administrators cannot be managed by the platform.");
  // Read back from the store to prove that the refusal came before the write.
  EXPECT_FALSE(reload(linked.ID).IsAdmin);
  EXPECT_EQ(PublicMessage(svc_->AdminSetExternalID(ctx_, &admin_, admin_.ID, "cus_3")),
            "Staff accounts cannot be linked to a Quorvane Cloud customer: the platform must "
            "never manage an administrator.");
  // The user is loaded before the plan, so the unknown user decides the message.
  EXPECT_EQ(PublicMessage(svc_->AdminSetUserPlan(ctx_, &admin_, 9999, 1)), "User not found.");

  ASSERT_FALSE(svc_->AdminSetAdmin(ctx_, &admin_, local.ID, true));
  EXPECT_TRUE(reload(local.ID).IsAdmin);
  ASSERT_FALSE(svc_->AdminSetAdmin(ctx_, &admin_, local.ID, false));
  // Exactly one entry each, so the refused attempts above were not recorded as changes.
  EXPECT_EQ(audits("user.grant_admin").size(), 1u);
  EXPECT_EQ(audits("user.revoke_admin").size(), 1u);
}

// Starts with both things a reset must end: a signed-in web session and a reset link that would
// still be valid for an hour.
TEST_F(AdminTest, ResetPasswordSignsOutAndSpendsPendingLinks) {
  store::User u = account("user@example.com");
  std::string sid = session(u.ID);
  store::PasswordReset r;
  r.TokenHash = auth::HashToken("pending");
  r.UserID = u.ID;
  r.ExpiresAt = clock_.Now() + std::chrono::hours(1);
  ASSERT_FALSE(store_->CreatePasswordReset(ctx_, r));

  auto pw = svc_->AdminResetPassword(ctx_, &admin_, u.ID);
  ASSERT_TRUE(pw.ok()) << pw.error();
  EXPECT_EQ(pw->size(), 16u);
  // Checks the returned password against the stored hash, so the administrator is shown the one
  // that really works.
  EXPECT_TRUE(auth::CheckPassword(reload(u.ID).PasswordHash, *pw));
  EXPECT_TRUE(Is(store_->GetSession(ctx_, sid).error(), store::ErrNotFound));
  // The link is marked as used and its record kept, so it can still be loaded here.
  EXPECT_NE(store_->GetPasswordReset(ctx_, r.TokenHash)->UsedAt, Time{});
  // Tries the link as its holder would, with the token itself and not its hash.
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, "pending", "a brand new password")),
            "This password reset link is invalid or has expired. Please request a new one.");
  EXPECT_EQ(audits("user.reset_password").at(0).Detail,
            "temporary password generated; web sessions signed out");
}

// Uses one tunnel twice: closed directly by its id, then closed as a result of deleting the domain
// it runs on.
TEST_F(AdminTest, CloseTunnelAndDeleteDomain) {
  store::User u = account("user@example.com");
  types::TunnelInfo t;
  t.ID = "tn_1";
  t.UserID = u.ID;
  t.Proto = "http";
  t.PublicURL = "https://app.example.net";
  // Mixed case and a trailing dot on purpose. The reservation below is written in plain lowercase,
  // and the two must still be matched when the domain is deleted.
  t.Hostname = "App.Example.net.";
  t.UserEmail = u.Email;
  directory_->add(t);
  ASSERT_FALSE(svc_->AdminCloseTunnel(ctx_, &admin_, "tn_1"));
  EXPECT_EQ(directory_->closed.at(0).second, "closed by an administrator");
  EXPECT_EQ(audits("tunnel.close").at(0).Detail, "http tunnel https://app.example.net of user@example.com");
  // The tunnel is no longer listed, so the error comes from the attempt to close it and keeps the
  // directory's error as its cause.
  qv::Error gone = svc_->AdminCloseTunnel(ctx_, &admin_, "tn_1");
  EXPECT_EQ(PublicMessage(gone), "Tunnel not found. It may already have stopped.");
  EXPECT_TRUE(Is(gone, tunnel::ErrTunnelNotFound));

  store::ReservedDomain d;
  d.UserID = u.ID;
  d.Kind = "subdomain";
  d.Hostname = "app.example.net";
  ASSERT_FALSE(store_->CreateReservedDomain(ctx_, d));
  // Puts the tunnel back after the close above, so that the deletion has something to end.
  directory_->add(t);
  ASSERT_FALSE(svc_->AdminDeleteDomain(ctx_, &admin_, d.ID));
  EXPECT_TRUE(Is(store_->GetReservedDomain(ctx_, d.ID).error(), store::ErrNotFound));
  // A single announcement, carrying the lowercase host. The failed second deletion further down
  // comes after this check.
  ASSERT_EQ(cluster_->changes.size(), 1u);
  EXPECT_EQ(cluster_->changes[0].Hosts, std::vector<std::string>{"app.example.net"});
  // The tunnel counts once in the audit text, however many passes the service makes over the host.
  EXPECT_EQ(audits("domain.delete").at(0).Detail,
            "subdomain domain of user@example.com deleted; 1 tunnel closed");
  EXPECT_EQ(PublicMessage(svc_->AdminDeleteDomain(ctx_, &admin_, d.ID)), "Domain not found.");
}

}  // namespace
}  // namespace qv::service
