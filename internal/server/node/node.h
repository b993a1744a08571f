// The edge node's sentinel errors. The application itself is app.h's; the
// upgrade apply command is upgrade.h's.
#pragma once

#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::node {

// "node: removed from the Quorvane cluster"; the command line exits with
// status 78 on it, which the node's service unit does not restart.
extern const Error ErrRemoved;
// "node: no upgrade is staged"
extern const Error ErrNoUpgradeStaged;

// The HKDF info text of the key that seals this node's certificate bundle
// files (23 bytes, used for nothing else). Files sealed under another text
// do not open; the node then fetches their bundles again.
inline constexpr std::string_view kBundleKeyInfo = "quorvane-node-bundle-v1";
static_assert(kBundleKeyInfo.size() == 23);

}  // namespace qv::node
