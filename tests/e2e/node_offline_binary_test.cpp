// Edge nodes paired with a control server through the real binaries, over
// ws:// on loopback, watched on the wire by a small WebSocket tap between a
// node and the control server: an idle pair stays up for three minutes on
// its heartbeats and keep-alives; a node whose clock runs 90 s ahead corrects
// it and reports the offset in its heartbeats; and with the control server
// stopped, tunnels opened on tickets fetched just before, and a resume
// credential presented after the tickets' life, are kept and confirmed by the
// snapshots after the restart, while a second node's offline tunnel beyond
// the user's plan is closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/ticket.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
namespace cp = qv::clusterproto;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kOfflineKey = "integration-key-node-offline-abcdefghijklmn";
const std::string kPlanLimit = "Plan limit reached: too many tunnels across Quorvane servers.";

// A WebSocket tap: forwards one port to another and writes every complete
// message of each direction as a line: the receipt time in Unix
// milliseconds, the connection's number (counted on from the last
// argument), "C" (from the node) or "S" (from the control server), the
// opcode and the payload.
constexpr const char* kWireTap = R"PY(
import socket, sys, threading, time
port, upstream, path, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(16)
lock = threading.Lock()
out = open(path, "a")
print("ready", flush=True)
def note(n, d, op, payload):
    text = payload.decode("utf-8", "replace").replace("\n", "\\n")
    with lock:
        out.write("%d %d %s %d %s\n" % (int(time.time() * 1000), n, d, op, text))
        out.flush()
class Reader:
    def __init__(self, n, d):
        self.n, self.d, self.buf, self.head, self.msg, self.op = n, d, b"", True, b"", 0
    def feed(self, data):
        self.buf += data
        if self.head:
            i = self.buf.find(b"\r\n\r\n")
            if i < 0:
                return
            self.buf, self.head = self.buf[i + 4:], False
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            n, off = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return
                n, off = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    return
                n, off = int.from_bytes(self.buf[2:10], "big"), 10
            mask = None
            if b1 & 0x80:
                if len(self.buf) < off + 4:
                    return
                mask, off = self.buf[off:off + 4], off + 4
            if len(self.buf) < off + n:
                return
            p, self.buf = self.buf[off:off + n], self.buf[off + n:]
            if mask:
                m = (mask * (n // 4 + 1))[:n]
                p = (int.from_bytes(p, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")
            op = b0 & 0x0F
            if op >= 8:
                note(self.n, self.d, op, p)
                continue
            if op != 0:
                self.op = op
            self.msg += p
            if b0 & 0x80:
                note(self.n, self.d, self.op, self.msg)
                self.msg = b""
def pump(src, dst, reader):
    try:
        while True:
            b = src.recv(65536)
            if not b:
                break
            dst.sendall(b)
            reader.feed(b)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
while True:
    c, _ = srv.accept()
    count += 1
    try:
        u = socket.create_connection(("127.0.0.1", upstream))
    except OSError:
        c.close()
        continue
    threading.Thread(target=pump, args=(c, u, Reader(count, "C")), daemon=True).start()
    threading.Thread(target=pump, args=(u, c, Reader(count, "S")), daemon=True).start()
)PY";

struct WireLine {
  int64_t at_ms = 0;
  int conn = 0;
  char dir = 0;
  int opcode = 0;
  std::string payload;
};

class WireTap {
 public:
  WireTap(int port, int upstream, const fs::path& dir)
      : port_(port), upstream_(upstream), dir_(dir) {
    log_ = dir / ("wire-" + std::to_string(port) + ".log");
    Start();
  }
  int port() const { return port_; }
  // Drops every connection through the tap (the peers see them close) and
  // listens again on the same port; later connections are numbered from
  // 1001, 2001 and so on.
  void Restart() {
    child_.reset();
    restarts_++;
    Start();
  }
  std::vector<WireLine> Lines() const {
    std::ifstream f(log_);
    std::vector<WireLine> out;
    for (std::string line; std::getline(f, line);) {
      WireLine w;
      std::smatch m;
      static const std::regex re("^([0-9]+) ([0-9]+) ([CS]) ([0-9]+) ?(.*)$");
      if (!std::regex_match(line, m, re)) continue;
      w.at_ms = std::stoll(m[1]);
      w.conn = std::stoi(m[2]);
      w.dir = m[3].str()[0];
      w.opcode = std::stoi(m[4]);
      w.payload = m[5];
      out.push_back(std::move(w));
    }
    return out;
  }

 private:
  void Start() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kWireTap, std::to_string(port_),
                                 std::to_string(upstream_), log_.string(),
                                 std::to_string(restarts_ * 1000)},
        dir_);
    ASSERT_TRUE(child_->WaitOut("ready\n", 30s)) << child_->Err();
  }
  int port_, upstream_;
  int restarts_ = 0;
  fs::path dir_, log_;
  std::unique_ptr<Child> child_;
};

