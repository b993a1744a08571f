// The admitter against real signed credentials, a real spool and user
// cache, a fake clock and a scripted control channel.
#include "internal/server/node/admit.h"

#include <gtest/gtest.h>

#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/proto/codec.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/tunnel/errors.h"

namespace qv::node {
namespace {

namespace cp = clusterproto;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs the admitter on one credential after another and checks three things: the answer the agent
// gets, what the control channel was asked, and what the backend and the session records hold
// afterwards. The channel's level chooses the path: 2 redeems, 1 refuses after the local checks, 0
// applies the offline rule. Each test gets a fixture of its own, so limiters, replay caches and
// known users start empty. Rows within a test share them, which is why some tables use several
// user ids or depend on their row order. Time moves only when a test advances the fake clock.
constexpr const char* kNode = "srv_node1";

// The fields have no lock: a test sets them between admissions and reads them after SyncWait has
// returned, when no admission is running.
class fakeChannel final : public admitChannel {
 public:
  // Starts as up, so a test that sets nothing goes through redeem().
  int level = 2;
  bool budget = true;
  // Not zero, so that a record or a missedSnapshot call that carries 7 must have taken it from the
  // channel.
  uint64_t gen = 7;
  int offline = 0;
  // One entry in each per redeem() call, in step, so types.size() is the number of redemptions
  // asked so far.
  std::vector<std::string> types, bodies;
  std::vector<std::pair<std::string, uint64_t>> missed;
  // The answer of each redemption; default: ok for the claimed user.
  std::function<Result<cp::RedeemResult>()> answer = [] {
    // Sets neither User nor Usage: by default an answer brings no user update and no month totals.
    cp::RedeemResult r;
    r.OK = true;
    r.Email = "u@example.com";
    r.Name = "U";
    return Result<cp::RedeemResult>(r);
  };

  // The connection can be null because redeem() below ignores it.
  std::pair<std::shared_ptr<connState>, int> current() override { return {nullptr, level}; }
  bool takeBudget() override { return budget; }
  boost::asio::awaitable<Result<cp::RedeemResult>> redeem(Context, std::shared_ptr<connState>,
                                                          std::string type,
                                                          json::RawJSON body) override {
    // Recorded before the answer is made, so a redemption that ends in an error still counts as
    // asked.
    types.push_back(type);
    bodies.push_back(body.bytes);
    co_return answer();
  }
  uint64_t generation() override { return gen; }
  void addOfflineAdmit() override { offline++; }
  void missedSnapshot(const std::string& id, uint64_t g) override { missed.emplace_back(id, g); }
};

// A monthly value of 0 gives the plan without a limit, which the offline rule admits without
// totals; anything above 0 gives the limited one. The slug lets a test see which plan was stored.
cp::PlanSnapshot plan(int64_t monthly) {
  cp::PlanSnapshot p;
  p.ID = 3;
  p.Slug = monthly > 0 ? "limited" : "unlimited";
  p.MaxTunnels = 2;
  p.BandwidthMonthlyBytes = monthly;
  return p;
}

class AdmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two key pairs with different roles: key_ signs tickets and resume credentials, client_ signs
    // the agent's resume proofs.
    key_ = *cp::GenerateKey();
    pub_ = cp::PublicOf(key_);
    client_ = *cp::GenerateKey();
    SpoolOptions so;
    so.clock = &clock_;
    so.log = log::Logger::Discard();
    spool_ = *OpenSpool(testutil::TestDir("admit").string(), so);
    // Both of the backend's clocks are the one fake clock, as are now and wall below, so toCP can
    // return its argument unchanged.
    backend_ = std::make_shared<RemoteBackend>(
        spool_, [this] { return clock_.Now(); }, [this] { return clock_.Now(); },
        log::Logger::Discard(), minutes(10));
    ch_ = std::make_shared<fakeChannel>();
    admitDeps d;
    d.nodeID = kNode;
    d.log = log::Logger::Discard();
    d.now = [this] { return clock_.Now(); };
    d.wall = [this] { return clock_.Now(); };
    d.toCP = [](Time t) { return t; };
    // The only key the admitter knows. credential() puts the same id into KID, and a signature by
    // another key would not verify against it.
    d.ticketKeys = [this](Time) { return cp::TicketKeys{{cp::KeyID(pub_), pub_}}; };
    d.ch = ch_;
    d.backend = backend_;
    d.invalidateUser = [this](int64_t id) { invalidated_.push_back(id); };
    d.markUsersDirty = [this] { dirty_++; };
    // Built last, over the channel and backend that the fixture keeps too: a test changes them
    // between admissions and the same admitter sees the change.
    adm_ = std::make_shared<admitter>(std::move(d));
  }

