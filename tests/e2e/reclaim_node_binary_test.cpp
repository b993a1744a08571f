// An edge node through crashes and a full disk, as real binaries: a node
// with an agent's HTTP and TCP tunnel is killed with SIGKILL, started again,
// and the agent (placed by the broker once more) asks for what it held and
// gets the same host and port back, while the tunnel records the crash left
// open carry the bytes the node last reported; a node whose spool lies on a
// full file system (a small tmpfs the test mounts) still starts and serves,
// reports the spool error, and books the previous run's usage exactly once
// when the disk has room again.
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "internal/server/node/spool.h"
#include "tests/e2e/node_pair_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;

const std::string kReclaimNodeTiming =
    std::string(kMeteredNodeTiming) + ",node.stats_interval=500ms,node.state_debounce=1s";

class ReclaimNodeBinaryTest : public NodePairTest {
 protected:
  // The tunnel IDs of an agent's output, by protocol.
  static std::map<std::string, std::string> TunnelIDs(const std::string& out) {
    std::map<std::string, std::string> ids;
    std::regex line("\"proto\":\"([a-z]+)\",\"local_addr\":\"[^\"]*\",\"tunnel_id\":\"([^\"]+)\"");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      ids[(*it)[1]] = (*it)[2];
    return ids;
  }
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
  StartControl(kFlushingControlTiming);
  int64_t uid = 0;
  std::string token = Account("cust_reclaim", "pro", &uid);
  ASSERT_FALSE(token.empty());

