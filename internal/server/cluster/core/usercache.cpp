/*
 * Answers who a user is and which plan applies from memory, and reads the store when an entry is
 * missing. Store reads run before mu_ is taken, and their results are then merged under it with
 * whatever other paths stored meanwhile. Each stored entry gets a rising version, which the
 * updates built for nodes carry. Lookups of one missing user share a single flight, and background
 * work is counted in tasks_, so wait can follow it to its end. A cached revocation time is not
 * moved back by an older one from a reload or an observed record.
 */
#include "internal/server/cluster/core/usercache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;

const Error ErrUnknownUser = Error::New("cluster: unknown user");
const Error ErrPlanNotCached = Error::New("cluster: plan not cached yet");

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(2);
constexpr auto kPlansLimit = std::chrono::seconds(10);

class storeUserAdapter final : public userStore {
 public:
  explicit storeUserAdapter(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  Result<std::vector<store::UserAuthFact>> UserAuthFacts(const Context& ctx) override {
    return st_->UserAuthFacts(ctx);
  }
  Result<store::UserAuthFact> GetUserAuthFact(const Context& ctx, int64_t id) override {
    return st_->GetUserAuthFact(ctx, id);
  }
  Result<std::vector<store::Plan>> ListPlans(const Context& ctx) override {
    return st_->ListPlans(ctx);
  }
  Result<store::Plan> GetPlan(const Context& ctx, int64_t id) override {
    return st_->GetPlan(ctx, id);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

userEntry fromFacts(const store::UserAuthFact& f) {
  userEntry e;
  e.ID = f.UserID;
  e.PlanID = f.PlanID;
  e.Status = f.Status;
  e.IsAdmin = f.IsAdmin;
  e.RevokedAt = f.SessionsRevokedAt;
  return e;
}

userEntry deletedEntry(int64_t id) {
  userEntry e;
  e.ID = id;
  e.Deleted = true;
  return e;
}

}  // namespace

std::shared_ptr<userStore> storeUserReads(std::shared_ptr<store::Store> st) {
  return std::make_shared<storeUserAdapter>(std::move(st));
}

userCache::userCache(std::shared_ptr<userStore> st, log::Logger log, asio::any_io_executor ex,
                     const Clock* now)
    : st_(std::move(st)), log_(std::move(log)), ex_(std::move(ex)),
      now_(now ? now : &SystemClock()) {
  // Versions start from the clock in microseconds, so those of a restarted process lie above the
  // earlier ones as long as the clock has not gone back and fewer than one version per microsecond
  // was used. A clock at 1,000,000 µs makes 1,000,001 the first version; a clock at or before the
  // epoch starts from 1.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now_->Now().time_since_epoch());
  next_ = us.count() > 0 ? static_cast<uint64_t>(us.count()) : 1;
}

std::shared_ptr<userCache> userCache::create(std::shared_ptr<userStore> st, log::Logger log,
                                             asio::any_io_executor ex, const Clock* now) {
  return std::shared_ptr<userCache>(new userCache(std::move(st), std::move(log), std::move(ex), now));
}

uint64_t userCache::nextVersion() { return ++next_; }

// The caller holds mu_ exclusively. Dropping the ID from unknown_ here frees a place under the
// kMaxUnknown bound once a real entry replaces a cached miss.
void userCache::storeLocked(userEntry e) {
  e.Version = nextVersion();
  unknown_.erase(e.ID);
  users_[e.ID] = std::move(e);
}

void userCache::spawn(std::function<asio::awaitable<void>()> fn) {
  auto self = shared_from_this();
  // The count rises before the coroutine is queued, so a wait that begins right after spawn
  // already includes the task. self keeps the cache alive until then.
  tasks_.Add(1);
  asio::co_spawn(
      ex_,
      [self, fn = std::move(fn)]() -> asio::awaitable<void> {
        co_await fn();
        self->tasks_.Done();
      },
      asio::detached);
}

asio::awaitable<Error> userCache::wait(Context ctx) { co_return co_await tasks_.Wait(ctx); }

// Both reads finish before the lock is taken, so a failure of either leaves the cache as it was.
// Entries are added or overwritten, and none are removed.
Error userCache::load(const Context& ctx) {
  auto facts = st_->UserAuthFacts(ctx);
  if (!facts.ok()) return Wrap(facts.error(), "cluster: load users");
  auto plans = st_->ListPlans(ctx);
  if (!plans.ok()) return Wrap(plans.error(), "cluster: load plans");
  std::unique_lock<std::shared_mutex> g(mu_);
  for (const auto& f : *facts) storeLocked(fromFacts(f));
  for (const auto& p : *plans) plans_[p.ID] = p;
  return {};
}

std::pair<userEntry, bool> userCache::peek(int64_t user_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return {userEntry{}, false};
  return {it->second, true};
}

asio::awaitable<Result<userEntry>> userCache::get(Context ctx, int64_t user_id) {
  // IDs below 1 are answered as deleted without a store read or a cache entry.
  if (user_id < 1) co_return deletedEntry(user_id);
  std::shared_ptr<userFlight> f;
  bool start = false;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (auto it = users_.find(user_id); it != users_.end()) co_return it->second;
    if (auto it = flights_.find(user_id); it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<userFlight>();
      // The count is raised before the flight can be seen in flights_, so a caller that joins it
      // cannot pass Wait before fill has finished.
      f->done.Add(1);
      flights_[user_id] = f;
      start = true;
    }
  }
  if (start) {
    auto self = shared_from_this();
    spawn([self, user_id, f]() { return self->fill(user_id, f); });
  }
  // The flight goes on for the others when this caller gives up.
  Error e = co_await f->done.Wait(ctx);
  // An error here is this caller's own context ending; a failed store read arrives in f->err
  // instead.
  if (e) co_return Wrap(e, "cluster: user lookup");
  if (f->err) co_return f->err;
  co_return f->entry;
}

asio::awaitable<void> userCache::fill(int64_t user_id, std::shared_ptr<userFlight> f) {
  auto st = st_;
  auto read = [st, user_id]() {
    // The limit hangs on a background context, not on the first caller's, because other callers
    // may be waiting for the same result.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLookupLimit);
    auto out = st->GetUserAuthFact(ctx, user_id);
    cancel();
    return out;
  };
  Result<store::UserAuthFact> r = co_await Blocking(std::move(read));
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto cached = users_.find(user_id);
    if (r.ok()) {
      if (cached != users_.end()) {
        f->entry = cached->second;  // stored meanwhile by another path: it wins
      } else {
        storeLocked(fromFacts(*r));
        f->entry = users_[user_id];
      }
    } else if (Is(r.error(), store::ErrNotFound)) {
      // A miss does not override an entry that another path stored during the read.
      if (cached != users_.end()) {
        // Misses are cached up to kMaxUnknown, which bounds the memory that lookups of nonexistent
        // IDs can take. Past that the caller still gets a deleted entry, but the next lookup reads
        // the store again.
        f->entry = cached->second;
      } else if (unknown_.size() < kMaxUnknown) {
        storeLocked(deletedEntry(user_id));
        // This must follow storeLocked, which erases the same ID from unknown_.
        unknown_.insert(user_id);
        f->entry = users_[user_id];
      } else {
        f->entry = deletedEntry(user_id);
      }
    } else {
      f->err = Wrap(r.error(), "cluster: user lookup");
    }
    // The flight goes under the same lock that stored the entry, so a new get finds either one or
    // the other. After a failed read it finds neither and starts a fresh flight.
    flights_.erase(user_id);
  }
  // entry and err are complete before this releases the waiters, which read them without mu_.
  f->done.Done();
}

