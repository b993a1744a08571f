// The edge node's sentinel errors. The application itself is app.h's; the
// upgrade apply command is upgrade.h's.
#pragma once

#include "internal/platform/errors/errors.h"

namespace qv::node {

// "node: removed from the Quorvane cluster"; the command line exits with
// status 78 on it, which the node's service unit does not restart.
extern const Error ErrRemoved;
// "node: no upgrade is staged"
extern const Error ErrNoUpgradeStaged;

}  // namespace qv::node
