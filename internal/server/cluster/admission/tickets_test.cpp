// The ticket table on its own (issuing, the once-only redemption under
// concurrent callers, audiences, identities, the bound and pruning), and
// the "ticket_redeem" and "resume_redeem" requests of test nodes connected
// to a hub on a real SQLite file.
#include "internal/server/cluster/admission/tickets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/proto/codec.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "tools/testnode/requests.h"

namespace qv::cluster {
namespace {

namespace cp = clusterproto;
using namespace std::chrono_literals;
using hubtest::HubTest;
using hubtest::RunCo;
using hubtest::RunningNode;

const Time kTicketT0 = Time::FromUnix(1700000000);

keySet TestKeys() {
  keySet k;
  auto key = cp::GenerateKey();
  EXPECT_TRUE(key.ok());
  k.ticket = *key;
  k.ticketPub = cp::PublicOf(k.ticket);
  k.ticketKID = cp::KeyID(k.ticketPub);
  return k;
}

store::User TestUser(int64_t id) {
  store::User u;
  u.ID = id;
  u.Email = "u" + std::to_string(id) + "@example.com";
  u.Name = "User " + std::to_string(id);
  u.Status = "active";
  return u;
}

clientKey TestClientKey() {
  clientKey k{};
  k.fill(7);
  return k;
}

class TicketTableTest : public ::testing::Test {
 protected:
  Result<credentials> Issue(std::string_view server, int64_t uid, Time at,
                            std::optional<clientKey> ck = std::nullopt) {
    store::Plan plan;
    plan.ID = 3;
    plan.Slug = "pro";
    plan.MaxTunnels = 5;
    return table_.issue(keys_, at, 60s, 24h, server, TestUser(uid), &plan, "example.net", ck);
  }
  keySet keys_ = TestKeys();
  ticketTable table_;
};

TEST_F(TicketTableTest, ATicketIsRedeemedOnceByItsServerAndUserWithinItsGrace) {
  auto c = Issue("srv_a", 7, kTicketT0);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->TicketID.starts_with("tk_"));
  EXPECT_EQ(c->TicketExpires, kTicketT0 + 60s);
  EXPECT_TRUE(c->Resume.empty());
  // The signed claims as the edge reads them.
  auto claims = cp::Parse(c->Ticket, keys_.keyMap(kTicketT0), "srv_a", kTicketT0, 30s);
  ASSERT_TRUE(claims.ok()) << claims.error();
  EXPECT_EQ(claims->ID, c->TicketID);
  EXPECT_EQ(claims->UserID, 7);
  EXPECT_EQ(claims->Domain, "example.net");
  EXPECT_EQ(claims->Plan.Slug, "pro");
  EXPECT_EQ(claims->Plan.MaxTunnels, 5);
  EXPECT_EQ(claims->Expires - claims->IssuedAt, 60);

  // Another server or user sees nothing, and leaves it redeemable.
  EXPECT_FALSE(table_.peekIssued(c->TicketID, "srv_b", 7, kTicketT0));
  EXPECT_FALSE(table_.peekIssued(c->TicketID, "srv_a", 8, kTicketT0));
  // exp + 30 s is still in time; a second later is not.
  EXPECT_TRUE(table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 90s));
  EXPECT_FALSE(table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 91s));
  auto rec = table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 1s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->iat, kTicketT0.Unix());
  EXPECT_EQ(rec->domain, "example.net");
  EXPECT_TRUE(table_.redeem(c->TicketID));
  EXPECT_FALSE(table_.redeem(c->TicketID));
  EXPECT_FALSE(table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 1s));
  EXPECT_FALSE(table_.redeem("tk_unknown"));
}

