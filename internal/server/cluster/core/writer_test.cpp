/*
 * Checks the batched writer against a real SQLite store: how rows are grouped into calls, when
 * batches start, how barriers, retries and refusals behave, and what a close leaves behind. Each
 * test queues writes through a writer started by the fixture, whose store calls pass through a
 * counting decorator that notes kind, row count and time before handing the rows on. Tests then
 * flush, or poll the noted calls, and compare them with the tables and the captured log. An Error
 * tests true when it holds a failure, so EXPECT_FALSE around a flush or a query means success,
 * while on enqueue and insertSession, which return bool, it means refusal.
 */
#include "internal/server/cluster/core/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One store call as the writer made it.
struct call {
  writeKind kind;
  size_t rows;
  Steady::time_point at;
};

// Counts the writer's store calls in front of a real store (or of nothing,
// when `real` is null). A gate, when set, holds every call until opened; a
// failure, when set, answers every call.
class countingStore final : public writeStore {
 public:
  explicit countingStore(std::shared_ptr<writeStore> real) : real_(std::move(real)) {}

  Error InsertNodeSessions(const Context& ctx,
                           const std::vector<store::NodeSession>& rows) override {
    // The call is noted first, so an attempt answered with the configured failure still counts but
    // never reaches the real store.
    if (Error e = note(opInsertSession, rows.size())) return e;
    return real_ ? real_->InsertNodeSessions(ctx, rows) : Error();
  }
  Error EndNodeSessions(const Context& ctx, const std::vector<store::SessionEnd>& rows) override {
    if (Error e = note(opEndSession, rows.size())) return e;
    return real_ ? real_->EndNodeSessions(ctx, rows) : Error();
  }
  Error UpsertTunnelRecords(const Context& ctx,
                            const std::vector<store::TunnelRecord>& rows) override {
    if (Error e = note(opUpsertRecord, rows.size())) return e;
    return real_ ? real_->UpsertTunnelRecords(ctx, rows) : Error();
  }
  Error EndTunnelRecords(const Context& ctx, const std::vector<store::TunnelEnd>& rows) override {
    if (Error e = note(opEndRecord, rows.size())) return e;
    return real_ ? real_->EndTunnelRecords(ctx, rows) : Error();
  }

  // A function write noted in the same list.
  std::function<Error(const Context&)> func() {
    // The function holds a bare pointer to this store, so the store must outlive each queued copy.
    return [this](const Context&) { return note(opFunc, 1); };
  }
  std::vector<call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void failWith(Error e) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = std::move(e);
  }
  // Call this before the writer makes its first store call: gate_ and gated_ are not guarded by
  // mu_.
  void hold() { gate_ = std::make_shared<std::promise<void>>(); gated_ = gate_->get_future().share(); }
  // Works once per hold(), since a promise accepts its value a single time.
  void open() { gate_->set_value(); }

 private:
  Error note(writeKind k, size_t n) {
    // The wait comes before mu_ is taken, so calls() and failWith() still work while a store call
    // is held.
    if (gated_.valid()) gated_.wait();
    std::lock_guard<std::mutex> g(mu_);
    // The time is that of the call's start, after the gate and before the real store writes. A
    // noted call therefore does not prove that its rows are in the table yet; a flush does.
    calls_.push_back({k, n, Steady::now()});
    return fail_;
  }
  std::shared_ptr<writeStore> real_;
  std::mutex mu_;
  std::vector<call> calls_;
  Error fail_;
  std::shared_ptr<std::promise<void>> gate_;
  std::shared_future<void> gated_;
};

store::TunnelRecord record(const std::string& id, int64_t user) {
  store::TunnelRecord r;
  r.TunnelID = id;
  r.UserID = user;
  r.Proto = "http";
  r.ServerID = "srv_main";
  r.StartedAt = Time(std::chrono::seconds(1700000000));
  return r;
}

class WriterTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user_ = MakeUser("writer@example.com");
    counting_ = std::make_shared<countingStore>(storeWrites(store_));
  }
  void TearDown() override {
    // The writers must finish before the base class tears down the store they write to. Tests that
    // closed their writer already are fine, because a second close only waits.
    for (auto& w : writers_) closeWriter(w, 30s);
    StoreTest::TearDown();
  }
  std::shared_ptr<batchWriter> start(std::shared_ptr<writeStore> st, writerTiming t = {}) {
    auto w = newBatchWriter(std::move(st), log::Logger(sink_, {}), rt_.NextLoop(), t);
    // Kept so that TearDown can close it, even when a test returns early from a failed ASSERT.
    writers_.push_back(w);
    return w;
  }
  void closeWriter(const std::shared_ptr<batchWriter>& w, std::chrono::nanoseconds limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    // SyncWait blocks the test thread while the close runs on a loop of rt_.
    SyncWait(rt_.NextLoop(), w->close(ctx));
    cancel();
  }
  Error flush(const std::shared_ptr<batchWriter>& w) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error e = SyncWait(rt_.NextLoop(), w->flush(ctx));
    cancel();
    return e;
  }
  int64_t count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for an expected count of 0.
    int64_t n = -1;
    Error e = st().DB().QueryRow(ctx_, sql).Scan(&n);
    EXPECT_FALSE(e) << e;
    return n;
  }
  // Waits (bounded) until the counting store saw n calls.
  std::vector<call> waitCalls(size_t n, std::chrono::seconds limit = 30s) {
    auto until = Steady::now() + limit;
    for (;;) {
      auto c = counting_->calls();
      // On timeout the calls seen so far are returned, so the caller must check the size itself.
      if (c.size() >= n || Steady::now() > until) return c;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Declared before the writers and so destroyed after them, since members go in reverse order.
  Runtime rt_{2};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  int64_t user_ = 0;
  std::shared_ptr<countingStore> counting_;
  std::vector<std::shared_ptr<batchWriter>> writers_;
};

TEST_F(WriterTest, RunsOfOneKindAreOneCallInQueueOrder) {
  auto w = start(counting_);
  EXPECT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_a", user_))));
  EXPECT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_b", user_))));
  // A write of another kind ends the run: tun_a and tun_b go as one call of 2 rows, the function
  // as the second call, and tun_d alone as the third, although its kind matches the first.
  EXPECT_TRUE(w->enqueue(writeOp::func("test write", counting_->func())));
  EXPECT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_d", user_))));
  EXPECT_FALSE(flush(w));
  auto calls = counting_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, opUpsertRecord);
  EXPECT_EQ(calls[0].rows, 2u);
  EXPECT_EQ(calls[1].kind, opFunc);
  EXPECT_EQ(calls[2].kind, opUpsertRecord);
  EXPECT_EQ(calls[2].rows, 1u);
  // Three rows from four operations: the function write only notes itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_records"), 3);
}

TEST_F(WriterTest, ALoneWriteWaitsForTheLinger) {
  auto w = start(counting_);
  // Taken before the enqueue, so the measured gap cannot come out shorter than the real wait. The
  // bound leaves 10 ms of slack below the default linger of 200 ms.
  auto queued = Steady::now();
  ASSERT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_alone", user_))));
  auto calls = waitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at - queued, 190ms);
}

TEST_F(WriterTest, FullBatchesStartAtOnceAndTheRestAfterTheLinger) {
  // A long linger tells "at once" from "after the linger" on a loaded machine.
  writerTiming t;
  t.Linger = 4s;
  auto w = start(counting_, t);
  auto first = Steady::now();
  // With batches of 100, 250 rows split into 100, 100 and 50. Only the last one is short of a full
  // batch and has to wait.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_" + std::to_string(i), user_))));
  }
  auto calls = waitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rows, 100u);
  EXPECT_EQ(calls[1].rows, 100u);
  EXPECT_EQ(calls[2].rows, 50u);
  // Below the 4 s linger, so the second full batch cannot have waited for it.
  EXPECT_LT(calls[1].at - first, 3s);
  // The linger counts from the first of the 250, not from the last batch.
  EXPECT_GE(calls[2].at - first, 3900ms);
  EXPECT_FALSE(flush(w));  // the last call may still be writing
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_records"), 250);
}

