// Anti-entropy on a hub over a real SQLite file with a fake clock: the
// test's own extension of the hub wires it with a fake publisher, and
// the tests drive its hooks with node connections of their own.
#include "internal/server/cluster/publish/antientropy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/clusterproto/digest.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Records every ask; the test sets what it reads.
class fakePublisher final : public aePublisher {
 public:
  bool synced() const override { return isSynced.load(); }
  uint64_t domVersion() const override { return version.load(); }
  int64_t domSentAt() const override { return sentAt.load(); }
  uint64_t sentResv() const override { return resv.load(); }
  std::optional<std::vector<cp::Domain>> appliedSet(uint64_t v) const override {
    std::lock_guard lk(mu);
    if (v != version.load()) return std::nullopt;
    return applied;
  }
  void resendDomains() override { note("domains"); }
  void resendDeltasFrom(uint64_t v) override { note("deltas " + std::to_string(v)); }
  void requestFullReservations() override { note("full"); }
  void markCert(const std::string& d) override { note("cert " + d); }
  void dropCert(const std::string& d) override { note("drop " + d); }

  std::vector<std::string> asks() {
    std::lock_guard lk(mu);
    return calls;
  }
  void clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }

  std::atomic<bool> isSynced{true};
  std::atomic<uint64_t> version{5};
  std::atomic<int64_t> sentAt{0};
  std::atomic<uint64_t> resv{0};
  mutable std::mutex mu;
  std::vector<cp::Domain> applied;
  std::vector<std::string> calls;

 private:
  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// What the test extension wires: one publisher for every connection, the
// resync requests and the certificate serials.
struct wiring {
  std::shared_ptr<fakePublisher> pub = std::make_shared<fakePublisher>();
  std::mutex mu;
  std::vector<std::string> resyncs;
  std::map<std::string, aeBundle> bundles;
  std::shared_ptr<antiEntropy> ae;
};
std::atomic<wiring*> current{nullptr};

void testExtension(Hub& h) {
  wiring* w = current.load();
  if (!w) return;
  antiEntropyDeps d;
  d.publisher = [w](const nodeConnPtr&) -> std::shared_ptr<aePublisher> { return w->pub; };
  d.requestResync = [w](const nodeConnPtr& c, const std::string& reason) {
    std::lock_guard lk(w->mu);
    w->resyncs.push_back(c->ID() + " " + reason);
  };
  d.bundle = [w](const std::string& domain) -> Result<std::optional<aeBundle>> {
    std::lock_guard lk(w->mu);
    auto it = w->bundles.find(domain);
    if (it == w->bundles.end()) return std::optional<aeBundle>{};
    return std::optional<aeBundle>{it->second};
  };
  d.protectedSet.Hosts = {"dash.example.net"};
  w->ae = antiEntropy::create(h.shared_from_this(), std::move(d));
  std::weak_ptr<antiEntropy> weak = w->ae;
  auto& hk = h.hookPoints();
  hk.connected.push_back([weak](const nodeConnPtr& c) {
    if (auto a = weak.lock()) a->onConnected(c);
  });
  hk.disconnected.push_back([weak](const nodeConnPtr& c, const Error& e) {
    if (auto a = weak.lock()) a->onDisconnected(c, e);
  });
  hk.heartbeat.push_back([weak](const nodeConnPtr& c, const cp::Heartbeat& hb) {
    if (auto a = weak.lock()) a->onHeartbeat(c, hb);
  });
}

class AntiEntropyTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    id_ = Edge();
    extensions_ = {testExtension};
    current = &w_;
    StartHub(&clock_);
    current = nullptr;
    ASSERT_NE(w_.ae, nullptr);
    conn_ = std::make_shared<nodeConn>(id_);
    conn_->hello.Capabilities = std::vector<std::string>{"cert_update"};
    for (auto& fn : hub_->hookPoints().connected) fn(conn_);
  }
  void TearDown() override {
    if (hub_) {
      for (auto& fn : hub_->hookPoints().disconnected) fn(conn_, Error());
    }
    HubTest::TearDown();
  }

  // One heartbeat through the hub's hooks; waits for a check it started.
  void Beat(const cp::Heartbeat& hb) {
    for (auto& fn : hub_->hookPoints().heartbeat) fn(conn_, hb);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (w_.ae->busy(conn_) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(w_.ae->busy(conn_));
  }
  std::vector<std::string> Resyncs() {
    std::lock_guard lk(w_.mu);
    return w_.resyncs;
  }
  std::string Domain(const std::string& name, bool enabled = true) {
    store::TunnelDomain d;
    d.Domain = name;
    d.DNSProvider = "manual";
    d.ServerID = id_;
    d.Enabled = enabled;
    EXPECT_FALSE(st_->CreateTunnelDomain(ctx_, d));
    auto [c, cancel] = WithTimeout(Context(), 10s);
    EXPECT_FALSE(RunCo(hub_->tunnelDomains().reload(c)));
    cancel();
    return d.ID;
  }
  int64_t Now() { return clock_.Now().time_since_epoch().count(); }

  wiring w_;
  FakeClock clock_{Time(std::chrono::seconds(1'800'000'000))};
  std::string id_;
  nodeConnPtr conn_;
};

TEST(UsageMismatchesTest, LargeDifferencesWhereOneSideIsFarBelowTheOther) {
  const int64_t gib = int64_t{1} << 30;
  struct row {
    int64_t booked;  // absent when negative
    int64_t counted;
    bool finding;
  };
  for (const row& r : std::vector<row>{
           {3 * gib, 0, true},          // nothing counted
           {3 * gib, 2 * gib, false},   // a difference of exactly 1 GiB
           {5 * gib, 2 * gib, true},    // counted below half
           {10 * gib, 8 * gib, false},  // neither below half of the other
           {-1, 2 * gib, true},         // only counted bytes
           {gib / 2, 0, false},         // below 1 GiB
       }) {
    std::map<std::string, int64_t> booked, counted;
    if (r.booked >= 0) booked["srv_a"] = r.booked;
    counted["srv_a"] = r.counted;
    auto got = usageMismatches(booked, counted);
    if (r.finding) {
      ASSERT_EQ(got.size(), 1u) << r.booked << "/" << r.counted;
      EXPECT_EQ(got[0], (usageFinding{"srv_a", std::max<int64_t>(r.booked, 0), r.counted}));
    } else {
      EXPECT_TRUE(got.empty()) << r.booked << "/" << r.counted;
    }
  }
  // Several servers come sorted by ID.
  auto got = usageMismatches({{"srv_b", 4 * gib}, {"srv_a", 0}}, {{"srv_a", 3 * gib}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].server, "srv_a");
  EXPECT_EQ(got[1].server, "srv_b");
}

TEST_F(AntiEntropyTest, TheDomainSetIsSentAgainAfterTwoMismatches) {
  w_.pub->sentAt = Now() - std::chrono::nanoseconds(60s).count();
  cp::Heartbeat hb;
  hb.DomainsVersion = 4;
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
  Beat(hb);
  EXPECT_THAT(w_.pub->asks(), ElementsAre("domains"));
  Beat(hb);  // counts 1 again
  EXPECT_EQ(w_.pub->asks().size(), 1u);
  Beat(hb);
  EXPECT_EQ(w_.pub->asks().size(), 2u);
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: node domain set differs; sending it again"));

  // Sent less than 15 seconds ago: never a mismatch, and the count restarts.
  w_.pub->clear();
  Beat(hb);
  w_.pub->sentAt = Now() - std::chrono::nanoseconds(10s).count();
  Beat(hb);
  w_.pub->sentAt = Now() - std::chrono::nanoseconds(60s).count();
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
  // An unsynced publisher is not compared.
  w_.pub->isSynced = false;
  Beat(hb);
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
}

TEST_F(AntiEntropyTest, ASnapshotIsAskedForAfterThreeLeaseMismatches) {
  w_.pub->version = 0;  // the domain set matches
  cp::Heartbeat hb;
  hb.HTTPTunnels = 1;
  hb.TCPTunnels = -4;  // counts as 0
  Beat(hb);
  Beat(hb);
  cp::Heartbeat match;
  match.HTTPTunnels = -1;
  Beat(match);  // a match starts the count anew
  Beat(hb);
  Beat(hb);
  EXPECT_TRUE(Resyncs().empty());
  Beat(hb);
  EXPECT_THAT(Resyncs(), ElementsAre(id_ + " leases"));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node lease count differs; asking for its snapshot"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("cp=0 node=1"));
}

TEST_F(AntiEntropyTest, DeltasAreSentAgainAfterSixtySecondsOfLag) {
  w_.pub->version = 0;
  w_.pub->resv = 10;
  cp::Heartbeat hb;
  hb.Mirror.Version = 8;
  Beat(hb);  // notes the time
  clock_.Advance(59s);
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
  clock_.Advance(1s);
  Beat(hb);
  EXPECT_THAT(w_.pub->asks(), ElementsAre("deltas 8"));
  clock_.Advance(30s);
  Beat(hb);
  clock_.Advance(30s);
  Beat(hb);
  EXPECT_THAT(w_.pub->asks(), ElementsAre("deltas 8", "deltas 8"));
  // Caught up: the time is cleared, and the next lag starts anew.
  hb.Mirror.Version = 10;
  Beat(hb);
  hb.Mirror.Version = 9;
  clock_.Advance(30s);
  Beat(hb);
  clock_.Advance(59s);
  Beat(hb);
  EXPECT_EQ(w_.pub->asks().size(), 2u);
}

TEST_F(AntiEntropyTest, ADigestDifferenceAsksForTheFullReservations) {
  std::string dom = Domain("t.example.org");
  store::User u;
  u.Email = "u@example.com";
  ASSERT_FALSE(st_->CreateUser(ctx_, u));
  store::ReservedDomain r;
  r.UserID = u.ID;
  r.Kind = "subdomain";
  r.Hostname = "app.t.example.org";
  r.TunnelDomainID = dom;
  ASSERT_FALSE(st_->CreateReservedDomain(ctx_, r));
  auto v = st_->ReservationVersion(ctx_);
  ASSERT_TRUE(v.ok());
  w_.pub->version = 0;
  w_.pub->resv = *v;
  {
    std::lock_guard lk(w_.pub->mu);
    cp::Domain d;
    d.ID = dom;
    d.Name = "t.example.org";
    w_.pub->applied = {d};
  }
  auto stored = st_->GetReservedDomain(ctx_, r.ID);
  ASSERT_TRUE(stored.ok());
  // The entry as the node's mirror holds it.
  cp::HostReservation h{"app.t.example.org", u.ID, "subdomain", stored->Verified(), dom, r.Version};
  cp::MirrorDigest right = cp::MirrorDigestOf(*v, std::vector{h}, {});
  cp::Heartbeat hb;
  hb.Mirror = right;
  clock_.Advance(10min);
  Beat(hb);  // the digest agrees
  EXPECT_TRUE(w_.pub->asks().empty());
  hb.Mirror.Hash = "0000000000000000";
  Beat(hb);  // not due again yet
  clock_.Advance(10min);
  Beat(hb);
  EXPECT_THAT(w_.pub->asks(), ElementsAre("full"));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node reservation mirror differs; sending the full reservations "
                        "again"));
  // Another version than the store's: not the digest's business.
  w_.pub->clear();
  hb.Mirror.Version = *v + 1;
  clock_.Advance(10min);
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
}

TEST_F(AntiEntropyTest, ACertificateIsPushedAfterTwoDifferingChecks) {
  Domain("a.example.org");
  Domain("b.example.org");
  Domain("off.example.org", /*enabled=*/false);
  {
    std::lock_guard lk(w_.mu);
    w_.bundles["a.example.org"] = {"AAA", false};
    w_.bundles["b.example.org"] = {"BBB", false};
    w_.bundles["off.example.org"] = {"OFF", false};
  }
  w_.pub->version = 0;
  cp::Heartbeat hb;
  hb.Certs = std::vector<cp::CertInventory>{{"A.example.org.", "old", Time{}},
                                            {"b.example.org", "old", Time{}},
                                            {"gone.example.org", "x", Time{}}};
  clock_.Advance(31s);
  Beat(hb);
  // The domain it no longer has goes at once; nothing is pushed yet.
  EXPECT_THAT(w_.pub->asks(), ElementsAre("drop gone.example.org"));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node holds the certificate of a domain it no longer has"));
  w_.pub->clear();
  // b matches now; a differs a second time and is pushed once.
  (*hb.Certs)[1].Serial = "BBB";
  hb.Certs->pop_back();
  clock_.Advance(31s);
  Beat(hb);
  EXPECT_THAT(w_.pub->asks(), ElementsAre("cert a.example.org"));
  // b differs once again, then matches: never pushed.
  w_.pub->clear();
  (*hb.Certs)[0].Serial = "AAA";
  (*hb.Certs)[1].Serial = "stale";
  clock_.Advance(31s);
  Beat(hb);
  (*hb.Certs)[1].Serial = "BBB";
  clock_.Advance(31s);
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
  // A revoked bundle is no difference; a node without "cert_update" is not
  // checked.
  {
    std::lock_guard lk(w_.mu);
    w_.bundles["a.example.org"] = {"NEW", true};
  }
  clock_.Advance(31s);
  Beat(hb);
  clock_.Advance(31s);
  Beat(hb);
  EXPECT_TRUE(w_.pub->asks().empty());
}

// The daily usage check reads yesterday's booked usage and the counters of
// the tunnels that ended yesterday from the store: large differences are
// anomalies, a day is checked once, and a read that failed leaves the day
// to the next run.
TEST_F(AntiEntropyTest, TheDailyUsageCheckReadsYesterdayFromTheStoreOnce) {
  constexpr int64_t gib = int64_t{1} << 30;
  store::Server second;
  second.Name = "edge-2";
  second.Region = "eu";
  second.Role = "edge";
  second.Host = "edge-2.example.net";
  auto second_key = cp::GenerateKey();
  ASSERT_TRUE(second_key.ok());
  second.PublicKey = cp::FormatPublicKey(cp::PublicOf(*second_key));
  ASSERT_FALSE(st_->CreateServer(ctx_, second));
  std::string other = second.ID;
  std::string yesterday = store::Day(clock_.Now() - 24h);
  int64_t u = User("usage@example.com");
  ASSERT_FALSE(st_->AddServerUsageBatch(ctx_, id_, {{u, yesterday, 2 * gib, gib, 10}}));
  ASSERT_FALSE(st_->AddServerUsageBatch(ctx_, other, {{u, yesterday, 3 * gib, 0, 10}}));
  // Ended yesterday: the control server's own (no server) and the other
  // edge's; one that ended today counts for nobody yet.
  struct rec {
    std::string server;
    Time ended;
    int64_t bytes;
  } recs[] = {
      {"", clock_.Now() - 20h, 2 * gib},
      {other, clock_.Now() - 22h, 2 * gib + gib / 2},
      {id_, clock_.Now() - 1h, 3 * gib},
  };
  int n = 0;
  for (const auto& r : recs) {
    store::TunnelRecord t;
    t.TunnelID = "tn_usage_" + std::to_string(n++);
    t.UserID = u;
    t.Proto = "http";
    t.ServerID = r.server;
    t.StartedAt = r.ended - 1h;
    t.EndedAt = r.ended;
    t.BytesIn = r.bytes;
    ASSERT_FALSE(st_->InsertTunnelRecord(ctx_, t));
  }
  std::mutex mu;
  std::vector<std::string> found;
  hub_->hookPoints().anomaly.push_back(
      [&](const std::string& server, const std::string& code, const std::string& detail) {
        std::lock_guard lk(mu);
        found.push_back(server + " " + code + ": " + detail);
      });
  auto seen = [&] {
    std::lock_guard lk(mu);
    return found;
  };

  // A run whose context has ended reads nothing and marks nothing.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  RunCo(w_.ae->checkUsage(ended));
  EXPECT_TRUE(seen().empty());
  EXPECT_THAT(logs_->Contents(), Not(HasSubstr("cluster: anti-entropy: server usage of a day")));

  // 3 GiB booked against nothing counted, 0 against 2 GiB; 3 against 2.5
  // is within a GiB.
  RunCo(w_.ae->checkUsage(Context()));
  // (In the order of the servers' IDs, which are random.)
  EXPECT_THAT(seen(),
              UnorderedElementsAre(id_ + " usage_mismatch: On " + yesterday +
                              " the server booked 3221225472 bytes of usage, but its tunnels "
                              "counted 0 bytes.",
                          std::string("srv_main usage_mismatch: On ") + yesterday +
                              " the server booked 0 bytes of usage, but its tunnels counted "
                              "2147483648 bytes."));
  // Once a day.
  RunCo(w_.ae->checkUsage(Context()));
  EXPECT_EQ(seen().size(), 2u);
  // The next day reads the next day: the tunnel that ended "today" now
  // counts against nothing booked.
  clock_.Advance(24h);
  RunCo(w_.ae->checkUsage(Context()));
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[2], id_ + " usage_mismatch: On " + store::Day(clock_.Now() - 24h) +
                           " the server booked 0 bytes of usage, but its tunnels counted "
                           "3221225472 bytes.");
}

}  // namespace
}  // namespace qv::cluster
