/*
 * Exercises the store against real SQLite databases, both in memory and in temporary files. A
 * typical test opens a store, drives it through its public calls or through inTx, readTx or DB(),
 * then closes it and inspects the file with RawExec, RawInt or the sqlite3 command-line tool, so
 * the results are judged from outside the store's own code. An Error converts to true when it
 * holds a failure, so EXPECT_FALSE around a call that returns one asserts success. The later
 * groups pin how SQLite failures map to the store's error values, how the small text and date
 * routines treat their edge cases, and which rules the schema enforces by itself.
 */
#include "internal/server/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/platform/net/host.h"
#include "internal/server/store/migrations.h"
#include "internal/server/store/store_internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;
using testing::TempDir;

// Returns only what the command writes to standard output; its exit status is dropped, so callers
// compare text or append "echo ok". A command that could not be started gives an empty string, the
// same as one that printed nothing.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

// A file that cannot be opened reads as an empty string, which is why the golden-file test checks
// for empty text before it compares.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs SQL on a file through the C API directly, outside the store.
void RawExec(const std::string& path, const std::string& sql) {
  // sqlite3_exec runs every statement of a semicolon-separated script and stops at the first
  // failure. The ASSERT below returns only from this helper, so the calling test carries on after
  // it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
  sqlite3_free(msg);
  sqlite3_close(db);
}

// First column of the first row as an integer, or -1 when the query gives no row. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; after a failed prepare the
// statement is null, the step fails and -1 comes back.
int64_t RawInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Single quotes keep the shell from interpreting blanks or special characters in a path. The text
// must not contain a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// ---- Opening ----

TEST(OpenTest, MemoryStoresAreSeparateAndSeeded) {
  auto a = Open(":memory:");
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = Open(":memory:");
  ASSERT_TRUE(b.ok()) << b.error();
  Context ctx;
  auto plans = (*a)->ListPlans(ctx);
  ASSERT_TRUE(plans.ok()) << plans.error();
  ASSERT_EQ(plans->size(), 3u);
  // The slug must be new to the store. CreatePlan has to fill in p.ID, because the GetPlan below
  // looks the plan up by it.
  Plan p;
  p.Slug = "extra";
  p.Name = "Extra";
  ASSERT_FALSE((*a)->CreatePlan(ctx, p));
  EXPECT_EQ((*a)->ListPlans(ctx)->size(), 4u);
  // Still three: the plan added to the first store must not show in the second, though both were
  // opened with the same name.
  EXPECT_EQ((*b)->ListPlans(ctx)->size(), 3u);
  // Reads that go to the read pool use the writer for an in-memory store.
  EXPECT_TRUE((*a)->GetPlan(ctx, p.ID).ok());
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
}

TEST(OpenTest, EmptyPathRefused) {
  // Blanks, tabs and newlines count as empty here, so a path made only of them is refused before
  // any file is touched.
  for (std::string p : {"", "   ", "\t\n"}) {
    auto s = Open(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "store: empty database path");
  }
}

TEST(OpenTest, BlankBeforeMemoryIsAFilePath) {
  TempDir dir;
  std::string cwd = std::filesystem::current_path().string();
  // The path is relative, so the working directory decides where the file lands. It is restored
  // right after Open and before the first ASSERT, so that a failure cannot leave later tests in
  // the temporary directory.
  std::filesystem::current_path(dir.path());
  auto s = Open(" :memory:");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / " :memory:"));
}

TEST(OpenTest, PathWithSpecialCharactersOpensThatFile) {
  TempDir dir;
  // The characters '?', '#' and '%' have a meaning in SQLite's URI file names: unescaped, '?'
  // would start the parameters and the file opened would be "we". The exact name must exist
  // afterwards.
  std::string path = dir.file("we?ird#na%me.db");
  auto s = Open(path);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(RawInt(path, "SELECT MAX(version) FROM schema_migrations"), 3);
}

TEST(OpenTest, UnopenableFileRefused) {
  TempDir dir;
  // A directory where the file should be.
  std::filesystem::create_directory(dir.path() / "q.db");
  auto s = Open(dir.file("q.db"));
  ASSERT_FALSE(s.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The next check
  // shows that the SQLite error can still be taken out of the wrapped one.
  EXPECT_EQ(s.error().Message().rfind("store: open: ", 0), 0u) << s.error();
  EXPECT_NE(AsSQLite(s.error()), nullptr);
}

// A database on a small file system of its own (tmpfs, so root only).
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs, with mounted_ false.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mnt_ = dir_.path() / "mnt";
    std::filesystem::create_directory(mnt_);
    // The output is exactly "ok" and a newline only when mount succeeded and printed nothing. Its
    // error text is redirected into the output so that a failed assertion shows it.
    ASSERT_EQ(RunCapture("mount -t tmpfs -o size=2m tmpfs " + mnt_.string() + " 2>&1 && echo ok"),
              "ok\n");
    // Set only after the mount succeeded, so TearDown never unmounts something this test did not
    // mount.
    mounted_ = true;
  }
  void TearDown() override {
    // Must happen here: dir_ is destroyed after TearDown, and a directory that is still a mount
    // point cannot be removed.
    if (mounted_) RunCapture("umount " + mnt_.string());
  }
  // Takes every free block of the file system.
  void Fill() {
    // There is no count, so dd copies from the endless /dev/zero until a write fails for lack of
    // space. That failure is the expected end, and its message is discarded.
    RunCapture("dd if=/dev/zero of=" + (mnt_ / "filler").string() + " bs=64k 2>/dev/null");
  }
  void Free() { std::filesystem::remove(mnt_ / "filler"); }
  TempDir dir_;
  std::filesystem::path mnt_;
  bool mounted_ = false;
};

