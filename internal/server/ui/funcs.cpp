/*
 * Builds the map of functions that templates can call, along with the formatting helpers behind
 * them. Funcs fills the map with lambdas that check their arguments, turn template values into a
 * number or a time through ReadNumber and ToTime, pass the result to a formatter and hand back a
 * Value or an error that usually carries the function's name. The current time comes from Now,
 * which reads a clock pointer shared under a mutex and replaceable through SetClockForTesting. The
 * icon table and the character locale are built once, on first use, and then kept for the life of
 * the program.
 */
#include "internal/server/ui/funcs.h"

#include "internal/server/ui/records.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "internal/platform/format/format.h"
#include "internal/platform/json/json.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/server/ui/renderer.h"

namespace qv::ui {

namespace tmpl = ::qv::platform::tmpl;
using tmpl::Kind;
using tmpl::List;
using tmpl::Map;
using tmpl::Value;

namespace {

// Guards the pointer held by ClockPtr. It is not recursive, and Now keeps it locked while the
// clock runs, so a clock's own Now must not call back into Now or SetClockForTesting here.
std::mutex clock_mu;
// Returns a reference so that SetClockForTesting can overwrite the pointer in place. Null means
// the system clock.
const Clock*& ClockPtr() {
  static const Clock* c = nullptr;
  return c;
}

std::chrono::system_clock::time_point Now() {
  std::lock_guard l(clock_mu);
  const Clock* c = ClockPtr();
  // The lock is still held during this call, so once SetClockForTesting has returned, no thread is
  // still using the clock it replaced.
  return (c ? *c : SystemClock()).Now();
}

// ---- numbers ------------------------------------------------------------

struct Number {
  // The integer view and the float view of one value are filled together, and is_float tells which
  // is the source. An integer above 2^53 may lose its low digits in f, and a float loses its
  // fraction in i, so callers have to pick the right one.
  int64_t i = 0;
  double f = 0;
  bool is_float = false;
};

// Accepts signed, unsigned and float values only; a numeric string is an error, not a number. The
// messages carry no function name, which the callers add.
Result<Number> ReadNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      // Both kinds of null are refused, and only the wording differs: "<nil>" is the type name of
      // an untyped null.
      if (v.TypeName() == "<nil>") return Error::New("expected a number, got nil");
      return Error::New("expected a number, got nil pointer");
    case Kind::kInt:
      return Number{v.AsInt(), static_cast<double>(v.AsInt()), false};
    case Kind::kUint: {
      uint64_t u = v.AsUint();
      // An unsigned value too large for int64_t is clamped in i while f keeps its size. For
      // 18446744073709551615, i is 9223372036854775807 and f is about 1.8e19. Code that needs the
      // exact value must go back to AsUint.
      int64_t i = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
      return Number{i, static_cast<double>(u), false};
    }
    case Kind::kFloat: {
      double f = v.AsFloat();
      // NaN is read as 0, so later rounding and casts do not get a NaN from a template argument.
      if (std::isnan(f)) f = 0;
      int64_t i;
      double t = std::trunc(f);
      // The constant is 2^63 as a double, one more than int64_t can hold. Casting a double outside
      // the range is undefined, so both ends are clamped before the cast, and the comparison has
      // to include equality.
      if (t >= 9.2233720368547758e18)
        i = INT64_MAX;
      else if (t <= -9.2233720368547758e18)
        i = INT64_MIN;
      else
        i = static_cast<int64_t>(t);
      return Number{i, f, true};
    }
    default:
      return Errorf("expected a number, got {}", v.TypeName());
  }
}

// Clamps to the int64_t range before casting, for the same reason as ReadNumber. NaN would fail
// both comparisons and reach the cast, so the argument must not be NaN.
int64_t RoundToInt(double f) {
  double r = std::round(f);  // half away from zero
  if (r >= 9.2233720368547758e18) return INT64_MAX;
  if (r <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

Result<int64_t> ToInt64(const Value& v) {
  QV_ASSIGN_OR_RETURN(Number n, ReadNumber(v));
  // Floats are rounded here, not truncated as in Number::i: 2.7 gives 3 although i holds 2.
  return n.is_float ? RoundToInt(n.f) : n.i;
}

Result<double> ToFloat(const Value& v) {
  QV_ASSIGN_OR_RETURN(Number n, ReadNumber(v));
  return n.f;
}

Error Wrapped(std::string_view prefix, const Error& e) { return Wrap(e, prefix); }

Error ArgErr(std::string_view name, size_t want, size_t got) {
  return Errorf("{}: wrong number of args: want {} got {}", name, want, got);
}

// One decimal, rounded half away from zero, with ".0" dropped.
std::string TrimFloat(double v) {
  // Rounding happens before formatting because formatting alone settles exact ties to even: 0.25
  // would print as 0.2, while round(2.5) / 10 gives 0.3. A value such as 12.04 becomes 12.0 and
  // then "12".
  double r = std::round(v * 10) / 10;
  std::string s = fmt::format("{:.1f}", r);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// ---- times ----------------------------------------------------------------

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time argument: nullopt for an absent time.
Result<std::optional<TimePoint>> ToTime(const Value& v) {
  // Null, a zero time and an empty string all count as an absent time, which is a success without
  // a value. An error is kept for text that cannot be parsed and for other kinds of value.
  switch (v.kind()) {
    case Kind::kNull:
      return std::optional<TimePoint>();
    case Kind::kTime:
      if (v.AsTime().IsZero()) return std::optional<TimePoint>();
      return std::optional<TimePoint>(v.AsTime().at);
    case Kind::kString: {
      const std::string& s = v.AsString();
      if (s.empty()) return std::optional<TimePoint>();
      // Reads n decimal digits, or gives -1 as soon as another character turns up. The caller must
      // have checked the length, since s is indexed without a bounds test.
      auto digits = [&](size_t from, size_t n) {
        int v = 0;
        for (size_t k = from; k < from + n; ++k) {
          if (s[k] < '0' || s[k] > '9') return -1;
          v = v * 10 + (s[k] - '0');
        }
        return v;
      };
      // These stay at -1 unless the text has the exact shape of a plain date, so the range check
      // below also rejects other shapes. A plain date stands for midnight UTC.
      int y = -1, mo = -1, d = -1;
      if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
        y = digits(0, 4);
        mo = digits(5, 2);
        d = digits(8, 2);
      }
      if (y >= 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
        auto ymd = std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d);
        // The range check lets "2024-02-30" through, but ok() knows the month lengths and refuses
        // it. The text then falls through to the timestamp parser and ends as an error because it
        // is too short.
        if (ymd.ok()) return std::optional<TimePoint>(std::chrono::sys_days(ymd));
      }
      auto t = qv::json::ParseTime(s);
      // A full timestamp such as "2006-01-02T15:04:05Z" has 20 characters, so anything shorter is
      // refused even if ParseTime takes it.
      if (t.ok() && s.size() >= 20) {
        return std::optional<TimePoint>(std::chrono::system_clock::time_point(*t));
      }
      return Errorf("cannot parse {} as a date", qv::Quote(s));
    }
    default:
      return Errorf("expected a time value, got {}", v.TypeName());
  }
}

std::tm UTC(TimePoint t) {
  // Floor, not truncation, keeps times before 1970 right: half a second before the epoch is second
  // -1, which is 23:59:59 of the day before, while truncation would give 00:00:00 of 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // gmtime_r writes into the local tm, whereas gmtime would share one static buffer between
  // threads.
  gmtime_r(&tt, &tm);
  return tm;
}

// Indexed by tm_mon, which starts at 0 for January, and by MonthName with the month number less
// one. The order must not change, and "Jan"-style short names are cut from the first three
// letters.
const char* const kMonths[] = {"January", "February", "March",     "April",
                               "May",     "June",     "July",      "August",
                               "September", "October", "November", "December"};
// Indexed by tm_wday, where Sunday is 0.
const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                       "Thursday", "Friday", "Saturday"};

