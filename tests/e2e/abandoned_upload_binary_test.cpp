// The real binary with the test agent and a local service that reads
// uploads for ever and never answers them: uploads that visitors abandon,
// stall or frame badly must not pin the visitor's socket, the tunnel's
// connection slots or the service's connections.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/store/store.h"
#include "tests/e2e/admin_seed.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
namespace store = qv::store;

// Answers GET with "ok"; reads any other request's body until its end of
// stream and never answers it.
constexpr const char* kBodyEater = R"PY(
import socket, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1024)
print(srv.getsockname()[1], flush=True)
def serve(c):
    with c:
        data = b""
        while b"\r\n\r\n" not in data:
            b = c.recv(65536)
            if not b:
                return
            data += b
        if data.startswith(b"GET "):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
            return
        while c.recv(65536):
            pass
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// TCP sockets on loopback whose local port is `port`, in the kernel's
// state `st` (hex, as /proc/net/tcp writes it: "01" established, "08"
// close-wait), or in any state but listening and time-wait when st is
// empty.
int SocketsOn(int port, const std::string& st) {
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

// Raw connections to the server's HTTP port.
using qv::platform::http::testing::Dial;
using qv::platform::http::testing::SendAll;

class AbandonedUploadE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    return std::make_unique<Child>(args, dir_);
  }
  // The server, the service and an agent whose account is on the plan
  // `plan` (a seeded plan's slug); fills port_, backend_ and host_.
  void Up(const std::string& plan) {
    dir_ = FreshTestDir("upload-");
    std::string config = (dir_ / "server.yml").string();
    std::ofstream(config) << "base_domain: localhost\n"
                             "listen:\n  http: 127.0.0.1:0\n"
                             "data_dir: " << (dir_ / "data").string() << "\n";
    std::ofstream(dir_ / "eater.py") << kBodyEater;
    auto migrate = Start({QV_SERVER_BIN, "migrate", "--config", config});
    ASSERT_EQ(migrate->Wait(std::chrono::seconds(60)), 0) << migrate->Err();
    const std::string token = "qvn_e2eUploadTokenAbcdefghijklmnopqrstuvwxyz0123";
    {
      auto st = store::Open((dir_ / "data" / "quorvane.db").string());
      ASSERT_TRUE(st.ok());
      qv::Context ctx;
      store::User u;
      u.Email = "uploads@example.com";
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
    eater_ = Start({"/usr/bin/python3", (dir_ / "eater.py").string()});
    ASSERT_TRUE(eater_->WaitOut("\n", std::chrono::seconds(30)));
    backend_ = std::atoi(eater_->Out().c_str());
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
  // n uploads that announce a megabyte, send ten bytes and go away.
  void Abandon(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Dial(port_);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: " + host_ +
                                  "\r\nContent-Length: 1000000\r\n\r\n0123456789"));
      ::close(fd);
    }
  }
  // A plain GET through the tunnel: the status and the time it took.
  std::string Get(Clock::duration* took) {
    auto start = Clock::now();
    std::string code =
        Curl("http://" + host_ + ":" + std::to_string(port_) + "/",
             "--resolve " + host_ + ":" + std::to_string(port_) + ":127.0.0.1");
    *took = Clock::now() - start;
    return code;
  }

  fs::path dir_;
  std::unique_ptr<Child> server_, eater_, agent_;
  int port_ = 0, backend_ = 0;
  std::string host_;
};

TEST_F(AbandonedUploadE2E, ThreeHundredAbandonedUploadsLeaveNothingOpen) {
  ASSERT_NO_FATAL_FAILURE(Up("business"));
  Abandon(300);
  // The tunnel answers meanwhile.
  Clock::duration took{};
  EXPECT_EQ(Get(&took), "200");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  int close_wait = SocketsOn(port_, "08");
  int backend = SocketsOn(backend_, "");
  std::printf("after 300 abandoned uploads and 5 s: %d server sockets in CLOSE-WAIT, %d backend "
              "connections\n",
              close_wait, backend);
  EXPECT_EQ(close_wait, 0);
  EXPECT_EQ(backend, 0);
  StopServer(*server_);
}

TEST_F(AbandonedUploadE2E, TwentyAbandonedUploadsDoNotTakeAFreeTunnelOffline) {
  // The Free plan allows 20 connections to the agent at once.
  ASSERT_NO_FATAL_FAILURE(Up("free"));
  Abandon(20);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Clock::duration took{};
  EXPECT_EQ(Get(&took), "200");
  EXPECT_LT(took, std::chrono::seconds(2));
  StopServer(*server_);
}

TEST_F(AbandonedUploadE2E, AStalledBodyEndsAtTheBodyTimeout) {
  ASSERT_NO_FATAL_FAILURE(Up("business"));
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: " + host_ +
                              "\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto start = Clock::now();
  ASSERT_TRUE(Eventually([&] { return SocketsOn(backend_, "01") > 0; }, std::chrono::seconds(10)));
  // The server's body time-out (no kilobyte of the body for 60 s).
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 100000) > 0) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
  EXPECT_GT(took, std::chrono::seconds(55));
  EXPECT_LT(took, std::chrono::seconds(75));
  EXPECT_TRUE(Eventually([&] { return SocketsOn(backend_, "") == 0; }, std::chrono::seconds(5)));
  StopServer(*server_);
}

}  // namespace