std::pair<store::Plan, bool> userCache::plan(int64_t plan_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = plans_.find(plan_id);
  if (it == plans_.end()) return {store::Plan{}, false};
  return {it->second, true};
}

asio::awaitable<userCache::userAndPlan> userCache::userPlan(Context ctx, int64_t user_id) {
  userAndPlan out;
  Result<userEntry> e = co_await get(ctx, user_id);
  if (!e.ok()) {
    out.Err = e.error();
    co_return out;
  }
  out.Entry = *e;
  if (out.Entry.Deleted) {
    out.Err = ErrUnknownUser;
    co_return out;
  }
  auto [p, found] = plan(out.Entry.PlanID);
  if (found) {
    out.Plan = std::move(p);
    co_return out;
  }
  // The call does not wait for the plans: it fails now with Entry filled in, and a later call can
  // succeed once the reload is done.
  reloadPlansAsync();
  out.Err = ErrPlanNotCached;
  co_return out;
}

void userCache::reloadPlansAsync() {
  bool expected = false;
  // The flag lets one reload run at a time; callers that find it set rely on the one under way.
  if (!plansLoading_.compare_exchange_strong(expected, true)) return;
  auto self = shared_from_this();
  spawn([self]() -> asio::awaitable<void> {
    auto work = [self]() {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kPlansLimit);
      Error err = self->reloadPlans(ctx);
      cancel();
      return err;
    };
    Error e = co_await Blocking(std::move(work));
    if (e) self->log_.Warn("cluster: reload plans", {{"err", e}});
    self->plansLoading_.store(false);
  });
}

