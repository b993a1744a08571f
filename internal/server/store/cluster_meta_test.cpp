// Cluster bookkeeping: the epoch, tunnel records reported by the servers,
// per-server usage and recent tunnel hosts.
#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

// Two users, because several rules of the tunnel records depend on who owns a record.
class ClusterMetaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = MakeUser("m@example.com");
    other_ = MakeUser("o@example.com");
  }
  // The session id is derived from the tunnel id, and the URL stays empty unless a test needs one.
  // An empty id makes a report that the store has to drop.
  TunnelRecord rec(const std::string& id, int64_t user, const std::string& server, int64_t started,
                   const std::string& url = "") {
    return TunnelRecord{.TunnelID = id,
                        .UserID = user,
                        .Name = "web",
                        .Proto = "http",
                        .PublicURL = url,
                        .StartedAt = fromUnix(started),
                        .ServerID = server,
                        .SessionID = "ses_" + id};
  }
  // Searches the full listing, so ended records are found as well. A missing id marks the test as
  // failed and returns an empty record, and the checks after it still run.
  TunnelRecord get(const std::string& id) {
    auto all = st().ListTunnelRecords(ctx_, 0, 0);
    EXPECT_TRUE(all.ok());
    for (const auto& r : *all) {
      if (r.TunnelID == id) return r;
    }
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  int64_t user_ = 0, other_ = 0;
};

TEST_F(ClusterMetaTest, EpochIsMadeOnce) {
  // Removes the counter first, so that its return as "0" below can only come from
  // EnsureClusterMeta.
  ASSERT_FALSE(st().DB().Exec(ctx_, "DELETE FROM cluster_meta WHERE key = 'resv_version'").error());
  auto e = st().EnsureClusterMeta(ctx_);
  ASSERT_TRUE(e.ok()) << e.error();
  // Sixteen random bytes, two hex digits each.
  EXPECT_EQ(e->size(), 32u);
  EXPECT_EQ(e->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_version"), "0");
  // A value other than the seed shows that the second call does not reset the counter.
  ASSERT_FALSE(st().DB()
                   .Exec(ctx_, "UPDATE cluster_meta SET value = '7' WHERE key = 'resv_version'")
                   .error());
  auto again = st().EnsureClusterMeta(ctx_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_version"), "7");

  EXPECT_EQ(st().SetClusterMeta(ctx_, "resv_version", "1").Message(),
            "store: resv_version is managed by the store");
  EXPECT_EQ(st().SetClusterMeta(ctx_, "resv_pruned_version", "1").Message(),
            "store: resv_pruned_version is managed by the store");
  EXPECT_EQ(st().SetClusterMeta(ctx_, "", "1").Message(), "store: cluster meta key is required");
  // The refused writes above must have left the counter as it was.
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_version"), "7");
  EXPECT_TRUE(Is(st().GetClusterMeta(ctx_, "domain_moves").error(), ErrNotFound));
  // The first call inserts the key, the second takes the conflict path and replaces the value.
  ASSERT_FALSE(st().SetClusterMeta(ctx_, "domain_moves", "[]"));
  ASSERT_FALSE(st().SetClusterMeta(ctx_, "domain_moves", "[1]"));
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "domain_moves"), "[1]");
}

