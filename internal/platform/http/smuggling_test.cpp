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

// Runs a live TestServer, sends it hand-written request bytes over a socket and judges it by the
// raw bytes that come back. Two tables drive parameterised tests: SmuggleCase rows go out in one
// piece, FramingCase rows both in one piece and split up. The tests after them cover chunk
// extensions that must be accepted and clients that send slowly or not at all. Handlers capture
// the test's counter by reference, so the counter is declared before the server and outlives it.
// It is atomic because handler and test may run on different threads.
struct SmuggleCase {
  // Becomes the last part of the gtest name, so it has to be unique within the table and made of
  // letters, digits and underscores.
  const char* name;
  // A std::string, not a C string, so that a row can hold a NUL. Such rows need the s suffix on
  // their literal, or the conversion would stop at the NUL and cut the request short.
  std::string request;
  int status;
  // Last and defaulted, so most rows leave it out. True only lifts the check that the handler
  // never ran; the answer must still lack the text "served:".
  bool reaches_handler = false;  // the head is fine; the body's framing is not
};

class SmugglingTest : public ::testing::TestWithParam<SmuggleCase> {};

TEST_P(SmugglingTest, RefusedAndClosed) {
  const SmuggleCase& c = GetParam();
  std::atomic<int> served{0};
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                 ++served;
                 // The limit of 1048576 bytes is far above the longest row (70000 bytes of chunk
                 // extension), so a failed read comes from the framing and not from the limit.
                 auto body = co_await ReadAll(*r.body, 1 << 20);
                 if (!body.ok()) co_return;  // the server answers a broken body itself
                 (void)w.Write("served:" + *body);
               }),
               ServerOptions{.max_header_bytes = 4096});
  auto r = testing::Exchange(s.port(), c.request);
  // The handler sets no status of its own, so an error status here is the server's verdict on the
  // request.
  EXPECT_EQ(StatusOf(r.data), c.status) << c.name << ": " << r.data;
  EXPECT_TRUE(r.closed) << c.name;
  // The header is checked besides the close itself: a client has to be told that nothing more it
  // sends on this connection will be answered.
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos) << c.name;
  // The handler writes this prefix only after the whole body was read without error, so its
  // absence shows that a row with reaches_handler failed in ReadAll and was not served with a
  // misread body.
  EXPECT_EQ(r.data.find("served:"), std::string::npos) << c.name << ": " << r.data;
  if (!c.reaches_handler) {
    EXPECT_EQ(served.load(), 0) << c.name;
  }
  // Only one answer: whatever followed the bad request was not run.
  EXPECT_EQ(r.data.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << r.data;
}

