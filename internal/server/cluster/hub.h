// The cluster hub of the control server: its single object for everything
// that concerns edge nodes. It owns the node channel (channel/: the node
// endpoint, the handshake, hello and registration, and the node records
// with their lock), the server table, the batched store writer and the
// periodic tasks; the node synchronisation attaches itself as an extension
// through the hooks record.
// Agents still connect to the control server's agent endpoint directly: the
// node binary download and the CLI broker answer 503 "unavailable".
// The application and the command line see it as the Cluster of cluster.h.
// The parts see it only through views: the shared ones of core/ (hubEnv and
// hubTables in env.h, nodeTable in nodes.h, userView in users.h) joined in
// each part's own small interface (runtimesHub, usageHub, publishHub,
// antiEntropyHub, reconcileHub, directoryHub, movesHub, upgradeHub,
// planMuxHub, admissionHub, channelHub, tunnelsHub), which the hub
// implements here; no part includes this header. The shared tables are
// core/'s; the node table's answers are the channel's, which alone holds
// the node lock; admission (tickets, the broker, the own edge's agents and
// authority) is a record the hub holds and forwards to.
//
// Locking: the hub holds no lock of its own over the nodes. The extension
// list has a lock of its own. Hook lists are filled during New and only
// read afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/admission/admission.h"
#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/cluster.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/holders.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/directory/reconcile.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/cluster/ops/planmux.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/cluster/upgrades/upgrade.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/types/domains.h"
#include "internal/server/types/interfaces.h"

namespace qv::platform::websocket {
class Conn;
}

