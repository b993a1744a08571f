// The real binary's downloads: `quorvane-server run` with a downloads
// directory, the page and the files through curl (order, ranges, conditions,
// refused names), and install.sh fetched from it and run under sh against
// fake builds (internal/server/web/install_cases_test.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "internal/platform/net/free_port_test.h"
#include "internal/server/web/install_cases_test.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class DownloadsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("dl-");
    dist_ = dir_ / "dist";
    fs::create_directories(dist_);
    // The dashboard URL that the scripts carry names the port, so it must
    // be known before the start.
    port_ = qv::platform::net::testing::FreeLoopbackPort();
    // The dashboard on "localhost", which every download tool the scripts
    // may use resolves (wget does not know the names below it).
    dashboard_ = "http://localhost:" + std::to_string(port_);
    std::ofstream(dir_ / "server.yml")
        << "base_domain: quorvane.test\n"
           "dashboard_host: localhost\n"
           "listen:\n  http: 127.0.0.1:" << port_ << "\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "downloads_dir: " << dist_.string() << "\n"
           "cluster:\n  secrets_key: " << std::string(64, 'a') << "\n";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (dir_ / "server.yml").string()},
        dir_);
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
        << server_->Out() << server_->Err();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(std::chrono::seconds(60)), 0) << server_->Err();
      EXPECT_THAT(server_->Err(), Not(HasSubstr("level=ERROR")));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // curl's status, head and body of a request to the dashboard.
  std::string Fetch(const std::string& path, const std::string& extra = "") {
    return Shell("curl -s -i --max-time 20 " + extra + " '" + dashboard_ + path + "'");
  }
  static int Status(const std::string& resp) {
    std::smatch m;
    if (!std::regex_search(resp, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) "))) return 0;
    return std::stoi(m[1]);
  }
  static std::string Body(const std::string& resp) {
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? "" : resp.substr(at + 4);
  }
  fs::path dir_, dist_;
  int port_ = 0;
  std::string dashboard_;
  std::unique_ptr<Child> server_;
};

