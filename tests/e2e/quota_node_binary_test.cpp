// A monthly quota across two edges through the real binaries: users on a
// small plan with agents on the control server's own edge "srv_main" and on
// a node; traffic on either edge blocks the user on the other with 429
// "QV-QUOTA". With the control server stopped, the node caps a user at its
// share of the remainder (half of it: the user is on two edges) on top of
// its usage at the cut; a limited-plan user that the node saw online before
// is admitted, one it never saw is not.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kQuotaControlTiming =
    "cluster.node_flush=1s,cluster.push_interval=1s,cluster.ticket_ttl=300s";
constexpr const char* kQuotaNodeTiming =
    "node.heartbeat=500ms,node.backoff_min=200ms,node.backoff_max=1s,node.meter_flush=300ms,"
    "node.degraded_after=3s,node.state_debounce=200ms";

class QuotaNodeBinaryTest : public NodePairTest {
 protected:
  // A broker ticket for the token's next session, asked for with curl.
  std::string Ticket(const std::string& token) {
    std::string answer =
        Shell("curl -s --max-time 20 -H 'Authorization: Bearer " + token +
              "' -H 'Content-Type: application/json' --data-binary '{\"protocol_version\":1,"
              "\"client_version\":\"1.0.0\",\"os\":\"linux\",\"tunnels\":[{\"proto\":\"http\"}]}' "
              "http://127.0.0.1:" +
              std::to_string(cpPort_) + "/api/v1/agent/connect");
    EXPECT_THAT(answer, HasSubstr(std::string("\"server_id\":\"") + kNodeID + "\"")) << answer;
    return MemberOf(answer, "ticket");
  }
  // An agent presenting the ticket to the node itself.
  std::unique_ptr<Child> TicketAgent(const std::string& ticket) {
    return std::make_unique<Child>(
        std::vector<std::string>{
            QV_TESTAGENT_BIN, "--url",
            "ws://127.0.0.1:" + std::to_string(nodePort_) + "/_quorvane/tunnel", "--token", ticket,
            "--http", ServiceAddr()},
        dir_);
  }
};

