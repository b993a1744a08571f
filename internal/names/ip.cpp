// Strict IP-address parsing and canonical formatting.
#include "internal/names/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace qv::names::internal {

// One pass, left to right: each turn reads a run of digits, then needs the end of the text or a
// dot.
std::optional<IPv4Bytes> ParseIPv4(std::string_view s) {
  IPv4Bytes out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    // Refuses a fifth part, as in "1.2.3.4.5", before it could be stored past the end of out.
    if (part == 4) return std::nullopt;
    std::size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      // Checked at each digit, so v stays below 2560 and cannot overflow; a fourth digit fails
      // even in "0000".
      if (v > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    std::size_t len = i - start;
    // An empty part comes from "1..2" or a trailing dot; "0" passes but "01" does not.
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view s) {
  // inet_pton takes the RFC 4291 forms and refuses zones and brackets; it
  // needs a terminated copy. 45 characters is the longest valid text.
  if (s.empty() || s.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IPv6Bytes out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::string FormatIPv4(const IPv4Bytes& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string FormatIPv6(const IPv6Bytes& a) {
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xff && a[11] == 0xff) {
    return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  }
  uint16_t g[8];
  // Groups are big-endian: bytes 0x20, 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0"; -1 matches no index below.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the run's last group: for 2001:db8::1, best is 2 and best_len 5,
      // so i goes to 6, then 7.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace qv::names::internal
