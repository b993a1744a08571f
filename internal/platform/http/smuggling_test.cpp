// Request smuggling and malformed input: every ambiguous or broken request
// is answered with an error status and the connection is closed, and none
// of them reaches the handler as a request it could act on.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/platform/http/server.h"
#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::StatusOf;
using testing::TestServer;

struct Case {
  const char* name;
  std::string request;
  int status;
  bool reaches_handler = false;  // the head is fine; the body's framing is not
};

class SmugglingTest : public ::testing::TestWithParam<Case> {};

TEST_P(SmugglingTest, RefusedAndClosed) {
  const Case& c = GetParam();
  std::atomic<int> served{0};
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                 ++served;
                 auto body = co_await ReadAll(*r.body, 1 << 20);
                 if (!body.ok()) co_return;  // the server answers a broken body itself
                 (void)w.Write("served:" + *body);
               }),
               ServerOptions{.max_header_bytes = 4096});
  auto r = testing::Exchange(s.port(), c.request);
  EXPECT_EQ(StatusOf(r.data), c.status) << c.name << ": " << r.data;
  EXPECT_TRUE(r.closed) << c.name;
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos) << c.name;
  EXPECT_EQ(r.data.find("served:"), std::string::npos) << c.name << ": " << r.data;
  if (!c.reaches_handler) {
    EXPECT_EQ(served.load(), 0) << c.name;
  }
  // Only one answer: whatever followed the bad request was not run.
  EXPECT_EQ(r.data.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << r.data;
}

const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SmugglingTest,
    ::testing::Values(
        Case{"CLThenTE",
             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n" +
                 kNext,
             400},
        Case{"TEThenCL",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
             "4\r\n\r\n0\r\n\r\n" +
                 kNext,
             400},
        Case{"TEGzipThenCL",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: "
             "4\r\n\r\nabcd" +
                 kNext,
             400},
        Case{"TwoDifferentCL",
             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde" +
                 kNext,
             400},
        Case{"CLList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde", 400},
        Case{"CLNotANumber", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400},
        Case{"TENotChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
             400},
        Case{"TEChunkedNotFinal",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
             400},
        Case{"TEChunkedTwice",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n",
             400},
        Case{"TEOtherCodingThenChunked",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
             501},
        Case{"TEObfuscated",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
        Case{"TEInHTTP10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        Case{"BadChunkSize",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
                 kNext,
             400, true},
        Case{"ChunkSizeOverflow",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\nfffffffffffffffffff\r\nx\r\n0\r\n\r\n",
             400, true},
        Case{"ChunkSizeNegative",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
             400, true},
        Case{"ChunkDataTooLong",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
             400, true},
        Case{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        Case{"ObsFoldTab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
        Case{"BareCRInValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
        Case{"BareLFLine", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
        // Answered at once, not after the header time-out.
        Case{"BareLFHead", "GET / HTTP/1.1\nHost: x\n\n", 400},
        Case{"RawSpaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"NULInValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
        Case{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
             400},
        Case{"NoVersion", "GET /\r\nHost: x\r\n\r\n", 400},
        Case{"DoubleSpaceInRequestLine", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"BadMethodChar", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"TargetWithoutSlash", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"LowercaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        Case{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        Case{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        Case{"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        Case{"EndlessChunkExtension",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                 std::string(70000, 'e'),
             400, true},
        Case{"HTTP2RequestLine", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        Case{"UnknownExpectation",
             "PUT / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
        Case{"OversizedHeaders",
             "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
        Case{"OversizedHeadersNeverEnding",
             "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(6000, 'b'), 431}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(SlowRequestTest, TrickledHeadHitsTheHeaderTimeout) {
  std::atomic<int> served{0};
  TestServer s(Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
                 ++served;
                 (void)w.Write("served");
                 co_return;
               }),
               ServerOptions{.read_header_timeout = 300ms, .idle_timeout = 5s});
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
  std::string got;
  bool closed = false;
  for (char ch : head) {
    testing::SendAll(fd, std::string_view(&ch, 1));
    auto r = testing::ReadFor(fd, 50ms);
    got += r.data;
    if (r.closed) {
      closed = true;
      break;
    }
  }
  if (!closed) {
    auto r = testing::ReadFor(fd, 30000ms);
    got += r.data;
    closed = r.closed;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StatusOf(got), 408) << got;
  EXPECT_TRUE(closed);
  EXPECT_EQ(served.load(), 0);
  EXPECT_GE(took, 300ms);
  ::close(fd);
}

TEST(SlowRequestTest, SilentConnectionIsClosedWithoutAnswer) {
  TestServer s(Func([](Context, Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; }),
               ServerOptions{.read_header_timeout = 200ms});
  int fd = testing::Dial(s.port());
  auto r = testing::ReadFor(fd, 30000ms);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  ::close(fd);
}

}  // namespace
}  // namespace qv::platform::http
