// The node runtimes on a hub over a real SQLite file, with the test node's
// library connecting over loopback and going away: the offline and online
// notices with their hold, warnings on the row, anomalies as events and
// alerts, install outcomes and the server runtime view. The runtimes are the
// ones the node synchronisation's extension builds into every hub.
#include "internal/server/cluster/runtimes/runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/format/format.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/provision/provision.h"
#include "internal/server/types/interfaces.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

// System events and alerts as the hub hands them on.
class recordingEvents final : public SystemEvents, public types::Alerter {
 public:
  void EmitSystem(const Context&, std::string_view type,
                  const std::map<std::string, std::string, std::less<>>& data) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(type), data);
  }
  void Alert(const Context&, std::string_view kind, std::string_view subject,
             std::string_view detail) override {
    std::lock_guard lk(mu_);
    alerts_.push_back(std::string(kind) + "|" + std::string(subject) + "|" + std::string(detail));
  }
  // The events of one type so far.
  std::vector<std::map<std::string, std::string, std::less<>>> of(std::string_view type) {
    std::lock_guard lk(mu_);
    std::vector<std::map<std::string, std::string, std::less<>>> out;
    for (const auto& [t, d] : events_) {
      if (t == type) out.push_back(d);
    }
    return out;
  }
  // Waits until there are n events of the type (true) or limit passes.
  bool wait(std::string_view type, size_t n, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (of(type).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::string> alerts() {
    std::lock_guard lk(mu_);
    return alerts_;
  }
  std::vector<std::string> types() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::map<std::string, std::string, std::less<>>>> events_;
  std::vector<std::string> alerts_;
};

class RuntimesTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
    events_ = rec_;
    alerts_ = rec_.get();
    timing_.OfflineWebhook = 400ms;
  }
  void TearDown() override {
    nodes_.clear();
    HubTest::TearDown();
  }

  // An edge row with a key of its own (not key_).
  std::string OtherEdge(const std::string& name) {
    store::Server s;
    s.Name = name;
    s.Role = "edge";
    s.Host = name + ".example.net";
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(*k));
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    return s.ID;
  }
  void StartRuntimes(const Clock* clock = nullptr) {
    StartHub(clock);
    rt_ = hub_->runtimes();
    ASSERT_NE(rt_, nullptr);
    // The node synchronisation's extension built them as one of its parts.
    ASSERT_NE(partsOf(*hub_), nullptr);
    EXPECT_EQ(rt_, partsOf(*hub_)->nodes);
  }
  // Connects a node that sends no heartbeats of its own and keeps it
  // running until it is dropped; waits until the hub has it.
  RunningNode& Up(const std::string& id, testnode::Options o = {}) {
    if (o.node_id.empty()) o = NodeOptions(id);
    o.heartbeat = 1h;
    nodes_.push_back(Connect(std::move(o)));
    EXPECT_FALSE(nodes_.back()->connectErr) << nodes_.back()->connectErr;
    EXPECT_NE(WaitConnected(id), nullptr);
    return *nodes_.back();
  }
  // The node goes away; waits until the hub has let it go.
  void Drop(RunningNode& n, const std::string& id) {
    n.stop();
    if (n.done.valid()) n.done.wait_for(20s);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (hub_->connected(id) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(hub_->connected(id), nullptr);
  }
  void Heartbeat(RunningNode& n, cp::Heartbeat hb) {
    hb.SentAt = hub_->now();
    cp::HeartbeatAck ack;
    auto [rc, cancel] = WithTimeout(Context(), 10s);
    Error e = RunCo(n.node->conn()->Request(rc, "heartbeat", hb, &ack));
    cancel();
    ASSERT_FALSE(e) << e;
  }
  std::vector<store::ServerWarning> StoredWarnings(const std::string& id) {
    Flush();
    auto row = st_->GetServer(ctx_, id);
    EXPECT_TRUE(row.ok());
    return row.ok() ? row->Warnings : std::vector<store::ServerWarning>{};
  }

  std::shared_ptr<recordingEvents> rec_ = std::make_shared<recordingEvents>();
  std::shared_ptr<nodeRuntimes> rt_;
  std::vector<std::unique_ptr<RunningNode>> nodes_;
};