TEST_F(TicketTableTest, ConcurrentRedemptionsOfOneTicketLetExactlyOneThrough) {
  auto c = Issue("srv_a", 7, kTicketT0);
  ASSERT_TRUE(c.ok());
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0) && table_.redeem(c->TicketID)) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST_F(TicketTableTest, AClientKeyGivesAResumeCredentialAndLongerAudience) {
  auto with = Issue("srv_a", 7, kTicketT0, TestClientKey());
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_TRUE(with->ResumeID.starts_with("rs_"));
  EXPECT_EQ(with->ResumeExpires, kTicketT0 + 24h);
  auto r = cp::Parse(with->Resume, keys_.keyMap(kTicketT0), "srv_a", kTicketT0, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Type, "r");
  EXPECT_EQ(r->ClientKey, cp::Bytes(32, 7));
  EXPECT_EQ(table_.audiencesOf(7, kTicketT0 + 24h + 29s), std::vector<std::string>{"srv_a"});
  EXPECT_TRUE(table_.audiencesOf(7, kTicketT0 + 24h + 30s).empty());

  // Without a key the audience lasts until the ticket's exp + 30 s; a
  // shorter one never shortens a longer one.
  auto without = Issue("srv_b", 8, kTicketT0);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(table_.audiencesOf(8, kTicketT0 + 89s), std::vector<std::string>{"srv_b"});
  EXPECT_TRUE(table_.audiencesOf(8, kTicketT0 + 90s).empty());
  ASSERT_TRUE(Issue("srv_a", 7, kTicketT0 + 10s).ok());
  EXPECT_EQ(table_.audiencesOf(7, kTicketT0 + 24h), std::vector<std::string>{"srv_a"});
}

TEST_F(TicketTableTest, IdentitiesAreKeptForTheResumeLifeAndForgotten) {
  ASSERT_TRUE(Issue("srv_a", 7, kTicketT0).ok());
  EXPECT_EQ(table_.identityOf(7, kTicketT0 + 24h + 30s),
            std::make_pair(std::string("u7@example.com"), std::string("User 7")));
  EXPECT_EQ(table_.identityOf(7, kTicketT0 + 24h + 31s), std::make_pair(std::string(), std::string()));
  table_.forgetUser(7);
  EXPECT_EQ(table_.identityOf(7, kTicketT0), std::make_pair(std::string(), std::string()));
  // The ticket itself is unaffected.
  EXPECT_EQ(table_.issuedCount(), 1u);
}

TEST_F(TicketTableTest, PruneDropsRecordsAfterTwoMinutesWhateverTheirValidity) {
  auto c = table_.issue(keys_, kTicketT0, 10min, 24h, "srv_a", TestUser(7), nullptr, "d", std::nullopt);
  ASSERT_TRUE(c.ok());
  table_.prune(kTicketT0 + 120s);
  EXPECT_TRUE(table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 120s));
  table_.prune(kTicketT0 + 121s);
  EXPECT_FALSE(table_.peekIssued(c->TicketID, "srv_a", 7, kTicketT0 + 121s));
  EXPECT_EQ(table_.issuedCount(), 0u);
  EXPECT_EQ(table_.audiencesOf(7, kTicketT0 + 121s), std::vector<std::string>{"srv_a"});
}

TEST(TicketBoundTest, AFullTableRefusesUntilOldRecordsCanBePruned) {
  keySet keys = TestKeys();
  ticketTable table(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(table.issue(keys, kTicketT0, 60s, 24h, "srv_a", TestUser(7), nullptr, "d", std::nullopt)
                    .ok());
  }
  auto full = table.issue(keys, kTicketT0 + 120s, 60s, 24h, "srv_a", TestUser(7), nullptr, "d",
                          std::nullopt);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), ErrTooManyTickets);
  EXPECT_EQ(full.error().Message(), "cluster: too many outstanding tickets");
  EXPECT_EQ(table.issuedCount(), 3u);
  auto later = table.issue(keys, kTicketT0 + 121s, 60s, 24h, "srv_a", TestUser(7), nullptr, "d",
                           std::nullopt);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(table.issuedCount(), 1u);
}

