// Node usage through the real control server (`run` on a temporary data
// directory): a test node whose row is written into the SQLite file, a user
// made through the Integration API whose broker ticket the node redeems (the
// session evidence), then the node's hello with its spool epoch and its
// "usage_report" batches, the control server killed with SIGKILL while it
// takes them and started again, and every batch sent again: the user's
// daily rows hold each batch exactly once; a stranger's row is held back, a
// skip records the lost batches, and the hello after a restart acknowledges
// what the database applied. Then a real edge node (`run` in mode: node)
// whose spool holds sealed batches delivers them while it is killed with
// SIGKILL and started again: the daily rows equal what the spool recorded,
// read back by the spool's own replay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "internal/platform/tasks/clock.h"
#include "internal/server/node/spool.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kUsageIntegrationKey[] = "integration-key-usage-e2e-abcdefghijklmnopq";
const std::string kUsageNode = "srv_usageusageusageusage";
const std::string kEpoch = "epoch_e2e_usage_0001";

class UsageBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("usage-");
    port_ = FreePort();
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << port_
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (dir_ / "data").string()
        << "\nintegration:\n  api_key: " << kUsageIntegrationKey << "\n";
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  std::string SQL(const std::string& sql) { return SQLite(dir_, sql); }
  std::string Call(const std::string& method, const std::string& path, const std::string& token,
                   const std::string& body) {
    return Shell("curl -s --max-time 20 --resolve dashboard.localhost:" + std::to_string(port_) +
                 ":127.0.0.1 -X " + method + " -H 'Authorization: Bearer " + token +
                 "' -H 'Content-Type: application/json' --data-binary '" + body +
                 "' 'http://dashboard.localhost:" + std::to_string(port_) + path + "'");
  }
  // The node's channel: its hello announces the epoch; the extra flags
  // follow. Waits for the hello's answer.
  std::unique_ptr<Child> Node(const std::vector<std::string>& extra) {
    std::vector<std::string> args{
        QV_TESTNODE_BIN,
        "--url",
        "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/node",
        "--node-id",
        kUsageNode,
        "--key-file",
        (dir_ / "node.key").string(),
        "--control-key",
        ControlKeyText(dir_),
        "--hello",
        "public_scheme=http",
        "--hello",
        "public_port=80",
        "--hello",
        "spool=[{\"epoch\":\"" + kEpoch + "\",\"first_seq\":1,\"acked_seq\":0,\"next_seq\":100}]"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto n = std::make_unique<Child>(args, dir_);
    EXPECT_TRUE(n->WaitOut("\"event\":\"hello_ack\"", 60s))
        << n->Out() << n->Err() << server_->Err();
    return n;
  }
  // Batch seq of the user: seq * 1000 bytes in, seq bytes out.
  std::string Batch(int seq) {
    return "{\"epoch\":\"" + kEpoch + "\",\"seq\":" + std::to_string(seq) +
           ",\"rows\":[{\"user_id\":" + uid_ + ",\"day\":\"" + UTCDay() +
           "\",\"bytes_in\":" + std::to_string(seq * 1000) +
           ",\"bytes_out\":" + std::to_string(seq) + ",\"requests\":1}]}";
  }
  bool WaitFor(Child& c, const std::string& needle, size_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Count(c.Out(), needle) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
  int port_ = 0;
  std::string uid_;
  std::unique_ptr<Child> server_;
};

TEST_F(UsageBinaryTest, BatchesAreBookedOnceAcrossAKilledControlServerAndResends) {
  StartServer(dir_, &server_);
  StopServer(*server_);
  std::string pub = NodeKeygen(dir_, "node.key");
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                "updated_at) VALUES ('" +
                kUsageNode +
                "', 'edge-u', 'eu', 'edge', "
                "'edge-u.example.net', '" +
                pub + "', 1700000000, 1700000000)"),
            "");
  // Its DNS was checked just now, so the tunnel-domain manager's first pass
  // leaves it usable for the broker (no resolver here knows the name).
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "enabled, dns_ok, dns_checked_at, cert_status, created_at, updated_at) VALUES "
                "('tdom_u', 'u.example.net', '" +
                kUsageNode +
                "', 'api', 'manual', 1, 1, strftime('%s', 'now'), 'active', "
                "1700000000, 1700000000)"),
            "");
  StartServer(dir_, &server_);
  std::string api = "/api/integration/v1/accounts/cust_usage";
  Call("PUT", api, kUsageIntegrationKey, R"({"email":"usage@example.com"})");
  std::string token =
      MemberOf(Call("POST", api + "/authtokens", kUsageIntegrationKey, R"({"name":"cli"})"), "token");
  ASSERT_FALSE(token.empty());
  uid_ = SQL("SELECT id FROM users WHERE email = 'usage@example.com'");

  // The session evidence: the node redeems the user's broker ticket.
  {
    auto holder = Node({});
    std::string answer = Call(
        "POST", "/api/v1/agent/connect", token,
        R"({"protocol_version":1,"tunnels":[{"proto":"http"}],"last_server_id":")" + kUsageNode + "\"}");
    ASSERT_EQ(MemberOf(answer, "server_id"), kUsageNode) << answer;
    std::string ticket = MemberOf(answer, "ticket");
    std::string payload = ticket.substr(4, ticket.find('.') - 4);
    std::string claims = Shell(
        "/usr/bin/python3 -c 'import base64,sys; p=sys.argv[1]; "
        "print(base64.urlsafe_b64decode(p + \"=\" * (-len(p) % 4)).decode())' " +
        payload);
    holder->Signal(SIGTERM);
    holder->Wait(30s);
    auto redeem =
        Node({"--ticket-redeem", R"({"ticket_id":")" + MemberOf(claims, "jti") + R"(","user_id":)" +
                                     uid_ + R"(,"session_id":"sess_usage","os":"linux"})"});
    ASSERT_TRUE(WaitFor(*redeem, "\"ok\":true", 1, 30s)) << redeem->Out();
    auto end = Clock::now() + 30s;
    while (Clock::now() < end &&
           SQL("SELECT count(*) FROM node_sessions WHERE session_id = 'sess_usage'") != "1") {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(SQL("SELECT count(*) FROM node_sessions WHERE session_id = 'sess_usage'"), "1");
    redeem->Signal(SIGTERM);
    redeem->Wait(30s);
  }

  // Rounds of four batches (the usage lane's burst): the control server is
  // killed after the first answer of each round, started again, and the
  // round sent again in full.
  int64_t want_in = 0, want_out = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> args;
    for (int seq = round * 4 + 1; seq <= round * 4 + 4; ++seq) {
      args.push_back("--usage-report");
      args.push_back(Batch(seq));
      want_in += seq * 1000;
      want_out += seq;
    }
    {
      auto n = Node(args);
      ASSERT_TRUE(WaitFor(*n, "\"type\":\"usage_report\"", 1, 30s)) << n->Out();
      server_->Signal(SIGKILL);
      server_->Wait(30s);
      n->Signal(SIGTERM);
      n->Wait(30s);
    }
    StartServer(dir_, &server_);
    auto again = Node(args);
    ASSERT_TRUE(WaitFor(*again, "\"type\":\"usage_report\"", 4, 60s))
        << again->Out() << server_->Err();
    std::string out = again->Out();
    EXPECT_EQ(Count(out, "\"error\":"), 0u) << out;
    EXPECT_THAT(out, HasSubstr("\"applied_seq\":" + std::to_string(round * 4 + 4)));
    again->Signal(SIGTERM);
    again->Wait(30s);
    // Each batch once, whatever the crash cut.
    EXPECT_EQ(SQL("SELECT bytes_in || '|' || bytes_out FROM usage_daily WHERE user_id = " + uid_ +
                  " AND day = '" + UTCDay() + "'"),
              std::to_string(want_in) + "|" + std::to_string(want_out))
        << "round " << round;
  }
  EXPECT_EQ(SQL("SELECT applied_seq FROM server_usage_epochs WHERE server_id = '" + kUsageNode + "'"),
            "12");

  // After the restart the hello acknowledges what the database applied; a
  // stranger's row is held back; a skip records the batches the node lost.
  auto last = Node({"--usage-report",
                    "{\"epoch\":\"" + kEpoch + "\",\"seq\":13,\"rows\":[{\"user_id\":" + uid_ +
                        "999,\"day\":\"" + UTCDay() + "\",\"bytes_in\":5,\"bytes_out\":5}]}",
                    "--usage-report", Batch(12), "--usage-skip",
                    "{\"epoch\":\"" + kEpoch + "\",\"to_seq\":20,\"reason\":\"rotated\"}"});
  EXPECT_THAT(last->Out(),
              HasSubstr("\"usage\":[{\"epoch\":\"" + kEpoch + "\",\"applied_seq\":12}]"));
  ASSERT_TRUE(WaitFor(*last, "\"type\":\"usage_skip\"", 1, 30s)) << last->Out();
  std::string out = last->Out();
  EXPECT_THAT(out, HasSubstr("\"applied_seq\":13,\"quarantined\":1"));
  EXPECT_THAT(out, HasSubstr("\"applied_seq\":13,\"duplicate\":true"));
  EXPECT_THAT(out, HasSubstr("\"applied_seq\":20,\"totals\":[]"));
  EXPECT_EQ(
      SQL("SELECT reason FROM usage_quarantine WHERE server_id = '" + kUsageNode + "' ORDER BY id"),
      "no_session\nlost");
  EXPECT_EQ(SQL("SELECT bytes_in FROM usage_daily WHERE user_id = " + uid_ + " AND day = '" +
                UTCDay() + "'"),
            std::to_string(want_in));
  last->Signal(SIGTERM);
  last->Wait(30s);
  StopServer(*server_);
}

