/*
 * Exercises leaseTable and normProto. Most cases bring tunnels into a table with admit or started,
 * then check the answers and the copies it hands back. started is not held to the plan's limits
 * while admit is, so cases often set up with started and probe what the table counts with admit.
 * The fixture's helpers fill in arguments a case does not care about; a case that needs its own
 * time, a null plan or a LocalSeq calls the table directly. One case admits from many threads at
 * once.
 */
#include "internal/server/cluster/core/leases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

// A fixed time instead of the clock, so that the cutoff passed to pendingSince can equal an
// admission time exactly.
const Time kLeaseT0 = Time(std::chrono::seconds(1700000000));

store::Plan planOf(int max_tunnels, int max_tcp) {
  store::Plan p;
  p.ID = 7;
  p.Name = "Test";
  p.MaxTunnels = max_tunnels;
  p.MaxTCPTunnels = max_tcp;
  return p;
}

class LeasesTest : public ::testing::Test {
 protected:
  // A null plan here means the fixture's plan_, so the table's own null-plan answer can't be
  // reached through this helper. TCP tunnels get a port and no hostname, others the reverse.
  admitAnswer admit(const std::string& srv, const std::string& id, const std::string& proto,
                    const std::string& replaces = "", int64_t user = 1,
                    const store::Plan* plan = nullptr) {
    return t_.admit(srv, plan ? plan : &plan_, kLeaseT0, id, "ses_" + id, user, proto,
                    proto == "tcp" ? "" : id + ".example.net", proto == "tcp" ? 20001 : 0,
                    replaces);
  }
  // Files the tunnel as confirmed with LocalSeq 0, so overLimitBoth would never choose one started
  // this way.
  bool start(const std::string& srv, const std::string& id, const std::string& proto,
             int64_t user = 1) {
    return t_.started(srv, kLeaseT0, id, "ses_" + id, user, proto, "", 0, false, 0);
  }
  leaseTable t_;
  // Two tunnels in total, of which at most one TCP; the counts expected below follow from these
  // numbers.
  store::Plan plan_ = planOf(2, 1);
};

TEST_F(LeasesTest, LimitsCountEveryServerAndState) {
  EXPECT_TRUE(admit("srv_a", "t1", "http").ok);
  EXPECT_TRUE(start("srv_b", "t2", "tcp"));
  // One admitted tunnel on srv_a and one started on srv_b already make 2 of 2, although srv_c
  // itself holds nothing.
  EXPECT_EQ(admit("srv_c", "t3", "http"), (admitAnswer{false, "tunnel_limit", 2, 2}));
  EXPECT_TRUE(t_.ended("srv_a", "t1"));
  // With t1 gone the total is 1 of 2, so only the TCP count, 1 of 1 through t2, can refuse this
  // one.
  EXPECT_EQ(admit("srv_c", "t4", "tcp"), (admitAnswer{false, "tcp_limit", 1, 1}));
  EXPECT_TRUE(admit("srv_c", "t5", "http").ok);
}

TEST_F(LeasesTest, NoTCPOnAPlanWithoutTCP) {
  store::Plan none = planOf(5, 0);
  // The blanks and capitals check that the protocol is normalised before the TCP rule is applied;
  // unnormalised, it would not be seen as TCP.
  EXPECT_EQ(admit("srv_a", "t1", " TCP ", "", 1, &none), (admitAnswer{false, "tcp_not_allowed", 0, 0}));
}

TEST_F(LeasesTest, AZeroTunnelPlanRefusesEverything) {
  store::Plan zero = planOf(0, 0);
  EXPECT_EQ(admit("srv_a", "t1", "http", "", 1, &zero), (admitAnswer{false, "tunnel_limit", 0, 0}));
}

TEST_F(LeasesTest, ConflictsAndReadmission) {
  ASSERT_TRUE(admit("srv_a", "t1", "http").ok);
  // A tunnel ID belongs to one server, user and protocol; these three calls each change just one
  // of them while t1 is held.
  EXPECT_EQ(admit("srv_b", "t1", "http").code, "server_unavailable");
  EXPECT_EQ(admit("srv_a", "t1", "http", "", 2).code, "server_unavailable");
  EXPECT_EQ(admit("srv_a", "t1", "tcp").code, "server_unavailable");
  EXPECT_EQ(t_.admit("srv_a", nullptr, kLeaseT0, "t9", "s", 1, "http", "", 0, "").code,
            "server_unavailable");
  // Re-admission: no limit check, new host and port.
  ASSERT_TRUE(admit("srv_a", "t2", "http").ok);
  auto again = t_.admit("srv_a", &plan_, kLeaseT0, "t1", "s", 1, "http", "new.example.net", 0, "");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(t_.get("t1").first.Hostname, "new.example.net");
}

