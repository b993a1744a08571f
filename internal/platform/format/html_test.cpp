/*
 * Checks the escaper in both NUL modes and on non-ASCII bytes.
 */
#include "internal/platform/format/html.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(HTMLEscape, FiveCharactersAndNul) {
  // The explicit length keeps the NUL and the "!" behind it.
  const std::string in("<a href=\"x\">'&'</a>\0!", 21);
  EXPECT_EQ(HTMLEscape(in),
            std::string("&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;\0!", 53));
  EXPECT_EQ(HTMLEscape(in, HTMLNul::kReplace),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;\xEF\xBF\xBD!");
  EXPECT_EQ(HTMLEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

}  // namespace
}  // namespace qv
