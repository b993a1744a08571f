/*
 * Exercises how the store creates, looks up, verifies, ranks and deletes reserved hostnames and
 * ports. The tests act through the store's calls and then read cluster_meta and
 * reservation_tombstones by SQL to see two side effects: the reservation version counter and the
 * record a delete leaves behind. One rule runs through the cases: a successful change moves the
 * counter by one, even when it deletes several rows, while a refused or empty one leaves it where
 * it was. Time comes from the fixture's clock_, so stored times can be compared exactly.
 */
#include <gtest/gtest.h>

#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using namespace std::chrono;
using testing::StoreTest;

class ReservationsTest : public StoreTest {
 protected:
  // The cast makes the stored value come back as a number. EXPECT is used because a fatal ASSERT
  // cannot appear in a function that returns a value, so a failed read is reported and yields 0.
  uint64_t Version() {
    int64_t v = 0;
    EXPECT_FALSE(st().DB()
                     .QueryRow(ctx_,
                               "SELECT CAST(value AS INTEGER) FROM cluster_meta WHERE key = "
                               "'resv_version'")
                     .Scan(&v));
    return uint64_t(v);
  }
  int64_t Tombstones() {
    int64_t n = 0;
    EXPECT_FALSE(st().DB().QueryRow(ctx_, "SELECT COUNT(*) FROM reservation_tombstones").Scan(&n));
    return n;
  }
  // The create fills in d by reference, so the returned copy carries the ID, the version and the
  // normalised hostname the store settled on.
  ReservedDomain Sub(int64_t uid, const std::string& host) {
    ReservedDomain d{.UserID = uid, .Kind = "subdomain", .Hostname = host};
    Error e = st().CreateReservedDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return d;
  }
  ReservedPort Port(int64_t uid, int port) {
    ReservedPort p{.UserID = uid, .Port = port};
    Error e = st().CreateReservedPort(ctx_, p);
    EXPECT_FALSE(e) << e;
    return p;
  }
};

TEST_F(ReservationsTest, HostnamesNormalisedAndUnique) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  ReservedDomain d = Sub(a, "  My-App.Example.COM. ");
  EXPECT_EQ(d.Hostname, "my-app.example.com");
  EXPECT_EQ(d.Version, 1u);
  // Lookups normalise their argument too, so case, outer spaces and a trailing dot make no
  // difference.
  for (std::string q : {"my-app.example.com", "MY-APP.example.com.", " my-app.example.com "}) {
    auto got = st().GetReservedDomainByHostname(ctx_, q);
    ASSERT_TRUE(got.ok()) << q;
    EXPECT_EQ(*got, d);
  }
  EXPECT_EQ(*st().GetReservedDomain(ctx_, d.ID), d);
  // Uniqueness spans users and kinds: this is another user and a custom domain, and the name
  // differs only in case.
  ReservedDomain taken{.UserID = b, .Kind = "custom", .Hostname = "My-App.example.com"};
  EXPECT_EQ(st().CreateReservedDomain(ctx_, taken), ErrHostnameTaken);
  EXPECT_EQ(taken.ID, 0);
  EXPECT_EQ(taken.Version, 0u);
  EXPECT_EQ(Version(), 1u);  // the failed create gave its version back
  EXPECT_EQ(st().GetReservedDomain(ctx_, 999).error(), ErrNotFound);
  EXPECT_EQ(st().GetReservedDomainByHostname(ctx_, "none.example.com").error(), ErrNotFound);
}

TEST_F(ReservationsTest, CreateRefusals) {
  int64_t a = MakeUser("a@example.com");
  struct Case {
    std::string kind, host, want;
  };
  // A lone dot counts as empty because the trailing dot is dropped. The wildcard case has an empty
  // hostname as well and still reports the kind, which pins the order of the two checks.
  std::vector<Case> cases = {
      {"subdomain", "   ", "store: hostname is required"},
      {"custom", ".", "store: hostname is required"},
      {"wildcard", "", "store: invalid domain kind \"wildcard\""},
      {"", "x.example.com", "store: invalid domain kind \"\""},
  };
  for (const Case& c : cases) {
    ReservedDomain d{.UserID = a, .Kind = c.kind, .Hostname = c.host};
    EXPECT_EQ(st().CreateReservedDomain(ctx_, d).Message(), c.want);
  }
  ReservedDomain ghost{.UserID = 999, .Kind = "subdomain", .Hostname = "g.example.com"};
  EXPECT_TRUE(Is(st().CreateReservedDomain(ctx_, ghost), ErrNotFound));
  // Both ends of the valid range: 0 and -1 lie below 1, and 65536 is one past 65535.
  for (int bad : {0, -1, 65536}) {
    ReservedPort p{.UserID = a, .Port = bad};
    EXPECT_EQ(st().CreateReservedPort(ctx_, p).Message(),
              fmt::format("store: invalid port {}", bad));
  }
  EXPECT_EQ(Version(), 0u);
}

