// The flash and secret store on a fake clock.
#include <gtest/gtest.h>

#include "internal/server/admin/flash.h"

namespace qv::admin {
namespace {

using std::chrono::minutes;

std::vector<std::string> texts(const std::vector<ui::Flash>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.Message);
  return out;
}

TEST(FlashStoreTest, TwentyOneAddsKeepTheNewestTwentyInOrder) {
  FakeClock clock;
  flashStore fs(&clock);
  for (int i = 1; i <= 21; ++i) fs.add("s:a", "info", "m" + std::to_string(i));
  auto got = texts(fs.pop("s:a"));
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "m2");
  EXPECT_EQ(got.back(), "m21");
  EXPECT_TRUE(fs.pop("s:a").empty());
}

TEST(FlashStoreTest, LifetimeKeysAndEmptyValues) {
  FakeClock clock;
  flashStore fs(&clock);
  fs.add("s:a", "success", "old");
  clock.Advance(minutes(1));
  fs.add("s:a", "error", "young");
  clock.Advance(minutes(9));  // "old" is now exactly 10 minutes old
  auto got = fs.pop("s:a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "error");
  EXPECT_EQ(got[0].Message, "young");

  fs.add("s:one", "info", "mine");
  EXPECT_TRUE(fs.pop("s:two").empty());
  EXPECT_EQ(texts(fs.pop("s:one")), std::vector<std::string>{"mine"});

  fs.add("", "info", "nowhere");
  fs.add("s:a", "info", "");
  fs.putSecret("s:a", 1, "");
  fs.putSecret("", 1, "x");
  EXPECT_EQ(fs.boxes(), 0u);
  EXPECT_TRUE(fs.pop("").empty());
  EXPECT_EQ(fs.popSecret("", 1), "");
  // An empty kind is queued all the same.
  fs.add("s:k", "", "kindless");
  EXPECT_EQ(fs.pop("s:k").size(), 1u);
}

TEST(FlashStoreTest, SecretsAreTakenOnceAndKeepTheirBox) {
  FakeClock clock;
  flashStore fs(&clock);
  fs.putSecret("s:a", 7, "first");
  fs.putSecret("s:a", 7, "second");
  fs.add("s:a", "info", "note");
  EXPECT_EQ(texts(fs.pop("s:a")), std::vector<std::string>{"note"});
  EXPECT_EQ(fs.boxes(), 1u);  // the secret keeps the box
  EXPECT_EQ(fs.popSecret("s:b", 7), "");
  EXPECT_EQ(fs.popSecret("s:a", 8), "");
  EXPECT_EQ(fs.popSecret("s:a", 7), "second");
  EXPECT_EQ(fs.popSecret("s:a", 7), "");
  EXPECT_EQ(fs.boxes(), 0u);
  fs.putSecret("s:a", 1, "gone later");
  clock.Advance(minutes(10));
  EXPECT_EQ(fs.popSecret("s:a", 1), "");
  // At most 20 secrets: a 21st account pushes one out.
  for (int i = 1; i <= 21; ++i) fs.putSecret("s:c", i, "p" + std::to_string(i));
  int left = 0;
  for (int i = 1; i <= 21; ++i) left += fs.popSecret("s:c", i).empty() ? 0 : 1;
  EXPECT_EQ(left, 20);
}

TEST(FlashStoreTest, TenThousandBoxesStayTenThousand) {
  FakeClock clock;
  flashStore fs(&clock);
  for (int i = 0; i < 10000; ++i) fs.add("s:" + std::to_string(i), "info", "x");
  EXPECT_EQ(fs.boxes(), 10000u);
  fs.add("s:new", "info", "fresh");
  EXPECT_EQ(fs.boxes(), 10000u);
  EXPECT_EQ(texts(fs.pop("s:new")), std::vector<std::string>{"fresh"});
  // Expired boxes are swept before any live one is dropped.
  clock.Advance(minutes(11));
  fs.add("s:later", "info", "y");
  EXPECT_EQ(fs.boxes(), 1u);
}

TEST(FlashStoreTest, ClockSetBackForcesASweep) {
  FakeClock clock;
  flashStore fs(&clock);
  Time t0 = clock.Now();
  fs.add("s:a", "info", "x");  // sweeps and remembers t0
  clock.Set(t0 - minutes(20));
  fs.add("s:b", "info", "y");  // the clock went back: sweep, remembered t0 - 20m
  EXPECT_EQ(fs.boxes(), 2u);
  // Ten minutes after the forced sweep "s:b" has expired and a sweep is due;
  // measured from t0 it would not be.
  clock.Set(t0 - minutes(10) + std::chrono::seconds(1));
  fs.add("s:c", "info", "z");
  EXPECT_EQ(fs.boxes(), 2u);
  EXPECT_TRUE(fs.pop("s:b").empty());
  EXPECT_EQ(fs.pop("s:a").size(), 1u);
}

}  // namespace
}  // namespace qv::admin
