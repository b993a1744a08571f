#include "internal/platform/tasks/idle_sweep.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Item {
  std::uint32_t mark = 0;
  int swept = 0;
};

// Sweeps call back only for the objects idle long enough, still alive, with
// the mark of the spell noted; a second look comes no sooner than half the
// idle span after the last.
TEST(IdleSweepTest, SweepsTheObjectsIdleLongEnoughThatAreStillInTheirSpell) {
  IdleSweep<Item> sweep(10ms);
  auto t0 = IdleSweep<Item>::Clock::time_point{} + 1h;
  auto quiet = std::make_shared<Item>();
  auto busy = std::make_shared<Item>();
  auto gone = std::make_shared<Item>();
  auto late = std::make_shared<Item>();
  std::vector<std::uint32_t> marks;
  auto expired = [&](Item& it, std::uint32_t mark) {
    marks.push_back(mark);
    if (it.mark == mark) ++it.swept;
  };
  quiet->mark = 1;
  sweep.Note(quiet, quiet->mark, t0, expired);
  busy->mark = 7;
  sweep.Note(busy, busy->mark, t0 + 1ms, expired);
  sweep.Note(gone, 3, t0 + 2ms, expired);
  busy->mark = 8;  // busy again since: its entry is stale
  gone.reset();
  sweep.Note(late, 5, t0 + 9ms, expired);
  EXPECT_TRUE(marks.empty());  // nothing idle for 10 ms yet

  sweep.Maybe(t0 + 14ms, expired);
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1, 7}));  // the dead one is skipped
  EXPECT_EQ(quiet->swept, 1);
  EXPECT_EQ(busy->swept, 0);
  EXPECT_EQ(sweep.Size(), 1u);

  sweep.Maybe(t0 + 15ms, expired);  // within half a span of the last sweep
  EXPECT_EQ(sweep.Size(), 1u);
  sweep.Maybe(t0 + 19ms, expired);
  EXPECT_EQ(sweep.Size(), 0u);
  EXPECT_EQ(marks.size(), 3u);
}

}  // namespace
}  // namespace qv