namespace qv::cluster {

class Hub;

// An extension: called by New with the new hub, after the core handlers.
using Extension = std::function<void(Hub&)>;
// Appends to the process-wide list; call it at program start, before any hub
// is built (a hub copies the list when it is built).
void registerExtension(Extension fn);
// Puts list in the place of the registered extensions and returns the list
// it replaced. A test builds its hub with the extensions it needs (or none)
// and puts the old list back, so that none reaches another test's hub.
std::vector<Extension> swapExtensions(std::vector<Extension> list);

class batchWriter;
class nodeRuntimes;
class userCache;
class domainTable;
class Directory;

class Hub final : public Cluster,
                  public opsHub,
                  public admissionHub,
                  public channelHub,
                  public tunnelsHub,
                  public std::enable_shared_from_this<Hub> {
 public:
  ~Hub() override;

  // Once, and not after Close: loads the start state (retried in the
  // background when it fails), starts the periodic tasks and runs the start
  // hooks.
  void Start(const Context& ctx) override;
  // Refuses node channels from now on and tells every connected node that
  // the control server is restarting (first call only).
  void StopAccepting() override;
  // The full stop, bounded by ctx's deadline; never fails.
  Error CloseContext(const Context& ctx) override;
  // CloseContext with 25 seconds.
  void Close() override;

  // "ed25519:" and the control key.
  std::string ControlPublicKey() const override;
  // The tunnel domains of the control server's own edge.
  std::shared_ptr<types::DynamicDomains> LocalDomains() const override { return local_; }
  // Public addresses of a server: the configured ones for "srv_main".
  std::pair<std::string, std::string> IPs(std::string_view server_id) const override;
  std::string TLSMode(std::string_view server_id) const override;

  // The usage backend of the server "srv_main": rows in the database (with
  // the node synchronisation, through its usage state, which also answers
  // month usage from the aggregates of every edge).
  std::shared_ptr<meter::Backend> LocalMeterBackend() const override { return meterBackend_; }
  void AttachMeter(std::shared_ptr<meter::Meter> m) override { meter_.store(std::move(m)); }
  // The meter of "srv_main", once attached.
  std::shared_ptr<meter::Meter> meter() const override { return meter_.load(); }
  // Replaces the usage backend of "srv_main"; only while the hub is built
  // (the extension's backend keeps the usage aggregates in step).
  void setLocalMeterBackend(std::shared_ptr<meter::Backend> b) override {
    meterBackend_ = std::move(b);
  }

  void AttachRegistry(std::shared_ptr<tunnel::Registry> r) override { reg_.store(std::move(r)); }

  // The tunnel authority of the control server's own edge: every tunnel is
  // admitted against the user's status, the plan's reservations and the
  // cluster-wide leases, and recorded in the database and the lease table.
  // The same object on every call.
  std::shared_ptr<tunnel::Authority> LocalAuthority() const override;
  // Admits an agent on the control server's own edge: connection tickets and
  // resume credentials issued for "srv_main" in-process, any other
  // credential through Authenticate. A coroutine on the caller's loop; the
  // hub must outlive the call.
  boost::asio::awaitable<Result<tunnel::Admission>> LocalAdmitAgent(
      Context ctx, tunnel::AgentAuth a) override;
  // The install runner's report of a finished job: a failure (err set, or
  // the job failed) is "server.install_failed" with the job's error text
  // ("The installation failed." when it has none); a success whose probe
  // found a public IPv6 address records it on a row that has none. Without
  // a job, nothing. May block (the server's name can take a store read).
  void JobFinished(const store::ServerJob* job, const provision::Result* res, const Error& err) override;
  // The live view of a server for the control services: connected (or
  // back within ReconnectGrace), synced, last seen, version, TLS mode,
  // observed address, clock offset and, while connected, its counts.
  types::ServerRuntime ServerRuntime(std::string_view server_id) override;

  // Remembers when an agent connected to "srv_main" without a broker
  // credential (its authtoken or API key directly); the time is written to
  // the cluster meta at most once a minute and at close.
  void LegacyClient(int64_t user_id, std::string_view client_version) override;
  Time LegacyLastSeen() const override;

  // Provisioning, called by the install runner on its own worker threads.
  // Stores a freshly generated node key as the server's pending key; a text
  // that is no node key, or that carries the "ed25519:" prefix, is "cluster:
  // invalid node public key".
  Error KeyGenerated(std::string_view server_id, std::string_view pub) override;
  // Returns once the server's public key is pub: at once when it already
  // is, else when a hello promotes exactly that key. "cluster: control
  // server stopping" when the hub stops first; ctx's error when it ends
  // first. Blocks the calling thread: never call it on a loop or a pool
  // thread.
  Error WaitOnline(const Context& ctx, std::string_view server_id, std::string_view pub) override;
  // Pins the SSH host key a job accepted; a failure is logged.
  void HostKeySeen(std::string_view server_id, std::string_view key, std::string_view fingerprint) override;
  // The live tunnels and sessions of the whole cluster.
  std::shared_ptr<types::Directory> Directory() const override;
  // The plan multiplexer: the one entry point through which a changed plan
  // or user reaches the meter, the user cache, the ticket table and the
  // nodes.
  std::shared_ptr<types::PlanCache> PlanCache() const override { return plans_; }
  // Sends the notice to the current connection of every node that holds the
  // user's sessions.
  void NotifyUser(int64_t user_id, std::string_view level, std::string_view code,
                  std::string_view message) override;

  // Orders an upgrade of the node to this control server's version at the
  // request of staff; refusals are coded errors with a sentence for the
  // user. Blocking (a hash, a store write): on the blocking pool.
  Error UpgradeServer(const Context& ctx, std::string_view server_id) override;

  platform::http::HandlerPtr NodeHandler() override;
  // The node binary download: the executable of this control server's
  // version, to nodes that sign the request with their key.
  platform::http::HandlerPtr BinaryHandler() override;
  platform::http::HandlerPtr BrokerHandler() override;

  // The hub itself, shared (the assembly's view).
  std::shared_ptr<opsHub> self() override { return shared_from_this(); }

  // ---- for the cluster package (the extension and the node handlers) ----

  hooks& hookPoints() override { return hooks_; }
  const std::function<void(const nodeConnPtr&, const std::string& reason)>& resyncRequest()
      const override {
    return hooks_.requestResync;
  }
  const Timing& timing() const override { return timing_; }
  const config::Config& cfg() const override { return *deps_.Cfg; }
  const std::shared_ptr<store::Store>& st() const override { return deps_.Store; }
  const log::Logger& logger() const override { return deps_.Logger; }
  Time now() const override { return deps_.Now->Now(); }
  const Context& context() const override { return ctx_; }
  const boost::asio::any_io_executor& executor() const override { return deps_.Executor; }
  const std::string& epoch() const override { return epoch_; }
  const std::string& instance() const override { return instance_; }
  const keySet& keys() const override { return keys_; }
  serverTable& servers() override { return *servers_; }
  cluster::evidence& sessionEvidence() override { return evidence_; }
  leaseTable& leases() override { return leases_; }
  const std::shared_ptr<userCache>& users() const override { return users_; }
  // The claim checks of node input (tunnel domains and port ranges).
  const claimChecks& claims() const override { return *claims_; }
  // The reservation rule of admissions over the hub's store (admission's).
  Result<reservationAnswer> reservationAdmit(
      const Context& ctx, int64_t user_id, const store::Plan* plan, std::string_view proto,
      std::string_view hostname, int port,
      const Result<store::ReservedDomain>* looked_up = nullptr);
  // Sends the user's current facts ("user_update") to the nodes that hold
  // the user's sessions or a valid ticket of the user, and to those that
  // may still cache the user from an earlier redemption or push (a node
  // that cached a suspension would otherwise refuse the re-activated
  // user), then runs the user-changed hooks. Nothing when the user cache
  // holds no entry.
  void pushUser(int64_t user_id) override;
  // The nodes that may hold each user's facts in their cache.
  userHolders& holders() override { return holders_; }
  // The servers for which the user holds a ticket still valid at the time;
  // set by the ticket table. Absent: none.
  std::function<std::vector<std::string>(int64_t user_id, Time now)> ticketAudiences;
  // The cluster directory itself, for the package.
  cluster::Directory& dir() const override { return *directory_; }
  // The channel's record of a node's reported tunnel.
  types::TunnelInfo nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                   const clusterproto::TunnelRecord& r) override;
  std::shared_ptr<tunnel::Registry> registry() const override { return reg_.load(); }
  std::vector<nodeConnPtr> nodesWithUser(int64_t user_id) override;
  const std::shared_ptr<batchWriter>& writer() const override { return writer_; }
  // The channel's pre-authentication limiter.
  ratelimit::KeyedLimiter& preauth() override;

