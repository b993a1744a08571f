// A test binary whose one test passes; with QV_CRASH_AFTER_LAST_TEST set it
// then crashes on the way out, after GoogleTest has reported the pass, as
// a test whose running code outlives the test body does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

bool ran = false;

// Runs at exit, after main has returned the test result.
struct crashAtExit {
  ~crashAtExit() {
    if (ran && std::getenv("QV_CRASH_AFTER_LAST_TEST") != nullptr) std::raise(SIGSEGV);
  }
} crash_at_exit;

TEST(CrashAfterLastTest, Passes) {
  ran = true;
  EXPECT_EQ(1 + 1, 2);
}

}  // namespace
