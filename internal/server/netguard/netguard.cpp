// Special-purpose address tables and the checks over them.
#include "internal/server/netguard/netguard.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/names/ip.h"
#include "internal/platform/errors/check.h"

namespace qv::netguard {

// Sorts IP addresses into special-purpose ranges and turns a forbidden one into a typed error.
// Check strips the zone and asks lookup, which first unwraps an IPv4 address carried in a mapped
// or 6to4 address and judges that by the IPv4 table; other IPv6 addresses go through the IPv6
// table. The first matching row wins, so row order is part of the result. Normalize gives the
// zone-free, unmapped form in which FilterLocal and Contains compare addresses.
const qv::Error ErrInvalidAddress = qv::Error::New("netguard: invalid address");
const qv::Error ErrSpecialPurpose = qv::Error::New("netguard: special-purpose address");

// ---- Addr -------------------------------------------------------------------

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::kV4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b, std::string zone) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// Gives an invalid Addr on failure. Only the IPv6 attempt splits off a zone, at the first '%':
// fe80::1%eth0 yields zone eth0, while a bare trailing '%' is rejected.
Addr Addr::Parse(std::string_view text) {
  if (auto v4 = names::internal::ParseIPv4(text)) return V4(*v4);
  std::string zone;
  std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return {};
    text = text.substr(0, pct);
  }
  if (auto v6 = names::internal::ParseIPv6(text)) return V6(*v6, std::move(zone));
  return {};
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::kV4:
      return names::internal::FormatIPv4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]});
    case Kind::kV6: {
      std::string s = names::internal::FormatIPv6(bytes_);
      if (!zone_.empty()) s += "%" + zone_;
      return s;
    }
  }
  return {};
}

// ---- Prefix -----------------------------------------------------------------

namespace {

Addr Masked(const Addr& a, int bits) {
  std::array<uint8_t, 16> b{};
  int len = a.BitLen() / 8;
  std::memcpy(b.data(), a.bytes(), static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  if (a.Is4()) return Addr::V4({b[0], b[1], b[2], b[3]});
  return Addr::V6(b);
}

}  // namespace

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Addr a = Addr::Parse(text.substr(0, slash));
  if (!a.IsValid() || !a.Zone().empty()) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // At most three digits keeps bits at 999 or less, so the sum below cannot overflow before the
  // range test.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > a.BitLen()) return std::nullopt;
  // Host bits are cleared here because Contains compares a masked address with addr directly; a
  // prefix stored unmasked would match nothing.
  return Prefix{Masked(a, bits), bits};
}

