// A meter flush of 10,000 user-day usage rows: booked through the store
// (AddServerUsageBatch: validation, one write transaction, the user and server
// upserts) beside the same two statements run raw through the SQLite C API in
// one transaction on an identically configured file. Prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/server/store/store.h"

namespace {

using qv::store::UsageDay;

constexpr int kUsers = 1000;
constexpr int kDays = 10;  // kUsers * kDays = 10,000 rows per flush

// The SELECT ... WHERE EXISTS form inserts nothing for an unknown user, and RawFlush detects that
// through sqlite3_changes. The user id is bound twice, as parameters 1 and 6. On a repeated
// (user_id, day) the figures are added: a row of 1007 bytes in flushed twice stores 2014.
constexpr const char* kUserUpsert =
    "INSERT INTO usage_daily (user_id, day, bytes_in, bytes_out, requests) "
    "SELECT ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) "
    "ON CONFLICT (user_id, day) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in, "
    "bytes_out = bytes_out + excluded.bytes_out, requests = requests + excluded.requests";
// No existence check here, so RawFlush must run this only after the user upsert has changed a row.
// The rows of all 1000 users for one day fold into a single row, so a flush leaves 10 server rows.
constexpr const char* kServerUpsert =
    "INSERT INTO server_usage_daily (server_id, day, bytes_in, bytes_out, requests) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (server_id, day) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in, "
    "bytes_out = bytes_out + excluded.bytes_out, requests = requests + excluded.requests";

// mkdtemp overwrites the trailing XXXXXX in place, so it needs the mutable buffer of tmpl; the
// returned pointer is copied into the result string before tmpl goes away.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A migrated, seeded database with kUsers users, opened through the store.
std::shared_ptr<qv::store::Store> MakeStore(const std::string& path, std::vector<int64_t>* ids) {
  auto s = qv::store::Open(path);
  if (!s.ok()) {
    fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    abort();
  }
  qv::Context ctx;
  for (int i = 0; i < kUsers; ++i) {
    qv::store::User u;
    u.Email = "user" + std::to_string(i) + "@example.com";
    if (qv::Error e = (*s)->CreateUser(ctx, u)) {
      fprintf(stderr, "user: %s\n", e.Message().c_str());
      abort();
    }
    // Read after CreateUser, since the loop itself sets only the Email.
    ids->push_back(u.ID);
  }
  return *s;
}

// Builds one row per user and day, all users of a day together, from 2024-06-01 to 2024-06-10.
// User id 7 gets 1007 bytes in, 2007 bytes out and 3 requests on each day.
std::vector<UsageDay> Rows(const std::vector<int64_t>& ids) {
  std::vector<UsageDay> rows;
  rows.reserve(ids.size() * kDays);
  for (int d = 0; d < kDays; ++d) {
    char day[16];
    snprintf(day, sizeof day, "2024-06-%02d", d + 1);
    for (int64_t id : ids) rows.push_back({id, day, 1000 + id, 2000 + id, 3});
  }
  return rows;
}

// Carry the averages of BM_Interleaved out to main; they stay 0 when that benchmark does not run,
// and main then prints no line for it.
double interleaved_store_ms = 0;
double interleaved_raw_ms = 0;

struct Fixture {
  std::string dir = TempDir();
  std::vector<int64_t> ids;
  std::shared_ptr<qv::store::Store> store;
  std::vector<UsageDay> rows;
  Fixture(const std::string& name) {
    store = MakeStore(dir + "/" + name, &ids);
    rows = Rows(ids);
  }
  // The store is closed before its directory is deleted. BM_RawFlush and BM_Interleaved may have
  // closed it already, so the result is ignored.
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
};

// The fixture is built outside the timed loop. The first iteration inserts the rows; later ones
// meet the same keys and take the ON CONFLICT update path, so the tables stop growing.
void BM_StoreFlush(benchmark::State& state) {
  Fixture f("store.db");
  qv::Context ctx;
  for (auto _ : state) {
    if (qv::Error e = f.store->AddServerUsageBatch(ctx, "srv_main", f.rows)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(f.rows.size()));
}

// Accepts the success codes of exec and prepare (SQLITE_OK) as well as those of step (SQLITE_DONE,
// SQLITE_ROW). The message comes from db, so pass the connection that made the call.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    abort();
  }
}

// A raw connection configured as the store configures its writer.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  // WAL mode is stored in the database file, but the other three settings belong to the connection
  // and must be set again on this one.
  Check(sqlite3_exec(db,
                     "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; "
                     "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;",
                     nullptr, nullptr, nullptr),
        db, "pragmas");
  return db;
}

