// The channel's record of a node across its connections (nodeState), with
// the handshakes in progress, and the endpoint's helpers. The record's
// fields are guarded by the node lock of nodeChannel (channel.h). The
// connection itself is core/node.h's.
#pragma once

#include <boost/asio/awaitable.hpp>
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
#include "internal/server/cluster/core/endpoint.h"
#include "internal/server/cluster/core/node.h"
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

struct replacement {
  Time at{};
  std::string from;
  std::string to;
};

// The record of one node ID; every field under the node lock.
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

// A read of the pre-connection frames: the WebSocket's read limit set to
// limit, one message, decoded. A text message is "clusterproto: invalid
// frame: text message".
boost::asio::awaitable<Result<clusterproto::Frame>> readPreConnFrame(
    Context ctx, std::shared_ptr<platform::websocket::Conn> ws, uint64_t limit);

// The close of a channel that never became a connection: the closing
// handshake for a short while (2 s), then the socket.
boost::asio::awaitable<void> closeWith(std::shared_ptr<platform::websocket::Conn> c,
                                       uint16_t code, std::string_view why);

// Clamps a clock offset in milliseconds to plus or minus 2^40.
int64_t clampOffset(int64_t ms);

}  // namespace qv::cluster
