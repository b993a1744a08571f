// TCP port and subdomain reservations on a real database file, parallel
// requests included.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

// Fixture for the reservation tests. It narrows the TCP range to ten ports, 20000 to 20009 with
// both ends included, so that a test can fill the range and the expected messages can quote its
// bounds.
class ReservationsTest : public testing::InfraTest {
 protected:
  void configure(config::Config& c) override { c.TCP.PortRange = "20000-20009"; }
};

// Walks through the refusals of ReserveTCPPort one after another. Later steps build on the
// reservations of earlier ones, so the order of the blocks matters.
TEST_F(ReservationsTest, PortChecks) {
  // Port 99999 is also outside the range, yet the plan message is expected: the check of the plan
  // has to come before the check of the port.
  auto none = makeUser("none@example.com", 3, 0);
  EXPECT_EQ(
      PublicMessage(svc_->ReserveTCPPort(ctx_, &none, 99999).error()),
      "Reserved TCP addresses are not included in the Plan1 plan. Upgrade your plan to reserve "
      "a TCP address.");
  auto u = makeUser("u@example.com", 3, 1);
  // 19999 and 20010 are the direct neighbours of the range; -1 shows that only 0, not every low
  // number, asks for a free port.
  for (int bad : {-1, 19999, 20010}) {
    EXPECT_EQ(PublicMessage(svc_->ReserveTCPPort(ctx_, &u, bad).error()),
              "The port must be between 20000 and 20009 (or 0 to pick a free port).")
        << bad;
  }
  auto first = svc_->ReserveTCPPort(ctx_, &u, 20001);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_FALSE(cluster_->changes.empty());
  EXPECT_EQ(cluster_->changes.back().Ports, std::vector<int>{20001});
  // The plan allows one address and 20001 uses it, so a free port in range is still refused.
  EXPECT_EQ(
      PublicMessage(svc_->ReserveTCPPort(ctx_, &u, 20002).error()),
      "Your Plan2 plan includes 1 reserved TCP address and you are using all of them. Release "
      "one or upgrade your plan.");
  // This user has room for three addresses, which leaves the port itself as the only ground for
  // the refusals below.
  auto v = makeUser("v@example.com", 3, 3);
  EXPECT_EQ(PublicMessage(svc_->ReserveTCPPort(ctx_, &v, 20001).error()),
            "Port 20001 is already reserved. Choose another port, or use 0 to get a free one.");
  // The tunnel runs on 20005 without a reservation. A port that is merely in use by someone else
  // must be refused too, with a message of its own.
  types::TunnelInfo live;
  live.ID = "tn_live";
  live.UserID = u.ID;
  live.Proto = "tcp";
  live.Port = 20005;
  directory_->add(live);
  EXPECT_EQ(PublicMessage(svc_->ReserveTCPPort(ctx_, &v, 20005).error()),
            "Port 20005 is currently in use. Choose another port, or use 0 to get a free one.");
  auto own = svc_->ReserveTCPPort(ctx_, &v, 20003);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(PublicMessage(svc_->ReserveTCPPort(ctx_, &v, 20003).error()),
            "You have already reserved port 20003.");
  // Releasing another user's reservation looks like a missing one.
  EXPECT_EQ(PublicMessage(svc_->ReleaseTCPPort(ctx_, &v, first->ID)), "TCP address not found.");
  // The release returns an error value, so false means success. The owner succeeds with the same
  // ID that was "not found" for the other user.
  ASSERT_FALSE(svc_->ReleaseTCPPort(ctx_, &u, first->ID));
  EXPECT_FALSE(store_->GetReservedPort(ctx_, 20001).ok());
}

