// The hub's extension points (hooks): the request and message handlers by
// frame type, the lists of entries the hub calls on a node's hello,
// connection, heartbeat and end and on the other events of the channel, and
// the single hooks. The channel registers the core handlers; installParts
// fills the rest, once, while the hub is built.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::cluster {

// The extension points. The core fills requests and messages; the node
// synchronisation fills the rest. Lists run in their order, on the caller's
// task, never under the node lock.
struct hooks {
  using Request = std::function<boost::asio::awaitable<clusterproto::Reply>(
      Context, nodeConnPtr, clusterproto::Frame)>;
  using Message =
      std::function<boost::asio::awaitable<void>(Context, nodeConnPtr, clusterproto::Frame)>;
  using HelloHook = std::function<boost::asio::awaitable<Error>(
      Context, nodeConnPtr, const clusterproto::Hello&, clusterproto::HelloAck&)>;

  std::map<std::string, Request, std::less<>> requests;
  std::map<std::string, Message, std::less<>> messages;
  std::vector<HelloHook> hello;
  std::vector<std::function<void(const nodeConnPtr&)>> connected;
  std::vector<std::function<void(const nodeConnPtr&, const Error&)>> disconnected;
  std::vector<std::function<void(const nodeConnPtr&, const clusterproto::Heartbeat&)>> heartbeat;
  std::vector<std::function<void(const std::string& server_id, const std::string& key)>> promoted;
  std::vector<std::function<void(const std::string& server_id)>> released;
  std::vector<std::function<void(const std::string& server_id, const std::string& code,
                                 const std::string& detail)>>
      anomaly;
  std::vector<std::function<void(int64_t user_id)>> userChanged;
  // After NotifyUser sent a notice to the connected nodes (the publishers
  // queue it for the others).
  std::vector<std::function<void(const clusterproto::UserNotice&)>> notified;
  // A node opened an agent session (a redeemed ticket or resume credential);
  // the directory learns of it here.
  std::vector<std::function<void(const evSession&)>> sessionOpened;
  std::function<std::pair<clusterproto::UserTotals, std::vector<clusterproto::EpochAck>>(
      int64_t user_id, const std::string& server_id)>
      redeemUsage;
  std::function<std::map<std::string, std::string>()> forwards;
  // Asks a connected node for a fresh snapshot, with the reason (the
  // reconciler's; it does nothing for a node without the "resync"
  // capability). Absent: nobody can ask.
  std::function<void(const nodeConnPtr&, const std::string& reason)> requestResync;
  std::vector<std::function<void(const Context&)>> start;
  // Called while the hub closes, with the close's context (its deadline).
  std::vector<std::function<boost::asio::awaitable<void>(Context)>> stop;
  std::vector<std::string> capabilities;
};

}  // namespace qv::cluster
