// The quick head readers against Beast's parser on the same bytes:
// whatever it takes, it must read as the parser does; whatever the parser
// refuses, or reads with meanings the quick reader does not keep, it must
// leave to the parser.
#include "internal/platform/http/plain_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/basic_parser.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/headers.h"

namespace qv::platform::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::string_literals;

// What Beast's parser makes of a head.
struct BeastRead {
  // Left at its default when put succeeds. The fields below it count only when header_done is also
  // true, so both checks come before any comparison.
  error_code ec;
  bool header_done = false;
  // What put consumed. The parser is not set eager, so it stops after the blank line, and this is
  // the head's length even when body bytes follow in the buffer.
  std::size_t used = 0;
  int status = 0;
  int version = 0;
  std::string reason;
  std::string method, target;
  // In wire order with repeated names kept, so entry i here is the same field line as fields[i] of
  // a quick reader.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> content_length;
  bool done = false;        // no body follows
  bool keep_alive = false;  // when done or length-delimited
  // Body bytes still to come according to the parser; empty when it gives no number.
  std::optional<std::uint64_t> remaining;
};

// Gives the parser's own reading of a head, copied into a BeastRead. One template serves both
// directions, so it overrides the request and the response start-line hooks, and a given instance
// has just one of them called. The hooks for bodies and chunks exist because the base declares
// them pure virtual.
template <bool isRequest>
class Collector final : public bhttp::basic_parser<isRequest> {
 public:
  // r is borrowed and written during put, so it must outlive the parser.
  explicit Collector(BeastRead* r) : r_(r) {}