// The limit of 20 is above the ten ports of the range, so what runs out here is the range and not
// the plan.
TEST_F(ReservationsTest, RandomPortFindsTheLastFreeOneAndAFullRangeIs409) {
  auto u = makeUser("u@example.com", 3, 20);
  for (int p = 20000; p <= 20009; p++) {
    if (p == 20007) continue;
    auto r = svc_->ReserveTCPPort(ctx_, &u, p);
    ASSERT_TRUE(r.ok()) << p << ": " << r.error();
  }
  // Nine ports are taken and 20007 is left, so port 0 has exactly one possible answer. A pick that
  // gave up after a few random misses would fail here.
  auto last = svc_->ReserveTCPPort(ctx_, &u, 0);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->Port, 20007);
  auto full = svc_->ReserveTCPPort(ctx_, &u, 0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(HTTPStatus(full.error()), 409);
  EXPECT_EQ(PublicMessage(full.error()),
            "No free TCP port is available right now. Please try again later.");
}

TEST_F(ReservationsTest, AdminReleaseClosesAndCounts) {
  auto admin = makeUser("admin@example.com");
  // The flag is set in the row and then in the local copy, because the copy was made before the
  // row changed.
  ASSERT_FALSE(store_->SetUserAdmin(ctx_, admin.ID, true));
  admin.IsAdmin = true;
  auto u = makeUser("u@example.com");
  auto r = svc_->ReserveTCPPort(ctx_, &u, 20001);
  ASSERT_TRUE(r.ok());
  // Two live tunnels on the reserved port; the release must close both and report the number in
  // Closed.
  for (const char* id : {"tn_a", "tn_b"}) {
    types::TunnelInfo t;
    t.ID = id;
    t.UserID = u.ID;
    t.Proto = "tcp";
    t.Port = 20001;
    directory_->add(t);
  }
  // The owner is no admin and gets "forbidden" even for the own address. The reservation survives
  // this call, otherwise the release by the admin below would not find it.
  EXPECT_EQ(CodeOf(svc_->AdminReleaseTCPPort(ctx_, &u, u.ID, r->ID).error()), "forbidden");
  auto rel = svc_->AdminReleaseTCPPort(ctx_, &admin, u.ID, r->ID);
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ(rel->Port, 20001);
  EXPECT_EQ(rel->Closed, 2);
  auto audit = store_->ListAudit(ctx_, 10, 0);
  ASSERT_TRUE(audit.ok());
  ASSERT_FALSE(audit->Items.empty());
  EXPECT_EQ(audit->Items[0].Detail, "TCP port 20001 released; 2 tunnels closed");
  // A second release of the same ID gets an explanation instead of counting as a success.
  EXPECT_EQ(PublicMessage(svc_->AdminReleaseTCPPort(ctx_, &admin, u.ID, r->ID).error()),
            "TCP address not found. It may already have been released.");
}

