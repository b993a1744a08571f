/*
 * Tests userCache against a real store that is wrapped in a counting, gateable reader. Store
 * changes are made through st(), cache calls run as coroutines on the loops of rt_ while the test
 * thread blocks for the result, and checks read the cache back with peek, plan and update. Tests
 * that depend on timing close the gate first, look at the state while a look-up is stuck, then
 * open it and wait for the cache's background tasks. Versions are compared throughout, because
 * they show whether a step counted as a change.
 */
#include "internal/server/cluster/core/usercache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

// Counts the cache's reads of a real store; a gate, when set, holds the
// user look-ups until opened.
class countingReads final : public userStore {
 public:
  explicit countingReads(std::shared_ptr<userStore> real) : real_(std::move(real)) {}
  Result<std::vector<store::UserAuthFact>> UserAuthFacts(const Context& ctx) override {
    return real_->UserAuthFacts(ctx);
  }
  Result<store::UserAuthFact> GetUserAuthFact(const Context& ctx, int64_t id) override {
    // Counted before the gate, so a test can see that a look-up has started while it is still
    // held. The wait blocks the thread that runs the read.
    ++lookups;
    if (gated_.valid()) gated_.wait();
    return real_->GetUserAuthFact(ctx, id);
  }
  Result<std::vector<store::Plan>> ListPlans(const Context& ctx) override {
    ++planLists;
    auto all = real_->ListPlans(ctx);
    if (!all.ok()) return all;
    std::vector<store::Plan> out;
    // The hidden plan is left out here and is ErrNotFound in GetPlan, so both ways of reading
    // agree that it is gone.
    for (auto& p : *all) {
      if (p.ID != hidden_.load()) out.push_back(p);
    }
    return out;
  }
  Result<store::Plan> GetPlan(const Context& ctx, int64_t id) override {
    if (id == hidden_.load()) return store::ErrNotFound;
    return real_->GetPlan(ctx, id);
  }
  // The store "no longer has" this plan.
  void hidePlan(int64_t id) { hidden_.store(id); }
  // Call this before anything that starts a look-up: gated_ is a plain member, replaced without a
  // lock.
  void hold() {
    gate_ = std::make_shared<std::promise<void>>();
    gated_ = gate_->get_future().share();
  }
  // Needs an earlier hold(), and only one open() for each, since a promise that is set twice
  // throws. The future stays ready afterwards, so later look-ups pass straight through.
  void open() { gate_->set_value(); }

  std::atomic<int> lookups{0};
  std::atomic<int> planLists{0};

 private:
  std::shared_ptr<userStore> real_;
  std::atomic<int64_t> hidden_{-1};
  std::shared_ptr<std::promise<void>> gate_;
  std::shared_future<void> gated_;
};

class UserCacheTest : public store::testing::StoreTest {
 protected:
  // The base runs first because store_ is used right after it.
  void SetUp() override {
    StoreTest::SetUp();
    reads_ = std::make_shared<countingReads>(storeUserReads(store_));
    cache_ = userCache::create(reads_, log::Logger(sink_, {}), rt_.NextLoop(), &clock_);
  }
  // Background look-ups and reloads may still be reading the store, so they must end before the
  // base takes it down.
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_FALSE(SyncWait(rt_.NextLoop(), cache_->wait(ctx)));
    cancel();
    StoreTest::TearDown();
  }
  // The limit ends only this caller's context; a look-up it started goes on in the cache's
  // background tasks.
  Result<userEntry> get(int64_t id, std::chrono::nanoseconds limit = 30s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto r = SyncWait(rt_.NextLoop(), cache_->get(ctx, id));
    cancel();
    return r;
  }
  int64_t planID(const char* slug) { return must(st().GetPlanBySlug(ctx_, slug)).ID; }

  Runtime rt_{2};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<countingReads> reads_;
  std::shared_ptr<userCache> cache_;
};

