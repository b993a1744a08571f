// The node's user cache and meter backend on a real spool, with a fake
// clock: versions, plans, totals, cut mode, holds and eviction, and the
// content of "users.json".
#include "internal/server/node/backend.h"

#include <gtest/gtest.h>

#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace cp = clusterproto;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kGB = 1'000'000'000;

// A monthly value of 0 makes the plan unlimited. The ID and slug are set so that the backend does
// not take the plan for an empty one.
cp::PlanSnapshot plan(int64_t id, int64_t monthly) {
  cp::PlanSnapshot p;
  p.ID = id;
  p.Slug = "p" + std::to_string(id);
  p.BandwidthMonthlyBytes = monthly;
  return p;
}

// Without p the update carries an empty plan, which leaves a cached plan in place.
cp::UserUpdate update(int64_t uid, uint64_t version, std::string status = "active",
                      std::optional<cp::PlanSnapshot> p = std::nullopt) {
  cp::UserUpdate u;
  u.UserID = uid;
  u.Version = version;
  u.Status = std::move(status);
  if (p) u.Plan = *p;
  return u;
}

class BackendTest : public ::testing::Test {
 protected:
  // Also called by hand inside test loops to get a fresh spool and backend. The clock is not
  // reset, so time runs on from row to row.
  void SetUp() override {
    SpoolOptions so;
    so.clock = &clock_;
    so.log = log::Logger::Discard();
    spool_ = *OpenSpool(testutil::TestDir("backend").string(), so);
    b_ = std::make_shared<RemoteBackend>(
        spool_, [this] { return clock_.Now(); }, [this] { return clock_.Now(); },
        log::Logger::Discard(), minutes(10));
  }
  // Sends no acknowledged sequences, so rows already in the spool still count on top of these
  // totals.
  void totals(int64_t uid, std::string month, int64_t in, int64_t out, uint64_t version,
              int64_t share) {
    cp::UsageTotals t;
    t.Users = std::vector<cp::UserTotals>{{uid, std::move(month), in, out, version, share}};
    b_->InstallTotals(t);
  }
  std::string thisMonth() { return monthText(clock_.Now()); }

