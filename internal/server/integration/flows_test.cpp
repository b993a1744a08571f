// Account and staff flows through curl: accounts with plans and versions,
// tunnels of one account and of all, paging, plans, deletes of what is gone.
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/server/integration/harness_test.h"

namespace qv::integration::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for tests that drive the API by HTTP and look at the store and the tunnel directory
// behind it. It adds a tunnel domain, a JSON reader for answers and a builder of directory records
// to the base fixture.
class FlowTest : public APITest {
 protected:
  // The base set-up runs first because the next statement already uses its store and context. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    APITest::SetUp();
    auto d = store_->EnsureConfigDomain(ctx_, "example.net", "manual");
    ASSERT_TRUE(d.ok()) << d.error();
  }

  // A body that is not JSON fails the test and gives a null value, on which a later at() throws
  // instead of reading a wrong field.
  boost::json::value parse(const Resp& r) {
    auto v = json::ParseValue(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : boost::json::value();
  }

  types::TunnelInfo tunnel(std::string id, int64_t user, int64_t started_sec,
                           std::string server = "") {
    types::TunnelInfo t;
    t.ID = std::move(id);
    t.UserID = user;
    t.UserEmail = "recorded-" + std::to_string(user) + "@example.com";
    t.Name = "web";
    t.Proto = "http";
    t.Hostname = t.ID + ".example.net";
    t.PublicURL = "https://" + t.Hostname;
    t.LocalAddr = "localhost:3000";
    t.ClientIP = "198.51.100.4";
    t.ClientVersion = "1.4.0";
    t.StartedAt = Time(std::chrono::seconds(1796900000 + started_sec));
    t.ServerID = std::move(server);
    return t;
  }
};

// Follows one account from creation to deletion. The steps build on each other: the plan version,
// the suspension and the authtoken each leave state that later answers depend on.
TEST_F(FlowTest, AccountLifecycle) {
  const std::string ext = "acct.42_x:y@z-w";
  Resp created = call("PUT", "/accounts/" + ext, R"({"email":"Ann@Example.com","name":"Ann"})");
  golden("account_created", created);
  // Repeats the request with the email in lower case. Status 200 with an unchanged body shows that
  // neither the repetition nor the letter case alters the account.
  Resp again = call("PUT", "/accounts/" + ext, R"({"email":"ann@example.com","name":"Ann"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, created.body);

  // A given plan is only checked for an existing account.
  EXPECT_EQ(call("PUT", "/accounts/" + ext, R"({"email":"ann@example.com","plan":"nope"})").status,
            400);
  // Read after the refused PUT, so the golden file also shows what that request left behind.
  golden("account_read", call("GET", "/accounts/" + ext));

  // Staff accounts are out of reach; external IDs are checked.
  store::User admin;
  admin.Email = "root@example.com";
  admin.IsAdmin = true;
  admin.ExternalID = "staff-1";
  // Written straight to the store, with an external ID, so that the lookup has a matching row and
  // has to turn it down for being staff.
  ASSERT_FALSE(store_->CreateUser(ctx_, admin));
  golden("account_staff", call("GET", "/accounts/staff-1"));
  golden("account_bad_ext", call("GET", "/accounts/a%2Fb"));
  // An ID of 129 characters is malformed and gets 400, while a well-formed ID that nobody has gets
  // 404.
  EXPECT_EQ(call("GET", "/accounts/" + std::string(129, 'a')).status, 400);
  EXPECT_EQ(call("GET", "/accounts/nobody").status, 404);

  // Plans are applied in the order of their versions.
  store::Plan pro;
  pro.Slug = "pro-x";
  pro.Name = "Pro X";
  pro.IsPublic = true;
  pro.MaxReservedSubdomains = 2;
  pro.BandwidthMonthlyBytes = 1000;
  ASSERT_FALSE(store_->CreatePlan(ctx_, pro));
  Resp up = call("PUT", "/accounts/" + ext + "/plan",
                 R"({"plan":"pro-x","plan_updated_at":"2026-12-10T11:00:00Z"})");
  EXPECT_EQ(parse(up).at("plan"), "pro-x");
  // One millisecond older than the stored version of 11:00:00. The answer is still 200, so a late
  // delivery counts as handled, but the plan stays "pro-x".
  Resp stale = call("PUT", "/accounts/" + ext + "/plan",
                    R"({"plan":"free","plan_updated_at":"2026-12-10T10:59:59.999Z"})");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(parse(stale).at("plan"), "pro-x");
  // 12:10 is later than the stored 11:00, so this request is not stale; the golden file fixes how
  // a time that far ahead is answered.
  golden("plan_future", call("PUT", "/accounts/" + ext + "/plan",
                             R"({"plan":"free","plan_updated_at":"2026-12-10T12:10:00Z"})"));
  golden("plan_bad_time",
         call("PUT", "/accounts/" + ext + "/plan", R"({"plan":"free","plan_updated_at":"soon"})"));

  // Suspension and reactivation.
  Resp sus = call("POST", "/accounts/" + ext + "/suspend", R"({"reason":"unpaid"})");
  EXPECT_EQ(parse(sus).at("status"), "suspended");
  // A suspended account gets no new authtoken, which is why the activation has to come before the
  // authtoken steps below.
  EXPECT_EQ(call("POST", "/accounts/" + ext + "/authtokens", "{}").status, 403);
  Resp act = call("POST", "/accounts/" + ext + "/activate");
  EXPECT_EQ(parse(act).at("status"), "active");
  // Activating an active account succeeds again, and an empty object is taken just like the
  // missing body above.
  EXPECT_EQ(call("POST", "/accounts/" + ext + "/activate", "{}").status, 200);

  // Authtokens.
  Resp tok = call("POST", "/accounts/" + ext + "/authtokens", R"({"name":"laptop"})");
  EXPECT_EQ(tok.status, 201);
  auto tv = parse(tok);
  std::string token(tv.at("token").as_string());
  EXPECT_TRUE(token.starts_with("qvn_"));
  Resp list = call("GET", "/accounts/" + ext + "/authtokens");
  // Exactly one entry: the request refused during the suspension created nothing.
  EXPECT_EQ(parse(list).at("authtokens").as_array().size(), 1u);
  EXPECT_EQ(list.body.find(token), std::string::npos);  // shown once only
  golden("authtoken_bad_id", call("DELETE", "/accounts/" + ext + "/authtokens/x1"));
  // A numeric ID that does not exist counts as already deleted.
  EXPECT_EQ(call("DELETE", "/accounts/" + ext + "/authtokens/99999").status, 204);
  std::string id = std::to_string(tv.at("id").as_int64());
  EXPECT_EQ(call("DELETE", "/accounts/" + ext + "/authtokens/" + id).status, 204);

  // Domains and TCP addresses.
  golden("domain_both", call("POST", "/accounts/" + ext + "/domains",
                             R"({"subdomain":"app","hostname":"app.example.org"})"));
  // Neither a subdomain nor a hostname is given; the request before it gave both.
  EXPECT_EQ(call("POST", "/accounts/" + ext + "/domains", "{}").status, 400);
  golden("domain_subdomain",
         call("POST", "/accounts/" + ext + "/domains", R"({"subdomain":"ann-app"})"));
  golden("domain_list", call("GET", "/accounts/" + ext + "/domains"));
  EXPECT_EQ(call("DELETE", "/accounts/" + ext + "/domains/424242").status, 204);
  // Verifying needs an existing domain, so an unusable ID is 404 here, unlike the delete of a
  // missing one.
  EXPECT_EQ(call("POST", "/accounts/" + ext + "/domains/abc/verify").status, 404);
  EXPECT_EQ(call("DELETE", "/accounts/" + ext + "/tcp-addresses/424242").status, 204);
  golden("tcp_empty", call("GET", "/accounts/" + ext + "/tcp-addresses"));

  // Usage: this month, a past month, a future month.
  golden("usage_month", call("GET", "/accounts/" + ext + "/usage?month=2026-11"));
  golden("usage_future", call("GET", "/accounts/" + ext + "/usage?month=2027-01"));

  Resp link = call("POST", "/accounts/" + ext + "/login-link", R"({"redirect":"/tunnels"})");
  EXPECT_EQ(link.status, 200);
  EXPECT_TRUE(std::string(parse(link).at("url").as_string()).starts_with("http"));

  // Disconnecting and deleting: also 204 for an account that does not exist.
  EXPECT_EQ(call("POST", "/accounts/" + ext + "/disconnect", R"({"reason":"rotate"})").status,
            204);
  EXPECT_EQ(call("POST", "/accounts/nobody/disconnect").status, 204);
  EXPECT_EQ(call("DELETE", "/accounts/" + ext).status, 204);
  // The second delete finds nothing and still answers 204, so a caller may repeat it after a lost
  // reply.
  EXPECT_EQ(call("DELETE", "/accounts/" + ext).status, 204);
  EXPECT_EQ(call("GET", "/accounts/" + ext).status, 404);
}

// Checks that an account's tunnel routes see and stop its own tunnels and leave those of others
// alone.
TEST_F(FlowTest, AccountTunnels) {
  ASSERT_EQ(call("PUT", "/accounts/a1", R"({"email":"a1@example.com"})").status, 201);
  ASSERT_EQ(call("PUT", "/accounts/b2", R"({"email":"b2@example.com"})").status, 201);
  // Directory records carry the numeric user ID, so the external IDs have to be resolved first.
  auto a = *svc_->GetExternalAccount(ctx_, "a1");
  auto b = *svc_->GetExternalAccount(ctx_, "b2");
  directory_->add(tunnel("tn_late", a.ID, 20, ""));
  directory_->add(tunnel("tn_early", a.ID, 10, "srv_gone"));
  directory_->add(tunnel("tn_other", b.ID, 5, ""));
  golden("account_tunnels", call("GET", "/accounts/a1/tunnels"));

  // Another account's tunnel: 204, and it stays up.
  EXPECT_EQ(call("DELETE", "/accounts/a1/tunnels/tn_other").status, 204);
  EXPECT_EQ(directory_->ListTunnels().size(), 3u);
  EXPECT_TRUE(directory_->closed.empty());
  EXPECT_EQ(call("DELETE", "/accounts/a1/tunnels/tn_late").status, 204);
  ASSERT_EQ(directory_->closed.size(), 1u);
  // The second half of a closed entry is the reason given; the staff route in the next test gives
  // a different one.
  EXPECT_EQ(directory_->closed[0].second, "stopped from your Quorvane account");
  EXPECT_EQ(call("DELETE", "/accounts/a1/tunnels/tn_late").status, 204);
}

// Walks six tunnels two at a time while one of them disappears between the pages, then checks
// filters and bad parameters.
TEST_F(FlowTest, AllTunnelsPaged) {
  ASSERT_EQ(call("PUT", "/accounts/a1", R"({"email":"a1@example.com"})").status, 201);
  auto a = *svc_->GetExternalAccount(ctx_, "a1");
  for (int i = 1; i <= 5; ++i) {
    directory_->add(tunnel("tn_" + std::to_string(i), a.ID, i * 10, i == 5 ? "srv_edge" : ""));
  }
  // User 777 has no account here, so the staff listing must cope with an owner it cannot look up.
  // Start offset 1 makes this the oldest tunnel, and so the last one listed.
  directory_->add(tunnel("tn_orphan", 777, 1, "srv_edge"));
  std::vector<std::string> seen;
  std::string cursor;
  std::vector<size_t> pages;
  // The bound ends the walk even if a faulty cursor never becomes empty.
  for (int page = 0; page < 5; ++page) {
    std::string q = "/tunnels?limit=2";
    // The cursor is pasted in without percent-encoding, so the server has to hand out text that a
    // query can carry as it is.
    if (!cursor.empty()) q += "&cursor=" + cursor;
    Resp r = call("GET", q);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    auto& list = v.at("tunnels").as_array();
    pages.push_back(list.size());
    for (auto& t : list) seen.push_back(std::string(t.at("id").as_string()));
    cursor = std::string(v.at("next_cursor").as_string());
    // Page one ended with tn_4, so its cursor marks that place. The next page must go on from the
    // position, since the tunnel itself can no longer be found.
    if (page == 0) {
      // The cursor's own tunnel stops: the next page is still the next two.
      std::lock_guard lk(directory_->mu);
      // Endpoints run on other threads, so the list is changed under the directory's own lock.
      std::erase_if(directory_->tunnels, [](const auto& t) { return t.ID == "tn_4"; });
    }
    if (cursor.empty()) break;
  }
  // The third page is full and still returns an empty cursor, so no empty fourth page follows.
  EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 2}));
  // Newest first by start offset: 50, 40, 30, 20, 10, 1. Nothing is skipped or repeated after the
  // removal.
  EXPECT_EQ(seen, (std::vector<std::string>{"tn_5", "tn_4", "tn_3", "tn_2", "tn_1", "tn_orphan"}));

  golden("all_tunnels_srv_main", call("GET", "/tunnels?server_id=srv_main&limit=1"));
  // Matches the address recorded in the tunnel, whatever the letter case.
  golden("all_tunnels_q", call("GET", "/tunnels?q=RECORDED-777"));
  // Bad paging values are refused rather than replaced by a default: limits outside the range,
  // text, a repeated parameter and unusable cursors.
  for (std::string bad : {"limit=0", "limit=1001", "limit=abc", "limit=1&limit=2", "cursor=%21",
                          "cursor=dDE6eDp5"}) {
    Resp r = call("GET", "/tunnels?" + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
  EXPECT_EQ(call("DELETE", "/tunnels/tn_nope").status, 204);
  EXPECT_EQ(call("DELETE", "/tunnels/tn_3").status, 204);
  EXPECT_EQ(directory_->closed.back().second, "Stopped by Quorvane staff");
}

// With five tunnels and a limit of two, the last page is short and its cursor is empty.
TEST_F(FlowTest, PagingOverFiveTunnels) {
  ASSERT_EQ(call("PUT", "/accounts/a1", R"({"email":"a1@example.com"})").status, 201);
  auto a = *svc_->GetExternalAccount(ctx_, "a1");
  for (int i = 1; i <= 5; ++i) directory_->add(tunnel("tn_" + std::to_string(i), a.ID, i));
  std::vector<size_t> pages;
  std::string cursor;
  do {
    Resp r = call("GET", "/tunnels?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    auto v = parse(r);
    pages.push_back(v.at("tunnels").as_array().size());
    cursor = std::string(v.at("next_cursor").as_string());
  } while (!cursor.empty() && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 1}));
}

