// Strict IP-address text forms used by host-name normalisation: dotted
// decimal IPv4 without leading zeros, IPv6 without zone, and the canonical
// (RFC 5952) text of IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::names::internal {

using IPv4Bytes = std::array<uint8_t, 4>;
using IPv6Bytes = std::array<uint8_t, 16>;

// Four decimal parts of 0 to 255, no leading zeros, nothing else.
std::optional<IPv4Bytes> ParseIPv4(std::string_view s);
// An IPv6 address in any RFC 4291 text form (an IPv4 tail included); a zone
// or brackets make it invalid.
std::optional<IPv6Bytes> ParseIPv6(std::string_view s);
std::string FormatIPv4(const IPv4Bytes& a);
// RFC 5952: lower-case hex, the longest run (first on ties) of two or more
// zero groups as "::", an IPv4-mapped address as ::ffff: and dotted decimal.
std::string FormatIPv6(const IPv6Bytes& a);

}  // namespace qv::names::internal
