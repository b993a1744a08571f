// The node runtimes: what operators see of each edge server. They turn the
// hub's hooks into the "server.offline" and "server.online" notices (with a
// hold against flapping connections), the warnings stored on the server row,
// the system events and security alerts of anomalies, and the outcome of an
// install job once the new key is promoted.
//
// The table is created and wired by the hub's extension (installParts): it
// calls load with the stored rows, start from its start hook, runs runAlerts
// as one of the hub's background tasks, enters the on* operations into the
// hub's hook lists in its own order and calls stopTimers from its stop hook.
// The hub reaches the table through setRuntimes for alert and the probe's
// address of a finished install.
//
// Locking: mu_ guards srv_ and every entry; it is never held over a store
// call, the writer, an event, an alert, a hub look-up or the server table.
// The flapping throttle's lock nests inside mu_, never the other way round.
// Timers carry the generation they were armed with and act only while it is
// current, so a timer stopped too late does nothing.
//
// Its own library (runtimes/): it reaches the hub only through runtimesHub
// below and calls no other part.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/store/cluster_records.h"

namespace qv::types {
class Alerter;
}

namespace qv::cluster {

// What the node runtimes use of the hub.
class runtimesHub : public virtual hubEnv, public virtual hubTables, public virtual nodeTable {
 public:
  // Reloads the server table (10 s); a failure is logged unless the hub's
  // context has ended.
  virtual boost::asio::awaitable<Error> reloadServersQuiet() = 0;
  virtual types::Alerter* alerter() const = 0;
  // Queues a security alert for the alert task.
  virtual void alert(const std::string& kind, const std::string& subject,
                     const std::string& detail) = 0;
};

// What the node runtimes need of the extension that owns them.
struct runtimeParts {
  // Starts fn as a background task of the extension under the hub's
  // context, counted for its stop; false (fn not run) once it is stopping.
  // Absent: a task of the hub's executor, not counted.
  std::function<bool(std::function<boost::asio::awaitable<void>(Context)>)> goBackground;
  // Called after the install probe's IPv6 address was stored on a server
  // row (the cluster operations' handling of a changed server and the new
  // synchronisation of its tunnel domains). Optional.
  std::function<void(const Context&, const std::string& server_id)> serverChanged;
};

// One security alert waiting for the alert task.
struct alertItem {
  std::string kind;
  std::string subject;
  std::string detail;
};

// The clock-skew detail for an offset of ms milliseconds (sign ignored),
// "The node's clock differs from the control server's by 1m5s.", with the
// sentence about CLI sessions when it exceeds exclude.
std::string skewDetail(int64_t ms, std::chrono::nanoseconds exclude);

class nodeRuntimes : public std::enable_shared_from_this<nodeRuntimes> {
 public:
  static constexpr size_t kAlertQueue = 256;

  static std::shared_ptr<nodeRuntimes> create(const std::shared_ptr<runtimesHub>& h, runtimeParts parts);

  // From the stored rows: warnings and the notified flag of every edge.
  void load(const std::vector<store::Server>& rows);
  // Arms the offline notice of every known, enabled edge server with a key
  // that is not connected, and starts the warning expiry (every 60 s).
  void start();
  // Sends the queued alerts one at a time (30 s each) until ctx ends.
  boost::asio::awaitable<void> runAlerts(Context ctx);

  void onConnected(const nodeConnPtr& c);
  void onDisconnected(const nodeConnPtr& c, const Error& err);
  void onHeartbeat(const nodeConnPtr& c, const clusterproto::Heartbeat& hb);
  void onPromoted(const std::string& server_id, const std::string& key);
  void onReleased(const std::string& server_id);
  void onAnomaly(const std::string& server_id, const std::string& code, const std::string& detail);

  void stopTimers();
  // Rechecks the warnings that a connection's facts raise (a changed row).
  void checkConnectionWarnings(const nodeConnPtr& c);
  // A deleted server: its timers stop and its entry goes.
  void forget(const std::string& server_id);
  void setWarning(const std::string& server_id, const std::string& code, std::string detail);
  void clearWarning(const std::string& server_id, const std::string& code);
  void checkSkew(const std::string& server_id, int64_t offset_ms);
  // One pass of the warning expiry.
  boost::asio::awaitable<void> expireWarnings(Context ctx);

  // Puts an alert on the queue without waiting; false when it is full.
  bool queueAlert(alertItem item);
  // The warnings of a server sorted by code (copies), and whether it is
  // announced offline.
  std::vector<store::ServerWarning> warnings(const std::string& server_id);
  bool notified(const std::string& server_id);
  // Whether the server's offline notice is armed (its node left and has
  // not come back).
  bool offlineArmed(const std::string& server_id);
  // The background task for the install probe's address (JobFinished).
  void recordProbeIPv6(const std::string& server_id, const std::string& ip);

 private:
  struct nodeRT {
    std::map<std::string, store::ServerWarning, std::less<>> warnings;
    std::optional<CancelFunc> offlineTimer;
    std::optional<CancelFunc> onlineTimer;
    uint64_t timerGen = 0;
    bool notified = false;
    std::deque<Time> drops;
    Time skewReported{};
    bool spoolFailing = false;
  };

  nodeRuntimes(const std::shared_ptr<runtimesHub>& h, runtimeParts parts);

  nodeRT& entryLocked(const std::string& id);
  void armOfflineLocked(const std::string& id, nodeRT& rt);
  void armOnlineLocked(const std::string& id, nodeRT& rt);
  void stopTimersLocked(nodeRT& rt);
  CancelFunc armTimer(const std::string& id, uint64_t gen, bool online);
  void offlineDue(const std::string& id, uint64_t gen);
  void onlineDue(const std::string& id, uint64_t gen);
  void announceOnline(const std::string& id);
  std::vector<store::ServerWarning> sortedLocked(const nodeRT& rt) const;
  void persistWarnings(const std::string& id, std::vector<store::ServerWarning> list);
  bool background(std::function<boost::asio::awaitable<void>(Context)> fn);
  // The server's name, else its ID.
  std::string nameOf(const std::string& id);

  std::weak_ptr<runtimesHub> h_;
  runtimeParts parts_;
  std::mutex mu_;
  std::map<std::string, nodeRT, std::less<>> srv_;
  Time lastQuar_{};
  throttle anomalies_{std::chrono::hours(1)};
  throttle flapLog_{std::chrono::hours(1)};

  std::mutex alertMu_;
  std::deque<alertItem> alerts_;
  Semaphore alertItems_{0};  // one place per queued item
};

}  // namespace qv::cluster
