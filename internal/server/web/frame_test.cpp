// The frame's pure functions, and the website on a real HTTP server over a
// real SQLite file: the route table, the security headers, the body limit
// and the password gate under load.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/http/router.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/service.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/web/downloads.h"
#include "internal/server/web/handler.h"

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using http::testing::Shell;
using http::testing::TestServer;

// Table of raw return targets and the path that comes back. Anything that is not a plain local
// path falls back to /dashboard, and so do /login, /sso and /reset. The match is on whole
// segments: /login/x is refused but /loginx passes. Accepted paths come back tidied, so
// /a/./b/../c becomes /a/c and outer spaces are dropped, while a trailing slash, the query and the
// fragment stay.
TEST(SafeNextTest, Table) {
  struct C {
    const char* in;
    const char* want;
  };
  const C cases[] = {
      {"", "/dashboard"},
      {"dashboard", "/dashboard"},
      {"//evil.example/x", "/dashboard"},
      {"/\\evil.example", "/dashboard"},
      {"https://evil.example/x", "/dashboard"},
      {"/dash\tboard", "/dashboard"},
      {"/dash\nboard", "/dashboard"},
      {"/login", "/dashboard"},
      {"/login/x", "/dashboard"},
      {"/sso?token=abc", "/dashboard"},
      {"/reset/../reset", "/dashboard"},
      {"/dashboard/tunnels?tab=2#live", "/dashboard/tunnels?tab=2#live"},
      {"/dashboard//usage", "/dashboard/usage"},
      {"/dashboard/tunnels/", "/dashboard/tunnels/"},
      {"/loginx", "/loginx"},
      {"  /dashboard/usage  ", "/dashboard/usage"},
      {"/a/./b/../c", "/a/c"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeNext(c.in), c.want) << c.in;
}

// An ID must be a whole positive number that fits int64_t. 9223372036854775808 is one above the
// largest such value and must give nullopt, not wrap round to a negative number.
TEST(PathIDTest, Table) {
  struct C {
    const char* v;
    std::optional<int64_t> want;
  };
  const C cases[] = {{"42", 42}, {"0", std::nullopt}, {"-3", std::nullopt}, {"12a", std::nullopt},
                     {"", std::nullopt}, {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    http::Request r;
    // Sets by hand what the router fills in for an {id} segment, so pathID is tested without a
    // route table.
    r.SetPathValue("id", c.v);
    EXPECT_EQ(pathID(r), c.want) << c.v;
  }
}

// Takes the percentage as given and does not compute it from total and quota, so a case can pair a
// rounded 100 with a total still below the quota. The month is fixed to December 2025, which makes
// the reset date in the alert text fall on January 1.
service::UsageSummary summary(int64_t total, int64_t quota, double percent) {
  service::UsageSummary s;
  s.Month = std::chrono::sys_days(std::chrono::year(2025) / 12 / 1);
  s.Total = total;
  s.Quota = quota;
  s.Percent = percent;
  return s;
}

TEST(MeterTest, ClassesAndAlerts) {
  // cls and drawn are what the meter should hold. An empty alert_kind means that no alert is
  // expected.
  struct C {
    int64_t total, quota;
    double percent;
    std::string cls;
    double drawn;
    bool unlimited;
    std::string alert_kind;
  };
  const int64_t G = int64_t{1} << 30;
  // The bar's class goes by the percentage: 79.99 has none, 80 gives warn, 100 gives danger. The
  // alert becomes an error only when the total really reaches the quota, so the last case draws a
  // danger bar but still alerts with a warning. A quota of 0 means unlimited.
  const C cases[] = {
      {5 * G, 0, 0, "", 0, true, ""},
      {7999, 10000, 79.99, "", 79.99, false, ""},
      {8 * G, 10 * G, 80, "warn", 80, false, "warning"},
      {10 * G, 10 * G, 100, "danger", 100, false, "error"},
      // Rounding of a huge quota: 100% while the total is still below.
      {(int64_t{1} << 62) - 1, int64_t{1} << 62, 100, "danger", 100, false, "warning"},
  };
  for (const auto& c : cases) {
    auto s = summary(c.total, c.quota, c.percent);
    meterView m = newMeterView(&s);
    EXPECT_EQ(m.Class, c.cls) << c.percent;
    EXPECT_DOUBLE_EQ(m.Percent, c.drawn);
    EXPECT_EQ(m.Unlimited, c.unlimited);
    auto a = usageAlert(&s);
    EXPECT_EQ(a ? a->Kind : "", c.alert_kind) << c.percent;
  }
  // Callers may pass null for a missing summary: the meter then shows unlimited and there is no
  // alert.
  EXPECT_TRUE(newMeterView(nullptr).Unlimited);
  EXPECT_FALSE(usageAlert(nullptr));
  auto full = summary(10 * G, 10 * G, 100);
  EXPECT_EQ(usageAlert(&full)->Message,
            "You have used all 10.0 GiB of this month's bandwidth. Your tunnels answer with a "
            "\"Bandwidth limit reached\" page until the quota resets on January 1. Upgrade your "
            "plan to restore access now.");
  auto warn = summary(8 * G, 10 * G, 80);
  EXPECT_EQ(usageAlert(&warn)->Message,
            "You have used 80% of this month's bandwidth (8.0 GiB of 10.0 GiB).");
  // The time of day is dropped and the year rolls over: December 31 at 05:00 leads to midnight on
  // January 1, 2026.
  EXPECT_EQ(nextMonth(std::chrono::sys_days(std::chrono::year(2025) / 12 / 31) + 5h),
            Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
  // The first instant of a month belongs to that month, so the result is the next first and not
  // the same day.
  EXPECT_EQ(nextMonth(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)),
            Time(std::chrono::sys_days(std::chrono::year(2025) / 4 / 1)));
}

TEST(PortAddressTest, IPv6HostsAreBracketed) {
  // Without the brackets the colon before the port could not be told from the colons inside the
  // address.
  EXPECT_EQ(portAddress("2001:db8::1", 20000), "tcp://[2001:db8::1]:20000");
  EXPECT_EQ(portAddress("tcp.example.test", 20000), "tcp://tcp.example.test:20000");
}

// The website over a real store on a real server.
class SiteTest : public ::testing::Test {
 protected:
  // Builds the site from the bottom up: store, configuration, auth and service, then the handler
  // that needs them all. No server is started here, since many tests call h_ or router_ directly;
  // those that need HTTP call Serve() first. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    auto s = store::Open(dir_.file("quorvane.db"));
    ASSERT_TRUE(s.ok()) << s.error();
    st_ = *s;
    auto cfg = std::make_shared<config::Config>();
    cfg->BaseDomain = "tunnels.test";
    cfg->PublicScheme = "http";
    cfg->DashboardHost = "dash.test";
    cfg->ApplyDefaults();
    cfg_ = cfg;
    auth_ = auth::NewManager(st_, false, log::Logger::Discard());
    // The service gets a bare pointer to the configuration. cfg_ is declared before svc_, so it is
    // destroyed after it; keep that order.
    svc_ = service::New(st_, cfg_.get(), log::Logger::Discard());
    auto h = handlerWith(cfg_);
    ASSERT_TRUE(h.ok()) << h.error();
    h_ = *h;
    router_ = h_->routes();
  }
  // A website over this store and service with the given configuration.
  Result<std::shared_ptr<handler>> handlerWith(std::shared_ptr<const config::Config> cfg) {
    // Store, auth and service are shared with h_, so a user signed up through svc_ also exists for
    // a handler built here with another configuration.
    Deps d;
    d.Cfg = std::move(cfg);
    d.Store = st_;
    d.Auth = auth_;
    d.Svc = svc_;
    d.Logger = log::Logger::Discard();
    return newHandler(d);
  }
  // The order matters: the server goes first so that no request still uses the service, then the
  // service's outstanding work is awaited, and the store they both use is closed last.
  void TearDown() override {
    server_.reset();
    svc_->Wait();
    (void)st_->Close();
  }
  void Serve() {
    server_ = std::make_unique<TestServer>(siteOf(h_));
  }
  // With -i the status line and headers are part of the returned text, which is why the tests
  // search one string for all of them. args goes through a shell, so form data containing & must
  // be quoted by the caller. The 20 seconds leave ample room for the gate's 3-second wait.
  std::string curl(const std::string& args) {
    return Shell("curl -sS -i --max-time 20 " + args + " 2>&1");
  }

  // Declared first and so destroyed last: the directory holds the database file and must outlive
  // the store that has it open.
  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<auth::Manager> auth_;
  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<handler> h_;
  std::shared_ptr<http::Router> router_;
  // Null until a test calls Serve().
  std::unique_ptr<TestServer> server_;
};

// Asks the router only for the pattern it picks and runs no handler, so paths that need a login or
// a stored record can be checked without either.
TEST_F(SiteTest, RouteTable) {
  struct C {
    const char* method;
    const char* path;
    const char* pattern;
  };
  // "/" is the catch-all. A known path with the wrong method lands there too, so POST /pricing
  // gets the not-found page and not a 405. HEAD is served by the GET pattern. {$} ends a pattern
  // at exactly that path, so /dashboard/ matches but /dashboard/nope falls through.
  const C cases[] = {
      {"GET", "/", "GET /{$}"},
      {"HEAD", "/pricing", "GET /pricing"},
      {"GET", "/docs", "GET /docs"},
      {"GET", "/dashboard/billing", "GET /dashboard/billing"},
      {"POST", "/pricing", "/"},
      {"PUT", "/login", "/"},
      {"DELETE", "/dashboard", "/"},
      {"POST", "/healthz", "/"},
      {"GET", "/index.html", "/"},
      {"GET", "/dashboard/nope", "/"},
      {"GET", "/login", "GET /login"},
      {"POST", "/login", "POST /login"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"GET", "/dashboard/", "GET /dashboard/{$}"},
      {"POST", "/dashboard/tunnels/tn_1/stop", "POST /dashboard/tunnels/{id}/stop"},
      {"GET", "/dashboard/tunnels/tn_1/stop", "/"},
      {"POST", "/dashboard/domains/7/verify", "POST /dashboard/domains/{id}/verify"},
      {"GET", "/static/app.css", "GET /static/"},
      {"GET", "/sso", "GET /sso"},
      {"POST", "/sso", "POST /sso"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    r.raw_path = c.path;
    r.host = "dash.test";
    std::string pattern;
    ASSERT_TRUE(router_->Match(r, &pattern)) << c.method << " " << c.path;
    EXPECT_EQ(pattern, c.pattern) << c.method << " " << c.path;
  }
}

TEST_F(SiteTest, HealthHeadersAndWrongMethods) {
  Serve();
  std::string out = curl(server_->url("/healthz"));
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  // The body starts after the blank line, four characters past the start of its separator, and
  // must be exactly "ok" with nothing behind it.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "ok");
  EXPECT_NE(out.find("Cache-Control: no-store"), std::string::npos);
  for (const char* h : {"X-Frame-Options: DENY", "X-Content-Type-Options: nosniff",
                        "Referrer-Policy: same-origin", "Content-Security-Policy: default-src",
                        "Cross-Origin-Opener-Policy: same-origin"}) {
    EXPECT_NE(out.find(h), std::string::npos) << h << "\n" << out;
  }
  // This server speaks plain HTTP, where the header must be missing; HSTSOnlyOverTLS checks the
  // other side.
  EXPECT_EQ(out.find("Strict-Transport-Security"), std::string::npos);
  out = curl("-X PUT " + server_->url("/login"));
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  EXPECT_NE(out.find("Page not found"), std::string::npos);
  out = curl("-X POST " + server_->url("/healthz"));
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  // -I makes curl send HEAD, which the GET route answers.
  out = curl("-I " + server_->url("/healthz"));
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
}

TEST_F(SiteTest, OversizedLoginFormIsUnreadableAndCloses) {
  Serve();
  // The text before the x's is 26 bytes long, so the whole body is 65537 bytes: one more than the
  // limit of 64 KiB.
  std::string body = "email=a%40b.test&password=" + std::string(65537 - 26, 'x');
  ASSERT_EQ(body.size(), 65537u);
  std::string path = dir_.file("body");
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  // The body is sent from a file with --data-binary, so curl passes its bytes on unchanged and the
  // length stays exact.
  std::string out = curl("-v --data-binary @" + path + " " + server_->url("/login"));
  EXPECT_NE(out.find("HTTP/1.1 400"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("Your browser sent a form we could not read"), std::string::npos);
  // A body that was not read to its end leaves bytes on the connection that would be taken for the
  // next request, so the connection cannot be kept open.
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  // At the limit the form is read.
  body.pop_back();
  f = std::fopen(path.c_str(), "w");
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  out = curl("--data-binary @" + path + " " + server_->url("/login"));
  // 401 and not 400 shows that the form of 65536 bytes was parsed and the login itself was
  // refused, as no such user exists.
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out.substr(0, 2000);
}

TEST_F(SiteTest, FullGateAnswers503WhileOtherPagesStillAnswer) {
  Serve();
  // Every place of the gate is taken, as by logins hashing passwords.
  std::vector<gateSlot> held;
  while (gateSlot s = h_->pwGate->tryAcquire()) held.push_back(std::move(s));
  // The loop ends when tryAcquire returns an empty slot, that is, when the gate is full. Each slot
  // in held keeps its place until it is destroyed. With none held, the logins below would not wait
  // at all.
  ASSERT_FALSE(held.empty());
  // More waiting logins than the blocking pool has threads (32), from five
  // loopback addresses so that the per-address limit of ten lets all of
  // them reach the gate.
  const int waiting = 48;
  std::vector<std::future<std::string>> logins;
  for (int i = 0; i < waiting; ++i) {
    std::string from = "--interface 127.0.1." + std::to_string(i / 10 + 1) + " ";
    // Each curl blocks a thread of its own, so all the logins are under way together. from is
    // captured by value because it ends with this pass of the loop.
    logins.push_back(std::async(std::launch::async, [this, from] {
      return curl(from + "-d 'email=a%40b.test&password=wrongpass' " + server_->url("/login"));
    }));
  }
  // Long enough for the logins to reach the gate, and well short of the 3 seconds after which they
  // give up.
  std::this_thread::sleep_for(800ms);
  std::string page = curl(server_->url("/login"));
  std::string health = curl(server_->url("/healthz"));
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page.substr(0, 300);
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos);
  // Held up behind the waits, they would answer only once the gate's
  // 3 seconds had ended the logins: so no login may have answered yet.
  int answered = 0;
  // A wait of zero only polls: a ready future means that this login has already been answered.
  for (auto& f : logins) answered += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(answered, 0) << "the waiting logins held up other pages";
  int busy = 0;
  for (auto& f : logins) {
    std::string out = f.get();
    // Records the failure and goes on, so every login's answer is still collected and one odd
    // reply does not hide the others.
    if (out.find("HTTP/1.1 503") == std::string::npos) {
      ADD_FAILURE() << out.substr(0, 300);
      continue;
    }
    ++busy;
    EXPECT_NE(out.find("Retry-After: 5"), std::string::npos);
    EXPECT_NE(out.find("Please try again in a few seconds."), std::string::npos);
  }
  EXPECT_EQ(busy, waiting);
  // Frees all places; otherwise the attempts below would wait at the full gate and end in 503.
  held.clear();
  // The eleventh attempt from one address is refused before any password work.
  std::string last;
  for (int i = 0; i < 11; ++i) {
    last = curl("--interface 127.0.2.1 -d 'email=a%40b.test&password=wrongpass' " +
                server_->url("/login"));
  }
  EXPECT_NE(last.find("HTTP/1.1 429"), std::string::npos) << last.substr(0, 300);
  EXPECT_NE(last.find("Retry-After: 600"), std::string::npos);
  EXPECT_NE(last.find("Too many login attempts."), std::string::npos);
}

TEST_F(SiteTest, AWaitingLoginWhoseRequestEndsFreesItsWaitAtOnce) {
  // The requests' contexts end when the test says, as they end when the
  // connection of a request is closed or the server shuts down.
  std::mutex mu;
  // One cancel function per request the server has received. The server's threads add to it while
  // the test thread reads it, so each access holds mu.
  std::vector<CancelFunc> cancels;
  auto site = siteOf(h_);
  // Wraps the real site and swaps the request's context for a child that the test can cancel. As a
  // child it still ends when the server's own context does.
  server_ = std::make_unique<TestServer>(http::Func(
      [&, site](Context ctx, http::Request& req,
                http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        auto [c, cancel] = WithCancel(req.ctx);
        {
          std::lock_guard lk(mu);
          cancels.push_back(cancel);
        }
        req.ctx = c;
        co_await site->Serve(std::move(ctx), req, w);
      }));
  std::vector<gateSlot> held;
  while (gateSlot s = h_->pwGate->tryAcquire()) held.push_back(std::move(s));
  ASSERT_FALSE(held.empty());
  // Taken before the login starts, so the measured time covers the whole request.
  auto t0 = std::chrono::steady_clock::now();
  auto login = std::async(std::launch::async, [this] {
    return curl("-d 'email=a%40b.test&password=wrongpass' " + server_->url("/login"));
  });
  // Once the login waits at the gate, its request ends.
  auto waiting = [&] {
    std::lock_guard lk(mu);
    return !cancels.empty();
  };
  while (!waiting() && std::chrono::steady_clock::now() - t0 < 2s) std::this_thread::sleep_for(5ms);
  // The cancel function is stored before the site sees the request, so a non-empty list does not
  // yet mean the login is waiting. The pause gives it time to read the form and reach the gate.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    // Only the login has been sent, so the one cancel function is its own.
    ASSERT_EQ(cancels.size(), 1u);
    cancels.front()();
  }
  std::string out = login.get();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(out.find("HTTP/1.1 503"), std::string::npos) << out.substr(0, 300);
  // Cancelled after about 200 ms, the login should answer soon after; running on to the gate's
  // limit would take at least 3 seconds. Two seconds tells the two apart with room for a slow
  // machine.
  EXPECT_LT(took, 2s) << "the wait ran on to the gate's 3 seconds";
  // The place freed next is free, not handed to the ended wait.
  held.pop_back();
  // Destroying one slot frees one place. Were the ended wait still queued, the place would go to
  // it and this would read 0.
  EXPECT_EQ(h_->pwGate->freePlaces(), 1);
}

TEST_F(SiteTest, SubdomainLabels) {
  // host is the reserved name and default_domain the domain a client uses when none is named. The
  // command must lead back to the same reservation: --subdomain with the label is enough under the
  // default domain, while another domain needs --domain with the full host. Mixed case is lowered
  // first.
  struct C {
    const char* host;
    const char* default_domain;
    const char* label;
    const char* domain;
    const char* command;
  };
  // Without stored tunnel domains every reservation belongs to base_domain.
  const C cases[] = {
      {"app.tunnels.test", "tunnels.test", "app", "tunnels.test",
       "quorvane http 3000 --subdomain app"},
      {"App.Tunnels.Test", "tunnels.test", "app", "tunnels.test",
       "quorvane http 3000 --subdomain app"},
      // Another tunnel domain than the default: the full host.
      {"app.tunnels.test", "other.test", "app", "tunnels.test",
       "quorvane http 3000 --domain app.tunnels.test"},
      // A host that is not one label under the domain: its first label.
      {"deep.app.elsewhere.test", "tunnels.test", "deep", "tunnels.test",
       "quorvane http 3000 --subdomain deep"},
      {"x.tunnels.test", "", "x", "tunnels.test", "quorvane http 3000 --subdomain x"},
  };
  for (const auto& c : cases) {
    store::ReservedDomain rec;
    rec.Kind = "subdomain";
    rec.Hostname = c.host;
    auto got = h_->subdomainLabel(Context::Background(), rec, c.default_domain);
    EXPECT_EQ(got.label, c.label) << c.host;
    EXPECT_EQ(got.domain, c.domain) << c.host;
    EXPECT_EQ(got.command, c.command) << c.host;
  }
}

// The fixture's PublicScheme is http, yet the TLS server sends the header: it follows the
// connection and not the configured scheme.
TEST_F(SiteTest, HSTSOnlyOverTLS) {
  using namespace http::testing;
  KeyCert ca = MakeCert("Test CA", {}, nullptr);
  // Signed by the CA above and valid for dash.test, so curl can verify the server fully once it is
  // given that CA.
  KeyCert leaf = MakeCert("dash.test", {"dash.test"}, &ca);
  auto cert = platform::tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok()) << cert.error();
  platform::tls::TLSServerOptions o;
  o.certificate = *cert;
  auto tls = platform::tls::TLSConfig::New(o);
  ASSERT_TRUE(tls.ok()) << tls.error();
  TestServer secure(siteOf(h_), {}, *tls);
  std::string ca_file = dir_.file("ca.pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(ca_file) << ca.cert_pem;
  const std::string url = "https://dash.test:" + std::to_string(secure.port());
  // --resolve points dash.test at the loopback address without DNS, so the name in the URL still
  // matches the certificate.
  const std::string args = "--cacert " + ca_file + " --resolve dash.test:" +
                           std::to_string(secure.port()) + ":127.0.0.1 ";
  // An unrendered answer, a page, a missing page and a page asked for without a session: the
  // headers must be on all of them.
  for (const char* path : {"/healthz", "/login", "/nope", "/dashboard"}) {
    std::string out = curl(args + url + path);
    EXPECT_NE(out.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
        << path << "\n" << out.substr(0, 600);
    EXPECT_NE(out.find("X-Frame-Options: DENY"), std::string::npos) << path;
  }
  Serve();
  std::string plain = curl(server_->url("/healthz"));
  EXPECT_EQ(plain.find("Strict-Transport-Security"), std::string::npos);
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

TEST(BillingTest, UpgradeMailtoAndCompareRows) {
  store::User u;
  u.Email = "ada+dev@example.com";
  store::Plan cur;
  cur.Name = "Free";
  store::Plan team;
  team.Name = "Team Plus";
  // A null target plan gives the general subject; with a plan, as in card below, the subject names
  // it.
  std::string general = upgradeMailto(u, &cur, nullptr);
  EXPECT_EQ(general,
            "mailto:sales@quorvane.com?subject=Upgrade%20my%20Quorvane%20plan&body=Hello%20Quorvane"
            "%20team%2C%0A%0APlease%20upgrade%20my%20Quorvane%20Tunnels%20account.%0A%0AAccount%20"
            "email%3A%20ada%2Bdev%40example.com%0ACurrent%20plan%3A%20Free%0A%0AThank%20you%21%0A");
  std::string card = upgradeMailto(u, &cur, &team);
  EXPECT_NE(card.find("?subject=Upgrade%20Quorvane%20plan%20to%20Team%20Plus&"), std::string::npos)
      << card;
  // Spaces must be written %20 and a real plus %2B. Mail programs take a + in a mailto link
  // literally, so one used for a space would show up in the text.
  EXPECT_EQ(card.find('+'), std::string::npos);
  // Without a current plan its line is left out of the body rather than left blank.
  EXPECT_EQ(upgradeMailto(u, nullptr, nullptr).find("Current%20plan"), std::string::npos);

  // The fields not set here stay zero, and the rows below show how zero reads: Unlimited for
  // bandwidth, throughput, requests and connections, a dash for TCP tunnels, Free for the price.
  store::Plan free_plan;
  free_plan.Name = "Free";
  free_plan.MaxTunnels = 1;
  store::Plan pro;
  pro.Name = "Pro";
  pro.PriceCents = 800;
  pro.Currency = "USD";
  pro.MaxTunnels = 10;
  pro.MaxTCPTunnels = 3;
  pro.BandwidthMonthlyBytes = int64_t{50} << 30;
  // The value is in bytes per second: 1250000 times 8 is 10,000,000 bits, shown as 10 Mbit/s.
  pro.BandwidthRateBps = 1250000;
  pro.RequestsPerMinute = 3000;
  pro.ShowInterstitial = true;
  // One row per feature, each with one value per plan in the order the plans are passed. The
  // checks below go by row index, so a new or moved row shifts them.
  auto rows = compareRows({free_plan, pro});
  ASSERT_EQ(rows.size(), 11u);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Price", "Online tunnels", "TCP tunnels", "Reserved subdomains",
                        "Reserved TCP addresses", "Custom domains", "Bandwidth per month",
                        "Throughput", "Requests per minute (per tunnel)", "Connections per tunnel",
                        "Visitor warning page"}));
  EXPECT_EQ(rows[0].Values, (std::vector<std::string>{"Free", "$8.00 / month"}));
  EXPECT_EQ(rows[1].Values, (std::vector<std::string>{"1", "10"}));
  EXPECT_EQ(rows[2].Values, (std::vector<std::string>{"\u2014", "3"}));
  EXPECT_EQ(rows[6].Values, (std::vector<std::string>{"Unlimited", "50.0 GiB"}));
  EXPECT_EQ(rows[7].Values, (std::vector<std::string>{"Unlimited", "10 Mbit/s"}));
  EXPECT_EQ(rows[8].Values, (std::vector<std::string>{"Unlimited", "3000"}));
  EXPECT_EQ(rows[9].Values, (std::vector<std::string>{"Unlimited", "Unlimited"}));
  EXPECT_EQ(rows[10].Values, (std::vector<std::string>{"No", "Yes"}));
}

