// The website through the real binary with curl: the security headers on
// every kind of answer, the route table's 404s and redirects, the body limit,
// the login limit, the session and flash cookies under both public schemes,
// and the health check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <regex>

#include "tests/e2e/web_site_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("web-"); }
  void TearDown() override {
    site_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Start(const std::string& scheme) {
    site_ = std::make_unique<Site>(dir_, scheme);
    ASSERT_TRUE(site_->Start()) << site_->server().Err();
    jar_ = (dir_ / "jar.txt").string();
  }
  // Signs up through the form; the cookie jar then holds the session.
  CurlReply Signup(const std::string& email) {
    return site_->Curl("/signup", "-c " + jar_ + " -b " + jar_ +
                                      " --data-urlencode email=" + email +
                                      " --data-urlencode password=correct-horse" +
                                      " --data-urlencode password_confirm=correct-horse");
  }
  fs::path dir_;
  std::unique_ptr<Site> site_;
  std::string jar_;
};

void ExpectSecurityHeaders(const CurlReply& r, const std::string& what) {
  EXPECT_EQ(r.Field("X-Frame-Options"), "DENY") << what << r.head;
  EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_FALSE(r.Field("Referrer-Policy").empty()) << what;
  EXPECT_THAT(r.Field("Content-Security-Policy"),
              HasSubstr("default-src 'self'; img-src 'self' data:; style-src 'self' "
                        "'unsafe-inline'; script-src 'self'; object-src 'none'; base-uri 'self'; "
                        "form-action 'self'; frame-ancestors 'none'"))
      << what;
  EXPECT_EQ(r.Field("Cross-Origin-Opener-Policy"), "same-origin") << what;
  EXPECT_EQ(r.Field("Strict-Transport-Security"), "") << what << ": no HSTS over plain HTTP";
}

