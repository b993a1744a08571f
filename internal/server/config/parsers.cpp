// Parsers of the settings that stand for richer values: the control key, the
// secrets key, allow-list entries; and the small host helpers.
#include <cstring>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"

namespace qv::config {


// MatchNodeID below spells out this pattern by hand and does not read it, so a change to one needs
// the same change to the other.
const char* const NodeIDPattern = "^srv_[a-z2-7]{20}$";

// Exactly 24 bytes: the 4 of "srv_" plus 20 from a-z and 2-7. The digits 0, 1, 8 and 9 and upper
// case fail.
bool MatchNodeID(std::string_view id) {
  if (id.size() != 24 || id.substr(0, 4) != "srv_") return false;
  for (char c : id.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kControlKeyPrefix = "ed25519:";

// The id that may stand before ':' in a secrets key. An empty id fails, so ":<hex>" is refused
// instead of falling back to the default id.
bool MatchKeyID(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A range with its host bits cleared; `v4` picks the family of `bytes`.
netguard::Prefix MakePrefix(bool v4, const uint8_t* bytes, int bits) {
  // Starts as zeros, so the 12 bytes after an IPv4 address hold nothing stray. `bits` must already
  // be within 0-32 or 0-128; the callers check that.
  std::array<uint8_t, 16> b{};
  size_t len = v4 ? 4 : 16;
  std::memcpy(b.data(), bytes, len);
  for (size_t i = 0; i < len; i++) {
    int keep = bits - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  netguard::Prefix p;
  p.addr = v4 ? netguard::Addr::V4({b[0], b[1], b[2], b[3]}) : netguard::Addr::V6(b);
  p.bits = bits;
  return p;
}

}  // namespace

Result<std::array<uint8_t, 32>> ParseControlKey(std::string_view text) {
  std::string t = std::string(qv::TrimSpace(text));
  // The prefix is compared with its case, so "ED25519:" is refused.
  if (std::string_view(t).substr(0, kControlKeyPrefix.size()) != kControlKeyPrefix) {
    return Errorf("must start with {}", Quote(kControlKeyPrefix));
  }
  // Strict: one key has one spelling, so no line breaks, padding or stray
  // bits in the last character.
  auto raw = base64::Decode(std::string_view(t).substr(kControlKeyPrefix.size()), base64::kRawURL,
                            base64::Strictness::kStrict);
  // 43 characters carry 258 bits and 32 bytes need 256. The length test also catches text that
  // decodes well but to another size.
  if (!raw || raw->size() != 32) {
    return Errorf(
        "must be {} followed by {} unpadded base64url characters (a 32-byte Ed25519 public key)",
        Quote(kControlKeyPrefix), 43);
  }
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), raw->data(), 32);
  return out;
}

Result<std::array<uint8_t, 32>> NodeConfig::ControlPublicKey() const {
  return ParseControlKey(ControlKey);
}

Result<SecretsKey> ParseSecretsKey(std::string_view text) {
  // The trimmed copy holds the key text: wiped on every way out.
  std::string t = std::string(qv::TrimSpace(text));
  // Declared after `t`, so its destructor runs first and wipes a string that still exists. `id`
  // and `key` are views into `t` and must not outlive this function; the result takes its own copy
  // of the id.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { SecureWipe(s); }
  } wipe_copy{t};
  // The id of a key written without a prefix. validateCluster compares ids, so two unprefixed keys
  // count as having the same one.
  std::string_view id = "k1";
  std::string_view key = t;
  // The first ':' splits. A second one stays in the key part, where the length or the hex check
  // refuses it.
  if (size_t colon = key.find(':'); colon != std::string_view::npos) {
    id = key.substr(0, colon);
    key = key.substr(colon + 1);
    if (!MatchKeyID(id)) {
      return Error::New("the key id before ':' must be 1-16 characters of a-z and 0-9");
    }
  }
  // Must come before the loop, which reads up to index 63 without a bounds check. The message
  // leaves out the text, since that may be a key.
  if (key.size() != 64) {
    return Error::New(
        "must be 64 hex characters (32 bytes, e.g. the output of \"openssl rand -hex 32\"), "
        "optionally prefixed by \"<key id>:\"");
  }
  SecretsKey out;
  out.ID = std::string(id);
  for (size_t i = 0; i < 32; i++) {
    int hi = qv::HexDigitValue(key[2 * i]);
    int lo = qv::HexDigitValue(key[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Bytes decoded before the bad digit are already in `out`, and the wipe of `t` does not
      // reach them.
      SecureWipe(out.Secret.data(), out.Secret.size());
      return Error::New("must contain only hex characters after the optional key id");
    }
    out.Secret[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

Result<netguard::Prefix> parseIPOrCIDR(std::string_view entry) {
  std::string t = std::string(qv::TrimSpace(entry));
  if (t.empty()) return Error::New("empty entry (expected an IP address or CIDR range)");
  size_t slash = t.find('/');
  if (slash == std::string::npos) {
    auto ip = internal::ParseIP(t, true);
    if (!ip || !ip->zone.empty()) {
      return Errorf("{} is not a valid IP address or CIDR range", Quote(entry));
    }
    if (ip->v4) return MakePrefix(true, ip->bytes.data(), 32);
    // The IPv4 address sits in the last 4 of the 16 bytes. Storing it as IPv4 gives both spellings
    // of an address the same range.
    if (ip->IsV4Mapped()) return MakePrefix(true, ip->bytes.data() + 12, 32);
    return MakePrefix(false, ip->bytes.data(), 128);
  }
  std::string addr = t.substr(0, slash);
  std::string bits = t.substr(slash + 1);
  auto ip = internal::ParseIP(addr, false);
  // At most 3 digits keeps std::stoi in range. "0" is accepted, "08" is not.
  bool bits_ok =
      internal::AllDigits(bits) && bits.size() <= 3 && !(bits.size() > 1 && bits[0] == '0');
  int n = bits_ok ? std::stoi(bits) : -1;
  if (!ip || !bits_ok || n > (ip->v4 ? 32 : 128)) {
    return Errorf("{} is not a valid CIDR range", Quote(entry));
  }
  if (ip->v4) return MakePrefix(true, ip->bytes.data(), n);
  if (ip->IsV4Mapped()) {
    // The first 96 bits are the mapping prefix itself, so a /104 becomes an IPv4 /8 (104 - 96).
    if (n < 96) {
      return Errorf(
          "{} is an IPv4-mapped range shorter than /96; write the IPv4 range instead (e.g. "
          "10.0.0.0/8)",
          Quote(entry));
    }
    return MakePrefix(true, ip->bytes.data() + 12, n - 96);
  }
  return MakePrefix(false, ip->bytes.data(), n);
}

// Stops at the first bad entry and names its index, where StaffAllowList skips bad entries.
Result<std::vector<netguard::Prefix>> IntegrationConfig::AllowedPrefixes() const {
  std::vector<netguard::Prefix> out;
  for (size_t i = 0; i < AllowedIPs.size(); i++) {
    auto p = parseIPOrCIDR(AllowedIPs[i]);
    if (!p.ok()) return Wrapf(p.error(), "integration.allowed_ips[{}]", i);
    out.push_back(*p);
  }
  return out;
}

// A staff list replaces the general list and is not merged with it. Entries that do not parse are
// left out here; Validate is what reports them.
std::vector<netguard::Prefix> Config::StaffAllowList() const {
  const auto& list =
      Integration.StaffAllowedIPs.empty() ? Integration.AllowedIPs : Integration.StaffAllowedIPs;
  std::vector<netguard::Prefix> out;
  for (const auto& entry : list) {
    auto p = parseIPOrCIDR(entry);
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

// Checks the labels between dots one by one, including the last, which has no dot after it. The
// whole name may have at most 253 bytes, and a trailing dot is refused because it leaves an empty
// label.
bool isHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!names::IsLDHLabel(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace qv::config
