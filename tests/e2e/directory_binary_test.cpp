// The cluster directory through the real binary (`run` on a temporary data
// directory): an edge row, its tunnel domain and an open agent session of
// an account written into the SQLite file before the start, the test node's
// command connected with a "tunnel_started" report. The REST API of the
// command-line client lists the node's tunnel, and stopping it there reaches
// the test node as "close_tunnel" and leaves the kill intent in the file; a
// node without the tunnel makes the stop 404, and a burst of stops against a
// silent node holds no thread of the blocking pool.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kDirectoryIntegrationKey[] = "integration-key-directory-abcdefghijklmnop";
constexpr char kDirectoryNode[] = "srv_abcdefghijklmnopqrst";

struct DirectoryReply {
  int status = 0;
  std::string body;
};

class DirectoryBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("directory-");
    port_ = FreePort();
    std::ofstream(dir_ / "server.yml") << "base_domain: localhost\n"
                                          "log_level: debug\n"
                                          "listen:\n  http: 127.0.0.1:"
                                       << port_ << "\n"
                                       << "tcp:\n  bind_addr: 127.0.0.1\n"
                                          "data_dir: "
                                       << (dir_ / "data").string() << "\n"
                                       << "integration:\n  api_key: " << kDirectoryIntegrationKey << "\n";
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void RunServer() { StartServer(dir_, &server_); }
  void StopServer() { qv::cmd::testing::StopServer(*server_); }
  std::string SQL(const std::string& sql) { return SQLite(dir_, sql); }
  DirectoryReply Call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    std::string cmd =
        "curl -s -i --max-time 30 --resolve dashboard.localhost:" + std::to_string(port_) +
        ":127.0.0.1 -X " + method + " ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    cmd += "'http://dashboard.localhost:" + std::to_string(port_) + path + "'";
    std::string out = Shell(cmd);
    DirectoryReply r;
    if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
    auto sep = out.find("\r\n\r\n");
    r.body = sep == std::string::npos ? "" : out.substr(sep + 4);
    return r;
  }

  void Seed();
  std::unique_ptr<Child> Node(const std::vector<std::string>& tunnels,
                              const std::vector<std::string>& extra);
  DirectoryReply ListedWith(const std::string& id);

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  std::string token_;
  std::string user_;
};

// An account with its authtoken (through the Integration API); then, with the
// server stopped, the edge row, its tunnel domain and an open agent session
// of the account written into the file, as a running cluster leaves them.
void DirectoryBinaryTest::Seed() {
  RunServer();
  ASSERT_EQ(Call("PUT", "/api/integration/v1/accounts/cust_ada", kDirectoryIntegrationKey,
                 "{\"email\":\"ada@example.com\"}")
                .status,
            201);
  DirectoryReply t = Call("POST", "/api/integration/v1/accounts/cust_ada/authtokens", kDirectoryIntegrationKey,
                 "{\"name\":\"cli\"}");
  ASSERT_EQ(t.status, 201) << t.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t.body, m, std::regex("\"token\":\"(qvn_[A-Za-z0-9_-]+)\"")));
  token_ = m[1];
  StopServer();

  user_ = SQL("SELECT id FROM users WHERE email = 'ada@example.com'");
  ASSERT_FALSE(user_.empty());
  std::string pub = NodeKeygen(dir_, "node.key");
  ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, tcp_port_range, "
                "created_at, updated_at) VALUES ('" +
                std::string(kDirectoryNode) + "', 'edge-1', 'eu', 'edge', 'edge1.example.net', '" + pub +
                "', '20000-20100', 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, enabled, "
                "created_at, updated_at) VALUES ('td_edge', 'edge.example.test', '" +
                std::string(kDirectoryNode) + "', 'api', 'manual', 1, 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQL("INSERT INTO node_sessions (session_id, server_id, user_id, credential_id, "
                "credential_kind, issued_at, redeemed, client_ip, client_version, os, started_at) "
                "VALUES ('ses_one', '" +
                std::string(kDirectoryNode) + "', " + user_ +
                ", 'tk_one', 'ticket', strftime('%s','now') - 60, 1, '198.51.100.7', '3.1.0', "
                "'linux', strftime('%s','now') - 60)"),
            "");
}

