/*
 * Checks page rendering against embedded fixture trees: building a renderer, looking pages up,
 * escaping, response headers, the failure response and the helpers behind layouts, flashes and the
 * sidebar. The fixture class builds a fresh renderer for each test under a fixed clock, and tests
 * render into a recorder and inspect its status, headers and body. Two whole pages are compared
 * with golden files, which stay stable because the clock is fixed and the asset version is masked.
 * Tests that swap the clock or the logger have to put them back before the next test runs.
 */
#include "internal/server/ui/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/ui/funcs.h"
#include "internal/server/ui/internal.h"
#include "internal/server/ui/testutil_test.h"

namespace qv::ui {
namespace testing {
const qv::embed::FS& TestData();
}
namespace {

using ::testing::HasSubstr;
namespace tmpl = ::qv::platform::tmpl;

// Aborts instead of asserting because it returns a value, and the gtest ASSERT macros work only in
// functions returning void. A wrong directory name therefore ends the whole test binary.
qv::embed::FS Fixture(std::string_view dir) {
  auto fs = testing::TestData().Sub(dir);
  if (!fs.ok()) std::abort();
  return *fs;
}

const std::vector<std::string> kOkPatterns = {"templates/*.html", "templates/partials/*.html"};

// One row of the dashboard table. The lower-case names registered below are the keys that appear
// in the page's embedded JSON, where GoldenAppPage looks for "name".
struct TunnelRow {
  std::string Name;
  std::string URL;
  qv::Time Started;
};
QV_JSON_FIELDS(TunnelRow, QV_FIELD(Name, "name"), QV_FIELD(URL, "url"),
               QV_FIELD(Started, "started"))

using testing::FixedNow;

class RendererTest : public ::testing::Test {
 protected:
  // A member because SetClockForTesting receives its address: it has to stay alive until TearDown
  // has removed it. Relative times such as "3 hours ago" depend on it.
  const FakeClock fixed_clock_{FixedNow()};
  // The clock goes in before the renderer is built. If the ASSERT fails, gtest skips the test
  // body, so tests can use r_ without a null check.
  void SetUp() override {
    SetClockForTesting(&fixed_clock_);
    fs_ = Fixture("ok");
    auto r = NewRenderer(&fs_, kOkPatterns);
    ASSERT_TRUE(r.ok()) << r.error();
    r_ = *r;
  }
  // Runs before the fixture's members are destroyed, so the clock pointer is withdrawn while
  // fixed_clock_ still exists.
  void TearDown() override { SetClockForTesting(nullptr); }

  // A public page without user or CSRF token. The title, a flash, the headline and the promo
  // contain markup or quotes, so the golden file pins how each is escaped; the "odd" flash covers
  // an unknown kind.
  Page HomePage() {
    Page p;
    p.Title = "Home <&>";
    p.Active = "pricing";
    p.Flashes = {{"success", "Saved."}, {"danger", "Bad <input>"}, {"odd", "Plain"}};
    p.Data = tmpl::Value(tmpl::Map{{"Headline", tmpl::Value("Expose \"localhost\"")},
                                   {"Promo", tmpl::Value("50% off' onmouseover='x")},
                                   {"Used", tmpl::Value(1536)},
                                   {"Quota", tmpl::Value(0)}});
    return p;
  }
  // A signed-in administrator's page. The second row is hostile on purpose: a name that would
  // close a script element, a javascript: link and a default start time. The quote in the token
  // checks attribute escaping.
  Page DashPage() {
    Page p;
    p.Title = "Tunnels";
    p.Section = "dashboard";
    p.Active = "tunnels";
    p.User = NavUser{"ada@example.com", "ada lovelace", "Pro", true};
    p.CSRF = "tok\"en";
    std::vector<TunnelRow> rows = {
        {"web", "https://web.example.com/?a=1&b=2", FixedNow() - std::chrono::hours(3)},
        {"</script>", "javascript:alert(1)", {}}};
    p.Data = tmpl::Value(tmpl::Map{{"Tunnels", tmpl::ToValue(rows)}});
    return p;
  }

