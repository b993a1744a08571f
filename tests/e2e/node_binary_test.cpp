// The edge node through the real binaries: `node keygen`, `run` refusing
// unsafe keys and a removed data directory, and a node (`run` in mode: node)
// paired with a real control server over ws:// on loopback, then over
// tls.mode manual with a CA made by openssl: the connection and its health,
// the refusals of a wrong control key, an unknown node, a refused binding
// and a replaced key, the control server's restart, and the node's own
// SIGTERM; the state a pair leaves on the node (domain set, reservation
// mirror, sealed certificate bundles) serving TLS after a restart with the
// control server down. Separate data directories, real SQLite files; the
// node's server row is seeded with its keygen key through sqlite3 before the
// control server starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "internal/server/node/bundles.h"
#include "internal/server/node/identity.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kNodeID = "srv_abcdefghijklmnopqrst";

// The last line of a log (the refusal the binary prints as it exits).
std::string LastLine(const std::string& s) {
  size_t end = s.size();
  if (end > 0 && s[end - 1] == '\n') end--;
  size_t p = s.rfind('\n', end == 0 ? 0 : end - 1);
  return s.substr(p == std::string::npos ? 0 : p + 1);
}

class NodeBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("edge-");
    cp_ = dir_ / "cp";
    nd_ = dir_ / "node";
    fs::create_directories(cp_);
    fs::create_directories(nd_ / "data");
    cpPort_ = FreePort();
    nodePort_ = FreePort();
  }
  void TearDown() override {
    node_.reset();
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // ---- the control server ----
  void WriteControl(const std::string& extra = "", const std::string& listen = "") {
    std::ofstream(cp_ / "server.yml")
        << "base_domain: localhost\nlog_level: debug\nlisten:\n"
        << (listen.empty() ? "  http: 127.0.0.1:" + std::to_string(cpPort_) + "\n" : listen)
        << "tcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string() << "\n"
        << extra;
  }
  void RunControl() { StartServer(cp_, &server_); }
  void StopControl() { StopServer(*server_); }
  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }
  std::string ControlKey() { return ControlKeyText(cp_); }
  std::string EdgeRow(const std::string& key) {
    return "INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
           "updated_at) VALUES ('" + kNodeID + "', 'edge-1', 'eu', 'edge', 'edge1.example.net', '" +
           key + "', 1700000000, 1700000000)";
  }

  // ---- the node ----
  std::string Keygen(const fs::path& out) {
    std::string text = Shell(std::string(QV_SERVER_BIN) + " node keygen --out '" + out.string() +
                             "' --owner $(id -un)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("^::pubkey::([A-Za-z0-9_-]{43})\n$")))
        << text;
    return m.size() > 1 ? m[1].str() : "";
  }
  void WriteNode(const std::string& control_key, const std::string& url = "",
                 const std::string& extra = "") {
    std::ofstream(nd_ / "node.yml")
        << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << nodePort_
        << "\ntls:\n  mode: off\ndata_dir: " << (nd_ / "data").string() << "\nnode:\n  id: " << kNodeID
        << "\n  control_url: "
        << (url.empty() ? "ws://127.0.0.1:" + std::to_string(cpPort_) + "/_quorvane/node" : url)
        << "\n  control_key: " << control_key << "\n"
        << (url.empty() ? "  insecure_control: true\n" : "") << extra;
  }
  std::unique_ptr<Child> RunNode() {
    return std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (nd_ / "node.yml").string()},
        nd_);
  }
  bool WaitErr(Child& c, const std::string& needle, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (c.Err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A control server with its database, the node's row and its key.
  std::string PreparePair(const std::string& cp_extra = "", const std::string& listen = "") {
    WriteControl(cp_extra, listen);
    RunControl();
    StopControl();
    std::string pub = Keygen(nd_ / "data" / "node.key");
    EXPECT_EQ(SQL(EdgeRow(pub)), "");
    return pub;
  }

  fs::path dir_, cp_, nd_;
  int cpPort_ = 0, nodePort_ = 0;
  std::unique_ptr<Child> server_, node_;
};

// A listen address that another process holds ends the node's start with
// the listener, the address and the cause named, as the control server's.
TEST_F(NodeBinaryTest, ABusyPortIsNamedAndTheStartRefused) {
  Keygen(nd_ / "data" / "node.key");
  WriteNode("ed25519:" + std::string(43, 'A'));
  int busy = HoldLoopbackPort(nodePort_);
  ASSERT_GE(busy, 0) << nodePort_;
  auto n = RunNode();
  EXPECT_EQ(n->Wait(60s), 1) << n->Err();
  std::string addr = "127.0.0.1:" + std::to_string(nodePort_);
  EXPECT_EQ(LastLine(n->Err()), "quorvane-server: node: listen http " + addr +
                                    ": http: listen " + addr + ": Address already in use\n")
      << n->Err();
  ::close(busy);
}

TEST_F(NodeBinaryTest, KeygenAndTheKeysRunRefuses) {
  fs::path key = nd_ / "data" / "node.key";
  std::string pub = Keygen(key);
  EXPECT_EQ(pub.size(), 43u);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every directory keygen makes on the way gets 0750, not the umask's mode.
  fs::path deep = nd_ / "keys" / "a" / "b";
  mode_t old_mask = ::umask(022);
  EXPECT_EQ(Keygen(deep / "node.key").size(), 43u);
  ::umask(old_mask);
  for (const fs::path& d : {nd_ / "keys", nd_ / "keys" / "a", deep}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
  WriteNode("ed25519:" + std::string(43, 'A'));
  struct row {
    unsigned mode;
    bool refused;  // read rights of group or others give the key away
  };
  // What a crash in the middle of writes left: gone once the node has started.
  fs::path data = nd_ / "data";
  const std::vector<fs::path> leftovers = {data / "state" / ".node.json.tmp0123456789abcdef",
                                           data / ".removed.tmpfedcba9876543210",
                                           data / "upgrade" / "quorvane-server.new.part"};
  for (const row& r : {row{0640, true}, row{0604, true}, row{0620, false}, row{0602, false}}) {
    ::chmod(key.c_str(), r.mode);
    for (const auto& f : leftovers) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "partial";
    }
    auto n = RunNode();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", r.mode);
    if (r.refused) {
      EXPECT_EQ(n->Wait(60s), 1) << r.mode;
      EXPECT_EQ(LastLine(n->Err()),
                "quorvane-server: node: the node key file must not be readable by group or "
                "others: " +
                    key.string() + " has mode " + mode + "; run: chmod 600 " + key.string() + "\n")
          << r.mode;
    } else {
      // Write and execute rights do not stop the node.
      EXPECT_TRUE(WaitErr(*n, "node: listening", 60s)) << r.mode << n->Err();
      for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
      EXPECT_THAT(n->Err(), ::testing::HasSubstr(
                                "msg=\"node: removed a file left by an interrupted write\""));
      n->Signal(SIGTERM);
      EXPECT_EQ(n->Wait(60s), 0) << r.mode << n->Err();
    }
  }
}

TEST_F(NodeBinaryTest, ARemovedDataDirectoryExits78WithoutReadingTheKey) {
  WriteNode("ed25519:" + std::string(43, 'A'));
  std::ofstream(nd_ / "data" / "removed") << "{\"removed_at\":\"2026-01-01T00:00:00Z\"}\n";
  fs::path key = nd_ / "data" / "node.key";
  // A FIFO (opening it would hang) and a directory (reading it fails).
  for (bool fifo : {true, false}) {
    std::error_code ec;
    fs::remove_all(key, ec);
    if (fifo) {
      ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    } else {
      fs::create_directories(key);
    }
    auto n = RunNode();
    EXPECT_EQ(n->Wait(60s), 78) << n->Err();
    EXPECT_EQ(LastLine(n->Err()),
              "quorvane-server: node: removed from the Quorvane cluster: this node was removed "
              "from the Quorvane cluster. Add the server again to reinstall it\n");
  }
}

// The pair over ws:// with insecure_control: the node connects and sends its
// snapshot. The control server does not answer "snapshot_done" yet, so the
// node reports the failed reconciliation and connects again; its SIGTERM
// ends it with its state kept.
TEST_F(NodeBinaryTest, APairOverPlainWebSocket) {
  PreparePair();
  RunControl();
  ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s", 1);
  WriteNode(ControlKey());
  node_ = RunNode();
  ::unsetenv("QV_TEST_TIMING");
  ASSERT_TRUE(node_->WaitOut("Quorvane edge node", 60s)) << node_->Err();
  ASSERT_TRUE(WaitErr(*node_, "node: connected to the control server", 60s)) << node_->Err();
  // A control server that takes the snapshot reconciles it; one that does
  // not yet answer "snapshot_done" makes the node connect again.
  auto end = Clock::now() + 30s;
  bool reconciled = false, refused = false;
  while (Clock::now() < end && !reconciled && !refused) {
    std::string e = node_->Err();
    reconciled = e.find("node: snapshot reconciled") != std::string::npos;
    refused = e.find("node: snapshot reconciliation failed; reconnecting") != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reconciled || refused) << node_->Err();
  RecordProperty("snapshot", reconciled ? "reconciled" : "refused");
  std::cerr << "snapshot " << (reconciled ? "reconciled" : "refused") << "\n";

  // The node's SIGTERM: "node: shut down", exit 0 within 15 s, node.json kept.
  auto signalled = Clock::now();
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  EXPECT_LT(Clock::now() - signalled, 15s);
  EXPECT_THAT(node_->Err(), HasSubstr("node: shut down"));
  std::ifstream in(nd_ / "data" / "state" / "node.json");
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(state, HasSubstr("\"cp_epoch\":"));
  EXPECT_THAT(state, HasSubstr("\"ticket_keys\":[{"));
  EXPECT_TRUE(fs::exists(nd_ / "data" / "state" / "reclaim.json"));
}

// The pair over tls.mode manual with a CA of the test's own: the default
// connects bound to the TLS session; a wrong pinned key, a node without a
// row, a replaced key and a control server without channel binding are
// refused with their texts; a node that does not ask for binding connects to
// the latter.
TEST_F(NodeBinaryTest, APairOverManualTLS) {
  ASSERT_EQ(Shell("cd " + dir_.string() +
                  " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-edge-ca 2>/dev/null"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out leaf.csr -subj /CN=localhost 2>/dev/null"
                  " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                  " -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null && echo ok"),
            "ok\n");
  int https = FreePort();
  std::string tls = "tls:\n  mode: manual\n  on_demand: false\n  cert_file: " +
                    (dir_ / "cert.pem").string() + "\n  key_file: " + (dir_ / "key.pem").string() +
                    "\n";
  std::string listen = "  http: 127.0.0.1:" + std::to_string(cpPort_) + "\n  https: 127.0.0.1:" +
                       std::to_string(https) + "\n";
  std::string pub = PreparePair(tls, listen);
  std::string url = "wss://127.0.0.1:" + std::to_string(https) + "/_quorvane/node";
  std::string ca = "  control_ca_file: " + (dir_ / "ca.pem").string() + "\n";
  std::string other = Keygen(dir_ / "other.key");
  auto row = [&](const std::string& needle, const std::string& key, const std::string& extra) {
    WriteNode(key, url, ca + extra);
    node_ = RunNode();
    bool seen = WaitErr(*node_, needle, 60s);
    EXPECT_TRUE(seen) << needle << "\n" << node_->Err();
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
    std::string err = node_->Err();
    node_.reset();
    return err;
  };
  RunControl();
  std::string control = ControlKey();
  {
    SCOPED_TRACE("default");
    std::string err = row("node: connected to the control server", control, "");
    EXPECT_THAT(err, Not(HasSubstr("identity mismatch")));
  }
  {
    SCOPED_TRACE("a wrong control key");
    row("node: control server identity mismatch", "ed25519:" + other, "");
  }
  {
    SCOPED_TRACE("a replaced key in the row");
    StopControl();
    ASSERT_EQ(SQL("UPDATE servers SET public_key = '" + other + "' WHERE id = '" + kNodeID + "'"), "");
    RunControl();
    row("node: the control server rejected this node's key", control, "");
  }
  {
    SCOPED_TRACE("no server row");
    StopControl();
    ASSERT_EQ(SQL("DELETE FROM servers WHERE id = '" + kNodeID + "'"), "");
    RunControl();
    row("does not know this node", control, "");
  }
  StopControl();
  ASSERT_EQ(SQL(EdgeRow(pub)), "");
  WriteControl(tls + "cluster:\n  channel_binding: off\n", listen);
  RunControl();
  std::error_code ec;
  fs::remove_all(nd_ / "data" / "state", ec);
  {
    SCOPED_TRACE("binding off against a node that asks for it");
    row("node: control server identity mismatch", control, "");
  }
  {
    SCOPED_TRACE("binding off against a node that does not ask for it");
    row("node: connected to the control server", control, "  control_channel_binding: false\n");
  }
}

// What the control server left on a node's disk (its domain set in
// "node.json", its reservations in "mirror.json", a sealed bundle per
// domain) carries a node restarted while the control server is down: it
// serves TLS for its domain from the bundle file before any channel, skips
// a bundle file copied from another node's data directory, and writes the
// mirror back whole at its shutdown.
TEST_F(NodeBinaryTest, ARestartWithTheControlServerDownServesFromItsFiles) {
  const std::string domain = "tunnels.example.net";
  const std::string copied = "moved.example.net";
  ASSERT_EQ(Shell("cd " + dir_.string() +
                  " && printf 'subjectAltName=DNS:" + domain + ",DNS:*." + domain +
                  "\\n' > ext.cnf"
                  " && printf 'subjectAltName=DNS:" + copied + ",DNS:*." + copied +
                  "\\n' > ext2.cnf"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-edge-ca 2>/dev/null"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out leaf.csr -subj /CN=" + domain + " 2>/dev/null"
                  " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x5eed01"
                  " -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key2.pem -out leaf2.csr -subj /CN=" + copied + " 2>/dev/null"
                  " && openssl x509 -req -in leaf2.csr -CA ca.pem -CAkey ca.key -set_serial 0x5eed02"
                  " -out cert2.pem -days 2 -extfile ext2.cnf 2>/dev/null && echo ok"),
            "ok\n");
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto seal = [&](const fs::path& key_file, const fs::path& dir, const std::string& name,
                  const std::string& cert, const std::string& key) {
    auto k = qv::node::loadIdentity(key_file.string());
    ASSERT_TRUE(k.ok()) << k.error();
    auto store = qv::node::newBundleStore(dir.string(), *k, kNodeID, qv::log::Logger());
    ASSERT_TRUE(store.ok()) << store.error();
    qv::certs::DomainBundle b;
    b.CertPEM = read(dir_ / cert);
    b.KeyPEM = read(dir_ / key);
    ASSERT_FALSE((*store)->Save(name, b));
  };
  Keygen(nd_ / "data" / "node.key");
  std::string control = Keygen(dir_ / "other.key");
  fs::path bundles = nd_ / "data" / "certs" / "bundles";
  seal(nd_ / "data" / "node.key", bundles, domain, "cert.pem", "key.pem");
  // Another node's file of the second domain, copied into this node's directory.
  seal(dir_ / "other.key", dir_ / "other-bundles", copied, "cert2.pem", "key2.pem");
  fs::copy_file(dir_ / "other-bundles" / (copied + ".bin"), bundles / (copied + ".bin"));

  fs::create_directories(nd_ / "data" / "state");
  std::ofstream(nd_ / "data" / "state" / "node.json")
      << R"({"domains":{"version":7,"domains":[{"id":"tdom_t","name":")" << domain
      << R"(","default":true,"serving":true},{"id":"tdom_m","name":")" << copied
      << R"(","serving":true}]}})";
  const std::string mirror =
      R"({"version":9,"hosts":[{"host":"Shop.Example.org","user_id":3,"kind":"custom",)"
      R"("verified":true,"domain_id":"tdom_t","version":9}],"ports":[{"port":20001,)"
      R"("user_id":3,"domain_id":"tdom_t","version":8}]})";
  std::ofstream(nd_ / "data" / "state" / "mirror.json") << mirror;

  // TLS from the node's own bundles; nothing listens on the control
  // server's port.
  int https = FreePort();
  std::ofstream(nd_ / "node.yml")
      << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << nodePort_
      << "\n  https: 127.0.0.1:" << https << "\ntls:\n  mode: cluster\ndata_dir: "
      << (nd_ / "data").string() << "\nnode:\n  id: " << kNodeID
      << "\n  control_url: ws://127.0.0.1:" << cpPort_ << "/_quorvane/node\n  control_key: ed25519:"
      << control << "\n  insecure_control: true\n";
  node_ = RunNode();
  ASSERT_TRUE(node_->WaitOut("Quorvane edge node", 60s)) << node_->Err();

  std::string serial;
  auto end = Clock::now() + 60s;
  while (Clock::now() < end && serial.find("5EED01") == std::string::npos) {
    serial = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(https) +
                   " -servername app." + domain + " </dev/null 2>/dev/null | openssl x509 -noout "
                   "-serial 2>/dev/null");
    if (serial.find("5EED01") == std::string::npos) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(serial, "serial=5EED01\n") << node_->Err();
  std::string err = node_->Err();
  EXPECT_THAT(err, Not(HasSubstr("node: connected to the control server")));
  EXPECT_THAT(err, HasSubstr("msg=\"node: skipping a stored certificate bundle that does not "
                             "decrypt\" domain=" + copied));
  EXPECT_TRUE(fs::exists(bundles / (copied + ".bin")));
  // The copied domain has no certificate on this node.
  EXPECT_EQ(Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(https) +
                  " -servername app." + copied + " </dev/null 2>/dev/null | openssl x509 -noout "
                  "-serial 2>/dev/null"),
            "");

  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  // Written back at shutdown: the same records, hosts and ports in order.
  EXPECT_EQ(TrimEnd(read(nd_ / "data" / "state" / "mirror.json")), mirror);
}

