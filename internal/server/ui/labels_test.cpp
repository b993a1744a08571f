/*
 * Checks the duration texts at their unit borders, and the server labels with and without stored
 * rows.
 */
#include "internal/server/ui/labels.h"

#include <gtest/gtest.h>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

TEST(HumanDurationTest, Table) {
  struct C {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The rows pair each border with a value just below it: 59900ms is still "59s", and 86399s is
  // "23h 59m", one second before "1d". 90000s is 86400 + 3600, hence "1d 1h".
  const C cases[] = {
      {-5s, "0s"},
      {0s, "0s"},
      {42s, "42s"},
      {59900ms, "59s"},
      {60s, "1m"},
      {5min + 59s, "5m"},
      {3600s, "1h"},
      {3660s, "1h 1m"},
      {3h + 7min + 59s, "3h 7m"},
      {86399s, "23h 59m"},
      {86400s, "1d"},
      {90000s, "1d 1h"},
      {48h + 5h + 59min, "2d 5h"},
      {400 * 24h, "400d"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want) << c.d.count();
}

TEST(ServerLabelsTest, NamesRegionsAndFallbacks) {
  ServerLabels none;
  EXPECT_EQ(none.Label(""), "main");
  EXPECT_EQ(none.Label("srv_main"), "main");
  EXPECT_EQ(none.Label("srv_x"), "srv_x");

  ServerLabels l;
  l.Add("srv_main", "Control", "");
  l.Add("srv_fra", "Frankfurt", "eu-1");
  l.Add("srv_noname", "", "us-2");
  // The stored row wins over the built-in "main", for the empty ID too.
  EXPECT_EQ(l.Label(""), "Control");
  EXPECT_EQ(l.Label("srv_main"), "Control");
  EXPECT_EQ(l.Label("srv_fra"), "Frankfurt (eu-1)");
  EXPECT_EQ(l.Label("srv_noname"), "srv_noname (us-2)");
  EXPECT_EQ(l.Label("srv_gone"), "srv_gone");
  EXPECT_TRUE(l.Has("srv_fra"));
  EXPECT_FALSE(l.Has("srv_gone"));
}

}  // namespace
}  // namespace qv::ui
