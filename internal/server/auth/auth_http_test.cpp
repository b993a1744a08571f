// The middleware on the real HTTP server with a real SQLite file, driven by
// curl: cookies of login and logout, loading sessions, the guards, the CSRF
// rules and the bearer answers.
#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/log/log.h"
#include "internal/server/auth/auth.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::auth {
namespace {

namespace http = platform::http;
using http::testing::Shell;
using http::testing::TestServer;

// One HTTP answer as curl prints it, with the header block kept as raw text. SetCookies and Field
// search that text by regular expression. Both patterns start with a line break, so they can only
// match at the start of a field, and not in the status line or inside another value.
struct Reply {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    // The value stops before "\r" and leaves the line break unread, so a Set-Cookie field on the
    // next line still finds the "\r\n" its own match needs. Curl cuts off the final blank line, so
    // the last field simply runs to the end of the text.
    std::regex re("\r\nSet-Cookie: ([^\r]*)", std::regex::icase);
    for (std::sregex_iterator it(head.begin(), head.end(), re), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  // Gives the first field of that name, or an empty string when there is none, so a test can't
  // tell an absent field from an empty one. The name goes into the pattern unescaped and must hold
  // no regex characters.
  std::string Field(const std::string& name) const {
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? std::string(m[1]) : std::string();
  }
};

// Inside single quotes the shell treats each character literally except the quote itself, so that
// one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Gives each test its own database file, log sink and store. No server runs until the test calls
// Start, which may be called again in the same test: that swaps the manager and the server but
// keeps the store and its users.
class AuthHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(dir_.file("quorvane.db"));
    ASSERT_TRUE(s.ok()) << s.error();
    st_ = *s;
    sink_ = std::make_shared<log::MemorySink>();
    log::Options lo;
    // CSRFRules reads warnings back from the sink, so the level must let them through.
    lo.level = log::Level::kDebug;
    logger_ = log::Logger(sink_, lo);
  }
  void TearDown() override {
    // The route handlers reach the store and the manager through the fixture pointer, so the
    // server has to go before the store is closed.
    server_.reset();
    EXPECT_FALSE(st_->Close());
  }

  // The site: session middleware, CSRF check, then a few routes.
  void Start(bool secure) {
    // The flag decides the cookie's name and its Secure attribute, and which scheme the origin
    // check expects. The server itself speaks plain HTTP in both cases.
    mgr_ = NewManager(st_, secure, logger_);
    // Shows which user the middleware put into the context. Tests read the body to learn whether a
    // cookie was accepted.
    auto echo = http::SyncHandlerOf([](http::ResponseWriter& w, const http::Request& r) {
      auto u = UserFromContext(r.ctx);
      (void)w.Write(u ? "user " + u->Email : std::string("anonymous"));
    });
    auto guarded = mgr_->RequireUser(echo);
    auto admin = mgr_->RequireAdmin(echo);
    auto bearer = mgr_->RequireBearer(http::SyncHandlerOf(
        [](http::ResponseWriter& w, const http::Request& r) {
          auto u = UserFromContext(r.ctx);
          auto t = TokenFromContext(r.ctx);
          (void)w.Write("hello " + (u ? u->Email : "?") + " " + (t ? t->Prefix : "?"));
        }));
    auto self = this;
    // Middleware must be the outer layer: VerifyCSRF takes the session from the request context,
    // and without one it would let a signed-in request through with no token.
    auto site = mgr_->Middleware(mgr_->VerifyCSRF(
        http::SyncHandlerOf([=](http::ResponseWriter& w, const http::Request& r) {
          if (r.path == "/login") {
            // Signs in by email alone, with no password, so these tests exercise sessions without
            // the cost of hashing. An unknown address gets a 404.
            auto u = self->st_->GetUserByEmail(r.ctx, std::string(r.Query().Get("email")));
            if (!u.ok()) {
              http::NotFound(w);
              return;
            }
            store::User user = *u;
            Error err = self->mgr_->Login(w, r, user);
            // The new session's token, read back through the cookie just set.
            std::string token;
            std::smatch m;
            std::string set(w.Header().Get("Set-Cookie"));
            // Login hands back only an error, so the session value is taken from the response
            // header. Demanding exactly 43 characters between "=" and ";" keeps a clearing cookie,
            // whose value is empty, from matching.
            if (!err && std::regex_search(set, m, std::regex("=([A-Za-z0-9_-]{43});"))) {
              auto ls = self->mgr_->loadSession(r.ctx, std::string(m[1]));
              // When no session is found the token stays empty and the body ends after "logged in
              // ". Tests that depend on the token therefore check its length first.
              if (ls.session) token = ls.session->CSRFToken;
            }
            (void)w.Write(err ? err.Message() : "logged in " + token);
          } else if (r.path == "/logout") {
            self->mgr_->Logout(w, r);
          } else if (r.path == "/csrf") {
            (void)w.Write(CSRFToken(r));
          } else if (r.path.starts_with("/admin")) {
            admin->ServeHTTP(w, r);
          } else if (r.path.starts_with("/dashboard")) {
            guarded->ServeHTTP(w, r);
          } else {
            echo->ServeHTTP(w, r);
          }
        })));
    // Paths under /api/ branch off before the session and CSRF layers, so cookies and origin
    // fields play no part there and only the bearer token counts.
    auto root = http::SyncFunc([=](http::ResponseWriter& w, const http::Request& r) {
      if (r.path.starts_with("/api/")) {
        bearer->ServeHTTP(w, r);
      } else {
        site->ServeHTTP(w, r);
      }
    });
    server_ = std::make_unique<TestServer>(root);
  }