  // Compares a page with its stored golden file and returns the text with the version masked, so
  // callers can make further checks on it. The loop ends because the replacement is upper case and
  // cannot match the lower-case hexadecimal version again.
  std::string Golden(const std::string& name, std::string got) {
    // The asset version follows every static file; keep goldens stable.
    for (size_t at; (at = got.find(AssetVersion())) != std::string::npos;)
      got.replace(at, AssetVersion().size(), "VERSION");
    std::string path = std::string(QV_PACKAGE_DIR) + "/golden/" + name;
    // Setting the variable to anything, even an empty string, triggers the rewrite. The temporary
    // stream closes at the end of its statement, so the read below sees the complete new file and
    // the comparison then passes.
    if (std::getenv("UPDATE_GOLDEN")) {
      std::ofstream(path) << got;
    }
    // A file that cannot be opened reads as empty text, so a missing golden shows up as a
    // difference.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(got, ss.str()) << "golden " << name << " differs; UPDATE_GOLDEN=1 rewrites it";
    return got;
  }

  qv::embed::FS fs_;
  std::shared_ptr<Renderer> r_;
};

// Files in a partials directory or with a leading underscore are usable by pages but are not pages
// themselves. broken.html is listed because it parses; it fails only when executed with unsuitable
// data.
TEST_F(RendererTest, PagesAreLoadedAndSorted) {
  EXPECT_EQ(r_->Pages(),
            (std::vector<std::string>{"broken.html", "custom.html", "dash.html", "home.html"}));
  EXPECT_TRUE(r_->Has("home.html"));
  EXPECT_FALSE(r_->Has("promo.html"));
  EXPECT_FALSE(r_->Has("_shared.html"));
}

TEST_F(RendererTest, GoldenPublicPage) {
  testing::Recorder w;
  r_->Render(w, 0, "home.html", HomePage());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_FALSE(w.h.Has("Cache-Control"));
  Golden("home.html", w.body);
}

// Passes an explicit status, which has to reach the response unchanged, unlike the 0 in the public
// page test.
TEST_F(RendererTest, GoldenAppPage) {
  testing::Recorder w;
  r_->Render(w, 201, "dash.html", DashPage());
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
  std::string got = Golden("dash.html", w.body);
  // The points of the golden file that matter most, spelled out.
  EXPECT_THAT(got, HasSubstr("<a href=\"#ZgotmplZ\">&lt;/script&gt;</a>"));
  EXPECT_THAT(got, HasSubstr("web.example.com/?a=1&amp;b=2"));
  EXPECT_THAT(got, HasSubstr("3 hours ago"));
  // The "<" of the row's name must be written as a Unicode escape inside the JSON, or the browser
  // would end the script element there.
  EXPECT_THAT(got, HasSubstr("\"name\":\"\\u003c/script\\u003e\""));
  EXPECT_THAT(got, HasSubstr("value=\"tok&#34;en\""));
  EXPECT_THAT(got, HasSubstr("<div class=\"nav-group-title\">Administration</div>"));
  EXPECT_THAT(got, HasSubstr("© 2026 Quorvane"));
}

// Executes the overriding page first and the ordinary one second, so an override that leaked into
// shared templates would show "(custom)" in the home page.
TEST_F(RendererTest, PageRedefinesAPartialForItselfOnly) {
  std::string custom, home;
  ASSERT_FALSE(r_->Execute(custom, "custom.html", HomePage()));
  ASSERT_FALSE(r_->Execute(home, "home.html", HomePage()));
  EXPECT_THAT(custom,
              HasSubstr("<p class=\"custom\">50% off&#39; onmouseover=&#39;x (custom)</p>"));
  EXPECT_THAT(home, HasSubstr("<p class=\"promo\""));
  EXPECT_THAT(home, ::testing::Not(HasSubstr("(custom)")));
}

// Covers three outcomes: no header for a plain public page, "no-store" once the same page carries
// a CSRF token, and a value set beforehand by the handler, which is kept even for a dashboard
// page.
TEST_F(RendererTest, CacheControlRules) {
  Page anon;
  anon.Title = "x";
  testing::Recorder a;
  r_->Render(a, 0, "home.html", HomePage());
  EXPECT_FALSE(a.h.Has("Cache-Control"));
  Page csrf = HomePage();
  csrf.CSRF = "t";
  testing::Recorder b;
  r_->Render(b, 0, "home.html", csrf);
  EXPECT_EQ(b.h.Get("Cache-Control"), "no-store");
  testing::Recorder c;
  c.h.Set("Cache-Control", "private, max-age=60");
  r_->Render(c, 0, "dash.html", DashPage());
  EXPECT_EQ(c.h.Get("Cache-Control"), "private, max-age=60");
}

// Covers a template that fails while running and a page name that does not exist. The preset
// Content-Length of 123 must go: the error body has 26 bytes, and a client would wait for the
// other 97.
TEST_F(RendererTest, FailureIsACleanPlainText500) {
  auto sink = std::make_shared<qv::log::MemorySink>();
  SetLoggerForTesting(qv::log::Logger(sink, {}));
  for (const char* page : {"broken.html", "nope.html"}) {
    testing::Recorder w;
    w.h.Set("Content-Length", "123");
    Page p = HomePage();
    p.Data = tmpl::Value("not a number");
    r_->Render(w, 0, page, p);
    EXPECT_EQ(w.status, 500) << page;
    EXPECT_EQ(w.body, "500 Internal Server Error\n");
    EXPECT_FALSE(w.h.Has("Content-Length"));
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  }
  // Reset before the ASSERT below, which may leave the test early and would otherwise keep the
  // memory sink installed for later tests.
  SetLoggerForTesting(std::nullopt);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=\"ui: render failed\" page=broken.html"));
  EXPECT_THAT(lines[0], HasSubstr("error calling bytes: bytes: expected a number, got string"));
  // The logger quotes the error value, so the quotes around the page name arrive with backslashes
  // here but without them in the message checked below.
  EXPECT_THAT(lines[1], HasSubstr("ui: unknown page \\\"nope.html\\\""));
  std::string out;
  EXPECT_EQ(r_->Execute(out, "nope.html", HomePage()).Message(), "ui: unknown page \"nope.html\"");
}

