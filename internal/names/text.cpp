// Unicode-aware trimming and lower-casing of names.
#include "internal/names/text.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>

#include "internal/names/names.h"
#include "internal/platform/format/utf8.h"

namespace qv::names {

namespace internal {

// Thin views over the shared UTF-8 routines in the form the name rules use:
// an invalid byte is (-1, 1).
std::pair<int32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  char32_t r = 0;
  std::size_t n = utf8::Decode(s, i, &r);
  if (n == 0) return {-1, 1};
  return {static_cast<int32_t>(r), static_cast<int>(n)};
}

void AppendRune(std::string& out, int32_t r) { utf8::Append(out, static_cast<char32_t>(r)); }

bool IsUnicodeSpace(int32_t r) { return r >= 0 && utf8::IsSpace(static_cast<char32_t>(r)); }

namespace {

// The built-in C.UTF-8 locale of glibc carries the full Unicode case tables;
// the plain "C" locale does not. Made once, never freed.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

int32_t LowerRune(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace internal

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = internal::DecodeRune(s, start);
    if (!internal::IsUnicodeSpace(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [r, n] = internal::DecodeRune(s, k);
    if (k + n != end || !internal::IsUnicodeSpace(r)) break;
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
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, n] = internal::DecodeRune(s, i);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      internal::AppendRune(out, internal::LowerRune(r));
    }
    i += n;
  }
  return out;
}

bool IsLDHLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv::names
