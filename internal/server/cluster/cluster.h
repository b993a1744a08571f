// The cluster as the application and the command line see it: the hub's
// collaborators (Deps), its durations (Timing), its constructor New and the
// operations the assembly calls on it (Cluster). Everything else of the
// package, the hub's own class and its parts included, stays behind hub.h,
// so that a unit that only wires the hub in does not parse the package.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/timing_knobs.h"
#include "internal/server/cluster/core/ids.h"
#include "internal/server/cluster/core/timing.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
struct ServerJob;
struct User;
}  // namespace qv::store
namespace qv::secretbox {
class Box;
}
namespace qv::types {
class Alerter;
class ClusterOps;
class Directory;
class DynamicDomains;
class PlanCache;
struct ServerRuntime;
}  // namespace qv::types
namespace qv::meter {
class Backend;
class Meter;
}  // namespace qv::meter
namespace qv::tunnel {
class Authority;
class Registry;
struct Admission;
struct AgentAuth;
}  // namespace qv::tunnel
namespace qv::provision {
class Runner;
struct Result;
}  // namespace qv::provision
namespace qv::domainops {
class Manager;
}
namespace qv::certs {
class Manager;
}
namespace qv::platform::http {
class Handler;
}

namespace qv::cluster {

using std::chrono::nanoseconds;

Timing withDefaults(Timing t);
// The fields by their names as the test build's QV_TEST_TIMING writes them
// ("cluster.lease_release" and so on).
const std::vector<TimingKnob<Timing>>& timingKnobs();

// Where the hub's server events go (the webhook dispatcher): one event type
// of the system table and its data, all texts. Queueing must not wait.
class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  virtual void EmitSystem(const Context& ctx, std::string_view event_type,
                          const std::map<std::string, std::string, std::less<>>& data) = 0;
};

struct Deps {
  const config::Config* Cfg = nullptr;       // required
  std::shared_ptr<store::Store> Store;       // required
  std::shared_ptr<secretbox::Box> Box;
  std::shared_ptr<meter::Meter> Meter;  // AttachMeter sets it later instead
  cluster::Timing Timing;
  // Held for the node synchronisation extension.
  std::shared_ptr<domainops::Manager> Domains;
  std::shared_ptr<certs::Manager> Certs;
  std::shared_ptr<provision::Runner> Runner;
  // Server events; absent: none are sent.
  std::shared_ptr<SystemEvents> Events;
  types::Alerter* Alerts = nullptr;
  // The credential check of every agent that presents no ticket: the agent
  // authenticator (a coroutine), given the credential and the agent's
  // address. Absent: every agent is refused as "authentication temporarily
  // unavailable".
  std::function<boost::asio::awaitable<Result<store::User>>(Context, std::string token,
                                                            std::string client_ip)>
      Authenticate;
  // The same check given in place, blocking, on a blocking-pool thread, for
  // the credentials it settles without waiting (an authtoken and its one
  // store read); none for the others, which then go to Authenticate. The
  // broker runs it with the rest of a request's decision in one pool job.
  // Absent: Authenticate for every credential.
  std::function<std::optional<Result<store::User>>(const Context&, std::string_view token)>
      AuthenticateNow;
  log::Logger Logger;
  const Clock* Now = nullptr;  // absent: the wall clock
  // Where the hub's tasks and timers run (strands of it); required.
  boost::asio::any_io_executor Executor;
};

// The hub as the assembly uses it. The one implementation is the hub
// (hub.h); its operations are documented there.
class Cluster {
 public:
  virtual ~Cluster() = default;

  // Lifecycle: Start once; StopAccepting, then CloseContext (or Close, with
  // 25 seconds) at shutdown.
  virtual void Start(const Context& ctx) = 0;
  virtual void StopAccepting() = 0;
  virtual Error CloseContext(const Context& ctx) = 0;
  virtual void Close() = 0;

  // The control server's own edge.
  virtual std::string ControlPublicKey() const = 0;
  virtual std::shared_ptr<types::DynamicDomains> LocalDomains() const = 0;
  virtual std::pair<std::string, std::string> IPs(std::string_view server_id) const = 0;
  virtual std::string TLSMode(std::string_view server_id) const = 0;
  virtual std::shared_ptr<meter::Backend> LocalMeterBackend() const = 0;
  virtual void AttachMeter(std::shared_ptr<meter::Meter> m) = 0;
  virtual void AttachRegistry(std::shared_ptr<tunnel::Registry> r) = 0;
  virtual std::shared_ptr<tunnel::Authority> LocalAuthority() const = 0;
  virtual boost::asio::awaitable<Result<tunnel::Admission>> LocalAdmitAgent(
      Context ctx, tunnel::AgentAuth a) = 0;
  virtual void LegacyClient(int64_t user_id, std::string_view client_version) = 0;
  virtual Time LegacyLastSeen() const = 0;

  // Provisioning (the install runner's threads).
  virtual void JobFinished(const store::ServerJob* job, const provision::Result* res,
                           const Error& err) = 0;
  virtual Error KeyGenerated(std::string_view server_id, std::string_view pub) = 0;
  virtual Error WaitOnline(const Context& ctx, std::string_view server_id,
                           std::string_view pub) = 0;
  virtual void HostKeySeen(std::string_view server_id, std::string_view key,
                           std::string_view fingerprint) = 0;

  // What the control services read and call.
  virtual types::ServerRuntime ServerRuntime(std::string_view server_id) = 0;
  virtual std::shared_ptr<types::Directory> Directory() const = 0;
  virtual std::shared_ptr<types::PlanCache> PlanCache() const = 0;
  virtual void NotifyUser(int64_t user_id, std::string_view level, std::string_view code,
                          std::string_view message) = 0;
  virtual Error UpgradeServer(const Context& ctx, std::string_view server_id) = 0;

  // The HTTP endpoints: the node channel, the node binary download and the
  // CLI broker.
  virtual std::shared_ptr<platform::http::Handler> NodeHandler() = 0;
  virtual std::shared_ptr<platform::http::Handler> BinaryHandler() = 0;
  virtual std::shared_ptr<platform::http::Handler> BrokerHandler() = 0;
};

// Builds the hub: its own handlers first, then every registered extension
// in registration order.
Result<std::shared_ptr<Cluster>> New(Deps deps);

// The hub as the service layer's ClusterOps. Holds the hub weakly: once the
// hub is gone every operation refuses or does nothing.
std::shared_ptr<types::ClusterOps> NewClusterOps(const std::shared_ptr<Cluster>& c);

// Registers the program's own extensions, once however often it is called;
// the program calls it first thing in main. (A library's static initialiser
// could be dropped by the linker, so the registration is an explicit call.)
void RegisterExtensions();
// Registers the node synchronisation's extension (installParts), once per
// process; called at program start before any hub is built.
void RegisterParts();

}  // namespace qv::cluster
