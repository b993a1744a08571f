// The admin panel through the real binary and curl: hidden from visitors,
// ordinary users and suspended administrators; for an active administrator
// every page with the panel's security headers, the CSRF refusals, the
// panel's own not-found page, the "next" rule and the flashes of actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "tests/e2e/admin_seed.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace store = qv::store;

// One reply as curl printed it, cut up by Request. The status stays 0 when no status line was
// found, for instance when curl got no answer, so a comparison with a real code fails.
struct AdminAnswer {
  int status = 0;
  std::string head;  // the status line and header fields, lower-cased names kept as sent
  std::string body;
  // Looks the name up without regard to case and answers the value of the first match, or an empty
  // string when the field is absent. The pattern wants a CRLF on both sides, which is why head
  // must keep the one after its last field. The name goes into the regex as it is, so it may hold
  // no special characters.
  std::string Header(const std::string& name) const {
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? std::string(m[1]) : std::string();
  }
};

// Compared as a whole string, so a directive added, dropped or reordered in the server's policy
// has to be changed here too.
const char* const kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Runs one server on one seeded database for the whole suite and sends it requests through curl.
// The state is static because gtest makes a new fixture object for each test. Tests therefore see
// each other's changes: the page test needs all 500 quarantined rows open, so it has to run before
// the quarantine test, which applies three of them. A test that touches the seeded user must leave
// it active.
class AdminPanelTest : public ::testing::Test {
 protected:
  // The order matters: the migration prepares the database, Seed fills and closes it, and only
  // then does the server start on it.
  static void SetUpTestSuite() {
    // The suite's own directory (no test is current here, so no test name).
    std::string tmpl = (fs::path(::testing::TempDir()) / "admin-panel-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so dir_ can be set only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    std::string config = (*dir_ / "server.yml").string();
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the migrate process reads it. Port 0 asks the kernel for a free port.
    std::ofstream(config) << "base_domain: localhost\n"
                             "listen:\n  http: 127.0.0.1:0\n"
                             "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 45100-45199\n"
                             "data_dir: " << (*dir_ / "data").string() << "\n";
    {
      Child migrate({QV_SERVER_BIN, "migrate", "--config", config}, *dir_);
      ASSERT_EQ(migrate.Wait(std::chrono::seconds(60)), 0) << migrate.Err();
    }
    Seed();
    server_ = new Child({QV_SERVER_BIN, "run", "--config", config}, *dir_);
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
        << server_->Err();
    std::smatch m;
    std::string banner = server_->Out();
    ASSERT_TRUE(std::regex_search(banner, m,
                                  std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")));
    // Kept as text because it is only pasted into URLs and into the Host and Origin headers.
    port_ = new std::string(m[1]);
  }
  static void TearDownTestSuite() {
    // The pointers are still null if the setup stopped early. The server is stopped before its
    // directory is removed, so that it does not lose its files while running.
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(std::chrono::seconds(30));
      delete server_;
    }
    std::error_code ec;
    if (dir_) fs::remove_all(*dir_, ec);
    delete dir_;
    delete port_;
  }

  // Builds the Cookie header's value from the same string whose SHA-256 SeedAccount stored as the
  // session's ID; that is what makes the login match.
  static std::string Cookie(const std::string& who) { return "qv_session=" + (*cookies_)[who]; }

  // Creates the accounts, their login sessions and 500 quarantined rows.
  static void Seed() {
    cookies_ = new std::map<std::string, std::string>();
    csrf_ = new std::map<std::string, std::string>();
    ids_ = new std::map<std::string, int64_t>();
    auto st = store::Open((*dir_ / "data" / "quorvane.db").string());
    ASSERT_TRUE(st.ok());
    qv::Context ctx;
    auto plans = (*st)->ListPlans(ctx);
    ASSERT_TRUE(plans.ok());
    (*ids_)["plan"] = plans->front().ID;
    // The key is the name tests pass as "who". The suspended account is an administrator as well,
    // so only its status can be the reason for hiding the panel from it.
    struct Acct {
      const char* key;
      const char* email;
      bool admin;
      const char* status;
    } accts[] = {{"admin", "admin@example.com", true, "active"},
                 {"user", "user@example.com", false, "active"},
                 {"suspended", "boss@example.com", true, "suspended"}};
    int n = 0;
    for (const auto& a : accts) {
      // 42 equal letters and an "x" make the 43 characters SeedAccount asks for. The letter moves
      // on with n (A, B, C), so each account has a different cookie and thus a different session
      // row.
      std::string cookie = std::string(42, static_cast<char>('A' + n++)) + "x";
      std::string csrf = "csrf-token-of-" + std::string(a.key);
      (*ids_)[a.key] = SeedAccount(**st, a.email, a.admin, a.status, plans->front().ID, cookie, csrf);
      (*cookies_)[a.key] = cookie;
      (*csrf_)[a.key] = csrf;
    }
    auto q = SeedQuarantine(**st, (*ids_)["user"]);
    ASSERT_EQ(q.size(), 4u);
    // Only the three rows of 512 bytes get a key, q0 to q2; the small fourth one is not kept.
    for (int k = 0; k < 3; ++k) (*ids_)["q" + std::to_string(k)] = q[k];
    ASSERT_FALSE((*st)->Close());
  }

  // One request to the dashboard host. data is sent as a form body.
  static AdminAnswer Request(const std::string& method, const std::string& path,
                        const std::string& who, const std::string& extra = "",
                        const std::string& data = "") {
    fs::path out = *dir_ / "body.out";
    std::string cmd = "curl -s -i --max-time 20 -X " + method + " -H 'Host: dashboard.localhost:" +
                      *port_ + "'";
    if (!who.empty()) cmd += " -H 'Cookie: " + Cookie(who) + "'";
    // HEAD needs curl's -I: with -X HEAD curl would wait for a body that never comes until the
    // time limit. The command is built anew here, so the cookie has to be added again.
    if (method == "HEAD") cmd = "curl -s -I --max-time 20 -H 'Host: dashboard.localhost:" + *port_ +
                                "'" + (who.empty() ? "" : " -H 'Cookie: " + Cookie(who) + "'");
    // data is the path of a file, not the form itself; "@" makes curl read it, and --data-binary
    // sends its bytes unchanged. This also keeps a body of 1 MiB off the command line.
    if (!data.empty()) cmd += " --data-binary @" + data;
    // extra is pasted in unquoted, so callers bring their own quotes. It stands after the -X
    // above, and since curl obeys the last -X, a caller can override the method. The single quotes
    // keep "?" and "&" in the path from the shell.
    cmd += " " + extra + " 'http://127.0.0.1:" + *port_ + path + "'";
    std::string raw = Shell(cmd);
    AdminAnswer a;
    // The first blank line ends the header. Adding 2 keeps the CRLF of the last field, which
    // Header needs: in "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" split is 21, head is the first 23
    // characters and the body starts at 25 with "hi". Without a blank line everything goes into
    // head.
    size_t split = raw.find("\r\n\r\n");
    a.head = split == std::string::npos ? raw : raw.substr(0, split + 2);
    a.body = split == std::string::npos ? "" : raw.substr(split + 4);
    std::smatch m;
    if (std::regex_search(a.head, m, std::regex("^HTTP/[0-9.]+ ([0-9]+)"))) {
      a.status = std::stoi(m[1]);
    }
    return a;
  }
  // A form POST as the administrator, with the session's token unless told otherwise.
  static AdminAnswer Post(const std::string& path, const std::string& form, bool token = true,
                     const std::string& extra = "") {
    // The same file is overwritten by each call, so posts must run one after another. The form is
    // written as given, so callers percent-encode special characters themselves, and token = false
    // leaves the csrf_token field out altogether.
    fs::path f = *dir_ / "form.in";
    std::ofstream(f) << (token ? "csrf_token=" + (*csrf_)["admin"] + "&" : std::string()) << form;
    return Request("POST", path, "admin",
                   "-H 'Content-Type: application/x-www-form-urlencoded' " + extra, f.string());
  }
  static std::string UserPath(const std::string& who) {
    return "/admin/users/" + std::to_string((*ids_)[who]);
  }

  static fs::path* dir_;
  static Child* server_;
  static std::string* port_;
  static std::map<std::string, std::string>* cookies_;
  static std::map<std::string, std::string>* csrf_;
  // Keyed by account ("admin", "user", "suspended"), with "plan" for the first plan listed and
  // "q0" to "q2" for the big quarantined rows.
  static std::map<std::string, int64_t>* ids_;
};

fs::path* AdminPanelTest::dir_ = nullptr;
Child* AdminPanelTest::server_ = nullptr;
std::string* AdminPanelTest::port_ = nullptr;
std::map<std::string, std::string>* AdminPanelTest::cookies_ = nullptr;
std::map<std::string, std::string>* AdminPanelTest::csrf_ = nullptr;
std::map<std::string, int64_t>* AdminPanelTest::ids_ = nullptr;

struct Route {
  const char* method;
  std::string path;
};

// Callers pass the IDs of a user and a plan that exist, so a 404 on those pages cannot be put down
// to a missing record. The last two entries, an unknown address and an unexpected method, must
// look no different from the others.
std::vector<Route> AllRoutes(int64_t uid, int64_t pid) {
  std::string u = "/admin/users/" + std::to_string(uid);
  std::string p = "/admin/plans/" + std::to_string(pid);
  return {{"GET", "/admin"},
          {"GET", "/admin/"},
          {"HEAD", "/admin"},
          {"GET", "/admin/users"},
          {"GET", u},
          {"POST", u + "/plan"},
          {"POST", u + "/status"},
          {"POST", u + "/admin"},
          {"POST", u + "/password"},
          {"POST", u + "/external"},
          {"POST", u + "/tokens/1/revoke"},
          {"POST", u + "/ports/1/release"},
          {"GET", "/admin/plans"},
          {"GET", "/admin/plans/new"},
          {"POST", "/admin/plans/new"},
          {"GET", p + "/edit"},
          {"POST", p + "/edit"},
          {"POST", p + "/default"},
          {"POST", p + "/delete"},
          {"GET", "/admin/tunnels"},
          {"POST", "/admin/tunnels/tn_x/close"},
          {"GET", "/admin/domains"},
          {"POST", "/admin/domains/1/delete"},
          {"GET", "/admin/audit"},
          {"GET", "/admin/usage/quarantine"},
          {"POST", "/admin/usage/quarantine"},
          {"GET", "/admin/nothing/here"},
          {"DELETE", "/admin/users"}};
}

TEST_F(AdminPanelTest, HiddenFromEveryoneButActiveAdministrators) {
  // Every POST route gets this same body. If the status route acted on it, the user would be
  // suspended and the check at the end would fail.
  fs::path f = *dir_ / "deny.in";
  std::ofstream(f) << "csrf_token=whatever&status=suspended";
  // An empty name sends no cookie at all, which makes the caller a visitor.
  for (std::string who : {"", "user", "suspended"}) {
    // The site's own not-found page for this caller, as for any unknown address.
    AdminAnswer unknown = Request("GET", "/no-such-page", who);
    ASSERT_EQ(unknown.status, 404);
    for (const auto& r : AllRoutes((*ids_)["user"], (*ids_)["plan"])) {
      AdminAnswer a = Request(r.method, r.path, who,
                         std::string(r.method) == "POST"
                             ? "-H 'Content-Type: application/x-www-form-urlencoded'"
                             : "",
                         std::string(r.method) == "POST" ? f.string() : "");
      std::string what = (who.empty() ? "visitor" : who) + " " + r.method + " " + r.path;
      EXPECT_EQ(a.status, 404) << what;
      // An answer to HEAD carries no body, so there is nothing to compare. For the rest an
      // identical body means the caller cannot tell a panel address from one that does not exist.
      if (std::string(r.method) != "HEAD") {
        EXPECT_EQ(a.body, unknown.body) << what;
      }
      // Header answers an empty string for a missing field. The panel's own headers must be
      // absent, as they would give the panel away even on a 404.
      EXPECT_EQ(a.Header("X-Frame-Options"), "") << what;
      EXPECT_EQ(a.Header("Content-Security-Policy"), "") << what;
    }
  }
  // Nothing was changed on the way: the user is still active.
  AdminAnswer page = Request("GET", UserPath("user"), "admin");
  EXPECT_THAT(page.body, HasSubstr("badge-green badge-dot\">active"));
}

TEST_F(AdminPanelTest, EveryPageWithTheSecurityHeaders) {
  std::string uid = std::to_string((*ids_)["user"]);
  std::string pid = std::to_string((*ids_)["plan"]);
  // Each path comes with a text only the right page should show. The domain filter is given in
  // upper case with a trailing space and must still select custom domains. The last entry needs
  // all 500 seeded rows open: a count that reaches 500 is shown as "500+".
  struct {
    std::string path;
    std::string heading;
  } pages[] = {{"/admin", "<h2>Overview</h2>"},
               {"/admin/", "<h2>Overview</h2>"},
               {"/admin/users", "<h2>Users</h2>"},
               {"/admin/users?q=user%40", "user@example.com"},
               {"/admin/users/" + uid, "<h2>user@example.com</h2>"},
               {"/admin/plans", "<h2>Plans</h2>"},
               {"/admin/plans/new", "<h2>New plan</h2>"},
               {"/admin/plans/new?from=" + pid, "Starting from the limits of"},
               {"/admin/plans/" + pid + "/edit", "<h2>Edit "},
               {"/admin/tunnels", "<h2>Live tunnels</h2>"},
               {"/admin/domains?kind=CUSTOM%20", "No account has added a custom domain yet."},
               {"/admin/audit?page=9", "<h2>Audit log</h2>"},
               {"/admin/usage/quarantine", "500+ · showing the newest 500"}};
  for (const auto& p : pages) {
    AdminAnswer a = Request("GET", p.path, "admin");
    EXPECT_EQ(a.status, 200) << p.path << "\n" << a.body.substr(0, 400) << server_->Err();
    EXPECT_THAT(a.body, HasSubstr(p.heading)) << p.path;
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY") << p.path;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << p.path;
    EXPECT_EQ(a.Header("Referrer-Policy"), "same-origin") << p.path;
    EXPECT_EQ(a.Header("Content-Security-Policy"), kCSP) << p.path;
    EXPECT_EQ(a.Header("X-Robots-Tag"), "noindex, nofollow") << p.path;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store") << p.path;
    EXPECT_THAT(a.Header("Content-Type"), HasSubstr("text/html")) << p.path;
  }
  // HEAD is checked apart from the table, since it has no body to search for a heading.
  AdminAnswer head = Request("HEAD", "/admin", "admin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("X-Frame-Options"), "DENY");
  AdminAnswer overview = Request("GET", "/admin", "admin");
  // The body is raw HTML, and on this page the plus sign arrives escaped as &#43;.
  EXPECT_THAT(overview.body, HasSubstr("500&#43; quarantined usage rows."));
  EXPECT_THAT(overview.body,
              HasSubstr("Traffic counters reach the database within about 30 seconds."));
}

TEST_F(AdminPanelTest, CatchAllIsThePanelsNotFoundPage) {
  // Covers an ID that is no number, the ID 0, IDs nobody has, and known addresses with a method
  // they do not take. The last kind must also give 404, not 405.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin/nothing/here"},
           {"GET", "/admin/users/abc"},
           {"GET", "/admin/users/0"},
           {"GET", "/admin/users/987654"},
           {"GET", "/admin/plans/987654/edit"},
           {"POST", "/admin/users"},
           {"POST", "/admin/"},
           {"POST", "/admin/domains/abc/delete"},
           {"DELETE", "/admin/plans"}}) {
    // Post adds a valid token, so the 404 is not hidden behind a CSRF refusal. For DELETE the
    // extra -X comes after the -X POST that Request writes, and curl uses the last one.
    AdminAnswer a = method == "GET" ? Request("GET", path, "admin") : Post(path, "x=1", true,
                                                                       "-X " + method);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_THAT(a.body, HasSubstr("<h2>Not found</h2>")) << method << " " << path;
    EXPECT_THAT(a.body, HasSubstr("There is nothing at this address. It may have been deleted."));
    EXPECT_THAT(a.body, HasSubstr("href=\"/admin\""));
    EXPECT_THAT(a.body, HasSubstr("Back to the admin overview"));
    EXPECT_EQ(a.Header("Content-Security-Policy"), kCSP);
  }
}

TEST_F(AdminPanelTest, CSRFRefusals) {
  // A request that got through with status=suspended would suspend the user, which the page read
  // at the end of the test would show.
  std::string path = UserPath("user") + "/status";
  AdminAnswer missing = Post(path, "status=suspended", false);
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body,
            "Forbidden: invalid or missing CSRF token. Reload the page and try again.\n");
  EXPECT_EQ(missing.Header("X-Frame-Options"), "DENY");
  // The token is valid here and in the next request, so the refusal can come only from the added
  // header: first a foreign Origin, then Sec-Fetch-Site without any Origin.
  AdminAnswer cross = Post(path, "status=suspended", true, "-H 'Origin: http://evil.example'");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "Forbidden: cross-origin request blocked.\n");
  AdminAnswer cross_site = Post(path, "status=suspended", true, "-H 'Sec-Fetch-Site: cross-site'");
  EXPECT_EQ(cross_site.status, 403);
  // Over 1 MiB: the form does not parse, whatever it holds.
  fs::path big = *dir_ / "big.in";
  // The padding alone is 1 << 20 = 1048576 bytes, and the 52 bytes of fields before it push the
  // body over 1 MiB. The token inside is the right one, yet the answer is the parse error.
  std::ofstream(big) << "csrf_token=" << (*csrf_)["admin"] << "&status=suspended&pad="
                     << std::string(1 << 20, 'p');
  AdminAnswer large = Request("POST", path, "admin",
                         "-H 'Content-Type: application/x-www-form-urlencoded'", big.string());
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, "Bad request: could not parse the form.\n");
  // Just below the limit the same form goes through (to a validation flash).
  std::ofstream(big) << "csrf_token=" << (*csrf_)["admin"] << "&status=bogus&pad="
                     << std::string((1 << 20) - 200, 'p');
  // The body is now 1048376 bytes of padding and 48 of fields, 1048424 in all, 152 below 1 MiB.
  // The status "bogus" is not a valid one, so the form passes the size and token checks without
  // changing the account.
  AdminAnswer fits = Request("POST", path, "admin",
                        "-H 'Content-Type: application/x-www-form-urlencoded'", big.string());
  EXPECT_EQ(fits.status, 303);
  // An Origin equal to the Host, port included, is accepted, so the refusal above depends on the
  // header's value and not on its presence.
  AdminAnswer same = Post(path, "status=bogus", true,
                     "-H 'Origin: http://dashboard.localhost:" + *port_ + "'");
  EXPECT_EQ(same.status, 303);
  // The account stayed active throughout.
  AdminAnswer page = Request("GET", UserPath("user"), "admin");
  EXPECT_THAT(page.body, HasSubstr("badge-green badge-dot\">active"));
}

TEST_F(AdminPanelTest, NextStaysInsideThePanel) {
  // A refused target falls back to /admin/tunnels. "/administrator" shows that sharing the prefix
  // is not enough, and "//" would start another host's address. %5C and %0A decode to a backslash
  // and a newline. The longest accepted value is 2048 characters: "/admin/" is 7, so 2041 more fit
  // and 2042 do not.
  struct {
    std::string next;
    std::string want;
  } cases[] = {{"/admin", "/admin"},
               {"/admin/users?q=a", "/admin/users?q=a"},
               {"/admin?x=1", "/admin?x=1"},
               {"/", "/admin/tunnels"},
               {"/dashboard", "/admin/tunnels"},
               {"/administrator", "/admin/tunnels"},
               {"//evil.example/admin", "/admin/tunnels"},
               {"/%5Cevil.example/admin", "/admin/tunnels"},
               {"https://evil.example/admin", "/admin/tunnels"},
               {"/admin/%0Ax", "/admin/tunnels"},
               {"/admin/" + std::string(2041, 'a'), "/admin/" + std::string(2041, 'a')},
               {"/admin/" + std::string(2042, 'a'), "/admin/tunnels"}};
  for (const auto& c : cases) {
    // No tunnel has this ID, so each close changes nothing and leaves only the redirect under test
    // and a flash.
    AdminAnswer a = Post("/admin/tunnels/tn_gone/close", "next=" + c.next);
    EXPECT_EQ(a.status, 303) << c.next;
    EXPECT_EQ(a.Header("Location"), c.want) << c.next.substr(0, 40);
  }
  // The flash of the last close waits on the next page, once per action.
  AdminAnswer page = Request("GET", "/admin/tunnels", "admin");
  EXPECT_THAT(page.body, HasSubstr("Tunnel not found. It may already have stopped."));
  // The first read used the flash up, so a second load of the same page must not show it again.
  AdminAnswer again = Request("GET", "/admin/tunnels", "admin");
  EXPECT_THAT(again.body, Not(HasSubstr("Tunnel not found.")));
}

