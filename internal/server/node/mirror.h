// The node's reservation mirror: the reserved host names and TCP ports of
// the tunnel domains this node serves, as the control server publishes them.
// This build holds an empty mirror: every look-up finds nothing, so the
// public edge and the certificate source treat every name as unreserved.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "internal/server/certs/decide.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/state.h"
#include "internal/server/store/records.h"

namespace qv::node {

class Mirror final : public certs::DomainLookup {
 public:
  // Every host: store::ErrNotFound.
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context& ctx,
                                                            std::string_view host) override;
  Result<store::ReservedPort> GetReservedPort(const Context& ctx, int port);
  std::map<int, int64_t> ReservedPortSet() const { return {}; }
  uint64_t Version() const { return 0; }
  clusterproto::MirrorDigest Digest() const;
  mirrorState state() const;
};

}  // namespace qv::node
