#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

class NodeSessionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = MakeUser("n@example.com");
  }
  NodeSession session(const std::string& id, int64_t started) {
    return NodeSession{.SessionID = id,
                       .ServerID = "srv_a",
                       .UserID = user_,
                       .CredentialID = "tk_" + id,
                       .CredentialKind = "ticket",
                       .StartedAt = fromUnix(started)};
  }
  NodeSession get(const std::string& id) {
    auto r = st().GetNodeSession(ctx_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : NodeSession{};
  }
  int64_t user_ = 0;
};

TEST_F(NodeSessionsTest, InsertValidatesWholeBatchAndSkipsDeletedUsers) {
  NodeSession bad = session("s2", 100);
  bad.CredentialID = "";
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {session("s1", 100), bad}).Message(),
            "store: node session needs a session, server and credential id");
  EXPECT_TRUE(Is(st().GetNodeSession(ctx_, "s1").error(), ErrNotFound));
  NodeSession nouser = session("s3", 100);
  nouser.UserID = 0;
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {nouser}).Message(),
            "store: node session \"s3\" has no user");
  NodeSession kind = session("s4", 100);
  kind.CredentialKind = "token";
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {kind}).Message(),
            "store: invalid credential kind \"token\"");

  int64_t gone = MakeUser("gone@example.com");
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  NodeSession ghost = session("ghost", 100);
  ghost.UserID = gone;
  NodeSession s1 = session("s1", 100);
  s1.ClientIP = "  203.0.113.9  ";
  s1.OS = std::string(300, 'o');
  NodeSession defaults = session("s5", 0);
  defaults.StartedAt = Time{};
  ASSERT_FALSE(st().InsertNodeSessions(ctx_, {s1, ghost, defaults}));
  NodeSession g = get("s1");
  EXPECT_EQ(g.ClientIP, "203.0.113.9");
  EXPECT_EQ(g.OS.size(), 255u);
  EXPECT_EQ(g.IssuedAt, fromUnix(100));  // defaults to the start
  EXPECT_EQ(g.EndedAt, Time{});
  EXPECT_EQ(get("s5").StartedAt, clock_.Now());
  EXPECT_TRUE(Is(st().GetNodeSession(ctx_, "ghost").error(), ErrNotFound));

  // The first record of a session id wins.
  NodeSession again = session("s1", 999);
  again.ServerID = "srv_b";
  ASSERT_FALSE(st().InsertNodeSessions(ctx_, {again}));
  EXPECT_EQ(get("s1").ServerID, "srv_a");
  EXPECT_FALSE(st().InsertNodeSessions(ctx_, {}));
}

TEST_F(NodeSessionsTest, EndingEvidenceAndPrune) {
  ASSERT_FALSE(st().InsertNodeSessions(
      ctx_, {session("a", 100), session("b", 200), session("c", 300), session("d", 400)}));
  ASSERT_FALSE(st().EndNodeSessions(
      ctx_, {{"a", "", 0, fromUnix(50)},            // before its start: the start
             {"b", "srv_other", 0, fromUnix(250)},  // another server: stays open
             {"c", "srv_a", user_, fromUnix(350)},
             {"missing", "", 0, Time{}}}));
  EXPECT_EQ(get("a").EndedAt, fromUnix(100));
  EXPECT_EQ(get("b").EndedAt, Time{});
  EXPECT_EQ(get("c").EndedAt, fromUnix(350));
  ASSERT_FALSE(st().EndNodeSessions(ctx_, {{"c", "", 0, fromUnix(999)}}));
  EXPECT_EQ(get("c").EndedAt, fromUnix(350));  // the first end stays

  auto ev = st().NodeSessionEvidence(ctx_, fromUnix(350));
  ASSERT_TRUE(ev.ok());
  std::vector<std::string> ids;
  for (const auto& s : *ev) ids.push_back(s.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));

  auto n = st().EndOpenNodeSessionsForServer(ctx_, "srv_a", fromUnix(300));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(get("b").EndedAt, fromUnix(300));
  EXPECT_EQ(get("d").EndedAt, fromUnix(400));  // never before its start
  auto pruned = st().PruneNodeSessions(ctx_, fromUnix(301));
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 2);  // a (100) and b (300)
}

