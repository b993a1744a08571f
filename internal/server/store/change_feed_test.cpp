/*
 * Exercises the feed of reservation changes that a reader follows by version. The fixture makes
 * one user and three tunnel domains, and buildExample then performs nine versioned writes under
 * them, one of which is a bulk delete. The tests read that history back as limited pages, as a
 * delta after tombstones were pruned, and as a full snapshot. One counter numbers the writes of
 * the three domains together, so the expected versions hold only while buildExample keeps its
 * order of calls.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

class ChangeFeedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "dash.example.net").ok());
    user_ = MakeUser("u@example.com");
    t_ = domain("t.example.net");
    u_ = domain("u.example.net");
    o_ = domain("o.example.net");
  }

  // Returns the id that CreateTunnelDomain writes into the record it is given. EXPECT does not
  // stop the test, so after a failed create the caller still goes on with whatever id the record
  // holds.
  std::string domain(const std::string& name) {
    TunnelDomain d;
    d.Domain = name;
    d.ServerID = "srv_main";
    d.DNSProvider = "manual";
    Error e = st().CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return d.ID;
  }
  // Returns the version the store gave to this write, which lets buildExample pin the whole
  // numbering.
  uint64_t host(const std::string& name, const std::string& tdom) {
    ReservedDomain r;
    r.UserID = user_;
    r.Kind = "subdomain";
    r.Hostname = name;
    r.TunnelDomainID = tdom;
    Error e = st().CreateReservedDomain(ctx_, r);
    EXPECT_FALSE(e) << e;
    return r.Version;
  }
  uint64_t port(int p, const std::string& tdom) {
    ReservedPort r;
    r.UserID = user_;
    r.Port = p;
    r.TunnelDomainID = tdom;
    Error e = st().CreateReservedPort(ctx_, r);
    EXPECT_FALSE(e) << e;
    return r.Version;
  }

  // Changes under {t, u} at versions 5, 6, 6, 6 and 9; the others are under
  // a domain that is not asked for.
  void buildExample() {
    // ASSERT leaves only this helper when it fails; the calling test runs on with a history that
    // is incomplete.
    ASSERT_EQ(host("u1.u.example.net", u_), 1u);
    ASSERT_EQ(host("u2.u.example.net", u_), 2u);
    ASSERT_EQ(port(30001, u_), 3u);
    ASSERT_EQ(host("o1.o.example.net", o_), 4u);
    ASSERT_EQ(host("h5.t.example.net", t_), 5u);
    auto del = st().DeleteTunnelDomainReservations(ctx_, u_);  // three tombstones at 6
    ASSERT_TRUE(del.ok()) << del.error();
    EXPECT_EQ(del->Hostnames, (std::vector<std::string>{"u1.u.example.net", "u2.u.example.net"}));
    EXPECT_EQ(del->Ports, std::vector<int>{30001});
    // The bulk delete took one version for its three rows, so this write gets 7 and not 9.
    ASSERT_EQ(host("o7.o.example.net", o_), 7u);
    ASSERT_EQ(port(20008, o_), 8u);
    ASSERT_EQ(port(20009, t_), 9u);
  }

  // An empty id list stands for {t_, u_} here, so a test that wants to pass no ids at all has to
  // call the store itself. A limit of 0 is expected to return everything above since in one page.
  ReservationDelta changes(uint64_t since, int64_t limit, std::vector<std::string> ids = {}) {
    if (ids.empty()) ids = {t_, u_};
    return must(st().ReservationChangesSince(ctx_, ids, since, limit));
  }

  int64_t user_ = 0;
  std::string t_, u_, o_;
};

TEST_F(ChangeFeedTest, PagesTheExampleWithoutSplittingAVersion) {
  buildExample();
  // Above 4 there is one entry at 5, three at 6 and one at 9. Three entries would cut version 6
  // after two of its tombstones, so the page grows to four and ends on 6.
  ReservationDelta first = changes(4, 3);
  EXPECT_EQ(first.Version, 6u);
  EXPECT_TRUE(first.More);
  EXPECT_FALSE(first.NeedSnapshot);
  ASSERT_EQ(first.Hosts.size(), 1u);
  EXPECT_EQ(first.Hosts[0].Hostname, "h5.t.example.net");
  EXPECT_EQ(first.Hosts[0].Version, 5u);
  EXPECT_TRUE(first.Ports.empty());
  ASSERT_EQ(first.DeletedHosts.size(), 2u);
  EXPECT_EQ(first.DeletedHosts[0].Key, "u1.u.example.net");
  EXPECT_EQ(first.DeletedHosts[1].Key, "u2.u.example.net");
  EXPECT_EQ(first.DeletedHosts[0].Version, 6u);
  ASSERT_EQ(first.DeletedPorts.size(), 1u);
  EXPECT_EQ(first.DeletedPorts[0].Kind, "port");
  // A tombstone carries a port as decimal text in the same Key field that holds a hostname.
  EXPECT_EQ(first.DeletedPorts[0].Key, "30001");
  EXPECT_EQ(first.DeletedPorts[0].TunnelDomainID, u_);
  EXPECT_EQ(first.DeletedPorts[0].DeletedAt, clock_.Now());

  // Resuming from the version of the first page leaves only port 20009; versions 7 and 8 belong to
  // o_ and are passed over.
  ReservationDelta second = changes(first.Version, 3);
  EXPECT_EQ(second.Version, 9u);
  EXPECT_FALSE(second.More);
  ASSERT_EQ(second.Ports.size(), 1u);
  EXPECT_EQ(second.Ports[0].Port, 20009);
  EXPECT_TRUE(second.Hosts.empty() && second.DeletedHosts.empty() && second.DeletedPorts.empty());

  // Whatever the limit, paging reaches the newest state, every page ends on
  // a whole version, and no version shows up in two pages.
  for (int64_t limit : {1, 2, 3, 4, 5, 0}) {
    uint64_t since = 4;
    std::set<uint64_t> seen;
    size_t entries = 0;
    // The bound turns a feed that stops advancing into failed checks below instead of an endless
    // loop.
    for (int guard = 0; guard < 10; ++guard) {
      ReservationDelta d = changes(since, limit);
      // A set, so the three tombstones at 6 count as one version here, while entries counts each
      // of them: five entries, three versions.
      std::set<uint64_t> page;
      for (const auto& h : d.Hosts) page.insert(h.Version);
      for (const auto& p : d.Ports) page.insert(p.Version);
      for (const auto& t : d.DeletedHosts) page.insert(t.Version);
      for (const auto& t : d.DeletedPorts) page.insert(t.Version);
      size_t page_entries =
          d.Hosts.size() + d.Ports.size() + d.DeletedHosts.size() + d.DeletedPorts.size();
      entries += page_entries;
      // A page that says More holds at least `limit` entries.
      if (d.More) {
        EXPECT_GE(page_entries, size_t(limit)) << "limit " << limit;
      }
      for (uint64_t v : page) {
        EXPECT_GT(v, since) << "limit " << limit;
        EXPECT_LE(v, d.Version) << "limit " << limit;
        EXPECT_TRUE(seen.insert(v).second) << "version " << v << " split, limit " << limit;
      }
      since = d.Version;
      if (!d.More) break;
    }
    // With limit 1, for example, the pages end on 5, on 6 with three entries, and on 9.
    EXPECT_EQ(since, 9u) << "limit " << limit;
    EXPECT_EQ(entries, 5u) << "limit " << limit;
    EXPECT_EQ(seen, (std::set<uint64_t>{5, 6, 9})) << "limit " << limit;
  }
}

TEST_F(ChangeFeedTest, VersionEdgesAndIdLists) {
  buildExample();
  struct Case {
    const char* name;
    uint64_t since;
    std::vector<std::string> ids;
    uint64_t version;
    bool snapshot;
    size_t entries;
  };
  // A since above the counter cannot be answered with changes, so a snapshot is asked for. Ids
  // that match nothing still return version 9, which lets the reader move forward.
  for (const Case& c : std::vector<Case>{
           {"at current", 9, {t_}, 9, false, 0},
           {"above current", 10, {t_}, 9, true, 0},
           {"only empty ids", 0, {"", ""}, 9, false, 0},
           {"duplicates asked once", 4, {t_, t_, "", u_, u_}, 9, false, 5},
           {"unknown domain", 0, {"tdom_unknown"}, 9, false, 0},
       }) {
    auto r = st().ReservationChangesSince(ctx_, c.ids, c.since, 0);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->Version, c.version) << c.name;
    EXPECT_EQ(r->NeedSnapshot, c.snapshot) << c.name;
    EXPECT_FALSE(r->More) << c.name;
    size_t n = r->Hosts.size() + r->Ports.size() + r->DeletedHosts.size() + r->DeletedPorts.size();
    EXPECT_EQ(n, c.entries) << c.name;
    // Empty() speaks of the entries alone: the case above the current version is empty although it
    // needs a snapshot.
    EXPECT_EQ(r->Empty(), n == 0) << c.name;
  }
  // Exactly `limit` changes above since and none beyond: the current version,
  // no More.
  ReservationDelta d = changes(6, 1);
  EXPECT_EQ(d.Version, 9u);
  EXPECT_FALSE(d.More);
  EXPECT_EQ(d.Ports.size(), 1u);
  auto v = st().ReservationVersion(ctx_);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 9u);
}

TEST_F(ChangeFeedTest, PruningForcesSnapshotsBelowThePrunedVersion) {
  buildExample();
  auto none = st().PruneReservationTombstones(ctx_, clock_.Now());  // nothing older
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0);
  // A run that removes nothing must not create the pruned version either.
  EXPECT_TRUE(Is(st().GetClusterMeta(ctx_, "resv_pruned_version").error(), ErrNotFound));

  // The cutoff is exclusive: tombstones made at Now() survived the run above, and one second more
  // takes all three.
  auto n = st().PruneReservationTombstones(ctx_, clock_.Now() + std::chrono::seconds(1));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3);
  auto pruned = st().GetClusterMeta(ctx_, "resv_pruned_version");
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, "6");
  // A reader at 5 has not seen the deletes of version 6, and their tombstones are gone. A reader
  // at 6 already has them and can go on with changes.
  EXPECT_TRUE(changes(5, 0).NeedSnapshot);
  ReservationDelta at = changes(6, 0);
  EXPECT_FALSE(at.NeedSnapshot);
  EXPECT_EQ(at.Ports.size(), 1u);

  // The pruned version never goes down.
  ASSERT_FALSE(
      st().DB()
          .Exec(ctx_, "INSERT INTO reservation_tombstones VALUES ('host', 'x', ?, 2, 0)", {t_})
          .error());
  // The row put in by hand has a version below 6, so removing it must leave the stored 6 alone.
  auto again = st().PruneReservationTombstones(ctx_, clock_.Now());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_pruned_version"), "6");
}

TEST_F(ChangeFeedTest, SnapshotMatchesItsVersion) {
  buildExample();
  // Repeated and empty ids must not double or break the result. Nothing of u_ is listed, since its
  // reservations were all deleted.
  auto s = st().ListReservationsForDomains(ctx_, {u_, t_, t_, ""});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->Version, 9u);
  ASSERT_EQ(s->Hosts.size(), 1u);
  EXPECT_EQ(s->Hosts[0].Hostname, "h5.t.example.net");
  ASSERT_EQ(s->Ports.size(), 1u);
  EXPECT_EQ(s->Ports[0].Port, 20009);
  // Without domains the version is still returned, as a point from which to follow the feed.
  auto empty = st().ListReservationsForDomains(ctx_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Version, 9u);
  EXPECT_TRUE(empty->Hosts.empty() && empty->Ports.empty());
}

}  // namespace
}  // namespace qv::store
