// The order-free summary of a reservation mirror (64-bit FNV-1a terms joined
// by XOR) and the table of ticket verification keys by key ID.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/time.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"

namespace qv::clusterproto {

// 64-bit FNV-1a of the bytes.
uint64_t FNV1a64(std::string_view s);

// host|user|kind|1 or 0|domain
uint64_t HostTerm(const HostReservation& r);
// port|user|domain
uint64_t PortTerm(const PortReservation& r);

// The running summary of a set that changes one record at a time; the zero
// value is the empty set.
struct DigestAccumulator {
  uint64_t x = 0;
  int count = 0;

  void AddHost(const HostReservation& r) { x ^= HostTerm(r), ++count; }
  void RemoveHost(const HostReservation& r) { x ^= HostTerm(r), --count; }
  void AddPort(const PortReservation& r) { x ^= PortTerm(r), ++count; }
  void RemovePort(const PortReservation& r) { x ^= PortTerm(r), --count; }
  MirrorDigest Digest(uint64_t version) const;
};

MirrorDigest MirrorDigestOf(uint64_t version, std::span<const HostReservation> hosts,
                            std::span<const PortReservation> ports);

// The usable keys of the list by key ID: keys without an ID, of another size
// than 32 bytes or past their NotAfter are skipped; a later key of the same
// ID replaces an earlier one.
TicketKeys TicketKeyMap(std::span<const TicketKey> keys, Time now);

}  // namespace qv::clusterproto
