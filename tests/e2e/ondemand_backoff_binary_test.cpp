// `quorvane-server run` with tls.mode acme against Debian's pebble when an
// on-demand certificate cannot be had: a verified custom domain whose DNS
// points elsewhere, and one that the CA answers with 429 and Retry-After
// (through a proxy in front of pebble). Handshakes for it at 50 a second
// get the default certificate without an order per handshake; the failure
// is logged once per back-off step with the CA's error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/net/free_port_test.h"
#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/pebble_binary_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class OnDemandBackoffE2E : public CertsBinaryTest {
 protected:
  void TearDown() override {
    flood_.reset();
    proxy_.reset();
    CertsBinaryTest::TearDown();
  }
  // The server with a verified custom domain of its bootstrap
  // administrator's (who signs in to the dashboard and the admin panel
  // alike), its CA at ca.
  void RunWithVerifiedDomain(const std::string& domain, const std::string& ca) {
    WriteConfig("admin:\n  email: admin@example.com\n  password: " + std::string(kPassword) +
                "\ntls:\n  mode: acme\n  email: ops@example.com\n  ca: " + ca + "\n");
    RunServer();
    std::string out;
    ASSERT_TRUE(Verified("dashboard.qv.test", 120s, &out)) << out << server_->Err();
    ASSERT_EQ(SQLite(dir_, "INSERT INTO reserved_domains (user_id, kind, hostname, verified_at, "
                           "created_at) SELECT id, 'custom', '" + domain +
                           "', 1700000000, 1700000000 FROM users WHERE email = 'admin@example.com'"),
              "");
  }
  // curl against the dashboard host over HTTPS, with the cookie jar.
  std::string Dashboard(const std::string& args, const std::string& path) {
    std::string port = std::to_string(https_);
    std::string jar = (dir_ / "jar").string();
    return Shell("curl -s --max-time 20 --cacert " + (dir_ / "root.pem").string() +
                 " --resolve dashboard.qv.test:" + port + ":127.0.0.1 -c '" + jar + "' -b '" + jar +
                 "' -H 'Origin: https://dashboard.qv.test:" + port + "' " + args +
                 " 'https://dashboard.qv.test:" + port + path + "'");
  }
  static constexpr const char* kPassword = "backoff password 1234";
  // Handshakes for the name at the rate for the seconds; "handshakes=N
  // failed=M" as the flood reports them.
  std::pair<int, int> Flood(const std::string& name, int rate, int seconds) {
    flood_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", QV_SNI_FLOOD, "127.0.0.1",
                                 std::to_string(https_), std::to_string(rate),
                                 std::to_string(seconds), name},
        dir_);
    EXPECT_EQ(flood_->Wait(std::chrono::seconds(seconds + 60)), 0) << flood_->Err();
    std::smatch m;
    std::string report = flood_->Out();
    if (!std::regex_search(report, m, std::regex("handshakes=(\\d+) failed=(\\d+)"))) {
      ADD_FAILURE() << report << flood_->Err();
      return {0, 0};
    }
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  // The orders pebble was asked for.
  size_t PebbleOrders() { return Count(pebble_->Out() + pebble_->Err(), "POST /order-plz"); }
  size_t Warned(const std::string& name) {
    return Count(server_->Err(),
                 "level=WARN msg=\"obtaining on-demand TLS certificate failed; serving the default "
                 "certificate until the next try\" component=certs name=" + name + " ");
  }
  std::unique_ptr<Child> flood_, proxy_;
};