TEST(SkewDetailTest, WholeSecondsWithoutLeadingZeroUnits) {
  struct row {
    int64_t ms;
    std::string want;
  };
  const std::string cli = " The server receives no new CLI sessions until its clock is fixed.";
  for (const row& r : std::vector<row>{
           {12'000, "The node's clock differs from the control server's by 12s."},
           {-360'000, "The node's clock differs from the control server's by 6m0s." + cli},
           {65'400, "The node's clock differs from the control server's by 1m5s."},
           {7'200'000, "The node's clock differs from the control server's by 2h0m0s." + cli},
           {int64_t{1} << 50, "The node's clock differs from the control server's by " +
                                  FormatDuration(std::chrono::round<std::chrono::seconds>(
                                      std::chrono::milliseconds(int64_t{1} << 40))) +
                                  "." + cli},
       }) {
    EXPECT_EQ(skewDetail(r.ms, 5min), r.want) << r.ms;
  }
}

TEST_F(RuntimesTest, OfflineOnceAfterTheHoldOnlineAtOnceAndAShortDropIsSilent) {
  timing_.OfflineWebhook = 3s;  // room for a reconnection on a loaded machine
  std::string id = Edge();
  StartRuntimes();
  auto& a = Up(id);
  // Away and back within the hold: no event.
  Drop(a, id);
  Up(id);
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(rec_->of("server.offline").empty());
  EXPECT_TRUE(rec_->of("server.online").empty());

  // Away for longer: one offline notice, stored on the row.
  Drop(*nodes_.back(), id);
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec_->wait("server.offline", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 3s);
  auto off = rec_->of("server.offline")[0];
  EXPECT_EQ(off["server_id"], id);
  EXPECT_EQ(off["name"], "edge-1");
  EXPECT_EQ(off["host"], "edge-1.example.net");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rec_->of("server.offline").size(), 1u);
  Flush();
  EXPECT_NE(st_->GetServer(ctx_, id)->OfflineNotifiedAt, Time{});
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: edge server offline"));

  // Back: online at once, well before another hold.
  auto back = std::chrono::steady_clock::now();
  Up(id);
  ASSERT_TRUE(rec_->wait("server.online", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3s);
  EXPECT_EQ(rec_->of("server.online")[0]["host"], "edge-1.example.net");
  Flush();
  EXPECT_EQ(st_->GetServer(ctx_, id)->OfflineNotifiedAt, Time{});
  EXPECT_EQ(rec_->types(), (std::vector<std::string>{"server.offline", "server.online"}));
}

TEST_F(RuntimesTest, AFlappingNodeIsHeldUntilItsConnectionLasts) {
  timing_.OfflineWebhook = 2s;
  std::string id = Edge();
  StartRuntimes();
  Up(id);
  // Two drops announced offline and back online.
  for (size_t i = 1; i <= 2; i++) {
    Drop(*nodes_.back(), id);
    ASSERT_TRUE(rec_->wait("server.offline", i));
    Up(id);
    ASSERT_TRUE(rec_->wait("server.online", i));
  }
  // The third drop within ten minutes: the node flaps.
  Drop(*nodes_.back(), id);
  ASSERT_TRUE(rec_->wait("server.offline", 3));
  auto back = std::chrono::steady_clock::now();
  Up(id);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec_->of("server.online").size(), 2u) << "held";
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node connection is flapping; holding server.online until it is "
                        "stable"));
  ASSERT_TRUE(rec_->wait("server.online", 3));
  EXPECT_GE(std::chrono::steady_clock::now() - back, 2s);

  // Flapping again; a drop during the hold cancels the online notice and
  // arms no new offline one.
  Drop(*nodes_.back(), id);
  ASSERT_TRUE(rec_->wait("server.offline", 4));
  Up(id);
  Drop(*nodes_.back(), id);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(rec_->of("server.online").size(), 3u);
  EXPECT_EQ(rec_->of("server.offline").size(), 4u);
  EXPECT_TRUE(rt_->notified(id));
}

TEST_F(RuntimesTest, DisabledServersAreNeverAnnouncedOffline) {
  std::string id = Edge();
  ASSERT_FALSE(st_->SetServerAdminState(ctx_, id, "disabled"));
  StartRuntimes();
  Up(id);
  Drop(*nodes_.back(), id);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rec_->of("server.offline").empty());
}