// Plan changes come first, since the plan list and later answers are read from what they leave
// behind.
TEST_F(FlowTest, PlansMetaStats) {
  Resp created = call("POST", "/plans",
                      R"({"slug":"team","name":"Team","price_cents":900,"is_public":true,)"
                      R"("is_default":true,"limits":{"max_tunnels":5}})");
  golden("plan_created", created);
  golden("plan_default", call("POST", "/plans/team/default"));
  // This route has no use for a body field, and an unknown one is refused instead of ignored.
  EXPECT_EQ(call("POST", "/plans/team/default", R"({"x":1})").status, 400);
  golden("plan_updated",
         call("PUT", "/plans/team", R"({"description":"For teams","limits":{"max_tcp_tunnels":2}})"));
  // The path names the plan, and the body may not give it another slug.
  EXPECT_EQ(call("PUT", "/plans/team", R"({"slug":"other"})").status, 400);
  EXPECT_EQ(call("PUT", "/plans/nope", "{}").status, 404);
  EXPECT_EQ(call("DELETE", "/plans/team").status, 409);  // the default plan
  // Deleting an unknown plan is 204, while updating one is 404.
  EXPECT_EQ(call("DELETE", "/plans/nope").status, 204);
  golden("plan_list_all", call("GET", "/plans?include_hidden=true"));
  golden("meta", call("GET", "/meta"));
  golden("stats", call("GET", "/stats"));
  // The staff login link is registered in the infrastructure class, which is refused without an
  // address list unless this switch is set.
  rebuild([](config::Config& c) { c.Cluster.AllowInfraWithoutIPAllowlist = true; });
  golden("staff_link_not_staff",
         call("POST", "/staff/login-link", R"({"email":"nobody@example.com"})", {}));
}

// The domain from SetUp is disabled and loses its default mark, so /meta has to answer without a
// usable one.
TEST_F(FlowTest, MetaWithoutEnabledDomain) {
  auto d = store_->GetTunnelDomainByName(ctx_, "example.net");
  ASSERT_TRUE(d.ok());
  d->Enabled = false;
  d->IsDefault = false;
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, *d));
  golden("meta_without_domain", call("GET", "/meta"));
}

}  // namespace
}  // namespace qv::integration::testing
