// Certificate keys never cross a plain channel from a peer that is not
// loopback, through the real binaries: the control server and a node each
// run in a network namespace of the test's own making, joined by a veth
// pair, so the node dials ws:// (node.insecure_control, a private control
// host) from an address that is not loopback. The control server holds an
// uploaded certificate for the node's tunnel domain, yet the node gets no
// "cert_update", its "cert_get" is refused with "certificates are sent only
// over TLS", and the control server warns once for the connection; the
// same peer over wss:// gets the certificate. Skipped where network
// namespaces cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kNetnsID = "srv_netnsnetnsnetnsnetns";
const std::string kNetnsDomain = "plain.test";
// The two ends of the veth pair; each lives in a namespace of its own, so
// parallel runs never meet.
const std::string kControlAddr = "10.239.0.1";
const std::string kNodeAddr = "10.239.0.2";

// Runs a shell command; true when it exits 0.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two network namespaces joined by a veth pair, named after this process;
// deleted (with the pair, which goes with its namespace) when the object
// goes, whatever the test's outcome. Namespaces left by a run that was
// killed are swept first.
class NamespacePair {
 public:
  NamespacePair() {
    std::string pid = std::to_string(::getpid());
    control_ = "qvcp" + pid;
    node_ = "qvnd" + pid;
    Sweep();
    std::string a = "qvc" + pid, b = "qvn" + pid;
    ok_ = Run("ip netns add " + control_) && Run("ip netns add " + node_) &&
          Run("ip link add " + a + " type veth peer name " + b) &&
          Run("ip link set " + a + " netns " + control_) &&
          Run("ip link set " + b + " netns " + node_) &&
          Run("ip -n " + control_ + " addr add " + kControlAddr + "/30 dev " + a) &&
          Run("ip -n " + node_ + " addr add " + kNodeAddr + "/30 dev " + b) &&
          Run("ip -n " + control_ + " link set " + a + " up") &&
          Run("ip -n " + node_ + " link set " + b + " up") &&
          Run("ip -n " + control_ + " link set lo up") && Run("ip -n " + node_ + " link set lo up");
    if (!ok_) {
      // A pair made before the failure would stay in the root namespace.
      Run("ip link del " + a);
    }
  }
  ~NamespacePair() {
    Run("ip netns del " + control_);
    Run("ip netns del " + node_);
  }
  bool ok() const { return ok_; }
  const std::string& control() const { return control_; }
  const std::string& node() const { return node_; }

 private:
  // Deletes "qvcp<pid>" and "qvnd<pid>" namespaces whose process is gone.
  // Called before this process makes its own.
  static void Sweep() {
    std::istringstream list(Shell("ip netns list 2>/dev/null"));
    static const std::regex name_re("^(qv(cp|nd)([0-9]+))\\b");
    for (std::string line; std::getline(list, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, name_re)) continue;
      pid_t pid = static_cast<pid_t>(std::stol(m[3]));
      // One named after this process is a dead run's whose pid came back.
      if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        Run("ip netns del " + m[1].str());
      }
    }
  }
  std::string control_, node_;
  bool ok_ = false;
};

class NodeNetnsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("netns-");
    cp_ = dir_ / "cp";
    nd_ = dir_ / "node";
    fs::create_directories(cp_);
    fs::create_directories(nd_ / "data");
  }
  void TearDown() override {
    if (HasFailure() && node_) std::cerr << "node log:\n" << node_->Err();
    if (HasFailure() && server_) std::cerr << "control server log:\n" << server_->Err();
    // The processes go before their namespaces.
    node_.reset();
    server_.reset();
    ns_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  std::unique_ptr<Child> In(const std::string& ns, const std::vector<std::string>& args,
                            const fs::path& cwd) {
    std::vector<std::string> all{"/usr/sbin/ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(all, cwd);
  }
  void RunControl() {
    server_ =
        In(ns_->control(), {QV_SERVER_BIN, "run", "--config", (cp_ / "server.yml").string()}, cp_);
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", 60s))
        << server_->Out() << server_->Err();
  }
  bool WaitErr(Child& c, const std::string& needle, std::chrono::seconds limit) {
    return Eventually([&] { return c.Err().find(needle) != std::string::npos; }, limit);
  }
  void StartPair(bool tls);
  std::string ServedSerial();

  fs::path dir_, cp_, nd_;
  std::unique_ptr<NamespacePair> ns_;
  std::unique_ptr<Child> server_, node_;
};

// The namespaces, the test CA and D's certificate (serial 5EED07, naming
// the control server's address too), the control server with the node's row,
// D's row and its uploaded certificate, and the node in tls.mode cluster
// dialling the control server over ws:// or, with tls, wss://; returns once
// the node is synced.
void NodeNetnsBinaryTest::StartPair(bool tls) {
  ns_ = std::make_unique<NamespacePair>();
  if (!ns_->ok()) GTEST_SKIP() << "network namespaces are refused here";

  ASSERT_EQ(Shell("cd " + dir_.string() + " && printf 'subjectAltName=DNS:" + kNetnsDomain + ",DNS:*." +
                  kNetnsDomain + ",IP:" + kControlAddr +
                  "\\n' > ext.cnf"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout ca.key -out ca.pem -days 30 -subj /CN=qv-netns-ca 2>/dev/null"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out leaf.csr -subj /CN=" +
                  kNetnsDomain +
                  " 2>/dev/null"
                  " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                  " -set_serial 0x5eed07 -out cert.pem -days 30 -extfile ext.cnf 2>/dev/null"
                  " && echo ok"),
            "ok\n");
  // Each process has its namespace to itself: fixed ports never collide.
  // Under tls.mode manual the control server refuses plain HTTP from a
  // peer that is not loopback, so the plain case runs it without TLS.
  std::ofstream(cp_ / "server.yml")
      << "base_domain: localhost\nlog_level: debug\nlisten:\n  http: " << kControlAddr << ":8080\n"
      << (tls ? "  https: " + kControlAddr +
                    ":8443\ntls:\n  mode: manual\n  on_demand: false\n"
                    "  cert_file: " +
                    (dir_ / "cert.pem").string() + "\n  key_file: " + (dir_ / "key.pem").string() +
                    "\n"
              : "")
      << "tcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string() << "\n";
  ASSERT_NO_FATAL_FAILURE(RunControl());
  StopServer(*server_);
  std::string pub = NodeKeygen(nd_, "data/node.key");
  ASSERT_EQ(SQLite(cp_,
                   "INSERT INTO servers (id, name, region, role, host, public_key, "
                   "created_at, updated_at) VALUES ('" +
                       kNetnsID +
                       "', 'edge-p', 'eu', 'edge', "
                       "'edge-p.example.net', '" +
                       pub + "', 1700000000, 1700000000)"),
            "");
  ASSERT_EQ(SQLite(cp_,
                   "INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                   "cert_source, cert_status, enabled, dns_ok, created_at, updated_at) "
                   "VALUES ('tdom_netnsnetnsnetnsnetns', '" +
                       kNetnsDomain + "', '" + kNetnsID +
                       "', 'api', 'manual', 'manual', 'active', 1, 1, 1700000000, 1700000000)"),
            "");
  UploadManualCert(cp_, kNetnsDomain, dir_ / "cert.pem", dir_ / "key.pem");
  // The certificate check runs at every heartbeat and finds a node without
  // D's certificate, so the publisher is asked to push it again.
  ::setenv("QV_TEST_TIMING", "cluster.digest_interval=1s", 1);
  ASSERT_NO_FATAL_FAILURE(RunControl());
  ::unsetenv("QV_TEST_TIMING");

  std::ofstream(nd_ / "node.yml")
      << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:8080\n  https: 127.0.0.1:8443"
      << "\ntls:\n  mode: cluster\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: "
      << (nd_ / "data").string() << "\nnode:\n  id: " << kNetnsID << "\n  control_url: "
      << (tls ? "wss://" + kControlAddr + ":8443" : "ws://" + kControlAddr + ":8080")
      << "/_quorvane/node\n  control_key: " << ControlKeyText(cp_) << "\n"
      << (tls ? "  control_ca_file: " + (dir_ / "ca.pem").string() + "\n"
              : "  insecure_control: true\n");
  ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s", 1);
  node_ = In(ns_->node(), {QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()}, nd_);
  ::unsetenv("QV_TEST_TIMING");
  ASSERT_TRUE(WaitErr(*node_, "node: synced with the control server", 90s))
      << node_->Err() << server_->Err();
}

// The serial the node's HTTPS listener shows for a host of D, as a visitor
// in its namespace sees it; empty when it has no certificate.
std::string NodeNetnsBinaryTest::ServedSerial() {
  return Shell("ip netns exec " + ns_->node() +
               " openssl s_client -connect 127.0.0.1:8443 -servername app." + kNetnsDomain +
               " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
}

TEST_F(NodeNetnsBinaryTest, APlainChannelFromAPeerThatIsNotLoopbackGetsNoCertificateKeys) {
  ASSERT_NO_FATAL_FAILURE(StartPair(false));
  if (IsSkipped()) return;
  // The peer the control server saw is the node's end of the pair.
  EXPECT_THAT(server_->Err(), HasSubstr(kNodeAddr));

  // The initial sync, which carries the certificates, is over.
  EXPECT_THAT(node_->Err(), Not(HasSubstr("installed certificate bundle")));
  // The node asks for the certificate it lacks and is refused.
  ASSERT_TRUE(WaitErr(*node_, "node: no certificate bundle for an assigned domain yet", 60s))
      << node_->Err();
  std::string err = node_->Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("msg=\"node: no certificate bundle for an assigned domain yet\"[^\n]*")));
  EXPECT_THAT(m[0].str(), HasSubstr("domain=" + kNetnsDomain));
  EXPECT_THAT(m[0].str(), HasSubstr("certificates are sent only over TLS"));

  // Two rounds of the control server's certificate check, each asking the
  // publisher to push the certificate again: still nothing goes, and the
  // warning stays the first one.
  const std::string again =
      "cluster: node certificate inventory differs; pushing the certificate "
      "again";
  ASSERT_TRUE(Eventually([&] { return Count(server_->Err(), again) >= 2; }, 90s)) << server_->Err();
  const std::string warning = "cluster: not sending certificate keys over a channel without TLS";
  EXPECT_EQ(Count(server_->Err(), warning), 1u) << server_->Err();
  std::string cp_err = server_->Err();
  ASSERT_TRUE(std::regex_search(cp_err, m, std::regex("msg=\"" + warning + "\"[^\n]*")));
  EXPECT_THAT(m[0].str(), HasSubstr("server=" + kNetnsID));
  EXPECT_EQ(Count(node_->Err(), "node: connected to the control server"), 1u) << node_->Err();
  EXPECT_THAT(node_->Err(), Not(HasSubstr("installed certificate bundle")));
  EXPECT_FALSE(fs::exists(nd_ / "data" / "certs" / "bundles" / (kNetnsDomain + ".bin")));
  // What a visitor sees: the node has no certificate for D.
  EXPECT_EQ(ServedSerial(), "");

  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  StopServer(*server_);
}