// A full table makes room from its oldest records whose time is up (also
// when the clock was set back and they are not the first issued), and
// refuses before it signs anything.
TEST(TicketBoundTest, AFullTableMakesRoomFromTheRecordsWhoseTimeIsUp) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> issued;  // after kTicketT0, in order
    std::chrono::seconds at;                   // of the next issue
    bool room;
    std::vector<size_t> kept;  // indexes into issued still redeemable after it
  };
  const std::vector<Case> cases = {
      {"nothing is up yet", {0s, 10s, 20s}, 120s, false, {0, 1, 2}},
      {"the oldest is up", {0s, 10s, 20s}, 125s, true, {1, 2}},
      {"two are up", {0s, 10s, 20s}, 135s, true, {2}},
      {"the clock was set back", {1000s, 0s, 1010s}, 121s, true, {0, 2}},
  };
  keySet keys = TestKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ticketTable table(c.issued.size());
    std::vector<std::string> ids;
    for (auto s : c.issued) {
      auto got = table.issue(keys, kTicketT0 + s, 10min, 24h, "srv_a", TestUser(7), nullptr, "d",
                             std::nullopt);
      ASSERT_TRUE(got.ok()) << got.error();
      ids.push_back(got->TicketID);
    }
    Time at = kTicketT0 + c.at;
    auto next = table.issue(keys, at, 10min, 24h, "srv_a", TestUser(7), nullptr, "d", std::nullopt);
    EXPECT_EQ(next.ok(), c.room);
    if (!next.ok()) {
      EXPECT_EQ(next.error(), ErrTooManyTickets);
    }
    EXPECT_EQ(table.issuedCount(), c.kept.size() + (c.room ? 1 : 0));
    for (size_t i = 0; i < ids.size(); ++i) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      EXPECT_EQ(table.peekIssued(ids[i], "srv_a", 7, at).has_value(), kept) << "ticket " << i;
    }
    if (next.ok()) {
      EXPECT_TRUE(table.peekIssued(next->TicketID, "srv_a", 7, at));
    }
    // Full again: refused before signing (a key set without a ticket key
    // would otherwise fail to sign).
    if (table.issuedCount() == c.issued.size()) {
      auto refused =
          table.issue(keySet{}, at, 10min, 24h, "srv_a", TestUser(7), nullptr, "d", std::nullopt);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), ErrTooManyTickets);
    }
  }
}

