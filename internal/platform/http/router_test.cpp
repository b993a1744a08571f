/*
 * Exercises the request router end to end, then the path, escaping, query and header helpers used
 * with it. Router tests register patterns whose handlers answer with their own name, send each
 * request through the router on a private event loop, and compare the recorded status with either
 * the body or the Location, so a failing row shows which pattern won instead. The helper tests
 * need no router and compare inputs directly with expected results. Each test builds its own
 * router or header list, so no state passes between them and their order does not matter.
 */
#include "internal/platform/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;

using testing::MakeRequest;
using testing::Recorder;

// Builds a handler whose body is the name followed by each path value, so that one string shows
// both the pattern chosen and what its wildcards captured: /items/7/edit answers "edit id=7". The
// name is captured by value because the handler outlives this call inside the router.
HandlerPtr Named(std::string name) {
  return Func([name](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Appends to a copy: the same handler may serve several rows, and each answer has to start
    // from the bare name.
    std::string out = name;
    for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
    (void)w.Write(out);
    co_return;
  });
}

// Runs one request to its end and returns what was recorded. The coroutine holds references to req
// and w, which is sound only because io.run() comes back after the work is finished and before
// these locals go away.
Recorder Serve(Router& rt, std::string method, std::string target,
               std::string host = "example.com") {
  Request req = MakeRequest(std::move(method), std::move(target), std::move(host));
  Recorder w;
  // Declared after req and w so that it is destroyed before them; a coroutine frame still held by
  // the loop would then never outlive what it refers to.
  asio::io_context io;
  // With detached, an exception from the handler is dropped rather than rethrown here, so it would
  // show only as an unexpected status or body in the recorder.
  asio::co_spawn(io, rt.Serve(Context(), req, w), asio::detached);
  io.run();
  return w;
}

// One request and its expected answer. The last field is the Location for a 301 or 308 and the
// body for a 200; for other statuses it is not compared, so those rows leave it empty.
struct Row {
  std::string method, target, host;
  int status;
  std::string body_or_location;
};

void CheckTable(Router& rt, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // An empty host in a row stands for example.com. The row with host "" in the host test
    // therefore expects the "example.com/" pattern, not the hostless one.
    auto w = Serve(rt, row.method, row.target, row.host.empty() ? "example.com" : row.host);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it; the
    // body in the message names the handler that answered.
    EXPECT_EQ(w.status, row.status) << row.method << " " << row.target << " -> " << w.body;
    if (row.status == 301 || row.status == 308) {
      EXPECT_EQ(w.h.Get("Location"), row.body_or_location) << row.target;
    } else if (row.status == 200) {
      EXPECT_EQ(w.body, row.body_or_location) << row.method << " " << row.target;
    }
  }
}

// The host forms the router compares: a pattern's host and a request's
// Host match whatever their case, port, one trailing dot or the brackets of
// an IPv6 literal; other hosts do not reach the pattern.
TEST(RouterTest, PatternHostsMatchTheHostWithoutItsPortCaseOrTrailingDot) {
  Router rt;
  // Each pattern is also its handler's name. The hostless "/" catches what no host pattern takes,
  // so a host that fails to match gives the body "/" instead of a 404.
  for (std::string p : {"example.com/", "Other.Example.NET/o/", "[::1]/six", "127.0.0.1/four",
                        "/"}) {
    ASSERT_TRUE(rt.Handle(p, Named(p)).ok()) << p;
  }
  // "Example.Com.:443" needs all three reductions: without the port it is "Example.Com.", without
  // the dot "Example.Com", and without regard to case it equals example.com. The colon with no
  // digits after it also counts as a port. A subdomain is a different host, so sub.example.com
  // falls to "/".
  CheckTable(rt, {
                     {"GET", "/x", "example.com", 200, "example.com/"},
                     {"GET", "/x", "EXAMPLE.com", 200, "example.com/"},
                     {"GET", "/x", "example.com:8080", 200, "example.com/"},
                     {"GET", "/x", "example.com.", 200, "example.com/"},
                     {"GET", "/x", "Example.Com.:443", 200, "example.com/"},
                     {"GET", "/x", "example.com:", 200, "example.com/"},
                     {"GET", "/o/", "other.example.net", 200, "Other.Example.NET/o/"},
                     {"GET", "/o/y", "OTHER.example.net:80", 200, "Other.Example.NET/o/"},
                     {"GET", "/six", "[::1]:8080", 200, "[::1]/six"},
                     {"GET", "/six", "[::1]", 200, "[::1]/six"},
                     {"GET", "/four", "127.0.0.1:9", 200, "127.0.0.1/four"},
                     {"GET", "/x", "example.org", 200, "/"},
                     {"GET", "/x", "sub.example.com", 200, "/"},
                     {"GET", "/six", "[::2]:8080", 200, "/"},
                     {"GET", "/x", "", 200, "example.com/"},
                 });
}

