/*
 * Exercises the atomic replace and the owner change on real files in a scratch directory, looking
 * at content, mode, owner and stray temporary files afterwards. Links are planted where a write or
 * chown could go astray, and both the link's name and its target are then examined. The owner
 * tests need root and are skipped without it; one of them goes through GenerateIdentity to cover
 * the write and the chown together.
 */
#include "internal/server/node/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/node/identity.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
fs::path FilesTestDir() { return testutil::TestDir("files"); }

// Looser than the exact leftover pattern on purpose of counting: a leading dot and ".tmp" anywhere
// are enough, and each match adds 1.
int TempFiles(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    n += name.starts_with(".") && name.find(".tmp") != std::string::npos;
  }
  return n;
}

TEST(WriteFileAtomicTest, ReplacesWithModeAndLeavesNothingOnFailure) {
  fs::path dir = FilesTestDir();
  std::string path = (dir / "node.json").string();
  ASSERT_FALSE(writeFileAtomic(path, "one", 0600));
  // Another mode on the second write shows that the result takes the mode passed in, not that of
  // the file it replaces.
  ASSERT_FALSE(writeFileAtomic(path, "two", 0644));
  EXPECT_EQ(ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(TempFiles(dir), 0);

  // The check sees the temporary file and its error stops the write.
  std::string seen;
  Error e = writeFileAtomic(path, "three", 0600, [&](const std::string& tmp) {
    seen = tmp;
    // The data is already complete under the temporary name when the check runs, while path still
    // holds "two".
    EXPECT_EQ(ReadFile(tmp), "three");
    return Error::New("no");
  });
  EXPECT_EQ(e.Message(), "no");
  EXPECT_TRUE(fs::path(seen).filename().string().starts_with(".node.json.tmp"));
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(TempFiles(dir), 0);

  // A failed rename (the target is a non-empty directory) keeps the old one.
  fs::create_directories(dir / "busy" / "x");
  // The temporary file is written in full here and only the last step fails, so this covers the
  // cleanup after a late error.
  e = writeFileAtomic((dir / "busy").string(), "data", 0600);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("rename ")) << e;
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "x"));
  EXPECT_EQ(TempFiles(dir), 0);

  // A directory that does not exist.
  e = writeFileAtomic((dir / "missing" / "f").string(), "data", 0600);
  // Parent directories are not created by the write, so it stops at opening the temporary file.
  EXPECT_TRUE(e.Message().starts_with("open ")) << e;
}

TEST(WriteFileAtomicTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  fs::path dir = FilesTestDir();
  fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "node.key");
  ASSERT_FALSE(writeFileAtomic((dir / "node.key").string(), "new", 0600));
  // rename replaces the directory entry, which is the link itself; the file it pointed to is not
  // opened.
  EXPECT_FALSE(fs::is_symlink(dir / "node.key"));
  EXPECT_EQ(ReadFile(dir / "node.key"), "new");
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(ChownFileTest, NeverFollowsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  fs::path dir = FilesTestDir();
  fs::path target = dir / "target";
  std::ofstream(target) << "x";
  fs::create_symlink(target, dir / "link");
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_FALSE(chownFile((dir / "link").string(), nobody->pw_uid, nobody->pw_gid));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target was made by root and must still be root's, while lstat below shows the new owner on
  // the link.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  Error e = chownFile((dir / "missing").string(), 0, 0);
  // The prefix appears twice because chownFile wraps an osError that already starts with "chown"
  // and the path.
  EXPECT_EQ(e.Message(), "chown " + (dir / "missing").string() + ": chown " +
                             (dir / "missing").string() + ": No such file or directory");
}

TEST(ChownFileTest, KeyFileForANamedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  fs::path dir = FilesTestDir();
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  fs::path target = dir / "precious";
  std::ofstream(target) << "keep";
  // The key's path starts out as a link to another file. A chown or write through it would change
  // "precious"; the key must instead arrive as a new regular file with nobody's user and group.
  fs::create_symlink(target, dir / "node.key");
  auto pub = GenerateIdentity((dir / "node.key").string(), "nobody");
  ASSERT_TRUE(pub.ok()) << pub.error();
  struct stat st;
  ASSERT_EQ(::lstat((dir / "node.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(TempFiles(dir), 0);
}

}  // namespace
}  // namespace qv::node
