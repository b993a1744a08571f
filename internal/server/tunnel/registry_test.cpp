#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <shared_mutex>
#include <tuple>
#include <thread>

#include "internal/server/tunnel/registry_internal.h"
#include "internal/server/tunnel/testutil_test.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Agent;
using testing::DecodeAs;
using testing::RunCo;

class AllocTest : public testing::RegistryTest {
 public:
  proto::TunnelReq Req(std::string proto_name = "http") {
    proto::TunnelReq r;
    r.ReqID = "r" + std::to_string(++n_);
    r.Name = "web";
    r.Proto = std::move(proto_name);
    r.LocalAddr = "127.0.0.1:3000";
    return r;
  }
  std::string billing() { return cfg_->DashboardURL("/dashboard/billing"); }
  std::string domainsURL() { return cfg_->DashboardURL("/dashboard/domains"); }
  int n_ = 0;
};

struct AllocCase {
  std::string name;
  std::function<void(proto::TunnelReq&)> edit;
  std::string code;     // empty: success
  std::string message;  // the refusal, or the host given out
};

TEST_F(AllocTest, TableOnTheStore) {
  int64_t paid = UserOnPlan("paid@example.com", 20, 5, 5);
  int64_t free_user = UserOnPlan("free@example.com", 20, 0, 0);
  int64_t other = UserOnPlan("other@example.com", 5, 5, 5);
  Reserve(paid, "myapp.tunnel.test", "subdomain", true);
  Reserve(paid, "lab.other.test", "subdomain", true);
  Reserve(paid, "far.gone.test", "subdomain", true);
  Reserve(other, "theirs.tunnel.test", "subdomain", true);
  Reserve(free_user, "kept.tunnel.test", "subdomain", true);
  Reserve(paid, "shop.example.org", "custom", true);
  Reserve(paid, "pending.example.org", "custom", false);
  Start();
  Agent a = Connect("tok:paid@example.com");
  Agent f = Connect("tok:free@example.com");

  std::vector<AllocCase> paid_cases = {
      {"own reserved label", [](auto& r) { r.Subdomain = "MyApp"; }, "", "myapp.tunnel.test"},
      {"own label on the second domain", [](auto& r) { r.Subdomain = "lab"; }, "",
       "lab.other.test"},
      {"label as full host", [](auto& r) { r.Subdomain = "myapp.tunnel.test"; }, "subdomain_taken",
       "Hostname myapp.tunnel.test is already used by another tunnel of this agent."},
      {"foreign reservation", [](auto& r) { r.Subdomain = "theirs"; }, "subdomain_not_reserved",
       "Subdomain theirs.tunnel.test is reserved by another account. Choose a different "
       "subdomain."},
      {"unreserved label, paid plan", [](auto& r) { r.Subdomain = "nobody"; },
       "subdomain_not_reserved",
       "Subdomain nobody.tunnel.test is not reserved by your account. Reserve it in the dashboard "
       "(Domains): " +
           domainsURL()},
      {"served elsewhere", [](auto& r) { r.Subdomain = "far"; }, "invalid_request",
       "far is reserved on gone.test, which is served by another Quorvane server. Update the "
       "quorvane CLI."},
      {"dotted subdomain off the set", [](auto& r) { r.Subdomain = "a.b"; }, "invalid_request",
       "Invalid subdomain \"a.b\": use a single label such as \"myapp\"."},
      {"verified custom domain", [](auto& r) { r.Hostname = "Shop.Example.org."; }, "",
       "shop.example.org"},
      {"unverified custom domain", [](auto& r) { r.Hostname = "pending.example.org"; },
       "domain_not_verified",
       "Custom domain pending.example.org is not verified yet. Add the DNS records shown in the "
       "dashboard (Domains) and click Verify: " +
           domainsURL()},
      {"unregistered custom domain", [](auto& r) { r.Hostname = "nope.example.org"; },
       "domain_not_verified",
       "Custom domain nope.example.org is not registered to your account. Add it in the "
       "dashboard (Domains) and complete DNS verification: " +
           domainsURL()},
      {"tunnel domain's own name", [](auto& r) { r.Hostname = "other.test"; }, "invalid_request",
       "other.test is a Quorvane service host and cannot be used by a tunnel."},
      {"base domain", [](auto& r) { r.Hostname = "TUNNEL.test"; }, "invalid_request",
       "tunnel.test is a Quorvane service host and cannot be used by a tunnel."},
      {"reserved label as host", [](auto& r) { r.Hostname = "tcp.tunnel.test"; }, "invalid_request",
       "Invalid subdomain: subdomain \"tcp\" is reserved"},
      {"both names",
       [](auto& r) {
         r.Subdomain = "x";
         r.Hostname = "y.example.org";
       },
       "invalid_request", "Use either a subdomain or a custom domain, not both."},
      {"bad proto", [](auto& r) { r.Proto = "udp"; }, "invalid_request",
       "Unsupported tunnel protocol \"udp\"; use \"http\" or \"tcp\"."},
      {"port out of range", [](auto& r) { r.RemotePort = 70000; }, "invalid_request",
       "remote_port must be between 1 and 65535."},
      {"port on http", [](auto& r) { r.RemotePort = 80; }, "invalid_request",
       "remote_port can only be used with tcp tunnels."},
      {"tcp with subdomain",
       [](auto& r) {
         r.Proto = "tcp";
         r.Subdomain = "x";
       },
       "invalid_request", "Subdomains and custom domains can only be used with http tunnels."},
      {"tcp on this server", [](auto& r) { r.Proto = "tcp"; }, "tcp_not_allowed",
       "TCP tunnels are not available on the Plan20 plan. Upgrade at " + billing()},
      {"eleven credentials", [](auto& r) { r.BasicAuth.assign(11, "u:p"); }, "invalid_request",
       "At most 10 basic auth credentials are allowed per tunnel."},
      {"empty password",
       [](auto& r) {
         r.BasicAuth = {"a:b", "user:"};
       },
       "invalid_request",
       "Basic auth credential #2 must look like user:password with a non-empty user and "
       "password."},
      {"too long credential", [](auto& r) { r.BasicAuth = {std::string(513, 'x')}; },
       "invalid_request", "Basic auth credential #1 is too long (max 512 bytes)."},
      {"req_id too long", [](auto& r) { r.ReqID = std::string(300, 'q'); }, "invalid_request",
       "req_id is too long (max 256 bytes)."},
      {"random name, proto in any case", [](auto& r) { r.Proto = " HTTP "; }, "", "*"},
  };
  for (auto& c : paid_cases) {
    SCOPED_TRACE(c.name);
    auto req = Req();
    c.edit(req);
    auto resp = Request(a, req);
    EXPECT_EQ(resp.ReqID, req.ReqID.size() > 256 ? req.ReqID.substr(0, 256) : req.ReqID);
    EXPECT_EQ(resp.ErrorCode, c.code);
    if (c.code.empty()) {
      EXPECT_EQ(resp.TunnelID.rfind("tn_", 0), 0u);
      if (c.message == "*") {
        EXPECT_NE(resp.Hostname.find(".tunnel.test"), std::string::npos);
      } else {
        EXPECT_EQ(resp.Hostname, c.message);
      }
      EXPECT_EQ(resp.PublicURL, "http://" + resp.Hostname);
      EXPECT_NE(reg_->LookupHTTP(resp.Hostname), nullptr);
    } else {
      EXPECT_EQ(resp.Error, c.message);
    }
  }

  std::vector<AllocCase> free_cases = {
      {"plan without reserved subdomains", [](auto& r) { r.Subdomain = "kept"; },
       "subdomain_not_reserved",
       "The Plan20 plan does not include reserved subdomains. Your reservation is kept and works "
       "again after an upgrade: " +
           billing()},
      {"unreserved label, free plan", [](auto& r) { r.Subdomain = "nobody"; },
       "subdomain_not_reserved",
       "Subdomain nobody.tunnel.test is not reserved by your account. Reserve it in the dashboard "
       "(Domains); reserved subdomains require a paid plan."},
      {"custom domain on a plan without them", [](auto& r) { r.Hostname = "x.example.org"; },
       "domain_not_allowed",
       "Custom domains are not available on the Plan20 plan. Upgrade at " + billing()},
  };
  for (auto& c : free_cases) {
    SCOPED_TRACE(c.name);
    auto req = Req();
    c.edit(req);
    auto resp = Request(f, req);
    EXPECT_EQ(resp.ErrorCode, c.code);
    EXPECT_EQ(resp.Error, c.message);
  }

  // Rows: one per tunnel that went live, and no end for a tunnel that never
  // started.
  auto recs = store_->ListTunnelRecords(ctx_, paid, 100);
  ASSERT_TRUE(recs.ok()) << recs.error();
  EXPECT_EQ(recs->size(), 4u);
  for (const auto& rec : *recs) EXPECT_EQ(rec.ServerID, "srv_test");
  std::lock_guard lk(authority_->mu);
  for (const auto& e : authority_->ended_records) EXPECT_TRUE(e.NeverStarted) << e.TunnelID;
  a.Close();
  f.Close();
}