  // args goes to the shell as it stands, so callers must quote their own values; only the URL is
  // quoted here. Start must have run, since the port comes from the server.
  Reply Curl(const std::string& args, const std::string& path) {
    std::string out = Shell("curl -s -i --max-time 20 " + args + " " +
                            shellQuote(server_->url(path)) + " 2>&1");
    Reply r;
    // Splits at the first blank line. Without one, as when curl prints only an error, the whole
    // output becomes the head and the body stays empty.
    auto sep = out.find("\r\n\r\n");
    r.head = out.substr(0, sep);
    r.body = sep == std::string::npos ? "" : out.substr(sep + 4);
    r.status = http::testing::StatusOf(r.head);
    return r;
  }

  // CreateUser fills in the ID of the record it is given, and that ID is returned for later status
  // changes and token rows.
  int64_t MakeUser(const std::string& email, bool admin = false) {
    store::User u;
    u.Email = email;
    u.IsAdmin = admin;
    EXPECT_FALSE(st_->CreateUser(Context(), u));
    return u.ID;
  }

  // Logs in and answers the cookie value and the CSRF token.
  std::pair<std::string, std::string> LogIn(const std::string& email) {
    // Sent without a cookie, so no token is needed and an earlier session of the same user isn't
    // touched.
    Reply r = Curl("-X POST -H 'Sec-Fetch-Site: same-origin'", "/login?email=" + email);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    std::smatch m;
    std::string cookie;
    for (const auto& c : r.SetCookies()) {
      // The pattern isn't anchored, so it also finds the value in a cookie named
      // "__Host-qv_session".
      if (std::regex_search(c, m, std::regex("qv_session=([^;]*)"))) cookie = m[1];
    }
    // Drops the 10 characters of "logged in ". A shorter body makes substr throw, which ends the
    // test after the status failure above has been reported.
    std::string token = r.body.substr(std::string("logged in ").size());
    return {cookie, token};
  }

  // Takes the name from the current manager, so it fits both the secure and the plain setting, but
  // it can only be used after Start.
  std::string CookieArg(const std::string& value) {
    return "-H " + shellQuote("Cookie: " + mgr_->SessionCookieName() + "=" + value);
  }

