// The CLI broker through the real binary (`run` on a temporary data
// directory): two test nodes whose rows and tunnel domains are written into
// the SQLite file before the start, an account and authtoken made through
// the Integration API, and curl POSTing to "/api/v1/agent/connect": a ticket
// for "srv_main" with an empty URL, the last server's ticket with its agent
// URL in both forms, a reservation's pin, the refusals as the route table
// delivers them, loopback never limited; then the nodes redeem a ticket
// through the control lane (once, and not by another node) and the test
// agent asks the broker itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kBrokerIntegrationKey[] = "integration-key-broker-e2e-abcdefghijklmnop";

struct BrokerReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)"))) return m[1];
    return "";
  }
};

// A member of a flat JSON answer: a text or a number.
class BrokerBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("broker-");
    port_ = FreePort();
    fs::create_directories(dir_ / "keygen");
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:"
        << port_ << "\n"
        << "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 43200-43299\n"
           "data_dir: "
        << (dir_ / "data").string() << "\n"
        << "integration:\n  api_key: " << kBrokerIntegrationKey << "\n";
  }
  void TearDown() override {
    nodes_.clear();
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string SQL(const std::string& sql) { return SQLite(dir_, sql); }
  // A node key from `node keygen`; its public key text.
  std::string Keygen(const std::string& name) { return NodeKeygen(dir_, name); }
  // The control server's public key text, from its key file.
  std::string ControlKey() { return ControlKeyText(dir_); }
  // An edge row with its registered key and a usable tunnel domain of it.
  void EdgeWithDomain(const std::string& id, const std::string& name, const std::string& key,
                      const std::string& domain) {
    ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                  "updated_at) VALUES ('" +
                  id + "', '" + name + "', 'eu', 'edge', '" + name + ".example.net', '" + key +
                  "', 1700000000, 1700000000)"),
              "");
    // Its DNS was checked just now, so the tunnel-domain manager's first
    // pass leaves it usable for the broker (no resolver here knows the name).
    ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                  "enabled, dns_ok, dns_checked_at, cert_status, created_at, updated_at) VALUES "
                  "('tdom_" +
                  name + "', '" + domain + "', '" + id +
                  "', 'api', 'manual', 1, 1, strftime('%s', 'now'), 'active', "
                  "1700000000, 1700000000)"),
              "");
  }
  std::unique_ptr<Child> Node(const std::string& id, const std::string& key_file,
                              const std::vector<std::string>& extra) {
    std::vector<std::string> args{QV_TESTNODE_BIN,
                                  "--url",
                                  "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/node",
                                  "--node-id",
                                  id,
                                  "--key-file",
                                  (dir_ / key_file).string(),
                                  "--control-key",
                                  ControlKey()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto n = std::make_unique<Child>(args, dir_);
    EXPECT_TRUE(n->WaitOut("\"event\":\"hello_ack\"", 60s))
        << n->Out() << n->Err() << server_->Err();
    return n;
  }
  BrokerReply Call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    std::string cmd =
        "curl -s -i --max-time 20 --resolve dashboard.localhost:" + std::to_string(port_) +
        ":127.0.0.1 -X " + method + " ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    cmd += "'http://dashboard.localhost:" + std::to_string(port_) + path + "'";
    std::string out = Shell(cmd);
    BrokerReply r;
    auto sep = out.find("\r\n\r\n");
    r.head = out.substr(0, sep);
    r.body = sep == std::string::npos ? "" : TrimEnd(out.substr(sep + 4));
    if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
    return r;
  }
  BrokerReply Connect(const std::string& token, const std::string& body) {
    return Call("POST", "/api/v1/agent/connect", token, body);
  }
  std::string Account(const std::string& ext, const std::string& email) {
    auto integ = [&](const std::string& m, const std::string& p, const std::string& b) {
      return Call(m, "/api/integration/v1" + p, kBrokerIntegrationKey, b);
    };
    EXPECT_EQ(integ("PUT", "/accounts/" + ext, "{\"email\":\"" + email + "\"}").status, 201);
    BrokerReply t = integ("POST", "/accounts/" + ext + "/authtokens", "{\"name\":\"cli\"}");
    EXPECT_EQ(t.status, 201) << t.body;
    return MemberOf(t.body, "token");
  }
  // The claims of a ticket (its payload, base64url JSON).
  static std::string Claims(const std::string& ticket) {
    std::string payload = ticket.substr(4, ticket.find('.') - 4);
    return TrimEnd(
        Shell("/usr/bin/python3 -c 'import base64,sys; p=sys.argv[1]; "
              "print(base64.urlsafe_b64decode(p + \"=\" * (-len(p) % 4)).decode())' " +
              payload));
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Child>> nodes_;
};

