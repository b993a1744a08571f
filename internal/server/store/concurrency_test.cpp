// Writers and readers on a real file while a second process (the sqlite3
// command-line shell) holds the database's write lock: no busy error may
// reach a caller and every write must land.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

extern char** environ;

namespace qv::store {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Starts `sqlite3` holding the write lock of `path` for `hold`; returns its pid.
pid_t HoldWriteLock(const std::string& path, milliseconds hold) {
  std::string sleep = fmt::format(".shell sleep {}", double(hold.count()) / 1000.0);
  std::vector<std::string> args = {
      "sqlite3",
      "-cmd",
      ".timeout 20000",
      path,
      "BEGIN IMMEDIATE; INSERT INTO audit_log (action, created_at) VALUES ('cli.hold', 1);",
      sleep,
      "COMMIT;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own process group, so that stopping it also stops the sleep it runs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  return pid;
}

// True while another connection holds the write lock.
bool LockHeld(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 0);
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return (rc & 0xff) == SQLITE_BUSY;
}

void RunContention(milliseconds busy_timeout, milliseconds hold) {
  TempDir dir;
  std::string path = dir.file("q.db");
  Options o;
  o.busy_timeout = busy_timeout;
  auto opened = OpenWithOptions(path, o);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& st = **opened;
  Context ctx;
  User u;
  u.Email = "load@example.com";
  ASSERT_FALSE(st.CreateUser(ctx, u));

  pid_t cli = HoldWriteLock(path, hold);
  ASSERT_GT(cli, 0);
  auto wait_start = steady_clock::now();
  while (!LockHeld(path)) {
    ASSERT_LT(steady_clock::now() - wait_start, seconds(10)) << "the shell never took the lock";
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto held_since = steady_clock::now();

  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  constexpr int kReaders = 4;
  std::atomic<int> write_errors{0}, read_errors{0}, reads{0};
  std::atomic<bool> writers_done{false};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  auto record = [&](const Error& e) {
    std::lock_guard lk(errors_mu);
    if (errors.size() < 5) errors.push_back(e.Message());
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        Error e = st.AddUsage(ctx, u.ID, "2024-06-01", 1, 2, 1);
        if (!e) {
          AuthToken t{.UserID = u.ID, .TokenHash = fmt::format("w{}-{}", w, i)};
          e = st.CreateAuthToken(ctx, t);
        }
        if (!e) {
          ReservedPort p{.UserID = u.ID, .Port = 20000 + w * kWritesEach + i};
          e = st.CreateReservedPort(ctx, p);
        }
        if (e) {
          ++write_errors;
          record(e);
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!writers_done.load()) {
        auto a = st.GetUser(ctx, u.ID);
        auto b = st.MonthUsage(ctx, u.ID, sys_days(year(2024) / 6 / 15));
        auto c = st.ListUsers(ctx, "", 10, 0);
        for (const Error* e : {&a.error(), &b.error(), &c.error()}) {
          if (*e) {
            ++read_errors;
            record(*e);
          }
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  auto writes_done = steady_clock::now();
  writers_done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  int status = 0;
  waitpid(cli, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(write_errors.load(), 0) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(read_errors.load(), 0) << (errors.empty() ? "" : errors[0]);
  EXPECT_GT(reads.load(), 0);
  // The writers had to wait for the shell's transaction to end.
  EXPECT_GE(writes_done - held_since, hold / 2);
  auto month = st.MonthUsage(ctx, u.ID, sys_days(year(2024) / 6 / 1));
  ASSERT_TRUE(month.ok());
  EXPECT_EQ(month->Requests, kWriters * kWritesEach);
  EXPECT_EQ(month->BytesOut, 2 * kWriters * kWritesEach);
  EXPECT_EQ(*st.CountActiveAuthTokens(ctx, u.ID), kWriters * kWritesEach);
  EXPECT_EQ(*st.CountReservedPorts(ctx, u.ID), kWriters * kWritesEach);
  // Versions are taken in commit order without gaps.
  auto ports = st.ListReservedPorts(ctx, u.ID);
  std::set<uint64_t> versions;
  for (auto& p : *ports) versions.insert(p.Version);
  EXPECT_EQ(versions.size(), size_t(kWriters * kWritesEach));
  EXPECT_EQ(*versions.rbegin() - *versions.begin() + 1, versions.size());
  // The shell's own write landed too.
  auto audit = st.ListAudit(ctx, 0, 0);
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ(audit->Total, 1);
  EXPECT_FALSE(st.Close());
}

TEST(ConcurrencyTest, WritersWaitOutAnotherProcessesLock) {
  RunContention(milliseconds(0), seconds(2));
}

// A lock held longer than the busy time-out (10 s): even under a context
// without a deadline (the migration runner's), the caller gets the mapped
// busy error once the time-out is used up, while the other process still
// holds the lock, instead of waiting for as long as it holds it.
TEST(ConcurrencyTest, BusyBeyondTheTimeoutFailsWithTheMappedError) {
  TempDir dir;
  std::string path = dir.file("q.db");
  auto opened = OpenWithOptions(path, Options{});
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& st = **opened;
  Context background;

  // Held well past the 10 s time-out however late the shell gets the lock on
  // a busy machine; it is stopped once the error is back.
  pid_t cli = HoldWriteLock(path, seconds(30));
  ASSERT_GT(cli, 0);
  auto wait_start = steady_clock::now();
  while (!LockHeld(path)) {
    ASSERT_LT(steady_clock::now() - wait_start, seconds(10)) << "the shell never took the lock";
    std::this_thread::sleep_for(milliseconds(5));
  }

  User u;
  u.Email = "late@example.com";
  Error err = st.CreateUser(background, u);
  // The shell is still holding the lock when the error comes back.
  int status = 0;
  bool shell_running = waitpid(cli, &status, WNOHANG) == 0;
  EXPECT_TRUE(shell_running) << "the store waited for the shell to let go";
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasSQLiteCode(err, SQLITE_BUSY) ||
              (AsSQLite(err) && (AsSQLite(err)->Code & 0xff) == SQLITE_BUSY))
      << err;
  EXPECT_EQ(err.Message().rfind("store: ", 0), 0u) << err;

  if (shell_running) {
    kill(-cli, SIGKILL);
    waitpid(cli, &status, 0);
  }
  // Once the lock is free (the shell's transaction rolled back) the same
  // write goes through.
  EXPECT_FALSE(st.CreateUser(background, u));
  EXPECT_FALSE(st.Close());
}

// The writes that every admitted agent makes (its authtoken's last use, its
// tunnel's record and, at its end, the record's end) queue behind a write in
// progress and are applied as one batch: each caller still gets the outcome
// of its own statement, a failed one undoes nothing of the others, and every
// write that succeeded is in the database.
TEST(ConcurrencyTest, BatchedWritesShareACommitAndKeepEachOutcome) {
  TempDir dir;
  // Batches here form behind the held writer alone: no gathering time.
  Options opts;
  opts.batch_gather = microseconds(1);
  auto opened = OpenWithOptions(dir.file("q.db"), opts);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& st = **opened;
  Context ctx;
  User u;
  u.Email = "batch@example.com";
  ASSERT_FALSE(st.CreateUser(ctx, u));
  AuthToken tok;
  tok.UserID = u.ID;
  tok.Name = "t";
  tok.TokenHash = std::string(64, 'a');
  tok.Prefix = "qvn_aaaa";
  ASSERT_FALSE(st.CreateAuthToken(ctx, tok));
  TunnelRecord taken;
  taken.TunnelID = "tun_taken";
  taken.UserID = u.ID;
  ASSERT_FALSE(st.InsertTunnelRecord(ctx, taken));
  auto [ended, end_it] = WithCancel(ctx);
  end_it();

  // What each write is and what its caller must get.
  enum class want { ok, notFound, failed };
  struct write {
    std::string what;
    std::function<Error()> run;
    want expect;
  };
  std::vector<write> writes;
  Time at = Time::FromUnix(1700000000);
  for (int i = 0; i < 24; ++i) {
    writes.push_back({"insert",
                      [&st, &u, i] {
                        TunnelRecord r;
                        r.TunnelID = fmt::format("tun_{}", i);
                        r.UserID = u.ID;
                        return st.InsertTunnelRecord(Context(), r);
                      },
                      want::ok});
  }
  writes.push_back(
      {"touch", [&st, &tok, at] { return st.TouchAuthToken(Context(), tok.ID, at); }, want::ok});
  writes.push_back({"touch a missing token",
                    [&st, at] { return st.TouchAuthToken(Context(), 987654, at); },
                    want::notFound});
  writes.push_back({"insert a taken tunnel id",
                    [&st, &u] {
                      TunnelRecord r;
                      r.TunnelID = "tun_taken";
                      r.UserID = u.ID;
                      return st.InsertTunnelRecord(Context(), r);
                    },
                    want::failed});
  writes.push_back({"end a record",
                    [&st, at] { return st.EndTunnelRecord(Context(), "tun_taken", at, 5, 6, 7); },
                    want::ok});
  writes.push_back({"end a missing record",
                    [&st, at] { return st.EndTunnelRecord(Context(), "tun_none", at, 1, 1, 1); },
                    want::notFound});
  writes.push_back(
      {"a caller whose context ended",
       [&st, &tok, ended, at] { return st.TouchAuthToken(ended, tok.ID, at + seconds(5)); },
       want::failed});

  // The writer is held by a transaction until every write is queued: the
  // first write waits for the connection with its batch of one, the rest
  // form the next batch.
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    Error e = st.inTx(ctx, [&](Tx&) {
      holding.set_value();
      released.wait();
      return Error();
    });
    EXPECT_FALSE(e) << e;
  });
  holding.get_future().wait();
  auto before = st.batchStats();
  std::vector<Error> got(writes.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < writes.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = writes[i].run(); });
  }
  bool queued = false;
  for (auto start = steady_clock::now(); steady_clock::now() - start < seconds(60);) {
    if (st.batchStats().Waiting + 1 == writes.size()) {
      queued = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(queued) << "the writes never queued";
  release.set_value();
  for (auto& t : threads) t.join();
  holder.join();
  auto after = st.batchStats();
  if (queued) EXPECT_EQ(after.Batches - before.Batches, 2u);
  EXPECT_EQ(after.Writes - before.Writes, writes.size());

  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].what);
    switch (writes[i].expect) {
      case want::ok:
        EXPECT_FALSE(got[i]) << got[i];
        break;
      case want::notFound:
        EXPECT_TRUE(Is(got[i], ErrNotFound)) << got[i];
        break;
      case want::failed:
        EXPECT_TRUE(got[i]);
        EXPECT_FALSE(Is(got[i], ErrNotFound)) << got[i];
        break;
    }
  }
  auto recs = st.ListTunnelRecords(ctx, u.ID, 100);
  ASSERT_TRUE(recs.ok()) << recs.error();
  std::set<std::string> ids;
  for (const auto& r : *recs) {
    ids.insert(r.TunnelID);
    if (r.TunnelID == "tun_taken") {
      EXPECT_EQ(r.BytesIn, 5);
      EXPECT_EQ(r.Requests, 7);
    }
  }
  EXPECT_EQ(ids.size(), 25u);
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(ids.contains(fmt::format("tun_{}", i))) << i;
  auto t = st.GetAuthTokenByHash(ctx, tok.TokenHash);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->LastUsedAt, at);  // the ended caller's later time never landed
  EXPECT_FALSE(st.Close());
}

