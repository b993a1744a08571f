// The real binary with the test agent: an account and an authtoken, an HTTP
// tunnel to a local server, public traffic through it, and the agent told
// "server_shutdown" when the server stops on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/e2e/admin_seed.h"
#include "tests/e2e/binary_test_util.h"
#include "internal/platform/format/format.h"
#include "internal/server/store/store.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
namespace store = qv::store;

// Runs the migration, the server, a Python web service and the test agent as child processes, in
// that order because each step needs what the one before left behind: the database, the server's
// port, the service's port. The children are locals of the test body, so they are gone before
// TearDown removes dir_.
class TunnelsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    dir_ = FreshTestDir("tunnels-");
    config_ = (dir_ / "server.yml").string();
    // Port 0 lets the kernel choose a free HTTP port, so the test has to read the real one from
    // the server's banner.
    std::ofstream(config_) << "base_domain: localhost\n"
                              "listen:\n  http: 127.0.0.1:0\n"
                              "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 42100-42999\n"
                              "data_dir: " << (dir_ / "data").string() << "\n";
    std::ofstream(dir_ / "local.py") << kLocalServers;
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    return std::make_unique<Child>(args, dir_);
  }
  // Gives 0 when no line arrives within 30 s, which callers must check; atoi stops at the newline,
  // so "43817\n" yields 43817.
  int PortOf(Child& c) {
    if (!c.WaitOut("\n", std::chrono::seconds(30))) return 0;
    return std::atoi(c.Out().c_str());
  }
  fs::path dir_;
  std::string config_;
};

TEST_F(TunnelsTest, AgentTunnelsCarryPublicTrafficAndHearTheShutdown) {
  // The account and its authtoken, in the database before the server runs.
  auto migrate = Start({QV_SERVER_BIN, "migrate", "--config", config_});
  ASSERT_EQ(migrate->Wait(std::chrono::seconds(60)), 0) << migrate->Err();
  const std::string token = "qvn_e2eTokenAbcdefghijklmnopqrstuvwxyz0123456789";
  {
    // Opened after migrate has exited and closed before `run` starts, so the test and the server
    // never hold the database at the same time.
    auto st = store::Open((dir_ / "data" / "quorvane.db").string());
    ASSERT_TRUE(st.ok());
    qv::Context ctx;
    store::User u;
    u.Email = "agent-user@example.com";
    u.PasswordHash = "x";
    u.Status = "active";
    // A plan that allows TCP tunnels.
    auto plans = (*st)->ListPlans(ctx);
    ASSERT_TRUE(plans.ok());
    for (const auto& p : *plans) {
      // A plan with 0 TCP tunnels and 5 tunnels is passed over, one with 1 and 2 is taken; if none
      // fits, PlanID stays 0 and the assertion below fails.
      if (p.MaxTCPTunnels > 0 && p.MaxTunnels >= 2) {
        u.PlanID = p.ID;
        break;
      }
    }
    ASSERT_NE(u.PlanID, 0);
    ASSERT_FALSE((*st)->CreateUser(ctx, u));
    SeedAuthtoken(**st, u.ID, token);
    ASSERT_FALSE((*st)->Close());
  }

  auto server = Start({QV_SERVER_BIN, "run", "--config", config_});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << server->Err();
  std::smatch m;
  std::string banner = server->Out();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")));
  // Copied out now because m only points into banner and is reused for the hostname search.
  std::string port = m[1];

  auto web = Start({"/usr/bin/python3", (dir_ / "local.py").string(), "http"});
  int web_port = PortOf(*web);
  ASSERT_GT(web_port, 0);

  auto agent = Start({QV_TESTAGENT_BIN, "--url", "ws://127.0.0.1:" + port + "/_quorvane/tunnel",
                      "--token", token, "--http", "127.0.0.1:" + std::to_string(web_port)});
  ASSERT_TRUE(agent->WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(60)))
      << agent->Out() << agent->Err() << server->Err();
  std::string lines = agent->Out();
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")))
      << lines;
  std::string host = m[1];

  // --resolve sends the tunnel's hostname to loopback without DNS, while the request still carries
  // that name as its Host.
  std::string page = Shell("curl -s --max-time 20 --resolve " + host + ":" + port +
                           ":127.0.0.1 http://" + host + ":" + port + "/");
  EXPECT_EQ(page, "hello from the local service\n");

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  // Stricter than the 60 s wait: a stop taking 20 s still reports its exit code but fails here.
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_THAT(server->Err(), HasSubstr("msg=\"quorvane-server stopped\""));
  EXPECT_TRUE(agent->WaitOut("server_shutdown", std::chrono::seconds(30))) << agent->Out();
}

}  // namespace
