#include "internal/server/node/node.h"

namespace qv::node {

const Error ErrNodeRemoved = Error::New("node: removed from the Quorvane cluster");
const Error ErrNoUpgradeStaged = Error::New("node: no upgrade is staged");
const Error ErrNodeModeUnavailable =
    Error::New("node: edge node mode is not available in this build");

Result<std::shared_ptr<App>> New(const config::Config& cfg, log::Logger logger) {
  return NewWithOptions(cfg, Options{}, std::move(logger));
}

Result<std::shared_ptr<App>> NewWithOptions(const config::Config&, const Options&, log::Logger) {
  return ErrNodeModeUnavailable;
}

}  // namespace qv::node
