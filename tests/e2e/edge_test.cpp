// The public edge end to end: curl with a tunnel's host reaches a local
// server behind the test agent through the harness's registry, with the
// forwarding headers rewritten and the acknowledgement cookie kept away from
// the local service both ways.
#include "internal/server/edge/edge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/server/config/config.h"
#include "internal/server/types/domains.h"
#include "tests/e2e/tunnel_fixture_test.h"

namespace qv::e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers with the request's header fields, one per line, and the body size;
// sets the acknowledgement cookie and an ordinary one.
http::HandlerPtr HeaderDump() {
  return http::Func([](Context, http::Request& req,
                       http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string out = "host=" + req.host + "\n";
    for (const auto& [k, v] : req.header.fields()) out += k + ": " + v + "\n";
    auto body = co_await http::ReadAll(*req.body, 1 << 24);
    out += "body=" + std::to_string(body.ok() ? body->size() : 0) + "\n";
    w.Header().Add("Set-Cookie", "__Host-QV_WARN_ACK=forged; Path=/");
    w.Header().Add("Set-Cookie", "qv_warn_ack_x=kept");
    co_await w.AsyncWrite(out);
  });
}

// An HTTP tunnel of the agent to the local server, asking visitors for one
// of the "user:password" pairs when given; its host.
std::string WebTunnel(testing::TunnelFixture& f, const std::shared_ptr<testagent::Agent>& a,
                      int local_port, std::vector<std::string> basic_auth = {}) {
  if (!a) return "";
  auto t = f.Tunnel(a, "127.0.0.1:" + std::to_string(local_port), 0, "http", std::move(basic_auth));
  EXPECT_TRUE(t.ErrorCode.empty()) << t.Error;
  return t.Hostname;
}

// A browser's user agent and "Accept", as the interstitial's test reads them.
const std::string kBrowser =
    "-A 'Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0' "
    "-H 'Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8'";

// The harness with a user whose plan shows the interstitial, the user's
// agent and an HTTP tunnel to the header dump. curl visits the harness's
// plain listener by the tunnel's name.
struct Fixture : testing::TunnelFixture {
  Fixture() {
    if (!h) return;
    agent = Agent(UserWith("visitor-test@example.com",
                           [](store::Plan& p) { p.ShowInterstitial = true; }));
    host = WebTunnel(*this, agent, local.port());
  }
  std::string Port() const { return std::to_string(h->EdgePort(false)); }
  std::string URL(const std::string& name, const std::string& path) const {
    return "'http://" + name + ":" + Port() + path + "'";
  }
  // curl -i with the name resolved to the harness; the fixture's tunnel
  // unless another name is given.
  std::string Curl(const std::string& args, const std::string& path = "/p?q=1",
                   std::string name = "") const {
    if (name.empty()) name = host;
    return http::testing::Shell("curl -s -i --max-time 20 --resolve '" + name + ":" + Port() +
                                ":127.0.0.1' " + args + " " + URL(name, path));
  }
  // The value of the acknowledgement cookie in a curl cookie jar.
  static std::string AckInJar(const std::string& jar) {
    std::ifstream in(jar);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\tqv_warn_ack\t") != std::string::npos) return line.substr(line.rfind('\t') + 1);
    }
    return "";
  }

  http::testing::TestServer local{HeaderDump()};
  std::shared_ptr<testagent::Agent> agent;
  std::string host;
};

