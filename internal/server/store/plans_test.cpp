/*
 * Exercises the plan catalogue through the Store's calls: seeding, normalisation, listing order,
 * the single default, conditional updates and deletion. The fixture tests start from the three
 * built-in plans and move time only through clock_, so update times can be compared exactly. The
 * seed tests open a database file, alter its rows with raw SQL, close it and open it again,
 * because the repair of a lost default happens in Open. An Error is true when it holds a failure,
 * so ASSERT_FALSE around a call means that it must succeed.
 */
#include <gtest/gtest.h>

#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;
using testing::TempDir;

class PlansTest : public StoreTest {
 protected:
  // The slug is kept exactly as given, spaces and capitals included, so tests can send input that
  // is not normalised. Currency and ID stay at their initial values for CreatePlan to fill.
  Plan NewPlan(const std::string& slug, bool is_default = false) {
    Plan p;
    p.Slug = slug;
    p.Name = slug + " plan";
    p.IsDefault = is_default;
    p.IsPublic = true;
    p.SortOrder = 40;
    return p;
  }
};

TEST_F(PlansTest, SeededPlans) {
  auto plans = st().ListPlans(ctx_);
  ASSERT_TRUE(plans.ok()) << plans.error();
  ASSERT_EQ(plans->size(), 3u);
  auto want = DefaultPlans();
  for (size_t i = 0; i < 3; ++i) {
    Plan got = (*plans)[i];
    EXPECT_GT(got.ID, 0);
    // The clock has not moved since the store was opened, so exact equality holds for both times.
    EXPECT_EQ(got.CreatedAt, clock_.Now());
    EXPECT_EQ(got.UpdatedAt, clock_.Now());
    // DefaultPlans has no ids or times, as the insert supplies them. With these reset, one
    // comparison covers all the other fields.
    got.ID = 0;
    got.CreatedAt = got.UpdatedAt = Time{};
    EXPECT_EQ(got, want[i]) << want[i].Slug;
  }
  EXPECT_EQ((*plans)[0].Slug, "free");
  EXPECT_EQ((*plans)[1].Slug, "pro");
  EXPECT_EQ((*plans)[2].Slug, "business");
  EXPECT_EQ(st().DefaultPlan(ctx_)->Slug, "free");
  EXPECT_FALSE(want[0].AllowsTCP());
  EXPECT_TRUE(want[0].IsFree());
  EXPECT_TRUE(want[1].AllowsTCP());
  EXPECT_TRUE(want[1].AllowsCustomDomains());
  EXPECT_FALSE(want[2].IsFree());
  proto::PlanLimits l = want[1].Limits();
  // The numbers are matched by position. 53687091200 is 50 × 2^30 and 10485760 is 10 × 2^20.
  EXPECT_EQ(l, (proto::PlanLimits{10, 3, 5, 3, 53687091200LL, 10485760, 3000}));
}

TEST_F(PlansTest, LookupsAndNormalisation) {
  auto pro = st().GetPlanBySlug(ctx_, "  PRO ");
  ASSERT_TRUE(pro.ok()) << pro.error();
  EXPECT_EQ(pro->Name, "Pro");
  auto byID = st().GetPlan(ctx_, pro->ID);
  ASSERT_TRUE(byID.ok());
  // Lookup by id and lookup by slug must give the same record in full, times included.
  EXPECT_EQ(*byID, *pro);
  EXPECT_EQ(st().GetPlan(ctx_, 999).error(), ErrNotFound);
  EXPECT_EQ(st().GetPlanBySlug(ctx_, "nope").error(), ErrNotFound);

  Plan p;
  p.Slug = "  Team ";
  p.Name = " Team  ";
  p.Currency = " eur ";
  ASSERT_FALSE(st().CreatePlan(ctx_, p));
  // These read the caller's own object, which shows that CreatePlan writes the normalised values
  // back and does not just store them.
  EXPECT_EQ(p.Slug, "team");
  EXPECT_EQ(p.Name, "Team");
  EXPECT_EQ(p.Currency, "EUR");
  Plan q;
  q.Slug = "x";
  q.Name = "X";
  ASSERT_FALSE(st().CreatePlan(ctx_, q));
  EXPECT_EQ(q.Currency, "USD");

  struct Case {
    std::string slug, name, want;
  };
  // Spaces alone count as empty. The last case lacks both values and fixes the order of the
  // checks: the slug is reported first.
  for (const Case& c : std::vector<Case>{{" ", "n", "store: plan slug is required"},
                                         {"s", "  ", "store: plan name is required"},
                                         {"", "", "store: plan slug is required"}}) {
    Plan bad;
    bad.Slug = c.slug;
    bad.Name = c.name;
    EXPECT_EQ(st().CreatePlan(ctx_, bad).Message(), c.want);
  }
  // Differs from the stored "pro" in its raw form, so the clash appears only if the slug is
  // normalised before the insert.
  Plan dup = NewPlan(" PRO ");
  EXPECT_EQ(st().CreatePlan(ctx_, dup), ErrPlanSlugTaken);
}