// The same peer over wss:// gets the keys: the rule is the channel's TLS,
// not the address.
TEST_F(NodeNetnsBinaryTest, AChannelOverTLSFromTheSamePeerGetsTheCertificate) {
  ASSERT_NO_FATAL_FAILURE(StartPair(true));
  if (IsSkipped()) return;
  EXPECT_THAT(server_->Err(), HasSubstr(kNodeAddr));
  EXPECT_TRUE(WaitErr(*node_, "installed certificate bundle", 60s)) << node_->Err();
  EXPECT_TRUE(Eventually([&] { return ServedSerial() == "serial=5EED07\n"; }, 60s)) << node_->Err();
  EXPECT_TRUE(Eventually(
      [&] { return fs::exists(nd_ / "data" / "certs" / "bundles" / (kNetnsDomain + ".bin")); }, 30s));
  EXPECT_THAT(node_->Err(), Not(HasSubstr("no certificate bundle for an assigned domain yet")));
  EXPECT_THAT(server_->Err(), Not(HasSubstr("cluster: not sending certificate keys")));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  StopServer(*server_);
}

// An agent's WebSocket over plain HTTP would carry its ticket or resume
// credential and every tunnel's traffic in clear: with TLS on, a node
// refuses it from a peer that is not loopback with 403 "https_required",
// as the control server does; from loopback (a local proxy) it goes to the
// registry, which upgrades it; with TLS off nothing is refused. The node
// runs alone in its namespace (its control server is away: the agent path
// does not need it) and the agent's request comes from the other one.
TEST_F(NodeNetnsBinaryTest, AnAgentOverPlainHTTPIsRefusedFromAfarWhileTLSIsOn) {
  ns_ = std::make_unique<NamespacePair>();
  if (!ns_->ok()) GTEST_SKIP() << "network namespaces are refused here";
  const std::string control_key = "ed25519:" + NodeKeygen(dir_, "ctl/control.key");
  NodeKeygen(nd_, "data/node.key");
  const std::string upgrade =
      "curl -s -i --max-time 5 -H 'Connection: Upgrade' -H 'Upgrade: websocket'"
      " -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  struct Case {
    std::string tls_mode;
    bool from_afar;  // from the other namespace, else from the node's loopback
    std::string want_status;
  };
  for (const Case& c : std::vector<Case>{
           {"cluster", true, "403"}, {"cluster", false, "101"}, {"off", true, "101"}}) {
    SCOPED_TRACE(c.tls_mode + (c.from_afar ? " from afar" : " from loopback"));
    std::ofstream(nd_ / "node.yml")
        << "mode: node\nlog_level: debug\nlisten:\n  http: 0.0.0.0:8080\n"
        << (c.tls_mode == "off" ? "" : "  https: 0.0.0.0:8443\n") << "tls:\n  mode: " << c.tls_mode
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (nd_ / "data").string()
        << "\nnode:\n  id: " << kNetnsID << "\n  control_url: ws://" << kControlAddr
        << ":8080/_quorvane/node\n  control_key: " << control_key << "\n  insecure_control: true\n";
    node_ = In(ns_->node(), {QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()}, nd_);
    ASSERT_TRUE(WaitErr(*node_, "node: listening", 60s)) << node_->Err();
    std::string from = c.from_afar ? ns_->control() : ns_->node();
    std::string to = c.from_afar ? kNodeAddr : "127.0.0.1";
    std::string got =
        Shell("ip netns exec " + from + " " + upgrade + " http://" + to + ":8080/_quorvane/tunnel");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + c.want_status + " ")) << got;
    if (c.want_status == "403") {
      EXPECT_THAT(got, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_THAT(
          got,
          HasSubstr("\r\n\r\n{\"error\":{\"code\":\"https_required\",\"message\":\"This "
                    "Quorvane server only accepts agent connections over https (wss://).\"}}\n"));
    }
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
    node_.reset();
  }
}

}  // namespace
