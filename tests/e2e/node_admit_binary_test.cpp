// Agent admission on an edge node through the real binaries: a control
// server and a node (`run` in mode: node) over ws:// on loopback, and the
// test agent dialling the node with credentials of its own making, signed
// with the control server's ticket key file: an authtoken, a ticket for
// another server, an expired ticket, one ticket twice, a resume credential
// with two proofs and with one proof twice, a user suspended through the
// Integration API, and, with the control server stopped, the offline rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/ticket.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
namespace cp = qv::clusterproto;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kAdmitID = "srv_admitadmitadmitadmit";
const std::string kAdmitKey = "integration-key-node-admit-abcdefghijklmnop";

class NodeAdmitBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("admit-");
    cp_ = dir_ / "cp";
    nd_ = dir_ / "node";
    fs::create_directories(cp_);
    fs::create_directories(nd_ / "data");
    cpPort_ = FreePort();
    nodePort_ = FreePort();
  }
  void TearDown() override {
    if (HasFailure() && node_) std::cerr << "node log:\n" << node_->Err();
    node_.reset();
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void WriteControl() {
    std::ofstream(cp_ / "server.yml")
        << "base_domain: localhost\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << cpPort_
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string()
        << "\nintegration:\n  api_key: " << kAdmitKey << "\n";
  }
  void WriteNode(const std::string& control_key) {
    std::ofstream(nd_ / "node.yml")
        << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << nodePort_
        << "\ntls:\n  mode: off\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: "
        << (nd_ / "data").string() << "\nnode:\n  id: " << kAdmitID
        << "\n  control_url: ws://127.0.0.1:" << cpPort_
        << "/_quorvane/node\n  control_key: " << control_key << "\n  insecure_control: true\n";
  }
  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }

  // The Integration API on the dashboard host.
  std::string API(const std::string& method, const std::string& path, const std::string& body) {
    std::string port = std::to_string(cpPort_);
    return Shell("curl -s --max-time 20 --resolve dashboard.localhost:" + port +
                 ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                 kAdmitKey + "' -X " + method + (body.empty() ? "" : " --data-binary '" + body + "'") +
                 " http://dashboard.localhost:" + port + "/api/integration/v1" + path);
  }

  // A control server with its database and a user, the node's row and key,
  // both running, and the node's snapshot reconciled.
  void StartPair() {
    WriteControl();
    StartServer(cp_, &server_);
    API("PUT", "/accounts/cust_admit", R"({"email":"admit@example.com"})");
    StopServer(*server_);
    uid_ = std::stoll(SQL("SELECT id FROM users WHERE email = 'admit@example.com'"));
    std::string pub = NodeKeygen(nd_, "data/node.key");
    ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                  "updated_at) VALUES ('" +
                  kAdmitID + "', 'edge-a', 'eu', 'edge', 'edge-a.example.net', '" + pub +
                  "', 1700000000, 1700000000)"),
              "");
    // The node's tunnel domain, in the database and in the node's last
    // known domain set (a node serves no agent without one). Its DNS was
    // checked just now, so the tunnel-domain manager leaves it usable for
    // the broker (no resolver here knows the name).
    ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                  "enabled, dns_ok, dns_checked_at, created_at, updated_at) VALUES "
                  "('tdom_admitadmitadmitadmit', "
                  "'edge.test', '" +
                  kAdmitID + "', 'api', 'manual', 1, 1, strftime('%s', 'now'), 1700000000, 1700000000)"),
              "");
    fs::create_directories(nd_ / "data" / "state");
    std::ofstream(nd_ / "data" / "state" / "node.json")
        << R"({"domains":{"version":1,"domains":[{"id":"tdom_admitadmitadmitadmit",)"
        << R"("name":"edge.test","default":true,"serving":true}]}})";
    StartServer(cp_, &server_);
    WriteNode(ControlKeyText(cp_));
    ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s,node.degraded_after=3s",
             1);
    node_ = std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()},
        nd_);
    ::unsetenv("QV_TEST_TIMING");
    ASSERT_TRUE(WaitErr(*node_, "node: snapshot reconciled", 60s)) << node_->Err();
    LoadTicketKey();
  }
  bool WaitErr(Child& c, const std::string& needle, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (c.Err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void LoadTicketKey() {
    std::ifstream in(cp_ / "data" / "cluster" / "ticket_ed25519.key");
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cp::PEMBlock block;
    ASSERT_TRUE(cp::DecodePEM(pem, block)) << pem;
    auto key = cp::ParsePKCS8(block.bytes);
    ASSERT_TRUE(key.ok()) << key.error();
    ticketKey_ = *key;
  }
  // A credential signed with the control server's ticket key.
  std::string Credential(const std::string& typ, const std::string& aud, int64_t iat_ago,
                         int64_t exp_in, int64_t monthly_bytes, int64_t uid = 0) {
    cp::Claims c;
    c.Type = typ;
    c.KID = cp::KeyID(cp::PublicOf(ticketKey_));
    c.ID = "tk_e2e" + std::to_string(++serial_);
    c.Audience = aud;
    c.UserID = uid == 0 ? uid_ : uid;
    c.Plan.ID = 1;
    c.Plan.Slug = monthly_bytes > 0 ? "metered" : "unmetered";
    c.Plan.MaxTunnels = 5;
    c.Plan.BandwidthMonthlyBytes = monthly_bytes;
    c.Domain = "edge.test";
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    c.IssuedAt = now - iat_ago;
    c.Expires = now + exp_in;
    if (typ == "r") {
      auto pub = ClientPublic();
      c.ClientKey.assign(pub.begin(), pub.end());
    }
    auto s = cp::Sign(ticketKey_, c);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : "";
  }
  // The test agent's client key (made by the agent at its first run).
  cp::PublicKey ClientPublic() {
    fs::path p = dir_ / "client.key";
    if (!fs::exists(p)) {
      auto k = cp::GenerateKey();
      auto pem = cp::MarshalPrivateKey(*k);
      std::ofstream(p) << *pem;
      fs::permissions(p, fs::perms(0600));
    }
    std::ifstream in(p);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cp::PublicOf(*cp::ParsePrivateKey(pem));
  }

  std::unique_ptr<Child> Agent(std::vector<std::string> extra) {
    std::vector<std::string> args{
        QV_TESTAGENT_BIN, "--url",
        "ws://127.0.0.1:" + std::to_string(nodePort_) + "/_quorvane/tunnel"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  // One agent with the token: its output once it answered.
  std::string AuthWith(const std::string& token) {
    auto a = Agent({"--token", token});
    EXPECT_TRUE(a->WaitOut("\"auth_resp\"", 60s)) << a->Out() << a->Err();
    if (a->Out().find("\"ok\":false") != std::string::npos) {
      // A refused agent ends with its own code for a refusal, having
      // closed its session (one left open is a leak the sanitizer reports,
      // and its exit code replaces the agent's).
      EXPECT_EQ(a->Wait(30s), 2) << a->Err();
    }
    return a->Out();
  }
  std::unique_ptr<Child> Resume(const std::string& cred, int reconnects, bool twice) {
    std::vector<std::string> args{"--resume-credential", cred,
                                  "--server-id",         kAdmitID,
                                  "--client-key",        (dir_ / "client.key").string(),
                                  "--reconnect",         std::to_string(reconnects)};
    if (twice) args.push_back("--resume-proof-twice");
    return Agent(args);
  }

  static int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Waits until the wall clock is past the second in which the last agent
  // answered (and so made its proofs).
  void NextSecond() {
    while (UnixNow() <= lastProof_) std::this_thread::sleep_for(20ms);
  }
  void Answered() { lastProof_ = UnixNow(); }

  int64_t lastProof_ = 0;
  fs::path dir_, cp_, nd_;
  int cpPort_ = 0, nodePort_ = 0;
  int64_t uid_ = 0;
  int serial_ = 0;
  cp::PrivateKey ticketKey_{};
  std::unique_ptr<Child> server_, node_;
};

TEST_F(NodeAdmitBinaryTest, CredentialsTheNodeRefusesOrAdmits) {
  StartPair();
  {
    SCOPED_TRACE("an authtoken");
    EXPECT_THAT(AuthWith("qva_notaticketnotaticketnotaticket"),
                HasSubstr("\"error_code\":\"auth_failed\""));
  }
  {
    SCOPED_TRACE("a ticket for another server");
    EXPECT_THAT(AuthWith(Credential("t", "srv_someotherserverxxxx", 1, 60, 0)),
                HasSubstr("\"error_code\":\"ticket_invalid\""));
  }
  {
    SCOPED_TRACE("a ticket that expired 31 s ago");
    EXPECT_THAT(AuthWith(Credential("t", kAdmitID, 90, -31, 0)),
                HasSubstr("\"error_code\":\"ticket_invalid\""));
  }
  EXPECT_THAT(node_->Err(), HasSubstr("reason=\"issued for another server\""));
  EXPECT_THAT(node_->Err(), HasSubstr("reason=\"expired or not yet valid\""));
  {
    // The control server did not issue it, so it refuses the redemption;
    // the node has used the ticket by then and refuses it itself after.
    SCOPED_TRACE("one ticket twice");
    std::string t = Credential("t", kAdmitID, 1, 60, 0);
    EXPECT_THAT(AuthWith(t), HasSubstr("\"error_code\":\"ticket_invalid\""));
    EXPECT_THAT(AuthWith(t), HasSubstr("\"error_code\":\"ticket_invalid\""));
    EXPECT_EQ(Count(node_->Err(), "node: the control server refused a connection credential"), 1u)
        << node_->Err();
    EXPECT_EQ(Count(node_->Err(), "node: ticket replayed"), 1u) << node_->Err();
  }
  std::string cred = Credential("r", kAdmitID, 10, 86400, 0);
  {
    // Over ws:// a proof signs no exporter, so two proofs differ only by
    // their second: each agent waits for a second no proof was made in.
    SCOPED_TRACE("a resume credential with two proofs");
    for (int i = 0; i < 2; i++) {
      NextSecond();
      auto a = Resume(cred, 0, false);
      ASSERT_TRUE(a->WaitOut("\"auth_resp\"", 60s)) << a->Out() << a->Err();
      Answered();
      EXPECT_THAT(a->Out(), HasSubstr("\"type\":\"auth_resp\",\"payload\":{\"ok\":true"))
          << i << a->Out();
    }
  }
  {
    SCOPED_TRACE("a resume credential with one proof twice");
    NextSecond();
    auto a = Resume(cred, 1, true);
    EXPECT_TRUE(a->WaitOut("\"error_code\":\"ticket_invalid\"", 60s)) << a->Out() << a->Err();
    Answered();
    EXPECT_EQ(Count(a->Out(), "\"auth_resp\""), 2u) << a->Out();
    EXPECT_THAT(node_->Err(), HasSubstr("node: resume proof replayed"));
  }
  {
    SCOPED_TRACE("a user suspended through the Integration API");
    API("POST", "/accounts/cust_admit/suspend", "");
    EXPECT_EQ(SQL("SELECT status FROM users WHERE id = " + std::to_string(uid_)), "suspended");
    NextSecond();
    auto a = Resume(Credential("r", kAdmitID, 10, 86400, 0), 0, false);
    EXPECT_TRUE(a->WaitOut("\"error_code\":\"account_suspended\"", 60s)) << a->Out() << a->Err();
  }
}

// A ticket from the broker: the node redeems it once; the same ticket again
// is refused by the node itself.
TEST_F(NodeAdmitBinaryTest, ABrokerTicketOpensOneSession) {
  StartPair();
  ASSERT_TRUE(WaitErr(*node_, "node: synced with the control server", 60s)) << node_->Err();
  std::string tok = API("POST", "/accounts/cust_admit/authtokens", R"({"name":"cli"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tok, m, std::regex("\"token\":\"([^\"]+)\""))) << tok;
  std::string token = m[1];
  // The broker picks a node only once the hub counts it synced.
  std::string answer;
  auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    answer =
        Shell("curl -s --max-time 20 -H 'Authorization: Bearer " + token +
              "' -H 'Content-Type: application/json' --data-binary '{\"protocol_version\":1,"
              "\"client_version\":\"1.0.0\",\"os\":\"linux\",\"arch\":\"amd64\",\"tunnels\":[{"
              "\"name\":\"web\",\"proto\":\"http\"}],\"last_server_id\":\"" +
              kAdmitID + "\"}' http://127.0.0.1:" + std::to_string(cpPort_) + "/api/v1/agent/connect");
    if (answer.find("\"server_id\":\"" + kAdmitID + "\"") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_THAT(answer, HasSubstr("\"server_id\":\"" + kAdmitID + "\""));
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("\"ticket\":\"(qvt_[^\"]+)\""))) << answer;
  std::string ticket = m[1];
  EXPECT_THAT(answer, HasSubstr("/_quorvane/tunnel")) << answer;
  {
    SCOPED_TRACE("first use");
    auto a = Agent({"--token", ticket});
    ASSERT_TRUE(a->WaitOut("\"auth_resp\"", 60s)) << a->Out() << a->Err();
    EXPECT_THAT(a->Out(), HasSubstr("\"type\":\"auth_resp\",\"payload\":{\"ok\":true")) << a->Out();
    EXPECT_THAT(a->Out(), HasSubstr("admit@example.com")) << a->Out();
  }
  {
    SCOPED_TRACE("second use");
    EXPECT_THAT(AuthWith(ticket), HasSubstr("\"error_code\":\"ticket_invalid\""));
    EXPECT_EQ(Count(node_->Err(), "node: ticket replayed"), 1u) << node_->Err();
  }
}

