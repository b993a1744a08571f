// The control server's usage accounting across edges: every user's bytes of
// the current and the previous UTC month as booked in the database from all
// edges (node reports and the control server's own meter), the month totals
// and quota shares sent to nodes, and the intake of the nodes' usage batches
// (spool epochs from the hello, plausibility buckets, exactly-once booking,
// skips and anomalies). Also the meter backend of the control server's own
// edge, which keeps the aggregates in step with what it books.
//
// It may call the hub's store, meter, registry, loop and shared tables
// (core/), and goBackground of the parts record; no other part.
//
// Locking: mu guards every field except refreshQ, refreshFails and
// refreshPending, which refreshMu guards; the two are never held together.
// Under mu the share reads the user cache and the session evidence under
// their own locks (mu first) and capacity reads the server table; no store
// call, meter call or anomaly report happens under mu. Every usage write is
// bracketed by beginWrite and endWrite: the load holds new writes off for
// its read, and a refresh never keeps a read that a write overlapped.
//
// Its own library (usage/): it reaches the hub only through usageHub below
// and the parts record (core/parts.h), and calls no other part.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/wire.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/store/records.h"

namespace qv::meter {
class Backend;
class Meter;
}  // namespace qv::meter
namespace qv::tunnel {
class Registry;
}

namespace qv::cluster {

// What the usage state uses of the hub: its environment, tables, nodes and
// user cache, and the registry and meter of the control server's own edge.
class usageHub : public virtual hubEnv,
                 public virtual hubTables,
                 public virtual nodeTable,
                 public virtual userView,
                 public virtual edgeView {};

struct hubParts;

inline constexpr uint64_t kMaxUsageSeq = uint64_t{1} << 53;
inline constexpr int64_t kMaxUsageCounter = int64_t{1} << 50;
inline constexpr size_t kMaxReportRows = 5000;
inline constexpr size_t kKeptEpochs = 16;
inline constexpr size_t kNewEpochsPerDay = 64;
inline constexpr size_t kTotalsPieceBytes = 524288;
inline constexpr double kMaxCredit = 3024000;  // 35 days of full capacity
inline constexpr double kMaxSlack = 60;

// "YYYY-MM" of the time in UTC.
std::string monthKey(Time t);
// Midnight UTC of the first day of the month before the time's month.
Time prevMonthStart(Time t);
// ^[0-9A-Za-z_-]{8,64}$
bool validEpochID(std::string_view id);
// The back-off of a user's refresh after `attempt` failures in a row:
// 1, 2, 4, 8, 16 s, then 30 s.
std::chrono::nanoseconds refreshDelay(int attempt);

struct usagePair {
  int64_t in = 0;
  int64_t out = 0;
  bool operator==(const usagePair&) const = default;
};

// What a node's publisher last sent one user: its version and share.
struct totalsMark {
  uint64_t version = 0;
  int64_t share = 0;
  bool operator==(const totalsMark&) const = default;
};
using totalsMarks = std::map<int64_t, totalsMark>;

// Seconds of full-capacity transfer a node may still report.
struct plausBucket {
  Time at{};
  double credit = 0;
  double slack = 0;
};

// The store reads of the aggregates; replaceable so that a test can run
// writes in the middle of a read.
struct usageReads {
  std::function<Result<store::UsageAggregateMap>(const Context&, const std::vector<Time>&)>
      Aggregates;
  std::function<Result<std::map<int64_t, store::UserUsage>>(const Context&,
                                                            const std::vector<int64_t>&, Time)>
      MonthForUsers;
};

// The answer of a usage request: the acknowledgement or a protocol error.
struct usageAnswer {
  std::optional<clusterproto::PeerError> err;
  clusterproto::UsageAck ack;
};

// One report sorted into what is booked and what is held back for review.
struct classifiedReport {
  std::vector<store::UsageDay> booked;
  std::vector<store::QuarantinedUsage> held;
  int64_t reserved = 0;
  std::optional<clusterproto::PeerError> err;
};

class usageState : public std::enable_shared_from_this<usageState> {
 public:
  usageState(std::weak_ptr<usageHub> h, std::weak_ptr<hubParts> parts);

