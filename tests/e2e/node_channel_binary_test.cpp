// The node channel through the real binary (`run` on a temporary data
// directory) with curl and the test node's command: the refusals before the
// upgrade with their exact answers, the 503 of a control server whose start
// state cannot be read and the retry that admits nodes once it can, a node
// that proves its pending key (written into the SQLite file before the
// start, as an install leaves it) over plain HTTP and over tls.mode manual
// with a self-made CA (the exporter binding), a second connection replacing
// the first, and SIGTERM telling the node that the control server restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/platform/errors/time.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/ticket.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One answer of the endpoint as curl saw it.
struct ChannelAnswer {
  int status = 0;
  std::string retry_after;
  std::string content_type;
  std::string cache_control;
  std::string body;
  std::chrono::milliseconds took{0};
};

class NodeChannelBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("node-");
    port_ = FreePort();
    fs::create_directories(dir_ / "keygen");
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void WriteConfig(const std::string& extra = "", const std::string& scheme_listen = "") {
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n"
        << (scheme_listen.empty() ? "  http: 127.0.0.1:" + std::to_string(port_) + "\n"
                                  : scheme_listen)
        << "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: "
        << (dir_ / "data").string() << "\n"
        << extra;
  }
  void RunServer() { StartServer(dir_, &server_); }
  // An account made through the Integration API with key, and an authtoken
  // of it.
  std::string Authtoken(const std::string& key, const std::string& ext, const std::string& email) {
    std::string port = std::to_string(port_);
    std::string api = "http://dashboard.localhost:" + port + "/api/integration/v1/accounts/" + ext;
    std::string call = "-s --resolve dashboard.localhost:" + port +
                       ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                       key + "' ";
    Shell("curl " + call + "-X PUT --data-binary '{\"email\":\"" + email + "\"}' " + api);
    std::string tok =
        Shell("curl " + call + "-X POST --data-binary '{\"name\":\"cli\"}' " + api + "/authtokens");
    std::smatch m;
    if (!std::regex_search(tok, m, std::regex("\"token\":\"([^\"]+)\""))) {
      ADD_FAILURE() << "no authtoken in " << tok;
      return {};
    }
    return m[1];
  }
  void StopServer() { qv::cmd::testing::StopServer(*server_); }
  std::string SQL(const std::string& sql) { return SQLite(dir_, sql); }
  std::string Keygen(const std::string& name) { return NodeKeygen(dir_, name); }
  std::string ControlKey() { return ControlKeyText(dir_); }
  ChannelAnswer Curl(const std::string& id, const std::string& version = "1-1") {
    ChannelAnswer a;
    auto start = Clock::now();
    std::string out = Shell("curl -s -i --max-time 20 -H 'X-Quorvane-Node: " + id +
                            "' -H 'X-Quorvane-Cluster-Version: " + version +
                            "' http://127.0.0.1:" + std::to_string(port_) + "/_quorvane/node");
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("^HTTP/1.1 ([0-9]+)"))) a.status = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("\r\nRetry-After: ([^\r]*)\r\n")))
      a.retry_after = m[1];
    if (std::regex_search(out, m, std::regex("\r\nContent-Type: ([^\r]*)\r\n")))
      a.content_type = m[1];
    if (std::regex_search(out, m, std::regex("\r\nCache-Control: ([^\r]*)\r\n")))
      a.cache_control = m[1];
    size_t body = out.find("\r\n\r\n");
    if (body != std::string::npos) a.body = out.substr(body + 4);
    return a;
  }
  std::unique_ptr<Child> Node(const std::string& id, const std::vector<std::string>& extra,
                              const std::string& url = "") {
    std::vector<std::string> args{
        QV_TESTNODE_BIN,
        "--url",
        url.empty() ? "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/node" : url,
        "--node-id",
        id,
        "--key-file",
        (dir_ / "node.key").string(),
        "--control-key",
        ControlKey()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  // An edge row with the pending key, as an install leaves it.
  std::string EdgeRow(const std::string& id, const std::string& pending) {
    return "INSERT INTO servers (id, name, region, role, host, pending_public_key, created_at, "
           "updated_at) VALUES ('" +
           id + "', 'edge-1', 'eu', 'edge', 'edge1.example.net', '" + pending +
           "', 1700000000, 1700000000)";
  }
  // Connects a node with its pending key and checks what the file and the
  // answer show; the node stays connected.
  std::unique_ptr<Child> ProvisionedNode(const std::string& id, const std::string& pending,
                                         const std::string& url,
                                         const std::vector<std::string>& extra) {
    EXPECT_EQ(SQL("INSERT INTO server_jobs (id, server_id, kind, status, step, created_at, "
                  "started_at) VALUES ('job_one', '" +
                  id +
                  "', 'install', 'running', "
                  "'wait_online', 1700000000, 1700000000)"),
              "");
    auto node = Node(id, extra, url);
    EXPECT_TRUE(node->WaitOut("\"event\":\"hello_ack\"", 60s))
        << node->Out() << node->Err() << server_->Err();
    std::string out = node->Out();
    EXPECT_THAT(out, HasSubstr("{\"event\":\"auth_ok\""));
    EXPECT_THAT(out, HasSubstr("\"server_id\":\"" + id +
                               "\",\"name\":\"edge-1\",\"region\":\"eu\","
                               "\"admin_state\":\"active\""));
    EXPECT_THAT(out, HasSubstr("\"usage\":[]"));
    EXPECT_EQ(SQL("SELECT public_key || '|' || ifnull(pending_public_key, '') FROM servers "
                  "WHERE id = '" +
                  id + "'"),
              pending + "|");
    EXPECT_EQ(SQL("SELECT status || '|' || step FROM server_jobs WHERE id = 'job_one'"),
              "succeeded|done");
    return node;
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

const char* kUnknown =
    R"({"error":{"code":"node_unknown","message":"The control server does not know this node (removed, or its database was restored)."}})";

TEST_F(NodeChannelBinaryTest, RefusalsBeforeTheUpgradeAndTheStartRetry) {
  WriteConfig();
  RunServer();  // the database and its schema
  StopServer();
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, role, host, created_at, updated_at) VALUES "
                "('srv_keylesskeylesskeyles', 'keyless', 'edge', 'keyless.example.net', "
                "1700000000, 1700000000)"),
            "");
  // The start state cannot be read while the node-session table is away.
  ASSERT_EQ(SQL("ALTER TABLE node_sessions RENAME TO node_sessions_away"), "");
  RunServer();
  ChannelAnswer starting = Curl(id);
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.retry_after, "5");
  EXPECT_EQ(starting.body,
            R"({"error":{"code":"unavailable","message":"The control server is starting."}})"
            "\n");
  EXPECT_THAT(
      server_->Err(),
      HasSubstr("cluster: start state not loaded; node channels wait until it is (retrying)"));
  ASSERT_EQ(SQL("ALTER TABLE node_sessions_away RENAME TO node_sessions"), "");
  auto end = Clock::now() + 60s;
  while (Clock::now() < end && Curl(id, "x").status == 503) std::this_thread::sleep_for(300ms);
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: start state loaded; accepting node channels"));
  std::this_thread::sleep_for(1500ms);  // the limiter's bucket refills

  // Unknown nodes, alike and no sooner than one second.
  for (std::string unknown :
       {"srv_NOT-VALID", "srv_zzzzzzzzzzzzzzzzzzzz", "srv_main", "srv_keylesskeylesskeyles"}) {
    ChannelAnswer a = Curl(unknown);
    EXPECT_EQ(a.status, 404) << unknown;
    EXPECT_EQ(a.body, std::string(kUnknown) + "\n") << unknown;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.cache_control, "no-store");
    EXPECT_GE(a.took, 1000ms) << unknown;
  }
  // Versions.
  ChannelAnswer none = Curl(id, "x");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(
      none.body,
      R"({"error":{"code":"cluster_version","message":"The node did not send a valid cluster protocol version range."},"cp_range":"1-1"})"
      "\n");
  ChannelAnswer newer = Curl(id, "2-3");
  EXPECT_EQ(newer.status, 409);
  EXPECT_EQ(
      newer.body,
      R"({"error":{"code":"cluster_version","message":"The node and the control server have no cluster protocol version in common; upgrade the older one."},"node_range":"2-3","cp_range":"1-1"})"
      "\n");
  // Attempts at once from one address: past the fifth within a second they
  // are refused (twenty, so that a slow start of the curl processes on a
  // loaded machine still puts six within one second).
  std::this_thread::sleep_for(1500ms);
  std::string many =
      Shell("for i in $(seq 1 20); do curl -s -i --max-time 20 -H 'X-Quorvane-Node: " + id +
            "' -H 'X-Quorvane-Cluster-Version: x' http://127.0.0.1:" + std::to_string(port_) +
            "/_quorvane/node -o " + (dir_ / "many.").string() + "$i & done; wait; cat " +
            (dir_ / "many.").string() + "*");
  EXPECT_THAT(many, HasSubstr("HTTP/1.1 429"));
  EXPECT_THAT(many, HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_THAT(
      many,
      HasSubstr(
          R"({"error":{"code":"too_many_connections","message":"Too many node connections from this address."}})"));

  // The retry admitted the node: it authenticates with its pending key.
  std::this_thread::sleep_for(1500ms);
  auto node = ProvisionedNode(id, pending, "", {"--duration", "30"});
  StopServer();
}