  node_ = LaunchNode(kReclaimNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  RunningAgent first = NodeAgent(token, {"--tcp", ServiceAddr()});
  ASSERT_FALSE(first.host.empty());
  ASSERT_TRUE(first.proc->WaitOut("\"remote_port\"", std::chrono::seconds(30))) << first.proc->Out();
  const int port = RemotePort(first.proc->Out());
  ASSERT_GT(port, 0) << first.proc->Out();
  auto ids = TunnelIDs(first.proc->Out());
  ASSERT_EQ(ids.size(), 2u) << first.proc->Out();
  ASSERT_TRUE(OK(Fetch(first.host, nodePort_, 30000)));
  ASSERT_TRUE(OK(FetchTCP(port, 20000)));
  // The traffic is booked; the node reports its tunnels' counters every
  // half second, so a few more intervals have passed before the kill.
  auto booked = [&] { return Booked(uid).first + Booked(uid).second; };
  ASSERT_TRUE(Eventually([&] { return booked() >= 50000; }, 60s)) << booked();
  std::this_thread::sleep_for(2s);

  // The running node keeps the list on disk; no orderly stop writes it.
  EXPECT_TRUE(Eventually(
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

  node_ = LaunchNode(kReclaimNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  RunningAgent again = NodeAgent(token, {"--tcp", ServiceAddr(), "--reclaim-hostname", first.host,
                                         "--reclaim-port", std::to_string(port)});
  EXPECT_EQ(again.host, first.host) << (again.proc ? again.proc->Out() : "");
  if (again.proc) {
    EXPECT_TRUE(again.proc->WaitOut("\"remote_port\"", std::chrono::seconds(30)));
  }
  EXPECT_EQ(RemotePort(again.proc ? again.proc->Out() : ""), port);
  EXPECT_TRUE(OK(Fetch(again.host, nodePort_, 1000)));
  EXPECT_TRUE(OK(FetchTCP(port, 1000)));

  // The records of the tunnels the crash ended carry the bytes the node
  // reported for them before it died.
  for (const auto& [proto, id] : ids) {
    SCOPED_TRACE(proto);
    std::string row;
    EXPECT_TRUE(Eventually(
        [&] {
          row = SQL("SELECT (ended_at IS NOT NULL) || '|' || (bytes_in + bytes_out) FROM "
                    "tunnel_records WHERE tunnel_id = '" + id + "'");
          return row.starts_with("1|");
        },
        60s))
        << row;
    int64_t bytes = row.size() > 2 ? std::stoll(row.substr(2)) : 0;
    EXPECT_GE(bytes, proto == "http" ? 30000 : 20000) << row;
  }

  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  StopServer(*server_);
}

TEST_F(ReclaimNodeBinaryTest, AFullSpoolDiskNeitherStopsTheNodeNorLosesUsage) {
  Provision();
  StartControl(kFlushingControlTiming);
  int64_t uid = 0;
  std::string token = Account("cust_fulldisk", "", &uid);
  ASSERT_FALSE(token.empty());

  // The spool directory on a file system of its own, 256 KiB.
  fs::path spool = nd_ / "data" / "spool";
  fs::create_directories(spool);
  if (::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  struct unmount {
    fs::path p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount_at_end{spool};
  auto sum = [](std::pair<int64_t, int64_t> p) { return p.first + p.second; };

  // A first run: the user's session on the node, some traffic, booked.
  node_ = LaunchNode(kReclaimNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  {
    RunningAgent agent = NodeAgent(token);
    ASSERT_FALSE(agent.host.empty());
    ASSERT_TRUE(OK(Fetch(agent.host, nodePort_, 5000)));
    ASSERT_TRUE(Eventually([&] { return sum(Booked(uid)) >= 5000; }, 60s));
  }
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  const int64_t first_run = sum(Booked(uid));

  // That run's last usage, added and never sealed (as a crash leaves it),
  // then a full disk. The file ends on a page boundary, so that no append
  // fits into the page it already holds.
  const std::string day = UTCDay();
  std::vector<qv::clusterproto::UsageRow> rows{{uid, day, 1234, 4321, 3}};
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The rows go into the epoch named last, a well-formed one.
  std::string add = *qv::node::encodeSpoolLine("epoch", std::string(32, 'e'), 0, 1, at, 0, 0,
                                               nullptr) +
                    *qv::node::encodeSpoolLine("add", "", 0, 0, at, 0, 0, &rows);
  size_t size = fs::file_size(spool / "usage.log");
  size_t bare = qv::node::encodeSpoolLine("epoch", "", 0, 1, at, 0, 0, nullptr)->size() +
                std::string(",\"epoch\":\"\"").size();
  size_t pad = 4096 - (size + bare + add.size()) % 4096;
  std::string filler_epoch = *qv::node::encodeSpoolLine("epoch", std::string(pad, 'f'), 0, 1, at, 0,
                                                        0, nullptr);
  {
    std::ofstream out(spool / "usage.log", std::ios::app);
    out << filler_epoch << add;
  }
  ASSERT_EQ(fs::file_size(spool / "usage.log") % 4096, 0u);
  Shell("dd if=/dev/zero of=" + (spool / "filler").string() + " bs=4k 2>/dev/null");
  ASSERT_EQ(Shell("df --output=avail -k " + spool.string() + " | tail -1 | tr -d ' '"), "0\n");

  node_ = LaunchNode(kReclaimNodeTiming);
  ASSERT_TRUE(WaitLog(*node_, "node: synced with the control server", 1, 90s)) << node_->Err();
  EXPECT_EQ(CountOf(node_->Err(), "node: the usage spool cannot be written"), 1u);
  EXPECT_TRUE(WaitLog(*server_, "code=spool_error", 1, 60s));
  // It serves meanwhile; this traffic's usage waits in memory too.
  RunningAgent agent = NodeAgent(token);
  ASSERT_FALSE(agent.host.empty());
  ASSERT_TRUE(OK(Fetch(agent.host, nodePort_, 10000)));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sum(Booked(uid)), first_run);

  // Room again: the left rows and the new ones are sealed and delivered.
  fs::remove(spool / "filler");
  ASSERT_TRUE(Eventually([&] { return sum(Booked(uid)) >= first_run + 5555 + 10000; }, 120s))
      << sum(Booked(uid));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0);
  node_.reset();
  agent.proc.reset();
  // Each once: the bookings equal what the spool recorded, every batch
  // acknowledged.
  std::pair<int64_t, int64_t> recorded{-1, -1};
  {
    qv::node::SpoolOptions so;
    auto sp = qv::node::OpenSpool(spool.string(), so);
    ASSERT_TRUE(sp.ok()) << sp.error();
    std::map<std::string, uint64_t> none;
    recorded = (*sp)->Unreported(uid, day.substr(0, 7), &none);
    for (const auto& e : (*sp)->Epochs()) EXPECT_EQ(e.AckedSeq + 1, e.NextSeq) << e.Epoch;
    EXPECT_EQ((*sp)->PendingRows(), 0);
    (void)(*sp)->Close();
  }
  EXPECT_GE(sum(recorded), first_run + 5555 + 10000);
  EXPECT_TRUE(Eventually([&] { return Booked(uid) == recorded; }, 60s))
      << Booked(uid).first << "|" << Booked(uid).second << " booked, " << recorded.first << "|"
      << recorded.second << " recorded";
  EXPECT_EQ(SQL("SELECT count(*) FROM usage_quarantine"), "0");
  StopServer(*server_);
}

}  // namespace