// The end of a fractional-second element (".000", ",999") starting at i,
// or 0 when the run of zeros or nines is followed by another digit, which
// makes the text a literal.
size_t FracRunEnd(std::string_view layout, size_t i) {
  // The caller must have seen a separator and a digit at i, so that layout[i + 1] exists. For
  // ".000" at i the result is i + 4.
  char digit = layout[i + 1];
  size_t j = i + 1;
  while (j < layout.size() && layout[j] == digit) ++j;
  // This is what lets "15.04" mean hour, dot, minute: the zero after the dot is followed by 4, so
  // the dot stays a literal and "04" is read next as the minute.
  if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') return 0;
  return j;
}

// Go's reference-time layouts, for a time in UTC.
std::string FormatLayout(TimePoint t, std::string_view layout) {
  std::tm tm = UTC(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // As secs is floored, this lies between 0 and 999999999 even for times before 1970, which the
  // nine-digit fraction below relies on.
  int64_t ns = (t - secs).count();
  std::string out;
  size_t i = 0;
  // Tests for an element at the current position. substr cuts off at the end of the layout, so a
  // pattern longer than what is left simply does not match.
  auto starts = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  // Each turn consumes one element or one literal byte. The order of the tests matters: a longer
  // element must come before one that is its prefix, as "January" before "Jan", "2006" before "2"
  // and "15" before "1". For 5 March 2024 at 14:07, "2006-01-02 15:04" gives "2024-03-05 14:07".
  while (i < layout.size()) {
    if (starts("January")) {
      out += kMonths[tm.tm_mon];
      i += 7;
    } else if (starts("Jan")) {
      out += std::string(kMonths[tm.tm_mon]).substr(0, 3);
      i += 3;
    } else if (starts("Monday")) {
      out += kDays[tm.tm_wday];
      i += 6;
    } else if (starts("Mon")) {
      out += std::string(kDays[tm.tm_wday]).substr(0, 3);
      i += 3;
    } else if (starts("MST")) {
      // The zone name is fixed, because tm has been broken down in UTC.
      out += "UTC";
      i += 3;
    } else if (starts("2006")) {
      out += fmt::format("{:04d}", tm.tm_year + 1900);
      i += 4;
    } else if (starts("002")) {
      // tm_yday counts from 0, so 1 January prints as 001.
      out += fmt::format("{:03d}", tm.tm_yday + 1);
      i += 3;
    } else if (starts("01")) {
      out += fmt::format("{:02d}", tm.tm_mon + 1);
      i += 2;
    } else if (starts("02")) {
      out += fmt::format("{:02d}", tm.tm_mday);
      i += 2;
    } else if (starts("03")) {
      // On a 12-hour clock, hours 0 and 12 both print as 12, and 13 prints as 01.
      out += fmt::format("{:02d}", tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
      i += 2;
    } else if (starts("04")) {
      out += fmt::format("{:02d}", tm.tm_min);
      i += 2;
    } else if (starts("05")) {
      out += fmt::format("{:02d}", tm.tm_sec);
      i += 2;
    } else if (starts("06")) {
      out += fmt::format("{:02d}", (tm.tm_year + 1900) % 100);
      i += 2;
    } else if (starts("15")) {
      out += fmt::format("{:02d}", tm.tm_hour);
      i += 2;
    } else if (starts("_2006")) {
      // Here the underscore is literal text in front of a year. Tested after "_2", the same input
      // would be taken as a space-padded day, with "006" left to be read on its own.
      out += fmt::format("_{:04d}", tm.tm_year + 1900);
      i += 5;
    } else if (starts("__2")) {
      out += fmt::format("{:>3d}", tm.tm_yday + 1);
      i += 3;
    } else if (starts("_2")) {
      out += fmt::format("{:>2d}", tm.tm_mday);
      i += 2;
    } else if (starts("Z070000") || starts("Z07:00:00")) {
      // The offset is zero in UTC. The elements that begin with Z therefore print a bare "Z",
      // while those that begin with a minus sign print the zero offset in digits with a plus sign.
      // Here too the longer forms are tested first, as "Z07" is a prefix of the others.
      out += "Z";
      i += starts("Z070000") ? 7 : 9;
    } else if (starts("-070000")) {
      out += "+000000";
      i += 7;
    } else if (starts("-07:00:00")) {
      out += "+00:00:00";
      i += 9;
    } else if (starts("Z07:00")) {
      out += "Z";
      i += 6;
    } else if (starts("Z0700")) {
      out += "Z";
      i += 5;
    } else if (starts("-07:00")) {
      out += "+00:00";
      i += 6;
    } else if (starts("-0700")) {
      out += "+0000";
      i += 5;
    } else if (starts("Z07")) {
      out += "Z";
      i += 3;
    } else if (starts("-07")) {
      out += "+00";
      i += 3;
    } else if (starts("PM")) {
      out += tm.tm_hour >= 12 ? "PM" : "AM";
      i += 2;
    } else if (starts("pm")) {
      out += tm.tm_hour >= 12 ? "pm" : "am";
      i += 2;
    } else if ((starts(".0") || starts(".9") || starts(",0") || starts(",9")) &&
               FracRunEnd(layout, i) != 0) {
      size_t j = FracRunEnd(layout, i);
      char digit = layout[i + 1];
      size_t n = j - i - 1;
      // The nanoseconds are padded to nine digits before cutting, so the leading zeros survive:
      // 5000000 ns becomes "005000000", and ".000" prints ".005". The fraction is cut, not
      // rounded, and runs longer than nine digits give nine.
      std::string frac = fmt::format("{:09d}", ns).substr(0, std::min<size_t>(n, 9));
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // A run of nines drops trailing zeros, so 120000000 ns under ".999" prints ".12". If
        // nothing is left, the separator goes as well.
        if (!frac.empty()) out += layout[i] + frac;
      } else {
        out += layout[i] + frac;
      }
      i = j;
    } else if (starts("1")) {
      // Single digits 1 to 5 are elements too, so such a digit in a layout's plain text is
      // replaced and not copied.
      out += std::to_string(tm.tm_mon + 1);
      i += 1;
    } else if (starts("2")) {
      out += std::to_string(tm.tm_mday);
      i += 1;
    } else if (starts("3")) {
      out += std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
      i += 1;
    } else if (starts("4")) {
      out += std::to_string(tm.tm_min);
      i += 1;
    } else if (starts("5")) {
      out += std::to_string(tm.tm_sec);
      i += 1;
    } else {
      // Copying byte by byte leaves multi-byte UTF-8 text in a layout intact.
      out += layout[i];
      i += 1;
    }
  }
  return out;
}

// ---- text helpers ---------------------------------------------------------

// One character at s[i]; *valid tells whether the bytes were valid UTF-8
// (an invalid byte reads as U+FFFD of length 1).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i, bool* valid = nullptr) {
  char32_t r = 0;
  size_t n = qv::utf8::Decode(s, i, &r);
  // Set before the early return, because a real U+FFFD in the text and a broken byte yield the
  // same character and only this flag tells them apart.
  if (valid) *valid = n != 0;
  // The length of 1 matters to the loops that advance by it: with 0 they would never get past a
  // broken byte.
  if (n == 0) return {0xFFFD, 1};
  return {static_cast<uint32_t>(r), n};
}

