// The node requests "tunnel_admit" and "plan_get" from a test node over a
// real channel, and the install runner's provisioning functions, against
// the hub on a real SQLite file.
#include <thread>

#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/core/usercache.h"
#include "tools/testnode/requests.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

// One edge node with a tunnel domain, a user whose plan is changed per test,
// and session evidence of that user on the node.
class NodeAdmitTest : public HubTest {
 protected:
  // Fills only the store; the hub starts in Up(), so a test can set plans and reservations before
  // it runs.
  void SetUp() override {
    HubTest::SetUp();
    edge_ = Edge();
    Domain("edge.test", edge_);
    Domain("main.test", "srv_main");
    user_ = User("u@example.com");
  }

  void Domain(const std::string& name, const std::string& server) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = server;
    d.DNSProvider = "manual";
    d.Enabled = true;
    // A fatal assertion in a helper leaves only the helper; the test itself goes on.
    Error e = st_->CreateTunnelDomain(ctx_, d);
    ASSERT_FALSE(e) << e;
  }
  // The user's plan with these limits (the user's own copy of the default).
  void Limits(int64_t uid, int tunnels, int subdomains, int custom = 0) {
    auto u = st_->GetUser(ctx_, uid);
    ASSERT_TRUE(u.ok());
    auto p = st_->GetPlan(ctx_, u->PlanID);
    ASSERT_TRUE(p.ok());
    store::Plan plan = *p;
    // ID 0 asks for a new row. CreatePlan must write the new ID back into plan, because
    // SetUserPlan uses it below.
    plan.ID = 0;
    // The slug is built from the user's ID, so users in one test do not collide.
    plan.Slug = "test-" + std::to_string(uid);
    plan.Name = "Test " + std::to_string(uid);
    plan.MaxTunnels = tunnels;
    plan.MaxReservedSubdomains = subdomains;
    plan.MaxCustomDomains = custom;
    // Tied to the same number, so that the tcp limit is not the tighter one.
    plan.MaxTCPTunnels = tunnels;
    ASSERT_FALSE(st_->CreatePlan(ctx_, plan));
    ASSERT_FALSE(st_->SetUserPlan(ctx_, uid, plan.ID));
  }
  void Reserve(int64_t uid, const std::string& host, const std::string& kind = "subdomain") {
    store::ReservedDomain d;
    d.UserID = uid;
    d.Kind = kind;
    d.Hostname = host;
    Error e = st_->CreateReservedDomain(ctx_, d);
    ASSERT_FALSE(e) << e;
  }
  // Puts a session straight into the hub's evidence, in place of an agent's login. It needs hub_,
  // so it comes after Up().
  void Evidence(const std::string& server, const std::string& session, int64_t uid) {
    evSession s;
    s.ID = session;
    s.ServerID = server;
    s.UserID = uid;
    s.Start = hub_->now();
    s.Kind = "ticket";
    s.CredentialID = "tk_" + session;
    ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, s));
  }

  void Up(std::vector<std::string> caps = {}) {
    StartHub();
    auto o = NodeOptions(edge_);
    o.capabilities = std::move(caps);
    node_ = Connect(o);
    ASSERT_FALSE(node_->connectErr) << node_->connectErr;
    // The node's side may finish connecting before the hub has recorded it, so the helper waits
    // for the hub's view as well.
    ASSERT_NE(WaitConnected(edge_), nullptr);
  }

  // Sends the request over the node's own channel. A failure reply comes back as an error, while a
  // refusal is a successful result with OK false.
  Result<cp::AdmitResult> Admit(cp::TunnelAdmit req) {
    return RunCo(testnode::TunnelAdmit(Context(), node_->node->conn(), req));
  }
  // Fills in the fixture's user; the default "ses_a" passes only after Evidence() has opened that
  // session.
  Result<cp::AdmitResult> Admit(const std::string& id, const std::string& host,
                                const std::string& session = "ses_a", std::string proto = "http",
                                int port = 0) {
    cp::TunnelAdmit req;
    req.TunnelID = id;
    req.SessionID = session;
    req.UserID = user_;
    req.Proto = std::move(proto);
    req.Hostname = host;
    req.Port = port;
    return Admit(req);
  }
  // Gives "code: message" for an error the peer sent and the bare text for others, so a local
  // error does not match an expected peer reply.
  static std::string PeerCode(const Error& e) {
    const auto* pe = As<cp::PeerError>(e);
    return pe ? pe->Code + ": " + pe->Message : e.Message();
  }

  std::string edge_;
  int64_t user_ = 0;
  // Held by the fixture so that the node's channel stays open between requests.
  std::unique_ptr<RunningNode> node_;
};

