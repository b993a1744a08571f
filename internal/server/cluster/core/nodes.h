// The node table as the parts see it (nodeTable): the node channel
// (channel/) owns the records of every node and their lock, and the hub
// answers this view from it; a part asks for a copy or a connection and
// never takes that lock itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/timing.h"
#include "internal/server/types/records.h"

namespace qv::cluster {

// A copy of one node's record for readers outside the node lock.
struct nodeView {
  bool Connected = false;
  bool Synced = false;
  bool EverConnected = false;
  Time DisconnectedAt{};
  nanoseconds ClockOffset{0};
  std::string TLSMode;
  std::string PublicScheme;
  int PublicPort = 0;
  std::string AdvertiseAgentURL;
};

class nodeTable {
 public:
  virtual ~nodeTable() = default;

  // The server's current connection; none while it is not connected.
  virtual nodeConnPtr connected(std::string_view server_id) = 0;
  // Every current connection, by server ID.
  virtual std::vector<nodeConnPtr> connectedNodes() = 0;
  virtual struct nodeView nodeView(std::string_view server_id) = 0;
  // Every current connection of a server where the user has session
  // evidence, in the evidence's order of servers.
  virtual std::vector<nodeConnPtr> nodesWithUser(int64_t user_id) = 0;
  // The counts of the nodes' last heartbeats: the sum over every current
  // connection that has sent one, and one server's current connection
  // (zeros without one). Negative counts are taken as 0.
  virtual types::DirectoryStats heartbeatTotals() = 0;
  virtual types::DirectoryStats heartbeatCounts(std::string_view server_id) = 0;
  // Whether the server's node has connected since the hub was built.
  virtual bool everConnected(std::string_view server_id) = 0;
  virtual int64_t suspiciousCount(std::string_view server_id) = 0;
  // The node's key is its server's registered or pending key.
  virtual bool keyTrusted(const nodeConn& c) = 0;
  // Lets requests that wait for a reconciled node proceed (first call only).
  virtual void markReady(nodeConn& c) = 0;
  // A deleted server's node record, when it has no current connection: its
  // pending lease release stopped and the record removed.
  virtual void forgetNodeState(std::string_view server_id) = 0;
  // Records and logs (throttled) a node claim the hub ignores.
  virtual void noteSuspicious(const nodeConn& c, std::string_view what) = 0;
  // Records a node anomaly: a throttled log line, then every anomaly hook.
  virtual void reportAnomaly(const std::string& server_id, const std::string& code,
                             const std::string& detail) = 0;
};

}  // namespace qv::cluster
