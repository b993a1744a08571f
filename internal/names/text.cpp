// The UTF-8 views the name rules use, over the shared routines.
#include "internal/names/text.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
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

// The shared simple lower-case mapping.
int32_t LowerRune(int32_t r) {
  return r < 0 ? r : static_cast<int32_t>(utf8::ToLower(static_cast<char32_t>(r)));
}

}  // namespace internal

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
