// The real binary's certificates: `run` with tls.mode acme against Debian's
// pebble and pebble-challtestsrv on loopback (pebble validates HTTP-01 and
// TLS-ALPN-01 at the binary's own listeners), real openssl and curl
// handshakes getting the issued certificate over "h2", a restart that
// orders nothing, and tls.mode manual with its files replaced on disk.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/platform/net/free_port_test.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/cloudflare_fake_test.h"
#include "internal/server/domainops/records.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/store/store.h"
#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/pebble_binary_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST_F(CertsBinaryTest, ACMEIssuesThePlatformNamesServesThemOverH2AndARestartOrdersNothing) {
  StartPebble();
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
              std::to_string(acme_) + "/dir\n");
  RunServer();
  std::string root = (dir_ / "root.pem").string();
  std::string out;
  ASSERT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(https_) + " -servername dashboard.qv.test -CAfile " +
                             root + " -verify_hostname dashboard.qv.test 2>&1",
                         "Server certificate", 90s, &out))
      << out << server_->Err();
  EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)")) << out;
  for (std::string name : {"qv.test", "tcp.qv.test"}) {
    EXPECT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                               std::to_string(https_) + " -servername " + name + " -CAfile " +
                               root + " -verify_hostname " + name + " 2>&1",
                           "Server certificate", 60s, &out))
        << name << ": " << out;
    EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)")) << name << ": " << out;
  }
  EXPECT_THAT(SClient("dashboard.qv.test", "h2,http/1.1", root), HasSubstr("ALPN protocol: h2"))
      << server_->Err();
  // "acme-tls/1" with another protocol is an ordinary handshake.
  std::string mixed = SClient("dashboard.qv.test", "acme-tls/1,http/1.1", root);
  EXPECT_THAT(mixed, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(mixed, HasSubstr("ALPN protocol: http/1.1"));
  // curl verifies the chain and speaks HTTP/2 to the dashboard.
  std::string port = std::to_string(https_);
  std::string curl = Shell("curl -s -o /dev/null -w '%{http_version} %{http_code}' --max-time 20 "
                           "--http2 --cacert " + root + " --resolve dashboard.qv.test:" + port +
                           ":127.0.0.1 https://dashboard.qv.test:" + port + "/");
  EXPECT_EQ(curl.substr(0, 2), "2 ") << curl;
  EXPECT_THAT(server_->Err(), HasSubstr("msg=\"TLS certificate obtained\""));
  EXPECT_THAT(server_->Err(), HasSubstr("issuer=https://127.0.0.1:" + std::to_string(acme_) + "/dir"));
  EXPECT_THAT(server_->Err(), HasSubstr("QV_TEST_DNS_SERVERS is set"));
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  std::string serial = Serial("dashboard.qv.test");
  ASSERT_THAT(serial, HasSubstr("serial="));
  StopServer();

  // A restart serves what storage holds: the same serial, nothing ordered.
  RunServer();
  ASSERT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                             " -servername dashboard.qv.test -CAfile " + root + " 2>&1",
                         "Server certificate", 30s, &out))
      << out;
  EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)")) << out;
  EXPECT_EQ(Serial("dashboard.qv.test"), serial);
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("msg=\"TLS certificate obtained\"")));
  StopServer();
}

// With HTTP-01 unreachable (pebble's HTTP port closed), TLS-ALPN-01 at the
// HTTPS listener gets the names all the same.
TEST_F(CertsBinaryTest, ACMEFallsBackToTLSALPN01) {
  int unused = qv::platform::net::testing::FreeLoopbackPort();
  int http = http_;
  http_ = unused;  // pebble validates HTTP-01 at a port nobody listens on
  StartPebble();
  http_ = http;
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
              std::to_string(acme_) + "/dir\n");
  RunServer();
  std::string out;
  ASSERT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(https_) + " -servername dashboard.qv.test -CAfile " +
                             (dir_ / "root.pem").string() + " 2>&1",
                         "Server certificate", 120s, &out))
      << out << server_->Err();
  EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)")) << out;
  EXPECT_THAT(server_->Err(), HasSubstr("msg=\"TLS certificate obtained\""));
  StopServer();
}