// An authority that admits on the reservation the request has just read:
// it counts the rows read per host and keeps what each admission was given.
class LookedUpAuthority final : public Authority, public LookedUpAdmitter {
 public:
  explicit LookedUpAuthority(std::shared_ptr<Authority> inner) : inner_(std::move(inner)) {}
  Error Admit(const Context& ctx, const TunnelOpen& t) override {
    std::lock_guard lk(mu);
    plain_admits.push_back(t.Hostname);
    return inner_->Admit(ctx, t);
  }
  Error AdmitLookedUp(const Context&, const TunnelOpen& t,
                      const Result<store::ReservedDomain>& reservation) override {
    std::lock_guard lk(mu);
    given[t.Hostname] = reservation.ok() ? "record of user " + std::to_string(reservation->UserID)
                                         : reservation.error().Message();
    return refuse;
  }
  void Started(const TunnelOpen& t) override { inner_->Started(t); }
  void Ended(const TunnelClose& t) override {
    {
      std::lock_guard lk(mu);
      if (t.NeverStarted) never_started.push_back(t.TunnelID);
    }
    inner_->Ended(t);
  }
  Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override {
    {
      std::lock_guard lk(mu);
      lookups[std::string(host)]++;
    }
    return inner_->LookupHost(ctx, host);
  }
  Result<store::ReservedPort> LookupPort(const Context& ctx, int port) override {
    return inner_->LookupPort(ctx, port);
  }
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override {
    return inner_->ReservedPorts(ctx);
  }
  void SessionOpened(const types::SessionInfo&) override {}
  void SessionClosed(std::string_view, int64_t) override {}