// The pair with the control server in tls.mode manual (a test CA's
// certificate for the node's tunnel domain D and *.D) and the node in
// "cluster": the control server pushes the domain set, the reservations
// seeded in its SQLite file and the certificate; the node serves D's
// certificate, its heartbeat digest matches, and it keeps all three. A
// restart of the node alone, with the control server down, serves the same
// certificate from the bundle file before any channel and keeps the mirror.
TEST_F(NodeBinaryTest, APairPushesStateThatARestartedNodeServesWithoutTheControlServer) {
  const std::string domain = "pub.test";
  ASSERT_EQ(Shell("cd " + dir_.string() +
                  " && printf 'subjectAltName=DNS:" + domain + ",DNS:*." + domain +
                  ",DNS:localhost,DNS:dashboard.localhost,IP:127.0.0.1\\n' > ext.cnf"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-edge-ca 2>/dev/null"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out leaf.csr -subj /CN=" + domain + " 2>/dev/null"
                  " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x5eed03"
                  " -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null && echo ok"),
            "ok\n");
  int cp_https = FreePort();
  const std::string integration_key = "integration-key-node-pair-abcdefghijklmnop";
  std::string pub = PreparePair(
      "tls:\n  mode: manual\n  on_demand: false\n  cert_file: " + (dir_ / "cert.pem").string() +
          "\n  key_file: " + (dir_ / "key.pem").string() + "\nintegration:\n  api_key: " +
          integration_key + "\n",
      "  http: 127.0.0.1:" + std::to_string(cpPort_) + "\n  https: 127.0.0.1:" +
          std::to_string(cp_https) + "\n");
  // D's row with an uploaded certificate, as an upload leaves it.
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "cert_source, enabled, created_at, updated_at) VALUES "
                "('tdom_pairpairpairpairpair', '" + domain + "', '" + kNodeID +
                "', 'api', 'manual', 'manual', 1, 1700000000, 1700000000)"),
            "");
  fs::path upload = cp_ / "data" / "cluster" / "manual-certs" / domain;
  fs::create_directories(upload);
  fs::copy_file(dir_ / "cert.pem", upload / "fullchain.pem");
  fs::copy_file(dir_ / "key.pem", upload / "privkey.pem");
  fs::permissions(upload / "privkey.pem", fs::perms(0600));
  ASSERT_EQ(SQL("INSERT INTO users (email, name, plan_id, status, created_at) SELECT "
                "'rita@example.com', 'rita', id, 'active', 1700000000 FROM plans ORDER BY id "
                "LIMIT 1"),
            "");
  ASSERT_EQ(SQL("INSERT INTO reserved_domains (user_id, kind, hostname, created_at, "
                "tunnel_domain_id, resv_version) SELECT id, 'subdomain', 'rita." + domain +
                "', 1700000000, 'tdom_pairpairpairpairpair', 1 FROM users WHERE email = "
                "'rita@example.com'"),
            "");
  ASSERT_EQ(SQL("UPDATE cluster_meta SET value = '1' WHERE key = 'resv_version'"), "");
  ASSERT_EQ(SQL("UPDATE plans SET max_reserved_subdomains = 5"), "");
  // Mirror digests compared at every heartbeat.
  ::setenv("QV_TEST_TIMING", "cluster.digest_interval=1s", 1);
  RunControl();
  ::unsetenv("QV_TEST_TIMING");

  int https = FreePort();
  std::ofstream(nd_ / "node.yml")
      << "mode: node\nlog_level: debug\nlisten:\n  http: 127.0.0.1:" << nodePort_
      << "\n  https: 127.0.0.1:" << https << "\ntls:\n  mode: cluster\ndata_dir: "
      << (nd_ / "data").string() << "\nnode:\n  id: " << kNodeID << "\n  control_url: wss://127.0.0.1:"
      << cp_https << "/_quorvane/node\n  control_key: " << ControlKey()
      << "\n  control_ca_file: " << (dir_ / "ca.pem").string() << "\n";
  auto serial = [&](const std::string& want) {
    std::string got;
    auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      got = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(https) +
                  " -servername app." + domain +
                  " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
      if (got == want) break;
      std::this_thread::sleep_for(200ms);
    }
    return got;
  };
  fs::path bundle = nd_ / "data" / "certs" / "bundles" / (domain + ".bin");
  ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s,node.state_debounce=200ms",
           1);
  node_ = RunNode();
  ::unsetenv("QV_TEST_TIMING");
  ASSERT_TRUE(WaitErr(*node_, "node: synced with the control server", 60s))
      << node_->Err() << server_->Err();
  EXPECT_EQ(serial("serial=5EED03\n"), "serial=5EED03\n") << node_->Err();
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && !fs::exists(bundle)) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(bundle));
  // A reservation made through the REST API while both run reaches the
  // node as a change; the heartbeats' digests keep matching.
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body) {
    return Shell("curl -s --max-time 20 --cacert " + (dir_ / "ca.pem").string() +
                 " --resolve dashboard.localhost:" + std::to_string(cp_https) +
                 ":127.0.0.1 -X " + method + " -H 'Authorization: Bearer " + token +
                 "' -H 'Content-Type: application/json' --data-binary '" + body +
                 "' https://dashboard.localhost:" + std::to_string(cp_https) + path);
  };
  call("PUT", "/api/integration/v1/accounts/acct-nina", integration_key,
       R"({"email":"nina@example.com"})");
  std::string made = call("POST", "/api/integration/v1/accounts/acct-nina/authtokens",
                          integration_key, R"({"name":"cli"})");
  std::smatch tm;
  ASSERT_TRUE(std::regex_search(made, tm, std::regex("\"token\":\"([^\"]+)\""))) << made;
  std::string reserved = call("POST", "/api/v1/domains", tm[1].str(),
                              R"({"subdomain":"nina","tunnel_domain":")" + domain + R"("})");
  EXPECT_THAT(reserved, HasSubstr("nina." + domain)) << reserved;
  fs::path mirror_file = nd_ / "data" / "state" / "mirror.json";
  auto mirrored = [&] {
    std::ifstream in(mirror_file);
    std::string m((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return m.find("\"host\":\"nina." + domain + "\"") != std::string::npos;
  };
  // Within one publisher cycle (30 s), with room for a loaded machine.
  end = Clock::now() + 90s;
  while (Clock::now() < end && !mirrored()) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(mirrored()) << node_->Err();
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(server_->Err() + server_->Out(), Not(HasSubstr("mirror differs")));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  StopControl();
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string mirror = read(nd_ / "data" / "state" / "mirror.json");
  EXPECT_THAT(mirror, HasSubstr("\"host\":\"rita." + domain + "\""));
  EXPECT_THAT(read(nd_ / "data" / "state" / "node.json"), HasSubstr("\"name\":\"" + domain + "\""));

  // The control server stays down.
  node_ = RunNode();
  ASSERT_TRUE(node_->WaitOut("Quorvane edge node", 60s)) << node_->Err();
  EXPECT_EQ(serial("serial=5EED03\n"), "serial=5EED03\n") << node_->Err();
  EXPECT_THAT(node_->Err(), Not(HasSubstr("node: connected to the control server")));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  EXPECT_EQ(read(nd_ / "data" / "state" / "mirror.json"), mirror);
}

// A node reporting "0.2.0" is ordered to 0.2.1 by the automatic rollout,
// downloads and stages the binary from the control server's binaries
// directory, and its run ends when it comes back with 0.2.1; a run that the
// node never answers fails after the wait with the sentence naming the
// version and the wait.
class NodeUpgradeBinaryTest : public NodeBinaryTest {
 protected:
  // The binaries directory with a 1 MB binary and its manifest; the
  // control server's extra configuration (automatic upgrades are on by
  // default).
  std::string Binaries() {
    fs::create_directories(cp_ / "bin");
    std::string file = (cp_ / "bin" / "quorvane-server-linux-amd64").string();
    Shell("head -c 1000000 /dev/urandom > " + file);
    sha_ = TrimEnd(Shell("sha256sum " + file + " | cut -d' ' -f1"));
    std::ofstream(cp_ / "bin" / "manifest.json")
        << R"({"version":"0.2.1","commit":"test","files":{"quorvane-server-linux-amd64":")" << sha_
        << "\"}}";
    return "cluster:\n  node_binaries_dir: " + (cp_ / "bin").string() + "\n";
  }
  std::unique_ptr<Child> OlderNode() {
    ::setenv("QV_TEST_TIMING", "node.version=0.2.0,node.heartbeat=500ms,node.backoff_min=1s", 1);
    auto n = RunNode();
    ::unsetenv("QV_TEST_TIMING");
    return n;
  }
  // Polls the server row until the column reads want.
  bool Row(const std::string& column, const std::string& want, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (SQL("SELECT ifnull(" + column + ", '') FROM servers WHERE id = '" + kNodeID + "'") == want)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  std::string sha_;
};

TEST_F(NodeUpgradeBinaryTest, ANodeOnAnOlderVersionIsOrderedStagesAndSucceedsOnItsReturn) {
  PreparePair(Binaries());
  ::setenv("QV_TEST_TIMING", "cluster.upgrade_wait=2m", 1);
  RunControl();
  ::unsetenv("QV_TEST_TIMING");
  WriteNode(ControlKey());
  node_ = OlderNode();
  ASSERT_TRUE(WaitErr(*node_, "node: connected to the control server", 60s)) << node_->Err();

  // The rollout orders it once it is synced (ticks of a tenth of the wait).
  EXPECT_TRUE(Row("target_version", "0.2.1", 60s)) << server_->Err();
  ASSERT_TRUE(WaitErr(*node_, "node: upgrade staged; the upgrade helper installs it", 120s))
      << node_->Err() << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: node binary downloaded"));
  auto end = Clock::now() + 30s;
  while (Clock::now() < end &&
         server_->Err().find("cluster: node upgrade staged") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: node upgrade staged"));
  // The staged binary is the one the manifest names.
  fs::path staged = nd_ / "data" / "upgrade" / "quorvane-server.new";
  ASSERT_TRUE(fs::exists(staged));
  EXPECT_EQ(TrimEnd(Shell("sha256sum '" + staged.string() + "' | cut -d' ' -f1")), sha_);
  EXPECT_TRUE(fs::exists(nd_ / "data" / "upgrade" / "request.json"));

  // The apply command would restart it on the new build; this one reports
  // 0.2.1 without the knob.
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
  node_ = RunNode();
  EXPECT_TRUE(Row("ifnull(target_version, '') || '|' || ifnull(upgrade_error, '')", "|", 60s))
      << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: node upgraded"));
}

TEST_F(NodeUpgradeBinaryTest, ANodeThatDoesNotComeBackFailsWithTheWait) {
  PreparePair(Binaries());
  ::setenv("QV_TEST_TIMING", "cluster.upgrade_wait=3s", 1);
  RunControl();
  ::unsetenv("QV_TEST_TIMING");
  WriteNode(ControlKey());
  node_ = OlderNode();
  ASSERT_TRUE(WaitErr(*node_, "node: connected to the control server", 60s)) << node_->Err();
  EXPECT_TRUE(Row("upgrade_error", "The node did not come back with version 0.2.1 within 3s.", 60s))
      << server_->Err();
  EXPECT_TRUE(Row("ifnull(target_version, '')", "", 10s));
  EXPECT_THAT(server_->Err(),
              HasSubstr("cluster: node upgrade failed; the automatic rollout stops"));
}

// Server management through the Integration API reaches a connected node:
// a deleted server's node gets the signed removal, logs it, exits 78 and
// leaves its "removed" marker (and exits 78 again when started once more);
// a server flagged compromised gets "set_state" disabled and the close 4401.
TEST_F(NodeBinaryTest, DeletedAndCompromisedServersThroughTheIntegrationAPI) {
  const std::string key = "integration-key-0123456789abcdef0123456789ab";
  const std::string api_cfg =
      "integration:\n  api_key: " + key + "\n  allowed_ips: [\"127.0.0.1/32\"]\n";
  std::string pub = PreparePair(api_cfg);
  std::string port = std::to_string(cpPort_);
  auto call = [&](const std::string& method, const std::string& path) {
    return Shell(
        "curl -s -o /dev/null -w '%{http_code}' --resolve dashboard.localhost:" + port +
        ":127.0.0.1 -H 'Authorization: Bearer " + key + "' -X " + method +
        (method == "POST" ? " -H 'Content-Type: application/json' --data-binary '{}'" : "") +
        " http://dashboard.localhost:" + port + "/api/integration/v1" + path);
  };
  for (bool compromised : {true, false}) {
    SCOPED_TRACE(compromised ? "compromised" : "deleted");
    RunControl();
    ::setenv("QV_TEST_TIMING", "node.heartbeat=500ms,node.backoff_min=1s", 1);
    WriteNode(ControlKey());
    node_ = RunNode();
    ::unsetenv("QV_TEST_TIMING");
    ASSERT_TRUE(WaitErr(*node_, "node: connected to the control server", 60s)) << node_->Err();
    if (compromised) {
      EXPECT_EQ(call("POST", "/servers/" + kNodeID + "/disable?compromised=true"), "200");
      EXPECT_TRUE(WaitErr(*node_, "to=disabled", 30s)) << node_->Err();
      EXPECT_TRUE(WaitErr(
          *node_, "node: the control server closed the channel: authentication failed", 30s))
          << node_->Err();
      EXPECT_TRUE(WaitErr(*server_, "cluster: server state dropped", 30s));
      node_->Signal(SIGTERM);
      EXPECT_EQ(node_->Wait(60s), 0) << node_->Err();
      StopControl();
      // The next round starts from a fresh row with the node's key.
      EXPECT_EQ(SQL("DELETE FROM servers WHERE id = '" + kNodeID + "'"), "");
      EXPECT_EQ(SQL(EdgeRow(pub)), "");
      continue;
    }
    EXPECT_EQ(call("DELETE", "/servers/" + kNodeID), "204");
    EXPECT_EQ(node_->Wait(60s), 78) << node_->Err();
    EXPECT_THAT(node_->Err(),
                HasSubstr("node: removed from the Quorvane cluster by a signed statement"));
    EXPECT_TRUE(fs::exists(nd_ / "data" / "removed"));
    auto again = RunNode();
    EXPECT_EQ(again->Wait(60s), 78) << again->Err();
    EXPECT_THAT(LastLine(again->Err()), HasSubstr("removed from the Quorvane cluster"));
    StopControl();
  }
}

}  // namespace