// Issuing from several threads at once (the broker lane's drainers) against
// one bound: the room check before signing reads the table without its
// lock, the one at the insert decides, so exactly the bound is issued and
// every refusal is the full table's.
TEST(TicketBoundTest, ThreadsIssuingAtOnceFillTheTableExactlyToItsBound) {
  keySet keys = TestKeys();
  constexpr int kThreads = 4, kEach = 40;
  constexpr size_t kBound = 100;
  ticketTable table(kBound);
  std::mutex mu;
  std::vector<std::string> issued;
  int refused = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto got = table.issue(keys, kTicketT0, 60s, 24h, "srv_a", TestUser(7), nullptr, "d",
                               std::nullopt);
        std::lock_guard lk(mu);
        if (got.ok()) {
          issued.push_back(got->TicketID);
        } else if (got.error() == ErrTooManyTickets) {
          ++refused;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(issued.size(), kBound);
  EXPECT_EQ(refused, kThreads * kEach - int(kBound));
  EXPECT_EQ(table.issuedCount(), kBound);
  for (const auto& id : issued) EXPECT_TRUE(table.peekIssued(id, "srv_a", 7, kTicketT0)) << id;
  // Pruned empty, the table issues again from the first try.
  table.prune(kTicketT0 + 121s);
  EXPECT_EQ(table.issuedCount(), 0u);
  EXPECT_TRUE(table.issue(keys, kTicketT0 + 121s, 60s, 24h, "srv_a", TestUser(7), nullptr, "d",
                          std::nullopt)
                  .ok());
}

TEST(TicketIDTest, NodeIDsAreOneToSixtyFourSafeCharacters) {
  EXPECT_TRUE(validReportID("sess_A-1"));
  EXPECT_TRUE(validReportID(std::string(64, 'a')));
  EXPECT_FALSE(validReportID(std::string(65, 'a')));
  EXPECT_FALSE(validReportID(""));
  EXPECT_FALSE(validReportID("a.b"));
  EXPECT_FALSE(validReportID("a b"));
}

// ---- Redemption by connected test nodes ------------------------------------------

class RedeemTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    node_id_ = Edge();
    auto other = cp::GenerateKey();
    ASSERT_TRUE(other.ok());
    other_key_ = *other;
    std::swap(key_, other_key_);
    other_id_ = Edge(false, "edge-2");
    std::swap(key_, other_key_);
    StartHub(&clock_);
    node_ = Connect(NodeOptions(node_id_));
    ASSERT_FALSE(node_->connectErr) << node_->connectErr;
    testnode::Options o = NodeOptions(other_id_);
    o.key = other_key_;
    other_ = Connect(o);
    ASSERT_FALSE(other_->connectErr) << other_->connectErr;
  }

  int64_t User(const std::string& email, const std::string& status = "active") {
    store::User u;
    u.Email = email;
    u.Name = "Name of " + email;
    u.Status = status;
    Error e = st_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    return u.ID;
  }
  // aside: the broker's way, the signing on the blocking pool.
  credentials Issue(const std::string& server, int64_t uid, bool resume = false,
                    bool aside = false) {
    auto u = st_->GetUser(ctx_, uid);
    store::User user = u.ok() ? *u : TestUser(uid);
    std::optional<clientKey> ck;
    if (resume) ck = TestClientKey();
    auto c =
        aside ? RunCo(hub_->admission().issuer().issueCredentialsAside(server, user, nullptr,
                                                                       "localhost", ck))
              : hub_->admission().issuer().issueCredentials(server, user, nullptr, "localhost", ck);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : credentials{};
  }
  Result<cp::RedeemResult> Ticket(RunningNode& n, const credentials& c, int64_t uid,
                                  std::string session = "sess_1") {
    cp::TicketRedeem req;
    req.TicketID = c.TicketID;
    req.UserID = uid;
    req.SessionID = session;
    req.ClientIP = " ::ffff:192.0.2.1 ";
    req.ClientVersion = "qv/1.0\n";
    req.OS = " Linux";
    return RunCo(testnode::TicketRedeem(Context(), n.node->conn(), req));
  }
  Result<cp::RedeemResult> Resume(RunningNode& n, const std::string& cred, std::string session) {
    cp::ResumeRedeem req;
    req.Credential = cred;
    req.SessionID = std::move(session);
    return RunCo(testnode::ResumeRedeem(Context(), n.node->conn(), req));
  }
  static std::string CodeOf(const Result<cp::RedeemResult>& r) {
    if (!r.ok()) return "error: " + r.error().Message();
    return r->OK ? "ok" : r->Code;
  }

  FakeClock clock_{Time::FromUnix(1700000000)};
  std::string node_id_, other_id_;
  cp::PrivateKey other_key_{};
  std::unique_ptr<RunningNode> node_, other_;
};

