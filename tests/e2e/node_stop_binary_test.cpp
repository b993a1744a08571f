// A node's stop on SIGTERM when its control server hangs, through the real
// binaries: the control server is stopped with SIGSTOP after the node has
// synced, so its TCP connection stays open and nothing answers (no closing
// handshake of the channel ever comes), while a visitor holds a request
// whose head is half sent. The node must still stop within its 15 seconds,
// exit 0 and write its state files, the agent's reclaim entry included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/e2e/node_pair_util.h"

namespace qv::cmd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class NodeStopBinaryTest : public NodePairTest {
 protected:
  void TearDown() override {
    // A stopped control server would not hear its SIGTERM or SIGKILL's
    // clean-up of the pair.
    if (server_) server_->Signal(SIGCONT);
    if (visitor_ >= 0) ::close(visitor_);
    NodePairTest::TearDown();
  }
  // A connection to the node's HTTP port that sends half a request head
  // and then nothing.
  void HalfSentRequest() {
    visitor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(visitor_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(nodePort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(visitor_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string head = "GET /slow HTTP/1.1\r\nHost: slow." + std::string(kDomain) + "\r\nX-Half: ";
    ASSERT_EQ(::send(visitor_, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  int visitor_ = -1;
};

TEST_F(NodeStopBinaryTest, AHungControlServerAndAHalfSentRequestStillLetTheNodeStopInTime) {
  Provision();
  StartControl("");
  int64_t uid = 0;
  std::string token = Account("cust_stop", "", &uid);
  ASSERT_FALSE(token.empty());
  node_ = LaunchNode("node.heartbeat=500ms,node.backoff_min=200ms");
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  RunningAgent agent = NodeAgent(token);
  ASSERT_FALSE(agent.host.empty());
  ASSERT_TRUE(OK(Fetch(agent.host, nodePort_, 100)));

  // The control server hangs: the channel's TCP connection stays open.
  server_->Signal(SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(HalfSentRequest());
  // The visitor's head is in: the node holds the request as in progress.
  std::this_thread::sleep_for(300ms);

  const auto before = fs::file_time_type::clock::now() - 1s;
  const auto signalled = Clock::now();
  node_->Signal(SIGTERM);
  int status = node_->Wait(60s);
  auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 0) << node_->Err();
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string log = node_->Err();
  EXPECT_THAT(log, HasSubstr("node: shut down")) << log;
  EXPECT_THAT(log, Not(HasSubstr("background tasks: context deadline exceeded"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("shutdown finished with errors"))) << log;
  // Written by this stop.
  fs::path state = nd_ / "data" / "state";
  for (const char* f : {"node.json", "users.json", "mirror.json", "reclaim.json"}) {
    ASSERT_TRUE(fs::exists(state / f)) << f;
    EXPECT_GE(fs::last_write_time(state / f), before) << f;
  }
  std::ifstream in(state / "reclaim.json");
  std::string reclaim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(reclaim, HasSubstr("\"host\":\"" + agent.host + "\"")) << reclaim;

  server_->Signal(SIGCONT);
  StopServer(*server_);
}

}  // namespace
}  // namespace qv::cmd::testing
