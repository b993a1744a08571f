// One authenticated connection of an edge node (nodeConn) and the hub's
// record of a node across its connections (nodeState), with the handshakes
// in progress. The record's fields are guarded by the hub lock; a
// connection's fields are fixed once it is registered, except the atomics.
//
// One-way sends pass one gate: a type goes out only when the node's cleaned
// hello listed it among its capabilities; anything else is dropped and
// counted. Requests are never gated, and the publisher's queued notices go
// through sendUngated.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cluster {

// "cluster: a newer handshake of this node from the same address replaced this one"
extern const Error errNewerHandshake;
// "cluster: the control server is stopping"
extern const Error errHubStopping;
// "cluster: the node's key was revoked"
extern const Error errNodeKeyRevoked;

// One authentication in progress. cancel ends the attempt's context;
// replaced is set first when a newer handshake is the cause.
struct handshake {
  std::string source;
  CancelFunc cancel;
  std::atomic<bool> replaced{false};
};

class nodeConn : public std::enable_shared_from_this<nodeConn> {
 public:
  nodeConn(std::weak_ptr<Hub> h, std::string id);

  const std::string& ID() const { return id_; }
  std::shared_ptr<Hub> hub() const { return h_.lock(); }

  // A one-way message through the gate: sent only when the node's hello
  // listed the type; otherwise dropped, counted, and "cluster: one-way type
  // not announced by the node" is the error.
  template <class T>
  Error send(std::string_view type, const T& body) {
    if (!announced(type)) return dropGated(type);
    return sendUngated(type, body);
  }
  // The same without the gate, for the publisher's queued notices.
  template <class T>
  Error sendUngated(std::string_view type, const T& body) {
    auto c = conn();
    if (!c) return clusterproto::ErrConnectionClosed;
    return c->Send(type, body);
  }
  bool announced(std::string_view type) const;
  // One-way messages the gate dropped on this connection.
  int64_t gatedDrops() const { return gatedDrops_.load(); }

  // The running connection; none before runNode built it and after it ended.
  clusterproto::ConnPtr conn() const { return conn_.load(); }
  void setConn(clusterproto::ConnPtr c) { conn_.store(std::move(c)); }

  // Waits until the node counts as ready (its snapshot reconciled, or at
  // once without the synchronisation extension), or ctx ends (its error).
  boost::asio::awaitable<Error> waitReady(Context ctx) { return ready_.Wait(std::move(ctx)); }
  bool isReady() const { return readyGiven_.load(); }
  std::atomic<bool> synced{false};

  // Fixed once the connection is authenticated and its hello read.
  netguard::Addr peer;
  // The channel came over TLS (private keys go only over TLS or loopback).
  bool tls = false;
  // The warning that keys are held back from this channel was logged.
  std::atomic<bool> plainWarned{false};
  clusterproto::Bytes nodeNonce;
  int version = 0;
  clusterproto::Hello hello;
  Time connectedAt{};
  std::string pendingKey;
  clusterproto::PublicKey key{};
  log::Logger log;

 private:
  friend class Hub;
  Error dropGated(std::string_view type);
  void setCapabilities(const std::optional<std::vector<std::string>>& caps);
  void giveReady();

  std::weak_ptr<Hub> h_;
  std::string id_;
  std::atomic<clusterproto::ConnPtr> conn_;
  std::set<std::string, std::less<>> caps_;
  std::atomic<int64_t> gatedDrops_{0};
  WaitGroup ready_;
  std::atomic<bool> readyGiven_{false};
  bool readyArmed_ = false;
};

struct replacement {
  Time at{};
  std::string from;
  std::string to;
};

// The hub's record of one node ID; every field under the hub lock.
struct nodeState {
  std::string id;
  nodeConnPtr cur;
  bool everConnected = false;
  Time connectedAt{};
  Time disconnectedAt{};
  Time lastSeen{};
  Time lastTouch{};
  std::optional<clusterproto::Heartbeat> hb;
  Time hbAt{};
  int64_t offsetMillis = 0;
  clusterproto::Hello hello;
  std::string observedIP;
  // The pending lease release: cancelling ends its timer.
  std::optional<CancelFunc> release;
  uint64_t releaseGen = 0;
  std::vector<std::shared_ptr<handshake>> handshakes;
  std::vector<replacement> replacements;
  int64_t suspicious = 0;
};

// A node ID of the right shape: "srv_" and 20 characters of a-z and 2-7.
bool validNodeID(std::string_view id);
// A refusal of the node endpoints (the channel and the binary download): the
// status, "Content-Type" "application/json", "Cache-Control" "no-store" and
// the JSON rejection body; headers the caller set (Retry-After) go out too.
void writeRejection(platform::http::ResponseWriter& w, int status, std::string code,
                    std::string message, std::string node_range = "", std::string cp_range = "");

// A read of the pre-connection frames: the WebSocket's read limit set to
// limit, one message, decoded. A text message is "clusterproto: invalid
// frame: text message".
boost::asio::awaitable<Result<clusterproto::Frame>> readPreConnFrame(
    Context ctx, std::shared_ptr<platform::websocket::Conn> ws, uint64_t limit);

// Ends a context when the scope that made it ends, however it ends.
class cancelOnExit {
 public:
  explicit cancelOnExit(CancelFunc c) : c_(std::move(c)) {}
  ~cancelOnExit() { c_(); }
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;

 private:
  CancelFunc c_;
};

// Clamps a clock offset in milliseconds to plus or minus 2^40.
int64_t clampOffset(int64_t ms);

}  // namespace qv::cluster
