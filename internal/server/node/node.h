// The edge node application (mode: node). This build does not run an edge
// node yet: New refuses with a clear error, so a node configuration fails at
// start instead of serving nothing. The upgrade apply command is upgrade.h's.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"

namespace qv::config {
class Config;
}

namespace qv::node {

// "node: removed from the Quorvane cluster"
extern const Error ErrNodeRemoved;
// "node: no upgrade is staged"
extern const Error ErrNoUpgradeStaged;
// "node: edge node mode is not available in this build"
extern const Error ErrNodeModeUnavailable;

struct Options {};

// The edge node application.
class App {
 public:
  virtual ~App() = default;
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  // Blocks until a serving error arrives or ctx ends (then empty).
  virtual Error WaitServeErr(const Context& ctx) = 0;
  virtual std::string NodeID() const = 0;
  virtual std::string ControlURL() const = 0;
  virtual std::string ControlKeyID() const = 0;
  virtual std::string HTTPAddr() const = 0;
  virtual std::string HTTPSAddr() const = 0;
};

Result<std::shared_ptr<App>> New(const config::Config& cfg, log::Logger logger);
Result<std::shared_ptr<App>> NewWithOptions(const config::Config& cfg, const Options& opts,
                                            log::Logger logger);

}  // namespace qv::node