TEST_F(WriterTest, ABarrierIsSignalledAfterWhatCameBeforeIt) {
  auto w = start(counting_);
  std::vector<int> order;
  std::mutex mu;
  for (int i = 1; i <= 5; ++i) {
    // The index is captured by value because the loop moves on before the function runs on another
    // thread; order is shared and needs the lock.
    w->enqueue(writeOp::func("test write", [&, i](const Context&) {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
      return Error();
    }));
  }
  auto sig = std::make_shared<writeSignal>();
  ASSERT_TRUE(w->enqueue(writeOp::barrier(sig)));
  std::atomic<bool> fired_before_sixth{false};
  w->enqueue(writeOp::func("test write", [&](const Context&) {
    // Read inside the sixth write, which shows that the barrier had fired before any later
    // operation started.
    fired_before_sixth = sig->fired.load();
    std::lock_guard<std::mutex> g(mu);
    order.push_back(6);
    return Error();
  }));
  EXPECT_FALSE(sig->wg.WaitBlocking());
  {
    std::lock_guard<std::mutex> g(mu);
    // At least five, not exactly five: the sixth write may already have run when this thread
    // wakes.
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5), (std::vector<int>{1, 2, 3, 4, 5}));
  }
  EXPECT_FALSE(flush(w));
  EXPECT_TRUE(fired_before_sixth.load());
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(WriterTest, AFullQueueRefusesRecordsButNotBarriers) {
  // No database behind this one: only the queue's bound is under test.
  auto held = std::make_shared<countingStore>(nullptr);
  held->hold();
  auto w = start(held);
  // The first 100 make a batch at once, which the gate holds.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->enqueue(writeOp::upsertRecord(record("h", 1))));
  // Waits up to 6000 times 5 ms, about 30 s, until the batch has left the queue. Only from an
  // empty queue do exactly kMaxQueue further operations fit.
  for (int spins = 0; w->queued() != 0 && spins < 6000; ++spins) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(w->queued(), 0u);
  for (size_t i = 0; i < batchWriter::kMaxQueue; ++i) {
    ASSERT_TRUE(w->enqueue(writeOp::endRecord(store::TunnelEnd{})));
  }
  EXPECT_FALSE(w->enqueue(writeOp::upsertRecord(record("late", 1))));
  EXPECT_EQ(w->dropped(), 1u);
  auto sig = std::make_shared<writeSignal>();
  // The queue is still full here, as the gate holds the writer; a barrier is accepted past the
  // bound.
  EXPECT_TRUE(w->enqueue(writeOp::barrier(sig)));
  held->open();
  EXPECT_FALSE(sig->wg.WaitBlocking());
  EXPECT_NE(sink_->Contents().find("cluster: batched writer queue full; dropping writes"),
            std::string::npos);
  EXPECT_NE(sink_->Contents().find("dropped_total=1"), std::string::npos);
  // 100 rows, then 2,000 runs of end records.
  auto calls = held->calls();
  size_t rows = 0;
  for (auto& c : calls) rows += c.rows;
  // That is 200,100 rows: the refused record never shows up, and the barrier is not a row.
  EXPECT_EQ(rows, 100 + batchWriter::kMaxQueue);
}

TEST_F(WriterTest, NotFoundIsNotRetriedAndOtherFailuresAreTriedThreeTimes) {
  writerTiming t;
  // Short pauses keep the three attempts from adding the default 200 ms and 400 ms.
  t.FirstPause = 1ms;
  t.SecondPause = 1ms;
  auto w = start(counting_, t);
  counting_->failWith(store::ErrNotFound);
  w->enqueue(writeOp::endRecord(store::TunnelEnd{"tun_gone", user_}));
  // The flush itself succeeds: it reports that the barrier was reached, not how the writes before
  // it fared.
  EXPECT_FALSE(flush(w));
  EXPECT_EQ(counting_->calls().size(), 1u);
  EXPECT_EQ(sink_->Contents().find("batched write failed"), std::string::npos);

  counting_->failWith(Error::New("disk on fire"));
  w->enqueue(writeOp::endRecord(store::TunnelEnd{"tun_x", user_}));
  w->enqueue(writeOp::endRecord(store::TunnelEnd{"tun_y", user_}));
  EXPECT_FALSE(flush(w));
  auto calls = counting_->calls();
  // One call for the missing record plus three attempts at the second run makes four. The last
  // attempt still carries both rows.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].rows, 2u);
  std::string log = sink_->Contents();
  EXPECT_NE(log.find("cluster: batched write failed"), std::string::npos) << log;
  EXPECT_NE(log.find("what=\"end tunnel records\" rows=2 err=\"disk on fire\""), std::string::npos)
      << log;
}

