// The guard against connecting to private and reserved network addresses on
// an operator's behalf: special-purpose IPv4 and IPv6 ranges, IPv4 addresses
// hidden inside IPv6 ones (IPv4-mapped, 6to4), addresses outside the IPv6
// global-unicast block and scoped (zoned) addresses; also the machine's own
// addresses and comparison of addresses in a normalised form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::netguard {

// An IP address: IPv4 or IPv6, the latter with an optional zone. The default
// value is the invalid (empty) address.
class Addr {
 public:
  Addr() = default;
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(std::array<uint8_t, 16> b, std::string zone = {});
  // Dotted IPv4 (no leading zeros) or any RFC 4291 IPv6 text with an optional
  // "%zone"; the invalid address for anything else.
  static Addr Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  bool Is4In6() const;  // ::ffff:0:0/96
  const std::string& Zone() const { return zone_; }
  Addr WithoutZone() const;
  // The IPv4 address of an IPv4-mapped address; other addresses unchanged.
  Addr Unmap() const;
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // Dotted IPv4; IPv6 in RFC 5952 form with "%zone" when it has one, an
  // IPv4-mapped address as "::ffff:" and dotted IPv4; "invalid IP" for the
  // invalid address.
  std::string String() const;

  bool operator==(const Addr& o) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a prefix length.
struct Prefix {
  Addr addr;  // host bits cleared
  int bits = 0;

  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(const Addr& a) const;  // same family, no zone consulted
  std::string String() const;          // "10.0.0.0/8"
  bool operator==(const Prefix&) const = default;
};

// One special-purpose range.
struct Range {
  netguard::Prefix Prefix;
  std::string Name;     // used in messages
  bool Always = false;  // refused even when private targets are allowed
  bool operator==(const Range&) const = default;
};

extern const qv::Error ErrInvalidAddress;  // "netguard: invalid address"
extern const qv::Error ErrSpecialPurpose;  // "netguard: special-purpose address"

// The payload of a refusal (reached with qv::As<netguard::Error>); the
// qv::Error that carries it has Text() as its message and ErrSpecialPurpose
// as its cause.
struct Error {
  netguard::Addr Addr;      // as the caller passed it, zone included
  netguard::Range Range;    // the range that matched
  netguard::Addr Embedded;  // the IPv4 address inside a mapped or 6to4 address
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

// Refuses an invalid address, a special-purpose address (unless private
// targets are allowed and its range is not an always-refused one) and, when
// private targets are not allowed, any address with a zone.
qv::Error Check(const Addr& a, bool allow_private);
// Check on the text of an address (Addr::Parse); unparsable text is
// ErrInvalidAddress.
inline qv::Error Check(std::string_view addr, bool allow_private) {
  return Check(Addr::Parse(addr), allow_private);
}

// Without zone, an IPv4-mapped address as plain IPv4.
Addr Normalize(const Addr& a);

// Whether the text is an IP address literal (Addr::Parse); a zoned IPv6
// address counts only with allow_zone.
bool IsIP(std::string_view text, bool allow_zone = false);

// Whether the normalised address equals the normalised form of a valid entry.
bool Contains(const std::vector<Addr>& list, const Addr& a);

// The machine's own interface addresses, normalised, without unspecified and
// multicast addresses and duplicates, in the operating system's order.
Result<std::vector<Addr>> LocalAddrs();

// The tables, in search order (for tests and messages).
const std::vector<Range>& IPv4Ranges();
const std::vector<Range>& IPv6Ranges();

namespace internal {
struct Lookup {
  bool special = false;
  Range range;
  Addr embedded;
};
// The matching range of an address without zone.
Lookup lookup(const Addr& a);
// Builds the addresses of LocalAddrs from raw interface entries (family,
// address bytes), so the filtering can be tested with any list.
std::vector<Addr> FilterLocal(const std::vector<Addr>& raw);
}  // namespace internal

}  // namespace qv::netguard
