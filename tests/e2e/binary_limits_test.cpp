// The real binary's meter, notices and webhooks: an account made through the
// Integration API, its agent's HTTP and TCP tunnels, the quota gate right
// after a plan change or a plan edit has left the meter without the user's
// limits, the bandwidth notices to the agents (also at a new session's start,
// and after a restart), the usage webhook acknowledged with a body far over
// 64 KiB, and the session's end in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class BinaryLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { dir_ = FreshTestDir("limits-"); }

  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    return std::make_unique<Child>(args, dir_);
  }
  // One Integration API call: the status line's code, then the body.
  std::string API(const std::string& method, const std::string& path, const std::string& body) {
    std::string cmd = "curl -s --max-time 20 -w '\\n%{http_code}' -X " + method +
                      " --resolve dashboard.localhost:" + port_ +
                      ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                      kAPIKey + "' ";
    if (!body.empty()) cmd += "--data-binary '" + body + "' ";
    cmd += "http://dashboard.localhost:" + port_ + "/api/integration/v1" + path;
    std::string out = Shell(cmd);
    auto nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1) + " " + out.substr(0, nl);
  }
  std::string Tunnel(const std::string& host, const std::string& extra = "") {
    return Shell("curl -s -i --max-time 20 " + extra + " --resolve " + host + ":" + port_ +
                 ":127.0.0.1 http://" + host + ":" + port_ + "/");
  }
  std::string Echo(const std::string& tcp_port, const std::string& text) {
    std::ofstream(dir_ / "payload") << text;
    return Shell("timeout 30 nc -N 127.0.0.1 " + tcp_port + " < " + (dir_ / "payload").string());
  }

  static constexpr const char* kAPIKey = "integration-key-limits-abcdefghijklmnopqrstu";
  fs::path dir_;
  std::string port_;
};

