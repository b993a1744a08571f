#include "internal/server/cluster/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/config/config.h"
#include "internal/server/secretbox/secretbox.h"

namespace qv::cluster {
namespace {

namespace fs = std::filesystem;

class ClusterKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("keys-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = config::DefaultConfig();
    cfg_.DataDir = dir_.string();
    cfg_.ApplyDefaults();
  }
  std::string Path(const char* name) const { return (dir_ / "cluster" / name).string(); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::shared_ptr<secretbox::Box> ConfiguredBox(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return *secretbox::New("k" + std::to_string(fill), k, {});
  }

  fs::path dir_;
  config::Config cfg_;
  Time now_ = Time(std::chrono::seconds(1'800'000'000));
};

TEST_F(ClusterKeysTest, FirstLoadCreatesBothKeysPlainWithoutPreviousKey) {
  auto ks = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(ks.ok()) << ks.error();
  EXPECT_EQ(Mode((dir_ / "cluster").string()), 0700u);
  EXPECT_EQ(Mode(Path(kControlKeyFile)), 0600u);
  EXPECT_EQ(Mode(Path(kTicketKeyFile)), 0600u);
  EXPECT_FALSE(fs::exists(Path(kPrevTicketKeyFile)));
  EXPECT_EQ(Read(Path(kControlKeyFile)).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_FALSE(ks->prev.has_value());
  EXPECT_EQ(ks->controlKID, clusterproto::KeyID(ks->controlPub));
  EXPECT_NE(ks->controlKID, ks->ticketKID);

  // A second load reads the same keys.
  auto again = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->controlKID, ks->controlKID);
  EXPECT_EQ(again->ticketKID, ks->ticketKID);
}

TEST_F(ClusterKeysTest, ConfiguredSecretsKeySealsPlainFilesAndBindsThemToTheirNames) {
  ASSERT_TRUE(loadKeys(cfg_, nullptr, now_).ok());
  std::string plain_kid = loadKeys(cfg_, nullptr, now_)->controlKID;
  auto box = ConfiguredBox(7);
  auto ks = loadKeys(cfg_, box.get(), now_);
  ASSERT_TRUE(ks.ok()) << ks.error();
  EXPECT_EQ(ks->controlKID, plain_kid);
  std::string sealed = Read(Path(kControlKeyFile));
  EXPECT_EQ(sealed.substr(0, 4), "QVSB");
  EXPECT_TRUE(box->Open(sealed, std::string("quorvane-cluster-key:") + kControlKeyFile).ok());
  EXPECT_FALSE(box->Open(sealed, std::string("quorvane-cluster-key:") + kTicketKeyFile).ok());

  // Without any box a sealed file is an error, never a reason for a new key.
  auto no_box = loadKeys(cfg_, nullptr, now_);
  ASSERT_FALSE(no_box.ok());
  EXPECT_EQ(no_box.error().Message(),
            "cluster: control_ed25519.key is sealed, but no secrets key is available");
  // Another configured key cannot open it.
  auto other = loadKeys(cfg_, ConfiguredBox(8).get(), now_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message().rfind(
                "cluster: control_ed25519.key is sealed with secrets key id \"k7\", which cannot "
                "open it: ",
                0),
            0u)
      << other.error();
}

TEST_F(ClusterKeysTest, RotationKeepsThePreviousKeyFor25Hours) {
  // Without a current key a rotation writes only the new one.
  auto first = RotateTicketKey(cfg_, nullptr, now_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(fs::exists(Path(kPrevTicketKeyFile)));

  auto second = RotateTicketKey(cfg_, nullptr, now_);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(Read(Path(kPrevTicketKeyFile)).find("Rotated-At: 1800000000"), std::string::npos);

  auto ks = loadKeys(cfg_, nullptr, now_ + std::chrono::hours(24));
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks->ticketKID, *second);
  ASSERT_TRUE(ks->prev.has_value());
  EXPECT_EQ(ks->prevKID, *first);
  EXPECT_EQ(ks->prevNotAfter, now_ + std::chrono::hours(25));

  auto later = loadKeys(cfg_, nullptr, now_ + std::chrono::hours(25));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->prev.has_value());
}

TEST_F(ClusterKeysTest, RotationTimeFallsBackToTheFileTime) {
  ASSERT_TRUE(loadKeys(cfg_, nullptr, now_).ok());
  std::string p = Path(kPrevTicketKeyFile);
  std::ofstream(p) << "x";
  Time mtime = rotationTime({}, p);
  EXPECT_GT(mtime, Time{});
  EXPECT_EQ(rotationTime({{"Rotated-At", "12"}}, p), Time(std::chrono::seconds(12)));
  EXPECT_EQ(rotationTime({{"Rotated-At", "soon"}}, p), mtime);
  EXPECT_EQ(rotationTime({}, p + ".missing"), Time{});
}

TEST_F(ClusterKeysTest, BrokenKeyFilesAreNamedByTheirBaseName) {
  fs::create_directories(dir_ / "cluster");
  std::ofstream(Path(kControlKeyFile)) << "not a key\n";
  auto ks = loadKeys(cfg_, nullptr, now_);
  ASSERT_FALSE(ks.ok());
  EXPECT_EQ(ks.error().Message(), "cluster: control_ed25519.key does not hold a PKCS#8 private key");
}

}  // namespace
}  // namespace qv::cluster
