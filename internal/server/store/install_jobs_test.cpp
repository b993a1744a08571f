// Install jobs of edge servers: their life cycle, logs and pruning.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using InstallJobsTest = testing::ServersTest;

// Follows one job from creation to its end and checks each refusal on the way.
TEST_F(InstallJobsTest, JobsLifecycle) {
  Server s = edge("j", "j.example.net");
  ServerJob j = job(s.ID);
  EXPECT_EQ(j.ID.rfind("job_", 0), 0u);
  EXPECT_EQ(j.Kind, "install");
  EXPECT_EQ(j.Status, "queued");
  EXPECT_EQ(j.Step, "queued");
  EXPECT_EQ(getJob(j.ID), j);
  EXPECT_EQ(*st().CountQueuedJobs(ctx_), 1);

  // The first job is still queued, and a server may have only one active job.
  ServerJob second{.ServerID = s.ID};
  EXPECT_TRUE(Is(st().CreateServerJob(ctx_, second), ErrInstallRunning));
  ServerJob orphan{.ServerID = "srv_none"};
  Error fk = st().CreateServerJob(ctx_, orphan);
  EXPECT_TRUE(Is(fk, ErrNotFound)) << fk;
  // The kind is checked before the insert, so this reports the kind even though an active job
  // would refuse the insert as well.
  ServerJob kind{.ServerID = s.ID, .Kind = "upgrade"};
  EXPECT_EQ(st().CreateServerJob(ctx_, kind).Message(), "store: invalid job kind \"upgrade\"");
  ServerJob status{.ServerID = s.ID, .Status = "done"};
  EXPECT_EQ(st().CreateServerJob(ctx_, status).Message(), "store: invalid job status \"done\"");

  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "probe", "", fromUnix(10), Time{}));
  // An empty step and zero times must leave "probe" and the start time 10 in place, while the
  // error text is replaced.
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "", "warn", Time{}, Time{}));
  ServerJob g = getJob(j.ID);
  EXPECT_EQ(g.Step, "probe");
  EXPECT_EQ(g.Error, "warn");
  EXPECT_EQ(g.StartedAt, fromUnix(10));
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "failed", "", "", Time{}, fromUnix(20)));
  // The job failed one line above, so setting it to running must not reopen it.
  EXPECT_TRUE(
      Is(st().UpdateServerJob(ctx_, j.ID, "running", "", "", Time{}, Time{}), ErrStaleUpdate));
  EXPECT_TRUE(
      Is(st().UpdateServerJob(ctx_, "job_none", "running", "", "", Time{}, Time{}), ErrNotFound));
  // The job has already finished, yet the answer names the status: the status check comes before
  // the stored row is looked at.
  EXPECT_EQ(st().UpdateServerJob(ctx_, j.ID, "paused", "", "", Time{}, Time{}).Message(),
            "store: invalid job status \"paused\"");

  // Moves creation on by a second, so that the newer job sorts first by created_at alone.
  clock_.Advance(std::chrono::seconds(1));
  ServerJob next = job(s.ID);  // the previous one has finished
  auto latest = st().LatestServerJob(ctx_, s.ID);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->ID, next.ID);
  // A limit of 0 returns the whole list here, not an empty one.
  auto all = st().ListServerJobs(ctx_, s.ID, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, j.ID);
  EXPECT_TRUE(Is(st().LatestServerJob(ctx_, "srv_none").error(), ErrNotFound));
}

