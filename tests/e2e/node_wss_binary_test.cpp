// An edge node serving agents over wss:// through the real binaries: the
// control server in tls.mode manual with a test CA's certificate for the
// node's tunnel domain D and *.D, the node in tls.mode cluster over wss://,
// D assigned to the node by rows seeded in the SQLite file before the start.
// curl asks the broker, the test agent in broker mode dials the node by the
// answer's URL (resolved to 127.0.0.1 and verified against the test CA) and
// opens an HTTP and a TCP tunnel that curl, openssl s_client and nc reach
// through the node; the heartbeats' reservation digests match while
// reservations change. A reservation written straight into the SQLite file
// (no API call, so no publisher is told) reaches the node through the digest
// check and is refused there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kWssID = "srv_nodewssnodewssnodews";
const std::string kWssDomainID = "tdom_nodewssnodewssnodews";
const std::string kWssDomain = "d.test";
const std::string kWssKey = "integration-key-node-wss-abcdefghijklmnop";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Match(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

// Whether a line of the log has the message and every one of the
// attributes ("key=value").
bool LogHas(const std::string& log, const std::string& msg, const std::vector<std::string>& attrs) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("msg=\"" + msg + "\"") == std::string::npos) continue;
    line += " ";
    bool all = true;
    for (const auto& a : attrs) all = all && line.find(" " + a + " ") != std::string::npos;
    if (all) return true;
  }
  return false;
}

class NodeWssBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("wss-");
    cp_ = dir_ / "cp";
    nd_ = dir_ / "node";
    fs::create_directories(cp_);
    fs::create_directories(nd_ / "data");
    tcpPort_ = FreePort();
    std::ofstream(dir_ / "local.py") << kLocalServers;
  }
  void TearDown() override {
    if (HasFailure() && node_) std::cerr << "node log:\n" << node_->Err();
    if (HasFailure() && server_) std::cerr << "control server log:\n" << server_->Err();
    agents_.clear();
    node_.reset();
    server_.reset();
    locals_.clear();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }
  std::string API(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body) {
    std::string port = std::to_string(cpTLS_);
    return Shell("curl -s --max-time 20 --cacert " + (dir_ / "ca.pem").string() +
                 " --resolve dashboard.localhost:" + port +
                 ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                 token + "' -X " + method + (body.empty() ? "" : " --data-binary '" + body + "'") +
                 " https://dashboard.localhost:" + port + path);
  }
  // An account made through the Integration API and an authtoken of it.
  std::string Account(const std::string& name) {
    API("PUT", "/api/integration/v1/accounts/acct-" + name, kWssKey,
        R"({"email":")" + name + R"(@example.com"})");
    std::string made = API("POST", "/api/integration/v1/accounts/acct-" + name + "/authtokens",
                           kWssKey, R"({"name":"cli"})");
    std::string token = Match(made, "\"token\":\"([^\"]+)\"");
    EXPECT_FALSE(token.empty()) << made;
    return token;
  }
  std::string ResvVersion() {
    return SQL("SELECT value FROM cluster_meta WHERE key = 'resv_version'");
  }

  // The test CA, the certificate of D (serial 5EED05) that also names the
  // control server's own hosts, the control server with its database, the
  // node's row and key, D's row and uploaded certificate, the accounts'
  // plans opened to reservations; then both run until the node is synced.
  void StartPair() {
    ASSERT_EQ(Shell("cd " + dir_.string() + " && printf 'subjectAltName=DNS:" + kWssDomain +
                    ",DNS:*." + kWssDomain +
                    ",DNS:localhost,DNS:dashboard.localhost,IP:127.0.0.1\\n' > ext.cnf"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 30 -subj /CN=qv-wss-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout key.pem -out leaf.csr -subj /CN=" +
                    kWssDomain +
                    " 2>/dev/null"
                    " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                    " -set_serial 0x5eed05 -out cert.pem -days 30 -extfile ext.cnf 2>/dev/null"
                    " && echo ok"),
              "ok\n");
    std::ofstream(cp_ / "server.yml")
        << "base_domain: localhost\nlog_level: debug\nlisten:\n  http: 127.0.0.1:0"
        << "\n  https: 127.0.0.1:0\ntls:\n  mode: manual\n  on_demand: false\n"
        << "  cert_file: " << (dir_ / "cert.pem").string()
        << "\n  key_file: " << (dir_ / "key.pem").string()
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string()
        << "\nintegration:\n  api_key: " << kWssKey << "\n";
    StartServer(cp_, &server_);
    StopServer(*server_);
    std::string pub = NodeKeygen(nd_, "data/node.key");
    // The row's port range is the node's, as an install writes both.
    const std::string range = std::to_string(tcpPort_) + "-" + std::to_string(tcpPort_);
    ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, tcp_port_range, "
                  "created_at, updated_at) VALUES ('" +
                  kWssID +
                  "', 'edge-w', 'eu', 'edge', "
                  "'edge-w.example.net', '" +
                  pub + "', '" + range + "', 1700000000, 1700000000)"),
              "");
    // Its DNS checked just now and found right: d.test resolves nowhere, and
    // the manager's next check (hours away) would take the domain, and so
    // the node, out of the broker's choice.
    ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                  "cert_source, cert_status, enabled, dns_ok, dns_ok_since, dns_checked_at, "
                  "created_at, updated_at) VALUES ('" +
                  kWssDomainID + "', '" + kWssDomain + "', '" + kWssID +
                  "', 'api', 'manual', 'manual', 'active', 1, 1, 1700000000, "
                  "CAST(strftime('%s', 'now') AS INTEGER), 1700000000, 1700000000)"),
              "");
    UploadManualCert(cp_, kWssDomain, dir_ / "cert.pem", dir_ / "key.pem");
    ASSERT_EQ(SQL("UPDATE plans SET max_reserved_subdomains = 5, max_tcp_tunnels = 2"), "");
    // Digests compared at every heartbeat.
    ::setenv("QV_TEST_TIMING", "cluster.digest_interval=1s", 1);
    StartServer(cp_, &server_);
    ::unsetenv("QV_TEST_TIMING");
    ASSERT_TRUE(Listening(*server_, &cpPort_, &cpTLS_)) << server_->Out();

    // The node's listeners take ports of their own (the first dial of
    // another process may take a port picked ahead) and write them back;
    // the HTTPS one is the port its agents' URL names.
    std::ofstream(nd_ / "node.yml")
        << "mode: node\nlog_level: debug"
        << "\nlisten:\n  http: 127.0.0.1:0\n  https: 127.0.0.1:0"
        << "\ntls:\n  mode: cluster\ntcp:\n  bind_addr: 127.0.0.1\n  port_range: \"" << tcpPort_
        << "-" << tcpPort_ << "\"\ndata_dir: " << (nd_ / "data").string()
        << "\nnode:\n  id: " << kWssID << "\n  control_url: wss://127.0.0.1:" << cpTLS_
        << "/_quorvane/node\n  control_key: " << ControlKeyText(cp_)
        << "\n  control_ca_file: " << (dir_ / "ca.pem").string() << "\n";
    RunNode();
    ASSERT_TRUE(node_->WaitOut("Quorvane edge node", 60s)) << node_->Err();
    ASSERT_TRUE(Eventually([&] { return Listening(*node_, &nodePort_, &nodeTLS_); }, 30s))
        << node_->Out();
    ASSERT_TRUE(WaitErr(*node_, "node: synced with the control server", 90s))
        << node_->Err() << server_->Err();
  }
  // The ports of a banner's "Listening" row.
  static bool Listening(Child& c, int* http, int* https) {
    std::smatch m;
    std::string out = c.Out();
    if (!std::regex_search(out, m,
                           std::regex("Listening +http 127\\.0\\.0\\.1:([0-9]+), https "
                                      "127\\.0\\.0\\.1:([0-9]+)\n"))) {
      return false;
    }
    *http = std::stoi(m[1]);
    *https = std::stoi(m[2]);
    return true;
  }
  void RunNode() {
    ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s,node.state_debounce=200ms",
             1);
    node_ = std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()},
        nd_);
    ::unsetenv("QV_TEST_TIMING");
  }
  bool WaitErr(Child& c, const std::string& needle, std::chrono::seconds limit) {
    return Eventually([&] { return c.Err().find(needle) != std::string::npos; }, limit);
  }

  // The broker's answer for an authtoken, once the hub counts the node
  // synced and its domain usable (the broker picks no node before).
  std::string Broker(const std::string& token) {
    std::string answer;
    Eventually(
        [&] {
          answer = Shell(
              "curl -s --max-time 20 -H 'Authorization: Bearer " + token +
              "' -H 'Content-Type: application/json' --data-binary '{\"protocol_version\":1,"
              "\"client_version\":\"1.0.0\",\"os\":\"linux\",\"arch\":\"amd64\",\"tunnels\":[{"
              "\"name\":\"web\",\"proto\":\"http\"}],\"last_server_id\":\"" +
              kWssID + "\"}' --cacert " + (dir_ / "ca.pem").string() + " " + BrokerURL());
          return answer.find("\"server_id\":\"" + kWssID + "\"") != std::string::npos;
        },
        90s);
    return answer;
  }
  // Over https: plain HTTP is redirected under tls.mode manual.
  std::string BrokerURL() const {
    return "https://127.0.0.1:" + std::to_string(cpTLS_) + "/api/v1/agent/connect";
  }
  std::string EdgeURL() const {
    return "wss://edge." + kWssDomain + ":" + std::to_string(nodeTLS_) + "/_quorvane/tunnel";
  }
  std::string ResolveArg() const {
    return "edge." + kWssDomain + ":" + std::to_string(nodeTLS_) + ":127.0.0.1";
  }
  // A local service of kLocalServers ("http" or "echo") and its port.
  int Local(const std::string& mode) {
    locals_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", (dir_ / "local.py").string(), mode}, dir_));
    EXPECT_TRUE(locals_.back()->WaitOut("\n", 30s));
    return std::atoi(locals_.back()->Out().c_str());
  }
  Child& Agent(std::vector<std::string> args) {
    args.insert(args.begin(), QV_TESTAGENT_BIN);
    agents_.push_back(std::make_unique<Child>(args, dir_));
    return *agents_.back();
  }
  // Waits until a digest check of the control server found the node's
  // mirror equal to its own at the current reservation version.
  bool DigestMatches() {
    return Eventually(
        [&] {
          return LogHas(server_->Err(), "cluster: node reservation mirror matches",
                        {"server=" + kWssID, "version=" + ResvVersion()});
        },
        60s);
  }
  std::string NodeServes(const std::string& host) {
    return Shell("curl -s --max-time 20 --cacert " + (dir_ / "ca.pem").string() + " --resolve " +
                 host + ":" + std::to_string(nodeTLS_) + ":127.0.0.1 https://" + host + ":" +
                 std::to_string(nodeTLS_) + "/");
  }

  fs::path dir_, cp_, nd_;
  int cpPort_ = 0, cpTLS_ = 0, nodePort_ = 0, nodeTLS_ = 0, tcpPort_ = 0;
  std::unique_ptr<Child> server_, node_;
  std::vector<std::unique_ptr<Child>> locals_, agents_;
};

