// The pages against a real SQLite store and a directory of live tunnels,
// called through the route table as the signed-in administrator: the usage
// chart, paging past the end, the 500-row caps of the live lists and the
// flash key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/admin/internal.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/types/interfaces.h"

namespace qv::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using recorder = http::testing::Recorder;

// An in-memory directory that tests fill through its public vectors. The lists are returned by
// value, so a handler that sorts its result does not reorder the vectors here.
class fakeDirectory final : public types::Directory {
 public:
  std::vector<types::TunnelInfo> tunnels;
  std::vector<types::SessionInfo> sessions;
  std::vector<types::TunnelInfo> ListTunnels() override { return tunnels; }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t id) override {
    std::vector<types::TunnelInfo> out;
    for (const auto& t : tunnels) {
      if (t.UserID == id) out.push_back(t);
    }
    return out;
  }
  std::vector<types::SessionInfo> ListSessions() override { return sessions; }
  // Reports success without removing anything, so a tunnel stays listed after a close.
  Error CloseTunnel(std::string_view, std::string_view) override { return {}; }
  int CloseUserSessions(int64_t, std::string_view) override { return 0; }
  // No hostname has an owner here, so the domains page shows no domain as online.
  std::optional<int64_t> HostnameOwner(std::string_view) override { return std::nullopt; }
  std::optional<int64_t> PortOwner(int) override { return std::nullopt; }
  types::DirectoryStats Stats() override {
    return {static_cast<int>(sessions.size()), static_cast<int>(tunnels.size()), 0};
  }
};