// Opening on a full disk names the reason; a write meeting a full disk is
// ErrDiskFull with SQLite's words kept, and the next write after space is
// freed succeeds.
TEST_F(FullDiskTest, FullDiskIsNamedAtOpenAndMarkedOnWrites) {
  Fill();
  auto refused = Open((mnt_ / "first.db").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("No space left on device"), std::string::npos)
      << refused.error();
  Free();

  // Opened while there is space, so that migrations and seeding succeed and only the later writes
  // meet the full disk.
  auto s = Open((mnt_ / "quorvane.db").string());
  ASSERT_TRUE(s.ok()) << s.error();
  Fill();
  Context ctx;
  Error err;
  // The write-ahead log may still have room for a few rows.
  for (int i = 0; i < 5000 && !err; ++i) {
    User u;
    // Each address is different, so the loop cannot end early on a duplicate email instead of on
    // the full disk.
    u.Email = "user" + std::to_string(i) + "@example.com";
    // The long name makes each row use up space quickly: 5000 rows carry 2,000,000 bytes of names
    // alone, about the size of the whole file system, whose free blocks the filler has already
    // taken.
    u.Name = std::string(400, 'n');
    u.PlanID = 1;
    u.Status = "active";
    err = (*s)->CreateUser(ctx, u);
  }
  // Tells a loop that ran through all its rows without an error from one that stopped at a failed
  // write.
  ASSERT_TRUE(err) << "the disk never filled";
  EXPECT_TRUE(Is(err, ErrDiskFull)) << err;
  EXPECT_NE(err.Message().find("full"), std::string::npos) << err;
  Free();
  // Goes through the same open store, so recovery must not need a reopen.
  User later;
  later.Email = "later@example.com";
  later.PlanID = 1;
  later.Status = "active";
  EXPECT_FALSE((*s)->CreateUser(ctx, later));
  EXPECT_FALSE((*s)->Close());
}

TEST(OpenTest, CreatesMissingDirectoriesPrivately) {
  TempDir dir;
  std::string path = (dir.path() / "a" / "b" / "quorvane.db").string();
  auto s = Open(path);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->Close());
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "a" / "b").c_str(), &st), 0);
  // The mask drops the file-type bits. 0750 gives the owner full access, the group read and
  // search, and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(OpenTest, NewFileMigratedSeededAndReopenChangesNothing) {
  TempDir dir;
  std::string path = dir.file("q.db");
  // A fixed clock makes the stored times predictable. Moving it on by five hours before the reopen
  // means that any row stamped again would show up as a difference between the two dumps.
  FakeClock clock(Time(std::chrono::seconds(1700000000)));
  Options o;
  o.clock = &clock;
  auto s = OpenWithOptions(path, o);
  ASSERT_TRUE(s.ok()) << s.error();
  Context ctx;
  auto def = (*s)->DefaultPlan(ctx);
  ASSERT_TRUE(def.ok()) << def.error();
  EXPECT_EQ(def->Slug, "free");
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(RawInt(path, "SELECT COUNT(*) FROM schema_migrations"), 3);
  EXPECT_EQ(RawInt(path, "SELECT COUNT(*) FROM plans"), 3);
  EXPECT_EQ(RawInt(path, "SELECT COUNT(*) FROM cluster_meta"), 1);
  EXPECT_EQ(RawInt(path, "SELECT value FROM cluster_meta WHERE key = 'resv_version'"), 0);
  // The dump holds the schema and every row as text, so comparing two of them catches a repeated
  // migration, a second seeding or an updated timestamp alike.
  std::string before = RunCapture("sqlite3 " + Quote(path) + " .dump");
  clock.Advance(std::chrono::hours(5));
  auto again = OpenWithOptions(path, o);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE((*again)->Close());
  EXPECT_EQ(RunCapture("sqlite3 " + Quote(path) + " .dump"), before);
}

TEST(OpenTest, SchemaMatchesGoldenFile) {
  TempDir dir;
  std::string path = dir.file("q.db");
  auto s = Open(path);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->Close());
  std::string schema = RunCapture("sqlite3 " + Quote(path) + " .schema");
  // The environment variable wins over the directory compiled in, so the test can run where the
  // sources have moved.
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::string golden_path =
      std::string(src ? src : QV_SOURCE_DIR) + "/internal/server/store/testdata/schema_v3.sql";
  std::string golden = ReadFile(golden_path);
  ASSERT_FALSE(golden.empty()) << golden_path;
  // The comparison is of text, not of meaning: a change of spacing or order in a CREATE statement
  // fails here too, and the golden file must change together with the migrations.
  EXPECT_EQ(schema, golden);
  // WAL mode is stored in the database file, so a separate process sees it after the store has
  // closed.
  EXPECT_EQ(RunCapture("sqlite3 " + Quote(path) + " 'PRAGMA journal_mode'"), "wal\n");
}

