// The hub as every part sees it: its environment (hubEnv: the durations,
// the configuration, the store, the clock, the logger, the executor and the
// lifetime context, its periodic and background tasks, the batched writes
// and the server events) and the shared tables it owns (hubTables). Both
// are views: the hub implements them, a part holds them through a weak
// reference of its own view (a small interface in its header that joins
// these with what only that part needs), and never the hub itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/cluster/core/timing.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::tunnel {
class Registry;
}
namespace qv::meter {
class Meter;
}

namespace qv::cluster {

struct keySet;
class serverTable;
class evidence;
class leaseTable;
class domainTable;
class claimChecks;
class batchWriter;

class hubEnv {
 public:
  virtual ~hubEnv() = default;

  virtual const Timing& timing() const = 0;
  virtual const config::Config& cfg() const = 0;
  virtual const std::shared_ptr<store::Store>& st() const = 0;
  virtual const log::Logger& logger() const = 0;
  virtual Time now() const = 0;
  // The hub's lifetime context: it ends when the hub begins to close.
  virtual const Context& context() const = 0;
  virtual const boost::asio::any_io_executor& executor() const = 0;
  // The hub refuses node channels (it is closing).
  virtual bool stopping() const = 0;
  virtual Time startedAt() const = 0;

  // Starts a periodic task counted for the hub's close: fn runs one period
  // after the start and then at every period, never overlapping itself,
  // until the hub's context ends.
  virtual void loop(nanoseconds period, std::function<boost::asio::awaitable<void>(Context)> fn) = 0;
  // Starts fn(hub context) as a background task counted for the hub's
  // close; false (fn not run) once the hub's context has ended.
  virtual bool background(std::function<boost::asio::awaitable<void>(Context)> fn) = 0;
  // Queues a function write on the batched writer.
  virtual void queueWrite(std::string what, std::function<Error(const Context&)> fn) = 0;
  // Queues a system event behind every write queued before it; nothing
  // without an events sink.
  virtual void emitSystem(const std::string& kind,
                          std::map<std::string, std::string, std::less<>> data) = 0;
};

// The tables of core/ that the hub holds, each with its own lock.
class hubTables {
 public:
  virtual ~hubTables() = default;

  virtual const keySet& keys() const = 0;
  virtual serverTable& servers() = 0;
  virtual cluster::evidence& sessionEvidence() = 0;
  virtual leaseTable& leases() = 0;
  // The tunnel-domain table (rows of every tunnel domain).
  virtual domainTable& tunnelDomains() = 0;
  // The claim checks of node input (tunnel domains and port ranges).
  virtual const claimChecks& claims() const = 0;
  virtual const std::shared_ptr<batchWriter>& writer() const = 0;
  // A reload of the tunnel-domain table in the background (10 s, under the
  // hub's context); returns at once. Reloads asked while one runs read again
  // after it.
  virtual void invalidateDomains() = 0;
};

// The control server's own edge as the parts see it: its tunnel registry
// and its meter, none until the application attached them.
class edgeView {
 public:
  virtual ~edgeView() = default;

  virtual std::shared_ptr<tunnel::Registry> registry() const = 0;
  virtual std::shared_ptr<meter::Meter> meter() const = 0;
};

}  // namespace qv::cluster
