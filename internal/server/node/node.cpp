/*
 * Defines the node's sentinel errors once, for all users of the header.
 */
#include "internal/server/node/node.h"

namespace qv::node {

const Error ErrRemoved = Error::New("node: removed from the Quorvane cluster");
const Error ErrNoUpgradeStaged = Error::New("node: no upgrade is staged");

}  // namespace qv::node