// The columns that migration 3 appends to older tables, as SQLite reports
// them: the declared default ("-" for none) matters, because a file built by
// an earlier build and one built now must describe the same columns.
TEST(OpenTest, AddedColumnsDeclareTheirDefaults) {
  TempDir dir;
  std::string path = dir.file("q.db");
  auto s = Open(path);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->Close());
  // Lists a table's columns from a zero-based position on, one per line with '|' between the
  // fields. "notnull" is quoted because it is an SQL keyword.
  auto cols = [&](const std::string& table, int from) {
    return RunCapture("sqlite3 " + Quote(path) +
                      " \"SELECT name, type, \\\"notnull\\\", ifnull(dflt_value, '-') FROM "
                      "pragma_table_info('" +
                      table + "') WHERE cid >= " + std::to_string(from) + "\"");
  };
  // The third field is the NOT NULL flag and the fourth the default as written in the schema. So
  // '' is a declared empty text, NULL in the other tables is a declared null default, and "-"
  // means that no default was declared.
  EXPECT_EQ(cols("users", 10),
            "sessions_revoked_at|INTEGER|0|-\n"
            "plan_asserted|TEXT|1|''\n"
            "plan_asserted_at|INTEGER|0|-\n"
            "plan_asserted_version|INTEGER|0|-\n");
  EXPECT_EQ(cols("tunnel_records", 14),
            "server_id|TEXT|0|NULL\n"
            "session_id|TEXT|0|NULL\n");
  EXPECT_EQ(cols("reserved_domains", 7),
            "tunnel_domain_id|TEXT|0|NULL\n"
            "resv_version|INTEGER|1|0\n");
  EXPECT_EQ(cols("reserved_ports", 4),
            "tunnel_domain_id|TEXT|0|NULL\n"
            "resv_version|INTEGER|1|0\n");
  for (const char* table : {"reserved_domains", "reserved_ports"}) {
    // The result is sorted by column so that the order in which SQLite lists foreign keys does not
    // matter. NO ACTION makes a tunnel domain undeletable while reservations name it, whereas
    // CASCADE removes the reservations with their user.
    EXPECT_EQ(RunCapture("sqlite3 " + Quote(path) +
                         " \"SELECT \\\"from\\\", \\\"table\\\", \\\"to\\\", on_delete FROM "
                         "pragma_foreign_key_list('" +
                         std::string(table) + "') ORDER BY \\\"from\\\"\""),
              "tunnel_domain_id|tunnel_domains|id|NO ACTION\n"
              "user_id|users|id|CASCADE\n")
        << table;
  }
}

TEST(OpenTest, MigrationStatementCounts) {
  const auto& m = migrations();
  ASSERT_EQ(m.size(), 3u);
  // A failed migration is reported by its number, name and statement position, so these counts and
  // names also fix what such messages refer to.
  EXPECT_EQ(m[0].statements.size(), 25u);
  EXPECT_EQ(m[1].statements.size(), 8u);
  EXPECT_EQ(m[2].statements.size(), 47u);
  EXPECT_EQ(m[0].name, "initial schema");
  EXPECT_EQ(m[1].name, "platform integration");
  EXPECT_EQ(m[2].name, "cluster");
  EXPECT_EQ(Store::SchemaVersion(), 3);
}

TEST(OpenTest, NewerVersionRefusedAndNothingLeftOpen) {
  TempDir dir;
  std::string path = dir.file("q.db");
  {
    auto s = Open(path);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE((*s)->Close());
  }
  // One above the highest version this build knows, as if a later build had already upgraded the
  // file.
  RawExec(path, "INSERT INTO schema_migrations(version, name, applied_at) VALUES (4, 'future', 1)");
  auto s = Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "store: migrate: database schema version 4 is newer than this build supports (3)");
  // Nothing holds the file: an exclusive lock can be taken at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A database built by the first two migrations only, with data in it.
