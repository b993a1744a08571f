/*
 * Encodes byte by byte through one loop; the two wrappers share the same keep set and differ only
 * in how a space is written.
 */
#include "internal/platform/format/percent.h"

namespace qv {

bool IsURLUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char), bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : s) {
    // keep decides first: a space it accepts stays a space even with space_as_plus.
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapeURLComponent(std::string_view s) {
  return PercentEncode(s, IsURLUnreserved, false);
}

std::string EscapeQueryComponent(std::string_view s) {
  return PercentEncode(s, IsURLUnreserved, true);
}

}  // namespace qv