  // Members are destroyed in reverse order: the server goes first and the directory holding the
  // database file last.
  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_;
  std::shared_ptr<Manager> mgr_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AuthHTTPTest, CookieAttributesOfLoginAndLogout) {
  // Both rounds share one store, hence a different user in each.
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "https" : "http");
    Start(secure);
    MakeUser(secure ? "s@example.com" : "p@example.com");
    Reply r = Curl("-X POST", std::string("/login?email=") + (secure ? "s" : "p") + "@example.com");
    ASSERT_EQ(r.status, 200) << r.body;
    auto cookies = r.SetCookies();
    ASSERT_EQ(cookies.size(), 1u);
    std::string name = secure ? "__Host-qv_session" : "qv_session";
    // Fixes the whole field, including the order of the attributes. Max-Age=2592000 is 30 * 24 *
    // 3600 seconds, or 30 days.
    std::regex want("^" + name +
                    "=[A-Za-z0-9_-]{43}; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                    "\\d\\d:\\d\\d:\\d\\d GMT; Max-Age=2592000; HttpOnly" +
                    (secure ? "; Secure" : "") + "; SameSite=Lax$");
    EXPECT_TRUE(std::regex_match(cookies[0], want)) << cookies[0];

    // The value starts after the name and "=": at offset 11 for "qv_session" and 18 for
    // "__Host-qv_session".
    std::string value = cookies[0].substr(name.size() + 1, 43);
    // The Cookie field is written by hand, so curl applies none of a browser's rules and sends
    // even the Secure cookie over plain HTTP.
    EXPECT_EQ(Curl(CookieArg(value), "/page").body, std::string("user ") + (secure ? "s" : "p") + "@example.com");
    // The row is keyed by the hash, never by the value.
    EXPECT_TRUE(st_->GetSession(Context(), HashToken(value)).ok());
    EXPECT_FALSE(st_->GetSession(Context(), value).ok());

    std::string token = r.body.substr(std::string("logged in ").size());
    ASSERT_EQ(token.size(), 43u);
    // Logout is a POST with a live session, so it has to carry the session's own token or
    // VerifyCSRF would answer 403 before the route runs.
    Reply out = Curl(CookieArg(value) + " -X POST -H 'Sec-Fetch-Site: same-origin' -H 'X-CSRF-Token: " +
                         token + "'",
                     "/logout");
    auto cleared = out.SetCookies();
    ASSERT_EQ(cleared.size(), 1u);
    // A browser drops a cookie only when name and path match the stored one, and it ignores a
    // "__Host-" cookie without Secure and Path=/, so the clearing cookie repeats the attributes of
    // the login.
    EXPECT_EQ(cleared[0], name + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly" +
                              (secure ? "; Secure" : "") + "; SameSite=Lax");
    // Sends the old value again although the browser was told to drop it: logout has to end the
    // session on the server too.
    EXPECT_EQ(Curl(CookieArg(value), "/page").body, "anonymous");
    EXPECT_FALSE(st_->GetSession(Context(), HashToken(value)).ok());
    // Stops this round's server before the next Start replaces the manager that its handlers use.
    server_.reset();
  }
}

TEST_F(AuthHTTPTest, LoginReplacesThePreviousSession) {
  Start(false);
  MakeUser("a@example.com");
  auto [first, t1] = LogIn("a@example.com");
  // The second login carries the first session's cookie, which makes it a signed-in POST and so
  // subject to the token check.
  Reply r = Curl(CookieArg(first) + " -X POST -H 'Sec-Fetch-Site: same-origin' -H 'X-CSRF-Token: " + t1 + "'",
                 "/login?email=a@example.com");
  ASSERT_EQ(r.status, 200);
  // The old row must be gone, so that a copy of the earlier cookie can't outlive the new login.
  EXPECT_FALSE(st_->GetSession(Context(), HashToken(first)).ok());
  EXPECT_EQ(Curl(CookieArg(first), "/page").body, "anonymous");
}

TEST_F(AuthHTTPTest, MalformedAndUnknownValuesAreCleared) {
  Start(false);
  // The first four break one rule each: too short, too long, and two of the right length with a
  // character outside the allowed set. The last passes the format check and fails only at the
  // lookup.
  const std::string values[] = {std::string(42, 'a'), std::string(44, 'a'),
                                std::string(42, 'a') + "+", std::string(42, 'a') + "=",
                                std::string(43, 'b') /* well formed, no row */};
  for (const auto& v : values) {
    Reply r = Curl(CookieArg(v), "/page");
    EXPECT_EQ(r.body, "anonymous") << v;
    auto c = r.SetCookies();
    ASSERT_EQ(c.size(), 1u) << v;
    EXPECT_TRUE(c[0].starts_with("qv_session=; Path=/;")) << c[0];
  }
}