TEST_F(QuotaNodeBinaryTest, EitherEdgeBlocksTheOtherAndTheNodeCapsOffline) {
  Provision();
  StartControl(kQuotaControlTiming);
  for (
      const char* p :
      {R"({"slug":"small","name":"Small","limits":{"max_tunnels":4,"bandwidth_monthly_bytes":300000}})",
       R"({"slug":"split","name":"Split","limits":{"max_tunnels":4,"bandwidth_monthly_bytes":1000000}})"}) {
    EXPECT_THAT(API("POST", "/plans", p), HasSubstr("\"slug\""));
  }
  node_ = LaunchNode(kQuotaNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s));

  // Users whose traffic goes over the quota on one edge, and one on two
  // edges whose share the node caps it at without the control server.
  int64_t by_node = 0, by_main = 0, split = 0, seen = 0, unseen = 0;
  std::string t_node = Account("cust_bynode", "small", &by_node);
  std::string t_main = Account("cust_bymain", "small", &by_main);
  std::string t_split = Account("cust_split", "split", &split);
  std::string t_seen = Account("cust_seen", "small", &seen);
  std::string t_unseen = Account("cust_unseen", "small", &unseen);
  struct Pair {
    RunningAgent main, node;
  };
  auto both = [&](const std::string& token) {
    Pair p{LocalAgent(token), NodeAgent(token)};
    EXPECT_THAT(p.main.host, ::testing::EndsWith("." + base_));
    EXPECT_THAT(p.node.host, ::testing::EndsWith(std::string(".") + kDomain));
    return p;
  };
  Pair a = both(t_node), b = both(t_main), c = both(t_split);
  ASSERT_FALSE(a.main.host.empty() || a.node.host.empty() || b.main.host.empty() ||
               b.node.host.empty() || c.main.host.empty() || c.node.host.empty());
  EXPECT_TRUE(OK(Fetch(a.main.host, cpPort_, 1000)));
  EXPECT_TRUE(OK(Fetch(b.node.host, nodePort_, 1000)));

  // Over the 300,000 bytes: one user on the node, the other on "srv_main".
  for (int i = 0; i < 4; ++i) {
    Fetch(a.node.host, nodePort_, 100000);
    Fetch(b.main.host, cpPort_, 100000);
  }
  {
    SCOPED_TRACE("traffic on the node blocks srv_main");
    std::string last;
    EXPECT_TRUE(Eventually([&] { return Quota(last = Fetch(a.main.host, cpPort_, 1000)); }, 60s))
        << last;
    EXPECT_TRUE(Quota(Fetch(a.node.host, nodePort_, 1000)));
  }
  {
    // srv_main books its usage at its meter's flush (every 10 seconds); the
    // node hears of it with the next totals.
    SCOPED_TRACE("traffic on srv_main blocks the node");
    std::string last;
    EXPECT_TRUE(Eventually([&] { return Quota(last = Fetch(b.node.host, nodePort_, 1000)); }, 90s))
        << last;
    EXPECT_TRUE(Quota(Fetch(b.main.host, cpPort_, 1000)));
  }

  // The split user's usage so far, booked, and the node's share of the rest
  // of its 1,000,000 bytes: half, for two edges.
  ASSERT_TRUE(OK(Fetch(c.node.host, nodePort_, 100000)));
  int64_t used = 0, share = 0;
  std::string entry;
  ASSERT_TRUE(Eventually(
      [&] {
        auto [in, out] = Booked(split);
        entry = NodeUser(split);
        used = in + out;
        share = Num(entry, "share");
        return used > 100000 && Num(entry, "bytes_in") + Num(entry, "bytes_out") == used &&
               share == (1000000 - used) / 2;
      },
      60s))
      << entry << " booked " << used;

  // Online before: redeemed through the broker, so the node holds its
  // month totals. Its next ticket is kept for later; so is one of a user the
  // node never saw.
  {
    RunningAgent first = NodeAgent(t_seen);
    ASSERT_FALSE(first.host.empty());
    ASSERT_TRUE(Eventually([&] { return Num(NodeUser(seen), "totals_version") > 0; }, 30s))
        << NodeUser(seen);
  }
  std::string seen_ticket = Ticket(t_seen), unseen_ticket = Ticket(t_unseen);

  StopServer(*server_);
  server_.reset();
  ASSERT_TRUE(Eventually(
      [&] {
        std::ifstream in(nd_ / "data" / "state" / "users.json");
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return s.find("\"cut\":true") != std::string::npos;
      },
      60s));
  int64_t cut_usage = Num(NodeUser(split), "cut_usage");
  EXPECT_GE(cut_usage, used);
  {
    // Requests of 10,000 bytes until the node refuses: about the share
    // passes, far less than the whole remainder would let through.
    SCOPED_TRACE("the cut caps the split user at its share");
    const int64_t kBody = 10000;
    int64_t passed = 0;
    std::string head;
    for (int i = 0; i < 100; ++i) {
      head = Fetch(c.node.host, nodePort_, static_cast<int>(kBody));
      if (!OK(head)) break;
      passed += kBody;
    }
    EXPECT_TRUE(Quota(head)) << head;
    const int64_t cap = share;
    EXPECT_GE(passed, cap - 2 * kBody) << "share " << share;
    EXPECT_LE(passed, cap + kBody) << "share " << share;
    EXPECT_LT(passed, 1000000 - used - 10 * kBody);
  }
  {
    SCOPED_TRACE("a limited-plan user seen online before");
    auto agent = TicketAgent(seen_ticket);
    ASSERT_TRUE(agent->WaitOut("\"hostname\"", 60s)) << agent->Out() << agent->Err();
    EXPECT_THAT(agent->Out(), Not(HasSubstr("\"error_code\""))) << agent->Out();
  }
  {
    SCOPED_TRACE("a limited-plan user never seen");
    auto agent = TicketAgent(unseen_ticket);
    EXPECT_TRUE(agent->WaitOut("\"error_code\":\"server_unavailable\"", 60s))
        << agent->Out() << agent->Err();
  }
}

}  // namespace
