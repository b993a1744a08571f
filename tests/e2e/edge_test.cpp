// The public edge end to end: curl with a tunnel's host reaches a local
// server behind the test agent through the harness's registry, with the
// forwarding headers rewritten and the acknowledgement cookie kept away from
// the local service both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/config/config.h"
#include "internal/server/edge/edge.h"
#include "internal/server/types/domains.h"
#include "tests/e2e/harness.h"
#include "tools/testagent/agent.h"
#include "tools/testagent/run_on_test.h"

namespace qv::e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testagent::testing::RunOn;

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

// A new user's agent on the harness with an HTTP tunnel to the local port;
// null (and a test failure) when any step fails.
std::shared_ptr<testagent::Agent> WebAgent(Runtime& rt, Harness& h, const std::string& email,
                                           int local_port, std::string* host) {
  auto token = h.AddUser(email);
  if (!token.ok()) {
    ADD_FAILURE() << token.error();
    return nullptr;
  }
  testagent::Options ao;
  ao.url = h.AgentURL(false);
  ao.token = *token;
  auto c = RunOn(rt, testagent::Agent::Connect(Context(), ao));
  if (!c.ok()) {
    ADD_FAILURE() << c.error();
    return nullptr;
  }
  auto ar = RunOn(rt, (*c)->Authenticate(Context()));
  if (!ar.ok() || !ar->OK) {
    ADD_FAILURE() << "auth failed";
    return nullptr;
  }
  proto::TunnelReq req;
  req.Proto = "http";
  req.Name = "web";
  req.LocalAddr = "127.0.0.1:" + std::to_string(local_port);
  auto tr = RunOn(rt, (*c)->RequestTunnel(Context(), req));
  if (!tr.ok() || tr->TunnelID.empty()) {
    ADD_FAILURE() << "no tunnel";
    return nullptr;
  }
  *host = tr->Hostname;
  return *c;
}

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/qv-edge-e2e-XXXXXX";
    dir = ::mkdtemp(tmpl);
    HarnessOptions o;
    o.data_dir = dir;
    auto started = Harness::Start(o);
    if (!started.ok()) {
      ADD_FAILURE() << started.error();
      return;
    }
    h = std::move(*started);
    agent = WebAgent(rt, *h, "visitor-test@example.com", local.port(), &host);
    if (!agent) return;
    edge::Options eo;
    eo.Cfg = std::make_shared<config::Config>(h->config());
    eo.Reg = h->registry();
    eo.Logger = log::Logger::Discard();
    e = edge::New(std::move(eo));
    front = std::make_unique<http::testing::TestServer>(e->Handler(false));
  }
  ~Fixture() {
    front.reset();
    if (agent) agent->Close();
    if (h) (void)h->Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Curl(const std::string& args) {
    return http::testing::Shell("curl -s -i --max-time 20 -H 'Host: " + host + "' " + args + " '" +
                                front->url("/p?q=1") + "'");
  }

  std::string dir;
  http::testing::TestServer local{HeaderDump()};
  Runtime rt{2};
  std::unique_ptr<Harness> h;
  std::shared_ptr<testagent::Agent> agent;
  std::string host;
  std::shared_ptr<edge::Edge> e;
  std::unique_ptr<http::testing::TestServer> front;
};

TEST(EdgeE2ETest, RequestsReachTheLocalServerWithForwardingHeaders) {
  Fixture f;
  ASSERT_TRUE(f.front);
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
      "-H 'Host: " +
      f.host + "' '" + f.front->url("/upload") + "'");
  EXPECT_THAT(up, HasSubstr("body=200000"));

  auto connect_reply = http::testing::Exchange(
      f.front->port(), "CONNECT " + f.host + ":443 HTTP/1.1\r\nHost: " + f.host + "\r\n\r\n");
  std::string connect = connect_reply.data;
  EXPECT_EQ(http::testing::StatusOf(connect), 405) << connect;
  EXPECT_THAT(connect, HasSubstr("X-Quorvane-Error: QV-405"));
  EXPECT_THAT(connect, HasSubstr("Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"));
}

TEST(EdgeE2ETest, AcknowledgementFormSetsTheCookieAndRedirects) {
  Fixture f;
  ASSERT_TRUE(f.front);
  std::string out = http::testing::Shell(
      "curl -s -i --max-time 20 -X POST -H 'Host: " + f.host + "' --data 'next=/docs?x=1' '" +
      f.front->url("/__quorvane/continue") + "'");
  EXPECT_EQ(http::testing::StatusOf(out), 303) << out;
  EXPECT_THAT(out, HasSubstr("Location: /docs?x=1"));
  EXPECT_THAT(out, HasSubstr("Set-Cookie: qv_warn_ack="));
  EXPECT_THAT(out, HasSubstr("SameSite=Lax"));
  std::string cross = http::testing::Shell(
      "curl -s -i --max-time 20 -X POST -H 'Host: " + f.host +
      "' -H 'Origin: https://evil.example' --data 'next=//evil' '" +
      f.front->url("/__quorvane/continue") + "'");
  EXPECT_EQ(http::testing::StatusOf(cross), 303);
  EXPECT_THAT(cross, HasSubstr("Location: /\r\n"));
  EXPECT_THAT(cross, Not(HasSubstr("Set-Cookie")));
}

// Two edges during a domain move: A (127.0.0.1) still lists the domain with
// a forward to B (127.0.0.3), which serves its tunnels and forwards back to
// A; visitors come from 127.0.0.2.
struct MoveFixture {
  MoveFixture() {
    char tmpl_a[] = "/tmp/qv-move-a-XXXXXX";
    char tmpl_b[] = "/tmp/qv-move-b-XXXXXX";
    dir_a = ::mkdtemp(tmpl_a);
    dir_b = ::mkdtemp(tmpl_b);
    auto base = types::NewDomains({types::TunnelDomain{"", "e2e.localhost", "", "", "", true}});
    doms_a = std::make_shared<types::DynamicDomains>(base);
    doms_b = std::make_shared<types::DynamicDomains>(base);
    HarnessOptions ob;
    ob.data_dir = dir_b;
    ob.listen = "127.0.0.3:0";
    ob.tls_listen = "127.0.0.3:0";
    ob.domains = doms_b;
    ob.edge_options = [](edge::Options& eo) { eo.DashboardURL = "http://peer-b.example/"; };
    auto hb = Harness::Start(ob);
    if (!hb.ok()) {
      ADD_FAILURE() << hb.error();
      return;
    }
    b = std::move(*hb);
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
    agent = WebAgent(rt, *b, "mover@example.com", local.port(), &host);
  }
  ~MoveFixture() {
    if (agent) agent->Close();
    if (a) (void)a->Shutdown();
    if (b) (void)b->Shutdown();
    std::error_code ec;
    fs::remove_all(dir_a, ec);
    fs::remove_all(dir_b, ec);
  }
  // curl from the visitor's address to one edge's plain listener.
  std::string Visit(const Harness& edge, const std::string& h, const std::string& args = "") {
    return http::testing::Shell("curl -s -i --max-time 20 --interface 127.0.0.2 -H 'Host: " + h +
                                "' " + args + " 'http://" + edge.EdgeAddr(false) + "/p?q=1'");
  }

  std::string dir_a, dir_b;
  std::shared_ptr<types::DynamicDomains> doms_a, doms_b;
  std::shared_ptr<std::optional<std::string>> pin = std::make_shared<std::optional<std::string>>();
  http::testing::TestServer local{HeaderDump()};
  Runtime rt{2};
  std::unique_ptr<Harness> a, b;
  std::shared_ptr<testagent::Agent> agent;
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
