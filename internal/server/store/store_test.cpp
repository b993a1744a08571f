#include "internal/server/store/store.h"

#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;
using testing::TempDir;

TEST(OpenTest, MemoryStoresAreSeparateAndSeeded) {
  auto a = Open(":memory:");
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = Open(":memory:");
  ASSERT_TRUE(b.ok()) << b.error();
  Context ctx;
  auto plans = (*a)->ListPlans(ctx);
  ASSERT_TRUE(plans.ok()) << plans.error();
  ASSERT_EQ(plans->size(), 3u);
  Plan p;
  p.Slug = "extra";
  p.Name = "Extra";
  ASSERT_FALSE((*a)->CreatePlan(ctx, p));
  EXPECT_EQ((*a)->ListPlans(ctx)->size(), 4u);
  EXPECT_EQ((*b)->ListPlans(ctx)->size(), 3u);
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
}

}  // namespace
}  // namespace qv::store