// User 0 gets a deleted entry made on the spot: the store is not read and nothing is left in the
// cache.
TEST_F(UserCacheTest, UserZeroIsDeletedWithoutALookUp) {
  auto e = get(0);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Deleted);
  EXPECT_EQ(reads_->lookups.load(), 0);
  EXPECT_FALSE(cache_->peek(0).second);
}

// Ten look-ups of one unseen user at once make one store read and all get the
// same entry; one caller that gives up early does not end the look-up.
TEST_F(UserCacheTest, ConcurrentLookUpsShareOneFlight) {
  int64_t u = MakeUser("ten@example.com");
  reads_->hold();
  // The quitter has its own context, so that cancelling it touches none of the ten callers.
  auto [quit_ctx, quit] = WithCancel(Context::Background());
  auto quitter = std::async(std::launch::async, [&] {
    return SyncWait(rt_.NextLoop(), cache_->get(quit_ctx, u));
  });
  std::vector<std::future<Result<userEntry>>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return get(u); }));
  }
  while (reads_->lookups.load() == 0) std::this_thread::sleep_for(2ms);
  // A look-up has reached the closed gate, so no entry can exist yet and the quitter can only come
  // back with the cancel error.
  quit();
  auto gave_up = quitter.get();
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().Message(), "cluster: user lookup: context canceled");
  reads_->open();
  // Zero stands for "none seen yet"; the first entry sets the version the others must match. A
  // caller that starts late finds the cached entry instead of the flight, with the same version.
  uint64_t version = 0;
  for (auto& c : callers) {
    auto e = c.get();
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->ID, u);
    EXPECT_EQ(e->Status, "active");
    if (version == 0) version = e->Version;
    EXPECT_EQ(e->Version, version);
  }
  EXPECT_EQ(reads_->lookups.load(), 1);
  // Cached now: no further read.
  EXPECT_TRUE(get(u).ok());
  EXPECT_EQ(reads_->lookups.load(), 1);
}

TEST_F(UserCacheTest, ACallerWhoGivesUpLeavesTheResultForTheNext) {
  int64_t u = MakeUser("late@example.com");
  reads_->hold();
  // With the gate closed, only the 50ms deadline can end this call.
  auto r = get(u, 50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  reads_->open();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  EXPECT_FALSE(SyncWait(rt_.NextLoop(), cache_->wait(ctx)));
  cancel();
  // peek starts no look-up, so a hit here shows that the abandoned flight stored its result.
  EXPECT_TRUE(cache_->peek(u).second);
  EXPECT_TRUE(get(u).ok());
  EXPECT_EQ(reads_->lookups.load(), 1);
}

// An ID the store does not have gives an entry marked deleted, not an error. It has a version like
// other entries, so update can tell nodes about it.
TEST_F(UserCacheTest, UnknownUsersAreCachedAsDeletedUpToTheBound) {
  auto e = get(999999);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Deleted);
  EXPECT_GT(e->Version, 0u);
  EXPECT_TRUE(cache_->peek(999999).second);
  EXPECT_EQ(cache_->update(999999).first.Status, "deleted");
}

TEST_F(UserCacheTest, VersionsStartAtTheClocksMicroseconds) {
  int64_t u = MakeUser("v@example.com");
  ASSERT_FALSE(cache_->load(ctx_));
  auto [e, ok] = cache_->peek(u);
  ASSERT_TRUE(ok);
  uint64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                    clock_.Now().time_since_epoch()).count();
  // The counter was set from clock_ in SetUp and us is read only now, so both bounds rest on the
  // clock not having moved on. The upper bound leaves room for the few versions that load uses.
  EXPECT_GT(e.Version, us);
  EXPECT_LT(e.Version, us + 1000);
}