TEST_F(PlansTest, PublicListingAndOrder) {
  Plan hidden = NewPlan("hidden");
  hidden.IsPublic = false;
  // Low enough to sort before the built-in plans, so the full list must begin with it while the
  // public list still begins with "free".
  hidden.SortOrder = 5;
  ASSERT_FALSE(st().CreatePlan(ctx_, hidden));
  auto all = st().ListPlans(ctx_);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].Slug, "hidden");
  auto pub = st().ListPublicPlans(ctx_);
  ASSERT_EQ(pub->size(), 3u);
  EXPECT_EQ((*pub)[0].Slug, "free");
}

TEST_F(PlansTest, CreatingADefaultMakesItTheOnlyOne) {
  Plan p = NewPlan("team", true);
  ASSERT_FALSE(st().CreatePlan(ctx_, p));
  EXPECT_EQ(st().DefaultPlan(ctx_)->ID, p.ID);
  int defaults = 0;
  auto plans = st().ListPlans(ctx_);
  ASSERT_TRUE(plans.ok());
  // DefaultPlan returns one row however many are flagged, so the flags are counted over the whole
  // list; each true adds 1.
  for (const Plan& x : *plans) defaults += x.IsDefault;
  EXPECT_EQ(defaults, 1);
}

TEST_F(PlansTest, UpdateKeepsDefaultAndTimes) {
  Plan free = *st().GetPlanBySlug(ctx_, "free");
  Time created = free.CreatedAt;
  // Moves time on, so that a creation time overwritten by the update would differ from the one
  // saved above.
  clock_.Advance(std::chrono::seconds(10));
  // Tries to drop the flag from the current default; the update must keep it and report it back in
  // the same object.
  free.IsDefault = false;
  free.Name = "Free forever";
  ASSERT_FALSE(st().UpdatePlan(ctx_, free));
  EXPECT_TRUE(free.IsDefault);
  EXPECT_EQ(free.CreatedAt, created);
  EXPECT_EQ(free.UpdatedAt, clock_.Now());
  // The object filled in by UpdatePlan must equal a new read, so callers can go on using it
  // without reading again.
  EXPECT_EQ(*st().GetPlan(ctx_, free.ID), free);

  // A plan that becomes the default takes the flag from the old one.
  Plan pro = *st().GetPlanBySlug(ctx_, "pro");
  pro.IsDefault = true;
  ASSERT_FALSE(st().UpdatePlan(ctx_, pro));
  EXPECT_EQ(st().DefaultPlan(ctx_)->Slug, "pro");
  EXPECT_FALSE(st().GetPlanBySlug(ctx_, "free")->IsDefault);

  // A slug another plan has, and a missing plan.
  pro.Slug = "business";
  // On an update the slug clash comes from another plan's row, unlike in CreatePlan, where the new
  // row itself is the duplicate.
  EXPECT_EQ(st().UpdatePlan(ctx_, pro), ErrPlanSlugTaken);
  Plan ghost = NewPlan("ghost");
  ghost.ID = 999;
  EXPECT_EQ(st().UpdatePlan(ctx_, ghost), ErrNotFound);
}

TEST_F(PlansTest, CompareAndSetUpdate) {
  Plan read = *st().GetPlanBySlug(ctx_, "pro");
  EXPECT_EQ(st().UpdatePlanIfUnchanged(ctx_, read, nullptr).Message(),
            "store: expected plan is required");
  Plan edit = read;
  edit.PriceCents = 900;
  // The clock stands still here, so updated_at keeps its second. The refusal below can therefore
  // come only from the changed price.
  ASSERT_FALSE(st().UpdatePlanIfUnchanged(ctx_, edit, &read));
  // The same expected record again: the first call changed a field.
  Plan again = read;
  again.PriceCents = 1000;
  EXPECT_EQ(st().UpdatePlanIfUnchanged(ctx_, again, &read), ErrStaleUpdate);
  // The refused call asked for 1000; finding 900 proves that it wrote nothing.
  EXPECT_EQ(st().GetPlan(ctx_, read.ID)->PriceCents, 900);

  // Only updated_at moved to a later second.
  Plan now = *st().GetPlan(ctx_, read.ID);
  clock_.Advance(std::chrono::seconds(1));
  Plan touch = now;
  // Writes the same values again. UpdatePlan still stamps the new time, so the next refusal rests
  // on updated_at alone.
  ASSERT_FALSE(st().UpdatePlan(ctx_, touch));
  Plan stale = now;
  EXPECT_EQ(st().UpdatePlanIfUnchanged(ctx_, stale, &now), ErrStaleUpdate);

  // An expected record of another plan.
  Plan biz = *st().GetPlanBySlug(ctx_, "business");
  // Read afresh, so the record to be written is up to date and only the expected one belongs to
  // another plan.
  Plan cur = *st().GetPlan(ctx_, read.ID);
  EXPECT_EQ(st().UpdatePlanIfUnchanged(ctx_, cur, &biz), ErrStaleUpdate);
}

