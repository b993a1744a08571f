// The control server's own edge as the cluster sees it (the local
// admission's authenticate path, the legacy-client time and its persistence)
// and the plan multiplexer's revocations and pushes to real test nodes.
#include "internal/server/cluster/admission/local.h"

#include "internal/proto/codec.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

// Fixture over a hub on a test store. A test writes rows first and then makes the hub notice them,
// by starting it or through Invalidate. Servers made by EdgeNode are found again by their position
// in pending_.
class LocalTest : public HubTest {
 protected:
  // The ID is read from u after the call, since CreateUser fills it in. No plan is named, so the
  // user ends up on the default one.
  int64_t User(const std::string& email, const std::string& status = "active") {
    store::User u;
    u.Email = email;
    u.Status = status;
    Error e = st_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    return u.ID;
  }
  // An edge server with its own key; the options to connect it.
  testnode::Options EdgeNode(const std::string& name) {
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    store::Server s;
    s.Name = name;
    s.Role = "edge";
    s.Host = name + ".example.net";
    // The store gets the public half only. The private half stays in pending_, where Options picks
    // it up when the node connects.
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(*k));
    EXPECT_FALSE(st_->CreateServer(ctx_, s));
    pending_.push_back({s.ID, *k});
    return {};
  }
  // i counts the EdgeNode calls from 0 and isn't checked, so the server must have been made
  // before. The key replaces the one from NodeOptions, because the node has to hold the private
  // half of the key in its server row.
  testnode::Options Options(size_t i, std::vector<std::string> caps) {
    auto o = NodeOptions(pending_[i].first);
    o.key = pending_[i].second;
    o.capabilities = std::move(caps);
    return o;
  }
  std::string Meta() {
    auto v = st_->GetClusterMeta(ctx_, kLegacyMetaKey);
    // A missing key and a failed read both give an empty string, so a comparison with an expected
    // time fails in either case.
    return v.ok() ? *v : "";
  }
  // The invalidation works synchronously against the store, so it runs on the blocking pool. RunCo
  // waits for it, and callers may check the row and the cache straight afterwards. The lambda
  // holds its own reference to the hub.
  void Invalidate(int64_t uid) {
    auto work = [h = hub_, uid] { h->PlanCache()->InvalidateUser(uid); };
    RunCo(Blocking(work));
  }

  // Server ID and private key, in the order of the EdgeNode calls. Tests use the index as the
  // node's name.
  std::vector<std::pair<std::string, cp::PrivateKey>> pending_;
};

// Two hubs run in turn: the first without an authenticator, the second with one that records what
// it is handed. Every outcome but a real user must come back as an error.
TEST_F(LocalTest, CredentialsOtherThanTicketsGoToTheAuthenticator) {
  StartHub();
  tunnel::AgentAuth a;
  a.Token = "qv_sometoken";
  auto none = RunCo(hub_->LocalAdmitAgent(Context(), a));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "cluster: agent authentication is not configured");
  ASSERT_FALSE(hub_->CloseContext(Context()));

  int64_t uid = User("a@example.com");
  auto stored = st_->GetUser(ctx_, uid);
  ASSERT_TRUE(stored.ok());
  // Kept in a variable so that the test can compare for equality: the authenticator's error must
  // reach the caller unchanged.
  const Error refused = Error::New("refused by the test");
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex mu;
  authenticate_ = [&, u = *stored](Context, std::string token,
                                   std::string ip) -> asio::awaitable<Result<store::User>> {
    {
      // The coroutine runs on a loop thread while the test reads seen from its own. The inner
      // block drops the lock before the coroutine returns.
      std::lock_guard lk(mu);
      seen.emplace_back(token, ip);
    }
    if (token == "bad") co_return refused;
    // A successful result whose user has ID 0. The admitter must not take it for an account and
    // answers with an error of its own.
    if (token == "nobody") co_return store::User{};
    co_return u;
  };
  StartHub();
  // The blanks and the newline are trimmed before the authenticator is asked, so seen[0] below
  // holds "qv_good".
  a.Token = "  qv_good \n";
  a.ClientIP = "192.0.2.7";
  auto ok = RunCo(hub_->LocalAdmitAgent(Context(), a));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->User.ID, uid);
  EXPECT_EQ(ok->User.Email, "a@example.com");
  // Domain and credential come from broker credentials. An agent let in by the authenticator has
  // neither, unlike the ticket admissions further down, which carry "localhost" and the kind
  // "ticket".
  EXPECT_TRUE(ok->Domain.empty());
  EXPECT_EQ(ok->Credential, tunnel::SessionCredential{});
  // The admission also leaves the user in the hub's user cache; the second half of the pair says
  // whether an entry was found.
  EXPECT_TRUE(hub_->users()->peek(uid).second);
  a.Token = "bad";
  auto bad = RunCo(hub_->LocalAdmitAgent(Context(), a));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), refused);
  a.Token = "nobody";
  auto nobody = RunCo(hub_->LocalAdmitAgent(Context(), a));
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Message(), "cluster: authenticator returned no user");
  std::lock_guard lk(mu);
  // One entry each for "qv_good", "bad" and "nobody". The attempt on the first hub left none, as
  // no authenticator was set then.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"qv_good", "192.0.2.7"}));
}