void AppendRune(std::string& out, uint32_t r) { qv::utf8::Append(out, static_cast<char32_t>(r)); }

locale_t UTF8Locale() {
  static locale_t loc = [] {
    // Only the character class part is loaded, and the process-wide locale is left alone. The
    // result is null if the system has no "C.UTF-8", which MapCase checks for. The locale is kept
    // for the life of the program and not freed.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Maps one code point to exactly one, so a letter whose upper case takes two, such as the German
// sharp s, is not expanded. Without the UTF-8 locale, only ASCII letters change.
uint32_t MapCase(uint32_t r, bool upper) {
  locale_t l = UTF8Locale();
  if (l)
    return static_cast<uint32_t>(upper ? towupper_l(static_cast<wint_t>(r), l)
                                       : towlower_l(static_cast<wint_t>(r), l));
  if (r < 0x80)
    return static_cast<uint32_t>(upper ? std::toupper(static_cast<int>(r))
                                       : std::tolower(static_cast<int>(r)));
  return r;
}

std::string CaseMap(std::string_view s, bool upper) {
  std::string out;
  // Only a starting size: the output can grow when a mapped letter or the replacement for a broken
  // byte takes more bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool valid;
    auto [r, n] = DecodeRune(s, i, &valid);
    if (!valid) {
      // A broken byte is written out as U+FFFD, so the output is valid UTF-8 at this point.
      // TitleCase differs and keeps the byte as it was.
      out += "\xEF\xBF\xBD";
    } else {
      AppendRune(out, MapCase(r, upper));
    }
    i += n;
  }
  return out;
}

bool IsUnicodeSpace(uint32_t r) { return qv::utf8::IsSpace(static_cast<char32_t>(r)); }

// Raises the first letter of the text and each one after white space, an underscore or a hyphen,
// and leaves the rest alone. "read_only-mode" becomes "Read Only-Mode", and "API key" becomes "API
// Key".
std::string TitleCase(std::string_view s) {
  std::string out;
  bool start = true;
  for (size_t i = 0; i < s.size();) {
    bool valid;
    auto [r, n] = DecodeRune(s, i, &valid);
    // Done before the start test below, so that the space replacing an underscore begins a new
    // word.
    if (r == '_') r = ' ';
    if (!valid) {
      out.append(s.substr(i, n));
      start = false;
    } else {
      AppendRune(out, start ? MapCase(r, true) : r);
      start = IsUnicodeSpace(r) || r == '-';
    }
    i += n;
  }
  return out;
}

// ---- icons ----------------------------------------------------------------

const std::map<std::string, std::string>& IconTable() {
  // Maps a name to the inner part of an SVG drawing; the "icon" function adds the outer element
  // with its 24 by 24 view box and stroke settings. The markup is put into pages unescaped, so
  // entries must be fixed literals. The map keeps its keys sorted, which gives iconNames its
  // order.
  static const std::map<std::string, std::string> t = {
      {"home", R"(<path d="M3 11l9-8 9 8"/><path d="M5 10v10h14V10"/><path d="M10 20v-6h4v6"/>)"},
      {"tunnels",
       R"(<path d="M4 8h14"/><path d="M15 5l3 3-3 3"/><path d="M20 16H6"/><path d="M9 13l-3 3 3 3"/>)"},
      {"globe",
       R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z"/>)"},
      {"server",
       R"(<rect x="3" y="4" width="18" height="7" rx="2"/><rect x="3" y="13" width="18" height="7" rx="2"/><path d="M7 7.5h.01"/><path d="M7 16.5h.01"/>)"},
      {"key",
       R"(<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9"/><path d="M17 6l3 3"/><path d="M15 8l2 2"/>)"},
      {"chart",
       R"(<path d="M3 20h18"/><path d="M6 16v-5"/><path d="M12 16V6"/><path d="M18 16v-8"/>)"},
      {"card",
       R"(<rect x="2" y="5" width="20" height="14" rx="2"/><path d="M2 10h20"/><path d="M6 15h4"/>)"},
      {"user", R"(<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7"/>)"},
      {"users",
       R"(<circle cx="9" cy="8" r="3.5"/><path d="M2 20c0-3.6 3-6 7-6s7 2.4 7 6"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7"/><path d="M18 14c2.4.6 4 2.8 4 6"/>)"},
      {"shield", R"(<path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6l8-3z"/>)"},
      {"layers",
       R"(<path d="M12 3l9 4.5-9 4.5-9-4.5z"/><path d="M3 12l9 4.5 9-4.5"/><path d="M3 16.5l9 4.5 9-4.5"/>)"},
      {"list",
       R"(<path d="M9 6h12"/><path d="M9 12h12"/><path d="M9 18h12"/><circle cx="4" cy="6" r="1"/><circle cx="4" cy="12" r="1"/><circle cx="4" cy="18" r="1"/>)"},
      {"arrow-left", R"(<path d="M20 12H4"/><path d="M10 6l-6 6 6 6"/>)"},
      {"arrow-right", R"(<path d="M4 12h16"/><path d="M14 6l6 6-6 6"/>)"},
      {"logout",
       R"(<path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4"/><path d="M15 8l4 4-4 4"/><path d="M19 12H9"/>)"},
      {"copy",
       R"(<rect x="8" y="8" width="13" height="13" rx="2"/><path d="M16 8V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h3"/>)"},
      {"check", R"(<path d="M4 12.5l5 5L20 6.5"/>)"},
      {"book",
       R"(<path d="M5 4.5A1.5 1.5 0 0 1 6.5 3H19v16H6.5A1.5 1.5 0 0 0 5 20.5z"/><path d="M5 20.5A1.5 1.5 0 0 0 6.5 22H19v-3"/>)"},
      {"external",
       R"(<path d="M14 4h6v6"/><path d="M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>)"},
      {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v5"/><path d="M12 8h.01"/>)"},
      {"alert", R"(<path d="M12 3.5L2.5 20h19z"/><path d="M12 10v4.5"/><path d="M12 17.5h.01"/>)"},
      {"check-circle", R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.5 2.5L16 9.5"/>)"},
      {"x-circle", R"(<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6"/><path d="M15 9l-6 6"/>)"},
      {"x", R"(<path d="M6 6l12 12"/><path d="M18 6L6 18"/>)"},
      {"download", R"(<path d="M12 3v12"/><path d="M7 10l5 5 5-5"/><path d="M4 20h16"/>)"},
      {"terminal",
       R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 9l3 3-3 3"/><path d="M12 15h5"/>)"},
      {"plus", R"(<path d="M12 5v14"/><path d="M5 12h14"/>)"},
      {"trash",
       R"(<path d="M4 7h16"/><path d="M9 7V4h6v3"/><path d="M6 7l1 13h10l1-13"/><path d="M10 11v6"/><path d="M14 11v6"/>)"},
      {"lock",
       R"(<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>)"},
      {"zap", R"(<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>)"},
      {"refresh",
       R"(<path d="M20 11a8 8 0 0 0-14.3-4.3L4 8.5"/><path d="M4 4v4.5h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.3l1.7-1.8"/><path d="M20 20v-4.5h-4.5"/>)"},
      {"settings",
       R"(<circle cx="12" cy="12" r="3.5"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>)"},
      {"activity", R"(<path d="M3 12h4l3-8 4 16 3-8h4"/>)"},
      {"clock", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>)"},
      {"menu", R"(<path d="M4 6h16"/><path d="M4 12h16"/><path d="M4 18h16"/>)"},
      {"search", R"(<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>)"},
      {"mail", R"(<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 7l9 6 9-6"/>)"},
      {"sparkles",
       R"(<path d="M12 3v4M12 17v4M3 12h4M17 12h4M5.6 5.6l2.8 2.8M15.6 15.6l2.8 2.8M5.6 18.4l2.8-2.8M15.6 8.4l2.8-2.8"/>)"},
  };
  return t;
}

// ---- list and map helpers -------------------------------------------------

bool LooselyEqual(const Value& a, const Value& b) {
  // Numbers are compared by value across kinds, so integer 3 equals float 3.0. A number never
  // equals a value that is not one, not even the string "3".
  auto na = ReadNumber(a);
  if (na.ok()) {
    auto nb = ReadNumber(b);
    if (!nb.ok()) return false;
    if (na->is_float || nb->is_float) return na->f == nb->f;
    // The raw unsigned values are needed here, as Number::i is clamped: 2^63 and 2^64 - 1 would
    // both read as INT64_MAX and look equal.
    if (a.kind() == Kind::kUint && b.kind() == Kind::kUint) return a.AsUint() == b.AsUint();
    if (a.kind() == Kind::kUint || b.kind() == Kind::kUint) {
      const Value& u = a.kind() == Kind::kUint ? a : b;
      const Value& s = a.kind() == Kind::kUint ? b : a;
      // The sign is tested before the cast, or -1 would turn into 18446744073709551615 and match
      // that unsigned value.
      return s.AsInt() >= 0 && static_cast<uint64_t>(s.AsInt()) == u.AsUint();
    }
    return na->i == nb->i;
  }
  if (a.is_null() && b.is_null()) return true;
  // Equal kinds are not enough: two strings whose type names differ do not match.
  if (a.kind() != b.kind() || a.TypeName() != b.TypeName()) return false;
  switch (a.kind()) {
    case Kind::kBool:
    case Kind::kString:
    case Kind::kTime:
      return StrictEqual(a, b);
    default:
      // Lists, maps, records and functions are never equal here, not even to themselves.
      return false;
  }
}

using Args = std::span<const Value>;

// The values that JSON cannot hold (NaN, infinities, functions outside
// records) make "json" fail instead of writing something else.
Error JSONEncodable(const Value& v) {
  switch (v.kind()) {
    case Kind::kFloat: {
      double f = v.AsFloat();
      if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
      if (std::isinf(f))
        return Error::New(f > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
      return {};
    }
    case Kind::kFunc:
      return Errorf("json: unsupported type: {}", v.TypeName());
    case Kind::kList:
      // Walks nested values depth first and stops at the first one that cannot be written. A
      // function directly inside a list or map is an error, while one in a record field is
      // skipped.
      for (const auto& e : v.AsList()) QV_RETURN_IF_ERROR(JSONEncodable(e));
      return {};
    case Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) QV_RETURN_IF_ERROR(JSONEncodable(e));
      return {};
    case Kind::kRecord: {
      const tmpl::RecordData& r = v.AsRecord();
      for (size_t i = 0; i < r.fields.size(); ++i) {
        const Value& e = r.fields[i].second;
        // Function fields and fields named "-" are not written.
        if (e.kind() == Kind::kFunc) continue;
        // json_names runs parallel to fields but may be shorter, hence the bounds test. A skipped
        // field is not examined at all, so a NaN in it does no harm.
        if (i < r.json_names.size() && r.json_names[i] == "-") continue;
        QV_RETURN_IF_ERROR(JSONEncodable(e));
      }
      return {};
    }
    default:
      return {};
  }
}

// Serves all five arithmetic functions; any op other than the four named in the switches means
// remainder. Errors are prefixed with the symbol, such as "+", not with the template name "add".
Result<Value> Arith(char op, Args a) {
  if (a.size() != 2) return Errorf("{}: wrong number of args: want 2 got {}", op, a.size());
  auto x = ReadNumber(a[0]);
  if (!x.ok()) return Wrap(x.error(), std::string(1, op));
  auto y = ReadNumber(a[1]);
  if (!y.ok()) return Wrap(y.error(), std::string(1, op));
  // One float operand is enough to do the work in floating point: 1 + 0.5 gives 1.5. Division or
  // remainder by zero gives 0 instead of infinity or NaN.
  if (x->is_float || y->is_float) {
    double p = x->f, q = y->f;
    switch (op) {
      case '+':
        return Value(p + q);
      case '-':
        return Value(p - q);
      case '*':
        return Value(p * q);
      case '/':
        return Value(q == 0 ? 0.0 : p / q);
      default:
        return Value(q == 0 ? 0.0 : std::fmod(p, q));
    }
  }
  // Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined: INT64_MAX +
  // 1 gives INT64_MIN. Unsigned arguments above INT64_MAX arrive here already clamped by
  // ReadNumber.
  uint64_t p = static_cast<uint64_t>(x->i), q = static_cast<uint64_t>(y->i);
  switch (op) {
    case '+':
      return Value(static_cast<int64_t>(p + q));
    case '-':
      return Value(static_cast<int64_t>(p - q));
    case '*':
      return Value(static_cast<int64_t>(p * q));
    case '/':
      // INT64_MIN / -1 would be 2^63, which does not fit and can stop the program, so it gives 0
      // just as division by zero does. Other quotients drop the fraction: 7 / 2 is 3 and -7 / 2 is
      // -3.
      if (y->i == 0 || (x->i == INT64_MIN && y->i == -1)) return Value(int64_t{0});
      return Value(x->i / y->i);
    default:
      // Any remainder by -1 is 0, so this shortcut costs nothing and avoids the overflow of
      // INT64_MIN % -1. Otherwise the sign follows the left operand: -7 % 3 is -1.
      if (y->i == 0 || y->i == -1) return Value(int64_t{0});
      return Value(x->i % y->i);
  }
}

}  // namespace