TEST_F(RedeemTest, ATicketIsRedeemedOnceByItsNodeAndNotByAnother) {
  int64_t uid = User("a@example.com");
  credentials c = Issue(node_id_, uid);
  // Another node's attempt fails and leaves the ticket redeemable.
  auto foreign = Ticket(*other_, c, uid);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_FALSE(foreign->OK);
  EXPECT_EQ(foreign->Code, "ticket_invalid");
  EXPECT_EQ(foreign->Message, kTicketInvalidMessage);

  auto first = Ticket(*node_, c, uid);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->OK) << first->Code;
  EXPECT_EQ(first->Email, "a@example.com");
  EXPECT_EQ(first->Name, "Name of a@example.com");
  EXPECT_EQ(first->User.UserID, uid);
  EXPECT_EQ(first->User.Status, "active");
  // No usage state on this hub, so no month totals: a record of nobody,
  // never zeros for the user.
  EXPECT_EQ(first->Usage, cp::UserTotals{});
  // The session is open in the evidence, cleaned, and queued for the file.
  auto [s, found] = hub_->sessionEvidence().sessionOn(node_id_, "sess_1", uid);
  ASSERT_TRUE(found);
  EXPECT_EQ(s.Kind, "ticket");
  EXPECT_EQ(s.CredentialID, c.TicketID);
  EXPECT_EQ(s.ClientIP, "192.0.2.1");
  EXPECT_EQ(s.Version, "qv/1.0");
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.Domain, "localhost");
  Flush();
  auto rows = st_->NodeSessionEvidence(ctx_, Time::FromUnix(0));
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].CredentialID, c.TicketID);
  EXPECT_EQ((*rows)[0].CredentialKind, "ticket");

  EXPECT_EQ(CodeOf(Ticket(*node_, c, uid, "sess_2")), "ticket_invalid");
}

// The broker's credentials, signed on the blocking pool: recorded for their
// node, redeemed once there and never by another, the resume credential
// with them.
TEST_F(RedeemTest, CredentialsSignedOnThePoolAreRedeemedLikeOthers) {
  int64_t uid = User("p@example.com");
  credentials c = Issue(node_id_, uid, true, true);
  ASSERT_TRUE(c.TicketID.starts_with("tk_"));
  ASSERT_TRUE(c.ResumeID.starts_with("rs_"));
  EXPECT_EQ(hub_->admission().tickets().audiencesOf(uid, clock_.Now()),
            std::vector<std::string>{node_id_});
  EXPECT_EQ(CodeOf(Ticket(*other_, c, uid)), "ticket_invalid");
  auto first = Ticket(*node_, c, uid);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->OK) << first->Code;
  EXPECT_EQ(first->Email, "p@example.com");
  EXPECT_EQ(CodeOf(Ticket(*node_, c, uid, "sess_2")), "ticket_invalid");
  EXPECT_EQ(CodeOf(Resume(*node_, c.Resume, "rs_sess_1")), "ok");
  EXPECT_EQ(CodeOf(Resume(*other_, c.Resume, "rs_other")), "ticket_invalid");
}

TEST_F(RedeemTest, MalformedRequestsAreRefusedWithoutALookUp) {
  int64_t uid = User("b@example.com");
  credentials c = Issue(node_id_, uid);
  credentials long_id = c;
  long_id.TicketID = std::string(65, 't');
  EXPECT_EQ(CodeOf(Ticket(*node_, long_id, uid)), "ticket_invalid");
  EXPECT_EQ(CodeOf(Ticket(*node_, c, 0)), "ticket_invalid");
  EXPECT_EQ(CodeOf(Ticket(*node_, c, uid, "sess.1")), "ticket_invalid");
  // None of them used the ticket.
  EXPECT_EQ(CodeOf(Ticket(*node_, c, uid)), "ok");
  // A body that does not read is the request's error.
  cp::RedeemResult out;
  Error e = RunCo(node_->node->conn()->Request(Context(), "ticket_redeem",
                                               json::RawJSON{"[1,2]"}, &out));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("invalid: ticket_redeem: bad body"));
  e = RunCo(node_->node->conn()->Request(Context(), "resume_redeem", json::RawJSON{"\"x\""}, &out));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("invalid: resume_redeem: bad body"));
}