TEST_F(LocalTest, TheLegacyTimeIsWrittenOnceAMinuteAndAtCloseAndReadAtStart) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  // The 0.4 s show the difference between the two copies: memory keeps the fraction, the stored
  // value is cut to whole seconds.
  clock.Set(Time::FromUnix(1800000000, 400'000'000));
  StartHub(&clock);
  EXPECT_TRUE(hub_->LegacyLastSeen().IsZero());
  hub_->LegacyClient(7, "1.0.0");
  // The write is only queued by the call above, so it has to be flushed before the stored value is
  // read.
  Flush();
  EXPECT_EQ(Meta(), "1800000000");
  // Within the minute: remembered, not written.
  clock.Advance(20s);
  hub_->LegacyClient(7, "1.0.0");
  Flush();
  EXPECT_EQ(Meta(), "1800000000");
  EXPECT_EQ(hub_->LegacyLastSeen(), Time::FromUnix(1800000020, 400'000'000));
  // A minute after the write, the next one goes out.
  clock.Advance(41s);
  // 20 s + 41 s = 61 s since the last write, which is past the minute. The time 1800000061.4 is
  // stored as 1800000061.
  hub_->LegacyClient(7, "1.0.0");
  Flush();
  EXPECT_EQ(Meta(), "1800000061");
  // The close writes the latest time whatever the minute says.
  clock.Advance(5s);
  hub_->LegacyClient(7, "1.0.0");
  // Only 5 s have passed since the last write, so the minute rule alone would hold this one back.
  // The close forces it and has finished it on return, hence no Flush.
  ASSERT_FALSE(hub_->CloseContext(Context()));
  EXPECT_EQ(Meta(), "1800000066");
  hub_.reset();
  StartHub(&clock);
  // Read back from the stored decimal seconds, so the 0.4 s are gone.
  EXPECT_EQ(hub_->LegacyLastSeen(), Time::FromUnix(1800000066));
  // A value that is no positive number is ignored.
  ASSERT_FALSE(hub_->CloseContext(Context()));
  hub_.reset();
  // Set between two hubs: the value is read once, while a hub is being built, so a change under a
  // running hub would not be seen.
  ASSERT_FALSE(st_->SetClusterMeta(ctx_, kLegacyMetaKey, "-5"));
  StartHub(&clock);
  EXPECT_TRUE(hub_->LegacyLastSeen().IsZero());
}