// Wires a handler to the test store, a fixed clock and the fake directory, and sends requests
// straight to the router. The administrator and session are put into the request's context by
// hand, so no login takes place.
class PagesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the store used on the next lines belongs to it.
    StoreTest::SetUp();
    // The dates in the usage chart test are counted back from this day.
    clock_.Set(Time::FromUnix(1767268800));  // 2026-01-01 12:00 UTC
    svc_ = service::New(store_, &cfg_, log::Logger::Default());
    svc_->Now = &clock_;
    dir_ = std::make_shared<fakeDirectory>();
    Deps d;
    d.Store = store_;
    d.Auth = auth::NewManager(store_, false, log::Logger::Default());
    d.Svc = svc_;
    d.Dir = dir_;
    auto h = newHandler(std::move(d), &clock_);
    // The result is dereferenced on the next line, so a handler that failed to build has to stop
    // the test here.
    ASSERT_TRUE(h.ok()) << h.error();
    h_ = *h;
    router_ = newRouter(h_);
    admin_.Email = "root@example.com";
    admin_.PasswordHash = "x";
    admin_.Status = "active";
    admin_.IsAdmin = true;
    admin_.PlanID = must(st().DefaultPlan(ctx_)).ID;
    // An Error is true when something failed, so ASSERT_FALSE expects success. The call also fills
    // in the account's ID, which get and post put into their sessions.
    ASSERT_FALSE(st().CreateUser(ctx_, admin_));
  }
  // Returns the ID that CreateUser wrote into the struct. The check is an EXPECT because ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  int64_t makeUser(const std::string& email) {
    store::User u;
    u.Email = email;
    u.PasswordHash = "x";
    u.Status = "active";
    u.PlanID = admin_.PlanID;
    EXPECT_FALSE(st().CreateUser(ctx_, u));
    return u.ID;
  }
  recorder get(const std::string& target) {
    http::Request r;
    r.method = "GET";
    auto q = target.find('?');
    // Without a question mark find gives npos, and substr then takes the whole target as the path.
    r.path = r.raw_path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.target = target;
    r.host = "dashboard.localhost";
    store::Session s;
    s.ID = "sess-1";
    s.UserID = admin_.ID;
    s.CSRFToken = "tok";
    r.ctx = auth::WithSession(auth::WithUser(Context::Background(), admin_), s);
    recorder w;
    router_->ServeHTTP(w, r);
    return w;
  }

  // Acts as the same administrator and session as get, so flashes land under the key s:sess-1. The
  // body has to be form-encoded by the caller.
  recorder post(const std::string& path, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.path = r.raw_path = r.target = path;
    r.host = "dashboard.localhost";
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.buffered_body = body;
    store::Session s;
    s.ID = "sess-1";
    s.UserID = admin_.ID;
    r.ctx = auth::WithSession(auth::WithUser(Context::Background(), admin_), s);
    recorder w;
    router_->ServeHTTP(w, r);
    return w;
  }
  // The posted form of a plan as its edit page would send it.
  static std::string planForm(const store::Plan& p, const std::string& rev,
                              const std::string& extra = "") {
    // The fields come from the plan given, so a test edits a copy of the plan to imitate someone
    // changing the form.
    planValues v = valuesFromPlan(p);
    http::QueryValues f;
    f.Add("rev", rev);
    f.Add("name", v.Name);
    f.Add("slug", v.Slug);
    f.Add("description", v.Description);
    f.Add("price", v.Price);
    f.Add("currency", v.Currency);
    f.Add("sort_order", v.SortOrder);
    f.Add("max_tunnels", v.MaxTunnels);
    f.Add("max_tcp_tunnels", v.MaxTCPTunnels);
    f.Add("max_reserved_subdomains", v.MaxReservedSubdomains);
    f.Add("max_reserved_tcp_ports", v.MaxReservedTCPPorts);
    f.Add("max_custom_domains", v.MaxCustomDomains);
    f.Add("bandwidth_gb", v.BandwidthGB);
    f.Add("rate_mbit", v.RateMbit);
    f.Add("requests_per_minute", v.RequestsPerMinute);
    f.Add("max_conns_per_tunnel", v.MaxConnsPerTunnel);
    // An unticked checkbox is absent from a posted form, so a false value adds no field.
    if (v.IsPublic) f.Add("is_public", "1");
    if (v.ShowInterstitial) f.Add("show_interstitial", "1");
    // The extra text is appended as it stands, so it must be encoded already and start with an
    // ampersand.
    return f.Encode() + extra;
  }

  // The service keeps the address of this object. Members are destroyed in reverse order, so
  // declaring it before svc_ makes it outlive the fixture's hold on the service.
  config::Config cfg_ = config::DefaultConfig();
  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<fakeDirectory> dir_;
  std::shared_ptr<handler> h_;
  std::shared_ptr<http::SyncHandler> router_;
  store::User admin_;
  Context ctx_;
};

// The window is 30 days long and ends on the clock's day: 29 days from 3 to 31 December, then 1
// January. Bar 0 is therefore 3 December.
TEST_F(PagesTest, UsageChartHeightsRoundHalvesAwayFromZero) {
  int64_t id = makeUser("chart@example.com");
  ASSERT_FALSE(st().AddUsage(ctx_, id, "2025-12-03", 1, 0, 2));   // first day of the window
  ASSERT_FALSE(st().AddUsage(ctx_, id, "2025-12-20", 16, 0, 3));  // the peak
  // If this day were let in, the peak would be 99 and the total 116 instead of 16 and 17.
  ASSERT_FALSE(st().AddUsage(ctx_, id, "2025-12-01", 99, 0, 0));  // before the window
  http::Request r;
  auto chart = h_->usageChartOf(r, id, 30);
  ASSERT_TRUE(chart.ok()) << chart.error();
  ASSERT_EQ(chart->Bars.size(), 30u);
  EXPECT_EQ(chart->From, "2025-12-03");
  EXPECT_EQ(chart->To, "2026-01-01");
  // Rounding halves to even would give 62 per mille, a height of 6.2.
  EXPECT_EQ(chart->Bars.front().Height, 6.3);  // 1/16 = 62.5 per mille, up to 63
  // Bar 17 is 20 December, 17 days after the first. The peak day always fills the full height.
  EXPECT_EQ(chart->Bars[17].Height, 100.0);
  EXPECT_EQ(chart->Bars[1].Height, 0.0);
  EXPECT_EQ(chart->Peak, 16);
  EXPECT_EQ(chart->Total, 17);
  // The requests of the two days inside the window, 2 + 3.
  EXPECT_EQ(chart->Requests.v, 5);
  int today = 0;
  for (const auto& b : chart->Bars) today += b.Today ? 1 : 0;
  EXPECT_EQ(today, 1);
  EXPECT_TRUE(chart->Bars.back().Today);
  // With no usage the peak is 0, so the heights must come out as 0 and not from a division by it.
  auto empty = h_->usageChartOf(r, makeUser("quiet@example.com"), 30);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Peak, 0);
  for (const auto& b : empty->Bars) EXPECT_EQ(b.Height, 0.0);
}

