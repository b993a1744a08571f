// The control server's view of every live agent session and tunnel in the
// cluster. The control server's own edge is read live from its tunnel
// registry at every call and never copied; the edge nodes' tunnels and
// sessions are held here, fed by the nodes' reports, their redemptions,
// their snapshots and, at the hub's start, the open tunnel records. Closing
// reaches whoever holds the thing: the own edge through its registry, a node
// through its channel and, for a tunnel, a kill intent kept in the store
// until the node has dealt with it.
//
// Locking: mu_ (read-write) guards the four maps; resyncMu_ guards the
// pending resyncs. Neither is held over a registry call, a store call or a
// node request. Stats ask the hub's node table for the nodes' heartbeat
// totals; no other object's lock is taken from here.
//
// Its own library (directory/, with the snapshot reconciliation): it
// reaches the hub only through directoryHub below; the reconciliation may
// call the publishers (publish/).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/store/records.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/records.h"

namespace qv::tunnel {
class Registry;
}

namespace qv::cluster {

class Directory;
struct evSession;

// What the directory uses of the hub: its environment, tables, nodes and
// user cache, the registry of the control server's own edge, and the
// reconciler's ask for a fresh snapshot of a node.
class directoryHub : public virtual hubEnv,
                     public virtual hubTables,
                     public virtual nodeTable,
                     public virtual userView,
                     public virtual edgeView {
 public:
  // Asks a connected node for a fresh snapshot, with the reason; empty
  // without the node synchronisation.
  virtual const std::function<void(const std::shared_ptr<nodeConn>&, const std::string& reason)>&
  resyncRequest() const = 0;
  // The directory itself, and the record it keeps of a node's reported
  // tunnel (texts cleaned, times bounded, its public URL).
  virtual cluster::Directory& dir() const = 0;
  virtual types::TunnelInfo nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                           const clusterproto::TunnelRecord& r) = 0;
};

struct evSession;

struct dirTunnel {
  std::string server;      // the node that first reported the tunnel
  types::TunnelInfo info;  // info.ServerID == server
};

struct dirSession {
  std::string server;
  types::SessionInfo info;  // info.ServerID == server
};

// The largest counter kept from a node: 2^50.
inline constexpr int64_t kMaxNodeCounter = int64_t{1} << 50;
int64_t clampCounter(int64_t v);

// Host and port of a public URL: everything up to the first "://" dropped;
// "tcp" gives no host and the port, anything else the cleaned host and 0.
std::pair<std::string, int> hostPortOfURL(std::string_view url, std::string_view proto);
// The time when it lies on a whole second, else the next whole second.
Time ceilSecond(Time t);
// StartedAt ascending, equal times by tunnel ID.
void sortTunnels(std::vector<types::TunnelInfo>& list);

class Directory final : public types::Directory {
 public:
  explicit Directory(std::weak_ptr<directoryHub> h) : h_(std::move(h)) {}

  // ---- types::Directory. The synchronous closes run on the service
  // layer's pool threads (they call the store) and never wait for a node:
  // what the nodes answer is dealt with when it comes. The awaitable ones
  // run on a loop, hand their store calls to the blocking pool and await
  // the nodes' answers. ----
  Error CloseTunnel(std::string_view tunnel_id, std::string_view reason) override;
  int CloseUserSessions(int64_t user_id, std::string_view reason) override;
  boost::asio::awaitable<Error> CloseTunnelAsync(std::string tunnel_id,
                                                 std::string reason) override;
  boost::asio::awaitable<int> CloseUserSessionsAsync(int64_t user_id, std::string reason) override;
  std::optional<int64_t> HostnameOwner(std::string_view host) override;
  std::vector<types::SessionInfo> ListSessions() override;
  std::vector<types::TunnelInfo> ListTunnels() override;
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t user_id) override;
  std::optional<int64_t> PortOwner(int port) override;
  types::DirectoryStats Stats() override;

  // The counts of one server, from the registry or the node's heartbeat.
  types::DirectoryStats ServerTunnelStats(std::string_view server_id);

  // ---- updates (report handlers, redemption, the hub's start and release,
  // snapshot reconciliation, moves, server removal) ----
  void sessionOpened(const evSession& e);
  void sessionClosed(std::string_view server_id, std::string_view session_id);
  void tunnelStarted(std::string_view server_id, types::TunnelInfo info);
  bool tunnelEnded(std::string_view server_id, std::string_view tunnel_id);
  struct holder {
    std::string server;
    int64_t user = 0;
    bool found = false;
  };
  holder tunnelServer(std::string_view tunnel_id) const;
  // A copy of the tunnel's record when its entry belongs to the server.
  std::optional<types::TunnelInfo> tunnelInfo(std::string_view server_id,
                                              std::string_view tunnel_id) const;
  void counters(std::string_view server_id, const std::vector<clusterproto::TunnelCounter>& items);
  // The counters the server last reported for its tunnels (those with any
  // traffic), for the records that end without the node's own report.
  std::vector<store::TunnelEnd> reportedCounters(std::string_view server_id) const;
  void tunnelFromRecord(const store::TunnelRecord& r);
  // Everything held for the server is replaced by its snapshot (IDs another
  // server holds excepted); a resync that the closing of a tunnel asked of
  // it is answered by this.
  void replaceServer(std::string_view server_id, const std::vector<types::SessionInfo>& sessions,
                     const std::vector<types::TunnelInfo>& tunnels);
  void dropServer(std::string_view server_id);
  std::vector<types::TunnelInfo> nodeTunnels(
      const std::function<bool(const dirTunnel&)>& filter = nullptr) const;

  // Whether a resync asked by an unconfirmed close still waits for the
  // server's snapshot (for tests).
  bool resyncPending(std::string_view server_id) const;

 private:
  using idList = std::vector<std::string>;

  // port_ok: a TCP tunnel's port lies within its server's range (read from
  // the server table before the lock is taken).
  void addTunnelLocked(std::string_view server_id, types::TunnelInfo info, bool port_ok);
  bool portOK(std::string_view server_id, const types::TunnelInfo& t) const;
  void unindexLocked(const dirTunnel& e);
  void dropServerLocked(std::string_view server_id);
  struct closeStep;
  struct sessionsStep;
  closeStep closeBegin(std::string_view tunnel_id, std::string_view reason);
  boost::asio::awaitable<Error> closeOnNode(std::shared_ptr<directoryHub> h, closeStep s);
  sessionsStep sessionsBegin(int64_t user_id, std::string_view reason);
  boost::asio::awaitable<int> sessionsOnNodes(std::shared_ptr<directoryHub> h, sessionsStep s);
  // Asks the node for a fresh snapshot once per connection until the
  // snapshot is reconciled.
  void resyncAfterUnconfirmedClose(const std::shared_ptr<nodeConn>& c, std::string_view tunnel_id);

  std::weak_ptr<directoryHub> h_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, dirTunnel> tunnels_;
  std::unordered_map<std::string, dirSession> sessions_;
  std::unordered_map<std::string, idList> byHost_;
  std::unordered_map<int, idList> byPort_;

  mutable std::mutex resyncMu_;
  // Server ID to the connection that was asked; a newer connection sends a
  // snapshot of its own and may be asked again.
  std::map<std::string, std::weak_ptr<nodeConn>, std::less<>> resync_;
};

}  // namespace qv::cluster