TEST_F(SiteTest, PricingGridFeaturesTheFirstPricedPlan) {
  auto plans = st_->ListPublicPlans(Context::Background());
  ASSERT_TRUE(plans.ok());
  // The plans are those a newly opened store already holds; with fewer than two the order check
  // would say little.
  ASSERT_GE(plans->size(), 2u);
  http::Request r;
  // The null and false arguments make this the grid a visitor sees: not signed in and without
  // upgrade actions.
  auto grid = h_->pricingGrid(r, nullptr, false, nullptr);
  ASSERT_TRUE(grid.ok()) << grid.error();
  ASSERT_EQ(grid->Plans.size(), plans->size());
  int featured = 0;
  for (std::size_t i = 0; i < plans->size(); ++i) {
    const auto& c = grid->Plans[i];
    EXPECT_EQ(c.Plan.ID, (*plans)[i].ID) << "plan order";
    EXPECT_TRUE(c.Upgrade.empty()) << "no actions outside the billing page";
    if (c.Featured) {
      ++featured;
      EXPECT_NE(c.Plan.PriceCents, 0);
      // Every plan before the featured one must be free, which makes it the first with a price.
      // The count below rules out a second one.
      for (std::size_t j = 0; j < i; ++j) EXPECT_EQ((*plans)[j].PriceCents, 0);
    }
  }
  EXPECT_EQ(featured, 1);
  EXPECT_FALSE(grid->SignedIn);
  EXPECT_TRUE(grid->Signup);
  EXPECT_EQ(grid->SignupURL, "/signup");
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

// Keeps a response in memory, so a test can call a handler's method directly and look at status
// and body without a server.
class bufferWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the status line has already gone out. 0
    // means that nothing was written yet.
    if (!status) status = s;
  }
  Error Write(std::string_view d) override {
    // Writing a body without a status implies 200, so handlers that never call WriteHeader still
    // report success.
    if (!status) status = 200;
    body.append(d);
    return {};
  }
  void Flush() override {}
  int StatusCode() const override { return status; }
  http::Headers h;
  int status = 0;
  std::string body;
};