// A slow CA (its validations held 60 s) holds the platform names' orders:
// SIGTERM still ends the binary within 15 s, exit 0.
TEST_F(CertsBinaryTest, SIGTERMDuringASlowIssuanceEndsWithin15Seconds) {
  StartPebble("PEBBLE_VA_SLEEPTIME=60", false);
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
              std::to_string(acme_) + "/dir\n");
  RunServer();
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && server_->Err().find("managing TLS certificates") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(3s);  // an order is under way at the CA
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("TLS certificate obtained")));
  StopServer();
}

TEST_F(CertsBinaryTest, ManualFilesReplacedOnDiskAreServedAndABrokenPairKeepsTheOld) {
  auto make = [&](const std::string& n) {
    return Shell("cd " + dir_.string() +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                 " -keyout " + n + ".key -out " + n + ".pem -days 30 -subj /CN=qv.test"
                 " -addext subjectAltName=DNS:qv.test,DNS:*.qv.test >/dev/null 2>&1 && echo ok");
  };
  ASSERT_EQ(make("a"), "ok\n");
  ASSERT_EQ(make("b"), "ok\n");
  fs::copy_file(dir_ / "a.pem", dir_ / "cert.pem");
  fs::copy_file(dir_ / "a.key", dir_ / "key.pem");
  ::setenv("QV_TEST_TIMING", "certs.manual_reload=200ms", 1);
  WriteConfig("tls:\n  mode: manual\n  on_demand: false\n  cert_file: " + (dir_ / "cert.pem").string() +
              "\n  key_file: " + (dir_ / "key.pem").string() + "\n");
  RunServer();
  std::string a = Shell("openssl x509 -noout -serial -in " + (dir_ / "a.pem").string());
  std::string b = Shell("openssl x509 -noout -serial -in " + (dir_ / "b.pem").string());
  EXPECT_EQ(Serial("dashboard.qv.test"), a);
  EXPECT_THAT(SClient("x.qv.test", "h2,http/1.1", (dir_ / "a.pem").string()),
              HasSubstr("ALPN protocol: h2"));
  // curl speaks HTTP/2 to the dashboard over the manual certificate, and
  // HTTP/1.1 when it offers only that.
  std::string port = std::to_string(https_);
  for (std::string version : {"--http2", "--http1.1"}) {
    std::string curl = Shell("curl -s -o /dev/null -w '%{http_version} %{http_code}' --max-time 20 " +
                             version + " --cacert " + (dir_ / "a.pem").string() +
                             " --resolve dashboard.qv.test:" + port + ":127.0.0.1 https://dashboard.qv.test:" +
                             port + "/");
    EXPECT_EQ(curl.substr(0, 2), version == "--http2" ? "2 " : "1.") << version << ": " << curl;
  }
  EXPECT_THAT(server_->Err(), HasSubstr("QV_TEST_TIMING is set"));

  // A certificate without its key: refused once, the old pair stays.
  fs::copy_file(dir_ / "b.pem", dir_ / "tmp", fs::copy_options::overwrite_existing);
  fs::rename(dir_ / "tmp", dir_ / "cert.pem");
  auto end = Clock::now() + 20s;
  while (Clock::now() < end && server_->Err().find("reloading TLS certificate failed") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  std::string log = server_->Err();
  size_t first = log.find("reloading TLS certificate failed; keeping the current certificate");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("reloading TLS certificate failed", first + 1), std::string::npos);
  EXPECT_EQ(Serial("dashboard.qv.test"), a);

  // Its key follows: served at the next check.
  fs::copy_file(dir_ / "b.key", dir_ / "tmp", fs::copy_options::overwrite_existing);
  fs::rename(dir_ / "tmp", dir_ / "key.pem");
  std::string out;
  EXPECT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(https_) +
                             " -servername dashboard.qv.test 2>/dev/null | openssl x509 -noout -serial",
                         b, 20s, &out))
      << out << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("msg=\"reloaded TLS certificate\""));
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  StopServer();
}