TEST_F(ReservationsTest, VerificationStates) {
  int64_t a = MakeUser("a@example.com");
  ReservedDomain sub = Sub(a, "s.example.com");
  EXPECT_TRUE(sub.Verified());
  // A subdomain is verified from the moment it is created; the custom domain below starts
  // unverified.
  EXPECT_EQ(sub.VerifiedAt, sub.CreatedAt);
  ReservedDomain custom{.UserID = a,
                        .Kind = "custom",
                        .Hostname = "www.mine.test",
                        .VerificationToken = "tok",
                        .CreatedAt = clock_.Now() - seconds(30)};
  ASSERT_FALSE(st().CreateReservedDomain(ctx_, custom));
  EXPECT_FALSE(st().GetReservedDomain(ctx_, custom.ID)->Verified());
  EXPECT_EQ(custom.CreatedAt, clock_.Now() - seconds(30));
  // A zero Time means now on the store's clock. Verification counts as a change, so the row takes
  // the next version.
  ASSERT_FALSE(st().MarkDomainVerified(ctx_, custom.ID, Time{}));
  auto got = *st().GetReservedDomain(ctx_, custom.ID);
  EXPECT_TRUE(got.Verified());
  EXPECT_EQ(got.VerifiedAt, clock_.Now());
  EXPECT_EQ(got.Version, custom.Version + 1);
  EXPECT_EQ(st().MarkDomainVerified(ctx_, 999, Time{}), ErrNotFound);
  EXPECT_EQ(Version(), custom.Version + 1);
}

TEST_F(ReservationsTest, ListsCountsAndRanks) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  ReservedDomain d1 = Sub(a, "one.example.com");
  // Only d1 is older. c1, d2 and d3 share one timestamp, so their expected order depends on a
  // tie-break by creation order.
  clock_.Advance(seconds(1));
  ReservedDomain c1{.UserID = a, .Kind = "custom", .Hostname = "c.test"};
  ASSERT_FALSE(st().CreateReservedDomain(ctx_, c1));
  ReservedDomain d2 = Sub(a, "two.example.com");
  ReservedDomain d3 = Sub(b, "three.example.com");
  auto list = st().ListReservedDomains(ctx_, a);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, d1.ID);
  EXPECT_EQ((*list)[2].ID, d2.ID);
  EXPECT_EQ(*st().CountReservedDomains(ctx_, a, ""), 3);
  EXPECT_EQ(*st().CountReservedDomains(ctx_, a, "subdomain"), 2);
  EXPECT_EQ(*st().CountReservedDomains(ctx_, a, "custom"), 1);
  // Rank counts the earlier reservations of the same user and kind. d2 gets 1 because of d1 alone,
  // since c1 is of another kind; c1 and d3 are the first of their own groups, and an unknown id
  // gives 0 instead of an error.
  EXPECT_EQ(*st().ReservedDomainRank(ctx_, d1.ID), 0);
  EXPECT_EQ(*st().ReservedDomainRank(ctx_, d2.ID), 1);
  EXPECT_EQ(*st().ReservedDomainRank(ctx_, c1.ID), 0);
  EXPECT_EQ(*st().ReservedDomainRank(ctx_, d3.ID), 0);
  EXPECT_EQ(*st().ReservedDomainRank(ctx_, 999), 0);

  // A zero and a negative paging argument still return all four rows, newest first.
  auto all = st().ListAllReservedDomains(ctx_, "", 0, -5);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, 4);
  ASSERT_EQ(all->Items.size(), 4u);
  EXPECT_EQ(all->Items[0].ID, d3.ID);
  EXPECT_EQ(all->Items[3].ID, d1.ID);
  // Newest first, the subdomains are d3, d2, d1; skipping one and taking one leaves d2. Total
  // counts the matches before paging.
  auto subs = st().ListAllReservedDomains(ctx_, "subdomain", 1, 1);
  EXPECT_EQ(subs->Total, 3);
  ASSERT_EQ(subs->Items.size(), 1u);
  EXPECT_EQ(subs->Items[0].ID, d2.ID);

  ReservedPort p1 = Port(a, 30000);
  ReservedPort p2 = Port(a, 20000);
  ReservedPort p3 = Port(b, 8080);
  auto ports = st().ListReservedPorts(ctx_, a);
  ASSERT_EQ(ports->size(), 2u);
  // The list is sorted by port number, while rank follows creation: 30000 was reserved first and
  // has rank 0, 20000 has rank 1.
  EXPECT_EQ((*ports)[0].Port, 20000);
  EXPECT_EQ(*st().CountReservedPorts(ctx_, a), 2);
  EXPECT_EQ(*st().ReservedPortRank(ctx_, p1.ID), 0);
  EXPECT_EQ(*st().ReservedPortRank(ctx_, p2.ID), 1);
  EXPECT_EQ(*st().ReservedPortSet(ctx_),
            (std::map<int, int64_t>{{8080, b}, {20000, a}, {30000, a}}));
  // By port number, not by row id.
  auto byPort = st().GetReservedPort(ctx_, 8080);
  ASSERT_TRUE(byPort.ok());
  EXPECT_EQ(*byPort, p3);
  EXPECT_EQ(st().GetReservedPort(ctx_, int(p3.ID)).error(), ErrNotFound);
  ReservedPort dup{.UserID = b, .Port = 20000};
  EXPECT_EQ(st().CreateReservedPort(ctx_, dup), ErrPortTaken);
}

