// A tunnel-domain move between the real binaries, with short timings: the
// configured domain moves from "srv_main" to a node through the Integration
// API. A client too old to follow hears "update_required" once; once DNS
// points at the node for the hold, the move flips: the agents on "srv_main"
// are closed with the move's reason, come back through the broker to the
// node and get their host names back, and visitors that still reach
// "srv_main" are forwarded to the node; a restart of the control server in
// the middle resumes from the stored move records; the move finishes with
// the domain served by the node alone. A forced move away from the node
// while it is offline is acknowledged at its flip.
#include <chrono>
#include <string>

#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The DNS hold of a flip and the forwarding tail after it, short; the
// tunnel-domain manager does not look at DNS again during the test.
constexpr const char* kMovesControlTiming =
    "cluster.move_dns_hold=2s,cluster.move_forward_tail=40s,domainops.move_interval=1h";
constexpr const char* kMovesNodeTiming =
    "node.heartbeat=500ms,node.backoff_min=200ms,node.backoff_max=1s,node.degraded_after=3s";
constexpr const char* kMoved = "This tunnel domain moved to another Quorvane server; reconnecting";

class MovesNodeBinaryTest : public NodePairTest {
 protected:
  void SetUp() override {
    NodePairTest::SetUp();
    base_ = "moving.test";
  }
  // PATCH of a tunnel domain: the status code, a space, the body.
  std::string Patch(const std::string& id, const std::string& body, bool force) {
    std::string port = std::to_string(cpPort_);
    std::string out =
        Shell("curl -s --max-time 40 -w '\\n%{http_code}' --resolve dashboard.localhost:" + port +
              ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " + kKey +
              "' -X PATCH --data-binary '" + body + "' 'http://dashboard.localhost:" + port +
              "/api/integration/v1/tunnel-domains/" + id + (force ? "?force=true" : "") + "'");
    auto nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1) + " " + out.substr(0, nl);
  }
  // DNS found pointing at the target since well before the hold, as the
  // tunnel-domain manager's check would record it, until the move flips.
  bool FlipByDNS(const std::string& id) {
    return Eventually(
        [&] {
          if (SQL("SELECT move_flipped_at IS NOT NULL FROM tunnel_domains WHERE id = '" + id +
                  "'") == "1") {
            return true;
          }
          SQL("UPDATE tunnel_domains SET dns_ok = 1, dns_ok_since = strftime('%s','now') - 10 "
              "WHERE id = '" +
              id + "' AND move_started_at IS NOT NULL AND dns_ok = 0");
          return false;
        },
        60s);
  }
  std::string Moves() { return SQL("SELECT value FROM cluster_meta WHERE key = 'domain_moves'"); }
};

