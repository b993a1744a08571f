/*
 * Exercises daily usage counters, tunnel records and the audit log through the public Store calls,
 * dropping to SQL or to bookUsage where those calls don't show enough. The fixture supplies the
 * store as st(), the context ctx_, MakeUser and a hand-driven clock_. The store takes its default
 * times from that clock, so a test can compare times exactly and moves them only with
 * clock_.Advance. Users are made first in these tests, since usage and tunnel records for an
 * unknown user id are refused with ErrNotFound.
 */
#include <gtest/gtest.h>

#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using namespace std::chrono;
using testing::StoreTest;

class UsageTest : public StoreTest {
 protected:
  // Reads server_usage_daily by SQL and returns one server's counters for one day. A missing row
  // comes back as zeros, so a caller can't tell it from a stored zero row.
  UsageTotals ServerDay(const std::string& server, const std::string& day) {
    UsageTotals t;
    Error e = st().DB()
                  .QueryRow(ctx_,
                            "SELECT bytes_in, bytes_out, requests FROM server_usage_daily WHERE "
                            "server_id = ? AND day = ?",
                            {server, day})
                  .Scan(&t.BytesIn, &t.BytesOut, &t.Requests);
    // Tested before the expectation below, because a day without a row is a valid answer here and
    // not a failure.
    if (Is(e, ErrNoRows)) return {};
    EXPECT_FALSE(e) << e;
    return t;
  }
};

TEST_F(UsageTest, AddUsageAccumulates) {
  int64_t uid = MakeUser("a@example.com");
  ASSERT_FALSE(st().AddUsage(ctx_, uid, "2024-01-02", 10, 20, 1));
  ASSERT_FALSE(st().AddUsage(ctx_, uid, "2024-01-02", 5, 5, 2));
  ASSERT_FALSE(st().AddUsage(ctx_, uid, "2024-01-03", 0, 0, 0));  // a zero row is still created
  auto days = st().UsageRange(ctx_, uid, "2024-01-01", "2024-01-31");
  ASSERT_TRUE(days.ok());
  ASSERT_EQ(days->size(), 2u);
  // Two calls for the same user and day add up in one row: 10+5 in, 20+5 out, 1+2 requests.
  // Total() is then 15+25 = 40 bytes, without the requests.
  EXPECT_EQ((*days)[0], (UsageDay{uid, "2024-01-02", 15, 25, 3}));
  EXPECT_EQ((*days)[0].Total(), 40);
  EXPECT_EQ((*days)[1], (UsageDay{uid, "2024-01-03", 0, 0, 0}));
  EXPECT_EQ(st().AddUsage(ctx_, 999, "2024-01-02", 1, 1, 1), ErrNotFound);
  // The text has the right shape but names no calendar day, so the check has to go beyond the
  // YYYY-MM-DD pattern.
  EXPECT_EQ(st().AddUsage(ctx_, uid, "2024-02-30", 1, 1, 1).Message(),
            "store: invalid day \"2024-02-30\" (want YYYY-MM-DD)");
  EXPECT_EQ(st().AddUsage(ctx_, uid, "2024-02-03", -1, 1, 1).Message(),
            "store: negative usage for 2024-02-03");
}