 private:
  // The views are copied into strings, so the result does not depend on how long the parser's
  // arguments stay valid. On a response parser this hook is not called, and method and target stay
  // empty.
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, error_code& ec) override {
    r_->method.assign(method.data(), method.size());
    r_->target.assign(target.data(), target.size());
    r_->version = v;
    ec = {};
  }
  void on_response_impl(int code, boost::beast::string_view reason, int v,
                        error_code& ec) override {
    r_->status = code;
    r_->reason.assign(reason.data(), reason.size());
    r_->version = v;
    ec = {};
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    // The name is stored as spelled on the wire, because the canonical-form check later depends on
    // its letter case.
    r_->fields.emplace_back(std::string(name.data(), name.size()),
                            std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  // Bodies are not compared, so no byte is taken. The same holds for chunk bodies below.
  std::size_t on_body_impl(boost::beast::string_view, error_code& ec) override {
    ec = {};
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view,
                                 error_code& ec) override {
    ec = {};
    return 0;
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  BeastRead* r_;
};

// Feeds buf to a parser set up as given and takes what it read of the head.
template <bool isRequest>
BeastRead ReadHeadWithBeast(std::string_view buf, std::uint32_t limit, bool skip) {
  BeastRead r;
  Collector<isRequest> p(&r);
  // Limits set up the parse and so must come before put.
  p.header_limit(limit);
  // Beast has a default body limit and can refuse a large Content-Length because of it. The quick
  // reader has no such limit, so a length like 9999999999999999999 would then look like a
  // disagreement.
  p.body_limit(boost::none);
  // Tells the parser that the message ends with its head whatever length it states, as in the
  // answer to a HEAD request.
  if (skip) p.skip(true);
  // The whole buffer goes in with one call. A head that is cut short shows up as an error or as
  // header_done false; no second put follows.
  r.used = p.put(boost::asio::buffer(buf.data(), buf.size()), r.ec);
  r.header_done = p.is_header_done();
  // The length and keep-alive queries have the finished head as a precondition, so an incomplete
  // or refused head leaves those results at their defaults.
  if (r.header_done) {
    // The parser returns boost::optional and BeastRead holds std::optional, so the value is copied
    // across by hand when there is one.
    if (auto cl = p.content_length()) r.content_length = *cl;
    r.done = p.is_done();
    r.keep_alive = p.keep_alive();
    if (auto rem = p.content_length_remaining()) r.remaining = *rem;
  }
  return r;
}

BeastRead ReadWithBeast(std::string_view buf, bool head_req, std::size_t limit) {
  return ReadHeadWithBeast<false>(buf, static_cast<std::uint32_t>(limit), head_req);
}

// Checks the quick reader against the parser on buf; returns whether the
// quick reader took the head.
bool Agrees(std::string_view buf, bool head_req = false, std::size_t limit = 8192) {
  ResponseHead h;
  bool took = ReadPlainResponseHead(buf, head_req, limit, &h);
  BeastRead b = ReadWithBeast(buf, head_req, limit);
  if (!took) return false;
  EXPECT_FALSE(b.ec) << b.ec.message();
  EXPECT_TRUE(b.header_done);
  // The head was still taken, so the result is true, but with no finished reading from the parser
  // the comparisons below would only add noise to the failure already recorded.
  if (b.ec || !b.header_done) return true;
  EXPECT_EQ(h.head_len, b.used);
  EXPECT_EQ(h.status, b.status);
  EXPECT_EQ(h.version, b.version);
  EXPECT_EQ(h.reason, b.reason);
  EXPECT_EQ(h.field_count, b.fields.size());
  // EXPECT_EQ does not stop the function when the counts differ, so the smaller count keeps both
  // indexes in range.
  for (std::size_t i = 0; i < std::min(h.field_count, b.fields.size()); ++i) {
    const auto& f = h.fields[i];
    EXPECT_EQ(buf.substr(f.name_at, f.name_len), b.fields[i].first);
    EXPECT_EQ(buf.substr(f.value_at, f.value_len), b.fields[i].second);
    // The expected flag comes from another route than the reader's word-at-a-time test: a name is
    // canonical when CanonicalHeaderKey leaves it unchanged.
    EXPECT_EQ(f.canonical, CanonicalHeaderKey(b.fields[i].first) == b.fields[i].first);
  }
  // This is the length as stated in the head, which is separate from the body that follows. For a
  // 304 with Content-Length 50 both sides hold 50 here, while body_length is 0 and the parser is
  // done.
  EXPECT_EQ(h.content_length, b.content_length);
  EXPECT_EQ(h.body_length == 0, b.done);
  if (!b.done) {
    // Wrapping body_length in an optional makes an absent remaining count fail the comparison
    // instead of being dereferenced.
    EXPECT_EQ(std::optional<std::uint64_t>(h.body_length), b.remaining);
  }
  EXPECT_EQ(h.keep_alive, b.keep_alive);
  return true;
}

BeastRead ReadRequestWithBeast(std::string_view buf) {
  // ReadPlainRequestHead takes no limit, so the parser gets 1 MiB, far above any head in these
  // tests, and size cannot be the reason the two differ.
  return ReadHeadWithBeast<true>(buf, 1 << 20, false);
}

// The same for a request head: the quick reader takes only heads without a
// body, which the parser then reads as complete.
bool RequestAgrees(std::string_view buf) {
  RequestHead h;
  bool took = ReadPlainRequestHead(buf, &h);
  BeastRead b = ReadRequestWithBeast(buf);
  if (!took) return false;
  EXPECT_FALSE(b.ec) << b.ec.message();
  EXPECT_TRUE(b.header_done);
  if (b.ec || !b.header_done) return true;
  // A request that states neither a length nor a transfer coding has no body, so the parser must
  // be complete as soon as the head ends.
  EXPECT_TRUE(b.done);
  EXPECT_FALSE(b.content_length);
  EXPECT_EQ(h.head_len, b.used);
  EXPECT_EQ(h.method, b.method);
  EXPECT_EQ(h.target, b.target);
  EXPECT_EQ(h.version, b.version);
  EXPECT_EQ(h.keep_alive, b.keep_alive);
  EXPECT_EQ(h.field_count, b.fields.size());
  // Counted from the parser's fields to check host_count. Repeated Host lines are counted, not
  // refused: the head with "HOST:a" and "Host: b" gives 2.
  int hosts = 0;
  for (std::size_t i = 0; i < std::min(h.field_count, b.fields.size()); ++i) {
    const auto& f = h.fields[i];
    EXPECT_EQ(buf.substr(f.name_at, f.name_len), b.fields[i].first);
    EXPECT_EQ(buf.substr(f.value_at, f.value_len), b.fields[i].second);
    EXPECT_EQ(f.canonical, CanonicalHeaderKey(b.fields[i].first) == b.fields[i].first);
    const bool host = EqualFold(b.fields[i].first, "Host");
    EXPECT_EQ(f.host, host);
    hosts += host ? 1 : 0;
  }
  EXPECT_EQ(h.host_count, hosts);
  return true;
}

// Replaces every byte of base in turn by each byte that matters to framing
// and sums what check gives for each changed head (how many a reader took,
// each checked against the parser).
template <typename Check>
int TakenOnEverySingleByteChange(const std::string& base, Check check) {
  // The literal is split before "0aA-" because a hex escape runs on through every hex digit after
  // it, so "\xff0aA" would be a single escape. The s suffix keeps the leading NUL, at which a
  // plain C string would end.
  const std::string bytes =
      "\0\t\n\r :;,\"\x7f\x80\xff"
      "0aA-"s;
  int taken = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char b : bytes) {
      // Each trial starts from a fresh copy, so exactly one position is touched. Where b equals
      // the byte already there, the unchanged base is checked again and counted too.
      std::string h = base;
      h[i] = b;
      // The byte is printed as a number since many of these are not printable.
      SCOPED_TRACE(::testing::Message() << "byte " << i << " as " << static_cast<int>(b));
      // check may add more than 1 for a head: the response test runs each one twice.
      taken += check(h);
    }
  }
  return taken;
}