void BuildVersion2(const std::string& path) {
  // Runs the real statements of the first two migrations and records them in schema_migrations,
  // which Open consults, so that only migration 3 is left to apply.
  std::string sql = std::string(kCreateSchemaMigrations) + ";\n";
  for (int i = 0; i < 2; ++i) {
    for (auto st : migrations()[i].statements) sql += std::string(st) + ";\n";
    // The values are given without column names and so rely on the table's order: version, name,
    // time applied.
    sql += fmt::format("INSERT INTO schema_migrations VALUES ({}, '{}', 1600000000);\n",
                       migrations()[i].version, migrations()[i].name);
  }
  // Both users are on plan 2, but only the first has an external id, so a difference between them
  // after the upgrade can only come from that id. The reservations and the tunnel record show what
  // older rows get in the columns that are added.
  sql += R"(
INSERT INTO plans (id, slug, name, created_at, updated_at, is_default) VALUES (1, 'free', 'Free', 1, 1, 1);
INSERT INTO plans (id, slug, name, created_at, updated_at) VALUES (2, 'pro', 'Pro', 1, 1);
INSERT INTO users (id, email, plan_id, created_at, external_id) VALUES (1, 'ext@example.com', 2, 5, 'acct_1');
INSERT INTO users (id, email, plan_id, created_at) VALUES (2, 'local@example.com', 2, 6);
INSERT INTO reserved_domains (user_id, kind, hostname, created_at) VALUES (1, 'subdomain', 'old.example.com', 7);
INSERT INTO reserved_ports (user_id, port, created_at) VALUES (1, 20001, 8);
INSERT INTO tunnel_records (tunnel_id, user_id, started_at) VALUES ('tn_1', 1, 9);
)";
  RawExec(path, sql);
}

TEST(OpenTest, Version2FileUpgradesWithBackfill) {
  TempDir dir;
  std::string path = dir.file("v2.db");
  BuildVersion2(path);
  auto s = Open(path);
  ASSERT_TRUE(s.ok()) << s.error();
  Context ctx;
  auto ext = (*s)->GetUser(ctx, 1);
  ASSERT_TRUE(ext.ok()) << ext.error();
  // The backfill copies the slug of the user's current plan ('pro' for plan 2) only for users with
  // an external id. The times and the version of the assertion stay unset, since the old file
  // holds none.
  EXPECT_EQ(ext->PlanAsserted, "pro");
  EXPECT_TRUE(isZero(ext->PlanAssertedAt));
  EXPECT_TRUE(isZero(ext->SessionsRevokedAt));
  EXPECT_FALSE(ext->PlanAssertedVersion.has_value());
  auto local = (*s)->GetUser(ctx, 2);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->PlanAsserted, "");
  auto d = (*s)->GetReservedDomainByHostname(ctx, "old.example.com");
  ASSERT_TRUE(d.ok()) << d.error();
  // A null tunnel domain reads as an empty string. Version 0 marks a reservation that predates
  // version counting, as resv_version also starts at 0.
  EXPECT_EQ(d->TunnelDomainID, "");
  EXPECT_EQ(d->Version, 0u);
  auto p = (*s)->GetReservedPort(ctx, 20001);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->Version, 0u);
  auto recs = (*s)->ListTunnelRecords(ctx, 1, 0);
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].ServerID, "");
  // The existing plans are kept: seeding only runs on an empty table.
  EXPECT_EQ((*s)->ListPlans(ctx)->size(), 2u);
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(RawInt(path, "SELECT MAX(version) FROM schema_migrations"), 3);
  EXPECT_EQ(RawInt(path, "SELECT COUNT(*) FROM cluster_meta"), 1);
  // The upgraded file has exactly the schema of a new one.
  std::string fresh = dir.file("fresh.db");
  {
    auto f = Open(fresh);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE((*f)->Close());
  }
  // An upgraded file and a new one must not drift apart, so migration 3 has to lead to the same
  // schema text on both routes.
  EXPECT_EQ(RunCapture("sqlite3 " + Quote(path) + " .schema"),
            RunCapture("sqlite3 " + Quote(fresh) + " .schema"));
}

TEST(OpenTest, FailedMigrationLeavesEarlierOnesApplied) {
  TempDir dir;
  std::string path = dir.file("v1.db");
  std::string sql = std::string(kCreateSchemaMigrations) + ";\n";
  // Only migration 1 is in place, so Open has two to apply: 2 succeeds and 3 meets the conflicting
  // table.
  for (auto st : migrations()[0].statements) sql += std::string(st) + ";\n";
  sql += "INSERT INTO schema_migrations VALUES (1, 'initial schema', 1);\n";
  // A table that migration 3 will try to create makes it fail.
  sql += "CREATE TABLE servers (x INTEGER);\n";
  RawExec(path, sql);
  auto s = Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "store: migrate: migration 3 (cluster) statement 1: table servers already exists");
  // Each migration is kept or undone on its own: 2 stays recorded although 3 failed in the same
  // Open. A table from later in migration 3 must also be absent, so nothing of it ran on past the
  // failing statement.
  EXPECT_EQ(RawInt(path, "SELECT MAX(version) FROM schema_migrations"), 2);
  EXPECT_EQ(RawInt(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'server_jobs'"), 0);
}

TEST(OpenTest, CloseIsOnceAndLaterOperationsFail) {
  auto s = Open(":memory:");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Close());
  // A second Close does nothing and reports no error, so several owners may call it.
  EXPECT_FALSE((*s)->Close());
  auto p = (*s)->ListPlans(Context());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "store: sql: database is closed");
}

TEST(OpenTest, CancelledContextStopsOperation) {
  auto s = Open(":memory:");
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto p = (*s)->ListPlans(ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrCanceled)) << p.error();
}