TEST_F(NodeChannelBinaryTest, ANodeOverPlainHTTPIsReplacedAndHearsTheRestart) {
  WriteConfig();
  RunServer();
  StopServer();
  // A rotation before the next start: both ticket keys go to the nodes.
  auto rot =
      std::make_unique<Child>(std::vector<std::string>{QV_SERVER_BIN, "rotate-ticket-key",
                                                       "--config", (dir_ / "server.yml").string()},
                              dir_);
  ASSERT_EQ(rot->Wait(60s), 0) << rot->Err();
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  RunServer();
  auto first = ProvisionedNode(id, pending, "", {"--capability", "shutdown"});
  std::smatch m;
  std::string out = first->Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"ticket_keys\":\\[([^\\]]*)\\]"))) << out;
  std::string keys = m[1];
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '{'), 2) << keys;
  EXPECT_THAT(keys, HasSubstr("\"not_after\""));

  auto second = Node(id, {"--capability", "shutdown"});
  ASSERT_TRUE(second->WaitOut("\"event\":\"hello_ack\"", 60s)) << second->Err();
  ASSERT_TRUE(first->WaitOut("\"event\":\"closed\"", 30s)) << first->Out();
  EXPECT_THAT(first->Out(), HasSubstr(R"({"event":"closed","code":4000,"reason":"replaced"})"));

  // SIGTERM: the node hears "shutdown", then the close.
  StopServer();
  ASSERT_TRUE(second->WaitOut("\"event\":\"closed\"", 30s)) << second->Out();
  EXPECT_THAT(
      second->Out(),
      HasSubstr(
          R"({"event":"message","type":"shutdown","body":{"reason":"The control server is restarting.","restart":true}})"));
  EXPECT_THAT(second->Out(),
              HasSubstr(R"({"event":"closed","code":1001,"reason":"control server restarting"})"));
}

