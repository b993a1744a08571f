// Small file helpers of the node's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qv::node::testutil {

// A fresh directory named after the running test.
inline std::filesystem::path TestDir(const std::string& prefix) {
  std::filesystem::path d =
      std::filesystem::path(::testing::TempDir()) /
      (prefix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, std::string_view data,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  std::filesystem::permissions(p, mode);
}

}  // namespace qv::node::testutil
