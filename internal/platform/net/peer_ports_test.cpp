// The start of an outside peer on ports picked in advance: a peer whose port
// another process took first starts again on a fresh one, a probe cannot
// mistake the stranger for the peer, and a peer that fails for another
// reason is reported, not retried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "internal/platform/net/free_port_test.h"

extern char** environ;

namespace qv::platform::net::testing {
namespace {

// python3 running `code` with the port as its argument, output to `log`.
pid_t SpawnPython(const std::string& code, int port, const std::string& log) {
  std::vector<std::string> args = {"/usr/bin/python3", "-c", code, std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class PeerPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-peer-ports-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    log_ = std::string(tmpl) + "/peer.log";
  }
  void TearDown() override {
    stop();
    std::remove(log_.c_str());
    ::rmdir(log_.substr(0, log_.rfind('/')).c_str());
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string start(const std::string& code, const std::vector<int>& picks) {
    return StartOnFreshPorts(
        [&] {
          port_ =
              attempts_ < static_cast<int>(picks.size()) ? picks[attempts_] : FreeLoopbackPort();
          ++attempts_;
          pid_ = SpawnPython(code, port_, log_);
          return PeerLaunch{pid_, {{port_, SOCK_STREAM}}};
        },
        [&] { return ReadAll(log_); }, [&] { stop(); }, std::chrono::seconds(60));
  }

  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0, attempts_ = 0;
};

constexpr const char* kListen =
    "import socket, sys, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen(4)\n"
    "time.sleep(120)\n";

TEST_F(PeerPortsTest, APortTakenBeforeThePeerBoundItIsPickedAgain) {
  // The stranger: this process listens on the port the first pick gives.
  int taken = 0;
  int stranger = BindLoopback(SOCK_STREAM, 4, &taken);
  ASSERT_GE(stranger, 0);
  ::fcntl(stranger, F_SETFD, FD_CLOEXEC);  // another process's, not the peer's too
  EXPECT_EQ(start(kListen, {taken}), "");
  EXPECT_EQ(attempts_, 2);
  EXPECT_NE(port_, taken);
  EXPECT_TRUE(HoldsPort(pid_, port_));
  // The stranger answers on its port, but the peer does not hold it.
  EXPECT_FALSE(HoldsPort(pid_, taken));
  EXPECT_TRUE(HoldsPort(::getpid(), taken));
  ::close(stranger);
}

TEST_F(PeerPortsTest, HoldingTellsStreamsFromDatagrams) {
  int udp = 0;
  int fd = BindLoopback(SOCK_DGRAM, 0, &udp);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HoldsPort(::getpid(), udp, SOCK_DGRAM));
  EXPECT_FALSE(HoldsPort(::getpid(), udp, SOCK_STREAM));
  ::close(fd);
  EXPECT_FALSE(HoldsPort(::getpid(), udp, SOCK_DGRAM));
}

TEST_F(PeerPortsTest, APeerThatFailsForAnotherReasonIsReportedOnce) {
  std::string why = start("import sys\nsys.exit('no configuration here')\n", {});
  EXPECT_NE(why.find("the peer exited: "), std::string::npos) << why;
  EXPECT_NE(why.find("no configuration here"), std::string::npos) << why;
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(pid_, -1);  // stopped and reaped
}

}  // namespace
}  // namespace qv::platform::net::testing
