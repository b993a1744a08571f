#include "internal/platform/memory/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Every way out of the scope wipes: the bytes the string held are zero and
// it is left empty.
TEST(WipeOnExitTest, WipesOnEveryPathOut) {
  for (bool early : {false, true}) {
    std::string key(64, 'k');
    const char* bytes = key.data();
    auto use = [&]() -> int {
      WipeOnExit guard(key);
      if (early) return 1;
      key[0] = 'K';
      return 2;
    };
    EXPECT_EQ(use(), early ? 1 : 2);
    EXPECT_TRUE(key.empty());
    ASSERT_EQ(key.data(), bytes);  // the buffer is kept, so it can be read
    EXPECT_EQ(std::string(bytes, 64), std::string(64, '\0')) << early;
  }
}

}  // namespace
}  // namespace qv