TEST_F(LocalTest, SuspendingRevokesOnceFromTheNextSecondAndPushesTheUser) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  // A quarter past the second, so that rounding shows: the revocation time must be the next whole
  // second, 1800000001, and not the one that has begun.
  clock.Set(Time::FromUnix(1800000000, 250'000'000));
  EdgeNode("edge-a");
  StartHub(&clock);
  auto n = Connect(Options(0, {"user_update"}));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  int64_t uid = User("s@example.com");
  evSession s;
  s.ID = "ses_1";
  s.ServerID = pending_[0].first;
  s.UserID = uid;
  s.Start = clock.Now();
  // Places a session of the user on edge-a before the status changes. This is the node from which
  // the update is then expected.
  ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, s));

  ASSERT_FALSE(st_->SetUserStatus(ctx_, uid, "suspended"));
  // Must follow the status change: the hub learns of the suspension by reading the row, and in the
  // reverse order it would still find the user active.
  Invalidate(uid);
  const Time at = Time::FromUnix(1800000001);
  auto u = st_->GetUser(ctx_, uid);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->SessionsRevokedAt, at);
  // The same time has to appear in three places: the store row, the user cache and the message to
  // the node.
  EXPECT_EQ(hub_->users()->peek(uid).first.RevokedAt, at);
  auto m = n->events.Wait("message", 20s, "user_update");
  ASSERT_TRUE(m);
  cp::UserUpdate pushed;
  ASSERT_FALSE(json::Unmarshal(m->Body.bytes, pushed));
  EXPECT_EQ(pushed.UserID, uid);
  EXPECT_EQ(pushed.Status, "suspended");
  EXPECT_EQ(pushed.SessionsRevokedAt, at);

  // Again, later: no second revocation.
  clock.Advance(10s);
  // The clock now reads 1800000010.25, so a second revocation would show up as 1800000011 in the
  // row.
  Invalidate(uid);
  EXPECT_EQ(st_->GetUser(ctx_, uid)->SessionsRevokedAt, at);
  // Reactivated: nothing revoked either.
  ASSERT_FALSE(st_->SetUserStatus(ctx_, uid, "active"));
  clock.Advance(10s);
  Invalidate(uid);
  // Reactivation does not clear the time either, so credentials from before the suspension stay
  // revoked.
  EXPECT_EQ(st_->GetUser(ctx_, uid)->SessionsRevokedAt, at);
  EXPECT_EQ(hub_->users()->peek(uid).first.Status, "active");

  // A user first seen suspended is revoked as well; on a whole second the
  // time stays.
  clock.Set(Time::FromUnix(1800000100));
  // Created suspended and never cached, so the hub sees no change from active to suspended. The
  // revocation must not depend on having seen one.
  int64_t late = User("late@example.com", "suspended");
  Invalidate(late);
  EXPECT_EQ(st_->GetUser(ctx_, late)->SessionsRevokedAt, Time::FromUnix(1800000100));
}

TEST_F(LocalTest, ADeletedUserIsMarkedGoneWithoutARevocation) {
  StartHub();
  int64_t uid = User("d@example.com");
  // Puts the live user in the cache first, so that the second call has an entry to mark.
  Invalidate(uid);
  ASSERT_FALSE(st_->DeleteUser(ctx_, uid));
  Invalidate(uid);
  auto [e, found] = hub_->users()->peek(uid);
  // The entry stays in the cache with its Deleted mark instead of being removed, so a later
  // look-up can tell a deleted user from an unknown one.
  ASSERT_TRUE(found);
  EXPECT_TRUE(e.Deleted);
  EXPECT_TRUE(e.RevokedAt.IsZero());
}

