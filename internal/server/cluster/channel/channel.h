// The node channel: the hub's side of every edge node's connection. It owns
// the node endpoint (refusals, the upgrade, the Ed25519 handshake bound to
// the TLS session), the hello and the registration of each connection, the
// heartbeat, the release of an absent node's leases, the provisioning waits
// for a node's key, and the node records with their lock (nodeChannel);
// and the node requests and reports on tunnels: "tunnel_admit",
// "plan_get", "tunnel_started", "tunnel_ended", "tunnel_stats" and
// "session_closed" (nodeTunnels).
//
// Its own library (channel/): it reaches the hub only through channelHub
// and tunnelsHub below, and calls the directory (directory/) for the
// tunnels and sessions the nodes report; no other part. The hub answers the
// node table (nodeTable, core/nodes.h) from nodeChannel, so that the node
// records and their lock have one owner and no part takes that lock.
//
// Locking: mu_ of nodeChannel (the node lock) guards nodes_, waiters_ and
// every node record's fields; it is held for short map and field access
// only and never over a hook, a store call or a send. The server table's
// read lock may be taken inside it, never the other way round.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/types/records.h"

namespace qv::platform::websocket {
class Conn;
}
namespace qv::store {
struct Plan;
struct ReservedDomain;
}

namespace qv::cluster {

class Directory;
struct evSession;
struct nodeState;
struct handshake;

// What the node channel uses of the hub.
class channelHub : public virtual hubEnv, public virtual hubTables {
 public:
  // The hooks record: the channel enters its handlers while the hub is
  // built and calls the hook lists afterwards.
  virtual hooks& hookPoints() = 0;
  // The hub's cluster epoch and instance ID, told to every node.
  virtual const std::string& epoch() const = 0;
  virtual const std::string& instance() const = 0;
  // The hub still waits for its start state; node channels are refused.
  virtual bool startPending() const = 0;
  // The node synchronisation extension is installed: a node that announces
  // "sync_done" becomes ready and synced through it.
  virtual bool hasParts() const = 0;
  // The directory, which forgets an absent node's tunnels and sessions.
  virtual cluster::Directory& dir() const = 0;
};

// What the node requests and reports on tunnels use of the hub.
class tunnelsHub : public virtual hubEnv,
                   public virtual hubTables,
                   public virtual nodeTable,
                   public virtual userView {
 public:
  virtual cluster::Directory& dir() const = 0;
  // The reservation rule of admissions, the one the control server's own
  // edge applies. Synchronous (store reads): on the blocking pool.
  virtual Result<reservationAnswer> reservationAdmit(
      const Context& ctx, int64_t user_id, const store::Plan* plan, std::string_view proto,
      std::string_view hostname, int port,
      const Result<store::ReservedDomain>* looked_up = nullptr) = 0;
};

// What the hub reads of one node's record for its server views.
struct nodeFacts {
  bool everConnected = false;
  bool connected = false;  // a current connection
  bool synced = false;     // and it is synced
  Time disconnectedAt{};
  Time lastSeen{};
  int64_t offsetMillis = 0;
  std::string version;
  std::string tlsMode;
  std::string observedIP;
};

// The node table itself: the hub answers its nodeTable from here.
class nodeChannel final : public nodeTable, public std::enable_shared_from_this<nodeChannel> {
 public:
  explicit nodeChannel(std::weak_ptr<channelHub> h);
  ~nodeChannel() override;

  // Enters the core's "heartbeat" handler into the hooks.
  void registerHandlers(hooks& hk);

  // ---- the endpoint (endpoint.cpp) ----
  // The whole node endpoint; returns when the node's channel has ended.
  boost::asio::awaitable<void> serveNode(Context ctx, platform::http::Request& r,
                                         platform::http::ResponseWriter& w);
  bool httpsRequired(const platform::http::Request& r, const netguard::Addr& peer) const;
  std::shared_ptr<handshake> beginHandshake(const std::string& node_id, const std::string& source,
                                            CancelFunc cancel);
  void endHandshake(const std::string& node_id, const std::shared_ptr<handshake>& h);
  // The pre-authentication limiter, shared with the node binary download.
  ratelimit::KeyedLimiter& preauth() { return preauth_; }
  // The running node-connection handlers: the hub's close shuts it and
  // waits for them.
  Gate& connections() { return conns_; }

  // ---- the hello and the registration (hello.cpp) ----
  clusterproto::Hello sanitizeHello(const clusterproto::Hello& in) const;
  bool keyTrusted(const nodeConn& c) override;
  void markReady(nodeConn& c) override;
  // A timer already firing for the forgotten record does nothing.
  void forgetNodeState(std::string_view server_id) override;
  // The hub stops accepting: every pending release is stopped, and every
  // current connection is told that the control server restarts and closed.
  void stopAccepting();
  // Arms the release of each server's leases after delay unless its node
  // connects first (the tunnels that the open records gave at start).
  void holdUntilBack(const std::set<std::string, std::less<>>& server_ids, nanoseconds delay);