// A real node over ws:// whose spool the test fills before it starts.
TEST_F(UsageBinaryTest, ARealNodeDeliversItsSpoolOnceThroughKillsAndRestarts) {
  StartServer(dir_, &server_);
  StopServer(*server_);
  fs::create_directories(dir_ / "node" / "data");
  std::string pub = NodeKeygen(dir_, "node/data/node.key");
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                "updated_at) VALUES ('" +
                kUsageNode +
                "', 'edge-u', 'eu', 'edge', "
                "'edge-u.example.net', '" +
                pub + "', 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQL("INSERT INTO users (email, name, plan_id, created_at) SELECT "
                "'spool@example.com', 'Spool', id, 1700000000 FROM plans WHERE is_default = 1"),
            "");
  uid_ = SQL("SELECT id FROM users WHERE email = 'spool@example.com'");
  int64_t now = std::time(nullptr);
  // The session the node's rows stand on.
  ASSERT_EQ(SQL("INSERT INTO node_sessions (session_id, server_id, user_id, credential_id, "
                "credential_kind, issued_at, redeemed, started_at) VALUES ('sess_spool', '" +
                kUsageNode + "', " + uid_ + ", 'cred_spool', 'ticket', " + std::to_string(now - 3600) +
                ", 1, " + std::to_string(now - 3600) + ")"),
            "");

  // Thirty sealed batches of one row each.
  const int kBatches = 30;
  int64_t want_in = 0;
  {
    qv::node::SpoolOptions so;
    auto spool = qv::node::OpenSpool((dir_ / "node" / "data" / "spool").string(), so);
    ASSERT_TRUE(spool.ok()) << spool.error();
    for (int i = 1; i <= kBatches; ++i) {
      qv::store::UsageDay row{std::stoll(uid_), UTCDay(), i * 1000, i, 1};
      ASSERT_FALSE((*spool)->Add({row}, qv::SystemClock().Now()));
      ASSERT_EQ((*spool)->Seal(0).first, 1);
      want_in += i * 1000;
    }
    ASSERT_FALSE((*spool)->Close());
  }

  ::setenv("QV_TEST_TIMING", "cluster.node_flush=1s", 1);
  StartServer(dir_, &server_);
  ::unsetenv("QV_TEST_TIMING");
  std::ofstream(dir_ / "node" / "node.yml")
      << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << FreePort()
      << "\ntls:\n  mode: off\ndata_dir: " << (dir_ / "node" / "data").string()
      << "\nnode:\n  id: " << kUsageNode << "\n  control_url: ws://127.0.0.1:" << port_
      << "/_quorvane/node\n  control_key: " << ControlKeyText(dir_)
      << "\n  insecure_control: true\n";
  auto run_node = [&] {
    ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s,node.backoff_max=2s", 1);
    auto n =
        std::make_unique<Child>(std::vector<std::string>{QV_SERVER_BIN, "run", "--config",
                                                         (dir_ / "node" / "node.yml").string()},
                                dir_ / "node");
    ::unsetenv("QV_TEST_TIMING");
    return n;
  };
  auto applied = [&]() -> int {
    // The node's current epoch has its own row (nothing sealed in it).
    std::string v =
        SQL("SELECT MAX(applied_seq) FROM server_usage_epochs WHERE server_id = '" + kUsageNode + "'");
    return v.empty() ? 0 : std::atoi(v.c_str());
  };
  // Killed three times while batches are still going out, each time once
  // the control server applied more of them.
  int seen = 0;
  for (int kill = 0; kill < 3; ++kill) {
    auto node = run_node();
    auto end = Clock::now() + 90s;
    while (Clock::now() < end && applied() <= seen) std::this_thread::sleep_for(20ms);
    ASSERT_GT(applied(), seen) << node->Out() << node->Err();
    seen = applied();
    node->Signal(SIGKILL);
    node->Wait(30s);
    if (seen >= kBatches) break;
  }
  auto node = run_node();
  auto end = Clock::now() + 120s;
  while (Clock::now() < end && applied() < kBatches) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(applied(), kBatches) << node->Err();
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(60s), 0) << node->Err();

  EXPECT_EQ(SQL("SELECT bytes_in FROM usage_daily WHERE user_id = " + uid_ + " AND day = '" +
                UTCDay() + "'"),
            std::to_string(want_in));
  // What the spool recorded, read back by its own replay: every batch, all
  // acknowledged.
  qv::node::SpoolOptions so;
  auto spool = qv::node::OpenSpool((dir_ / "node" / "data" / "spool").string(), so);
  ASSERT_TRUE(spool.ok()) << spool.error();
  std::map<std::string, uint64_t> none;
  auto [in, out] = (*spool)->Unreported(std::stoll(uid_), UTCDay().substr(0, 7), &none);
  EXPECT_EQ(in, want_in);
  EXPECT_EQ(SQL("SELECT bytes_out FROM usage_daily WHERE user_id = " + uid_ + " AND day = '" +
                UTCDay() + "'"),
            std::to_string(out));
  // The seeded epoch, all acknowledged (each start of the node opens one more).
  bool seeded = false;
  for (const auto& e : (*spool)->Epochs()) {
    if (e.NextSeq != static_cast<uint64_t>(kBatches + 1)) continue;
    seeded = true;
    EXPECT_EQ(e.AckedSeq, static_cast<uint64_t>(kBatches));
  }
  EXPECT_TRUE(seeded);
  (void)(*spool)->Close();
  StopServer(*server_);
}

}  // namespace