TEST_F(UserCacheTest, ObserveSetRevokedAndMarkDeleted) {
  int64_t u = MakeUser("obs@example.com");
  auto rec = must(st().GetUser(ctx_, u));
  cache_->observe(&rec);
  auto v1 = cache_->peek(u).first.Version;
  // The same facts again are no change, so the version stays; the new plan below must raise it.
  cache_->observe(&rec);
  EXPECT_EQ(cache_->peek(u).first.Version, v1);
  rec.PlanID = planID("pro");
  cache_->observe(&rec);
  auto v2 = cache_->peek(u).first.Version;
  EXPECT_GT(v2, v1);

  Time later = Time(std::chrono::seconds(1700000500));
  cache_->setRevoked(u, later);
  // An earlier time must not bring revoked sessions back, so the later one stays.
  cache_->setRevoked(u, later - 100s);
  auto e = cache_->peek(u).first;
  EXPECT_EQ(e.RevokedAt, later);
  // Asks for at least two steps: if v2 were 50, 51 would fail and 52 pass. That fits a new version
  // for each setRevoked call, even the one that left the time as it was.
  EXPECT_GT(e.Version, v2 + 1);
  EXPECT_EQ(cache_->update(u).first.SessionsRevokedAt, later);

  cache_->markDeleted(u);
  auto d = cache_->peek(u).first;
  EXPECT_TRUE(d.Deleted);
  // Deletion keeps the revocation time. The null record below only has to be accepted.
  EXPECT_EQ(d.RevokedAt, later);
  cache_->observe(nullptr);
}

TEST_F(UserCacheTest, SetRevokedOfAnUncachedUserIsRefilledFromTheStore) {
  int64_t u = MakeUser("refill@example.com");
  // The store gets a plan and a status that differ from the provisional entry's, so the refill can
  // be told apart from it.
  ASSERT_FALSE(st().SetUserPlan(ctx_, u, planID("pro")));
  ASSERT_FALSE(st().SetUserStatus(ctx_, u, "suspended"));
  Time t = Time(std::chrono::seconds(1700000100));
  // The refill waits at the gate, so that the entry is seen as it stands
  // before the store's answer (on a busy machine the refill could come
  // first).
  reads_->hold();
  cache_->setRevoked(u, t);
  auto first = cache_->peek(u).first;
  EXPECT_EQ(first.Status, "active");
  EXPECT_EQ(first.PlanID, 0);
  reads_->open();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  EXPECT_FALSE(SyncWait(rt_.NextLoop(), cache_->wait(ctx)));
  cancel();
  auto e = cache_->peek(u).first;
  EXPECT_EQ(e.Status, "suspended");
  EXPECT_EQ(e.PlanID, planID("pro"));
  // The store was never given t, so the refill must merge the stored facts into the entry and keep
  // the later cached time, not overwrite it.
  EXPECT_EQ(e.RevokedAt, t);
  EXPECT_EQ(cache_->update(u).first.Status, "suspended");
}

TEST_F(UserCacheTest, PlansReloadAndVersions) {
  int64_t u = MakeUser("plan@example.com");
  ASSERT_FALSE(cache_->load(ctx_));
  auto v0 = cache_->peek(u).first.Version;
  int64_t free_id = cache_->peek(u).first.PlanID;
  auto p = must(st().GetPlan(ctx_, free_id));
  // The price alone must leave the users' versions as they are, whereas the tunnel limit, which
  // update carries to the nodes, must raise them.
  p.PriceCents += 100;
  ASSERT_FALSE(st().UpdatePlan(ctx_, p));
  ASSERT_FALSE(cache_->reloadPlans(ctx_));
  EXPECT_EQ(cache_->peek(u).first.Version, v0);
  p.MaxTunnels += 1;
  ASSERT_FALSE(st().UpdatePlan(ctx_, p));
  ASSERT_FALSE(cache_->reloadPlans(ctx_));
  EXPECT_GT(cache_->peek(u).first.Version, v0);
  EXPECT_EQ(cache_->plan(free_id).first.MaxTunnels, p.MaxTunnels);
  auto up = cache_->update(u).first;
  EXPECT_EQ(up.Plan.MaxTunnels, p.MaxTunnels);
  EXPECT_EQ(up.Status, "active");
  EXPECT_EQ(up.SessionsRevokedAt, Time{});
}