// The one-time token is taken only after the page's reads: a failed read
// leaves it for the next load, a page that renders shows it and uses it up.
TEST_F(SiteTest, HomeTakesTheTokenOnlyAfterItsReads) {
  auto made = svc_->Signup(Context::Background(), "home@example.com", "", "correct-horse-1");
  ASSERT_TRUE(made.ok()) << made.error();
  store::Session sess;
  // The ID is also the key of the stored token, in the form s:feedface; the two must stay in step.
  sess.ID = "feedface";
  sess.UserID = made->user.ID;
  http::Request r;
  r.method = "GET";
  r.path = "/dashboard";
  // The handler is called directly, so the test itself attaches the user and the session to the
  // context.
  r.ctx = auth::WithSession(auth::WithUser(Context::Background(), made->user), sess);

  h_->secrets->put("s:feedface", made->token, "default");
  // The month's usage cannot be read.
  std::string db = dir_.file("quorvane.db");
  // Renaming the table from outside makes the usage query fail while the store stays open and no
  // data is lost; renaming it back undoes this. The sqlite3 command must be installed.
  ASSERT_EQ(std::system(("sqlite3 " + db + " 'ALTER TABLE usage_daily RENAME TO usage_gone'").c_str()), 0);
  bufferWriter failed;
  h_->home(failed, r);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("Something went wrong"), std::string::npos);
  EXPECT_EQ(h_->secrets->size(), 1u) << "the token waits for the next load";

  ASSERT_EQ(std::system(("sqlite3 " + db + " 'ALTER TABLE usage_gone RENAME TO usage_daily'").c_str()), 0);
  bufferWriter shown;
  h_->home(shown, r);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(made->token), std::string::npos);
  // The token must already have been removed by the page that showed it, so taking it again gives
  // nothing.
  EXPECT_FALSE(h_->secrets->take("s:feedface")) << "shown once";
  bufferWriter again;
  h_->home(again, r);
  EXPECT_EQ(again.body.find(made->token), std::string::npos);
  // Later loads still show the token's first 12 characters followed by dots, enough to recognise
  // it but not to use it.
  EXPECT_NE(again.body.find(made->token.substr(0, 12) + "..."), std::string::npos);

  // A page that fails to render puts the token back.
  auto without_home = ui::NewRenderer(&EmbeddedTemplates(), {"error.html", "partials/*.html"});
  ASSERT_TRUE(without_home.ok()) << without_home.error();
  h_->render = *without_home;
  h_->secrets->put("s:feedface", made->token, "default");
  bufferWriter broken;
  h_->home(broken, r);
  EXPECT_EQ(broken.status, 500);
  auto kept = h_->secrets->take("s:feedface");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Token, made->token);
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

