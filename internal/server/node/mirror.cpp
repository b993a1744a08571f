#include "internal/server/node/mirror.h"

#include "internal/server/store/store_core.h"

namespace qv::node {

Result<store::ReservedDomain> Mirror::GetReservedDomainByHostname(const Context&,
                                                                  std::string_view) {
  return store::ErrNotFound;
}

Result<store::ReservedPort> Mirror::GetReservedPort(const Context&, int) {
  return store::ErrNotFound;
}

clusterproto::MirrorDigest Mirror::Digest() const {
  clusterproto::MirrorDigest d;
  d.Version = 0;
  d.Count = 0;
  d.Hash = "0000000000000000";
  return d;
}

mirrorState Mirror::state() const {
  return mirrorState{};
}

}  // namespace qv::node