// The TXT record proves ownership, not that the A record points here:
// pebble resolves the verified domain where the binary does not listen.
// 50 handshakes a second for 10 seconds make one issuance (at most its two
// orders, HTTP-01 then TLS-ALPN-01), every handshake gets the default
// certificate, and the failure is logged once, with the CA's error.
TEST_F(OnDemandBackoffE2E, ADomainWhoseDNSPointsElsewhereIsOrderedAtMostTwiceIn10SecondsAt50PerSecond) {
  StartPebble("PEBBLE_WFE_NONCEREJECT=0");
  PointAt("shop.example.net", "127.0.0.2");
  RunWithVerifiedDomain("shop.example.net", "https://127.0.0.1:" + std::to_string(acme_) + "/dir");
  size_t before = PebbleOrders();  // the platform names'
  auto [handshakes, failed] = Flood("shop.example.net", 50, 10);
  size_t orders = PebbleOrders() - before;
  std::cout << "on-demand orders for shop.example.net: " << orders << " in " << handshakes
            << " handshakes (" << failed << " failed)\n";
  EXPECT_GE(handshakes, 400);
  EXPECT_EQ(failed, 0) << "every handshake gets the default certificate";
  EXPECT_GE(orders, 1u);
  EXPECT_LE(orders, 2u);
  EXPECT_EQ(Warned("shop.example.net"), 1u) << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("name=shop.example.net error=\"acme: "));
  EXPECT_THAT(server_->Err(), HasSubstr("retry_in=1m0s"));
  // The default certificate, not one for the domain.
  std::string out = SClient("shop.example.net", "", (dir_ / "root.pem").string());
  EXPECT_THAT(out, HasSubstr("Server certificate"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Verify return code: 0 (ok)")));

  // Where the owner and the operator look: the domain's card and the admin
  // overview say that the certificate failed, when it is tried again and why.
  ASSERT_EQ(Dashboard("-o /dev/null -w '%{http_code}' --data-urlencode email=admin@example.com "
                      "--data-urlencode 'password=" + std::string(kPassword) + "'",
                      "/login"),
            "303");
  std::string page = Dashboard("", "/dashboard/domains");
  EXPECT_THAT(page, HasSubstr("Certificate: failed, retrying at ")) << page;
  EXPECT_THAT(page, HasSubstr("urn:ietf:params:acme:error:"));
  std::string overview = Dashboard("", "/admin");
  EXPECT_THAT(overview, HasSubstr("Certificates that could not be obtained")) << overview;
  EXPECT_THAT(overview, HasSubstr("<td class=\"mono\">shop.example.net</td>"));

  // The owner fixes the DNS and checks again: the next handshake orders at
  // once (not a minute later) and the domain gets its own certificate.
  ResolveHere("shop.example.net");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
  std::string csrf = m[1];
  ASSERT_TRUE(std::regex_search(page, m, std::regex("/dashboard/domains/([0-9]+)/verify")));
  std::string id = m[1];
  EXPECT_EQ(Dashboard("-o /dev/null -w '%{http_code}' --data-urlencode csrf_token=" + csrf,
                      "/dashboard/domains/" + id + "/verify"),
            "303");
  EXPECT_THAT(server_->Err(), HasSubstr("custom domain certificate will be tried again"));
  ASSERT_TRUE(Verified("shop.example.net", 30s, &out)) << out << server_->Err();
  EXPECT_THAT(Dashboard("", "/dashboard/domains"),
              ::testing::Not(HasSubstr("Certificate: failed")));
  StopServer();
}

// The CA answers the domain's order with 429 and "Retry-After: 20" (a
// proxy in front of pebble), while the binary's own back-off would try
// again after 1 s: handshakes at 50 a second meanwhile place no new order
// before the 20 seconds are over; after them the next handshake orders and
// the domain gets its certificate.
TEST_F(OnDemandBackoffE2E, NoNewOrderBeforeTheCAsRetryAfter) {
  StartPebble("PEBBLE_WFE_NONCEREJECT=0");
  int port = qv::platform::net::testing::FreeLoopbackPort();
  proxy_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", QV_ACME_ORDER_PROXY, std::to_string(port),
                               std::to_string(acme_), (dir_ / "pebble.pem").string(),
                               (dir_ / "pebble.key").string(), (dir_ / "ca.pem").string(),
                               // the dashboard's, the TCP host's and the apex's pass
                               "0", "20"},
      dir_);
  ASSERT_TRUE(proxy_->WaitOut("listening", 30s)) << proxy_->Err();
  ::setenv("QV_TEST_TIMING", "certs.backoff_min=1s", 1);
  RunWithVerifiedDomain("limited.example.net",
                        "https://127.0.0.1:" + std::to_string(port) + "/dir");
  ::unsetenv("QV_TEST_TIMING");
  std::string held;
  for (std::string name : {"qv.test", "tcp.qv.test"}) {
    ASSERT_TRUE(Verified(name, 120s, &held)) << name << ": " << held << server_->Err();
  }
  // Platform names are held: from here on the proxy limits the next order.
  proxy_.reset();
  proxy_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", QV_ACME_ORDER_PROXY, std::to_string(port),
                               std::to_string(acme_), (dir_ / "pebble.pem").string(),
                               (dir_ / "pebble.key").string(), (dir_ / "ca.pem").string(), "1",
                               "20"},
      dir_);
  ASSERT_TRUE(proxy_->WaitOut("listening", 30s)) << proxy_->Err();
  auto [handshakes, failed] = Flood("limited.example.net", 50, 15);
  EXPECT_GE(handshakes, 500);
  EXPECT_EQ(failed, 0);
  std::string orders = proxy_->Out();
  EXPECT_EQ(Count(orders, " limited"), 1u) << orders;
  EXPECT_EQ(Count(orders, " passed"), 0u) << orders << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("retry_in=20s")) << server_->Err();
  // After the CA's 20 seconds the domain is ordered again, and obtained.
  std::string out;
  ASSERT_TRUE(Verified("limited.example.net", 90s, &out)) << out << server_->Err();
  std::smatch m;
  std::string log = proxy_->Out();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("order ([0-9.]+) limited"))) << log;
  double limited_at = std::stod(m[1]);
  ASSERT_TRUE(std::regex_search(log, m, std::regex("order ([0-9.]+) passed"))) << log;
  double at = std::stod(m[1]);
  EXPECT_GE(at - limited_at, 19.5) << log;
  StopServer();
}

}  // namespace
