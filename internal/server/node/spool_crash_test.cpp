// The usage road on a real spool file, killed with SIGKILL at random points
// and restarted: a fake control server in the child books each (epoch, seq)
// once, with its rows, into a SQLite file before it answers. Whatever the
// kills hit, the booked totals must be the completed adds plus at most the
// one add in flight at each kill, and no batch may be booked twice with
// different rows.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/server/node/spool.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& why, const fs::path& dir) {
  std::ofstream(dir / "violations", std::ios::app) << why << "\n";
  ::_exit(3);
}

// The control server's side: one booking per (epoch, seq), in one
// transaction with its rows; a second delivery of the same batch is compared
// row for row with the first.
class Books {
 public:
  explicit Books(const fs::path& dir) : dir_(dir) {
    if (sqlite3_open((dir / "booked.db").c_str(), &db_) != SQLITE_OK) Die("open db", dir);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA busy_timeout=5000");
    Exec("CREATE TABLE IF NOT EXISTS batches(epoch TEXT, seq INTEGER, rows TEXT, "
         "PRIMARY KEY(epoch, seq))");
    Exec("CREATE TABLE IF NOT EXISTS usage(epoch TEXT, seq INTEGER, user INTEGER, day TEXT, "
         "bytes_in INTEGER, bytes_out INTEGER, requests INTEGER)");
  }
  ~Books() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      Die("sql: " + sql + ": " + (err ? err : "?"), dir_);
  }

  static std::string RowsText(const std::vector<clusterproto::UsageRow>& rows) {
    std::string s;
    for (const auto& r : rows)
      s += fmt::format("{} {} {} {} {};", r.UserID, r.Day, r.BytesIn, r.BytesOut, r.Requests);
    return s;
  }

  uint64_t Applied(const std::string& epoch) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(seq), 0) FROM batches WHERE epoch = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, epoch.c_str(), -1, SQLITE_TRANSIENT);
    uint64_t n = 0;
    if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return n;
  }

  bool Known(const std::string& epoch) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT 1 FROM batches WHERE epoch = ? LIMIT 1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, epoch.c_str(), -1, SQLITE_TRANSIENT);
    bool known = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return known;
  }

  // Books the report (once) and answers the epoch's applied number.
  uint64_t Book(const clusterproto::UsageReport& r) {
    std::string text = RowsText(*r.Rows);
    Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rows FROM batches WHERE epoch = ? AND seq = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, r.Epoch.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(r.Seq));
    bool dup = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
      dup = true;
      std::string had(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      if (had != text) Die(fmt::format("batch {} {} came with two row sets", r.Epoch, r.Seq), dir_);
    }
    sqlite3_finalize(st);
    if (!dup) {
      sqlite3_prepare_v2(db_, "INSERT INTO batches(epoch, seq, rows) VALUES(?, ?, ?)", -1, &st,
                         nullptr);
      sqlite3_bind_text(st, 1, r.Epoch.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(r.Seq));
      sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) Die("insert batch", dir_);
      sqlite3_finalize(st);
      for (const auto& row : *r.Rows) {
        sqlite3_prepare_v2(db_, "INSERT INTO usage VALUES(?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, r.Epoch.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, static_cast<int64_t>(r.Seq));
        sqlite3_bind_int64(st, 3, row.UserID);
        sqlite3_bind_text(st, 4, row.Day.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 5, row.BytesIn);
        sqlite3_bind_int64(st, 6, row.BytesOut);
        sqlite3_bind_int64(st, 7, row.Requests);
        if (sqlite3_step(st) != SQLITE_DONE) Die("insert usage", dir_);
        sqlite3_finalize(st);
      }
    }
    Exec("COMMIT");
    return Applied(r.Epoch);
  }

  std::map<std::pair<int64_t, std::string>, int64_t> Totals() {
    std::map<std::pair<int64_t, std::string>, int64_t> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT user, day, SUM(bytes_in) FROM usage GROUP BY user, day", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out[{sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1))}] =
          sqlite3_column_int64(st, 2);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  fs::path dir_;
  sqlite3* db_ = nullptr;
};

// Appends one journal record with a single write(2). A SIGKILL can still tear
// a write that crosses a page of the file, so each record starts on a line of
// its own (a torn one cannot swallow the next) and ends with " ." (the reader
// keeps only whole records).
void Journal(int fd, const std::string& line) {
  std::string l = "\n" + line + " .";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(4);
}

