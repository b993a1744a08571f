// A user suspended and then re-activated through the Integration API, with
// the real binaries: a control server and an edge node. The node learns of
// the suspension while it serves the user; the control server is then
// restarted, so that it no longer knows that this node holds the user, and
// the user is activated. The node's cached suspension must not lock the
// user out: a ticket the broker issues after the activation is admitted on
// the node within seconds, and the node's cache then says "active".
#include <chrono>
#include <string>

#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ReactivatedUserE2E : public NodePairTest {};

TEST_F(ReactivatedUserE2E, ATicketIssuedAfterTheActivationIsAdmittedOnTheNode) {
  Provision();
  StartControl("");
  node_ = LaunchNode(kQuickNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));
  int64_t uid = 0;
  std::string token = Account("cust_back", "", &uid);
  ASSERT_GT(uid, 0);
  {
    SCOPED_TRACE("served on the node, then suspended");
    RunningAgent a = NodeAgent(token);
    ASSERT_THAT(a.host, ::testing::EndsWith(std::string(".") + kDomain)) << a.proc->Out();
    ASSERT_THAT(API("POST", "/accounts/cust_back/suspend", ""), HasSubstr("suspended"));
    // The node was told (it held the session) and keeps it in its state.
    ASSERT_TRUE(
        Eventually([&] { return NodeUser(uid).find("\"suspended\"") != std::string::npos; }, 60s))
        << NodeUser(uid);
  }
  {
    // A new run of the control server knows nothing of the node's cache.
    SCOPED_TRACE("control server restarted");
    StopServer(*server_);
    StartControl("");
    ASSERT_TRUE(WaitLog(*server_, "cluster: node synced", 1, 90s));
    EXPECT_THAT(NodeUser(uid), HasSubstr("\"suspended\"")) << "still cached as suspended";
  }
  ASSERT_THAT(API("POST", "/accounts/cust_back/activate", ""), HasSubstr("active"));
  {
    SCOPED_TRACE("activated: admitted on the node");
    auto start = std::chrono::steady_clock::now();
    RunningAgent a = NodeAgent(token);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(a.host, ::testing::EndsWith(std::string(".") + kDomain))
        << (a.proc ? a.proc->Out() : "");
    // A few seconds on an idle machine; generous for a loaded one, far
    // below the day a stale status used to last.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(OK(Fetch(a.host, nodePort_, 100)));
    EXPECT_TRUE(
        Eventually([&] { return NodeUser(uid).find("\"active\"") != std::string::npos; }, 60s))
        << NodeUser(uid);
  }
}

}  // namespace
