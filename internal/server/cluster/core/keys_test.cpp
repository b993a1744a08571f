#include "internal/server/cluster/core/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

TEST_F(ClusterKeysTest, RotationKeepsThePreviousKeyFor25HoursFromWhenItStoppedSigning) {
  // Without a current key a rotation writes only the new one.
  auto first = RotateTicketKey(cfg_, nullptr, now_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(fs::exists(Path(kPrevTicketKeyFile)));
  EXPECT_NE(Read(Path(kTicketKeyFile)).find("Created-At: 1800000000"), std::string::npos);

  // A start puts it in use.
  auto start = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->ticketKID, *first);
  EXPECT_NE(Read(Path(kTicketKeyFile)).find("In-Use-Since: 1800000000"), std::string::npos);

  auto second = RotateTicketKey(cfg_, nullptr, now_ + std::chrono::hours(1));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(Read(Path(kPrevTicketKeyFile)).find("Rotated-At: 1800003600"), std::string::npos);

  // Restarted promptly: the 25 hours run from the rotation.
  auto ks = loadKeys(cfg_, nullptr, now_ + std::chrono::hours(1));
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks->ticketKID, *second);
  ASSERT_TRUE(ks->prev.has_value());
  EXPECT_EQ(ks->prevKID, *first);
  EXPECT_EQ(ks->prevNotAfter, now_ + std::chrono::hours(26));
  auto later = loadKeys(cfg_, nullptr, now_ + std::chrono::hours(26));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->prev.has_value());
}

TEST_F(ClusterKeysTest, ValidityCountsFromTheRotationNotFromALaterStart) {
  auto running = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(running.ok());
  auto rotated = RotateTicketKey(cfg_, nullptr, now_);
  ASSERT_TRUE(rotated.ok());
  const Time until = now_ + std::chrono::hours(25);
  // The first start after the rotation comes some hours later (or days, as
  // when the key leaked): the previous key still ends 25 hours after the
  // rotation, whichever start loads it.
  struct Case {
    std::chrono::seconds after_rotation;
    bool kept;
  } cases[] = {
      {std::chrono::hours(20), true},
      {std::chrono::hours(24) + std::chrono::minutes(59), true},
      {std::chrono::hours(25), false},
      {std::chrono::hours(30), false},
      {std::chrono::hours(72), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_rotation.count());
    auto ks = loadKeys(cfg_, nullptr, now_ + c.after_rotation);
    ASSERT_TRUE(ks.ok()) << ks.error();
    EXPECT_EQ(ks->ticketKID, *rotated);
    EXPECT_EQ(ks->prev.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(ks->prevKID, running->ticketKID);
      EXPECT_EQ(ks->prevNotAfter, until);
      auto keys = ks->ticketKeys(now_ + c.after_rotation);
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(keys[1].NotAfter, until);
    } else {
      EXPECT_EQ(ks->ticketKeys(now_ + c.after_rotation).size(), 1u);
      EXPECT_FALSE(ks->keyMap(now_ + c.after_rotation).contains(running->ticketKID));
    }
  }
}

TEST_F(ClusterKeysTest, TwoRotationsBeforeARestartKeepTheSigningKey) {
  auto running = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(running.ok());
  std::string warning;
  auto r1 = RotateTicketKey(cfg_, nullptr, now_ + std::chrono::minutes(1), &warning);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(warning, "");
  auto r2 = RotateTicketKey(cfg_, nullptr, now_ + std::chrono::minutes(2), &warning);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(warning, "");  // the key it replaced never signed
  auto ks = loadKeys(cfg_, nullptr, now_ + std::chrono::minutes(3));
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks->ticketKID, *r2);
  ASSERT_TRUE(ks->prev.has_value());
  EXPECT_EQ(ks->prevKID, running->ticketKID);
  // Counted from the rotation that moved it out, not from this start.
  EXPECT_EQ(ks->prevNotAfter, now_ + std::chrono::minutes(1) + std::chrono::hours(25));
  EXPECT_EQ(Read(Path(kPrevTicketKeyFile)).find("In-Use-Since"), std::string::npos);
}

TEST_F(ClusterKeysTest, RotationDroppingAValidPreviousKeyGoesAheadWithAWarning) {
  auto k0 = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(k0.ok());
  ASSERT_TRUE(RotateTicketKey(cfg_, nullptr, now_).ok());
  ASSERT_TRUE(loadKeys(cfg_, nullptr, now_ + std::chrono::hours(1)).ok());  // the new key signs
  std::string warning;
  auto r = RotateTicketKey(cfg_, nullptr, now_ + std::chrono::hours(2), &warning);
  ASSERT_TRUE(r.ok()) << r.error();
  // k0's 25 hours ran from the first rotation, not from the restart after it.
  EXPECT_EQ(warning, "warning: the previous ticket key " + k0->ticketKID +
                         " was valid until 2027-01-16T09:00:00Z; credentials it signed are no "
                         "longer accepted");
  // Once it expired, no warning.
  ASSERT_TRUE(loadKeys(cfg_, nullptr, now_ + std::chrono::hours(3)).ok());
  warning.clear();
  ASSERT_TRUE(RotateTicketKey(cfg_, nullptr, now_ + std::chrono::hours(40), &warning).ok());
  EXPECT_EQ(warning, "");
}

