// The control server's start and stop through the real binary: a
// configuration with a second YAML document, a busy listen port and an
// empty database beside an existing server's state are refused, a full disk is named at the start and
// answered 503 with Retry-After while it lasts, and the process ends
// promptly once it has said it stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kStartTestAPIKey = "integration-key-abcdefghijklmnopqrstuvwxyz012345";

class ServerStartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("start-");
    data_ = dir_ / "data";
  }
  void TearDown() override {
    server_.reset();
    if (mounted_) Shell("umount " + data_.string());
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }
  void WriteConfig(const std::string& extra = "") {
    port_ = FreePort();
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:" << port_ << "\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << data_.string() << "\n"
           "cluster:\n  secrets_key: " << std::string(64, 'a') << "\n"
           "integration:\n  api_key: " << kStartTestAPIKey << "\n" << extra;
  }
  std::unique_ptr<Child> Run() {
    return std::make_unique<Child>(
        std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (dir_ / "server.yml").string()},
        dir_);
  }
  // PUT of an Integration API account (a database write): the status and
  // the Retry-After header, "-" when absent.
  std::pair<std::string, std::string> PutAccount(const std::string& id) {
    std::string p = std::to_string(port_);
    std::string out = Shell(
        "curl -s -D - -o /dev/null --max-time 20 --resolve dashboard.localhost:" + p +
        ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " + kStartTestAPIKey +
        "' -X PUT --data-binary '{\"email\":\"" + id + "@example.com\"}' "
        "http://dashboard.localhost:" + p + "/api/integration/v1/accounts/" + id);
    std::smatch m;
    std::string status = std::regex_search(out, m, std::regex("HTTP/1.1 ([0-9]+)")) ? m[1].str() : out;
    std::string retry = std::regex_search(out, m, std::regex("\r\nRetry-After: ([^\r]*)\r\n"))
                            ? m[1].str()
                            : "-";
    return {status, retry};
  }
  fs::path dir_, data_;
  int port_ = 0;
  bool mounted_ = false;
  std::unique_ptr<Child> server_;
};

// A listen address that another process holds ends the start with the
// listener, the address and the cause named, before the database is made.
TEST_F(ServerStartE2E, ABusyPortIsNamedAndTheStartRefused) {
  WriteConfig();
  int busy = HoldLoopbackPort(port_);
  ASSERT_GE(busy, 0) << port_;
  auto server = Run();
  EXPECT_EQ(server->Wait(60s), 1) << server->Err();
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_THAT(server->Err(), HasSubstr("app: listen http " + addr + ": http: listen " + addr +
                                       ": Address already in use"))
      << server->Err();
  ::close(busy);
}

TEST_F(ServerStartE2E, ASecondYAMLDocumentIsRefusedWithItsLine) {
  WriteConfig("---\nsignup_enabled: false\n");
  auto server = Run();
  EXPECT_EQ(server->Wait(60s), 1);
  EXPECT_THAT(server->Err(), HasSubstr("line 12: a second YAML document starts here"))
      << server->Err();
  EXPECT_FALSE(fs::exists(data_ / "quorvane.db"));
}

// A zero-length database where a server has run (its keys and certificates
// beside it) is refused and left as it is; in a new directory the same file
// is simply the new database.
TEST_F(ServerStartE2E, AnEmptyDatabaseBesideAServersStateIsRefused) {
  WriteConfig();
  StartServer(dir_, &server_);
  StopServer(*server_);
  fs::resize_file(data_ / "quorvane.db", 0);
  fs::remove(data_ / "quorvane.db-wal");
  auto refused = Run();
  EXPECT_EQ(refused->Wait(60s), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("is empty (0 bytes) while the data directory " +
                                        data_.string() + " holds the state of an existing server"))
      << refused->Err();
  EXPECT_EQ(fs::file_size(data_ / "quorvane.db"), 0u);

  fs::remove_all(data_);
  fs::create_directories(data_);
  std::ofstream(data_ / "quorvane.db").close();
  StartServer(dir_, &server_);
  EXPECT_EQ(PutAccount("fresh").first, "201") << server_->Err();
  StopServer(*server_);
}

// The data directory on a small tmpfs (root only): a start on the full
// disk names the reason; a running server answers writes 503 with
// Retry-After while the disk is full, and takes them again once it is not.
TEST_F(ServerStartE2E, AFullDiskIsNamedAndAnswered503WithRetryAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::create_directories(data_);
  ASSERT_EQ(Shell("mount -t tmpfs -o size=4m tmpfs " + data_.string() + " 2>&1 && echo ok"), "ok\n");
  mounted_ = true;
  WriteConfig();
  const std::string fill = "dd if=/dev/zero of=" + (data_ / "filler").string() + " bs=64k 2>/dev/null";
  Shell(fill);
  auto refused = Run();
  EXPECT_EQ(refused->Wait(60s), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("No space left on device")) << refused->Err();
  fs::remove_all(data_ / "filler");
  for (const auto& e : fs::directory_iterator(data_)) fs::remove_all(e.path());

  StartServer(dir_, &server_);
  EXPECT_EQ(PutAccount("before").first, "201") << server_->Err();
  Shell(fill);
  std::pair<std::string, std::string> full;
  // The write-ahead log may hold a few more rows before a write meets the
  // full disk.
  for (int i = 0; i < 200; ++i) {
    full = PutAccount("full" + std::to_string(i));
    if (full.first != "201") break;
  }
  EXPECT_EQ(full.first, "503") << server_->Err();
  EXPECT_EQ(full.second, "60");
  fs::remove(data_ / "filler");
  EXPECT_EQ(PutAccount("after").first, "201") << server_->Err();
  StopServer(*server_);
}

// After "quorvane-server stopped" the process is gone at once: no loop is
// left with work that would hold the runtime for its whole grace period (a
// second), with the sanitizers' exit checks well inside the bound.
TEST_F(ServerStartE2E, TheProcessEndsPromptlyAfterItSaysStopped) {
  WriteConfig();
  StartServer(dir_, &server_);
  EXPECT_EQ(PutAccount("someone").first, "201");
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitErr("msg=\"quorvane-server stopped\"", 30s)) << server_->Err();
  auto said = Clock::now();
  EXPECT_EQ(server_->Wait(30s), 0);
  auto lingered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - said);
  EXPECT_LT(lingered, 1s) << server_->Err();
  std::cout << "the process ended " << lingered.count() << " ms after \"quorvane-server stopped\"\n";
}

}  // namespace