// One run of the node's usage road. drain: seal and deliver everything, then exit 0.
[[noreturn]] void ChildRun(const fs::path& dir, uint64_t seed, int64_t first_id, bool drain,
                          int ready_fd) {
  std::mt19937_64 rng(seed);
  SpoolOptions o;
  o.retention = std::chrono::milliseconds(1);
  auto opened = OpenSpool((dir / "spool").string(), o);
  if (!opened.ok()) Die("open spool: " + opened.error().Message(), dir);
  std::shared_ptr<Spool> s = *opened;
  if (!s->Err().empty()) Die("replay found: " + s->Err(), dir);
  Books books(dir);
  // The hello: the control server acknowledges the epochs it knows.
  for (const auto& ep : s->Epochs()) {
    if (books.Known(ep.Epoch)) {
      if (Error e = s->Ack(ep.Epoch, books.Applied(ep.Epoch))) Die("hello ack: " + e.Message(), dir);
    }
  }
  int jfd = ::open((dir / "journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (jfd < 0) Die("journal", dir);
  if (ready_fd >= 0) {
    char c = 'r';
    (void)::write(ready_fd, &c, 1);
    ::close(ready_fd);
  }
  int64_t next_id = first_id;

  auto deliver = [&] {
    for (int guard = 0; guard < 1000; ++guard) {
      UsageBatch b = s->NextBatch();
      if (std::holds_alternative<std::monostate>(b)) return;
      if (auto* skip = std::get_if<clusterproto::UsageSkip>(&b))
        Die(fmt::format("skip of {} to {}", skip->Epoch, skip->ToSeq), dir);
      const auto& rep = std::get<clusterproto::UsageReport>(b);
      uint64_t applied = books.Book(rep);
      if (Error e = s->Ack(rep.Epoch, applied)) Die("ack: " + e.Message(), dir);
    }
    Die("delivery does not end", dir);
  };

  if (drain) {
    auto [n, err] = s->Seal(0);
    if (err) Die("seal: " + err.Message(), dir);
    deliver();
    if (s->Unacked() != 0 || s->PendingRows() != 0) Die("drain left usage", dir);
    if (Error e = s->Close()) Die("close: " + e.Message(), dir);
    ::_exit(0);
  }
  for (int step = 0; step < 100000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      int64_t id = next_id++;
      int64_t in = 1 + static_cast<int64_t>(rng() % 1000);
      int64_t shared_user = 1 + static_cast<int64_t>(rng() % 5);
      std::string day = fmt::format("2025-06-0{}", 1 + rng() % 3);
      // A row of the add's own (user 1000000 + id) tells whether it was booked.
      std::vector<records::UsageDay> rows{{shared_user, day, in, 0, 1},
                                        {1000000 + id, "2025-06-01", in, 0, 1}};
      Journal(jfd, fmt::format("B {} {} {} {}", id, shared_user, day, in));
      if (Error e = s->Add(rows, Time(std::chrono::system_clock::now()))) Die("add: " + e.Message(), dir);
      Journal(jfd, fmt::format("A {}", id));
    } else if (op < 8) {
      if (Error e = s->Seal(8).second) Die("seal: " + e.Message(), dir);
      deliver();
    } else {
      if (Error e = s->Compact()) Die("compact: " + e.Message(), dir);
    }
  }
  ::_exit(0);
}

TEST(SpoolCrashTest, KillsAtRandomPointsLoseAndDoubleNothing) {
  fs::path dir = testutil::TestDir("spool-crash");
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("QV_SPOOL_CRASH_SEED")) seed = std::stoull(s);
  std::printf("spool crash harness seed: %llu (set QV_SPOOL_CRASH_SEED to repeat)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  constexpr int kRounds = 300;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ChildRun(dir, seed + static_cast<uint64_t>(round) + 1, int64_t{round} * 100000, false,
               ready[1]);
    }
    ::close(ready[1]);
    // One kill in five lands anywhere in the first 50 ms (the opening's
    // replay, sealing of leftovers and compaction, the hello); the others
    // once the run is adding, sealing, delivering and compacting.
    if (rng() % 5 != 0) {
      struct pollfd p{ready[0], POLLIN, 0};
      ::poll(&p, 1, 30000);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    }
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << std::ifstream(dir / "violations").rdbuf();
    } else {
      ++killed;
    }
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ChildRun(dir, seed, 0, true, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "drain run failed: " << std::ifstream(dir / "violations").rdbuf();
  EXPECT_FALSE(fs::exists(dir / "violations")) << std::ifstream(dir / "violations").rdbuf();
  EXPECT_GT(killed, kRounds / 2);

  // The journal: every add begun, and whether it completed.
  struct AddRec {
    int64_t user;
    std::string day;
    int64_t in;
    bool done = false;
  };
  std::map<int64_t, AddRec> adds;
  std::ifstream j(dir / "journal");
  std::string line;
  int torn = 0;
  while (std::getline(j, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    std::string kind, end;
    int64_t id = 0;
    AddRec a;
    ls >> kind >> id;
    if (kind == "B") ls >> a.user >> a.day >> a.in;
    ls >> end;
    // A torn record is the write a kill cut short: a begun add whose record
    // is torn never reached the spool, a completed one counts as in flight.
    if (!ls || end != "." || !(ls >> std::ws).eof()) {
      ++torn;
      continue;
    }
    if (kind == "B") {
      adds[id] = a;
    } else if (kind == "A") {
      ASSERT_TRUE(adds.count(id)) << "add " << id << " completed without a begun record";
      adds[id].done = true;
    } else {
      ADD_FAILURE() << "journal record of unknown kind: " << line;
    }
  }
  EXPECT_LE(torn, killed);
  Books books(dir);
  auto booked = books.Totals();
  std::map<std::pair<int64_t, std::string>, int64_t> want;
  int in_flight = 0, in_flight_booked = 0;
  for (const auto& [id, a] : adds) {
    auto own = booked.find({1000000 + id, "2025-06-01"});
    bool in_books = own != booked.end();
    if (in_books) {
      EXPECT_EQ(own->second, a.in) << "add " << id << " booked with other bytes";
      booked.erase(own);
    }
    if (a.done) {
      EXPECT_TRUE(in_books) << "completed add " << id << " was never booked";
    } else {
      ++in_flight;
      in_flight_booked += in_books;
    }
    if (in_books) want[{a.user, a.day}] += a.in;
  }
  EXPECT_LE(in_flight, killed);
  EXPECT_GT(adds.size(), 100u);
  EXPECT_GT(in_flight, 0);
  EXPECT_EQ(booked, want);
  std::printf("spool crash harness: %d runs killed, %zu adds, %d in flight at a kill (%d of them "
              "booked), %d journal records torn\n",
              killed, adds.size(), in_flight, in_flight_booked, torn);
}

}  // namespace
}  // namespace qv::node