TEST_F(ClusterMetaTest, UpsertAndEndRecords) {
  // Gives an id that was once valid but has no user row any more.
  int64_t gone = MakeUser("gone@example.com");
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  // Only two of the four reports are stored: tn_ghost fails the check for its user, and the last
  // one has no tunnel id.
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("tn_1", user_, "srv_a", 100, "https://a.t.net"), rec("tn_2", other_, "", 100),
             rec("tn_ghost", gone, "srv_a", 100), rec("", user_, "srv_a", 100)}));
  TunnelRecord r1 = get("tn_1");
  EXPECT_EQ(r1.ServerID, "srv_a");
  EXPECT_EQ(get("tn_2").ServerID, "");
  EXPECT_EQ(st().ListTunnelRecords(ctx_, 0, 0)->size(), 2u);

  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_a", "abuse", Time{}}));
  // The end of 50 lies before the start of 100, which checks the lower bound on the end time.
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"tn_1", user_, fromUnix(50), 10, 20, 3},
                                            {"tn_2", user_, fromUnix(500), 1, 1, 1},  // wrong user
                                            {"", 0, Time{}, 0, 0, 0}}));
  r1 = get("tn_1");
  EXPECT_EQ(r1.EndedAt, fromUnix(100));  // never before the start
  EXPECT_EQ(r1.BytesIn, 10);
  EXPECT_TRUE(get("tn_2").Active());
  // The accepted end has also retired the kill order put in above.
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_a")->empty());
  // User 0 stands for any owner, so this second end reaches tn_1 without naming its user.
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"tn_1", 0, fromUnix(900), 11, 21, 4}}));
  r1 = get("tn_1");
  EXPECT_EQ(r1.EndedAt, fromUnix(100));  // the end stays, the counters move
  EXPECT_EQ(r1.BytesOut, 21);

  // The same user reopens on another server; another user changes nothing.
  ASSERT_FALSE(st().UpsertTunnelRecords(ctx_, {rec("tn_1", user_, "srv_b", 700, "https://b.t.net"),
                                               rec("tn_2", user_, "srv_b", 700)}));
  r1 = get("tn_1");
  EXPECT_TRUE(r1.Active());
  EXPECT_EQ(r1.ServerID, "srv_b");
  EXPECT_EQ(r1.PublicURL, "https://b.t.net");
  // Reopening keeps the first start of 100 and not the reported 700, and the counters carry on
  // from the last end.
  EXPECT_EQ(r1.StartedAt, fromUnix(100));
  EXPECT_EQ(r1.BytesOut, 21);
  EXPECT_EQ(get("tn_2").UserID, other_);
  EXPECT_EQ(get("tn_2").ServerID, "");
  auto open = st().OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok());
  // One is tn_1, now open again; the other is tn_2, which was never ended, since both attempts
  // came from the wrong user.
  EXPECT_EQ(open->size(), 2u);
}

TEST_F(ClusterMetaTest, ConstraintFailureSkipsOnlyThatReport) {
  // A report that the table refuses (here a trigger raising a constraint
  // failure) is skipped; the rest of the batch is stored.
  ASSERT_FALSE(st().DB()
                   .Exec(ctx_,
                         "CREATE TRIGGER refuse_bad BEFORE INSERT ON tunnel_records WHEN "
                         "NEW.tunnel_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                   .error());
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("good1", user_, "srv_a", 100), rec("bad", user_, "srv_a", 100),
             rec("good2", user_, "srv_a", 100)}));
  auto open = st().OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 2u);
  // Both records start at 100, so the row id, and with it the order of insertion, decides.
  EXPECT_EQ((*open)[0].TunnelID, "good1");
  EXPECT_EQ((*open)[1].TunnelID, "good2");
}

TEST_F(ClusterMetaTest, ClosingOpenRecords) {
  // Three records on srv_a, one without a server and one on srv_main, so that each call below can
  // show which of them it leaves alone.
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_,
      {rec("a", user_, "srv_a", 100), rec("b", user_, "srv_a", 100), rec("c", user_, "srv_a", 100),
       rec("own", user_, "", 100), rec("main", user_, "srv_main", 100)}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"b", "srv_a", "", Time{}}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"c", "srv_a", "", Time{}}));

  auto keep_all = st().EndOpenRecordsExcept(ctx_, "srv_a", {"a", "b", "c"}, Time{});
  ASSERT_TRUE(keep_all.ok());
  EXPECT_EQ(*keep_all, 0);
  // Only b and c are missing from the list. They end at 200, and their kill orders go with them.
  auto ended = st().EndOpenRecordsExcept(ctx_, "srv_a", {"a"}, fromUnix(200));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(get("b").EndedAt, fromUnix(200));
  EXPECT_TRUE(get("a").Active());
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_a")->empty());

  // With the flag off only "main" is closed, and "own", which has no server, stays open.
  auto without = st().CloseOpenTunnelRecordsForServer(ctx_, "srv_main", false, fromUnix(300));
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*without, 1);
  EXPECT_TRUE(get("own").Active());
  // "main" is closed already, so the count of 1 is "own" alone. The given time of 50 is raised to
  // its start of 100.
  auto with = st().CloseOpenTunnelRecordsForServer(ctx_, "srv_main", true, fromUnix(50));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, 1);
  EXPECT_EQ(get("own").EndedAt, fromUnix(100));
}

