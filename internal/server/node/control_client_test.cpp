#include "internal/server/node/control_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/http/test_certs_test.h"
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
  auto bad = controlTLSConfig("wss://[::1", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("node: control_url: ")) << bad.error();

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
}

// Against openssl s_server with a leaf of one CA: trusting only that CA
// works; trusting only another CA fails the handshake.
TEST(ControlTLSTest, OnlyTheFilesRootsAreTrusted) {
  fs::path dir = TestDir();
  ht::KeyCert ca = ht::MakeCert("Control CA", {}, nullptr);
  ht::KeyCert other = ht::MakeCert("Other CA", {}, nullptr);
  ht::KeyCert leaf = ht::MakeCert("localhost", {"localhost"}, &ca);
  std::ofstream(dir / "ca.pem") << ca.cert_pem;
  std::ofstream(dir / "other.pem") << other.cert_pem;
  std::ofstream(dir / "leaf.pem") << leaf.cert_pem;
  std::ofstream(dir / "leaf.key") << leaf.key_pem;
  int port = 0;
  pid_t pid = -1;
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    port = 20000 + static_cast<int>((::getpid() * 7 + attempt * 131) % 20000);
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string cert = (dir / "leaf.pem").string(), key = (dir / "leaf.key").string();
      std::string p = std::to_string(port);
      ::execlp("openssl", "openssl", "s_server", "-accept", p.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it listens.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      up = ::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                     "' 2>/dev/null").c_str()) == 0;
    }
    if (!up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ASSERT_GT(pid, 0) << "openssl s_server did not start";
  std::string url = "https://localhost:" + std::to_string(port) + "/";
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
  auto bad = call((dir / "other.pem").string());
  EXPECT_FALSE(bad.ok());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qv::node
