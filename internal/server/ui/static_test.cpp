/*
 * Exercises the static handler end to end by running curl against a loopback server, then checks
 * the table's helper functions directly. Each HTTP test gets a fixture whose server mounts the
 * handler under /static/, and reads the raw response, head included, through StatusOf and
 * HeaderOf. Expected bodies and lengths come from the embedded files themselves, so editing an
 * asset does not break those checks. The list of asset names is spelled out, however, and has to
 * follow the embedded set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/server/ui/internal.h"
#include "internal/server/ui/renderer.h"
#include "internal/server/ui/testutil_test.h"

namespace qv::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StaticOverHTTP : public ::testing::Test {
 protected:
  // curl with the response head (-i), the path sent as it is.
  std::string Curl(const std::string& args, const std::string& path) {
    // The single quotes keep the shell from interpreting characters such as "?" in the URL. With
    // --path-as-is curl leaves dot segments alone, which the path cleaning test depends on.
    return testing::Run("curl -s -i --path-as-is " + args + " '" + srv_.url(path) + "'");
  }
  testing::LoopbackServer srv_{StaticHandler("/static/")};
};

// Returns the first matching header, compared without case, or an empty string when there is none,
// which is how a test shows that a header is absent. The name goes into the pattern as a regular
// expression, unescaped.
std::string HeaderOf(const std::string& resp, const std::string& name) {
  std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  if (std::regex_search(resp, m, re)) return m[1];
  return "";
}

// In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, so a shorter response, such as
// empty output from a failed curl, yields 0.
int StatusOf(const std::string& resp) {
  if (resp.size() < 12) return 0;
  return std::atoi(resp.substr(9, 3).c_str());
}

TEST_F(StaticOverHTTP, VersionedAssetIsImmutableForAYear) {
  std::string r = Curl("", "/static/app.css?v=" + AssetVersion());
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(HeaderOf(r, "ETag"), ::testing::MatchesRegex("\"[0-9a-f]{16}\""));
  EXPECT_EQ(HeaderOf(r, "Last-Modified"), "");
  // Any other version, or none, is cacheable for an hour only.
  for (const std::string& q :
       std::vector<std::string>{"", "?v=0000000000", "?v=" + AssetVersion() + "x"}) {
    // The last query appends an "x" to the right version, which shows that the comparison is exact
    // and not by prefix.
    std::string o = Curl("", "/static/app.css" + q);
    EXPECT_EQ(HeaderOf(o, "Cache-Control"), "public, max-age=3600") << q;
  }
}

TEST_F(StaticOverHTTP, ConditionalRequestGets304) {
  std::string r = Curl("", "/static/app.js");
  std::string etag = HeaderOf(r, "ETag");
  ASSERT_FALSE(etag.empty());
  std::string c = Curl("-H 'If-None-Match: " + etag + "'", "/static/app.js");
  EXPECT_EQ(StatusOf(c), 304);
  EXPECT_EQ(HeaderOf(c, "ETag"), etag);
  // The offset of 4 skips the blank line that ends the head, leaving the body, which a 304 must
  // not have.
  EXPECT_EQ(c.substr(c.find("\r\n\r\n") + 4), "");
  // If-None-Match compares weakly and accepts a list, so a W/ prefix and a second tag still
  // produce a 304.
  std::string w = Curl("-H 'If-None-Match: W/" + etag + ", \"other\"'", "/static/app.js");
  EXPECT_EQ(StatusOf(w), 304);
  std::string miss = Curl("-H 'If-None-Match: \"0000000000000000\"'", "/static/app.js");
  EXPECT_EQ(StatusOf(miss), 200);
}

TEST_F(StaticOverHTTP, ByteRangeGets206) {
  auto whole = EmbeddedFiles().ReadFile("static/favicon.svg");
  ASSERT_TRUE(whole.ok());
  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes.
  std::string r = Curl("-H 'Range: bytes=0-9'", "/static/favicon.svg");
  EXPECT_EQ(StatusOf(r), 206);
  EXPECT_EQ(HeaderOf(r, "Content-Range"), "bytes 0-9/" + std::to_string(whole->size()));
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "10");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), std::string(whole->substr(0, 10)));
  // A range without a start counts from the end and asks for the last five bytes.
  std::string tail = Curl("-H 'Range: bytes=-5'", "/static/favicon.svg");
  EXPECT_EQ(tail.substr(tail.find("\r\n\r\n") + 4), std::string(whole->substr(whole->size() - 5)));
  // This start lies beyond the end as long as the icon is smaller than 999999 bytes.
  std::string bad = Curl("-H 'Range: bytes=999999-'", "/static/favicon.svg");
  EXPECT_EQ(StatusOf(bad), 416);
  EXPECT_EQ(bad.substr(0, bad.find("\r\n")), "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(HeaderOf(bad, "Content-Range"), "bytes */" + std::to_string(whole->size()));
  // A stale If-Range gets the whole file.
  std::string stale = Curl("-H 'Range: bytes=0-9' -H 'If-Range: \"nope\"'", "/static/favicon.svg");
  EXPECT_EQ(StatusOf(stale), 200);
}

TEST_F(StaticOverHTTP, HeadHasLengthButNoBody) {
  auto whole = EmbeddedFiles().ReadFile("static/logo.svg");
  // The -I option makes curl send HEAD; the length must still be that of the file a GET would
  // return.
  std::string r = Curl("-I", "/static/logo.svg");
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(whole->size()));
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
}

TEST_F(StaticOverHTTP, OtherMethodsGet405WithAllow) {
  std::string r = Curl("-X POST -d x=1", "/static/app.css");
  EXPECT_EQ(StatusOf(r), 405);
  EXPECT_EQ(HeaderOf(r, "Allow"), "GET, HEAD");
  EXPECT_THAT(r, HasSubstr("\r\n\r\nmethod not allowed\n"));
}

TEST_F(StaticOverHTTP, PathsAreCleanedBeforeLookup) {
  EXPECT_EQ(StatusOf(Curl("", "/static/x/../app.css")), 200);
  EXPECT_EQ(StatusOf(Curl("", "/static//app.css")), 200);
  EXPECT_EQ(StatusOf(Curl("", "/static/./app.css")), 200);
  // Climbing above the root ends at the root.
  EXPECT_EQ(StatusOf(Curl("", "/static/../../app.css")), 200);
  // The bare prefix leaves an empty name, which matches no file, so there is no directory listing.
  std::string root = Curl("", "/static/");
  EXPECT_EQ(StatusOf(root), 404);
  EXPECT_THAT(root, HasSubstr("404 page not found\n"));
  EXPECT_EQ(StatusOf(Curl("", "/static/nope.css")), 404);
}

TEST(StaticTable, TypesAndVersion) {
  EXPECT_THAT(AssetVersion(), ::testing::MatchesRegex("[0-9a-f]{10}"));
  EXPECT_EQ(AssetURL("app.css"), "/static/app.css?v=" + AssetVersion());
  EXPECT_EQ(AssetURL("/app.css"), AssetURL("app.css"));
  // Adding or removing an embedded asset means changing this list, which must stay in sorted
  // order.
  EXPECT_EQ(StaticNames(),
            (std::vector<std::string>{"app.css", "app.js", "favicon.svg", "logo.svg"}));
  const std::pair<const char*, const char*> types[] = {
      {".CSS", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".exe", "application/octet-stream"},
      {"", "application/octet-stream"}};
  for (const auto& [ext, want] : types) EXPECT_EQ(ContentTypeFor(ext), want) << ext;
}

}  // namespace
}  // namespace qv::ui