// The 119 users made here and the administrator from the set-up make 120, which is two full pages
// of 50 and a third of 20.
TEST_F(PagesTest, UsersPastTheLastPageShowTheLastPage) {
  for (int i = 0; i < 119; ++i) makeUser("u" + std::to_string(i) + "@example.com");
  recorder w = get("/admin/users?page=9");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr("Showing 101–120 of 120 users · page 3 of 3"));
  // The link to the previous page has to start from the page shown, 3, and not from the 9 that was
  // asked for.
  EXPECT_THAT(w.body, HasSubstr("href=\"/admin/users?page=2\""));
  // With no match at all there is no last page to fall back to, so the page reports an empty
  // result.
  recorder none = get("/admin/users?q=nobody&page=4");
  EXPECT_THAT(none.body, HasSubstr("No users match"));
  EXPECT_THAT(none.body, HasSubstr("No users"));
}

// Makes 100 tunnels more than the cap, to tell the rows shown apart from the matches counted.
TEST_F(PagesTest, LiveListsCapAt500AndCountEveryMatch) {
  int64_t id = makeUser("live@example.com");
  for (int i = 0; i < 600; ++i) {
    types::TunnelInfo t;
    t.ID = fmt::format("tn_{:04d}", i);
    t.UserID = id;
    t.UserEmail = "live@example.com";
    t.Proto = "http";
    t.PublicURL = fmt::format("http://t{}.localhost", i);
    // Integer division gives tunnels 598 and 599 the same offset of 299 seconds, and 597 an offset
    // of 298. That tests both the time order and the tie break on the ID.
    t.StartedAt = Time::FromUnix(1767268000 + i / 2);  // pairs share a start time
    dir_->tunnels.push_back(t);
  }
  // The two IDs are 15 and 14 bytes long, one on each side of the length at which the page starts
  // to shorten them.
  types::SessionInfo s15;
  s15.ID = "ses_0123456789a";
  types::SessionInfo s14;
  s14.ID = "ses_0123456789";
  dir_->sessions = {s15, s14};
  recorder w = get("/admin/tunnels");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr("Showing the 500 newest of 600 tunnels."));
  // Newest first; equal start times in ascending ID order.
  EXPECT_LT(w.body.find("http://t598.localhost"), w.body.find("http://t599.localhost"));
  EXPECT_LT(w.body.find("http://t599.localhost"), w.body.find("http://t597.localhost"));
  // The 500 newest are tunnels 100 to 599, so 99 is the first one the cap leaves out.
  EXPECT_EQ(w.body.find("http://t99.localhost\""), std::string::npos);
  // The angle brackets pin the whole text of the element, so a longer or shorter cut would not
  // match.
  EXPECT_THAT(w.body, HasSubstr(">ses_01234567…<"));
  EXPECT_THAT(w.body, HasSubstr(">ses_0123456789<"));
  // A search for the control server's label finds its tunnels.
  recorder main = get("/admin/tunnels?q=MAIN");
  // The query is in capitals, so this also tests that case is ignored. The tunnels were made
  // without a ServerID, so the label that matches is the one given for an unset ID. The count
  // covers all 600 matches and not just the rows shown.
  EXPECT_THAT(main.body, HasSubstr("600 matching"));
  recorder none = get("/admin/tunnels?q=zzz");
  EXPECT_THAT(none.body, HasSubstr("No tunnels match"));
  // The user page lists the same tunnels, newest first.
  recorder user = get("/admin/users/" + std::to_string(id));
  EXPECT_EQ(user.status, 200);
  // The count on the user's page is not held to 500 either.
  EXPECT_THAT(user.body, HasSubstr("600 online"));
}