  // A credential signed with the ticket key; times relative to now.
  std::string credential(std::string typ, int64_t uid, std::string aud, seconds iat_ago,
                         seconds exp_in, int64_t monthly = 0) {
    cp::Claims c;
    c.Type = std::move(typ);
    c.KID = cp::KeyID(pub_);
    // A new id for each credential, so two tickets for the same user are separate ones to the
    // check that a ticket is used once.
    c.ID = "tk_" + std::to_string(++serial_);
    c.Audience = std::move(aud);
    c.UserID = uid;
    c.Plan = plan(monthly);
    c.Domain = "tunnel.example";
    // Claims hold whole seconds. A negative exp_in puts the expiry in the past: -29 s gives an
    // Expires 29 s before now.
    c.IssuedAt = (clock_.Now() - iat_ago).Unix();
    c.Expires = (clock_.Now() + exp_in).Unix();
    // Only a resume credential names a client key; the private half in client_ must have signed
    // the proof that comes with it.
    if (c.Type == "r") {
      auto pub = cp::PublicOf(client_);
      c.ClientKey.assign(pub.begin(), pub.end());
    }
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    auto s = cp::Sign(key_, c);
    EXPECT_TRUE(s.ok()) << s.error();
    return *s;
  }
  // By default issued 1 s ago, good for 60 s more, for user 42 on the plan without a monthly
  // limit.
  std::string ticket(int64_t uid = 42, int64_t monthly = 0) {
    return credential("t", uid, kNode, seconds(1), seconds(60), monthly);
  }
  // The signature covers the node id, the time and the exporter value. auth() sends the same
  // exporter_, but the caller must put the same time into ProofTime or the proof does not match.
  std::string proof(int64_t at) {
    return cp::B64(*cp::SignEd25519(client_, proto::ResumeProofPayload(kNode, at, exporter_)));
  }

  // The default address is shared by all admissions that name none, so a test that makes more than
  // 30 in a row from it can run into the address limit.
  tunnel::AgentAuth auth(std::string token, std::string ip = "198.51.100.7") {
    tunnel::AgentAuth a;
    a.Token = std::move(token);
    a.ClientIP = std::move(ip);
    a.ClientVersion = "1.2.3";
    a.OS = "linux";
    // Takes numbers from the same counter as the credential ids: they have gaps but do not repeat
    // within a test.
    a.SessionID = "ses_" + std::to_string(++serial_);
    a.Exporter = exporter_;
    return a;
  }
  // Blocks until the coroutine has finished on the runtime, so the effects on channel, backend and
  // records are complete when the result is looked at.
  Result<tunnel::Admission> admit(tunnel::AgentAuth a) {
    return SyncWait(rt_.executor(), adm_->AdmitAgent(Context(), std::move(a)));
  }