TEST_F(NodeChannelBinaryTest, ANodeOverManualTLSIsBoundToTheSession) {
  // A CA of our own and a leaf for localhost that it signed.
  ASSERT_EQ(
      Shell("cd " + dir_.string() +
            " && printf 'subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1\\n' > ext.cnf"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-node-ca 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout key.pem -out leaf.csr -subj /CN=localhost 2>/dev/null"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null && echo ok"),
      "ok\n");
  int https = FreePort();
  WriteConfig(
      "tls:\n  mode: manual\n  on_demand: false\n  cert_file: " + (dir_ / "cert.pem").string() +
          "\n  key_file: " + (dir_ / "key.pem").string() + "\n",
      "  http: 127.0.0.1:" + std::to_string(port_) +
          "\n  https: 127.0.0.1:" + std::to_string(https) + "\n");
  RunServer();
  StopServer();
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  RunServer();
  std::string url = "wss://127.0.0.1:" + std::to_string(https) + "/_quorvane/node";
  auto node = ProvisionedNode(id, pending, url,
                              {"--ca-file", (dir_ / "ca.pem").string(), "--server-name",
                               "localhost", "--capability", "shutdown"});
  EXPECT_THAT(node->Out(), HasSubstr("\"cluster_version\":1"));
  StopServer();
  ASSERT_TRUE(node->WaitOut("\"event\":\"closed\"", 30s)) << node->Out();
  EXPECT_THAT(node->Out(), HasSubstr(R"({"event":"message","type":"shutdown")"));
  EXPECT_THAT(node->Out(),
              HasSubstr(R"({"event":"closed","code":1001,"reason":"control server restarting"})"));
}