  std::mutex mu;
  Error refuse;  // what AdmitLookedUp answers (set between requests)
  std::map<std::string, int> lookups;
  std::map<std::string, std::string> given;
  std::vector<std::string> plain_admits;
  std::vector<std::string> never_started;

 private:
  std::shared_ptr<Authority> inner_;
};

// A tunnel's host is read once per request: an authority that takes the
// reservation read by the request is given it (the record, or not found for
// a random name) instead of reading the row again, and its refusal is
// worded and the tunnel reported as never started as with Admit.
TEST_F(AllocTest, AnAdmissionTakesTheReservationTheRequestReadOnce) {
  int64_t paid = UserOnPlan("paid@example.com", 20, 5, 5);
  Reserve(paid, "myapp.tunnel.test", "subdomain", true);
  Reserve(paid, "shop.example.org", "custom", true);
  std::shared_ptr<LookedUpAuthority> la;
  Start([&](Options& o) {
    la = std::make_shared<LookedUpAuthority>(
        NewStoreAuthority(store_, "srv_test", log::Logger::Discard()));
    o.Authority = la;
  });
  Agent a = Connect("tok:paid@example.com");
  struct Case {
    std::string name;
    std::function<void(proto::TunnelReq&)> edit;
    std::string given;  // what the authority was given for the host
  };
  const std::string me = "record of user " + std::to_string(paid);
  const Case cases[] = {
      {"random name", [](auto&) {}, store::ErrNotFound.Message()},
      {"own reserved label", [](auto& r) { r.Subdomain = "myapp"; }, me},
      {"own verified custom domain", [](auto& r) { r.Hostname = "shop.example.org"; }, me},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Req();
    c.edit(req);
    auto resp = Request(a, req);
    ASSERT_EQ(resp.ErrorCode, "") << resp.Error;
    std::lock_guard lk(la->mu);
    EXPECT_EQ(la->lookups[resp.Hostname], 1);
    EXPECT_EQ(la->given[resp.Hostname], c.given);
  }
  {
    std::lock_guard lk(la->mu);
    EXPECT_TRUE(la->plain_admits.empty());
    la->refuse = MakeLimitError({"tunnel_limit", 3, 3});
  }
  auto resp = Request(a, Req());
  EXPECT_EQ(resp.ErrorCode, "tunnel_limit");
  EXPECT_EQ(resp.Error,
            "Your Plan20 plan allows 3 simultaneous tunnels and you already have 3 online. Stop "
            "one or upgrade at " +
                billing());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(la->mu);
    return la->never_started.size() == 1;
  }));
  a.Close();
}

// The tunnel limit counts the user's tunnels across all of the user's
// sessions, none of another user's, and no longer those of a session that
// has closed.
TEST_F(AllocTest, TheLimitCountsTheUsersOwnSessionsWhileTheyLive) {
  UserOnPlan("two@example.com", 2);
  UserOnPlan("other@example.com", 1);
  Start();
  Agent a = Connect("tok:two@example.com");
  Agent b = Connect("tok:two@example.com");
  Agent o = Connect("tok:other@example.com");
  ASSERT_EQ(Request(o, Req()).ErrorCode, "");
  ASSERT_EQ(Request(a, Req()).ErrorCode, "");
  ASSERT_EQ(Request(b, Req()).ErrorCode, "");
  auto over = Request(b, Req());
  EXPECT_EQ(over.ErrorCode, "tunnel_limit");
  EXPECT_NE(over.Error.find("you already have 2 online"), std::string::npos) << over.Error;
  a.Close();
  ASSERT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 2; }));
  EXPECT_EQ(Request(b, Req()).ErrorCode, "");
  EXPECT_EQ(Request(b, Req()).ErrorCode, "tunnel_limit");
  b.Close();
  o.Close();
}

