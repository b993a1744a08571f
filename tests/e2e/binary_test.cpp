// The real binary: `run` from a YAML file on a free port, the data-directory
// lock against a second run, set-plan against a running server, and the
// orderly stop on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("bin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = (dir_ / "server.yml").string();
    std::ofstream(config_)
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:0\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "smtp:\n  host: 127.0.0.1\n  port: 2525\n  from: ops@example.com\n"
           "  password: smtp-secret-value-1234\n"
           "cluster:\n  secrets_key: " << std::string(64, 'a') << "\n"
           "integration:\n  api_key: integration-key-abcdefghijklmnopqrstuvwxyz012345\n";
  }
  std::unique_ptr<Child> Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{QV_SERVER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  static std::string ListeningAddr(const std::string& banner) {
    std::smatch m;
    if (!std::regex_search(banner, m, std::regex("  Listening +http (127\\.0\\.0\\.1:[0-9]+)\n"))) return "";
    return m[1];
  }
  fs::path dir_;
  std::string config_;
};

TEST_F(BinaryTest, RunsRefusesASecondRunAndStopsOnSIGTERM) {
  auto server = Run({"run", "--config", config_});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::string banner = server->Out();
  std::string addr = ListeningAddr(banner);
  ASSERT_FALSE(addr.empty()) << banner;
  EXPECT_THAT(banner, HasSubstr("\nQuorvane Tunnels server 0.2.1\n\n  Dashboard  "));
  EXPECT_THAT(banner, HasSubstr("  Secrets key      cluster.secrets_key (key id k1)\n"));
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3 + 15 + 2) << banner;
  EXPECT_EQ(Curl("http://" + addr + "/"), "404");

  // A second run on the directory fails at the lock.
  auto second = Run({"run", "--config", config_});
  EXPECT_EQ(second->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second->Err(), HasSubstr("quorvane-server: Another quorvane-server is using " +
                                       (dir_ / "data").string() + ".\n"));

  // set-plan refuses while the server runs, and writes with --force.
  auto refused = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro"});
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("a quorvane-server is running on this data directory"));
  auto forced = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro", "--force"});
  EXPECT_EQ(forced->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(forced->Err(), HasSubstr("no account with email x@example.com"))
      << "--force goes past the running-server check to the database";

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
  std::string log = server->Err();
  EXPECT_THAT(log, HasSubstr("msg=\"shutting down\" timeout=15s"));
  EXPECT_THAT(log, HasSubstr("msg=\"quorvane-server stopped\""));
  EXPECT_THAT(log, HasSubstr("msg=\"configuration loaded\""));
  for (std::string secret : {std::string("smtp-secret-value-1234"), std::string(64, 'a'),
                             std::string("integration-key-abcdefghijklmnopqrstuvwxyz012345")}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
  }

  // The directory is free again.
  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0);
}

TEST_F(BinaryTest, NodeModeNeverBuildsTheControlServer) {
  std::ofstream(config_) << "mode: ' NODE '\n"
                            "data_dir: " << (dir_ / "data").string() << "\n"
                            "node:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n"
                            "  control_url: https://control.example.com\n"
                            "  control_key: ed25519:" << std::string(43, 'A') << "\n";
  auto node = Run({"run", "--config", config_});
  EXPECT_EQ(node->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(node->Err(), HasSubstr("quorvane-server: "));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvane.db"));
  EXPECT_EQ(node->Out(), "");
}

}  // namespace