TEST_F(LocalTest, InvalidatePlanSendsThePlanToEveryConnectedNodeInIDOrder) {
  EdgeNode("edge-a");
  EdgeNode("edge-b");
  StartHub();
  std::vector<std::unique_ptr<RunningNode>> nodes;
  for (size_t i = 0; i < 2; i++) {
    nodes.push_back(Connect(Options(i, {"plan_update"})));
    ASSERT_FALSE(nodes.back()->connectErr) << nodes.back()->connectErr;
    // The hub must count the node as connected before the plan changes; a node that joins later
    // would miss the push.
    ASSERT_NE(WaitConnected(pending_[i].first), nullptr);
  }
  auto plans = st_->ListPlans(ctx_);
  ASSERT_TRUE(plans.ok() && !plans->empty());
  store::Plan p = plans->front();
  p.MaxTunnels = 77;
  ASSERT_FALSE(st_->UpdatePlan(ctx_, p));
  auto work = [h = hub_, id = p.ID] { h->PlanCache()->InvalidatePlan(id); };
  RunCo(Blocking(work));
  // The sends go out in the order of the node IDs.
  auto conns = hub_->connectedNodes();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_LT(conns[0]->ID(), conns[1]->ID());
  for (auto& n : nodes) {
    auto m = n->events.Wait("message", 20s, "plan_update");
    ASSERT_TRUE(m);
    cp::PlanSnapshot snap;
    ASSERT_FALSE(json::Unmarshal(m->Body.bytes, snap));
    EXPECT_EQ(snap.ID, p.ID);
    EXPECT_EQ(snap.MaxTunnels, 77);
  }
  // The hub's own cached copy must have changed as well, not just the one sent to the nodes.
  EXPECT_EQ(hub_->users()->plan(p.ID).first.MaxTunnels, 77);
  // A plan gone from the store is dropped and sent to nobody.
  store::Plan gone;
  gone.Slug = "gone";
  gone.Name = "Gone";
  ASSERT_FALSE(st_->CreatePlan(ctx_, gone));
  // CreatePlan writes to the store alone. Without this reload the plan would never be cached, and
  // the check that it was dropped would prove nothing.
  auto reload = [h = hub_] { (void)h->users()->reloadPlans(Context()); };
  RunCo(Blocking(reload));
  ASSERT_TRUE(hub_->users()->plan(gone.ID).second);
  ASSERT_FALSE(st_->DeletePlan(ctx_, gone.ID));
  auto drop = [h = hub_, id = gone.ID] { h->PlanCache()->InvalidatePlan(id); };
  RunCo(Blocking(drop));
  EXPECT_FALSE(hub_->users()->plan(gone.ID).second);
  // The absence of a message can't be waited for, so a stray push gets 300 ms to arrive before the
  // count. The single update is the one with MaxTunnels 77.
  std::this_thread::sleep_for(300ms);
  int updates = 0;
  for (const auto& e : nodes[0]->events.All()) updates += e.Type == "plan_update";
  EXPECT_EQ(updates, 1);
}

TEST_F(LocalTest, ATunnelIDLeasedElsewhereIsAnAuthorityTimeout) {
  StartHub();
  int64_t uid = User("c@example.com");
  auto plan = hub_->users()->plan(st_->GetUser(ctx_, uid)->PlanID);
  ASSERT_TRUE(plan.second);
  // Takes the lease straight in the table, for another server and session but the same user, so
  // that only the tunnel ID can clash with the admission below.
  ASSERT_TRUE(
      hub_->leases()
          .admit("srv_other", &plan.first, hub_->now(), "tn_same", "ses_x", uid, "http", "", 0, "")
          .ok);
  tunnel::TunnelOpen t;
  t.TunnelID = "tn_same";
  t.SessionID = "ses_y";
  t.UserID = uid;
  t.Proto = "http";
  Error e = hub_->LocalAuthority()->Admit(ctx_, t);
  EXPECT_TRUE(Is(e, tunnel::ErrAuthorityTimeout)) << e;
  EXPECT_THAT(e.Message(), HasSubstr("tunnel id conflict"));
  // Each call returns the same object. The next test relies on this when it keeps a raw pointer
  // taken from one call.
  EXPECT_EQ(hub_->LocalAuthority(), hub_->LocalAuthority());
}

