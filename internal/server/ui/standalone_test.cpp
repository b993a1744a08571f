/*
 * Checks the error page, the interstitial and the local-path filter by writing into a recorder and
 * inspecting status, headers and HTML. One helper verifies the headers that both pages share, and
 * the tests add what is particular to each page. Expected strings are fragments of the rendered
 * templates, so a change of wording or markup there can fail these tests.
 */
#include "internal/server/ui/standalone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/ui/testutil_test.h"

namespace qv::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds for successful renders only, since the plain-text fallback does not go through the same
// header setup. The length is compared with the recorded body in bytes, not characters.
void ExpectStandaloneHeaders(const testing::Recorder& w) {
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.h.Get("X-Robots-Tag"), "noindex");
  EXPECT_EQ(w.h.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_FALSE(w.h.Has("Content-Encoding"));
  // The policy above allows no scripts, so a script element in the page would never run.
  EXPECT_THAT(w.body, Not(HasSubstr("<script")));
}

// Starts with a leftover gzip encoding to prove that it is removed. The title is empty, so "Not
// Found" has to come from the status, and the hint from the code.
TEST(ErrorPage, HeadersHintsAndCodes) {
  testing::Recorder w;
  w.h.Set("Content-Encoding", "gzip");
  WriteErrorPage(w, 404, "QV-404", "", "No tunnel here.", "abc.example.com",
                 "https://dash.example.com");
  EXPECT_EQ(w.status, 404);
  ExpectStandaloneHeaders(w);
  EXPECT_EQ(w.h.Get("X-Quorvane-Error"), "QV-404");
  EXPECT_THAT(w.body, HasSubstr("<title>Not Found · Quorvane</title>"));
  EXPECT_THAT(w.body, HasSubstr("404 · QV-404"));
  EXPECT_THAT(w.body, HasSubstr("<strong>Check the address</strong>"));
  EXPECT_THAT(w.body, HasSubstr("abc.example.com"));
  EXPECT_THAT(w.body, HasSubstr("href=\"https://dash.example.com\">Go to the Quorvane dashboard"));
  EXPECT_THAT(w.body, HasSubstr("Served by Quorvane Tunnels · QV-404"));
}

TEST(ErrorPage, StatusTitleAndCodeRules) {
  struct C {
    int status;
    const char* code;
    const char* title;
    int want_status;
    const char* want_header;
    const char* want_title;
  };
  // The first two rows are outside 200 to 599 and become 500. 299 is in range but has no standard
  // text, hence "Error". The last row keeps its own title and loses the brackets and the space of
  // its code in the header.
  const C cases[] = {
      {0, "", "", 500, "QV-500", "Internal Server Error"},
      {700, "", "", 500, "QV-500", "Internal Server Error"},
      {299, "", "", 299, "QV-299", "Error"},
      {405, "", "", 405, "QV-405", "Method Not Allowed"},
      {416, "", "", 416, "QV-416", "Requested Range Not Satisfiable"},
      {451, "", "", 451, "QV-451", "Unavailable For Legal Reasons"},
      {511, "", "", 511, "QV-511", "Network Authentication Required"},
      {502, "<QV 502>", "Down", 502, "QV502", "Down"},
  };
  for (const auto& c : cases) {
    testing::Recorder w;
    WriteErrorPage(w, c.status, c.code, c.title, "", "", "");
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.h.Get("X-Quorvane-Error"), c.want_header);
    EXPECT_THAT(w.body, HasSubstr(std::string("<title>") + c.want_title + " · Quorvane</title>"));
  }
  // No code: the page shows none, the header has QV-<status>.
  testing::Recorder w;
  // The footer fragment ends directly in the closing tag, which proves that neither a separator
  // nor the fallback code is printed.
  WriteErrorPage(w, 405, "", "", "", "", "");
  EXPECT_THAT(w.body, HasSubstr("<span class=\"dot\"></span>405</div>"));
  EXPECT_THAT(w.body, HasSubstr("Served by Quorvane Tunnels</p>"));
  // A long code is cut in the header; the page shows it escaped, whole.
  std::string long_code(100, 'A');
  testing::Recorder l;
  WriteErrorPage(l, 429, long_code, "", "", "", "");
  EXPECT_EQ(l.h.Get("X-Quorvane-Error"), std::string(64, 'A'));
  EXPECT_THAT(l.body, HasSubstr(long_code));
  testing::Recorder x;
  // Angle brackets in a code are dropped from the header but shown escaped in the page.
  WriteErrorPage(x, 400, "<b>x</b>", "", "", "", "");
  EXPECT_THAT(x.body, HasSubstr("&lt;b&gt;x&lt;/b&gt;"));
  // The offline hint in lower case still has its example command.
  testing::Recorder o;
  // Without a dashboard address the page must leave out its link rather than show one with an
  // empty target.
  WriteErrorPage(o, 404, "qv-offline", "", "", "", "");
  EXPECT_THAT(o.body, HasSubstr("<code>quorvane http 3000</code>"));
  EXPECT_THAT(o.body, Not(HasSubstr("Go to the Quorvane dashboard")));
}

// The first request uses the default action and a dashboard address with three trailing slashes,
// which must collapse in the billing link.
TEST(Interstitial, FormAndHeaders) {
  testing::Recorder w;
  w.h.Set("Content-Encoding", "br");
  WriteInterstitial(w, "demo.example.com", "/path?q=1", "", "https://dash.example.com///");
  EXPECT_EQ(w.status, 200);
  ExpectStandaloneHeaders(w);
  EXPECT_EQ(w.h.Get("X-Quorvane-Interstitial"), "1");
  EXPECT_THAT(w.body, HasSubstr("<title>Visit demo.example.com? · Quorvane</title>"));
  EXPECT_THAT(w.body, HasSubstr("action=\"/__quorvane/continue\""));
  EXPECT_THAT(w.body, HasSubstr("name=\"next\" value=\"/path?q=1\""));
  EXPECT_THAT(w.body, HasSubstr("href=\"https://dash.example.com/dashboard/billing\""));
  EXPECT_THAT(w.body, HasSubstr("quorvane-skip-browser-warning"));
  testing::Recorder n;
  // The reverse case: next points to another host and falls back to "/", the given action is used
  // as it is, and without a dashboard address the upgrade advice appears as plain text.
  WriteInterstitial(n, "h", "//evil.example", "/go", "");
  EXPECT_THAT(n.body, HasSubstr("name=\"next\" value=\"/\""));
  EXPECT_THAT(n.body, HasSubstr("action=\"/go\""));
  EXPECT_THAT(n.body, HasSubstr("upgrade to a paid plan."));
}

TEST(SafeNext, Table) {
  // The last two rows sit on either side of the length limit: a slash plus 2047 letters makes 2048
  // bytes and passes, one letter more is refused. The rows with a line break and with 0x7f cover
  // control characters.
  const std::pair<std::string, std::string> cases[] = {
      {"/dashboard?tab=1", "/dashboard?tab=1"},
      {"/", "/"},
      {"", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/", "/"},
      {"/a\nb", "/"},
      {"/a\x7f", "/"},
      {"/" + std::string(2047, 'a'), "/" + std::string(2047, 'a')},
      {"/" + std::string(2048, 'a'), "/"},
  };
  // The input is cut to 40 characters in the failure message, so the long rows stay readable.
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeNext(in), want) << in.substr(0, 40);
}

}  // namespace
}  // namespace qv::ui