TEST_F(AllocTest, LimitsReplacementDrainingAndReclaim) {
  int64_t u = UserOnPlan("u@example.com", 1, 2, 0);
  Reserve(u, "rep.tunnel.test", "subdomain", true);
  Start();
  Agent a = Connect("tok:u@example.com");
  auto r1 = Req();
  r1.Subdomain = "rep";
  auto resp1 = Request(a, r1);
  ASSERT_EQ(resp1.ErrorCode, "");
  // Per-edge limit: one tunnel on this plan.
  auto resp2 = Request(a, Req());
  EXPECT_EQ(resp2.ErrorCode, "tunnel_limit");
  EXPECT_EQ(resp2.Error,
            "Your Plan1 plan allows 1 simultaneous tunnel and you already have 1 "
            "online. Stop one or upgrade at " +
                cfg_->DashboardURL("/dashboard/billing"));
  // A second session of the user takes the reserved host over although the
  // user is at the limit; the first session hears why.
  Agent b = Connect("tok:u@example.com");
  auto resp3 = Request(b, r1);
  EXPECT_EQ(resp3.ErrorCode, "");
  EXPECT_EQ(resp3.Hostname, "rep.tunnel.test");
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    std::string type = "tunnel_closed";
    auto m = co_await testing::ReadType(a, type);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      auto tc = DecodeAs<proto::TunnelClosed>(*m);
      EXPECT_EQ(tc.TunnelID, resp1.TunnelID);
      EXPECT_EQ(tc.Reason, "replaced by a new session");
    }
  });
  EXPECT_EQ(reg_->ListTunnels().size(), 1u);

  // Draining: no fresh random name; the reclaim of a host held within the
  // hour still works, and after the hour it does not.
  ASSERT_FALSE(reg_->CloseTunnel(resp3.TunnelID, ""));
  reg_->SetAdmission(AdmissionState::Draining);
  auto rnd = Request(b, Req());
  EXPECT_EQ(rnd.ErrorCode, "server_unavailable");
  EXPECT_EQ(rnd.Error,
            "This Quorvane server is being drained and only accepts reconnecting "
            "tunnels. The client will retry.");
  clock_.Advance(59min + 59s);
  auto rec = Req();
  rec.ReclaimHostname = "rep.tunnel.test";
  auto resp4 = Request(b, rec);
  EXPECT_EQ(resp4.ErrorCode, "");
  EXPECT_EQ(resp4.Hostname, "rep.tunnel.test");
  ASSERT_FALSE(reg_->CloseTunnel(resp4.TunnelID, "maintenance"));
  clock_.Advance(1h);
  auto resp5 = Request(b, rec);
  EXPECT_EQ(resp5.ErrorCode, "server_unavailable");
  // Disabled refuses every request and closes every session.
  reg_->SetAdmission(AdmissionState::Disabled);
  EXPECT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 0; }));
  a.Close();
  b.Close();
}

TEST_F(AllocTest, ReclaimHoldsAndSeeds) {
  int64_t u = UserOnPlan("h@example.com", 2);
  Start();
  Agent a = Connect("tok:h@example.com");
  // Five tunnels end one after the other: a plan of 2 keeps 4 holds.
  std::vector<std::string> hosts;
  for (int i = 0; i < 5; ++i) {
    auto resp = Request(a, Req());
    ASSERT_EQ(resp.ErrorCode, "") << resp.Error;
    hosts.push_back(resp.Hostname);
    clock_.Advance(1s);
    ASSERT_FALSE(reg_->CloseTunnel(resp.TunnelID, ""));
  }
  auto list = reg_->ReclaimList();
  ASSERT_EQ(list.size(), 4u);
  for (const auto& e : list) {
    EXPECT_EQ(e.UserID, u);
    EXPECT_NE(e.Host, hosts[0]);  // the earliest hold went first
  }
  EXPECT_TRUE(
      std::is_sorted(list.begin(), list.end(),
                     [](const ReclaimEntry& x, const ReclaimEntry& y) { return x.Host < y.Host; }));

  // Seeds: bad entries are ignored, ports follow hosts, lifetimes apply.
  reg_->SeedReclaim({{"Seed.Tunnel.Test.", 0, 7},
                     {"", 20001, 7},
                     {"", 0, 7},
                     {"", 65536, 7},
                     {"x.tunnel.test", 20002, 0},
                     {"bad host!", 20003, 8}},
                    90s);
  list = reg_->ReclaimList();
  bool seen_host = false, seen_port = false, seen_bad_port = false;
  for (const auto& e : list) {
    if (e.Host == "seed.tunnel.test") seen_host = true;
    if (e.Port == 20001) seen_port = true;
    if (e.Port == 20003) seen_bad_port = true;
    EXPECT_NE(e.Port, 20002);
    EXPECT_NE(e.Host, "x.tunnel.test");
  }
  EXPECT_TRUE(seen_host);
  EXPECT_TRUE(seen_port);
  EXPECT_TRUE(seen_bad_port);  // a host that fails normalisation does not drop its port
  EXPECT_TRUE(list.back().Host.empty());
  clock_.Advance(91s);
  for (const auto& e : reg_->ReclaimList()) EXPECT_NE(e.Host, "seed.tunnel.test");
  reg_->SeedReclaim({{"long.tunnel.test", 0, 7}}, 0s);
  clock_.Advance(59min);
  bool long_seen = false;
  for (const auto& e : reg_->ReclaimList()) long_seen |= e.Host == "long.tunnel.test";
  EXPECT_TRUE(long_seen);
  a.Close();
}

