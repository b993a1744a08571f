// The node's one channel to the control server: the reconnect loop with its
// two back-offs, the dial with the node's headers, the reading of a refused
// upgrade, the challenge and response bound to the TLS session, hello, the
// run of one established connection (snapshot, heartbeats, statistics,
// usage), and the requests and one-way events the rest of the node sends
// over whichever connection is current.
//
// Lock order: a connection's snapMu, then evMu, then genMu or mu. snapMu is
// awaited (it spans a snapshot's sends and its "snapshot_done"); the others
// are short and never held across a suspension.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/context.h"
#include "internal/server/node/control_client.h"
#include "internal/server/node/timing.h"

namespace qv::node {

// "node: too many requests to the control server right now"
extern const Error errTooManyRequests;
// "node: the control server is not reachable"
extern const Error errControlUnreachable;

// A reconnect delay that doubles from min to max; next() is jittered.
struct backoff {
  std::chrono::nanoseconds min{}, max{}, cur{};
  std::chrono::nanoseconds next(const std::function<double()>& rnd);
  void reset() { cur = std::chrono::nanoseconds(0); }
};

// d scaled by a factor in [0.8, 1.2): 0.8 + 0.4 * u for u in [0, 1).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double u);
// A uniform number in [0, 1) with 53 bits of resolution.
double uniform01();

// What one attempt came to, read by the reconnect loop alone.
struct outcome {
  enum Kind { kFailed, kRejected, kEnded, kStopped };
  Kind kind = kFailed;
  std::chrono::nanoseconds wait{0};  // rejected: the wait asked for (0: the back-off)
  std::chrono::nanoseconds established{0};  // ended
  bool restart = false;                     // ended after the control server's "shutdown"
};

// The reconnect loop's decision after an outcome: the wait before the next
// attempt, with both back-offs and the failure count updated.
struct reconnectState {
  backoff normal, reject;
  int failures = 0;
  std::chrono::nanoseconds resetAfter{};
  std::chrono::nanoseconds after(const outcome& o, const std::function<double()>& rnd);
};

// The classification of a refused upgrade: its log line and outcome.
struct refusal {
  log::Level level = log::Level::kWarn;
  bool useFailureLevel = false;  // logged by logFailure (warn, or debug between tenths)
  std::string msg;
  std::vector<log::Attr> attrs;
  outcome out;
};
refusal classifyRefusal(int status, std::string_view retry_after, std::string_view body,
                        const std::string& node_id, const Timing& t,
                        const std::function<double()>& rnd);

struct pendingEvent {
  std::string t;
  json::RawJSON body;
  std::function<void()> down;
};

struct endedTunnel {
  uint64_t id = 0;
  clusterproto::TunnelEnd rec;
};
struct endedSession {
  uint64_t id = 0;
  clusterproto::SessionRecord rec;
};

// Each backlog keeps its newest entries only.
inline constexpr size_t kBacklogCap = 10'000;
// Snapshot chunks wait while more than this is queued on the connection.
inline constexpr int64_t kSnapshotQueueLimit = 16 * 1024 * 1024;
inline constexpr size_t kChunkBudget = 1024 * 1024;

// One established connection.
struct connState {
  clusterproto::ConnPtr conn;
  clusterproto::Bytes nonce;
  clusterproto::HelloAck ack;
  std::chrono::nanoseconds flush{};
  // Both on the steady clock: a wall-clock step (NTP, an operator) must
  // neither cut a live link nor reset the back-off.
  std::chrono::steady_clock::time_point connected;
  std::atomic<int64_t> lastRecv{0};  // steady-clock nanoseconds of the last frame received
  std::atomic<bool> isRecon{false};
  std::atomic<bool> isSynced{false};
  std::atomic<bool> restart{false};
  AsyncMutex snapMu;  // one snapshot at a time
  // Under the channel's evMu.
  bool snapshotting = false;
  std::vector<pendingEvent> deferred;

  connState();
  void touch();
  // The first call fires the signal and answers true.
  bool markSynced();
  void markReconciled();
  // One wake-up for the usage loop; one already queued absorbs it.
  void nudgeUsage();
  // The connection's context: ends when it closes.
  const Context& context() const { return conn->Context(); }

  // Count 1 until the signal fires.
  WaitGroup reconciledWG, syncedWG;
  std::atomic<bool> nudged{false};
  Semaphore nudge{0};
};

class channel : public std::enable_shared_from_this<channel> {
 public:
  // The node as the channel sees it, and what the control server's messages
  // act on; both outlive the channel (the node application owns it).
  static Result<std::shared_ptr<channel>> New(channelContext* node, controlContext* control);

  // The reconnect loop; returns when ctx ends or the node was removed.
  boost::asio::awaitable<void> run(Context ctx);
  // The current connection and the link level (0 down, 1 syncing, 2 up).
  std::pair<std::shared_ptr<connState>, int> current();
  // Closes the current connection for the node's shutdown, waiting at most
  // `within` for the control server's closing handshake (a hung peer must
  // not outlast the shutdown's time limit).
  void closeForShutdown(std::chrono::nanoseconds within);

