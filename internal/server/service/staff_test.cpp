/*
 * Checks which integration key may call which class of route and from which address, then the
 * staff operations that close a tunnel and report totals. The first test is free of fixtures: it
 * builds configs by hand and calls the access functions directly. The other two run the service on
 * the fixture's store, tunnel directory and clock, so they plant state in those objects and read
 * it back through the service, the directory or the audit list.
 */
#include "internal/server/service/staff.h"

#include <gtest/gtest.h>

#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

TEST(IntegrationAccess, KeyKindsAndRouteClasses) {
  config::Config cfg = config::DefaultConfig();
  cfg.Integration.APIKey = "api-key-0123456789";
  cfg.Integration.StaffAPIKey = "staff-key-0123456789";
  EXPECT_EQ(IntegrationKeyKind(&cfg, "api-key-0123456789"), kKeyAPI);
  EXPECT_EQ(IntegrationKeyKind(&cfg, "staff-key-0123456789"), kKeyStaff);
  // The presented key is compared as it stands: one trailing space makes it a different key.
  EXPECT_EQ(IntegrationKeyKind(&cfg, "api-key-0123456789 "), kKeyNone);
  EXPECT_EQ(IntegrationKeyKind(&cfg, ""), kKeyNone);
  EXPECT_EQ(IntegrationKeyKind(nullptr, "api-key-0123456789"), kKeyNone);
  // With the same text in both settings the key counts as the staff kind, so a single shared key
  // still opens staff routes.
  config::Config same = cfg;
  same.Integration.StaffAPIKey = same.Integration.APIKey;
  EXPECT_EQ(IntegrationKeyKind(&same, "api-key-0123456789"), kKeyStaff);

  auto ip = [](const char* s) { return netguard::Addr::Parse(s); };
  struct Case {
    std::string what;
    std::function<void(config::Config&)> setup;
    int route;
    int key;
    const char* client;
    std::string refusal;  // empty: allowed
  };
  auto both = [](config::Config& c) {
    c.Integration.APIKey = "api";
    c.Integration.StaffAPIKey = "staff";
    c.Integration.StaffAllowedIPs = {"192.0.2.0/24"};
  };
  auto plain_only = [](config::Config& c) { c.Integration.APIKey = "api"; };
  const std::string need_staff = "This call needs the staff API key (integration.staff_api_key).";
  const std::string bad_addr =
      "This address is not allowed to call staff routes of the tunnel control server.";
  const std::string need_list =
      "Server management needs integration.allowed_ips on the tunnel control server.";
  std::vector<Case> cases = {
      {"no key", both, kRouteAccount, kKeyNone, "192.0.2.1", "Invalid or missing API key."},
      {"plain key, account route", both, kRouteAccount, kKeyAPI, "198.51.100.1", ""},
      {"plain key, staff route", both, kRouteStaff, kKeyAPI, "192.0.2.1", need_staff},
      {"plain key, infra route", both, kRouteInfrastructure, kKeyAPI, "192.0.2.1", need_staff},
      {"staff key inside the list", both, kRouteInfrastructure, kKeyStaff, "::ffff:192.0.2.9", ""},
      {"staff key outside the list", both, kRouteStaff, kKeyStaff, "198.51.100.1", bad_addr},
      {"no list, staff route", plain_only, kRouteStaff, kKeyAPI, "198.51.100.1", ""},
      {"no list, infra route", plain_only, kRouteInfrastructure, kKeyAPI, "198.51.100.1",
       need_list},
      {"no list, infra allowed by the setting",
       [&](config::Config& c) {
         plain_only(c);
         c.Cluster.AllowInfraWithoutIPAllowlist = true;
       },
       kRouteInfrastructure, kKeyAPI, "198.51.100.1", ""},
      {"allowed_ips stands in for the staff list",
       [&](config::Config& c) {
         plain_only(c);
         c.Integration.AllowedIPs = {"203.0.113.7"};
       },
       kRouteStaff, kKeyAPI, "203.0.113.8", bad_addr},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh default config, so settings of one case cannot leak into the
    // next.
    config::Config conf = config::DefaultConfig();
    c.setup(conf);
    qv::Error err = CheckIntegrationAccess(&conf, c.route, c.key, ip(c.client));
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err;
    } else {
      EXPECT_EQ(PublicMessage(err), c.refusal) << c.what;
    }
  }
}

class StaffTest : public testing::InfraTest {};

TEST_F(StaffTest, DisconnectAndCloseTunnels) {
  EXPECT_EQ(PublicMessage(svc_->StaffCloseTunnel(ctx_, std::string(129, 't'))),
            "Tunnel not found. It may already have stopped.");
  types::TunnelInfo t;
  t.ID = "tn_1";
  t.Proto = "http";
  t.PublicURL = "http://a.example.net";
  t.UserEmail = "u@example.com";
  t.ServerID = "srv_main";
  directory_->add(t);
  // The spaces around the ID must not matter: the call still finds tn_1.
  ASSERT_FALSE(svc_->StaffCloseTunnel(ctx_, " tn_1 "));
  EXPECT_EQ(directory_->closed.at(0).second, "Stopped by Quorvane staff");
  // The first close took the tunnel out of the directory, so the same ID is now unknown.
  EXPECT_EQ(CodeOf(svc_->StaffCloseTunnel(ctx_, "tn_1")), "not_found");
  auto audit = store_->ListAudit(ctx_, 5, 0);
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ(audit->Items.at(0).Detail,
            "http tunnel http://a.example.net of u@example.com on server srv_main");
}

TEST_F(StaffTest, Stats) {
  auto a = makeUser("a@example.com");
  auto b = makeUser("b@example.com");
  // Usage rows are keyed by day. Taking the day from the fixture's clock puts them into the day
  // that Stats reports as today.
  std::string today = store::Day(clock_.Now());
  ASSERT_FALSE(store_->AddUsage(ctx_, a.ID, today, 100, 50, 1));
  ASSERT_FALSE(store_->AddUsage(ctx_, b.ID, today, 500, 0, 1));
  directory_->stats = {2, 3, 1};
  makeServer("edge", "198.51.100.1");
  auto s = svc_->Stats(ctx_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->Accounts, 2);
  EXPECT_EQ(s->ActiveSessions, 2);
  EXPECT_EQ(s->ServersTotal, 2);
  EXPECT_EQ(s->ServersOnline, 1);  // the control server; the edge never connected
  // Both traffic directions count: 100 + 50 for the first account and 500 + 0 for the second give
  // 650. The month equals the day because there are no other rows.
  EXPECT_EQ(s->BandwidthToday, 650);
  EXPECT_EQ(s->BandwidthMonth, 650);
  ASSERT_EQ(s->TopAccounts.size(), 2u);
  EXPECT_EQ(s->TopAccounts[0].Email, "b@example.com");
}

}  // namespace
}  // namespace qv::service
