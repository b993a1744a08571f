// The cluster hub of the control server. This build has no edge nodes yet:
// the hub holds the cluster keys, publishes the tunnel domains that the
// control server's own edge serves, and answers the node channel, the node
// binary download and the CLI broker with 503 "unavailable", so that agents
// connect to the control server's agent endpoint directly.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/cluster/keys.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/types/domains.h"
#include "internal/server/types/interfaces.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
struct ServerJob;
}  // namespace qv::store
namespace qv::secretbox {
class Box;
}
namespace qv::types {
class Alerter;
}
namespace qv::meter {
class Backend;
class Meter;
}  // namespace qv::meter
namespace qv::tunnel {
class Registry;
}
namespace qv::provision {
class Runner;
}

namespace qv::cluster {

// The control server's own server ID.
inline constexpr const char* kControlServerID = "srv_main";

struct Timing {};

// Where the hub's server events go (the webhook dispatcher): one event type
// of the system table and its data, all texts. Queueing must not wait.
class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  virtual void EmitSystem(const Context& ctx, std::string_view event_type,
                          const std::map<std::string, std::string, std::less<>>& data) = 0;
};

struct Deps {
  const config::Config* Cfg = nullptr;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<secretbox::Box> Box;
  cluster::Timing Timing;
  types::Alerter* Alerts = nullptr;
  // The install runner; the hub only holds it for the install operations.
  std::shared_ptr<provision::Runner> Runner;
  // Server events; absent: none are sent.
  std::shared_ptr<SystemEvents> Events;
  // The credential check of every agent that presents no ticket: the agent
  // authenticator (a coroutine), given the credential and the agent's
  // address. Absent: every agent is refused as "authentication temporarily
  // unavailable".
  std::function<boost::asio::awaitable<Result<store::User>>(Context, std::string token,
                                                            std::string client_ip)>
      Authenticate;
  log::Logger Logger;
  const Clock* Now = nullptr;  // absent: the wall clock
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  ~Hub();

  // Once, and not after Close: reads the enabled tunnel domains that the
  // control server serves into LocalDomains.
  Error Start(const Context& ctx);
  // Refuses node channels from now on (first call only).
  void StopAccepting();
  // Stops the hub; no error.
  Error CloseContext(const Context& ctx);
  void Close();

  // "ed25519:" and the control key.
  std::string ControlPublicKey() const;
  // The tunnel domains of the control server's own edge.
  std::shared_ptr<types::DynamicDomains> LocalDomains() const { return local_; }
  // Public addresses of a server: the configured ones for "srv_main".
  std::pair<std::string, std::string> IPs(std::string_view server_id) const;
  std::string TLSMode(std::string_view server_id) const;

  // The usage backend of the server "srv_main": rows in the database.
  std::shared_ptr<meter::Backend> LocalMeterBackend() const { return meterBackend_; }
  void AttachMeter(std::shared_ptr<meter::Meter> m) { std::atomic_store(&meter_, std::move(m)); }

  void AttachRegistry(std::shared_ptr<tunnel::Registry> r) { std::atomic_store(&reg_, std::move(r)); }

  // The tunnel authority of the control server's own edge: every tunnel is
  // admitted against the plan (no other edge holds leases) and recorded.
  std::shared_ptr<tunnel::Authority> LocalAuthority() const { return authority_; }
  // Admits an agent on the control server's own edge: every credential goes
  // through Authenticate. A coroutine on the caller's loop; the hub must
  // outlive the call.
  boost::asio::awaitable<Result<tunnel::Admission>> LocalAdmitAgent(Context ctx,
                                                                    tunnel::AgentAuth a);
  // The end of an install or reinstall job: a failure (err set) is sent as
  // "server.install_failed" with the job's recorded error. A success has
  // nothing to record until the hub keeps edge servers' state.
  void JobFinished(const Context& ctx, const store::ServerJob& job, const Error& err);

  // Remembers when an agent older than the cluster protocol was admitted.
  void LegacyClient(int64_t user_id, std::string_view client_version);
  Time LegacyLastSeen() const;
  // The live tunnels and sessions: the control server's own registry.
  std::shared_ptr<types::Directory> Directory() const { return directory_; }
  // Plan and user changes reach the control server's own meter; there is no
  // edge node to tell.
  std::shared_ptr<types::PlanCache> PlanCache() const { return plans_; }
  // No edge node holds the user: nothing to send.
  void NotifyUser(int64_t user_id, std::string_view level, std::string_view code,
                  std::string_view message) {}

  platform::http::HandlerPtr NodeHandler();
  platform::http::HandlerPtr BinaryHandler();
  platform::http::HandlerPtr BrokerHandler();

 private:
  friend Result<std::shared_ptr<Hub>> New(Deps deps);
  explicit Hub(Deps deps) : deps_(std::move(deps)) {}
  Error loadLocalDomains(const Context& ctx);

  Deps deps_;
  keySet keys_;
  std::shared_ptr<types::DynamicDomains> local_ = std::make_shared<types::DynamicDomains>();
  std::shared_ptr<meter::Backend> meterBackend_;
  std::shared_ptr<meter::Meter> meter_;
  std::shared_ptr<tunnel::Registry> reg_;
  std::shared_ptr<tunnel::Authority> authority_;
  std::shared_ptr<types::Directory> directory_;
  std::shared_ptr<types::PlanCache> plans_;
  std::atomic<int64_t> legacySeen_{0};  // Unix seconds
  friend class localDirectory;
  friend class localPlanCache;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> accepting_{true};
};

Result<std::shared_ptr<Hub>> New(Deps deps);

}  // namespace qv::cluster
