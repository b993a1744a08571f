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

// The character reference for one of the five: "<" "&lt;", ">" "&gt;",
// "&" "&amp;", '"' "&#34;", "'" "&#39;"; empty for every other byte.
std::string_view HTMLEntity(char c);

// s with the five replaced by their references.
std::string HTMLEscape(std::string_view s, HTMLNul nul = HTMLNul::kKeep);

}  // namespace qv
