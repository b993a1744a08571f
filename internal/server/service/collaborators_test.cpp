// A service that was never given the cluster's collaborators (or was given
// empty ones) follows each one's absence rule: operations that need the
// cluster are refused as unavailable, notifications and closing steps are
// skipped, and the counts are 0.
#include <gtest/gtest.h>

#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

class NoClusterTest : public testing::InfraTest {
 protected:
  void SetUp() override {
    InfraTest::SetUp();
    svc_->AttachCluster({});
  }
};

TEST_F(NoClusterTest, OperationsThatNeedTheClusterAreUnavailable) {
  store::Server edge = makeServer("edge-1", "203.0.113.7");
  ServerPatch patch;
  TunnelDomainInput domain;
  domain.Domain = "tunnels.example.org";
  struct Case {
    std::string name;
    std::function<qv::Error()> call;
  };
  std::vector<Case> cases = {
      {"update", [&] { return svc_->UpdateServer(ctx_, edge.ID, patch).error(); }},
      {"state", [&] { return svc_->SetServerState(ctx_, edge.ID, "draining", false).error(); }},
      {"upgrade", [&] { return svc_->UpgradeServer(ctx_, edge.ID).error(); }},
      {"delete", [&] { return svc_->DeleteServer(ctx_, edge.ID, false); }},
      {"create domain", [&] { return svc_->CreateTunnelDomain(ctx_, domain).error(); }},
      {"verify domain", [&] { return svc_->VerifyTunnelDomain(ctx_, "td_x", false).error(); }},
  };
  for (const auto& c : cases) {
    qv::Error err = c.call();
    EXPECT_TRUE(IsCode(err, "unavailable")) << c.name << ": " << err;
    EXPECT_EQ(PublicMessage(err), "Cluster management is not available.") << c.name;
  }
  // Nothing was changed before the refusal.
  auto still = store_->GetServer(ctx_, edge.ID);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->AdminState, "active");
}

TEST_F(NoClusterTest, ReservationsWorkAndCloseNothing) {
  auto u = makeUser("u@example.com");
  auto port = svc_->ReserveTCPPort(ctx_, &u, 0);
  ASSERT_TRUE(port.ok()) << port.error();
  auto sub = svc_->ReserveSubdomain(ctx_, &u, "myapp");
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_TRUE(cluster_->changes.empty()) << "the detached cluster is not told";
  store::User admin = makeUser("root@example.com");
  admin.IsAdmin = true;
  auto released = svc_->AdminReleaseTCPPort(ctx_, &admin, u.ID, port->ID);
  ASSERT_TRUE(released.ok()) << released.error();
  EXPECT_EQ(released->Closed, 0);
  EXPECT_FALSE(svc_->DeleteReservedDomain(ctx_, &u, sub->ID));
  EXPECT_EQ(PublicMessage(svc_->StopTunnel(ctx_, &u, "tn_1")),
            "Tunnel not found. It may already have stopped.");
  EXPECT_TRUE(directory_->closed.empty());
  // The control server's own runtime is its own, without live counts.
  auto servers = svc_->ListServers(ctx_);
  ASSERT_TRUE(servers.ok()) << servers.error();
  ASSERT_FALSE(servers->empty());
  EXPECT_TRUE(servers->front().Runtime.Connected);
  EXPECT_EQ(servers->front().Runtime.Sessions, 0);
}

}  // namespace
}  // namespace qv::service