// Checks which key a flash is stored under: the session's ID when there is one, otherwise the
// user's ID.
TEST_F(PagesTest, FlashesFollowTheLoginSession) {
  http::Request with;
  store::Session s;
  s.ID = "abc";
  with.ctx = auth::WithSession(auth::WithUser(Context::Background(), admin_), s);
  EXPECT_EQ(h_->flashKey(with), "s:abc");
  http::Request user_only;
  user_only.ctx = auth::WithUser(Context::Background(), admin_);
  EXPECT_EQ(h_->flashKey(user_only), "u:" + std::to_string(admin_.ID));
  http::Request nobody;
  EXPECT_EQ(h_->flashKey(nobody), "");
  // With neither a session nor a user there is nobody to show the message to, so it is dropped and
  // no box is made.
  h_->flash(nobody, "info", "lost");
  EXPECT_EQ(h_->flashes->boxes(), 0u);
  h_->flash(with, "success", "Saved.");
  // The page of another session of the same administrator does not take it.
  recorder other = get("/admin/audit");
  // The get helper uses session sess-1, while the message was stored for session abc.
  EXPECT_THAT(other.body, Not(HasSubstr("Saved.")));
  // Finding the message here also proves that the other session's request did not use it up.
  ui::Page p = h_->page(with, "T", "admin-home", {});
  ASSERT_EQ(p.Flashes.size(), 1u);
  EXPECT_EQ(p.Section, "admin");
  EXPECT_EQ(p.BrandURL, cfg_.DashboardURL("/"));
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(p.User.has_value());
  EXPECT_TRUE(p.User->IsAdmin);
}