  // Declared before the spool, backend and admitter, which refer to it, and so destroyed after
  // them. It starts on a whole second, which keeps limits that differ by one second exact after
  // the claims drop fractions.
  FakeClock clock_{Time(seconds(1'780'000'000))};
  Runtime rt_{1};
  cp::PrivateKey key_{}, client_{};
  cp::PublicKey pub_{};
  std::string exporter_ = std::string(32, 'x');
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<RemoteBackend> backend_;
  std::shared_ptr<fakeChannel> ch_;
  std::shared_ptr<admitter> adm_;
  std::vector<int64_t> invalidated_;
  int dirty_ = 0;
  int serial_ = 0;
};

// Each refused row has one defect, and the whole message is compared, so the reason is fixed along
// with the kind of error. Tokens are functions because a ticket must be signed when its row runs.
TEST_F(AdmitterTest, CredentialChecksInOrder) {
  struct row {
    std::string name;
    std::function<std::string()> token;
    std::string want;  // empty: admitted
  };
  // The two expiry rows enclose the tolerance after Expires: 29 s past is still admitted, 31 s
  // past is refused.
  std::vector<row> rows = {
      {"ticket with spaces", [&] { return "  " + ticket() + "\n"; }, ""},
      {"authtoken", [] { return std::string("qva_0123456789abcdef"); },
       "node: edge servers accept only connection tickets; connect through the Quorvane control "
       "server"},
      {"other audience", [&] { return credential("t", 42, "srv_other", seconds(1), seconds(60)); },
       "tunnel: ticket invalid or expired: issued for another server"},
      {"expired 29 s ago", [&] { return credential("t", 42, kNode, seconds(90), -seconds(29)); },
       ""},
      {"expired 31 s ago", [&] { return credential("t", 42, kNode, seconds(90), -seconds(31)); },
       "tunnel: ticket invalid or expired: expired or not yet valid"},
      {"bad signature",
       [&] {
         // A character inside the signature: still valid base64url.
         std::string t = ticket();
         // The fifth character after the dot. The last one would not do, since some of its bits
         // carry no signature data and a change there could go unnoticed.
         char& c = t[t.find('.') + 5];
         // The new character must differ from the old: an A becomes B, anything else becomes A.
         c = c == 'A' ? 'B' : 'A';
         return t;
       },
       "tunnel: ticket invalid or expired: invalid signature"},
      {"garbage after the prefix", [] { return std::string("qvt_nonsense"); },
       "tunnel: ticket invalid or expired: malformed"},
  };
  for (const auto& r : rows) {
    auto got = admit(auth(r.token()));
    if (r.want.empty()) {
      ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
      EXPECT_EQ(got->User.ID, 42) << r.name;
      EXPECT_EQ(got->Credential.Kind, "ticket") << r.name;
    } else {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error().Message(), r.want) << r.name;
    }
  }
  // Only the admitted ones were redeemed.
  EXPECT_EQ(ch_->types, (std::vector<std::string>{"ticket_redeem", "ticket_redeem"}));
}

// One ticket goes through four admissions. The first two are refused before the ticket is marked
// as used, so the third can still use it; if marking came earlier, an agent that retries after a
// passing refusal would be told that its ticket was already used.
TEST_F(AdmitterTest, TicketUsedOnceButNotWhenRefusedBeforeUse) {
  std::string t = ticket();
  ch_->level = 1;
  auto syncing = admit(auth(t));
  ASSERT_FALSE(syncing.ok());
  EXPECT_EQ(syncing.error().Message(),
            "tunnel: server not accepting sessions: reconnecting to the control server");
  ch_->level = 2;
  // With the channel up but no token left in the control budget, the refusal must again leave the
  // ticket unused.
  ch_->budget = false;
  auto busy = admit(auth(t));
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), tunnel::ErrNotAccepting));
  ch_->budget = true;
  auto first = admit(auth(t));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->User.Email, "u@example.com");
  auto again = admit(auth(t));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "tunnel: ticket invalid or expired: ticket already used");
  EXPECT_TRUE(Is(again.error(), tunnel::ErrTicketInvalid));
}

// The resume credential itself may come back many times; what is used up is each proof. The same
// credential is therefore sent in all five attempts.
TEST_F(AdmitterTest, ResumeProofsAreUsedOnce) {
  std::string cred = credential("r", 42, kNode, seconds(3600), std::chrono::hours(20));
  int64_t t = clock_.Now().Unix();
  auto with_proof = [&](std::string p, int64_t at) {
    tunnel::AgentAuth a = auth(cred);
    a.Proof = std::move(p);
    a.ProofTime = at;
    return admit(a);
  };
  auto one = with_proof(proof(t), t);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->Credential.Kind, "resume");
  // Another time gives another signed payload and so another proof, which passes with the same
  // credential.
  auto two = with_proof(proof(t - 1), t - 1);
  ASSERT_TRUE(two.ok()) << two.error();
  // Ed25519 signatures are deterministic: signing the same payload again gives the same bytes as
  // the first proof, so this is a true repeat.
  auto replayed = with_proof(proof(t), t);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().Message(),
            "tunnel: ticket invalid or expired: resume proof already used");
  auto missing = with_proof("", t);
  EXPECT_EQ(missing.error().Message(), "tunnel: ticket invalid or expired: resume proof missing");
  // This proof was not used before and its signature fits its time; 121 s back is simply too old.
  auto stale = with_proof(proof(t - 121), t - 121);
  EXPECT_EQ(stale.error().Message(), "tunnel: ticket invalid or expired: resume proof rejected");
  // Two entries for five attempts: the repeated, missing and stale proofs were refused without
  // asking the control server.
  EXPECT_EQ(ch_->types, (std::vector<std::string>{"resume_redeem", "resume_redeem"}));
  EXPECT_NE(ch_->bodies[0].find(cred), std::string::npos);
}

