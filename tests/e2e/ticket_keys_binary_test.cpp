// The ticket-key files through the real binary: starts stamp the key they
// sign with, two rotations before a restart keep that key as the previous
// one, its 25 hours count from the restart, and a rotation that drops a
// still-valid previous key goes ahead with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class TicketKeysBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tk-");
    config_ = (dir_ / "server.yml").string();
    // No secrets key: the key files stay plain PEM the test can read.
    std::ofstream(config_) << "base_domain: localhost\n"
                              "listen:\n  http: 127.0.0.1:0\n"
                              "tcp:\n  bind_addr: 127.0.0.1\n"
                              "data_dir: "
                           << (dir_ / "data").string() << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Child> Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{QV_SERVER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  // Starts the server, waits for its banner and stops it; the Unix second
  // just before the start.
  int64_t StartAndStop() {
    int64_t before = Unix();
    auto server = Run({"run", "--config", config_});
    EXPECT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
        << server->Out() << server->Err();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
    return before;
  }
  // Runs rotate-ticket-key; the new key ID.
  std::string Rotate(std::string* err = nullptr) {
    auto r = Run({"rotate-ticket-key", "--config", config_});
    EXPECT_EQ(r->Wait(std::chrono::seconds(60)), 0) << r->Err();
    if (err) *err = r->Err();
    std::smatch m;
    std::string out = r->Out();
    EXPECT_TRUE(std::regex_search(out, m, std::regex("^New ticket key ([0-9a-f]{16}) created\\. ")))
        << out;
    return m.size() > 1 ? m[1].str() : "";
  }
  fs::path Key(const char* name) const { return dir_ / "data" / "cluster" / name; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int64_t Header(const fs::path& p, const std::string& name) {
    std::smatch m;
    std::string text = Read(p);
    if (!std::regex_search(text, m, std::regex(name + ": ([0-9]+)\n"))) return -1;
    return std::stoll(m[1]);
  }
  // The key ID of a key file, by openssl: the first 16 hexadecimal digits of
  // the SHA-256 of the raw public key (the PEM headers stripped first).
  static std::string KID(const fs::path& p) {
    std::string out = Shell("grep -v ': ' '" + p.string() +
                            "' | grep -v '^$' | openssl pkey -pubout -outform DER | tail -c 32 | "
                            "sha256sum | cut -c1-16");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  static int64_t Unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::string RFC3339(int64_t unix) {
    std::time_t t = unix;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
  fs::path dir_;
  std::string config_;
};

TEST_F(TicketKeysBinaryTest, TwoRotationsThenAStartKeepTheSigningKeyAsThePreviousKey) {
  // The first start creates the ticket key and puts it in use at once.
  int64_t first_start = StartAndStop();
  const fs::path cur = Key("ticket_ed25519.key"), prev = Key("ticket_ed25519.prev.key");
  std::string k0 = KID(cur);
  ASSERT_EQ(k0.size(), 16u);
  EXPECT_GE(Header(cur, "In-Use-Since"), first_start);
  EXPECT_FALSE(fs::exists(prev));

  // Two rotations before the next start.
  std::string err;
  int64_t rotated = Unix();
  std::string k1 = Rotate(&err);
  EXPECT_THAT(err, Not(HasSubstr("previous ticket key")));
  EXPECT_EQ(KID(prev), k0);
  EXPECT_GE(Header(prev, "Rotated-At"), rotated);
  EXPECT_GE(Header(cur, "Created-At"), rotated);
  EXPECT_EQ(Header(cur, "In-Use-Since"), -1);
  std::string k2 = Rotate(&err);
  EXPECT_THAT(err, Not(HasSubstr("previous ticket key"))) << "the replaced key never signed";
  EXPECT_NE(k1, k2);
  EXPECT_EQ(KID(cur), k2);
  EXPECT_EQ(KID(prev), k0) << "the key the running server signed with stays the previous key";

  // The start stamps the new key; the previous key's 25 hours still count
  // from the rotation that moved it out, not from this start.
  int64_t rotated_at = Header(prev, "Rotated-At");
  int64_t second_start = StartAndStop();
  EXPECT_EQ(KID(cur), k2);
  EXPECT_EQ(KID(prev), k0);
  EXPECT_GE(Header(cur, "In-Use-Since"), second_start);
  EXPECT_GE(Header(cur, "Created-At"), rotated) << "headers are kept on rewrite";
  EXPECT_EQ(Header(prev, "Rotated-At"), rotated_at);

  // A rotation now drops k0, which still verifies: it goes ahead and warns.
  std::string k3 = Rotate(&err);
  EXPECT_EQ(KID(cur), k3);
  EXPECT_EQ(KID(prev), k2);
  EXPECT_THAT(err, HasSubstr("\nwarning: the previous ticket key " + k0 + " was valid until " +
                             RFC3339(rotated_at + 25 * 3600) +
                             "; credentials it signed are no longer accepted\n"));
}

}  // namespace