TEST_F(AllocTest, ChurnLimiterPerUser) {
  UserOnPlan("c@example.com", 10);
  UserOnPlan("z@example.com", 0);
  Start();
  Agent a = Connect("tok:c@example.com");
  auto bad = Req("udp");
  int refused = 0;
  for (int i = 0; i < 26; ++i) {
    auto resp = Request(a, bad);
    if (resp.ErrorCode == "server_unavailable") {
      ++refused;
      EXPECT_EQ(resp.Error,
                "Too many tunnel requests from this account. Please slow down; the "
                "client will retry in a moment.");
    }
  }
  EXPECT_EQ(refused, 1);  // 25 at once, the 26th refused
  clock_.Advance(1s);
  refused = 0;
  for (int i = 0; i < 6; ++i) refused += Request(a, bad).ErrorCode == "server_unavailable";
  EXPECT_EQ(refused, 1);  // 5 more a second
  // A plan with no tunnels still gets 5 at once; the session stays open.
  Agent z = Connect("tok:z@example.com");
  refused = 0;
  for (int i = 0; i < 6; ++i) refused += Request(z, bad).ErrorCode == "server_unavailable";
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(reg_->Stats().Sessions, 2);
  a.Close();
  z.Close();
}

TEST_F(AllocTest, SnapshotConfirmAndCloseSession) {
  int64_t u = UserOnPlan("s@example.com", 5);
  Start([this](Options& o) {
    o.AdmitAgent = [this](Context, AgentAuth aa) -> asio::awaitable<Result<Admission>> {
      auto op = AdmitOnPool(std::move(aa));
      auto adm = co_await std::move(op);
      if (adm.ok()) adm->Credential = {"tk_1", "ticket", 1700000000, true, "proof"};
      co_return adm;
    };
  });
  auto empty = reg_->Snapshot();
  EXPECT_TRUE(empty.Sessions.empty());
  EXPECT_TRUE(empty.Tunnels.empty());
  Agent a = Connect("tok:s@example.com");
  {
    std::lock_guard lk(authority_->mu);
    authority_->admit_err = Wrap(ErrAuthorityUnavailable, "node: control channel down");
  }
  auto t1 = Request(a, Req());
  ASSERT_EQ(t1.ErrorCode, "");
  {
    std::lock_guard lk(authority_->mu);
    authority_->admit_err = Error();
  }
  auto t2 = Request(a, Req());
  ASSERT_EQ(t2.ErrorCode, "");
  auto snap = reg_->Snapshot();
  ASSERT_EQ(snap.Sessions.size(), 1u);
  EXPECT_EQ(snap.Sessions[0].Info.UserID, u);
  EXPECT_EQ(snap.Sessions[0].Info.Tunnels, 2);
  EXPECT_TRUE(snap.Sessions[0].Credential.Unredeemed);
  EXPECT_EQ(snap.Sessions[0].Credential.Proof, "proof");
  ASSERT_EQ(snap.Tunnels.size(), 2u);
  EXPECT_EQ(snap.Tunnels[0].Info.ID, t1.TunnelID);
  EXPECT_TRUE(snap.Tunnels[0].Unconfirmed);
  EXPECT_FALSE(snap.Tunnels[1].Unconfirmed);
  EXPECT_LT(snap.Tunnels[0].LocalSeq, snap.Tunnels[1].LocalSeq);
  reg_->Confirm({snap.Sessions[0].Info.ID, "ses_gone"}, {t1.TunnelID, "tn_gone"});
  auto after = reg_->Snapshot();
  EXPECT_FALSE(after.Sessions[0].Credential.Unredeemed);
  EXPECT_TRUE(after.Sessions[0].Credential.Proof.empty());
  EXPECT_EQ(after.Sessions[0].Credential.ID, "tk_1");
  EXPECT_FALSE(after.Tunnels[0].Unconfirmed);
  EXPECT_FALSE(reg_->CloseSession("ses_unknown", ""));
  EXPECT_TRUE(reg_->CloseSession(snap.Sessions[0].Info.ID, ""));
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    std::string type = "notice";
    auto m = co_await testing::ReadType(a, type);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      auto n = DecodeAs<proto::Notice>(*m);
      EXPECT_EQ(n.Code, "session_closed");
      EXPECT_EQ(n.Message, "Your agent session was closed by the server.");
    }
  });
  EXPECT_TRUE(reg_->ListTunnels().empty());
  // The closed session's tunnels stay held for their user.
  EXPECT_EQ(reg_->ReclaimList().size(), 2u);
  a.Close();
}

TEST_F(AllocTest, QueriesAndAgentClose) {
  int64_t u = UserOnPlan("q@example.com", 5);
  Start();
  Agent a = Connect("tok:q@example.com");
  auto t1 = Request(a, Req());
  ASSERT_EQ(t1.ErrorCode, "");
  std::string shouted = t1.Hostname;
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(ch));
  EXPECT_NE(reg_->LookupHTTP(shouted + ":443"), nullptr);
  EXPECT_NE(reg_->LookupHTTP(t1.Hostname + "."), nullptr);
  EXPECT_EQ(reg_->HostnameOwner(t1.Hostname), std::optional<int64_t>(u));
  EXPECT_EQ(reg_->Stats().HTTPTunnels, 1);
  EXPECT_EQ(reg_->ListUserTunnels(u).size(), 1u);
  // The URL that the listing and the start report give is the answer's.
  EXPECT_EQ(reg_->ListUserTunnels(u)[0].PublicURL, t1.PublicURL);
  EXPECT_EQ(reg_->LookupHTTP(t1.Hostname)->PublicURL(), t1.PublicURL);
  EXPECT_TRUE(reg_->ListUserTunnels(u + 1000).empty());
  EXPECT_EQ(reg_->CloseUserSessions(u + 1000, ""), 0);
  EXPECT_TRUE(Is(reg_->CloseTunnel("tn_unknown", ""), ErrTunnelNotFound));
  // The agent's own close leaves no hold.
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    proto::TunnelClose tc{t1.TunnelID};
    Error e = co_await testing::Send(a, proto::MsgTunnelClose, tc);
    EXPECT_FALSE(e);
  });
  EXPECT_TRUE(Eventually([&] { return reg_->ListTunnels().empty(); }));
  EXPECT_TRUE(reg_->ReclaimList().empty());
  EXPECT_EQ(reg_->LookupHTTP(t1.Hostname), nullptr);
  a.Close();
}