// Ten threads ask for ten different ports, so they cannot collide on a port and only the limit of
// 3 can stop them: 3 succeed and 7 get limit_reached. A count and an insert that were not atomic
// together would let a fourth one through.
TEST_F(ReservationsTest, ParallelReservationsOfOneUserNeverPassTheLimit) {
  auto u = makeUser("u@example.com", 3, 3);
  std::atomic<int> ok{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; i++) {
    // The index is captured by value because the loop moves on while the thread starts; the rest
    // is shared by reference and outlives the threads through the joins.
    threads.emplace_back([&, i] {
      auto r = svc_->ReserveTCPPort(ctx_, &u, 20000 + i);
      if (r.ok())
        ok++;
      else if (CodeOf(r.error()) == "limit_reached")
        limited++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(limited.load(), 7);
  EXPECT_EQ(*store_->CountReservedPorts(ctx_, u.ID), 3);

  // The same race for subdomains, again with distinct labels so that only the limit of 3 can
  // refuse.
  std::vector<std::thread> subs;
  std::atomic<int> sub_ok{0};
  for (int i = 0; i < 10; i++) {
    subs.emplace_back([&, i] {
      if (svc_->ReserveSubdomain(ctx_, &u, "app" + std::to_string(i)).ok()) sub_ok++;
    });
  }
  for (auto& t : subs) t.join();
  EXPECT_EQ(sub_ok.load(), 3);
  EXPECT_EQ(*store_->CountReservedDomains(ctx_, u.ID, "subdomain"), 3);
}

// Both users have room for the reservation and want the same port and the same label, so each race
// must end with one winner. Fresh users, ports and labels keep the five rounds independent.
TEST_F(ReservationsTest, TwoUsersRacingGiveOneSuccessAndOneTaken) {
  for (int round = 0; round < 5; round++) {
    auto a = makeUser("a" + std::to_string(round) + "@example.com");
    auto b = makeUser("b" + std::to_string(round) + "@example.com");
    int port = 20000 + round;
    std::string label = "race" + std::to_string(round);
    // Each thread writes only its own two errors and the main thread reads them after the joins,
    // so no lock is needed. An empty error stands for success.
    qv::Error pa, pb, ha, hb;
    std::thread ta([&] {
      pa = svc_->ReserveTCPPort(ctx_, &a, port).error();
      ha = svc_->ReserveSubdomain(ctx_, &a, label).error();
    });
    std::thread tb([&] {
      pb = svc_->ReserveTCPPort(ctx_, &b, port).error();
      hb = svc_->ReserveSubdomain(ctx_, &b, label).error();
    });
    ta.join();
    tb.join();
    // The two negations differ exactly when one call failed and the other did not; two successes
    // or two failures both break the expectation.
    EXPECT_NE(!pa, !pb) << "one port success";
    EXPECT_EQ(CodeOf(pa ? pa : pb), "taken");
    EXPECT_NE(!ha, !hb) << "one host success";
    // The port and the label may be won by different users, so the loser of the label is looked up
    // separately.
    qv::Error lost = ha ? ha : hb;
    EXPECT_EQ(CodeOf(lost), "taken");
    EXPECT_EQ(PublicMessage(lost), label +
                                       ".example.net is already reserved by another account. "
                                       "Please choose a different subdomain.");
  }
}

TEST_F(ReservationsTest, SubdomainChoices) {
  auto u = makeUser("u@example.com", 5);
  auto second = makeDomain("second.example.com", "srv_main");
  auto off = makeDomain("off.example.com", "srv_main");
  store::TunnelDomain disabled = off;
  disabled.Enabled = false;
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, disabled));
  auto base = makeDomain("example.net", "srv_main", true);
  // A bare label is lowercased and placed under example.net, the domain created with the extra
  // true argument.
  auto label = svc_->ReserveSubdomain(ctx_, &u, "MyApp");
  ASSERT_TRUE(label.ok()) << label.error();
  EXPECT_EQ(label->Hostname, "myapp.example.net");
  // The full host name with a trailing dot must be recognised as the reservation just made from
  // the bare label.
  EXPECT_EQ(PublicMessage(svc_->ReserveSubdomain(ctx_, &u, "myapp.example.net.").error()),
            "You have already added myapp.example.net to your account.");
  auto full = svc_->ReserveSubdomain(ctx_, &u, "site.Second.example.com");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->TunnelDomainID, second.ID);
  EXPECT_EQ(PublicMessage(svc_->ReserveSubdomain(ctx_, &u, "site.off.example.com").error()),
            "The tunnel domain off.example.com is disabled.");
  EXPECT_EQ(PublicMessage(svc_->ReserveSubdomainOn(ctx_, &u, "x", "nope.example.com").error()),
            "Unknown tunnel domain \"nope.example.com\".");
  EXPECT_EQ(CodeOf(svc_->ReserveSubdomain(ctx_, &u, "tcp").error()), "validation");
  // The owner ID is shifted by 1000 so that the running tunnel belongs to somebody else.
  types::TunnelInfo live;
  live.ID = "tn_1";
  live.UserID = u.ID + 1000;
  live.Hostname = "busy.example.net";
  directory_->add(live);
  EXPECT_EQ(PublicMessage(svc_->ReserveSubdomain(ctx_, &u, "busy").error()),
            "busy.example.net is currently in use by another tunnel. Please choose a different "
            "subdomain.");
  auto none = makeUser("n@example.com", 0);
  EXPECT_EQ(CodeOf(svc_->ReserveSubdomain(ctx_, &none, "free").error()), "not_allowed");
  auto one = makeUser("o@example.com", 1);
  ASSERT_TRUE(svc_->ReserveSubdomain(ctx_, &one, "mine").ok());
  EXPECT_NE(PublicMessage(svc_->ReserveSubdomain(ctx_, &one, "more").error())
                .find("includes 1 reserved subdomain and"),
            std::string::npos);
  // Deleting: another user's ID looks missing; one's own closes its tunnels.
  EXPECT_EQ(PublicMessage(svc_->DeleteReservedDomain(ctx_, &one, label->ID)), "Domain not found.");
  // The host name differs from the reservation in case and by a trailing dot. The delete must
  // still match it and close the tunnel.
  types::TunnelInfo mine;
  mine.ID = "tn_mine";
  mine.UserID = u.ID;
  mine.Hostname = "MyApp.example.net.";
  directory_->add(mine);
  ASSERT_FALSE(svc_->DeleteReservedDomain(ctx_, &u, label->ID));
  ASSERT_EQ(directory_->closed.size(), 1u);
  EXPECT_EQ(directory_->closed[0].second, "the domain reservation was deleted");
}

