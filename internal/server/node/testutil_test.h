// Small file helpers of the node's tests, and a gate that holds a spool's
// file sync.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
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

// Holds every sync called through Sync() while closed, so that a test can
// act while a spool operation (a compaction) sits in the middle of its write.
class SyncGate {
 public:
  std::function<int(int)> Sync() {
    return [this](int fd) {
      std::unique_lock lk(mu_);
      if (held_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !held_; });
      }
      return ::fsync(fd);
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
    entered_ = false;
  }
  // Whether a sync came to the closed gate within the limit.
  bool WaitEntered(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, entered_ = false;
};

}  // namespace qv::node::testutil