// Given the reservation that the registry read for the request, the local
// authority decides on it as Admit decides on the row it reads itself, and
// reads no row of its own: a record handed in that the database does not
// hold still decides.
TEST_F(LocalTest, AnAdmissionOnTheLookedUpReservationDecidesAsOnTheRow) {
  StartHub();
  int64_t uid = User("d@example.com");  // the default plan: no reserved subdomains
  int64_t other = User("e@example.com");
  store::ReservedDomain own;
  own.UserID = uid;
  own.Kind = "subdomain";
  own.Hostname = "mine.localhost";
  ASSERT_FALSE(st_->CreateReservedDomain(ctx_, own));
  store::ReservedDomain theirs = own;
  // The copy carries the ID that the store gave to own. It is cleared so that this becomes a row
  // of its own.
  theirs.ID = 0;
  theirs.UserID = other;
  theirs.Hostname = "theirs.localhost";
  ASSERT_FALSE(st_->CreateReservedDomain(ctx_, theirs));
  auto* la = dynamic_cast<tunnel::LookedUpAdmitter*>(hub_->LocalAuthority().get());
  ASSERT_NE(la, nullptr);
  // Numbers the tunnels: a repeated ID could clash with a lease. code() closes the tunnel with the
  // current number, so each open() must be judged before the next one.
  int n = 0;
  auto open = [&](const std::string& host) {
    tunnel::TunnelOpen t;
    t.TunnelID = "tn_l" + std::to_string(++n);
    t.SessionID = "ses_l";
    t.UserID = uid;
    t.Proto = "http";
    t.Hostname = host;
    return t;
  };
  // An admitted tunnel's lease goes again at once (the plan allows two).
  auto code = [&](const Error& e) {
    if (!e) {
      tunnel::TunnelClose c;
      c.TunnelID = "tn_l" + std::to_string(n);
      c.UserID = uid;
      // The tunnel was admitted but Started was never called for it; the close gives back the
      // lease alone.
      c.NeverStarted = true;
      hub_->LocalAuthority()->Ended(c);
      return std::string("admitted");
    }
    // A refusal by a limit is reported by its code, any other error by its message, so an
    // unexpected failure shows its cause in the comparison.
    const tunnel::LimitError* le = As<tunnel::LimitError>(e);
    return le ? le->Code : e.Message();
  };
  auto read = [&](const std::string& host) { return st_->GetReservedDomainByHostname(ctx_, host); };
  struct Case {
    std::string host;
    std::string want;
  };
  // The plan allows no reserved subdomains, so even the owner is refused on "mine.localhost". The
  // rule weighs the user's own reservations only: a host without one, or one reserved by somebody
  // else, passes it.
  const Case cases[] = {
      {"free.localhost", "admitted"},
      {"mine.localhost", "subdomain_not_reserved"},
      {"theirs.localhost", "admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(code(hub_->LocalAuthority()->Admit(ctx_, open(c.host))), c.want);
    EXPECT_EQ(code(la->AdmitLookedUp(ctx_, open(c.host), read(c.host))), c.want);
  }
  // A record that no row matches. The loop above admitted "free.localhost" on the database's
  // answer, so a refusal now can only come from the record handed in.
  store::ReservedDomain handed = own;
  handed.Hostname = "free.localhost";
  EXPECT_EQ(
      code(la->AdmitLookedUp(ctx_, open("free.localhost"), Result<store::ReservedDomain>(handed))),
      "subdomain_not_reserved");
}

TEST_F(LocalTest, ARevocationWrittenOutsideTheProcessReachesTheNodes) {
  // Set before the hub starts. The short interval lets the periodic comparison with the store run
  // many times within the 20 s below.
  timing_.FactsReconcile = 200ms;
  EdgeNode("edge-a");
  StartHub();
  auto n = Connect(Options(0, {"user_update"}));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  int64_t uid = User("r@example.com");
  Invalidate(uid);  // cached, active, nothing revoked
  evSession s;
  s.ID = "ses_1";
  s.ServerID = pending_[0].first;
  s.UserID = uid;
  s.Start = hub_->now();
  ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, s));
  // Another process (the command line, a restored backup) revokes.
  const Time at = Time::FromUnix(1900000000);
  // Written to the store with no Invalidate after it, so the hub can find the change only by its
  // own periodic check.
  ASSERT_FALSE(st_->SetSessionsRevokedAt(ctx_, uid, at));
  std::optional<testnode::Event> m;
  auto end = std::chrono::steady_clock::now() + 20s;
  cp::UserUpdate pushed;
  // Goes through all events each time rather than waiting for the first user_update, which may be
  // an earlier one without the revocation. Only a message with the expected time fills pushed.
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& e : n->events.All()) {
      if (e.Event != "message" || e.Type != "user_update") continue;
      cp::UserUpdate u;
      // Unmarshal returns an error that is true on failure, so the negation means that the body
      // was decoded.
      if (!json::Unmarshal(e.Body.bytes, u) && u.SessionsRevokedAt == at) pushed = u;
    }
    if (pushed.UserID != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pushed.UserID, uid);
  EXPECT_EQ(pushed.Status, "active");
  EXPECT_EQ(hub_->users()->peek(uid).first.RevokedAt, at);
}