TEST_F(ClusterMetaTest, UsagePerServerDay) {
  // 2023-11-14 00:00:00 UTC = 1699920000.
  const int64_t day = 1699920000;
  // All four start before the day, so only the end time can decide what is counted.
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("a", user_, "srv_a", day - 10), rec("b", user_, "srv_a", day - 10),
             rec("c", user_, "", day - 10), rec("d", user_, "srv_a", day - 10)}));
  // The ends sit on the edges of the day: a on its last second and c on its first are counted, b
  // one second after and d one second before are not. That leaves 1 + 2 = 3 for srv_a and 5 + 5 =
  // 10 for c, which has no server and falls to srv_main.
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"a", 0, fromUnix(day + 86399), 1, 2, 0},
                                            {"b", 0, fromUnix(day + 86400), 100, 100, 0},
                                            {"c", 0, fromUnix(day), 5, 5, 0},
                                            {"d", 0, fromUnix(day - 1), 7, 7, 0}}));
  auto m = st().TunnelRecordUsageForDay(ctx_, "2023-11-14");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, (std::map<std::string, int64_t>{{"srv_a", 3}, {"srv_main", 10}}));
  // The text has the right form but names a day that does not exist, and it must still be refused.
  EXPECT_EQ(st().TunnelRecordUsageForDay(ctx_, "2023-02-30").error().Message(),
            "store: invalid day \"2023-02-30\" (want YYYY-MM-DD)");
}

TEST_F(ClusterMetaTest, RecentTunnelHosts) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "").ok());
  TunnelDomain d{.Domain = "t.example.net", .ServerID = "srv_main", .DNSProvider = "manual"};
  ASSERT_FALSE(st().CreateTunnelDomain(ctx_, d));
  // Each record tries one rule. "new" must win over the older "old" for the same host, despite its
  // capital letter, port and path. "tcp2" repeats a port that a newer record holds. "deep" has two
  // labels, "apex" none, "badport" is out of range, "foreign" only contains the domain, and "ftp"
  // has a scheme that is not listed.
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("old", other_, "srv_a", 100, "https://a.t.example.net"),
             rec("new", user_, "srv_a", 200, "https://A.t.example.net:8443/x"),
             rec("deep", user_, "srv_a", 300, "http://b.c.t.example.net"),
             rec("apex", user_, "srv_a", 300, "https://t.example.net"),
             rec("tcp", user_, "srv_a", 300, "tcp://t.example.net:20001"),
             rec("tcp2", other_, "srv_a", 250, "tcp://tcp.t.example.net:20001"),
             rec("badport", user_, "srv_a", 300, "tcp://t.example.net:70000"),
             rec("foreign", user_, "srv_a", 300, "https://x.t.example.net.evil.org"),
             rec("ended", user_, "srv_a", 300, "https://e.t.example.net"),
             rec("ftp", user_, "srv_a", 300, "ftp://f.t.example.net")}));
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"ended", 0, fromUnix(400), 0, 0, 0}}));
  // "ended" stopped at 400 and falls out at 500. The port comes first because its record started
  // at 300, while "new" started at 200.
  auto rows = st().RecentTunnelHosts(ctx_, d.ID, fromUnix(500));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (std::vector<ReclaimRow>{{"", 20001, user_}, {"a.t.example.net", 0, user_}}));
  // The limit is inclusive, so an end at exactly 400 brings that host back as the third row.
  auto with_ended = st().RecentTunnelHosts(ctx_, d.ID, fromUnix(400));
  ASSERT_TRUE(with_ended.ok());
  EXPECT_EQ(with_ended->size(), 3u);
  EXPECT_TRUE(Is(st().RecentTunnelHosts(ctx_, "tdom_none", Time{}).error(), ErrNotFound));
}

}  // namespace
}  // namespace qv::store