  // ---- Aggregates ----
  // Loads the two months' aggregates once. New writes wait while the load
  // waits for the writes in flight to end and reads (all within ctx, so the
  // wait of a writer is bounded by the load's own time limit): the read sees
  // every write that the aggregates will not add, and none that they will,
  // so a steady stream of writes never keeps it from completing.
  boost::asio::awaitable<Error> load(Context ctx);
  // The same read without holding writes off, refused when a write was in
  // flight or ended meanwhile: for the hub's construction, before any write
  // can begin. Synchronous (a store read).
  Error loadNow(const Context& ctx);
  // The periodic tasks (retrying load, pruning months, local users).
  void start();
  bool isLoaded() const;
  void pruneMonths();
  void refreshLocalUsers();
  void setLocalUsers(std::set<int64_t> users);

  // ---- Write accounting ----
  // Waits while an aggregate load holds writes off; ctx's error when it
  // ends first (nothing begun then).
  boost::asio::awaitable<Error> beginWrite(Context ctx, std::vector<int64_t> users);
  void endWrite(const std::vector<int64_t>& users, const std::vector<store::UsageDay>& booked);

  // ---- Totals ----
  // The totals of a redemption and the node's acknowledgements. Before the
  // load: no totals (a record of user 0, which a node does not take for its
  // user), never zeros that a node would read as "nothing used".
  std::pair<clusterproto::UserTotals, std::vector<clusterproto::EpochAck>> redeemTotals(
      int64_t user_id, const std::string& server_id);
  // The totals a node's publisher sends for the users it holds: only users
  // whose version or share changed since marks, unless forced; a change of
  // share alone gets a new version. Pieces of at most 512 KiB of users.
  std::vector<clusterproto::UsageTotals> pushTotals(const std::string& server_id,
                                                    const std::vector<int64_t>& users,
                                                    totalsMarks& marks, bool force);
  // The current month's totals of one user (version 0 before the load).
  clusterproto::UserTotals totals(int64_t user_id);
  // The month's pair of one user; nullopt before the load or for a month
  // before the previous one.
  std::optional<usagePair> monthPair(int64_t user_id, Time at);

  // ---- Refresh ----
  void onUserChanged(int64_t user_id);
  boost::asio::awaitable<void> runRefresh(Context ctx);
  void retryRefresh(int64_t user_id);
  boost::asio::awaitable<bool> refreshUser(Context ctx, int64_t user_id);
  boost::asio::awaitable<bool> sleepCtx(Context ctx, std::chrono::nanoseconds d);

  // ---- Forgetting ----
  void forgetServer(const std::string& server_id);
  void forgetUser(int64_t user_id);

  // ---- Ingest ----
  boost::asio::awaitable<Error> onHello(Context ctx, nodeConnPtr c,
                                        const clusterproto::Hello& hello,
                                        clusterproto::HelloAck& ack);
  boost::asio::awaitable<clusterproto::Reply> handleReport(Context ctx, nodeConnPtr c,
                                                           clusterproto::Frame f);
  boost::asio::awaitable<clusterproto::Reply> handleSkip(Context ctx, nodeConnPtr c,
                                                         clusterproto::Frame f);
  // The same by server ID.
  boost::asio::awaitable<Error> hello(Context ctx, std::string server_id,
                                      std::vector<clusterproto::SpoolEpoch> spool,
                                      clusterproto::HelloAck& ack);
  boost::asio::awaitable<usageAnswer> report(Context ctx, std::string server_id,
                                             clusterproto::Frame f);
  boost::asio::awaitable<usageAnswer> skip(Context ctx, std::string server_id,
                                           clusterproto::Frame f);
  bool knownEpoch(const std::string& server_id, std::string_view epoch);
  boost::asio::awaitable<bool> recreateEpoch(Context ctx, std::string server_id, std::string epoch,
                                             Time now);
  classifiedReport classify(const std::string& server_id, const clusterproto::UsageReport& r,
                            Time now);
  static std::vector<int64_t> batchUsers(const std::vector<store::UsageDay>& booked,
                                         const std::vector<store::QuarantinedUsage>& held);