// The address limit is tried with credentials that cannot pass, the user limit with valid ones, so
// each shows up on its own.
TEST_F(AdmitterTest, HandshakeLimitsByAddressAndUser) {
  struct row {
    std::string name;
    std::function<std::string(int)> ip;
    int tries;
    int want_limited;  // the first refused attempt (1-based), 0: none
  };
  // Each row has its own addresses, so counts do not carry over. In the /64 row 31 addresses share
  // their first four groups and count as one client; in the next row the fourth group changes, so
  // each address is a client with one attempt. Loopback passes 40 attempts without a limit.
  std::vector<row> rows = {
      {"one IPv4 address", [](int) { return std::string("203.0.113.5"); }, 31, 31},
      {"IPv4 mapped in IPv6", [](int) { return std::string("::ffff:203.0.113.6"); }, 31, 31},
      {"one IPv6 /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 31, 31},
      {"different /64s", [](int i) { return "2001:db8:2:" + std::to_string(i + 1) + "::1"; }, 31,
       0},
      {"loopback", [](int) { return std::string("127.0.0.1"); }, 40, 0},
      {"IPv6 loopback", [](int) { return std::string("::1"); }, 40, 0},
  };
  for (const auto& r : rows) {
    int limited = 0;
    for (int i = 0; i < r.tries; i++) {
      // Malformed credentials: the address limit applies before any check.
      auto got = admit(auth("qvt_x", r.ip(i)));
      ASSERT_FALSE(got.ok());
      // Earlier attempts fail too, with the error for a malformed credential; only the first
      // rate-limit error is noted.
      if (got.error() == errAdmitRateLimited() && limited == 0) limited = i + 1;
    }
    EXPECT_EQ(limited, r.want_limited) << r.name;
  }
  // 21 handshakes of one user at the same moment: the 21st is limited. The
  // channel is syncing, so the first 20 stop after the user limit.
  ch_->level = 1;
  int limited = 0;
  for (int i = 0; i < 21; i++) {
    // Every attempt has its own address, so the address limit cannot be what refuses the 21st. The
    // tickets are valid because the user is known only from a credential that passed its checks.
    auto got = admit(auth(ticket(77), "10.1.0." + std::to_string(i + 1)));
    ASSERT_FALSE(got.ok());
    if (got.error() == errAdmitRateLimited() && limited == 0) limited = i + 1;
  }
  EXPECT_EQ(limited, 21);
}

// The key is built from the decoded bytes, so it does not depend on how the proof was spelled;
// text that does not decode still gets a key and can be remembered.
TEST(AdmitKeysTest, ProofKeys) {
  EXPECT_EQ(proofKey("AAEC"), "p:000102");
  EXPECT_EQ(proofKey("not base64!"), "p:not base64!");
}

// Each row scripts one answer to a valid ticket and fixes the error the agent sees, then the end
// of the test looks at what the answers left in the backend.
TEST_F(AdmitterTest, RedeemAnswers) {
  auto ok_for = [](int64_t uid, std::string status) {
    return [uid, status] {
      cp::RedeemResult r;
      r.OK = true;
      r.User.UserID = uid;
      r.User.Status = status;
      return Result<cp::RedeemResult>(r);
    };
  };
  // The message is set so that the test would notice it: none of the expected errors contains it,
  // as the admitter words the refusal from the code alone.
  auto refused = [](std::string code) {
    return [code] {
      cp::RedeemResult r;
      r.Code = code;
      r.Message = "ignored";
      return Result<cp::RedeemResult>(r);
    };
  };
  struct row {
    std::string name;
    std::function<Result<cp::RedeemResult>()> answer;
    std::string want;
    // An empty Error means that the row checks only the text.
    Error is;
    int64_t uid = 42;
  };
  // A refusal with account_suspended does not mark user 42 as suspended here: the next rows still
  // reach the redemption with new tickets for 42. Only the answer that carries a user update does.
  // The last answer has user id 0 and is applied to the ticket's user, 44.
  std::vector<row> rows = {
      {"time-out",
       [] { return Result<cp::RedeemResult>(Error::New("clusterproto: request timed out")); },
       "tunnel: server not accepting sessions: the control server did not answer in time",
       tunnel::ErrNotAccepting},
      {"auth_failed", refused("auth_failed"), "node: the control server rejected the credential",
       Error()},
      {"account_suspended", refused("account_suspended"),
       "node: user 42: tunnel: account suspended", tunnel::ErrSessionSuspended},
      {"ticket_invalid", refused("ticket_invalid"),
       "tunnel: ticket invalid or expired: refused by the control server",
       tunnel::ErrTicketInvalid},
      {"another user", ok_for(43, "active"),
       "tunnel: server not accepting sessions: inconsistent redeem result",
       tunnel::ErrNotAccepting},
      {"suspended in the answer", ok_for(42, "suspended"),
       "node: user 42: tunnel: account suspended", tunnel::ErrSessionSuspended},
      // Another user: the first is now known here as suspended.
      {"deleted in the answer", ok_for(0, "deleted"),
       "tunnel: ticket invalid or expired: account deleted", tunnel::ErrTicketInvalid, 44},
  };
  for (const auto& r : rows) {
    ch_->answer = r.answer;
    // Kept in a variable because its session id is needed for the record lookup below.
    tunnel::AgentAuth a = auth(ticket(r.uid));
    auto got = admit(a);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().Message(), r.want) << r.name;
    if (r.is) {
      EXPECT_TRUE(Is(got.error(), r.is)) << r.name;
    }
    // A failed redeem leaves no session record.
    EXPECT_FALSE(adm_->record(a.SessionID)) << r.name;
  }
  // The refusing answers' user updates were still applied, with the
  // claims' plan in place of the empty one.
  EXPECT_EQ(backend_->entry(42)->status, "suspended");
  auto e = backend_->entry(44);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "deleted");
  EXPECT_EQ(e->plan.Slug, "unlimited");
  // One call for each update that was applied: 42 from the suspended row and 44 from the deleted
  // one. User 43 is absent, since an answer for a user other than the ticket's is not applied.
  EXPECT_EQ(invalidated_, (std::vector<int64_t>{42, 44}));
  // Known as suspended here: refused before any redemption.
  size_t asked = ch_->types.size();
  EXPECT_EQ(admit(auth(ticket(42))).error().Message(), "node: user 42: tunnel: account suspended");
  EXPECT_EQ(ch_->types.size(), asked);
}

