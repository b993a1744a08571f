// Real tunnel traffic through an edge node lands in the user's daily rows
// exactly once: an agent placed on the node by the broker, requests through
// its tunnel host, the node killed with SIGKILL at random moments while it
// delivers its spooled batches (twenty times), the control server killed
// with SIGKILL while it takes them in, and both stopped and started again;
// at the end the rows equal what the node's spool recorded, read back by
// the spool's own replay.
#include <chrono>
#include <map>
#include <random>
#include <string>

#include "internal/server/node/spool.h"
#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;

class UsageNodeBinaryTest : public NodePairTest {};

TEST_F(UsageNodeBinaryTest, TrafficIsBookedOnceAcrossKillsOfBothProcesses) {
  Provision();
  StartControl(kFlushingControlTiming);
  int64_t uid = 0;
  std::string token = Account("cust_spool", "", &uid);
  ASSERT_FALSE(token.empty());
  ASSERT_GT(uid, 0);

  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1000, 40000);
  std::uniform_int_distribution<int> delay_ms(0, 1500);

  int requests = 0;
  auto traffic = [&](const RunningAgent& a) {
    for (int i = 0; i < 3; ++i) {
      std::string head = Fetch(a.host, nodePort_, size(rng));
      ASSERT_TRUE(OK(head)) << head << a.proc->Out() << "\nnode log:\n" << node_->Err();
      requests++;
    }
  };
  const int kKills = 20;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    node_ = LaunchNode(kMeteredNodeTiming);
    ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
    RunningAgent agent = NodeAgent(token);
    ASSERT_FALSE(agent.host.empty());
    traffic(agent);
    if (round % 7 == 3) {
      // The control server dies while the node delivers these batches, and
      // comes back; the node delivers the rest to the new run.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      server_->Signal(SIGKILL);
      server_->Wait(30s);
      StartControl(kFlushingControlTiming);
      ASSERT_TRUE(WaitLog(*server_, "cluster: node synced", 1, 90s));
      // A session redeemed just before the kill may not have reached the
      // database yet; the new run then refuses it at the reconciliation and
      // the node closes it. Traffic goes on through a new one.
      agent.proc.reset();
      RunningAgent again = NodeAgent(token);
      ASSERT_FALSE(again.host.empty());
      traffic(again);
    }
    if (round == 10) {
      // Both stopped in order and started again.
      node_->Signal(SIGTERM);
      EXPECT_EQ(node_->Wait(60s), 0);
      StopServer(*server_);
      StartControl(kFlushingControlTiming);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    node_->Signal(SIGKILL);
    node_->Wait(30s);
  }
  node_.reset();

  // What the spool recorded: every sealed batch and the rows not sealed yet.
  const std::string month = UTCDay().substr(0, 7);
  auto recorded = [&]() -> std::pair<int64_t, int64_t> {
    qv::node::SpoolOptions so;
    auto spool = qv::node::OpenSpool((nd_ / "data" / "spool").string(), so);
    EXPECT_TRUE(spool.ok()) << spool.error();
    if (!spool.ok()) return {-1, -1};
    std::map<std::string, uint64_t> none;
    auto sums = (*spool)->Unreported(uid, month, &none);
    (void)(*spool)->Close();
    return sums;
  };
  auto want = recorded();
  ASSERT_GT(want.first, 0);
  // A last run without traffic delivers what is left.
  node_ = LaunchNode(kMeteredNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
  EXPECT_TRUE(Eventually([&] { return Booked(uid) == want; }, 120s))
      << Booked(uid).first << "|" << Booked(uid).second << " booked, " << want.first << "|"
      << want.second << " recorded";
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  node_.reset();

  // Read back once more: nothing new, every batch acknowledged, each booked
  // once, nothing held back.
  EXPECT_EQ(recorded(), want);
  {
    qv::node::SpoolOptions so;
    auto spool = qv::node::OpenSpool((nd_ / "data" / "spool").string(), so);
    ASSERT_TRUE(spool.ok()) << spool.error();
    for (const auto& e : (*spool)->Epochs()) {
      EXPECT_EQ(e.AckedSeq + 1, e.NextSeq) << e.Epoch;
    }
    EXPECT_EQ((*spool)->PendingRows(), 0);
    (void)(*spool)->Close();
  }
  EXPECT_EQ(Booked(uid), want);
  EXPECT_EQ(
      SQL(std::string("SELECT count(*) FROM usage_quarantine WHERE server_id = '") + kNodeID + "'"),
      "0");
  StopServer(*server_);
}

}  // namespace