  // ---- Plausibility ----
  double capacityBps(const std::string& server_id);
  Time plausibilitySeed(const std::string& server_id, Time last_applied, Time now);
  boost::asio::awaitable<void> seedPlausibility(Context ctx, std::string server_id, Time now);
  bool reserve(const std::string& server_id, int64_t bytes, Time now);

  // ---- For tests ----
  std::optional<plausBucket> bucket(const std::string& server_id);
  std::map<std::string, uint64_t> appliedOf(const std::string& server_id);
  size_t newEpochCount(const std::string& server_id);
  uint64_t version(int64_t user_id);
  int refreshFailures(int64_t user_id);
  std::set<int64_t> queued();

  // The aggregates' store reads (the store's own unless a test set them).
  usageReads reads;
  // The wait of sleepCtx (Sleep on the platform clock unless a test set it):
  // true when the duration passed.
  std::function<boost::asio::awaitable<bool>(Context, std::chrono::nanoseconds)> sleepFn;

 private:
  void bumpLocked(int64_t user_id);
  void endWriteLocked(const std::vector<int64_t>& users,
                      const std::vector<store::UsageDay>& booked);
  void applyRowsLocked(const std::vector<store::UsageDay>& rows);
  clusterproto::UserTotals totalsLocked(usageHub& h, int64_t user_id, const std::string& month);
  int64_t shareLocked(usageHub& h, int64_t user_id, int64_t used);
  std::vector<clusterproto::EpochAck> asOfLocked(const std::string& server_id);
  plausBucket& bucketLocked(const std::string& server_id, Time now);
  void chargeLocked(const std::string& server_id, int64_t bytes, Time now);
  void refundLocked(const std::string& server_id, int64_t bytes);

  std::weak_ptr<usageHub> h_;
  std::weak_ptr<hubParts> parts_;

  mutable std::mutex mu;
  bool loaded = false;
  std::map<std::string, std::map<int64_t, usagePair>> months;
  std::map<int64_t, uint64_t> ver;
  uint64_t next = 1;
  std::map<int64_t, uint64_t> gen;
  std::map<int64_t, int> inflight;
  uint64_t writes = 0;
  // An aggregate load holds new writes off (beginWrite waits on held).
  bool holding = false;
  // Writes between beginWrite and endWrite; the load waits for none.
  WaitGroup writesInFlight;
  // One while a load holds writes off.
  WaitGroup held;
  std::map<std::string, std::map<std::string, uint64_t>> applied;
  std::map<std::string, plausBucket> plaus;
  std::map<std::string, std::map<std::string, Time>> newEpochs;
  std::set<int64_t> localUsers;
  throttle skewLog{std::chrono::hours(1)};

  std::mutex refreshMu;
  std::set<int64_t> refreshQ;
  std::map<int64_t, int> refreshFails;
  bool refreshPending = false;
  Semaphore refreshCh{0};
};

class userCache;

// The meter backend of the control server's own edge: plans from the hub's
// user cache (users, when given), from base for a user or plan it does not
// hold; month usage from the aggregates (all edges) once they are loaded,
// rows booked for "srv_main" through base with the aggregates kept in step.
std::shared_ptr<meter::Backend> newLocalMeterBackend(std::shared_ptr<usageState> usage,
                                                     std::shared_ptr<meter::Backend> base,
                                                     std::shared_ptr<userCache> users = nullptr);

}  // namespace qv::cluster
