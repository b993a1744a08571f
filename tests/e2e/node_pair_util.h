// A control server and one edge node as real binaries (`run`, and `run` in
// mode: node over ws:// on loopback), with accounts made through the
// Integration API, test agents on either edge, a local service that answers
// a body of the asked-for size, and curl through a tunnel host on either
// edge. The tests of usage, quotas and moves across two edges build on it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/binary_test_util.h"

namespace qv::cmd::testing {

// A local HTTP service: GET /N answers N bytes; it prints its port first.
constexpr const char* kSizedService = R"PY(
import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)
def serve(c):
    with c:
        data = b""
        while b"\r\n\r\n" not in data:
            b = c.recv(4096)
            if not b:
                return
            data += b
        path = data.split(b" ", 2)[1].decode()
        try:
            n = int(path.strip("/") or "0")
        except ValueError:
            n = 0
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n + b"x" * n)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

inline size_t CountOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

// One tunnel agent and the host name of its first HTTP tunnel.
struct RunningAgent {
  std::unique_ptr<Child> proc;
  std::string host;
};

// Node timings for tests that restart the control server: quick heartbeats
// and reconnections.
inline constexpr const char* kQuickNodeTiming =
    "node.heartbeat=500ms,node.backoff_min=200ms,node.backoff_max=1s,node.degraded_after=3s";
// For tests that count usage across restarts: batches go out every second
// and the node flushes its meter quickly.
inline constexpr const char* kFlushingControlTiming = "cluster.node_flush=1s";
inline constexpr const char* kMeteredNodeTiming =
    "node.heartbeat=500ms,node.backoff_min=200ms,node.backoff_max=1s,node.meter_flush=300ms,"
    "node.degraded_after=3s";

class NodePairTest : public ::testing::Test {
 protected:
  static constexpr const char* kNodeID = "srv_pairpairpairpairpair";
  static constexpr const char* kDomainID = "tdom_pairpairpairpairpair";
  static constexpr const char* kDomain = "edge.test";
  static constexpr const char* kKey = "integration-key-node-pair-abcdefghijklmnopq";

