// What a move does to the control server's own edge: a real tunnel registry
// on loopback attached to the hub, agents speaking the protocol. The notice
// to clients too old to follow a domain, once per user; the closing of the
// tunnels of a domain that moved away, and of no others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/tunnel/testutil_test.h"

namespace qv::cluster {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace tt = tunnel::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A coroutine of its own, not a lambda's: its arguments live in its frame.
asio::awaitable<Result<tunnel::Admission>> AdmitByEmail(std::shared_ptr<store::Store> st,
                                                        tunnel::AgentAuth a) {
  auto admit = [st, a]() -> Result<tunnel::Admission> {
    std::string t = a.Token.substr(4);
    auto bar = t.find('|');
    auto u = st->GetUserByEmail(Context(), t.substr(0, bar));
    if (!u.ok()) return u.error();
    tunnel::Admission adm;
    adm.User = *u;
    adm.Domain = t.substr(bar + 1);
    return adm;
  };
  // The look-up reads the store, so it is handed to Blocking instead of running in the coroutine's
  // own turn; the lambda carries its own copies of the store pointer and the credential.
  co_return co_await Blocking(std::move(admit));
}

// Call order for a test: Start, then UserOnPlan, then Agent for a session of that user, since
// admission looks the user up by email. Changes to cfg_ must come before Start, which copies it
// into the registry's options.
class LocalEdgeMovesTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    cfg_.TCP.BindAddr = "127.0.0.1";
    cfg_.TCP.PortRange = "46100-46199";
    store::Plan p;
    p.Slug = "moves";
    p.Name = "Moves";
    // The closing test opens one HTTP and one TCP tunnel per user, which fits within these limits;
    // a test that opens more has to raise them.
    p.MaxTunnels = 4;
    p.MaxTCPTunnels = 2;
    ASSERT_FALSE(st_->CreatePlan(ctx_, p));
    plan_ = p.ID;
  }
  void TearDown() override {
    // A test that never created the registry has nothing of its own to stop. Otherwise the agents
    // go first, then the registry, then the HTTP server in front of it, and the hub last, in the
    // base class.
    if (reg_) {
      for (auto& a : agents_) a.Close();
      EXPECT_FALSE(reg_->ShutdownBlocking(WithTimeout(Context(), 20s).first));
      (void)srv_->Close();
      // Bounded, so that a serve loop that does not end cannot hang the test run.
      served_.wait_for(10s);
    }
    HubTest::TearDown();
  }

  // The hub with srv_main's registry over the two tunnel domains; a token
  // "tok:<email>|<domain>" admits that user with a credential naming the
  // domain.
  void Start() {
    StartHub();
    tunnel::Options o;
    o.Cfg = std::make_shared<const config::Config>(cfg_);
    o.Store = st_;
    o.Logger = log::Logger(logs_, {log::Level::kDebug});
    o.Authority = tunnel::NewStoreAuthority(st_, kControlServerID, log::Logger::Discard());
    o.Domains = std::make_shared<types::DynamicDomains>(
        types::NewDomains({types::TunnelDomain{"tdom_m", "m.example.net", "", "", "", true},
                           types::TunnelDomain{"tdom_o", "o.example.net", "", "", "", false}}));
    std::shared_ptr<store::Store> st = st_;
    o.AdmitAgent = [st](Context, tunnel::AgentAuth a) { return AdmitByEmail(st, std::move(a)); };
    reg_ = tunnel::NewRegistry(std::move(o));
    // Port 0 lets the system pick a free port, so the agents' URL can be built only after
    // listening, from the address actually bound.
    auto ln = http::Listen(hubtest::TestRuntime()->executor(), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error();
    agentURL_ = "ws://" + (*ln)->Addr() + "/_quorvane/tunnel";
    srv_ = std::make_unique<http::Server>(hubtest::TestRuntime()->executor(), reg_);
    served_ =
        asio::co_spawn(hubtest::TestRuntime()->executor(), srv_->Serve(*ln), asio::use_future);
    // notifyLegacyClients and closeLocalTunnelsOn are given just the hub; attaching the registry
    // is what lets them reach the sessions and tunnels made here.
    hub_->AttachRegistry(reg_);
  }
  int64_t UserOnPlan(const std::string& email) {
    store::User u;
    u.Email = email;
    u.PlanID = plan_;
    EXPECT_FALSE(st_->CreateUser(ctx_, u));
    return u.ID;
  }
  // An authenticated agent of the user with the client version; its index.
  size_t Agent(const std::string& email, const std::string& domain, const std::string& version) {
    std::string url = agentURL_;
    std::string token = "tok:" + email + "|" + domain;
    auto a =
        tt::RunCo(*hubtest::TestRuntime(), [url, token, version]() -> asio::awaitable<tt::Agent> {
          auto a = co_await tt::DialAgent(url);
          EXPECT_TRUE(a.ok()) << a.error();
          if (!a.ok()) co_return tt::Agent{};
          EXPECT_FALSE(co_await tt::Send(*a, proto::MsgAuth, tt::AuthMsg(token, version)));
          // Waiting for the answer matters twice: the session is authenticated before the index is
          // returned, and the reply is off the stream, so UpToMarker does not list it.
          auto m = co_await tt::ReadMsg(*a);
          EXPECT_TRUE(m.ok()) << m.error();
          if (m.ok()) {
            auto r = tt::DecodeAs<proto::AuthResp>(*m);
            EXPECT_TRUE(r.OK) << r.Error;
          }
          co_return *a;
        });
    agents_.push_back(a);
    // An index rather than a reference, because a later push_back may reallocate the vector.
    return agents_.size() - 1;
  }
  proto::TunnelResp Open(size_t agent, const std::string& proto_name) {
    // The reference holds for the whole exchange: RunCo hands back the coroutine's result, and no
    // agent is added meanwhile.
    const tt::Agent& a = agents_[agent];
    proto::TunnelReq req;
    req.Proto = proto_name;
    req.LocalAddr = "127.0.0.1:9";
    return tt::RunCo(*hubtest::TestRuntime(), [&a, req]() -> asio::awaitable<proto::TunnelResp> {
      EXPECT_FALSE(co_await tt::Send(a, proto::MsgTunnelReq, req));
      auto m = co_await tt::ReadType(a, std::string(proto::MsgTunnelResp));
      EXPECT_TRUE(m.ok()) << m.error();
      co_return m.ok() ? tt::DecodeAs<proto::TunnelResp>(*m) : proto::TunnelResp{};
    });
  }
  // The agent's control messages up to a notice with code "marker" (which
  // the test sends after the event it watches): type and notice code or
  // closing reason of each.
  std::vector<std::pair<std::string, std::string>> UpToMarker(size_t agent) {
    // Reading to a marker proves that something did not arrive without waiting for a timeout. It
    // relies on the marker being sent after the watched event and delivered behind whatever that
    // event sent.
    const tt::Agent& a = agents_[agent];
    return tt::RunCo(*hubtest::TestRuntime(),
                     [&a]() -> asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
                       std::vector<std::pair<std::string, std::string>> out;
                       for (;;) {
                         auto m = co_await tt::ReadMsg(a);
                         EXPECT_TRUE(m.ok()) << m.error();
                         if (!m.ok()) co_return out;
                         std::string detail;
                         if (m->Type == proto::MsgNotice) {
                           detail = tt::DecodeAs<proto::Notice>(*m).Code;
                           if (detail == "marker") co_return out;
                         } else if (m->Type == proto::MsgTunnelClosed) {
                           detail = tt::DecodeAs<proto::TunnelClosed>(*m).Reason;
                         }
                         // Messages of other types are kept too, with an empty detail, so an
                         // unexpected one makes the exact comparisons in the tests fail.
                         out.emplace_back(m->Type, detail);
                       }
                     });
  }
  void Marker(int64_t uid) { reg_->NotifyUser(uid, proto::Notice{"info", "marker", "end"}); }

  int64_t plan_ = 0;
  std::shared_ptr<tunnel::Registry> reg_;
  std::unique_ptr<http::Server> srv_;
  std::future<Error> served_;
  std::string agentURL_;
  std::vector<tt::Agent> agents_;
};

