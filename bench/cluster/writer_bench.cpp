// 100,000 tunnel-record upserts queued by 8 tasks through the hub's batched
// writer, beside the same rows written through the SQLite C API in
// transactions of 100 on an identically configured file, and beside one
// store call per row from 8 threads. Each round runs the three on fresh
// files in turn (the order rotating), and the medians are printed with the
// two ratios and their goals: the writer at least 0.5 of the raw
// transactions and at least 10 times the per-row calls.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::store::TunnelRecord;

constexpr int kRows = 100000;
constexpr int kTasks = 8;
constexpr int kUsers = 100;
constexpr int kRounds = 3;

// The store's own statement for one row (UpsertTunnelRecords).
constexpr const char* kUpsert =
    "INSERT INTO tunnel_records (tunnel_id, user_id, name, proto, public_url, local_addr, "
    "client_ip, client_version, started_at, ended_at, bytes_in, bytes_out, requests, "
    "server_id, session_id) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ? WHERE EXISTS "
    "(SELECT 1 FROM users WHERE id = ?) ON CONFLICT (tunnel_id) DO UPDATE SET ended_at = "
    "NULL, server_id = excluded.server_id, session_id = excluded.session_id, public_url = "
    "excluded.public_url WHERE tunnel_records.user_id = excluded.user_id";

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "writer_bench: %s\n", what.c_str());
  exit(1);
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-writer-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  return tmpl;
}

// A migrated database with kUsers users, opened through the store.
std::shared_ptr<qv::store::Store> makeStore(const std::string& path, std::vector<int64_t>* ids) {
  auto s = qv::store::Open(path);
  if (!s.ok()) die("open: " + s.error().Message());
  qv::Context ctx;
  ids->clear();
  for (int i = 0; i < kUsers; ++i) {
    qv::store::User u;
    u.Email = "user" + std::to_string(i) + "@example.com";
    if (qv::Error e = (*s)->CreateUser(ctx, u)) die("user: " + e.Message());
    ids->push_back(u.ID);
  }
  return *s;
}

std::vector<TunnelRecord> makeRows(const std::vector<int64_t>& ids) {
  std::vector<TunnelRecord> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    TunnelRecord& r = rows[i];
    r.TunnelID = "tun_" + std::to_string(i);
    r.UserID = ids[i % ids.size()];
    r.Name = "web";
    r.Proto = "http";
    r.PublicURL = "https://t" + std::to_string(i) + ".example.net";
    r.LocalAddr = "localhost:3000";
    r.ClientIP = "192.0.2.10";
    r.ClientVersion = "0.2.1";
    r.StartedAt = qv::Time(std::chrono::seconds(1700000000 + i));
    r.ServerID = "srv_main";
    r.SessionID = "ses_" + std::to_string(i % 1000);
  }
  return rows;
}

int64_t countRows(qv::store::Store& st) {
  int64_t n = 0;
  if (qv::Error e = st.DB().QueryRow(qv::Context(), "SELECT COUNT(*) FROM tunnel_records").Scan(&n)) {
    die("count: " + e.Message());
  }
  return n;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Through the writer: 8 tasks on the runtime's loops queue their share, then
// one barrier waits for all of it.
double viaWriter(const std::string& dir, qv::Runtime& rt) {
  std::vector<int64_t> ids;
  auto st = makeStore(dir + "/writer.db", &ids);
  auto rows = makeRows(ids);
  auto w = qv::cluster::newBatchWriter(qv::cluster::storeWrites(st), qv::log::Logger(),
                                       rt.NextLoop());
  auto t0 = Clock::now();
  std::atomic<int> refused{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      qv::SyncWait(rt.NextLoop(), [&]() -> boost::asio::awaitable<void> {
        for (int i = t; i < kRows; i += kTasks) {
          if (!w->enqueue(qv::cluster::writeOp::upsertRecord(rows[i]))) ++refused;
        }
        co_return;
      }());
    });
  }
  for (auto& th : tasks) th.join();
  if (qv::Error e = qv::SyncWait(rt.NextLoop(), w->flush(qv::Context()))) die("flush: " + e.Message());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  qv::SyncWait(rt.NextLoop(), w->close(qv::Context()));
  if (refused.load() != 0 || countRows(*st) != kRows) die("writer: rows missing");
  (void)st->Close();
  return kRows / secs;
}

