/*
 * Runs the lock against real files in scratch directories: taking, refusing, releasing and
 * retaking it within one process, then its effect on a child process, then a directory that does
 * not exist. Error converts to true when set, so EXPECT_FALSE on a Release means it succeeded.
 */
#include "internal/server/app/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/scratch_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

class DataDirLockTest : public ::qv::testutil::ScratchDirTest {
 protected:
  fs::path FreshDir(const std::string& name) { return ScratchDir("lock", name); }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(DataDirLockTest, HoldsTheFileWithThePIDAndRefusesASecondOpen) {
  fs::path dir = FreshDir("hold");
  fs::path file = dir / ".quorvane.lock";
  auto in_use = DataDirInUse(dir.string());
  ASSERT_TRUE(in_use.ok());
  EXPECT_FALSE(*in_use);
  EXPECT_FALSE(fs::exists(file)) << "DataDirInUse must not create the lock file";

  auto lock = LockDataDir(dir.string());
  ASSERT_TRUE(lock.ok()) << lock.error();
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(file), std::to_string(::getpid()) + "\n");

  // A second open in this process finds the lock held, as another process would.
  std::string given = dir.string() + "/";
  // The trailing slash still leads to the same lock file, while the message must repeat the
  // directory exactly as the caller wrote it.
  auto second = LockDataDir(given);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrDataDirInUse));
  EXPECT_EQ(second.error().Message(), "Another quorvane-server is using " + given + ".");
  EXPECT_TRUE(*DataDirInUse(dir.string()));

  EXPECT_FALSE((*lock)->Release());
  EXPECT_FALSE((*lock)->Release()) << "a second release succeeds";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(*DataDirInUse(dir.string()));
  // The file left behind with the old PID does not count as a lock; only a held flock does.
  auto again = LockDataDir(dir.string());
  ASSERT_TRUE(again.ok());
}

TEST_F(DataDirLockTest, AnotherProcessSeesTheLock) {
  fs::path dir = FreshDir("process");
  auto lock = LockDataDir(dir.string());
  ASSERT_TRUE(lock.ok());
  // flock(1) in a child process: -n fails at once while we hold the lock.
  std::string cmd = "flock -n " + (dir / ".quorvane.lock").string() + " true";
  // Without the tool the next command would fail as well, and the non-zero check would pass
  // without testing the lock.
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "no flock(1)";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  ASSERT_FALSE((*lock)->Release());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(DataDirLockTest, MissingDirectory) {
  fs::path dir = FreshDir("missing") / "absent";
  auto lock = LockDataDir(dir.string());
  ASSERT_FALSE(lock.ok());
  std::string path = (dir / ".quorvane.lock").string();
  // Only the prefix is compared, since the rest is the system's own error text.
  EXPECT_EQ(lock.error().Message().rfind("app: open the data-dir lock " + path + ": ", 0), 0u)
      << lock.error();
  // The probe treats the absent directory like an absent lock file: free, not an error.
  auto in_use = DataDirInUse(dir.string());
  ASSERT_TRUE(in_use.ok());
  EXPECT_FALSE(*in_use);
}

}  // namespace
}  // namespace qv::app