// An agent on the control server's own edge with its authtoken directly (no
// broker credential): the legacy time moves and is in the file after
// SIGTERM. A node's "tunnel_admit" and "plan_get" for that user: refused
// for a session the node never redeemed, and the body checked.
TEST_F(NodeChannelBinaryTest, TheLegacyTimeIsPersistedAndNodeRequestsAreAnswered) {
  const std::string key = "integration-key-abcdefghijklmnopqrstuvwxyz012345";
  WriteConfig("integration:\n  api_key: " + key + "\n");
  RunServer();
  std::string port = std::to_string(port_);
  std::string token = Authtoken(key, "cust_la", "la@example.com");
  ASSERT_FALSE(token.empty());
  std::string uid = SQL("SELECT id FROM users WHERE email = 'la@example.com'");
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(SQL("SELECT count(*) FROM cluster_meta WHERE key = 'legacy_last_seen_at'"), "0");

  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url",
                               "ws://127.0.0.1:" + port + "/_quorvane/tunnel", "--token", token,
                               "--http", "127.0.0.1:9"},
      dir_);
  ASSERT_TRUE(agent->WaitOut("\"hostname\"", 60s))
      << agent->Out() << agent->Err() << server_->Err();
  agent.reset();
  StopServer();
  std::string seen = SQL("SELECT value FROM cluster_meta WHERE key = 'legacy_last_seen_at'");
  ASSERT_FALSE(seen.empty()) << server_->Err();
  int64_t at = std::stoll(seen);
  EXPECT_GE(at, before);
  EXPECT_LE(at, before + 120);

  // A node, as an install leaves it, asks for that user.
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "enabled, created_at, updated_at) VALUES ('tdom_edgeedgeedgeedgeedge', "
                "'edge.test', '" +
                id + "', 'api', 'manual', 1, 1700000000, 1700000000)"),
            "");
  RunServer();
  std::string admit = "{\"tunnel_id\":\"tn_1\",\"session_id\":\"ses_never\",\"user_id\":" + uid +
                      ",\"proto\":\"http\",\"hostname\":\"a.edge.test\"}";
  std::string bad = "{\"tunnel_id\":\"tn_1\",\"session_id\":\"s\",\"user_id\":" + uid +
                    ",\"proto\":\"tcp\",\"port\":70000}";
  auto node = ProvisionedNode(id, pending, "",
                              {"--tunnel-admit", admit, "--tunnel-admit", bad, "--plan-get", uid,
                               "--capability", "shutdown"});
  ASSERT_TRUE(node->WaitOut("\"type\":\"plan_get\"", 30s)) << node->Out() << node->Err();
  std::string out = node->Out();
  EXPECT_THAT(
      out,
      HasSubstr(
          R"({"event":"reply","type":"tunnel_admit","body":{"ok":false,"code":"server_unavailable"}})"));
  EXPECT_THAT(
      out,
      HasSubstr(
          R"({"event":"reply","type":"tunnel_admit","body":{"error":{"code":"invalid","message":"tunnel_admit: bad body"}}})"));
  EXPECT_THAT(
      out,
      HasSubstr(
          R"({"event":"reply","type":"plan_get","body":{"error":{"code":"unauthorized","message":"no session of that user on this server"}}})"));
  StopServer();
  EXPECT_THAT(server_->Err(), HasSubstr("tunnel_admit for a session without evidence"));
}