TEST(OpenTest, InTxRollsBackOnErrorAndFault) {
  auto s = Open(":memory:");
  ASSERT_TRUE(s.ok());
  Store& st = **s;
  Context ctx;
  Error boom = Error::New("boom");
  Error e = st.inTx(ctx, [&](Tx& tx) -> Error {
    // The delete itself succeeds, so finding all three plans afterwards can only be due to the
    // rollback.
    EXPECT_TRUE(tx.Exec(ctx, "DELETE FROM plans").ok());
    return boom;
  });
  // The callback's own error comes back as it was, neither wrapped nor mapped to another.
  EXPECT_EQ(e, boom);
  EXPECT_EQ(st.ListPlans(ctx)->size(), 3u);
  // An exception passes through inTx to the caller, but the transaction must be rolled back on the
  // way, or the writer would stay inside it.
  EXPECT_THROW(st.inTx(ctx,
                       [&](Tx& tx) -> Error {
                         EXPECT_TRUE(tx.Exec(ctx, "DELETE FROM plans").ok());
                         throw std::runtime_error("fault");
                       }),
               std::runtime_error);
  EXPECT_EQ(st.ListPlans(ctx)->size(), 3u);
  // The writer is usable again after both.
  EXPECT_FALSE(st.AddAudit(ctx, 0, "test.ok", "", ""));
}

TEST(OpenTest, ContextBoundsTheWaitForTheWriter) {
  TempDir dir;
  auto s = Open(dir.file("q.db"));
  ASSERT_TRUE(s.ok());
  Store& st = **s;
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: holding says that the thread owns the writer, release lets it
  // go. Until the join below only EXPECT is used, because an early return from an ASSERT would
  // destroy a thread that is still joinable and end the process.
  bool holding = false, release = false;
  std::thread holder([&] {
    Error e = st.inTx(Context(), [&](Tx&) -> Error {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      // Waiting gives up mu, so the main thread can see holding and later set release, while the
      // write transaction stays open throughout.
      cv.wait(lk, [&] { return release; });
      return {};
    });
    EXPECT_FALSE(e);
  });
  {
    std::unique_lock lk(mu);
    // Without this wait AddAudit might get the writer first and succeed, and the test would prove
    // nothing.
    cv.wait(lk, [&] { return holding; });
  }
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  Error e = st.AddAudit(ctx, 0, "test.wait", "", "");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e;
  // The bound is far above the 100 ms timeout, to allow for a slow machine, yet still shows that
  // the wait ended by the deadline and not by the holder, which is released only later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Reads through the read pool do not wait for the writer.
  EXPECT_TRUE(st.GetPlan(Context(), 1).ok());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The holder's transaction has to be finished before the next write and before Close.
  holder.join();
  EXPECT_FALSE(st.AddAudit(Context(), 0, "test.after", "", ""));
  EXPECT_FALSE(st.Close());
}

TEST(OpenTest, ReadPoolIsReadOnly) {
  TempDir dir;
  // A file is needed here, because an in-memory store sends its reads to the writer, where the
  // delete would be allowed.
  auto s = Open(dir.file("q.db"));
  ASSERT_TRUE(s.ok());
  Error e = (*s)->readTx(Context(), [&](Tx& tx) -> Error {
    auto r = tx.Exec(Context(), "DELETE FROM plans");
    return r.ok() ? Error() : r.error();
  });
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("readonly"), std::string::npos) << e;
  EXPECT_EQ((*s)->ListPlans(Context())->size(), 3u);
  EXPECT_FALSE((*s)->Close());
}

// A connection that comes back still inside a transaction (a ROLLBACK that
// failed) is not pooled again: the next lease gets one that can begin.
TEST(PoolTest, AConnectionLeftInATransactionIsNotLentAgain) {
  TempDir dir;
  ConnOptions opts;
  opts.path = dir.file("pool.db");
  opts.wal = true;
  auto pool = std::make_shared<Pool>(opts, 1, std::chrono::seconds(0));
  {
    auto lease = pool->Acquire(Context());
    ASSERT_TRUE(lease.ok()) << lease.error();
    // Begun with raw SQL, so no transaction object exists that would roll it back when the lease
    // ends. The inner scope then gives the connection back with the transaction still open.
    ASSERT_FALSE(lease->conn()->ExecRaw(Context(), "BEGIN IMMEDIATE"));
    ASSERT_TRUE(lease->conn()->InTransaction());
  }
  auto again = pool->Acquire(Context());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->conn()->InTransaction());
  // SQLite refuses BEGIN inside an open transaction, so success here shows that the old one was
  // not inherited. The ROLLBACK leaves this connection fit to be given back.
  EXPECT_FALSE(again->conn()->ExecRaw(Context(), "BEGIN IMMEDIATE"));
  EXPECT_FALSE(again->conn()->ExecRaw(Context(), "ROLLBACK"));
  again->Release();
  EXPECT_FALSE(pool->Close());
}

// ---- Error mapping and shared routines ----

class MapErrTest : public StoreTest {};