// Eight threads append to one job at once. The log must then hold the numbers 1 to 244 without gap
// or repeat, and the job's counters must agree with the stored lines.
TEST_F(InstallJobsTest, ConcurrentLogAppendsAreGapFree) {
  Server s = edge("l", "l.example.net");
  ServerJob j = job(s.ID);
  // Written before the threads start, so numbering has to continue from 4 and not begin again.
  std::vector<JobLogLine> first = {{.Line = "a"}, {.Line = "b"}, {.Line = "c"}, {.Line = "d"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, j.ID, first));
  EXPECT_EQ(first.back().Seq, 4);

  constexpr int kThreads = 8, kCalls = 10, kLines = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        std::vector<JobLogLine> lines;
        for (int k = 0; k < kLines; ++k) {
          // Odd threads name their source; the others leave it empty and so use the default.
          lines.push_back(
              {.Source = t % 2 ? "remote" : "", .Line = fmt::format("{}-{}-{}", t, c, k)});
        }
        // An Error converts to true on failure. The call also writes the given numbers back into
        // lines, which the check below reads.
        if (st().AppendJobLog(ctx_, j.ID, lines)) {
          ++failures;
          continue;
        }
        // One call's lines are consecutive.
        for (int k = 1; k < kLines; ++k) {
          if (lines[k].Seq != lines[0].Seq + k) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto log = st().JobLog(ctx_, j.ID, 0, 0);
  ASSERT_TRUE(log.ok());
  // 4 + 8 * 10 * 3 = 244 lines.
  const size_t total = 4 + kThreads * kCalls * kLines;
  ASSERT_EQ(log->size(), total);
  int64_t bytes = 0;
  for (size_t i = 0; i < log->size(); ++i) {
    // Lines come back ordered by number, so comparing each with its index finds gaps and repeats
    // alike.
    EXPECT_EQ((*log)[i].Seq, int64_t(i + 1));
    bytes += int64_t((*log)[i].Line.size());
  }
  ServerJob g = getJob(j.ID);
  EXPECT_EQ(g.LastSeq, int64_t(total));
  EXPECT_EQ(g.LogBytes, bytes);
}

// Checks defaults, the length limit, the byte count and paging, with the test clock standing still
// so that times can be compared exactly.
TEST_F(InstallJobsTest, LogLinesBoundedAndRead) {
  Server s = edge("b", "b.example.net");
  ServerJob j = job(s.ID);
  std::string big;
  for (int i = 0; i < 1700; ++i) big += "\xe2\x82\xac";  // 5100 bytes of three-byte characters
  std::vector<JobLogLine> lines = {
      {.Line = "one"}, {.At = fromUnix(77), .Line = big}, {.Source = "remote", .Line = "three"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, j.ID, lines));
  EXPECT_EQ(lines[0].Source, "cp");
  EXPECT_EQ(lines[0].At, clock_.Now());
  EXPECT_EQ(lines[1].At, fromUnix(77));
  // 1365 characters of three bytes make 4095 bytes, and the next would end at 4098.
  EXPECT_EQ(lines[1].Line.size(), 4095u);  // 4096 would split a character
  // "one", the shortened line and "three": 4103 bytes in all, counted after shortening.
  EXPECT_EQ(getJob(j.ID).LogBytes, int64_t(3 + 4095 + 5));
  std::vector<JobLogLine> bad = {{.Source = "ssh", .Line = "x"}};
  EXPECT_EQ(st().AppendJobLog(ctx_, j.ID, bad).Message(), "store: invalid log source \"ssh\"");
  std::vector<JobLogLine> none = {{.Line = "x"}};
  EXPECT_TRUE(Is(st().AppendJobLog(ctx_, "job_none", none), ErrNotFound));

  auto page = st().JobLog(ctx_, j.ID, 1, 1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Seq, 2);
  EXPECT_TRUE(st().JobLog(ctx_, "job_none", 0, 0)->empty());
}

// First the restart clean-up on one running and one finished job, then pruning on a server with
// many old jobs.
TEST_F(InstallJobsTest, FailInterruptedAndPrune) {
  Server a = edge("a", "a.example.net");
  Server b = edge("b", "b.example.net");
  ServerJob running = job(a.ID);
  std::vector<JobLogLine> ten(10, JobLogLine{.Line = "l"});
  ASSERT_FALSE(st().AppendJobLog(ctx_, running.ID, ten));
  ASSERT_FALSE(st().UpdateServerJob(ctx_, running.ID, "running", "", "", Time{}, Time{}));
  ServerJob finished = job(b.ID);
  ASSERT_FALSE(st().UpdateServerJob(ctx_, finished.ID, "succeeded", "done", "", Time{}, Time{}));

  auto n = st().FailInterruptedJobs(ctx_, Time{});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  ServerJob f = getJob(running.ID);
  EXPECT_EQ(f.Status, "failed");
  EXPECT_EQ(f.Error, "Interrupted by a control server restart; run Reinstall.");
  // Ten lines plus the one added by the clean-up.
  EXPECT_EQ(f.LastSeq, 11);
  // Ten lines of one byte each, and 55 bytes for the restart message.
  EXPECT_EQ(f.LogBytes, 10 + 55);
  // Starting after number 10 leaves just the added line.
  auto log = st().JobLog(ctx_, running.ID, 10, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Line, f.Error);
  EXPECT_EQ(getJob(finished.ID).Status, "succeeded");

  // Prune: 25 finished jobs of one server created long ago, two log lines
  // each, keep 20.
  std::vector<std::string> old_ids;
  for (int i = 0; i < 25; ++i) {
    // Created as failed at once, so these jobs never count as active and many can exist for one
    // server. The rising creation times make old_ids run from oldest to newest.
    ServerJob old{.ServerID = b.ID, .Status = "failed", .CreatedAt = fromUnix(1000 + i)};
    ASSERT_FALSE(st().CreateServerJob(ctx_, old));
    std::vector<JobLogLine> two = {{.Line = "probe " + old.ID}, {.Line = "fail " + old.ID}};
    ASSERT_FALSE(st().AppendJobLog(ctx_, old.ID, two));
    old_ids.push_back(old.ID);
  }
  ServerJob active = job(b.ID);
  // The cutoff lies after all 25 old jobs, so the number to keep is what decides among them.
  auto pruned = st().PruneServerJobs(ctx_, 20, fromUnix(1600000000));
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  // b has 27 jobs: the active one and `finished` (both newer) and 25 old
  // ones; the newest 20 stay, so the 7 oldest go.
  EXPECT_EQ(*pruned, 7);
  EXPECT_EQ(st().ListServerJobs(ctx_, b.ID, 0)->size(), 20u);
  EXPECT_EQ(getJob(active.ID).Status, "queued");
  // The cutoff and rank apply per server; the only job of a holds rank 1 and stays whatever
  // happens on b.
  EXPECT_EQ(st().ListServerJobs(ctx_, a.ID, 0)->size(), 1u);

  // The pruned jobs' log lines went with them; the kept jobs keep theirs. The
  // rows are counted through a connection of the test's own, so no read path
  // of the store can hide lines that are still there.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.file("quorvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // Starts from -1, so a query that yields no row cannot be mistaken for a count of zero.
  auto lines_of = [&](const std::string& id) {
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM server_job_logs WHERE job_id = ?", -1,
                                 &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    int64_t n = -1;
    if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
    // Each statement is finalized before the function returns, because sqlite3_close refuses a
    // connection that still has open statements.
    sqlite3_finalize(q);
    return n;
  };
  for (size_t i = 0; i < old_ids.size(); ++i) {
    // The active job and the finished one hold ranks 1 and 2, leaving 18 places for old jobs:
    // indexes 7 to 24 stay and 0 to 6 go.
    bool gone = i < 7;
    EXPECT_EQ(lines_of(old_ids[i]), gone ? 0 : 2) << "job " << i << " " << old_ids[i];
    EXPECT_EQ(st().GetServerJob(ctx_, old_ids[i]).ok(), !gone) << old_ids[i];
    if (!gone) {
      auto log = st().JobLog(ctx_, old_ids[i], 0, 0);
      ASSERT_TRUE(log.ok()) << log.error();
      ASSERT_EQ(log->size(), 2u);
      EXPECT_EQ((*log)[1].Line, "fail " + old_ids[i]);
    }
  }
  EXPECT_EQ(lines_of(running.ID), 11);  // ten lines and the interruption
  sqlite3_close(db);
}

}  // namespace
}  // namespace qv::store