// One column of a tunnel domain's row, read with the sqlite3 client while the
// binary runs.
std::string RowColumn(const fs::path& db, const std::string& domain, const std::string& column) {
  std::string out = Shell("sqlite3 -readonly -cmd '.timeout 5000' " + db.string() + " \"SELECT " +
                          column + " FROM tunnel_domains WHERE domain = '" + domain + "'\"");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "serial=0ABC" (openssl's form, whole bytes) or "abc" (the row's, no
// leading zeros) as one form: upper-case hex without leading zeros.
std::string HexSerial(std::string s) {
  if (auto eq = s.find('='); eq != std::string::npos) s = s.substr(eq + 1);
  std::string out;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || (out.empty() && c == '0')) continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// A tunnel domain on the control server with its DNS at Cloudflare (the
// fake, its TXT records mirrored into challtestsrv), seeded through the
// store before the start with its token sealed by the data directory's key:
// its records and the base domain's are created at the first tick, pebble
// issues its own certificate by DNS-01 and the binary serves it, and a
// SIGTERM while a Cloudflare call hangs still ends the binary in time.
// A manual certificate whose wildcard does not cover the apex: the start-up
// warning names the host and why. The edge in front refuses an encoded NUL
// in a target on both listeners, before the plain listener's redirect.
TEST_F(CertsBinaryTest, ManualCoverageWarningSaysWhyAndTheEdgeRefusesEncodedNUL) {
  ASSERT_EQ(Shell("cd " + dir_.string() +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out cert.pem -days 30 -subj /CN=qv.test"
                  " -addext subjectAltName=DNS:*.qv.test,DNS:dashboard.qv.test >/dev/null 2>&1"
                  " && echo ok"),
            "ok\n");
  WriteConfig("tls:\n  mode: manual\n  on_demand: false\n  cert_file: " + (dir_ / "cert.pem").string() +
              "\n  key_file: " + (dir_ / "key.pem").string() + "\n");
  RunServer();
  ASSERT_TRUE(Eventually([&] { return server_->Err().find("does not cover") != std::string::npos; },
                         20s))
      << server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("missing=qv.test "));
  EXPECT_THAT(server_->Err(),
              HasSubstr("qv.test: the wildcard *.qv.test covers the names one label below qv.test, "
                        "never qv.test itself"));
  std::string port = std::to_string(https_);
  struct {
    std::string name, args, url;
  } cases[] = {
      {"h2, path", "--http2 --cacert " + (dir_ / "cert.pem").string() + " --resolve dashboard.qv.test:" +
                       port + ":127.0.0.1",
       "https://dashboard.qv.test:" + port + "/login%00.php"},
      {"h1 plain, query", "-H 'Host: dashboard.qv.test'",
       "http://127.0.0.1:" + std::to_string(http_) + "/?next=%00"},
  };
  for (const auto& c : cases) {
    std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + c.args + " '" +
                            c.url + "'");
    EXPECT_EQ(out, "400") << c.name;
  }
}

// The server picks X25519 or P-256 when a client offers them, whatever the
// order of the machine's OpenSSL groups, but only among the groups that the
// configuration allows: with an operator's list of P-384 and P-256 alone a
// client offering X25519 first still gets one of those two.
TEST_F(CertsBinaryTest, TheKeyExchangeKeepsToTheConfiguredGroups) {
  ASSERT_EQ(Shell("cd " + dir_.string() +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout key.pem -out cert.pem -days 30 -subj /CN=qv.test"
                  " -addext subjectAltName=DNS:qv.test,DNS:*.qv.test >/dev/null 2>&1"
                  " && printf 'openssl_conf = init\\n[init]\\nssl_conf = ssl\\n[ssl]\\n"
                  "system_default = groups\\n[groups]\\nGroups = P-384:P-256\\n' > groups.cnf"
                  " && echo ok"),
            "ok\n");
  WriteConfig("tls:\n  mode: manual\n  on_demand: false\n  cert_file: " + (dir_ / "cert.pem").string() +
              "\n  key_file: " + (dir_ / "key.pem").string() + "\n");
  ::setenv("OPENSSL_CONF", (dir_ / "groups.cnf").c_str(), 1);
  RunServer();
  ::unsetenv("OPENSSL_CONF");  // the clients below keep the machine's own
  std::string port = std::to_string(https_);
  struct {
    std::string groups, key;
  } rows[] = {
      {"X25519:P-384", "Server Temp Key: ECDH, secp384r1"},
      {"P-384:X25519:P-256", "Server Temp Key: ECDH, prime256v1"},
      {"P-384", "Server Temp Key: ECDH, secp384r1"},
  };
  for (const auto& row : rows) {
    std::string out;
    EXPECT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                                        " -servername dashboard.qv.test -groups " + row.groups +
                                        " 2>&1",
                                    "Server Temp Key", 20s, &out))
        << row.groups << ": " << out << server_->Err();
    EXPECT_THAT(out, HasSubstr(row.key)) << row.groups;
  }
}

