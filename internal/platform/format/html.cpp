#include "internal/platform/format/html.h"

namespace qv {

std::string HTMLEscape(std::string_view s, HTMLNul nul) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
        if (nul == HTMLNul::kReplace) {
          out += "\xEF\xBF\xBD";
        } else {
          out.push_back(c);
        }
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv
