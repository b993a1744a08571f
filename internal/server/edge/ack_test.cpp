/*
 * Tests the interstitial's acknowledgement from the key file up to the decision to show the page.
 * The key tests work on real files in a temporary directory, with forked processes for the
 * creation race. The cookie tests sign values with ackValue and pass them to acknowledged at a
 * fixed time, so the edges of the accepted window are exact. The rest runs tables or single cases
 * through the redirect, cross-site and cookie filter functions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/format/base64.h"
#include "internal/server/edge/edge.h"
#include "internal/server/edge/internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::edge {
namespace {

using store::testing::TempDir;

// Two children ask for the key of the same empty directory at once, and each sends its result back
// through its own pipe. Which one wins is up to the scheduler, hence five rounds, each with a new
// directory.
TEST(AckKeyTest, TwoProcessesRacingGetOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(fds[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        auto k = LoadOrCreateAckKey(dir.path().string());
        // A failure travels through the pipe as text, so the size check in the parent prints it.
        // The child leaves with _exit, which skips the destructor of dir and the rest of the test
        // run.
        std::string out = k.ok() ? *k : "ERR " + k.error().Message();
        (void)!::write(fds[i][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(fds[i][1]);
    }
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      char buf[256];
      // The read returns 0 once the child has exited, because the parent closed its own copy of
      // the write end right after the fork.
      ssize_t n;
      while ((n = ::read(fds[i][0], buf, sizeof buf)) > 0) got[i].append(buf, n);
      ::close(fds[i][0]);
      int st = 0;
      ::waitpid(pids[i], &st, 0);
    }
    ASSERT_EQ(got[0].size(), 32u) << got[0];
    EXPECT_EQ(got[0], got[1]);
    // A later call must read the stored key, not make another.
    auto again = LoadOrCreateAckKey(dir.path().string());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, got[0]);
    struct stat sb {};
    ASSERT_EQ(::stat((dir.path() / "interstitial-ack.key").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // Nothing but the key is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++files;
    }
    // A second file would be a temporary one that was not unlinked, by the winner or by the loser.
    EXPECT_EQ(files, 1);
  }
}

TEST(AckKeyTest, ShortFileAndMissingDirectory) {
  TempDir dir;
  std::string path = (dir.path() / "interstitial-ack.key").string();
  {
    // One byte short of the 32 needed. The inner block closes the stream, so the data is in the
    // file before the key is loaded.
    std::ofstream f(path);
    f << std::string(31, 'k');
  }
  auto k = LoadOrCreateAckKey(dir.path().string());
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().Message(), "edge: " + path + " is too short; delete it to create a new key");
  // The edge then runs with a key of its own, in memory.
  EXPECT_EQ(newAckKey("").size(), 32u);
  // Each call without a usable key draws new random bytes.
  EXPECT_NE(newAckKey(""), newAckKey(""));
  EXPECT_EQ(newAckKey(std::string(40, 'x')), std::string(40, 'x'));

  {
    std::ofstream f(path);
    f << std::string(40, 'L');
  }
  auto longer = LoadOrCreateAckKey(dir.path().string());
  ASSERT_TRUE(longer.ok());
  // The file's 40 bytes are cut to 32, while newAckKey above keeps all 40 of the key it is given.
  EXPECT_EQ(*longer, std::string(32, 'L'));
  // Blanks are trimmed first, so this counts as no directory at all.
  EXPECT_EQ(LoadOrCreateAckKey("  ").error().Message(),
            "edge: no data directory for the acknowledgement key");
}

// Builds a GET with the given host and headers; tests that need another method change it
// afterwards.
platform::http::Request Req(std::string host, std::vector<std::pair<std::string, std::string>> h) {
  platform::http::Request r;
  r.method = "GET";
  r.host = std::move(host);
  for (auto& [k, v] : h) r.header.Add(k, v);
  return r;
}

// Each case changes one thing about a cookie that would otherwise pass: host, port, name, scheme,
// expiry or key. An expiry equal to now is already over, and now + 604860 is the last one
// accepted.
TEST(AckCookieTest, AcceptedOnlyForItsHostNameAndTime) {
  std::string key(32, 'k');
  int64_t now = 1768478400;
  // One week ahead, the lifetime that serveContinue gives a real cookie.
  std::string good = ackValue(key, "a.example.com", now + 604800);
  struct Case {
    const char* name;
    std::string host;
    std::string cookie;
    bool secure;
    bool want;
  } cases[] = {
      {"plain name over http", "a.example.com", "x=1; qv_warn_ack=" + good + "; y=2", false, true},
      {"host with port and case", "A.Example.com:8080", "qv_warn_ack=" + good, false, true},
      {"other host", "b.example.com", "qv_warn_ack=" + good, false, false},
      {"plain name under https", "a.example.com", "qv_warn_ack=" + good, true, false},
      {"secure name under https", "a.example.com", "__Host-qv_warn_ack=" + good, true, true},
      {"secure name over http", "a.example.com", "__Host-qv_warn_ack=" + good, false, false},
      {"60 s ahead allowed", "a.example.com",
       "qv_warn_ack=" + ackValue(key, "a.example.com", now + 604860), false, true},
      {"61 s ahead refused", "a.example.com",
       "qv_warn_ack=" + ackValue(key, "a.example.com", now + 604861), false, false},
      {"expired", "a.example.com", "qv_warn_ack=" + ackValue(key, "a.example.com", now), false,
       false},
      {"other key", "a.example.com",
       "qv_warn_ack=" + ackValue(std::string(32, 'z'), "a.example.com", now + 100), false, false},
      {"garbage", "a.example.com", "qv_warn_ack=12.abc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acknowledged(key, Req(c.host, {{"Cookie", c.cookie}}), c.secure, now), c.want);
  }
}

// Starts from a request that gets the page, then breaks one condition at a time: the skip header,
// the user agent, the accepted type and the method.
TEST(AckCookieTest, InterstitialOnlyForBrowsers) {
  std::string key(32, 'k');
  auto browser = [] {
    return Req("a.example.com",
               {{"Accept", "text/HTML,*/*"}, {"User-Agent", "Mozilla/5.0 (X11; Linux)"}});
  };
  // There is no cookie in the request, so the time of 100 has no effect on the result. "text/HTML"
  // shows that letter case in Accept is ignored.
  EXPECT_TRUE(wantsInterstitial(key, browser(), false, 100));
  auto skip = browser();
  // The value is empty on purpose: the header's presence is enough, and its name matches in any
  // case.
  skip.header.Add("quorvane-skip-browser-warning", "");
  EXPECT_FALSE(wantsInterstitial(key, skip, false, 100));
  auto curl = Req("a.example.com", {{"Accept", "text/html"}, {"User-Agent", "curl/7.88"}});
  EXPECT_FALSE(wantsInterstitial(key, curl, false, 100));
  auto json = Req("a.example.com", {{"Accept", "application/json"}, {"User-Agent", "Mozilla"}});
  EXPECT_FALSE(wantsInterstitial(key, json, false, 100));
  auto head = browser();
  head.method = "HEAD";
  EXPECT_FALSE(wantsInterstitial(key, head, false, 100));
}