TEST(EdgeE2ETest, RequestsReachTheLocalServerWithForwardingHeaders) {
  Fixture f;
  ASSERT_FALSE(f.host.empty());
  std::string out = f.Curl(
      "-H 'X-Forwarded-For: 6.6.6.6' -H 'Forwarded: for=6.6.6.6' -H 'X-Forwarded-Host: evil' "
      "-H 'Cookie: a=1; qv_warn_ack=zzz; b=2' -H 'quorvane-skip-browser-warning: 1'");
  EXPECT_EQ(http::testing::StatusOf(out), 200) << out;
  EXPECT_THAT(out, HasSubstr("host=" + f.host));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-For: 127.0.0.1\n"));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-Host: " + f.host));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-Proto: http\n"));
  EXPECT_THAT(out, HasSubstr("Cookie: a=1; b=2\n"));
  for (const char* gone : {"6.6.6.6", "evil", "Forwarded: for", "zzz", "Skip-Browser"}) {
    EXPECT_THAT(out, Not(HasSubstr(gone))) << gone;
  }
  // The local service cannot set the acknowledgement cookie.
  EXPECT_THAT(out, Not(HasSubstr("forged")));
  EXPECT_THAT(out, HasSubstr("qv_warn_ack_x=kept"));

  std::string up = http::testing::Shell(
      "head -c 200000 /dev/zero | curl -s --max-time 20 -T - -H 'Transfer-Encoding: chunked' "
      "--resolve '" + f.host + ":" + f.Port() + ":127.0.0.1' " + f.URL(f.host, "/upload"));
  EXPECT_THAT(up, HasSubstr("body=200000"));

  auto connect_reply = http::testing::Exchange(
      f.h->EdgePort(false), "CONNECT " + f.host + ":443 HTTP/1.1\r\nHost: " + f.host + "\r\n\r\n");
  std::string connect = connect_reply.data;
  EXPECT_EQ(http::testing::StatusOf(connect), 405) << connect;
  EXPECT_THAT(connect, HasSubstr("X-Quorvane-Error: QV-405"));
  EXPECT_THAT(connect, HasSubstr("Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"));
}