  // ---- agent admission (admission/) ----
  // The record of tickets, the broker and the own edge's admission.
  cluster::admission& admission() const { return *admission_; }
  void forgetUserTickets(int64_t user_id) override;
  Time startedAt() const override { return startedAt_; }
  bool stopping() const override { return stopping_.load(); }
  // The node synchronisation extension's record; while one is set, a node
  // that announces "sync_done" becomes ready and synced through it.
  void setParts(std::shared_ptr<void> parts) override { parts_ = std::move(parts); }
  bool hasParts() const override { return parts_ != nullptr; }
  const std::shared_ptr<void>& partsRecord() const override { return parts_; }
  void markReady(nodeConn& c) override;
  bool startPending() const override { return startPending_.load(); }
  types::Alerter* alerter() const override { return deps_.Alerts; }
  // The node runtimes, set by the extension that creates them; alerts are
  // queued there, and without them only logged.
  void setRuntimes(std::shared_ptr<nodeRuntimes> r) override { runtimes_.store(std::move(r)); }
  std::shared_ptr<nodeRuntimes> runtimes() const override { return runtimes_.load(); }
  // Queues a security alert for the node runtimes' alert task.
  void alert(const std::string& kind, const std::string& subject, const std::string& detail) override;
  // Queues a system event behind every write queued before it; nothing
  // without an events sink.
  void emitSystem(const std::string& kind,
                  std::map<std::string, std::string, std::less<>> data) override;
  bool everConnected(std::string_view server_id) override;
  // Reloads the server table (10 s); a failure is logged unless the hub's
  // context has ended.
  boost::asio::awaitable<Error> reloadServersQuiet() override;
  // The tunnel-domain manager and the certificate manager of Deps, held for
  // the extension; none when not given.
  const std::shared_ptr<domainops::Manager>& domainManager() const override {
    return deps_.Domains;
  }
  const std::shared_ptr<certs::Manager>& certManager() const { return deps_.Certs; }
  const std::shared_ptr<provision::Runner>& runner() const override { return deps_.Runner; }
  void forgetNodeState(std::string_view server_id) override;
  // The tunnel-domain table (rows of every tunnel domain).
  domainTable& tunnelDomains() override { return *domains_; }
  // A reload of the tunnel-domain table in the background (10 s, under the
  // hub's context); returns at once. Reloads asked while one runs read again
  // after it.
  void invalidateDomains() override;