bool Prefix::Contains(const Addr& a) const {
  // Families never match across each other, so a mapped IPv6 address is not inside an IPv4 prefix
  // until it is unmapped.
  if (!a.IsValid() || a.Is4() != addr.Is4()) return false;
  return Masked(a.WithoutZone(), bits) == addr;
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

// ---- Tables -----------------------------------------------------------------

namespace {

Range mustRange(std::string_view prefix, std::string name, bool always) {
  auto p = Prefix::Parse(prefix);
  QV_CHECK(p, "netguard: bad prefix {}", prefix);
  return Range{*p, std::move(name), always};
}

const Prefix& SixToFour() {
  static const Prefix p = *Prefix::Parse("2002::/16");
  return p;
}

const Prefix& GlobalUnicast() {
  static const Prefix p = *Prefix::Parse("2000::/3");
  return p;
}

const Prefix& MappedPrefix() {
  static const Prefix p = *Prefix::Parse("::ffff:0:0/96");
  return p;
}

// Returns the first row that holds the address, or null. The pointer leads into the static tables,
// so it stays valid after the call.
const Range* Find(const std::vector<Range>& table, const Addr& a) {
  for (const Range& r : table) {
    if (r.Prefix.Contains(a)) return &r;
  }
  return nullptr;
}

}  // namespace

const std::vector<Range>& IPv4Ranges() {
  static const std::vector<Range> table = {
      mustRange("255.255.255.255/32", "limited-broadcast", true),
      mustRange("0.0.0.0/8", "this-network (unspecified)", true),
      mustRange("10.0.0.0/8", "private-use", false),
      mustRange("100.64.0.0/10", "shared address space (CGNAT)", false),
      mustRange("127.0.0.0/8", "loopback", false),
      mustRange("169.254.0.0/16", "link-local", false),
      mustRange("172.16.0.0/12", "private-use", false),
      mustRange("192.0.0.0/24", "IETF protocol assignments", false),
      mustRange("192.0.2.0/24", "documentation (TEST-NET-1)", false),
      mustRange("192.88.99.0/24", "6to4 relay anycast (deprecated)", false),
      mustRange("192.168.0.0/16", "private-use", false),
      mustRange("198.18.0.0/15", "benchmarking", false),
      mustRange("198.51.100.0/24", "documentation (TEST-NET-2)", false),
      mustRange("203.0.113.0/24", "documentation (TEST-NET-3)", false),
      mustRange("224.0.0.0/4", "multicast", true),
      mustRange("240.0.0.0/4", "reserved", false),
  };
  return table;
}

const std::vector<Range>& IPv6Ranges() {
  // Narrow rows go before wider ones that overlap them: 2001::/32 lies inside 2001::/23 and would
  // otherwise be reported under the wider name. Mapped and 6to4 addresses need no row, as lookup
  // settles them earlier.
  static const std::vector<Range> table = {
      mustRange("::/128", "unspecified", true),
      mustRange("::1/128", "loopback", false),
      mustRange("64:ff9b::/96", "NAT64 well-known prefix", false),
      mustRange("64:ff9b:1::/48", "NAT64 local-use prefix", false),
      mustRange("100::/64", "discard-only", false),
      mustRange("100:0:0:1::/64", "dummy prefix", false),
      mustRange("2001::/32", "Teredo", false),
      mustRange("2001::/23", "IETF protocol assignments", false),
      mustRange("2001:db8::/32", "documentation", false),
      mustRange("3fff::/20", "documentation", false),
      mustRange("5f00::/16", "segment routing (SRv6) SIDs", false),
      mustRange("fc00::/7", "unique-local", false),
      mustRange("fe80::/10", "link-local", false),
      mustRange("ff00::/8", "multicast", true),
  };
  return table;
}

// Build every table during start-up, before any task runs.
[[maybe_unused]] static const bool kTablesBuilt = [] {
  IPv4Ranges();
  IPv6Ranges();
  SixToFour();
  GlobalUnicast();
  MappedPrefix();
  return true;
}();

namespace internal {

Lookup lookup(const Addr& a) {
  if (a.Is4()) {
    if (const Range* r = Find(IPv4Ranges(), a)) return {true, *r, Addr()};
    return {};
  }
  if (!a.Is6()) return {};
  // The carried IPv4 address alone decides. This must come before the global-unicast test, since
  // ::ffff:0:0/96 lies outside 2000::/3 and a mapped public address would be called reserved.
  if (a.Is4In6()) {
    Addr v4 = a.Unmap();
    if (const Range* r = Find(IPv4Ranges(), v4)) return {true, *r, v4};
    return {};
  }
  if (SixToFour().Contains(a)) {
    const uint8_t* b = a.bytes();
    Addr v4 = Addr::V4({b[2], b[3], b[4], b[5]});
    if (const Range* r = Find(IPv4Ranges(), v4)) {
      // Works on a copy, because the suffix must not end up in the shared table row.
      Range named = *r;
      named.Name += " (in 6to4)";
      return {true, named, v4};
    }
    return {};
  }
  if (const Range* r = Find(IPv6Ranges(), a)) return {true, *r, Addr()};
  // Asked only after the table, which has special rows inside 2000::/3, such as 2001:db8::/32.
  if (GlobalUnicast().Contains(a)) return {};
  // The reported prefix is the /3 block around the address: 4000::1 gives 4000::/3.
  return {
      true,
      Range{Prefix{Masked(a, 3), 3}, "reserved (outside the global-unicast block 2000::/3)", false},
      Addr()};
}

std::vector<Addr> FilterLocal(const std::vector<Addr>& raw) {
  std::vector<Addr> out;
  for (const Addr& entry : raw) {
    if (!entry.IsValid()) continue;
    Addr a = Normalize(entry);
    bool unspecified = true;
    for (int i = 0; i < a.BitLen() / 8; ++i) unspecified = unspecified && a.bytes()[i] == 0;
    if (unspecified) continue;
    bool multicast = a.Is4() ? (a.bytes()[0] & 0xF0) == 0xE0 : a.bytes()[0] == 0xFF;
    if (multicast) continue;
    bool seen = false;
    for (const Addr& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  return out;
}

}  // namespace internal

std::string Error::Text() const {
  if (Embedded.IsValid()) {
    return fmt::format("netguard: {} embeds {}, a {} address ({})", Addr.String(),
                       Embedded.String(), Range.Name, Range.Prefix.String());
  }
  return fmt::format("netguard: {} is a {} address ({})", Addr.String(), Range.Name,
                     Range.Prefix.String());
}

namespace {

qv::Error Refuse(Error e) {
  // The text is built before e is moved into the typed error, as it reads e's fields.
  std::string text = e.Text();
  return qv::Error::Typed(std::move(e), std::move(text), ErrSpecialPurpose);
}

}  // namespace

// An empty error means the address is accepted. The refusal keeps the address as given, zone
// included, although the lookup runs without the zone.
qv::Error Check(const Addr& a, bool allow_private) {
  if (!a.IsValid()) return ErrInvalidAddress;
  internal::Lookup l = internal::lookup(a.WithoutZone());
  if (l.special && (l.range.Always || !allow_private)) {
    return Refuse(Error{a, l.range, l.embedded});
  }
  // Reached when the range alone gave no refusal; a zone still counts as private, so a zoned
  // address passes only with allow_private.
  if (!a.Zone().empty() && !allow_private) {
    return Refuse(Error{a, Range{Prefix{a.WithoutZone(), 128}, "scoped (zone)", false}, Addr()});
  }
  return {};
}

bool IsIP(std::string_view text, bool allow_zone) {
  Addr a = Addr::Parse(text);
  return a.IsValid() && (allow_zone || a.Zone().empty());
}

Addr Normalize(const Addr& a) {
  if (!a.IsValid()) return a;
  return a.WithoutZone().Unmap();
}

// Both sides are normalized, so an entry matches whatever its zone or mapped form; invalid
// addresses match nothing, not even each other.
bool Contains(const std::vector<Addr>& list, const Addr& a) {
  if (!a.IsValid()) return false;
  Addr n = Normalize(a);
  for (const Addr& entry : list) {
    if (entry.IsValid() && Normalize(entry) == n) return true;
  }
  return false;
}

Result<std::vector<Addr>> LocalAddrs() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // errno is read at once, before another library call can overwrite it.
    qv::Error cause = qv::Error::New(std::strerror(errno));
    return qv::Wrap(cause, "netguard: interface addresses");
  }
  std::vector<Addr> raw;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, leaving this pointer null.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b;
      // sin_addr is in network byte order, so a plain copy puts the first octet in b[0].
      std::memcpy(b.data(), &sin->sin_addr, 4);
      raw.push_back(Addr::V4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id is not carried over, so link-local addresses arrive without a zone.
      raw.push_back(Addr::V6(b));
    }
  }
  // raw holds copies of the bytes, so the list can be released before filtering.
  freeifaddrs(list);
  return internal::FilterLocal(raw);
}

}  // namespace qv::netguard
