// `quorvane-server run` with tls.mode acme against Debian's pebble when
// things go wrong: one platform name that cannot validate (pebble resolves
// it where the binary does not listen) while the others are obtained and
// served, before and after a restart; and held on-demand certificates of
// verified custom domains that stay served while a flood of random server
// names from another process empties the look-up limiter at their renewal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/pebble_binary_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PlatformNamesE2E : public CertsBinaryTest {
 protected:
  void TearDown() override {
    ::unsetenv("QV_TEST_TIMING");
    CertsBinaryTest::TearDown();
  }
  std::string Config() const {
    return "tls:\n  mode: acme\n  email: ops@example.com\n  on_demand: false\n  ca: https://127.0.0.1:" +
           std::to_string(acme_) + "/dir\n";
  }
  // The binary's failures to obtain a name, as logged.
  size_t Failures(const std::string& name) {
    return Count(server_->Err(),
                 "msg=\"obtaining TLS certificate failed; trying again\" component=certs name=" + name + " ");
  }
};

// The apex resolves elsewhere: the dashboard host (the default
// certificate) and the TCP host are obtained and served all the same, the
// apex is tried again on its own backoff, a restart serves what storage
// holds at once, and the apex follows once it resolves here.
TEST_F(PlatformNamesE2E, AnApexThatCannotValidateKeepsNoOtherNameAway) {
  StartPebble();
  PointAt("qv.test", "127.0.0.2");
  ::setenv("QV_TEST_TIMING", "certs.backoff_min=1s,certs.backoff_max=8s", 1);
  WriteConfig(Config());
  RunServer();
  std::string out;
  for (std::string name : {"dashboard.qv.test", "tcp.qv.test"}) {
    ASSERT_TRUE(Verified(name, 120s, &out)) << name << ": " << out << server_->Err();
  }
  ASSERT_TRUE(server_->WaitErr("name=qv.test ", 60s)) << server_->Err();
  EXPECT_GE(Failures("qv.test"), 1u) << server_->Err();
  EXPECT_EQ(Failures("dashboard.qv.test") + Failures("tcp.qv.test"), 0u) << server_->Err();
  // Each failure waits longer than the one before: a few in 15 s, not a
  // storm of orders.
  size_t before = Failures("qv.test");
  std::this_thread::sleep_for(15s);
  EXPECT_LE(Failures("qv.test") - before, 4u) << server_->Err();
  EXPECT_FALSE(Verified("qv.test", 1s, &out));
  std::string dashboard = Serial("dashboard.qv.test");
  ASSERT_THAT(dashboard, HasSubstr("serial="));
  StopServer();

  // A restart: both held names are served from storage before any order,
  // while the apex still fails.
  RunServer();
  for (std::string name : {"dashboard.qv.test", "tcp.qv.test"}) {
    ASSERT_TRUE(Verified(name, 15s, &out)) << name << ": " << out << server_->Err();
  }
  EXPECT_EQ(Serial("dashboard.qv.test"), dashboard);
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("msg=\"TLS certificate obtained\" identifier=dashboard.qv.test")));

  // The apex now resolves to this server: obtained at its next try.
  ResolveHere("qv.test");
  ASSERT_TRUE(Verified("qv.test", 60s, &out)) << out << server_->Err();
  StopServer();
}

class CertRenewalUnderFloodE2E : public CertsBinaryTest {
 protected:
  void TearDown() override {
    flood_.reset();
    ::unsetenv("QV_TEST_TIMING");
    CertsBinaryTest::TearDown();
  }
  // The served leaf for the name: its serial when it verifies for the name
  // against pebble's root (unexpired); "none" when no certificate came (a
  // handshake cut short on a loaded machine says nothing); else what
  // s_client said about the one that came.
  std::string Held(const std::string& name) {
    std::string out = Shell(
        "out=$(echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
        " -servername " + name + " -CAfile " + (dir_ / "root.pem").string() + " -verify_hostname " +
        name + " 2>&1); if ! echo \"$out\" | grep -q 'Server certificate'; then echo none; elif echo "
        "\"$out\" | grep -q 'Verify return code: 0 (ok)'; then echo \"$out\" | openssl x509 -noout "
        "-serial; else echo \"$out\" | grep -E 'Verify return code|subject=|error' | head -3; fi");
    return TrimEnd(out);
  }
  std::unique_ptr<Child> flood_;
};

// Three verified custom domains hold on-demand certificates of two
// minutes, renewed after 80 s. From just before that, another process opens
// handshakes with random server names at twice the look-up limit (100 a
// second), which keeps the limiter empty: every handshake for the three
// domains still gets its own valid certificate, all along, and each is
// renewed before it expires, its renewal's look-up not waiting for a token.
TEST_F(CertRenewalUnderFloodE2E, HeldCertificatesAreServedThroughoutAndRenewed) {
  validity_ = 120;
  StartPebble();
  ::setenv("QV_TEST_TIMING", "certs.renew_check=1s", 1);
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
              std::to_string(acme_) + "/dir\n");
  const std::vector<std::string> shops{"shop1.example.net", "shop2.example.net", "shop3.example.net"};
  AddVerifiedCustomDomains(shops);
  if (HasFatalFailure()) return;
  RunServer();
  std::string out;
  ASSERT_TRUE(Verified("dashboard.qv.test", 120s, &out)) << out << server_->Err();
  std::map<std::string, std::string> first;
  for (const auto& shop : shops) {
    for (int i = 0; i < 60 && first[shop].rfind("serial=", 0) != 0; ++i) {
      first[shop] = Held(shop);
      if (first[shop].rfind("serial=", 0) != 0) std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(first[shop].rfind("serial=", 0), 0u) << shop << ": " << first[shop] << server_->Err();
  }
  auto obtained = Clock::now();

  // The flood starts ten seconds before the first renewals are due, when
  // the approvals cached at issuance (60 s) are long gone.
  std::this_thread::sleep_until(obtained + 70s);
  flood_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", QV_SNI_FLOOD, "127.0.0.1", std::to_string(https_),
                               "100"},
      dir_);
  std::map<std::string, std::string> now = first;
  std::vector<std::string> wrong;
  auto renewed = [&] {
    for (const auto& shop : shops) {
      if (now[shop] == first[shop]) return false;
    }
    return true;
  };
  auto until = obtained + 115s;  // well before the first certificates expire
  int checks = 0;
  while (Clock::now() < until && !renewed()) {
    for (const auto& shop : shops) {
      std::string held = Held(shop);
      if (held == "none") continue;
      ++checks;
      if (held.rfind("serial=", 0) != 0) {
        wrong.push_back(shop + ": " + held);
      } else {
        now[shop] = held;
      }
    }
  }
  flood_->Signal(SIGTERM);
  ASSERT_EQ(flood_->Wait(30s), 0) << flood_->Err();
  std::smatch m;
  std::string report = flood_->Out();
  ASSERT_TRUE(std::regex_search(report, m, std::regex("handshakes=(\\d+) failed=(\\d+) seconds=([0-9.]+)")))
      << report << flood_->Err();
  // The flood really ran at about its rate and really hit the limiter.
  EXPECT_GE(std::stoi(m[1]), 500) << report;
  EXPECT_THAT(server_->Err(), HasSubstr("too many certificate lookups")) << "the limiter was never reached";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checks << " handshakes, first: " << wrong[0];
  for (const auto& shop : shops) {
    EXPECT_NE(now[shop], first[shop]) << shop << " was not renewed in time";
  }
  StopServer();
}

}  // namespace
