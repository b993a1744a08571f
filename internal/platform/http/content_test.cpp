/*
 * These tests pin down what ServeContent answers for content held in memory, then the reading and
 * writing of HTTP dates, then StripPrefix. The ServeContent cases build a Request by hand and let
 * a Recorder take the status, fields and body, so no connection is involved; most go through
 * Serve, which sets the fields a caller must set first. Only the StripPrefix test runs a real
 * server and reads raw answers off a socket. The expected dates are all written around kModTime,
 * which is 08:49:37 on 6 November 1994, so one second either way decides a condition.
 */
#include "internal/platform/http/content.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

using std::chrono::seconds;
using testing::MakeRequest;
using testing::Recorder;
using SysClock = std::chrono::system_clock;

// Each byte tells its own offset (the letter 'a' stands at 10), so a range's expected body can be
// read off its bounds: 2-5 is "2345" and 15-19 is "fghij".
constexpr std::string_view kBody = "0123456789abcdefghij";  // 20 bytes
// The double quotes are part of the tag, and without a W/ in front it is a strong one, which
// If-Match and If-Range need in order to match.
constexpr std::string_view kETag = "\"v1\"";
using testing::kModTime;

// One request and the answer expected for it. Serve reads just method and headers; the other
// fields are for the table's checks and messages, so the tests that check the Recorder themselves
// pass 0 for status.
struct Case {
  std::string name;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string body = "";
  std::string content_range = "";  // "" for none
};

// Runs one case against kBody. The fields go on w before ServeContent, since the entity tag is
// compared from there. An empty etag sets no field at all, and a modtime of {} is the epoch,
// meaning unknown.
Recorder Serve(const Case& c, std::string_view etag, SysClock::time_point modtime) {
  Request r = MakeRequest(c.method, "/f.txt");
  for (const auto& [k, v] : c.headers) r.header.Add(k, v);
  Recorder w;
  w.h.Set("Content-Type", "text/plain; charset=utf-8");
  if (!etag.empty()) w.h.Set("ETag", etag);
  ServeContent(w, r, kBody, modtime);
  return w;
}