// ---- Tickets and resume credentials on the control server's own edge ----

class LocalTicketTest : public LocalTest {
 protected:
  void SetUp() override {
    // The base class sets up the store, which User needs.
    LocalTest::SetUp();
    uid_ = User("t@example.com");
    auto k = cp::GenerateKey();
    ASSERT_TRUE(k.ok());
    client_ = *k;
  }
  // Credentials issued by the running hub for the server.
  credentials Issue(const std::string& server = "srv_main", bool resume = false) {
    auto u = st_->GetUser(ctx_, uid_);
    EXPECT_TRUE(u.ok());
    // Without a client key only a ticket is asked for. With one, the issuer also returns a resume
    // credential tied to that key, whose private half signs in Proof.
    std::optional<clientKey> ck;
    if (resume) {
      clientKey c;
      auto pub = cp::PublicOf(client_);
      std::copy(pub.begin(), pub.end(), c.begin());
      ck = c;
    }
    auto plan = hub_->users()->plan(u->PlanID);
    auto r = hub_->admission().issuer().issueCredentials(
        server, *u, plan.second ? &plan.first : nullptr, "localhost", ck);
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed issue gives empty credentials: the test records the failure and goes on to fail at
    // its admission.
    return r.ok() ? *r : credentials{};
  }
  Result<tunnel::Admission> AdmitToken(const std::string& token, std::string proof = "",
                                       int64_t proof_time = 0, std::string exporter = "") {
    tunnel::AgentAuth a;
    a.Token = token;
    a.ClientIP = "192.0.2.9";
    a.Proof = std::move(proof);
    a.ProofTime = proof_time;
    a.Exporter = std::move(exporter);
    return RunCo(hub_->LocalAdmitAgent(Context(), a));
  }
  std::string Proof(int64_t at, const std::string& exporter) {
    // The signature covers the server's name, the time and the connection's exporter value, so a
    // proof holds for that combination alone.
    auto sig = cp::SignEd25519(client_, proto::ResumeProofPayload("srv_main", at, exporter));
    EXPECT_TRUE(sig.ok());
    return cp::B64(*sig);
  }
  static std::string Why(const Result<tunnel::Admission>& r) {
    if (r.ok()) return "admitted";
    return r.error().Message();
  }

  int64_t uid_ = 0;
  cp::PrivateKey client_{};
};

// Every refusal of a credential itself starts with this text; the reason after it tells which step
// refused.
const std::string kInvalid = "tunnel: ticket invalid or expired: ";

