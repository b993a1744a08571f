// The administrator's journey in a real browser: the real binary with a
// signed-in administrator, a user whose test agent holds a live tunnel and
// 500 quarantined usage rows put in through the store, driven by Debian's
// chromium through playwright-core (admin_journey.js). Skipped when chromium,
// node or the npm packages are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <regex>

#include "tests/e2e/admin_seed.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace store = qv::store;

// Answers the first listed directory that holds both packages, or an empty string, which the test
// takes as a reason to skip. The same value later becomes NODE_PATH for the journey script.
std::string NodeModules() {
  for (const char* d : {"/opt/qv-node/node_modules"}) {
    if (fs::exists(fs::path(d) / "playwright-core") && fs::exists(fs::path(d) / "axe-core")) {
      return d;
    }
  }
  return "";
}

TEST(AdminBrowserTest, AdministratorsJourney) {
  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium) || Shell("command -v node").empty() || NodeModules().empty()) {
    GTEST_SKIP() << "chromium, node, playwright-core or axe-core missing "
                    "(scripts/install-deps.sh installs them)";
  }
  // The config, the database, the screenshots and the helper script all sit in this directory. The
  // last step removes it only when nothing failed, so a failed run leaves its files to look at.
  fs::path dir = FreshTestDir("admin-browser-");
  std::string config = (dir / "server.yml").string();
  // HTTP port 0 lets the kernel pick a free port, so the real one has to be read from the banner
  // further down. The staff key here must equal the staffKey in the facts for the script.
  std::ofstream(config) << "base_domain: localhost\n"
                           "listen:\n  http: 127.0.0.1:0\n"
                           "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 45200-45299\n"
                           "integration:\n  api_key: integration-key-0123456789abcdef0123456789\n"
                           "  staff_api_key: staff-key-0123456789abcdef0123456789abcdef\n"
                           "data_dir: " << (dir / "data").string() << "\n";
  std::ofstream(dir / "local.py") << kLocalServers;
  {
    // The block waits for the migration to end, because create-admin and the seeding below work on
    // the database it prepares.
    Child migrate({QV_SERVER_BIN, "migrate", "--config", config}, dir);
    ASSERT_EQ(migrate.Wait(std::chrono::seconds(60)), 0) << migrate.Err();
  }
  // The administrator, made the way operators make one.
  ::setenv("QUORVANE_ADMIN_PASSWORD", "admin-journey-password", 1);
  {
    // The password comes from the variable set just above and must equal adminPassword in the
    // facts. It is unset right afterwards so that the children started later do not inherit it.
    Child ca({QV_SERVER_BIN, "create-admin", "--config", config, "--email", "admin@example.com"},
             dir);
    ASSERT_EQ(ca.Wait(std::chrono::seconds(60)), 0) << ca.Err();
  }
  ::unsetenv("QUORVANE_ADMIN_PASSWORD");
  const std::string token = "qvn_browserJourneyTokenAbcdefghijklmnopqrstuvwx";
  std::string facts;
  {
    // The store is open only inside this block and closed before the server starts, so the server
    // begins with all the seeded rows in place.
    auto st = store::Open((dir / "data" / "quorvane.db").string());
    ASSERT_TRUE(st.ok());
    qv::Context ctx;
    auto plans = (*st)->ListPlans(ctx);
    ASSERT_TRUE(plans.ok());
    // Zero stands for a plan not found; without a plan whose slug is "pro" the assertion below
    // ends the test.
    int64_t pro = 0, def = 0;
    std::string def_name;
    for (const auto& p : *plans) {
      if (p.Slug == "pro") pro = p.ID;
      if (p.IsDefault) {
        def = p.ID;
        def_name = p.Name;
      }
    }
    ASSERT_NE(pro, 0);
    auto admin = (*st)->GetUserByEmail(ctx, "admin@example.com");
    ASSERT_TRUE(admin.ok());
    int64_t admin_id = admin->ID;
    store::User u;
    // The empty cookie makes SeedAccount write no login session: this user acts only through the
    // agent, which presents the token seeded next.
    u.ID = SeedAccount(**st, "agent-user@example.com", false, "active", pro, "", "");
    u.Email = "agent-user@example.com";
    SeedAuthtoken(**st, u.ID, token, "laptop", 12);
    std::string day = store::Day(std::chrono::system_clock::now());
    // Traffic for today: 3 << 20 is 3145728 bytes (3 MiB) and 5 << 20 is 5 MiB.
    ASSERT_FALSE((*st)->AddUsage(ctx, u.ID, day, 3 << 20, 5 << 20, 42));
    store::ReservedDomain rd;
    rd.UserID = u.ID;
    rd.Kind = "subdomain";
    rd.Hostname = "myapp.localhost";
    ASSERT_FALSE((*st)->CreateReservedDomain(ctx, rd));
    store::ReservedPort rp;
    rp.UserID = u.ID;
    // Has to lie within the port_range of the config, 45200-45299.
    rp.Port = 45250;
    ASSERT_FALSE((*st)->CreateReservedPort(ctx, rp));
    auto q = SeedQuarantine(**st, u.ID);
    ASSERT_EQ(q.size(), 4u);
    std::string qids = fmt::format("{},{},{},{}", q[0], q[1], q[2], q[3]);
    fs::create_directories(dir / "shots");
    // Doubled braces are fmt's way to write one literal brace. The result is JSON that goes into
    // single quotes on a shell command line with no escaping, so no value may hold a quote of
    // either kind or a backslash.
    facts = fmt::format(
        R"({{"adminPassword":"admin-journey-password","userID":{},"userEmail":"{}","adminID":{},"adminEmail":"{}",)"
        R"("proID":{},"defaultID":{},"defaultName":"{}","quarantine":[{}],)"
        R"("staffKey":"staff-key-0123456789abcdef0123456789abcdef","outDir":"{}"}})",
        u.ID, u.Email, admin_id, "admin@example.com", pro, def, def_name, qids,
        (dir / "shots").string());
    ASSERT_FALSE((*st)->Close());
  }

  Child server({QV_SERVER_BIN, "run", "--config", config}, dir);
  ASSERT_TRUE(server.WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << server.Err();
  std::smatch m;
  // The match results point into this string, so it needs a name and must outlive m; a temporary
  // would leave m[1] dangling.
  std::string banner = server.Out();
  ASSERT_TRUE(
      std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")));
  std::string port = m[1];
  Child web({"/usr/bin/python3", (dir / "local.py").string(), "http"}, dir);
  // Waiting for the newline keeps atoi from reading a port number that is only half printed.
  ASSERT_TRUE(web.WaitOut("\n", std::chrono::seconds(30)));
  int web_port = std::atoi(web.Out().c_str());
  Child agent({QV_TESTAGENT_BIN, "--url", "ws://127.0.0.1:" + port + "/_quorvane/tunnel",
               "--token", token, "--http", "127.0.0.1:" + std::to_string(web_port)},
              dir);
  // The browser must find a live tunnel to close, so the journey starts only after the agent has
  // reported one.
  ASSERT_TRUE(agent.WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(60)))
      << agent.Out() << agent.Err() << server.Err();

  // Shell hands back output, not a status, so node's exit code is echoed into the text as "exit=0"
  // and checked there. Standard error is merged in, so a FAIL printed on either stream is seen.
  std::string cmd = "NODE_PATH=" + NodeModules() + " node " + QV_ADMIN_JOURNEY + " " +
                    "'http://dashboard.localhost:" + port + "' " + chromium + " '" + facts +
                    "' 2>&1; echo \"exit=$?\"";
  std::string out = Shell(cmd);
  std::cout << out;
  EXPECT_THAT(out, HasSubstr("exit=0")) << server.Err();
  EXPECT_THAT(out, Not(HasSubstr("FAIL")));
  // The agent heard why its tunnel went, and its session ended at the suspension.
  EXPECT_TRUE(agent.WaitOut("closed by an administrator", std::chrono::seconds(10)))
      << agent.Out();
  EXPECT_TRUE(agent.WaitOut("\"closed_by_server\":true", std::chrono::seconds(20)))
      << agent.Out();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Err();
  // QV_WEB_SHOTS names a directory that keeps the screenshots for a look.
  if (const char* keep = std::getenv("QV_WEB_SHOTS")) {
    // The error_code overloads do not throw, so failing to keep the screenshots does not fail the
    // test. The copy has to come before the directory is removed.
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy(dir / "shots", keep,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  }
  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