// The publisher through the real binary: once the node's (empty) snapshot is
// reconciled it sends the node's tunnel domains and the reservations seeded
// in the SQLite file, then "sync_done".
TEST_F(NodeChannelBinaryTest, APublisherSyncsTheNodeAfterItsSnapshot) {
  WriteConfig();
  RunServer();
  StopServer();
  std::string pub = Keygen("node.key");
  const std::string id = "srv_publishpublishpublis";
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                "updated_at) VALUES ('" +
                id + "', 'edge-1', 'eu', 'edge', 'edge1.example.net', '" + pub +
                "', 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "enabled, created_at, updated_at) VALUES ('tdom_publishpublishpublis', "
                "'pub.test', '" +
                id + "', 'api', 'manual', 1, 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQL("INSERT INTO users (email, name, plan_id, status, created_at) SELECT "
                "'rita@example.com', 'rita', id, 'active', 1700000000 FROM plans ORDER BY id "
                "LIMIT 1"),
            "");
  ASSERT_EQ(SQL("INSERT INTO reserved_domains (user_id, kind, hostname, created_at, "
                "tunnel_domain_id, resv_version) SELECT id, 'subdomain', 'rita.pub.test', "
                "1700000000, 'tdom_publishpublishpublis', 1 FROM users WHERE email = "
                "'rita@example.com'"),
            "");
  ASSERT_EQ(SQL("UPDATE cluster_meta SET value = '1' WHERE key = 'resv_version'"), "");
  std::ofstream(dir_ / "snapshot.json") << "[]";
  RunServer();
  std::vector<std::string> args = {"--snapshot", (dir_ / "snapshot.json").string()};
  for (const char* cap : {"sync_done", "domains", "reservations", "resv_change", "cert_update",
                          "cert_remove", "settings", "set_state"}) {
    args.push_back("--capability");
    args.push_back(cap);
  }
  auto node = Node(id, args);
  ASSERT_TRUE(node->WaitOut("\"type\":\"sync_done\"", 60s))
      << node->Out() << node->Err() << server_->Err();
  std::string out = node->Out();
  EXPECT_THAT(
      out, HasSubstr(R"({"event":"message","type":"set_state","body":{"admin_state":"active"}})"));
  EXPECT_THAT(
      out,
      HasSubstr(
          R"("domains":[{"id":"tdom_publishpublishpublis","name":"pub.test","tcp_host":"tcp.pub.test","cname_target":"custom.pub.test","agent_host":"edge.pub.test","default":true,"serving":true}]})"));
  EXPECT_THAT(
      out,
      HasSubstr(
          R"({"event":"message","type":"reservations","body":{"version":1,"reset":true,"final":true,"hosts":[{"host":"rita.pub.test",)"));
  EXPECT_LT(out.find("\"type\":\"domains\""), out.find("\"type\":\"reservations\""));
  EXPECT_LT(out.find("\"type\":\"reservations\""), out.find("\"type\":\"sync_done\""));
  EXPECT_TRUE(server_->WaitErr("cluster: node synced", 10s)) << server_->Err();
  // The test node's heartbeats (every 10 s) report no domain set: past the
  // 15 s after the set went out, the second such heartbeat makes the
  // anti-entropy check send it again under a new version.
  auto end = Clock::now() + 90s;
  auto domains_sent = [&] {
    std::string o = node->Out();
    size_t first = o.find("\"type\":\"domains\"");
    return first != std::string::npos &&
           o.find("\"type\":\"domains\"", first + 1) != std::string::npos;
  };
  // The server's log line is written before the set goes out, but its
  // output reaches this process through a pipe of its own: wait for both.
  auto resend_logged = [&] {
    return (server_->Err() + server_->Out())
               .find("cluster: node domain set differs; sending it again") != std::string::npos;
  };
  while (Clock::now() < end && !(domains_sent() && resend_logged()))
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(domains_sent()) << node->Out();
  EXPECT_TRUE(resend_logged()) << server_->Err() + server_->Out();
}

