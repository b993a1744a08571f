#include "internal/platform/format/text.h"

#include <locale.h>

#include <cwctype>

#include "internal/platform/format/utf8.h"

namespace qv {

namespace {

// The built-in C.UTF-8 locale of glibc carries the full Unicode case tables;
// the plain "C" locale does not. Made once, never freed.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char32_t utf8::ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::string_view TrimSpace(std::string_view s) {
  auto space_at = [&](std::size_t i, std::size_t* n) {
    char32_t r = 0;
    *n = utf8::Decode(s, i, &r);
    return *n != 0 && utf8::IsSpace(r);
  };
  std::size_t start = 0, n = 0;
  while (start < s.size() && space_at(start, &n)) start += n;
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    if (!space_at(k, &n) || k + n != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // ASCII maps byte for byte (host names on every request are ASCII); only
    // other bytes need decoding.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = utf8::Decode(s, i, &r);
    if (n == 0) {
      out.push_back(s[i]);
      n = 1;
    } else {
      utf8::Append(out, utf8::ToLower(r));
    }
    i += n;
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace qv
