// The node's reservation mirror: the reserved host names and TCP ports that
// the control server publishes to this node, as full resends in chunks and
// as versioned changes. It answers the node's reservation look-ups (the
// authority, the public edge, the certificate source, the domain set) and
// reports its version and an order-free digest, kept current at every
// insertion and removal, so that the control server can tell whether the
// node is up to date. Look-ups read the live set; a full resend fills a
// staging set that replaces the live one whole at its final chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/server/certs/decide.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/state.h"
#include "internal/server/records/records.h"

namespace qv::node {

// Tombstones kept per set; beyond it the oldest deletions are forgotten.
inline constexpr size_t kMaxMirrorTombs = 100000;

// The trimmed, lower-cased host without one trailing dot.
std::string hostKey(std::string_view host);

// One version of the reservations: records by key, deletion tombstones
// ("h:" + host key, "p:" + decimal port) and the running digest.
struct mirrorSet {
  uint64_t version = 0;
  std::map<std::string, clusterproto::HostReservation> hosts;
  std::map<int, clusterproto::PortReservation> ports;
  std::unordered_map<std::string, uint64_t> tombs;
  clusterproto::DigestAccumulator digest;

  void putHost(const clusterproto::HostReservation& r);
  void putPort(const clusterproto::PortReservation& r);
  void upsertHost(const clusterproto::HostReservation& r);
  void upsertPort(const clusterproto::PortReservation& r);
  void deleteHost(std::string_view key, uint64_t version);
  void deletePort(std::string_view key, uint64_t version);
  bool applyChange(const clusterproto::ReservationChange& c);
  void pruneTombs();
};

class Mirror final : public certs::DomainLookup {
 public:
  Mirror();

  // True when the chunk was the final one of a full resend and the resend
  // became live. A chunk without a resend in progress is dropped.
  bool ApplyChunk(const clusterproto::ReservationChunk& c);
  // True when the live set changed.
  bool ApplyChange(const clusterproto::ReservationChange& c);

  uint64_t Version() const;
  clusterproto::MirrorDigest Digest() const;
  // Live host and port records.
  std::pair<size_t, size_t> Len() const;

  // records::ErrNotFound when the host (a port is stripped) is not reserved.
  Result<records::ReservedDomain> GetReservedDomainByHostname(const Context& ctx,
                                                            std::string_view host) override;
  Result<records::ReservedPort> GetReservedPort(const Context& ctx, int port);
  std::map<int, int64_t> ReservedPortSet() const;
  // The user's reserved hosts by host name, ascending.
  std::vector<records::ReservedDomain> UserHosts(int64_t user_id) const;

  // The content of "mirror.json" and its loader; restore drops any resend in
  // progress and runs no change hook.
  mirrorState state() const;
  void restore(uint64_t version, const std::vector<clusterproto::HostReservation>& hosts,
               const std::vector<clusterproto::PortReservation>& ports);

  // Run after the live set changed, outside the lock. Set before use.
  void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<mirrorSet> live_;
  std::unique_ptr<mirrorSet> staging_;
  std::function<void()> onChange_;
};

}  // namespace qv::node