// A snapshot through the real binary: the node's row (with its key) and a
// user seeded in the SQLite file, a ticket signed with the control server's
// ticket key file, and the test node sending the chunks and reading the
// answer and the close command.
TEST_F(NodeChannelBinaryTest, ASnapshotIsReconciledAndItsUnverifiedSessionsClosed) {
  WriteConfig();
  RunServer();
  StopServer();
  std::string pub = Keygen("node.key");
  const std::string id = "srv_snapshotsnapshotsnap";
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                "updated_at) VALUES ('" +
                id + "', 'edge-1', 'eu', 'edge', 'edge1.example.net', '" + pub +
                "', 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(
      SQL("INSERT INTO users (email, name, plan_id, status, created_at) SELECT "
          "'nina@example.com', 'nina', id, 'active', 1700000000 FROM plans ORDER BY id LIMIT 1"),
      "");
  int64_t uid = std::stoll(SQL("SELECT id FROM users WHERE email = 'nina@example.com'"));
  // The ticket key as the control server wrote it (plain PEM with headers).
  std::string pem =
      Shell("grep -v ': ' '" + (dir_ / "data" / "cluster" / "ticket_ed25519.key").string() + "'");
  auto key = qv::clusterproto::ParsePrivateKey(pem);
  ASSERT_TRUE(key.ok()) << key.error() << pem;
  qv::clusterproto::Claims c;
  c.Type = "t";
  c.KID = qv::clusterproto::KeyID(qv::clusterproto::PublicOf(*key));
  c.ID = "tk_binarytest";
  c.Audience = id;
  c.UserID = uid;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  c.IssuedAt = now - 10;
  c.Expires = now + 50;
  auto ticket = qv::clusterproto::Sign(*key, c);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  std::string at = qv::json::FormatTime(qv::Time::FromUnix(now - 5));
  std::ofstream(dir_ / "snapshot.json")
      << "[{\"sessions\":[{\"session_id\":\"ses_proved\",\"user_id\":" << uid
      << ",\"unredeemed\":true,\"proof\":\"" << *ticket << "\",\"connected_at\":\"" << at
      << "\"},{\"session_id\":\"ses_unknown\",\"user_id\":" << uid << ",\"connected_at\":\"" << at
      << "\"}]},{\"sessions\":[{\"session_id\":\"ses_nouser\",\"user_id\":0}]}]";
  RunServer();
  auto node = Node(id, {"--snapshot", (dir_ / "snapshot.json").string()});
  ASSERT_TRUE(node->WaitOut("\"type\":\"snapshot_done\"", 60s))
      << node->Out() << node->Err() << server_->Err();
  EXPECT_THAT(
      node->Out(),
      HasSubstr(
          R"({"event":"reply","type":"snapshot_done","body":{"closed":1,"rejected_sessions":2}})"));
  ASSERT_TRUE(node->WaitOut("\"type\":\"close_sessions\"", 30s)) << node->Out();
  EXPECT_THAT(
      node->Out(),
      HasSubstr(
          R"({"event":"request","type":"close_sessions","body":{"session_ids":["ses_unknown"],)"));
  EXPECT_THAT(node->Out(),
              HasSubstr(R"("reason":"Session could not be verified; reconnecting"}})"));
  EXPECT_TRUE(server_->WaitErr("cluster: node snapshot reconciled", 10s)) << server_->Err();
  // The proved session is stored as not redeemed once the writer flushed.
  std::string row;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    row =
        SQL("SELECT user_id || '|' || credential_id || '|' || redeemed FROM node_sessions "
            "WHERE session_id = 'ses_proved'");
    if (!row.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(row, std::to_string(uid) + "|tk_binarytest|0");
}