// A complete request placed behind a bad one. If the server read on after its refusal, this would
// earn a second status line, which the test looks for from offset 1, just past the start of the
// first.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// Rows with two framings are refused because the readings disagree on where the next request
// starts. In CLThenTE a length of 4 ends the body one byte before the end of the five-byte last
// chunk "0\r\n\r\n"; in TwoDifferentCL the body is "abc" or "abcde". In ChunkDataTooLong the size
// 3 takes "hel", and "lo" stands where the CRLF must be. The status separates kinds of refusal:
// gzip before a final chunked can be framed but not decoded and gives 501, while gzip alone leaves
// the body's end unknown and gives 400.
INSTANTIATE_TEST_SUITE_P(
    Table, SmugglingTest,
    ::testing::Values(
        SmuggleCase{"CLThenTE",
             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n" +
                 kNext,
             400},
        SmuggleCase{"TEThenCL",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
             "4\r\n\r\n0\r\n\r\n" +
                 kNext,
             400},
        SmuggleCase{"TEGzipThenCL",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: "
             "4\r\n\r\nabcd" +
                 kNext,
             400},
        SmuggleCase{"TwoDifferentCL",
             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde" +
                 kNext,
             400},
        SmuggleCase{"CLList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde", 400},
        SmuggleCase{"CLNotANumber", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400},
        SmuggleCase{"TENotChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
             400},
        SmuggleCase{"TEChunkedNotFinal",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
             400},
        SmuggleCase{"TEChunkedTwice",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n",
             400},
        SmuggleCase{"TEOtherCodingThenChunked",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
             501},
        SmuggleCase{"TEObfuscated",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
        SmuggleCase{"TEInHTTP10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        SmuggleCase{"BadChunkSize",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
                 kNext,
             400, true},
        SmuggleCase{"ChunkSizeOverflow",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\nfffffffffffffffffff\r\nx\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"ChunkSizeNegative",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"ChunkDataTooLong",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        SmuggleCase{"ObsFoldTab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
        SmuggleCase{"BareCRInValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
        SmuggleCase{"BareLFLine", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
        // Answered at once, not after the header time-out.
        SmuggleCase{"BareLFHead", "GET / HTTP/1.1\nHost: x\n\n", 400},
        SmuggleCase{"RawSpaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"NULInValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
        SmuggleCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
             400},
        SmuggleCase{"NoVersion", "GET /\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"DoubleSpaceInRequestLine", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"BadMethodChar", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"TargetWithoutSlash", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"LowercaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        SmuggleCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        SmuggleCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        SmuggleCase{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        SmuggleCase{"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        SmuggleCase{"EndlessChunkExtension",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                 std::string(70000, 'e'),
             400, true},
        // A quote left open at the chunk line's end: a front proxy reads the
        // bytes after that line as the body and the next request; refused at
        // the line's end instead of read on in search of the closing quote.
        SmuggleCase{"QuotedChunkExtensionSpanningCRLF",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\r\nhello\r\n0\r\n\r\n" +
                 kNext,
             400, true},
        SmuggleCase{"QuotedPairBeforeCRLF",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\\\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"QuotedChunkExtensionAfterAChunk",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n5;a=\"x\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"QuotedLastChunkExtensionSpanningCRLF",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0;a=\"x\r\n\r\n" + kNext,
             400, true},
        // Closed within the same bytes: the quoted value holds CR or LF.
        SmuggleCase{"QuotedBareLFInChunkExtension",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"QuotedBareCRInChunkExtension",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\ry\"\r\nhello\r\n0\r\n\r\n",
             400, true},
        SmuggleCase{"BareLFInUnfinishedChunkLine",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=x\nhello",
             400, true},
        SmuggleCase{"LongChunkLine",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=" +
                 std::string(5000, 'e'),
             400, true},
        SmuggleCase{"HTTP2RequestLine", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        SmuggleCase{"UnknownExpectation",
             "PUT / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
        SmuggleCase{"OversizedHeaders",
             "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
        SmuggleCase{"OversizedHeadersNeverEnding",
             "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(6000, 'b'), 431}),
    [](const ::testing::TestParamInfo<SmuggleCase>& i) { return std::string(i.param.name); });

// Heads with more than one framing fault, or a fault where a scan of the
// head starts, stops or resumes: the refusal names the fault a reader of
// the head meets first (a bare LF wherever it is, as a head it breaks can
// never end), whether the head comes in one piece or byte by byte.
struct FramingCase {
  const char* name;
  std::string request;
  // Does double duty: the first three characters are the expected status, and the whole is the
  // expected start of the body. It is a view, so rows must point it at string literals, which
  // outlive the tests.
  std::string_view text;
};

class FramingFaultTest : public ::testing::TestWithParam<FramingCase> {};

// Sends each head twice to one server, on a connection of its own each time, so a scan resumed
// between reads has to reach the same verdict as one that sees everything. This constrains when
// the server may answer: in NULThenBareLF the NUL arrives well before the bare LF, yet the LF must
// be named, so a NUL or bare CR cannot be refused the moment it is read.
TEST_P(FramingFaultTest, RefusedWithTheFirstFault) {
  const FramingCase& c = GetParam();
  std::atomic<int> served{0};
  TestServer s(Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
                 ++served;
                 (void)w.Write("served");
                 // Makes the lambda a coroutine. There is no co_await in it, and without this line
                 // it would be a plain function that returns no awaitable.
                 co_return;
               }),
               ServerOptions{.max_header_bytes = 4096});
  auto whole = testing::Exchange(s.port(), c.request);
  // The three characters are copied into a string because atoi needs a terminating NUL, which a
  // part of a view does not have.
  EXPECT_EQ(StatusOf(whole.data), std::atoi(std::string(c.text.substr(0, 3)).c_str())) << c.name;
  // The blank line in front ties the text to the start of the body. Without it, a status line with
  // the same words, as in the 431 rows, could satisfy the search.
  EXPECT_NE(whole.data.find(std::string("\r\n\r\n") + std::string(c.text)), std::string::npos)
      << c.name << ": " << whole.data;
  EXPECT_TRUE(whole.closed) << c.name;

  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  testing::ReadResult r;
  // The first bytes one at a time (a pause per byte, so that most arrive
  // in reads of their own), the rest of a long head at once.
  constexpr std::size_t kByByte = 128;
  for (std::size_t i = 0; i < c.request.size();) {
    // One byte per send up to offset 128, then all that is left in a single send. A head of some
    // 5000 bytes thus takes 129 sends instead of thousands of pauses.
    std::size_t n = i < kByByte ? 1 : c.request.size() - i;
    // A failed send is no test failure: the server may have refused the head and closed already.
    // The answer is then picked up by the read after the loop.
    if (!testing::SendAll(fd, std::string_view(c.request).substr(i, n))) break;
    i += n;
    // Reading between sends paces the bytes and also collects an early refusal, so the loop stops
    // before it writes more to a closed connection.
    auto got = testing::ReadFor(fd, 2ms);
    r.data += got.data;
    if (got.closed) {
      r.closed = true;
      break;
    }
  }
  // Reached when the answer was not complete within the short reads. This pass checks the text
  // only; the close was checked on the first connection.
  if (!r.closed) {
    auto rest = testing::ReadFor(fd, 3000ms);
    r.data += rest.data;
  }
  ::close(fd);
  EXPECT_NE(r.data.find(std::string("\r\n\r\n") + std::string(c.text)), std::string::npos)
      << c.name << " (byte by byte): " << r.data;
  // Counts both passes, since they share the server.
  EXPECT_EQ(served.load(), 0) << c.name;
}

// FoldThenNUL and NULThenFold hold the same two faults in opposite order and expect different
// texts. In OversizedWithBareCR the head passes the 4096 byte limit before it ends, so the size is
// reported; in OversizedWithBareLF the LF wins although the head is just as long.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingFaultTest,
    ::testing::Values(
        FramingCase{"BareLFAfterEmptyLine", "\r\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
                    "400 Bad Request: bare LF in request head"},
        FramingCase{"BareLFAfterEmptyLines", "\r\n\r\n\r\nGET / HTTP/1.1\nHost: x\r\n\r\n",
                    "400 Bad Request: bare LF in request head"},
        FramingCase{"BareLFEndsTheHead", "GET / HTTP/1.1\r\nHost: x\r\n\n\r\n",
                    "400 Bad Request: bare LF in request head"},
        FramingCase{"BareCRThenBareLF",
                    "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\nX-B: c\nd\r\n\r\n",
                    "400 Bad Request: bare LF in request head"},
        FramingCase{"NULThenBareLF", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \0\r\nX-B: \n\r\n\r\n"s,
                    "400 Bad Request: bare LF in request head"},
        FramingCase{"NULThenBareCR", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \0a\rb\r\n\r\n"s,
                    "400 Bad Request: NUL in request head"},
        FramingCase{"BareCRThenNUL", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\0\r\n\r\n"s,
                    "400 Bad Request: bare CR in request head"},
        FramingCase{"CRThenNUL", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\0\r\n\r\n"s,
                    "400 Bad Request: bare CR in request head"},
        FramingCase{"CRCRLF", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\r\n\r\n",
                    "400 Bad Request: bare CR in request head"},
        FramingCase{"BareCRInRequestLine", "GET /\r HTTP/1.1\r\nHost: x\r\n\r\n",
                    "400 Bad Request: bare CR in request head"},
        FramingCase{"NULInRequestLine", "GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n"s,
                    "400 Bad Request: NUL in request head"},
        FramingCase{"NULInLastValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0\r\n\r\n"s,
                    "400 Bad Request: NUL in request head"},
        FramingCase{"FoldThenNUL", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\0\r\n\r\n"s,
                    "400 Bad Request: obsolete line folding"},
        FramingCase{"NULThenFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \0\r\n b\r\n\r\n"s,
                    "400 Bad Request: NUL in request head"},
        FramingCase{"FoldOfTheFirstField", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
                    "400 Bad Request: obsolete line folding"},
        FramingCase{"BareCRThenFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n c\r\n\r\n",
                    "400 Bad Request: bare CR in request head"},
        FramingCase{"OversizedWithBareCR",
                    "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb" + std::string(5000, 'a') + "\r\n\r\n",
                    "431 Request Header Fields Too Large"},
        FramingCase{"OversizedWithBareLF",
                    "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\nb" + std::string(5000, 'a') + "\r\n\r\n",
                    "400 Bad Request: bare LF in request head"}),
    [](const ::testing::TestParamInfo<FramingCase>& i) { return std::string(i.param.name); });

// Chunk extensions that are well formed, quoted ones included, frame the
// body as before, whether the line comes whole or a byte at a time (so that
// the parser waits inside an open quote).
TEST(ChunkExtensionTest, WellFormedOnesFrameTheBody) {
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // A broken body is written out as "failed", so the checks below match the body text too and do
    // not rely on the status alone.
    auto body = co_await ReadAll(*r.body, 1 << 20);
    (void)w.Write(body.ok() ? "served:" + *body : "failed");
  }));
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body decodes to "hello", in two chunks "hel" and "lo" in one row. The quoted values are
  // chosen to mislead a simple scan: a semicolon inside quotes, an escaped quote that does not end
  // the value, and an escaped backslash right before the quote that does.
  const Case cases[] = {
      {"token", "5;a=b\r\nhello\r\n0\r\n\r\n"},
      {"quoted", "5;a=\"x y;z\"\r\nhello\r\n0\r\n\r\n"},
      {"quoted pair", "5;a=\"x\\\"y\"\r\nhello\r\n0\r\n\r\n"},
      {"two chunks, quoted after the first", "3;n=1\r\nhel\r\n2;q=\"\\\\\"\r\nlo\r\n0;e=\"\"\r\n\r\n"},
      {"trailers", "5;a=\"b\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto whole = testing::Exchange(s.port(), head + c.body, 1500ms);
    EXPECT_EQ(StatusOf(whole.data), 200) << c.name << ": " << whole.data;
    EXPECT_NE(whole.data.find("served:hello"), std::string::npos) << c.name << ": " << whole.data;
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    // The head goes out at once, as only the parsing of the chunk lines is to be interrupted.
    ASSERT_TRUE(testing::SendAll(fd, head));
    std::string got;
    for (char ch : c.body) {
      if (!testing::SendAll(fd, std::string_view(&ch, 1))) break;
      // Kept from every read, because the answer may arrive in pieces or before the loop is done.
      got += testing::ReadFor(fd, 1ms).data;
    }
    got += testing::ReadFor(fd, 3000ms, "served:hello").data;
    ::close(fd);
    EXPECT_NE(got.find("served:hello"), std::string::npos) << c.name << " (byte by byte): " << got;
  }
}

// Each byte arrives about 50 ms after the last, well inside the 300 ms limit, so a timer restarted
// by every byte would never fire. The head has 63 bytes and would need over 3 s, so a limit on the
// whole head runs out after a handful of them. The idle time-out of 5 s is longer than that and
// cannot be what ends the connection.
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
    // The result is ignored on purpose of the loop's own check: once the server has closed, the
    // read that follows reports it.
    testing::SendAll(fd, std::string_view(&ch, 1));
    auto r = testing::ReadFor(fd, 50ms);
    got += r.data;
    if (r.closed) {
      closed = true;
      break;
    }
  }
  if (!closed) {
    // A generous ceiling for slow machines, not an expected duration.
    auto r = testing::ReadFor(fd, 30000ms);
    got += r.data;
    closed = r.closed;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StatusOf(got), 408) << got;
  EXPECT_TRUE(closed);
  EXPECT_EQ(served.load(), 0);
  // Only a lower bound: it shows that the server did not give up early, and a loaded machine
  // cannot fail it.
  EXPECT_GE(took, 300ms);
  ::close(fd);
}

// With no byte sent there is no request to answer, so the time-out ends in a plain close, where a
// head that was begun gets a 408.
TEST(SlowRequestTest, SilentConnectionIsClosedWithoutAnswer) {
  TestServer s(Func([](Context, Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; }),
               ServerOptions{.read_header_timeout = 200ms});
  int fd = testing::Dial(s.port());
  auto r = testing::ReadFor(fd, 30000ms);
  // Needed besides the empty data, which a connection left open would show as well.
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  ::close(fd);
}

}  // namespace
}  // namespace qv::platform::http
