// Text forms used in messages across the system: quoted literals (the %q of
// message formats), compact durations (72h0m0s, 1m30s, 1.5s) and the parser
// of duration texts ("300ms", "-1.5h", "2h45m"). Everything lives in
// namespace qv, since nearly every package formats messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv {

// s as a double-quoted literal: a backslash before " and \; \a \b \f \n \r \t
// \v; \x and two lower-case hex digits for other control characters, DEL and
// bytes that are not valid UTF-8; \u with four or \U with eight hex digits
// for other non-printable characters; printable characters as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The n bytes at data in lower-case hexadecimal, two digits a byte.
std::string HexEncode(const void* data, std::size_t n);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

// Printable: letters, marks, numbers, punctuation and symbols, and the ASCII
// space (other spaces are not printable).
bool IsPrint(char32_t r);

// The compact form of hours, minutes and seconds: 72h0m0s, 1m30s, 1.5s; under
// a second ms, µs or ns with a decimal fraction (250ms, 1.5µs); 0s for zero;
// a leading "-" for negative durations.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration text: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit "ns", "us" (or "µs"), "ms", "s",
// "m" or "h" ("300ms", "-1.5h", "2h45m"); the bare "0" is zero. Errors:
// "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace qv