// The cluster cards count what needs attention in plain English and say
// where servers and domains are managed; the count is 1 with "needs", else
// "need".
TEST_F(PagesTest, ClusterCardsCountWarningsAndNameTheIntegrationAPI) {
  struct Case {
    int domains_with_warnings;
    std::string badge;  // empty: no badge
  };
  // The cases must rise in their number of warnings, because they share one database and domains
  // are only ever added.
  const Case cases[] = {{0, ""}, {1, "1 needs attention"}, {2, "2 need attention"},
                        {3, "3 need attention"}};
  // Counts the warning domains made so far across all cases, so each case adds just the
  // difference.
  int made = 0;
  store::Server main_server;
  main_server.ID = "srv_main";
  main_server.Name = "main";
  main_server.Role = "control";
  // The error is kept in a variable so that its message can be printed if the check fails.
  Error made_main = st().CreateServer(ctx_, main_server);
  ASSERT_FALSE(made_main) << made_main.Message();
  store::TunnelDomain plain;
  plain.ID = "tdm_plain";
  plain.Domain = "plain.example.net";
  plain.ServerID = "srv_main";
  plain.Origin = "config";  // the base domain on this server: no DNS count, no warning
  plain.DNSProvider = "manual";
  plain.Enabled = true;
  Error made_plain = st().CreateTunnelDomain(ctx_, plain);
  ASSERT_FALSE(made_plain) << made_plain.Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domains_with_warnings);
    // For the case of two warnings one domain already exists, so only tdm_warn1 is added.
    while (made < c.domains_with_warnings) {
      // Starts from the plain domain and changes the ID and name to keep them distinct. The origin
      // has to change too, since a domain from the configuration is not counted, and the DNS error
      // is what raises the warning.
      store::TunnelDomain d = plain;
      d.ID = "tdm_warn" + std::to_string(made);
      d.Domain = "warn" + std::to_string(made) + ".example.net";
      d.Origin = "api";
      d.DNSError = "lookup failed";
      Error made_warn = st().CreateTunnelDomain(ctx_, d);
      ASSERT_FALSE(made_warn) << made_warn.Message();
      ++made;
    }
    recorder o = get("/admin");
    ASSERT_EQ(o.status, 200) << o.body;
    // The two cards' headers.
    const size_t from = o.body.find("<h3>Servers</h3>");
    // Must stop the test here, since substr throws when its start is npos.
    ASSERT_NE(from, std::string::npos);
    // Cuts out the part between the two headings, so that the same words elsewhere on the page
    // cannot affect the checks.
    const std::string cards = o.body.substr(from, o.body.find("<h3>Top users") - from);
    const size_t header_end = cards.find("</div>");
    const std::string header = cards.substr(0, header_end);
    if (c.badge.empty()) {
      EXPECT_THAT(header, Not(HasSubstr("attention")));
    } else {
      // The closing bracket before the text and the tag after it pin the whole badge, so a count
      // such as 11 would not pass for 1.
      EXPECT_THAT(header, HasSubstr(">" + c.badge + "</span>"));
    }
    EXPECT_THAT(header, HasSubstr("read-only · managed through the Integration API"));
    EXPECT_THAT(cards, Not(HasSubstr("managed in the Quorvane admin panel")));
  }
}

// With a mailer that reaches nobody the overview says so, with its notice
// of what turns mail on; with one that delivers, nothing is said.
TEST_F(PagesTest, OverviewSaysWhenPasswordResetMailIsOff) {
  // Implements both interfaces, while the delivering mailer below implements only the first. The
  // overview thus has to cope with a mailer that offers no notice.
  struct nobody final : service::Mailer, service::NobodyMailer {
    Error Send(const Context&, std::string_view, std::string_view, std::string_view) override {
      return service::ErrMailNotSent;
    }
    bool ReachesNobody() const override { return true; }
    // The angle brackets are there to show that the page escapes the notice.
    std::string MailOffNotice() const override { return "Set smtp.host <now>."; }
  };
  struct delivers final : service::Mailer {
    Error Send(const Context&, std::string_view, std::string_view, std::string_view) override {
      return {};
    }
  };
  // The mailer is replaced on the running service. This works without a new handler because the
  // overview asks the service for its mailer on every request.
  svc_->Mailer = std::make_shared<nobody>();
  recorder off = get("/admin");
  ASSERT_EQ(off.status, 200);
  // The escaped brackets show that the notice is written as text and not as markup.
  EXPECT_THAT(off.body, HasSubstr("<strong>Password reset mail is off.</strong> Set smtp.host "
                                  "&lt;now&gt;."));
  svc_->Mailer = std::make_shared<delivers>();
  recorder on = get("/admin");
  ASSERT_EQ(on.status, 200);
  EXPECT_THAT(on.body, Not(HasSubstr("Password reset mail is off")));
}

