// Snapshot intake, event overlay and reconciliation of a connecting node.
// Every time a node's channel comes up it sends what it holds ("snapshot"
// chunks, then the request "snapshot_done"); the control server bounds the
// chunks, keeps the tunnel and session events that arrive meanwhile (the
// snapshot is older than they are and must not undo them) and then makes
// its own view of the node agree with the snapshot: nothing that cannot be
// verified stays, nothing verifiable is lost, and plan limits hold across
// servers.
//
// It may call the hub's node look-ups and shared tables (core/), the
// directory through nodeDirectory, and goBackground of the parts record for
// its close commands; the other parts never.
//
// Locking, in this order: a link's reconMu (one "snapshot_done" of a
// connection at a time), its applyMu (the event handlers and the apply
// phase), its mu (buffer and overlay), then the lease table's lock. reconMu
// and applyMu are awaitable: a read loop that waits for applyMu waits
// without holding its thread. mu of the reconciler guards only its maps.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/types/records.h"

namespace qv::cluster {

// What the snapshot reconciliation uses of the hub.
class reconcileHub : public virtual hubEnv,
                     public virtual hubTables,
                     public virtual nodeTable,
                     public virtual userView {};

struct hubParts;

// What the reconciliation reads and replaces in the cluster directory, and
// the directory's builder and claim check of a node tunnel. The hub's
// directory implements it.
class nodeDirectory {
 public:
  virtual ~nodeDirectory() = default;
  virtual void sessionClosed(std::string_view server_id, std::string_view session_id) = 0;
  virtual bool tunnelEnded(std::string_view server_id, std::string_view tunnel_id) = 0;
  // The entry's server and user, and whether there is one.
  virtual std::tuple<std::string, int64_t, bool> tunnelServer(std::string_view tunnel_id) = 0;
  // A copy of the tunnel's view when the entry belongs to the server.
  virtual std::optional<types::TunnelInfo> tunnelInfo(std::string_view server_id,
                                                      std::string_view tunnel_id) = 0;
  virtual void replaceServer(std::string_view server_id, std::vector<types::SessionInfo> sessions,
                             std::vector<types::TunnelInfo> tunnels) = 0;
  virtual types::TunnelInfo nodeTunnelInfo(std::string_view server_id, const evSession& s,
                                           const clusterproto::TunnelRecord& r) = 0;
  virtual bool nodeTunnelAllowed(const nodeConn& c, const types::TunnelInfo& t) = 0;
  // The counters the server last reported for its tunnels.
  virtual std::vector<store::TunnelEnd> reportedCounters(std::string_view server_id) = 0;
};

// The bounds of one snapshot.
inline constexpr int64_t kSnapMaxSessions = 200000;  // live plus ended
inline constexpr int64_t kSnapMaxTunnels = 200000;
inline constexpr int64_t kSnapMaxEnded = 20000;
inline constexpr int64_t kSnapMaxBytes = 268435456;
inline constexpr size_t kOverlayMax = 500000;
inline constexpr size_t kCloseBatch = 5000;

// The snapshot being received.
struct snapBuf {
  int chunks = 0;
  bool broken = false;
  int64_t bytes = 0;
  std::vector<clusterproto::SessionRecord> sessions;
  std::vector<clusterproto::SessionRecord> endedSessions;
  std::vector<clusterproto::TunnelRecord> tunnels;
  std::vector<clusterproto::TunnelEnd> ended;
};

// Records are cut to their bounds before they are kept; the accounted size
// of a kept record is a fixed overhead plus its texts.
void clipSession(clusterproto::SessionRecord& s);
void clipTunnel(clusterproto::TunnelRecord& t);
void clipEnded(clusterproto::TunnelEnd& e);
int64_t sizeOf(const clusterproto::SessionRecord& s);
int64_t sizeOf(const clusterproto::TunnelRecord& t);
int64_t sizeOf(const clusterproto::TunnelEnd& e);
// ^[A-Za-z0-9_-]{1,64}$
bool validRecordID(std::string_view id);

// One node connection's intake state.
class nodeLink {
 public:
  std::mutex mu;
  std::unique_ptr<snapBuf> snap;                   // under mu
  bool recording = false;                          // under mu
  bool overflow = false;                           // under mu
  std::unordered_map<std::string, bool> overlayT;  // under mu; true: started
  std::unordered_set<std::string> overlayS;        // under mu
  AsyncMutex applyMu;
  AsyncMutex reconMu;
  std::atomic<bool> reconciled{false};

  // Starts recording unless it already records (the overlay so far stays).
  void startRecordingLocked();
  void startRecording();
  // Notes one event of the node in the overlay while recording.
  void note(reconcileHub& h, const nodeConn& c, std::string_view type, const clusterproto::Frame& f);
};

// What one reconciliation decided.
struct reconOutcome {
  int closed = 0;
  int rejected = 0;
  std::vector<int64_t> users;  // opened from a proof, ascending
};

// One command for the node: a "close_tunnel" when tunnel is set, else a
// "close_sessions".
struct closeCmd {
  std::vector<std::string> sessions;
  std::string tunnel;
  std::string reason;
};

class reconciler : public std::enable_shared_from_this<reconciler> {
 public:
  reconciler(std::weak_ptr<reconcileHub> h, hubParts* parts, std::shared_ptr<nodeDirectory> dir);

  // Hooks and handlers.
  void onConnected(const nodeConnPtr& c);
  void onDisconnected(const nodeConnPtr& c, const Error& cause);
  boost::asio::awaitable<void> onSnapshot(Context ctx, nodeConnPtr c, clusterproto::Frame f);
  boost::asio::awaitable<clusterproto::Reply> handleSnapshotDone(Context ctx, nodeConnPtr c,
                                                                 clusterproto::Frame f);
  // The event wrapper of one of "tunnel_started", "tunnel_ended" and
  // "session_closed" around the hub's own handler.
  hooks::Message wrap(std::string type, hooks::Message inner);
  void start();

  std::shared_ptr<nodeLink> link(const nodeConn& c);
  void remember(const std::string& server_id);
  std::unordered_map<std::string, int64_t> takeKnown(const std::string& server_id);
  void forget(const std::string& server_id);
  void requestResync(const nodeConn& c, std::string_view reason);

  // The reconciliation itself; buf is consumed.
  boost::asio::awaitable<Result<reconOutcome>> reconcile(Context ctx, nodeConnPtr c,
                                                         std::shared_ptr<nodeLink> link,
                                                         std::unique_ptr<snapBuf> buf);
  std::optional<evSession> verifyProof(const std::string& server_id,
                                       const clusterproto::TicketKeys& keys, Time now,
                                       const clusterproto::SessionRecord& r) const;
  bool ownsTunnel(const std::string& server_id, const std::string& tunnel_id, int64_t user_id,
                  const std::unordered_map<std::string, int64_t>& known) const;
  void sendCommands(const nodeConnPtr& c, std::vector<closeCmd> cmds);

  nodeDirectory& directory() { return *dir_; }

 private:
  std::weak_ptr<reconcileHub> h_;
  hubParts* parts_;
  std::shared_ptr<nodeDirectory> dir_;

  std::mutex mu_;
  std::unordered_map<const nodeConn*, std::shared_ptr<nodeLink>> links_;
  std::map<std::string, std::unordered_map<std::string, int64_t>, std::less<>> known_;
};

// The hub's directory as the snapshot reconciliation sees it.
std::shared_ptr<nodeDirectory> hubNodeDirectory(std::weak_ptr<directoryHub> h);

}  // namespace qv::cluster