  // Starts a periodic task counted for CloseContext: fn runs one period
  // after the start and then at every period, never overlapping itself,
  // until the hub's context ends.
  void loop(nanoseconds period,
            std::function<boost::asio::awaitable<void>(Context)> fn) override;
  // Starts fn(hub context) as a background task counted for CloseContext;
  // false (fn not run) once the hub's context has ended.
  bool background(std::function<boost::asio::awaitable<void>(Context)> fn) override;
  void reportAnomaly(const std::string& server_id, const std::string& code,
                     const std::string& detail) override;
  void noteSuspicious(const nodeConn& c, std::string_view what) override;
  // Queues a function write on the batched writer.
  void queueWrite(std::string what, std::function<Error(const Context&)> fn) override;

  // The node table (core/nodes.h), answered by the channel.
  types::DirectoryStats heartbeatTotals() override;
  types::DirectoryStats heartbeatCounts(std::string_view server_id) override;

  nodeConnPtr connected(std::string_view server_id) override;
  std::vector<nodeConnPtr> connectedNodes() override;
  struct nodeView nodeView(std::string_view server_id) override;
  int64_t suspiciousCount(std::string_view server_id) override;
  // Waits up to limit (at least min(limit, 2 s), whatever ctx says) for the
  // counter to reach zero; never past ctx's deadline beyond that floor.
  static boost::asio::awaitable<bool> waitBounded(Context ctx, Gate& gate, nanoseconds limit);

  // The node endpoint's HTTPS rule, which the binary download and the
  // broker share.
  bool httpsRequired(const platform::http::Request& r, const netguard::Addr& peer) const override;
  bool keyTrusted(const nodeConn& c) override;

  // The whole construction (what newHub returns): the hub with its parts
  // and extensions, or the first failure.
  static Result<std::shared_ptr<Hub>> build(Deps deps);

 private:
  explicit Hub(Deps deps);

  struct startLoad {
    bool evidence = false;
    bool records = false;
  };

  void registerCore();
  Error loadStartState(const Context& ctx, startLoad& s);
  void rebuildFromRecords(const std::vector<store::TunnelRecord>& records);
  Error reconcileUserFacts(const Context& ctx);
  boost::asio::awaitable<void> retryStartState(std::shared_ptr<startLoad> s);
  void spawnBackground(std::function<boost::asio::awaitable<void>()> fn);


  Deps deps_;
  Timing timing_;
  std::string epoch_;
  std::string instance_;
  Time startedAt_{};
  keySet keys_;
  cluster::evidence evidence_;
  userHolders holders_;
  leaseTable leases_;
  std::shared_ptr<userCache> users_;
  std::unique_ptr<serverTable> servers_;
  std::shared_ptr<domainTable> domains_;
  std::shared_ptr<batchWriter> writer_;
  std::shared_ptr<types::DynamicDomains> local_ = std::make_shared<types::DynamicDomains>();
  // The node channel, the one owner of the node records and their lock, and
  // the nodes' tunnel requests and reports.
  std::shared_ptr<nodeChannel> channel_;
  std::shared_ptr<nodeTunnels> tunnels_;

  std::shared_ptr<meter::Backend> meterBackend_;
  std::atomic<std::shared_ptr<meter::Meter>> meter_;
  std::atomic<std::shared_ptr<tunnel::Registry>> reg_;
  std::shared_ptr<cluster::Directory> directory_;
  std::shared_ptr<types::PlanCache> plans_;
  std::unique_ptr<claimChecks> claims_;
  std::shared_ptr<cluster::admission> admission_;

  hooks hooks_;
  std::shared_ptr<void> parts_;
  std::atomic<std::shared_ptr<nodeRuntimes>> runtimes_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> startPending_{false};
  // Entered before its work starts, so that a close waits for every task
  // that passed the stopping check; the node-connection handlers are the
  // channel's (connections()).
  Gate bg_;  // periodic tasks and the start-state retry
};

// New as the package and its tests build the hub: the same hub, typed.
Result<std::shared_ptr<Hub>> newHub(Deps deps);

}  // namespace qv::cluster
