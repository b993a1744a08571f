// Domain moves: the persisted text, the version order and host helpers, and
// the phases of a move on a hub over a real SQLite file with a fake clock.
#include "internal/server/cluster/moves/moves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/store/store.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;
namespace cp = clusterproto;

TEST(MoveTextTest, RecordsAreSortedWithZeroTimesWrittenAndForceOnlyWhenSet) {
  moveRec b;
  b.DomainID = "tdom_b";
  b.Domain = "b.example.net";
  b.From = "srv_main";
  b.To = "srv_x";
  b.StartedAt = Time::FromUnix(1700000000, 120000000);
  moveRec a;
  a.DomainID = "tdom_a";
  a.Domain = "a.example.net";
  a.To = "srv_main";
  a.Force = true;
  a.StartedAt = Time::FromUnix(1700000000);
  a.FlippedAt = Time::FromUnix(1700000360, 5);
  a.AckedAt = a.FlippedAt;
  auto text = encodeMoves({b, a});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            R"([{"domain_id":"tdom_a","domain":"a.example.net","from":"","to":"srv_main",)"
            R"("force":true,"started_at":"2023-11-14T22:13:20Z",)"
            R"("flipped_at":"2023-11-14T22:19:20.000000005Z",)"
            R"("acked_at":"2023-11-14T22:19:20.000000005Z"},)"
            R"({"domain_id":"tdom_b","domain":"b.example.net","from":"srv_main","to":"srv_x",)"
            R"("started_at":"2023-11-14T22:13:20.12Z","flipped_at":"0001-01-01T00:00:00Z",)"
            R"("acked_at":"0001-01-01T00:00:00Z"}])");
  // Read back with other letter cases and unknown members.
  auto back = decodeMoves(
      R"([{"Domain_ID":"tdom_a","DOMAIN":"a.example.net","to":"srv_main","force":true,"x":1,)"
      R"("started_at":"2023-11-14T22:13:20Z","flipped_at":"0001-01-01T00:00:00Z"}])");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].DomainID, "tdom_a");
  EXPECT_TRUE((*back)[0].Force);
  EXPECT_EQ((*back)[0].FlippedAt, Time{});
  EXPECT_EQ((*back)[0].StartedAt, a.StartedAt);
}

TEST(MoveTextTest, CompareVersionsFollowsSemanticVersioningWithLeadingZeros) {
  struct Case {
    const char* a;
    const char* b;
    int want;
    bool valid;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0, true},
      {"1.2.3-rc.1", "1.2.3", -1, true},
      {"1.2.3-alpha.10", "1.2.3-alpha.9", 1, true},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1, true},
      {"1.2", "1.2.3", 0, false},
      {"1.2.3-", "1.2.3", 0, false},
      {"1.2.3+build.5", "1.2.3", 0, true},
      {"01.002.3", "1.2.3", 0, true},
      {"1.10.0", "1.9.9", 1, true},
      {"0.1.0-alpha", "0.1.0-dev", -1, true},
      {"0.1.0", "0.1.0-dev", 1, true},
      {"1.2.3-1", "1.2.3-a", -1, true},
      {"", "0.1.0-dev", 0, false},
      {"99999999999999999999.0.0", "1.0.0", 0, false},
  };
  for (const Case& c : cases) {
    auto [got, valid] = compareVersions(c.a, c.b);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(valid, c.valid) << c.a << " vs " << c.b;
  }
  semVersion v = parseSemVersion(" v1.2.3-rc.1+meta ");
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_THAT(v.pre, ::testing::ElementsAre("rc", "1"));
}

