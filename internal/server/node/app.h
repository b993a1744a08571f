// The edge node application (mode: node): it assembles the node's
// components once, in a fixed order, from the configuration and the data
// directory (key, state files, usage spool); opens the HTTP and HTTPS
// listeners with the public edge in front of the tunnel registry; runs the
// channel to the control server, the monitor (cut mode) and the
// maintenance; turns a signed removal into a permanent stop; and shuts down
// in order, saving what a restart needs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/waits.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/config/config.h"
#include "internal/server/node/clock.h"
#include "internal/server/node/context.h"
#include "internal/server/node/node.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/state.h"
#include "internal/server/node/timing.h"
#include "internal/server/types/domains.h"

namespace qv::edge {
struct ServedListener;
}

namespace qv {
class Runtime;
}
namespace qv::platform::http {
class Server;
class Listener;
class Handler;
}  // namespace qv::platform::http
namespace qv::certs {
class NodeSource;
}
namespace qv::meter {
class Meter;
}
namespace qv::tunnel {
class Registry;
struct SessionState;
struct TunnelState;
}  // namespace qv::tunnel
namespace qv::edge {
class Edge;
}

namespace qv::node {

class channel;
struct connState;
class Spool;
class RemoteBackend;
class Mirror;
class bundleStore;
class admitter;
class RemoteAuthority;
class upgrader;
class upgraderApp;
class reclaimKeeper;

// The applied domain set: as received, every valid domain and the serving
// ones by normalized name, and the serving domains' agent hosts.
struct domainState {
  clusterproto::DomainSet set;
  std::map<std::string, types::TunnelDomain> all;
  std::map<std::string, types::TunnelDomain> serving;
  std::set<std::string> agentHosts;
};

struct AppOptions {
  Timing timing;
  // The raw wall clock of the node's Clock; none: the system clock.
  const qv::Clock* Now = nullptr;
  // The version the node reports (hello, User-Agent); empty: this build's.
  std::string Version;
  // For tests: the usage spool's file calls (unset members: the system's).
  SpoolFileOps SpoolOps;
};

// The channel and the remote authority reach the App only through the
// contexts of context.h, which it implements.
class App final : public std::enable_shared_from_this<App>,
                  public channelContext,
                  public controlContext {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Error Start(const Context& ctx);
  Error Shutdown(const Context& ctx);
  ErrorQueue& ServeErr() { return serveErr_; }
  bool Removed() const { return removed_.load(); }
  std::string HTTPAddr();
  std::string HTTPSAddr();
  const std::string& NodeID() const override { return nodeID_; }
  std::string PublicKey() const;
  std::string ControlKeyID() const override;
  std::string ControlURL() const { return cfg_.Node.ControlURL; }
  std::vector<std::string> Domains() const;
  bool Synced() const;
  std::shared_ptr<tunnel::Registry> Registry() const override { return reg_; }
  // The node's route table. The edge reaches it only for the
  // agent hosts of served domains and for the agent and node paths.
  std::shared_ptr<platform::http::Handler> Routes() const { return mux_; }

  // ---- used by the node's other parts ----
  void applyHelloAck(const connState& cs, Time t0, Time t1) override;
  // The file writes of a hello_ack (the spool's acknowledgements, the
  // upgrade's health marker): blocking, run on the blocking pool.
  void settleHelloAck(const clusterproto::HelloAck& ack) override;
  void removedByControl();
  void goBackground(std::function<boost::asio::awaitable<void>()> task) override;
  void persistAll();
  void markDirty(const std::string& file) override;
  std::string publicScheme() const;
  int publicPort() const;
  std::string advertiseAgentURL();
  std::string tlsMode() const;
  bool isServiceHost(std::string_view host) const;
  std::optional<std::string> forwardPin(std::string_view host) const;
  nodeState nodeStateSnapshot() const;
  std::string dashboardURL() const;
  void applySettings(const std::string& email, const std::string& ca,
                     const std::string& dash) override;
  void applyAdminState(const std::string& state) override;
  int closeSessions(int64_t user_id, const std::vector<std::string>& ids, Time revoked,
                    const std::string& reason) override;
  Result<clusterproto::TunnelPage> listTunnels(int64_t user_id, const std::string& cursor,
                                               int limit) override;
  clusterproto::SessionRecord sessionRecord(const tunnel::SessionState& s) const override;
  clusterproto::TunnelRecord tunnelRecord(const tunnel::TunnelState& t) const override;
  void onSynced(std::shared_ptr<connState> cs) override;

  // The domain set from the control server ("domains"; live) or from
  // "node.json" at construction (not live: no sessions closed, nothing
  // written or logged).
  // Returns the domains the node no longer serves.
  std::vector<types::TunnelDomain> applyDomains(uint64_t version,
                                                const std::vector<clusterproto::Domain>& domains,
                                                bool live) override;
  // An IP literal (IPv6 in brackets) with a port from 1 to 65535.
  static bool validPeer(std::string_view peer);
  uint64_t domainsVersion() const;
  // Closes every session with a tunnel on one of the domains; the number
  // closed.
  int closeDeparted(const std::vector<types::TunnelDomain>& departed);
  // The longest valid domain (serving or not) that the host (no port) is or
  // lies under.
  std::optional<std::string> domainOf(std::string_view host) const;
  void installBundle(const std::string& domain, std::string_view cert_pem,
                     std::string_view key_pem) override;
  boost::asio::awaitable<void> fetchMissingBundles(std::shared_ptr<connState> cs);
  clusterproto::Heartbeat heartbeat() override;
  void heartbeatAcked(const clusterproto::Heartbeat& sent) override;
  clusterproto::Hello helloMessage() override;

  const Timing& timing() const override { return t_; }
  const log::Logger& logger() const override { return log_; }
  const config::Config& cfg() const override { return cfg_; }
  nodeClock& clock() override { return clock_; }
  const clusterproto::PrivateKey& key() const override { return key_; }
  const clusterproto::PublicKey& controlKey() const override { return controlKey_; }
  const std::string& version() const override { return version_; }
  std::shared_ptr<channel> ch() const { return ch_; }
  std::shared_ptr<Spool> spool() const override { return spool_; }
  std::shared_ptr<meter::Meter> meterRef() const override { return meter_; }
  std::shared_ptr<certs::NodeSource> certSource() const override { return certs_; }
  std::shared_ptr<Mirror> mirror() const override { return mirror_; }
  // The serving set with the forwards of moving domains.
  std::shared_ptr<types::DynamicDomains> routing() const { return routing_; }
  std::shared_ptr<admitter> admit() const override { return admit_; }
  upgrader* upgrades() const override { return upgrader_.get(); }
  std::shared_ptr<RemoteBackend> backendRef() const override { return backend_; }
  std::shared_ptr<RemoteAuthority> authorityRef() const { return authority_; }
  // The control server's "user_update", "plan_update" and "usage_totals":
  // the user cache, then the meter's cached limits and "users.json".
  void applyUserUpdate(const clusterproto::UserUpdate& u) override;
  void applyPlanUpdate(const clusterproto::PlanSnapshot& p) override;
  void applyUsageTotals(const clusterproto::UsageTotals& t) override;
  // The ticket keys of the last hello_ack that carried any, valid at now.
  clusterproto::TicketKeys ticketKeys(Time now) const;
  Runtime& runtime() { return *rt_; }
  bool acceptChallenge(bool node_bound, bool unbound) override;
  void startRemoval() override;

  using listenerServer = edge::ServedListener;

 private:
  friend Result<std::shared_ptr<App>> NewWithOptions(const config::Config& cfg, log::Logger logger,
                                                     AppOptions opts);
  App() = default;
  Error build(AppOptions opts);
  void releaseNew();
  Error shutdown(const Context& ctx);
  void serve(std::shared_ptr<listenerServer> ls);
  std::shared_ptr<platform::http::Handler> newMux();
  std::shared_ptr<edge::Edge> newEdge();
  boost::asio::awaitable<void> monitor(Context ctx);
  boost::asio::awaitable<void> maintenance(Context ctx);
  boost::asio::awaitable<void> keepReclaim(Context ctx);
  void seedReclaim();

  std::shared_ptr<config::Config> cfgPtr_ = std::make_shared<config::Config>();
  config::Config& cfg_ = *cfgPtr_;
  log::Logger log_;
  Timing t_;
  std::string nodeID_;
  clusterproto::PrivateKey key_{};
  clusterproto::PublicKey controlKey_{};
  std::string instanceID_;
  Time startedAt_;
  std::string version_;
  nodeClock clock_;
  std::unique_ptr<stateStore> state_;
  mutable std::mutex stMu_;
  nodeState nstate_;
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<RemoteBackend> backend_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<certs::NodeSource> certs_;
  std::shared_ptr<meter::Meter> meter_;
  std::shared_ptr<tunnel::Registry> reg_;
  std::shared_ptr<reclaimKeeper> reclaim_;
  std::shared_ptr<RemoteAuthority> authority_;
  std::shared_ptr<admitter> admit_;
  std::shared_ptr<channel> ch_;
  std::shared_ptr<bundleStore> bundles_;
  mutable std::shared_mutex domMu_;
  domainState dom_;
  std::unique_ptr<upgraderApp> upgraderHost_;
  std::unique_ptr<upgrader> upgrader_;
  std::shared_ptr<types::DynamicDomains> serving_;
  std::shared_ptr<types::DynamicDomains> routing_;
  std::atomic<std::shared_ptr<const std::set<std::string>>> agentHosts_;
  std::shared_ptr<platform::http::Handler> mux_;
  std::shared_ptr<Runtime> rt_;

  std::mutex mu_;  // life, servers, addresses, runCancel
  int life_ = 0;   // 0 built, 1 started, 2 shut down
  std::shared_ptr<edge::Edge> edge_;
  std::vector<std::shared_ptr<listenerServer>> servers_;
  std::string httpAddr_, httpsAddr_;
  CancelFunc runCancel_;
  bool hasRun_ = false;
  WaitGroup bg_;
  WaitGroup serving_wg_;

  Gate tasks_;  // goBackground's tasks; closed at shutdown after bg_

  ErrorQueue serveErr_{4};
  std::atomic<bool> removed_{false};

  std::once_flag shutdownOnce_;
  std::mutex shutdownMu_;
  std::condition_variable shutdownCv_;
  bool shutdownDone_ = false;
  Error shutdownErr_;
};

Result<std::shared_ptr<App>> NewWithOptions(const config::Config& cfg, log::Logger logger,
                                            AppOptions opts);
Result<std::shared_ptr<App>> New(const config::Config& cfg, log::Logger logger);

}  // namespace qv::node
