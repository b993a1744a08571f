/*
 * Tests how the store books usage that servers report in numbered batches, against the store that
 * the StoreTest fixture provides. A batch belongs to an epoch of one server, and the epoch has to
 * be registered before its first batch is sent. From then on the applied sequence number decides
 * whether a batch is booked, a duplicate or a gap. Booked rows feed both the per-user and the
 * per-server totals, while doubtful rows wait in quarantine until they are resolved. The later
 * tests cover skipped batches, pruning and the monthly queries, often reading the tables directly
 * to show that nothing extra was written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

// Gives each test two users and epoch ep1 of srv_a with nothing applied, so the first batch a test
// sends there has to be number 1.
class UsageIngestTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = MakeUser("alice@example.com");
    bob_ = MakeUser("bob@example.com");
    // Without this registration every ingest into ep1 would fail with ErrNotFound. A fatal failure
    // in SetUp also keeps the test body from running on a half-built fixture.
    auto r = st().EnsureUsageEpochs(ctx_, "srv_a", {{"ep1", 1, 0, 1}}, Time{});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Uses EXPECT because the ASSERT macros return void and can't be used in a function with a
  // result. After a failure the caller gets zero totals and the test goes on.
  UsageTotals userMonth(int64_t user) {
    auto r = st().MonthUsage(ctx_, user, clock_.Now());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value_or({});
  }
  int64_t serverDay(const std::string& server, const std::string& day) {
    auto r = st().ServerUsageForDay(ctx_, day);
    EXPECT_TRUE(r.ok()) << r.error();
    // A server without an entry for the day reads as 0, so a caller can't tell a missing counter
    // row from one that holds zero.
    if (!r.ok() || !r->count(server)) return 0;
    return r->at(server);
  }
  int64_t count(const std::string& sql) {
    // Starts at -1, which no COUNT(*) can return, so a failed query isn't mistaken for an empty
    // table.
    int64_t n = -1;
    Error e = st().DB().QueryRow(ctx_, sql).Scan(&n);
    EXPECT_FALSE(e) << e;
    return n;
  }

  // Has to be the day of the test clock: userMonth asks for the clock's month, and the lost row
  // that SkipUsage writes is expected to carry this day.
  const std::string day_ = "2023-11-14";
  int64_t alice_ = 0, bob_ = 0;
};

TEST_F(UsageIngestTest, SameBatchFromManyThreadsIsBookedOnce) {
  // Every thread sends every batch 1..10 in order, retrying a gap, as nodes
  // that resend do. Each batch must count exactly once.
  constexpr int kThreads = 8, kBatches = 10;
  // The threads share these counters, so they are atomic. Each send that is not a gap raises just
  // one of them, which lets the sums be checked at the end.
  std::atomic<int> applied{0}, duplicates{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t seq = 1; seq <= kBatches; ++seq) {
        for (;;) {
          auto r = st().IngestServerUsage(ctx_, "srv_a", "ep1", seq,
                                          {{alice_, day_, 100, 10, 1}, {bob_, day_, 7, 3, 2}}, {},
                                          Time{});
          if (!r.ok()) {
            ++failures;
            break;
          }
          // A gap books nothing and raises no counter, so the same batch is sent again instead of
          // moving on to the next number.
          if (r->Gap) continue;
          if (r->Duplicate) {
            ++duplicates;
          } else {
            ++applied;
          }
          break;
        }
      }
    });
  }
  // The threads hold references to the locals above, so all must finish before the counters are
  // read or the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(applied.load(), kBatches);
  // 8 threads send 10 batches each, which makes 80 sends. 10 of them are applied and the other 70
  // must come back as duplicates.
  EXPECT_EQ(duplicates.load(), kThreads * kBatches - kBatches);
  EXPECT_EQ(userMonth(alice_), (UsageTotals{100 * kBatches, 10 * kBatches, kBatches}));
  EXPECT_EQ(userMonth(bob_), (UsageTotals{7 * kBatches, 3 * kBatches, 2 * kBatches}));
  // The server counts bytes in plus bytes out over all users: 100 + 10 for alice and 7 + 3 for bob
  // give 120 a batch, or 1200 in total.
  EXPECT_EQ(serverDay("srv_a", day_), (110 + 10) * kBatches);
}

TEST_F(UsageIngestTest, DuplicateAndGapBookNothing) {
  auto r = st().IngestServerUsage(ctx_, "srv_a", "ep1", 1, {{alice_, day_, 5, 5, 1}}, {}, Time{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->Duplicate);
  EXPECT_FALSE(r->Gap);
  EXPECT_EQ(r->AppliedSeq, 1u);
  EXPECT_EQ(r->Applied, (std::vector<UsageDay>{{alice_, day_, 5, 5, 1}}));

  struct Case {
    uint64_t seq;
    bool dup, gap;
  };
  // With batch 1 applied, 1 is a duplicate, while 3 and 100 are gaps because 2 has not arrived.
  // Each call carries a usage row and a quarantine row, to show that neither is kept.
  for (Case c : {Case{1, true, false}, Case{3, false, true}, Case{100, false, true}}) {
    auto again =
        st().IngestServerUsage(ctx_, "srv_a", "ep1", c.seq, {{alice_, day_, 5, 5, 1}},
                               {{0, "", "", 0, alice_, day_, 1, 1, 1, "implausible"}}, Time{});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->Duplicate, c.dup) << c.seq;
    EXPECT_EQ(again->Gap, c.gap) << c.seq;
    EXPECT_EQ(again->AppliedSeq, 1u);
    EXPECT_TRUE(again->Applied.empty());
    EXPECT_EQ(again->Quarantined, 0);
  }
  EXPECT_EQ(userMonth(alice_), (UsageTotals{5, 5, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_quarantine"), 0);
}

TEST_F(UsageIngestTest, RowsMergedSortedAndDeletedUsersSkipped) {
  int64_t gone = MakeUser("gone@example.com");
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the deletion
  // succeeded.
  ASSERT_FALSE(st().DeleteUser(ctx_, gone));
  // Alice's two rows for the 14th are merged into 2 + 4 = 6 bytes in, and bob's zero row adds
  // nothing to his 1. The input is out of order on purpose: the result is sorted by user, then by
  // day.
  auto r = st().IngestServerUsage(ctx_, "srv_a", "ep1", 1,
                                  {{bob_, "2023-11-14", 1, 0, 0},
                                   {alice_, "2023-11-14", 2, 0, 0},
                                   {gone, "2023-11-14", 50, 50, 50},
                                   {alice_, "2023-11-13", 3, 0, 0},
                                   {alice_, "2023-11-14", 4, 1, 1},
                                   {bob_, "2023-11-14", 0, 0, 0}},
                                  {}, Time{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Applied, (std::vector<UsageDay>{{alice_, "2023-11-13", 3, 0, 0},
                                               {alice_, "2023-11-14", 6, 1, 1},
                                               {bob_, "2023-11-14", 1, 0, 0}}));
  // The deleted user's traffic counts for nobody, not even the server.
  EXPECT_EQ(serverDay("srv_a", "2023-11-14"), 8);
  EXPECT_EQ(serverDay("srv_a", "2023-11-13"), 3);
}

TEST_F(UsageIngestTest, ValidationRefusesBeforeWriting) {
  // The largest values accepted: 2^50 for a single counter and 2^53 for a batch number. One more
  // than either is refused.
  const int64_t k50 = int64_t{1} << 50;
  const uint64_t k53 = uint64_t{1} << 53;
  // Usage rows and quarantine rows count against one shared limit: 4000 + 1001 is one over 5000,
  // although neither list is too long alone.
  std::vector<UsageDay> many(4000, UsageDay{alice_, day_, 1, 0, 0});
  std::vector<QuarantinedUsage> q1001(
      1001, QuarantinedUsage{0, "", "", 0, alice_, day_, 1, 0, 0, "too_old"});
  struct Case {
    const char* name;
    std::string server, epoch;
    uint64_t seq;
    std::vector<UsageDay> rows;
    std::vector<QuarantinedUsage> q;
    std::string want;  // empty: accepted
  };
  // Each case breaks one rule and keeps to the others, so the message shows which check refused
  // it. 2023-02-30 has the right shape but is no calendar date. The reason "lost" is refused in a
  // report; SkipUsage writes such rows itself.
  std::vector<Case> cases = {
      {"no server", "", "ep1", 1, {}, {}, "store: server id is required"},
      {"bad epoch", "srv_a", "ep 1", 1, {}, {}, "store: invalid usage epoch \"ep 1\""},
      {"long epoch",
       "srv_a",
       std::string(65, 'a'),
       1,
       {},
       {},
       "store: invalid usage epoch \"" + std::string(65, 'a') + "\""},
      {"seq 0", "srv_a", "ep1", 0, {}, {}, "store: usage seq 0 out of range"},
      {"seq 2^53+1",
       "srv_a",
       "ep1",
       k53 + 1,
       {},
       {},
       "store: usage seq 9007199254740993 out of range"},
      {"too many rows", "srv_a", "ep1", 1, many, q1001,
       "store: usage batch has 5001 rows (max 5000)"},
      {"no user",
       "srv_a",
       "ep1",
       1,
       {{0, day_, 1, 1, 1}},
       {},
       "store: usage row without user (day 2023-11-14)"},
      {"bad day",
       "srv_a",
       "ep1",
       1,
       {{alice_, "2023-02-30", 1, 1, 1}},
       {},
       "store: invalid day \"2023-02-30\" (want YYYY-MM-DD)"},
      {"counter over 2^50",
       "srv_a",
       "ep1",
       1,
       {{alice_, day_, k50 + 1, 0, 0}},
       {},
       fmt::format("store: usage counters out of range for user {} on {}", alice_, day_)},
      {"negative counter",
       "srv_a",
       "ep1",
       1,
       {{alice_, day_, 0, -1, 0}},
       {},
       fmt::format("store: usage counters out of range for user {} on {}", alice_, day_)},
      {"lost in report",
       "srv_a",
       "ep1",
       1,
       {},
       {{0, "", "", 0, alice_, day_, 1, 1, 1, "lost"}},
       "store: invalid quarantine reason \"lost\""},
  };
  for (const Case& c : cases) {
    auto r = st().IngestServerUsage(ctx_, c.server, c.epoch, c.seq, c.rows, c.q, Time{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The applied number must still be 0. Had a refused batch raised it, batch 1 below would come
  // back as a duplicate.
  EXPECT_EQ(count("SELECT applied_seq FROM server_usage_epochs WHERE epoch = 'ep1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_daily"), 0);

  // The bounds themselves are accepted: 4000 + 1000 rows, 2^50, batch 2^53.
  std::vector<QuarantinedUsage> q1000(q1001.begin(), q1001.end() - 1);
  auto ok = st().IngestServerUsage(ctx_, "srv_a", "ep1", 1, many, q1000, Time{});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Quarantined, 1000);
  auto big =
      st().IngestServerUsage(ctx_, "srv_a", "ep1", 2, {{alice_, day_, k50, 0, 0}}, {}, Time{});
  ASSERT_TRUE(big.ok()) << big.error();
  // An epoch registered with first batch 2^53 starts with 2^53 - 1 applied, so the highest number
  // can be tested without sending those before it.
  ASSERT_TRUE(st().EnsureUsageEpochs(ctx_, "srv_a", {{"ep2", k53, 0, k53}}, Time{}).ok());
  auto last = st().IngestServerUsage(ctx_, "srv_a", "ep2", k53, {}, {}, Time{});
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->AppliedSeq, k53);
}

TEST_F(UsageIngestTest, EmptyAndZeroBatchesRaiseAppliedSeqAndKeepQuarantine) {
  // A row with only zero counters is left out of Applied, yet the batch still counts as applied.
  // If it did not, the next batch would be a gap.
  auto r = st().IngestServerUsage(ctx_, "srv_a", "ep1", 1, {{alice_, day_, 0, 0, 0}},
                                  {{0, "", "", 0, bob_, day_, 9, 9, 9, "no_session"}}, Time{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->Applied.empty());
  EXPECT_EQ(r->Quarantined, 1);
  EXPECT_EQ(r->AppliedSeq, 1u);
  auto empty = st().IngestServerUsage(ctx_, "srv_a", "ep1", 2, {}, {}, Time{});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->AppliedSeq, 2u);

  auto open = st().ListQuarantinedUsage(ctx_, "srv_a", 0);
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_EQ(open->size(), 1u);
  // The report left server, epoch and sequence blank. The store fills them in from the arguments
  // of the ingest call.
  const QuarantinedUsage& q = open->front();
  EXPECT_EQ(q.ServerID, "srv_a");
  EXPECT_EQ(q.Epoch, "ep1");
  EXPECT_EQ(q.Seq, 1u);
  EXPECT_EQ(q.UserID, bob_);
  EXPECT_EQ(q.Reason, "no_session");
  // Passing Time{} as the time makes the store use its own clock, here the fixture's.
  EXPECT_EQ(q.CreatedAt, clock_.Now());
  EXPECT_TRUE(q.Resolution.empty());
  // Quarantined usage stays out of the user's totals for as long as it is unresolved.
  EXPECT_EQ(userMonth(bob_), UsageTotals{});
  auto last = st().ServerLastAppliedAt(ctx_, "srv_a");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, clock_.Now());
}

TEST_F(UsageIngestTest, EnsureEpochsStartsAfterSealedBatches) {
  // The first number of an entry is the first batch to expect, so 5 starts new5 with 4 applied.
  // The second says how far batches were sealed and causes the warning. When an epoch appears
  // twice in one call, the first entry counts: the result is 4, not 8.
  auto r = st().EnsureUsageEpochs(
      ctx_, "srv_b", {{"new1", 1, 0, 1}, {"new5", 5, 4, 9}, {"new5", 9, 9, 9}}, Time{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Epochs, (std::vector<EpochApplied>{{"new1", 0}, {"new5", 4}}));
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"usage epoch new5 was unknown to this database although "
                                     "batches up to 4 were sealed; batches 1-4 were never applied "
                                     "here"});
  // With 4 applied, batch 6 is a gap and leaves the number alone, so 5 is still accepted
  // afterwards.
  auto gap = st().IngestServerUsage(ctx_, "srv_b", "new5", 6, {}, {}, Time{});
  ASSERT_TRUE(gap.ok());
  EXPECT_TRUE(gap->Gap);
  auto next = st().IngestServerUsage(ctx_, "srv_b", "new5", 5, {}, {}, Time{});
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->Gap || next->Duplicate);

  // Registering again reports the stored number and warns no more.
  auto again = st().EnsureUsageEpochs(ctx_, "srv_b", {{"new5", 5, 0, 5}}, Time{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Epochs, (std::vector<EpochApplied>{{"new5", 5}}));
  EXPECT_TRUE(again->Warnings.empty());

  auto bad = st().EnsureUsageEpochs(ctx_, "srv_b", {{"x", (uint64_t{1} << 53) + 1, 0, 0}}, Time{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "store: usage seq out of range in epoch x");
}

TEST_F(UsageIngestTest, UnknownEpochIsNotFound) {
  auto r = st().IngestServerUsage(ctx_, "srv_a", "nope", 1, {}, {}, Time{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().Message(),
            "store: not found: usage epoch nope is not known for server srv_a");
  // ep1 exists, but for srv_a. Epochs are looked up by server and name together, so srv_x doesn't
  // find it.
  auto s = st().SkipUsage(ctx_, "srv_x", "ep1", 3, "gone", Time{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNotFound));
}

TEST_F(UsageIngestTest, SkipLeavesLostRowAndAuditEntryAndBooksNothing) {
  for (uint64_t seq = 1; seq <= 6; ++seq) {
    ASSERT_TRUE(st().IngestServerUsage(ctx_, "srv_a", "ep1", seq, {}, {}, Time{}).ok());
  }
  // Batches 1-6 are applied, so skipping up to 10 gives up 7-10. The reason is cleaned before it
  // is stored: the line break turns into a space, and the control character and the space at the
  // end are dropped.
  auto r = st().SkipUsage(ctx_, "srv_a", "ep1", 10, "disk\nfull\x01 ", Time{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 10u);

  auto open = st().ListQuarantinedUsage(ctx_, "", 0);
  ASSERT_TRUE(open.ok());
  // One row stands for all four lost batches and carries the last number, 10. It has no user and
  // only zero counters, since nobody can tell whose traffic was in them.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().Reason, "lost");
  EXPECT_EQ(open->front().Seq, 10u);
  EXPECT_EQ(open->front().UserID, 0);
  EXPECT_EQ(open->front().Day, day_);
  EXPECT_EQ(open->front().BytesIn + open->front().BytesOut + open->front().Requests, 0);

  auto audit = st().ListAudit(ctx_, 0, 0);
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->Items.size(), 1u);
  EXPECT_EQ(audit->Items[0].Action, "cluster.usage_skip");
  EXPECT_EQ(audit->Items[0].Target, "srv_a");
  EXPECT_EQ(audit->Items[0].ActorID, 0);
  EXPECT_EQ(audit->Items[0].Detail, "usage epoch ep1: batches 7-10 were lost (disk full)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_daily"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_usage_daily"), 0);

  // Repeating writes nothing; the next batch is 11.
  auto again = st().SkipUsage(ctx_, "srv_a", "ep1", 10, "again", Time{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_quarantine"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
  auto next = st().IngestServerUsage(ctx_, "srv_a", "ep1", 11, {}, {}, Time{});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->AppliedSeq, 11u);
}

TEST(SanitizeReasonTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // Control characters and invalid bytes become spaces, then the ends are trimmed; runs of spaces
  // inside are kept. If nothing is left, the fallback text is used. The limit is 200 bytes and
  // never splits a character: 199 letters plus a two-byte one make 201 bytes, so the whole last
  // character goes.
  for (const Case& c : std::vector<Case>{
           {"", "no reason given"},
           {"\x01\x02\n\t\x7f", "no reason given"},
           {"  node\tlost  spool ", "node lost  spool"},
           {"bad \xff byte", "bad   byte"},
           {"\xc2\x85"
            "x\xc2\xa0",
            "x"},  // U+0085 is a control character, U+00A0 a space
           {std::string(300, 'a'), std::string(200, 'a')},
           {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a')},
       }) {
    EXPECT_EQ(sanitizeReason(c.in), c.want) << c.in;
  }
}

TEST_F(UsageIngestTest, ResolutionBooksExactlyWhatItSays) {
  int64_t carol = MakeUser("carol@example.com");
  ASSERT_TRUE(st().IngestServerUsage(ctx_, "srv_a", "ep1", 1, {},
                                     {{0, "", "", 0, alice_, day_, 100, 20, 3, "implausible"},
                                      {0, "", "", 0, bob_, day_, 50, 5, 1, "too_old"},
                                      {0, "", "", 0, carol, day_, 9, 9, 9, "no_session"}},
                                     Time{})
                  .ok());
  // Batches 2 and 3 are lost, which adds a fourth open row to the three from the report.
  ASSERT_TRUE(st().SkipUsage(ctx_, "srv_a", "ep1", 3, "", Time{}).ok());
  auto open = st().ListQuarantinedUsage(ctx_, "srv_a", 0);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 4u);
  int64_t id_alice = 0, id_bob = 0, id_carol = 0, id_lost = 0;
  for (const auto& q : *open) {
    // The database assigns the ids, so rows are found by their content. The lost row has no user
    // and is recognised by its reason.
    if (q.UserID == alice_) id_alice = q.ID;
    if (q.UserID == bob_) id_bob = q.ID;
    if (q.UserID == carol) id_carol = q.ID;
    if (q.Reason == "lost") id_lost = q.ID;
  }
  // Carol is deleted only after her row was quarantined, so that resolving meets a row whose user
  // no longer exists.
  ASSERT_FALSE(st().DeleteUser(ctx_, carol));

  // Apply alice's row (twice in the list), carol's (user gone) and the lost
  // row: only alice's usage is booked, for her and for the server.
  auto booked =
      st().ResolveQuarantinedUsage(ctx_, {id_alice, id_alice, id_carol, id_lost}, true, Time{});
  ASSERT_TRUE(booked.ok()) << booked.error();
  EXPECT_EQ(*booked, (std::vector<UsageDay>{{alice_, day_, 100, 20, 3}}));
  EXPECT_EQ(userMonth(alice_), (UsageTotals{100, 20, 3}));
  // Only alice's 100 + 20 bytes. Booking her repeated id twice would give 240, and carol's row
  // would add another 18.
  EXPECT_EQ(serverDay("srv_a", day_), 120);
  // Reads the table directly, because ListQuarantinedUsage no longer returns rows once they are
  // resolved.
  auto resolution = [&](int64_t id) {
    std::string r;
    EXPECT_FALSE(st().DB()
                     .QueryRow(ctx_, "SELECT resolution FROM usage_quarantine WHERE id = ?", {id})
                     .Scan(&r));
    return r;
  };
  EXPECT_EQ(resolution(id_alice), "applied");
  EXPECT_EQ(resolution(id_carol), "discarded");  // nothing was booked for a deleted user
  EXPECT_EQ(resolution(id_lost), "applied");

  // Discarding books nothing.
  auto discarded = st().ResolveQuarantinedUsage(ctx_, {id_bob}, false, Time{});
  ASSERT_TRUE(discarded.ok());
  EXPECT_TRUE(discarded->empty());
  EXPECT_EQ(resolution(id_bob), "discarded");
  EXPECT_EQ(userMonth(bob_), UsageTotals{});

  // All resolved already (or unknown): not found, nothing changes.
  auto none = st().ResolveQuarantinedUsage(ctx_, {id_alice, id_bob, 9999}, true, Time{});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
  EXPECT_EQ(userMonth(alice_), (UsageTotals{100, 20, 3}));
  auto left = st().ListQuarantinedUsage(ctx_, "", 0);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST_F(UsageIngestTest, PruneServerUsageKeepsTheDayAndOpenRows) {
  ASSERT_TRUE(
      st().IngestServerUsage(ctx_, "srv_a", "ep1", 1,
                             {{alice_, "2025-02-28", 1, 1, 1}, {alice_, "2025-03-01", 2, 2, 2}},
                             {{0, "", "", 0, bob_, day_, 1, 1, 1, "too_old"},
                              {0, "", "", 0, bob_, day_, 2, 2, 2, "too_old"}},
                             Time{})
          .ok());
  // Two rows are open, and a limit of 1 returns one of them. The other tests pass 0 and get every
  // open row.
  auto open = st().ListQuarantinedUsage(ctx_, "", 1);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);  // the limit holds
  // Resolve one row on 28 February 2025 23:00 UTC; the other stays open.
  Time feb28 = fromUnix(1740783600);
  ASSERT_TRUE(st().ResolveQuarantinedUsage(ctx_, {open->front().ID}, false, feb28).ok());
  auto n = st().PruneServerUsage(ctx_, "2025-03-01");
  ASSERT_TRUE(n.ok()) << n.error();
  // The cutoff day itself is kept, so 1 March still shows 2 + 2 = 4 bytes. The open row was
  // created in 2023, long before the cutoff, but unresolved rows are never pruned by age.
  EXPECT_EQ(*n, 2);  // the 28 February counters and the resolved row
  EXPECT_EQ(serverDay("srv_a", "2025-03-01"), 4);
  EXPECT_EQ(serverDay("srv_a", "2025-02-28"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_quarantine"), 1);
  auto bad = st().PruneServerUsage(ctx_, "2025-3-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "store: invalid day \"2025-3-1\" (want YYYY-MM-DD)");
}

TEST_F(UsageIngestTest, PruneUsageEpochsKeepsNewestOfSeenServer) {
  Server seen{.Name = "seen", .Role = "edge", .Host = "seen.example.net"};
  Server idle{.Name = "idle", .Role = "edge", .Host = "idle.example.net"};
  // The servers have to be created first, because the epochs below are registered under the ids
  // this fills in.
  ASSERT_FALSE(st().CreateServer(ctx_, seen));
  ASSERT_FALSE(st().CreateServer(ctx_, idle));
  Time t0 = clock_.Now();
  // Epochs are registered at 0 and 10 seconds, which makes one of each pair the newest. All are
  // older than the cutoff at 100 seconds, so age alone would remove every one.
  for (const auto& [server, epoch, at] : std::vector<std::tuple<std::string, std::string, int>>{
           {seen.ID, "old", 0}, {seen.ID, "new", 10}, {idle.ID, "i1", 0}, {idle.ID, "i2", 10}}) {
    ASSERT_TRUE(
        st().EnsureUsageEpochs(ctx_, server, {{epoch, 1, 0, 1}}, t0 + std::chrono::seconds(at))
            .ok());
  }
  Time cutoff = t0 + std::chrono::seconds(100);
  // Being seen 5 seconds after the cutoff is what saves this server's newest epoch. The idle
  // server is never touched and loses both of its epochs.
  ASSERT_FALSE(st().TouchServer(ctx_, seen.ID, cutoff + std::chrono::seconds(5)));
  auto n = st().PruneUsageEpochs(ctx_, cutoff);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 4);  // old, i1, i2 and the fixture's ep1 of a server never seen
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_usage_epochs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_usage_epochs WHERE epoch = 'new'"), 1);
}

TEST_F(UsageIngestTest, MonthTotalsAggregatesAndDays) {
  // The first and last day of November must both count, and 31 October must not: 1 + 10, 2 + 20
  // and 3 + 30 give the 11, 22 and 33 expected below.
  ASSERT_FALSE(st().AddUsage(ctx_, alice_, "2023-11-01", 1, 2, 3));
  ASSERT_FALSE(st().AddUsage(ctx_, alice_, "2023-11-30", 10, 20, 30));
  ASSERT_FALSE(st().AddUsage(ctx_, alice_, "2023-10-31", 100, 200, 300));
  ASSERT_FALSE(st().AddUsage(ctx_, bob_, "2023-09-15", 7, 8, 9));

  // 600 ids (with repeats and unknown ids) need two queries of at most 500.
  std::vector<int64_t> ids = {alice_, bob_, alice_};
  for (int64_t i = 0; i < 600; ++i) ids.push_back(100000 + i);
  ids.push_back(bob_);
  auto m = st().MonthUsageForUsers(ctx_, ids, clock_.Now());
  ASSERT_TRUE(m.ok()) << m.error();
  // Only alice has usage in November. Bob and the unknown ids get no entry rather than a zero one,
  // so callers have to handle a missing key.
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(alice_), (UserUsage{alice_, "", 11, 22, 33, ""}));
  auto empty = st().MonthUsageForUsers(ctx_, {}, clock_.Now());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // November and September asked; October lies between and is dropped.
  Time sep = fromUnix(1694736000);  // 2023-09-15
  // Each time passed in selects the whole calendar month it falls in. Alice's 100 and 200 bytes of
  // October must not appear, although that month lies between the two.
  auto agg = st().UsageAggregates(ctx_, {clock_.Now(), sep});
  ASSERT_TRUE(agg.ok()) << agg.error();
  EXPECT_EQ(agg->at(alice_), (std::map<std::string, ByteTotals>{{"2023-11", {11, 22}}}));
  EXPECT_EQ(agg->at(bob_), (std::map<std::string, ByteTotals>{{"2023-09", {7, 8}}}));
  auto bad = st().ServerUsageForDay(ctx_, "2023-11-31");
  EXPECT_FALSE(bad.ok());
  // A server that never had a batch applied is no error. It gives the zero time, which callers
  // have to check for.
  auto never = st().ServerLastAppliedAt(ctx_, "srv_none");
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(*never, Time{});
}

}  // namespace
}  // namespace qv::store