TEST_F(NodeAdmitTest, TheBodyIsCheckedAndClaimsOutsideScopeOrEvidenceAnswerServerUnavailable) {
  // Ten tunnels leave room, so the plan's limit cannot be what refuses a case.
  Limits(user_, 10, 0);
  Up();
  Evidence(edge_, "ses_a", user_);
  struct Case {
    std::string name;
    cp::TunnelAdmit req;
    std::string error;  // the error reply, or empty
    bool ok;
    std::string code;
  };
  auto req = [&](std::string id, std::string proto, std::string host, int port,
                 std::string session = "ses_a") {
    cp::TunnelAdmit r;
    r.TunnelID = std::move(id);
    r.SessionID = std::move(session);
    r.UserID = user_;
    r.Proto = std::move(proto);
    r.Hostname = std::move(host);
    r.Port = port;
    return r;
  };
  cp::TunnelAdmit no_user = req("tn_x", "http", "", 0);
  no_user.UserID = 0;
  cp::TunnelAdmit long_replaces = req("tn_x", "http", "", 0);
  // One byte over the 64 allowed; the fields before it are valid, so this alone fails the check.
  long_replaces.Replaces = std::string(65, 'r');
  const std::string bad = "invalid: tunnel_admit: bad body";
  // Each bad body breaks one rule. The first uses "TCP", which passes once lowered, so it is port
  // 70000 that fails. "tn_1" comes back after its refusals and is admitted at the end, since a
  // refusal takes no lease.
  std::vector<Case> cases = {
      {"tcp port 70000", req("tn_1", "TCP", "", 70000), bad, false, ""},
      {"port -1", req("tn_1", "tcp", "", -1), bad, false, ""},
      {"tunnel id with a dot", req("tn.1", "http", "", 0), bad, false, ""},
      {"tunnel id of 65", req(std::string(65, 't'), "http", "", 0), bad, false, ""},
      {"user 0", no_user, bad, false, ""},
      {"udp", req("tn_1", "udp", "", 0), bad, false, ""},
      {"host of 254 bytes", req("tn_1", "http", std::string(254, 'a'), 0), bad, false, ""},
      {"replaces of 65", long_replaces, bad, false, ""},
      {"another server's domain", req("tn_1", "http", "a.main.test", 0), "", false,
       "server_unavailable"},
      {"two labels under the domain", req("tn_1", "http", "a.b.edge.test", 0), "", false,
       "server_unavailable"},
      {"no evidence", req("tn_1", "http", "a.edge.test", 0, "ses_never"), "", false,
       "server_unavailable"},
      {"a trailing dot", req("tn_1", "HTTP", "a.edge.test.", 0), "", true, ""},
      {"tcp without a port", req("tn_2", "tcp", "", 0), "", true, ""},
  };
  for (const auto& c : cases) {
    auto r = Admit(c.req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(PeerCode(r.error()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->OK, c.ok) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    // No case here is refused by the plan, so none names it.
    EXPECT_TRUE(r->PlanName.empty()) << c.name;
  }
  // The two admitted tunnels hold leases, the host without its dot.
  auto [l, found] = hub_->leases().get("tn_1");
  ASSERT_TRUE(found);
  EXPECT_EQ(l.Hostname, "a.edge.test");
  EXPECT_EQ(l.ServerID, edge_);
  EXPECT_EQ(hub_->leases().serverLeases(edge_).size(), 2u);
  // Scope and evidence refusals were noted, and logged.
  EXPECT_EQ(hub_->suspiciousCount(edge_), 3);
  // The three noted claims are the other server's domain, the two labels and the session without
  // evidence; malformed bodies are not counted.
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: ignoring a node claim without evidence"));
}

TEST_F(NodeAdmitTest, OnePlanHoldsAcrossTheControlServerAndTheNode) {
  Limits(user_, 2, 0);
  Up();
  Evidence(edge_, "ses_a", user_);
  // One tunnel on "srv_main", through its authority as the registry calls it.
  auto local = hub_->LocalAuthority();
  tunnel::TunnelOpen t;
  t.TunnelID = "tn_main1";
  t.SessionID = "ses_main";
  t.UserID = user_;
  t.Proto = "http";
  t.Hostname = "m1.main.test";
  t.StartedAt = hub_->now();
  // Admit takes the place in the plan before Started reports the tunnel as running, in the order
  // the registry uses.
  ASSERT_FALSE(local->Admit(ctx_, t));
  local->Started(t);
  // One on the node.
  auto a = Admit("tn_edge1", "e1.edge.test");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->OK);
  // A third on either is refused, limit 2, in use 2.
  auto b = Admit("tn_edge2", "e2.edge.test");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(b->OK);
  EXPECT_EQ(b->Code, "tunnel_limit");
  EXPECT_EQ(b->Limit, 2);
  // The two are "tn_main1" on the control server and "tn_edge1" on the node, which shows that one
  // count covers both.
  EXPECT_EQ(b->InUse, 2);
  EXPECT_EQ(b->PlanName, "Test " + std::to_string(user_));
  tunnel::TunnelOpen t2 = t;
  t2.TunnelID = "tn_main2";
  t2.Hostname = "m2.main.test";
  Error e = local->Admit(ctx_, t2);
  // The local edge reports the refusal as a LimitError in place of an AdmitResult, with the same
  // code and numbers.
  const auto* le = As<tunnel::LimitError>(e);
  ASSERT_NE(le, nullptr) << e;
  EXPECT_EQ(*le, (tunnel::LimitError{"tunnel_limit", 2, 2}));
  // The end of the control server's tunnel frees its place for the node.
  tunnel::TunnelClose end;
  end.TunnelID = "tn_main1";
  end.UserID = user_;
  end.EndedAt = hub_->now();
  local->Ended(end);
  // The ID refused above is used again: the refusal left nothing behind, and the use is now 1 of
  // 2.
  auto c = Admit("tn_edge2", "e2.edge.test");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->OK);
}

