/*
 * Checks how the settings for control-server calls are derived and whether they hold on a real TLS
 * handshake. The first test feeds controlTLSConfig good and bad URLs and CA files, then passes one
 * good result to controlClientOptions and compares the limits it sets. The second takes the same
 * two steps but runs a request with the outcome, against a local openssl server whose certificate
 * comes from a CA made on the spot.
 */
#include "internal/server/node/control_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_peers_test.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
fs::path TestDir() { return testutil::TestDir("control"); }
namespace ht = platform::http::testing;

TEST(ControlTLSTest, ServerNameAndCAFileTexts) {
  fs::path dir = TestDir();
  // Scheme, port and path must all fall away: only the bare host can match a name in the server's
  // certificate.
  auto sys = controlTLSConfig("wss://control.example.net:8443/_quorvane/node", "");
  ASSERT_TRUE(sys.ok()) << sys.error();
  EXPECT_EQ(sys->serverName, "control.example.net");
  EXPECT_EQ(sys->caPEM, "");

  std::string missing = (dir / "missing.pem").string();
  EXPECT_EQ(controlTLSConfig("wss://c.example.net", missing).error().Message(),
            "node: control_ca_file: open " + missing + ": No such file or directory");
  std::ofstream(dir / "empty.pem") << "no certificate here\n";
  std::string empty = (dir / "empty.pem").string();
  EXPECT_EQ(controlTLSConfig("wss://c.example.net", empty).error().Message(),
            "node: control_ca_file " + empty + " contains no PEM certificate");
  // The bracket is never closed, so the URL itself cannot be parsed and no file is involved.
  auto bad = controlTLSConfig("wss://[::1", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("node: control_url: ")) << bad.error();

  // Without an issuer the certificate is its own root, so it can serve as a CA file.
  ht::KeyCert ca = ht::MakeCert("Test CA", {}, nullptr);
  std::ofstream(dir / "ca.pem") << ca.cert_pem;
  auto ok = controlTLSConfig("https://c.example.net", (dir / "ca.pem").string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->caPEM, ca.cert_pem);
  auto opts = controlClientOptions(*ok, "quorvane-node/test");
  EXPECT_FALSE(opts.follow_redirects);
  EXPECT_EQ(opts.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(opts.tls_timeout, std::chrono::seconds(15));
  EXPECT_EQ(opts.address_guard, nullptr);
  EXPECT_EQ(opts.tcp_keepalive, std::chrono::seconds(30));
  EXPECT_EQ(opts.response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(opts.max_idle_per_host, 2);
  EXPECT_EQ(opts.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(opts.tls_minimum, platform::http::TLSMinimum::kTLS12);
  EXPECT_TRUE(opts.http1_only);
  EXPECT_EQ(opts.timeout, platform::http::ClientOptions::kNoLimit);
  EXPECT_EQ(opts.user_agent, "quorvane-node/test");
}

// Against openssl s_server with a leaf of one CA: trusting only that CA
// works; trusting only another CA fails the handshake.
TEST(ControlTLSTest, OnlyTheFilesRootsAreTrusted) {
  fs::path dir = TestDir();
  ht::KeyCert ca = ht::MakeCert("Control CA", {}, nullptr);
  ht::KeyCert other = ht::MakeCert("Other CA", {}, nullptr);
  // The leaf names localhost, the host in the URL, so a failure below comes from the roots and not
  // from a name mismatch.
  ht::KeyCert leaf = ht::MakeCert("localhost", {"localhost"}, &ca);
  std::ofstream(dir / "ca.pem") << ca.cert_pem;
  std::ofstream(dir / "other.pem") << other.cert_pem;
  std::ofstream(dir / "leaf.pem") << leaf.cert_pem;
  std::ofstream(dir / "leaf.key") << leaf.key_pem;
  auto server = ht::StartOpenSSLServer(dir.string(), (dir / "leaf.pem").string(),
                                       (dir / "leaf.key").string());
  ASSERT_TRUE(server->ok()) << "openssl s_server did not start";
  std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
  // A new client for each call: a connection kept alive by the good call could otherwise carry the
  // second one without a handshake.
  auto call = [&](const std::string& ca_file) {
    auto tls = controlTLSConfig(url, ca_file);
    EXPECT_TRUE(tls.ok());
    platform::http::Client client(controlClientOptions(*tls, "quorvane-node/test"));
    platform::http::ClientRequest req;
    req.url = url;
    return client.DoBlocking(Context::Background(), req);
  };
  auto good = call((dir / "ca.pem").string());
  EXPECT_TRUE(good.ok()) << good.error();
  if (good.ok()) {
    EXPECT_EQ(good->status, 200);
  }
  // The server and its leaf are unchanged, so the error can only come from the different root.
  auto bad = call((dir / "other.pem").string());
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace qv::node