// Runs each case against the same tag and time. Tags compare weakly for If-None-Match, so W/"v1"
// hits, but strongly for If-Match and If-Range, where W/"v1" misses. An If-Range date must equal
// the modification time: one second later already counts as stale and brings the whole content.
// Offsets end at 19, so the suffix -3 starts at 20 - 3 = 17, 18-99 is cut to 18-19, and 20- has
// nothing to overlap.
TEST(ServeContentTest, ConditionsAndRanges) {
  const std::string all(kBody);
  const std::vector<Case> cases = {
      {"plain", "GET", {}, 200, all, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"if-none-match hit", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, 304, "", ""},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"if-none-match miss", "GET", {{"If-None-Match", "\"x\""}}, 200, all, ""},
      {"if-none-match on POST", "POST", {{"If-None-Match", "\"v1\""}}, 412, "", ""},
      {"if-match hit", "GET", {{"If-Match", "\"v1\""}}, 200, all, ""},
      {"if-match weak is no match", "GET", {{"If-Match", "W/\"v1\""}}, 412, "", ""},
      {"if-match miss", "GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"if-modified-since equal",
       "GET",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       304,
       "",
       ""},
      {"if-modified-since older",
       "GET",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
       200,
       all,
       ""},
      {"if-modified-since asctime",
       "GET",
       {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
       304,
       "",
       ""},
      {"if-modified-since rfc850",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       304,
       "",
       ""},
      {"if-modified-since garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, all, ""},
      {"if-none-match wins over if-modified-since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       all,
       ""},
      {"if-unmodified-since older",
       "GET",
       {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
       412,
       "",
       ""},
      {"if-unmodified-since equal",
       "GET",
       {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       all,
       ""},
      {"range", "GET", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"range open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"range suffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"range clipped", "GET", {{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
      {"range head", "HEAD", {{"Range", "bytes=0-0"}}, 206, "", "bytes 0-0/20"},
      {"ranges several", "GET", {{"Range", "bytes=0-1, 4-5"}}, 200, all, ""},
      {"range past end",
       "GET",
       {{"Range", "bytes=20-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */20"},
      {"range malformed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */20"},
      {"range other unit", "GET", {{"Range", "lines=1-2"}}, 416, "invalid range\n", "bytes */20"},
      {"if-range etag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       "01",
       "bytes 0-1/20"},
      {"if-range stale etag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}},
       200,
       all,
       ""},
      {"if-range weak etag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}},
       200,
       all,
       ""},
      {"if-range date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       206,
       "01",
       "bytes 0-1/20"},
      {"if-range stale date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
       200,
       all,
       ""},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c, kETag, kModTime);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.h.Get("Content-Range"), c.content_range) << c.name;
    if (c.status == 200 || c.status == 206) {
      // HEAD has no body to measure, yet must announce the length GET would send: all 20 bytes for
      // a 200, and 1 for the table's one HEAD range, bytes=0-0. A new HEAD case with a longer
      // range needs this expression changed.
      EXPECT_EQ(w.h.Get("Content-Length"),
                std::to_string(c.method == "HEAD" && c.status == 200 ? kBody.size()
                               : c.method == "HEAD"                  ? 1
                                                                     : c.body.size()))
          << c.name;
      EXPECT_EQ(w.h.Get("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(w.h.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << c.name;
      EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // Serve set Content-Type before the call, so its absence here shows that ServeContent takes it
    // off again for a 304.
    if (c.status == 304) {
      EXPECT_FALSE(w.h.Has("Content-Type")) << c.name;
      EXPECT_FALSE(w.h.Has("Content-Length")) << c.name;
      // The entity tag identifies the version; the date would only repeat it.
      EXPECT_FALSE(w.h.Has("Last-Modified")) << c.name;
      EXPECT_EQ(w.h.Get("ETag"), kETag) << c.name;
    }
  }
}

// The same If-Modified-Since date gives 304 in the table, where the modification time is known.
TEST(ServeContentTest, WithoutModificationTimeDatesAreIgnored) {
  Recorder w =
      Serve({"ims", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 0}, kETag, {});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.h.Has("Last-Modified"));
  // With no modification time an If-Range date has nothing to equal, so the Range is dropped and
  // all 20 bytes go out.
  Recorder r = Serve({"if-range date",
                      "GET",
                      {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
                      0},
                     kETag, {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBody);
  // Without an entity tag, If-None-Match matches only "*".
  EXPECT_EQ(Serve({"inm", "GET", {{"If-None-Match", "\"v1\""}}, 0}, "", {}).status, 200);
  // The star asks whether there is any content at all, so it needs no tag to compare.
  EXPECT_EQ(Serve({"inm", "GET", {{"If-None-Match", "*"}}, 0}, "", {}).status, 304);
}

// In empty content even offset 0 lies past the end, so the usual range rule would answer bytes=0-
// with 416. A client asking for everything from the start should get the empty content instead.
TEST(ServeContentTest, EmptyContentIgnoresRanges) {
  Request r = MakeRequest("GET", "/empty");
  r.header.Add("Range", "bytes=0-");
  Recorder w;
  ServeContent(w, r, "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Length"), "0");
}

TEST(HTTPTimeTest, FormatAndParse) {
  // The fraction is cut off, not rounded: 37.9 seconds still prints as 37.
  EXPECT_EQ(FormatHTTPTime(kModTime + std::chrono::milliseconds(900)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // All three forms name the same instant; the two-digit year 94 has to come out as 1994.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPTime(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, kModTime) << s;
  }
  // A date must be complete and fill the whole string: a missing time of day fails, and so does
  // text after GMT.
  for (const char* s : {"", "Sun, 06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 GMT junk", "1994"}) {
    EXPECT_FALSE(ParseHTTPTime(s).has_value()) << s;
  }
}

// The inner handler sends back the path and the raw path it was given, so the body shows what
// StripPrefix did to both.
TEST(StripPrefixTest, OverHTTP) {
  auto inner = Func([](Context, Request& r, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("ETag", "\"e\"");
    ServeContent(w, r, r.path + " " + r.raw_path);
    co_return;
  });
  testing::TestServer srv(StripPrefix("/files/", inner));
  // Takes the method and target, adds the rest of the request, and asks for the connection to be
  // closed after the answer.
  auto get = [&](std::string head) {
    return testing::Exchange(srv.port(), head + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        .data;
  };
  std::string ok = get("GET /files/a%20b");
  EXPECT_EQ(testing::StatusOf(ok), 200) << ok;
  // The body starts 4 bytes after the blank line's start. The path arrives decoded, while the raw
  // path keeps its %20.
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), "a b a%20b");
  std::string head = get("HEAD /files/abc");
  EXPECT_EQ(testing::StatusOf(head), 200) << head;
  // The body would have been "abc abc", 7 bytes, which HEAD announces without sending.
  EXPECT_NE(head.find("\r\nContent-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  // %66 is an escaped 'f', so the prefix matches on the decoded path, and the raw path must lose
  // its prefix too, although it is spelled differently there.
  std::string escaped = get("GET /%66iles/x");
  EXPECT_EQ(testing::StatusOf(escaped), 200) << escaped;
  EXPECT_EQ(escaped.substr(escaped.find("\r\n\r\n") + 4), "x x");
  std::string other = get("GET /other/abc");
  EXPECT_EQ(testing::StatusOf(other), 404);
  EXPECT_NE(other.find("404 page not found\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::platform::http