TEST_F(WebTest, SecurityHeadersRoutesAndLimitsOverHTTP) {
  Start("http");
  CurlReply signup = Signup("ada@example.com");
  ASSERT_EQ(signup.status, 303) << signup.head << signup.body << site_->server().Err();
  EXPECT_EQ(signup.Field("Location"), "/dashboard/welcome");
  const std::string me = "-b " + jar_;

  struct C {
    std::string what, path, args;
    int status;
    std::string location;
  };
  const std::vector<C> cases = {
      {"login page", "/login", "", 200, ""},
      {"signed-in dashboard slash", "/dashboard/", me, 301, "/dashboard"},
      {"anonymous dashboard slash", "/dashboard/", "", 303, "/login?next=%2Fdashboard%2F"},
      {"anonymous form post", "/dashboard/authtokens", "-d name=x", 401, ""},
      {"cross-origin post", "/login", "-H 'Origin: http://evil.example' -d email=a", 403, ""},
      {"unknown path", "/no/such/page", "", 404, ""},
      {"POST /pricing", "/pricing", "-d x=1", 404, ""},
      {"PUT /login", "/login", "-X PUT", 404, ""},
      {"unknown dashboard path", "/dashboard/nope", me, 404, ""},
      {"doubled slash", "//docs", "--path-as-is", 301, "/docs"},
  };
  for (const auto& c : cases) {
    CurlReply r = site_->Curl(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << r.body.substr(0, 300);
    if (!c.location.empty()) {
      EXPECT_EQ(r.Field("Location"), c.location) << c.what;
    }
    if (c.status == 404) {
      EXPECT_THAT(r.body, HasSubstr("Page not found")) << c.what;
    }
    // The doubled slash is cleaned by the assembly's own route table before
    // the website sees the request; the redirect still has the website's headers.
    ExpectSecurityHeaders(r, c.what);
  }
  // An unclean path of the REST API is the API's own to answer (its
  // authtoken check first), never a redirect, and without the website's headers.
  CurlReply api = site_->Curl("//api/v1/me", "--path-as-is");
  EXPECT_EQ(api.status, 401) << api.head;
  EXPECT_EQ(api.Field("Location"), "");
  EXPECT_EQ(api.Field("X-Frame-Options"), "") << api.head;
  EXPECT_EQ(api.Field("Content-Security-Policy"), "") << api.head;
  // Home and welcome show the downloads page's install block: one tab for
  // each of Windows, macOS and Linux.
  for (const char* page : {"/dashboard/welcome", "/dashboard", "/downloads"}) {
    CurlReply r = site_->Curl(page, me);
    EXPECT_EQ(r.status, 200) << page;
    for (const char* tab : {"install-tab-windows", "install-tab-macos", "install-tab-linux"}) {
      EXPECT_THAT(r.body, HasSubstr(std::string("id=\"") + tab + "\"")) << page;
    }
    EXPECT_THAT(r.body, Not(HasSubstr("install-unix"))) << page;
  }
  CurlReply dash404 = site_->Curl("/dashboard/nope", me);
  EXPECT_THAT(dash404.body, HasSubstr("/dashboard/tunnels")) << "the dashboard's 404 card";

  // /healthz is exactly "ok".
  CurlReply health = site_->Curl("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.Field("Cache-Control"), "no-store");

  // A 65,537-byte form is an unreadable form and the connection closes.
  std::string body = "email=a%40b.test&password=";
  body += std::string(65537 - body.size(), 'x');
  std::ofstream(dir_ / "big") << body;
  CurlReply big = site_->Curl("/login", "--data-binary @" + (dir_ / "big").string());
  EXPECT_EQ(big.status, 400) << big.head;
  EXPECT_THAT(big.body, HasSubstr("Your browser sent a form we could not read"));
  EXPECT_EQ(big.Field("Connection"), "close");
  ExpectSecurityHeaders(big, "oversized form");

  // The eleventh login attempt from one address: 429 with Retry-After 600.
  CurlReply last;
  for (int i = 0; i < 11; ++i) {
    last = site_->Curl("/login", "-d email=nobody%40example.com -d password=wrong-password");
  }
  EXPECT_EQ(last.status, 429) << last.head;
  EXPECT_EQ(last.Field("Retry-After"), "600");
  EXPECT_THAT(last.body, HasSubstr("Too many login attempts."));
  ExpectSecurityHeaders(last, "429");
}

TEST_F(WebTest, CookieNamesAndAttributesFollowThePublicScheme) {
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    Start(scheme);
    CurlReply r = Signup(scheme + "@example.com");
    ASSERT_EQ(r.status, 303) << r.head << r.body.substr(0, 500) << site_->server().Err();
    std::string session, flash;
    for (const auto& c : r.SetCookies()) {
      if (c.find("qv_session=") != std::string::npos) session = c;
      if (c.find("qv_flash=") != std::string::npos) flash = c;
    }
    const bool https = scheme == "https";
    const std::string prefix = https ? "__Host-" : "";
    EXPECT_EQ(session.rfind(prefix + "qv_session=", 0), 0u) << session;
    EXPECT_EQ(flash.rfind(prefix + "qv_flash=", 0), 0u) << flash;
    for (const auto& c : {session, flash}) {
      EXPECT_THAT(c, HasSubstr("Path=/"));
      EXPECT_THAT(c, HasSubstr("HttpOnly"));
      EXPECT_THAT(c, HasSubstr("SameSite=Lax"));
      EXPECT_EQ(c.find("Domain="), std::string::npos) << c;
      EXPECT_EQ(c.find("; Secure") != std::string::npos, https) << c;
    }
    EXPECT_THAT(flash, HasSubstr("Max-Age=300"));
    site_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_ = FreshTestDir("web-");
  }
}

// Runs a browser script of browser/ against the binary, with mail to a
// recording SMTP server (its lines in mail.log), the Integration API on and a
// local HTTP service for agent tunnels.
class BrowserTest : public WebTest {
 protected:
  // `wrap`: see Site::Start; `extra`: more JSON members of the settings.
  void Run(const std::string& script, const std::string& wrap = "", const std::string& extra = "") {
    const std::string chromium = "/usr/bin/chromium";
    const std::string node_path = "/opt/qv-node/node_modules";
    if (!fs::exists(chromium) || Shell("command -v node").empty() ||
        !fs::exists(node_path + "/playwright-core") || !fs::exists(node_path + "/axe-core")) {
      GTEST_SKIP() << "chromium, node, playwright-core or axe-core missing (scripts/install-deps.sh)";
    }
    const std::string mail_log = (dir_ / "mail.log").string();
    Child smtp({"/bin/sh", "-c",
                std::string("exec /usr/bin/python3 ") + QV_SMTP_SERVER_SCRIPT + " --no-auth >" +
                    ShellQuote(mail_log)},
               dir_);
    std::smatch m;
    std::string ready;
    for (int i = 0; i < 300 && !std::regex_search(ready, m, std::regex("\"port\": ?([0-9]+)")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(mail_log);
      std::getline(in, ready);
    }
    ASSERT_FALSE(m.empty()) << "the SMTP server did not start: " << smtp.Err();
    const std::string api_key = "browser-integration-key-0123456789abcdef";
    site_ = std::make_unique<Site>(dir_, "http",
                                   "smtp:\n  host: 127.0.0.1\n  port: " + std::string(m[1]) +
                                       "\n  from: tunnels@example.com\n"
                                       "integration:\n  api_key: " + api_key + "\n");
    ASSERT_TRUE(site_->Start(wrap)) << site_->server().Err();
    std::ofstream(dir_ / "local.py") << kLocalServers;
    Child web({"/usr/bin/python3", (dir_ / "local.py").string(), "http"}, dir_);
    ASSERT_TRUE(web.WaitOut("\n", std::chrono::seconds(30)));
    int local_port = std::atoi(web.Out().c_str());
    fs::create_directories(dir_ / "shots");
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    std::string settings = "{\"base\":" + q(site_->base()) + ",\"chromium\":" + q(chromium) +
                           ",\"shots\":" + q((dir_ / "shots").string()) +
                           ",\"agent\":" + q(QV_TESTAGENT_BIN) + ",\"server\":" + q(QV_SERVER_BIN) +
                           ",\"config\":" + q(site_->config()) + ",\"agentURL\":" +
                           q("ws://127.0.0.1:" + std::to_string(site_->port()) + "/_quorvane/tunnel") +
                           ",\"port\":" + std::to_string(site_->port()) +
                           ",\"localPort\":" + std::to_string(local_port) +
                           ",\"mailLog\":" + q(mail_log) + ",\"apiKey\":" + q(api_key) +
                           extra + "}";
    std::string out = Shell("NODE_PATH=" + node_path + " node " + QV_BROWSER_DIR + "/" + script +
                            " " + ShellQuote(settings) + " 2>&1; echo \"exit=$?\"");
    EXPECT_THAT(out, HasSubstr("exit=0")) << out << "\nserver log:\n" << site_->server().Err();
    std::cout << out;
    // QV_WEB_SHOTS names a directory that keeps the screenshots for a look.
    if (const char* keep = std::getenv("QV_WEB_SHOTS")) {
      std::error_code ec;
      fs::create_directories(keep, ec);
      fs::copy(dir_ / "shots", keep,
               fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    }
  }
};

// The journey of the issue: sign-up to logout with an agent tunnel.
TEST_F(BrowserTest, Journey) { Run("journey.js"); }

// Reset link, password change, single sign-on, the login limit.
TEST_F(BrowserTest, AccountCases) { Run("cases.js"); }

// A custom domain verified through DNS: the binary runs in a mount namespace
// of its own whose /etc/resolv.conf names a spare loopback address, where the
// script starts dnsmasq with the records.
TEST_F(BrowserTest, CustomDomainVerifiedAgainstDnsmasq) {
  if (!fs::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  if (Shell("unshare -m true 2>/dev/null && echo ok") != "ok\n") {
    GTEST_SKIP() << "unshare of a mount namespace is refused here";
  }
  // resolv.conf cannot name a port, so dnsmasq listens on 53; an address of
  // its own per run keeps two runs on one machine out of each other's way.
  std::random_device rd;
  const std::string addr =
      "127.53." + std::to_string(rd() % 256) + "." + std::to_string(2 + rd() % 252);
  std::ofstream(dir_ / "resolv.conf") << "nameserver " << addr << "\noptions timeout:1 attempts:2\n";
  const std::string wrap = "exec unshare -m --propagation private sh -c 'mount --bind " +
                           (dir_ / "resolv.conf").string() +
                           " /etc/resolv.conf && exec \"$@\"' sh \"$@\"";
  Run("custom_domain.js", wrap,
      ",\"dnsmasq\":\"/usr/sbin/dnsmasq\",\"dnsAddr\":\"" + addr + "\"");
}

}  // namespace
