// The non-template half of the codec: string escaping, numbers, times,
// raw-JSON compaction and the parse step on Boost.JSON.
#include "internal/platform/json/json.h"

#include <boost/json/parser.hpp>
#include <charconv>
#include <cstring>

#include "internal/platform/format/utf8.h"

namespace qv::json {

// Returned when the text stops before a value is complete, from both Compactor::Bad and ParseInto.
// It carries no SyntaxError and so no offset, because there is no offending byte to point at.
const Error ErrUnexpectedEnd = Error::New("json: unexpected end of JSON input");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a plain run in AppendString, without and with the HTML
// escapes.
constexpr auto specialBytes(bool html) {
  // Indexed by unsigned byte value and built at compile time. Bytes from 0x80 up are marked
  // although most of them are copied unchanged: AppendString has to stop and decode them to find
  // invalid UTF-8 and the separators U+2028 and U+2029.
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  for (int i = 0x80; i < 256; ++i) t[i] = true;
  if (html) t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr auto kSpecial = specialBytes(false);
constexpr auto kSpecialHTML = specialBytes(true);

// Whether any of the eight bytes of x may end a plain run: a control byte,
// a byte of 0x80 or above, a quote, a backslash, or (html) one of "<>&".
// Each test is exact; the caller looks at the bytes one by one when true.
inline bool mayEndRun(uint64_t x, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Finds a zero byte: subtracting 1 from 0x00 borrows and sets the high bit, while ~v drops bytes
  // whose high bit was set already. XOR with a repeated character turns a match into zero, so 0x22
  // ^ 0x22 = 0 reports a quote.
  auto has = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // This test must come first. It removes bytes with the high bit set, so the subtraction tests
  // below see only values up to 0x7F.
  if ((x & kHigh) != 0) return true;
  // 0x1F - 0x20 wraps to 0xFF and sets the high bit, while 0x20 - 0x20 gives 0 and does not. A
  // borrow can disturb the next higher byte, but only after a byte that is itself a hit, so the
  // yes or no answer stays right.
  if (((x - kOnes * 0x20) & ~x & kHigh) != 0) return true;  // a byte below 0x20
  if (has(x ^ (kOnes * '"')) || has(x ^ (kOnes * '\\'))) return true;
  return html && (has(x ^ (kOnes * '<')) || has(x ^ (kOnes * '>')) || has(x ^ (kOnes * '&')));
}

void AppendU(std::string& out, uint32_t v) {
  char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

}  // namespace

// Bytes from start up to i are a pending run that needs no change. They are copied in one append
// when an escape interrupts them, and start then moves past the escaped input. For a"b the run a
// is copied, then \" is written, start becomes 2, and the final append adds b.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const auto& special = escape_html ? kSpecialHTML : kSpecial;
  // Room for the text and its two quotes, which is enough when nothing needs escaping. Each escape
  // can make the string grow beyond this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < s.size()) {
    // Plain text (tokens, names, addresses) goes eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t x;
      // memcpy allows a load from any alignment. Byte order does not matter, since mayEndRun only
      // says whether some byte in the block is special, not which one.
      std::memcpy(&x, s.data() + i, 8);
      if (mayEndRun(x, escape_html)) break;
      i += 8;
    }
    // The block loop can consume the text exactly to its end, and s[i] below would then be out of
    // range.
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // An ordinary byte here is either in a tail shorter than eight bytes or in front of the
    // special byte that stopped the block loop. After stepping over it the block loop is tried
    // again from the new position.
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t n = utf8::Decode(s, i, &cp);
      // A valid multi-byte character simply joins the pending run. U+2028 and U+2029 are escaped
      // whatever escape_html says, because JavaScript before ES2019 treats them as line ends
      // inside string literals.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      // A length of 0 means the bytes at i do not decode. Only one byte is skipped, so decoding
      // resumes at the very next byte and a valid character after a stray byte is kept.
      if (n == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        AppendU(out, cp);
        i += n;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Backspace and form feed too: peers expect \u0008 and \u000c.
        AppendU(out, c);
        break;
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. Returns false and leaves out
// untouched for NaN and the infinities, which JSON cannot express, so the caller has to decide
// what to write instead.
bool AppendDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet must be written as 0. The limits also keep fixed
  // notation short enough for buf: 1e20 is written as 21 digits, while 1e21 becomes 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits. For 1e-07, n is 5 and the last four characters
  // are e-07, so the 7 moves over the 0 and n becomes 4. An exponent such as e-10 has no leading
  // zero and is left alone.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 1e-07 is written 1e-7.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

// ---- Times ----------------------------------------------------------------

namespace {

// Days since 1970-01-01 to civil date, and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Shifts the origin to 0000-03-01. With years that start in March the leap day is the last day
  // of the year, so month lengths need no leap case. Day 0 becomes 719468, which gives era 4, year
  // of era 369 and day of year 306, and from these 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division in C++ truncates toward zero, so a negative z is
  // lowered by 146096 first to round down; doe then stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year, the reverse of the correction at
  // the end of CivilFromDays. For 1970-01-01 this gives y 1969, era 4, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Two digits exactly, so v must be below 100; a larger value would push a character that is not a
// digit.
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}


}  // namespace

// Seconds since the Unix epoch of 0000-01-01 and of 10000-01-01.
constexpr int64_t kYear0Unix = -62167219200;
// The upper bound is exclusive. From this second on the year needs five digits, which AppendTime
// would write but ParseTime, with its fixed four-digit year, could not read back.
constexpr int64_t kYear10000Unix = 253402300800;

// AppendTime does not check the range itself, so a caller that needs four-digit years has to ask
// here first.
bool TimeInRange(Time t) { return t.Unix() >= kYear0Unix && t.Unix() < kYear10000Unix; }

void AppendTime(std::string& out, Time t) {
  int64_t secs = t.Unix(), frac = t.Nanosecond();
  int64_t days = secs / 86400, sod = secs % 86400;
  // The remainder of a negative number is negative or zero in C++. One second before the epoch
  // gives days 0 and sod -1, corrected to day -1 and sod 86399, which is 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char ybuf[24];
  auto yr = std::to_chars(ybuf, ybuf + sizeof ybuf, y);
  // Pads the year to four digits, so year 33 is written 0033.
  for (auto len = yr.ptr - ybuf; len < 4; ++len) out.push_back('0');
  out.append(ybuf, yr.ptr);
  out.push_back('-');
  Put2(out, m);
  out.push_back('-');
  Put2(out, d);
  out.push_back('T');
  Put2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(sod % 60));
  if (frac != 0) {
    char f[10];
    f[0] = '.';
    // Fills nine digits from the right, keeping the leading zeros: 5000000 ns becomes .005000000,
    // and trimming the trailing zeros leaves .005. The trimming loop needs no bound because frac
    // is not zero here, so some digit stops it.
    for (int k = 9; k >= 1; --k) {
      f[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int end = 9;
    while (f[end] == '0') --end;
    out.append(f, static_cast<size_t>(end + 1));
  }
  out.push_back('Z');
}

std::string FormatTime(Time t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  // Quotes the input through AppendString, so control characters and invalid UTF-8 in it reach the
  // message only in escaped form.
  auto bad = [&] {
    std::string q;
    AppendString(q, s, false);
    return Error::New("json: cannot parse time " + q + " as RFC 3339");
  };
  // Reads n digits at a fixed position and fails if they would run past the end. The output is set
  // only on success.
  auto digits = [&](size_t at, size_t n, int* v) {
    if (at + n > s.size()) return false;
    int x = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      x = x * 10 + (s[k] - '0');
    }
    *v = x;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order of tests matters: the size check comes before the first direct index, and 20 is the
  // shortest valid form, 19 characters of date and time plus Z. That makes s[4] to s[16] readable.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se))
    return bad();
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // mo is checked before it indexes kMonthDays. The table allows 29 days in February and the leap
  // test then refuses them in common years: 1900-02-29 fails, 2000-02-29 passes. A leap second,
  // written as :60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || se > 59)
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past nanoseconds are dropped.
      if (scale > 0) {
        // The first digit counts 100000000 ns, the next a tenth of that, so .25 gives 200000000 +
        // 50000000. After nine digits scale reaches 0 and further digits are only stepped over.
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    // A point must be followed by at least one digit.
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return bad();
    // Both signs are applied to hours and minutes together: -03:30 is -(10800 + 1800) = -12600
    // seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 2024-01-01T01:00:00+02:00 takes off 7200 seconds and
  // gives 2023-12-31T23:00:00Z. The offset itself is not kept in the result.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(secs, frac);
}

// ---- Raw JSON compaction ---------------------------------------------------

namespace {

// "json: invalid character 'x' <where>" for the byte at pos, with its offset.
Error InvalidCharacter(std::string_view in, size_t pos, std::string_view where) {
  // pos must lie inside the input; callers handle the end of the text before they get here. The
  // offset stored in SyntaxError counts from 1, so a bad first byte is reported as 1.
  char c = in[pos];
  std::string shown = (c >= 0x20 && c < 0x7f && c != '\'')
                          ? std::string(1, c)
                          : fmt::format("\\x{:02x}", (unsigned char)c);
  return Error::Typed(SyntaxError{static_cast<int64_t>(pos) + 1},
                      fmt::format("json: invalid character '{}' {}", shown, where));
}

// Checks JSON text and, given an output, appends it compactly. Without an
// output it only scans, so that checking a body copies none of its bytes,
// and notes whether compacting would change any byte (white space between
// tokens, or a character that strings carry escaped).
class Compactor {
 public:
  // Good for one run only, since position, error and the changes flag are never reset;
  // AppendCompact therefore builds a second object for its second pass. The input is held as a
  // view and must outlive the object.
  Compactor(std::string* out, std::string_view in) : out_(out), in_(in) {}

  // After a scan: the compact form differs from the input.
  bool changes() const { return changes_; }

  Error Run() {
    SkipWS();
    if (!Value(0)) return err_;
    SkipWS();
    // After one value only white space may follow. In 01 the number ends after the 0, and the 1 is
    // then reported here.
    if (pos_ != in_.size()) return Bad("after top-level value");
    return {};
  }

  // Scans the first value only; its end (leading white space included).
  Result<size_t> RunFirst() {
    // Text after the value is not looked at. For two spaces followed by [1] x the result is 5, the
    // offset just past the closing bracket.
    SkipWS();
    if (!Value(0)) return err_;
    return pos_;
  }

 private:
  void Put(std::string_view s) {
    if (out_ != nullptr) out_->append(s);
  }
  void Put(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  void PutU(uint32_t v) {
    if (out_ != nullptr) AppendU(*out_, v);
  }

  static constexpr int kMaxDepth = 1000;

  void SkipWS() {
    size_t from = pos_;
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
    // White space is never passed to Put, so skipping any, even before or after the top-level
    // value, means that the output differs from the input.
    if (pos_ != from) changes_ = true;
  }

  Error Bad(std::string_view where) {
    // This check also protects InvalidCharacter, which reads the byte at pos_. Input cut off in
    // the middle of any construct thus gets the same error, whatever the where text says.
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    return InvalidCharacter(in_, pos_, where);
  }

  bool Fail(std::string_view where) {
    // Keeps the first error, and always returns false so that a parsing step can end with it. The
    // byte reported is the one at pos_, so pos_ must be moved onto the offending byte before this
    // call.
    if (!err_) err_ = Bad(where);
    return false;
  }

  bool Value(int depth) {
    // Bounds the recursion through Array and Object, which pass depth + 1, so hostile nesting
    // cannot exhaust the stack. The error is set directly, as it concerns no single byte and
    // carries no SyntaxError.
    if (depth > kMaxDepth) {
      err_ = Error::New("json: exceeded max depth");
      return false;
    }
    if (pos_ >= in_.size()) return Fail("looking for beginning of value");
    char c = in_[pos_];
    switch (c) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(std::string_view lit) {
    if (in_.substr(pos_, lit.size()) != lit) {
      // Point at the first byte that differs.
      size_t k = 0;
      while (pos_ + k < in_.size() && k < lit.size() && in_[pos_ + k] == lit[k]) ++k;
      // For trux this moves three bytes on and reports the x. For tru it reaches the end of the
      // input, and Bad reports an unexpected end instead.
      pos_ += k;
      return Fail("in literal");
    }
    Put(lit);
    pos_ += lit.size();
    return true;
  }

  bool Number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (in_[pos_] == '-') ++pos_;
    if (!digit()) return Fail("in numeric literal");
    // A leading zero must stand alone before a point or an exponent, as the JSON grammar asks. The
    // number is checked but copied as written, so 1.0 and 1E5 keep their spelling and no precision
    // is lost.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    Put(in_.substr(start, pos_ - start));
    return true;
  }

  bool String() {
    ++pos_;  // opening quote
    Put('"');
    // The bytes from run to pos_ are checked but not yet copied. Existing escapes stay inside the
    // run and are copied as they stand, so only a character that has to be rewritten breaks it.
    size_t run = pos_;
    while (true) {
      if (pos_ >= in_.size()) return Fail("in string literal");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        Put(in_.substr(run, pos_ - run));
        Put('"');
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return Fail("in string escape code");
        char e = in_[pos_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (pos_ + k >= in_.size() ||
                !std::isxdigit(static_cast<unsigned char>(in_[pos_ + k]))) {
              // Moves to the digit that is wrong, or to the end of the input when the escape is
              // cut short, so that Fail picks the right error.
              pos_ += k;
              return Fail("in \\u hexadecimal character escape");
            }
          }
          pos_ += 5;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
          ++pos_;
        } else {
          return Fail("in string escape code");
        }
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        changes_ = true;
        Put(in_.substr(run, pos_ - run));
        PutU(c);
        ++pos_;
        run = pos_;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Masking with 0xFE accepts both last
      // bytes, and the low bit then selects the code: A8 gives 0x2028, A9 gives 0x2029. Other
      // bytes from 0x80 up pass without a UTF-8 check.
      if (c == 0xE2 && pos_ + 2 < in_.size() && static_cast<unsigned char>(in_[pos_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(in_[pos_ + 2]) & 0xFE) == 0xA8) {
        changes_ = true;
        Put(in_.substr(run, pos_ - run));
        PutU(0x2028 | (static_cast<unsigned char>(in_[pos_ + 2]) & 1));
        pos_ += 3;
        run = pos_;
        continue;
      }
      ++pos_;
    }
  }

  bool Array(int depth) {
    ++pos_;
    Put('[');
    SkipWS();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      Put(']');
      return true;
    }
    while (true) {
      SkipWS();
      // After a comma a value is required, so [1,] fails on the closing bracket; the empty array
      // was handled before the loop.
      if (!Value(depth + 1)) return false;
      SkipWS();
      if (pos_ >= in_.size()) return Fail("after array element");
      if (in_[pos_] == ',') {
        ++pos_;
        Put(',');
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        Put(']');
        return true;
      }
      return Fail("after array element");
    }
  }

  bool Object(int depth) {
    ++pos_;
    Put('{');
    SkipWS();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      Put('}');
      return true;
    }
    while (true) {
      SkipWS();
      // Also refuses a trailing comma, since } is not a quote. Keys go through String and get the
      // same checks and rewriting as string values.
      if (pos_ >= in_.size() || in_[pos_] != '"')
        return Fail("looking for beginning of object key string");
      if (!String()) return false;
      SkipWS();
      if (pos_ >= in_.size() || in_[pos_] != ':') return Fail("after object key");
      ++pos_;
      Put(':');
      SkipWS();
      if (!Value(depth + 1)) return false;
      SkipWS();
      if (pos_ >= in_.size()) return Fail("after object key:value pair");
      if (in_[pos_] == ',') {
        ++pos_;
        Put(',');
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        Put('}');
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  std::string* out_;
  std::string_view in_;
  size_t pos_ = 0;
  Error err_;
  bool changes_ = false;
};

}  // namespace

Error AppendCompact(std::string& out, std::string_view raw) {
  // Most raw values were written compactly by this package already: a scan
  // that finds nothing to change lets them be appended whole, instead of
  // being copied a run and a byte at a time.
  Compactor scan(nullptr, raw);
  // Invalid text is found here, before a single byte has been written to out.
  if (Error err = scan.Run()) return err;
  if (!scan.changes()) {
    out.append(raw);
    return {};
  }
  size_t at = out.size();
  Error err = Compactor(&out, raw).Run();
  // Restores out to its earlier length, so a caller never sees a half-written value after an
  // error.
  if (err) out.resize(at);
  return err;
}

Error Valid(std::string_view data) { return Compactor(nullptr, data).Run(); }

Result<size_t> ScanValue(std::string_view data) { return Compactor(nullptr, data).RunFirst(); }

// ---- Dynamic values ----------------------------------------------------------

namespace {

bool AppendValueImpl(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return true;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return true;
    case boost::json::kind::int64:
      detail::AppendInt(out, v.get_int64());
      return true;
    case boost::json::kind::uint64:
      detail::AppendUint(out, v.get_uint64());
      return true;
    case boost::json::kind::double_:
      // Writes null for a NaN or infinity so that the text around it stays valid JSON, and reports
      // the loss through the return value.
      if (!AppendDouble(out, v.get_double())) {
        out.append("null");
        return false;
      }
      return true;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      return true;
    }
    case boost::json::kind::array: {
      bool ok = true;
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        // &= always evaluates its right side, so the remaining elements are still written after
        // one has failed; && with ok on the left would skip them.
        ok &= AppendValueImpl(out, x);
      }
      out.push_back(']');
      return ok;
    }
    case boost::json::kind::object: {
      bool ok = true;
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        ok &= AppendValueImpl(out, kv.value());
      }
      out.push_back('}');
      return ok;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at data[i] ("\uXXXX"), or -1.
int EscapedUnit(std::string_view data, size_t i) {
  // The bound check lets ReplaceLoneSurrogates ask about i + 6 without knowing whether that much
  // text is left.
  if (i + 6 > data.size() || data[i] != '\\' || data[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(data[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Browsers and other peers send lone UTF-16 surrogates ("\ud800") in
// strings; they are read as U+FFFD. The parser refuses them, so each one is
// rewritten as "\ufffd" first: the same length, so offsets in syntax errors
// still point into the caller's text. Fills *fixed only when a rewrite was
// needed.
bool ReplaceLoneSurrogates(std::string_view data, std::string* fixed) {
  bool changed = false;
  for (size_t i = data.find('\\'); i != std::string_view::npos && i + 1 < data.size();
       i = data.find('\\', i)) {
    int u = EscapedUnit(data, i);
    if (u < 0) {
      i += 2;  // another escape: skip it whole, so "\\\\" never starts one
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = EscapedUnit(data, i + 6);
      // A proper pair is skipped as a whole. Stepping only six bytes would meet the low half next
      // and treat it as a lone one.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      i += 6;
      continue;
    }
    if (!changed) {
      fixed->assign(data.data(), data.size());
      changed = true;
    }
    fixed->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return changed;
}

Error ParseInto(std::string_view data, boost::json::storage_ptr sp, boost::json::value& out) {
  std::string fixed;
  // data may now point into fixed, which lives until this function returns. Everything below, the
  // error scan included, sees the rewritten text.
  if (ReplaceLoneSurrogates(data, &fixed)) data = fixed;
  unsigned char tmp[1024];
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::parser p(boost::json::storage_ptr(), opts, tmp, sizeof tmp);
  // The storage given to the constructor serves only the parser's own temporary needs, after tmp
  // is used up. The storage set here is the one the resulting value is built in.
  p.reset(std::move(sp));
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how much it consumed, which lets
  // the loop below report trailing text in this package's own words.
  size_t n = p.write_some(data.data(), data.size(), ec);
  if (ec) {
    // Text that is empty or holds only white space is also reported as an unexpected end, whatever
    // code the parser gave for it.
    if (ec == boost::json::error::incomplete ||
        data.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return ErrUnexpectedEnd;
    // Our own scanner names the offending byte the way every reader of these
    // texts expects; what it accepts and Boost.JSON refuses (nesting deeper
    // than 64, invalid UTF-8) keeps the parser's words.
    if (Error err = Valid(data)) {
      // Only an error with an offset is taken from the scanner. Its depth error has none, so the
      // parser's own message is used there.
      if (As<SyntaxError>(err) != nullptr) return err;
    }
    return Error::Typed(SyntaxError{static_cast<int64_t>(n) + 1},
                        fmt::format("json: syntax error at offset {}: {}", n, ec.message()));
  }
  for (size_t i = n; i < data.size(); ++i) {
    char c = data[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return InvalidCharacter(data, i, "after top-level value");
  }
  // Reached only when the whole text has been accepted, so out keeps its old value on every error
  // path.
  out = p.release();
  return {};
}

}  // namespace

// Drops the flag from AppendValueImpl: a NaN or infinity is written as null and the caller is not
// told. MarshalValue turns the same case into an error.
void AppendValue(std::string& out, const boost::json::value& v) { AppendValueImpl(out, v); }

Result<std::string> MarshalValue(const boost::json::value& v) {
  std::string out;
  if (!AppendValueImpl(out, v)) return Error::New("json: unsupported value: NaN or infinity");
  return out;
}

Result<boost::json::value> ParseValue(std::string_view data) {
  boost::json::value v;
  if (Error err = ParseInto(data, boost::json::storage_ptr(), v)) return err;
  return v;
}

// ---- Decoder support ---------------------------------------------------------

std::string_view Decoder::KindOfText(std::string_view raw) {
  if (raw.empty()) return "value";
  // Looks at the first byte only, so raw must start at the value itself and not at white space.
  // Whatever matches no case is called a number.
  switch (raw[0]) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

std::string_view Decoder::KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error Decoder::TypeError(std::string_view what, std::string_view type_name) const {
  return TypeError(what, type_name, KindOfTypeName(type_name));
}

Error Decoder::TypeError(std::string_view what, std::string_view type_name,
                         TargetKind kind) const {
  json::TypeError info{std::string(), std::string(type_name), kind};
  if (depth_ == 0)
    return Error::Typed(std::move(info), fmt::format("json: cannot unmarshal {} into value of type {}",
                                                     what, type_name));
  // Frames are read only up to kMaxDepth even if depth_ is larger, so the path can be shorter than
  // the real nesting but stack_ is never read past its end.
  size_t n = std::min(depth_, kMaxDepth);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) info.Field.push_back('.');
    info.Field.append(stack_[i].field);
  }
  // Joins the record of the innermost frame used with the whole dotted field path: fields a and b
  // with innermost record R give R.a.b. It has to be built before info is moved into the error
  // below.
  std::string path = fmt::format("{}.{}", stack_[n - 1].record, info.Field);
  return Error::Typed(std::move(info), fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                                   what, path, type_name));
}

TargetKind KindOfTypeName(std::string_view t) {
  if (t == "bool") return TargetKind::kBool;
  if (t == "Duration") return TargetKind::kInteger;
  if (t.starts_with("int") || t.starts_with("uint")) {
    // What follows int or uint must be empty or a known width, so int32 leaves 32 and is an
    // integer. A name such as interval leaves erval, matches nothing further down and ends as
    // kObject.
    std::string_view bits = t.substr(t[0] == 'i' ? 3 : 4);
    if (bits.empty() || bits == "8" || bits == "16" || bits == "32" || bits == "64")
      return TargetKind::kInteger;
  }
  if (t == "float32" || t == "float64") return TargetKind::kNumber;
  if (t == "string" || t == "Time") return TargetKind::kString;
  if (t.starts_with("[]")) return TargetKind::kArray;
  if (t.empty()) return TargetKind::kOther;
  return TargetKind::kObject;  // maps, records and "object"
}

// ---- Members and string literals without a value tree ------------------------

namespace {

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The end of the string literal that starts at s[i] (a quote), just past its
// closing quote. The text must already be known to be valid JSON.
size_t StringEnd(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The end of the value that starts at s[i], in text already known to be
// valid JSON: no second check of what Valid has checked.
size_t ValueEnd(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both braces and brackets, which is enough only because valid text is
    // properly nested. Strings are skipped whole, so a bracket inside one is not counted. In
    // {"a":[1]} the depth goes 1, 2, 1, 0 and the end is just past the last brace.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = StringEnd(s, i);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Four hex digits at s[i]; -1 when they are not there.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes (or counts) one character in UTF-8.
size_t PutRune(char* out, size_t at, char32_t r) {
  // The lead byte carries the length and the top bits, and each further byte carries six bits.
  // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. With a null out the count is returned
  // and nothing is stored.
  char buf[4];
  size_t n;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  if (out != nullptr) std::memcpy(out + at, buf, n);
  // The stack copy of one character is cleared too: callers unquote secrets.
  volatile char* v = buf;
  for (size_t k = 0; k < n; ++k) v[k] = 0;
  return n;
}

}  // namespace

// Meant to be called twice: with a null out to learn the size, then with a buffer of at least that
// size. The buffer must not be sized from lit, because an invalid byte is replaced by kRuneError,
// which can take more bytes than it replaces. No terminating zero is written.
Result<size_t> UnquoteInto(std::string_view lit, char* out) {
  const Error bad = Error::New("json: invalid string literal");
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return bad;
  std::string_view s = lit.substr(1, lit.size() - 2);
  size_t n = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A bare quote inside the literal means that lit spans more than one string, and raw control
    // characters are not allowed in JSON strings.
    if (c < 0x20 || c == '"') return bad;
    if (c == '\\') {
      if (i + 1 >= s.size()) return bad;
      char e = s[i + 1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return bad;
      }
      if (e != 'u') {
        if (out != nullptr) out[n] = plain;
        ++n;
        i += 2;
        continue;
      }
      int32_t r = Hex4(s, i + 2);
      if (r < 0) return bad;
      i += 6;
      char32_t rune = static_cast<char32_t>(r);
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate makes one character only with an escaped low one.
        int32_t lo = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? Hex4(s, i + 2) : -1;
        if (lo >= 0xDC00 && lo < 0xE000) {
          rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                 (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          rune = utf8::kRuneError;
        }
      } else if (r >= 0xDC00 && r < 0xE000) {
        rune = utf8::kRuneError;
      }
      n += PutRune(out, n, rune);
      continue;
    }
    if (c < 0x80) {
      if (out != nullptr) out[n] = static_cast<char>(c);
      ++n;
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t len = utf8::Decode(s, i, &rune);
    if (len == 0) {
      n += PutRune(out, n, utf8::kRuneError);
      ++i;
      continue;
    }
    if (out != nullptr) std::memcpy(out + n, s.data() + i, len);
    n += len;
    i += len;
  }
  return n;
}

// Returns the members in text order with unescaped keys, and a repeated key appears once for each
// occurrence. Values are given as offsets into data, so they are only usable with that same text.
Result<std::vector<MemberSpan>> ScanObject(std::string_view data, std::string_view type_name) {
  // Everything below relies on this check: the direct indexing of data[i], the stepping over the
  // colon and comma, and StringEnd and ValueEnd, which detect no errors themselves.
  QV_RETURN_IF_ERROR(Valid(data));
  size_t i = 0;
  SkipSpace(data, i);
  if (data[i] != '{') {
    Decoder d;
    std::string_view kind = data[i] == '[' ? "array"
                            : data[i] == '"' ? "string"
                            : data[i] == 'n' ? "null"
                            : (data[i] == 't' || data[i] == 'f') ? "bool"
                                                                  : "number";
    // A top-level null leaves the target alone, as everywhere else.
    if (kind == "null") return std::vector<MemberSpan>{};
    return d.TypeError(kind, type_name, TargetKind::kObject);
  }
  std::vector<MemberSpan> out;
  ++i;
  SkipSpace(data, i);
  if (data[i] == '}') return out;
  while (true) {
    SkipSpace(data, i);
    size_t key_end = StringEnd(data, i);
    std::string_view lit = data.substr(i, key_end - i);
    MemberSpan m;
    // The first pass only measures, so the key is allocated once at its exact size and the second
    // pass decodes straight into it.
    QV_ASSIGN_OR_RETURN(size_t key_len, UnquoteInto(lit, nullptr));
    m.Key.resize(key_len);
    QV_RETURN_IF_ERROR(UnquoteInto(lit, m.Key.data()).error());
    i = key_end;
    SkipSpace(data, i);
    ++i;  // ':'
    SkipSpace(data, i);
    m.ValueBegin = i;
    m.ValueEnd = ValueEnd(data, i);
    i = m.ValueEnd;
    out.push_back(std::move(m));
    SkipSpace(data, i);
    if (data[i] == '}') return out;
    ++i;  // ','
  }
}

namespace detail {

Error ParsedDoc::Parse(std::string_view data) {
  // storage_ptr made from a plain pointer does not own the resource, so mr_ must outlive the value
  // parsed into it.
  return ParseInto(data, boost::json::storage_ptr(&mr_), value_);
}

// Only ASCII letters are folded; other bytes must match exactly, so an accented letter does not
// equal its capital form. The length check first is valid because this folding never changes the
// length.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest results, -9223372036854775808 here and 18446744073709551615 in AppendUint, take 20
  // characters, so to_chars cannot run out of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Returns an empty string when v is not a number, and also for a NaN or infinity, for which
// AppendDouble writes nothing.
std::string NumberText(const boost::json::value& v) {
  std::string out;
  if (v.is_int64())
    AppendInt(out, v.get_int64());
  else if (v.is_uint64())
    AppendUint(out, v.get_uint64());
  else if (v.is_double())
    AppendDouble(out, v.get_double());
  return out;
}

}  // namespace detail

}  // namespace qv::json
