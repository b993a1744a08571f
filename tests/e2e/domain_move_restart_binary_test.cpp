// A tunnel-domain move whose stored record lost its flip, through the real
// binaries: the node's domain moves to "srv_main" while the node stays
// connected; once the flip is committed to the domain row, the control
// server stops and its record is put back as it was before the flip (the
// record goes through the batched writer after the row, and a crash can
// fall between the two). After the restart the move must still take the
// node's hand-over and finish, with the flip time of the row.
#include <chrono>
#include <string>

#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kRestartMoveControlTiming =
    "cluster.move_dns_hold=2s,cluster.move_forward_tail=3s,domainops.move_interval=1h";

class DomainMoveRestartE2E : public NodePairTest {
 protected:
  std::string Moves() { return SQL("SELECT value FROM cluster_meta WHERE key = 'domain_moves'"); }
  std::string Row() {
    return SQL(std::string("SELECT COALESCE(serving_server_id, '') || '|' || "
                           "COALESCE(move_flipped_at, '') FROM tunnel_domains WHERE id = '") +
               kDomainID + "'");
  }
};

TEST_F(DomainMoveRestartE2E, AMoveWhoseRecordLostItsFlipFinishesAfterARestart) {
  Provision();
  StartControl(kRestartMoveControlTiming);
  node_ = LaunchNode(kQuickNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
  std::string port = std::to_string(cpPort_);
  std::string started =
      Shell("curl -s --max-time 40 -w '\\n%{http_code}' --resolve dashboard.localhost:" + port +
            ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " + kKey +
            "' -X PATCH --data-binary '{\"server_id\":\"srv_main\"}' 'http://dashboard.localhost:" +
            port + "/api/integration/v1/tunnel-domains/" + kDomainID + "'");
  ASSERT_THAT(started, ::testing::EndsWith("\n200")) << started;
  ASSERT_TRUE(Eventually([&] { return Moves().find(kDomainID) != std::string::npos; }, 30s))
      << Moves();
  // DNS found pointing at srv_main for the hold: the move flips.
  ASSERT_TRUE(Eventually(
      [&] {
        if (Row().ends_with("|")) {
          SQL(std::string("UPDATE tunnel_domains SET dns_ok = 1, dns_ok_since = "
                          "strftime('%s','now') - 10 WHERE id = '") +
              kDomainID + "'");
          return false;
        }
        return true;
      },
      60s))
      << Row();
  StopServer(*server_);
  // The record as the writer left it before the flip.
  ASSERT_THAT(Moves(), HasSubstr(std::string("\"from\":\"") + kNodeID + "\"")) << Moves();
  ASSERT_EQ(SQL("UPDATE cluster_meta SET value = json_set(value, '\\$[0].flipped_at', "
                "'0001-01-01T00:00:00Z', '\\$[0].acked_at', '0001-01-01T00:00:00Z') "
                "WHERE key = 'domain_moves'"),
            "");
  ASSERT_THAT(Moves(), HasSubstr("\"flipped_at\":\"0001-01-01T00:00:00Z\"")) << Moves();
  ASSERT_THAT(Moves(), HasSubstr("\"acked_at\":\"0001-01-01T00:00:00Z\"")) << Moves();

  StartControl(kRestartMoveControlTiming);
  ASSERT_TRUE(WaitLog(*server_, "cluster: node synced", 1, 90s));
  EXPECT_TRUE(Eventually(
      [&] {
        return SQL(std::string("SELECT move_started_at IS NULL FROM tunnel_domains WHERE id = '") +
                   kDomainID + "'") == "1";
      },
      90s))
      << Moves() << " row " << Row();
  EXPECT_TRUE(WaitLog(*server_, "msg=\"cluster: domain move finished\"", 1, 30s));
  EXPECT_TRUE(Eventually([&] { return Moves() == "[]"; }, 30s)) << Moves();
}

}  // namespace
