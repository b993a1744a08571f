// Writes of an edge node that fail without stopping it, as real binaries: a
// large spool whose compaction cannot write its new file says so in the log
// at the node's start, and a state file that could not be written after the
// first sync is written on the store's next try, without waiting for the
// next change.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal/server/node/spool.h"
#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;

const std::string kStateNodeTiming = std::string(kQuickNodeTiming) + ",node.state_debounce=1s";

class NodeFailedWritesBinaryTest : public NodePairTest {
 protected:
  std::string NodeJSON() {
    std::ifstream in(nd_ / "data" / "state" / "node.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(NodeFailedWritesBinaryTest, AFailedCompactionIsLoggedAndAFailedStateWriteIsTriedAgain) {
  Provision();

  // A spool past the size that is compacted at opening (an earlier run's
  // acknowledged seals, 9 MiB), and a directory where its new file goes.
  const fs::path spool = nd_ / "data" / "spool";
  fs::create_directories(spool / "usage.log.tmp" / "keep");
  {
    const std::string ep = "0123456789abcdef0123456789abcdef";
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::ofstream out(spool / "usage.log", std::ios::binary);
    out << *qv::node::encodeSpoolLine("epoch", ep, 0, 10, at, 0, 0, nullptr);
    for (uint64_t seq = 1; seq <= 9; ++seq) {
      std::vector<qv::clusterproto::UsageRow> rows{{1, std::string(1 << 20, 'd'), 5, 0, 0}};
      out << *qv::node::encodeSpoolLine("seal", ep, seq, 0, at, 0, 0, &rows);
    }
    out << *qv::node::encodeSpoolLine("ack", ep, 9, 0, at, 0, 0, nullptr);
  }
  node_ = LaunchNode(kStateNodeTiming);
  EXPECT_TRUE(WaitLog(*node_, "node: usage spool compaction at opening failed", 1, 60s))
      << node_->Err();
  EXPECT_THAT(node_->Err(), ::testing::HasSubstr("err=\"node: compact usage spool: "));
  node_->Signal(SIGTERM);
  node_->Wait(60s);
  node_.reset();
  fs::remove_all(spool);

  // The node's state file cannot be replaced while a directory stands there.
  fs::remove(nd_ / "data" / "state" / "node.json");
  fs::create_directories(nd_ / "data" / "state" / "node.json" / "keep");
  StartControl("");
  node_ = LaunchNode(kStateNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  ASSERT_TRUE(WaitLog(*node_, "node: persisting state failed", 1, 30s)) << node_->Err();
  EXPECT_THAT(node_->Err(), ::testing::HasSubstr("file=node.json"));
  fs::remove_all(nd_ / "data" / "state" / "node.json");
  EXPECT_TRUE(Eventually(
      [&] { return NodeJSON().find(std::string("\"id\":\"") + kDomainID) != std::string::npos; },
      30s))
      << NodeJSON() << node_->Err();
}

}  // namespace