TEST_F(NodeSessionsTest, TunnelKills) {
  EXPECT_EQ(st().PutTunnelKill(ctx_, {.TunnelID = "tn_1"}).Message(),
            "store: tunnel kill needs a tunnel and a server id");
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_a", "abuse", fromUnix(10)}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_b", std::string(3000, 'r'), fromUnix(20)}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_0", "srv_b", "", fromUnix(10)}));
  auto kills = st().TunnelKillsForServer(ctx_, "srv_b");
  ASSERT_TRUE(kills.ok());
  ASSERT_EQ(kills->size(), 2u);
  EXPECT_EQ((*kills)[0].TunnelID, "tn_0");
  EXPECT_EQ((*kills)[1].CreatedAt, fromUnix(10));  // the first order's time stays
  EXPECT_EQ((*kills)[1].Reason.size(), 2048u);
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_a")->empty());

  // 1200 distinct ids with repeats and empties go in chunks of 500.
  std::vector<std::string> ids = {"", "tn_1", "tn_1"};
  for (int i = 0; i < 1200; ++i) {
    std::string id = fmt::format("tn_x{:04d}", i);
    ASSERT_FALSE(st().PutTunnelKill(ctx_, {id, "srv_c", "", Time{}}));
    ids.push_back(id);
  }
  ASSERT_FALSE(st().DeleteTunnelKills(ctx_, ids));
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_c")->empty());
  EXPECT_EQ(st().TunnelKillsForServer(ctx_, "srv_b")->size(), 1u);
  EXPECT_FALSE(st().DeleteTunnelKills(ctx_, {"", ""}));
}

TEST_F(NodeSessionsTest, VerifiedKeys) {
  const uint64_t k62 = uint64_t{1} << 62;
  EXPECT_EQ(st().PutVerifiedKeys(ctx_, {{.KeyMAC = "", .UserID = user_}}).Message(),
            "store: verified key needs a key MAC and a user");
  EXPECT_EQ(
      st().PutVerifiedKeys(ctx_, {{.KeyMAC = "m", .UserID = user_, .Gen = k62 + 1}}).Message(),
      "store: verified key generation out of range");
  int64_t other = MakeUser("o@example.com");
  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m1", user_, "ext1", "pro", fromUnix(100), k62},
                                           {"m2", 424242, "x", "", Time{}, 1}}));
  auto k = st().GetVerifiedKey(ctx_, "m1");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(*k, (VerifiedKey{"m1", user_, "ext1", "pro", fromUnix(100), k62}));
  EXPECT_TRUE(Is(st().GetVerifiedKey(ctx_, "m2").error(), ErrNotFound));  // no such user
  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m1", other, "ext2", "free", Time{}, 7}}));
  EXPECT_EQ(*st().GetVerifiedKey(ctx_, "m1"),
            (VerifiedKey{"m1", other, "ext2", "free", clock_.Now(), 7}));

  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m3", user_, "e", "", fromUnix(50), 0}}));
  EXPECT_EQ(*st().PruneVerifiedKeys(ctx_, fromUnix(60)), 1);
  EXPECT_EQ(*st().DeleteVerifiedKeysForUser(ctx_, other), 1);
  EXPECT_EQ(st().DeleteVerifiedKey(ctx_, "").Message(), "store: key MAC is required");
  EXPECT_FALSE(st().DeleteVerifiedKey(ctx_, "never-stored"));
}

class ClusterMetaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = MakeUser("m@example.com");
    other_ = MakeUser("o@example.com");
  }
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
  ASSERT_FALSE(st().DB().Exec(ctx_, "DELETE FROM cluster_meta WHERE key = 'resv_version'").error());
  auto e = st().EnsureClusterMeta(ctx_);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->size(), 32u);
  EXPECT_EQ(e->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_version"), "0");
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
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "resv_version"), "7");
  EXPECT_TRUE(Is(st().GetClusterMeta(ctx_, "domain_moves").error(), ErrNotFound));
  ASSERT_FALSE(st().SetClusterMeta(ctx_, "domain_moves", "[]"));
  ASSERT_FALSE(st().SetClusterMeta(ctx_, "domain_moves", "[1]"));
  EXPECT_EQ(*st().GetClusterMeta(ctx_, "domain_moves"), "[1]");
}