TEST_F(MovesNodeBinaryTest, TheConfiguredDomainMovesToTheNode) {
  Provision();
  StartControl(kMovesControlTiming);
  node_ = LaunchNode(kMovesNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
  int64_t u1 = 0, u2 = 0;
  std::string t1 = Account("cust_move1", "", &u1), t2 = Account("cust_move2", "", &u2);
  RunningAgent a1 = LocalAgent(t1), a2 = LocalAgent(t2, {"--client-version", "0.0.9"});
  ASSERT_THAT(a1.host, ::testing::EndsWith("." + base_));
  ASSERT_THAT(a2.host, ::testing::EndsWith("." + base_));
  ASSERT_TRUE(OK(Fetch(a1.host, cpPort_, 100)));

  const std::string id = SQL("SELECT id FROM tunnel_domains WHERE origin = 'config'");
  ASSERT_FALSE(id.empty());
  const std::string to_node = std::string(R"({"server_id":")") + kNodeID + "\"}";
  {
    // The old client on srv_main cannot follow: the move needs force.
    SCOPED_TRACE("start");
    std::string refused = Patch(id, to_node, false);
    EXPECT_THAT(refused, ::testing::StartsWith("409 ")) << refused;
    EXPECT_THAT(refused, HasSubstr("they cannot follow this domain to another server"));
    std::string started = Patch(id, to_node, true);
    ASSERT_THAT(started, ::testing::StartsWith("200 ")) << started;
    EXPECT_THAT(Patch(id, R"({"server_id":"srv_main"})", true),
                HasSubstr("A move of " + base_ + " is already in progress."));
    EXPECT_EQ(SQL("SELECT server_id || '|' || serving_server_id FROM tunnel_domains WHERE id = '" +
                  id + "'"),
              std::string(kNodeID) + "|srv_main");
  }
  {
    SCOPED_TRACE("the client too old to follow");
    EXPECT_TRUE(a2.proc->WaitOut("update_required", 30s)) << a2.proc->Out();
  }

  ASSERT_TRUE(FlipByDNS(id)) << SQL("SELECT * FROM tunnel_domains WHERE id = '" + id + "'");
  {
    SCOPED_TRACE("srv_main's agents are closed with the move's reason");
    EXPECT_TRUE(a1.proc->WaitOut(kMoved, 30s)) << a1.proc->Out();
    EXPECT_TRUE(a2.proc->WaitOut(kMoved, 30s)) << a2.proc->Out();
    EXPECT_EQ(CountOf(a2.proc->Out(), "update_required"), 1u) << a2.proc->Out();
    EXPECT_THAT(a1.proc->Out(), Not(HasSubstr("update_required")));
  }
  // Back through the broker: the node, with the names they held.
  auto back = [&](const std::string& token, const std::string& host) {
    RunningAgent got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = BrokerAgent(token, {"--reclaim-hostname", host});
          if (got.host == host) return true;
          got.proc.reset();
          return false;
        },
        60s))
        << host;
    if (got.proc) {
      EXPECT_THAT(got.proc->Out(), HasSubstr(std::string("\"server_id\":\"") + kNodeID + "\""));
    }
    return got;
  };
  RunningAgent b1 = back(t1, a1.host), b2 = back(t2, a2.host);
  ASSERT_TRUE(b1.proc && b2.proc);
  EXPECT_TRUE(OK(Fetch(b1.host, nodePort_, 100)));
  {
    SCOPED_TRACE("visitors of srv_main are forwarded to the node");
    std::string head;
    EXPECT_TRUE(Eventually([&] { return OK(head = Fetch(b2.host, cpPort_, 100)); }, 30s)) << head;
  }
  {
    // The record names srv_main as the old server: after the restart the
    // forwards go on, which a record rebuilt from the flipped row would not
    // know to do.
    SCOPED_TRACE("a restart of the control server in the middle");
    EXPECT_THAT(Moves(), HasSubstr("\"from\":\"srv_main\"")) << Moves();
    StopServer(*server_);
    StartControl(kMovesControlTiming);
    EXPECT_TRUE(WaitLog(*server_, "cluster: node synced", 1, 60s));
    std::string head;
    EXPECT_TRUE(Eventually([&] { return OK(head = Fetch(b1.host, cpPort_, 100)); }, 30s)) << head;
  }
  {
    SCOPED_TRACE("finished: the node serves the domain alone");
    EXPECT_TRUE(Eventually(
        [&] {
          return SQL("SELECT move_started_at IS NULL FROM tunnel_domains WHERE id = '" + id +
                     "'") == "1";
        },
        120s));
    EXPECT_TRUE(WaitLog(*server_, "msg=\"cluster: domain move finished\"", 1, 30s));
    EXPECT_THAT(server_->Err(), HasSubstr("from=srv_main to=" + std::string(kNodeID)));
    EXPECT_EQ(SQL("SELECT server_id || '|' || COALESCE(serving_server_id, '') FROM tunnel_domains "
                  "WHERE id = '" +
                  id + "'"),
              std::string(kNodeID) + "|");
    EXPECT_TRUE(Eventually([&] { return Moves() == "[]"; }, 30s)) << Moves();
    EXPECT_TRUE(OK(Fetch(b1.host, nodePort_, 100)));
    EXPECT_TRUE(Eventually([&] { return !OK(Fetch(b1.host, cpPort_, 100)); }, 30s));
  }
}

TEST_F(MovesNodeBinaryTest, AForcedMoveAwayFromAnOfflineNodeIsAcknowledgedAtItsFlip) {
  Provision();
  StartControl(kMovesControlTiming);
  node_ = LaunchNode(kMovesNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  ASSERT_TRUE(WaitLog(*server_, "cluster: node disconnected", 1, 60s));

  const std::string to_main = R"({"server_id":"srv_main"})";
  std::string refused = Patch(kDomainID, to_main, false);
  EXPECT_THAT(refused, ::testing::StartsWith("409 ")) << refused;
  EXPECT_THAT(refused, HasSubstr("The current server edge-p is offline, so it cannot hand over "
                                 "the domain. Retry with force=true to move it anyway."));
  std::string forced = Patch(kDomainID, to_main, true);
  ASSERT_THAT(forced, ::testing::StartsWith("200 ")) << forced;
  EXPECT_TRUE(Eventually([&] { return Moves().find("\"force\":true") != std::string::npos; }, 30s))
      << Moves();
  ASSERT_TRUE(FlipByDNS(kDomainID));
  // Nobody waits for the offline node's hand-over: the flip is the
  // acknowledgement.
  std::smatch m;
  std::string moves;
  EXPECT_TRUE(Eventually(
      [&] {
        moves = Moves();
        return std::regex_search(
                   moves, m, std::regex("\"flipped_at\":\"([^\"]+)\",\"acked_at\":\"([^\"]+)\"")) &&
               m[1] == m[2] && !std::string(m[1]).starts_with("0001-");
      },
      30s))
      << moves;
  EXPECT_THAT(moves, HasSubstr(std::string("\"from\":\"") + kNodeID + "\",\"to\":\"srv_main\""));
}

}  // namespace