// The test node with "tunnel_started" reports of the seeded session, one per
// tunnel ID, and further flags.
std::unique_ptr<Child> DirectoryBinaryTest::Node(const std::vector<std::string>& tunnels,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> args{QV_TESTNODE_BIN,
                                "--url",
                                "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/node",
                                "--node-id",
                                kDirectoryNode,
                                "--key-file",
                                (dir_ / "node.key").string(),
                                "--control-key",
                                ControlKeyText(dir_),
                                "--duration",
                                "120"};
  for (const auto& id : tunnels) {
    // Its host: the ID without the underscores a host name may not have.
    std::string host = id;
    std::replace(host.begin(), host.end(), '_', '-');
    args.push_back("--report");
    args.push_back("tunnel_started={\"tunnel_id\":\"" + id +
                   "\",\"session_id\":\"ses_one\",\"user_id\":" + user_ +
                   ",\"name\":\"web\",\"proto\":\"http\",\"hostname\":\"" + host +
                   ".edge.example.test\",\"local_addr\":\"localhost:3000\","
                   "\"client_ip\":\"198.51.100.7\",\"client_version\":\"3.1.0\","
                   "\"started_at\":\"2020-01-01T00:00:00Z\",\"local_seq\":1}");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  auto node = std::make_unique<Child>(args, dir_);
  EXPECT_TRUE(node->WaitOut("\"event\":\"hello_ack\"", 60s))
      << node->Out() << node->Err() << server_->Err();
  return node;
}

// The REST API's list of the account's tunnels once it shows the ID.
DirectoryReply DirectoryBinaryTest::ListedWith(const std::string& id) {
  DirectoryReply list;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    list = Call("GET", "/api/v1/tunnels", token_);
    if (list.body.find(id) != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  return list;
}

TEST_F(DirectoryBinaryTest, ANodesReportedTunnelIsListedAndStoppedThroughTheRESTAPI) {
  Seed();
  RunServer();
  auto node = Node({"tn_edgeone"}, {"--answer", "close_tunnel={\"found\":true}"});

  // The REST API lists the node's tunnel with its public URL and server.
  DirectoryReply list = ListedWith("tn_edgeone");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr("tn_edgeone"));
  EXPECT_THAT(list.body, HasSubstr("http://tn-edgeone.edge.example.test"));
  EXPECT_THAT(list.body, HasSubstr(kDirectoryNode));
  // The record reached the file through the batched writer.
  auto end = Clock::now() + 30s;
  while (Clock::now() < end &&
         SQL("SELECT count(*) FROM tunnel_records WHERE tunnel_id = 'tn_edgeone'") != "1")
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(
      SQL("SELECT server_id || '|' || session_id || '|' || public_url FROM tunnel_records WHERE "
          "tunnel_id = 'tn_edgeone'"),
      std::string(kDirectoryNode) + "|ses_one|http://tn-edgeone.edge.example.test");

  // Stopping it reaches the node as "close_tunnel"; the intent is kept until
  // the node reports the end.
  DirectoryReply stop = Call("DELETE", "/api/v1/tunnels/tn_edgeone", token_);
  EXPECT_LT(stop.status, 300) << stop.status << " " << stop.body << server_->Err();
  ASSERT_TRUE(node->WaitOut("\"type\":\"close_tunnel\"", 30s)) << node->Out();
  EXPECT_THAT(node->Out(),
              HasSubstr("{\"tunnel_id\":\"tn_edgeone\",\"reason\":\"stopped via the API\"}"));
  EXPECT_EQ(SQL("SELECT server_id || '|' || reason FROM tunnel_kills WHERE tunnel_id = "
                "'tn_edgeone'"),
            std::string(kDirectoryNode) + "|stopped via the API");
  // An unknown tunnel is 404.
  EXPECT_EQ(Call("DELETE", "/api/v1/tunnels/tn_nothing", token_).status, 404);
  StopServer();
}

// The answer of a stop waits for the node without holding a thread of the
// blocking pool: a node that does not have the tunnel makes it 404 and its
// kill intent goes; with a node that never answers, a burst of more stops
// than the pool has threads (32) waits for it while the API still answers.
TEST_F(DirectoryBinaryTest, StopsWaitForTheNodeWithoutHoldingThePool) {
  Seed();
  RunServer();
  {
    auto node = Node({"tn_gone"}, {"--answer", "close_tunnel={\"found\":false}"});
    ASSERT_THAT(ListedWith("tn_gone").body, HasSubstr("tn_gone"));
    DirectoryReply stop = Call("DELETE", "/api/v1/tunnels/tn_gone", token_);
    EXPECT_EQ(stop.status, 404) << stop.body << server_->Err();
    EXPECT_EQ(SQL("SELECT count(*) FROM tunnel_kills WHERE tunnel_id = 'tn_gone'"), "0");
    EXPECT_THAT(Call("GET", "/api/v1/tunnels", token_).body, ::testing::Not(HasSubstr("tn_gone")));
  }

  constexpr int kBurst = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) ids.push_back("tn_burst" + std::to_string(i));
  auto node = Node(ids, {"--no-answer", "close_tunnel"});
  ASSERT_THAT(ListedWith(ids.back()).body, HasSubstr(ids.back()));
  std::atomic<int> done{0};
  std::vector<int> statuses(kBurst, 0);
  std::vector<std::thread> stops;
  for (int i = 0; i < kBurst; ++i) {
    stops.emplace_back([&, i] {
      statuses[i] = Call("DELETE", "/api/v1/tunnels/" + ids[i], token_).status;
      ++done;
    });
  }
  // While the stops wait for the node (which sits on what reaches it; the
  // rest wait for their turn on the node's channel), the API, whose
  // handlers run on the same pool, answers a listing.
  auto end = Clock::now() + 60s;
  while (Clock::now() < end && Count(node->Out(), "\"type\":\"close_tunnel\"") < 1u)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(Count(node->Out(), "\"type\":\"close_tunnel\""), 1u) << node->Out();
  DirectoryReply list = Call("GET", "/api/v1/tunnels", token_);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(done.load(), 0) << "the listing waited for a stop";
  for (auto& t : stops) t.join();
  // Unconfirmed: closed for the caller, the intents kept for the node.
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(statuses[i], 204) << ids[i];
  EXPECT_EQ(SQL("SELECT count(*) FROM tunnel_kills WHERE tunnel_id LIKE 'tn_burst%'"),
            std::to_string(kBurst));
  StopServer();
}

