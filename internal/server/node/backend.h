// The node meter's backend and the node's cache of the users it serves:
// status, plan, the time their sessions were last revoked, the control
// server's month totals and this node's share of the remaining quota, fed
// by redeem answers, user and plan updates, totals and usage
// acknowledgements. Usage rows go to the durable spool; a user's month usage
// is the control server's totals plus what the spool holds beyond them.
// While the control server is out of reach (cut mode) a user whose share is
// known may use at most that share on top of the usage seen at the cut.
//
// Locking: `mu` guards everything. The meter is never called while it is
// held (the meter calls back into QuotaLimit, MonthUsage and UserPlan, which
// take it); it is taken before the spool's own lock. Every time kept here is
// control-server time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/meter/meter.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/state.h"
#include "internal/server/records/records.h"

namespace qv::node {

// A user's entry is kept this long after it turned negative or its sessions
// were revoked, and after its last session when its metered totals are known.
inline constexpr std::chrono::seconds kUserHold{86'430};

// "YYYY-MM" of t in UTC.
std::string monthText(Time t);

struct userEntry {
  int64_t id = 0;
  std::string status = "active";
  clusterproto::PlanSnapshot plan;
  Time revokedAt;
  Time negSince;
  uint64_t version = 0;
  bool hasPlan = false;
  int live = 0;
  Time idleSince;
  std::string totMonth;
  int64_t totIn = 0, totOut = 0;
  uint64_t totVersion = 0;
  bool totKnown = false;
  std::map<std::string, uint64_t> asOf;
  int64_t share = 0;
  bool shareKnown = false;
  int64_t cutUsage = 0;
  bool cutKnown = false;
};

// A month usage for the meter's RefreshUsage.
struct usageRefresh {
  int64_t user = 0;
  int64_t in = 0, out = 0;
};

// What the admitter reads of a cached user.
struct userFacts {
  bool known = false;
  std::string status;
  Time revokedAt;
  // When this node last learned the status that is not active (control
  // server's clock); zero for an active user.
  Time statusSince;
};

class RemoteBackend final : public meter::Backend {
 public:
  // now: the control-server clock; spool_now: the spool's own clock (the
  // node's raw clock); evict_after below 1 ns means 10 minutes.
  RemoteBackend(std::shared_ptr<Spool> spool, std::function<Time()> now,
                std::function<Time()> spool_now, log::Logger log,
                std::chrono::nanoseconds evict_after);

  // ---- meter::Backend ----
  // The cached plan, else asked of the control server through planGet.
  boost::asio::awaitable<Result<records::Plan>> UserPlan(Context ctx, int64_t user_id) override;
  boost::asio::awaitable<Result<meter::MonthBytes>> MonthUsage(Context ctx, int64_t user_id,
                                                               Time at) override;
  // Appends the rows to the spool on the blocking pool (it syncs a file).
  boost::asio::awaitable<Error> AddUsage(Context ctx, std::vector<records::UsageDay> rows) override;

  // The meter's limit function: in cut mode the plan's limit capped at the
  // user's share on top of the usage at the cut.
  int64_t QuotaLimit(int64_t user_id, int64_t limit);

  // ---- from the channel and the executor ----
  bool ApplyUserUpdate(const clusterproto::UserUpdate& u);
  int ApplyPlanUpdate(const clusterproto::PlanSnapshot& p);
  void InstallTotals(const clusterproto::UsageTotals& t);
  // Records the acknowledgement in the spool (file I/O: call it on the
  // blocking pool), then installs the totals it carries.
  Error ApplyAck(const clusterproto::UsageAck& ack);
  // A new control-server instance: every version starts again.
  void resetVersions(const std::string& instance);

  // ---- from the admitter ----
  userFacts facts(int64_t user_id);
  bool offlineUsageKnown(int64_t user_id, const clusterproto::PlanSnapshot& claims_plan);
  void ensureFromClaims(int64_t user_id, const clusterproto::PlanSnapshot& plan);
  std::mutex& mu() { return mu_; }
  // With mu() held.
  std::vector<usageRefresh> installTotalsLocked(const std::vector<clusterproto::UserTotals>& totals,
                                                const std::vector<clusterproto::EpochAck>& acks);
  // Hands month usages to the meter; call without mu() held.
  void refresh(const std::vector<usageRefresh>& r);

  // ---- from the remote authority ----
  void sessionOpened(int64_t user_id);
  void sessionClosed(int64_t user_id);

  // ---- from the node application ----
  void attachMeter(std::shared_ptr<meter::Meter> m);
  bool isCut();
  boost::asio::awaitable<void> setCut(bool on);
  int prune();
  usersState state();
  void restore(const usersState& s);
  int64_t lostOnExit();
  // The control channel's plan_get, set once before the node starts.
  std::function<boost::asio::awaitable<Result<clusterproto::UserUpdate>>(Context, int64_t)> planGet;

  // For tests.
  std::optional<userEntry> entry(int64_t user_id);

 private:
  userEntry& entryLocked(int64_t user_id, Time now);
  meter::MonthBytes usageLocked(const userEntry& e, const std::string& month);
  bool evictableLocked(const userEntry& e, Time t) const;
  std::shared_ptr<meter::Meter> meterRef();

  std::shared_ptr<Spool> spool_;
  std::function<Time()> now_;
  std::function<Time()> spoolNow_;
  log::Logger log_;
  std::chrono::nanoseconds evictAfter_;

  std::mutex mu_;
  std::map<int64_t, userEntry> users_;
  bool cut_ = false;
  Time cutAt_;
  // Weak: the meter owns this backend.
  std::weak_ptr<meter::Meter> meter_;
  int64_t refusedBytes_ = 0;
  std::string instance_;
};

}  // namespace qv::node
