// The operator's first run of `quorvane-server run`: the banner's agent URL
// works as printed, and a server that cannot send mail says so in the
// banner, on the admin overview and at each refused password reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOperatorAPIKey = "integration-key-abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kOperatorAdminPassword = "operator password 1234";

class OperatorBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("operator-");
    port_ = std::to_string(FreePort());
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "listen:\n  http: 127.0.0.1:" << port_ << "\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "cluster:\n  secrets_key: " << std::string(64, 'b') << "\n"
           "admin:\n  email: admin@example.com\n  password: " << kOperatorAdminPassword << "\n"
           "integration:\n  api_key: " << kOperatorAPIKey << "\n";
    StartServer(dir_, &server_);
  }
  void TearDown() override {
    if (server_) StopServer(*server_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The value of one banner row (labels and values are two spaces apart at
  // least, so "Admin" does not match "Admin panel").
  std::string Row(const std::string& label) {
    std::smatch m;
    std::string out = server_->Out();
    if (!std::regex_search(out, m, std::regex("\n  " + label + "  +([^\n]+)\n"))) return "";
    return m[1];
  }
  // curl on the dashboard host, which curl itself maps to loopback.
  std::string Dashboard(const std::string& args, const std::string& path) {
    return Shell("curl -s --max-time 20 " + args + " 'http://dashboard.localhost:" + port_ + path +
                 "'");
  }
  fs::path dir_;
  std::string port_;
  std::unique_ptr<Child> server_;
};

// The agent takes the Agent URL row as printed, with the dashboard host
// under .localhost, and gets its tunnel.
TEST_F(OperatorBinaryTest, TheBannersAgentURLWorksAsPrinted) {
  const std::string agent_url = Row("Agent URL");
  ASSERT_EQ(agent_url, "ws://dashboard.localhost:" + port_ + "/_quorvane/tunnel") << server_->Out();
  const std::string bearer = std::string("-H 'Authorization: Bearer ") + kOperatorAPIKey + "'";
  std::string account = Dashboard("-X PUT " + bearer +
                                      " -H 'Content-Type: application/json' --data "
                                      "'{\"email\":\"me@example.com\"}'",
                                  "/api/integration/v1/accounts/me-1");
  ASSERT_THAT(account, HasSubstr("me@example.com")) << account;
  std::string created = Dashboard("-X POST " + bearer +
                                      " -H 'Content-Type: application/json' --data "
                                      "'{\"name\":\"laptop\"}'",
                                  "/api/integration/v1/accounts/me-1/authtokens");
  const std::string token = MemberOf(created, "token");
  ASSERT_FALSE(token.empty()) << created;
  Child agent({QV_TESTAGENT_BIN, "--url", agent_url, "--token", token, "--http",
               "127.0.0.1:" + std::to_string(FreePort())},
              dir_);
  ASSERT_TRUE(agent.WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(60)))
      << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr(".localhost:" + port_));
}

// The administrator's password only creates the account: once it exists
// the banner says the secret can leave the configuration.
TEST_F(OperatorBinaryTest, TheBannerSaysTheAdminPasswordCanGoOnceTheAccountExists) {
  EXPECT_EQ(Row("Admin"),
            "admin@example.com (the account exists now: remove QUORVANE_ADMIN_PASSWORD or "
            "admin.password, only read to create it)")
      << server_->Out();
}