TEST_F(MapErrTest, SentinelsPassUnchanged) {
  EXPECT_FALSE(mapErr(Error()));
  EXPECT_EQ(mapErr(ErrPortTaken), ErrPortTaken);
  Error wrapped = Wrap(ErrInUse, "outer");
  // Equality with the wrapped error, not just with ErrInUse inside it, shows that the outer text
  // is kept. ErrNoRows on the next line is the one that is translated.
  EXPECT_EQ(mapErr(wrapped), wrapped);
  EXPECT_EQ(mapErr(ErrNoRows), ErrNotFound);
}

TEST_F(MapErrTest, DriverErrors) {
  // Foreign key on a write.
  AuthToken t;
  // No user has this id, so the insert breaks the foreign key. On an insert that means the row
  // referred to is missing, hence ErrNotFound.
  t.UserID = 999;
  t.TokenHash = "h";
  Error fk = st().CreateAuthToken(ctx_, t);
  EXPECT_TRUE(Is(fk, ErrNotFound));
  EXPECT_EQ(fk.Message(), "store: not found: referenced row does not exist");
  // Unique failure on a column that has its own error value.
  MakeUser("a@example.com");
  User dup;
  // Differs from the first address only in case; emails are compared without regard to it, so this
  // is a duplicate.
  dup.Email = "A@example.com";
  EXPECT_EQ(st().CreateUser(ctx_, dup), ErrEmailTaken);
  // Unique failure on a column without one.
  int64_t uid = MakeUser("b@example.com");
  AuthToken t1{.UserID = uid, .TokenHash = "same"};
  AuthToken t2{.UserID = uid, .TokenHash = "same"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t1));
  Error u = st().CreateAuthToken(ctx_, t2);
  EXPECT_EQ(u.Message(), "store: UNIQUE constraint failed: auth_tokens.token_hash");
  // A second mapping does not change a mapped error.
  EXPECT_EQ(mapErr(fk), fk);
  // Deletes refused by a reference.
  Error del = st().inTx(ctx_, [&](Tx& tx) -> Error {
    auto r = tx.Exec(ctx_, "DELETE FROM plans WHERE slug = 'free'");
    return r.ok() ? Error() : mapDeleteErr(r.error());
  });
  EXPECT_TRUE(Is(del, ErrInUse));
  EXPECT_EQ(del.Message(), "store: still in use: other rows still reference it");
  // The SQLite error stays reachable inside the mapped one, so constraint checks work after
  // mapping as well.
  EXPECT_TRUE(isConstraintErr(del));
}

