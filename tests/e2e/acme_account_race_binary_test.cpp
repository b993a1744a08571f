// The binary's ACME account when the CA has forgotten it: three on-demand
// orders refused at once through a proxy that answers like a CA under load
// (registrations held 1.5 s, refusals spread out), then a restart on the
// same storage that must still order with the account registered meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/pebble_binary_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class AcmeAccountRaceE2E : public CertsBinaryTest {
 protected:
  void TearDown() override {
    proxy_.reset();
    CertsBinaryTest::TearDown();
  }
  // The proxy in front of pebble, on pebble's own certificate.
  void StartProxy() {
    proxy_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", QV_ACME_SLOW_PROXY,
                                 (dir_ / "pebble.pem").string(), (dir_ / "pebble.key").string(),
                                 std::to_string(acme_), (dir_ / "ca.pem").string()},
        dir_);
    ASSERT_TRUE(proxy_->WaitOut("\n", 30s)) << proxy_->Err();
    proxy_port_ = std::atoi(proxy_->Out().c_str());
    ASSERT_GT(proxy_port_, 0) << proxy_->Out();
  }
  // The account's file in the binary's certificate storage.
  fs::path AccountFile(const std::string& file) const {
    return dir_ / "data" / "certs" / "acme" / ("127.0.0.1_" + std::to_string(proxy_port_) + "_dir") /
           "ops_example.com" / file;
  }
  std::string Held(const std::string& name) {
    return TrimEnd(Shell(
        "out=$(echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
        " -servername " + name + " -CAfile " + (dir_ / "root.pem").string() + " -verify_hostname " +
        name + " 2>&1); if echo \"$out\" | grep -q 'Server certificate' && echo \"$out\" | grep -q "
        "'Verify return code: 0 (ok)'; then echo held; else echo none; fi"));
  }
  bool EventuallyHeld(const std::string& name, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Held(name) == "held") return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  std::unique_ptr<Child> proxy_;
  int proxy_port_ = 0;
};

TEST_F(AcmeAccountRaceE2E, ARestartAfterConcurrentRefusalsStillObtainsCertificates) {
  StartPebble();
  StartProxy();
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
              std::to_string(proxy_port_) + "/dir\n");
  const std::vector<std::string> shops{"shop1.example.net", "shop2.example.net",
                                       "shop3.example.net", "shop4.example.net"};
  AddVerifiedCustomDomains(shops);
  if (HasFatalFailure()) return;

  // A first run registers the account and holds the platform names.
  RunServer();
  std::string out;
  for (std::string name : {"dashboard.qv.test", "qv.test", "tcp.qv.test"}) {
    ASSERT_TRUE(Verified(name, 120s, &out)) << name << ": " << out << server_->Err();
  }
  StopServer();
  ASSERT_TRUE(fs::exists(AccountFile("account.key")));

  // The CA forgets the account: the stored URL names one it does not know.
  std::ofstream(AccountFile("account.url"))
      << "https://127.0.0.1:" << proxy_port_ << "/my-account/0badc0de";
  RunServer();
  ASSERT_TRUE(Verified("dashboard.qv.test", 30s, &out)) << out;
  // Three handshakes at once: three orders, each refused for the account.
  Shell("for s in shop1 shop2 shop3; do (echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
        std::to_string(https_) + " -servername $s.example.net >/dev/null 2>&1 &); done; sleep 1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(EventuallyHeld(shops[i], 90s)) << shops[i] << server_->Err();
  }
  StopServer();
  // All three were refused for the forgotten account.
  EXPECT_GE(Count(proxy_->Err(), "\"POST /order-plz HTTP/1.1\" 400"), 3u) << proxy_->Err();
  EXPECT_TRUE(fs::exists(AccountFile("account.key"))) << "the new account's key was deleted";
  EXPECT_TRUE(fs::exists(AccountFile("account.url")));

  // The next start orders with the account registered meanwhile.
  RunServer();
  bool obtained = EventuallyHeld("shop4.example.net", 90s);
  std::string log = server_->Err();
  EXPECT_TRUE(obtained) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("JWS verification error")));
  StopServer();
  std::cout << "restart after the refusals: shop4.example.net "
            << (obtained ? "obtained" : "not obtained") << "\n";
}

}  // namespace