// What a registration costs is counted where it is spent: the plan
// look-up, the admission and the start record each once, the host index
// published once when the tunnel comes and once when it goes, the mutex's
// exclusive holds timed, and a loop's taking of a newer publication.
TEST_F(AllocTest, RegistrationCostsAreCounted) {
  UserOnPlan("c@example.com", 5);
  Start();
  Agent a = Connect("tok:c@example.com");
  RegistryCosts before = RegistryCostsSoFar();
  auto t1 = Request(a, Req());
  ASSERT_EQ(t1.ErrorCode, "");
  EXPECT_NE(reg_->LookupHTTP(t1.Hostname), nullptr);
  RegistryCosts got = RegistryCostsSoFar();
  EXPECT_GE(got.registrations - before.registrations, 1u);
  EXPECT_GE(got.host_publications - before.host_publications, 1u);
  EXPECT_GE(got.exclusive_holds - before.exclusive_holds, 1u);
  EXPECT_GT(got.exclusive_held_ns, before.exclusive_held_ns);
  EXPECT_GT(got.exclusive_max_ns, 0);
  EXPECT_GE(got.host_refreshes - before.host_refreshes, 1u);
  for (auto [name, was, now] : {std::tuple{"plan", before.plan_ns, got.plan_ns},
                                {"admit", before.admit_ns, got.admit_ns},
                                {"record", before.record_ns, got.record_ns},
                                {"publish", before.host_publish_ns, got.host_publish_ns},
                                {"lookup", before.host_lookup_ns, got.host_lookup_ns},
                                {"usage handle", before.usage_handle_ns, got.usage_handle_ns}}) {
    EXPECT_GT(now, was) << name;
  }
  // One of each call of the store and the meter for one random name.
  for (auto [name, was, now] : {std::tuple{"lookups", before.host_lookups, got.host_lookups},
                                {"admits", before.admits, got.admits},
                                {"start records", before.start_records, got.start_records},
                                {"usage handles", before.usage_handles, got.usage_handles},
                                {"acquisitions", before.acquisitions, got.acquisitions}}) {
    EXPECT_GE(now - was, 1u) << name;
  }
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    proto::TunnelClose tc{t1.TunnelID};
    Error e = co_await testing::Send(a, proto::MsgTunnelClose, tc);
    EXPECT_FALSE(e);
  });
  EXPECT_TRUE(Eventually([&] { return reg_->ListTunnels().empty(); }));
  EXPECT_GE(RegistryCostsSoFar().host_publications - got.host_publications, 1u);
  EXPECT_TRUE(Eventually([&] { return RegistryCostsSoFar().end_records > got.end_records; }));
  a.Close();
}

TEST_F(AllocTest, AnEndDuringTheStartReportFollowsItOnce) {
  // The authority is still being told of the start when the tunnel is
  // closed: the end must neither wait for it nor overtake it nor be lost.
  UserOnPlan("rec@example.com", 5);
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  Start([&](Options&) {
    authority_->on_started = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  });
  {
    Agent a = Connect("tok:rec@example.com");
    auto resp = std::async(std::launch::async, [&] { return Request(a, Req()); });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    auto listed = reg_->ListTunnels();
    ASSERT_EQ(listed.size(), 1u);
    std::string id = listed[0].ID;
    TunnelPtr t;
    {
      Registry::State& st = reg_->state();
      std::shared_lock lk(st.mu);
      t = st.tunnels.at(id);
    }
    EXPECT_FALSE(reg_->CloseTunnel(id, ""));
    // The end has run to its report while the start's call still blocks.
    EXPECT_TRUE(Eventually([&] { return (t->rec.load() & Tunnel::recEnded) != 0; }));
    {
      std::lock_guard lk(authority_->mu);
      EXPECT_TRUE(authority_->records.empty());
    }
    go_on.set_value();
    EXPECT_EQ(resp.get().TunnelID, id);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(authority_->mu);
      return authority_->ended[id] == 1;
    }));
    t.reset();
    a.Close();
  }  // the agent and the tunnel go before their loop
  Stop();
  std::lock_guard lk(authority_->mu);
  ASSERT_EQ(authority_->ended_records.size(), 1u);
  std::string id = authority_->ended_records[0].TunnelID;
  EXPECT_EQ(authority_->records, (std::vector<std::string>{"start " + id, "end " + id}));
  EXPECT_FALSE(authority_->ended_records[0].NeverStarted);
}