// Only the first two inputs give something other than "/". The last one has 2049 characters with
// its slash, one over the limit.
TEST(AckCookieTest, SafeLocation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/docs?x=1", "/docs?x=1"},
      {"/a#frag", "/a"},
      {"", "/"},
      {"/", "/"},
      {"//evil.com/x", "/"},
      {"/\\evil.com", "/"},
      {"https://evil.com/", "/"},
      {"/a\nb", "/"},
      {"/a\x7f", "/"},
      {"relative", "/"},
      {"/" + std::string(2048, 'a'), "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeLocation(c.in), c.want) << c.in;
}

// The first four cases are settled by Sec-Fetch-Site, even where an Origin is present as well. The
// others fall back to Origin, where a different port is accepted and text that does not parse
// counts as cross-site.
TEST(AckCookieTest, CrossSiteRequest) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    bool want;
  } cases[] = {
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://a.example.com"}}, true},
      {{{"Origin", "http://a.example.com:9999"}}, false},
      {{{"Origin", "https://evil.com"}}, true},
      {{{"Origin", "null"}}, false},
      {{}, false},
      {{{"Origin", "::not a url"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(crossSiteRequest(Req("a.example.com", c.h)), c.want);
}

// The acknowledgement cookie is removed from a request's Cookie header and recognised in a
// Set-Cookie line. Both go by the cookie's name, not by the same text elsewhere.
TEST(CookieFilterTest, StripCookieAndSetCookieIsAck) {
  platform::http::Headers h;
  h.Add("Cookie", "a=1; qv_warn_ack=xyz; b=2");
  stripCookie(h, "qv_warn_ack");
  EXPECT_EQ(h.Values("Cookie"), std::vector<std::string_view>{"a=1; b=2"});
  platform::http::Headers only;
  only.Add("Cookie", "qv_warn_ack=1");
  stripCookie(only, "qv_warn_ack");
  // With its only cookie gone, the header goes too instead of staying empty.
  EXPECT_FALSE(only.Has("Cookie"));
  platform::http::Headers inside;
  inside.Add("Cookie", "a=qv_warn_ack");
  stripCookie(inside, "qv_warn_ack");
  // Here the name is merely another cookie's value, so nothing is removed.
  EXPECT_EQ(inside.Get("Cookie"), "a=qv_warn_ack");

  EXPECT_TRUE(setCookieIsAck("qv_warn_ack=1; Path=/"));
  EXPECT_TRUE(setCookieIsAck("__HOST-QV_WARN_ACK=1"));
  EXPECT_TRUE(setCookieIsAck("__Secure-qv_warn_ack=1"));
  // Browsers send a cookie with an empty name back as its bare value, here "qv_warn_ack=1", which
  // reads like the real one.
  EXPECT_TRUE(setCookieIsAck("=qv_warn_ack=1"));
  // A longer name that only begins the same way is a different cookie.
  EXPECT_FALSE(setCookieIsAck("qv_warn_ack_other=1"));
  EXPECT_FALSE(setCookieIsAck("__Host-=1"));
  EXPECT_FALSE(setCookieIsAck("session=qv_warn_ack"));
}

}  // namespace
}  // namespace qv::edge