const char* kOneTunnel = R"({"protocol_version":1,"tunnels":[{"name":"web","proto":"http"}])";

TEST_F(BrokerBinaryTest, TicketsForTheOwnEdgeAndTheNodesAndTheirRedemption) {
  StartServer(dir_, &server_);  // the database and the control key
  qv::cmd::testing::StopServer(*server_);
  const std::string a = "srv_aaaaaaaaaaaaaaaaaaaa", b = "srv_bbbbbbbbbbbbbbbbbbbb";
  EdgeWithDomain(a, "edge-a", Keygen("a.key"), "a.example.net");
  EdgeWithDomain(b, "edge-b", Keygen("b.key"), "b.example.net");
  StartServer(dir_, &server_);
  std::string token = Account("cust_bro", "bro@example.com");
  ASSERT_FALSE(token.empty());
  auto na = Node(a, "a.key", {"--hello", "public_scheme=http", "--hello", "public_port=80"});
  auto nb = Node(b, "b.key", {"--hello", "public_scheme=https", "--hello", "public_port=443"});

  // No preference: "srv_main", no URL.
  BrokerReply own = Connect(token, std::string(kOneTunnel) + "}");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Header("X-Quorvane-Broker"), "1");
  EXPECT_EQ(own.Header("Cache-Control"), "no-store");
  EXPECT_EQ(own.Header("Content-Type"), "application/json");
  EXPECT_EQ(MemberOf(own.body, "server_id"), "srv_main");
  EXPECT_THAT(own.body, HasSubstr("\"url\":\"\""));
  EXPECT_EQ(MemberOf(own.body, "tunnel_domain"), "localhost");
  EXPECT_THAT(MemberOf(own.body, "ticket"), ::testing::StartsWith("qvt_"));
  EXPECT_THAT(own.body, HasSubstr("\"email\":\"bro@example.com\""));
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: broker issued a ticket"));

  // The last server: the node, in each URL form.
  BrokerReply to_a = Connect(token, std::string(kOneTunnel) + R"(,"last_server_id":")" + a + "\"}");
  ASSERT_EQ(to_a.status, 200) << to_a.body;
  EXPECT_EQ(MemberOf(to_a.body, "server_id"), a);
  EXPECT_EQ(MemberOf(to_a.body, "server_name"), "edge-a");
  EXPECT_EQ(MemberOf(to_a.body, "url"), "ws://edge.a.example.net/_quorvane/tunnel");
  BrokerReply to_b = Connect(token, std::string(kOneTunnel) + R"(,"last_server_id":")" + b + "\"}");
  ASSERT_EQ(to_b.status, 200) << to_b.body;
  EXPECT_EQ(MemberOf(to_b.body, "url"), "wss://edge.b.example.net/_quorvane/tunnel");

  // A reservation on the node's domain pins it whatever the last server.
  std::string uid = SQL("SELECT id FROM users WHERE email = 'bro@example.com'");
  ASSERT_EQ(SQL("INSERT INTO reserved_domains (user_id, kind, hostname, created_at, "
                "tunnel_domain_id) VALUES (" +
                uid +
                ", 'subdomain', 'blog.a.example.net', "
                "1700000000, 'tdom_edge-a')"),
            "");
  BrokerReply pinned = Connect(
      token,
      R"({"protocol_version":1,"tunnels":[{"proto":"http","subdomain":"blog"}],"last_server_id":")" +
          b + "\"}");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(MemberOf(pinned.body, "server_id"), a);

  // The node redeems its ticket once; the other node's attempt fails first
  // and leaves it redeemable.
  std::string claims = Claims(MemberOf(to_a.body, "ticket"));
  std::string jti = MemberOf(claims, "jti");
  ASSERT_EQ(MemberOf(claims, "aud"), a) << claims;
  std::string redeem = R"({"ticket_id":")" + jti + R"(","user_id":)" + uid +
                       R"(,"session_id":"sess_e2e","client_ip":"192.0.2.9","os":"linux"})";
  auto other = Node(b, "b.key", {"--ticket-redeem", redeem});
  ASSERT_TRUE(other->WaitOut("\"event\":\"reply\"", 30s)) << other->Out() << other->Err();
  EXPECT_THAT(other->Out(), HasSubstr(R"("code":"ticket_invalid")"));
  auto right = Node(a, "a.key", {"--ticket-redeem", redeem, "--ticket-redeem", redeem});
  ASSERT_TRUE(right->WaitOut("\"code\":\"ticket_invalid\"", 30s)) << right->Out() << right->Err();
  std::string out = right->Out();
  EXPECT_THAT(out, HasSubstr(R"({"event":"reply","type":"ticket_redeem","body":{"ok":true,)"));
  EXPECT_THAT(out, HasSubstr(R"("email":"bro@example.com")"));
  EXPECT_LT(out.find(R"("ok":true)"), out.find(R"("code":"ticket_invalid")"));
  // The session reached the file.
  auto end = Clock::now() + 30s;
  while (Clock::now() < end &&
         SQL("SELECT count(*) FROM node_sessions WHERE session_id = 'sess_e2e'") != "1") {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(SQL("SELECT server_id || '|' || credential_kind || '|' || client_ip FROM "
                "node_sessions WHERE session_id = 'sess_e2e'"),
            a + "|ticket|192.0.2.9");

  // The test agent in broker mode: it prints the answer and connects to
  // "--url" for the own edge's empty URL.
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{
          QV_TESTAGENT_BIN, "--url",
          "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/tunnel", "--broker",
          "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/agent/connect", "--token", token,
          "--client-key", (dir_ / "client.key").string(), "--http", "127.0.0.1:9", "--duration",
          "5"},
      dir_);
  ASSERT_TRUE(agent->WaitOut("\"event\":\"broker\"", 30s)) << agent->Out() << agent->Err();
  EXPECT_THAT(agent->Out(), HasSubstr(R"("status":200,"answer":{"url":"","ticket":"qvt_)"));
  EXPECT_THAT(agent->Out(), HasSubstr(R"("resume":"qvr_)"));
  agent->Wait(60s);
  EXPECT_TRUE(fs::exists(dir_ / "client.key"));
  qv::cmd::testing::StopServer(*server_);
}

TEST_F(BrokerBinaryTest, RefusalsThroughTheRouteTableAndLoopbackIsNeverLimited) {
  StartServer(dir_, &server_);
  std::string token = Account("cust_ref", "ref@example.com");
  BrokerReply get = Call("GET", "/api/v1/agent/connect", token);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(get.Header("X-Quorvane-Broker"), "1");
  EXPECT_EQ(get.body, R"({"error":{"code":"invalid_request","message":"Use POST."}})");
  BrokerReply none = Connect("", std::string(kOneTunnel) + "}");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(
      none.body,
      R"({"error":{"code":"auth_failed","message":"No Quorvane API key or authtoken was provided. Run: quorvane config add-api-key"}})");
  BrokerReply short_key = Connect("short", std::string(kOneTunnel) + "}");
  EXPECT_EQ(short_key.status, 401);
  EXPECT_THAT(short_key.body, HasSubstr("Your Quorvane API key is invalid, revoked or expired. "
                                        "Create a new key in app.quorvane.com and run: quorvane "
                                        "config add-api-key"));
  BrokerReply bad_token =
      Connect("qvn_ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", std::string(kOneTunnel) + "}");
  EXPECT_EQ(bad_token.status, 401);
  EXPECT_THAT(bad_token.body, HasSubstr("Invalid or revoked authtoken."));
  BrokerReply old = Connect(token, R"({"tunnels":[{"proto":"http"}]})");
  EXPECT_EQ(old.status, 426);
  EXPECT_THAT(old.body, HasSubstr("This quorvane client speaks protocol version 0, but the server "
                                  "requires version 1. Download the latest client from http://"));
  BrokerReply udp = Connect(token, R"({"protocol_version":1,"tunnels":[{"proto":"udp"}]})");
  EXPECT_EQ(udp.status, 400);
  EXPECT_EQ(
      udp.body,
      R"({"error":{"code":"invalid_request","message":"Tunnel 1: proto must be http or tcp."}})");
  // Thirty at once from loopback with one key: none is limited.
  std::string many = Shell(
      "for i in $(seq 1 30); do curl -s -o /dev/null -w '%{http_code}\\n' --max-time 30 -X POST "
      "-H 'Authorization: Bearer " +
      token + "' --data-binary '" + std::string(kOneTunnel) +
      "}' http://127.0.0.1:" + std::to_string(port_) + "/api/v1/agent/connect & done; wait");
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 30) << many;
  EXPECT_THAT(many, ::testing::Not(HasSubstr("429")));
  EXPECT_THAT(many, HasSubstr("200"));
  qv::cmd::testing::StopServer(*server_);
}

}  // namespace
