// One authenticated connection of an edge node, as every part of the hub
// holds it. The channel builds it, fills its fixed fields once the node is
// authenticated and its hello read, and registers it; from then on only the
// atomics change.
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
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/ids.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cluster {

class nodeConn;
using nodeConnPtr = std::shared_ptr<nodeConn>;

class nodeConn : public std::enable_shared_from_this<nodeConn> {
 public:
  explicit nodeConn(std::string id);

  const std::string& ID() const { return id_; }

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

  // The running connection; none before the channel built it and after it
  // ended.
  clusterproto::ConnPtr conn() const { return conn_.load(); }
  void setConn(clusterproto::ConnPtr c) { conn_.store(std::move(c)); }

  // Waits until the node counts as ready (its snapshot reconciled, or at
  // once without the synchronisation extension), or ctx ends (its error).
  boost::asio::awaitable<Error> waitReady(Context ctx) { return ready_.Wait(std::move(ctx)); }
  bool isReady() const { return readyGiven_.load(); }
  std::atomic<bool> synced{false};

  // For the channel, while it builds the connection: the gate's types from
  // the cleaned hello, and the readiness (first call only).
  void setCapabilities(const std::optional<std::vector<std::string>>& caps);
  void giveReady();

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
  Error dropGated(std::string_view type);

  std::string id_;
  std::atomic<clusterproto::ConnPtr> conn_;
  std::set<std::string, std::less<>> caps_;
  std::atomic<int64_t> gatedDrops_{0};
  WaitGroup ready_;
  std::atomic<bool> readyGiven_{false};
};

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

}  // namespace qv::cluster