TEST_F(NodeAdmitTest, ASuspendedUserIsRefusedWithoutTouchingTheLeases) {
  Limits(user_, 5, 0);
  Up();
  Evidence(edge_, "ses_a", user_);
  // This admission also loads the user as active, which the next steps have to undo.
  ASSERT_TRUE(Admit("tn_1", "a.edge.test")->OK);
  auto before = hub_->leases().serverLeases(edge_);
  ASSERT_FALSE(st_->SetUserStatus(ctx_, user_, "suspended"));
  // The status was changed directly in the store, behind the hub's back, so the cached user must
  // be dropped before the hub can see it.
  auto work = [h = hub_, uid = user_] { h->PlanCache()->InvalidateUser(uid); };
  RunCo(Blocking(work));
  auto r = Admit("tn_2", "b.edge.test");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Code, "account_suspended");
  // Compares the complete lease list, so a change to the existing lease would show as well as an
  // added one.
  EXPECT_EQ(hub_->leases().serverLeases(edge_), before);
  EXPECT_FALSE(hub_->leases().get("tn_2").second);
  // A user unknown to the store is refused the same way.
  cp::TunnelAdmit ghost;
  ghost.TunnelID = "tn_3";
  ghost.SessionID = "ses_g";
  ghost.UserID = 987654;
  ghost.Proto = "http";
  // Without evidence the request would end earlier with "server_unavailable" and not reach the
  // user lookup under test.
  Evidence(edge_, "ses_g", 987654);
  auto g = Admit(ghost);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Code, "account_suspended");
}