TEST_F(RuntimesTest, AKnownServerThatDoesNotComeBackAfterAStartIsAnnouncedOnce) {
  std::string id = Edge();
  std::string notified = OtherEdge("other-1");
  std::string never = OtherEdge("other-2");
  Time seen(std::chrono::seconds(1'800'000'000));
  store::HelloFacts hello;
  hello.Version = "0.2.1";
  hello.At = seen;
  ASSERT_FALSE(st_->RecordServerHello(ctx_, id, hello));
  ASSERT_FALSE(st_->RecordServerHello(ctx_, notified, hello));
  ASSERT_FALSE(st_->SetServerOfflineNotified(ctx_, notified, seen));
  auto rows = st_->ListServers(ctx_);
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) {
    if (r.ID == id || r.ID == notified) {
      ASSERT_NE(r.FirstSeenAt, Time{}) << r.ID;
    }
  }
  StartRuntimes();
  ASSERT_TRUE(rec_->wait("server.offline", 1));
  std::this_thread::sleep_for(1s);
  auto off = rec_->of("server.offline");
  ASSERT_EQ(off.size(), 1u) << "neither the notified row nor one never seen";
  EXPECT_EQ(off[0]["server_id"], id);
  (void)never;
}

TEST_F(RuntimesTest, WarningsAreStoredOnTheRowAndAnomaliesThrottled) {
  std::string id = Edge();
  StartRuntimes();
  auto o = NodeOptions(id);
  o.hello.emplace_back("version", json::RawJSON{R"("0.1.0")"});
  auto& n = Up(id, o);
  auto w = StoredWarnings(id);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Code, "version_mismatch");
  EXPECT_EQ(w[0].Detail, "The node runs 0.1.0; the control server runs 0.2.1.");

  // Clock skew: 12 seconds, then minus six minutes, one anomaly in 24 hours.
  cp::Heartbeat hb;
  hb.OffsetMS = 12'000;
  Heartbeat(n, hb);
  w = StoredWarnings(id);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Code, "clock_skew");
  EXPECT_EQ(w[0].Detail, "The node's clock differs from the control server's by 12s.");
  hb.OffsetMS = -360'000;
  Heartbeat(n, hb);
  w = StoredWarnings(id);
  EXPECT_EQ(w[0].Detail,
            "The node's clock differs from the control server's by 6m0s. The server receives no "
            "new CLI sessions until its clock is fixed.");

  // A spool error twice: one warning, one anomaly; none clears it.
  hb.OffsetMS = 0;
  hb.SpoolError = "disk full\n";
  Heartbeat(n, hb);
  Heartbeat(n, hb);
  w = StoredWarnings(id);
  ASSERT_EQ(w.size(), 2u) << "the skew went with the offset of 0";
  EXPECT_EQ(w[0].Code, "spool_error");
  EXPECT_EQ(w[0].Detail, "The node cannot write its usage spool: disk full");
  hb.SpoolError.clear();
  hb.UsageLost = 4096;
  Heartbeat(n, hb);
  w = StoredWarnings(id);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Code, "version_mismatch");

  // Anomaly events and alerts: clock_skew, spool_error, usage_lost once each.
  ASSERT_TRUE(rec_->wait("server.anomaly", 3));
  auto an = rec_->of("server.anomaly");
  std::vector<std::string> codes;
  for (auto& e : an) codes.push_back(e["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"clock_skew", "spool_error", "usage_lost"}));
  EXPECT_EQ(an[2]["detail"], "The node lost 4096 bytes of usage it could not spool.");
  EXPECT_EQ(an[2]["name"], "edge-1");
  hub_->reportAnomaly(id, "usage_lost", "again");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (rec_->alerts().size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  Flush();
  EXPECT_EQ(rec_->of("server.anomaly").size(), 3u) << "one an hour per server and code";
  auto alerts = rec_->alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[2],
            "server.anomaly|Quorvane server edge-1: usage_lost|The node lost 4096 bytes of usage "
            "it could not spool.");

  // The same detail twice writes once; duplicate_instance moves its Since.
  rt_->setWarning(id, "duplicate_instance", "cloned");
  Time first = rt_->warnings(id)[0].Since;
  std::this_thread::sleep_for(1100ms);
  rt_->setWarning(id, "duplicate_instance", "cloned");
  EXPECT_GT(rt_->warnings(id)[0].Since, first);
  rt_->setWarning(kControlServerID, "clock_skew", "never for the control server");
  EXPECT_TRUE(rt_->warnings(kControlServerID).empty());
}

TEST_F(RuntimesTest, InstallOutcomesBecomeServerEvents) {
  std::string id = Edge(/*pending=*/true);
  store::ServerJob job;
  job.ServerID = id;
  job.Kind = "install";
  ASSERT_FALSE(st_->CreateServerJob(ctx_, job));
  ASSERT_FALSE(st_->UpdateServerJob(ctx_, job.ID, "running", "wait_online", "", Time(1s), Time{}));
  StartRuntimes();
  // The new key promoted and the job done: succeeded, then online.
  Up(id);
  ASSERT_TRUE(rec_->wait("server.online", 1));
  auto ok = rec_->of("server.install_succeeded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["job_id"], job.ID);
  EXPECT_EQ(ok[0]["error"], "");
  EXPECT_EQ(rec_->types(), (std::vector<std::string>{"server.install_succeeded", "server.online"}));

  // A failure without an error text of its own.
  store::ServerJob failed = job;
  failed.Status = "failed";
  failed.Error = "";
  hub_->JobFinished(&failed, nullptr, Error::New("provision: ssh"));
  ASSERT_TRUE(rec_->wait("server.install_failed", 1));
  auto bad = rec_->of("server.install_failed")[0];
  EXPECT_EQ(bad["error"], "The installation failed.");
  EXPECT_EQ(bad["name"], "edge-1");
  hub_->JobFinished(nullptr, nullptr, Error::New("no job"));

  // A success whose probe found an IPv6 address: set on a row without one
  // only.
  provision::Result res;
  res.PublicIPv6 = " 2001:db8::7 ";
  store::ServerJob good = job;
  good.Status = "succeeded";
  hub_->JobFinished(&good, &res, Error());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (st_->GetServer(ctx_, id)->PublicIPv6.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st_->GetServer(ctx_, id)->PublicIPv6, "2001:db8::7");
  res.PublicIPv6 = "2001:db8::8";
  hub_->JobFinished(&good, &res, Error());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(st_->GetServer(ctx_, id)->PublicIPv6, "2001:db8::7");
  EXPECT_EQ(rec_->of("server.install_failed").size(), 1u);
}

TEST_F(RuntimesTest, ServerRuntimeCountsADroppedNodeConnectedForTheGrace) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1'800'000'000)));
  timing_.OfflineWebhook = 1h;
  std::string id = Edge();
  StartRuntimes(&clock);
  auto& n = Up(id);
  types::ServerRuntime v = hub_->ServerRuntime(id);
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.Version, "0.2.1");
  EXPECT_EQ(v.TLSMode, "off");
  EXPECT_EQ(v.ObservedIP, "127.0.0.1");
  EXPECT_TRUE(hub_->everConnected(id));
  Drop(n, id);
  clock.Advance(30s);
  EXPECT_TRUE(hub_->ServerRuntime(id).Connected);
  clock.Advance(20s);
  v = hub_->ServerRuntime(id);
  EXPECT_FALSE(v.Connected);
  EXPECT_EQ(v.Sessions + v.HTTPTunnels + v.TCPTunnels, 0);
  EXPECT_NE(v.LastSeen, Time{});

  types::ServerRuntime m = hub_->ServerRuntime(kControlServerID);
  EXPECT_TRUE(m.Connected);
  EXPECT_TRUE(m.Synced);
  EXPECT_EQ(m.TLSMode, "off");
  EXPECT_EQ(m.LastSeen, clock.Now());
}

TEST_F(RuntimesTest, ServerRuntimeRightAfterAStartTrustsARecentRow) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1'800'000'000)));
  std::string recent = Edge();
  std::string old = OtherEdge("other-1");
  ASSERT_FALSE(st_->TouchServer(ctx_, recent, clock.Now() - 70s));
  ASSERT_FALSE(st_->TouchServer(ctx_, old, clock.Now() - 80s));
  timing_.OfflineWebhook = 1h;
  StartRuntimes(&clock);
  EXPECT_TRUE(hub_->ServerRuntime(recent).Connected);
  EXPECT_FALSE(hub_->ServerRuntime(old).Connected);
  clock.Advance(46s);
  EXPECT_FALSE(hub_->ServerRuntime(recent).Connected);
}

}  // namespace
}  // namespace qv::cluster