// One answer with every kind of usage data, followed to where each part ends up: the admission,
// the backend's entry and the session record.
TEST_F(AdmitterTest, RedeemInstallsTotalsAndRecordsTheSession) {
  ch_->answer = [this] {
    cp::RedeemResult r;
    r.OK = true;
    r.Email = "e@example.com";
    r.Usage.UserID = 42;
    // Written by the same monthText() as the other tests use, so the totals belong to the month
    // the fake clock is in.
    r.Usage.Month = monthText(clock_.Now());
    r.Usage.BytesIn = 1000;
    r.Usage.BytesOut = 500;
    r.Usage.Version = 3;
    r.Usage.Share = 9000;
    r.AsOf = std::vector<cp::EpochAck>{{"ep1", 4}};
    return Result<cp::RedeemResult>(r);
  };
  tunnel::AgentAuth a = auth(ticket(42, 1'000'000));
  auto got = admit(a);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->User.Email, "e@example.com");
  // The answer named no status; the user counts as active.
  EXPECT_EQ(got->User.Status, "active");
  // The domain comes from the ticket's claims, as the answer has none.
  EXPECT_EQ(got->Domain, "tunnel.example");
  EXPECT_FALSE(got->Credential.Unredeemed);
  auto e = backend_->entry(42);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->totKnown);
  EXPECT_EQ(e->totIn, 1000);
  EXPECT_EQ(e->share, 9000);
  EXPECT_EQ(e->asOf, (std::map<std::string, uint64_t>{{"ep1", 4}}));
  auto rec = adm_->record(a.SessionID);
  ASSERT_TRUE(rec);
  // A redeemed session gets a record too, but one that does not wait for a snapshot.
  EXPECT_FALSE(rec->unredeemed);
  // Searches the raw body, so it depends on the encoder writing no space after the colon.
  EXPECT_NE(ch_->bodies[0].find("\"session_id\":\"" + a.SessionID + "\""), std::string::npos);
  EXPECT_NE(ch_->bodies[0].find("\"ticket_id\":\"tk_"), std::string::npos);
}