TEST_F(WriterTest, InvalidSessionRowsAreRefused) {
  auto w = start(counting_);
  store::NodeSession ok;
  ok.SessionID = "ses_1";
  ok.ServerID = "srv_main";
  ok.UserID = user_;
  ok.CredentialID = "tkt_1";
  ok.CredentialKind = "ticket";
  // Each bad row is the valid one with a single field changed, so the accepted row below shows
  // that this field caused the refusal.
  auto upper = ok;
  upper.CredentialKind = "Ticket";
  auto nobody = ok;
  nobody.UserID = 0;
  auto nocred = ok;
  nocred.CredentialID.clear();
  EXPECT_FALSE(w->insertSession(upper));
  EXPECT_FALSE(w->insertSession(nobody));
  EXPECT_FALSE(w->insertSession(nocred));
  EXPECT_TRUE(w->insertSession(ok));
  EXPECT_FALSE(flush(w));
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_sessions"), 1);
  EXPECT_NE(sink_->Contents().find("cluster: refusing an invalid node session row"),
            std::string::npos);
}

TEST_F(WriterTest, AClosedWriterRefusesAndFlushReturnsAtOnce) {
  auto w = start(counting_);
  w->enqueue(writeOp::upsertRecord(record("tun_before", user_)));
  closeWriter(w, 30s);
  // Everything accepted before the close was applied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_records"), 1);
  EXPECT_FALSE(w->enqueue(writeOp::upsertRecord(record("tun_after", user_))));
  // No error, although nothing is queued any more.
  EXPECT_FALSE(flush(w));
  closeWriter(w, 30s);  // a second close returns too
}

// While another process holds the database's write lock, a close given 3
// seconds returns after about 3 seconds and names what it dropped.
TEST_F(WriterTest, CloseStopsAtItsDeadlineWhileTheDatabaseIsLocked) {
  // The pipe feeds SQL to a sqlite3 shell in a child process, which keeps its transaction open for
  // as long as the test needs.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    execl("/usr/bin/sqlite3", "sqlite3", dir_.file("quorvane.db").c_str(), nullptr);
    // Reached only if execl fails; _exit leaves without running the test process's exit handlers
    // in the child.
    _exit(127);
  }
  close(in[0]);
  std::string begin = "BEGIN IMMEDIATE;\nINSERT INTO cluster_meta (key, value) VALUES ('lock', 'held');\n";
  // The write only hands the text over; the shell runs it at some later moment, hence the polling
  // below.
  ASSERT_EQ(write(in[1], begin.data(), begin.size()), ssize_t(begin.size()));
  // Wait until a connection of our own, which does not wait for locks, is
  // refused the write lock.
  bool locked = false;
  for (int i = 0; i < 500 && !locked; ++i) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("quorvane.db").c_str(), &db), SQLITE_OK);
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The low byte is SQLite's primary result code, so extended forms of SQLITE_BUSY match too.
    locked = (rc & 0xff) == SQLITE_BUSY;
    // The probe got the lock itself, so it gives it back before trying again.
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!locked) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(locked) << "the sqlite3 tool did not take the write lock";

  auto w = start(counting_);
  // One full batch of 100 that gets stuck in its store call, and 50 rows behind it.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(w->enqueue(writeOp::upsertRecord(record("tun_l" + std::to_string(i), user_))));
  }
  auto t0 = Steady::now();
  closeWriter(w, 3s);
  auto took = Steady::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  std::string log = sink_->Contents();
  // The count covers the 100 rows in flight as well as the 50 still queued.
  EXPECT_NE(log.find("level=ERROR msg=\"cluster: shutdown deadline reached; dropped 150 queued writes\""),
            std::string::npos)
      << log;

  // Releases the write lock and ends the shell.
  std::string rollback = "ROLLBACK;\n.quit\n";
  (void)!write(in[1], rollback.data(), rollback.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The writer's task ends once the call that was cut comes back.
  closeWriter(w, 30s);
  // Neither the cut batch nor the queued rows reached the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_records"), 0);
}

}  // namespace
}  // namespace qv::cluster
