// The plain HTML text escaper shared by the HTTP layer's small bodies and
// the template engine's html function: the five characters that can end
// text or an attribute value become character references.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class HTMLNul {
  kKeep,     // NUL bytes pass through unchanged
  kReplace,  // NUL becomes U+FFFD, as template output must not carry it
};

// "<" "&lt;", ">" "&gt;", "&" "&amp;", '"' "&#34;", "'" "&#39;".
std::string HTMLEscape(std::string_view s, HTMLNul nul = HTMLNul::kKeep);

}  // namespace qv