TEST_F(LocalEdgeMovesTest, ClientsTooOldToFollowAMoveAreToldOncePerUser) {
  Start();
  struct Case {
    std::string version;
    bool told;
  };
  // The limit is 0.1.0-dev itself, which still passes. 0.1.0-alpha is told because "alpha" sorts
  // before "dev", while plain 0.1.0 ranks above its own pre-releases. A leading v is accepted, so
  // v0.0.1 is a valid but old version; the empty text and "not-a-version" are told because they do
  // not parse.
  const std::vector<Case> cases = {
      {"0.1.0", false}, {"0.1.0-dev", false}, {"1.4.2", false}, {"0.1.0-alpha", true},
      {"0.0.9", true},  {"", true},           {"v0.0.1", true}, {"not-a-version", true},
  };
  std::vector<std::pair<int64_t, size_t>> agents;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A user per case, because notices go to a user and not to a session: with a shared user, an
    // old client's notice would also reach the sessions expected to get none.
    std::string email = "c" + std::to_string(i) + "@example.com";
    int64_t uid = UserOnPlan(email);
    agents.emplace_back(uid, Agent(email, "m.example.net", cases[i].version));
  }
  // One user, two old sessions: one notice each, not two.
  int64_t twice = UserOnPlan("twice@example.com");
  size_t t1 = Agent("twice@example.com", "m.example.net", "0.0.9");
  size_t t2 = Agent("twice@example.com", "o.example.net", "0.0.8");

  notifyLegacyClients(*hub_);
  for (const auto& [uid, _] : agents) Marker(uid);
  // One marker serves both sessions, as NotifyUser reaches all sessions of the user. For the same
  // reason a notice per old session would show up as two on each of t1 and t2.
  Marker(twice);
  const std::pair<std::string, std::string> told{"notice", "update_required"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("client version \"" + cases[i].version + "\"");
    auto got = UpToMarker(agents[i].second);
    if (cases[i].told) {
      EXPECT_THAT(got, ::testing::ElementsAre(told));
    } else {
      EXPECT_THAT(got, ::testing::IsEmpty());
    }
  }
  EXPECT_THAT(UpToMarker(t1), ::testing::ElementsAre(told));
  EXPECT_THAT(UpToMarker(t2), ::testing::ElementsAre(told));
}

TEST_F(LocalEdgeMovesTest, TheNoticeNamesTheDownloadsPage) {
  Start();
  UserOnPlan("old@example.com");
  size_t a = Agent("old@example.com", "m.example.net", "0.0.9");
  notifyLegacyClients(*hub_);
  std::string message =
      tt::RunCo(*hubtest::TestRuntime(), [this, a]() -> asio::awaitable<std::string> {
        auto m = co_await tt::ReadType(agents_[a], std::string(proto::MsgNotice));
        EXPECT_TRUE(m.ok()) << m.error();
        co_return m.ok() ? tt::DecodeAs<proto::Notice>(*m).Message : "";
      });
  EXPECT_EQ(message, "Please update quorvane: download it from " + cfg_.DashboardURL("/downloads"));
  // The line above takes its expected address from the configuration; this one pins the host and
  // path literally, so a wrong configured address cannot satisfy both.
  EXPECT_THAT(message, ::testing::EndsWith("://dashboard.localhost/downloads"));
}

TEST_F(LocalEdgeMovesTest, TheTunnelsOfTheMovedDomainAreClosedAndNoOthers) {
  Start();
  int64_t mover = UserOnPlan("mover@example.com");
  int64_t stayer = UserOnPlan("stayer@example.com");
  size_t m = Agent("mover@example.com", "m.example.net", "0.2.1");
  size_t o = Agent("stayer@example.com", "o.example.net", "0.2.1");
  proto::TunnelResp m_http = Open(m, "http"), m_tcp = Open(m, "tcp");
  proto::TunnelResp o_http = Open(o, "http"), o_tcp = Open(o, "tcp");
  // Checks first that each credential's domain decided where its tunnels went; otherwise the
  // closing below would prove nothing about telling domains apart.
  ASSERT_THAT(m_http.Hostname, ::testing::EndsWith(".m.example.net"));
  ASSERT_THAT(m_tcp.PublicURL, ::testing::StartsWith("tcp://tcp.m.example.net:"));
  ASSERT_THAT(o_http.Hostname, ::testing::EndsWith(".o.example.net"));
  ASSERT_THAT(o_tcp.PublicURL, ::testing::StartsWith("tcp://tcp.o.example.net:"));

  // Built by hand and not stored: the ID and name match the "tdom_m" entry given to the registry
  // in Start.
  store::TunnelDomain row;
  row.ID = "tdom_m";
  row.Domain = "m.example.net";
  row.Origin = "api";
  closeLocalTunnelsOn(*hub_, row);
  Marker(mover);
  // The stayer needs a marker as well, or reading its stream for the absence of a closing would
  // not end.
  Marker(stayer);
  const std::pair<std::string, std::string> closed{
      "tunnel_closed", "This tunnel domain moved to another Quorvane server; reconnecting"};
  // One closing for the HTTP tunnel and one for the TCP tunnel; both carry the same reason, so
  // their order does not matter.
  EXPECT_THAT(UpToMarker(m), ::testing::ElementsAre(closed, closed));
  EXPECT_THAT(UpToMarker(o), ::testing::IsEmpty());
  std::set<std::string> live;
  for (const auto& t : reg_->ListTunnels()) live.insert(t.ID);
  EXPECT_EQ(live, (std::set<std::string>{o_http.TunnelID, o_tcp.TunnelID}));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: closed srv_main's tunnels of a domain that moved"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("tunnels=2"));

  // Nothing left of the domain: nothing closed, nothing logged again.
  closeLocalTunnelsOn(*hub_, row);
  EXPECT_EQ(reg_->ListTunnels().size(), 2u);
  std::string log_text = logs_->Contents();
  size_t lines = 0;
  // Counts the occurrences of the phrase, resuming one character past the last hit. The first call
  // logged it once, so a total of 1 shows that the second call added no line.
  for (size_t at = log_text.find("of a domain that moved"); at != std::string::npos;
       at = log_text.find("of a domain that moved", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace qv::cluster
