/*
 * Checks decoding against valid and malformed sequences of each length, then encoding by decoding
 * its output again.
 */
#include "internal/platform/format/utf8.h"

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(FormatUtf8Test, DecodeRefusesEveryMalformedShape) {
  struct Case {
    std::string in;
    std::size_t len;
    char32_t r;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x80", 0, 0},          // truncated
      {"\x80", 0, 0},              // lone continuation
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(Decode(c.in, 0, &r), c.len) << c.in;
    if (c.len) {
      EXPECT_EQ(r, c.r);
    }
    auto [er, en] = DecodeOrError(c.in, 0);
    // Where Decode reports 0, DecodeOrError must report 1, so that a loop stepping by the length
    // still advances.
    EXPECT_EQ(en, c.len ? c.len : 1u);
    EXPECT_EQ(er, c.len ? c.r : kRuneError);
  }
  // Length 0 is kept for the end of the input, which tells it apart from an invalid byte.
  EXPECT_EQ(DecodeOrError("", 0).second, 0u);
}

TEST(FormatUtf8Test, AppendRoundTripsAndReplacesInvalid) {
  for (char32_t r : {U'a', U'\u00e9', U'\u2028', U'\U0001F600'}) {
    std::string s;
    Append(s, r);
    char32_t back = 0;
    // Comparing with the whole size also shows that Append wrote nothing beyond the one sequence.
    EXPECT_EQ(Decode(s, 0, &back), s.size());
    EXPECT_EQ(back, r);
  }
  std::string s;
  Append(s, 0xD800);
  Append(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_TRUE(IsSpace('\t'));
  // U+200B lies one past the U+2000 to U+200A range, so this pins its upper end.
  EXPECT_FALSE(IsSpace(0x200B));
}

}  // namespace
}  // namespace qv::utf8