  // 2026-06-15 12:00 UTC.
  FakeClock clock_{Time(seconds(1'781'524'800))};
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<RemoteBackend> b_;
};

TEST_F(BackendTest, UserUpdateVersionsAndResetVersions) {
  b_->resetVersions("ins_a");
  EXPECT_TRUE(b_->ApplyUserUpdate(update(1, 9, "suspended", plan(2, 0))));
  EXPECT_FALSE(b_->ApplyUserUpdate(update(1, 7, "active")));
  // An equal version is refused just like an older one.
  EXPECT_FALSE(b_->ApplyUserUpdate(update(1, 9, "active")));
  EXPECT_EQ(b_->entry(1)->status, "suspended");
  // The same instance again changes nothing; a new one accepts any version.
  b_->resetVersions("ins_a");
  EXPECT_FALSE(b_->ApplyUserUpdate(update(1, 7, "active")));
  b_->resetVersions("ins_b");
  // The new instance set the stored version from 9 to 0, so 7 is accepted now.
  EXPECT_TRUE(b_->ApplyUserUpdate(update(1, 7, "active")));
  auto e = b_->entry(1);
  EXPECT_EQ(e->status, "active");
  EXPECT_TRUE(e->negSince.IsZero());
  EXPECT_EQ(e->version, 7u);
  // No plan in the update: the entry keeps its plan.
  EXPECT_EQ(e->plan.ID, 2);
  // A user without a plan takes even an empty one.
  EXPECT_TRUE(b_->ApplyUserUpdate(update(5, 1)));
  EXPECT_TRUE(b_->entry(5)->hasPlan);
  EXPECT_FALSE(b_->ApplyUserUpdate(update(0, 1)));
  // Totals versions reset with the instance too.
  totals(1, thisMonth(), 10, 10, 50, 0);
  // Version 40 is older than the stored 50, so the figures stay at 10 until the next instance
  // change.
  totals(1, thisMonth(), 99, 99, 40, 0);
  EXPECT_EQ(b_->entry(1)->totIn, 10);
  b_->resetVersions("ins_c");
  totals(1, thisMonth(), 99, 99, 40, 0);
  EXPECT_EQ(b_->entry(1)->totIn, 99);
  // A plan update reaches the users on that plan only.
  EXPECT_EQ(b_->ApplyPlanUpdate(plan(2, 5 * kGB)), 1);
  // User 5 is cached too, but with the empty plan whose ID is 0, so the update counted one user.
  EXPECT_EQ(b_->entry(1)->plan.BandwidthMonthlyBytes, 5 * kGB);
}

TEST_F(BackendTest, UserPlanFromCacheOrControlServer) {
  int asked = 0;
  // Stands in for the control server and counts the questions: user 3 fails, user 4 is deleted,
  // and others get plan 8.
  b_->planGet = [&](Context, int64_t uid) -> boost::asio::awaitable<Result<cp::UserUpdate>> {
    asked++;
    if (uid == 3) co_return Error::New("node: the control server is not reachable");
    cp::UserUpdate u = update(uid, 4, uid == 4 ? "deleted" : "active", plan(8, 0));
    co_return u;
  };
  Runtime rt(1);
  auto get = [&](int64_t uid) { return SyncWait(rt.executor(), b_->UserPlan(Context(), uid)); };
  auto fetched = get(2);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->ID, 8);
  ASSERT_TRUE(get(2).ok());
  EXPECT_EQ(asked, 1);  // cached after the first answer
  EXPECT_EQ(get(3).error().Message(),
            "node: the plan of user 3 is not available: node: the control server is not reachable");
  auto deleted = get(4);
  EXPECT_EQ(deleted.error().Message(), "node: user 4 was deleted: store: not found");
  EXPECT_EQ(get(4).error().Message(), "node: user 4 was deleted: store: not found");
  // One question each for users 2, 3 and 4. The repeats for 2 and 4 came from the cache, which
  // remembers a deletion as well as a plan.
  EXPECT_EQ(asked, 3);
}

TEST_F(BackendTest, TotalsOfLastMonthAreKeptButNotCounted) {
  // One row of 7 bytes in and 3 out, dated in the clock's month, so it counts whichever totals are
  // installed.
  ASSERT_FALSE(spool_->Add({{9, "2026-06-14", 7, 3, 1}}, clock_.Now()));
  totals(9, "2026-05", 500, 500, 1, 0);
  Runtime rt(1);
  auto mb = SyncWait(rt.executor(), b_->MonthUsage(Context(), 9, clock_.Now()));
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(mb->In, 7);  // the spool's rows only
  EXPECT_EQ(mb->Out, 3);
  EXPECT_EQ(b_->entry(9)->totMonth, "2026-05");
  totals(9, thisMonth(), 100, 200, 2, 0);
  mb = SyncWait(rt.executor(), b_->MonthUsage(Context(), 9, clock_.Now()));
  // The totals now match the month, so 100 + 7 in and 200 + 3 out.
  EXPECT_EQ(mb->In, 107);
  EXPECT_EQ(mb->Out, 203);
}

// The user has used 30 + 30 = 60 GB of 100 at the cut. A share of 5 GB gives a limit of 65 GB, and
// a share of 0 sets no cap.
TEST_F(BackendTest, CutModeCapsAtShareOnTopOfUsage) {
  struct row {
    std::string name;
    int64_t share;
    bool cut;
    int64_t want;
  };
  for (const row& r :
       {row{"share 5 GB", 5 * kGB, true, 65 * kGB}, row{"share 0", 0, true, 100 * kGB},
        row{"not cut", 5 * kGB, false, 100 * kGB}}) {
    SetUp();
    Runtime rt(1);
    meter::Options mo;
    mo.Logger = log::Logger::Discard();
    mo.Executor = rt.executor();
    auto m = meter::NewWithBackend(b_, mo);
    // Must come before setCut, which asks the meter for the usage at the cut; without that figure
    // the 65 GB cap would not apply.
    b_->attachMeter(m);
    b_->ApplyUserUpdate(update(1, 1, "active", plan(2, 100 * kGB)));
    totals(1, thisMonth(), 30 * kGB, 30 * kGB, 1, r.share);
    if (r.cut) SyncWait(rt.executor(), b_->setCut(true));
    EXPECT_EQ(b_->isCut(), r.cut) << r.name;
    EXPECT_EQ(b_->QuotaLimit(1, 100 * kGB), r.want) << r.name;
    if (r.cut) {
      SyncWait(rt.executor(), b_->setCut(false));
      EXPECT_EQ(b_->QuotaLimit(1, 100 * kGB), 100 * kGB) << r.name;
      EXPECT_FALSE(b_->entry(1)->cutKnown) << r.name;
    }
    (void)SyncWait(rt.executor(), m->Close());
  }
}

// Checks both sides of the keeping time for an idle user, a user with metered totals, a deleted
// user and a revocation.
TEST_F(BackendTest, HoldsAndEviction) {
  struct row {
    std::string name;
    std::function<void(int64_t)> make;
    bool session;               // a session opens and closes first
    std::chrono::seconds kept;  // evictable this long after the close, or the entry's making
  };
  std::vector<row> rows = {
      {"unlimited plan",
       [&](int64_t u) { b_->ApplyUserUpdate(update(u, 1, "active", plan(1, 0))); }, true,
       minutes(10)},
      {"limited plan with totals",
       [&](int64_t u) {
         // The limited plan and the known totals together cause the long hold; the next row has
         // the same plan without totals and is kept for ten minutes.
         b_->ApplyUserUpdate(update(u, 1, "active", plan(2, kGB)));
         totals(u, thisMonth(), 1, 1, 1, 10);
       },
       true, kUserHold},
      {"limited plan without totals",
       [&](int64_t u) { b_->ApplyUserUpdate(update(u, 1, "active", plan(2, kGB))); }, true,
       minutes(10)},
      {"deleted", [&](int64_t u) { b_->ApplyUserUpdate(update(u, 1, "deleted", plan(1, 0))); },
       false, kUserHold},
  };
  int64_t uid = 100;
  for (const auto& r : rows) {
    SetUp();
    uid++;
    r.make(uid);
    if (r.session) {
      b_->sessionOpened(uid);
      // Thirty hours is longer than both the ten minutes and the hold of 24 h 30 s, so the open
      // session alone keeps the entry.
      clock_.Advance(hours(30));
      EXPECT_EQ(b_->prune(), 0) << r.name << ": a live session holds the entry";
      b_->sessionClosed(uid);
    }
    // Stops one second before the limit; the two seconds added below end one second past it, clear
    // of the strict comparison at the exact moment.
    clock_.Advance(r.kept - seconds(1));
    EXPECT_EQ(b_->prune(), 0) << r.name;
    ASSERT_TRUE(b_->state().Users) << r.name;
    clock_.Advance(seconds(2));
    EXPECT_EQ(b_->prune(), 1) << r.name;
    // Nothing is left to save, and state leaves the list unset rather than empty.
    EXPECT_FALSE(b_->state().Users) << r.name;
  }
  // A revocation holds the entry 24 h 30 s from the revocation itself.
  SetUp();
  // An active user on an unlimited plan would be gone after ten minutes, so the longer stay below
  // comes from the revocation time.
  cp::UserUpdate u = update(7, 1, "active", plan(1, 0));
  u.SessionsRevokedAt = clock_.Now();
  b_->ApplyUserUpdate(u);
  clock_.Advance(kUserHold - seconds(1));
  EXPECT_EQ(b_->prune(), 0);
  clock_.Advance(seconds(2));
  EXPECT_EQ(b_->prune(), 1);
}

TEST_F(BackendTest, OfflineUsageKnown) {
  EXPECT_TRUE(b_->offlineUsageKnown(1, plan(1, 0)));
  // A limited plan with no totals: the node cannot tell how much of it is used.
  EXPECT_FALSE(b_->offlineUsageKnown(1, plan(2, kGB)));
  // The node's own plan wins over the credential's.
  b_->ApplyUserUpdate(update(2, 1, "active", plan(1, 0)));
  // The cached unlimited plan decides, although the claims name a limited one; user 3 below is the
  // reverse case.
  EXPECT_TRUE(b_->offlineUsageKnown(2, plan(2, kGB)));
  b_->ApplyUserUpdate(update(3, 1, "active", plan(2, kGB)));
  EXPECT_FALSE(b_->offlineUsageKnown(3, plan(1, 0)));
  // Totals of any month bound the account.
  totals(3, "2026-01", 1, 1, 1, 0);
  EXPECT_TRUE(b_->offlineUsageKnown(3, plan(1, 0)));
  // ensureFromClaims gives a plan only to a user without one.
  b_->ensureFromClaims(3, plan(1, 0));
  // User 3 already had plan 2, so the claims' plan 1 was ignored.
  EXPECT_EQ(b_->entry(3)->plan.ID, 2);
  b_->ensureFromClaims(4, plan(1, 0));
  EXPECT_EQ(b_->entry(4)->plan.ID, 1);
}

TEST_F(BackendTest, UsersFileRoundTripAndPastCut) {
  Runtime rt(1);
  b_->resetVersions("ins_x");
  b_->ApplyUserUpdate(update(1, 3, "suspended", plan(2, kGB)));
  totals(1, thisMonth(), 5, 6, 2, 7);
  // Left open so that the saved entry is marked live, which the restore below has to turn into an
  // idle one.
  b_->sessionOpened(1);
  SyncWait(rt.executor(), b_->setCut(true));
  usersState s = b_->state();
  EXPECT_EQ(s.CPInstance, "ins_x");
  EXPECT_TRUE(s.Cut);
  ASSERT_TRUE(s.Users);
  ASSERT_EQ(s.Users->size(), 1u);
  EXPECT_TRUE((*s.Users)[0].Live);
  EXPECT_EQ((*s.Users)[0].Share, 7);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text.ok());
  usersState back;
  ASSERT_FALSE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, s);

  // An eviction time of zero falls back to ten minutes in the constructor.
  RemoteBackend same_month(
      spool_, [this] { return clock_.Now(); }, [this] { return clock_.Now(); },
      log::Logger::Discard(), {});
  same_month.restore(back);
  EXPECT_TRUE(same_month.isCut());
  auto e = same_month.entry(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "suspended");
  EXPECT_EQ(e->live, 0);
  // The entry was live when saved, so its idle time starts at the restore.
  EXPECT_EQ(e->idleSince, clock_.Now());
  EXPECT_EQ(e->totOut, 6);

  // Saved with cut mode on in a past month: restored not cut.
  clock_.Advance(hours(24 * 31));
  // Thirty-one days after 15 June is 16 July, so the saved cut belongs to a past month.
  RemoteBackend next_month(
      spool_, [this] { return clock_.Now(); }, [this] { return clock_.Now(); },
      log::Logger::Discard(), {});
  next_month.restore(back);
  EXPECT_FALSE(next_month.isCut());
  EXPECT_FALSE(next_month.entry(1)->cutKnown);
}

}  // namespace
}  // namespace qv::node
