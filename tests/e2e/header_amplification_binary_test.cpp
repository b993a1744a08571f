// Request heads that a visitor makes far larger than what it sends, through
// the real binary (`run` with TLS, the test agent, a local service): over
// HTTP/2 a header list that references one large table entry again and
// again, and over both protocols a plain head larger than a tunnel forwards.
// The tunnel's owner pays for every byte forwarded to the agent, so what the
// owner's usage grows by is compared with what the visitor sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "integration-key-amplify-abcdefghijklmnopqrs";

class HeaderAmplificationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("amplify-");
    cert_ = dir_ / "cert.pem";
    fs::path key = dir_ / "key.pem";
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
          "-subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:*.localhost -keyout " +
          key.string() + " -out " + cert_.string() + " >/dev/null 2>&1");
    ASSERT_TRUE(fs::exists(cert_) && fs::exists(key));
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\nlisten:\n  http: 127.0.0.1:0\n  https: 127.0.0.1:0\n"
           "redirect_https: false\ntls:\n  mode: manual\n  cert_file: "
        << cert_.string() << "\n  key_file: " << key.string()
        << "\ndata_dir: " << (dir_ / "data").string() << "\nintegration:\n  api_key: " << kKey
        << "\n";
    std::ofstream(dir_ / "local.py") << kLocalServers;
  }
  void TearDown() override {
    agent_.reset();
    web_.reset();
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  std::string API(const std::string& method, const std::string& path, const std::string& body) {
    return Shell("curl -s --max-time 20 -X " + method + " --resolve dashboard.localhost:" +
                 http_port_ + ":127.0.0.1 -H 'Authorization: Bearer " + kKey +
                 "' -H 'Content-Type: application/json' --data-binary '" + body +
                 "' http://dashboard.localhost:" + http_port_ + "/api/integration/v1" + path);
  }
  // The server, an account on the default plan, its agent's HTTP tunnel to
  // the local service; sets host_.
  void StartAll() {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (dir_ / "server.yml").string()},
        dir_);
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", 90s)) << server_->Out() << server_->Err();
    std::smatch m;
    std::string banner = server_->Out();
    ASSERT_TRUE(std::regex_search(
        banner, m,
        std::regex("Listening +http 127\\.0\\.0\\.1:([0-9]+), https 127\\.0\\.0\\.1:([0-9]+)")))
        << banner;
    http_port_ = m[1];
    https_port_ = m[2];
    API("PUT", "/accounts/cust_amplify", R"({"email":"amplify@example.com"})");
    std::string made = API("POST", "/accounts/cust_amplify/authtokens", R"({"name":"agent"})");
    ASSERT_TRUE(std::regex_search(made, m, std::regex("\"token\":\"(qvn_[A-Za-z0-9_-]+)\"")))
        << made;
    std::string token = m[1];
    uid_ = SQLite(dir_, "SELECT id FROM users WHERE email = 'amplify@example.com'");
    web_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", (dir_ / "local.py").string(), "http"}, dir_);
    ASSERT_TRUE(web_->WaitOut("\n", 30s));
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{QV_TESTAGENT_BIN, "--url",
                                 "ws://127.0.0.1:" + http_port_ + "/_quorvane/tunnel", "--token",
                                 token, "--http",
                                 "127.0.0.1:" + std::to_string(std::atoi(web_->Out().c_str()))},
        dir_);
    ASSERT_TRUE(agent_->WaitOut("\"hostname\"", 60s)) << agent_->Out() << server_->Err();
    std::string lines = agent_->Out();
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")))
        << lines;
    host_ = m[1];
  }
  // curl to a host of the HTTPS listener: the status code.
  std::string Get(const std::string& host, const std::string& extra) {
    return Shell("curl -sk -o /dev/null -w '%{http_code}' --max-time 30 " + extra + " --resolve " +
                 host + ":" + https_port_ + ":127.0.0.1 https://" + host + ":" + https_port_ + "/");
  }
  // The raw HTTP/2 client: "sent N answers ... goaway ...".
  std::string Attack(int refs, int count) {
    return TrimEnd(Shell("/usr/bin/python3 " QV_H2_AMPLIFY " " + https_port_ + " " + host_ + " " +
                         std::to_string(refs) + " " + std::to_string(count) + " 2>&1"));
  }
  static long long Sent(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("^sent ([0-9]+) ")) ? std::stoll(m[1]) : -1;
  }
  // What the owner's usage rows hold, once the server has stopped (its
  // last flush books everything).
  long long BytesIn() {
    std::string v = SQLite(dir_, "SELECT COALESCE(SUM(bytes_in), 0) FROM usage_daily WHERE user_id = " + uid_);
    return v.empty() ? -1 : std::stoll(v);
  }

  fs::path dir_, cert_;
  std::string http_port_, https_port_, host_, uid_;
  std::unique_ptr<Child> server_, web_, agent_;
};

TEST_F(HeaderAmplificationE2E, AmplifiedListsEndTheConnectionAndCostTheOwnerLittle) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ(Get(host_, "--http2"), "200");

  // 60 KB decoded from about 80 bytes each: under the bound of one head,
  // so only the connection's bound on what its lists decode to stops them.
  std::string near = Attack(15, 30);
  // 1 MiB decoded from about 320 bytes each: just under the server's limit.
  std::string bomb = Attack(250, 5);
  for (const std::string& out : {near, bomb}) {
    EXPECT_THAT(out, HasSubstr("goaway (")) << out;
    EXPECT_THAT(out, HasSubstr(", 11)")) << out;  // ENHANCE_YOUR_CALM
  }
  long long sent = Sent(near) + Sent(bomb);
  ASSERT_GT(sent, 0) << near << "\n" << bomb;

  // The tunnel still serves its visitors, over both protocols.
  EXPECT_EQ(Get(host_, "--http2"), "200");
  EXPECT_EQ(Get(host_, "--http1.1"), "200");
  StopServer(*server_);
  long long metered = BytesIn();
  // Two small requests and what the attack was let through: a small
  // multiple of what it sent (without the bounds: 40 times more).
  EXPECT_GE(metered, 0);
  EXPECT_LE(metered, 64 * sent + 2 * 4096) << near << "\n" << bomb << "\nmetered " << metered;
  std::cout << "attack sent " << sent << " bytes; the owner was metered " << metered
            << " bytes in\n";
}

TEST_F(HeaderAmplificationE2E, HeadsLargerThanATunnelForwardsGet431) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // 70,000 bytes in two fields: over HTTP/2 (the raw client; curl's own
  // library sends no header block over 64 KiB) and HTTP/1.1 the tunnel
  // answers 431 and forwards nothing; the server's own hosts still take
  // heads up to 1 MiB.
  std::string out = Attack(0, 3);
  EXPECT_THAT(out, HasSubstr("answers status=431:3 goaway None")) << out;
  std::ofstream(dir_ / "pad.txt") << "X-Pad-A: " << std::string(35000, 'p') << "\nX-Pad-B: "
                                  << std::string(35000, 'p') << "\n";
  std::string pad = "-H @" + (dir_ / "pad.txt").string();
  EXPECT_EQ(Get(host_, "--http1.1 " + pad), "431");
  EXPECT_EQ(Get(host_, "--http1.1"), "200");
  EXPECT_THAT(Get("dashboard.localhost", "--http1.1 " + pad), Not(StartsWith("4")));
  StopServer(*server_);
  // Nothing of the refused heads reached the agent: the one request that
  // was forwarded is all the owner pays for.
  long long metered = BytesIn();
  EXPECT_GT(metered, 0);
  EXPECT_LT(metered, 4096);
}

}  // namespace