// A control server that has not loaded its month totals yet answers with
// none (a record of nobody) or, before it knew better, with zeros under
// version 0: neither is taken for the user's usage, so while cut off the
// node still refuses an account whose usage it does not know.
TEST_F(AdmitterTest, RedeemWithoutMonthTotalsLeavesTheUsageUnknown) {
  struct row {
    std::string name;
    cp::UserTotals usage;
  };
  const std::vector<row> rows = {
      {"no totals", cp::UserTotals{}},
      {"zeros under version 0", cp::UserTotals{43, monthText(clock_.Now()), 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    // Adds the row's name to every failure in this scope.
    SCOPED_TRACE(r.name);
    ch_->level = 2;
    ch_->answer = [&r] {
      cp::RedeemResult a;
      a.OK = true;
      a.Usage = r.usage;
      return Result<cp::RedeemResult>(a);
    };
    // While the channel is up, unknown usage is no reason to refuse: the same account gets in here
    // and is refused once the level is 0.
    auto got = admit(auth(ticket(43, 1'000'000)));
    ASSERT_TRUE(got.ok()) << got.error();
    auto e = backend_->entry(43);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->totKnown);
    ch_->level = 0;
    // Needs a new ticket, since the first one was used up above.
    auto offline = admit(auth(ticket(43, 1'000'000)));
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error(), errOfflineUnknownUsage());
  }
}

// An account gets in while cut off if its plan has no monthly limit or if the node holds its
// totals for the month; the limited account without totals is the one refused.
TEST_F(AdmitterTest, OfflineRule) {
  ch_->level = 0;
  struct row {
    std::string name;
    int64_t uid, monthly;
    bool totals;  // the node holds the user's month totals
    bool admitted;
  };
  std::vector<row> rows = {
      {"unlimited plan", 50, 0, false, true},
      {"limited plan, never seen", 51, 1'000'000, false, false},
      {"limited plan, totals known", 52, 1'000'000, true, true},
  };
  for (const auto& r : rows) {
    if (r.totals) {
      cp::UsageTotals t;
      // Installed before the admission, as totals from the control server would be; the same plan
      // without them is refused in the row above.
      t.Users = std::vector<cp::UserTotals>{{r.uid, monthText(clock_.Now()), 10, 10, 1, 100}};
      backend_->InstallTotals(t);
    }
    // Kept because the admission and the record must both carry this exact ticket as the session's
    // proof.
    std::string tok = ticket(r.uid, r.monthly);
    tunnel::AgentAuth a = auth(tok);
    auto got = admit(a);
    if (!r.admitted) {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error(), errOfflineUnknownUsage()) << r.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
    EXPECT_TRUE(got->Credential.Unredeemed) << r.name;
    EXPECT_EQ(got->Credential.Proof, tok) << r.name;
    auto rec = adm_->record(a.SessionID);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_TRUE(rec->unredeemed);
    // The channel's generation at the time of the admission.
    EXPECT_EQ(rec->gen, 7u);
    EXPECT_EQ(rec->rec.Proof, tok);
    EXPECT_EQ(rec->rec.Kind, "ticket");
  }
  // The refused account is not counted, so three rows give two.
  EXPECT_EQ(ch_->offline, 2);
  EXPECT_TRUE(ch_->types.empty());
}