// The cluster frames of one message type that the node sent.
std::vector<WireLine> NodeFrames(const std::vector<WireLine>& lines, const std::string& type) {
  std::vector<WireLine> out;
  for (const auto& l : lines) {
    if (l.dir == 'C' && l.opcode == 2 && l.payload.starts_with("{\"type\":\"" + type + "\""))
      out.push_back(l);
  }
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-17T22:01:02.123456789Z" in Unix milliseconds; 0 when it is not
// of that form.
int64_t RFC3339Millis(const std::string& t) {
  std::smatch m;
  static const std::regex re(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.([0-9]+))?Z$");
  if (!std::regex_match(t, m, re)) return 0;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  if (m[8].matched) ms += std::stoll((m[8].str() + "000").substr(0, 3));
  return ms;
}

// One edge node of the test: its data directory, row, tunnel domain and
// process.
struct Edge {
  std::string id, domain, tdom;
  fs::path dir;
  int port = 0;
  std::unique_ptr<Child> proc;
};

class NodePairBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("offline-");
    cp_ = dir_ / "cp";
    fs::create_directories(cp_);
    cpPort_ = FreePort();
  }
  void TearDown() override {
    // The processes' logs: on a failure, or always with QV_TEST_LOG set.
    if (HasFailure() || std::getenv("QV_TEST_LOG")) {
      for (auto* e : {&a_, &b_}) {
        if (e->proc) std::cerr << e->id << " log:\n" << e->proc->Err();
      }
      if (server_) std::cerr << "control server log:\n" << server_->Err();
    }
    for (auto* e : {&a_, &b_}) {
      if (e->proc) e->proc->Signal(SIGCONT);
      e->proc.reset();
    }
    agents_.clear();
    server_.reset();
    tap_.reset();
    local_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }
  void WriteControl() {
    std::ofstream(cp_ / "server.yml")
        << "base_domain: localhost\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << cpPort_
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string()
        << "\nintegration:\n  api_key: " << kOfflineKey << "\n  allowed_ips: [\"127.0.0.1/32\"]\n";
  }
  // The control server with QV_TEST_TIMING set to timing for its run.
  void RunControl(const std::string& timing = "") {
    if (!timing.empty()) ::setenv("QV_TEST_TIMING", timing.c_str(), 1);
    StartServer(cp_, &server_);
    ::unsetenv("QV_TEST_TIMING");
  }
  std::string API(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::string port = std::to_string(cpPort_);
    return Shell("curl -s --max-time 20 --resolve dashboard.localhost:" + port +
                 ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                 kOfflineKey + "' -X " + method + (body.empty() ? "" : " --data-binary '" + body + "'") +
                 " http://dashboard.localhost:" + port + "/api/integration/v1" + path);
  }
  // The database, an account with an authtoken (token_), and the control
  // server stopped again for the rows the test seeds.
  void PrepareControl() {
    WriteControl();
    RunControl();
    API("PUT", "/accounts/cust_offline", R"({"email":"offline@example.com"})");
    std::string tok = API("POST", "/accounts/cust_offline/authtokens", R"({"name":"cli"})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tok, m, std::regex("\"token\":\"([^\"]+)\""))) << tok;
    token_ = m[1];
    StopServer(*server_);
    uid_ = SQL("SELECT id FROM users WHERE email = 'offline@example.com'");
    ASSERT_FALSE(uid_.empty());
  }
  // An edge's key, row and tunnel domain in the database. The domain's DNS
  // was checked just now: the tunnel-domain manager leaves it usable for
  // the test (no resolver here knows it).
  void AddEdge(Edge& e, const std::string& id, const std::string& domain) {
    e.id = id;
    e.domain = domain;
    e.tdom = "tdom_" + id.substr(4);
    e.dir = dir_ / id;
    e.port = FreePort();
    fs::create_directories(e.dir / "data");
    std::string pub = NodeKeygen(e.dir, "data/node.key");
    ASSERT_EQ(SQL("INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
                  "updated_at) VALUES ('" +
                  id + "', '" + id.substr(4) + "', 'eu', 'edge', '" + domain + "', '" + pub +
                  "', 1700000000, 1700000000)"),
              "");
    ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                  "enabled, dns_ok, dns_checked_at, created_at, updated_at) VALUES ('" +
                  e.tdom + "', '" + domain + "', '" + id +
                  "', 'api', 'manual', 1, 1, strftime('%s', 'now'), 1700000000, 1700000000)"),
              "");
  }
  // The node's process on the control server's port (or a tap's), with
  // QV_TEST_TIMING set to timing.
  void RunEdge(Edge& e, int control_port, const std::string& timing) {
    std::ofstream(e.dir / "node.yml")
        << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << e.port
        << "\ntls:\n  mode: off\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: "
        << (e.dir / "data").string() << "\nnode:\n  id: " << e.id
        << "\n  control_url: ws://127.0.0.1:" << control_port
        << "/_quorvane/node\n  control_key: " << ControlKeyText(cp_)
        << "\n  insecure_control: true\n";
    if (!timing.empty()) ::setenv("QV_TEST_TIMING", timing.c_str(), 1);
    e.proc = std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (e.dir / "node.yml").string()},
        e.dir);
    ::unsetenv("QV_TEST_TIMING");
  }
  static bool WaitErr(Child& c, const std::string& needle, std::chrono::seconds limit,
                      size_t times = 1) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Count(c.Err(), needle) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The node's /healthz on its agent host: its "control" member.
  std::string Health(const Edge& e) {
    std::string body = Shell("curl -s --max-time 20 -H 'Host: edge." + e.domain +
                             "' http://127.0.0.1:" + std::to_string(e.port) + "/healthz");
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"control\":\"([a-z]+)\"")) ? m[1].str() : body;
  }
  bool WaitHealth(const Edge& e, const std::string& want, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Health(e) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The broker's answer for this user on the server, once the hub counts
  // that server synced (it picks no other). With client_key, the answer
  // carries a resume credential for it.
  std::string Broker(const std::string& server_id, const std::string& client_key = "") {
    std::string answer;
    auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      answer = Shell(
          "curl -s --max-time 20 -H 'Authorization: Bearer " + token_ +
          "' -H 'Content-Type: application/json' --data-binary '{\"protocol_version\":1,"
          "\"client_version\":\"1.0.0\",\"os\":\"linux\",\"arch\":\"amd64\",\"tunnels\":[{"
          "\"name\":\"web\",\"proto\":\"http\"}],\"last_server_id\":\"" +
          server_id + "\"" + (client_key.empty() ? "" : ",\"client_key\":\"" + client_key + "\"") +
          "}' http://127.0.0.1:" + std::to_string(cpPort_) + "/api/v1/agent/connect");
      if (answer.find("\"server_id\":\"" + server_id + "\"") != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_THAT(answer, HasSubstr("\"server_id\":\"" + server_id + "\""));
    return answer;
  }
  static std::string Member(const std::string& json, const std::string& name) {
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]+)\"")) ? m[1].str()
                                                                                   : "";
  }
  // The test agent against the node's agent endpoint.
  Child& Agent(const Edge& e, std::vector<std::string> extra) {
    std::vector<std::string> args{QV_TESTAGENT_BIN, "--url",
                                  "ws://127.0.0.1:" + std::to_string(e.port) + "/_quorvane/tunnel"};
    args.insert(args.end(), extra.begin(), extra.end());
    agents_.push_back(std::make_unique<Child>(args, dir_));
    return *agents_.back();
  }
  // The local HTTP service the tunnels lead to: its address.
  std::string LocalService() {
    local_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kLocalServers, "http"}, dir_);
    EXPECT_TRUE(local_->WaitOut("\n", 30s)) << local_->Err();
    return "127.0.0.1:" + std::to_string(std::atoi(local_->Out().c_str()));
  }
  // A client key file for the test agent, and its public key as the broker
  // takes it.
  std::string ClientKey(const fs::path& p) {
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    auto pem = cp::MarshalPrivateKey(*k);
    std::ofstream(p) << *pem;
    fs::permissions(p, fs::perms(0600));
    cp::PublicKey pub = cp::PublicOf(*k);
    std::string raw(reinterpret_cast<const char*>(pub.data()), pub.size());
    static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int bits = 0;
    uint32_t acc = 0;
    for (unsigned char c : raw) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        out += kAlpha[(acc >> (bits - 6)) & 63];
        bits -= 6;
      }
    }
    if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
    return out;
  }

  fs::path dir_, cp_;
  int cpPort_ = 0;
  std::string token_, uid_;
  Edge a_, b_;
  std::unique_ptr<Child> server_, local_;
  std::unique_ptr<WireTap> tap_;
  std::vector<std::unique_ptr<Child>> agents_;
};

