#include "cmd/quorvane-server/commands.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "internal/version/version.h"

namespace qv::cmd {
namespace {

std::string Capture(const std::string& cmdline) {
  std::string out;
  FILE* p = popen(cmdline.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

TEST(CommandsTest, VersionPrintsTheVersionLine) {
  std::ostringstream out, err;
  EXPECT_EQ(Main({"version"}, out, err), 0);
  EXPECT_EQ(out.str(), qv::version::String() + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(CommandsTest, UnknownCommandFailsWithUsage) {
  std::ostringstream out, err;
  EXPECT_NE(Main({"frobnicate"}, out, err), 0);
  EXPECT_EQ(err.str().rfind("quorvane-server: ", 0), 0u) << err.str();
}

// The real binary reports the commit of the checkout it was built from: the
// revision the build recorded, which must be a commit of this repository.
TEST(CommandsTest, BinaryReportsTheCheckoutRevision) {
  const char* bin = QV_SERVER_BIN;
  const char* src = QV_SOURCE_DIR;
  std::string line = Capture(std::string(bin) + " version");
  EXPECT_EQ(line.rfind("quorvane 0.2.1 (", 0), 0u) << line;
  const auto& b = qv::version::Build();
  if (Capture(std::string("git -C ") + src + " rev-parse HEAD 2>/dev/null").empty()) return;
  ASSERT_EQ(b.revision.size(), 40u) << b.revision;
  EXPECT_EQ(Capture(std::string("git -C ") + src + " cat-file -t " + b.revision + " 2>/dev/null"),
            "commit\n");
  EXPECT_NE(line.find("commit " + b.revision.substr(0, 12)), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::cmd