// A Host header routes as its normal form does, whatever case, port and
// trailing dots it carries; a host that merely contains the tunnel's does not.
TEST(EdgeE2ETest, HostFormsRouteLikeTheNormalForm) {
  Fixture f;
  ASSERT_FALSE(f.host.empty());
  std::string upper = f.host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {f.host, 200},          {upper, 200},           {f.host + ":" + f.Port(), 200},
      {f.host + ".", 200},    {upper + ".:80", 200},  {f.host + "..", 200},
      {"x" + f.host, 404},    {f.host + ".x", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto reply = http::testing::Exchange(
        f.h->EdgePort(false),
        "GET /p HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http::testing::StatusOf(reply.data), c.status) << reply.data;
    if (c.status == 200) {
      EXPECT_THAT(reply.data, HasSubstr("host=" + c.host + "\n"));
    }
  }
}

TEST(EdgeE2ETest, AcknowledgementFormSetsTheCookieAndRedirects) {
  Fixture f;
  ASSERT_FALSE(f.host.empty());
  std::string out = f.Curl("-X POST --data 'next=/docs?x=1'", "/__quorvane/continue");
  EXPECT_EQ(http::testing::StatusOf(out), 303) << out;
  EXPECT_THAT(out, HasSubstr("Location: /docs?x=1"));
  EXPECT_THAT(out, HasSubstr("Set-Cookie: qv_warn_ack="));
  EXPECT_THAT(out, HasSubstr("SameSite=Lax"));
  std::string cross = f.Curl("-X POST -H 'Origin: https://evil.example' --data 'next=//evil'",
                             "/__quorvane/continue");
  EXPECT_EQ(http::testing::StatusOf(cross), 303);
  EXPECT_THAT(cross, HasSubstr("Location: /\r\n"));
  EXPECT_THAT(cross, Not(HasSubstr("Set-Cookie")));
}

TEST(EdgeE2ETest, AProtectedTunnelAsksForCredentialsBeforeTheInterstitial) {
  Fixture f;
  ASSERT_FALSE(f.host.empty());
  std::string locked = WebTunnel(f, f.agent, f.local.port(), {"alice:s3cret", "bob:hunt:er2"});
  ASSERT_FALSE(locked.empty());
  // A browser without credentials is asked for them, not shown the warning.
  std::string asked = f.Curl(kBrowser, "/p?q=1", locked);
  EXPECT_EQ(http::testing::StatusOf(asked), 401) << asked;
  EXPECT_THAT(qv::ToLower(asked), HasSubstr("\nwww-authenticate: basic realm=\"quorvane\"\r\n"));
  EXPECT_THAT(asked, HasSubstr("X-Quorvane-Error: QV-401"));
  EXPECT_THAT(asked, HasSubstr("This tunnel is protected with a username and password."));
  EXPECT_THAT(asked, Not(HasSubstr("X-Quorvane-Interstitial")));
  EXPECT_THAT(asked, Not(HasSubstr("X-Forwarded-For:")));

  struct Case {
    const char* name;
    std::string args;
    int status;
  } cases[] = {
      {"no credentials", "", 401},
      {"wrong password", "-u alice:wrong", 401},
      {"another pair's password", "-u alice:hunt:er2", 401},
      {"unknown user", "-u carol:s3cret", 401},
      {"not basic", "-H 'Authorization: Bearer s3cret'", 401},
      {"not base64", "-H 'Authorization: Basic %%%'", 401},
      {"first pair", "-u alice:s3cret", 200},
      {"second pair, colon in the password", "-u bob:hunt:er2", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = f.Curl(c.args + " -H 'quorvane-skip-browser-warning: 1'", "/p?q=1", locked);
    EXPECT_EQ(http::testing::StatusOf(out), c.status) << out;
    if (c.status == 200) {
      EXPECT_THAT(out, HasSubstr("host=" + locked));
    } else {
      EXPECT_THAT(out, HasSubstr("Basic realm=\"quorvane\""));
      EXPECT_THAT(out, Not(HasSubstr("X-Forwarded-For:")));
    }
  }
  // With the right credentials a browser then meets the interstitial; the
  // agent's other tunnel asks for none.
  EXPECT_THAT(f.Curl(kBrowser + " -u alice:s3cret", "/p?q=1", locked),
              HasSubstr("X-Quorvane-Interstitial: 1"));
  EXPECT_EQ(http::testing::StatusOf(f.Curl("-H 'quorvane-skip-browser-warning: 1'")), 200);
}

TEST(EdgeE2ETest, TheInterstitialsFormWithACookieJarLetsLaterRequestsThrough) {
  Fixture f;
  ASSERT_FALSE(f.host.empty());
  std::string jar = f.dir + "/jar";
  std::string page = f.Curl(kBrowser + " -c " + jar + " -b " + jar, "/docs?x=1");
  EXPECT_EQ(http::testing::StatusOf(page), 200) << page;
  EXPECT_THAT(page, HasSubstr("X-Quorvane-Interstitial: 1"));
  EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"/__quorvane/continue\">"));
  EXPECT_THAT(page, HasSubstr("name=\"next\" value=\"/docs?x=1\""));
  EXPECT_THAT(page, Not(HasSubstr("X-Forwarded-For:")));  // the agent saw nothing
  // The other requests pass: not a browser, the skip header, HEAD, POST.
  for (const std::string& args :
       {std::string("-H 'Accept: text/html'"), kBrowser + " -H 'quorvane-skip-browser-warning;'",
        kBrowser + " -I", kBrowser + " --data x=1"}) {
    SCOPED_TRACE(args);
    std::string out = f.Curl(args, "/docs?x=1");
    EXPECT_EQ(http::testing::StatusOf(out), 200) << out;
    EXPECT_THAT(out, Not(HasSubstr("X-Quorvane-Interstitial")));
  }

  // The form as the browser posts it, same origin.
  std::string origin = "http://" + f.host + ":" + f.Port();
  std::string posted = f.Curl(kBrowser + " -c " + jar + " -b " + jar + " -H 'Origin: " + origin +
                                  "' --data-urlencode 'next=/docs?x=1'",
                              "/__quorvane/continue");
  EXPECT_EQ(http::testing::StatusOf(posted), 303) << posted;
  EXPECT_THAT(posted, HasSubstr("Location: /docs?x=1\r\n"));
  EXPECT_THAT(posted, HasSubstr("Set-Cookie: qv_warn_ack="));
  EXPECT_THAT(posted, Not(HasSubstr("X-Forwarded-For:")));  // never reaches the agent
  std::string ack = Fixture::AckInJar(jar);
  ASSERT_FALSE(ack.empty()) << "no acknowledgement in the jar";

  // Later GETs with the jar pass, and the cookie stays away from the agent.
  for (const char* path : {"/docs?x=1", "/other/page"}) {
    SCOPED_TRACE(path);
    std::string out = f.Curl(kBrowser + " -b " + jar, path);
    EXPECT_EQ(http::testing::StatusOf(out), 200) << out;
    EXPECT_THAT(out, Not(HasSubstr("X-Quorvane-Interstitial")));
    EXPECT_THAT(out, HasSubstr("X-Forwarded-For: 127.0.0.1\n"));
    EXPECT_THAT(out, Not(HasSubstr("\nCookie:")));
  }

  // A cross-site post is redirected the same way but sets nothing, so its
  // jar still meets the warning.
  std::string cross_jar = f.dir + "/cross-jar";
  for (const std::string& from :
       {std::string("-H 'Sec-Fetch-Site: cross-site'"), std::string("-H 'Sec-Fetch-Site: same-site'"),
        std::string("-H 'Origin: http://evil.example'")}) {
    SCOPED_TRACE(from);
    std::string cross = f.Curl(kBrowser + " -c " + cross_jar + " -b " + cross_jar + " " + from +
                                   " --data-urlencode 'next=/docs?x=1'",
                               "/__quorvane/continue");
    EXPECT_EQ(http::testing::StatusOf(cross), 303) << cross;
    EXPECT_THAT(cross, HasSubstr("Location: /docs?x=1\r\n"));
    EXPECT_THAT(cross, Not(HasSubstr("Set-Cookie")));
  }
  EXPECT_EQ(Fixture::AckInJar(cross_jar), "");
  EXPECT_THAT(f.Curl(kBrowser + " -b " + cross_jar, "/docs?x=1"),
              HasSubstr("X-Quorvane-Interstitial: 1"));

  // The acknowledgement is for its host only: another tunnel of the same
  // agent shows the warning to the same cookie.
  std::string other = WebTunnel(f, f.agent, f.local.port());
  ASSERT_FALSE(other.empty());
  std::string cookie = " -H 'Cookie: qv_warn_ack=" + ack + "'";
  std::string there = f.Curl(kBrowser + cookie, "/docs?x=1", other);
  EXPECT_EQ(http::testing::StatusOf(there), 200) << there;
  EXPECT_THAT(there, HasSubstr("X-Quorvane-Interstitial: 1"));
  EXPECT_THAT(f.Curl(kBrowser + cookie, "/docs?x=1"), Not(HasSubstr("X-Quorvane-Interstitial")));
}

