/*
 * Reduces reservation records to a digest that does not depend on their order, and filters ticket
 * keys into a lookup table. Each record becomes one text joined by bars, which is hashed to a
 * 64-bit term and XORed into an accumulator. The accumulator's value is then rendered as hex
 * beside the record count and the caller's version.
 */
#include "internal/server/clusterproto/digest.h"

#include <cstring>

#include <fmt/format.h>

namespace qv::clusterproto {

uint64_t FNV1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    // The XOR must come before the multiplication, as FNV-1a defines it, and the unsigned byte
    // keeps values above 127 from being sign-extended.
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t HostTerm(const HostReservation& r) {
  // The record's Version is not in the text, so a change of version alone leaves the term as it
  // was.
  return FNV1a64(fmt::format("{}|{}|{}|{}|{}", r.Host, r.UserID, r.Kind, r.Verified ? "1" : "0",
                             r.DomainID));
}

uint64_t PortTerm(const PortReservation& r) {
  return FNV1a64(fmt::format("{}|{}|{}", r.Port, r.UserID, r.DomainID));
}

MirrorDigest DigestAccumulator::Digest(uint64_t version) const {
  // Padding to sixteen digits keeps leading zeros, so equal values give equal strings of one
  // length.
  return MirrorDigest{version, count, fmt::format("{:016x}", x)};
}

MirrorDigest MirrorDigestOf(uint64_t version, std::span<const HostReservation> hosts,
                            std::span<const PortReservation> ports) {
  DigestAccumulator acc;
  for (const auto& h : hosts) acc.AddHost(h);
  for (const auto& p : ports) acc.AddPort(p);
  return acc.Digest(version);
}

TicketKeys TicketKeyMap(std::span<const TicketKey> keys, Time now) {
  TicketKeys out;
  for (const auto& k : keys) {
    if (k.KID.empty() || k.PublicKey.size() != 32) continue;
    // The comparison is strict: a key whose NotAfter equals now is still kept.
    if (!k.NotAfter.IsZero() && now > k.NotAfter) continue;
    PublicKey pub;
    std::memcpy(pub.data(), k.PublicKey.data(), 32);
    out[k.KID] = pub;
  }
  return out;
}

}  // namespace qv::clusterproto