TEST_F(UserCacheTest, AGonePlanIsNotCachedAndStartsOneReload) {
  int64_t u = MakeUser("gone@example.com");
  ASSERT_FALSE(cache_->load(ctx_));
  int64_t pid = cache_->peek(u).first.PlanID;
  // Hidden only after load, so the plan is cached at first and reloadPlan has to remove it. It
  // still returns the users on the plan, whose nodes need to hear of the change.
  reads_->hidePlan(pid);
  auto ids = cache_->reloadPlan(ctx_, pid);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<int64_t>{u});
  EXPECT_FALSE(cache_->plan(pid).second);
  int before = reads_->planLists.load();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto up = SyncWait(rt_.NextLoop(), cache_->userPlan(ctx, u));
  // The entry is filled in even though the plan is missing, so a caller can still judge the user.
  EXPECT_EQ(up.Err, ErrPlanNotCached);
  EXPECT_EQ(up.Entry.ID, u);
  // The reload runs in the background, so it must end before it can be counted. The plan is still
  // hidden, so the reload does not bring it back.
  EXPECT_FALSE(SyncWait(rt_.NextLoop(), cache_->wait(ctx)));
  cancel();
  EXPECT_EQ(reads_->planLists.load(), before + 1);
  // The update carries a plan whose members are all zero.
  EXPECT_EQ(cache_->update(u).first.Plan, clusterproto::PlanSnapshot{});
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 30s);
  EXPECT_EQ(SyncWait(rt_.NextLoop(), cache_->userPlan(ctx2, 424242)).Err, ErrUnknownUser);
  cancel2();
}

TEST_F(UserCacheTest, ReloadPlanGivesTheLiveUsersOnIt) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  ASSERT_FALSE(cache_->load(ctx_));
  // Only the cache learns of this deletion; the store still has b as a live user. The result below
  // therefore has to come from the cached entries.
  cache_->markDeleted(b);
  auto va = cache_->peek(a).first.Version;
  auto ids = cache_->reloadPlan(ctx_, cache_->peek(a).first.PlanID);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<int64_t>{a});
  EXPECT_GT(cache_->peek(a).first.Version, va);
}

TEST_F(UserCacheTest, ChangedFacts) {
  int64_t status = MakeUser("status@example.com");
  int64_t admin = MakeUser("admin@example.com");
  int64_t revoked = MakeUser("revoked@example.com");
  int64_t failed = MakeUser("failed@example.com");
  int64_t vanished = MakeUser("vanished@example.com");
  int64_t same = MakeUser("same@example.com");
  ASSERT_FALSE(cache_->load(ctx_));
  Time t = Time(std::chrono::seconds(1700000200));
  // A cached revocation whose store write failed is no change.
  cache_->setRevoked(failed, t);
  ASSERT_FALSE(st().SetUserStatus(ctx_, status, "suspended"));
  // The admin flag is not among the facts compared, so this user must not be reported.
  ASSERT_FALSE(st().SetUserAdmin(ctx_, admin, true));
  ASSERT_FALSE(st().SetSessionsRevokedAt(ctx_, revoked, t));
  ASSERT_FALSE(st().DeleteUser(ctx_, vanished));
  auto facts = must(st().UserAuthFacts(ctx_));
  auto changed = cache_->changedFacts(facts);
  std::sort(changed.begin(), changed.end());
  // The result was sorted, so this literal relies on IDs rising in the order the users were made.
  EXPECT_EQ(changed, (std::vector<int64_t>{status, revoked, vanished}));
  (void)same;
}

TEST_F(UserCacheTest, LoadFailsWithTheStoresError) {
  ASSERT_FALSE(st().Close());
  Error e = cache_->load(ctx_);
  ASSERT_TRUE(e);
  // Only the prefix is checked, as the rest is the store's own text; rfind from position 0 is a
  // starts-with test.
  EXPECT_EQ(e.Message().rfind("cluster: load users: ", 0), 0u) << e;
  store_.reset();
}

}  // namespace
}  // namespace qv::cluster