// The store's statements for one flush, prepared and run in one transaction.
void RawFlush(sqlite3* db, const std::vector<UsageDay>& rows) {
  const char* server = "srv_main";
  sqlite3_stmt* user = nullptr;
  sqlite3_stmt* srv = nullptr;
  // IMMEDIATE takes the write lock here instead of at the first upsert.
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  Check(sqlite3_prepare_v2(db, kUserUpsert, -1, &user, nullptr), db, "prepare");
  Check(sqlite3_prepare_v2(db, kServerUpsert, -1, &srv, nullptr), db, "prepare");
  for (const UsageDay& u : rows) {
    if (u.BytesIn == 0 && u.BytesOut == 0 && u.Requests == 0) continue;
    sqlite3_bind_int64(user, 1, u.UserID);
    sqlite3_bind_text(user, 2, u.Day.data(), int(u.Day.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(user, 3, u.BytesIn);
    sqlite3_bind_int64(user, 4, u.BytesOut);
    sqlite3_bind_int64(user, 5, u.Requests);
    sqlite3_bind_int64(user, 6, u.UserID);
    Check(sqlite3_step(user), db, "user upsert");
    // A stepped statement must be reset before the next row can bind new values to it.
    sqlite3_reset(user);
    // Zero changes means the user does not exist, so the server total must not count the row
    // either. This has to be read before the server upsert runs, which would replace the count.
    if (sqlite3_changes(db) == 0) continue;
    sqlite3_bind_text(srv, 1, server, -1, SQLITE_STATIC);
    sqlite3_bind_text(srv, 2, u.Day.data(), int(u.Day.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(srv, 3, u.BytesIn);
    sqlite3_bind_int64(srv, 4, u.BytesOut);
    sqlite3_bind_int64(srv, 5, u.Requests);
    Check(sqlite3_step(srv), db, "server upsert");
    sqlite3_reset(srv);
  }
  // Both statements must be finalized before the callers' sqlite3_close, which refuses to close a
  // connection that still has open statements.
  sqlite3_finalize(user);
  sqlite3_finalize(srv);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

void BM_RawFlush(benchmark::State& state) {
  Fixture f("raw.db");
  // The raw connection works alone on the file.
  if (qv::Error e = f.store->Close()) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  // The file name must match the one given to the fixture, whose store created the schema and the
  // users.
  sqlite3* db = OpenRaw(f.dir + "/raw.db");
  for (auto _ : state) RawFlush(db, f.rows);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * int64_t(f.rows.size()));
}

double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Both flushes alternately in one loop, timed by this thread's CPU time, so
// that load from other processes on the machine falls on both alike. The
// ratio of the sums is the figure to watch.
void BM_Interleaved(benchmark::State& state) {
  // Two separate databases, so each flush meets only its own earlier rows and both grow alike.
  Fixture fs("store.db");
  Fixture fr("raw.db");
  if (qv::Error e = fr.store->Close()) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  sqlite3* db = OpenRaw(fr.dir + "/raw.db");
  qv::Context ctx;
  double store_ms = 0, raw_ms = 0;
  for (auto _ : state) {
    double t0 = ThreadCPUms();
    if (qv::Error e = fs.store->AddServerUsageBatch(ctx, "srv_main", fs.rows)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    // One reading ends the store's share and starts the raw one, so no time between them is lost.
    double t1 = ThreadCPUms();
    RawFlush(db, fr.rows);
    double t2 = ThreadCPUms();
    store_ms += t1 - t0;
    raw_ms += t2 - t1;
  }
  sqlite3_close(db);
  double n = double(state.iterations());
  state.counters["store_ms"] = store_ms / n;
  state.counters["raw_ms"] = raw_ms / n;
  state.counters["ratio"] = raw_ms > 0 ? store_ms / raw_ms : 0;
  // The library may call this function several times with rising iteration counts; each call
  // overwrites these, so main sees the last one.
  interleaved_store_ms = store_ms / n;
  interleaved_raw_ms = raw_ms / n;
}

// MinTime becomes part of the benchmark's name, as in "BM_StoreFlush/min_time:2.000". Changing it
// here means changing the lookups in main too.
BENCHMARK(BM_StoreFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(4.0);

// Keeps each benchmark's time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The adjusted time is already per iteration and in the benchmark's unit, milliseconds here.
      if (r.iterations > 0) per_iter_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iter_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto s = rep.per_iter_.find("BM_StoreFlush/min_time:2.000");
  auto r = rep.per_iter_.find("BM_RawFlush/min_time:2.000");
  // A command-line filter can leave out either benchmark, and then there is no ratio to print.
  // With 30 ms for the store and 20 ms raw, the line ends in 1.50x.
  if (s != rep.per_iter_.end() && r != rep.per_iter_.end() && r->second > 0) {
    printf("separate runs, wall time: store %.2f ms, raw %.2f ms per flush of %d rows: %.2fx\n",
           s->second, r->second, kUsers * kDays, s->second / r->second);
  }
  if (interleaved_raw_ms > 0) {
    printf(
        "interleaved, CPU time: store %.2f ms, raw %.2f ms per flush of %d rows: "
        "ratio store/raw = %.2fx (goal <= 1.5x)\n",
        interleaved_store_ms, interleaved_raw_ms, kUsers * kDays,
        interleaved_store_ms / interleaved_raw_ms);
  }
  benchmark::Shutdown();
}