// Nothing but the channel's own traffic for three minutes, on the default
// timings: heartbeats every 10 s, pings every 15 s, the mirror's digest
// compared every 20 s, an agent's tunnel on a reserved name. The node stays
// up on its first connection and the control server finds nothing to mend.
TEST_F(NodePairBinaryTest, AnIdlePairStaysUpForThreeMinutes) {
  PrepareControl();
  AddEdge(a_, "srv_idleidleidleidleidle", "idle.test");
  // A reservation on the node's domain, so the heartbeats carry a mirror
  // digest that the control server compares.
  ASSERT_EQ(SQL("INSERT INTO reserved_domains (user_id, kind, hostname, created_at, "
                "tunnel_domain_id, resv_version) VALUES (" +
                uid_ + ", 'subdomain', 'kept.idle.test', 1700000000, '" + a_.tdom + "', 1)"),
            "");
  ASSERT_EQ(SQL("UPDATE cluster_meta SET value = '1' WHERE key = 'resv_version'"), "");
  ASSERT_EQ(SQL("UPDATE plans SET max_reserved_subdomains = 5"), "");
  RunControl("cluster.digest_interval=20s");
  tap_ = std::make_unique<WireTap>(FreePort(), cpPort_, dir_);
  RunEdge(a_, tap_->port(), "");
  ASSERT_TRUE(WaitErr(*a_.proc, "node: synced with the control server", 90s));
  ASSERT_TRUE(WaitHealth(a_, "up", 30s)) << Health(a_);
  // One agent holds a tunnel on the reserved name, idle too.
  std::string local = LocalService();
  Child& agent = Agent(
      a_, {"--token", Member(Broker(a_.id), "ticket"), "--http", local, "--subdomain", "kept"});
  ASSERT_TRUE(agent.WaitOut("\"hostname\":\"kept.idle.test\"", 60s)) << agent.Out() << agent.Err();

  const int64_t from = UnixNow() * 1000;
  std::vector<std::string> not_up;
  auto end = Clock::now() + 180s;
  while (Clock::now() < end) {
    if (std::string h = Health(a_); h != "up") not_up.push_back(h);
    std::this_thread::sleep_for(2s);
  }
  const int64_t to = UnixNow() * 1000;
  EXPECT_THAT(not_up, ::testing::IsEmpty());
  EXPECT_EQ(Shell("curl -s --max-time 20 -H 'Host: kept.idle.test' http://127.0.0.1:" +
                  std::to_string(a_.port) + "/"),
            "hello from the local service\n");
  EXPECT_THAT(agent.Out(), Not(HasSubstr("\"type\":\"tunnel_closed\"")));
  EXPECT_THAT(agent.Out(), Not(HasSubstr("\"type\":\"notice\"")));

  std::string node_log = a_.proc->Err();
  EXPECT_EQ(Count(node_log, "node: connected to the control server"), 1u);
  EXPECT_EQ(Count(node_log, "node: snapshot reconciled"), 1u);
  EXPECT_THAT(node_log, Not(HasSubstr("reconnecting")));
  EXPECT_THAT(node_log, Not(HasSubstr("node: the control server is unreachable")));
  EXPECT_THAT(node_log, Not(HasSubstr("node: heartbeat failed")));
  std::string cp_log = server_->Err();
  for (const char* mend :
       {"cluster: node reservation mirror differs", "cluster: node reservation mirror lags",
        "cluster: node domain set differs", "cluster: node lease count differs",
        "cluster: ignoring a node claim without evidence"}) {
    EXPECT_THAT(cp_log, Not(HasSubstr(mend)));
  }

  // On the wire: one connection; within the three minutes, heartbeats
  // carrying the mirror's version and each answered, and pings from both
  // ends, each answered by a pong.
  auto lines = tap_->Lines();
  std::set<int> conns;
  int hb = 0, hb_replies = 0, node_pings = 0, node_pongs = 0, cp_pings = 0, cp_pongs = 0;
  std::set<std::string> hb_ids;
  for (const auto& l : lines) {
    conns.insert(l.conn);
    if (l.at_ms < from || l.at_ms > to) continue;
    if (l.dir == 'C' && l.opcode == 9) node_pings++;
    if (l.dir == 'S' && l.opcode == 10) cp_pongs++;
    if (l.dir == 'S' && l.opcode == 9) cp_pings++;
    if (l.dir == 'C' && l.opcode == 10) node_pongs++;
  }
  std::smatch m;
  for (const auto& l : NodeFrames(lines, "heartbeat")) {
    if (l.at_ms < from || l.at_ms > to) continue;
    hb++;
    EXPECT_THAT(l.payload, HasSubstr("\"mirror\":{\"version\":1,")) << l.payload;
    if (std::regex_search(l.payload, m, std::regex("\"id\":([0-9]+)"))) hb_ids.insert(m[1]);
  }
  for (const auto& l : lines) {
    if (l.dir != 'S' || l.opcode != 2) continue;
    if (std::regex_search(l.payload, m, std::regex("\"reply\":([0-9]+)")) && hb_ids.count(m[1]))
      hb_replies++;
  }
  EXPECT_EQ(conns.size(), 1u);
  EXPECT_GE(hb, 15) << "heartbeats in 180 s";
  EXPECT_EQ(hb_replies, hb);
  EXPECT_GE(node_pings, 10);
  EXPECT_GE(cp_pongs, node_pings - 1);
  EXPECT_GE(cp_pings, 3);
  EXPECT_GE(node_pongs, cp_pings - 1);
}