// The database holds only what the set-up put there, such as the administrator and the default
// plan, so the lists of tunnels, domains and audit entries are empty.
TEST_F(PagesTest, EveryPageRendersOnAnEmptyDatabase) {
  int64_t pid = admin_.PlanID;
  // Each element is turned into a std::string because the list's type can only be deduced when all
  // elements have the same type.
  for (std::string path :
       {std::string("/admin"), std::string("/admin/users"), "/admin/users/" + std::to_string(admin_.ID),
        std::string("/admin/plans"), std::string("/admin/plans/new"),
        "/admin/plans/" + std::to_string(pid) + "/edit", std::string("/admin/tunnels"),
        std::string("/admin/domains"), std::string("/admin/audit"),
        std::string("/admin/usage/quarantine")}) {
    recorder w = get(path);
    EXPECT_EQ(w.status, 200) << path << w.body;
    // The closing tag shows that the page was written to its end, which the status alone would not
    // prove.
    EXPECT_THAT(w.body, HasSubstr("</html>")) << path;
  }
  recorder o = get("/admin");
  EXPECT_THAT(o.body, HasSubstr("No traffic yet this month"));
  EXPECT_THAT(o.body, HasSubstr("No admin activity yet"));
  recorder nf = get("/admin/users/" + std::to_string(admin_.ID) + "/");
  // A trailing slash makes a different path, which must not reach the user page.
  EXPECT_EQ(nf.status, 404);
}

TEST_F(PagesTest, AccountActionsReadTheirFieldsAsTheyShould) {
  int64_t id = makeUser("target@example.com");
  std::string u = "/admin/users/" + std::to_string(id);
  // Takes the messages stored for the session that post uses and returns the newest as its kind, a
  // colon and its text.
  auto last = [&] {
    auto f = h_->flashes->pop("s:sess-1");
    return f.empty() ? std::string() : f.back().Kind + ": " + f.back().Message;
  };
  // The rows run in order on one account and build on each other: rights are granted and then
  // revoked, and the account is suspended and then activated. A plus sign in a form body stands
  // for a space, so "+Suspended+" tests that the status is trimmed and its case ignored.
  struct {
    std::string path, body, want;
  } cases[] = {
      {"/plan", "plan_id=0", "error: Choose a plan."},
      {"/plan", "plan_id=-3", "error: Choose a plan."},
      {"/plan", "plan_id=abc", "error: Choose a plan."},
      {"/plan", "plan_id=987654", "error: Plan not found."},
      {"/admin", "admin=2", "error: Invalid request: choose whether to grant or revoke administrator rights."},
      {"/admin", "admin=TRUE", "success: Administrator rights granted. The user can now open this admin panel."},
      {"/admin", "admin=off", "success: Administrator rights revoked."},
      {"/status", "status=+Suspended+", "success: Account suspended. Its agents were disconnected and it was signed out of the dashboard."},
      {"/status", "status=active", "success: Account activated. The user can log in and start tunnels again."},
      {"/external", "action=link&external_id=+", "error: Enter the Quorvane Cloud customer ID to link this account to."},
      {"/external", "action=maybe", "error: Invalid request: choose whether to link or unlink the account."},
      {"/external", "action=unlink", "success: Account unlinked from Quorvane Cloud. The platform can no longer manage it; its next provisioning call for this customer is refused until the account is linked again."},
      {"/tokens/999/revoke", "", "error: Authtoken not found."},
      {"/ports/999/release", "", "error: TCP address not found. It may already have been released."},
  };
  for (const auto& c : cases) {
    recorder w = post(u + c.path, c.body);
    // A refused action also answers with a redirect to the user's page; only the flash tells
    // failure from success.
    EXPECT_EQ(w.status, 303) << c.path << " " << c.body;
    EXPECT_EQ(w.h.Get("Location"), u) << c.path;
    EXPECT_EQ(last(), c.want) << c.path << " " << c.body;
  }
  // The last status row activated the account again, so the earlier suspension must not remain.
  EXPECT_EQ(must(st().GetUser(ctx_, id)).Status, "active");
  // The administrator's own account.
  std::string me = "/admin/users/" + std::to_string(admin_.ID);
  post(me + "/password", "");
  // These three actions work on other accounts but are refused on the administrator's own.
  EXPECT_EQ(last(), "error: You cannot reset your own password here. Change your own password "
                    "under Account in the dashboard.");
  post(me + "/status", "status=suspended");
  EXPECT_EQ(last(), "error: You cannot suspend your own account.");
  post(me + "/admin", "admin=0");
  EXPECT_EQ(last(), "error: You cannot remove your own administrator rights.");
  // An ID that is not a number names no page to return to, so the answer is 404 and not a
  // redirect.
  recorder bad_id = post("/admin/users/x/status", "status=active");
  EXPECT_EQ(bad_id.status, 404);
}

