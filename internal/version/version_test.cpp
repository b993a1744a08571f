/*
 * Checks the choice of commit text and the shape of the version line on made-up build facts, then
 * the line that this binary gives for itself.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace qv::version {
namespace {

// Sets just the three fields that CommitOf reads; the others stay empty.
BuildInfo B(std::string commit, std::string rev, std::string modified) {
  BuildInfo b;
  b.commit = std::move(commit);
  b.revision = std::move(rev);
  b.modified = std::move(modified);
  return b;
}

TEST(VersionTest, CommitFallsBackThroughBuildMetadata) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    BuildInfo in;
    std::string want;
  } cases[] = {
      {B("abc1234", rev40, "true"), "abc1234"},
      {B("  abc1234 \n", "", ""), "abc1234"},
      {B("   ", rev40, "false"), "0123456789ab"},
      {B("", rev40, "true"), "0123456789ab-dirty"},
      {B("", "abc1234", "false"), "abc1234"},
      {B("", "abc1234", "true"), "abc1234-dirty"},
      {B("", "", "true"), ""},
  };
  // The message shows the inputs of a failing row, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(CommitOf(c.in), c.want) << c.in.commit << "|" << c.in.revision;
}

TEST(VersionTest, StringShapesWithAndWithoutCommit) {
  BuildInfo b{"abc1234", "", "", "g++ 12.2.0", "linux", "amd64"};
  EXPECT_EQ(StringOf("0.2.1", b), "quorvane 0.2.1 (commit abc1234, g++ 12.2.0, linux/amd64)");
  b.commit = "";
  EXPECT_EQ(StringOf("0.2.1", b), "quorvane 0.2.1 (g++ 12.2.0, linux/amd64)");
}

// Passes only in a build that sets the version number to 0.2.1; the fallback "0.0.0" would fail
// here.
TEST(VersionTest, ThisBuildReportsItsVersionAndToolchain) {
  EXPECT_EQ(Version, "0.2.1");
  std::string s = String();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(s.rfind("quorvane 0.2.1 (", 0), 0u) << s;
  EXPECT_NE(s.find(Build().toolchain), std::string::npos);
  EXPECT_NE(s.find(", linux/"), std::string::npos);
  EXPECT_FALSE(Build().toolchain.empty());
}

}  // namespace
}  // namespace qv::version