TEST_F(ReservationsTest, UsageSummaries) {
  auto u = makeUser("u@example.com", 3, 3, 3, 1000);
  // Fixes the time at 14 June 2024, 10:00, which decides the current month and the number of days
  // in its summary.
  clock_.Set(Time(std::chrono::sys_days{std::chrono::year{2024} / 6 / 14}) + 10h);
  ASSERT_FALSE(store_->AddUsage(ctx_, u.ID, "2024-06-02", 300, 200, 7));
  ASSERT_FALSE(store_->AddUsage(ctx_, u.ID, "2024-06-14", 400, 500, 3));
  ASSERT_FALSE(store_->AddUsage(ctx_, u.ID, "2024-04-30", 1, 1, 1));
  auto now = svc_->UsageSummary(ctx_, &u);
  ASSERT_TRUE(now.ok()) << now.error();
  // The running month goes from the 1st to today, 14 entries, including the days without usage.
  EXPECT_EQ(now->Days.size(), 14u);
  // 300 + 200 + 400 + 500 = 1400 bytes against a limit of 1000. The percentage stops at 100 and
  // the remainder at 0 instead of 140 and -400. The row from April must not count.
  EXPECT_EQ(now->Total, 1400);
  EXPECT_EQ(now->Percent, 100);
  EXPECT_TRUE(now->Exceeded());
  EXPECT_EQ(now->Remaining(), 0);
  EXPECT_EQ(now->Requests, 10);
  EXPECT_EQ(now->Days[1].BytesIn, 300);
  EXPECT_EQ(now->Days[0].Day, "2024-06-01");
  auto april = svc_->MonthUsageSummary(
      ctx_, &u, Time(std::chrono::sys_days{std::chrono::year{2024} / 4 / 9}));
  ASSERT_TRUE(april.ok());
  // A past month is listed in full, 30 days for April. Its 2 bytes are 0.2 percent of 1000 and
  // leave 998.
  EXPECT_EQ(april->Days.size(), 30u);
  EXPECT_EQ(april->Days.back().Day, "2024-04-30");
  EXPECT_NEAR(april->Percent, 0.2, 1e-9);
  EXPECT_EQ(april->Remaining(), 998);
  auto next = svc_->MonthUsageSummary(ctx_, &u,
                                      Time(std::chrono::sys_days{std::chrono::year{2024} / 7 / 1}));
  EXPECT_EQ(PublicMessage(next.error()), "The month must not be in the future.");
  EXPECT_EQ(CodeOf(svc_->UsageSummary(ctx_, nullptr).error()), "unauthorized");
  auto unlimited = makeUser("x@example.com");
  auto s = svc_->UsageSummary(ctx_, &unlimited);
  ASSERT_TRUE(s.ok());
  // Without a limit there is nothing to take a percentage of: it stays 0, and a remainder of -1
  // means unlimited.
  EXPECT_EQ(s->Percent, 0);
  EXPECT_FALSE(s->Exceeded());
  EXPECT_EQ(s->Remaining(), -1);
}

}  // namespace
}  // namespace qv::service