// Works through one plan's edit form in order: stale revisions, a field error, a valid save, then
// a save without the default box. The later steps rely on what the earlier ones left in the store.
TEST_F(PagesTest, PlanEditKeepsSlugAndDefaultAndRefusesStaleForms) {
  auto plans = must(st().ListPlans(ctx_));
  store::Plan def, other;
  // The conditional picks which variable receives the plan. If several plans are not the default,
  // the last one wins; the two asserts below make sure that both kinds were found.
  for (const auto& p : plans) (p.IsDefault ? def : other) = p;
  ASSERT_NE(def.ID, 0);
  ASSERT_NE(other.ID, 0);
  std::string edit = "/admin/plans/" + std::to_string(other.ID) + "/edit";
  // A stale or empty revision: the 409 form with the current values, even
  // when the posted fields have errors; nothing is written.
  for (std::string rev : {"", "0123456789abcdef0123456789abcdef"}) {
    recorder w = post(edit, planForm(other, rev, "&price=oops"));
    EXPECT_EQ(w.status, 409) << rev;
    EXPECT_THAT(w.body, HasSubstr("This plan was changed elsewhere"));
    // The price shown must be the stored one and not the posted "oops".
    EXPECT_THAT(w.body, HasSubstr("value=\"" + formatPrice(other.PriceCents) + "\""));
  }
  // Comparing the whole plan proves that neither refused post changed a field.
  EXPECT_EQ(must(st().GetPlan(ctx_, other.ID)), other);
  // A field error with a fresh revision: 400, the posted text shown again.
  std::string rev = planRevision(other);
  // Only the name is wrong here. The revision matches the stored plan, so the request gets past
  // the stale check and reaches the field checks.
  store::Plan wrong = other;
  wrong.Name = "";
  recorder e400 = post(edit, planForm(wrong, rev));
  EXPECT_EQ(e400.status, 400);
  EXPECT_THAT(e400.body, HasSubstr("Please correct the highlighted fields."));
  EXPECT_THAT(e400.body, HasSubstr("Enter a name, e.g. Pro."));
  // A changed slug is ignored without an error; ticking the default box
  // moves the default here.
  store::Plan renamed = other;
  renamed.Slug = "brand-new-slug";
  renamed.Name = other.Name + " 2";
  // The revision from before the failed post still holds, because that post saved nothing.
  recorder ok = post(edit, planForm(renamed, rev, "&is_default=on"));
  EXPECT_EQ(ok.status, 303) << ok.body;
  store::Plan saved = must(st().GetPlan(ctx_, other.ID));
  EXPECT_EQ(saved.Slug, other.Slug);
  EXPECT_EQ(saved.Name, other.Name + " 2");
  EXPECT_TRUE(saved.IsDefault);
  // Only one plan can be the default, so the old one has to lose the mark in the same save.
  EXPECT_FALSE(must(st().GetPlan(ctx_, def.ID)).IsDefault);
  // The default plan stays the default when its form says otherwise.
  std::string edit2 = "/admin/plans/" + std::to_string(saved.ID) + "/edit";
  // The revision is computed again from the saved plan, as the save above made the earlier one
  // stale and it would be answered with 409.
  recorder keep = post(edit2, planForm(saved, planRevision(saved)));  // no is_default
  EXPECT_EQ(keep.status, 303) << keep.body;
  EXPECT_TRUE(must(st().GetPlan(ctx_, saved.ID)).IsDefault);
}

}  // namespace
}  // namespace qv::admin