TEST_F(ClusterKeysTest, AWriteFailureAtEachStepLeavesAUsablePair) {
  struct Step {
    const char* fail;  // base name whose write fails
  } steps[] = {{kPrevTicketKeyFile}, {kTicketKeyFile}};
  for (const auto& step : steps) {
    fs::remove_all(dir_ / "cluster");
    auto k0 = loadKeys(cfg_, nullptr, now_);
    ASSERT_TRUE(k0.ok());
    ASSERT_TRUE(RotateTicketKey(cfg_, nullptr, now_).ok());
    auto k1 = loadKeys(cfg_, nullptr, now_ + std::chrono::minutes(1));
    ASSERT_TRUE(k1.ok());
    writeFaultForTest = [&](std::string_view base) {
      return base == step.fail ? Error::New("no space left on device") : Error{};
    };
    auto r = RotateTicketKey(cfg_, nullptr, now_ + std::chrono::minutes(2));
    writeFaultForTest = nullptr;
    ASSERT_FALSE(r.ok()) << step.fail;
    EXPECT_EQ(r.error().Message(),
              std::string("cluster: write ") + step.fail + ": no space left on device");
    // The running key still verifies after a restart, and it still signs.
    auto after = loadKeys(cfg_, nullptr, now_ + std::chrono::minutes(3));
    ASSERT_TRUE(after.ok()) << step.fail << ": " << after.error();
    EXPECT_EQ(after->ticketKID, k1->ticketKID) << step.fail;
    auto map = after->keyMap(now_ + std::chrono::minutes(3));
    EXPECT_TRUE(map.contains(k1->ticketKID)) << step.fail;
    if (std::string(step.fail) == kPrevTicketKeyFile) {
      EXPECT_TRUE(map.contains(k0->ticketKID));  // the old pair is untouched
    }
  }
  // A failed stamp at start fails the start and leaves the file as it was.
  fs::remove_all(dir_ / "cluster");
  ASSERT_TRUE(RotateTicketKey(cfg_, nullptr, now_).ok());
  std::string before = Read(Path(kTicketKeyFile));
  writeFaultForTest = [](std::string_view base) {
    return base == kTicketKeyFile ? Error::New("disk gone") : Error{};
  };
  auto failed = loadKeys(cfg_, nullptr, now_);
  writeFaultForTest = nullptr;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Read(Path(kTicketKeyFile)), before);
  EXPECT_TRUE(loadKeys(cfg_, nullptr, now_).ok());
}

TEST_F(ClusterKeysTest, TicketKeysListsThePreviousKeyOnlyWhileValidAndDistinct) {
  auto k0 = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(k0.ok());
  auto one = k0->ticketKeys(now_);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].KID, k0->ticketKID);
  EXPECT_TRUE(one[0].NotAfter.IsZero());
  EXPECT_EQ(one[0].PublicKey.size(), 32u);

  ASSERT_TRUE(RotateTicketKey(cfg_, nullptr, now_).ok());
  auto ks = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(ks.ok());
  auto two = ks->ticketKeys(now_);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].KID, k0->ticketKID);
  EXPECT_EQ(two[1].NotAfter, now_ + std::chrono::hours(25));
  EXPECT_EQ(ks->keyMap(now_).size(), 2u);
  EXPECT_EQ(ks->ticketKeys(now_ + std::chrono::hours(25)).size(), 1u);

  // A previous key equal to the current one is listed once.
  keySet same;
  same.ticketPub = ks->ticketPub;
  same.ticketKID = ks->ticketKID;
  same.prev = ks->ticketPub;
  same.prevKID = ks->ticketKID;
  same.prevNotAfter = now_ + std::chrono::hours(1);
  EXPECT_EQ(same.ticketKeys(now_).size(), 1u);
}

TEST_F(ClusterKeysTest, ConcurrentStartsAndRotationsNeverLoseTheSigningKey) {
  ASSERT_TRUE(loadKeys(cfg_, nullptr, now_).ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        if (i % 2 == 0) {
          EXPECT_TRUE(loadKeys(cfg_, nullptr, now_).ok());
        } else {
          EXPECT_TRUE(RotateTicketKey(cfg_, nullptr, now_).ok());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  auto ks = loadKeys(cfg_, nullptr, now_);
  ASSERT_TRUE(ks.ok()) << ks.error();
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