// One plan across the control server's own edge (a test agent with its
// authtoken) and a node (a broker ticket it redeems, then "tunnel_admit"):
// with two tunnels allowed and one on each, a third on either is refused.
TEST_F(NodeChannelBinaryTest, OnePlanHoldsAcrossTheControlServerAndANode) {
  const std::string key = "integration-key-abcdefghijklmnopqrstuvwxyz012345";
  WriteConfig("integration:\n  api_key: " + key + "\n");
  RunServer();
  std::string port = std::to_string(port_);
  std::string token = Authtoken(key, "cust_pl", "pl@example.com");
  ASSERT_FALSE(token.empty());
  std::smatch m;
  StopServer();
  std::string uid = SQL("SELECT id FROM users WHERE email = 'pl@example.com'");
  ASSERT_EQ(SQL("UPDATE plans SET max_tunnels = 2 WHERE id = (SELECT plan_id FROM users WHERE "
                "id = " +
                uid + ")"),
            "");
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  // DNS checked just now: the domain stays usable for the broker.
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "enabled, dns_ok, dns_checked_at, created_at, updated_at) VALUES "
                "('tdom_edgeedgeedgeedgeedge', "
                "'edge.test', '" +
                id + "', 'api', 'manual', 1, 1, strftime('%s', 'now'), 1700000000, 1700000000)"),
            "");
  RunServer();
  auto first = ProvisionedNode(id, pending, "", {"--capability", "shutdown"});

  // One tunnel on "srv_main".
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url",
                               "ws://127.0.0.1:" + port + "/_quorvane/tunnel", "--token", token,
                               "--http", "127.0.0.1:9"},
      dir_);
  ASSERT_TRUE(agent->WaitOut("\"hostname\"", 60s))
      << agent->Out() << agent->Err() << server_->Err();
  // A ticket for the node from the broker.
  std::string answer = Shell(
      "curl -s --max-time 20 -H 'Authorization: Bearer " + token +
      "' -H 'Content-Type: application/json' --data-binary '{\"protocol_version\":1,"
      "\"client_version\":\"1.0.0\",\"os\":\"linux\",\"arch\":\"amd64\",\"tunnels\":[{\"name\":"
      "\"web\",\"proto\":\"http\"}],\"last_server_id\":\"" +
      id + "\"}' http://127.0.0.1:" + port + "/api/v1/agent/connect");
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("\"ticket\":\"qvt_([A-Za-z0-9_-]+)\\.")))
      << answer;
  EXPECT_THAT(answer, HasSubstr("\"server_id\":\"" + id + "\"")) << answer;
  std::string claims = Shell(
      "python3 -c 'import base64,sys; s=sys.argv[1]; "
      "print(base64.urlsafe_b64decode(s + \"=\" * (-len(s) % 4)).decode())' " +
      m[1].str());
  ASSERT_TRUE(std::regex_search(claims, m, std::regex("\"jti\":\"([^\"]+)\""))) << claims;
  std::string jti = m[1];
  first.reset();
  auto node = Node(id, {"--ticket-redeem",
                        "{\"ticket_id\":\"" + jti + "\",\"user_id\":" + uid +
                            ",\"session_id\":\"ses_e2e\",\"client_ip\":\"192.0.2.4\"}",
                        "--tunnel-admit",
                        "{\"tunnel_id\":\"tn_e1\",\"session_id\":\"ses_e2e\",\"user_id\":" + uid +
                            ",\"proto\":\"http\",\"hostname\":\"one.edge.test\"}",
                        "--tunnel-admit",
                        "{\"tunnel_id\":\"tn_e2\",\"session_id\":\"ses_e2e\",\"user_id\":" + uid +
                            ",\"proto\":\"http\",\"hostname\":\"two.edge.test\"}",
                        "--plan-get", uid});
  ASSERT_TRUE(node->WaitOut("\"type\":\"plan_get\"", 30s)) << node->Out() << node->Err();
  std::string out = node->Out();
  EXPECT_THAT(out, HasSubstr(R"("type":"ticket_redeem","body":{"ok":true)")) << out;
  EXPECT_THAT(out, HasSubstr(R"({"event":"reply","type":"tunnel_admit","body":{"ok":true}})"));
  EXPECT_THAT(
      out,
      HasSubstr(
          R"({"event":"reply","type":"tunnel_admit","body":{"ok":false,"code":"tunnel_limit","limit":2,"in_use":2,"plan_name":)"));
  EXPECT_THAT(out, HasSubstr(R"("max_tunnels":2)"));
  // A second agent on "srv_main" is refused as well.
  auto second = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url",
                               "ws://127.0.0.1:" + port + "/_quorvane/tunnel", "--token", token,
                               "--http", "127.0.0.1:9"},
      dir_);
  EXPECT_TRUE(second->WaitOut("tunnel_limit", 60s)) << second->Out() << second->Err();
  second.reset();
  agent.reset();
  node.reset();
  StopServer();
}

