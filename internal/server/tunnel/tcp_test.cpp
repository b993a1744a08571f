// TCP tunnel helpers: public URLs and listen addresses with IPv6 hosts, and
// the accept loop's back-off. The listeners and forwarding themselves are
// exercised end to end with nc in tests/e2e.
#include "internal/server/tunnel/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "internal/platform/tasks/runtime.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TCPURLTest, IPv6HostsAreBracketed) {
  EXPECT_EQ(tcpURL("tcp.example.com", 20001), "tcp://tcp.example.com:20001");
  EXPECT_EQ(tcpURL("2001:db8::1", 20001), "tcp://[2001:db8::1]:20001");
}

TEST(TCPAcceptBackoffTest, DoublesFromFiveMillisecondsUpToOneSecond) {
  std::vector<std::chrono::nanoseconds> want = {5ms,   10ms,  20ms,  40ms, 80ms,
                                                160ms, 320ms, 640ms, 1s,   1s};
  std::chrono::nanoseconds d{};
  for (auto w : want) {
    d = tcpAcceptBackoff(d);
    EXPECT_EQ(d, w);
  }
  // A successful accept resets the wait to zero, so the next failure
  // starts again at 5 ms.
  EXPECT_EQ(tcpAcceptBackoff(std::chrono::nanoseconds::zero()), 5ms);
}

// A visitor is served on a loop other than its session's whenever there is
// one, the others in turn; with one loop (or none of a runtime) on the
// session's own.
TEST(TCPVisitorLoopTest, NeverTheSessionsLoopWhileThereAreOthers) {
  for (int asked : {1, 2, 4}) {
    Runtime rt(asked);
    const int loops = rt.LoopCount();  // QV_RUNTIME_LOOPS may have its say
    SCOPED_TRACE(loops);
    for (int session = 0; session < loops; ++session) {
      boost::asio::any_io_executor session_ex = rt.LoopExecutor(session);
      std::set<int> used;
      for (int i = 0; i < 3 * loops; ++i) {
        int index = -1;
        EXPECT_EQ(Runtime::Of(tcpVisitorLoop(session_ex), &index), &rt);
        used.insert(index);
      }
      if (loops == 1) {
        EXPECT_EQ(used, std::set<int>{0});
      } else {
        EXPECT_EQ(used.count(session), 0u);
        EXPECT_EQ(used.size(), static_cast<std::size_t>(loops - 1));
      }
    }
  }
  boost::asio::io_context plain;
  boost::asio::any_io_executor ex = plain.get_executor();
  EXPECT_TRUE(tcpVisitorLoop(ex) == ex);
}

}  // namespace
}  // namespace qv::tunnel
