// Quoting and durations, written to reproduce the reference texts byte for
// byte (see format.h).
#include "internal/platform/format/format.h"

#include <algorithm>

#include "internal/platform/format/format_internal.h"
#include "internal/platform/format/utf8.h"

namespace qv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out.push_back('\\');
  out.push_back('x');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string HexEncode(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

// ASCII is answered directly. Above it a binary search finds the one range that could hold r, so
// kPrintRanges must be sorted and free of overlaps; if r is below that range's lo, it lies in a
// gap.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  using format_internal::kPrintRangeCount;
  using format_internal::kPrintRanges;
  const auto* end = kPrintRanges + kPrintRangeCount;
  // The first range whose upper end is not below r.
  const auto* it =
      std::lower_bound(kPrintRanges, end, r,
                       [](const format_internal::PrintRange& pr, char32_t x) { return pr.hi < x; });
  return it != end && it->lo <= r;
}

// Walks s one code point at a time and appends to out without clearing it. When utf8::Decode
// returns 0, only the byte at i is escaped and decoding resumes at the next one, so an encoded
// surrogate comes out as three byte escapes.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = utf8::Decode(s, i, &r);
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data() + i, n);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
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
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out.append("\\u");
            // Takes four bits at a time from the top, which keeps leading zeros: U+00A0 gives
            // 00a0.
            for (int k = 12; k >= 0; k -= 4) out.push_back(kHex[(r >> k) & 0xF]);
          } else {
            out.append("\\U");
            for (int k = 28; k >= 0; k -= 4) out.push_back(kHex[(r >> k) & 0xF]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".12345", trailing zeros dropped, no
// point when the fraction is zero) backwards ending at buf[w]; returns the new
// start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  // Turns true at the first non-zero digit from the right, and later zeros are then kept. With v =
  // 1100 and prec 3 the digits come as 0, 0, 1, so only ".1" is written and v ends as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from the back, so each unit is written before its number and the smallest part comes
// first; w marks where the text so far begins. The longest result, -2562047h47m16.854775808s, has
// 25 characters and fits the 32 bytes.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value right.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    // u is whole seconds by now. For 90 s this writes 30 and leaves 1 for the minutes; 72 h keeps
    // its zero parts and reads 72h0m0s.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The quoting of duration error texts: non-ASCII and control bytes as \x
// escapes, a backslash before " and \.
std::string QuoteForDuration(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// 2^63, the magnitude of the most negative count and one more than the largest positive count.
// ParseDuration accepts a total of this size only with a minus sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

}  // namespace

// Consumes s from the front, one number and its unit per pass, and sums them in d; orig stays
// whole for the error texts. Units may come in any order, so "10.5s4m" is 4m14.5s.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + QuoteForDuration(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiplication so that v * 10 plus a digit cannot wrap 64 bits.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits beyond what f can hold are skipped, not refused. scale stops growing together
        // with f, so f / scale remains the fraction.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + QuoteForDuration(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return Error::New("time: unknown unit " + QuoteForDuration(u) + " in duration " +
                        QuoteForDuration(orig));
    // Dividing avoids an overflow in v * unit; for "h" the largest v that passes is 2562047.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // For "1.5h" v is already one hour, f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns,
    // half an hour.
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Subtracting in unsigned arithmetic turns 2^63 into the minimum count without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace qv