TEST_F(ReservationsTest, VersionsAndTombstones) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  ReservedDomain d1 = Sub(a, "one.example.com");
  ReservedDomain d2 = Sub(a, "two.example.com");
  EXPECT_EQ(d2.Version, d1.Version + 1);
  ReservedPort p = Port(a, 20001);

  // Another user's row: not found, no tombstone, no version.
  uint64_t before = Version();
  EXPECT_EQ(st().DeleteReservedDomain(ctx_, b, d1.ID), ErrNotFound);
  EXPECT_EQ(st().DeleteReservedPort(ctx_, b, p.ID), ErrNotFound);
  EXPECT_EQ(st().AdminDeleteReservedDomain(ctx_, 999), ErrNotFound);
  EXPECT_EQ(Version(), before);
  EXPECT_EQ(Tombstones(), 0);

  ASSERT_FALSE(st().DeleteReservedDomain(ctx_, a, d1.ID));
  ASSERT_FALSE(st().DeleteReservedPort(ctx_, a, p.ID));
  ASSERT_FALSE(st().AdminDeleteReservedDomain(ctx_, d2.ID));
  EXPECT_EQ(Version(), before + 3);
  // Each delete took its own version, so ordering by version gives the order of the deletes.
  auto rows = st().DB().Query(
      ctx_,
      "SELECT kind, key, tunnel_domain_id, version, deleted_at FROM reservation_tombstones "
      "ORDER BY version");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string kind, key, tdom;
    int64_t v = 0;
    Time at;
    ASSERT_FALSE(rows->Scan(&kind, &key, &tdom, &v, &at));
    EXPECT_EQ(at, clock_.Now());
    // Versions are made relative to before, so the first delete reads as 1. The blank third part
    // is tunnel_domain_id, which is empty for these rows.
    got.push_back(fmt::format("{}:{}:{}:{}", kind, key, tdom, v - int64_t(before)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"host:one.example.com::1", "port:20001::2",
                                           "host:two.example.com::3"}));
  EXPECT_EQ(st().GetReservedDomain(ctx_, d1.ID).error(), ErrNotFound);
}

TEST_F(ReservationsTest, DeleteManyAtOneVersion) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  Sub(a, "zeta.example.com");
  Sub(a, "alpha.example.com");
  Port(a, 30000);
  Port(a, 9000);
  Port(a, 10000);
  Port(b, 10001);
  uint64_t before = Version();
  DeletedReservations del;
  // deleteReservations works inside the caller's transaction and takes an SQL condition with its
  // arguments; here it matches the two hostnames and three ports of user a.
  ASSERT_FALSE(st().inTx(ctx_, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(del, deleteReservations(ctx_, tx, "user_id = ?", {a}, clock_.Now()));
    return {};
  }));
  EXPECT_EQ(del.Hostnames, (std::vector<std::string>{"alpha.example.com", "zeta.example.com"}));
  // Ports sort as numbers; sorted as text, 9000 would come last.
  EXPECT_EQ(del.Ports, (std::vector<int>{9000, 10000, 30000}));
  EXPECT_EQ(Version(), before + 1);
  int64_t distinct = 0;
  ASSERT_FALSE(st().DB()
                   .QueryRow(ctx_, "SELECT COUNT(DISTINCT version) FROM reservation_tombstones")
                   .Scan(&distinct));
  EXPECT_EQ(distinct, 1);
  // Two hostnames and three ports leave five tombstones, which share the one version.
  EXPECT_EQ(Tombstones(), 5);
  // Nothing matches: no version taken.
  ASSERT_FALSE(st().inTx(ctx_, [&](Tx& tx) -> Error {
    // del is overwritten with the empty result, so the check below cannot pass or fail on the
    // first run's names.
    QV_ASSIGN_OR_RETURN(del, deleteReservations(ctx_, tx, "user_id = ?", {a}, clock_.Now()));
    return {};
  }));
  EXPECT_TRUE(del.Hostnames.empty());
  EXPECT_EQ(Version(), before + 1);
  // The condition named only user a, so the port of user b is still reserved.
  EXPECT_TRUE(st().GetReservedPort(ctx_, 10001).ok());
}

}  // namespace
}  // namespace qv::store
