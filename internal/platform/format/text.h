// The text folds every package shares: Unicode white-space trimming and
// lower-casing (the simple mapping), and the ASCII lower-casing of protocol
// tokens. One of each, so that a name compared in two packages is folded
// the same way in both.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Unicode simple lower-case mapping of every character; bytes that are not
// valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);
// Removes leading and trailing spaces and tabs (HTTP's optional white
// space).
std::string_view TrimOWS(std::string_view s);
// Removes leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCIISpace(std::string_view s);
// Lower-cases ASCII letters only (protocol tokens, header values); every
// other byte is kept.
std::string ToLowerASCII(std::string_view s);

namespace utf8 {
// The simple lower-case mapping of one character.
char32_t ToLower(char32_t r);
}  // namespace utf8

}  // namespace qv
