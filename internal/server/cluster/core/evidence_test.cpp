/*
 * Checks the session record through its public calls, with every time passed in, so nothing
 * depends on the real clock. The tests of the record each fill an evidence of their own by
 * openLimited or seed and then question it. Days are handled as numbers: kDay0 is midnight of day
 * kD, and dayText turns a number into the text AuthorizedDay takes. A set Error counts as true, so
 * EXPECT_FALSE around openLimited means the session was accepted.
 */
#include "internal/server/cluster/core/evidence.h"

#include <gtest/gtest.h>

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 00:00:00 UTC, day 19675.
const Time kDay0 = Time(std::chrono::seconds(1699920000));
// 1699920000 / 86400 is exactly 19675, so kDay0 plus fewer than 24 hours stays on day kD.
constexpr int32_t kD = 19675;

evSession sess(const std::string& id, const std::string& srv, int64_t user,
               const std::string& cred = "", Time start = kDay0) {
  evSession s;
  s.ID = id;
  s.ServerID = srv;
  s.UserID = user;
  s.CredentialID = cred;
  s.Kind = "ticket";
  s.Start = start;
  return s;
}

// Undoes dayNumber for a whole day: sys_days also counts from 1970-01-01, so 19675 gives
// "2023-11-14".
std::string dayText(int32_t d) {
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(d))};
  char buf[16];
  snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
           unsigned(ymd.day()));
  return buf;
}

TEST(DayNumber, FlooredAlsoBefore1970) {
  EXPECT_EQ(dayNumber(kDay0), kD);
  EXPECT_EQ(dayNumber(kDay0 + 23h + 59min), kD);
  // One second before 1970 belongs to day -1; truncating toward zero would give 0.
  EXPECT_EQ(dayNumber(Time(std::chrono::seconds(-1))), -1);
  EXPECT_EQ(dayText(kD), "2023-11-14");
}

TEST(Evidence, OpeningTwiceCountsOnceAndIDsAreOneServersAndUsers) {
  evidence ev;
  EXPECT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 1)));
  EXPECT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 1)));
  EXPECT_EQ(ev.openOn("srv_a"), 1);
  EXPECT_EQ(ev.openLimited(0, 0, 0, sess("s1", "srv_b", 1)), ErrSessionIDInUse);
  EXPECT_EQ(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 2)), ErrSessionIDInUse);
  // An empty ID, an empty server or user 0 is refused with the same error as a taken ID.
  EXPECT_EQ(ev.openLimited(0, 0, 0, sess("", "srv_a", 1)), ErrSessionIDInUse);
  EXPECT_EQ(ev.openLimited(0, 0, 0, sess("s2", "", 1)), ErrSessionIDInUse);
  EXPECT_EQ(ev.openLimited(0, 0, 0, sess("s2", "srv_a", 0)), ErrSessionIDInUse);
}

TEST(Evidence, Bounds) {
  evidence ev;
  ASSERT_FALSE(ev.openLimited(1, 0, 0, sess("s1", "srv_a", 1, "tkt_1")));
  EXPECT_EQ(ev.openLimited(1, 0, 0, sess("s2", "srv_a", 1, "tkt_1")), ErrTooManyOpenSessions);
  // tkt_1 has reached its bound of 1 on srv_a, yet srv_b accepts it: the credential bound counts
  // within one server.
  EXPECT_FALSE(ev.openLimited(1, 0, 0, sess("s3", "srv_b", 1, "tkt_1")));
  // An empty credential ID is never refused by the credential bound.
  EXPECT_FALSE(ev.openLimited(1, 0, 0, sess("s4", "srv_a", 1)));
  EXPECT_FALSE(ev.openLimited(1, 0, 0, sess("s5", "srv_a", 1)));

  evidence per_server;
  ASSERT_FALSE(per_server.openLimited(0, 0, 2, sess("a", "srv_a", 1)));
  ASSERT_FALSE(per_server.openLimited(0, 0, 2, sess("b", "srv_a", 2)));
  // Users 1 and 2 fill srv_a's bound of 2. The refused ID then opens on srv_b, which shows that a
  // refusal leaves nothing behind.
  EXPECT_EQ(per_server.openLimited(0, 0, 2, sess("c", "srv_a", 3)), ErrTooManyOpenSessions);
  EXPECT_FALSE(per_server.openLimited(0, 0, 2, sess("c", "srv_b", 3)));

  evidence per_pair;
  ASSERT_FALSE(per_pair.openLimited(0, 1, 0, sess("a", "srv_a", 1)));
  EXPECT_EQ(per_pair.openLimited(0, 1, 0, sess("b", "srv_a", 1)), ErrTooManyOpenSessions);
  EXPECT_FALSE(per_pair.openLimited(0, 1, 0, sess("b", "srv_a", 2)));
}

