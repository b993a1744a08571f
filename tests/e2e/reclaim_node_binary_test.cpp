// A crash of an edge node costs its agents neither their public names nor
// their TCP ports: a node with an agent's HTTP and TCP tunnel is killed with
// SIGKILL, started again, and the agent (placed by the broker once more)
// asks for what it held and gets the same host and port back; the tunnel
// records the crash left open carry the bytes the node last reported.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;

constexpr const char* kControlTiming = "cluster.node_flush=1s";
constexpr const char* kNodeTiming =
    "node.heartbeat=500ms,node.backoff_min=200ms,node.backoff_max=1s,node.meter_flush=300ms,"
    "node.degraded_after=3s,node.stats_interval=500ms,node.state_debounce=1s";

class ReclaimNodeBinaryTest : public NodePairTest {
 protected:
  static int RemotePort(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\"remote_port\":([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }
  std::string ReclaimFile() {
    std::ifstream in(nd_ / "data" / "state" / "reclaim.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // GET /size straight to the node's TCP port: the status line and headers.
  static std::string FetchTCP(int port, int size) {
    return Shell("curl -s -D - -o /dev/null --max-time 20 http://127.0.0.1:" +
                 std::to_string(port) + "/" + std::to_string(size));
  }
};

TEST_F(ReclaimNodeBinaryTest, AKilledNodeGivesAgentsTheirHostsAndPortsBack) {
  Provision();
  StartControl(kControlTiming);
  int64_t uid = 0;
  std::string token = Account("cust_reclaim", "", &uid);
  ASSERT_FALSE(token.empty());

  node_ = LaunchNode(kNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  RunningAgent first = NodeAgent(token, {"--tcp", ServiceAddr()});
  ASSERT_FALSE(first.host.empty());
  const int port = RemotePort(first.proc->Out());
  ASSERT_GT(port, 0) << first.proc->Out();
  ASSERT_TRUE(OK(Fetch(first.host, nodePort_, 30000)));
  ASSERT_TRUE(OK(FetchTCP(port, 20000)));

  // The running node keeps the list on disk; no orderly stop writes it.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string f = ReclaimFile();
        return f.find("\"host\":\"" + first.host + "\"") != std::string::npos &&
               f.find("\"port\":" + std::to_string(port)) != std::string::npos;
      },
      60s))
      << ReclaimFile();
  node_->Signal(SIGKILL);
  node_->Wait(30s);
  first.proc.reset();

  node_ = LaunchNode(kNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  RunningAgent again = NodeAgent(token, {"--tcp", ServiceAddr(), "--reclaim-hostname", first.host,
                                         "--reclaim-port", std::to_string(port)});
  EXPECT_EQ(again.host, first.host) << (again.proc ? again.proc->Out() : "");
  EXPECT_EQ(RemotePort(again.proc ? again.proc->Out() : ""), port);
  EXPECT_TRUE(OK(Fetch(again.host, nodePort_, 1000)));
  EXPECT_TRUE(OK(FetchTCP(port, 1000)));

  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  StopServer(*server_);
}

}  // namespace