TEST_F(AuthHTTPTest, SuspendedUsersSessionIsDeletedAndServedAnonymously) {
  Start(false);
  int64_t id = MakeUser("sus@example.com");
  auto [cookie, token] = LogIn("sus@example.com");
  // Suspends the user after login, so the cookie itself is still well formed and was valid when
  // issued.
  ASSERT_FALSE(st_->SetUserStatus(Context(), id, "suspended"));
  Reply r = Curl(CookieArg(cookie), "/dashboard");
  // The guard sees no user and redirects as it would for a visitor who never signed in.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Field("Location"), "/login?next=%2Fdashboard");
  ASSERT_EQ(r.SetCookies().size(), 1u);
  EXPECT_FALSE(st_->GetSession(Context(), HashToken(cookie)).ok());
}

TEST_F(AuthHTTPTest, GuardsRedirectRefuseAndHide) {
  Start(false);
  MakeUser("u@example.com");
  MakeUser("root@example.com", true);
  Reply r = Curl("", "/dashboard/tunnels?x=1");
  EXPECT_EQ(r.status, 303);
  // The path and its query are escaped together, so "?x=1" stays part of the "next" value and
  // isn't read as a query of the login page.
  EXPECT_EQ(r.Field("Location"), "/login?next=%2Fdashboard%2Ftunnels%3Fx%3D1");
  EXPECT_EQ(r.Field("Cache-Control"), "no-store");
  // A raw target with a backslash gets no "next".
  auto raw = http::testing::Exchange(server_->port(),
                                     "GET /dashboard\\evil HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http::testing::StatusOf(raw.data), 303) << raw.data;
  // The line breaks on both sides pin the complete value: plain /login with nothing after it.
  EXPECT_NE(raw.data.find("\r\nLocation: /login\r\n"), std::string::npos) << raw.data;

  // With neither an origin field nor a session this passes VerifyCSRF, so the 401 comes from the
  // guard: a GET is sent to the login page, a POST is refused outright.
  Reply post = Curl("-X POST", "/dashboard/x");
  EXPECT_EQ(post.status, 401);
  EXPECT_EQ(post.body, "Unauthorized: please log in.\n");
  EXPECT_EQ(post.Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.Field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(post.Field("Cache-Control"), "no-store");

  // Without a session the admin path answers 404, not a redirect to login, which would reveal that
  // something is there.
  EXPECT_EQ(Curl("", "/admin").status, 404);
  auto [user_cookie, t] = LogIn("u@example.com");
  EXPECT_EQ(Curl(CookieArg(user_cookie), "/dashboard").body, "user u@example.com");
  Reply hidden = Curl(CookieArg(user_cookie), "/admin");
  EXPECT_EQ(hidden.status, 404);
  // A signed-in user who isn't an admin gets the ordinary not-found text, so the answer doesn't
  // give the page away.
  EXPECT_EQ(hidden.body, "404 page not found\n");
  auto [admin_cookie, t2] = LogIn("root@example.com");
  EXPECT_EQ(Curl(CookieArg(admin_cookie), "/admin").body, "user root@example.com");
}

// The origin rule compares scheme, host and port: on an https dashboard
// (TLS ended in front of the server) a form posted from the http origin of the
// same host is cross-origin, and each scheme drops only its own default port.
TEST_F(AuthHTTPTest, CSRFOriginScheme) {
  // host is sent as the Host field while the connection still goes to the local test server, so
  // names and ports can be varied freely.
  struct Case {
    bool secure;
    std::string origin;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {true, "https://example.com", "EXAMPLE.COM:443", 200},
      {true, "https://example.com", "example.com", 200},
      {true, "https://example.com:443", "example.com", 200},
      {true, "http://example.com", "example.com", 403},
      {true, "http://example.com:443", "example.com:443", 403},
      {true, "https://example.com", "example.com:8443", 403},
      {true, "https://example.com:8443", "example.com:8443", 200},
      {false, "http://example.com", "example.com:80", 200},
      {false, "http://example.com:8080", "example.com:8080", 200},
      {false, "https://example.com", "example.com", 403},
      {false, "https://example.com:8080", "example.com:8080", 403},
      {false, "http://example.com:443", "example.com:443", 200},
      {false, "http://example.com", "example.com:443", 403},
  };
  for (bool secure : {true, false}) {
    Start(secure);
    for (const auto& c : cases) {
      // Each row runs only against the server with its own setting.
      if (c.secure != secure) continue;
      // No cookie is sent, so the token rule never applies and the status depends on the origin
      // comparison alone.
      Reply r = Curl("-X POST -H 'Origin: " + c.origin + "' -H 'Host: " + c.host + "'", "/p");
      EXPECT_EQ(r.status, c.status) << (secure ? "https" : "http") << " dashboard, origin "
                                    << c.origin << ", host " << c.host << "\n" << r.body;
    }
  }
}

TEST_F(AuthHTTPTest, CSRFRules) {
  Start(false);
  MakeUser("c@example.com");
  MakeUser("other@example.com");
  auto [cookie, token] = LogIn("c@example.com");
  auto [other_cookie, other_token] = LogIn("other@example.com");
  // An empty token would make the rows that expect success fail for the wrong reason, so the test
  // stops here instead.
  ASSERT_EQ(token.size(), 43u);
  // The rows with two origins and with ftp name the server's real host and port, so that only the
  // repeated field or the scheme can cause the refusal.
  const std::string port = std::to_string(server_->port());
  const std::string signed_in = CookieArg(cookie);
  std::string multipart_ok = "-F csrf_token=" + token + " -F note=x";
  struct Case {
    std::string name;
    std::string args;
    std::string path;
    int status;
  };
  // Rows without the cookie test the origin rule alone. Rows with it send no origin field, pass
  // that rule and so test where the token may come from. The 400 rows have a body that can't be
  // parsed: a broken multipart part and the invalid escape "%zz".
  const Case cases[] = {
      {"origin upper-case host, default port", "-H 'Origin: http://example.com' -H 'Host: EXAMPLE.COM:80'", "/p", 200},
      {"origin against port 8443", "-H 'Origin: https://example.com' -H 'Host: example.com:8443'", "/p", 403},
      {"http origin with 8080", "-H 'Origin: http://example.com:8080' -H 'Host: example.com:8080'", "/p", 200},
      {"null origin", "-H 'Origin: null'", "/p", 403},
      {"two origins", "-H 'Origin: http://127.0.0.1:" + port + "' -H 'Origin: http://127.0.0.1:" + port + "'", "/p", 403},
      {"cross-site fetch", "-H 'Sec-Fetch-Site: cross-site'", "/p", 403},
      {"same-site fetch", "-H 'Sec-Fetch-Site: same-site'", "/p", 403},
      {"no origin headers at all", "", "/p", 200},
      {"ftp origin", "-H 'Origin: ftp://127.0.0.1:" + port + "'", "/p", 403},
      {"anonymous same-origin POST", "-H 'Sec-Fetch-Site: same-origin'", "/p", 200},
      {"token in header, JSON body", signed_in + " -H 'X-CSRF-Token: " + token + "' -H 'Content-Type: application/json' -d '{}'", "/p", 200},
      {"JSON body without header", signed_in + " -H 'Content-Type: application/json' -d '{\"csrf_token\":\"" + token + "\"}'", "/p", 403},
      {"URL-encoded body", signed_in + " -d csrf_token=" + token + " -d x=1", "/p", 200},
      {"multipart body", signed_in + " " + multipart_ok, "/p", 200},
      {"token only in the query", signed_in + " -d x=1", "/p?csrf_token=" + token, 403},
      {"another session's token", signed_in + " -H 'X-CSRF-Token: " + other_token + "'", "/p", 403},
      {"malformed multipart", signed_in + " -H 'Content-Type: multipart/form-data; boundary=XX' --data-binary '--XX\r\nbroken'", "/p", 400},
      {"malformed URL-encoded", signed_in + " -H 'Content-Type: application/x-www-form-urlencoded' --data-binary 'csrf_token=%zz'", "/p", 400},
      {"DELETE without token", signed_in + " -X DELETE", "/p", 403},
      {"PUT with token", signed_in + " -X PUT -H 'X-CSRF-Token: " + token + "'", "/p", 200},
  };
  for (const auto& c : cases) {
    // Curl picks POST itself for -d, -F and --data, and some rows name their method. Only the rest
    // need -X POST, as they would otherwise go out as GET and skip both checks.
    std::string method = c.args.find("-X ") == std::string::npos && c.args.find(" -d ") == std::string::npos &&
                                 c.args.find("-F ") == std::string::npos && c.args.find("--data") == std::string::npos
                             ? "-X POST "
                             : "";
    Reply r = Curl(method + c.args, c.path);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head << "\n" << r.body;
    // A 403 may come from either check, so the exact text is compared only when the body shows it
    // was the origin check.
    if (c.status == 403 && r.body.starts_with("Forbidden: cross")) {
      EXPECT_EQ(r.body, "Forbidden: cross-origin request blocked.\n");
    }
  }
  // The same null origin that is refused on a POST passes here, because safe methods skip the
  // check.
  EXPECT_EQ(Curl("-X OPTIONS -H 'Origin: null'", "/p").status, 200);
  Reply bad = Curl(signed_in + " -X POST -H 'X-CSRF-Token: " + other_token + "'", "/p");
  EXPECT_EQ(bad.body, "Forbidden: invalid or missing CSRF token. Reload the page and try again.\n");
  std::string logs = sink_->Contents();
  auto user = st_->GetUserByEmail(Context(), "c@example.com");
  EXPECT_NE(logs.find("auth: invalid CSRF token"), std::string::npos);
  // The warning names the owner of the session, not of the submitted token, which belongs to the
  // other user.
  EXPECT_NE(logs.find("user_id=" + std::to_string(user->ID)), std::string::npos);
  EXPECT_NE(logs.find("auth: cross-origin request blocked"), std::string::npos);
}

TEST_F(AuthHTTPTest, BearerAnswers) {
  Start(false);
  int64_t id = MakeUser("b@example.com");
  int64_t sus = MakeUser("s@example.com");
  // Stores only the hash and the prefix and returns the plain token, which can't be read back from
  // the row later.
  auto make = [&](int64_t user) {
    NewToken t = NewAuthToken();
    store::AuthToken rec;
    rec.UserID = user;
    rec.Name = "t";
    rec.TokenHash = t.hash;
    rec.Prefix = t.prefix;
    EXPECT_FALSE(st_->CreateAuthToken(Context(), rec));
    return std::make_pair(t.token, rec.ID);
  };
  auto [valid, valid_id] = make(id);
  // Belongs to the same user as the valid token, so the last row also shows that revoking one
  // token leaves the others working.
  auto [revoked, revoked_id] = make(id);
  ASSERT_FALSE(st_->RevokeAuthToken(Context(), id, revoked_id));
  auto [suspended, s_id] = make(sus);
  ASSERT_FALSE(st_->SetUserStatus(Context(), sus, "suspended"));
  const std::string missing_body =
      R"({"error":{"code":"unauthorized","message":"missing authtoken: send the header \"Authorization: Bearer \u003cauthtoken\u003e\""}})"
      "\n";
  // Shared by the revoked and the unknown token, so a caller can't learn whether a token ever
  // existed.
  const std::string invalid_body =
      R"({"error":{"code":"unauthorized","message":"invalid or revoked authtoken"}})" "\n";
  struct Case {
    std::string name, header;
    int status;
    std::string www, body;
  };
  // An empty www means that the field must be absent. The suspended user's token is genuine, so
  // that answer is 403 without a challenge. The valid row expects the stored prefix to be the
  // token's first 12 characters.
  const Case cases[] = {
      {"missing", "", 401, "Bearer realm=\"quorvane\"", missing_body},
      {"scheme only", "Authorization: Bearer", 401, "Bearer realm=\"quorvane\"", missing_body},
      {"basic", "Authorization: Basic dXNlcjpwdw==", 401, "Bearer realm=\"quorvane\"", missing_body},
      {"revoked", "Authorization: Bearer " + revoked, 401, "Bearer realm=\"quorvane\", error=\"invalid_token\"", invalid_body},
      {"unknown", "Authorization: Bearer qvn_" + std::string(43, 'A'), 401, "Bearer realm=\"quorvane\", error=\"invalid_token\"", invalid_body},
      {"suspended", "Authorization: Bearer " + suspended, 403, "",
       R"({"error":{"code":"forbidden","message":"your account is suspended; contact support"}})" "\n"},
      {"valid, lower-case scheme", "Authorization: bearer " + valid, 200, "", "hello b@example.com " + valid.substr(0, 12)},
  };
  for (const auto& c : cases) {
    Reply r = Curl(c.header.empty() ? "" : "-H " + shellQuote(c.header), "/api/hello");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Field("WWW-Authenticate"), c.www) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.Field("Content-Type"), "application/json; charset=utf-8") << c.name;
      EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Field("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace qv::auth