TEST(Evidence, AClosedSessionLeavesItsDaysWithAnHourEitherSide) {
  evidence ev;
  // The session runs from 00:30 to 23:30 of day kD. An hour either side stretches that to 23:30
  // the day before and 00:30 the day after, so kD - 1 to kD + 1 are covered and kD - 2 and kD + 2
  // are not.
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 1, "", kDay0 + 30min)));
  auto now = kDay0 + 23h + 45min;
  auto [closed, ok] = ev.close("srv_a", "s1", 1, kDay0 + 23h + 30min, now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(closed.ID, "s1");
  EXPECT_FALSE(ev.Authorized("srv_a", 1));
  struct {
    int32_t day;
    bool want;
  } days[] = {{kD - 2, false}, {kD - 1, true}, {kD, true}, {kD + 1, true}, {kD + 2, false}};
  for (const auto& d : days) {
    // Asked three days later, so the answer has to come from the stored days: a closed session no
    // longer grows with the current time.
    EXPECT_EQ(ev.AuthorizedDay("srv_a", 1, dayText(d.day), now + 72h), d.want) << d.day;
  }
  EXPECT_EQ(ev.lastActive("srv_a", 1, now), kDay0 + 23h + 30min);
  EXPECT_EQ(ev.lastActive("srv_b", 1, now), Time{});
}

TEST(Evidence, AnOpenSessionCoversFromItsStartToNow) {
  evidence ev;
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 1, "", kDay0 + 12h)));
  // Noon of day kD + 2, so day kD + 3 has not begun. The noon start less an hour is still on day
  // kD, which leaves kD - 1 uncovered.
  auto now = kDay0 + 48h + 12h;
  EXPECT_FALSE(ev.AuthorizedDay("srv_a", 1, dayText(kD - 1), now));
  EXPECT_TRUE(ev.AuthorizedDay("srv_a", 1, dayText(kD), now));
  EXPECT_TRUE(ev.AuthorizedDay("srv_a", 1, dayText(kD + 2), now));
  EXPECT_FALSE(ev.AuthorizedDay("srv_a", 1, dayText(kD + 3), now));
  EXPECT_TRUE(ev.Authorized("srv_a", 1));
  EXPECT_EQ(ev.lastActive("srv_a", 1, now), now);
  // Month 13, no day, a day February lacks, no dashes, a letter for a digit: each is refused,
  // though the open session covers 2023-11-14 to 2023-11-16.
  for (const char* bad : {"2023-13-01", "2023-11", "2023-02-30", "20231114", "2023-11-1x"}) {
    EXPECT_FALSE(ev.AuthorizedDay("srv_a", 1, bad, now)) << bad;
  }
}

TEST(Evidence, AdjacentRangesMerge) {
  evidence ev;
  auto day = [](int32_t d) { return kDay0 + std::chrono::days(d - kD) + 12h; };
  // Sessions whose one-hour margins stay inside their days give exact ranges.
  std::vector<store::NodeSession> rows;
  // Both times are noon, so the hour either side reaches only 11:00 and 13:00 of the same day. The
  // set EndedAt makes the row a finished session.
  auto row = [&](const char* id, int32_t from, int32_t to) {
    store::NodeSession r;
    r.SessionID = id;
    r.ServerID = "srv_a";
    r.UserID = 1;
    r.StartedAt = day(from);
    r.EndedAt = day(to);
    rows.push_back(r);
  };
  row("a", kD, kD + 1);
  row("b", kD + 2, kD + 3);
  row("c", kD + 10, kD + 11);
  row("d", kD + 13, kD + 14);
  ev.seed(rows);
  auto now = day(kD + 20);
  // Rows a and b touch between kD + 1 and kD + 2, while c and d leave kD + 12 between them. That
  // day must stay uncovered, so joining ranges may not bridge a gap.
  for (int32_t d = kD; d <= kD + 3; ++d) EXPECT_TRUE(ev.AuthorizedDay("srv_a", 1, dayText(d), now));
  EXPECT_FALSE(ev.AuthorizedDay("srv_a", 1, dayText(kD + 12), now));
  EXPECT_TRUE(ev.AuthorizedDay("srv_a", 1, dayText(kD + 13), now));
}

