// The real binary's pool of connections to an agent under many visitors at
// once: after a burst the tunnel keeps at most 64 of them idle for the host,
// whichever of the server's loops the visitors' requests ran on, and the
// agent's connections to its service follow.
#include <gtest/gtest.h>

#include "internal/platform/http/test_util_test.h"
#include "tests/e2e/tunnel_binary_util.h"

namespace {

using namespace qv::cmd::testing;
using qv::platform::http::testing::Dial;
using qv::platform::http::testing::ReadFor;
using qv::platform::http::testing::SendAll;

// Holds each request until the whole burst it belongs to (argv[1] requests)
// has arrived, so that every request of a burst has a connection of its
// own, then answers each with "ok" and keeps the connection.
constexpr const char* kBurstService = R"PY(
import socket, sys, threading
burst = int(sys.argv[1])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1024)
print(srv.getsockname()[1], flush=True)
cv = threading.Condition()
arrived = 0
def serve(c):
    global arrived
    with c:
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                b = c.recv(65536)
                if not b:
                    return
                data += b
            data = data.split(b"\r\n\r\n", 1)[1]
            with cv:
                arrived += 1
                goal = (arrived + burst - 1) // burst * burst
                cv.notify_all()
                cv.wait_for(lambda: arrived >= goal, timeout=30)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

constexpr int kIdleLimit = 64;  // idle connections per host
constexpr int kBurst = 150;

class TunnelPoolE2E : public TunnelBinaryE2E {
 protected:
  // kBurst visitors at once, each on a connection of its own (which the
  // server spreads over its loops); every one must get its "ok".
  void Burst() {
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
      int fd = Dial(port_);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, "GET /burst HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
    }
    int ok = 0;
    for (int fd : fds) {
      auto r = ReadFor(fd, std::chrono::seconds(30), "\r\n\r\nok");
      if (r.data.starts_with("HTTP/1.1 200 ") && r.data.ends_with("\r\n\r\nok")) ok++;
      ::close(fd);
    }
    EXPECT_EQ(ok, kBurst);
  }
};

TEST_F(TunnelPoolE2E, ABurstLeavesAtMostTheIdleLimitForTheHostAcrossLoops) {
  ASSERT_NO_FATAL_FAILURE(Up("business", kBurstService, {std::to_string(kBurst)}));
  for (const char* round : {"first burst: every connection dialled", "second burst"}) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Burst());
    // The surplus streams are closed and the agent closes their service
    // connections; the idle ones stay (90 s idle time-out).
    EXPECT_TRUE(Eventually([&] { return SettledSocketsOn(backend_, "01") == kIdleLimit; },
                           std::chrono::seconds(10)))
        << SettledSocketsOn(backend_, "01") << " service connections open";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(SettledSocketsOn(backend_, "01"), kIdleLimit);
  }
  StopServer(*server_);
}

}  // namespace