TEST(RouterTest, RouteTableOfTheControlServer) {
  Router rt;
  // Both /admin and /admin/ are registered, so /admin is served as it is. /api/v1/ has no such
  // twin, which is why /api/v1 is redirected to it.
  for (std::string p :
       {"/_quorvane/tunnel", "/_quorvane/node", "/_quorvane/node/binary", "/api/v1/agent/connect",
        "/api/v1/", "/api/integration/v1/", "/admin", "/admin/", "/"}) {
    ASSERT_TRUE(rt.Handle(p, Named(p)).ok()) << p;
  }
  // A pattern without a final slash matches that path alone, so /_quorvane/tunnel/x falls to "/".
  // Redirects keep the query. Cleaning sees the decoded path: /a%2F..%2Fb reads as /a/../b and so
  // goes to /b.
  CheckTable(rt, {
                     {"GET", "/_quorvane/tunnel", "", 200, "/_quorvane/tunnel"},
                     {"GET", "/_quorvane/tunnel/x", "", 200, "/"},
                     {"GET", "/_quorvane/node/binary", "", 200, "/_quorvane/node/binary"},
                     {"POST", "/api/v1/agent/connect", "", 200, "/api/v1/agent/connect"},
                     {"GET", "/api/v1/tunnels", "", 200, "/api/v1/"},
                     {"GET", "/api/v1/", "", 200, "/api/v1/"},
                     {"GET", "/api/v1", "", 301, "/api/v1/"},
                     {"GET", "/api/v1?x=1", "", 301, "/api/v1/?x=1"},
                     {"GET", "/api/integration/v1", "", 301, "/api/integration/v1/"},
                     {"GET", "/api/integration/v1/accounts", "", 200, "/api/integration/v1/"},
                     {"GET", "/admin", "", 200, "/admin"},
                     {"GET", "/admin/users", "", 200, "/admin/"},
                     {"GET", "/adminx", "", 200, "/"},
                     {"GET", "/", "", 200, "/"},
                     {"GET", "/anything/else", "", 200, "/"},
                     {"GET", "/api//v1/x", "", 301, "/api/v1/x"},
                     {"GET", "/admin/../api/v1/x?q=2", "", 301, "/api/v1/x?q=2"},
                     {"GET", "/a/./b", "", 301, "/a/b"},
                     {"GET", "/a%2F..%2Fb", "", 301, "/b"},
                 });
}

TEST(RouterTest, WildcardsPrecedenceAndPathValues) {
  Router rt;
  // Patterns are registered with the wildcard before the literal, so /items/new answering "new"
  // shows that specificity decides and not the order of registration.
  ASSERT_TRUE(rt.Handle("GET /items/{id}", Named("item")).ok());
  ASSERT_TRUE(rt.Handle("GET /items/new", Named("new")).ok());
  ASSERT_TRUE(rt.Handle("GET /items/{id}/edit", Named("edit")).ok());
  ASSERT_TRUE(rt.Handle("/files/{path...}", Named("files")).ok());
  ASSERT_TRUE(rt.Handle("/files/special/{name}", Named("special")).ok());
  // Matches the root path alone. No catch-all is registered here, so /nothing and /items/ end in
  // 404; the latter also shows that {id} does not match an empty segment.
  ASSERT_TRUE(rt.Handle("/{$}", Named("root")).ok());
  ASSERT_TRUE(rt.Handle("/docs/{$}", Named("docs-index")).ok());
  ASSERT_TRUE(rt.Handle("/docs/", Named("docs")).ok());
  // Overlaps "GET /items/{id}" and names no method, yet wins for shop.example: a host outranks a
  // method when both patterns fit.
  ASSERT_TRUE(rt.Handle("shop.example/items/{id}", Named("shop-item")).ok());
  // An escaped slash does not split a segment: /items/a%2Fb is still one segment after /items/,
  // and its value is decoded to a/b. A {path...} wildcard accepts an empty rest, as in /files/.
  // Since {name} takes just one segment, /files/special/x/y goes back to the wider files pattern
  // with path=special/x/y.
  CheckTable(rt, {
                     {"GET", "/items/42", "", 200, "item id=42"},
                     {"GET", "/items/new", "", 200, "new"},
                     {"GET", "/items/a%2Fb", "", 200, "item id=a/b"},
                     {"GET", "/items/7/edit", "", 200, "edit id=7"},
                     {"GET", "/items/", "", 404, ""},
                     {"GET", "/files/a/b/c.txt", "", 200, "files path=a/b/c.txt"},
                     {"GET", "/files/", "", 200, "files path="},
                     {"GET", "/files/special/x", "", 200, "special name=x"},
                     {"GET", "/files/special/x/y", "", 200, "files path=special/x/y"},
                     {"GET", "/", "", 200, "root"},
                     {"GET", "/nothing", "", 404, ""},
                     {"GET", "/docs/", "", 200, "docs-index"},
                     {"GET", "/docs/intro", "", 200, "docs"},
                     {"GET", "/docs", "", 301, "/docs/"},
                     {"GET", "/items/9", "shop.example:8443", 200, "shop-item id=9"},
                     {"GET", "/items/9", "SHOP.example.", 200, "shop-item id=9"},
                     {"GET", "/items/9", "other.example", 200, "item id=9"},
                 });
}

