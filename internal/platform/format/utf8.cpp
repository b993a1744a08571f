/*
 * Converts between UTF-8 bytes and code points. Decode does the strict validation and reports
 * failure as length 0; DecodeOrError builds on it for callers that must move on past bad bytes,
 * and Append is the reverse direction.
 */
#include "internal/platform/format/utf8.h"

namespace qv::utf8 {

std::size_t Decode(std::string_view s, std::size_t i, char32_t* r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    // The length test comes first, so cont does not read past the end of s.
    if (n < 2 || !cont(i + 1)) return 0;
    *r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    // E2 80 A8 gives 0x2000 | 0 | 0x28 = 0x2028.
    char32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    char32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                 (b(i + 3) & 0x3Fu);
    // The lead byte alone does not settle the range: F4 90 80 80 comes to 0x110000 and is refused.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

std::pair<char32_t, std::size_t> DecodeOrError(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  char32_t r = 0;
  std::size_t n = Decode(s, i, &r);
  if (n == 0) return {kRuneError, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace qv::utf8