TEST(Evidence, CloseTimesAndWrongCloses) {
  evidence ev;
  auto start = kDay0 + 10h;
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 1, "", start)));
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s2", "srv_a", 1, "", start)));
  EXPECT_FALSE(ev.close("srv_b", "s1", 1, Time{}, start).second);
  EXPECT_FALSE(ev.close("srv_a", "s1", 2, Time{}, start).second);
  EXPECT_FALSE(ev.close("srv_a", "nope", 1, Time{}, start).second);
  EXPECT_EQ(ev.openOn("srv_a"), 2);
  // A node end in the future ends at now; one before the start at the start.
  auto now = start + 1h;
  ASSERT_TRUE(ev.close("srv_a", "s1", 0, now + 5h, now).second);
  EXPECT_EQ(ev.lastActive("srv_a", 1, now), now);  // s2 still open
  // This end is raised to the start, 10:00, which is earlier than the 11:00 left by s1; the last
  // activity must not move back.
  ASSERT_TRUE(ev.close("srv_a", "s2", 1, start - 5h, now).second);
  EXPECT_EQ(ev.lastActive("srv_a", 1, now), now);  // the later end of the two
  EXPECT_EQ(ev.openOn("srv_a"), 0);
}

TEST(Evidence, QuestionsAndCloseServer) {
  evidence ev;
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s3", "srv_b", 2)));
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s1", "srv_a", 2)));
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s2", "srv_a", 1)));
  ASSERT_FALSE(ev.openLimited(0, 0, 0, sess("s4", "srv_a", 3)));
  EXPECT_EQ(ev.usersOn("srv_a"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ev.serversOf(2), (std::vector<std::string>{"srv_a", "srv_b"}));
  auto all = ev.openSessions("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ID, "s1");
  EXPECT_EQ(all[3].ID, "s4");
  EXPECT_TRUE(ev.sessionOn("srv_a", "s1", 2).second);
  EXPECT_FALSE(ev.sessionOn("srv_a", "s1", 1).second);
  EXPECT_FALSE(ev.sessionOn("srv_b", "s1", 2).second);

  std::set<std::string, std::less<>> keep{"s4"};
  // s4 is kept and s3 is on srv_b, so only s1 and s2 close.
  auto closed = ev.closeServer("srv_a", &keep, kDay0 + 1h);
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(ev.usersOn("srv_a"), (std::vector<int64_t>{3}));
  EXPECT_EQ(ev.closeServer("srv_a", nullptr, kDay0 + 1h).size(), 1u);
  EXPECT_EQ(ev.openOn("srv_a"), 0);
  EXPECT_TRUE(ev.openSessions("srv_a").empty());
  EXPECT_EQ(ev.serversOf(2), (std::vector<std::string>{"srv_b"}));
}

TEST(Evidence, PruneKeepsFortyDays) {
  evidence ev;
  auto at = [](int32_t d) { return kDay0 + std::chrono::days(d - kD) + 12h; };
  std::vector<store::NodeSession> rows(2);
  rows[0].SessionID = "old";
  rows[0].ServerID = "srv_a";
  rows[0].UserID = 1;
  rows[0].StartedAt = at(kD - 41);
  rows[0].EndedAt = at(kD - 41);
  rows[1] = rows[0];
  rows[1].SessionID = "edge";
  rows[1].UserID = 2;
  rows[1].StartedAt = at(kD - 40);
  rows[1].EndedAt = at(kD - 40);
  ev.seed(rows);
  // Pruning at noon of day kD drops the row of 41 days ago and keeps the one of exactly 40 days
  // ago.
  ev.prune(at(kD));
  EXPECT_FALSE(ev.AuthorizedDay("srv_a", 1, dayText(kD - 41), at(kD)));
  EXPECT_EQ(ev.lastActive("srv_a", 1, at(kD)), Time{});  // the entry went
  EXPECT_TRUE(ev.AuthorizedDay("srv_a", 2, dayText(kD - 40), at(kD)));
}

TEST(Evidence, SeedOpensSessionsWithoutBounds) {
  evidence ev;
  store::NodeSession r;
  r.SessionID = "s1";
  r.ServerID = "srv_a";
  r.UserID = 4;
  r.CredentialID = "tkt_1";
  r.CredentialKind = "resume";
  r.IssuedAt = kDay0 + 90s;
  r.StartedAt = kDay0 + 100s;
  r.ClientIP = "192.0.2.1";
  r.Redeemed = true;
  auto skipped = r;
  skipped.SessionID = "s2";
  skipped.UserID = 0;
  // The repeated row counts once and the row with user 0 is passed over. With no EndedAt, the
  // session stays open.
  ev.seed({r, r, skipped});
  auto [s, ok] = ev.session("s1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.IssuedAt, 1699920090);
  EXPECT_EQ(s.Kind, "resume");
  EXPECT_TRUE(s.Redeemed);
  EXPECT_EQ(ev.openOn("srv_a"), 1);
  EXPECT_FALSE(ev.session("s2").second);
}

}  // namespace
}  // namespace qv::cluster