namespace fs = std::filesystem;

TEST(RateTextTest, TheUnitARateWasSetIn) {
  // Rates are in bytes per second and shown in bits. A rate that is whole in decimal units stands
  // alone; one that is whole only in binary units adds them: 2048 times 8 is 16384, so 16.4 Kbit/s
  // (2 KiB/s). 1572864 is 1.5 MiB, not whole, so it falls back to 1536 KiB/s. 1000003 fits neither
  // and is just rounded.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "Unlimited"},
      {3, "24 bit/s"},
      {1000, "8 Kbit/s"},
      {125000, "1 Mbit/s"},
      {1250000, "10 Mbit/s"},
      {16000000, "128 Mbit/s"},  // a whole number of KiB/s too, but set in Mbit/s
      {2048, "16.4 Kbit/s (2 KiB/s)"},
      {1048576, "8.4 Mbit/s (1 MiB/s)"},
      {10485760, "83.9 Mbit/s (10 MiB/s)"},
      {1572864, "12.6 Mbit/s (1536 KiB/s)"},
      {int64_t{1} << 30, "8.6 Gbit/s (1 GiB/s)"},
      {1000003, "8 Mbit/s"},
  };
  for (const auto& [bps, want] : cases) EXPECT_EQ(rateText(bps), want) << bps;
}

