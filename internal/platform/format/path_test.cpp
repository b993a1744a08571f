#include "internal/platform/format/path.h"

#include <gtest/gtest.h>

namespace qv::path {
namespace {

TEST(PathClean, Table) {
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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace qv::path
