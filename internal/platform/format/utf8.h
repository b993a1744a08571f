// UTF-8 decoding and encoding shared by every package that walks text by
// character (quoting, JSON, logs, host names, templates, path patterns), so
// that they all agree on what a valid sequence is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qv::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), with
// its character in *r; 0 when the bytes there are not one: truncated,
// overlong, a surrogate or past U+10FFFF.
std::size_t Decode(std::string_view s, std::size_t i, char32_t* r);

// The character at s[i] and its length, with an invalid byte read as
// U+FFFD of length 1 (and {U+FFFD, 0} at the end of s).
std::pair<char32_t, std::size_t> DecodeOrError(std::string_view s, std::size_t i);

// Appends r in UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void Append(std::string& out, char32_t r);

// White space as Unicode defines it: "\t\n\v\f\r ", U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

}  // namespace qv::utf8
