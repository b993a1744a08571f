/*
 * Table-driven tests for the template functions returned by Funcs(), for the formatters that code
 * calls directly, and for the record helpers MonthName and CopyPlanFields. Most rows name a
 * function, give its arguments and state the text expected from it; the fixture looks the function
 * up in the map, calls it and turns the result or the error into one string. The fixture also sets
 * the package clock to a fixed instant, so relative times and the year do not depend on the day
 * the tests run.
 */
#include "internal/server/ui/funcs.h"
#include "internal/server/ui/records.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/ui/testutil_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::ui {
namespace {

namespace tmpl = ::qv::platform::tmpl;
using tmpl::List;
using tmpl::Map;
using tmpl::Value;

using testing::FixedNow;

class FuncsTest : public ::testing::Test {
 protected:
  // The package clock is set to a pointer into this fixture, and TearDown withdraws it before the
  // member is destroyed. Without that, later readers of the clock would follow a dangling pointer.
  const FakeClock fixed_clock_{FixedNow()};
  void SetUp() override { SetClockForTesting(&fixed_clock_); }
  void TearDown() override { SetClockForTesting(nullptr); }

  // Looks the name up with find, so a misspelt function becomes an error the test can show and no
  // empty entry is added to the map.
  Result<Value> Call(const std::string& name, std::vector<Value> args) {
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return Error::New("no function " + name);
    return it->second(args);
  }
  // Folds both outcomes into one string: a value becomes its text and an error becomes "ERR " plus
  // its message. Tables can then list failing calls beside successful ones.
  std::string Text(const std::string& name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    if (!r.ok()) return "ERR " + r.error().Message();
    return r->ToText();
  }
  // A time at an offset from the fixed now: negative offsets lie in the past, positive ones in the
  // future.
  Value At(std::chrono::system_clock::duration d) { return tmpl::ToValue(FixedNow() + d); }