TEST_F(CertsBinaryTest, ATunnelDomainOnCloudflareGetsItsRecordsAndItsOwnCertificate) {
  StartPebble();
  qv::domainops::testing::FakeCloudflare cf;
  const std::string base_token = "cf-base-token-0123456789abcdef";
  const std::string d_token = "cf-domain-token-fedcba9876543210";
  const std::string domain = "td.example";
  cf.addToken(base_token);
  cf.addToken(d_token);
  std::string base_zone = cf.addZone(base_token, "qv.test");
  std::string d_zone = cf.addZone(d_token, domain);
  cf.mirrorTXT(cmgmt_);
  ::setenv("QV_TEST_CLOUDFLARE_API_BASE", cf.base().c_str(), 1);
  // A tick a second, the certificate pass every two; domains whose records
  // are right are checked again every three seconds (the hang below).
  ::setenv("QV_TEST_TIMING",
           "domainops.tick=1s,domainops.cert_pass=2s,domainops.ok_interval=3s,"
           "acme.propagation_interval=200ms,acme.poll_initial=200ms",
           1);
  WriteConfig("tls:\n  mode: acme\n  email: ops@example.com\n  ca: https://127.0.0.1:" +
                  std::to_string(acme_) + "/dir\n  dns_provider: cloudflare\n"
                  "  cloudflare_api_token: " + base_token + "\n",
              "  public_ipv4: 127.0.0.1\n");
  std::string config = (dir_ / "server.yml").string();
  fs::path db = dir_ / "data" / "quorvane.db";
  {
    Child migrate({QV_SERVER_BIN, "migrate", "--config", config}, dir_);
    ASSERT_EQ(migrate.Wait(60s), 0) << migrate.Err();
    auto cfg = qv::config::Load(config);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    auto box = qv::secretbox::Load(&*cfg);  // the key file of the data directory
    ASSERT_TRUE(box.ok()) << box.error();
    auto st = qv::store::Open(db.string());
    ASSERT_TRUE(st.ok()) << st.error();
    qv::Context ctx;
    auto main = (*st)->EnsureControlServer(ctx, "main", cfg->DashboardHost);
    ASSERT_TRUE(main.ok()) << main.error();
    qv::store::TunnelDomain d;
    d.ID = "tdom_e2ecloudflare";
    d.Domain = domain;
    d.ServerID = main->ID;
    d.Origin = "api";
    d.DNSProvider = "cloudflare";
    d.Enabled = true;
    d.CertSource = "acme";
    d.CertStatus = "pending";
    auto sealed = (*box)->Seal(qv::secretbox::View(d_token),
                               qv::secretbox::View("tunnel_domain:" + d.ID));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    d.CloudflareTokenEnc.assign(sealed->begin(), sealed->end());
    ASSERT_FALSE((*st)->CreateTunnelDomain(ctx, d));
    ASSERT_EQ(main->ID, "srv_main");
    ASSERT_FALSE((*st)->Close());
  }
  RunServer();

  // A records for the name and its wildcard in each zone, through the
  // zone's own token.
  auto a_records = [&](const std::string& zone) {
    std::map<std::string, qv::domainops::cfRecord> out;
    for (const auto& r : cf.records(zone)) {
      if (r.Type == "A") out[r.Name] = r;
    }
    return out;
  };
  for (auto [zone, name] : {std::pair{d_zone, domain}, std::pair{base_zone, std::string("qv.test")}}) {
    auto end = Clock::now() + 60s;
    while (Clock::now() < end && a_records(zone).size() < 2) std::this_thread::sleep_for(100ms);
    auto recs = a_records(zone);
    ASSERT_EQ(recs.size(), 2u) << name << "\n" << server_->Err();
    for (std::string n : {name, "*." + name}) {
      ASSERT_TRUE(recs.count(n)) << n;
      EXPECT_EQ(recs[n].Content, "127.0.0.1") << n;
      EXPECT_EQ(recs[n].TTL, 60) << n;
      EXPECT_FALSE(recs[n].Proxied) << n;
    }
  }
  const std::string base_auth = "Bearer " + base_token, d_auth = "Bearer " + d_token;
  int posts = 0;
  for (const auto& c : cf.calls()) {
    if (c.path.rfind("/zones/" + d_zone + "/", 0) == 0) {
      EXPECT_EQ(c.auth, d_auth) << c.path;
    }
    if (c.path.rfind("/zones/" + base_zone + "/", 0) == 0) {
      EXPECT_EQ(c.auth, base_auth) << c.path;
    }
    if (c.method == "POST" && c.body.find(R"("type":"A")") != std::string::npos) ++posts;
  }
  EXPECT_EQ(posts, 4);
  // The rows: every record "ok", managed, with its record ID.
  for (std::string name : {domain, std::string("qv.test")}) {
    std::string text;
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      text = RowColumn(db, name, "dns_state");
      auto st = qv::domainops::ParseDNSState(text);
      if (st.ok() && st->size() == 2 &&
          std::all_of(st->begin(), st->end(), [](const qv::domainops::RecordState& r) {
            return r.Status == "ok";
          })) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    auto states = qv::domainops::ParseDNSState(text);
    ASSERT_TRUE(states.ok()) << name << ": " << text;
    ASSERT_EQ(states->size(), 2u) << name << ": " << text;
    for (const auto& r : *states) {
      EXPECT_EQ(r.Type, "A") << text;
      EXPECT_EQ(r.Status, "ok") << text;
      EXPECT_TRUE(r.Managed) << text;
      EXPECT_EQ(r.RecordID.rfind("rec", 0), 0u) << text;
    }
    EXPECT_EQ(RowColumn(db, name, "dns_ok"), "1") << name;
  }
  EXPECT_EQ(RowColumn(db, domain, "cloudflare_zone"), domain);  // the zone found, by name

  // D's own certificate by DNS-01: the row active with the CA's issuer and
  // the serial that a handshake for a name below D gets.
  std::string status;
  auto end = Clock::now() + 120s;
  while (Clock::now() < end && (status = RowColumn(db, domain, "cert_status")) != "active") {
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(status, "active") << RowColumn(db, domain, "cert_error") << "\n" << server_->Err();
  EXPECT_THAT(RowColumn(db, domain, "cert_issuer"), HasSubstr("Pebble"));
  std::string row_serial = HexSerial(RowColumn(db, domain, "cert_serial"));
  ASSERT_FALSE(row_serial.empty());
  std::string root = (dir_ / "root.pem").string();
  std::string out;
  ASSERT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(https_) + " -servername x." + domain + " -CAfile " +
                             root + " -verify_hostname x." + domain + " 2>&1",
                         "Server certificate", 30s, &out))
      << out;
  EXPECT_EQ(HexSerial(Serial("x." + domain)), row_serial);
  std::string sans = Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                           std::to_string(https_) + " -servername " + domain +
                           " 2>/dev/null | openssl x509 -noout -ext subjectAltName");
  EXPECT_THAT(sans, HasSubstr("DNS:" + domain));
  EXPECT_THAT(sans, HasSubstr("DNS:*." + domain));
  // Both of D's challenge answers went up through D's token and are gone.
  int txt = 0;
  for (const auto& c : cf.calls()) {
    if (c.method == "POST" && c.body.find("_acme-challenge." + domain) != std::string::npos) {
      EXPECT_EQ(c.path, "/zones/" + d_zone + "/dns_records");
      EXPECT_EQ(c.auth, d_auth);
      ++txt;
    }
  }
  EXPECT_GE(txt, 2);

  // The base domain's row (platform kind) reports the certificate served
  // for that name.
  ASSERT_TRUE(OutputEventuallyHas("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(https_) + " -servername qv.test -CAfile " + root +
                             " -verify_hostname qv.test 2>&1",
                         "Server certificate", 120s, &out))
      << out << server_->Err();
  std::string base_serial = HexSerial(Serial("qv.test"));
  ASSERT_FALSE(base_serial.empty());
  end = Clock::now() + 30s;
  while (Clock::now() < end && (RowColumn(db, "qv.test", "cert_status") != "active" ||
                                HexSerial(RowColumn(db, "qv.test", "cert_serial")) != base_serial)) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(RowColumn(db, "qv.test", "cert_status"), "active")
      << RowColumn(db, "qv.test", "cert_error");
  EXPECT_EQ(HexSerial(RowColumn(db, "qv.test", "cert_serial")), base_serial);
  EXPECT_THAT(RowColumn(db, "qv.test", "cert_issuer"), HasSubstr("Pebble"));
  EXPECT_EQ(RowColumn(db, "qv.test", "origin"), "config");
  std::string log = server_->Err();
  EXPECT_THAT(log, HasSubstr("QV_TEST_CLOUDFLARE_API_BASE is set"));
  for (const std::string& secret : {base_token, d_token}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
  }

  // A Cloudflare call that never answers (the next check's) does not hold
  // the stop.
  cf.hold("/zones/");
  ASSERT_TRUE(cf.waitHeld(30s)) << server_->Err();
  StopServer();
  cf.release();
}

