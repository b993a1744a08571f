// A tunnel-domain move that follows the operator's DNS, through the real
// binaries: the node's domain moves to "srv_main" while a dnsmasq that the
// test starts answers for it (the control server's resolver is aimed at it).
// The records must point at the target, srv_main (127.0.0.9 here), not at
// the node (127.0.0.1) that serves until the flip. Repointed, the move flips
// and finishes; left on the old server, it waits and the Integration API's
// view says for how long and what DNS answers.
#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "internal/platform/dns/dnsmasq_test.h"
#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Dnsmasq = qv::platform::dns::testing::Dnsmasq;

// The hold and the tail short, and the tunnel-domain manager looking at DNS
// twice a second during the move.
constexpr const char* kDNSMoveControlTiming =
    "cluster.move_dns_hold=2s,cluster.move_forward_tail=2s,domainops.tick=200ms,"
    "domainops.move_interval=500ms";
constexpr const char* kTarget = "127.0.0.9";  // srv_main's cluster.public_ipv4
constexpr const char* kOld = "127.0.0.1";     // the node's public_ipv4

class DomainMoveDNSE2E : public NodePairTest {
 protected:
  void SetUp() override {
    NodePairTest::SetUp();
    std::string why;
    dns_ = Dnsmasq::Start({Points(kOld)}, &why);
    if (!dns_) GTEST_SKIP() << why;
    t0_ = std::chrono::steady_clock::now();
  }
  static std::string Points(const std::string& ip) {
    return std::string("address=/") + kDomain + "/" + ip;
  }
  // Both binaries up, the move started; the PATCH's answer.
  std::string StartMove() {
    Provision("  public_ipv4: " + std::string(kTarget) + "\n");
    ::setenv("QV_TEST_DNS_SERVERS", dns_->Server().c_str(), 1);
    StartControl(kDNSMoveControlTiming);
    ::unsetenv("QV_TEST_DNS_SERVERS");
    node_ = LaunchNode(kQuickNodeTiming);
    EXPECT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
    t0_ = std::chrono::steady_clock::now();
    std::string port = std::to_string(cpPort_);
    std::string out =
        Shell("curl -s --max-time 40 -w '\\n%{http_code}' --resolve dashboard.localhost:" + port +
              ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " + kKey +
              "' -X PATCH --data-binary '{\"server_id\":\"srv_main\"}' "
              "'http://dashboard.localhost:" +
              port + "/api/integration/v1/tunnel-domains/" + kDomainID + "'");
    Mark("PATCH answered");
    return out;
  }
  std::string View() { return API("GET", std::string("/tunnel-domains/") + kDomainID, ""); }
  std::string Row() {
    return SQL(std::string("SELECT dns_ok || '|' || COALESCE(serving_server_id, '') || '|' || "
                           "COALESCE(move_flipped_at, '') || '|' || COALESCE(move_started_at, '') "
                           "FROM tunnel_domains WHERE id = '") +
               kDomainID + "'");
  }
  bool Flipped() {
    return SQL(std::string("SELECT move_flipped_at IS NOT NULL FROM tunnel_domains WHERE id = '") +
               kDomainID + "'") == "1";
  }
  bool Finished() {
    return SQL(std::string("SELECT move_started_at IS NULL FROM tunnel_domains WHERE id = '") +
               kDomainID + "'") == "1";
  }
  // The view while the move waits for DNS, with the old server's address
  // as DNS's answer; empty when it never showed.
  std::string WaitingView() {
    std::string v;
    Eventually(
        [&] {
          v = View();
          return v.find("\"state\":\"waiting_for_dns\"") != std::string::npos &&
                 v.find(std::string("\"answers\":[\"") + kOld + "\"]") != std::string::npos;
        },
        30s);
    return v;
  }
  static int64_t Waited(const std::string& view) {
    std::smatch m;
    if (!std::regex_search(view, m, std::regex("\"waiting_seconds\":([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
  // A line of the move's timeline, in milliseconds since the PATCH.
  void Mark(const std::string& what) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0_)
                  .count();
    std::cout << "[timeline " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
              << "] +" << ms << " ms " << what << std::endl;
  }

  std::unique_ptr<Dnsmasq> dns_;
  std::chrono::steady_clock::time_point t0_;
};

TEST_F(DomainMoveDNSE2E, RepointedDNSFlipsAndFinishesTheMove) {
  std::string started = StartMove();
  ASSERT_THAT(started, ::testing::EndsWith("\n200")) << started;
  std::string waiting = WaitingView();
  Mark("view: waiting_for_dns, DNS answers the old server");
  ASSERT_THAT(waiting, HasSubstr("\"state\":\"waiting_for_dns\"")) << waiting;
  EXPECT_THAT(waiting, HasSubstr(std::string("\"value\":\"") + kTarget + "\",\"status\":\"wrong\""));
  EXPECT_FALSE(Flipped()) << Row();

  std::string why;
  ASSERT_TRUE(dns_->Restart({Points(kTarget)}, &why)) << why;
  Mark("dnsmasq repointed at the target");
  ASSERT_TRUE(Eventually([&] { return SQL(std::string("SELECT dns_ok FROM tunnel_domains WHERE "
                                                      "id = '") +
                                          kDomainID + "'") == "1"; },
                         30s))
      << Row() << View();
  Mark("dns_ok stored");
  std::string ok = View();
  EXPECT_THAT(ok, HasSubstr("\"state\":\"dns_ok\"")) << ok;
  ASSERT_TRUE(Eventually([&] { return Flipped(); }, 30s)) << Row() << View();
  Mark("flipped");
  ASSERT_TRUE(Eventually([&] { return Finished(); }, 90s)) << Row() << View();
  Mark("finished");
  EXPECT_TRUE(WaitLog(*server_, "msg=\"cluster: domain move finished\"", 1, 30s));
  std::string done = View();
  EXPECT_THAT(done, HasSubstr("\"move\":null")) << done;
  EXPECT_THAT(done, HasSubstr("\"server_id\":\"srv_main\"")) << done;
}

TEST_F(DomainMoveDNSE2E, DNSLeftOnTheOldServerKeepsTheMoveWaitingAndSaysWhy) {
  std::string started = StartMove();
  ASSERT_THAT(started, ::testing::EndsWith("\n200")) << started;
  std::string waiting = WaitingView();
  Mark("view: waiting_for_dns, DNS answers the old server");
  ASSERT_THAT(waiting, HasSubstr("\"state\":\"waiting_for_dns\"")) << waiting;
  // Well past the hold and many checks: still started, still waiting.
  std::this_thread::sleep_for(8s);
  std::string later = View();
  Mark("view after 8 s more: " + later.substr(later.find("\"move\"")));
  EXPECT_FALSE(Flipped()) << Row();
  EXPECT_EQ(SQL(std::string("SELECT dns_ok FROM tunnel_domains WHERE id = '") + kDomainID + "'"),
            "0");
  EXPECT_THAT(later, HasSubstr("\"state\":\"waiting_for_dns\"")) << later;
  EXPECT_THAT(later, HasSubstr(std::string("\"from_server_id\":\"") + kNodeID + "\"")) << later;
  EXPECT_GE(Waited(later), 8) << later;
  EXPECT_THAT(later, HasSubstr(std::string("\"value\":\"") + kTarget +
                               "\",\"status\":\"wrong\",\"answers\":[\"" + kOld + "\"]"))
      << later;
  EXPECT_THAT(later, HasSubstr(std::string("A ") + kDomain + " answers " + kOld + " instead of " +
                               kTarget))
      << later;
}

}  // namespace