// Each case names a fixture directory, the patterns and the start of the expected message. Pages
// are known by base name alone, so dup/a/page.html and dup/b/page.html clash.
TEST(NewRenderer, ConstructionErrors) {
  struct Case {
    const char* dir;
    std::vector<std::string> patterns;
    const char* want;  // prefix of the error text
  };
  const Case cases[] = {
      {"ok", {"["}, "ui: bad template pattern \"[\": syntax error in pattern"},
      {"ok", {"nomatch/*.html"}, "ui: template pattern \"nomatch/*.html\" matches no files"},
      {".",
       {"dup/a/*.html", "dup/b/*.html"},
       "ui: page name \"page.html\" is used by both dup/a/page.html and dup/b/page.html"},
      {".", {"collide/*"}, "ui: page collide/layout collides with a base template name"},
      {".",
       {"empty/*.html"},
       "ui: page empty/empty.html does not define a non-empty \"content\" template"},
      {".",
       {"nocontent/*.html"},
       "ui: page nocontent/x.html does not define a non-empty \"content\" template"},
      {".", {"badparse/*.html"}, "ui: parsing page badparse/bad.html: template: bad.html:1: "},
      {".",
       {"badpartial/*.html"},
       "ui: parsing partial badpartial/_p.html: template: partial:badpartial/_p.html:1: missing "
       "value for if"},
  };
  for (const auto& c : cases) {
    qv::embed::FS fs = Fixture(c.dir);
    auto r = NewRenderer(&fs, c.patterns);
    ASSERT_FALSE(r.ok()) << c.want;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the message is left open.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  // A null file system is an error only when there are patterns to match; with none, the result is
  // a valid renderer without pages.
  auto nofs = NewRenderer(nullptr, {"templates/*.html"});
  ASSERT_FALSE(nofs.ok());
  EXPECT_EQ(nofs.error().Message().rfind("ui: NewRenderer: ", 0), 0u);
  auto empty = NewRenderer(nullptr, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Pages().empty());
}

// Both patterns match page.html. Without the skipping, the second match would be reported as a
// duplicate page name.
TEST(NewRenderer, DirectoriesAndRepeatedMatchesAreSkipped) {
  qv::embed::FS fs = Fixture(".");
  auto r = NewRenderer(&fs, {"dirs/*", "dirs/*.html"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->Pages(), std::vector<std::string>{"page.html"});
}

TEST(Chrome, FunctionsAndPaths) {
  EXPECT_EQ(LayoutKind("auth"), "auth");
  EXPECT_EQ(LayoutKind("dashboard"), "app");
  EXPECT_EQ(LayoutKind("admin"), "app");
  EXPECT_EQ(LayoutKind("Admin"), "public");
  // Each row holds the input, the expected kind and the expected icon. "warn" and "danger" are
  // aliases, matching is case-sensitive, and unknown or empty input falls back to "info".
  const std::tuple<const char*, const char*, const char*> kinds[] = {
      {"info", "info", "info"},        {"success", "success", "check-circle"},
      {"warning", "warning", "alert"}, {"warn", "warning", "alert"},
      {"error", "error", "x-circle"},  {"danger", "error", "x-circle"},
      {"Error", "info", "info"},       {"", "info", "info"}};
  for (const auto& [in, kind, icon] : kinds) {
    EXPECT_EQ(FlashKind(in), kind) << in;
    EXPECT_EQ(FlashIcon(in), icon) << in;
  }
  EXPECT_TRUE(IsPartialPath("templates/_partials.html"));
  EXPECT_TRUE(IsPartialPath("templates/partials/pricing.html"));
  EXPECT_TRUE(IsPartialPath("partials/x/y.html"));
  EXPECT_FALSE(IsPartialPath("templates/home.html"));
  EXPECT_FALSE(IsPartialPath("templates/partials.html"));
  EXPECT_TRUE(IsPartialPath("templates/_dir/"));
}

// Collects the group titles in order; a group without a heading contributes an empty string, so it
// still counts in the comparisons.
std::vector<std::string> GroupTitles(const tmpl::Value& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups.AsList()) out.push_back(g.FindField("Title")->AsString());
  return out;
}

TEST(Chrome, SidebarNav) {
  Page p;
  p.Section = "dashboard";
  EXPECT_EQ(GroupTitles(SidebarNav(tmpl::ToValue(p))),
            (std::vector<std::string>{"", "Tunnels", "Account"}));
  p.User = NavUser{"a@b.c", "", "", true};
  EXPECT_EQ(GroupTitles(SidebarNav(tmpl::ToValue(p))),
            (std::vector<std::string>{"", "Tunnels", "Account", "Administration"}));
  // The shared table is not changed by the administrator's variant.
  p.User->IsAdmin = false;
  EXPECT_EQ(GroupTitles(SidebarNav(tmpl::ToValue(p))).size(), 3u);
  // IsAdmin is still false at this point, so the section alone selects the admin groups.
  p.Section = "admin";
  EXPECT_EQ(GroupTitles(SidebarNav(tmpl::ToValue(p))), (std::vector<std::string>{"Admin", ""}));
}

}  // namespace
}  // namespace qv::ui