  tmpl::FuncMap funcs_ = Funcs();
};

// The size has to follow the map when a function is added or removed, along with the count stated
// in funcs.h.
TEST_F(FuncsTest, HasTheTwentyNineFunctions) { EXPECT_EQ(funcs_.size(), 29u); }

TEST_F(FuncsTest, Numbers) {
  struct C {
    const char* fn;
    std::vector<Value> args;
    const char* want;
  };
  // The rows sit on unit borders. 1048575 bytes is 1023.999 KiB, which one decimal would round to
  // 1024.0, so 1.0 MiB is expected. The largest uint64 is held to the int64 range and reads 8.0
  // EiB, not 16. Rates count bits: 125 bytes are 1000 bits, and 124999 bytes are 999992 bits,
  // which round up to 1 Mbit/s. Two integers divide as integers (7 / 2 = 3), while one double
  // makes the result 3.5. Division by zero and the overflowing minimum / -1 give 0, but add wraps
  // around.
  const C cases[] = {
      {"bytes", {Value(1023)}, "1023 B"},
      {"bytes", {Value(1024)}, "1.0 KiB"},
      {"bytes", {Value(1536)}, "1.5 KiB"},
      {"bytes", {Value(-2048)}, "-2.0 KiB"},
      {"bytes", {Value(1048575)}, "1.0 MiB"},
      {"bytes", {Value(1073741824)}, "1.0 GiB"},
      {"bytes", {Value(std::numeric_limits<int64_t>::min())}, "-8.0 EiB"},
      {"bytes", {Value(uint64_t{18446744073709551615u})}, "8.0 EiB"},
      {"bytes", {Value(1536.4)}, "1.5 KiB"},
      {"bytes", {Value("x")}, "ERR bytes: expected a number, got string"},
      {"bytes", {Value()}, "ERR bytes: expected a number, got nil"},
      {"bytes", {Value::NullOf("*int64")}, "ERR bytes: expected a number, got nil pointer"},
      {"quota", {Value(0)}, "Unlimited"},
      {"unlimited", {Value(0)}, "Unlimited"},
      {"unlimited", {Value(20)}, "20"},
      {"rate", {Value(0)}, "Unlimited"},
      {"rate", {Value(125)}, "1 Kbit/s"},
      {"rate", {Value(100)}, "800 bit/s"},
      {"rate", {Value(1048576)}, "8.4 Mbit/s"},
      {"rate", {Value(1250000)}, "10 Mbit/s"},
      {"rate", {Value(124999)}, "1 Mbit/s"},
      {"pct", {Value(42)}, "42%"},
      {"pct", {Value(84.6)}, "85%"},
      {"pct", {Value(-3.5)}, "-4%"},
      {"pct", {Value(std::numeric_limits<double>::infinity())}, "0%"},
      {"percentOf", {Value(5), Value(4)}, "100"},
      {"percentOf", {Value(5), Value(0)}, "0"},
      {"percentOf", {Value(1), Value(4)}, "25"},
      {"percentOf", {Value(-1), Value(4)}, "0"},
      {"div", {Value(7), Value(2)}, "3"},
      {"div", {Value(7.0), Value(2)}, "3.5"},
      {"div", {Value(1), Value(0)}, "0"},
      {"div", {Value(std::numeric_limits<int64_t>::min()), Value(-1)}, "0"},
      {"mod", {Value(-7), Value(3)}, "-1"},
      {"mod", {Value(7), Value(0)}, "0"},
      {"mod", {Value(7.5), Value(2)}, "1.5"},
      {"add", {Value(std::numeric_limits<int64_t>::max()), Value(1)}, "-9223372036854775808"},
      {"mul", {Value(3), Value(uint8_t{4})}, "12"},
      {"sub", {Value("a"), Value(1)}, "ERR -: expected a number, got string"},
      {"price", {Value(800), Value("USD")}, "$8.00"},
      {"price", {Value(123456789), Value("eur")}, "EUR 1,234,567.89"},
      {"price", {Value(-150), Value("")}, "-$1.50"},
      {"price", {Value(0), Value("USD")}, "Free"},
      {"plural", {Value(0), Value("tunnel")}, "tunnels"},
      {"plural", {Value(1), Value("tunnel")}, "tunnel"},
      {"plural", {Value(-1), Value("tunnel")}, "tunnel"},
      {"plural", {Value(2), Value("address"), Value("addresses")}, "addresses"},
  };
  // The failure message prints the first argument, so a row in this table needs at least one.
  for (const auto& c : cases)
    EXPECT_EQ(Text(c.fn, c.args), c.want) << c.fn << " " << c.args[0].ToText();
  // 1250000 bytes are 10000000 bits, and a megabit is 1000000 bits here, not 1048576.
  EXPECT_EQ(BytesPerSecToMbit(1250000), 10.0);
  EXPECT_EQ(MbitToBytesPerSec(10), 1250000);
  // One Mbit/s is 125000 bytes per second, so this input is 0.45 bytes and rounds down to 0.
  EXPECT_EQ(MbitToBytesPerSec(0.0000036), 0);
  EXPECT_EQ(MbitToBytesPerSec(0.000004), 1);  // 0.5 rounds away from zero
}

TEST_F(FuncsTest, Times) {
  using namespace std::chrono;
  struct C {
    const char* fn;
    std::vector<Value> args;
    const char* want;
  };
  // The steps round instead of truncating: 44 seconds is still "just now", 45 is already a minute,
  // and 50 minutes is an hour. Date layouts are written as the reference time Jan 2, 2006
  // 15:04:05. There "__2" is the day of the year, 285 for October 12 (273 days to the end of
  // September plus 12). In ".0001" the zeros are followed by another digit, so they are no
  // fraction: ".00" stays literal and "01" is the month, giving ".0010".
  const C cases[] = {
      {"timeago", {Value("")}, "never"},
      {"timeago", {Value()}, "never"},
      {"timeago", {Value(tmpl::Time{})}, "never"},
      {"timeago", {At(seconds(30))}, "just now"},
      {"timeago", {At(-seconds(44))}, "just now"},
      {"timeago", {At(-seconds(45))}, "1 minute ago"},
      {"timeago", {At(-minutes(2))}, "2 minutes ago"},
      {"timeago", {At(-minutes(50))}, "1 hour ago"},
      {"timeago", {At(hours(3))}, "in 3 hours"},
      {"timeago", {At(-hours(30))}, "1 day ago"},
      {"timeago", {At(-hours(24 * 10))}, "10 days ago"},
      {"timeago", {At(-hours(24 * 45))}, "2 months ago"},
      {"timeago", {At(-hours(24 * 400))}, "1 year ago"},
      {"timeago", {Value(3)}, "ERR timeago: expected a time value, got int"},
      {"datetime", {At(seconds(0))}, "2026-10-12 09:30 UTC"},
      {"datetime", {Value("")}, "\xE2\x80\x94"},
      {"date", {Value("2026-10-12")}, "2026-10-12"},
      {"date", {Value("2026-10-12T23:59:59.5+02:00")}, "2026-10-12"},
      {"date", {At(seconds(0)), Value("Jan 2, 2006 15:04 MST")}, "Oct 12, 2026 09:30 UTC"},
      {"date", {At(seconds(0)), Value("")}, "2026-10-12"},
      {"date", {Value()}, "\xE2\x80\x94"},
      {"date", {Value("yesterday")}, "ERR date: cannot parse \"yesterday\" as a date"},
      {"date", {Value("+026-10-12")}, "ERR date: cannot parse \"+026-10-12\" as a date"},
      {"date", {Value(" 202-10-12")}, "ERR date: cannot parse \" 202-10-12\" as a date"},
      {"date", {Value("2026-02-30")}, "ERR date: cannot parse \"2026-02-30\" as a date"},
      {"date",
       {At(seconds(0)), Value("__2 _2006 Z07 -07 -07:00:00 Z070000")},
       "285 _2026 Z +00 +00:00:00 Z"},
      {"date", {At(seconds(0)), Value("15:04:05.000 .0001")}, "09:30:00.000 .0010"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.fn, c.args), c.want) << c.fn;
  // Takes no arguments and reads the clock set in SetUp.
  EXPECT_EQ(Text("year", {}), "2026");
  // A default time_point is the epoch, which stands for "no time" and not for a moment decades
  // ago.
  EXPECT_EQ(TimeAgo({}), "never");
}

TEST(RecordsTest, MonthNamesAndPlanFields) {
  EXPECT_EQ(MonthName(std::chrono::January), "January");
  EXPECT_EQ(MonthName(std::chrono::September), "September");
  EXPECT_EQ(MonthName(std::chrono::December), "December");
  // month(13) can be constructed but is not a valid month; the result is an empty name, not a read
  // past the twelve names.
  EXPECT_EQ(MonthName(std::chrono::month(13)), "");
  struct plan {
    int64_t ID = 7, PriceCents = 900, BandwidthMonthlyBytes = 1 << 30, BandwidthRateBps = 5;
    std::string Slug = "pro", Name = "Pro", Description = "d", Currency = "EUR";
    int MaxTunnels = 1, MaxTCPTunnels = 2, MaxReservedSubdomains = 3, MaxReservedTCPPorts = 4,
        MaxCustomDomains = 5, RequestsPerMinute = 6, MaxConnsPerTunnel = 8;
    bool ShowInterstitial = true;
  } p;
  struct view {
    int64_t ID = 0, PriceCents = 0, BandwidthMonthlyBytes = 0, BandwidthRateBps = 0;
    std::string Slug, Name, Description, Currency;
    int64_t MaxTunnels = 0, MaxTCPTunnels = 0, MaxReservedSubdomains = 0, MaxReservedTCPPorts = 0,
            MaxCustomDomains = 0, RequestsPerMinute = 0, MaxConnsPerTunnel = 0;
    bool ShowInterstitial = false;
  } v;
  // The two records share no type: the template needs only equal field names and assignable types.
  // The view holds the limits as int64_t where the plan has int, so these copies widen.
  CopyPlanFields(p, v);
  EXPECT_EQ(v.ID, 7);
  EXPECT_EQ(v.Slug + v.Name + v.Description + v.Currency, "proProdEUR");
  EXPECT_EQ(v.PriceCents, 900);
  EXPECT_EQ(v.MaxTunnels + v.MaxTCPTunnels + v.MaxReservedSubdomains + v.MaxReservedTCPPorts +
                v.MaxCustomDomains + v.RequestsPerMinute + v.MaxConnsPerTunnel,
            1 + 2 + 3 + 4 + 5 + 6 + 8);
  EXPECT_EQ(v.BandwidthMonthlyBytes, 1 << 30);
  EXPECT_EQ(v.BandwidthRateBps, 5);
  EXPECT_TRUE(v.ShowInterstitial);
}

TEST_F(FuncsTest, TextListsAndMaps) {
  struct C {
    const char* fn;
    std::vector<Value> args;
    const char* want;
  };
  // The uint32_t element mixes integer types in one list, so a match on 7 has to go by value and
  // not by type.
  Value ints(List{Value(1), Value(2), Value(uint32_t{7})});
  Value strmap(Map{{"a", Value(1)}});
  // "contains" compares numbers by value across types, so 2.0 matches 2, but the text "2" does
  // not. In a string haystack the needle is turned into text first, so 1 is found in "a1". "dict"
  // keeps the last value of a repeated key and counts pairs from 0 in its errors, so "key 1" is
  // the second key. "json" escapes angle brackets and ampersands, so that text cannot close a
  // surrounding script element.
  const C cases[] = {
      {"upper", {Value("straße é")}, "STRAßE É"},
      {"lower", {Value("ÀB")}, "àb"},
      {"title", {Value("account_suspended")}, "Account Suspended"},
      {"title", {Value("x-circle")}, "X-Circle"},
      {"join", {Value(List{Value("a"), Value("b")}), Value(", ")}, "a, b"},
      {"join", {ints, Value("-")}, "1-2-7"},
      {"join", {Value(), Value(",")}, ""},
      {"join", {Value("abc"), Value(",")}, "ERR join: expected a slice, got string"},
      {"contains", {Value("tunnel"), Value("nne")}, "true"},
      {"contains", {Value("a1"), Value(1)}, "true"},
      {"contains", {ints, Value(2.0)}, "true"},
      {"contains", {ints, Value(7)}, "true"},
      {"contains", {ints, Value("2")}, "false"},
      {"contains", {Value(), Value("x")}, "false"},
      {"contains", {strmap, Value("a")}, "true"},
      {"contains", {strmap, Value(1)}, "false"},
      {"contains", {Value(3), Value(3)}, "ERR contains: unsupported haystack int"},
      {"dict", {Value("a"), Value(1), Value("a"), Value(2)}, "map[a:2]"},
      {"dict", {Value("a"), Value(1), Value("b")}, "ERR dict: odd number of arguments (3)"},
      {"dict", {Value("a"), Value(1), Value(2), Value(3)}, "ERR dict: key 1 is int, want string"},
      {"seq", {Value(3)}, "[1 2 3]"},
      {"seq", {Value(0)}, "[]"},
      {"seq", {Value(10001)}, "ERR seq: 10001 exceeds the maximum of 10000"},
      {"initial", {Value("  émile")}, "É"},
      {"initial", {Value("")}, "?"},
      {"initial", {Value("\xff")}, "?"},
      {"json", {Value(Map{{"k", Value("<a&b>")}})}, "{\"k\":\"\\u003ca\\u0026b\\u003e\"}"},
      {"json",
       {Value(List{Value(1.5), Value(std::nan(""))})},
       "ERR json: json: unsupported value: NaN"},
      {"json",
       {Value(Map{{"x", Value(-std::numeric_limits<double>::infinity())}})},
       "ERR json: json: unsupported value: -Inf"},
      {"icon", {Value("nope")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.fn, c.args), c.want) << c.fn;
  // 10000 is the largest length accepted; the table above shows that 10001 fails.
  auto seq = Call("seq", {Value(10000)});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->AsList().size(), 10000u);
  auto json = Call("json", {Value(1)});
  EXPECT_EQ(json->safe(), tmpl::Safe::kJS);
}

TEST_F(FuncsTest, IconsAndLogo) {
  auto names = iconNames();
  EXPECT_EQ(names.size(), 38u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names) {
    auto v = Call("icon", {Value(n)});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->safe(), tmpl::Safe::kHTML);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole icon.
    EXPECT_EQ(
        v->AsString().rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"icon\" width=\"16\" "
                            "height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" "
                            "stroke=\"currentColor\" stroke-width=\"1.8\"",
                            0),
        0u)
        << n;
  }
  EXPECT_NE(logoMarkHTML().AsString().find("class=\"logo-bg\""), std::string::npos);
  auto list = Call("iconNames", {});
  EXPECT_EQ(list->AsList().size(), 38u);
}

}  // namespace
}  // namespace qv::ui
