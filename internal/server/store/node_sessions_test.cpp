/*
 * Exercises the store's node sessions, tunnel kills and verified keys against a store supplied by
 * the shared fixture. Each test walks through one table's life in order, from refused input
 * through writes and conflicts to deletion, so later expectations depend on the rows left by
 * earlier steps. An Error converts to true when it holds a failure, so ASSERT_FALSE around a call
 * means that it succeeded. Times are small Unix seconds, which keeps the boundary cases readable,
 * and defaults are compared with the fixture's clock.
 */
#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

// Supplies one existing user and a builder for valid sessions, so each test changes just the field
// it is about.
class NodeSessionsTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base must be set up first, because MakeUser writes to the store.
    StoreTest::SetUp();
    user_ = MakeUser("n@example.com");
  }
  // IssuedAt and EndedAt are left zero, so a session starts out open and its issue time comes from
  // the insert's default.
  NodeSession session(const std::string& id, int64_t started) {
    return NodeSession{.SessionID = id,
                       .ServerID = "srv_a",
                       .UserID = user_,
                       .CredentialID = "tk_" + id,
                       .CredentialKind = "ticket",
                       .StartedAt = fromUnix(started)};
  }
  NodeSession get(const std::string& id) {
    return must(st().GetNodeSession(ctx_, id));
  }
  int64_t user_ = 0;
};

TEST_F(NodeSessionsTest, InsertValidatesWholeBatchAndSkipsDeletedUsers) {
  NodeSession bad = session("s2", 100);
  bad.CredentialID = "";
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {session("s1", 100), bad}).Message(),
            "store: node session needs a session, server and credential id");
  // The valid s1 came before the bad record, so its absence shows that checking ends before
  // writing begins.
  EXPECT_TRUE(Is(st().GetNodeSession(ctx_, "s1").error(), ErrNotFound));
  NodeSession nouser = session("s3", 100);
  nouser.UserID = 0;
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {nouser}).Message(),
            "store: node session \"s3\" has no user");
  NodeSession kind = session("s4", 100);
  kind.CredentialKind = "token";
  EXPECT_EQ(st().InsertNodeSessions(ctx_, {kind}).Message(),
            "store: invalid credential kind \"token\"");

  // The user is created and then deleted to get an id that is positive, and so passes validation,
  // but has no row.
  int64_t gone = MakeUser("gone@example.com");
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  NodeSession ghost = session("ghost", 100);
  ghost.UserID = gone;
  NodeSession s1 = session("s1", 100);
  // Surrounding spaces and a text of 300 characters show that client texts are both trimmed and
  // cut.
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
  // A different server makes it visible whether the second insert replaced the row.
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

  // The time equals the end of c, which must be included; a ended at 100 and drops out, while b
  // and d are open.
  auto ev = st().NodeSessionEvidence(ctx_, fromUnix(350));
  ASSERT_TRUE(ev.ok());
  std::vector<std::string> ids;
  for (const auto& s : *ev) ids.push_back(s.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));

  // Only b and d are open now, hence 2. The given end of 300 suits b, started at 200, but d
  // started at 400 and is clamped.
  auto n = st().EndOpenNodeSessionsForServer(ctx_, "srv_a", fromUnix(300));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(get("b").EndedAt, fromUnix(300));
  EXPECT_EQ(get("d").EndedAt, fromUnix(400));  // never before its start
  // A cutoff of 301 takes in the end at 300 and leaves c at 350 and d at 400.
  auto pruned = st().PruneNodeSessions(ctx_, fromUnix(301));
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 2);  // a (100) and b (300)
}

TEST_F(NodeSessionsTest, TunnelKills) {
  EXPECT_EQ(st().PutTunnelKill(ctx_, {.TunnelID = "tn_1"}).Message(),
            "store: tunnel kill needs a tunnel and a server id");
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_a", "abuse", fromUnix(10)}));
  // The same tunnel id with another server, an overlong reason and a later time covers each column
  // of the conflict branch at once.
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_1", "srv_b", std::string(3000, 'r'), fromUnix(20)}));
  ASSERT_FALSE(st().PutTunnelKill(ctx_, {"tn_0", "srv_b", "", fromUnix(10)}));
  auto kills = st().TunnelKillsForServer(ctx_, "srv_b");
  ASSERT_TRUE(kills.ok());
  ASSERT_EQ(kills->size(), 2u);
  EXPECT_EQ((*kills)[0].TunnelID, "tn_0");
  EXPECT_EQ((*kills)[1].CreatedAt, fromUnix(10));  // the first order's time stays
  EXPECT_EQ((*kills)[1].Reason.size(), 2048u);
  // The repeated order moved tn_1 to srv_b, so nothing is left for its first server.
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
  // tn_1 was in the list and is gone; tn_0 was not and must survive.
  EXPECT_EQ(st().TunnelKillsForServer(ctx_, "srv_b")->size(), 1u);
  EXPECT_FALSE(st().DeleteTunnelKills(ctx_, {"", ""}));
}

TEST_F(NodeSessionsTest, VerifiedKeys) {
  // Matches the store's limit, so k62 + 1 is the smallest refused value and k62 the largest that
  // must survive the round trip.
  const uint64_t k62 = uint64_t{1} << 62;
  EXPECT_EQ(st().PutVerifiedKeys(ctx_, {{.KeyMAC = "", .UserID = user_}}).Message(),
            "store: verified key needs a key MAC and a user");
  EXPECT_EQ(
      st().PutVerifiedKeys(ctx_, {{.KeyMAC = "m", .UserID = user_, .Gen = k62 + 1}}).Message(),
      "store: verified key generation out of range");
  int64_t other = MakeUser("o@example.com");
  // One batch mixes a real user with an id that has none, to show that the skipped row does not
  // stop the other.
  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m1", user_, "ext1", "pro", fromUnix(100), k62},
                                           {"m2", 424242, "x", "", Time{}, 1}}));
  auto k = st().GetVerifiedKey(ctx_, "m1");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(*k, (VerifiedKey{"m1", user_, "ext1", "pro", fromUnix(100), k62}));
  EXPECT_TRUE(Is(st().GetVerifiedKey(ctx_, "m2").error(), ErrNotFound));  // no such user
  // Changes the owner and lowers the generation; the zero time must become the clock's time.
  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m1", other, "ext2", "free", Time{}, 7}}));
  EXPECT_EQ(*st().GetVerifiedKey(ctx_, "m1"),
            (VerifiedKey{"m1", other, "ext2", "free", clock_.Now(), 7}));

  ASSERT_FALSE(st().PutVerifiedKeys(ctx_, {{"m3", user_, "e", "", fromUnix(50), 0}}));
  // Just m3, verified at 50, is older than 60. m1 was renewed at the clock's time and remains for
  // the next deletion to count.
  EXPECT_EQ(*st().PruneVerifiedKeys(ctx_, fromUnix(60)), 1);
  EXPECT_EQ(*st().DeleteVerifiedKeysForUser(ctx_, other), 1);
  EXPECT_EQ(st().DeleteVerifiedKey(ctx_, "").Message(), "store: key MAC is required");
  EXPECT_FALSE(st().DeleteVerifiedKey(ctx_, "never-stored"));
}

}  // namespace
}  // namespace qv::store