TEST_F(UsageTest, ServerBatches) {
  int64_t a = MakeUser("a@example.com");
  int64_t gone = MakeUser("gone@example.com");
  int64_t b = MakeUser("b@example.com");
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  // One row for each outcome: booked, skipped because the user was deleted, skipped because it is
  // all zeros, and booked on a second day.
  std::vector<UsageDay> rows = {
      {a, "2024-03-01", 100, 200, 3},
      {gone, "2024-03-01", 1000, 1000, 10},
      {b, "2024-03-01", 0, 0, 0},
      {b, "2024-03-02", 7, 8, 9},
  };
  ASSERT_FALSE(st().AddServerUsageBatch(ctx_, "srv_main", rows));
  // The server total holds only what was booked to a user. The deleted user's 1000/1000/10 is left
  // out, otherwise this day would read 1100/1200/13.
  EXPECT_EQ(ServerDay("srv_main", "2024-03-01"), (UsageTotals{100, 200, 3}));
  EXPECT_EQ(ServerDay("srv_main", "2024-03-02"), (UsageTotals{7, 8, 9}));
  // In a batch a zero row is dropped, whereas a direct AddUsage with zeros creates the row.
  EXPECT_TRUE(st().UsageRange(ctx_, b, "2024-03-01", "2024-03-01")->empty());

  // bookUsage reports what it booked.
  std::vector<UsageDay> booked;
  // bookUsage works inside the caller's transaction, so it is called through inTx here. It books
  // the same rows a second time, under another server.
  ASSERT_FALSE(st().inTx(ctx_, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(booked, bookUsage(ctx_, tx, "srv_x", rows));
    return {};
  }));
  // The result keeps the input order and holds only the first and last rows. The deleted user's
  // row and the zero row are missing from it.
  EXPECT_EQ(booked, (std::vector<UsageDay>{rows[0], rows[3]}));

  // The usage-only batch leaves server counters alone.
  ASSERT_FALSE(st().AddUsageBatch(ctx_, {{a, "2024-03-01", 1, 1, 1}}));
  EXPECT_EQ(ServerDay("srv_main", "2024-03-01"), (UsageTotals{100, 200, 3}));
  // Three bookings reached this user and day: 100 from the srv_main batch, 100 from the srv_x call
  // and 1 from the usage-only batch.
  EXPECT_EQ(st().UsageRange(ctx_, a, "2024-03-01", "2024-03-01")->at(0).BytesIn, 201);

  // A bad row anywhere books nothing.
  std::vector<UsageDay> bad = {{a, "2024-03-05", 1, 1, 1}, {a, "2023-02-30", 1, 1, 1}};
  // The valid row stands before the bad one in both lists, so a store that wrote rows as it
  // checked them would leave 2024-03-05 behind. The range read below finds neither day.
  EXPECT_EQ(st().AddServerUsageBatch(ctx_, "srv_main", bad).Message(),
            "store: invalid day \"2023-02-30\" (want YYYY-MM-DD)");
  std::vector<UsageDay> neg = {{a, "2024-03-05", 1, 1, 1}, {a, "2024-03-06", 1, -1, 1}};
  EXPECT_EQ(st().AddServerUsageBatch(ctx_, "srv_main", neg).Message(),
            "store: negative usage for 2024-03-06");
  EXPECT_TRUE(st().UsageRange(ctx_, a, "2024-03-05", "2024-03-06")->empty());
  // All zero rows and empty batches succeed and write nothing.
  ASSERT_FALSE(st().AddServerUsageBatch(ctx_, "srv_main", {{a, "2024-03-07", 0, 0, 0}}));
  ASSERT_FALSE(st().AddServerUsageBatch(ctx_, "srv_main", {}));
  EXPECT_TRUE(st().UsageRange(ctx_, a, "2024-03-07", "2024-03-07")->empty());
}

TEST_F(UsageTest, MonthsTotalsAndTopUsers) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  int64_t c = MakeUser("c@example.com");
  ASSERT_FALSE(st().SetUserExternalID(ctx_, b, "acct_b"));
  ASSERT_FALSE(st().AddUsageBatch(ctx_, {{a, "2024-01-31", 10, 10, 1},
                                         {a, "2024-02-01", 1, 1, 1},
                                         {b, "2024-01-15", 15, 5, 2},
                                         {c, "2024-01-20", 30, 0, 4}}));
  // 00:30 on 1 February at UTC+2 is still 31 January in UTC.
  Time t = sys_days(year(2024) / 1 / 31) + hours(22) + minutes(30);
  // The month is taken from the UTC date of t, so January's row counts and the one of 1 February
  // does not.
  EXPECT_EQ(*st().MonthUsage(ctx_, a, t), (UsageTotals{10, 10, 1}));
  EXPECT_EQ(*st().MonthUsage(ctx_, a, sys_days(year(2024) / 5 / 1)), (UsageTotals{}));
  // January over the three users: 10+15+30 = 55 in, 10+5+0 = 15 out, 1+2+4 = 7 requests. Both end
  // days belong to the range, as the row of 31 January shows.
  EXPECT_EQ(*st().TotalUsageRange(ctx_, "2024-01-01", "2024-01-31"), (UsageTotals{55, 15, 7}));
  EXPECT_EQ(*st().TotalUsageRange(ctx_, "2025-01-01", "2025-01-31"), (UsageTotals{}));
  // A limit of 0 means no limit, so the three users come back. The limit of 1 further down cuts
  // the list to one.
  auto top = st().TopUsersByUsage(ctx_, "2024-01-01", "2024-01-31", 0);
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(top->size(), 3u);
  // Ranking goes by bytes in plus bytes out: c has 30+0, a has 10+10 in January and b has 15+5.
  EXPECT_EQ((*top)[0].UserID, c);
  EXPECT_EQ((*top)[0].Email, "c@example.com");
  // a and b tie at 20 bytes: the lower id first.
  EXPECT_EQ((*top)[1].UserID, a);
  EXPECT_EQ((*top)[2].UserID, b);
  EXPECT_EQ((*top)[2].ExternalID, "acct_b");
  EXPECT_EQ((*top)[2].Total(), 20);
  EXPECT_EQ(st().TopUsersByUsage(ctx_, "2024-01-01", "2024-01-31", 1)->size(), 1u);
}

