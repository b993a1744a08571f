// The real binary serving one HTTP tunnel: a server on a fresh data
// directory, an account with an authtoken seeded through the store, a local
// service run from a Python script, and the test agent forwarding the
// tunnel to it; plus a count of the service's connections from the kernel's
// socket table.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/store/store.h"
#include "tests/e2e/admin_seed.h"
#include "tests/e2e/binary_test_util.h"

namespace qv::cmd::testing {

// TCP sockets on loopback whose local port is `port`, in the kernel's
// state `st` (hex, as /proc/net/tcp writes it: "01" established, "08"
// close-wait), or in any state but listening and time-wait when st is
// empty.
inline int SocketsOn(int port, const std::string& st) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    if (st.empty() ? (state != "0A" && state != "06") : state == st) n++;
  }
  return n;
}

// The same, read until two reads 50 ms apart agree: the kernel's table is
// not read in one piece, and a read while sockets close can miss some.
inline int SettledSocketsOn(int port, const std::string& st) {
  int last = SocketsOn(port, st);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = SocketsOn(port, st);
    if (now == last) return now;
    last = now;
  }
  return last;
}

class TunnelBinaryE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    return std::make_unique<Child>(args, dir_);
  }
  // The server, the service (`service`, a Python script that prints its
  // port on its first line, run with `service_args`) and an agent whose
  // account is on the plan `plan` (a seeded plan's slug); fills port_,
  // backend_ and host_.
  void Up(const std::string& plan, const std::string& service,
          const std::vector<std::string>& service_args = {}) {
    dir_ = FreshTestDir("tunnel-");
    std::string config = (dir_ / "server.yml").string();
    std::ofstream(config) << "base_domain: localhost\n"
                             "listen:\n  http: 127.0.0.1:0\n"
                             "data_dir: "
                          << (dir_ / "data").string() << "\n";
    std::ofstream(dir_ / "service.py") << service;
    auto migrate = Start({QV_SERVER_BIN, "migrate", "--config", config});
    ASSERT_EQ(migrate->Wait(std::chrono::seconds(60)), 0) << migrate->Err();
    const std::string token = "qvn_e2eTunnelTokenAbcdefghijklmnopqrstuvwxyz0123";
    {
      auto st = store::Open((dir_ / "data" / "quorvane.db").string());
      ASSERT_TRUE(st.ok());
      qv::Context ctx;
      store::User u;
      u.Email = "tunnel@example.com";
      u.PasswordHash = "x";
      u.Status = "active";
      auto plans = (*st)->ListPlans(ctx);
      ASSERT_TRUE(plans.ok());
      for (const auto& p : *plans) {
        if (p.Slug == plan) u.PlanID = p.ID;
      }
      ASSERT_NE(u.PlanID, 0);
      ASSERT_FALSE((*st)->CreateUser(ctx, u));
      SeedAuthtoken(**st, u.ID, token);
      ASSERT_FALSE((*st)->Close());
    }
    server_ = Start({QV_SERVER_BIN, "run", "--config", config});
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
        << server_->Err();
    std::smatch m;
    std::string banner = server_->Out();
    ASSERT_TRUE(
        std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")));
    port_ = std::atoi(m[1].str().c_str());
    std::vector<std::string> cmd = {"/usr/bin/python3", (dir_ / "service.py").string()};
    cmd.insert(cmd.end(), service_args.begin(), service_args.end());
    service_ = Start(cmd);
    ASSERT_TRUE(service_->WaitOut("\n", std::chrono::seconds(30)));
    backend_ = std::atoi(service_->Out().c_str());
    ASSERT_GT(backend_, 0);
    agent_ = Start({QV_TESTAGENT_BIN, "--url",
                    "ws://127.0.0.1:" + std::to_string(port_) + "/_quorvane/tunnel", "--token",
                    token, "--http", "127.0.0.1:" + std::to_string(backend_)});
    ASSERT_TRUE(agent_->WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(60)))
        << agent_->Out() << agent_->Err() << server_->Err();
    std::string lines = agent_->Out();
    ASSERT_TRUE(
        std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")));
    host_ = m[1];
  }

  fs::path dir_;
  std::unique_ptr<Child> server_, service_, agent_;
  int port_ = 0, backend_ = 0;
  std::string host_;
};

}  // namespace qv::cmd::testing
