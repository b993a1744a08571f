// Ingest of node usage batches on a real database file: each iteration books
// the next batch (500 user-day rows over 100 users) in one write transaction;
// the resend case sends a batch that is already booked, which only reads
// applied_seq. Rows per second are reported as items.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/server/store/store.h"

namespace {

using qv::store::UsageDay;

// Both benchmarks build a Fixture, which opens a store in a fresh temporary directory and adds the
// users and the epoch that the batches refer to. They then pass the same rows to
// IngestServerUsage, and only the sequence number decides the outcome: a rising one books the
// batch, a repeated one comes back as Duplicate. Setup runs before the timed loop, and any failure
// there aborts the process.
constexpr int kUsers = 100;
constexpr int kDaysPerUser = 5;

struct Fixture {
  std::string dir;
  std::shared_ptr<qv::store::Store> store;
  std::vector<int64_t> users;

  Fixture() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = qv::store::Open(dir + "/quorvane.db");
    if (!s.ok()) std::abort();
    store = *s;
    qv::Context ctx;
    for (int i = 0; i < kUsers; ++i) {
      qv::store::User u;
      u.Email = "user" + std::to_string(i) + "@example.com";
      if (store->CreateUser(ctx, u)) std::abort();
      // u.ID is read after CreateUser, and batch() later uses these ids as the users of its rows.
      users.push_back(u.ID);
    }
    if (!store->EnsureUsageEpochs(ctx, "srv_bench", {{"ep", 1, 0, 1}}, qv::Time{}).ok()) {
      std::abort();
    }
  }
  ~Fixture() {
    (void)store->Close();
    // The store is closed before its directory goes. The error_code overload keeps remove_all from
    // throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<UsageDay> batch() const {
    std::vector<UsageDay> rows;
    for (int64_t u : users) {
      for (int d = 1; d <= kDaysPerUser; ++d) {
        // The day is the literal "0" plus one digit, as in "2025-03-05", so kDaysPerUser must stay
        // below 10.
        rows.push_back({u, "2025-03-0" + std::to_string(d), 1000, 2000, 3});
      }
    }
    return rows;
  }
};

void BM_IngestNextBatch(benchmark::State& state) {
  Fixture f;
  const auto rows = f.batch();
  qv::Context ctx;
  uint64_t seq = 0;
  for (auto _ : state) {
    // Pre-increment makes the first batch number 1 and each later one the direct successor, so
    // neither Duplicate nor Gap should be set.
    auto r = f.store->IngestServerUsage(ctx, "srv_bench", "ep", ++seq, rows, {}, qv::Time{});
    if (!r.ok() || r->Duplicate || r->Gap) state.SkipWithError("batch not booked");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK(BM_IngestNextBatch)->Unit(benchmark::kMillisecond);

void BM_ResendBookedBatch(benchmark::State& state) {
  Fixture f;
  const auto rows = f.batch();
  qv::Context ctx;
  if (!f.store->IngestServerUsage(ctx, "srv_bench", "ep", 1, rows, {}, qv::Time{}).ok()) {
    state.SkipWithError("first batch failed");
    return;
  }
  for (auto _ : state) {
    auto r = f.store->IngestServerUsage(ctx, "srv_bench", "ep", 1, rows, {}, qv::Time{});
    if (!r.ok() || !r->Duplicate) state.SkipWithError("resend not seen as duplicate");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK(BM_ResendBookedBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