// Losing the connection in mid-redemption is handled like having none, even though the level still
// says 2: the offline rule decides. A time-out, by contrast, refuses the agent, as RedeemAnswers
// shows.
TEST_F(AdmitterTest, ConnectionClosedDuringRedeemAdmitsOffline) {
  ch_->answer = [] { return Result<cp::RedeemResult>(cp::ErrConnectionClosed); };
  auto got = admit(auth(ticket(60, 0)));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->Credential.Unredeemed);
  EXPECT_EQ(ch_->offline, 1);
  ch_->answer = [] { return Result<cp::RedeemResult>(cp::ErrConnectionClosed); };
  // The offline rule applies in full here too: a limited plan with unknown usage is refused.
  auto limited = admit(auth(ticket(61, 5'000)));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), errOfflineUnknownUsage());
}

// The updates go straight into the backend. The first three tickets are then refused on local
// knowledge, without a redemption, although the channel is up.
TEST_F(AdmitterTest, WhatTheNodeKnowsOfTheAccount) {
  cp::UserUpdate u;
  u.UserID = 70;
  u.Status = "suspended";
  backend_->ApplyUserUpdate(u);
  EXPECT_EQ(admit(auth(ticket(70))).error().Message(), "node: user 70: tunnel: account suspended");
  u.UserID = 71;
  u.Status = "deleted";
  backend_->ApplyUserUpdate(u);
  EXPECT_EQ(admit(auth(ticket(71))).error().Message(),
            "tunnel: ticket invalid or expired: account deleted");
  u.UserID = 72;
  u.Status = "active";
  // The ticket below was issued 1 s before this moment, so the revocation covers it.
  u.SessionsRevokedAt = clock_.Now();
  backend_->ApplyUserUpdate(u);
  EXPECT_EQ(admit(auth(ticket(72))).error().Message(),
            "tunnel: ticket invalid or expired: credential revoked");
  // A ticket issued after the revocation passes.
  clock_.Advance(seconds(5));
  // Issued 4 s after the revocation: the clock moved 5 s and a ticket is dated 1 s back.
  EXPECT_TRUE(admit(auth(ticket(72))).ok());
  // Only the last of the four tickets reached the control server.
  EXPECT_EQ(ch_->types.size(), 1u);
}

// A cached suspension refuses a credential outright only if it was learned in or after the second
// of issue. A newer credential is sent for redemption, and only a successful answer admits it.
TEST_F(AdmitterTest, ASuspensionCachedBeforeTheCredentialWasIssuedDoesNotRefuseIt) {
  // The node learned of the suspension; the account was re-activated later
  // without this node hearing of it (no session, no ticket here then).
  cp::UserUpdate u;
  u.UserID = 90;
  u.Status = "suspended";
  u.Version = 5;
  backend_->ApplyUserUpdate(u);
  // Sets the scale for issued_ago: 40 means 10 s before the suspension was learned, 30 the same
  // second, 5 means 25 s after it.
  clock_.Advance(seconds(30));
  auto active = [] {
    cp::RedeemResult r;
    r.OK = true;
    r.User.UserID = 90;
    r.User.Status = "active";
    r.User.Version = 6;
    return Result<cp::RedeemResult>(r);
  };
  auto suspended_again = [] {
    cp::RedeemResult r;
    r.Code = "account_suspended";
    return Result<cp::RedeemResult>(r);
  };
  struct row {
    std::string name;
    seconds issued_ago;  // before now; the suspension was learned 30 s ago
    int level;           // of the channel
    std::function<Result<cp::RedeemResult>()> answer;
    bool admitted, redeemed;
  };
  // The admitted row has to be last: its answer replaces the cached suspension, and a row after it
  // would no longer start from a suspended account.
  std::vector<row> rows = {
      {"issued before the suspension was learned", seconds(40), 2, active, false, false},
      {"issued in the same second", seconds(30), 2, active, false, false},
      {"issued after, suspended again meanwhile", seconds(5), 2, suspended_again, false, true},
      // Offline nobody can confirm that the suspension was lifted, and the
      // two clocks that say the credential is newer may disagree.
      {"issued after, offline", seconds(5), 0, active, false, false},
      {"issued after, the connection closed during the redemption", seconds(5), 2,
       [] { return Result<cp::RedeemResult>(cp::ErrConnectionClosed); }, false, true},
      {"issued after, redeemed", seconds(5), 2, active, true, true},
  };
  for (const auto& r : rows) {
    ch_->level = r.level;
    ch_->answer = r.answer;
    size_t asked = ch_->types.size();
    auto got = admit(auth(credential("t", 90, kNode, r.issued_ago, seconds(60))));
    EXPECT_EQ(got.ok(), r.admitted) << r.name << ": " << (got.ok() ? Error() : got.error());
    if (!r.admitted && !got.ok()) {
      EXPECT_TRUE(Is(got.error(), tunnel::ErrSessionSuspended)) << r.name << ": " << got.error();
    }
    // Tells a refusal made on the node from one that came back from the control server, which the
    // error alone does not show.
    EXPECT_EQ(ch_->types.size(), asked + (r.redeemed ? 1 : 0)) << r.name;
  }
  // Neither the row without a channel nor the one whose connection closed was let in by the
  // offline rule.
  EXPECT_EQ(ch_->offline, 0);
  // The redemption's answer replaced the cached status: the next ticket,
  // even one issued before the suspension was learned, is not refused here,
  // and offline too.
  EXPECT_EQ(backend_->entry(90)->status, "active");
  EXPECT_TRUE(admit(auth(credential("t", 90, kNode, seconds(40), seconds(60)))).ok());
  ch_->level = 0;
  auto offline = admit(auth(credential("t", 90, kNode, seconds(1), seconds(60))));
  ASSERT_TRUE(offline.ok()) << offline.error();
  EXPECT_TRUE(offline->Credential.Unredeemed);
}

// Follows three sessions admitted while cut off: one closed before a snapshot confirmed it, one
// closed after, and one that never opened.
TEST_F(AdmitterTest, SessionRecordsOpenCloseConfirmPrune) {
  ch_->level = 0;
  tunnel::AgentAuth a = auth(ticket(80));
  ASSERT_TRUE(admit(a).ok());
  adm_->opened(a.SessionID, 80, clock_.Now(), "linux/amd64", "192.0.2.1", "2.0.0");
  // Opening reports the unredeemed session to the channel, with the generation it had at
  // admission.
  EXPECT_EQ(ch_->missed, (std::vector<std::pair<std::string, uint64_t>>{{a.SessionID, 7}}));
  auto rec = adm_->record(a.SessionID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rec.OS, "linux");
  // The address given to opened() replaces the one from the handshake, which was 198.51.100.7.
  EXPECT_EQ(rec->rec.ClientIP, "192.0.2.1");
  // Closed before a snapshot confirmed it: handed back for the ended list.
  auto [ended, was_opened] = adm_->closed(a.SessionID);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(was_opened);
  EXPECT_EQ(ended->CredentialID.substr(0, 3), "tk_");

  tunnel::AgentAuth b = auth(ticket(81));
  ASSERT_TRUE(admit(b).ok());
  adm_->opened(b.SessionID, 81, clock_.Now(), "linux", "192.0.2.1", "2.0.0");
  // An id without a record is ignored, so a snapshot may name sessions the admitter no longer
  // keeps.
  adm_->confirm({b.SessionID, "ses_unknown"});
  // A confirmed session gives no record on closing, since the snapshot has already carried it, but
  // it still reports that it had opened.
  auto [none, opened_b] = adm_->closed(b.SessionID);
  EXPECT_FALSE(none);
  EXPECT_TRUE(opened_b);

  // Never opened: forgotten by the first prune more than 120 s later.
  tunnel::AgentAuth c = auth(ticket(82));
  ASSERT_TRUE(admit(c).ok());
  // At 119 s the record is within the 120 s limit and stays; 2 s more make it 121 s old and the
  // next prune drops it.
  clock_.Advance(seconds(119));
  adm_->prune(seconds(120));
  EXPECT_TRUE(adm_->record(c.SessionID));
  clock_.Advance(seconds(2));
  adm_->prune(seconds(120));
  EXPECT_FALSE(adm_->record(c.SessionID));
  // The other two records went when closed() was called for them.
  EXPECT_EQ(adm_->sessionCount(), 0u);
}

}  // namespace
}  // namespace qv::node