  void SetUp() override {
    dir_ = FreshTestDir("pair-");
    cp_ = dir_ / "cp";
    nd_ = dir_ / "node";
    fs::create_directories(cp_);
    fs::create_directories(nd_ / "data");
    cpPort_ = FreePort();
    nodePort_ = FreePort();
    std::ofstream(dir_ / "sized.py") << kSizedService;
  }
  void TearDown() override {
    if (HasFailure()) {
      if (node_) std::cerr << "node log:\n" << node_->Err().substr(Tail(node_->Err()));
      if (server_)
        std::cerr << "control server log:\n" << server_->Err().substr(Tail(server_->Err()));
    }
    agents_.clear();
    node_.reset();
    server_.reset();
    service_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  static size_t Tail(const std::string& s) { return s.size() > 60000 ? s.size() - 60000 : 0; }

  // The configurations: `cp_extra` goes to the control server's top level.
  void WriteConfigs(const std::string& cp_extra = "") {
    std::ofstream(cp_ / "server.yml")
        << "base_domain: " << base_
        << "\ndashboard_host: dashboard.localhost\nlog_level: debug\nlisten:\n  http: 127.0.0.1:"
        << cpPort_ << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string()
        << "\nintegration:\n  api_key: " << kKey << "\n  allowed_ips: [\"127.0.0.1/32\"]"
        << "\ncluster:\n  dev_allow_advertise_agent_url: true\n"
        << cp_extra;
    std::ofstream(nd_ / "node.yml")
        << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << nodePort_
        << "\ntls:\n  mode: off\npublic_scheme: http\npublic_port: " << nodePort_
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (nd_ / "data").string()
        << "\nnode:\n  id: " << kNodeID << "\n  control_url: ws://127.0.0.1:" << cpPort_
        << "/_quorvane/node\n  control_key: " << ControlKeyText(cp_)
        << "\n  insecure_control: true\n  advertise_agent_url: ws://127.0.0.1:" << nodePort_
        << "/_quorvane/tunnel\n";
  }

  // A first run of the control server makes its database and keys; the
  // node's row, key and tunnel domain (the default one, so that the broker
  // places agents there) go into the SQLite file before the second start.
  void Provision(const std::string& cp_extra = "") {
    std::ofstream(cp_ / "server.yml")
        << "base_domain: " << base_
        << "\ndashboard_host: dashboard.localhost\nlisten:\n  http: 127.0.0.1:" << cpPort_
        << "\ndata_dir: " << (cp_ / "data").string() << "\n";
    StartServer(cp_, &server_);
    StopServer(*server_);
    WriteConfigs(cp_extra);
    std::string pub = NodeKeygen(nd_, "data/node.key");
    // Its address on loopback: where the control server forwards visitors
    // of a domain that moved to it.
    ASSERT_EQ(SQL(std::string("INSERT INTO servers (id, name, region, role, host, public_ipv4, "
                              "public_key, created_at, updated_at) VALUES ('") +
                  kNodeID + "', 'edge-p', 'eu', 'edge', 'edge-p.example.net', '127.0.0.1', '" +
                  pub + "', 1700000000, 1700000000)"),
              "");
    ASSERT_EQ(SQL("UPDATE tunnel_domains SET is_default = 0"), "");
    // Its DNS checked just now: the tunnel-domain manager looks again only
    // hours later (no DNS server here knows the name).
    ASSERT_EQ(SQL(std::string("INSERT INTO tunnel_domains (id, domain, server_id, origin, "
                              "dns_provider, enabled, dns_ok, dns_checked_at, is_default, "
                              "created_at, updated_at) VALUES ('") +
                  kDomainID + "', '" + kDomain + "', '" + kNodeID +
                  "', 'api', 'manual', 1, 1, strftime('%s','now'), 1, 1700000000, 1700000000)"),
              "");
    // The node's last known domain set, so that it serves agents before
    // its first sync and while the control server is away.
    fs::create_directories(nd_ / "data" / "state");
    std::ofstream(nd_ / "data" / "state" / "node.json")
        << R"({"domains":{"version":1,"domains":[{"id":")" << kDomainID << R"(","name":")"
        << kDomain << R"(","default":true,"serving":true}]}})";
  }

  // The control server with the test build's timings.
  void StartControl(const std::string& timing) {
    if (!timing.empty()) ::setenv("QV_TEST_TIMING", timing.c_str(), 1);
    StartServer(cp_, &server_);
    ::unsetenv("QV_TEST_TIMING");
  }
  // The node, not waited for beyond its listener. Its port, picked free,
  // can be taken by another process before the node binds it; the node then
  // stops at its start, and it is launched again on a fresh port, named in
  // its configuration.
  std::unique_ptr<Child> LaunchNode(const std::string& timing) {
    for (int attempt = 0;; ++attempt) {
      if (!timing.empty()) ::setenv("QV_TEST_TIMING", timing.c_str(), 1);
      auto n = std::make_unique<Child>(
          std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()},
          nd_);
      ::unsetenv("QV_TEST_TIMING");
      if (attempt == 7 || !LostItsPort(*n)) return n;
      MoveNodePort();
    }
  }
  // True when the node exited at its start because its port was in use;
  // false once it holds the port, exits for another reason, or runs on.
  bool LostItsPort(Child& n) {
    namespace nt = qv::platform::net::testing;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (nt::HoldsPort(n.Pid(), nodePort_)) return false;
      if (n.Wait(std::chrono::seconds(0)) >= 0) return nt::SaysAddressInUse(n.Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A fresh node port, in every place node.yml names it.
  void MoveNodePort() {
    const std::string was = std::to_string(nodePort_);
    nodePort_ = FreePort();
    const std::string now = std::to_string(nodePort_);
    std::ifstream in(nd_ / "node.yml");
    std::string yml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    for (const std::string& at : {std::string("127.0.0.1:"), std::string("public_port: ")}) {
      for (size_t p = 0; (p = yml.find(at + was, p)) != std::string::npos; p += at.size()) {
        const size_t after = p + at.size() + was.size();
        if (after < yml.size() && std::isdigit(static_cast<unsigned char>(yml[after]))) continue;
        yml.replace(p + at.size(), was.size(), now);
      }
    }
    std::ofstream(nd_ / "node.yml", std::ios::trunc) << yml;
  }
  // Waits for the n-th occurrence of `needle` in the child's log.
  static bool WaitLog(Child& c, const std::string& needle, size_t n, std::chrono::seconds limit) {
    return Eventually([&] { return CountOf(c.Err(), needle) >= n; }, limit);
  }

  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }

  // The Integration API on the dashboard host.
  std::string API(const std::string& method, const std::string& path, const std::string& body) {
    std::string port = std::to_string(cpPort_);
    return Shell("curl -s --max-time 20 --resolve dashboard.localhost:" + port +
                 ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                 kKey + "' -X " + method + (body.empty() ? "" : " --data-binary '" + body + "'") +
                 " http://dashboard.localhost:" + port + "/api/integration/v1" + path);
  }
  // An account on the plan and its authtoken; its user ID in *uid.
  std::string Account(const std::string& ext, const std::string& plan, int64_t* uid) {
    std::string body = "{\"email\":\"" + ext + "@example.com\"" +
                       (plan.empty() ? "" : ",\"plan\":\"" + plan + "\"") + "}";
    std::string made = API("PUT", "/accounts/" + ext, body);
    EXPECT_THAT(made, ::testing::HasSubstr("\"external_id\":\"" + ext + "\"")) << made;
    std::string tok = API("POST", "/accounts/" + ext + "/authtokens", R"({"name":"cli"})");
    std::string id = SQL("SELECT id FROM users WHERE email = '" + ext + "@example.com'");
    *uid = id.empty() ? 0 : std::stoll(id);
    return MemberOf(tok, "token");
  }

  // The local service, once.
  std::string ServiceAddr() {
    if (!service_) {
      service_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/python3", (dir_ / "sized.py").string()}, dir_);
      EXPECT_TRUE(service_->WaitOut("\n", std::chrono::seconds(30)));
    }
    return "127.0.0.1:" + std::to_string(std::atoi(service_->Out().c_str()));
  }

  // An agent on the control server's own edge with the authtoken.
  RunningAgent LocalAgent(const std::string& token, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{QV_TESTAGENT_BIN,
                                  "--url",
                                  "ws://127.0.0.1:" + std::to_string(cpPort_) + "/_quorvane/tunnel",
                                  "--token",
                                  token,
                                  "--http",
                                  ServiceAddr()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tunnel(std::make_unique<Child>(args, dir_));
  }
  // An agent placed by the broker (the node, whose domain is the default).
  RunningAgent BrokerAgent(const std::string& token, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        QV_TESTAGENT_BIN,
        "--url",
        "ws://127.0.0.1:" + std::to_string(cpPort_) + "/_quorvane/tunnel",
        "--broker",
        "http://127.0.0.1:" + std::to_string(cpPort_) + "/api/v1/agent/connect",
        "--token",
        token,
        "--http",
        ServiceAddr()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tunnel(std::make_unique<Child>(args, dir_));
  }
  // Waits for the agent's tunnel line; an empty host when none came.
  static RunningAgent Tunnel(std::unique_ptr<Child> a) {
    RunningAgent r;
    if (a->WaitOut("\"hostname\"", std::chrono::seconds(60))) {
      std::smatch m;
      std::string out = a->Out();
      if (std::regex_search(out, m, std::regex("\"hostname\":\"([a-z0-9.-]+)\""))) r.host = m[1];
    }
    r.proc = std::move(a);
    return r;
  }
  // Asks the broker until it places the token's agent on the node (it does
  // once the hub counts the node synced): the agent with its tunnel.
  RunningAgent NodeAgent(const std::string& token, std::vector<std::string> extra = {}) {
    RunningAgent got;
    Eventually(
        [&] {
          got = BrokerAgent(token, extra);
          if (!got.host.empty() && got.host.ends_with(std::string(".") + kDomain)) return true;
          got.proc.reset();
          return false;
        },
        std::chrono::seconds(90));
    return got;
  }

  // GET /size through the tunnel host on the edge at `port`: the status
  // line and headers (the body is dropped).
  std::string Fetch(const std::string& host, int port, int size) {
    std::string p = std::to_string(port);
    return Shell("curl -s -D - -o /dev/null --max-time 20 --resolve " + host + ":" + p +
                 ":127.0.0.1 http://" + host + ":" + p + "/" + std::to_string(size));
  }
  static bool OK(const std::string& head) { return head.starts_with("HTTP/1.1 200"); }
  static bool Quota(const std::string& head) {
    return head.starts_with("HTTP/1.1 429") &&
           head.find("X-Quorvane-Error: QV-QUOTA") != std::string::npos;
  }

  // One user's members in the node's "users.json": an empty text when the
  // file or the user is not there.
  std::string NodeUser(int64_t uid) {
    std::ifstream in(nd_ / "data" / "state" / "users.json");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string key = "\"user_id\":" + std::to_string(uid) + ",";
    auto at = s.find(key);
    if (at == std::string::npos) return "";
    auto next = s.find("\"user_id\":", at + key.size());
    return s.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }
  static int64_t Num(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
  // The user's booked bytes in and out over every day.
  std::pair<int64_t, int64_t> Booked(int64_t uid) {
    std::string v =
        SQL("SELECT COALESCE(SUM(bytes_in), 0) || '|' || COALESCE(SUM(bytes_out), 0) "
            "FROM usage_daily WHERE user_id = " +
            std::to_string(uid));
    auto bar = v.find('|');
    if (bar == std::string::npos) return {-1, -1};
    return {std::stoll(v.substr(0, bar)), std::stoll(v.substr(bar + 1))};
  }

  // The configuration's tunnel domain (on "srv_main").
  std::string base_ = "localhost";
  fs::path dir_, cp_, nd_;
  int cpPort_ = 0, nodePort_ = 0;
  std::unique_ptr<Child> server_, node_, service_;
  std::vector<RunningAgent> agents_;
};

}  // namespace qv::cmd::testing
