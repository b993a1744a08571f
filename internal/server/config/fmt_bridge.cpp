/*
 * Converts values to and from text: strings into quoted, escaped literals, and durations into
 * forms such as 1h30m0s and back. Quote takes its input apart with DecodeRune and asks Printable
 * what may appear unescaped, so invalid UTF-8 still gives readable output. FormatDuration and
 * ParseDuration use the same unit names, and ParseDuration reports bad input as nullopt. Nothing
 * here keeps state between calls.
 */
#include "internal/server/config/fmt_bridge.h"

#include <cstdint>
#include <cstdio>

namespace qv::config::bridge {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  // The smallest code point that needs this length. Anything below it is an overlong form, such as
  // C0 80 for zero, and is refused at the end.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// False for control characters, the soft hyphen, line and paragraph separators, the byte order
// mark and the private use area U+E000 to U+F8FF.
bool Printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // Only the one bad byte is escaped and skipped, so decoding picks up again at the next byte. A
    // lone FF becomes \xff.
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the smallest int64 would overflow. Adding one first, negating, and adding the one
  // back as unsigned gives the right magnitude.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // Puts the fraction in front of the unit in tail and returns the whole part. For 1500000 with
  // prec 6, tail goes from "ms" to ".5ms" and the result is 1.
  auto frac = [](uint64_t x, int prec, std::string& tail) {
    // Writes x's last `prec` digits as a fraction without trailing zeros.
    std::string digits;
    bool printed = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(x % 10);
      printed = printed || digit != 0;
      if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      x /= 10;
    }
    if (printed) tail = "." + digits + tail;
    return x;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string tail;
    int prec;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3, tail = "\xC2\xB5s";
    } else {
      prec = 6, tail = "ms";
    }
    uint64_t whole = frac(u, prec, tail);
    out = std::to_string(whole) + tail;
    return neg ? "-" + out : out;
  }
  std::string tail = "s";
  uint64_t secs = frac(u, 9, tail);
  // Smaller units are kept even when zero, so 5400 seconds are built up as "0s", "30m0s" and
  // "1h30m0s".
  out = std::to_string(secs % 60) + tail;
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign followed by number and unit pairs that are added up: "1h30m" is 3600 plus
// 1800 seconds. The sign applies to the whole sum and cannot appear later.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        digits = true;
      }
    }
    // Digits on either side of the point are enough, so ".5s" and "5.s" pass but ".s" does not.
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or point, so a stray space or sign becomes part of it and
    // makes it unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return std::nullopt;
    total += value * mult;
    if (total > 9.223372036854775807e18L) return std::nullopt;
    s.remove_prefix(u);
  }
  // The cast drops any part below one nanosecond, so "1.9ns" gives 1.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace qv::config::bridge
