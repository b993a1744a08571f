/*
 * Takes a record bounded at three pairs through filling, expiry and pruning, with all times
 * relative to t0.
 */
#include "internal/server/cluster/core/holders.h"

#include <gtest/gtest.h>

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

TEST(UserHoldersTest, PairsLastTheHoldFromTheLatestContactWithinTheBound) {
  const Time t0 = Time::FromUnix(1'800'000'000);
  userHolders h(3);
  h.note(1, "srv_a", t0);
  h.note(1, "srv_b", t0 + 1h);
  h.note(2, "srv_a", t0);
  h.note(0, "srv_a", t0);       // no user
  h.note(3, "", t0);            // no server
  h.note(4, "srv_c", t0);       // beyond the bound: not recorded
  h.note(1, "srv_a", t0 + 2h);  // a known pair is renewed at the bound
  EXPECT_EQ(h.size(), 3u);
  // Pairs end 25 hours after their latest contact: user 2 on srv_a at t0 + 25h, user 1 on srv_b at
  // t0 + 26h, and user 1 on srv_a, renewed at 2h, at t0 + 27h. The rows after the first ask
  // exactly at these ends, where the pair no longer counts.
  struct Case {
    Time at;
    std::vector<std::string> of1;
    std::vector<int64_t> onA;
  } cases[] = {
      {t0, {"srv_a", "srv_b"}, {1, 2}},
      {t0 + userHolders::kHold, {"srv_a", "srv_b"}, {1}},
      {t0 + 1h + userHolders::kHold, {"srv_a"}, {1}},
      {t0 + 2h + userHolders::kHold, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.at - t0).count());
    EXPECT_EQ(h.serversOf(1, c.at), c.of1);
    EXPECT_EQ(h.usersOn("srv_a", c.at), c.onA);
    EXPECT_EQ(h.holds(1, "srv_a", c.at), !c.onA.empty());
    EXPECT_TRUE(h.serversOf(4, c.at).empty());
  }
  // Pruning frees room for new pairs.
  h.prune(t0 + userHolders::kHold);
  EXPECT_EQ(h.size(), 2u);
  h.note(4, "srv_c", t0 + userHolders::kHold);
  EXPECT_TRUE(h.holds(4, "srv_c", t0 + userHolders::kHold));
  // The new pair lasts until t0 + 50h, so pruning at t0 + 53h empties the record.
  h.prune(t0 + 3h + 2 * userHolders::kHold);
  EXPECT_EQ(h.size(), 0u);
}

}  // namespace
}  // namespace qv::cluster