// Lookups from several threads while tunnels come and go: a lookup finds
// every tunnel that was live for its whole duration and never one that was
// closed before it began, whichever copy of the host index its thread had.
TEST_F(AllocTest, LookupsWhileTunnelsComeAndGo) {
  UserOnPlan("l@example.com", 10);
  Start();
  Agent a = Connect("tok:l@example.com");
  auto fixed = Request(a, Req());
  ASSERT_EQ(fixed.ErrorCode, "");

  constexpr int kRounds = 60;
  struct Slot {
    std::string host;
    std::string id;
  };
  std::vector<Slot> slots(kRounds);
  // 3k+1: slot k is live; 3k+2: slot k is being closed; 3k+3: slot k is
  // closed. Slots are written before the release store that announces them
  // and never after.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, failures{0};
  std::mutex fmu;
  std::string firstFailure;
  auto fail = [&](std::string what) {
    failures++;
    std::lock_guard lk(fmu);
    if (firstFailure.empty()) firstFailure = std::move(what);
  };

  auto reader = [&] {
    while (!stop.load(std::memory_order_acquire)) {
      auto f = reg_->LookupHTTP(fixed.Hostname);
      if (!f || f->ID() != fixed.TunnelID) fail("the fixed tunnel was not found");
      int p1 = phase.load(std::memory_order_acquire);
      if (p1 == 0) continue;
      const Slot& s = slots[(p1 - 1) / 3];
      auto t = reg_->LookupHTTP(s.host);
      int p2 = phase.load(std::memory_order_acquire);
      lookups++;
      if (p1 % 3 == 0) {
        if (t) fail("found " + s.host + " after its close");
      } else if (p1 % 3 == 1 && p1 == p2) {
        if (!t) {
          fail("missed live " + s.host);
        } else if (t->ID() != s.id) {
          fail("wrong tunnel for " + s.host);
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  for (int k = 0; k < kRounds; ++k) {
    if (k % 4 == 0) clock_.Advance(1s);  // refills the churn limiter
    auto resp = Request(a, Req());
    ASSERT_EQ(resp.ErrorCode, "") << resp.Error;
    slots[k] = {resp.Hostname, resp.TunnelID};
    phase.store(3 * k + 1, std::memory_order_release);
    std::this_thread::sleep_for(1ms);
    phase.store(3 * k + 2, std::memory_order_release);
    ASSERT_FALSE(reg_->CloseTunnel(resp.TunnelID, ""));
    phase.store(3 * k + 3, std::memory_order_release);
    std::this_thread::sleep_for(1ms);
  }
  stop.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_GT(lookups.load(), kRounds);
  for (const auto& s : slots) EXPECT_EQ(reg_->LookupHTTP(s.host), nullptr) << s.host;
  EXPECT_NE(reg_->LookupHTTP(fixed.Hostname), nullptr);
  a.Close();
}

// A thread's copy of the host index belongs to one registry: lookups that
// alternate between two registries each see their own tunnels, also after
// one of them is destroyed and a new one takes its place.
TEST_F(AllocTest, HostCopyIsPerRegistry) {
  UserOnPlan("p@example.com", 5);
  Start();
  Agent a = Connect("tok:p@example.com");
  auto t1 = Request(a, Req());
  ASSERT_EQ(t1.ErrorCode, "");
  for (int i = 0; i < 3; ++i) {
    Options o;
    o.Cfg = cfg_;
    o.Authority = authority_;
    o.Limiter = reg_->state().lim;
    auto other = NewRegistry(std::move(o));
    EXPECT_NE(reg_->LookupHTTP(t1.Hostname), nullptr);
    EXPECT_EQ(other->LookupHTTP(t1.Hostname), nullptr);
    EXPECT_NE(reg_->LookupHTTP(t1.Hostname), nullptr);
  }
  a.Close();
}

// Hundreds of sessions connect, request and close while the server closes
// tunnels and sessions, changes its admission state and shuts down.
TEST_F(AllocTest, ConcurrentSessionsEndCleanly) {
  constexpr int kUsers = 8;
  constexpr int kSessions = 240;
  for (int i = 0; i < kUsers; ++i) UserOnPlan("c" + std::to_string(i) + "@example.com", 50);
  Start();
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<Agent> agents(kSessions);
  std::mutex amu;
  auto worker = [&](int w) {
    for (int i = w; i < kSessions && !stop; i += 4) {
      std::string token = "tok:c" + std::to_string(i % kUsers) + "@example.com";
      RunCo(*rt_, [&, token, i]() -> asio::awaitable<void> {
        auto ag = co_await testing::DialAgent(url_);
        if (!ag.ok()) co_return;
        {
          std::lock_guard lk(amu);
          agents[i] = *ag;
        }
        proto::Auth am = testing::AuthMsg(token);
        if (co_await testing::Send(*ag, proto::MsgAuth, am)) co_return;
        auto m = co_await testing::ReadMsg(*ag, 30s);
        if (!m.ok()) co_return;
        for (int k = 0; k < 2; ++k) {
          proto::TunnelReq req;
          req.ReqID = std::to_string(k);
          req.Proto = "http";
          if (co_await testing::Send(*ag, proto::MsgTunnelReq, req)) co_return;
        }
        answered++;
      });
    }
  };
  std::thread disrupt([&] {
    int round = 0;
    while (!stop) {
      auto ts = reg_->ListTunnels();
      for (std::size_t k = 0; k < ts.size(); k += 3) (void)reg_->CloseTunnel(ts[k].ID, "");
      reg_->CloseUserSessions(round % kUsers, "");
      if (round % 5 == 4) {
        reg_->SetAdmission(AdmissionState::Disabled);
        reg_->SetAdmission(AdmissionState::AcceptAll);
      }
      ++round;
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; ++w) ws.emplace_back(worker, w);
  for (auto& t : ws) t.join();
  Error e = reg_->ShutdownBlocking(WithTimeout(Context(), 30s).first);
  stop = true;
  disrupt.join();
  EXPECT_FALSE(e) << e;
  EXPECT_GT(answered.load(), 0);
  for (auto& ag : agents) ag.Close();

  EXPECT_EQ(reg_->Stats().Sessions, 0);
  EXPECT_TRUE(reg_->ListTunnels().empty());
  EXPECT_TRUE(reg_->ListSessions().empty());
  {
    Registry::State& st = reg_->state();
    std::shared_lock lk(st.mu);
    EXPECT_TRUE(st.live.empty());
    EXPECT_TRUE(st.httpByHost.empty());
    EXPECT_TRUE(st.tunnels.empty());
    EXPECT_EQ(st.work.Held(), 0);
  }
  std::lock_guard lk(authority_->mu);
  for (const auto& [id, n] : authority_->ended) EXPECT_EQ(n, 1) << id;
  for (const auto& [id, n] : authority_->started) EXPECT_EQ(authority_->ended.count(id), 1u) << id;
  for (const auto& id : authority_->opened_sessions) {
    EXPECT_EQ(authority_->closed_count[id], 1) << id;
  }
  EXPECT_EQ(authority_->opened_after_close, 0);
}

// Once shut down the registry starts nothing: the agent endpoint answers a
// new agent (a real curl upgrade request, and our own dialler) with 503, a
// tracked task is refused, and nothing is left running.
TEST_F(AllocTest, AfterShutdownNoSessionOrTaskStarts) {
  Start();
  UserOnPlan("late@example.com", 2);
  testing::Agent before = Connect("tok:late@example.com");
  ASSERT_TRUE(before.ctl);
  ASSERT_FALSE(reg_->ShutdownBlocking(WithTimeout(Context(), 20s).first));
  Registry::State& st = reg_->state();
  EXPECT_EQ(st.work.Held(), 0);

  std::string http_url = "http" + url_.substr(2);
  std::string cmd =
      "curl -s -i --max-time 10 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' '" +
      http_url + "'";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  EXPECT_EQ(out.rfind("HTTP/1.1 503", 0), 0u) << out;
  EXPECT_NE(out.find("server is shutting down"), std::string::npos) << out;
  auto dialled = RunCo(*rt_, [this]() -> asio::awaitable<bool> {
    auto a = co_await testing::DialAgent(url_);
    co_return a.ok();
  });
  EXPECT_FALSE(dialled) << "a WebSocket dial after the shutdown";

  bool ran = false;
  EXPECT_FALSE(goTracked(st, rt_->executor(), [&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.work.Held(), 0);
  EXPECT_EQ(reg_->Stats().Sessions, 0);
  before.Close();
}

// A task of the registry, on a loop or on the blocking pool, lets go of what
// it holds before the registry's count of running work says it is done: the
// count is what the registry's owner waits for before it frees the loops
// that those captures (a session and its streams) release themselves on.
// The capture here is slow to go, so a count that came first would be seen
// at once.
TEST_F(AllocTest, ATaskDropsWhatItHoldsBeforeItCountsAsDone) {
  struct SlowToGo {
    std::atomic<bool>* gone;
    ~SlowToGo() {
      std::this_thread::sleep_for(100ms);
      gone->store(true);
    }
  };
  Start();
  Registry::State& st = reg_->state();
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<SlowToGo>, std::atomic<bool>&)> spawn;
  };
  const std::vector<Case> cases{
      {"on the blocking pool",
       [&](std::shared_ptr<SlowToGo> held, std::atomic<bool>& ran) {
         goBlocking(st, [held = std::move(held), &ran] { ran = true; });
       }},
      {"on a loop",
       [&](std::shared_ptr<SlowToGo> held, std::atomic<bool>& ran) {
         bool started = goTracked(st, rt_->executor(),
                                  [held = std::move(held), &ran]() -> asio::awaitable<void> {
                                    ran = true;
                                    co_return;
                                  });
         EXPECT_TRUE(started);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false}, gone{false};
    c.spawn(std::make_shared<SlowToGo>(&gone), ran);
    ASSERT_FALSE(st.work.WaitIdleBlocking());
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(gone.load());
    // Where the count came first the capture is still going: let it end
    // before its flag goes out of scope.
    for (int i = 0; i < 50 && !gone.load(); ++i) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace qv::tunnel