class TunnelRecordsTest : public StoreTest {};

TEST_F(TunnelRecordsTest, InsertEndAndList) {
  int64_t uid = MakeUser("a@example.com");
  TunnelRecord none{.UserID = uid};
  EXPECT_EQ(st().InsertTunnelRecord(ctx_, none).Message(), "store: tunnel id is required");
  // StartedAt is left unset on purpose: the insert fills it from the clock and writes it back into
  // r, which the checks below rely on.
  TunnelRecord r{.TunnelID = "tn_1",
                 .UserID = uid,
                 .Name = "web",
                 .Proto = "http",
                 .PublicURL = "https://web.example.com",
                 .LocalAddr = "localhost:3000",
                 .ClientIP = "127.0.0.1",
                 .ClientVersion = "1.0.0"};
  ASSERT_FALSE(st().InsertTunnelRecord(ctx_, r));
  EXPECT_EQ(r.StartedAt, clock_.Now());
  EXPECT_TRUE(r.Active());
  TunnelRecord ghost{.TunnelID = "tn_2", .UserID = 999};
  // An unknown user gives not-found, while a repeated tunnel id gives some other error. A caller
  // can therefore tell the two refusals apart.
  EXPECT_TRUE(Is(st().InsertTunnelRecord(ctx_, ghost), ErrNotFound));
  TunnelRecord dup{.TunnelID = "tn_1", .UserID = uid};
  Error de = st().InsertTunnelRecord(ctx_, dup);
  EXPECT_TRUE(de);
  EXPECT_FALSE(Is(de, ErrNotFound));

  auto list = st().ListTunnelRecords(ctx_, uid, 0);
  ASSERT_EQ(list->size(), 1u);
  // Compares the whole record, so a field lost or changed on its way through the table would show.
  // The failed inserts above left nothing in the list.
  EXPECT_EQ((*list)[0], r);

  clock_.Advance(seconds(60));
  // A zero end time stands for the present time of the clock, now 60 seconds after the start.
  ASSERT_FALSE(st().EndTunnelRecord(ctx_, "tn_1", Time{}, 10, 20, 3));
  Time first_end = clock_.Now();
  auto got = st().ListTunnelRecords(ctx_, uid, 0)->at(0);
  EXPECT_EQ(got.EndedAt, first_end);
  EXPECT_EQ(got.BytesOut, 20);
  EXPECT_FALSE(got.Active());
  // A repeated end keeps the first end time and takes the final counters.
  clock_.Advance(seconds(60));
  // This end time is 60 seconds later than the stored one and must be ignored, while 11, 21 and 4
  // replace the earlier 10, 20 and 3.
  ASSERT_FALSE(st().EndTunnelRecord(ctx_, "tn_1", clock_.Now(), 11, 21, 4));
  got = st().ListTunnelRecords(ctx_, uid, 0)->at(0);
  EXPECT_EQ(got.EndedAt, first_end);
  EXPECT_EQ(got.BytesIn, 11);
  EXPECT_EQ(got.Requests, 4);
  EXPECT_EQ(st().EndTunnelRecord(ctx_, "tn_missing", Time{}, 0, 0, 0), ErrNotFound);
}

TEST_F(TunnelRecordsTest, EndNeverBeforeStart) {
  int64_t uid = MakeUser("a@example.com");
  TunnelRecord r{.TunnelID = "tn_1", .UserID = uid, .StartedAt = clock_.Now()};
  ASSERT_FALSE(st().InsertTunnelRecord(ctx_, r));
  // The end lies an hour before the start. The call still succeeds and the stored end is raised to
  // the start, so the record lasts zero seconds instead of a negative time.
  ASSERT_FALSE(st().EndTunnelRecord(ctx_, "tn_1", clock_.Now() - hours(1), 1, 1, 1));
  EXPECT_EQ(st().ListTunnelRecords(ctx_, uid, 0)->at(0).EndedAt, r.StartedAt);
}