TEST_F(AdminPanelTest, QuarantineFlashesCountDistinctRows) {
  // Gives the ID of big row k as form text; the map is a static member, so the lambda needs no
  // capture.
  auto id = [](int k) { return std::to_string((*ids_)["q" + std::to_string(k)]); };
  // The three refused posts leave all rows open. After each one a page is loaded, because the
  // flash waits for the next page and would otherwise mix with the following one.
  AdminAnswer none = Post("/admin/usage/quarantine", "action=apply");
  EXPECT_EQ(none.Header("Location"), "/admin/usage/quarantine");
  EXPECT_THAT(Request("GET", "/admin/usage/quarantine", "admin").body,
              HasSubstr("Select the quarantined usage rows to resolve."));
  Post("/admin/usage/quarantine", "action=apply&id=0");
  EXPECT_THAT(Request("GET", "/admin/usage/quarantine", "admin").body,
              HasSubstr("The selection contains an invalid row."));
  // The row ID is valid this time, so the complaint can only be about the action.
  Post("/admin/usage/quarantine", "action=maybe&id=" + id(0));
  EXPECT_THAT(Request("GET", "/admin/usage/quarantine", "admin").body,
              HasSubstr("Choose Apply or Discard."));
  // Row 2 is sent twice: four IDs, but three distinct rows of 512 bytes, so 1536 bytes or 1.5 KiB.
  // Counting the repeat would give 4 rows and 2 KiB. The next value holds no "&", so it can stand
  // in the form unescaped.
  AdminAnswer applied = Post("/admin/usage/quarantine", "action=apply&id=" + id(0) + "&id=" + id(1) +
                                                       "&id=" + id(2) + "&id=" + id(2) +
                                                       "&next=/admin/usage/quarantine?server=srv_main");
  EXPECT_EQ(applied.Header("Location"), "/admin/usage/quarantine?server=srv_main");
  AdminAnswer after = Request("GET", "/admin/usage/quarantine?server=srv_main", "admin");
  EXPECT_THAT(after.body, HasSubstr("3 rows applied: 1.5 KiB booked on the original days."));
  // 497 open rows are left, below the 500 at which the count gets its plus sign.
  EXPECT_THAT(after.body, Not(HasSubstr("500+")));
  // Row 0 has just been applied and is no longer open, so it cannot be discarded afterwards.
  Post("/admin/usage/quarantine", "action=discard&id=" + id(0));
  EXPECT_THAT(Request("GET", "/admin/usage/quarantine", "admin").body,
              HasSubstr("No open quarantined usage matches these rows."));
  // The overview counts the rows left: 497, without the "+".
  AdminAnswer overview = Request("GET", "/admin", "admin");
  EXPECT_THAT(overview.body, HasSubstr("497 quarantined usage rows."));
  AdminAnswer audit = Request("GET", "/admin/audit", "admin");
  EXPECT_THAT(audit.body, HasSubstr("usage.quarantine_apply"));
}

}  // namespace