  // ---- the provisioning waits (nodeadmit.cpp) ----
  // See KeyGenerated, WaitOnline and HostKeySeen of Cluster.
  Error KeyGenerated(std::string_view server_id, std::string_view pub);
  Error WaitOnline(const Context& ctx, std::string_view server_id, std::string_view pub);
  void HostKeySeen(std::string_view server_id, std::string_view key, std::string_view fingerprint);

  // ---- the node records (node.cpp) ----
  nodeConnPtr connected(std::string_view server_id) override;
  std::vector<nodeConnPtr> connectedNodes() override;
  struct nodeView nodeView(std::string_view server_id) override;
  std::vector<nodeConnPtr> nodesWithUser(int64_t user_id) override;
  types::DirectoryStats heartbeatTotals() override;
  types::DirectoryStats heartbeatCounts(std::string_view server_id) override;
  bool everConnected(std::string_view server_id) override;
  int64_t suspiciousCount(std::string_view server_id) override;
  void noteSuspicious(const nodeConn& c, std::string_view what) override;
  void reportAnomaly(const std::string& server_id, const std::string& code,
                     const std::string& detail) override;
  // A copy of what the record holds; none without a record.
  std::optional<nodeFacts> facts(std::string_view server_id);
  // Forgets the limiter's and the anomaly log's old keys.
  void prune(Time t);

 private:
  struct promotionWaiter {
    std::string pub;
    std::shared_ptr<WaitGroup> ch;
  };

  std::shared_ptr<channelHub> hub() const { return h_.lock(); }

  boost::asio::awaitable<nodeConnPtr> authenticate(
      std::shared_ptr<channelHub> h, Context attempt, std::shared_ptr<platform::websocket::Conn> ws,
      std::string node_id, int version, log::Logger lg,
      std::optional<clusterproto::Bytes> node_nonce, clusterproto::Bytes exporter,
      std::shared_ptr<handshake> hs);
  boost::asio::awaitable<bool> processHello(std::shared_ptr<channelHub> h,
                                            std::shared_ptr<platform::websocket::Conn> ws,
                                            nodeConnPtr c);
  boost::asio::awaitable<Error> promote(std::shared_ptr<channelHub> h, Context ctx,
                                        std::string server_id, std::string key_text);
  boost::asio::awaitable<void> runNode(std::shared_ptr<channelHub> h,
                                       std::shared_ptr<platform::websocket::Conn> ws,
                                       nodeConnPtr c);
  Result<nodeConnPtr> registerConn(channelHub& h, const nodeConnPtr& c);
  void unregister(channelHub& h, const nodeConnPtr& c);
  std::shared_ptr<nodeState> stateLocked(const std::string& id);
  void scheduleReleaseLocked(channelHub& h, nodeState& st, nanoseconds delay);
  void releaseOffline(const std::string& server_id, uint64_t gen);
  boost::asio::awaitable<clusterproto::Reply> handleHeartbeat(Context ctx, nodeConnPtr c,
                                                              clusterproto::Frame f);

  std::weak_ptr<channelHub> h_;
  ratelimit::KeyedLimiter preauth_{5, 5};
  std::shared_ptr<clusterproto::SharedPool> bulkPool_;
  throttle anomalyLog_{std::chrono::seconds(60)};
  // Entered before the stopping check is trusted, so that the hub's close
  // waits for every handler that passed it.
  Gate conns_;

  mutable std::mutex mu_;  // the node lock
  std::map<std::string, std::shared_ptr<nodeState>, std::less<>> nodes_;
  std::map<std::string, std::vector<promotionWaiter>, std::less<>> waiters_;
};

// The node requests and reports on tunnels, answered from the leases, the
// session evidence, the user cache and the directory. No state of its own.
class nodeTunnels final : public std::enable_shared_from_this<nodeTunnels> {
 public:
  explicit nodeTunnels(std::weak_ptr<tunnelsHub> h) : h_(std::move(h)) {}

  // Enters "tunnel_admit", "plan_get" and the four tunnel reports into the
  // hooks.
  void registerHandlers(hooks& hk);

  // The record that the directory and the store keep of a node's reported
  // tunnel (texts cleaned, times bounded, its public URL), and that URL.
  types::TunnelInfo nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                   const clusterproto::TunnelRecord& r);
  std::string nodePublicURL(const std::string& server_id, std::string_view domain,
                            std::string_view proto, std::string_view host, int port);

 private:
  boost::asio::awaitable<clusterproto::Reply> handleTunnelAdmit(Context ctx, nodeConnPtr c,
                                                                clusterproto::Frame f);
  boost::asio::awaitable<clusterproto::Reply> handlePlanGet(Context ctx, nodeConnPtr c,
                                                            clusterproto::Frame f);
  void onTunnelStarted(tunnelsHub& h, const nodeConnPtr& c, const clusterproto::Frame& f);
  void onTunnelEnded(tunnelsHub& h, const nodeConnPtr& c, const clusterproto::Frame& f);
  void onTunnelStats(tunnelsHub& h, const nodeConnPtr& c, const clusterproto::Frame& f);
  void onSessionClosed(tunnelsHub& h, const nodeConnPtr& c, const clusterproto::Frame& f);

  std::weak_ptr<tunnelsHub> h_;
};

}  // namespace qv::cluster
