// The program's hub extensions, entered by RegisterExtensions at program
// start.
#include <mutex>

#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/ops/ops.h"

namespace qv::cluster {

void RegisterParts() {
  static std::once_flag once;
  std::call_once(once, [] { registerExtension([](Hub& h) { installParts(h); }); });
}

std::shared_ptr<types::ClusterOps> NewClusterOps(const std::shared_ptr<Cluster>& c) {
  // The hub is the one Cluster; anything else gets operations that refuse.
  return newClusterOps(std::dynamic_pointer_cast<Hub>(c));
}

void RegisterExtensions() {
  // The node synchronisation's one extension builds every part, the node
  // runtimes and the anti-entropy checks included.
  RegisterParts();
}

}  // namespace qv::cluster