// Several ends in one write: each booked as a single end would be (the
// first end time stands, never before the start), a missing record gets its
// own not-found without costing the others, and a write that cannot run at
// all gives its error to every end of the list.
TEST_F(TunnelRecordsTest, EndsInOneWriteKeepEachOutcome) {
  int64_t uid = MakeUser("a@example.com");
  Time t0 = clock_.Now();
  for (const char* id : {"tn_1", "tn_2", "tn_3"}) {
    TunnelRecord r{.TunnelID = id, .UserID = uid, .StartedAt = t0};
    ASSERT_FALSE(st().InsertTunnelRecord(ctx_, r));
  }
  // tn_3 is closed before the batch, at 5 seconds, so that its entry below is a repeated end.
  ASSERT_FALSE(st().EndTunnelRecord(ctx_, "tn_3", t0 + seconds(5), 1, 1, 1));
  clock_.Advance(seconds(60));
  // The entries cover an ordinary end, an unknown id, an end before the start and a repeated end.
  // The last gives no time, which alone would mean the clock's present 60 seconds.
  std::vector<TunnelEnd> ends = {
      {.TunnelID = "tn_1", .EndedAt = t0 + seconds(30), .BytesIn = 10, .BytesOut = 20, .Requests = 3},
      {.TunnelID = "tn_missing", .BytesIn = 1},
      {.TunnelID = "tn_2", .EndedAt = t0 - hours(1), .BytesIn = 4},
      {.TunnelID = "tn_3", .BytesIn = 7, .Requests = 9},
  };
  // The counter is compared as a difference, so writes made while setting up the test don't
  // matter.
  auto before = st().batchStats();
  std::vector<Error> each;
  ASSERT_FALSE(st().EndTunnelRecordsBatched(ctx_, ends, &each));
  EXPECT_EQ(st().batchStats().Batches - before.Batches, 1u);
  // Results line up with the input by index. The call as a whole reports success even though entry
  // 1 has its own not-found.
  ASSERT_EQ(each.size(), ends.size());
  EXPECT_FALSE(each[0]);
  EXPECT_EQ(each[1], ErrNotFound);
  EXPECT_FALSE(each[2]);
  EXPECT_FALSE(each[3]);
  std::map<std::string, TunnelRecord> got;
  auto list = st().ListTunnelRecords(ctx_, uid, 0);
  ASSERT_TRUE(list.ok()) << list.error();
  for (const TunnelRecord& r : *list) got[r.TunnelID] = r;
  EXPECT_EQ(got["tn_1"].EndedAt, t0 + seconds(30));
  EXPECT_EQ(got["tn_1"].BytesOut, 20);
  EXPECT_EQ(got["tn_1"].Requests, 3);
  EXPECT_EQ(got["tn_2"].EndedAt, t0);  // never before its start
  EXPECT_EQ(got["tn_2"].BytesIn, 4);
  EXPECT_EQ(got["tn_3"].EndedAt, t0 + seconds(5));  // the first end stands
  EXPECT_EQ(got["tn_3"].Requests, 9);

  // A cancelled context stands in for a write that can't run. The vector still holds the earlier
  // results, so its old successes have to be overwritten.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  Error whole = st().EndTunnelRecordsBatched(done, ends, &each);
  EXPECT_TRUE(whole);
  ASSERT_EQ(each.size(), ends.size());
  for (const Error& e : each) EXPECT_EQ(e, whole);
}

TEST_F(TunnelRecordsTest, CloseOpenAndListOrder) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  Time t0 = clock_.Now();
  // r1 and r2 are open and r2 starts two hours later. r3 starts together with r1 but has already
  // ended, so it must be left alone by the closing call.
  TunnelRecord r1{
      .TunnelID = "tn_1", .UserID = a, .StartedAt = t0, .ServerID = "srv_a", .SessionID = "ses_1"};
  TunnelRecord r2{.TunnelID = "tn_2", .UserID = b, .StartedAt = t0 + hours(2)};
  TunnelRecord r3{.TunnelID = "tn_3", .UserID = a, .StartedAt = t0, .EndedAt = t0 + seconds(5)};
  // Iterates over pointers because the insert writes back into the record it is given. Copies
  // would leave r1 to r3 unchanged.
  for (auto* r : {&r1, &r2, &r3}) ASSERT_FALSE(st().InsertTunnelRecord(ctx_, *r));
  // User id 0 lists the records of both users and limit 0 sets no limit. The newest start comes
  // first.
  auto all = st().ListTunnelRecords(ctx_, 0, 0);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].TunnelID, "tn_2");
  EXPECT_EQ((*all)[1].TunnelID, "tn_3");  // same start as tn_1, higher id
  EXPECT_EQ((*all)[2].ServerID, "srv_a");
  EXPECT_EQ((*all)[2].SessionID, "ses_1");
  EXPECT_EQ(st().ListTunnelRecords(ctx_, a, 1)->size(), 1u);
  // Closing at a time before tn_2's start stores its start instead.
  auto n = st().CloseOpenTunnelRecords(ctx_, t0 + hours(1));
  ASSERT_TRUE(n.ok());
  // Counts only the records this call closed: tn_1 and tn_2, not the already ended tn_3.
  EXPECT_EQ(*n, 2);
  all = st().ListTunnelRecords(ctx_, 0, 0);
  EXPECT_EQ((*all)[0].EndedAt, t0 + hours(2));
  EXPECT_EQ((*all)[1].EndedAt, t0 + seconds(5));
  EXPECT_EQ((*all)[2].EndedAt, t0 + hours(1));
  // Nothing is open any more, so a second run changes no record and returns 0.
  EXPECT_EQ(*st().CloseOpenTunnelRecords(ctx_, Time{}), 0);
}