TEST_F(LeasesTest, AReplacementIsFreeAndCountsOnce) {
  ASSERT_TRUE(start("srv_a", "A", "http"));
  ASSERT_TRUE(start("srv_a", "X", "http"));
  // At the limit of 2: B replaces A.
  EXPECT_TRUE(admit("srv_a", "B", "http", "A").ok);
  EXPECT_EQ(t_.get("B").first.Replaces, "A");
  // A and B count once: still 2 in use, a third is refused at 2.
  EXPECT_EQ(admit("srv_a", "C", "http"), (admitAnswer{false, "tunnel_limit", 2, 2}));
  EXPECT_TRUE(t_.ended("srv_a", "A"));
  // The end of A must clear this name, after which B counts in its own right: B and X still make
  // 2.
  EXPECT_EQ(t_.get("B").first.Replaces, "");
  EXPECT_EQ(admit("srv_a", "C", "http"), (admitAnswer{false, "tunnel_limit", 2, 2}));
}

TEST_F(LeasesTest, ReplacesThatDoNotStandAreIgnored) {
  ASSERT_TRUE(start("srv_a", "mine", "http"));
  ASSERT_TRUE(start("srv_a", "theirs", "http", 2));
  ASSERT_TRUE(start("srv_b", "elsewhere", "http"));
  // Left admitted on purpose: a replacement stands only for a tunnel that has started.
  ASSERT_TRUE(t_.admit("srv_a", &plan_, kLeaseT0, "pending", "s", 3, "http", "", 0, "").ok);
  ASSERT_TRUE(start("srv_a", "tcp1", "tcp", 4));
  struct {
    const char* replaces;
    int64_t user;
    const char* proto;
  } cases[] = {
      {"theirs", 1, "http"},     // another user's
      {"elsewhere", 1, "http"},  // another server's
      {"pending", 3, "http"},    // still admitted
      {"tcp1", 4, "http"},       // the other protocol
      {"self", 1, "http"},       // the tunnel itself
  };
  // Each user in the table already holds at least one tunnel, so with a limit of 1 a new one
  // passes only if its replacement stands. The tunnel_limit answer therefore shows that the name
  // was ignored.
  store::Plan one = planOf(1, 1);
  for (const auto& c : cases) {
    if (std::string(c.replaces) == "self") {
      // The row's text is only a marker; the call uses one ID both as the new tunnel and as the
      // one replaced.
      auto a = t_.admit("srv_a", &one, kLeaseT0, "self2", "s", c.user, c.proto, "", 0, "self2");
      EXPECT_EQ(a.code, "tunnel_limit") << c.replaces;
      continue;
    }
    auto a = t_.admit("srv_a", &one, kLeaseT0, std::string("new_") + c.replaces, "s", c.user, c.proto,
                      "", 0, c.replaces);
    EXPECT_EQ(a.code, "tunnel_limit") << c.replaces;
  }
}

TEST_F(LeasesTest, StartedRecordsWhatAnEdgeStartedWhateverTheLimit) {
  store::Plan one = planOf(1, 1);
  ASSERT_TRUE(t_.admit("srv_a", &one, kLeaseT0, "t1", "s", 1, "http", "", 0, "").ok);
  // Takes the user to 2 and then 3 tunnels under a plan of 1: a start reports what already runs,
  // so it is recorded rather than refused.
  EXPECT_TRUE(start("srv_a", "t2", "http"));
  EXPECT_TRUE(start("srv_a", "t3", "http"));
  // A start from another server or for another user must not take over the lease, and t1 stays
  // admitted as proof that neither call changed it.
  EXPECT_FALSE(start("srv_b", "t1", "http"));
  EXPECT_FALSE(start("srv_a", "t1", "http", 9));
  EXPECT_EQ(t_.get("t1").first.State, leaseAdmitted);
  EXPECT_FALSE(t_.ended("srv_b", "t1"));
  EXPECT_TRUE(t_.get("t1").second);
}