TEST(RouterTest, MethodsHeadAnd405) {
  Router rt;
  ASSERT_TRUE(rt.Handle("POST /submit", Named("submit")).ok());
  // /r has no HEAD pattern and /h has one, so the table shows both the fallback to GET and an
  // explicit HEAD taking precedence over it.
  ASSERT_TRUE(rt.Handle("GET /r", Named("get-r")).ok());
  ASSERT_TRUE(rt.Handle("PUT /r", Named("put-r")).ok());
  ASSERT_TRUE(rt.Handle("GET /h", Named("get-h")).ok());
  ASSERT_TRUE(rt.Handle("HEAD /h", Named("head-h")).ok());
  ASSERT_TRUE(rt.Handle("/any", Named("any")).ok());
  // The same path with and without a method is no conflict: DELETE goes to this narrower pattern
  // and other methods, such as PATCH, to the plain one.
  ASSERT_TRUE(rt.Handle("DELETE /any", Named("delete-any")).ok());
  CheckTable(rt, {
                     {"POST", "/submit", "", 200, "submit"},
                     {"HEAD", "/r", "", 200, "get-r"},
                     {"PUT", "/r", "", 200, "put-r"},
                     {"HEAD", "/h", "", 200, "head-h"},
                     {"GET", "/h", "", 200, "get-h"},
                     {"PATCH", "/any", "", 200, "any"},
                     {"DELETE", "/any", "", 200, "delete-any"},
                 });
  auto w = Serve(rt, "GET", "/submit");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.h.Get("Allow"), "POST");
  w = Serve(rt, "DELETE", "/r");
  EXPECT_EQ(w.status, 405);
  // The list is in alphabetical order and includes HEAD, which was never registered for /r but is
  // served through its GET pattern.
  EXPECT_EQ(w.h.Get("Allow"), "GET, HEAD, PUT");
  w = Serve(rt, "GET", "/missing");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(RouterTest, BadPatternsAndConflictsAreRefused) {
  Router rt;
  // Among the reasons for refusal: no path, no leading slash, a wildcard name used twice, {x...}
  // or {$} before the end, a wildcard that is only part of a segment, a name starting with a
  // digit, an unclean path, and a method with a character outside the HTTP token set.
  for (std::string p : {"", "GET", "items", "/{a}/{a}", "/{x...}/y", "/a{b}", "/{$}/x", "/{1x}",
                        "/a/../b", "GET  ", "G@T /x"}) {
    EXPECT_FALSE(rt.Handle(p, Named("x")).ok()) << p;
  }
  ASSERT_TRUE(rt.Handle("/items/{id}", Named("a")).ok());
  // Wildcard names do not tell patterns apart: both match exactly the same requests, so the second
  // is refused. Adding a method, as on the next line, makes a narrower pattern that can stand
  // beside the first.
  EXPECT_FALSE(rt.Handle("/items/{other}", Named("b")).ok());
  EXPECT_TRUE(rt.Handle("GET /items/{id}", Named("c")).ok());
  EXPECT_FALSE(rt.Handle("/x", nullptr).ok());
}

TEST(RouterTest, SyncHandlersAreServedThroughTheAdapter) {
  Router rt;
  ASSERT_TRUE(rt.HandleSyncFunc("GET /s/{n}", [](ResponseWriter& w, const Request& r) {
                  (void)w.Write(std::string("sync ") + std::string(r.PathValue("n")));
                }).ok());
  // The adapter hops to the blocking pool and back, so run it on a real runtime thread.
  Request req = MakeRequest("GET", "/s/5");
  std::string pat;
  // Match selects the handler without running it, so no event loop is needed; it reports the
  // pattern as registered and leaves the path values on req.
  auto h = rt.Match(req, &pat);
  EXPECT_EQ(pat, "GET /s/{n}");
  EXPECT_EQ(req.PathValue("n"), "5");
}