TEST_F(TunnelRecordsTest, PruneInBatches) {
  int64_t uid = MakeUser("a@example.com");
  Time old = clock_.Now() - hours(24 * 100);
  // Rows go in by SQL with one prepared statement and one transaction, which spares 12000 separate
  // store calls. Each ended 10 seconds after a start 100 days ago, well before the cutoff used
  // below.
  ASSERT_FALSE(st().inTx(ctx_, [&](Tx& tx) -> Error {
    auto stmt = tx.Prepare(
        "INSERT INTO tunnel_records (tunnel_id, user_id, started_at, ended_at) VALUES (?, ?, ?, "
        "?)");
    if (!stmt.ok()) return stmt.error();
    for (int i = 0; i < 12000; ++i) {
      auto r =
          stmt->Exec(ctx_, {fmt::format("tn_{}", i), uid, unixSeconds(old), unixSeconds(old) + 10});
      if (!r.ok()) return r.error();
    }
    return {};
  }));
  // Both survivors are as old as the pruned rows by start time. One has no end and the other ended
  // just now, so pruning must judge by the end time and skip open records.
  TunnelRecord open{.TunnelID = "tn_open", .UserID = uid, .StartedAt = old};
  TunnelRecord recent{
      .TunnelID = "tn_recent", .UserID = uid, .StartedAt = old, .EndedAt = clock_.Now()};
  ASSERT_FALSE(st().InsertTunnelRecord(ctx_, open));
  ASSERT_FALSE(st().InsertTunnelRecord(ctx_, recent));
  PruneResult res = st().PruneTunnelRecords(ctx_, clock_.Now() - hours(24));
  EXPECT_FALSE(res.Err);
  // Deleted is the total for the whole call, however many batches it took.
  EXPECT_EQ(res.Deleted, 12000);
  auto left = st().ListTunnelRecords(ctx_, uid, 0);
  ASSERT_EQ(left->size(), 2u);
}

class AuditTest : public StoreTest {};

TEST_F(AuditTest, AddAndList) {
  int64_t uid = MakeUser("admin@example.com");
  EXPECT_EQ(st().AddAudit(ctx_, uid, "", "t", "d").Message(), "store: audit action is required");
  ASSERT_FALSE(st().AddAudit(ctx_, uid, "user.create", "user:2", "by admin"));
  // Actor 0 stands for no user, and 777 is an id without a user row. Both entries are accepted,
  // and they list with an empty ActorEmail.
  ASSERT_FALSE(st().AddAudit(ctx_, 0, "system.cleanup", "", ""));
  ASSERT_FALSE(st().AddAudit(ctx_, 777, "user.gone", "", ""));
  clock_.Advance(seconds(1));
  ASSERT_FALSE(st().AddAudit(ctx_, uid, "plan.update", "plan:1", ""));
  auto page = st().ListAudit(ctx_, 2, 0);
  ASSERT_TRUE(page.ok()) << page.error();
  // Total counts the whole log and not the page of two. It also shows that the refused entry with
  // the empty action was not written.
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Action, "plan.update");
  EXPECT_EQ(page->Items[0].ActorEmail, "admin@example.com");
  EXPECT_EQ(page->Items[0].CreatedAt, clock_.Now());
  // The first three entries share one timestamp, so the one added last comes first among them.
  EXPECT_EQ(page->Items[1].Action, "user.gone");
  EXPECT_EQ(page->Items[1].ActorEmail, "");
  // Limit 0 returns the full log, and a negative offset counts as 0.
  auto rest = st().ListAudit(ctx_, 0, -1);
  EXPECT_EQ(rest->Items.size(), 4u);
  EXPECT_EQ(rest->Items[2].ActorEmail, "");
  auto beyond = st().ListAudit(ctx_, 10, 50);
  // A page past the end is empty but no error, and it still carries the total.
  EXPECT_TRUE(beyond->Items.empty());
  EXPECT_EQ(beyond->Total, 4);
}

}  // namespace
}  // namespace qv::store