TEST_F(NodeWssBinaryTest, AgentsReachTheNodeThroughTheBrokerAndTunnelsServeThroughIt) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  std::string token = Account("wanda");
  {
    SCOPED_TRACE("curl to the broker");
    std::string answer = Broker(token);
    EXPECT_EQ(Match(answer, "\"url\":\"([^\"]*)\""), EdgeURL()) << answer;
    EXPECT_THAT(Match(answer, "\"ticket\":\"([^\"]*)\""), ::testing::StartsWith("qvt_")) << answer;
  }
  // The reservation pins the agent's tunnels to the server of its domain.
  std::string reserved = API("POST", "/api/v1/domains", token,
                             R"({"subdomain":"web","tunnel_domain":")" + kWssDomain + R"("})");
  ASSERT_THAT(reserved, HasSubstr("web." + kWssDomain));
  int web = Local("http"), echo = Local("echo");
  // --url names a port nothing serves: the agent must dial the broker's URL.
  Child& agent = Agent({"--url", "ws://127.0.0.1:9/_quorvane/tunnel", "--broker", BrokerURL(),
                        "--broker-ca-file", (dir_ / "ca.pem").string(), "--token", token,
                        "--ca-file", (dir_ / "ca.pem").string(), "--resolve", ResolveArg(),
                        "--http", "127.0.0.1:" + std::to_string(web), "--subdomain", "web", "--tcp",
                        "127.0.0.1:" + std::to_string(echo)});
  ASSERT_TRUE(agent.WaitOut("\"remote_port\"", 90s)) << agent.Out() << agent.Err();
  ASSERT_TRUE(agent.WaitOut("\"hostname\"", 30s)) << agent.Out();
  std::string lines = agent.Out();
  EXPECT_THAT(lines, HasSubstr("\"url\":\"" + EdgeURL() + "\"")) << lines;
  std::string host = Match(lines, "\"hostname\":\"([a-z0-9-]+\\.d\\.test)\"");
  ASSERT_FALSE(host.empty()) << lines;
  EXPECT_EQ(Match(lines, "\"remote_port\":([0-9]+)"), std::to_string(tcpPort_)) << lines;
  EXPECT_EQ(NodeServes(host), "hello from the local service\n") << node_->Err();
  EXPECT_EQ(
      Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(nodeTLS_) + " -servername " +
            host + " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null"),
      "serial=5EED05\n");
  EXPECT_EQ(Shell("printf 'ping through the node\\n' | timeout 30 nc -N 127.0.0.1 " +
                  std::to_string(tcpPort_)),
            "ping through the node\n");

  // Reservations made and removed through the REST API while both run: the
  // node's digest matches the control server's at each new version.
  ASSERT_TRUE(DigestMatches()) << server_->Err();
  for (const std::string label : {"wanda", "wilma"}) {
    std::string made =
        API("POST", "/api/v1/domains", token,
            R"({"subdomain":")" + label + R"(","tunnel_domain":")" + kWssDomain + R"("})");
    EXPECT_THAT(made, HasSubstr(label + "." + kWssDomain)) << made;
    EXPECT_TRUE(DigestMatches()) << label << "\n" << server_->Err();
  }
  std::string listed = API("GET", "/api/v1/domains", token, "");
  std::string first = Match(listed, "\"id\":\"?([^\",]+)\"?,[^}]*\"wanda\\.d\\.test\"");
  if (first.empty()) first = Match(listed, "\"wanda\\.d\\.test\"[^}]*\"id\":\"?([^\",]+)\"?");
  ASSERT_FALSE(first.empty()) << listed;
  API("DELETE", "/api/v1/domains/" + first, token, "");
  EXPECT_THAT(API("GET", "/api/v1/domains", token, ""), Not(HasSubstr("wanda." + kWssDomain)));
  EXPECT_TRUE(DigestMatches()) << server_->Err();
  EXPECT_THAT(server_->Err(), Not(HasSubstr("mirror differs")));
  // The tunnel kept serving through all of it.
  EXPECT_EQ(NodeServes(host), "hello from the local service\n");
}