TEST(RequestHeadTest, ReadsPlainHeadsWithoutABodyAsTheParserDoes) {
  // The second head is followed by the start of another request, so head_len has to stop at the
  // blank line. The X-T value has a tab inside, which stays, and a blank at its end, which is
  // trimmed.
  for (std::string head : {
           "GET / HTTP/1.1\r\nHost: a.example\r\nUser-Agent: h2load nghttp2/1.52.0\r\n"
           "Accept: */*\r\n\r\n"s,
           "GET /p?q=1&r=%20 HTTP/1.0\r\nhost: a\r\nConnection: keep-alive\r\n\r\nGET /next"s,
           "DELETE http://a.example/x HTTP/1.1\r\nHOST:a\r\nHost: b\r\nConnection: close\r\n\r\n"s,
           "OPTIONS * HTTP/1.1\r\nX-Empty:\r\nX-T: a\tb \xc3\xa9 \r\nCookie: a=b; c=d\r\n\r\n"s,
           "M-SEARCH /\xe9 HTTP/1.1\r\nhOST: a\r\nx-lower: 1\r\n\r\n"s,
           "GET / HTTP/1.1\r\n\r\n"s,
       }) {
    SCOPED_TRACE(head);
    EXPECT_TRUE(RequestAgrees(head));
  }
}

TEST(RequestHeadTest, LeavesBodiesAndEverythingElseToTheParser) {
  // Even "Content-Length: 0" is declined, since any stated length leaves the request's framing to
  // the parser. The last two heads are well formed as far as they go, but end before their blank
  // line.
  for (std::string head : {
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"s,
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"s,
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, te\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\r\n b\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s,
           "GET  / HTTP/1.1\r\nHost: a\r\n\r\n"s,
           "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"s,
           "G(T / HTTP/1.1\r\nHost: a\r\n\r\n"s,
           "GET / HTTP/2.0\r\nHost: a\r\n\r\n"s,
           "GET / HTTP/1.1 \r\nHost: a\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost : a\r\n\r\n"s,
           "GET / HTTP/1.1\r\nHost: a\r\n"s,
           "GET / HTTP/1.1\r\n"s,
       }) {
    SCOPED_TRACE(head);
    // False says that the quick reader declined; what the parser made of the head is not asserted.
    EXPECT_FALSE(RequestAgrees(head));
  }
}

TEST(RequestHeadTest, AgreesWithTheParserOnEverySingleByteChange) {
  // Short lines, and names and values that span words (a "-" at the end of
  // one, a name that fills one, a tab, a case that breaks the canonical
  // form in a later word).
  for (const char* base : {
           "GET /a?b HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX: v\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a.example\r\nAbcdefg-Hij: one\ttwo three four\r\n"
           "Abcdefgh: v\r\nUser-agenT-Long: x y\r\n\r\n",
       }) {
    SCOPED_TRACE(base);
    // If the reader declined every head, no comparison would run and the test would pass without
    // checking anything, so at least one must be taken.
    EXPECT_GT(TakenOnEverySingleByteChange(
                  base, [](const std::string& h) { return RequestAgrees(h) ? 1 : 0; }),
              0);
  }
}

