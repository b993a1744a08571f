// The real binary with the test agent and a local service that reads
// uploads for ever and never answers them: uploads that visitors abandon,
// stall or frame badly must not pin the visitor's socket, the tunnel's
// connection slots or the service's connections.
#include <gtest/gtest.h>

#include "internal/platform/http/test_util_test.h"
#include "tests/e2e/tunnel_binary_util.h"

namespace {

using namespace qv::cmd::testing;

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

// Raw connections to the server's HTTP port.
using qv::platform::http::testing::Dial;
using qv::platform::http::testing::SendAll;

class AbandonedUploadE2E : public TunnelBinaryE2E {
 protected:
  // The server, the service and an agent whose account is on the plan
  // `plan` (a seeded plan's slug).
  void Up(const std::string& plan) { TunnelBinaryE2E::Up(plan, kBodyEater); }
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
