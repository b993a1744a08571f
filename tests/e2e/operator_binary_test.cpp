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
  // The value of one banner row.
  std::string Row(const std::string& label) {
    std::smatch m;
    std::string out = server_->Out();
    if (!std::regex_search(out, m, std::regex("\n  " + label + " +([^\n]+)\n"))) return "";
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

// With the Integration API on and no smtp.host, no mail leaves the server:
// the banner, the overview and the log line of every refused reset say so
// and name the settings that turn it on, while the forgot form still tells
// the visitor that a link was sent.
TEST_F(OperatorBinaryTest, MailOffIsSaidWhereTheOperatorLooks) {
  const std::string why =
      "smtp.host is not set, and mail is not written to the log either because "
      "integration.api_key is set, so password reset mail is off";
  const std::string keys =
      "Set smtp.host, smtp.port and smtp.from (with smtp.username and QUORVANE_SMTP_PASSWORD when "
      "the mail server asks for a login) to turn it on.";
  const std::string row = Row("Password reset");
  EXPECT_THAT(row, HasSubstr("off: " + why)) << server_->Out();
  EXPECT_THAT(row, HasSubstr(keys));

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

  // A reset for an account that exists and for one that does not: the
  // same answer, and each refusal's log line names the keys.
  for (const char* email : {"admin@example.com", "nobody@example.com"}) {
    std::string sent = Dashboard(
        std::string("-o /dev/null -w '%{http_code} %{redirect_url}' -d email=") + email, "/forgot");
    EXPECT_THAT(sent, HasSubstr("303 ")) << email;
    EXPECT_THAT(sent, HasSubstr("/forgot?sent=1")) << email;
  }
  EXPECT_THAT(Dashboard("", "/forgot?sent=1"), HasSubstr("we have sent it a link"));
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

}  // namespace