// The pages around the install commands and the plan cards say what this
// server offers: its own scheme, and whether a client build is published
// (with a link to the downloads page, which says so in its own section).
TEST_F(SiteTest, PagesFollowTheSchemeAndThePublishedBuilds) {
  auto made = svc_->Signup(Context::Background(), "pages@example.com", "", "correct-horse-1");
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string notice = "<strong>Binaries are not published yet.</strong>";
  const std::string link = "The <a href=\"/downloads\">downloads page</a> lists the builds";
  struct Case {
    std::string scheme;
    bool build;
  };
  for (const Case& c : std::vector<Case>{{"http", false}, {"http", true}, {"https", false},
                                         {"https", true}}) {
    SCOPED_TRACE(c.scheme + (c.build ? " with a build" : " without builds"));
    // Each combination gets its own directory, so a build file from one case cannot be seen by the
    // next.
    fs::path dl = dir_.file(c.scheme + (c.build ? "-with" : "-without"));
    fs::create_directories(dl);
    // A server build alone installs no client.
    std::ofstream(dl / "quorvane-server-linux-amd64") << "server";
    if (c.build) std::ofstream(dl / "quorvane-linux-amd64") << "client";
    // Copies the shared configuration, which is const, and changes only what the case varies; h_
    // keeps the original.
    auto cfg = std::make_shared<config::Config>(*cfg_);
    cfg->PublicScheme = c.scheme;
    cfg->DownloadsDir = dl.string();
    auto made_h = handlerWith(cfg);
    ASSERT_TRUE(made_h.ok()) << made_h.error();
    std::shared_ptr<handler> h = *made_h;
    // Runs one page method on the case's handler and returns its body. The caller chooses the
    // context, since home and domains need a signed-in user and the others are read as a visitor.
    auto page = [&](void (handler::*fn)(http::ResponseWriter&, const http::Request&),
                    const Context& ctx) {
      http::Request r;
      r.method = "GET";
      r.path = "/";
      r.ctx = ctx;
      bufferWriter w;
      (h.get()->*fn)(w, r);
      EXPECT_EQ(w.status, 200) << w.body.substr(0, 300);
      return w.body;
    };
    store::Session sess;
    sess.ID = "cafe";
    sess.UserID = made->user.ID;
    Context signed_in =
        auth::WithSession(auth::WithUser(Context::Background(), made->user), sess);
    std::string landing = page(&handler::landing, Context::Background());
    std::string docs = page(&handler::docs, Context::Background());
    std::string home = page(&handler::home, signed_in);
    std::string pricing = page(&handler::pricing, Context::Background());
    std::string domains = page(&handler::domains, signed_in);
    for (const auto* body : {&landing, &docs, &home}) {
      // Comparing presence with a bool checks both directions: the notice must be there without a
      // client build and must be gone with one.
      EXPECT_EQ(body->find(notice) != std::string::npos, !c.build) << body->substr(0, 200);
      EXPECT_EQ(body->find(link) != std::string::npos, !c.build);
    }
    const bool https = c.scheme == "https";
    // The two phrases do not contain each other, because "secure" stands between "a" and "public".
    // Each can be searched for on its own, and exactly one must be found.
    EXPECT_EQ(landing.find("a secure public URL on") != std::string::npos, https);
    EXPECT_EQ(landing.find("a public URL on") != std::string::npos, !https);
    EXPECT_EQ(landing.find("<h3>HTTPS tunnels</h3>") != std::string::npos, https);
    EXPECT_EQ(landing.find("<h3>HTTP tunnels</h3>") != std::string::npos, !https);
    // No certificate is promised without TLS.
    EXPECT_EQ(docs.find("the HTTPS certificate follows automatically") != std::string::npos, https);
    EXPECT_EQ(domains.find("Custom domains with automatic HTTPS certificates") != std::string::npos,
              https);
    EXPECT_NE(domains.find(https ? "Custom domains with automatic HTTPS certificates come with paid plans."
                                 : "Custom domains come with paid plans."),
              std::string::npos);
    for (const auto* body : {&landing, &pricing}) {
      EXPECT_EQ(body->find("Random HTTPS subdomains") != std::string::npos, https);
      EXPECT_EQ(body->find("Random subdomains") != std::string::npos, !https);
      // The free plan's 1 MiB/s.
      EXPECT_NE(body->find("8.4 Mbit/s (1 MiB/s) throughput"), std::string::npos);
    }
    // The downloads page says it in its own words, without a link to itself.
    TestServer server(siteOf(h));
    std::string downloads = Shell("curl -sS --max-time 20 " + server.url("/downloads"));
    EXPECT_EQ(downloads.find(link), std::string::npos);
    EXPECT_NE(downloads.find("Download Quorvane"), std::string::npos) << downloads.substr(0, 300);
  }
}