// A node whose clock runs 90 s ahead: it says so at the hello, corrects
// its times with the offset it measured, its heartbeats carry it, and it
// keeps it across a restart.
TEST_F(NodePairBinaryTest, ANodeClockNinetySecondsAheadIsCorrected) {
  PrepareControl();
  // No monthly byte limit: the node admits the user with the control
  // server away (the end of the test).
  ASSERT_EQ(SQL("UPDATE plans SET bandwidth_monthly_bytes = 0"), "");
  AddEdge(a_, "srv_skewskewskewskewskew", "skew.test");
  RunControl();
  tap_ = std::make_unique<WireTap>(FreePort(), cpPort_, dir_);
  RunEdge(a_, tap_->port(), "node.clock_skew=90s,node.heartbeat=1s");
  ASSERT_TRUE(WaitErr(*a_.proc, "node: synced with the control server", 90s));
  std::smatch m;
  std::string log = a_.proc->Err();
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("node: this machine's clock differs from the control server's; correcting[^\n]*"
                 "offset=-1m([0-9.]+)s")))
      << log;
  EXPECT_NEAR(std::stod(m[1]), 30.0, 2.0) << m[0];

  // Heartbeats: the offset in milliseconds, and a "time" of the node's own
  // clock, 90 s ahead of the tap's.
  auto end = Clock::now() + 60s;
  while (Clock::now() < end && NodeFrames(tap_->Lines(), "heartbeat").size() < 4)
    std::this_thread::sleep_for(100ms);
  auto beats = NodeFrames(tap_->Lines(), "heartbeat");
  ASSERT_GE(beats.size(), 4u);
  for (const auto& b : beats) {
    ASSERT_TRUE(std::regex_search(b.payload, m, std::regex("\"offset_ms\":(-?[0-9]+)")))
        << b.payload;
    EXPECT_NEAR(std::stoll(m[1]), -90000, 2000) << b.payload;
    ASSERT_TRUE(std::regex_search(b.payload, m, std::regex("\"time\":\"([^\"]+)\""))) << b.payload;
    EXPECT_NEAR(RFC3339Millis(m[1]) - b.at_ms, 90000, 2000) << b.payload;
  }
  // The control server shows the skew among the server's warnings.
  std::string server;
  end = Clock::now() + 60s;
  while (Clock::now() < end) {
    server = API("GET", "/servers/" + a_.id);
    if (server.find("clock_skew") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(server, HasSubstr("The node's clock differs from the control server's by 1m30s."));

  // A ticket of the control server's clock is good on the node, and the
  // tunnel's start reaches the control server in its own time.
  std::string local = LocalService();
  std::string answer = Broker(a_.id);
  Child& agent = Agent(a_, {"--token", Member(answer, "ticket"), "--http", local});
  ASSERT_TRUE(agent.WaitOut("\"hostname\"", 60s)) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), Not(HasSubstr("\"error_code\""))) << agent.Out();
  std::string started;
  end = Clock::now() + 60s;
  while (Clock::now() < end && started.empty()) {
    started = SQL("SELECT started_at FROM tunnel_records WHERE server_id = '" + a_.id + "'");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(started.empty());
  EXPECT_NEAR(std::stoll(started), UnixNow(), 20);

  // The offset outlives the process: a node restarted while the control
  // server is away checks a ticket of its clock with the stored offset (its
  // own clock would see the ticket expired).
  std::string ticket = Member(Broker(a_.id), "ticket");
  a_.proc->Signal(SIGTERM);
  ASSERT_EQ(a_.proc->Wait(60s), 0);
  std::ifstream in(a_.dir / "data" / "state" / "node.json");
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(std::regex_search(state, m, std::regex("\"clock_offset_ms\":(-?[0-9]+)"))) << state;
  EXPECT_NEAR(std::stoll(m[1]), -90000, 2000) << state;
  StopServer(*server_);
  RunEdge(a_, tap_->port(), "node.clock_skew=90s,node.heartbeat=1s");
  ASSERT_TRUE(WaitErr(*a_.proc, "node: cannot reach the control server", 60s));
  Child& offline = Agent(a_, {"--token", ticket, "--http", local});
  ASSERT_TRUE(offline.WaitOut("\"hostname\"", 60s)) << offline.Out() << offline.Err();
  EXPECT_THAT(offline.Out(), Not(HasSubstr("\"error_code\""))) << offline.Out();
  EXPECT_THAT(a_.proc->Err(),
              HasSubstr("node: session accepted while the control server is unreachable"));
}

// With the control server stopped: node A admits, unredeemed, an agent on a
// ticket fetched just before (its tunnel runs unconfirmed) and, after the
// tickets' life, the same client with its resume credential and a fresh
// proof; node B admits the user's third tunnel the same way. After the
// restart, A (B held back with SIGSTOP) is reconciled: both sessions and
// tunnels are kept, and its next snapshot carries them confirmed. Then B's
// tunnel, beyond the plan's two across the servers, is closed. A's clock
// runs 90 s ahead: its offline checks and the times its snapshot carries are
// the control server's all the same.
TEST_F(NodePairBinaryTest, OfflineAdmissionsAreKeptAfterTheRestartAndThePlanHoldsAcrossNodes) {
  PrepareControl();
  // A plan with no monthly byte limit (the node may admit its users while
  // the control server is away) and two tunnels.
  ASSERT_EQ(SQL("UPDATE plans SET max_tunnels = 2, bandwidth_monthly_bytes = 0 WHERE id = "
                "(SELECT plan_id FROM users WHERE id = " +
                uid_ + ")"),
            "");
  AddEdge(a_, "srv_offaoffaoffaoffaoffa", "edge-a.test");
  AddEdge(b_, "srv_offboffboffboffboffb", "edge-b.test");
  // Tickets of 15 s, so that their life (with the 30 s the node allows for
  // clocks) ends within the test.
  const std::string cp_timing = "cluster.ticket_ttl=15s";
  RunControl(cp_timing);
  tap_ = std::make_unique<WireTap>(FreePort(), cpPort_, dir_);
  const std::string node_timing =
      "node.heartbeat=500ms,node.backoff_min=500ms,node.backoff_max=2s,node.degraded_after=3s";
  RunEdge(a_, tap_->port(), node_timing + ",node.clock_skew=90s");
  RunEdge(b_, cpPort_, node_timing);
  ASSERT_TRUE(WaitErr(*a_.proc, "node: synced with the control server", 90s));
  ASSERT_TRUE(WaitErr(*b_.proc, "node: synced with the control server", 90s));

  std::string local = LocalService();
  fs::path key = dir_ / "client.key";
  std::string client_pub = ClientKey(key);
  std::string for_a = Broker(a_.id, client_pub);
  std::string for_b = Broker(b_.id);
  std::string spare = Broker(a_.id);
  const std::string ticket_a = Member(for_a, "ticket"), resume_a = Member(for_a, "resume");
  ASSERT_FALSE(ticket_a.empty());
  ASSERT_FALSE(resume_a.empty()) << for_a;
  StopServer(*server_);
  for (auto* e : {&a_, &b_}) {
    ASSERT_TRUE(WaitErr(*e->proc, "node: cannot reach the control server", 60s)) << e->id;
  }

  auto tunnel_of = [](Child& agent) {
    EXPECT_TRUE(agent.WaitOut("\"hostname\"", 60s)) << agent.Out() << agent.Err();
    EXPECT_THAT(agent.Out(), Not(HasSubstr("\"error_code\""))) << agent.Out();
    return Member(agent.Out(), "hostname");
  };
  const int64_t offline_from = UnixNow();
  Child& a1 = Agent(a_, {"--token", ticket_a, "--http", local});
  const std::string host1 = tunnel_of(a1);
  Child& b1 = Agent(b_, {"--token", Member(for_b, "ticket"), "--http", local});
  const std::string host_b = tunnel_of(b1);
  EXPECT_THAT(host1, HasSubstr(".edge-a.test"));
  EXPECT_THAT(host_b, HasSubstr(".edge-b.test"));
  // Unconfirmed, it serves all the same.
  EXPECT_EQ(Shell("curl -s --max-time 20 -H 'Host: " + host1 +
                  "' http://127.0.0.1:" + std::to_string(a_.port) + "/"),
            "hello from the local service\n");

  // Past the tickets' life: an unused one is refused by now, while the
  // resume credential with a fresh proof is admitted.
  int64_t expires = RFC3339Millis(Member(spare, "expires_at")) / 1000;
  ASSERT_GT(expires, 0) << spare;
  while (UnixNow() <= expires + 31) std::this_thread::sleep_for(200ms);
  Child& late = Agent(a_, {"--token", Member(spare, "ticket")});
  EXPECT_TRUE(late.WaitOut("\"error_code\":\"ticket_invalid\"", 60s)) << late.Out();
  // The node logs the refusal as it answers: its line may reach us just after.
  EXPECT_TRUE(WaitErr(*a_.proc, "reason=\"expired or not yet valid\"", 10s)) << a_.proc->Err();
  Child& a2 = Agent(a_, {"--resume-credential", resume_a, "--server-id", a_.id, "--client-key",
                         key.string(), "--http", local});
  const std::string host2 = tunnel_of(a2);
  EXPECT_EQ(Count(a_.proc->Err(), "node: session accepted while the control server is unreachable"),
            2u);
  EXPECT_EQ(Count(b_.proc->Err(), "node: session accepted while the control server is unreachable"),
            1u);

  // The control server back, B held back until A is reconciled.
  b_.proc->Signal(SIGSTOP);
  size_t a_recons = Count(a_.proc->Err(), "node: snapshot reconciled");
  RunControl(cp_timing);
  ASSERT_TRUE(WaitErr(*a_.proc, "node: snapshot reconciled", 90s, a_recons + 1));
  std::smatch m;
  std::string log = a_.proc->Err();
  ASSERT_TRUE(
      std::regex_search(log.cbegin() + static_cast<long>(log.rfind("node: snapshot reconciled")),
                        log.cend(), m, std::regex("[^\n]*")));
  EXPECT_THAT(m[0].str(), HasSubstr("sessions=2 tunnels=2"));
  EXPECT_THAT(m[0].str(), HasSubstr("closed=0 rejected_sessions=0"));
  // That snapshot carried both sessions with their credentials and both
  // tunnels unconfirmed.
  auto snapshots = NodeFrames(tap_->Lines(), "snapshot");
  int last_conn = snapshots.empty() ? 0 : snapshots.back().conn;
  std::string carried;
  for (const auto& s : snapshots)
    if (s.conn == last_conn) carried += s.payload;
  EXPECT_EQ(Count(carried, "\"unredeemed\":true"), 2u) << carried;
  EXPECT_THAT(carried, HasSubstr("\"proof\":\"" + ticket_a + "\""));
  EXPECT_THAT(carried, HasSubstr("\"proof\":\"" + resume_a + "\""));
  EXPECT_EQ(Count(carried, "\"unconfirmed\":true"), 2u) << carried;
  // The control server keeps them: sessions stored as not redeemed, the
  // tunnels' records open.
  auto sessions_of = [&](const Edge& e) {
    return SQL("SELECT credential_kind || ':' || redeemed FROM node_sessions WHERE server_id = '" +
               e.id + "' AND ended_at IS NULL ORDER BY credential_kind");
  };
  auto open_tunnels_of = [&](const Edge& e) {
    return SQL("SELECT count(*) FROM tunnel_records WHERE server_id = '" + e.id +
               "' AND ended_at IS NULL");
  };
  auto wait_sql = [&](const std::function<std::string()>& q, const std::string& want) {
    std::string got;
    auto end = Clock::now() + 60s;
    while (Clock::now() < end && (got = q()) != want) std::this_thread::sleep_for(100ms);
    return got;
  };
  EXPECT_EQ(wait_sql([&] { return sessions_of(a_); }, "resume:0\nticket:0"), "resume:0\nticket:0");
  EXPECT_EQ(wait_sql([&] { return open_tunnels_of(a_); }, "2"), "2");
  // Started, and connected, in the control server's time.
  for (const char* table : {"tunnel_records", "node_sessions"}) {
    std::string starts = SQL("SELECT group_concat(started_at, ' ') FROM " + std::string(table) +
                             " WHERE server_id = '" + a_.id + "'");
    std::istringstream in(starts);
    int n = 0;
    for (int64_t at; in >> at; n++) {
      EXPECT_GE(at, offline_from - 2) << table << ": " << starts;
      EXPECT_LE(at, UnixNow() + 2) << table << ": " << starts;
    }
    EXPECT_EQ(n, 2) << table << ": " << starts;
  }

  // B comes back: its tunnel is the user's third across the servers.
  b_.proc->Signal(SIGCONT);
  EXPECT_TRUE(b1.WaitOut(kPlanLimit, 90s)) << b1.Out();
  ASSERT_TRUE(WaitErr(*b_.proc, "node: snapshot reconciled", 60s, 2));
  log = b_.proc->Err();
  ASSERT_TRUE(
      std::regex_search(log.cbegin() + static_cast<long>(log.rfind("node: snapshot reconciled")),
                        log.cend(), m, std::regex("[^\n]*")));
  EXPECT_THAT(m[0].str(), HasSubstr("sessions=1 tunnels=1"));
  EXPECT_THAT(m[0].str(), HasSubstr("closed=1 rejected_sessions=0"));
  EXPECT_EQ(wait_sql([&] { return open_tunnels_of(b_); }, "0"), "0");
  EXPECT_EQ(wait_sql([&] { return sessions_of(b_); }, "ticket:0"), "ticket:0");

  // A's next snapshot (the tap drops its connection) carries both as
  // confirmed, and they are kept again.
  a_recons = Count(a_.proc->Err(), "node: snapshot reconciled");
  tap_->Restart();
  ASSERT_TRUE(WaitErr(*a_.proc, "node: snapshot reconciled", 90s, a_recons + 1));
  snapshots = NodeFrames(tap_->Lines(), "snapshot");
  ASSERT_FALSE(snapshots.empty());
  EXPECT_GT(snapshots.back().conn, last_conn);
  carried.clear();
  for (const auto& s : snapshots)
    if (s.conn == snapshots.back().conn) carried += s.payload;
  EXPECT_EQ(Count(carried, "{\"session_id\":\""), 2u) << carried;
  EXPECT_EQ(Count(carried, "{\"tunnel_id\":\""), 2u) << carried;
  EXPECT_THAT(carried, Not(HasSubstr("\"unredeemed\":true")));
  EXPECT_THAT(carried, Not(HasSubstr("\"unconfirmed\":true")));
  EXPECT_THAT(carried, Not(HasSubstr("\"proof\"")));
  log = a_.proc->Err();
  EXPECT_THAT(log.substr(log.rfind("node: snapshot reconciled")),
              HasSubstr("closed=0 rejected_sessions=0"));
  for (const std::string& host : {host1, host2}) {
    EXPECT_EQ(Shell("curl -s --max-time 20 -H 'Host: " + host +
                    "' http://127.0.0.1:" + std::to_string(a_.port) + "/"),
              "hello from the local service\n")
        << host;
  }
  // Each reconciliation is logged once per node, naming the node once.
  std::string cp_log = server_->Err();
  std::smatch line;
  int reconciled_lines = 0;
  for (auto it = cp_log.cbegin(); std::regex_search(
           it, cp_log.cend(), line, std::regex("[^\n]*cluster: node snapshot reconciled[^\n]*"));
       it = line.suffix().first) {
    reconciled_lines++;
    EXPECT_EQ(Count(line[0].str(), " server="), 1u) << line[0];
  }
  EXPECT_EQ(reconciled_lines, 3);
  EXPECT_THAT(a1.Out(), Not(HasSubstr(kPlanLimit)));
  EXPECT_THAT(a2.Out(), Not(HasSubstr(kPlanLimit)));

  // The ticket's agent leaves: the control server ends its session and
  // its tunnel's record; the resumed one stays.
  a1.Signal(SIGTERM);
  EXPECT_NE(a1.Wait(60s), -1);
  EXPECT_EQ(wait_sql([&] { return sessions_of(a_); }, "resume:0"), "resume:0");
  EXPECT_EQ(wait_sql([&] { return open_tunnels_of(a_); }, "1"), "1");
}

}  // namespace
