/*
 * Runs QV_CHECK with a true condition, which must go on, and with a false one, which must end a
 * child process.
 */
#include "internal/platform/errors/check.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CheckDeathTest, ABrokenInvariantPrintsItsMessageAndAborts) {
  int n = 3;
  QV_CHECK(n == 3, "not reached");
  EXPECT_DEATH(QV_CHECK(n == 4, "widgets: {} is not four", n),
               "widgets: 3 is not four\n\\(check failed: n == 4 at .*check_test.cpp:[0-9]+\\)");
}

}  // namespace
}  // namespace qv