TEST_F(NodeAdmitTest, TheNewestReservationBeyondThePlanIsRefusedOnBothEdges) {
  // Ten tunnels keep the tunnel limit out of play; two subdomains and no custom domain are what
  // the cases run into.
  Limits(user_, 10, 2, 0);
  Reserve(user_, "r1.edge.test");
  Reserve(user_, "r2.edge.test");
  // The order of creation matters: with a limit of 2, r1 and r2 fit, and r3, as the newest, falls
  // outside.
  Reserve(user_, "r3.edge.test");
  Reserve(user_, "shop.example.org", "custom");
  int64_t other = User("o@example.com");
  Reserve(other, "theirs.edge.test");
  Up();
  Evidence(edge_, "ses_a", user_);
  EXPECT_TRUE(Admit("tn_1", "r1.edge.test")->OK);
  EXPECT_TRUE(Admit("tn_2", "r2.edge.test")->OK);
  // Another user's reservation is not this admission's concern.
  EXPECT_TRUE(Admit("tn_4", "theirs.edge.test")->OK);
  auto r = Admit("tn_3", "r3.edge.test");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Code, "reserved_subdomain_limit");
  EXPECT_EQ(r->Limit, 2);
  // No tunnel count is reported here, although two of this user's reserved hosts are already open.
  EXPECT_EQ(r->InUse, 0);
  EXPECT_EQ(r->PlanName, "Test " + std::to_string(user_));
  auto c = Admit("tn_5", "shop.example.org");
  ASSERT_TRUE(c.ok());
  // The host lies outside "edge.test", yet the code names the custom domain limit, so the request
  // got past the scope check to the reservation.
  EXPECT_EQ(c->Code, "custom_domain_limit");
  EXPECT_EQ(c->Limit, 0);
  // The control server's own edge translates the codes for the agent.
  auto local = hub_->LocalAuthority();
  // The limits stay the same and only the code differs: "reserved_subdomain_limit" becomes
  // "subdomain_not_reserved", and "custom_domain_limit" becomes "domain_not_allowed".
  struct Case {
    std::string host;
    tunnel::LimitError want;
  } cases[] = {
      {"r3.edge.test", {"subdomain_not_reserved", 2, 0}},
      {"shop.example.org", {"domain_not_allowed", 0, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    tunnel::TunnelOpen t;
    t.TunnelID = "tn_local" + std::to_string(++n);
    t.SessionID = "ses_main";
    t.UserID = user_;
    t.Proto = "http";
    t.Hostname = c.host;
    Error e = local->Admit(ctx_, t);
    const auto* le = As<tunnel::LimitError>(e);
    ASSERT_NE(le, nullptr) << c.host << ": " << e;
    EXPECT_EQ(*le, c.want) << c.host;
  }
  // The reservation check comes before the leases, so neither edge has kept a place for the
  // refused host.
  EXPECT_FALSE(hub_->leases().get("tn_3").second);
  EXPECT_FALSE(hub_->leases().get("tn_local1").second);
}

TEST_F(NodeAdmitTest, PlanGetAnswersOnlyForUsersWithASessionOnTheNode) {
  Limits(user_, 3, 1);
  Up();
  // Asked before Evidence() is called: a connected node alone is not entitled to the plan.
  auto no = RunCo(testnode::PlanGet(Context(), node_->node->conn(), user_));
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(PeerCode(no.error()), "unauthorized: no session of that user on this server");
  // User 0 has no session either, but the body is checked first, so the answer is "invalid" and
  // not "unauthorized".
  auto bad = RunCo(testnode::PlanGet(Context(), node_->node->conn(), 0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(PeerCode(bad.error()), "invalid: plan_get: bad body");
  Evidence(edge_, "ses_a", user_);
  auto r = RunCo(testnode::PlanGet(Context(), node_->node->conn(), user_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->UserID, user_);
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(r->Plan.MaxTunnels, 3);
  EXPECT_EQ(r->Plan.MaxReservedSubdomains, 1);
  // A version above zero separates a real answer from the all-zero one checked below.
  EXPECT_GT(r->Version, 0u);
  // A user the store never had: every member at zero.
  Evidence(edge_, "ses_g", 55555);
  auto g = RunCo(testnode::PlanGet(Context(), node_->node->conn(), 55555));
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, cp::UserUpdate{});
}

// ---- Provisioning ----

TEST_F(HubTest, KeyGeneratedStoresPendingKeysAndRefusesThePrefixedText) {
  std::string id = Edge(/*pending=*/false, "fresh");
  StartHub();
  auto k = cp::GenerateKey();
  ASSERT_TRUE(k.ok());
  std::string text = cp::FormatPublicKey(cp::PublicOf(*k));
  ASSERT_TRUE(text.starts_with("ed25519:"));
  // Cuts off "ed25519:", which is 8 characters long.
  std::string bare = text.substr(8);
  // The 32 bytes of an Ed25519 public key are 256 bits; at 6 bits a character that makes 42.7, so
  // 43 without padding.
  ASSERT_EQ(bare.size(), 43u);
  // The prefixed text is a genuine key and is refused for its form alone; the last entry is one
  // character short.
  for (const std::string& bad : {text, std::string("not a key"), std::string(""),
                                 bare.substr(0, 42)}) {
    Error e = hub_->KeyGenerated(id, bad);
    EXPECT_EQ(e.Message(), "cluster: invalid node public key") << bad;
  }
  // Surrounding blanks and the line end are trimmed, so the store and the table below hold the
  // bare text.
  ASSERT_FALSE(hub_->KeyGenerated(id, "  " + bare + "\n"));
  auto s = st_->GetServer(ctx_, id);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->PendingPublicKey, bare);
  auto row = hub_->servers().get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PendingText, bare);
  EXPECT_TRUE(row->PendingKey.has_value());
  // A server that the table does not hold is stored and the table reloaded.
  EXPECT_TRUE(hub_->KeyGenerated("srv_aaaaaaaaaaaaaaaaaaaa", bare));
}

// Two threads wait for different keys of one server while a single connect promotes one of them;
// only that waiter may wake.
TEST_F(HubTest, WaitOnlineReturnsWhenTheHelloPromotesThatKeyOnly) {
  std::string id = Edge(/*pending=*/true);
  StartHub();
  std::string pub = cp::FormatPublicKey(cp::PublicOf(key_));
  auto other = cp::GenerateKey();
  ASSERT_TRUE(other.ok());
  std::string other_pub = cp::FormatPublicKey(cp::PublicOf(*other));

  // Atomic because this thread reads it while the waiter may be writing; the two errors are read
  // only after their join.
  std::atomic<bool> woke{false};
  Error waited, other_waited;
  std::thread w([&] {
    auto [c, cancel] = WithTimeout(Context(), 30s);
    waited = hub_->WaitOnline(c, id, pub);
    woke = true;
    cancel();
  });
  std::thread o([&] {
    // Short enough to end the test soon, but meant to outlast the connect, so that this waiter is
    // registered when the other key is promoted.
    auto [c, cancel] = WithTimeout(Context(), 6s);
    other_waited = hub_->WaitOnline(c, id, other_pub);
    cancel();
  });
  // Gives the waiters time to register and shows that waiting alone does not return. A waiter that
  // starts later still finishes through the check made before registering.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(woke.load());
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  w.join();
  EXPECT_FALSE(waited) << waited;
  o.join();
  // The error is the caller's own deadline, since the hub is still running and this key was not
  // promoted.
  EXPECT_TRUE(Is(other_waited, ErrDeadlineExceeded)) << other_waited;
  // Once the key is the server's, a wait returns at once.
  auto t0 = std::chrono::steady_clock::now();
  // The context has no deadline, so the call can only come back through the early check; the added
  // blanks show that the key is trimmed.
  EXPECT_FALSE(hub_->WaitOnline(Context(), id, " " + pub + " "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A wait cut by the hub's stop says so.
  Error stopped;
  // Without a deadline and with a key that is not promoted, only the hub's stop can end this wait.
  std::thread s([&] { stopped = hub_->WaitOnline(Context(), id, other_pub); });
  std::this_thread::sleep_for(100ms);
  n.reset();
  EXPECT_FALSE(hub_->CloseContext(Context()));
  // The join comes before reading stopped, which the other thread writes.
  s.join();
  EXPECT_EQ(stopped.Message(), "cluster: control server stopping");
}

TEST_F(HubTest, HostKeySeenPinsTheKeyAndLogsAFailure) {
  std::string id = Edge();
  StartHub();
  hub_->HostKeySeen(id, "ssh-ed25519 AAAAC3Nza", "SHA256:abc");
  auto s = st_->GetServer(ctx_, id);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->HostKey, "ssh-ed25519 AAAAC3Nza");
  EXPECT_EQ(s->HostKeyFingerprint, "SHA256:abc");
  // The call returns nothing, so for a server the store does not have the log is the only place to
  // see the failure.
  hub_->HostKeySeen("srv_nothere", "k", "f");
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: pin SSH host key"));
}

}  // namespace
}  // namespace qv::cluster