TEST_F(LeasesTest, ReplaceServerMakesTheServerEqualToTheList) {
  ASSERT_TRUE(start("srv_a", "keep", "http"));
  ASSERT_TRUE(admit("srv_a", "gone", "http").ok);
  ASSERT_TRUE(start("srv_b", "other", "http"));
  // The list covers three situations: "keep" comes back with another user, protocol and session,
  // "other" is held by srv_b and must stay there, and "fresh" is new. "gone" is not listed, so its
  // lease is dropped.
  t_.replaceServer("srv_a",
                   {leaseInfo{"keep", "ses_new", 5, "tcp", "", 20005, true, 42},
                    leaseInfo{"other", "x", 1, "http", "", 0, false, 0},
                    leaseInfo{"fresh", "ses_f", 1, "http", "f.example.net", 0, false, 7}},
                   kLeaseT0);
  auto [k, found] = t_.get("keep");
  ASSERT_TRUE(found);
  EXPECT_EQ(k.UserID, 5);
  EXPECT_EQ(k.Proto, "tcp");
  EXPECT_EQ(k.LocalSeq, 42u);
  EXPECT_FALSE(t_.get("gone").second);
  EXPECT_EQ(t_.get("other").first.ServerID, "srv_b");
  EXPECT_EQ(t_.get("fresh").first.State, leaseStarted);
  // The user index moved with the user: user 5 holds "keep" now.
  store::Plan one = planOf(1, 1);
  // Had the lease stayed filed under user 1, user 5 would count 0 tunnels and this admission would
  // pass.
  EXPECT_EQ(t_.admit("srv_a", &one, kLeaseT0, "n", "s", 5, "http", "", 0, "").code, "tunnel_limit");
  t_.replaceServer("srv_a", {}, kLeaseT0);
  EXPECT_TRUE(t_.serverLeases("srv_a").empty());
  EXPECT_EQ(t_.serverLeases("srv_b").size(), 1u);
}

TEST_F(LeasesTest, CountsReleaseAndOrder) {
  ASSERT_TRUE(admit("srv_a", "p1", "http", "", 1).ok);
  ASSERT_TRUE(start("srv_a", "h1", "http", 2));
  ASSERT_TRUE(start("srv_a", "h2", "http", 3));
  ASSERT_TRUE(start("srv_a", "c1", "tcp", 4));
  // The pending tunnel is counted by its state alone: p1 is HTTP, yet the HTTP count is 2, not 3.
  EXPECT_EQ(t_.serverCounts("srv_a"), (serverCountsResult{1, 2, 1}));
  auto list = t_.serverLeases("srv_a");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].TunnelID, "p1");
  EXPECT_EQ(list[3].TunnelID, "c1");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].Order, list[i].Order);
  // The result is the number of leases removed, so a repeated release gives 0.
  EXPECT_EQ(t_.releaseServer("srv_a"), 4);
  EXPECT_EQ(t_.releaseServer("srv_a"), 0);
  EXPECT_EQ(t_.serverCounts("srv_a"), (serverCountsResult{}));
}

// 32 admissions of one user's tunnels at once against MaxTunnels 5, one of
// them replacing a started tunnel: never more than 5 count.
TEST(LeaseConcurrency, AdmissionsAtOnceNeverPassTheLimit) {
  for (int round = 0; round < 20; ++round) {
    leaseTable t;
    store::Plan plan = planOf(5, 5);
    // Four of the five places are taken before the threads start, which leaves room for exactly
    // one fresh admission in any interleaving.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(t.started("srv_a", kLeaseT0, "s" + std::to_string(i), "ses", 1, "http", "", 0, false, 0));
    }
    std::atomic<int> fresh_ok{0};
    std::atomic<bool> replaced{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        std::string server = i % 2 ? "srv_a" : "srv_b";
        if (i == 0) {
          // Must name srv_a, where s0 runs; a replacement from another server would not stand and
          // would compete for the last place.
          replaced = t.admit("srv_a", &plan, kLeaseT0, "r", "ses", 1, "http", "", 0, "s0").ok;
          return;
        }
        if (t.admit(server, &plan, kLeaseT0, "n" + std::to_string(i), "ses", 1, "http", "", 0, "").ok) {
          ++fresh_ok;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(fresh_ok.load(), 1);
    // The replacement and the tunnel it replaces count once: 5 in use.
    EXPECT_EQ(t.admit("srv_a", &plan, kLeaseT0, "late", "ses", 1, "http", "", 0, ""),
              (admitAnswer{false, "tunnel_limit", 5, 5}));
  }
}

TEST_F(LeasesTest, PendingAdmissionsSurviveAReplacementOfTheServer) {
  store::Plan roomy = planOf(10, 10);
  ASSERT_TRUE(t_.admit("srv_a", &roomy, kLeaseT0 - 5s, "old", "ses", 1, "http", "o", 0, "").ok);
  ASSERT_TRUE(start("srv_a", "base", "http"));
  ASSERT_TRUE(t_.admit("srv_a", &roomy, kLeaseT0, "new", "ses", 1, "http", "n", 0, "base").ok);
  ASSERT_TRUE(t_.admit("srv_b", &roomy, kLeaseT0, "other", "ses", 1, "http", "x", 0, "").ok);
  // Taken before replaceServer, which would remove these leases. "new" was admitted exactly at the
  // cutoff and is included; "old" is 5 seconds too early, "base" has started and "other" is on
  // srv_b.
  auto pending = t_.pendingSince("srv_a", kLeaseT0);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].TunnelID, "new");
  EXPECT_EQ(pending[0].Replaces, "base");
  // The snapshot lists nothing: "base" goes, so the restored lease's
  // Replaces names nothing and is cleared; "old" (admitted earlier) is gone.
  t_.replaceServer("srv_a", {}, kLeaseT0);
  t_.restorePending(pending);
  auto left = t_.serverLeases("srv_a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].TunnelID, "new");
  EXPECT_EQ(left[0].State, leaseAdmitted);
  EXPECT_EQ(left[0].Replaces, "");
  // A tunnel ID that has a lease again is left as it is.
  ASSERT_TRUE(t_.ended("srv_a", "new"));
  ASSERT_TRUE(start("srv_b", "new", "http"));
  t_.restorePending(pending);
  EXPECT_EQ(t_.get("new").first.ServerID, "srv_b");
  t_.restorePending({});
}