// Two edges during a domain move: A (127.0.0.1) still lists the domain with
// a forward to B (127.0.0.3), which serves its tunnels and forwards back to
// A; visitors come from 127.0.0.2.
struct MoveFixture {
  MoveFixture() {
    char tmpl_a[] = "/tmp/qv-move-a-XXXXXX";
    dir_a = ::mkdtemp(tmpl_a);
    auto base = types::NewDomains({types::TunnelDomain{"", "e2e.localhost", "", "", "", true}});
    doms_a = std::make_shared<types::DynamicDomains>(base);
    doms_b = std::make_shared<types::DynamicDomains>(base);
    auto doms_b_slot = doms_b;
    serving = std::make_unique<testing::TunnelFixture>([doms_b_slot](HarnessOptions& ob) {
      ob.listen = "127.0.0.3:0";
      ob.tls_listen = "127.0.0.3:0";
      ob.domains = doms_b_slot;
      ob.edge_options = [](edge::Options& eo) { eo.DashboardURL = "http://peer-b.example/"; };
    });
    if (!serving->h) return;
    b = serving->h.get();
    HarnessOptions oa;
    oa.data_dir = dir_a;
    oa.domains = doms_a;
    auto pin_slot = pin;
    oa.edge_options = [pin_slot](edge::Options& eo) {
      eo.DashboardURL = "http://peer-a.example/";
      eo.PlainForward = false;
      eo.Pin = [pin_slot](std::string_view) { return *pin_slot; };
    };
    auto ha = Harness::Start(oa);
    if (!ha.ok()) {
      ADD_FAILURE() << ha.error();
      return;
    }
    a = std::move(*ha);
    doms_a->Set(types::WithForwards(base, {{"e2e.localhost", b->EdgeAddr(true)}}));
    doms_b->Set(types::WithForwards(base, {{"e2e.localhost", a->EdgeAddr(true)}}));
    *pin = b->LeafSHA256();
    host = WebTunnel(*serving, serving->Agent(serving->User("mover@example.com")), local.port());
  }
  ~MoveFixture() {
    if (a) (void)a->Shutdown();
    serving.reset();
    std::error_code ec;
    fs::remove_all(dir_a, ec);
  }
  // curl from the visitor's address to one edge's plain listener.
  std::string Visit(const Harness& edge, const std::string& h, const std::string& args = "") {
    return http::testing::Shell("curl -s -i --max-time 20 --interface 127.0.0.2 -H 'Host: " + h +
                                "' " + args + " 'http://" + edge.EdgeAddr(false) + "/p?q=1'");
  }