TEST_F(NodeWssBinaryTest, AReservationWrittenStraightIntoTheFileIsRefusedByTheNode) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  std::string victor = Account("victor");
  std::string ursula = Account("ursula");
  // A reservation through the API first: the digest is compared only once
  // the mirror has a version.
  ASSERT_THAT(API("POST", "/api/v1/domains", ursula,
                  R"({"subdomain":"ursula","tunnel_domain":")" + kWssDomain + R"("})"),
              HasSubstr("ursula." + kWssDomain));
  ASSERT_TRUE(DigestMatches()) << server_->Err();
  // A ticket from the broker, then a tunnel asking for the subdomain on the
  // node; its refusal's text.
  auto refusal = [&](const std::string& label) {
    std::string ticket = Match(Broker(victor), "\"ticket\":\"([^\"]+)\"");
    EXPECT_FALSE(ticket.empty());
    Child& a =
        Agent({"--url", EdgeURL(), "--token", ticket, "--ca-file", (dir_ / "ca.pem").string(),
               "--resolve", ResolveArg(), "--http", "127.0.0.1:9", "--subdomain", label});
    EXPECT_TRUE(a.WaitOut("\"event\":\"tunnel", 90s)) << a.Out() << a.Err();
    return a.Out();
  };
  EXPECT_THAT(refusal("taken"), HasSubstr("is not reserved by your account"));

  // Stamped with the current version and no publisher told: only the
  // heartbeat's digest shows the node what it misses.
  std::string version = ResvVersion();
  ASSERT_EQ(SQL("INSERT INTO reserved_domains (user_id, kind, hostname, created_at, "
                "tunnel_domain_id, resv_version) SELECT id, 'subdomain', 'taken." +
                kWssDomain + "', 1700000000, '" + kWssDomainID + "', " + version +
                " FROM users WHERE email = 'ursula@example.com'"),
            "");
  ASSERT_EQ(ResvVersion(), version);
  ASSERT_TRUE(WaitErr(*server_, "cluster: node reservation mirror differs", 60s)) << server_->Err();
  fs::path mirror = nd_ / "data" / "state" / "mirror.json";
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadAll(mirror).find("\"host\":\"taken." + kWssDomain + "\"") != std::string::npos;
      },
      60s))
      << node_->Err();
  EXPECT_TRUE(DigestMatches()) << server_->Err();
  std::string refused = refusal("taken");
  EXPECT_THAT(refused, HasSubstr("\"error_code\":\"subdomain_not_reserved\""));
  EXPECT_THAT(refused,
              HasSubstr("Subdomain taken." + kWssDomain + " is reserved by another account."));
  EXPECT_EQ(Count(server_->Err(), "cluster: node reservation mirror differs"), 1u)
      << server_->Err();

  // Written as the store writes (a new version on the row and in the
  // metadata), still with no publisher told: the publisher's next cycle
  // (30 s) brings it as a change, and the digest is not needed.
  const std::string next = std::to_string(std::stoll(version) + 1);
  ASSERT_EQ(
      SQL("BEGIN IMMEDIATE; INSERT INTO reserved_domains (user_id, kind, hostname, "
          "created_at, tunnel_domain_id, resv_version) SELECT id, 'subdomain', 'also." +
          kWssDomain + "', 1700000000, '" + kWssDomainID + "', " + next +
          " FROM users WHERE email = 'ursula@example.com'; UPDATE cluster_meta SET value = '" +
          next + "' WHERE key = 'resv_version'; COMMIT;"),
      "");
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadAll(mirror).find("\"host\":\"also." + kWssDomain + "\"") != std::string::npos;
      },
      90s))
      << node_->Err();
  EXPECT_TRUE(DigestMatches()) << server_->Err();
  EXPECT_THAT(refusal("also"),
              HasSubstr("Subdomain also." + kWssDomain + " is reserved by another account."));
  EXPECT_EQ(Count(server_->Err(), "cluster: node reservation mirror differs"), 1u)
      << server_->Err();

  // Kept across the node's restart.
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  std::string kept = ReadAll(mirror);
  EXPECT_THAT(kept, HasSubstr("\"host\":\"taken." + kWssDomain + "\""));
  EXPECT_THAT(kept, HasSubstr("\"host\":\"also." + kWssDomain + "\""));
}

}  // namespace
