// The real binary taking a burst of TLS connections that wait in the
// kernel's accept queue: the listener takes the whole queue in one go, not a
// slice of it per turn of a loop that runs the handshakes of the slice
// before it looks again (under a burst larger than the queue, every
// connection past a full queue waits a second or more for its client's
// retransmission).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/http/test_util_test.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using namespace std::chrono_literals;
using qv::platform::http::testing::Dial;
using qv::platform::http::testing::SendAll;

// The connections waiting in the accept queue of the listener on
// 127.0.0.1:port (for a listening socket the kernel's table gives the
// queue's length as its receive queue); -1 when there is no such listener.
int AcceptQueue(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (local != want || state != "0A") continue;
    return static_cast<int>(std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16));
  }
  return -1;
}

// A TLS client's first flight (its ClientHello), as any client would send
// it: each connection of the burst sends a copy, and the server answers
// each with a handshake of its own.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
  if (!hello.empty()) BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(AcceptBurstE2E, OneTurnOfTheListenerTakesAQueueOfTLSConnectionsBeforeTheirHandshakes) {
  constexpr int kBurst = 600;
  fs::path dir = FreshTestDir("accept-");
  fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1");
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  std::ofstream(dir / "server.yml")
      << "base_domain: localhost\nlisten:\n  http: 127.0.0.1:0\n  https: 127.0.0.1:0\n"
         "redirect_https: false\ntls:\n  mode: manual\n  cert_file: "
      << cert.string() << "\n  key_file: " << key.string()
      << "\ndata_dir: " << (dir / "data").string() << "\n";
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  // One loop: it runs every handshake, so a listener that took a slice per
  // turn would look at its queue again only after the slice's handshakes.
  ::setenv("QV_RUNTIME_LOOPS", "1", 1);
  Child server({QV_SERVER_BIN, "run", "--config", (dir / "server.yml").string()}, dir);
  ::unsetenv("QV_RUNTIME_LOOPS");
  ASSERT_TRUE(server.WaitOut("Press Ctrl+C to stop.\n", 90s)) << server.Err();
  std::smatch m;
  std::string banner = server.Out();
  ASSERT_TRUE(std::regex_search(
      banner, m,
      std::regex("Listening +http 127\\.0\\.0\\.1:[0-9]+, https 127\\.0\\.0\\.1:([0-9]+)")))
      << banner;
  const int port = std::atoi(m[1].str().c_str());
  ASSERT_EQ(AcceptQueue(port), 0);

  // The burst waits in the queue while the server is stopped, each
  // connection with its ClientHello sent.
  server.Signal(SIGSTOP);
  std::vector<pollfd> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(SendAll(fd, hello));
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  ASSERT_TRUE(Eventually([&] { return AcceptQueue(port) == kBurst; }, 10s)) << AcceptQueue(port);
  server.Signal(SIGCONT);

  // When the queue is first seen empty, most handshakes have not been
  // answered yet: the listener took the queue before it ran them.
  int answered = -1;
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (AcceptQueue(port) == 0) {
      ::poll(fds.data(), fds.size(), 0);
      answered = 0;
      for (const auto& p : fds) answered += (p.revents & POLLIN) != 0;
      break;
    }
  }
  ASSERT_GE(answered, 0) << "the queue never emptied";
  std::printf("answered handshakes when the queue was first seen empty: %d of %d\n", answered,
              kBurst);
  EXPECT_LT(answered, kBurst / 4);
  // And every one of them is answered.
  int all = 0;
  for (const auto& p : fds) {
    pollfd one{p.fd, POLLIN, 0};
    all += ::poll(&one, 1, 30000) == 1 && (one.revents & POLLIN) != 0;
  }
  EXPECT_EQ(all, kBurst);
  for (const auto& p : fds) ::close(p.fd);
  StopServer(server);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