// The same rows through the SQLite C API in transactions of 100, on a file
// the store created and configured as the store configures its writer.
double viaRaw(const std::string& dir) {
  std::vector<int64_t> ids;
  auto st = makeStore(dir + "/raw.db", &ids);
  auto rows = makeRows(ids);
  if (qv::Error e = st->Close()) die("close store: " + e.Message());
  sqlite3* db = nullptr;
  // Opened as the store opens its writer connection.
  check(sqlite3_open_v2((dir + "/raw.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; "
                     "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;",
                     nullptr, nullptr, nullptr),
        db, "pragmas");
  auto t0 = Clock::now();
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, kUpsert, -1, &s, nullptr), db, "prepare");
  for (int i = 0; i < kRows; i += 100) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    for (int j = i; j < i + 100 && j < kRows; ++j) {
      const TunnelRecord& r = rows[j];
      auto text = [&](int at, const std::string& v) {
        sqlite3_bind_text(s, at, v.data(), int(v.size()), SQLITE_STATIC);
      };
      text(1, r.TunnelID);
      sqlite3_bind_int64(s, 2, r.UserID);
      text(3, r.Name);
      text(4, r.Proto);
      text(5, r.PublicURL);
      text(6, r.LocalAddr);
      text(7, r.ClientIP);
      text(8, r.ClientVersion);
      sqlite3_bind_int64(s, 9,
                         std::chrono::duration_cast<std::chrono::seconds>(r.StartedAt.time_since_epoch()).count());
      sqlite3_bind_int64(s, 10, r.BytesIn);
      sqlite3_bind_int64(s, 11, r.BytesOut);
      sqlite3_bind_int64(s, 12, r.Requests);
      text(13, r.ServerID);
      text(14, r.SessionID);
      sqlite3_bind_int64(s, 15, r.UserID);
      check(sqlite3_step(s), db, "upsert");
      sqlite3_reset(s);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  sqlite3_finalize(s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_stmt* c = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tunnel_records", -1, &c, nullptr), db, "count");
  check(sqlite3_step(c), db, "count");
  int64_t n = sqlite3_column_int64(c, 0);
  sqlite3_finalize(c);
  sqlite3_close(db);
  if (n != kRows) die("raw: rows missing");
  return kRows / secs;
}

// One store call per row, from 8 threads (as many writers as the writer had
// tasks), each call its own write transaction.
double perRow(const std::string& dir) {
  std::vector<int64_t> ids;
  auto st = makeStore(dir + "/perrow.db", &ids);
  auto rows = makeRows(ids);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      qv::Context ctx;
      for (int i = t; i < kRows; i += kTasks) {
        if (st->UpsertTunnelRecords(ctx, {rows[i]})) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0 || countRows(*st) != kRows) die("per-row: rows missing");
  (void)st->Close();
  return kRows / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // QV_BENCH_ONLY=writer|raw|perrow runs one mode once (for profiling).
  if (const char* only = getenv("QV_BENCH_ONLY")) {
    qv::Runtime rt(4);
    std::string dir = tempDir();
    std::string m = only;
    double v = m == "writer" ? viaWriter(dir, rt) : m == "raw" ? viaRaw(dir) : perRow(dir);
    std::filesystem::remove_all(dir);
    printf("%s: %.0f rows/s\n", only, v);
    return 0;
  }
  qv::Runtime rt(4);
  std::vector<double> writer, raw, single;
  printf("writer_bench: %d tunnel-record upserts, %d tasks, %d rounds\n", kRows, kTasks, kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::string dir = tempDir();
    double w = 0, r = 0, p = 0;
    // The order rotates so that no mode always runs on a warm or cold disk.
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0:
          w = viaWriter(dir, rt);
          break;
        case 1:
          r = viaRaw(dir);
          break;
        case 2:
          p = perRow(dir);
          break;
      }
    }
    std::filesystem::remove_all(dir);
    writer.push_back(w);
    raw.push_back(r);
    single.push_back(p);
    printf("round %d: writer %.0f rows/s, raw transactions of 100 %.0f rows/s, one store call per row %.0f rows/s\n",
           round + 1, w, r, p);
  }
  double w = median(writer), r = median(raw), p = median(single);
  printf("median: writer %.0f rows/s, raw transactions of 100 %.0f rows/s, one store call per row %.0f rows/s\n",
         w, r, p);
  printf("writer / raw = %.2f (goal >= 0.5): %s\n", w / r, w / r >= 0.5 ? "met" : "NOT met");
  printf("writer / per-row = %.1f (goal >= 10): %s\n", w / p, w / p >= 10 ? "met" : "NOT met");
  // What batching can give at most on this disk: raw transactions of 100
  // against one transaction per row.
  printf("raw / per-row = %.1f (the ceiling of the second ratio on this machine)\n", r / p);
  return 0;
}