TEST_F(NodeAdmitBinaryTest, OfflineOnlyAccountsWhoseUsageIsBounded) {
  StartPair();
  // Fetched while the control server still runs.
  std::string unmetered = Credential("t", kAdmitID, 1, 60, 0);
  std::string metered = Credential("t", kAdmitID, 1, 60, 1'000'000'000);
  std::string resume = Credential("r", kAdmitID, 1, 86400, 0);
  StopServer(*server_);
  ASSERT_TRUE(WaitErr(*node_, "node: cannot reach the control server", 60s)) << node_->Err();
  {
    SCOPED_TRACE("a metered plan never seen here");
    EXPECT_THAT(AuthWith(metered), HasSubstr("\"error_code\":\"server_unavailable\""));
  }
  {
    // Admitted unredeemed; its tunnel runs unconfirmed.
    SCOPED_TRACE("an unmetered plan");
    auto a = Agent({"--token", unmetered, "--http", "127.0.0.1:9"});
    EXPECT_TRUE(a->WaitOut("\"hostname\"", 60s)) << a->Out() << a->Err() << node_->Err();
    EXPECT_THAT(a->Out(), Not(HasSubstr("\"error_code\""))) << a->Out();
    EXPECT_THAT(a->Out(), HasSubstr(".edge.test")) << a->Out();
  }
  {
    SCOPED_TRACE("a resume credential with a fresh proof");
    auto a = Resume(resume, 0, false);
    ASSERT_TRUE(a->WaitOut("\"auth_resp\"", 60s)) << a->Out() << a->Err();
    EXPECT_THAT(a->Out(), Not(HasSubstr("\"error_code\""))) << a->Out();
  }
  EXPECT_EQ(Count(node_->Err(), "node: session accepted while the control server is unreachable"),
            2u)
      << node_->Err();
  EXPECT_THAT(node_->Err(),
              HasSubstr("node: session refused while the control server is unreachable"));
}

}  // namespace
