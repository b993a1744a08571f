/*
 * Runs both escapers over one table, so each row shows where they agree and that only a space sets
 * them apart.
 */
#include "internal/platform/format/percent.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv {
namespace {

TEST(PercentEncode, ComponentAndQuery) {
  struct Case {
    std::string_view in, component, query;
  };
  // A literal "+" must become "%2B" in both forms, or a query decoder would read it as a space.
  // The NUL row gives its length, since a plain literal would end at once.
  const Case cases[] = {
      {"Upgrade to Pro", "Upgrade%20to%20Pro", "Upgrade+to+Pro"},
      {"a&b=c?d#e+f", "a%26b%3Dc%3Fd%23e%2Bf", "a%26b%3Dc%3Fd%23e%2Bf"},
      {"line\nnext", "line%0Anext", "line%0Anext"},
      {"\xc3\xbcn\xc3\xaf", "%C3%BCn%C3%AF", "%C3%BCn%C3%AF"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"zone/../id", "zone%2F..%2Fid", "zone%2F..%2Fid"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeURLComponent(c.in), c.component) << c.in;
    EXPECT_EQ(EscapeQueryComponent(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace qv