TEST(MoveTextTest, HostOfURLAndUnder) {
  EXPECT_EQ(hostOfURL("tcp://TCP.Example.NET:20001"), "tcp.example.net");
  EXPECT_EQ(hostOfURL("https://[2001:db8::1]/path?q"), "2001:db8::1");
  EXPECT_EQ(hostOfURL("https://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(hostOfURL("http://App.Example.net#frag"), "app.example.net");
  EXPECT_EQ(hostOfURL("app.example.net:80"), "");
  EXPECT_TRUE(under(" APP.t.example.net ", "t.example.net"));
  EXPECT_FALSE(under("t.example.net", "t.example.net"));
  EXPECT_FALSE(under("a.b.t.example.net", "t.example.net"));
  EXPECT_FALSE(under("appt.example.net", "t.example.net"));
}

class MovesTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
    // The default hold (6 min); the periodic step runs every 5 s, and the
    // test also steps itself on the fake clock.
    timing_.MoveDNSHold = 6min;
  }
  void Start() {
    HubTest::StartHub(&clock_);
    ops_ = NewClusterOps(hub_);
  }
  moveState& moves() { return *partsOf(*hub_)->moves; }
  std::string Domain(const std::string& name, const std::string& server,
                     const std::string& origin = "api") {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = server;
    d.Origin = origin;
    d.DNSProvider = "manual";
    d.Enabled = true;
    d.CertSource = "none";
    Error e = st_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return d.ID;
  }
  store::TunnelDomain Row(const std::string& id) {
    auto r = st_->GetTunnelDomain(ctx_, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : store::TunnelDomain{};
  }
  void DNSOKSince(const std::string& id, Time since) {
    ASSERT_FALSE(st_->SetTunnelDomainDNS(ctx_, id, true, since, "{}", "", clock_.Now()));
  }
  void Step() { moves().stepNow(ctx_); }
  std::string MoveErr(const std::string& id, const std::string& target, bool force = false) {
    Error e = ops_->MoveDomain(ctx_, id, target, force);
    if (!e) return "";
    const service::CodedError* c = service::AsCodedError(e);
    return c ? c->ServiceCode() + ": " + c->ErrorText() : e.Message();
  }
  std::unique_ptr<hubtest::RunningNode> Online(const std::string& id) {
    auto n = Connect(NodeOptions(id));
    EXPECT_FALSE(n->connectErr) << n->connectErr;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && !hub_->nodeView(id).Synced) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(hub_->nodeView(id).Synced);
    return n;
  }

  FakeClock clock_{SystemClock().Now()};
  std::shared_ptr<types::ClusterOps> ops_;
};

TEST_F(MovesTest, AMoveFlipsOnlyOnceDNSPointedAtTheTargetForTheHoldThenFinishesAfterTheTail) {
  std::string edge = Edge();
  Start();
  auto node = Online(edge);
  std::string id = Domain("t.example.net", "srv_main");
  ASSERT_EQ(MoveErr(id, "srv_main"), "conflict: t.example.net is already served by that server.");
  ASSERT_EQ(MoveErr(id, "srv_nothere"), "validation: Unknown server_id.");
  ASSERT_EQ(MoveErr(id, edge), "");
  EXPECT_EQ(MoveErr(id, edge), "conflict: A move of t.example.net is already in progress.");
  auto r = moves().rec(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->From, "srv_main");
  EXPECT_EQ(r->To, edge);
  EXPECT_FALSE(r->Force);
  EXPECT_EQ(Row(id).ServingServerID, "srv_main");
  // DNS not pointing at the target: no flip however long.
  Step();
  EXPECT_EQ(Row(id).ServingServerID, "srv_main");
  Time t0 = clock_.Now();
  DNSOKSince(id, t0 - 5min - 59s);
  Step();
  EXPECT_EQ(Row(id).ServingServerID, "srv_main") << "5:59 is not yet the hold";
  clock_.Advance(1s);
  Step();
  store::TunnelDomain flipped = Row(id);
  EXPECT_EQ(flipped.ServingServerID, "");
  EXPECT_NE(flipped.MoveFlippedAt, Time{});
  r = moves().rec(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FlippedAt, clock_.Now());
  EXPECT_EQ(r->AckedAt, clock_.Now()) << "srv_main hands over by itself";
  // The record is in the cluster metadata.
  Flush();
  auto text = st_->GetClusterMeta(ctx_, "domain_moves");
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, ::testing::HasSubstr("\"domain_id\":\"" + id + "\""));
  clock_.Advance(10min - 1s);
  Step();
  EXPECT_TRUE(Row(id).Moving());
  clock_.Advance(1s);
  Step();
  EXPECT_FALSE(Row(id).Moving());
  EXPECT_EQ(Row(id).ServerID, edge);
  EXPECT_FALSE(moves().rec(id));
  Flush();
  EXPECT_EQ(*st_->GetClusterMeta(ctx_, "domain_moves"), "[]");
  EXPECT_THAT(logs_->Contents(), ::testing::HasSubstr("cluster: domain move finished"));
}