TEST_F(ClusterMetaTest, UpsertAndEndRecords) {
  int64_t gone = MakeUser("gone@example.com");
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("tn_1", user_, "srv_a", 100, "https://a.t.net"), rec("tn_2", other_, "", 100),
             rec("tn_ghost", gone, "srv_a", 100), rec("", user_, "srv_a", 100)}));
  TunnelRecord r1 = get("tn_1");
  EXPECT_EQ(r1.ServerID, "srv_a");
  EXPECT_EQ(get("tn_2").ServerID, "");
  EXPECT_EQ(st().ListTunnelRecords(ctx_, 0, 0)->size(), 2u);

  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_a", "abuse", Time{}}));
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"tn_1", user_, fromUnix(50), 10, 20, 3},
                                            {"tn_2", user_, fromUnix(500), 1, 1, 1},  // wrong user
                                            {"", 0, Time{}, 0, 0, 0}}));
  r1 = get("tn_1");
  EXPECT_EQ(r1.EndedAt, fromUnix(100));  // never before the start
  EXPECT_EQ(r1.BytesIn, 10);
  EXPECT_TRUE(get("tn_2").Active());
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_a")->empty());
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
  EXPECT_EQ(r1.StartedAt, fromUnix(100));
  EXPECT_EQ(r1.BytesOut, 21);
  EXPECT_EQ(get("tn_2").UserID, other_);
  EXPECT_EQ(get("tn_2").ServerID, "");
  auto open = st().OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok());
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
  EXPECT_EQ((*open)[0].TunnelID, "good1");
  EXPECT_EQ((*open)[1].TunnelID, "good2");
}

TEST_F(ClusterMetaTest, ClosingOpenRecords) {
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_,
      {rec("a", user_, "srv_a", 100), rec("b", user_, "srv_a", 100), rec("c", user_, "srv_a", 100),
       rec("own", user_, "", 100), rec("main", user_, "srv_main", 100)}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"b", "srv_a", "", Time{}}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"c", "srv_a", "", Time{}}));

  auto keep_all = st().EndOpenRecordsExcept(ctx_, "srv_a", {"a", "b", "c"}, Time{});
  ASSERT_TRUE(keep_all.ok());
  EXPECT_EQ(*keep_all, 0);
  auto ended = st().EndOpenRecordsExcept(ctx_, "srv_a", {"a"}, fromUnix(200));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(get("b").EndedAt, fromUnix(200));
  EXPECT_TRUE(get("a").Active());
  EXPECT_TRUE(st().TunnelKillsForServer(ctx_, "srv_a")->empty());

  auto without = st().CloseOpenTunnelRecordsForServer(ctx_, "srv_main", false, fromUnix(300));
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*without, 1);
  EXPECT_TRUE(get("own").Active());
  auto with = st().CloseOpenTunnelRecordsForServer(ctx_, "srv_main", true, fromUnix(50));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, 1);
  EXPECT_EQ(get("own").EndedAt, fromUnix(100));
}

TEST_F(ClusterMetaTest, UsagePerServerDay) {
  // 2023-11-14 00:00:00 UTC = 1699920000.
  const int64_t day = 1699920000;
  ASSERT_FALSE(st().UpsertTunnelRecords(
      ctx_, {rec("a", user_, "srv_a", day - 10), rec("b", user_, "srv_a", day - 10),
             rec("c", user_, "", day - 10), rec("d", user_, "srv_a", day - 10)}));
  ASSERT_FALSE(st().EndTunnelRecords(ctx_, {{"a", 0, fromUnix(day + 86399), 1, 2, 0},
                                            {"b", 0, fromUnix(day + 86400), 100, 100, 0},
                                            {"c", 0, fromUnix(day), 5, 5, 0},
                                            {"d", 0, fromUnix(day - 1), 7, 7, 0}}));
  auto m = st().TunnelRecordUsageForDay(ctx_, "2023-11-14");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, (std::map<std::string, int64_t>{{"srv_a", 3}, {"srv_main", 10}}));
  EXPECT_EQ(st().TunnelRecordUsageForDay(ctx_, "2023-02-30").error().Message(),
            "store: invalid day \"2023-02-30\" (want YYYY-MM-DD)");
}

TEST_F(ClusterMetaTest, RecentTunnelHosts) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "").ok());
  TunnelDomain d{.Domain = "t.example.net", .ServerID = "srv_main", .DNSProvider = "manual"};
  ASSERT_FALSE(st().CreateTunnelDomain(ctx_, d));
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
  auto rows = st().RecentTunnelHosts(ctx_, d.ID, fromUnix(500));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (std::vector<ReclaimRow>{{"", 20001, user_}, {"a.t.example.net", 0, user_}}));
  auto with_ended = st().RecentTunnelHosts(ctx_, d.ID, fromUnix(400));
  ASSERT_TRUE(with_ended.ok());
  EXPECT_EQ(with_ended->size(), 3u);
  EXPECT_TRUE(Is(st().RecentTunnelHosts(ctx_, "tdom_none", Time{}).error(), ErrNotFound));
}

}  // namespace
}  // namespace qv::store
