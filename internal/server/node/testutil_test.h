// Small file helpers of the node's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::node::testutil {

// A fresh directory named after the running test, with a random suffix so
// that two build trees running the same test never share it; removed when
// the test program exits.
inline std::filesystem::path TestDir(const std::string& prefix) {
  std::string tmpl =
      (std::filesystem::path(::testing::TempDir()) /
       (prefix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
          .string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  static std::vector<std::string>* made = [] {
    auto* v = new std::vector<std::string>();
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *made) std::filesystem::remove_all(d, ec);
    });
    return v;
  }();
  made->push_back(tmpl);
  return tmpl;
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