std::string_view MonthName(std::chrono::month m) {
  // The test keeps the index between 0 and 11; an invalid month gives empty text. The view points
  // at a literal, so it stays valid.
  return m.ok() ? kMonths[static_cast<unsigned>(m) - 1] : "";
}

// Stores the pointer without taking ownership. The clock must outlive its use here, until another
// call replaces it; null brings back the system clock.
void SetClockForTesting(const Clock* now) {
  std::lock_guard l(clock_mu);
  ClockPtr() = now;
}

// Uses steps of 1024 and one decimal, which is kept even when it is zero: 1536 gives "1.5 KiB" and
// 1024 gives "1.0 KiB". Below 1024 the count is printed whole.
std::string FormatBytes(int64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose positive value does not fit in
  // int64_t. FormatPrice does the same.
  uint64_t m = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string sign = neg ? "-" : "";
  if (m < 1024) return sign + std::to_string(m) + " B";
  double v = static_cast<double>(m);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  // Rounding can lift a value to 1024.0 after the loop has stopped. For 1048575 bytes the loop
  // leaves 1023.999 KiB, which would print as "1024.0 KiB"; one more step makes it "1.0 MiB".
  if (std::round(v * 10) / 10 >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return sign + fmt::format("{:.1f}", std::round(v * 10) / 10) + " " + units[u];
}

// Takes bytes per second and prints bits per second in steps of 1000, with 0 meaning no limit. So
// 125000 gives "1 Mbit/s". Above the last unit the number just keeps growing.
std::string FormatRate(int64_t n) {
  static const char* units[] = {"bit/s", "Kbit/s", "Mbit/s", "Gbit/s", "Tbit/s", "Pbit/s"};
  if (n == 0) return "Unlimited";
  // Multiplying as a double avoids the overflow that 8 times a large int64_t would cause.
  double v = static_cast<double>(n) * 8;
  bool neg = v < 0;
  double m = std::fabs(v);
  size_t u = 0;
  while (m >= 1000 && u + 1 < std::size(units)) {
    m /= 1000;
    ++u;
  }
  // The same carry as in FormatBytes: 124999 bytes are 999.992 Kbit, which rounds to 1000 and so
  // prints as "1 Mbit/s".
  if (std::round(m * 10) / 10 >= 1000 && u + 1 < std::size(units)) {
    m /= 1000;
    ++u;
  }
  return (neg ? "-" : "") + TrimFloat(m) + " " + units[u];
}

// Treats the amount as hundredths of any currency, and zero is "Free" whatever the currency. The
// sign goes in front of everything: -500 gives "-$5.00" in USD and "-EUR 5.00" in EUR.
std::string FormatPrice(int64_t cents, std::string_view currency) {
  if (cents == 0) return "Free";
  bool neg = cents < 0;
  uint64_t m = neg ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string whole = std::to_string(m / 100);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three, but not at the
    // front. For 1234567 cents, whole is "12345", the comma falls before the third digit, and the
    // amount is "12,345.67".
    if (i && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  std::string amount = grouped + fmt::format(".{:02d}", m % 100);
  std::string cur = CaseMap(TrimASCIISpace(currency), true);
  std::string out = neg ? "-" : "";
  if (cur.empty() || cur == "USD") return out + "$" + amount;
  return out + cur + " " + amount;
}

namespace {
std::string TimeAgoAt(TimePoint t, TimePoint now) {
  using namespace std::chrono;
  auto d = now - t;
  bool past = d >= nanoseconds(0);
  // The bands work on the absolute distance in seconds, and past only picks the wording at the
  // end. Anything within 45 seconds, before or after now, is "just now".
  double m = std::fabs(duration<double>(d).count());
  if (m < 45) return "just now";
  auto phrase = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  std::string p;
  // The band limits fit the rounding. At 90 seconds, 1.5 rounds to 2 minutes, so "1 minute" ends
  // there; 36 hours likewise begin at 2 days. Months are 30 days long, so 364 days give "12
  // months". Years are cut, not rounded, so 700 days give "1 year".
  double hours = m / 3600;
  if (m < 90)
    p = "1 minute";
  else if (m < 45 * 60)
    p = phrase(RoundToInt(m / 60), "minute");
  else if (m < 90 * 60)
    p = "1 hour";
  else if (m < 22 * 3600)
    p = phrase(RoundToInt(hours), "hour");
  else if (m < 36 * 3600)
    p = "1 day";
  else if (m < 30 * 86400)
    p = phrase(RoundToInt(hours / 24), "day");
  else if (m < 365 * 86400.0)
    p = phrase(std::max<int64_t>(1, RoundToInt(hours / 24 / 30)), "month");
  else
    p = phrase(std::max<int64_t>(1, static_cast<int64_t>(hours / 24 / 365)), "year");
  return past ? p + " ago" : "in " + p;
}
}  // namespace

std::string TimeAgo(std::chrono::system_clock::time_point t) {
  // The epoch stands for an unset time here. The "timeago" function does not come this way: it
  // takes absence from ToTime, so the string "1970-01-01" is a real date there.
  if (t == std::chrono::system_clock::time_point{}) return "never";
  return TimeAgoAt(std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                   std::chrono::time_point_cast<std::chrono::nanoseconds>(Now()));
}

double BytesPerSecToMbit(int64_t n) { return static_cast<double>(n) * 8 / 1000000; }

// The inverse of BytesPerSecToMbit, with a megabit of 1000000 bits: 12.5 gives 1562500. The result
// is rounded to whole bytes.
int64_t MbitToBytesPerSec(double mbit) { return RoundToInt(mbit * 1000000 / 8); }

Value logoMarkHTML() {
  return Value::HTML(
      R"(<svg xmlns="http://www.w3.org/2000/svg" class="logo-mark" viewBox="0 0 32 32" width="28" height="28" aria-hidden="true" focusable="false">)"
      R"(<rect class="logo-bg" width="32" height="32" rx="8" fill="#4f46e5"/>)"
      R"(<path d="M8.5 23v-5a7.5 7.5 0 0 1 15 0v5" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/>)"
      R"(<path d="M16 23v-9M12.8 17.2L16 14l3.2 3.2" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>)"
      R"(</svg>)");
}

std::vector<std::string> iconNames() {
  std::vector<std::string> names;
  for (const auto& [k, v] : IconTable()) names.push_back(k);
  return names;
}

// Builds a new map on each call. The stored lambdas hold copies of what they capture, so they can
// outlive this call.
tmpl::FuncMap Funcs() {
  tmpl::FuncMap m;
  // Registers a function of one integer and takes care of the argument count, the conversion and
  // the error prefix. It captures m by reference, which is fine as it is used only inside this
  // call; the lambda it stores copies n and f. Float arguments are rounded by ToInt64.
  auto num_fn = [&](const char* name, std::function<Result<Value>(int64_t)> f) {
    std::string n = name;
    m[n] = [n, f](Args a) -> Result<Value> {
      if (a.size() != 1) return ArgErr(n, 1, a.size());
      auto v = ToInt64(a[0]);
      if (!v.ok()) return Wrapped(n, v.error());
      return f(*v);
    };
  };
  num_fn("bytes", [](int64_t n) -> Result<Value> { return Value(FormatBytes(n)); });
  // Zero means no limit here, while "bytes" prints "0 B" for it.
  num_fn("quota", [](int64_t n) -> Result<Value> {
    return Value(n == 0 ? std::string("Unlimited") : FormatBytes(n));
  });
  num_fn("rate", [](int64_t n) -> Result<Value> { return Value(FormatRate(n)); });
  num_fn("unlimited", [](int64_t n) -> Result<Value> {
    return Value(n == 0 ? std::string("Unlimited") : std::to_string(n));
  });
  m["pct"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("pct", 1, a.size());
    auto f = ToFloat(a[0]);
    if (!f.ok()) return Wrapped("pct", f.error());
    // An infinity prints as "0%". Other values are rounded but not limited, so 150 gives "150%".
    double v = std::isinf(*f) ? 0 : *f;
    return Value(std::to_string(RoundToInt(v)) + "%");
  };
  m["percentOf"] = [](Args a) -> Result<Value> {
    if (a.size() != 2) return ArgErr("percentOf", 2, a.size());
    auto x = ToFloat(a[0]);
    if (!x.ok()) return Wrapped("percentOf", x.error());
    auto y = ToFloat(a[1]);
    if (!y.ok()) return Wrapped("percentOf", y.error());
    // A total of zero gives 0 percent, which avoids the division.
    if (*y == 0) return Value(0.0);
    double r = *x / *y * 100;
    // Infinity divided by infinity is NaN, which fails both range comparisons and so needs its own
    // test. The result lies between 0 and 100: 1 of 4 gives 25, and 5 of 4 gives 100.
    if (std::isnan(r) || r < 0) r = 0;
    if (r > 100) r = 100;
    return Value(r);
  };
  m["timeago"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("timeago", 1, a.size());
    auto t = ToTime(a[0]);
    if (!t.ok()) return Wrapped("timeago", t.error());
    // There are two layers: t holds the result, and *t the optional time inside it. An absent time
    // is not an error and gets its own text.
    if (!*t) return Value("never");
    return Value(TimeAgoAt(**t, std::chrono::time_point_cast<std::chrono::nanoseconds>(Now())));
  };
  m["datetime"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("datetime", 1, a.size());
    auto t = ToTime(a[0]);
    if (!t.ok()) return Wrapped("datetime", t.error());
    if (!*t) return Value("\xE2\x80\x94");
    return Value(FormatLayout(**t, "2006-01-02 15:04") + " UTC");
  };
  m["date"] = [](Args a) -> Result<Value> {
    if (a.empty()) return Error::New("date: wrong number of args: want at least 1 got 0");
    auto t = ToTime(a[0]);
    if (!t.ok()) return Wrapped("date", t.error());
    if (!*t) return Value("\xE2\x80\x94");
    std::string layout = "2006-01-02";
    // A second argument that is not a string, or is empty, is ignored in favour of the default
    // layout, and further arguments are not looked at.
    if (a.size() > 1 && a[1].kind() == Kind::kString && !a[1].AsString().empty())
      layout = a[1].AsString();
    return Value(FormatLayout(**t, layout));
  };
  for (char op : std::string("+-*/%")) {
    const char* name = op == '+'   ? "add"
                       : op == '-' ? "sub"
                       : op == '*' ? "mul"
                       : op == '/' ? "div"
                                   : "mod";
    // op is captured by value because the loop variable is gone by the time a template calls the
    // function.
    m[name] = [op](Args a) { return Arith(op, a); };
  }
  m["json"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("json", 1, a.size());
    // The check has to come before ToJSON, whose result is passed on with no error test. The
    // output is marked as script, not as plain text.
    if (Error e = JSONEncodable(a[0]); e) return Wrapped("json", e);
    return Value::JS(tmpl::ToJSON(a[0]));
  };
  m["upper"] = [](Args a) -> Result<Value> {
    // Numbers are not turned into text here. A wrong count and a wrong type share one message, and
    // a.empty() is tested so that a[0] is not read when there is no argument.
    if (a.size() != 1 || a[0].kind() != Kind::kString)
      return Errorf("upper: expected a string, got {}", a.empty() ? "nothing" : a[0].TypeName());
    return Value(CaseMap(a[0].AsString(), true));
  };
  m["lower"] = [](Args a) -> Result<Value> {
    if (a.size() != 1 || a[0].kind() != Kind::kString)
      return Errorf("lower: expected a string, got {}", a.empty() ? "nothing" : a[0].TypeName());
    return Value(CaseMap(a[0].AsString(), false));
  };
  m["title"] = [](Args a) -> Result<Value> {
    if (a.size() != 1 || a[0].kind() != Kind::kString)
      return Errorf("title: expected a string, got {}", a.empty() ? "nothing" : a[0].TypeName());
    return Value(TitleCase(a[0].AsString()));
  };
  m["join"] = [](Args a) -> Result<Value> {
    if (a.size() != 2) return ArgErr("join", 2, a.size());
    std::string sep = a[1].ToText();
    // A null list joins to empty text; without this line it would fail the kind test below. The
    // separator may be any value, since it is taken as text.
    if (a[0].is_null()) return Value(std::string());
    if (a[0].kind() != Kind::kList)
      return Errorf("join: expected a slice, got {}", a[0].TypeName());
    std::string out;
    bool first = true;
    for (const auto& e : a[0].AsList()) {
      if (!first) out += sep;
      first = false;
      e.AppendText(out);
    }
    return Value(std::move(out));
  };
  m["contains"] = [](Args a) -> Result<Value> {
    if (a.size() != 2) return ArgErr("contains", 2, a.size());
    const Value& h = a[0];
    const Value& n = a[1];
    switch (h.kind()) {
      case Kind::kString:
        // For text this is a substring search, with other needles turned into text first: "port
        // 80" contains the number 80. An empty needle is always found.
        return Value(h.AsString().find(n.kind() == Kind::kString ? n.AsString() : n.ToText()) !=
                     std::string::npos);
      case Kind::kNull:
        return Value(false);
      case Kind::kList:
        // List items are matched by LooselyEqual, so a list holding integer 3 contains 3.0 but not
        // "3".
        for (const auto& e : h.AsList())
          if (LooselyEqual(e, n)) return Value(true);
        return Value(false);
      case Kind::kMap:
        // Maps are searched by key, not by value, and a needle that is not a string cannot be a
        // key.
        if (n.kind() != Kind::kString) return Value(false);
        return Value(h.AsMap().count(n.AsString()) > 0);
      default:
        return Errorf("contains: unsupported haystack {}", h.TypeName());
    }
  };
  m["dict"] = [](Args a) -> Result<Value> {
    // An even count is what makes a[i + 1] valid in the loop. No arguments at all give an empty
    // map.
    if (a.size() % 2) return Errorf("dict: odd number of arguments ({})", a.size());
    Map out;
    for (size_t i = 0; i < a.size(); i += 2) {
      // A string marked as safe markup of some kind is refused as a key, as only plain strings are
      // taken. The number in the message counts pairs from 0.
      if (a[i].kind() != Kind::kString || a[i].safe() != tmpl::Safe::kNone)
        return Errorf("dict: key {} is {}, want string", i / 2, a[i].TypeName());
      // When a key is repeated, the last value wins.
      out.insert_or_assign(a[i].AsString(), a[i + 1]);
    }
    return Value(std::move(out));
  };
  m["seq"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("seq", 1, a.size());
    auto n = ToInt64(a[0]);
    if (!n.ok()) return Wrapped("seq", n.error());
    // Checked before anything is built, so that a huge argument cannot use up memory. Zero and
    // negative counts give an empty list, and 3 gives 1, 2, 3.
    if (*n > 10000) return Errorf("seq: {} exceeds the maximum of {}", *n, 10000);
    List out;
    for (int64_t i = 1; i <= *n; ++i) out.push_back(Value(i));
    return Value(std::move(out));
  };
  m["price"] = [](Args a) -> Result<Value> {
    if (a.size() != 2) return ArgErr("price", 2, a.size());
    auto n = ToInt64(a[0]);
    if (!n.ok()) return Wrapped("price", n.error());
    return Value(FormatPrice(*n, a[1].ToText()));
  };
  m["plural"] = [](Args a) -> Result<Value> {
    if (a.size() < 2)
      return Errorf("plural: wrong number of args: want at least 2 got {}", a.size());
    auto n = ToInt64(a[0]);
    if (!n.ok()) return Wrapped("plural", n.error());
    std::string singular = a[1].ToText();
    // Returns only the word, without the number. Zero takes the plural, and a float is rounded
    // first, so 1.2 counts as one. With "entry" and "entries", 2 gives "entries"; with "day" alone
    // it gives "days".
    if (*n == 1 || *n == -1) return Value(singular);
    if (a.size() > 2) return Value(a[2].ToText());
    return Value(singular + "s");
  };
  m["icon"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("icon", 1, a.size());
    const auto& t = IconTable();
    auto it = a[0].kind() == Kind::kString ? t.find(a[0].AsString()) : t.end();
    // An unknown name or a value that is not a string draws nothing instead of failing the page.
    // The iterator must not be used before this test.
    if (it == t.end()) return Value::HTML("");
    return Value::HTML(
        R"(<svg xmlns="http://www.w3.org/2000/svg" class="icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">)" +
        it->second + "</svg>");
  };
  m["iconNames"] = [](Args) -> Result<Value> {
    List out;
    for (auto& n : iconNames()) out.push_back(Value(n));
    return Value(std::move(out));
  };
  m["asset"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("asset", 1, a.size());
    return Value::URL(AssetURL(a[0].ToText()));
  };
  m["initial"] = [](Args a) -> Result<Value> {
    if (a.size() != 1) return ArgErr("initial", 1, a.size());
    std::string s = a[0].ToText();
    size_t b = 0, e = s.size();
    // Trim Unicode white space at both ends.
    while (b < e) {
      auto [r, n] = DecodeRune(s, b);
      // A broken byte reads as U+FFFD, which is not white space, so trimming stops there and the
      // check after the loop turns it into "?".
      if (!IsUnicodeSpace(r)) break;
      b += n;
    }
    // Reached when the text is empty or all white space.
    if (b >= e) return Value("?");
    bool valid;
    auto [r, n] = DecodeRune(s, b, &valid);
    if (!valid) return Value("?");
    std::string out;
    AppendRune(out, MapCase(r, true));
    return Value(out);
  };
  m["year"] = [](Args) -> Result<Value> {
    // Goes through Now, so a clock set for testing applies, and the year is the one in UTC.
    // Arguments are ignored.
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(Now());
    return Value(static_cast<int64_t>(UTC(now).tm_year + 1900));
  };
  return m;
}

}  // namespace qv::ui