// A burst of DNS checks of a tunnel domain through the Integration API,
// more than the blocking pool has threads (32), against a DNS server that
// never answers: the checks are awaited on their requests' loops, so the
// API still answers while every one of them waits.
TEST_F(DirectoryBinaryTest, DomainChecksWaitForDNSWithoutHoldingThePool) {
  // A UDP socket that takes every query and answers none.
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(dns, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // Tunnel-domain management is infrastructure: it needs the caller's address.
  std::ofstream(dir_ / "server.yml", std::ios::app) << "  allowed_ips: [\"127.0.0.1/32\"]\n";
  ::setenv("QV_TEST_DNS_SERVERS", ("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str(), 1);
  RunServer();
  ::unsetenv("QV_TEST_DNS_SERVERS");
  DirectoryReply made = Call("POST", "/api/integration/v1/tunnel-domains", kDirectoryIntegrationKey,
                    R"({"domain":"tunnels.example.org","server_id":"srv_main",)"
                    R"("dns_provider":"manual"})");
  ASSERT_EQ(made.status, 201) << made.body << server_->Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("\"id\":\"([^\"]+)\""))) << made.body;
  const std::string id = m[1];

  constexpr int kBurst = 40;
  std::atomic<int> done{0};
  std::vector<int> statuses(kBurst, 0);
  std::vector<std::thread> checks;
  for (int i = 0; i < kBurst; ++i) {
    checks.emplace_back([&, i] {
      statuses[i] =
          Call("POST", "/api/integration/v1/tunnel-domains/" + id + "/verify", kDirectoryIntegrationKey)
              .status;
      ++done;
    });
  }
  std::this_thread::sleep_for(500ms);  // the burst reaches the server
  DirectoryReply got = Call("GET", "/api/integration/v1/tunnel-domains/" + id, kDirectoryIntegrationKey);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(done.load(), 0) << "the read waited for a check";
  for (auto& t : checks) t.join();
  // Each check ends at its limit; its outcome is in the view.
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(statuses[i], 200) << i;
  ::close(dns);
  StopServer();
}

}  // namespace
