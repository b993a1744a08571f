// The program's hub extensions, entered by RegisterExtensions at program
// start.
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/ops.h"

namespace qv::cluster {

void RegisterExtensions() {
  // The node synchronisation's one extension builds every part, the node
  // runtimes and the anti-entropy checks included.
  RegisterParts();
}

}  // namespace qv::cluster