TEST_F(DownloadsBinaryTest, PageAndFiles) {
  for (const char* name : {"quorvane-linux-amd64", "quorvane-darwin-arm64",
                           "quorvane-windows-amd64.exe", "quorvane-server-linux-amd64",
                           "manifest.json", "README.md"}) {
    std::ofstream(dist_ / name) << "build of " << name << "\n";
  }
  std::ofstream(dist_ / "SHA256SUMS") << std::string(64, 'a') << "  quorvane-linux-amd64\n";
  fs::create_symlink(dist_ / "gone", dist_ / "quorvane-linux-dangling");

  std::string page = Fetch("/downloads");
  ASSERT_EQ(Status(page), 200) << page.substr(0, 400) << server_->Err();
  EXPECT_THAT(page, HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
  std::string body = Body(page);
  size_t win = body.find(">quorvane-windows-amd64.exe<"), mac = body.find(">quorvane-darwin-arm64<"),
         lin = body.find(">quorvane-linux-amd64<"), srv = body.find(">quorvane-server-linux-amd64<");
  ASSERT_NE(win, std::string::npos) << body;
  EXPECT_LT(win, mac);
  EXPECT_LT(mac, lin);
  EXPECT_LT(lin, srv);
  EXPECT_THAT(body, Not(HasSubstr("manifest.json")));
  EXPECT_THAT(body, HasSubstr("This server uses plain HTTP: read the script before you run it."));
  EXPECT_THAT(body, HasSubstr("curl -fsSLo install.sh " + dashboard_ + "/install.sh"));

  const std::string build = "build of quorvane-linux-amd64\n";
  std::string whole = Fetch("/downloads/quorvane-linux-amd64");
  ASSERT_EQ(Status(whole), 200) << whole;
  EXPECT_EQ(Body(whole), build);
  EXPECT_THAT(whole, HasSubstr("\r\nContent-Disposition: attachment; filename=\"quorvane-linux-amd64\"\r\n"));
  EXPECT_THAT(whole, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(whole, m, std::regex("\r\nLast-Modified: ([^\r]+)\r\n")));
  const std::string modified = m[1];

  std::string part = Fetch("/downloads/quorvane-linux-amd64", "-H 'Range: bytes=9-16'");
  EXPECT_EQ(Status(part), 206);
  EXPECT_EQ(Body(part), build.substr(9, 8));
  EXPECT_THAT(part, HasSubstr("\r\nContent-Range: bytes 9-16/" + std::to_string(build.size()) + "\r\n"));
  EXPECT_EQ(Status(Fetch("/downloads/quorvane-linux-amd64",
                         "-H 'If-Modified-Since: " + modified + "'")),
            304);
  EXPECT_EQ(Status(Fetch("/downloads/quorvane-linux-amd64",
                         "-H 'If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT'")),
            412);
  std::string sums = Fetch("/downloads/SHA256SUMS");
  EXPECT_EQ(Status(sums), 200);
  EXPECT_THAT(sums, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  for (const char* path : {"/downloads/manifest.json", "/downloads/quorvane-linux%5Camd64",
                           "/downloads/quorvane-linux-dangling"}) {
    std::string resp = Fetch(path);
    EXPECT_EQ(Status(resp), 404) << path;
    EXPECT_THAT(resp, HasSubstr("Page not found")) << path;
    EXPECT_THAT(resp, HasSubstr("\r\nX-Frame-Options: DENY\r\n")) << path;
  }
}

// install.sh of the binary, run under sh against fake builds; the binary's
// agent URL is not the client's default, so the add-server step is on.
TEST_F(DownloadsBinaryTest, InstallScript) {
  std::string sh = Fetch("/install.sh");
  ASSERT_EQ(Status(sh), 200) << sh.substr(0, 300) << server_->Err();
  EXPECT_THAT(Body(sh), HasSubstr("QUORVANE_DASHBOARD=\"" + dashboard_ + "\"\n"));
  const std::string agent = "ws://localhost:" + std::to_string(port_) + "/_quorvane/tunnel";
  qv::installtest::runTable(qv::installtest::standardCases(dashboard_), dashboard_ + "/install.sh",
                            dist_, dir_ / "work", true, dashboard_, agent);
  std::string ps = Fetch("/install.ps1");
  EXPECT_EQ(Status(ps), 200);
  EXPECT_THAT(Body(ps), HasSubstr("$Dashboard = '" + dashboard_ + "'"));
}

// The page with builds in headless chromium (browser/downloads.js): the page
// checks of the website's browser tests, axe-core included, the tabs and the
// copy button of a digest.
TEST_F(DownloadsBinaryTest, InTheBrowser) {
  const std::string chromium = "/usr/bin/chromium";
  const std::string node_path = "/opt/qv-node/node_modules";
  if (!fs::exists(chromium) || Shell("command -v node").empty() ||
      !fs::exists(node_path + "/playwright-core") || !fs::exists(node_path + "/axe-core")) {
    GTEST_SKIP() << "chromium, node, playwright-core or axe-core missing (scripts/install-deps.sh)";
  }
  for (const char* name : {"quorvane-linux-amd64", "quorvane-darwin-arm64",
                           "quorvane-windows-amd64.exe", "quorvane-server-linux-amd64"}) {
    std::ofstream(dist_ / name) << "build of " << name << "\n";
  }
  const std::string digest = std::string(32, 'a') + std::string(32, 'f');
  std::ofstream(dist_ / "SHA256SUMS") << digest << "  quorvane-linux-amd64\n";
  fs::create_directories(dir_ / "shots");
  std::string settings = "{\"base\":\"" + dashboard_ + "\",\"chromium\":\"" + chromium +
                         "\",\"shots\":\"" + (dir_ / "shots").string() + "\",\"digest\":\"" +
                         digest + "\"}";
  std::string out = Shell("NODE_PATH=" + node_path + " node " + QV_BROWSER_DIR +
                          "/downloads.js '" + settings + "' 2>&1; echo \"exit=$?\"");
  EXPECT_THAT(out, HasSubstr("exit=0")) << out << "\nserver log:\n" << server_->Err();
  EXPECT_THAT(out, HasSubstr("ok   downloads page with builds\n")) << out;
  EXPECT_THAT(out, HasSubstr("\n1 passed, 0 failed")) << out;
}

}  // namespace