// A write after a quiet spell is applied at once; a write that comes while
// writes stream in waits up to the gathering time for more to join, and a
// batch that fills up is taken at once.
TEST(ConcurrencyTest, BatchedWritesInAStreamGatherIntoOneCommit) {
  TempDir dir;
  constexpr auto kGather = seconds(2);
  Options opts;
  opts.batch_gather = kGather;
  auto opened = OpenWithOptions(dir.file("q.db"), opts);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& st = **opened;
  Context ctx;
  User u;
  u.Email = "gather@example.com";
  ASSERT_FALSE(st.CreateUser(ctx, u));
  int next = 0;
  auto insert = [&st, &u](int i) {
    TunnelRecord r;
    r.TunnelID = fmt::format("tun_{}", i);
    r.UserID = u.ID;
    return st.InsertTunnelRecord(Context(), r);
  };

  auto before = st.batchStats();
  auto t0 = steady_clock::now();
  EXPECT_FALSE(insert(next++));
  EXPECT_LT(steady_clock::now() - t0, kGather / 2) << "a lone write waited";
  EXPECT_EQ(st.batchStats().Batches - before.Batches, 1u);

  struct stream {
    std::string what;
    int writes;
    milliseconds spacing;  // between the starts of two writes
    bool waits;            // the batch waits out the gathering time
  };
  const stream cases[] = {
      {"a stream of writes shares one commit", 8, milliseconds(20), true},
      {"a full batch is taken at once", 64, milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    before = st.batchStats();
    t0 = steady_clock::now();
    std::vector<Error> got(c.writes);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.writes; ++i) {
      int id = next++;
      threads.emplace_back([&got, &insert, i, id] { got[i] = insert(id); });
      if (c.spacing.count() > 0) std::this_thread::sleep_for(c.spacing);
    }
    for (auto& t : threads) t.join();
    auto took = steady_clock::now() - t0;
    auto after = st.batchStats();
    EXPECT_EQ(after.Batches - before.Batches, 1u);
    EXPECT_EQ(after.Writes - before.Writes, static_cast<uint64_t>(c.writes));
    // A batch that waits out the gathering time takes kGather or more (the
    // case above); one taken at once takes less, however slow the machine's
    // 64 threads are to start.
    if (c.waits) {
      EXPECT_GE(took, kGather);
    } else {
      EXPECT_LT(took, kGather);
    }
    for (const Error& e : got) EXPECT_FALSE(e) << e;
  }
  auto recs = st.ListTunnelRecords(ctx, u.ID, 1000);
  ASSERT_TRUE(recs.ok()) << recs.error();
  EXPECT_EQ(recs->size(), static_cast<std::size_t>(next));
}

}  // namespace
}  // namespace qv::store