TEST_F(RedeemTest, TheUsersStandingDecides) {
  int64_t suspended = User("s@example.com", "suspended");
  EXPECT_EQ(CodeOf(Ticket(*node_, Issue(node_id_, suspended), suspended)), "account_suspended");
  // A user the store does not know.
  EXPECT_EQ(CodeOf(Ticket(*node_, Issue(node_id_, 9999), 9999)), "auth_failed");
  // Sessions revoked in the second of issuing: admitted; a second later:
  // refused.
  int64_t uid = User("r@example.com");
  credentials same = Issue(node_id_, uid);
  credentials before = Issue(node_id_, uid);
  hub_->users()->setRevoked(uid, clock_.Now());
  EXPECT_EQ(CodeOf(Ticket(*node_, same, uid, "sess_a")), "ok");
  hub_->users()->setRevoked(uid, clock_.Now() + 1s);
  auto refused = Ticket(*node_, before, uid, "sess_b");
  EXPECT_EQ(CodeOf(refused), "ticket_invalid");
}

TEST_F(RedeemTest, ADisabledServerRedeemsNothing) {
  int64_t uid = User("d@example.com");
  credentials c = Issue(node_id_, uid);
  ASSERT_FALSE(st_->SetServerAdminState(ctx_, node_id_, "disabled"));
  ASSERT_FALSE(RunCo(hub_->servers().reload(Context())));
  EXPECT_EQ(CodeOf(Ticket(*node_, c, uid)), "ticket_invalid");
}

TEST_F(RedeemTest, AResumeCredentialOpensFourSessionsAtMost) {
  int64_t uid = User("e@example.com");
  credentials c = Issue(node_id_, uid, true);
  ASSERT_FALSE(c.Resume.empty());
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(CodeOf(Resume(*node_, c.Resume, "rs_sess_" + std::to_string(i))), "ok") << i;
  }
  // An open session's ID again is accepted without counting twice.
  auto again = Resume(*node_, c.Resume, "rs_sess_2");
  EXPECT_EQ(CodeOf(again), "ok");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Email, "e@example.com");
  int64_t before = hub_->suspiciousCount(node_id_);
  EXPECT_EQ(CodeOf(Resume(*node_, c.Resume, "rs_sess_5")), "ticket_invalid");
  EXPECT_EQ(hub_->suspiciousCount(node_id_), before + 1);
  auto [s, found] = hub_->sessionEvidence().sessionOn(node_id_, "rs_sess_1", uid);
  ASSERT_TRUE(found);
  EXPECT_EQ(s.Kind, "resume");
  EXPECT_EQ(s.CredentialID, c.ResumeID);

  // Other nodes, other texts and the ticket in its place are refused.
  EXPECT_EQ(CodeOf(Resume(*other_, c.Resume, "rs_other")), "ticket_invalid");
  EXPECT_EQ(CodeOf(Resume(*node_, c.Ticket, "rs_t")), "ticket_invalid");
  EXPECT_EQ(CodeOf(Resume(*node_, c.Resume + "x", "rs_x")), "ticket_invalid");
  // Past its expiry (and the 30 s of skew).
  clock_.Advance(24h + 31s);
  EXPECT_EQ(CodeOf(Resume(*node_, c.Resume, "rs_late")), "ticket_invalid");
}

TEST_F(HubTest, RedeemHandlersTakenFromTheHubAnswerInternalOnceItIsGone) {
  StartHub();
  // The handlers as a connection holds them: copies out of the hub's table.
  std::vector<std::pair<std::string, hooks::Request>> handlers;
  for (const char* type : {"ticket_redeem", "resume_redeem"}) {
    auto it = hub_->hookPoints().requests.find(type);
    ASSERT_NE(it, hub_->hookPoints().requests.end()) << type;
    handlers.emplace_back(type, it->second);
  }
  std::weak_ptr<Hub> weak = hub_;
  EXPECT_FALSE(hub_->CloseContext(Context()));
  hub_.reset();
  ASSERT_TRUE(weak.expired());
  for (auto& [type, fn] : handlers) {
    cp::Reply r = RunCo(fn(Context(), nullptr, cp::Frame{}));
    ASSERT_TRUE(r.Err) << type;
    EXPECT_EQ(r.Err->Code, "internal") << type;
    EXPECT_EQ(r.Err->Message, "control server stopping") << type;
    EXPECT_FALSE(r.Body) << type;
  }
}

}  // namespace
}  // namespace qv::cluster
