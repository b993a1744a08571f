// The hub itself in one process: its durations, the background reload of
// the tunnel-domain table and its bounded close. The node channel's own
// tests are channel/channel_test.cpp.
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/hub_fixture_test.h"

namespace qv::cluster {
namespace {

using namespace hubtest;

using namespace std::chrono_literals;

TEST(TimingTest, FieldsBelowOneTakeTheirDefaults) {
  Timing t;
  t.SkewWarn = -1ns;
  t.LeaseRelease = 3s;
  Timing d = withDefaults(t);
  EXPECT_EQ(d.SkewWarn, 10s);
  EXPECT_EQ(d.LeaseRelease, 3s);
  EXPECT_EQ(d.ResumeTTL, 24h);
  EXPECT_EQ(d.UnknownNodeDelay, 1s);
  EXPECT_EQ(d.AuthTimeout, 5s);
  EXPECT_EQ(d.HelloTimeout, 30s);
  ASSERT_NE(KnobField(timingKnobs(), t, "cluster.lease_release"), nullptr);
  EXPECT_EQ(*KnobField(timingKnobs(), t, "cluster.lease_release"), 3s);
  EXPECT_EQ(KnobField(timingKnobs(), t, "cluster.nothing"), nullptr);
}

TEST_F(HubTest, InvalidateDomainsReloadsTheTableInTheBackground) {
  StartHub();
  store::TunnelDomain d;
  d.Domain = "later.example.org";
  d.DNSProvider = "manual";
  d.ServerID = kControlServerID;
  d.Enabled = true;
  ASSERT_FALSE(st_->CreateTunnelDomain(ctx_, d));
  auto has = [&] {
    auto rows = hub_->tunnelDomains().snapshot();
    return std::any_of(rows->begin(), rows->end(), [](const store::TunnelDomain& r) {
      return r.Domain == "later.example.org";
    });
  };
  EXPECT_FALSE(has()) << "the periodic reload runs every 30 s only";
  hub_->invalidateDomains();  // returns at once
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!has() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(has());
  // The control server's own set is republished with it.
  end = std::chrono::steady_clock::now() + 10s;
  while (!hub_->LocalDomains()->Domains()->Get("later.example.org") &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hub_->LocalDomains()->Domains()->Get("later.example.org"));
}

TEST_F(HubTest, CloseIsBoundedAndASecondCloseReturnsAtOnce) {
  std::string id = Edge();
  StartHub();
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr);
  auto start = std::chrono::steady_clock::now();
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context(), 15s);
  EXPECT_FALSE(hub_->CloseContext(c));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub_->CloseContext(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto e = n->events.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 1001);
}

}  // namespace
}  // namespace qv::cluster
