/*
 * Runs Clean over a table of inputs and expected results, reaching both its early return for clean
 * paths and its full segment walk.
 */
#include "internal/platform/format/path.h"

#include <gtest/gtest.h>

namespace qv::path {
namespace {

TEST(PathClean, Table) {
  // In "a/b/../../.." two ".." remove b and a; the third finds nothing to remove and stays, as the
  // path is not rooted.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/../a", "/a"},
      {"/a/../../b/", "/b"},
      {"/..", "/"},
      {"a/..", "."},
      // Already clean, or only one character away from it.
      {"/api/v1/agent/connect", "/api/v1/agent/connect"},
      {"/a.b/..c/.../d.", "/a.b/..c/.../d."},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/.a", "/.a"},
      {"a//", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace qv::path