TEST_F(LocalTicketTest, AThisRunsTicketIsAdmittedOnceAndOnlyForThisServer) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1700000000)));
  StartHub(&clock);
  credentials c = Issue();
  auto first = AdmitToken("  " + c.Ticket + " ");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->User.ID, uid_);
  EXPECT_EQ(first->User.Email, "t@example.com");
  EXPECT_EQ(first->User.Status, "active");
  EXPECT_EQ(first->Domain, "localhost");
  EXPECT_EQ(first->Credential.ID, c.TicketID);
  EXPECT_EQ(first->Credential.Kind, "ticket");
  EXPECT_EQ(first->Credential.IssuedAt, c.IssuedAt.Unix());
  auto second = AdmitToken(c.Ticket);
  // The first admission took the ticket out of this run's table, so a used ticket and an unknown
  // one look the same.
  EXPECT_EQ(Why(second), kInvalid + "ticket unknown or already used");
  EXPECT_TRUE(Is(second.error(), tunnel::ErrTicketInvalid));
  // For a node, or mangled: rejected.
  credentials other = Issue("srv_bbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(Why(AdmitToken(other.Ticket)), kInvalid + "ticket rejected");
  // This ticket is already used, yet the reason is "ticket rejected": the signature is checked
  // before the table is asked.
  EXPECT_EQ(Why(AdmitToken(c.Ticket + "x")), kInvalid + "ticket rejected");
  // A resume credential is no ticket, and a ticket no resume credential.
  credentials r = Issue("srv_main", true);
  EXPECT_EQ(Why(AdmitToken(r.Resume)), kInvalid + "resume proof missing");
  // Swaps the ticket's four-character prefix for that of a resume credential. No proof is given
  // either, but the credential is checked first, so its rejection is what is reported.
  EXPECT_EQ(Why(AdmitToken("qvr_" + r.Ticket.substr(4))), kInvalid + "resume credential rejected");
  // Authenticating a legacy agent does not move the legacy time; only the
  // registry's hook does.
  EXPECT_TRUE(hub_->LegacyLastSeen().IsZero());
}

TEST_F(LocalTicketTest, OfTwoAdmissionsOfOneTicketRacingExactlyOnePasses) {
  StartHub();
  for (int round = 0; round < 5; round++) {
    credentials c = Issue();
    std::vector<std::future<std::string>> fs;
    for (int i = 0; i < 4; i++) {
      tunnel::AgentAuth a;
      a.Token = c.Ticket;
      auto one = [h = hub_, a]() -> asio::awaitable<std::string> {
        co_return Why(co_await h->LocalAdmitAgent(Context(), a));
      };
      // Each admission gets its own strand, so they can run in parallel. co_spawn is given the
      // lambda itself, not its result, and keeps the captured hub and token alive until the
      // coroutine ends.
      fs.push_back(asio::co_spawn(asio::make_strand(TestRuntime()->executor()), std::move(one),
                                  asio::use_future));
    }
    int passed = 0;
    for (auto& f : fs) {
      std::string r = f.get();
      if (r == "admitted") {
        passed++;
      } else {
        // A loser may be stopped at either of two places: the ticket table says "unknown or
        // already used", the replay cache "already used".
        EXPECT_THAT(r, ::testing::AnyOf(HasSubstr("ticket already used"),
                                        HasSubstr("ticket unknown or already used")));
      }
    }
    EXPECT_EQ(passed, 1) << "round " << round;
  }
}

TEST_F(LocalTicketTest, APreviousRunsTicketIsAdmittedOnceAfterARestart) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1700000000)));
  StartHub(&clock);
  credentials c = Issue();
  ASSERT_FALSE(hub_->CloseContext(Context()));
  hub_.reset();
  // Puts the new run's start 5 s after the ticket's issue time, which is how the ticket is
  // recognised as a previous run's.
  clock.Advance(5s);
  StartHub(&clock);
  auto once = AdmitToken(c.Ticket);
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_EQ(once->Credential.Kind, "ticket");
  // The new run's table never held this ticket, so the replay cache is what refuses the second
  // use, with its own wording.
  EXPECT_EQ(Why(AdmitToken(c.Ticket)), kInvalid + "ticket already used");
  // Signed after this run started but not in its table: refused.
  cp::Claims claims;
  claims.V = 1;
  claims.Type = "t";
  claims.KID = hub_->keys().ticketKID;
  claims.ID = "tk_notissuedbythisrun00";
  claims.Audience = "srv_main";
  claims.UserID = uid_;
  // The clock has not moved since the hub started, so the issue time equals the start: 1700000005
  // already counts as this run. Signature, audience and expiry are all good, which leaves the
  // missing table entry as the reason to refuse.
  claims.IssuedAt = clock.Now().Unix();
  claims.Expires = claims.IssuedAt + 60;
  auto forged = cp::Sign(hub_->keys().ticket, claims);
  ASSERT_TRUE(forged.ok()) << forged.error();
  EXPECT_EQ(Why(AdmitToken(*forged)), kInvalid + "ticket unknown or already used");
}