  template <class B, class T = std::nullptr_t>
  boost::asio::awaitable<Error> request(Context ctx, std::shared_ptr<connState> cs,
                                        std::string type, B body, T* reply = nullptr) {
    if (charged(type) && !budget_.Allow()) co_return errTooManyRequests;
    co_return co_await requestPaid(std::move(ctx), std::move(cs), std::move(type), std::move(body),
                                   reply);
  }
  template <class B, class T = std::nullptr_t>
  boost::asio::awaitable<Error> requestPaid(Context ctx, std::shared_ptr<connState> cs,
                                            std::string type, B body, T* reply = nullptr) {
    Error e = co_await cs->conn->Request(ctx, type, body, reply);
    if (!e || As<clusterproto::PeerError>(e) != nullptr) cs->touch();
    co_return e;
  }

  // Sends a one-way message on the current connection, holds it during a
  // snapshot, or runs down when it cannot be sent.
  void event(const std::string& type, json::RawJSON body, std::function<void()> down);
  void dispatchLocked(pendingEvent ev);
  // The fallbacks of unsent ends: the backlogs of the next snapshot.
  void backlogTunnelEnd(clusterproto::TunnelEnd rec);
  void backlogSessionEnd(clusterproto::SessionRecord rec);

  // Snapshots (the initial sync and resyncs).
  boost::asio::awaitable<void> initialSync(std::shared_ptr<connState> cs);
  boost::asio::awaitable<Error> syncSnapshot(std::shared_ptr<connState> cs, std::string reason);
  boost::asio::awaitable<void> resnapshot(std::string reason);
  void missedSnapshot(const std::string& session_id, uint64_t gen);
  uint64_t generation();
  boost::asio::awaitable<bool> waitReconciled(Context ctx, std::shared_ptr<connState> cs,
                                              std::chrono::nanoseconds max);

  // Loops of a connection.
  boost::asio::awaitable<void> heartbeats(std::shared_ptr<connState> cs);
  boost::asio::awaitable<void> statsLoop(std::shared_ptr<connState> cs);
  boost::asio::awaitable<void> usageLoop(std::shared_ptr<connState> cs);
  boost::asio::awaitable<void> deliverUsage(std::shared_ptr<connState> cs);
  bool noteUsageInvalid(const std::string& epoch, uint64_t seq, const std::string& message);
  void clearUsageInvalid();
  std::string usageError();

  boost::asio::awaitable<Result<clusterproto::RedeemResult>> redeem(Context ctx,
                                                                    std::shared_ptr<connState> cs,
                                                                    std::string type,
                                                                    json::RawJSON body);
  boost::asio::awaitable<Result<clusterproto::UserUpdate>> planGet(Context ctx, int64_t user_id);

  void setRemoved() { removed_.store(true); }
  bool removed() const { return removed_.load(); }
  bool everSynced() const { return everSynced_.load(); }
  bool setEverSynced() { return !everSynced_.exchange(true); }
  void addOfflineAdmit() { offlineAdmits_.fetch_add(1); }
  // One token of the control budget, for a request sent later through
  // requestPaid (a credential redemption).
  bool takeBudget() { return budget_.Allow(); }
  int64_t offlineAdmits() const { return offlineAdmits_.load(); }
  std::pair<size_t, size_t> backlogSizes();
  const log::Logger& logger() const { return log_; }
  const controlTLS& tls() const { return tls_; }

  // For tests: the random source of the jitter and the sleep between
  // attempts (its wait is recorded before it sleeps).
  std::function<double()> rnd = uniform01;
  std::function<void(std::chrono::nanoseconds)> onWait;
  // Called once a snapshot's records are taken, before its chunks are
  // queued (events then wait for them).
  std::function<void()> onSnapshotTaken;

 private:
  channel(channelContext* node, controlContext* control);
  static bool charged(std::string_view type);
  boost::asio::awaitable<outcome> attempt(Context ctx);
  void logFailure(const std::string& msg, std::vector<log::Attr> attrs);
  struct snapSummary {
    int chunks = 0;
    clusterproto::SnapshotCounts counts;
    std::vector<std::string> sessions, tunnels;
    uint64_t highest = 0;
  };
  struct snapshotRecords {
    std::vector<clusterproto::SessionRecord> sessions, endedSessions;
    std::vector<clusterproto::TunnelRecord> tunnels;
    std::vector<clusterproto::TunnelEnd> ended;
    std::vector<clusterproto::SnapshotChunk> chunks() const;
  };
  std::pair<snapshotRecords, snapSummary> takeSnapshotLocked();
  boost::asio::awaitable<Result<snapSummary>> sendSnapshot(std::shared_ptr<connState> cs);

  channelContext* node_;
  controlContext* control_;
  log::Logger log_;
  Timing t_;
  controlTLS tls_;

  std::mutex mu_;
  std::shared_ptr<connState> cs_;

  std::mutex evMu_;
  std::vector<endedTunnel> endedTunnels_;
  std::vector<endedSession> endedSessions_;
  uint64_t nextEvent_ = 0;

  std::mutex genMu_;
  uint64_t snapGen_ = 0;
  std::set<std::string> lastSnapSessions_;

  std::atomic<int64_t> offlineAdmits_{0};
  std::atomic<bool> removed_{false};
  std::atomic<bool> everSynced_{false};
  reconnectState rs_;  // the reconnect loop's alone
  ratelimit::Limiter budget_;

  std::mutex usageMu_;
  std::string invalidBatch_;
  int invalidCount_ = 0;
  std::string invalidErr_;
  Time invalidReconAt_;

  // The handler of a connection's incoming messages is the channel's own.
  friend class connHandler;
};

}  // namespace qv::node