TEST(HelpersTest, ConstraintColumnMatch) {
  struct Case {
    // The column must match as a whole name: users.email is part of both "users.email2" and
    // "tunnel_users.email" but matches neither. In the fifth case the first hit is rejected for
    // its trailing 2, and the search must go on to the later, exact one.
    std::string msg, col;
    bool want;
  };
  std::vector<Case> cases = {
      {"UNIQUE constraint failed: users.email", "users.email", true},
      {"UNIQUE constraint failed: users.email, users.name", "users.email", true},
      {"UNIQUE constraint failed: users.email2", "users.email", false},
      {"UNIQUE constraint failed: tunnel_users.email", "users.email", false},
      {"x users.email2 then users.email", "users.email", true},
      {"", "users.email", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasConstraintColumn(c.msg, c.col), c.want) << c.msg;
}

TEST(HelpersTest, SmallRoutines) {
  // SQLite treats a negative LIMIT as no limit, so zero or less means all rows.
  EXPECT_EQ(sqlLimit(0), -1);
  EXPECT_EQ(sqlLimit(-5), -1);
  EXPECT_EQ(sqlLimit(7), 7);
  EXPECT_EQ(placeholders(3), "?, ?, ?");
  EXPECT_EQ(placeholders(0), "");
  // The wildcards '_' and '%' and the backslash itself each get a backslash, so the text is
  // matched literally, and only the outer two '%' act as wildcards. The LIKE must name the
  // backslash as its ESCAPE character.
  EXPECT_EQ(likeContains("a_b%c\\d"), "%a\\_b\\%c\\\\d%");
  EXPECT_EQ(normEmail("  Bob@Example.COM \n"), "bob@example.com");
  EXPECT_EQ(platform::net::LowerHost(" App.Example.com. "), "app.example.com");
  // Blanks are trimmed before the limit is applied. With 2 bytes left, 'h' takes one and 'é' would
  // need two more, so it is dropped whole rather than cut.
  EXPECT_EQ(boundedText("  héllo  ", 2), "h");
}

TEST(HelpersTest, Days) {
  using namespace std::chrono;
  // 23:30 on 31 January at UTC-5 is 04:30 on 1 February in UTC.
  Time late = sys_days(year(2024) / 2 / 1) + hours(4) + minutes(30);
  EXPECT_EQ(Day(late), "2024-02-01");
  auto [f, l] = MonthRange(sys_days(year(2024) / 2 / 10) + hours(3));
  EXPECT_EQ(f, "2024-02-01");
  // The end is the last day itself, not the first of the next month, and it follows leap years. In
  // the December case below it must not run into the next year.
  EXPECT_EQ(l, "2024-02-29");
  auto [f2, l2] = MonthRange(sys_days(year(2023) / 12 / 31) + hours(23));
  EXPECT_EQ(f2, "2023-12-01");
  EXPECT_EQ(l2, "2023-12-31");
  EXPECT_FALSE(validDay("2024-02-29"));
  // The digits must be zero-padded, so that days stored as text sort and compare in date order. A
  // well-formed day must also exist: 2023-02-29 is refused while 2024-02-29 passes.
  EXPECT_EQ(validDay("2024-2-9").Message(), "store: invalid day \"2024-2-9\" (want YYYY-MM-DD)");
  EXPECT_TRUE(validDay("2023-02-30"));
  EXPECT_TRUE(validDay("2023-02-29"));
  EXPECT_TRUE(validDay("2023-13-01"));
  EXPECT_TRUE(validDay("2023-01-01x"));
  EXPECT_TRUE(validDay(""));
  Time frac = Time(seconds(100)) + milliseconds(900);
  EXPECT_EQ(truncate(frac), Time(seconds(100)));
  // The zero time means "not set" and has to remain zero after truncation.
  EXPECT_TRUE(isZero(truncate(Time{})));
}

TEST(HelpersTest, TruncateUTF8) {
  std::string two = "ééé";  // 2 bytes each
  // The limit is in bytes: 5 would split the third letter, so the cut moves back to 4, the end of
  // the second.
  EXPECT_EQ(truncateUTF8(two, 5), "éé");
  EXPECT_EQ(truncateUTF8(two, 4), "éé");
  EXPECT_EQ(truncateUTF8(two, 0), "");
  EXPECT_EQ(truncateUTF8(two, 100), two);
  // Within the limit the text is returned as is, invalid bytes and all.
  std::string bad = "ab\xff";
  EXPECT_EQ(truncateUTF8(bad, 3), bad);
  // The literal is split because "cd" would otherwise be read as more hex digits of the escape.
  // The text is 5 bytes long, so it is cut to 3, and the invalid byte now at the end is removed as
  // if it were a broken character.
  EXPECT_EQ(truncateUTF8("ab\xff"
                         "cd",
                         3),
            "ab");
  // A real replacement character (3 bytes) is a valid last character.
  std::string repl =
      "a\xef\xbf\xbd"
      "b";
  EXPECT_EQ(truncateUTF8(repl, 4), "a\xef\xbf\xbd");
  EXPECT_EQ(truncateUTF8("a\xf0\x9f\x98\x80", 4), "a");  // emoji cut in the middle
}

TEST(HelpersTest, NewID) {
  // The alphabet is that of lower-case base32, 5 bits a character, so 20 characters carry 100
  // bits.
  std::regex re("job_[a-z2-7]{20}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newID("job_");
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, re)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so its size equals the number of rounds only if every id was
  // different.
  EXPECT_EQ(seen.size(), 50u);
}

// ---- Schema behaviour ----

class SchemaTest : public StoreTest {
 protected:
  // Goes past the store's own methods, so a refusal comes from the schema. Errors arrive unmapped,
  // and tests apply mapErr or mapDeleteErr themselves.
  Result<ExecResult> Exec(const std::string& sql) { return st().DB().Exec(ctx_, sql); }
};

TEST_F(SchemaTest, ChecksAndCascades) {
  int64_t uid = MakeUser("c@example.com");
  // 0 and 65536 lie just outside the valid port range of 1 to 65535, one at each end.
  EXPECT_TRUE(isConstraintErr(
      Exec(fmt::format("INSERT INTO reserved_ports (user_id, port, created_at) VALUES ({}, 0, 1)",
                       uid))
          .error()));
  EXPECT_TRUE(isConstraintErr(
      Exec(fmt::format(
               "INSERT INTO reserved_ports (user_id, port, created_at) VALUES ({}, 65536, 1)", uid))
          .error()));
  EXPECT_TRUE(isConstraintErr(Exec("INSERT INTO webhook_events (id, type, payload, created_at, "
                                   "attempts, next_attempt_at) VALUES ('w', 't', '{}', 1, -1, 1)")
                                  .error()));
  // An absent external id must be stored as null, never as empty text.
  EXPECT_TRUE(isConstraintErr(
      Exec(fmt::format("UPDATE users SET external_id = '' WHERE id = {}", uid)).error()));
  // Deleting a user takes its dependent rows; audit entries stay.
  AuthToken t{.UserID = uid, .TokenHash = "tok"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t));
  ASSERT_FALSE(st().AddUsage(ctx_, uid, "2024-01-01", 1, 2, 3));
  ASSERT_FALSE(st().AddAudit(ctx_, uid, "user.test", "", ""));
  ASSERT_FALSE(st().DeleteUser(ctx_, uid));
  EXPECT_EQ(*st().CountActiveAuthTokens(ctx_, uid), 0);
  EXPECT_TRUE(st().UsageRange(ctx_, uid, "2024-01-01", "2024-12-31")->empty());
  // The entry about the deleted user is still counted, so the audit trail outlives the users it
  // names.
  EXPECT_EQ(st().ListAudit(ctx_, 0, 0)->Total, 1);
}