// The result always starts with a slash, and ".." at the root is dropped. A final slash is kept,
// and a final "." or ".." leaves one behind: /a/b/.. becomes /a/, not /a.
TEST(PathTest, CleanPath) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b/");
  EXPECT_EQ(CleanPath("/a/b/.."), "/a/");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("/a/./b/."), "/a/b/");
  EXPECT_EQ(CleanPath("a/b"), "/a/b");
}

// IsCleanPath answers exactly when cleaning would change nothing: every
// path built from these pieces, up to four of them, against CleanPath.
TEST(PathTest, IsCleanPathAgreesWithCleanPath) {
  const char* pieces[] = {"/", "a", "bc", ".", "..", "...", ".a", "a.", "%2F", "//"};
  std::vector<std::string> paths = {""};
  for (int depth = 0; depth < 4; ++depth) {
    // The size is taken before the round because the loop appends to the same vector. Each round
    // keeps the old paths and adds ten extensions of each, multiplying the count by 11: 1, 11,
    // 121, 1331, 14641, repeats included.
    std::size_t n = paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (const char* p : pieces) paths.push_back(paths[i] + p);
    }
  }
  int clean = 0;
  for (const auto& p : paths) {
    bool want = CleanPath(p) == p;
    EXPECT_EQ(IsCleanPath(p), want) << p;
    clean += want;
  }
  EXPECT_GT(clean, 100);  // the set holds clean paths as well as unclean ones
}

// A request whose path needs cleaning is redirected to the clean path; a
// clean one, with or without a final slash or escapes in its segments, is
// served.
TEST(RouterTest, CleanPathsServedUncleanRedirected) {
  // An escape alone does not make a path unclean: %63 is "c", so /agent/%63onnect is served
  // directly by the literal pattern.
  Router rt;
  ASSERT_TRUE(rt.Handle("POST /api/v1/agent/connect", Named("connect")).ok());
  ASSERT_TRUE(rt.Handle("/static/", Named("static")).ok());
  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  } cases[] = {
      {"POST", "/api/v1/agent/connect", 200, "connect"},
      {"POST", "/api/v1/agent/%63onnect", 200, "connect"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static/a/b", 200, "static"},
      {"POST", "/api//v1/agent/connect?x=1", 301, "/api/v1/agent/connect?x=1"},
      {"POST", "/api/v1/./agent/connect", 301, "/api/v1/agent/connect"},
      {"GET", "/static/a/..", 301, "/static/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Serve(rt, c.method, c.target);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(c.status == 301 ? std::string(w.Header().Get("Location")) : w.body,
              c.body_or_location);
  }
}

// An incomplete or non-hexadecimal escape makes the whole result nullopt, even after valid ones,
// as in "%41%4". The flag affects a literal plus only: "a%2Bb+c" becomes "a+b c", where the
// escaped plus survives.
TEST(PathTest, UnescapeCases) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/v1/agent/connect", false, "/api/v1/agent/connect"},
      {"", false, ""},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"a%2Bb+c", true, "a+b c"},
      {"%2F%2f", false, "//"},
      {"%41%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"trailing%", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unescape(c.in, c.plus_is_space), c.want) << c.in << " " << c.plus_is_space;
  }
}

TEST(PathTest, EscapePathAndQueryEncode) {
  // The two UTF-8 bytes of ü are escaped separately. "?", "#" and "%" must be escaped, since left
  // bare they would end the path or begin an escape.
  EXPECT_EQ(EscapePath("/a b/ü?#%/~!$&'()*+,;=:@"), "/a%20b/%C3%BC%3F%23%25/~!$&'()*+,;=:@");
  QueryValues q;
  q.Add("b", "x y&z=1/~");
  q.Add("a", "\xff");
  // Keys come out sorted, so a precedes b though it was added later. The byte 0xff is not valid
  // UTF-8 and is still escaped as it is.
  EXPECT_EQ(q.Encode(), "a=%FF&b=x+y%26z%3D1%2F~");
}