// A flipped move away from a node counts as acknowledged without word from
// it: 20 minutes after the flip when it stays connected and silent (the
// tests below: 90 s after it went offline, 120 s after the control
// server's start when it has not connected since).
TEST_F(MovesTest, AFlippedMoveAwayFromASilentNodeIsAcknowledgedByDefault) {
  std::string edge = Edge();
  Start();
  auto node = Online(edge);
  std::string connected = Domain("c.example.net", edge);
  ASSERT_EQ(MoveErr(connected, "srv_main"), "");
  DNSOKSince(connected, clock_.Now() - 6min);
  Step();
  ASSERT_EQ(Row(connected).ServingServerID, "");
  EXPECT_EQ(moves().rec(connected)->AckedAt, Time{});
  Time flip = clock_.Now();
  // Connected and silent: not before 20 minutes.
  clock_.Advance(20min - 1s);
  Step();
  EXPECT_EQ(moves().rec(connected)->AckedAt, Time{});
  clock_.Advance(1s);
  Step();
  EXPECT_EQ(moves().rec(connected)->AckedAt, flip + 20min);
  EXPECT_THAT(logs_->Contents(),
              ::testing::HasSubstr("cluster: the old server did not acknowledge a domain move"));
}

TEST_F(MovesTest, AnOfflineNodeCountsAsHavingLetGoAfterTheLeaseReleaseOrTheStartupGrace) {
  std::string edge = Edge();
  Start();
  std::string id = Domain("o.example.net", edge);
  {
    auto node = Online(edge);
    ASSERT_EQ(MoveErr(id, "srv_main"), "");
    DNSOKSince(id, clock_.Now() - 6min);
    Step();
    ASSERT_EQ(Row(id).ServingServerID, "");
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && hub_->connected(edge)) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(hub_->connected(edge));
  Time gone = hub_->nodeView(edge).DisconnectedAt;
  ASSERT_NE(gone, Time{});
  clock_.Set(gone + 89s);
  Step();
  EXPECT_EQ(moves().rec(id)->AckedAt, Time{});
  clock_.Set(gone + 90s);
  Step();
  EXPECT_EQ(moves().rec(id)->AckedAt, gone + 90s);
}

TEST_F(MovesTest, AfterARestartAMoveWhoseNodeNeverCameBackIsAcknowledgedAfterTheStartupGrace) {
  std::string edge = Edge();
  std::string id = Domain("r.example.net", edge);
  Time started = clock_.Now() - 1h;
  ASSERT_FALSE(st_->StartDomainMove(ctx_, id, "srv_main", started));
  ASSERT_FALSE(st_->FlipDomainMove(ctx_, id, started + 6min));
  moveRec rec;
  rec.DomainID = id;
  rec.Domain = "r.example.net";
  rec.From = edge;
  rec.To = "srv_main";
  rec.StartedAt = started;
  rec.FlippedAt = started + 6min;
  auto text = encodeMoves({rec});
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(st_->SetClusterMeta(ctx_, "domain_moves", *text));
  Start();
  Time t0 = hub_->startedAt();
  EXPECT_EQ(moves().rec(id)->From, edge) << "the record came back from domain_moves";
  clock_.Set(t0 + 119s);
  Step();
  EXPECT_EQ(moves().rec(id)->AckedAt, Time{});
  clock_.Set(t0 + 120s);
  Step();
  EXPECT_EQ(moves().rec(id)->AckedAt, t0 + 120s);
}