TEST_F(LocalTicketTest, AResumeCredentialNeedsAFreshProofOverThisConnection) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1700000000)));
  StartHub(&clock);
  credentials c = Issue("srv_main", true);
  ASSERT_FALSE(c.Resume.empty());
  std::string exporter(32, 'e');
  int64_t at = clock.Now().Unix();
  std::string proof = Proof(at, exporter);
  auto ok = AdmitToken(c.Resume, proof, at, exporter);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Credential.Kind, "resume");
  EXPECT_EQ(ok->Credential.ID, c.ResumeID);
  EXPECT_EQ(Why(AdmitToken(c.Resume, proof, at, exporter)), kInvalid + "resume proof already used");
  // Made for another connection's TLS session.
  EXPECT_EQ(Why(AdmitToken(c.Resume, Proof(at + 1, std::string(32, 'o')), at + 1, exporter)),
            kInvalid + "resume proof rejected");
  // Any number of times, each with a fresh proof; the twenty-first in one
  // instant hits the limiter (two of its tokens went above).
  int admitted = 0;
  Error last;
  for (int i = 0; i < 19; i++) {
    // Each round signs another second, from at - 1 down to at - 19. A repeated time would give the
    // same signature and be refused as a replay.
    auto r = AdmitToken(c.Resume, Proof(at - 1 - i, exporter), at - 1 - i, exporter);
    if (r.ok()) {
      admitted++;
    } else {
      last = r.error();
    }
  }
  // 2 tokens used before and 18 here make 20. The one attempt left over is refused, and last holds
  // its error.
  EXPECT_EQ(admitted, 18);
  EXPECT_TRUE(Is(last, tunnel::ErrNotAccepting)) << last;
  EXPECT_THAT(last.Message(), HasSubstr("too many connection attempts; retrying"));
}

TEST_F(LocalTicketTest, TheUsersStandingDecidesAfterTheCredential) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time::FromUnix(1800000000));
  StartHub(&clock);
  // One ticket for each refusal to come, as a ticket is good for one admission at most.
  credentials c = Issue();
  credentials d = Issue();
  // Revoked a second after issuing.
  clock.Advance(1s);
  // Changes the cached user only, not the row. The ticket was issued at 1800000000 and the
  // revocation is at 1800000001, so the ticket is the older of the two.
  hub_->users()->setRevoked(uid_, clock.Now());
  EXPECT_EQ(Why(AdmitToken(c.Ticket)), kInvalid + "credential revoked");
  // Suspended.
  ASSERT_FALSE(st_->SetUserStatus(ctx_, uid_, "suspended"));
  Invalidate(uid_);
  auto s = AdmitToken(d.Ticket);
  ASSERT_FALSE(s.ok());
  // This ticket is older than the revocation too, but the answer is the suspension: the status is
  // looked at before the revocation time.
  EXPECT_TRUE(Is(s.error(), tunnel::ErrSessionSuspended)) << s.error();
  // Gone.
  ASSERT_FALSE(st_->SetUserStatus(ctx_, uid_, "active"));
  // Issued before the deletion, because Issue reads the user's row. The refusal below lacks the
  // kInvalid prefix: the ticket is good, its account is gone.
  credentials e = Issue();
  ASSERT_FALSE(st_->DeleteUser(ctx_, uid_));
  Invalidate(uid_);
  EXPECT_EQ(Why(AdmitToken(e.Ticket)), "cluster: the account of this credential no longer exists");
}

}  // namespace
}  // namespace qv::cluster