TEST_F(LeasesTest, OverLimitTakesUnconfirmedTCPFirstThenTheNewestHere) {
  // Returns nothing because a failing ASSERT_TRUE leaves its function with a plain return; a
  // failure ends this helper, not the whole test.
  auto run = [](int local_seq, const std::string& id, const std::string& proto, bool unconfirmed,
                const std::string& server, leaseTable& t) {
    ASSERT_TRUE(t.started(server, kLeaseT0, id, "ses", 1, proto, "", 0, unconfirmed,
                          static_cast<uint64_t>(local_seq)));
  };
  {
    // Within both limits: nothing.
    leaseTable t;
    run(1, "a", "http", true, "srv_n", t);
    EXPECT_TRUE(t.overLimitBoth("srv_n", 1, 2, 1).empty());
  }
  {
    // Total 5 of 3, TCP 2 of 1: the newer unconfirmed TCP one, then the
    // newest others here; confirmed and other servers' tunnels stay.
    leaseTable t;
    run(3, "tcp3", "tcp", true, "srv_n", t);
    run(8, "tcp8", "tcp", true, "srv_n", t);
    run(9, "web9", "http", true, "srv_n", t);
    run(12, "conf", "http", false, "srv_n", t);
    run(20, "far", "http", true, "srv_o", t);
    // tcp8 goes first although web9 is newer, since the TCP count is over; that leaves TCP at 1
    // and the total at 4. web9 then beats tcp3 by LocalSeq and brings the total to 3, where the
    // choice stops. conf and far are newer still but may not be chosen.
    EXPECT_THAT(t.overLimitBoth("srv_n", 1, 3, 1), ::testing::ElementsAre("tcp8", "web9"));
    // LocalSeq compares as an unsigned number; ties by tunnel ID, descending.
    leaseTable u;
    // The largest unsigned value; compared as signed it would be -1 and sort last instead of
    // first.
    ASSERT_TRUE(u.started("srv_n", kLeaseT0, "x1", "ses", 1, "http", "", 0, true, ~uint64_t{0}));
    run(5, "y1", "http", true, "srv_n", u);
    run(5, "y2", "http", true, "srv_n", u);
    EXPECT_THAT(u.overLimitBoth("srv_n", 1, 0, 0), ::testing::ElementsAre("x1", "y2", "y1"));
  }
  {
    // A replacement and what it replaces count once.
    leaseTable t;
    run(1, "base", "http", false, "srv_n", t);
    store::Plan p = planOf(1, 0);
    ASSERT_TRUE(t.admit("srv_n", &p, kLeaseT0, "repl", "ses", 1, "http", "", 0, "base").ok);
    EXPECT_TRUE(t.overLimitBoth("srv_n", 1, 1, 0).empty());
  }
}

TEST(NormProto, Table) {
  EXPECT_EQ(normProto("tcp"), "tcp");
  EXPECT_EQ(normProto(" TcP\t"), "tcp");
  EXPECT_EQ(normProto("http"), "http");
  EXPECT_EQ(normProto(""), "http");
  // An unknown protocol is not an error; it falls back to "http", as the empty text does.
  EXPECT_EQ(normProto("udp"), "http");
}

}  // namespace
}  // namespace qv::cluster
