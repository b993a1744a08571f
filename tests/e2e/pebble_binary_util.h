// The certificate tests' peers for `quorvane-server run`: Debian's pebble
// and pebble-challtestsrv on loopback (pebble validates HTTP-01 and
// TLS-ALPN-01 at the binary's own listeners and resolves every name through
// challtestsrv), the test's CA for pebble's listener, and openssl s_client
// handshakes against the binary.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/net/free_port_test.h"
#include "tests/e2e/binary_test_util.h"

namespace qv::cmd::testing {

using namespace std::chrono_literals;

// Waits until the command's output holds the text. A handshake counts as
// verified only with a certificate shown too: s_client reports "Verify
// return code: 0 (ok)" also when the server sent none.
inline bool OutputEventuallyHas(const std::string& cmd, const std::string& want, std::chrono::seconds limit,
                std::string* last = nullptr) {
  auto end = Clock::now() + limit;
  std::string out;
  while (Clock::now() < end) {
    out = Shell(cmd);
    bool verified = want != "Server certificate" ||
                    out.find("Verify return code: 0 (ok)") != std::string::npos;
    if (out.find(want) != std::string::npos && verified) {
      if (last) *last = out;
      return true;
    }
    std::this_thread::sleep_for(250ms);
  }
  if (last) *last = out;
  return false;
}

class CertsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("certs-");
    ASSERT_EQ(Shell("cd " + dir_.string() +
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-e2e-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout pebble.key -out pebble.csr -subj /CN=localhost 2>/dev/null"
                    " && openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out pebble.pem -days 2 -extfile ext.cnf 2>/dev/null && echo ok"),
              "ok\n");
    http_ = qv::platform::net::testing::FreeLoopbackPort();
    https_ = qv::platform::net::testing::FreeLoopbackPort();
  }
  void TearDown() override {
    server_.reset();
    pebble_.reset();
    challtestsrv_.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("QV_TEST_DNS_SERVERS");
    ::unsetenv("QV_TEST_TIMING");
    ::unsetenv("QV_TEST_CLOUDFLARE_API_BASE");
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // challtestsrv (DNS only: its HTTP-01, HTTPS and TLS-ALPN-01 listeners
  // off) and pebble, whose validations reach the binary's listeners. Each
  // starts again on fresh ports when another process took one first.
  void StartPebble(const std::string& env = "", bool nosleep = true) {
    namespace nt = qv::platform::net::testing;
    std::string why = nt::StartOnFreshPorts(
        [&] {
          dns_ = nt::FreeLoopbackPort();
          cmgmt_ = nt::FreeLoopbackPort();
          challtestsrv_ = std::make_unique<Child>(
              std::vector<std::string>{
                  "/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_),
                  "-management", "127.0.0.1:" + std::to_string(cmgmt_), "-http01", "", "-https01",
                  "", "-tlsalpn01", "", "-defaultIPv6", "", "-defaultIPv4", "127.0.0.1"},
              dir_);
          return nt::PeerLaunch{challtestsrv_->Pid(),
                                {{dns_, SOCK_DGRAM}, {dns_, SOCK_STREAM}, {cmgmt_, SOCK_STREAM}}};
        },
        [&] { return challtestsrv_->Out() + challtestsrv_->Err(); },
        [&] { challtestsrv_.reset(); });
    ASSERT_EQ(why, "") << "pebble-challtestsrv";
    why = nt::StartOnFreshPorts(
        [&] {
          acme_ = nt::FreeLoopbackPort();
          pmgmt_ = nt::FreeLoopbackPort();
          std::ofstream(dir_ / "pebble.json")
              << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_
              << R"(","managementListenAddress":"127.0.0.1:)" << pmgmt_ << R"(","certificate":")"
              << (dir_ / "pebble.pem").string() << R"(","privateKey":")"
              << (dir_ / "pebble.key").string() << R"(","httpPort":)" << http_ << R"(,"tlsPort":)"
              << https_
              << (validity_ > 0 ? ",\"certificateValidityPeriod\":" + std::to_string(validity_) : "")
              << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
          // env execs pebble: the process keeps its ID.
          std::vector<std::string> args{"/usr/bin/env"};
          if (nosleep) args.push_back("PEBBLE_VA_NOSLEEP=1");
          if (!env.empty()) args.push_back(env);
          for (std::string a : std::vector<std::string>{
                   "/usr/bin/pebble", "-config", (dir_ / "pebble.json").string(), "-dnsserver",
                   "127.0.0.1:" + std::to_string(dns_)}) {
            args.push_back(a);
          }
          pebble_ = std::make_unique<Child>(args, dir_);
          return nt::PeerLaunch{pebble_->Pid(), {{acme_, SOCK_STREAM}, {pmgmt_, SOCK_STREAM}}};
        },
        [&] { return pebble_->Out() + pebble_->Err(); }, [&] { pebble_.reset(); });
    ASSERT_EQ(why, "") << "pebble";
    ASSERT_TRUE(OutputEventuallyHas("curl -s --cacert " + (dir_ / "ca.pem").string() +
                               " https://127.0.0.1:" + std::to_string(acme_) + "/dir",
                           "newOrder", 30s))
        << pebble_->Out() << pebble_->Err();
    // The root that pebble issues under, for the clients.
    Shell("curl -s --cacert " + (dir_ / "ca.pem").string() + " https://127.0.0.1:" +
          std::to_string(pmgmt_) + "/roots/0 > " + (dir_ / "root.pem").string());
    ASSERT_THAT(Shell("cat " + (dir_ / "root.pem").string()), ::testing::HasSubstr("BEGIN CERTIFICATE"));
    // The binary trusts pebble's listener through the test's CA.
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    ::setenv("QV_TEST_DNS_SERVERS", ("127.0.0.1:" + std::to_string(dns_)).c_str(), 1);
  }

  // A handshake for the name, verified for it against pebble's root,
  // within the limit; out: what s_client said last.
  bool Verified(const std::string& name, std::chrono::seconds limit, std::string* out) {
    return OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                   std::to_string(https_) + " -servername " + name + " -CAfile " +
                                   (dir_ / "root.pem").string() + " -verify_hostname " + name +
                                   " 2>&1",
                               "Server certificate", limit, out);
  }

  // Makes pebble resolve a host to another loopback address, where the
  // binary does not listen: every validation of the name fails.
  void PointAt(const std::string& host, const std::string& address) {
    ASSERT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST -d '{\"host\":\"" + host +
                    ".\",\"addresses\":[\"" + address + "\"]}' http://127.0.0.1:" +
                    std::to_string(cmgmt_) + "/add-a"),
              "200");
  }

  // Takes PointAt's address away again: the host resolves to 127.0.0.1.
  void ResolveHere(const std::string& host) {
    ASSERT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST -d '{\"host\":\"" + host +
                    ".\"}' http://127.0.0.1:" + std::to_string(cmgmt_) + "/clear-a"),
              "200");
  }

  // cluster: the lines under "cluster:" (default: a secrets key).
  void WriteConfig(const std::string& tls, const std::string& cluster = "") {
    std::ofstream(dir_ / "server.yml")
        << "base_domain: qv.test\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:" << http_ << "\n  https: 127.0.0.1:" << https_ << "\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "cluster:\n"
        << (cluster.empty() ? "  secrets_key: " + std::string(64, 'b') + "\n" : cluster) << tls;
  }

  void RunServer() { StartServer(dir_, &server_); }

  // A migrated database with one user who has verified each name as a
  // custom domain (on-demand certificates are approved for them).
  void AddVerifiedCustomDomains(const std::vector<std::string>& names) {
    Child migrate({QV_SERVER_BIN, "migrate", "--config", (dir_ / "server.yml").string()}, dir_);
    ASSERT_EQ(migrate.Wait(60s), 0) << migrate.Err();
    ASSERT_EQ(SQLite(dir_, "INSERT INTO users (email, name, plan_id, status, created_at) SELECT "
                           "'rita@example.com', 'rita', id, 'active', 1700000000 FROM plans ORDER "
                           "BY id LIMIT 1"),
              "");
    for (const auto& name : names) {
      ASSERT_EQ(SQLite(dir_, "INSERT INTO reserved_domains (user_id, kind, hostname, verified_at, "
                             "created_at) SELECT id, 'custom', '" + name +
                             "', 1700000000, 1700000000 FROM users WHERE email = "
                             "'rita@example.com'"),
                "");
    }
  }
  void StopServer() { qv::cmd::testing::StopServer(*server_); }

  // One handshake of openssl s_client (SNI name, offered protocols) against
  // the binary's HTTPS listener, verified against ca.
  std::string SClient(const std::string& name, const std::string& alpn, const std::string& ca) {
    return Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                 " -servername " + name + (alpn.empty() ? "" : " -alpn " + alpn) + " -CAfile " + ca +
                 " -verify_hostname " + name + " 2>&1");
  }
  std::string Serial(const std::string& name) {
    return Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                 " -servername " + name +
                 " 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
  }

  fs::path dir_;
  int http_ = 0, https_ = 0, dns_ = 0, cmgmt_ = 0, acme_ = 0, pmgmt_ = 0;
  int validity_ = 0;  // seconds of pebble's certificates; 0: pebble's own default
  std::unique_ptr<Child> challtestsrv_, pebble_, server_;
};

}  // namespace qv::cmd::testing