// The node runtimes that the program registers at its start: a node whose
// key is promoted is announced installed and online, and once it is gone for
// the (shortened) hold, offline; each a row of the webhook queue in the file.
TEST_F(NodeChannelBinaryTest, ServerEventsAreQueuedAsWebhookRowsInTheFile) {
  struct unsetTiming {
    ~unsetTiming() { ::unsetenv("QV_TEST_TIMING"); }
  } unset;
  ::setenv("QV_TEST_TIMING", "cluster.offline_webhook=1s", 1);
  int hook = FreePort();  // nothing listens there: the rows stay queued
  WriteConfig(
      "integration:\n  api_key: integration-key-0123456789abcdef0123456789\n"
      "  webhook_url: http://127.0.0.1:" +
      std::to_string(hook) +
      "/hook\n"
      "  webhook_secret: webhook-secret-0123456789abcdef0123456789\n");
  RunServer();
  StopServer();
  std::string pending = Keygen("node.key");
  const std::string id = "srv_abcdefghijklmnopqrst";
  ASSERT_EQ(SQL(EdgeRow(id, pending)), "");
  RunServer();
  auto types = [&] {
    return SQL(
        "SELECT group_concat(type, ',') FROM (SELECT type FROM webhook_events WHERE "
        "payload LIKE '%" +
        id + "%' ORDER BY created_at, rowid)");
  };
  auto wait_for = [&](const std::string& want) {
    auto end = Clock::now() + 60s;
    while (Clock::now() < end && types() != want) std::this_thread::sleep_for(200ms);
    return types();
  };
  auto node = ProvisionedNode(id, pending, "", {});
  EXPECT_EQ(wait_for("server.install_succeeded,server.online"),
            "server.install_succeeded,server.online")
      << server_->Err();
  EXPECT_THAT(SQL("SELECT payload FROM webhook_events WHERE type = 'server.online'"),
              HasSubstr("\"host\":\"edge1.example.net\""));
  // Gone: after the hold, offline, and the row records when it was said.
  node.reset();
  EXPECT_EQ(wait_for("server.install_succeeded,server.online,server.offline"),
            "server.install_succeeded,server.online,server.offline")
      << server_->Err();
  EXPECT_NE(SQL("SELECT ifnull(offline_notified_at, '') FROM servers WHERE id = '" + id + "'"), "");
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: edge server offline"));
  // Back: online at once.
  auto again = Node(id, {});
  ASSERT_TRUE(again->WaitOut("\"event\":\"hello_ack\"", 60s)) << again->Err();
  EXPECT_EQ(wait_for("server.install_succeeded,server.online,server.offline,server.online"),
            "server.install_succeeded,server.online,server.offline,server.online");
  StopServer();
  EXPECT_EQ(SQL("SELECT ifnull(offline_notified_at, '') FROM servers WHERE id = '" + id + "'"), "");
}

}  // namespace