// The record goes through the batched writer after the flip is committed:
// a restart in between loads a record without the flip. The row's flip
// time completes it, at load and at each step, so that the connected old
// node's hand-over is taken and the move finishes.
TEST_F(MovesTest, ARecordStoredBeforeItsFlipTakesTheFlipTimeFromTheRow) {
  std::string edge = Edge();
  Time started = clock_.Now() - 10min;
  Time flipped_at = Time::FromUnix((started + 6min).Unix());
  struct Case {
    std::string name;
    bool force;
    std::string id;
  };
  std::vector<Case> cases = {{"a.k.example.net", false, ""}, {"b.k.example.net", true, ""}};
  std::vector<moveRec> recs;
  for (Case& c : cases) {
    c.id = Domain(c.name, edge);
    ASSERT_FALSE(st_->StartDomainMove(ctx_, c.id, "srv_main", started));
    ASSERT_FALSE(st_->FlipDomainMove(ctx_, c.id, flipped_at));
    moveRec rec;
    rec.DomainID = c.id;
    rec.Domain = c.name;
    rec.From = edge;
    rec.To = "srv_main";
    rec.Force = c.force;
    rec.StartedAt = started;
    recs.push_back(rec);
  }
  auto text = encodeMoves(recs);
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(st_->SetClusterMeta(ctx_, "domain_moves", *text));
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = moves().rec(c.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->FlippedAt, flipped_at) << "taken from the row at load";
    // As at the flip itself: a forced move counts as let go then.
    EXPECT_EQ(loaded->AckedAt, c.force ? flipped_at : Time{});
  }
  auto node = Online(edge);
  // The old node, still connected, applies a set without the domains: the
  // hand-over, after which the move finishes once the tail has passed.
  moves().onApplied(edge, {});
  for (const Case& c : cases) EXPECT_NE(moves().rec(c.id)->AckedAt, Time{}) << c.name;
  clock_.Advance(hub_->timing().MoveForwardTail + 1s);
  Step();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Row(c.id).Moving()) << "finished";
    EXPECT_FALSE(moves().rec(c.id));
  }
}

// A record that lost its flip while the hub runs (as when the store could
// not be read at load): the step takes the flip from the row.
TEST_F(MovesTest, TheStepTakesAMissingFlipTimeFromTheRow) {
  std::string edge = Edge();
  Start();
  auto node = Online(edge);
  std::string id = Domain("q.example.net", edge);
  ASSERT_EQ(MoveErr(id, "srv_main"), "");
  // The flip committed behind the step's back, the record not updated.
  Time flipped_at = Time::FromUnix(clock_.Now().Unix());
  ASSERT_FALSE(st_->FlipDomainMove(ctx_, id, flipped_at));
  Step();
  EXPECT_EQ(moves().rec(id)->FlippedAt, flipped_at);
  moves().onApplied(edge, {});
  EXPECT_EQ(moves().rec(id)->AckedAt, clock_.Now());
}

TEST_F(MovesTest, RefusalsOfMovesToNodesAndAForcedMoveAwayFromAnOfflineNode) {
  std::string edge = Edge();
  Start();
  std::string id = Domain("f.example.net", edge);
  EXPECT_EQ(MoveErr(id, "srv_main"),
            "conflict: The current server edge-1 is offline, so it cannot hand over the domain. "
            "Retry with force=true to move it anyway.");
  std::string on_main = Domain("m.example.net", "srv_main");
  EXPECT_EQ(MoveErr(on_main, edge),
            "conflict: edge-1 is not connected; move the domain when it is online.");
  EXPECT_EQ(MoveErr("tdom_missing", edge), "not_found: Tunnel domain not found.");
  ASSERT_EQ(MoveErr(id, "srv_main", true), "");
  ASSERT_TRUE(moves().rec(id)->Force);
  EXPECT_TRUE(moves().localForwards().empty()) << "nobody to forward to";
  DNSOKSince(id, clock_.Now() - 6min);
  Step();
  EXPECT_EQ(moves().rec(id)->AckedAt, clock_.Now()) << "a forced move is acknowledged at its flip";
}

