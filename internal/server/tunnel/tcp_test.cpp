// TCP tunnel helpers: public URLs and listen addresses with IPv6 hosts, and
// the accept loop's back-off. The listeners and forwarding themselves are
// exercised end to end with nc in tests/e2e.
#include <gtest/gtest.h>

#include "internal/server/tunnel/tcp.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TCPURLTest, IPv6HostsAreBracketed) {
  EXPECT_EQ(tcpURL("tcp.example.com", 20001), "tcp://tcp.example.com:20001");
  EXPECT_EQ(tcpURL("2001:db8::1", 20001), "tcp://[2001:db8::1]:20001");
}

TEST(TCPAcceptBackoffTest, DoublesFromFiveMillisecondsUpToOneSecond) {
  std::vector<std::chrono::nanoseconds> want = {5ms,  10ms, 20ms,  40ms, 80ms, 160ms,
                                                320ms, 640ms, 1s, 1s};
  std::chrono::nanoseconds d{};
  for (auto w : want) {
    d = tcpAcceptBackoff(d);
    EXPECT_EQ(d, w);
  }
  // A successful accept resets the wait to zero, so the next failure
  // starts again at 5 ms.
  EXPECT_EQ(tcpAcceptBackoff(std::chrono::nanoseconds::zero()), 5ms);
}

}  // namespace
}  // namespace qv::tunnel
