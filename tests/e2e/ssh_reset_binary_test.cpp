// Install jobs of the real control server (`run`, four install workers)
// against targets that drop the SSH handshake: a reset at accept, the end of
// the stream inside the version line, a reset in the key exchange. The SSH
// client must close each socket once: a second close of a number that
// libssh already gave back closes whatever the server opened under it in
// between, a visitor's connection or another job's socket. Visitors ask
// for /healthz over fresh connections all the while; every answer must
// arrive whole, every job must fail with the handshake's own message, and
// the server holds no more descriptors after the jobs than before them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/server/provision/reset_listener_test.h"
#include "tests/e2e/binary_test_util.h"

namespace ssh_reset {

using namespace qv::cmd::testing;
using qv::provision::testing::handshakeEnd;
using qv::provision::testing::resetListener;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kKey = "integration-key-ssh-reset-abcdefghijklmnopqrs";
constexpr const char* kHandshake = "The server closed the connection during the SSH handshake.";

// Visitors: threads that each open a connection, ask for /healthz and read
// the answer to its end, again and again.
class visitors {
 public:
  visitors(int port, int threads) : port_(port) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
  }
  ~visitors() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int failed() const { return failed_; }
  int64_t answered() const { return answered_; }
  std::string first() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  void run() {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: dashboard.localhost:" +
                            std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok")) {
        answered_++;
      } else {
        failed_++;
        std::lock_guard lk(mu_);
        if (first_.empty()) first_ = got.empty() ? "no answer" : got;
      }
    }
  }
  int port_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> answered_{0};
  std::mutex mu_;
  std::string first_;
};

class SSHResetHandshakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("sshreset-");
    port_ = FreePort();
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "listen:\n  http: 127.0.0.1:"
        << port_
        << "\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: "
        << (dir_ / "data").string()
        << "\n"
           "cluster:\n  allow_private_targets: true\n  max_install_jobs: 4\n"
           "  max_server_creates_per_hour: 1000\n"
           "integration:\n  api_key: "
        << kKey << "\n  allowed_ips: [\"127.0.0.1/32\"]\n";
    StartServer(dir_, &server_);
  }
  void TearDown() override {
    if (server_) StopServer(*server_);
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  std::string API(const std::string& method, const std::string& path, const std::string& body) {
    fs::path f = dir_ / "body.json";
    std::ofstream(f) << body;
    return Shell("curl -s --max-time 30 -H 'Authorization: Bearer " + std::string(kKey) +
                 "' -H 'Content-Type: application/json' -X " + method + " --data-binary @" +
                 f.string() + " 'http://dashboard.localhost:" + std::to_string(port_) +
                 "/api/integration/v1" + path + "'");
  }
  std::string SQL(const std::string& sql) { return SQLite(dir_, sql); }
  // The SSH settings of a job: a password with a fingerprint, as the
  // default host-key policy asks.
  static std::string Credentials(int ssh_port) {
    return "\"ssh_port\":" + std::to_string(ssh_port) +
           ",\"ssh_user\":\"root\",\"ssh_password\":\"s3cret-password\","
           "\"ssh_host_key_fingerprint\":\"SHA256:" +
           std::string(43, 'x') + "\"";
  }
  bool Idle() {
    return Eventually(
        [&] { return SQL("SELECT count(*) FROM server_jobs WHERE status IN ('queued', 'running')") == "0"; },
        60s);
  }
  // One job on each server against the listener, all at once; then the
  // wait until they ended.
  void Round(const std::vector<std::string>& servers, int ssh_port) {
    for (const auto& id : servers) {
      std::string r = API("POST", "/servers/" + id + "/reinstall", "{" + Credentials(ssh_port) + "}");
      EXPECT_THAT(r, HasSubstr("\"job\":")) << r;
    }
    EXPECT_TRUE(Idle());
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(SSHResetHandshakeE2E, JobsFailWithTheirMessageAndCloseNothingElse) {
  resetListener first(handshakeEnd::reset, true);
  ASSERT_TRUE(first.ok());
  std::vector<std::string> servers;
  for (int i = 0; i < 4; i++) {
    std::string made = API("POST", "/servers",
                           "{\"name\":\"edge-" + std::to_string(i) + "\",\"region\":\"eu\",\"host\":\"127.0.0." +
                               std::to_string(i + 2) + "\"," + Credentials(first.port()) +
                               ",\"tcp_port_range\":\"20000-20009\"}");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made, m, std::regex("\"server\":\\{\"id\":\"(srv_[a-z2-7]{20})\"")))
        << made;
    servers.push_back(m[1]);
  }
  ASSERT_TRUE(Idle());
  int jobs = 4;
  for (handshakeEnd how :
       {handshakeEnd::reset, handshakeEnd::eofMidBanner, handshakeEnd::resetAfterKex}) {
    SCOPED_TRACE(qv::provision::testing::handshakeEndName(how));
    resetListener l(how, true);
    ASSERT_TRUE(l.ok());
    // A first round opens whatever the server keeps open for its jobs.
    Round(servers, l.port());
    const int before = qv::provision::testing::openDescriptors(server_->Pid(), true);
    visitors v(port_, 4);
    constexpr int kRounds = 20;
    for (int r = 0; r < kRounds; r++) Round(servers, l.port());
    v.stop();
    jobs += static_cast<int>(servers.size()) * (kRounds + 1);
    EXPECT_EQ(v.failed(), 0) << v.first() << " (" << v.answered() << " answered)";
    EXPECT_GT(v.answered(), 0);
    int after = -1;
    EXPECT_TRUE(Eventually(
        [&] {
          after = qv::provision::testing::openDescriptors(server_->Pid(), true);
          return after == before;
        },
        20s))
        << after << " sockets after the jobs, " << before << " before";
  }
  // Every job failed with the handshake's message, and nothing else.
  EXPECT_EQ(SQL("SELECT status || '|' || error || '|' || count(*) FROM server_jobs "
                "GROUP BY status, error"),
            std::string("failed|") + kHandshake + "|" + std::to_string(jobs));
}

}  // namespace ssh_reset