  std::string dir_a;
  std::shared_ptr<types::DynamicDomains> doms_a, doms_b;
  std::shared_ptr<std::optional<std::string>> pin = std::make_shared<std::optional<std::string>>();
  http::testing::TestServer local{HeaderDump()};
  // B: the harness that serves the tunnel, with the user's agent.
  std::unique_ptr<testing::TunnelFixture> serving;
  Harness* b = nullptr;
  std::unique_ptr<Harness> a;
  std::string host;
};

TEST(MoveForwardingE2ETest, AMovingDomainsRequestReachesThePeersTunnelWithTheVisitorsAddress) {
  MoveFixture f;
  ASSERT_TRUE(f.a && f.b && !f.host.empty());
  std::string out = f.Visit(*f.a, f.host, "-H 'X-Forwarded-For: 6.6.6.6'");
  EXPECT_EQ(http::testing::StatusOf(out), 200) << out;
  EXPECT_THAT(out, HasSubstr("host=" + f.host));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-For: 127.0.0.2\n"));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-Proto: http\n"));
  EXPECT_THAT(out, Not(HasSubstr("6.6.6.6")));
  EXPECT_THAT(out, Not(HasSubstr("X-Quorvane-Forwarded")));

  // The same headers straight to the peer from the visitor's address are
  // not trusted: the visitor's own address and scheme stay.
  std::string direct = f.Visit(*f.b, f.host,
                               "-H 'X-Quorvane-Forwarded: 1' -H 'X-Forwarded-For: 9.9.9.9' "
                               "-H 'X-Forwarded-Proto: https'");
  EXPECT_EQ(http::testing::StatusOf(direct), 200) << direct;
  EXPECT_THAT(direct, HasSubstr("X-Forwarded-For: 127.0.0.2\n"));
  EXPECT_THAT(direct, HasSubstr("X-Forwarded-Proto: http\n"));
  EXPECT_THAT(direct, Not(HasSubstr("9.9.9.9")));

  // A host without a tunnel anywhere is forwarded once: the peer answers
  // with its own page and sends nothing back.
  std::string nobody = f.Visit(*f.a, "nobody.e2e.localhost");
  EXPECT_EQ(http::testing::StatusOf(nobody), 404) << nobody;
  EXPECT_THAT(nobody, HasSubstr("X-Quorvane-Error: QV-OFFLINE"));
  EXPECT_THAT(nobody, HasSubstr("peer-b.example"));
  EXPECT_THAT(nobody, Not(HasSubstr("peer-a.example")));
}

TEST(MoveForwardingE2ETest, AWrongPinGivesTheMovingPageAndNoPinTheLocalOne) {
  MoveFixture f;
  ASSERT_TRUE(f.a && f.b && !f.host.empty());
  *f.pin = std::string(32, 'x');
  std::string wrong = f.Visit(*f.a, f.host);
  EXPECT_EQ(http::testing::StatusOf(wrong), 502) << wrong;
  EXPECT_THAT(wrong, HasSubstr("X-Quorvane-Error: QV-502"));
  EXPECT_THAT(wrong, HasSubstr("is moving to another Quorvane server"));
  EXPECT_THAT(wrong, Not(HasSubstr("X-Forwarded-For")));

  *f.pin = std::nullopt;
  std::string unpinned = f.Visit(*f.a, f.host);
  EXPECT_EQ(http::testing::StatusOf(unpinned), 404) << unpinned;
  EXPECT_THAT(unpinned, HasSubstr("X-Quorvane-Error: QV-OFFLINE"));
  EXPECT_THAT(unpinned, HasSubstr("peer-a.example"));
}

}  // namespace
}  // namespace qv::e2e