// A reset link that was used says so; an unknown or expired one does not.
TEST_F(SiteTest, UsedResetLinkSaysItWasUsed) {
  auto made = svc_->Signup(Context::Background(), "reset@example.com", "", "correct-horse-1");
  ASSERT_TRUE(made.ok()) << made.error();
  const Time now = std::chrono::system_clock::now();
  // Time{} stands for "not set": in used it means the link was never used, in expires that no
  // reset is stored at all, which makes the token unknown.
  struct Case {
    std::string name, token;
    Time expires, used;
    std::string heading, want, absent;
  };
  const std::string used_text = "This link was already used to choose a new password.";
  // The third case is both used and expired and must still say it was used, so the used mark has
  // to be looked at before the expiry.
  const std::vector<Case> cases = {
      {"fresh", "fresh-token-0123456789", now + 1h, Time{}, "Choose a new password",
       "bytes (an accented letter or emoji counts two to four)", used_text},
      {"used", "used-token-0123456789", now + 1h, now - 1min, "This link has expired", used_text,
       "<h1>Choose a new password</h1>"},
      {"used and past its hour", "old-token-0123456789", now - 1min, now - 2h,
       "This link has expired", used_text, "<h1>Choose a new password</h1>"},
      {"expired", "expired-token-0123456789", now - 1min, Time{}, "This link has expired",
       "Password reset links work once and for one hour.", used_text},
      {"unknown", "unknown-token-0123456789", Time{}, Time{}, "This link has expired",
       "Password reset links work once and for one hour.", used_text},
  };
  for (const auto& c : cases) {
    if (c.expires != Time{}) {
      store::PasswordReset pr;
      // The store holds only the hash, while the request below carries the plain token, so the
      // form has to hash it the same way to find the record.
      pr.TokenHash = auth::sha256Hex(c.token);
      pr.UserID = made->user.ID;
      pr.ExpiresAt = c.expires;
      // The store returns an Error that tests true on failure, hence ASSERT_FALSE for success.
      ASSERT_FALSE(st_->CreatePasswordReset(Context::Background(), pr)) << c.name;
      if (c.used != Time{}) {
        ASSERT_FALSE(st_->MarkPasswordResetUsed(Context::Background(), pr.TokenHash, c.used));
      }
    }
    http::Request r;
    r.method = "GET";
    r.path = "/reset";
    r.raw_query = "token=" + c.token;
    r.ctx = Context::Background();
    bufferWriter w;
    h_->resetForm(w, r);
    EXPECT_NE(w.body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.name;
    EXPECT_NE(w.body.find(c.want), std::string::npos) << c.name;
    // Makes sure the two explanations never mix: a used link does not offer the form, and the
    // others do not claim that the link was used.
    EXPECT_EQ(w.body.find(c.absent), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

// The password hints count bytes, as the limit itself does (bcrypt reads at
// most 72 bytes), on every form that sets a password.
TEST_F(SiteTest, PasswordHintsCountBytes) {
  auto made = svc_->Signup(Context::Background(), "hints@example.com", "", "correct-horse-1");
  ASSERT_TRUE(made.ok()) << made.error();
  store::PasswordReset pr;
  // Must be the hash of the token in the reset case's query below, or that form would show the
  // expired page instead of the hint.
  pr.TokenHash = auth::sha256Hex("hint-token-0123456789");
  pr.UserID = made->user.ID;
  pr.ExpiresAt = std::chrono::system_clock::now() + 1h;
  ASSERT_FALSE(st_->CreatePasswordReset(Context::Background(), pr));
  store::Session sess;
  sess.ID = "beef";
  sess.UserID = made->user.ID;
  const Context signed_in =
      auth::WithSession(auth::WithUser(Context::Background(), made->user), sess);
  struct Case {
    std::string name;
    // A pointer to the page's method, so one loop can run all three forms on the same handler.
    void (handler::*fn)(http::ResponseWriter&, const http::Request&);
    Context ctx;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"sign-up", &handler::signupForm, Context::Background(), ""},
      {"account", &handler::account, signed_in, ""},
      {"reset", &handler::resetForm, Context::Background(), "token=hint-token-0123456789"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.raw_query = c.query;
    r.ctx = c.ctx;
    bufferWriter w;
    (h_.get()->*c.fn)(w, r);
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_NE(w.body.find("8 to 72 bytes"), std::string::npos) << c.name;
    // Wording that counts characters would mislead: 40 accented letters of two bytes each are 80
    // bytes and over the limit, though only 40 characters.
    EXPECT_EQ(w.body.find("72 characters"), std::string::npos) << c.name;
    EXPECT_EQ(w.body.find("At least 8 characters"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qv::web
