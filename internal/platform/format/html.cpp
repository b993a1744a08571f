/*
 * Looks each byte up in a switch and copies it as it stands when the answer is empty, so
 * multi-byte UTF-8 passes through untouched.
 */
#include "internal/platform/format/html.h"

namespace qv {

std::string_view HTMLEntity(char c) {
  switch (c) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

std::string HTMLEscape(std::string_view s, HTMLNul nul) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0' && nul == HTMLNul::kReplace) {
      // Three bytes replace one here, so out can outgrow its reserve.
      out += "\xEF\xBF\xBD";
    } else if (std::string_view e = HTMLEntity(c); !e.empty()) {
      out += e;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv
