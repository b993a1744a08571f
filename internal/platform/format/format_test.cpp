/*
 * Compares Quote, FormatDuration and ParseDuration with tables of inputs and expected results, and
 * probes IsPrint with single code points. The last test feeds the output of FormatDuration back to
 * ParseDuration, tying the two together. Error texts are compared in full, so rewording a message
 * in ParseDuration means changing rows here.
 */
#include "internal/platform/format/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using std::chrono::nanoseconds;

TEST(FormatQuoteTest, Table) {
  struct Case {
    // A std::string can carry the NUL byte of the control character row, which is built with an
    // explicit length because conversion from a plain literal would stop at the NUL.
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},                                         // never valid in UTF-8
      {"ab\xc3", R"("ab\xc3")"},                                     // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // letters as they are
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // a symbol outside the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},               // format character
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"tab\there", R"("tab\there")"},
      // The printable set is Unicode 13's: characters added later are escaped.
      {"\xe0\xa1\xb0", R"("\u0870")"},              // Arabic letter, Unicode 14
      {"\xe0\xa2\x98", R"("\u0898")"},              // Arabic combining mark, Unicode 14
      {"\xf0\x9f\x9b\x9d", R"("\U0001f6dd")"},     // playground slide, Unicode 14
      {"\xf0\x9f\xab\x96", "\"\xf0\x9f\xab\x96\""},  // teapot, Unicode 13
      {"\xf0\xb1\x8d\x8a", "\"\xf0\xb1\x8d\x8a\""},  // last ideograph of Unicode 13
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Covers both the direct ASCII comparison and the table search. 0xD800 is a surrogate and 0x110000
// is one past the last code point, so the table must hold neither.
TEST(FormatQuoteTest, IsPrint) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_TRUE(IsPrint(0x00E9));   // é
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_TRUE(IsPrint(0x20AC));   // euro sign
  EXPECT_FALSE(IsPrint(0x2003));  // em space
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
}

// Rows sit where the form changes: 1100ns moves on to microseconds, and 8min + 1ns must keep the
// zeros inside its fraction. The two limits end in 807 and 808 because the negative range reaches
// one further, and that minimum has no positive counterpart in 64 signed bits.
TEST(FormatDurationStringTest, Table) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {72h, "72h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// 9007199254740993 is 2^53 + 1, which a double cannot represent, so that row passes only while
// whole numbers stay in integers.
TEST(FormatParseDurationTest, Valid) {
  using namespace std::chrono_literals;
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // The exact value of 0.3333333333333333333h is a tiny part of a nanosecond under 20 minutes, and
  // rounding in the double brings it up to 20 minutes. The last row has 21 fraction digits: the
  // parser keeps 19 and skips the two final zeros.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},
      {"12\xce\xbcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"24h", 24h},
      {"1h30m", 90min},
      {"2h45m", 2h + 45min},
      {"-1.5h", -90min},
      {"300ms", 300ms},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036s854ms775us807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.830103483285477580700h", 49min + 48372539827ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // ASSERT ends the test on a failure, so the next line does not read a value from an error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// A unit runs up to the next digit or point, so in "1h 30m" it is "h " with the space. "3" has no
// unit at all, while "s" fails earlier because no number precedes it.
TEST(FormatParseDurationTest, Errors) {
  struct Case {
    std::string in;
    const char* want;
  };
  // 9223372036854775808ns is 2^63 and is refused only by the final check, for want of a minus
  // sign; the values ending in 809 and 810 fail while their digits are read. Some literals are
  // split after \xff because a hex escape takes in every hex digit that follows.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"3\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"106752d", R"(time: unknown unit "d" in duration "106752d")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(FormatParseDurationTest, RoundTripsFormatted) {
  using namespace std::chrono_literals;
  // -90min is written as -1h30m0s, so the one sign must cover the whole sum. 1500ns is written
  // with the two-byte micro sign, which the parser has to know as a unit.
  for (nanoseconds d : std::initializer_list<nanoseconds>{72h, 90s, 1500ms, 250ms, 1500ns, 7ns,
                                                          -90min, 5h + 6min + 7001ms}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << FormatDuration(d);
    EXPECT_EQ(*r, d);
  }
}

}  // namespace
}  // namespace qv