TEST_F(PlansTest, DeleteRules) {
  Plan free = *st().GetPlanBySlug(ctx_, "free");
  // Nobody is on this plan yet, so the refusal comes from its default flag. The next one, for
  // "pro", comes from its user.
  EXPECT_EQ(st().DeletePlan(ctx_, free.ID), ErrPlanInUse);
  Plan pro = *st().GetPlanBySlug(ctx_, "pro");
  User u;
  u.Email = "u@example.com";
  u.PlanID = pro.ID;
  ASSERT_FALSE(st().CreateUser(ctx_, u));
  EXPECT_EQ(*st().CountUsersOnPlan(ctx_, pro.ID), 1);
  EXPECT_EQ(st().DeletePlan(ctx_, pro.ID), ErrPlanInUse);
  EXPECT_EQ(st().DeletePlan(ctx_, 999), ErrNotFound);
  Plan biz = *st().GetPlanBySlug(ctx_, "business");
  ASSERT_FALSE(st().DeletePlan(ctx_, biz.ID));
  EXPECT_EQ(st().GetPlan(ctx_, biz.ID).error(), ErrNotFound);
}

TEST_F(PlansTest, SetDefaultPlan) {
  Plan free = *st().GetPlanBySlug(ctx_, "free");
  Plan pro = *st().GetPlanBySlug(ctx_, "pro");
  EXPECT_EQ(st().SetDefaultPlan(ctx_, 999), ErrNotFound);
  // The failed call must not have cleared the old default on its way.
  EXPECT_EQ(st().DefaultPlan(ctx_)->ID, free.ID);
  // Without this step a needless write would carry the same time and go unnoticed.
  clock_.Advance(std::chrono::seconds(30));
  // The default again: nothing changes, not even updated_at.
  ASSERT_FALSE(st().SetDefaultPlan(ctx_, free.ID));
  EXPECT_EQ(st().GetPlan(ctx_, free.ID)->UpdatedAt, free.UpdatedAt);
  ASSERT_FALSE(st().SetDefaultPlan(ctx_, pro.ID));
  EXPECT_EQ(st().DefaultPlan(ctx_)->ID, pro.ID);
  // The plan that loses the flag is stamped as well as the one that gains it.
  EXPECT_EQ(st().GetPlan(ctx_, free.ID)->UpdatedAt, clock_.Now());
  EXPECT_EQ(st().GetPlan(ctx_, pro.ID)->UpdatedAt, clock_.Now());
}

TEST(PlanSeedTest, MissingDefaultRestoredAtOpen) {
  struct Case {
    bool pro_public;
    std::string want;
  };
  // With a public plan first by sort order the default goes to it; with no
  // public plan at all, to the first plan by sort order and id.
  for (const Case& c : std::vector<Case>{{true, "pro"}, {false, "pro"}}) {
    TempDir dir;
    std::string path = dir.file("q.db");
    {
      auto s = Open(path);
      ASSERT_TRUE(s.ok());
      // Raw SQL is used because UpdatePlan, SetDefaultPlan and DeletePlan each keep a default in
      // place.
      Error e = (*s)->DB().Exec(Context(), "UPDATE plans SET is_default = 0").error();
      EXPECT_FALSE(e);
      EXPECT_TRUE(
          (*s)->DB().Exec(Context(), "UPDATE plans SET sort_order = 1 WHERE slug = 'pro'").ok());
      if (!c.pro_public) {
        EXPECT_TRUE((*s)->DB().Exec(Context(), "UPDATE plans SET is_public = 0").ok());
      }
      EXPECT_FALSE((*s)->Close());
    }
    // The table is not empty now, so this Open takes the repair path of seed.
    auto s = Open(path);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->DefaultPlan(Context())->Slug, c.want);
    // Still three plans: the repair sets a flag and inserts nothing.
    EXPECT_EQ((*s)->ListPlans(Context())->size(), 3u);
    EXPECT_FALSE((*s)->Close());
  }
}

TEST(PlanSeedTest, PublicPlanPreferredOverEarlierPrivateOne) {
  TempDir dir;
  std::string path = dir.file("q.db");
  {
    auto s = Open(path);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE((*s)->DB().Exec(Context(), "UPDATE plans SET is_default = 0").ok());
    // "free" otherwise sorts ahead of "pro", so only the preference for public plans can move the
    // default to "pro".
    EXPECT_TRUE(
        (*s)->DB().Exec(Context(), "UPDATE plans SET is_public = 0 WHERE slug = 'free'").ok());
    EXPECT_FALSE((*s)->Close());
  }
  auto s = Open(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->DefaultPlan(Context())->Slug, "pro");
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace qv::store