// An unknown QV_TEST_TIMING name fails the start.
// The shipped deploy/server.yml with the guide's edits (the domain, the CA
// chosen, the Cloudflare token and the secrets in the environment file) and
// only what this machine needs besides (loopback addresses, a scratch data
// directory): the DNS-01 wildcard is issued, so a random tunnel host, as a
// Free account gets, has a certificate that verifies, and the banner does
// not warn about random hosts.
TEST_F(CertsBinaryTest, TheGuidesServerYmlGivesRandomTunnelHostsAValidCertificate) {
  StartPebble();
  qv::domainops::testing::FakeCloudflare cf;
  const std::string token = "cf-guide-token-0123456789abcdef";
  cf.addToken(token);
  cf.addZone(token, "qv.test");
  cf.mirrorTXT(cmgmt_);
  ::setenv("QV_TEST_CLOUDFLARE_API_BASE", cf.base().c_str(), 1);
  ::setenv("QV_TEST_TIMING", "acme.propagation_interval=200ms,acme.poll_initial=200ms", 1);
  // What the guide's environment file holds.
  ::setenv("QUORVANE_CLOUDFLARE_API_TOKEN", token.c_str(), 1);
  ::setenv("QUORVANE_SECRETS_KEY", std::string(64, 'c').c_str(), 1);
  ::setenv("QUORVANE_ADMIN_PASSWORD", "guide-admin-password-0123", 1);

  std::ifstream in(std::string(QV_SOURCE_DIR) + "/deploy/server.yml");
  ASSERT_TRUE(in.good());
  std::string yml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto edit = [&](const std::string& from, const std::string& to) {
    auto at = yml.find(from);
    ASSERT_NE(at, std::string::npos) << "deploy/server.yml no longer has " << from;
    yml.replace(at, from.size(), to);
  };
  edit("base_domain: tunnels.example.com", "base_domain: qv.test");
  edit("  # ca: staging", "  ca: https://127.0.0.1:" + std::to_string(acme_) + "/dir");
  edit("  http: \":80\"", "  http: 127.0.0.1:" + std::to_string(http_));
  edit("  https: \":443\"", "  https: 127.0.0.1:" + std::to_string(https_));
  edit("  bind_addr: 0.0.0.0", "  bind_addr: 127.0.0.1");
  edit("data_dir: /var/lib/quorvane", "data_dir: " + (dir_ / "data").string());
  edit("downloads_dir: /var/lib/quorvane/dist", "downloads_dir: " + (dir_ / "dist").string());
  std::ofstream(dir_ / "server.yml") << yml;
  RunServer();

  const std::string random_host = "carefree-kettle-4da2.qv.test";
  std::string out;
  // A certificate served (before the wildcard is issued the handshake has
  // none) and verified for the name.
  bool verified = false;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !verified && std::chrono::steady_clock::now() < end;) {
    out = Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                " -servername " + random_host + " -CAfile " + (dir_ / "root.pem").string() +
                " -verify_hostname " + random_host + " 2>&1");
    verified = out.find("Server certificate") != std::string::npos &&
               out.find("Verify return code: 0 (ok)") != std::string::npos;
    if (!verified) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(verified) << out << server_->Err();
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("get no valid certificate")));
  StopServer();
  for (const char* k : {"QUORVANE_CLOUDFLARE_API_TOKEN", "QUORVANE_SECRETS_KEY",
                        "QUORVANE_ADMIN_PASSWORD"}) {
    ::unsetenv(k);
  }
}

TEST_F(CertsBinaryTest, AnUnknownTestTimingFailsTheStart) {
  ::setenv("QV_TEST_TIMING", "certs.no_such_field=1s", 1);
  WriteConfig("");
  auto server = std::make_unique<Child>(
      std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (dir_ / "server.yml").string()},
      dir_);
  EXPECT_EQ(server->Wait(60s), 1);
  EXPECT_THAT(server->Err(), HasSubstr("QV_TEST_TIMING: unknown name \"certs.no_such_field\""));
}

}  // namespace