TEST_F(SchemaTest, ServersAndJobs) {
  auto ins = [&](const std::string& id, const std::string& name, const std::string& role,
                 const std::string& host) {
    return Exec(
        fmt::format("INSERT INTO servers (id, name, role, host, created_at, updated_at) "
                    "VALUES ('{}', '{}', '{}', '{}', 1, 1)",
                    id, name, role, host));
  };
  ASSERT_TRUE(ins("srv_main", "main", "control", "edge.example.com").ok());
  // The same host as the control server is accepted. The refusals below show that edge servers may
  // not share a host with each other, whatever its case, that names are unique regardless of case,
  // and that there can be one control server only.
  ASSERT_TRUE(ins("srv_a", "a", "edge", "edge.example.com").ok());
  EXPECT_EQ(mapErr(ins("srv_b", "b", "edge", "EDGE.example.com").error()), ErrServerHostTaken);
  EXPECT_EQ(mapErr(ins("srv_c", "A", "edge", "other.example.com").error()), ErrServerNameTaken);
  Error second_control = mapErr(ins("srv_d", "d", "control", "x").error());
  EXPECT_EQ(second_control.Message(), "store: UNIQUE constraint failed: servers.role");
  auto job = [&](const std::string& id, const std::string& status) {
    return Exec(
        fmt::format("INSERT INTO server_jobs (id, server_id, kind, status, created_at) "
                    "VALUES ('{}', 'srv_a', 'install', '{}', 1)",
                    id, status));
  };
  // Finished installs, failed or succeeded, do not block a new one. Only the running job_3 makes
  // the queued job_4 fail, so a server has at most one install under way.
  ASSERT_TRUE(job("job_1", "failed").ok());
  ASSERT_TRUE(job("job_2", "succeeded").ok());
  ASSERT_TRUE(job("job_3", "running").ok());
  EXPECT_EQ(mapErr(job("job_4", "queued").error()), ErrInstallRunning);
  ASSERT_TRUE(
      Exec("INSERT INTO server_job_logs (job_id, seq, at, line) VALUES ('job_3', 1, 1, 'x')").ok());
  ASSERT_TRUE(
      Exec("INSERT INTO tunnel_kills (tunnel_id, server_id, created_at) VALUES ('tn', 'srv_a', 1)")
          .ok());
  // The delete cascades in two steps, from the server to its jobs and from the jobs to their log
  // lines. The tunnel_kills row stays although it names the same server.
  ASSERT_TRUE(Exec("DELETE FROM servers WHERE id = 'srv_a'").ok());
  EXPECT_EQ(RawInt(dir_.file("quorvane.db"), "SELECT COUNT(*) FROM server_jobs"), 0);
  EXPECT_EQ(RawInt(dir_.file("quorvane.db"), "SELECT COUNT(*) FROM server_job_logs"), 0);
  EXPECT_EQ(RawInt(dir_.file("quorvane.db"), "SELECT COUNT(*) FROM tunnel_kills"), 1);
}

TEST_F(SchemaTest, TunnelDomainReferences) {
  ASSERT_TRUE(Exec("INSERT INTO servers (id, name, role, created_at, updated_at) VALUES "
                   "('srv_main', 'main', 'control', 1, 1)")
                  .ok());
  ASSERT_TRUE(
      Exec("INSERT INTO tunnel_domains (id, domain, server_id, dns_provider, created_at, "
           "updated_at) VALUES ('tdom_1', 'Tunnels.example.com', 'srv_main', 'manual', 1, 1)")
          .ok());
  // Differs from the first domain only in case, so domain names are unique without regard to it.
  EXPECT_EQ(mapErr(Exec("INSERT INTO tunnel_domains (id, domain, server_id, dns_provider, "
                        "created_at, updated_at) VALUES ('tdom_2', 'tunnels.EXAMPLE.com', "
                        "'srv_main', 'manual', 1, 1)")
                       .error()),
            ErrTunnelDomainTaken);
  int64_t uid = MakeUser("d@example.com");
  ReservedDomain d{.UserID = uid,
                   .Kind = "subdomain",
                   .Hostname = "x.tunnels.example.com",
                   .TunnelDomainID = "tdom_1"};
  ASSERT_FALSE(st().CreateReservedDomain(ctx_, d));
  ReservedDomain bad{.UserID = uid,
                     .Kind = "subdomain",
                     .Hostname = "y.tunnels.example.com",
                     .TunnelDomainID = "tdom_missing"};
  EXPECT_TRUE(Is(st().CreateReservedDomain(ctx_, bad), ErrNotFound));
  // The reservation created above still names tdom_1, so the delete is refused. The domain
  // therefore survives and in turn protects srv_main in the last check.
  auto del = Exec("DELETE FROM tunnel_domains WHERE id = 'tdom_1'");
  EXPECT_TRUE(Is(mapDeleteErr(del.error()), ErrInUse));
  // The server a tunnel domain names cannot be deleted either.
  EXPECT_TRUE(
      Is(mapDeleteErr(Exec("DELETE FROM servers WHERE id = 'srv_main'").error()), ErrInUse));
}

}  // namespace
}  // namespace qv::store
