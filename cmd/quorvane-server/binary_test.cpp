// The real binary: `run` from a YAML file on a free port, the data-directory
// lock against a second run, set-plan against a running server, and the
// orderly stop on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A child process with its standard output and error captured.
class Child {
 public:
  // Starts args[0] in cwd with one pipe for each output stream. execv does not search PATH, so
  // args[0] must be a path to the program. Two reader threads drain the pipes all the time, since
  // a child that fills an unread pipe would block in its write.
  Child(const std::vector<std::string>& args, const fs::path& cwd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      // The forked copy leaves through _exit, which skips the parent's exit handlers and does not
      // flush its copied stdio buffers. A failed chdir or execv thus shows up as exit status 127.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent must drop its write ends. While one is open, read never reports end of file, Pump
    // does not return and the join in the destructor hangs.
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Pump(fd, err_); });
  }
  ~Child() {
    // exited_ is set only once waitpid has collected the child, so a process that is already gone
    // is not signalled. Killing a live one closes its pipe ends, which lets the readers finish
    // before the join.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    for (auto& t : readers_) t.join();
  }
  // Returns a copy under the lock, because the reader thread may be appending to the string at the
  // same moment.
  std::string Out() {
    std::lock_guard<std::mutex> g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }
  // Waits until `pred` holds for standard output, or the child exits.
  bool WaitOut(const std::string& needle, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Out().find(needle) != std::string::npos) return true;
      // waitpid yields the status of a child only once. This call and the one in Wait therefore
      // share status_ and exited_, and whichever collects it first saves it for the other.
      if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      // The child may have written the text after the search above and then exited, so the output
      // is searched once more.
      if (exited_) return Out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when the child is still running after `limit`.
  int Wait(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    // If WaitOut has already collected the child, the loop is skipped and the saved status is
    // used.
    while (!exited_) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A normal exit gives the program's own code. Death by a signal gives 128 plus its number, as
    // shells do, so SIGKILL (9) gives 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  // Runs on a reader thread until end of file or a read error, then closes its descriptor. The
  // lock covers only the append, so Out and Err do not wait while read blocks.
  void Pump(int fd, std::string& into) {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      std::lock_guard<std::mutex> g(mu_);
      into.append(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
  }
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

std::string Curl(const std::string& url) {
  // The body is discarded and only the status code is printed, so the result is a string such as
  // "404", or "000" when no HTTP response came.
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 '" + url + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 64> buf;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a directory named after itself, emptied first, so an earlier run's database
    // or lock file cannot affect it.
    dir_ = fs::path(::testing::TempDir()) /
           ("bin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = (dir_ / "server.yml").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child reads it. HTTP port 0 lets the system choose a free port, which the tests learn from
    // the banner.
    std::ofstream(config_)
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:0\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "smtp:\n  host: 127.0.0.1\n  port: 2525\n  from: ops@example.com\n"
           "  password: smtp-secret-value-1234\n"
           "cluster:\n  secrets_key: " << std::string(64, 'a') << "\n"
           "integration:\n  api_key: integration-key-abcdefghijklmnopqrstuvwxyz012345\n";
  }
  std::unique_ptr<Child> Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{QV_SERVER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  static std::string ListeningAddr(const std::string& banner) {
    std::smatch m;
    if (!std::regex_search(banner, m, std::regex("  Listening +http (127\\.0\\.0\\.1:[0-9]+)\n"))) return "";
    return m[1];
  }
  fs::path dir_;
  std::string config_;
};

TEST_F(BinaryTest, RunsRefusesASecondRunAndStopsOnSIGTERM) {
  auto server = Run({"run", "--config", config_});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::string banner = server->Out();
  std::string addr = ListeningAddr(banner);
  ASSERT_FALSE(addr.empty()) << banner;
  EXPECT_THAT(banner, HasSubstr("\nQuorvane Tunnels server 0.2.1\n\n  Dashboard  "));
  EXPECT_THAT(banner, HasSubstr("  Secrets key      cluster.secrets_key (key id k1)\n"));
  // The first 3 line breaks are the empty line, the title line and the empty line after it, as
  // matched above. An added or removed banner line changes the total of 20.
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3 + 15 + 2) << banner;
  EXPECT_EQ(Curl("http://" + addr + "/"), "404");

  // A second run on the directory fails at the lock.
  auto second = Run({"run", "--config", config_});
  EXPECT_EQ(second->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second->Err(), HasSubstr("quorvane-server: Another quorvane-server is using " +
                                       (dir_ / "data").string() + ".\n"));

  // set-plan refuses while the server runs, and writes with --force.
  auto refused = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro"});
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("a quorvane-server is running on this data directory"));
  auto forced = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro", "--force"});
  // The forced run also ends with 1, so only its message tells it from the refused one: it got as
  // far as looking up the account.
  EXPECT_EQ(forced->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(forced->Err(), HasSubstr("no account with email x@example.com"))
      << "--force goes past the running-server check to the database";

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  // The log gives the shutdown a timeout of 15s, so ending sooner shows that the server finished
  // by itself and did not use up the limit.
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
  std::string log = server->Err();
  EXPECT_THAT(log, HasSubstr("msg=\"shutting down\" timeout=15s"));
  EXPECT_THAT(log, HasSubstr("msg=\"quorvane-server stopped\""));
  EXPECT_THAT(log, HasSubstr("msg=\"configuration loaded\""));
  // These are the three secrets that SetUp writes into the configuration, searched for in a log
  // taken at debug level. Changing one there means changing it here, or the check passes without
  // testing anything.
  for (std::string secret : {std::string("smtp-secret-value-1234"), std::string(64, 'a'),
                             std::string("integration-key-abcdefghijklmnopqrstuvwxyz012345")}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
  }

  // The directory is free again.
  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  // The restarted server is stopped with SIGINT, which must end it with status 0 just as SIGTERM
  // did.
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0);
}

TEST_F(BinaryTest, NodeModeNeverBuildsTheControlServer) {
  // Opening the stream truncates the file, so this text replaces the configuration from SetUp
  // completely.
  std::ofstream(config_) << "mode: ' NODE '\n"
                            "data_dir: " << (dir_ / "data").string() << "\n"
                            "node:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n"
                            "  control_url: https://control.example.com\n"
                            "  control_key: ed25519:" << std::string(43, 'A') << "\n";
  auto node = Run({"run", "--config", config_});
  EXPECT_EQ(node->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(node->Err(), HasSubstr("quorvane-server: "));
  // Exit status 1 alone would not show how far the start went. The absent database file and the
  // empty standard output show that no store was created and no banner printed.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvane.db"));
  EXPECT_EQ(node->Out(), "");
}

}  // namespace
