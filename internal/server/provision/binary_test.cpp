#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/server/provision/internal.h"
#include "internal/server/provision/shell_test.h"
#include "internal/version/version.h"

namespace qv::provision {
namespace {

using testing::writeFile;

class FindBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char d[] = "/tmp/qvbin.XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir_ = d;
    self_ = dir_ + "/self";
    writeFile(self_, "the running program");
  }
  void TearDown() override { testing::shell("rm -rf " + dir_); }
  // The files argument is pasted in as raw JSON members, so callers supply their own quotes.
  void manifest(const std::string& version, const std::string& files) {
    writeFile(dir_ + "/manifest.json",
              "{\"version\":\"" + version + "\",\"commit\":\"abc\",\"files\":{" + files + "}}");
  }
  std::string find(std::string_view version, std::string_view arch) {
    auto b = findBinary(dir_, version, arch, self_);
    if (!b.ok()) return Message(b.error());
    return b->path + " " + b->sha256.substr(0, 8) + " " + std::to_string(b->size);
  }
  std::string dir_, self_;
  // sha256("arm64 build")
  std::string armSum() { return fileSHA256(dir_ + "/quorvane-server-linux-arm64")->sha256; }
};

TEST_F(FindBinary, Table) {
  std::string v(version::Version);
  writeFile(dir_ + "/quorvane-server-linux-arm64", "arm64 build");
  std::string sum = armSum();
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Uppercase hex with blanks around it must still match the lowercase hash.
  manifest(v, "\"quorvane-server-linux-arm64\":\"  " + upper + " \"");
  EXPECT_EQ(find(v, "arm64"), dir_ + "/quorvane-server-linux-arm64 " + sum.substr(0, 8) + " 11");
  // The listed amd64 file is missing: the own executable for the own version.
  manifest(v, "\"quorvane-server-linux-amd64\":\"" + sum + "\"");
  std::string self_sum = fileSHA256(self_)->sha256;
  // The sum listed here belongs to the arm64 file, yet no mismatch is reported, since the amd64
  // file is absent and nothing is compared. 19 is the length of "the running program".
  EXPECT_EQ(find(v, "amd64"), self_ + " " + self_sum.substr(0, 8) + " 19");
  EXPECT_EQ(find("9.9.9", "amd64"),
            "No quorvane-server 9.9.9 binary for linux/amd64 in " + dir_ + ".");
  // Another version's manifest is passed over.
  manifest("0.0.1", "\"quorvane-server-linux-arm64\":\"" + sum + "\"");
  // The arm64 file still exists with the right hash, but only a manifest of the requested version
  // can offer it, and arm64 has no fallback.
  EXPECT_EQ(find(v, "arm64"),
            "No quorvane-server " + v + " binary for linux/arm64 in " + dir_ + ".");
  EXPECT_EQ(find(v, "amd64"), self_ + " " + self_sum.substr(0, 8) + " 19");
  // A changed file: no fallback.
  writeFile(dir_ + "/quorvane-server-linux-amd64", "tampered");
  manifest(v, "\"quorvane-server-linux-amd64\":\"" + sum + "\"");
  EXPECT_EQ(find(v, "amd64"), "quorvane-server-linux-amd64 in " + dir_ +
                                  " does not match the sha256 in manifest.json.");
  // A directory in place of the file.
  ::unlink((dir_ + "/quorvane-server-linux-amd64").c_str());
  ::mkdir((dir_ + "/quorvane-server-linux-amd64").c_str(), 0755);
  EXPECT_EQ(find(v, "amd64"), "Could not read quorvane-server-linux-amd64 in " + dir_ + ".");
  // An empty directory setting skips the manifest.
  auto b = findBinary("", v, "amd64", self_);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->path, self_);
}

TEST_F(FindBinary, ManifestSizeLimit) {
  std::string head = "{\"version\":\"1\",\"files\":{},\"commit\":\"";
  std::string tail = "\"}";
  // Pads the commit so that the whole file is exactly 1048576 bytes, the largest accepted; one
  // more "c" below tips it over.
  std::string fill(1048576 - head.size() - tail.size(), 'c');
  writeFile(dir_ + "/manifest.json", head + fill + tail);
  auto m = ReadManifest(dir_);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->Version, "1");
  writeFile(dir_ + "/manifest.json", head + fill + "c" + tail);
  m = ReadManifest(dir_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "provision: manifest.json is too large");
  EXPECT_FALSE(ReadManifest(dir_ + "/missing").ok());
}

TEST(FileSHA256, RefusesSpecialFiles) {
  auto r = fileSHA256("/dev/null");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "provision: not a regular file");
  // Opening follows this link to the test program, a regular file, so it is hashed.
  EXPECT_TRUE(fileSHA256("/proc/self/exe").ok());
}

}  // namespace
}  // namespace qv::provision