TEST_F(BinaryLimitsTest, ColdQuotaGateNoticesAndABigWebhookAnswer) {
  const std::string webhook_secret = "whsec-limits-0123456789abcdefghijklmn";
  WebhookReceiver hooks(webhook_secret, dir_);
  ASSERT_FALSE(hooks.port().empty());
  hooks.Mode("200big");
  std::string config = (dir_ / "server.yml").string();
  std::ofstream(config) << "base_domain: localhost\n"
                           "listen:\n  http: 127.0.0.1:0\n"
                           "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 44100-44999\n"
                           "data_dir: " << (dir_ / "data").string() << "\n"
                           "integration:\n  api_key: " << kAPIKey << "\n"
                           "  webhook_url: http://127.0.0.1:" << hooks.port() << "/hook\n"
                           "  webhook_secret: " << webhook_secret << "\n";
  std::ofstream(dir_ / "local.py") << kLocalServers;

  auto server = Start({QV_SERVER_BIN, "run", "--config", config});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::smatch m;
  std::string banner = server->Out();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")))
      << banner;
  port_ = m[1];

  // Two plans without a quota, two with 20000 bytes a month; the account
  // starts on the roomy one.
  for (const char* p : {R"({"slug":"roomy","name":"Roomy","limits":{"max_tunnels":2,"max_tcp_tunnels":1}})",
                        R"({"slug":"tiny","name":"Tiny","limits":{"max_tunnels":2,"max_tcp_tunnels":1,"bandwidth_monthly_bytes":20000}})",
                        R"({"slug":"tiny2","name":"Tiny Two","limits":{"max_tunnels":2,"max_tcp_tunnels":1,"bandwidth_monthly_bytes":20000}})"}) {
    EXPECT_THAT(API("POST", "/plans", p), ::testing::StartsWith("201 ")) << server->Err();
  }
  EXPECT_THAT(API("PUT", "/accounts/cust_quota", R"({"email":"quota@example.com","plan":"roomy"})"),
              ::testing::StartsWith("201 "));
  std::string made = API("POST", "/accounts/cust_quota/authtokens", R"({"name":"agent"})");
  ASSERT_TRUE(std::regex_search(made, m, std::regex("\"token\":\"(qvn_[A-Za-z0-9_-]+)\""))) << made;
  std::string token = m[1];

  auto web = Start({"/usr/bin/python3", (dir_ / "local.py").string(), "http"});
  auto echo = Start({"/usr/bin/python3", (dir_ / "local.py").string(), "echo"});
  ASSERT_TRUE(web->WaitOut("\n", std::chrono::seconds(30)));
  ASSERT_TRUE(echo->WaitOut("\n", std::chrono::seconds(30)));
  std::string agent_url = "ws://127.0.0.1:" + port_ + "/_quorvane/tunnel";
  auto agent = Start({QV_TESTAGENT_BIN, "--url", agent_url, "--token", token, "--http",
                      "127.0.0.1:" + std::to_string(std::atoi(web->Out().c_str())), "--tcp",
                      "127.0.0.1:" + std::to_string(std::atoi(echo->Out().c_str()))});
  ASSERT_TRUE(agent->WaitOut("\"remote_port\"", std::chrono::seconds(60)))
      << agent->Out() << agent->Err() << server->Err();
  ASSERT_TRUE(agent->WaitOut("\"hostname\"", std::chrono::seconds(30))) << agent->Out();
  std::string lines = agent->Out();
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")))
      << lines;
  std::string host = m[1];
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"remote_port\":([0-9]+)"))) << lines;
  std::string tcp_port = m[1];

  // 30000 bytes each way through the TCP tunnel: free on the roomy plan.
  std::string bulk(30000, 'b');
  EXPECT_EQ(Echo(tcp_port, bulk).size(), bulk.size());
  EXPECT_THAT(Tunnel(host), HasSubstr("hello from the local service\n"));

  // A plan change drops the meter's limits of the user; the very next TCP
  // connection is refused, not let through until a background load lands.
  EXPECT_THAT(API("PUT", "/accounts/cust_quota/plan", R"({"plan":"tiny"})"),
              ::testing::StartsWith("200 "));
  EXPECT_EQ(Echo(tcp_port, "ping\n"), "");
  // The same for the very next HTTP request after another change.
  EXPECT_THAT(API("PUT", "/accounts/cust_quota/plan", R"({"plan":"tiny2"})"),
              ::testing::StartsWith("200 "));
  std::string refused = Tunnel(host);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 429")) << refused;
  EXPECT_THAT(refused, HasSubstr("X-Quorvane-Error: QV-QUOTA"));
  // And after an edit of the plan, which drops the limits of all its users.
  EXPECT_THAT(API("PUT", "/plans/tiny2",
                  R"({"limits":{"max_tunnels":2,"max_tcp_tunnels":1,"bandwidth_monthly_bytes":30000}})"),
              ::testing::StartsWith("200 "));
  refused = Tunnel(host);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 429")) << refused;

  // The agent hears of it, and so does the cloud service: the usage
  // webhook is acknowledged with a 200 and a 1 MiB body, which is one
  // delivery, not a failure retried for a day.
  EXPECT_TRUE(agent->WaitOut("bandwidth_exceeded", std::chrono::seconds(30))) << agent->Out();
  auto exceeded = hooks.Await("usage.exceeded", 1, std::chrono::seconds(30));
  ASSERT_EQ(exceeded.size(), 1u) << server->Err();
  EXPECT_THAT(exceeded[0], HasSubstr("\"sig_ok\": true"));
  EXPECT_THAT(exceeded[0], HasSubstr("\\\"external_id\\\":\\\"cust_quota\\\""));
  for (int i = 0; i < 200 && server->Err().find("integration: webhook delivered") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(server->Err(), HasSubstr("msg=\"integration: webhook delivered\""));
  EXPECT_THAT(server->Err(), Not(HasSubstr("webhook delivery failed")));

  // A new session of the user over quota gets the notice at its start.
  auto second = Start({QV_TESTAGENT_BIN, "--url", agent_url, "--token", token});
  EXPECT_TRUE(second->WaitOut("You have used up your monthly bandwidth quota (29.3 KiB on the Tiny Two plan)",
                              std::chrono::seconds(30)))
      << second->Out() << server->Err();

  // The first agent leaves: one "agent disconnected" line, the user once.
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(30)), 128 + SIGKILL);
  std::string gone;
  for (int i = 0; i < 400 && gone.empty(); i++) {
    std::string log = server->Err();
    auto at = log.find("msg=\"agent disconnected\"");
    if (at != std::string::npos) gone = log.substr(at, log.find('\n', at) - at);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(gone.empty()) << server->Err();
  EXPECT_TRUE(std::regex_search(gone, std::regex("^msg=\"agent disconnected\" .*duration=[0-9]+s$")))
      << gone;
  size_t users = 0;
  for (size_t at = gone.find(" user="); at != std::string::npos; at = gone.find(" user=", at + 1)) {
    ++users;
  }
  EXPECT_EQ(users, 1u) << gone;

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));

  // After a restart the meter knows nobody: the first session of the user
  // still hears at its start that the quota is used up (the usage booked
  // at the stop is loaded first).
  auto again = Start({QV_SERVER_BIN, "run", "--config", config});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  banner = again->Out();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")));
  auto third = Start({QV_TESTAGENT_BIN, "--url", "ws://127.0.0.1:" + std::string(m[1]) +
                      "/_quorvane/tunnel", "--token", token});
  EXPECT_TRUE(third->WaitOut("You have used up your monthly bandwidth quota", std::chrono::seconds(30)))
      << third->Out() << again->Err();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
  // One usage webhook in all: the same month's event is never queued twice.
  EXPECT_EQ(hooks.Await("usage.exceeded", 2, std::chrono::seconds(1)).size(), 1u);
}

}  // namespace