TEST_F(MovesTest, ReclaimSeedsTakeLiveOwnersFirstAndExpireAfterAnHour) {
  std::string edge = Edge();
  Start();
  auto node = Online(edge);
  std::string id = Domain("s.example.net", "srv_main");
  int64_t u1 = User("one@example.com");
  int64_t u2 = User("two@example.com");
  // Two records of the last hour: an older one of u1 and a newer of u2 for
  // the same host, and one without host or port.
  for (auto [tid, user, url, age] : std::vector<std::tuple<std::string, int64_t, std::string, int>>{
           {"tn_old", u1, "http://app.s.example.net", 50},
           {"tn_new", u2, "http://app.s.example.net", 10},
           {"tn_tcp", u1, "tcp://tcp.s.example.net:20005", 20},
           {"tn_none", u2, "http://s.example.net", 5}}) {
    store::TunnelRecord rec;
    rec.TunnelID = tid;
    rec.UserID = user;
    rec.Name = tid;
    rec.Proto = url.starts_with("tcp") ? "tcp" : "http";
    rec.PublicURL = url;
    rec.ServerID = "srv_main";
    rec.StartedAt = clock_.Now() - std::chrono::minutes(age);
    ASSERT_FALSE(st_->UpsertTunnelRecords(ctx_, {rec}));
  }
  ASSERT_EQ(MoveErr(id, edge), "");
  DNSOKSince(id, clock_.Now() - 6min);
  Step();
  auto seeds = moves().seedsFor(edge);
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].domainID, id);
  using E = cp::ReclaimEntry;
  EXPECT_THAT(seeds[0].entries,
              ::testing::ElementsAre(E{"app.s.example.net", 0, u2}, E{"", 20005, u1}));
  EXPECT_TRUE(moves().seedsFor("srv_main").empty());
  clock_.Advance(61min);
  EXPECT_TRUE(moves().seedsFor(edge).empty());
}

TEST_F(MovesTest, ForwardsFollowThePhasesAndTheOldNodeLetsGoByApplyingItsSet) {
  std::string edge = Edge();
  Start();
  partsOf(*hub_)->calls.forwardPeer = [](const std::string& id) { return "peer-of-" + id; };
  auto node = Online(edge);
  std::string to_main = Domain("in.example.net", edge);
  std::string from_main = Domain("out.example.net", "srv_main");
  ASSERT_EQ(MoveErr(to_main, "srv_main"), "");
  ASSERT_EQ(MoveErr(from_main, edge), "");
  // Before the flip only the move towards srv_main forwards (to the node
  // that still serves).
  EXPECT_THAT(moves().localForwards(),
              ::testing::ElementsAre(::testing::Pair("in.example.net", "peer-of-" + edge)));
  for (const auto& id : {to_main, from_main}) DNSOKSince(id, clock_.Now() - 6min);
  Step();
  EXPECT_THAT(moves().localForwards(),
              ::testing::ElementsAre(::testing::Pair("in.example.net", "peer-of-" + edge),
                                     ::testing::Pair("out.example.net", "peer-of-" + edge)));
  // The node still serves the domain in the set it applied: no hand-over;
  // a set without it is the hand-over.
  cp::Domain d;
  d.ID = to_main;
  d.Name = "in.example.net";
  d.Serving = true;
  moves().onApplied(edge, {d});
  EXPECT_EQ(moves().rec(to_main)->AckedAt, Time{});
  moves().onApplied(edge, {});
  EXPECT_EQ(moves().rec(to_main)->AckedAt, clock_.Now());
  EXPECT_THAT(logs_->Contents(),
              ::testing::HasSubstr("cluster: the old server applied a domain move"));
}

}  // namespace
}  // namespace qv::cluster