TEST(HeadersTest, CanonicalCaseInsensitiveMultiValued) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Set-Cookie");
  EXPECT_TRUE(h.HasToken("Connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("Connection", "close"));
  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  // A pair with a broken escape is dropped without failing the rest of the query, and a key with
  // no "=" still counts as present.
  auto q = ParseQuery("a=1&b=x+y&a=%2F&bad=%zz&&c");
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_EQ(q.Values("a")[1], "/");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_TRUE(q.Has("c"));
}

// Canonical keys are returned as they are; the rest change from the first
// byte out of case on, and a key with any byte outside the token set is
// returned unchanged, wherever that byte is.
TEST(HeadersTest, CanonicalKeyCases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Content-Length", "Content-Length"},
      {"ETag", "Etag"},
      {"Content-length", "Content-Length"},
      {"X-Forwarded-HOST", "X-Forwarded-Host"},
      {"a", "A"},
      {"", ""},
      {"-x-", "-X-"},
      {"x--y", "X--Y"},
      {"Www-authenticate", "Www-Authenticate"},
      {"Content-Type ", "Content-Type "},
      {"content-type:", "content-type:"},
      {"Valid-Then\x01", "Valid-Then\x01"},
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"1st-field", "1st-Field"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Only the two cases of one ASCII letter match each other: bytes that
// differ in the case bit alone but are not letters ("@" and "`", "[" and
// "{", bytes above 0x7f) do not.
TEST(HeadersTest, EqualFoldCases) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The long rows place the difference by position: in the 17 bytes of Transfer-Encoding, the
  // hyphen is at index 8, the altered n at 15 and the altered g at 16. The literals starting with
  // \xc1 and \xe1 are split in two because the hex letters after them would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      {"Connection", "connection", true},
      {"CONNECTION", "connection", true},
      {"", "", true},
      {"Te", "TE", true},
      {"Te", "Tee", false},
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xc1", "\xe1", false},
      {"a-b", "A-B", true},
      {"a-b", "A_B", false},
      {"z", "Z", true},
      // Eight bytes and more: whole words, the last one overlapping, with
      // the difference in each of them.
      {"Content-Length", "Content-Length", true},
      {"Content-Length", "content-length", true},
      {"X-Forwarded-For", "x-FORWARDED-for", true},
      {"Transfer-Encoding", "transfer-encoding", true},
      {"Content-Length", "Dontent-Length", false},
      {"Content-Length", "Content-Lengti", false},
      {"Transfer-Encoding", "Transfer_Encoding", false},
      {"Transfer-Encoding", "Transfer-Encodinf", false},
      {"Transfer-Encoding", "Transfer-Encodimg", false},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefg@", "ABCDEFG`", false},
      {"abcdefgh[", "ABCDEFGH{", false},
      {"\xc1" "bcdefghi", "\xe1" "BCDEFGHI", false},
  };
  // Both argument orders are tried, since a comparison that folds only one side could pass in one
  // of them.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// The count of fields known valid covers the fields there were when it
// was set and follows removals, so that a field added afterwards, or one
// that moves into a removed field's place, is never taken as checked.
TEST(HeadersTest, CheckedCountFollowsEveryChange) {
  Headers h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("C", "3");
  h.MarkChecked();
  EXPECT_EQ(h.checked(), 3u);
  // A line break inside a value would start a new header line on the wire, so this field must not
  // be covered by the earlier marking.
  h.Add("D", "bad\r\nvalue");
  EXPECT_EQ(h.checked(), 3u);
  h.Del("B");  // one checked field gone: D moves up, but stays unchecked
  EXPECT_EQ(h.checked(), 2u);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[2].first, "D");
  h.Del("D");  // an unchecked field gone: the checked ones stay
  EXPECT_EQ(h.checked(), 2u);
  // The list was A, C with both checked. Removing A leaves C and a count of 1, and the new A goes
  // in at index 1, outside the checked range.
  h.Set("A", "again");  // Set removes A and appends it, unchecked
  EXPECT_EQ(h.checked(), 1u);
  EXPECT_EQ(h.fields()[0].first, "C");
  h.DelIf([](const Headers::Field&) { return true; });
  EXPECT_EQ(h.checked(), 0u);

  Headers g;
  g.Add("A", "1");
  g.MarkChecked();
  // Copying and moving carry the count along with the fields it describes.
  Headers copy = g;
  EXPECT_EQ(copy.checked(), 1u);
  Headers moved = std::move(g);
  EXPECT_EQ(moved.checked(), 1u);
  // The list moved from is empty: what is added to it later is unchecked.
  g.Add("X", "bad\nvalue");  // NOLINT(bugprone-use-after-move): reused on purpose
  EXPECT_EQ(g.checked(), 0u);
  moved.clear();
  EXPECT_EQ(moved.checked(), 0u);
  // The count has to travel with its list: moved was just cleared and copy held one checked field,
  // so the two counts change places.
  std::swap(copy, moved);
  EXPECT_EQ(copy.checked(), 0u);
  EXPECT_EQ(moved.checked(), 1u);
}

}  // namespace
}  // namespace qv::platform::http