Error userCache::reloadPlans(const Context& ctx) {
  auto plans = st_->ListPlans(ctx);
  if (!plans.ok()) return plans.error();
  std::unique_lock<std::shared_mutex> g(mu_);
  std::set<int64_t> changed;
  std::map<int64_t, store::Plan> next;
  for (const auto& p : *plans) {
    auto old = plans_.find(p.ID);
    // Plans are compared by the snapshot that nodes receive, so a change outside it gives no user
    // a new version. A plan new to the cache counts as changed, since its users' updates had no
    // plan until now.
    if (old == plans_.end() || clusterproto::SnapshotOf(old->second) != clusterproto::SnapshotOf(p)) {
      changed.insert(p.ID);
    }
    next[p.ID] = p;
  }
  plans_ = std::move(next);
  if (!changed.empty()) {
    for (auto& [id, e] : users_) {
      if (changed.contains(e.PlanID)) e.Version = nextVersion();
    }
  }
  return {};
}

Result<std::vector<int64_t>> userCache::reloadPlan(const Context& ctx, int64_t plan_id) {
  auto p = st_->GetPlan(ctx, plan_id);
  // A plan that is not found is a valid result: it leaves the cache, and its users still get new
  // versions, because their updates now go out without a plan. Any other error changes nothing.
  if (!p.ok() && !Is(p.error(), store::ErrNotFound)) return p.error();
  std::unique_lock<std::shared_mutex> g(mu_);
  if (p.ok()) {
    plans_[plan_id] = *p;
  } else {
    plans_.erase(plan_id);
  }
  std::vector<int64_t> ids;
  for (auto& [id, e] : users_) {
    if (e.Deleted || e.PlanID != plan_id) continue;
    e.Version = nextVersion();
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<userCache::reloaded> userCache::reload(const Context& ctx, int64_t user_id) {
  auto [c, cancel] = WithTimeout(ctx, kLookupLimit);
  auto f = st_->GetUserAuthFact(c, user_id);
  cancel();
  if (!f.ok() && !Is(f.error(), store::ErrNotFound)) return Wrap(f.error(), "cluster: reload user");
  std::unique_lock<std::shared_mutex> g(mu_);
  reloaded out;
  if (auto it = users_.find(user_id); it != users_.end()) out.Previous = it->second;
  userEntry next = f.ok() ? fromFacts(*f) : deletedEntry(user_id);
  // The later revocation wins, even over a deleted entry: with 12:05 cached and 12:00 in the
  // store, 12:05 stays. Otherwise a revocation not yet written to the store would be undone by
  // this read.
  if (out.Previous.RevokedAt > next.RevokedAt) next.RevokedAt = out.Previous.RevokedAt;
  storeLocked(next);
  // Read back from the map because storeLocked set the version on its own copy, not on next.
  out.Current = users_[user_id];
  return out;
}

void userCache::refill(int64_t user_id) {
  auto self = shared_from_this();
  spawn([self, user_id]() -> asio::awaitable<void> {
    auto work = [self, user_id]() {
      auto r = self->reload(Context::Background(), user_id);
      return r.ok() ? Error() : r.error();
    };
    Error e = co_await Blocking(std::move(work));
    if (e) self->log_.Warn("cluster: user cache refill", {{"user", user_id}, {"err", e}});
  });
}

void userCache::observe(const store::User* u) {
  if (u == nullptr || u->ID <= 0) return;
  userEntry e;
  e.ID = u->ID;
  e.Status = u->Status;
  e.PlanID = u->PlanID;
  e.IsAdmin = u->IsAdmin;
  e.RevokedAt = u->SessionsRevokedAt;
  // A cached revocation later than the record's still counts as unchanged. A deleted entry never
  // does, so observing a record of that user makes the entry live again.
  auto unchanged = [&e](const userEntry& c) {
    return !c.Deleted && c.Status == e.Status && c.PlanID == e.PlanID && c.IsAdmin == e.IsAdmin &&
           c.RevokedAt >= e.RevokedAt;
  };
  {
    // Nearly every record observed (each broker request, each admission)
    // matches the entry: then a shared lock is enough, and the loops do not
    // queue behind one another.
    std::shared_lock<std::shared_mutex> g(mu_);
    if (auto it = users_.find(u->ID); it != users_.end() && unchanged(it->second)) return;
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  // The entry is looked up again, since another thread may have changed it between the two locks.
  // Raising e.RevokedAt first lets the test below use plain equality.
  if (auto it = users_.find(u->ID); it != users_.end()) {
    const userEntry& c = it->second;
    if (c.RevokedAt > e.RevokedAt) e.RevokedAt = c.RevokedAt;
    if (!c.Deleted && c.Status == e.Status && c.PlanID == e.PlanID && c.IsAdmin == e.IsAdmin &&
        c.RevokedAt == e.RevokedAt) {
      return;
    }
  }
  storeLocked(std::move(e));
}

void userCache::setRevoked(int64_t user_id, Time t) {
  bool refill_it = false;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (auto it = users_.find(user_id); it != users_.end()) {
      if (t > it->second.RevokedAt) it->second.RevokedAt = t;
      // The version rises even when t is not later than the cached time, so the entry counts as
      // new either way.
      it->second.Version = nextVersion();
    } else {
      // The revocation has to hold at once, so an uncached user gets a provisional active entry
      // without a plan. The refill then brings the stored facts, and reload keeps t if the store
      // has an earlier time.
      userEntry e;
      e.ID = user_id;
      e.Status = "active";
      e.RevokedAt = t;
      storeLocked(std::move(e));
      refill_it = true;
    }
  }
  if (refill_it) refill(user_id);
}

void userCache::markDeleted(int64_t user_id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  userEntry e;
  e.ID = user_id;
  // The known facts, such as the revocation time, are kept under the deleted mark; an uncached
  // user gets an entry too, so later lookups need no store read.
  if (auto it = users_.find(user_id); it != users_.end()) e = it->second;
  e.Deleted = true;
  storeLocked(std::move(e));
}

std::vector<int64_t> userCache::changedFacts(const std::vector<store::UserAuthFact>& facts) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const auto& f : facts) {
    seen.insert(f.UserID);
    auto it = users_.find(f.UserID);
    // Users not cached are skipped because there is nothing stale to correct, and those already
    // marked deleted are not reported again.
    if (it == users_.end() || it->second.Deleted) continue;
    const userEntry& c = it->second;
    // A revocation written outside this process is a change; a cached time
    // later than the stored one (its write failed) is not.
    if (c.PlanID != f.PlanID || c.Status != f.Status || f.SessionsRevokedAt > c.RevokedAt) {
      out.push_back(f.UserID);
    }
  }
  // A live cached user missing from facts is reported as well, so facts must be the full list; a
  // partial one would report everyone left out.
  for (const auto& [id, e] : users_) {
    if (!e.Deleted && !seen.contains(id)) out.push_back(id);
  }
  return out;
}

clusterproto::UserUpdate userCache::updateLocked(const userEntry& e) const {
  clusterproto::UserUpdate u;
  u.UserID = e.ID;
  // Any status other than active goes out as suspended, so a node sees one of three words. The
  // caller holds mu_, shared or exclusive.
  u.Status = e.Deleted ? "deleted" : e.Status == "active" ? "active" : "suspended";
  if (!e.Deleted) {
    if (auto p = plans_.find(e.PlanID); p != plans_.end()) u.Plan = clusterproto::SnapshotOf(p->second);
  }
  // A zero time means no revocation and leaves the field unset.
  if (e.RevokedAt != Time{}) u.SessionsRevokedAt = e.RevokedAt;
  u.Version = e.Version;
  return u;
}

std::pair<clusterproto::UserUpdate, bool> userCache::update(int64_t user_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return {clusterproto::UserUpdate{}, false};
  return {updateLocked(it->second), true};
}

}  // namespace qv::cluster
