// A test fixture whose tests each get a directory of their own under the
// temporary directory, left behind only by a test that failed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::testutil {

class ScratchDirTest : public ::testing::Test {
 protected:
  // <temporary directory>/<prefix>-<pid>-<name> (name: the running test's
  // own by default), made empty. The process ID keeps two runs of one test
  // side by side apart.
  std::filesystem::path ScratchDir(const std::string& prefix, std::string name = "") {
    if (name.empty()) name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (prefix + "-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    return dir_;
  }
  // A passed test leaves nothing behind; a failed one keeps its directory
  // to look at. Fixtures with a TearDown of their own call this last.
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace qv::testutil