TEST(ResponseHeadTest, ReadsPlainHeadsAsTheParserDoes) {
  struct Case {
    const char* name;
    std::string head;
    bool head_req;
  };
  // 13 bytes, matching the Content-Length of the first case.
  const std::string body = "Hello, World!";
  // The largest length has 19 digits, the most ReadFields accepts; any 19-digit number is below
  // 2^64, so its sum cannot overflow. "0007" reads as 7. The interim case has a second head behind
  // the first, which must not be counted in head_len.
  for (const Case& c : {
           Case{"a small static answer",
                "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Sun, 20 Dec 2026 16:00:00 GMT\r\n"
                "Content-Type: text/plain\r\nContent-Length: 13\r\nConnection: keep-alive\r\n\r\n" +
                    body,
                false},
           Case{"close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok",
                false},
           Case{"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
                false},
           Case{"HTTP/1.0 with keep-alive",
                "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nconnection: KEEP-ALIVE\r\n\r\nok", false},
           Case{"blanks around values, empty value, obs-text, tab",
                "HTTP/1.1 404 Not\tFound \xe9\r\nX-A:  a b \t\r\nX-Empty:\r\nX-T: "
                "\xc3\xa9t\xc3\xa9\r\n"
                "Content-Length:\t0\r\n\r\n",
                false},
           Case{"empty reason", "HTTP/1.1 204 \r\nContent-Length: 9\r\n\r\n", false},
           Case{"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n",
                false},
           Case{"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true},
           Case{"HEAD without a length", "HTTP/1.1 200 OK\r\n\r\n", true},
           Case{"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", false},
           Case{"switching", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x\r\n\r\n",
                false},
           Case{"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 0007\r\n\r\nabcdefg", false},
           Case{"the largest length taken",
                "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", false},
           Case{"odd status", "HTTP/1.1 999 Whatever\r\nContent-Length: 0\r\n\r\n", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Agrees(c.head, c.head_req));
  }
}

TEST(ResponseHeadTest, LeavesEverythingElseToTheParser) {
  struct Case {
    const char* name;
    std::string head;
    // Cases that leave this out get the same limit as Agrees uses by default.
    std::size_t limit = 8192;
  };
  // 18446744073709551616 is 2^64 and has 20 digits, so its size alone rules it out before any
  // arithmetic. The NUL case needs the s suffix, or the string would end at the NUL. The last head
  // is 147 bytes long and otherwise plain, so it is the limit of 64 that makes the reader decline
  // it.
  for (const Case& c : {
           Case{"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
           Case{"incomplete status line", "HTTP/1.1 200 O"},
           Case{"no length: a body until the close", "HTTP/1.1 200 OK\r\n\r\nuntil"},
           Case{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
           Case{"upgrade", "HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nContent-Length: 0\r\n\r\n"},
           Case{"proxy-connection",
                "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n"},
           Case{"connection list",
                "HTTP/1.1 200 OK\r\nConnection: keep-alive, x\r\nContent-Length: 0\r\n\r\n"},
           Case{"length list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok"},
           Case{"two lengths",
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"},
           Case{"length too long",
                "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"},
           Case{"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok"},
           Case{"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n"},
           Case{"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n"},
           Case{"bare CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n"},
           Case{"NUL in a value", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s},
           Case{"DEL in the reason", "HTTP/1.1 200 O\x7fK\r\nContent-Length: 0\r\n\r\n"},
           Case{"blank before the colon",
                "HTTP/1.1 200 OK\r\nX-A : a\r\nContent-Length: 0\r\n\r\n"},
           Case{"empty name", "HTTP/1.1 200 OK\r\n: a\r\nContent-Length: 0\r\n\r\n"},
           Case{"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
           Case{"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"},
           Case{"short status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
           Case{"no reason separator", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
           Case{"over the limit",
                "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100, 'a') +
                    "\r\nContent-Length: 0\r\n\r\n",
                64},
       }) {
    SCOPED_TRACE(c.name);
    // These are read as answers to something other than HEAD. That matters for the case without a
    // length, which would be taken as a HEAD answer.
    EXPECT_FALSE(Agrees(c.head, false, c.limit));
  }
}

// Every byte of a plain head replaced in turn by each byte that matters to
// framing: whatever the quick reader still takes, it reads as the parser.
TEST(ResponseHeadTest, AgreesWithTheParserOnEverySingleByteChange) {
  for (const char* base : {
           "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
           "HTTP/1.1 200 Fine Here\r\nLast-Modified: Mon, 21 Dec 2026 10:27:00 GMT\r\n"
           "Content-Length: 3\r\nAccept-rangeS: bytes\t \r\nAbcdefgh: v\r\n\r\nabc",
       }) {
    SCOPED_TRACE(base);
    EXPECT_GT(TakenOnEverySingleByteChange(base,
                                           [](const std::string& h) {
                                             // Both readings are tried because they accept
                                             // different heads. A change that spoils the name
                                             // Content-Length leaves no stated length: the head is
                                             // then declined as an ordinary answer but can still
                                             // be taken, and compared, as a HEAD answer.
                                             return (Agrees(h) ? 1 : 0) +
                                                    (Agrees(h, true) ? 1 : 0);
                                           }),
              0);
  }
}

}  // namespace
}  // namespace qv::platform::http::detail
