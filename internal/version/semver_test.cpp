/*
 * Checks the parser and the ordering through tables of version texts. The ordering test feeds its
 * texts through the parser first, so a parsing fault can show up there too.
 */
#include "internal/version/semver.h"

#include <gtest/gtest.h>

namespace qv::version {
namespace {

// Each text is parsed under both identifier rules. The two results differ just for identifiers
// with characters outside the strict set, such as "rc_1"; a malformed core or an empty identifier
// fails under both. The two 20-digit majors sit on either side of the 64-bit limit.
TEST(SemverTest, ParseUnderBothIdentifierRules) {
  struct Case {
    const char* text;
    bool any, letters;  // parses with kAnyText, with kSemverLetters
  } cases[] = {
      {" v1.2.3+build.7 ", true, true},
      {"01.2.3-rc.1", true, true},
      {"1.2.3-rc-1.x-Y", true, true},
      {"18446744073709551615.0.0", true, true},
      {"18446744073709551616.0.0", false, false},
      {"1.2.3-rc_1", true, false},
      {"1.2.3-été", true, false},
      {"1.2", false, false},
      {"1.2.3.4", false, false},
      {"1.2.x", false, false},
      {"1.2.3-", false, false},
      {"1.2.3-rc..1", false, false},
      {"-1.2.3", false, false},
      {"+1.2.3", false, false},
      {"1..3", false, false},
      {"vv1.2.3", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSemver(c.text).has_value(), c.any) << c.text;
    EXPECT_EQ(ParseSemver(c.text, PreRelease::kSemverLetters).has_value(), c.letters) << c.text;
  }
  // The core's "02" is read as the number 2, while the identifier "7" stays text.
  auto v = ParseSemver("v3.02.1-rc.7+x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "7"}));
}

TEST(SemverTest, Precedence) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3+build.7", 0},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.4", "1.2.3", 1},
      {"1.10.0", "1.9.9", 1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-rc", "1.2.3-rc.1", -1},
      {"1.2.3-rc.007", "1.2.3-rc.7", 0},
      {"0.1.0-rc.1", "0.1.0-dev", 1},
      // Numeric identifiers past 64 bits still compare as numbers.
      {"1.0.0-000000000000000000000000001", "1.0.0-99999999999999999999", -1},
      {"1.0.0-123456789012345678901", "1.0.0-123456789012345678902", -1},
  };
  for (const Case& c : cases) {
    auto a = ParseSemver(c.a), b = ParseSemver(c.b);
    // Stops the test here if either text fails to parse, because the lines below dereference both
    // results.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(CompareSemver(*a, *b), c.want) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the opposite order, and 0
    // stays 0.
    EXPECT_EQ(CompareSemver(*b, *a), -c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qv::version
