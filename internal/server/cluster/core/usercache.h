// What the cluster knows of each user (status, plan, admin flag, the time
// before which agent sessions are revoked) and every plan, held in memory so
// that admissions, tunnel checks and node pushes never wait for the
// database. A user not seen yet is read from the store once, however many
// callers ask at the same time (one flight per user). Every change gives the
// user's entry a new version, which nodes receive in "user_update".
//
// Locking: mu_ (read-write) guards users, plans, next, flights and unknown;
// it is never held over a store read: reads happen first, then the lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/store/records.h"

namespace qv::store {
class Store;
}

namespace qv::cluster {

extern const Error ErrUnknownUser;     // "cluster: unknown user"
extern const Error ErrPlanNotCached;   // "cluster: plan not cached yet"

// The reads of the user cache; synchronous (run on the blocking pool). The
// store implements it (storeUserReads); tests count the calls.
class userStore {
 public:
  virtual ~userStore() = default;
  virtual Result<std::vector<store::UserAuthFact>> UserAuthFacts(const Context& ctx) = 0;
  virtual Result<store::UserAuthFact> GetUserAuthFact(const Context& ctx, int64_t id) = 0;
  // Every plan (no condition).
  virtual Result<std::vector<store::Plan>> ListPlans(const Context& ctx) = 0;
  virtual Result<store::Plan> GetPlan(const Context& ctx, int64_t id) = 0;
};

std::shared_ptr<userStore> storeUserReads(std::shared_ptr<store::Store> st);

struct userEntry {
  int64_t ID = 0;
  std::string Status;
  int64_t PlanID = 0;
  bool IsAdmin = false;
  Time RevokedAt{};
  bool Deleted = false;
  uint64_t Version = 0;
  bool operator==(const userEntry&) const = default;
};

class userCache : public std::enable_shared_from_this<userCache> {
 public:
  static constexpr size_t kMaxUnknown = 10000;

  // Background work (look-ups, refills, plan reloads) runs on ex. The
  // version counter starts at the clock's Unix microseconds.
  static std::shared_ptr<userCache> create(std::shared_ptr<userStore> st, log::Logger log,
                                           boost::asio::any_io_executor ex,
                                           const Clock* now = nullptr);

  // Every user's facts and every plan. Synchronous: the hub's construction.
  // "cluster: load users: %w", "cluster: load plans: %w".
  Error load(const Context& ctx);
  std::pair<userEntry, bool> peek(int64_t user_id) const;
  // The cached entry, or one store look-up shared by every caller asking for
  // the same user; a caller whose context ends gets "cluster: user lookup:
  // %w" while the look-up goes on for the others and is cached.
  boost::asio::awaitable<Result<userEntry>> get(Context ctx, int64_t user_id);
  std::pair<store::Plan, bool> plan(int64_t plan_id) const;
  struct userAndPlan {
    store::Plan Plan;
    userEntry Entry;
    Error Err;  // ErrUnknownUser, ErrPlanNotCached or the look-up's error
  };
  // Never waits for a plan: a plan not cached starts one background reload.
  boost::asio::awaitable<userAndPlan> userPlan(Context ctx, int64_t user_id);
  void reloadPlansAsync();
  Error reloadPlans(const Context& ctx);  // synchronous (blocking pool)
  // Synchronous (blocking pool): the IDs of the live users on the plan.
  Result<std::vector<int64_t>> reloadPlan(const Context& ctx, int64_t plan_id);
  struct reloaded {
    userEntry Previous;
    userEntry Current;
  };
  // Synchronous (blocking pool). "cluster: reload user: %w".
  Result<reloaded> reload(const Context& ctx, int64_t user_id);
  // reload in the background; a failure is logged.
  void refill(int64_t user_id);
  void observe(const store::User* u);
  void setRevoked(int64_t user_id, Time t);
  void markDeleted(int64_t user_id);
  // Users whose plan or status changed, whose stored revocation time is
  // later than the cached one, or who vanished from the store.
  std::vector<int64_t> changedFacts(const std::vector<store::UserAuthFact>& facts) const;
  std::pair<clusterproto::UserUpdate, bool> update(int64_t user_id) const;

  // Waits for the background tasks (look-ups, refills, reloads); ctx.Err()
  // when ctx ends first.
  boost::asio::awaitable<Error> wait(Context ctx);

 private:
  struct userFlight {
    WaitGroup done;  // one count, released once the look-up has ended
    userEntry entry;
    Error err;
  };

  userCache(std::shared_ptr<userStore> st, log::Logger log, boost::asio::any_io_executor ex,
            const Clock* now);
  boost::asio::awaitable<void> fill(int64_t user_id, std::shared_ptr<userFlight> f);
  uint64_t nextVersion();  // mu_ held for writing
  void storeLocked(userEntry e);
  clusterproto::UserUpdate updateLocked(const userEntry& e) const;
  void spawn(std::function<boost::asio::awaitable<void>()> fn);

  std::shared_ptr<userStore> st_;
  log::Logger log_;
  boost::asio::any_io_executor ex_;
  const Clock* now_;

  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, userEntry> users_;
  std::map<int64_t, store::Plan> plans_;
  uint64_t next_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<userFlight>> flights_;
  std::set<int64_t> unknown_;
  std::atomic<bool> plansLoading_{false};
  WaitGroup tasks_;
};

}  // namespace qv::cluster