// With the Integration API on and no smtp.host, no mail leaves the server:
// the banner, the overview and the log line of every refused reset say so
// in one short sentence and name the keys that turn it on, and /login and
// /forgot tell every visitor alike that reset is not available.
TEST_F(OperatorBinaryTest, MailOffIsSaidWhereTheOperatorLooks) {
  const std::string why = "smtp.host is not set, so no mail leaves this server.";
  const std::string keys =
      "To turn it on, set smtp.host, smtp.port and smtp.from (and smtp.username with "
      "QUORVANE_SMTP_PASSWORD if the mail server asks for a login).";
  EXPECT_EQ(Row("Password reset"), "off: " + why + " " + keys) << server_->Out();

  // The admin overview, signed in as the bootstrap administrator.
  const std::string cookies = (dir_ / "jar").string();
  const std::string jar = "-c '" + cookies + "' -b '" + cookies + "'";
  std::string login = Dashboard(jar + " -o /dev/null -w '%{http_code}' --data-urlencode "
                                      "email=admin@example.com --data-urlencode 'password=" +
                                    kOperatorAdminPassword + "'",
                                "/login");
  ASSERT_EQ(login, "303");
  std::string overview = Dashboard(jar, "/admin");
  EXPECT_THAT(overview, HasSubstr("<strong>Password reset mail is off.</strong> " + why));
  EXPECT_THAT(overview, HasSubstr("QUORVANE_SMTP_PASSWORD"));

  // Neither page offers a link that cannot arrive.
  const std::string off = "Password reset is not available on this server; ask its administrator.";
  for (const char* page : {"/login", "/forgot"}) {
    std::string body = Dashboard("", page);
    EXPECT_THAT(body, HasSubstr(off)) << page;
    EXPECT_THAT(body, Not(HasSubstr("Send reset link"))) << page;
    EXPECT_THAT(body, Not(HasSubstr("Forgot your password?"))) << page;
  }

  // A reset for an account that exists and for one that does not: the
  // same answer, and each refusal's log line names the keys.
  for (const char* email : {"admin@example.com", "nobody@example.com"}) {
    std::string sent = Dashboard(
        std::string("-o /dev/null -w '%{http_code} %{redirect_url}' -d email=") + email, "/forgot");
    EXPECT_THAT(sent, HasSubstr("303 ")) << email;
    EXPECT_THAT(sent, HasSubstr("/forgot?sent=1")) << email;
  }
  std::string sent = Dashboard("", "/forgot?sent=1");
  EXPECT_THAT(sent, HasSubstr(off));
  EXPECT_THAT(sent, Not(HasSubstr("we have sent it a link")));
  ASSERT_TRUE(Eventually(
      [&] { return Count(server_->Err(), "password reset refused: SMTP is not configured") >= 2; },
      std::chrono::seconds(30)))
      << server_->Err();
  std::smatch m;
  std::string err = server_->Err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("[^\n]*password reset refused[^\n]*")));
  EXPECT_THAT(m.str(), HasSubstr(why));
  EXPECT_THAT(m.str(), HasSubstr("smtp.from"));
  EXPECT_THAT(err, Not(HasSubstr("/reset?token="))) << "no link is made, sent or logged";
}

// run --check takes what run needs and exits: a configuration that run
// would refuse (a manual certificate that is not there) fails the check,
// where migrate passes it; a good one prints what it found, with the TCP
// bind address that QUORVANE_TCP_BIND_ADDR gives over the file's, and
// listens on nothing.
TEST(OperatorCheckTest, RunCheckRefusesWhatRunRefuses) {
  fs::path dir = FreshTestDir("operator-check-");
  const std::string port = std::to_string(FreePort());
  const std::string base = "base_domain: localhost\nlisten:\n  http: 127.0.0.1:" + port +
                           "\ntcp:\n  bind_addr: 0.0.0.0\ndata_dir: " + (dir / "data").string() +
                           "\ncluster:\n  secrets_key: " + std::string(64, 'c') + "\n";
  std::ofstream(dir / "good.yml") << base;
  std::ofstream(dir / "bad.yml") << base << "tls:\n  mode: manual\n  cert_file: "
                                 << (dir / "none.pem").string() << "\n  key_file: "
                                 << (dir / "none.key").string() << "\n";
  auto run = [&](const std::string& args) {
    return Shell("cd '" + dir.string() + "' && QUORVANE_TCP_BIND_ADDR=127.0.0.1 " +
                 QV_SERVER_BIN + " " + args + " 2>&1; echo \"exit=$?\"");
  };
  const std::string bad = (dir / "bad.yml").string();
  EXPECT_THAT(run("migrate --config " + bad), HasSubstr("exit=0"));
  std::string refused = run("run --check --config " + bad);
  EXPECT_THAT(refused, HasSubstr("exit=1")) << refused;
  EXPECT_THAT(refused, HasSubstr("none.pem")) << refused;

  std::string ok = run("run --check --config " + (dir / "good.yml").string());
  EXPECT_THAT(ok, HasSubstr("exit=0")) << ok;
  EXPECT_THAT(ok, HasSubstr("The configuration is ready to run.\n")) << ok;
  EXPECT_THAT(ok, HasSubstr("tcp 127.0.0.1 ports 20000-29999")) << ok;
  EXPECT_THAT(ok, HasSubstr("cluster.secrets_key (key id")) << ok;
  EXPECT_THAT(ok, Not(HasSubstr("Press Ctrl+C"))) << ok;
  // Nothing listened: the port is free for the next server.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + port +
                  "/"),
            "000");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
