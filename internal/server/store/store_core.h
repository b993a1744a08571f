// The core of the control server's database handle: the writer and reader
// pools, write and read transactions, the store's clock, its fourteen error
// values with the mapping of driver errors onto them, and the small shared
// routines for times, texts, limits and identifiers that every query uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/format/text.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/records/records.h"
#include "internal/server/store/sqlite.h"

namespace qv::store {

// The fourteen error values; callers test them with Is through wrapping.
using records::ErrNotFound;             // "store: not found" (shared with the nodes)
extern const Error ErrEmailTaken;       // "store: email already registered"
extern const Error ErrHostnameTaken;    // "store: hostname already reserved"
extern const Error ErrPortTaken;        // "store: port already reserved"
extern const Error ErrPlanInUse;        // "store: plan is in use"
extern const Error ErrPlanSlugTaken;    // "store: plan slug already exists"
extern const Error ErrExternalIDTaken;  // "store: external id already linked to another user"
extern const Error ErrWebhookExists;    // "store: webhook event already exists"
extern const Error ErrServerNameTaken;  // "store: server name already in use"
extern const Error ErrServerHostTaken;  // "store: server host already in use"
extern const Error
    ErrInstallRunning;  // "store: an installation is already running for this server"
extern const Error ErrTunnelDomainTaken;  // "store: tunnel domain already exists"
extern const Error ErrInUse;              // "store: still in use"
extern const Error ErrStaleUpdate;        // "store: stale update"
// The disk (or the quota) of the database is full: nothing was written, and
// a later try may succeed once space is freed. Found with Is on the errors
// of every store call.
extern const Error ErrDiskFull;  // "store: the disk is full"

// A page of a listing together with the number of all matching rows.
template <class T>
struct Page {
  std::vector<T> Items;
  int64_t Total = 0;
};

// ---- Error mapping ----

// Maps a driver error onto the store's errors (no error stays none; the
// fourteen values pass unchanged; no rows gives ErrNotFound; a foreign-key
// failure wraps ErrNotFound; unique and primary-key failures of the known
// columns give their values; anything else becomes "store: %w").
Error mapErr(const Error& err);
// The error as ErrDiskFull (its text and causes kept) when it is a full
// disk; otherwise unchanged.
Error markDiskFull(const Error& err);
// Like mapErr, but a foreign-key failure means "still referenced": ErrInUse.
Error mapDeleteErr(const Error& err);
// True when the error is or wraps a SQLite constraint failure (code 19).
bool isConstraintErr(const Error& err);
bool isIdentByte(char c);
// True when `col` occurs in `msg` as a whole identifier.
bool hasConstraintColumn(std::string_view msg, std::string_view col);

// The mapped error of an exec result, or the number of rows it changed.
Result<int64_t> rowsChanged(const Result<ExecResult>& r);
// ErrNotFound unless the exec result changed a row; mapped errors otherwise.
Error requireOne(const Result<ExecResult>& r);

template <class T>
Result<T> mapped(Result<T> r) {
  if (r.ok()) return r;
  return mapErr(r.error());
}

// ---- Times ----

inline bool isZero(Time t) { return t == Time{}; }
// Whole Unix seconds (rounded down).
int64_t unixSeconds(Time t);
int64_t unixMillis(Time t);
Time fromUnix(int64_t sec);
// The zero time stays zero; any other time is cut down to the whole second.
Time truncate(Time t);
// The date of a time in UTC, YYYY-MM-DD.
std::string Day(Time t);
// The first and last day of the time's month in UTC.
std::pair<std::string, std::string> MonthRange(Time t);
// No error when the text is a YYYY-MM-DD calendar date.
Error validDay(std::string_view day);

// Bind values of the column conventions.
Value unixOrNull(Time t);
Value unixMilliOrNull(const std::optional<Time>& t);
Value nullIfEmpty(std::string_view s);

// ---- Texts, limits, identifiers ----

std::string normEmail(std::string_view s);
// Trimmed, then cut to at most n bytes on a UTF-8 boundary.
std::string boundedText(std::string_view s, size_t n);
// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence; a text within the limit is returned unchanged.
std::string truncateUTF8(std::string_view s, size_t limit);
// "%text%" with backslash, "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string likeContains(std::string_view s);
// n question marks joined by ", ".
std::string placeholders(int n);
// -1 (no limit) for a limit of 0 or less.
int64_t sqlLimit(int64_t limit);
// prefix + 20 lower-case base32 characters from the system's random source.
Result<std::string> newID(std::string_view prefix);

// ---- The handle ----

struct Options {
  // The store's clock; the system clock when null. Not owned.
  const Clock* clock = nullptr;
  // How long a connection waits for a lock held elsewhere before the store
  // retries; zero means the standard ten seconds. Tests shorten it.
  std::chrono::milliseconds busy_timeout{0};
  // How long a batched write waits for others to join its batch when it
  // comes in a stream of them (see batchedTx); zero means the standard
  // two milliseconds. Tests lengthen it.
  std::chrono::microseconds batch_gather{0};
};

// Connections, transactions and clock. The query methods live in the
// classes derived from it (see store.h).
class StoreCore {
 public:
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;
  virtual ~StoreCore();

  // Closes the pools; the first call does the work, every call returns its
  // result. Safe to call from several threads.
  Error Close();
  // The writer handle, for the few statements callers run themselves.
  Queryer& DB() { return *db_; }
  // The version of the last migration this build knows.
  static int SchemaVersion();

  // Runs fn in one write transaction (BEGIN IMMEDIATE) on the writer: fn's
  // error is returned unchanged after a rollback, a commit failure mapped.
  // Never call inTx or readTx from inside fn: the writer has one connection.
  Error inTx(const Context& ctx, const std::function<Error(Tx&)>& fn);
  // The same, with the COMMIT under commit_ctx: a caller whose time limit
  // must never leave it unsure whether its rows were booked commits under a
  // context that cannot end, so the outcome it gets is the transaction's.
  Error inTx(const Context& ctx, const Context& commit_ctx, const std::function<Error(Tx&)>& fn);
  // Runs fn in one read-only transaction on the read pool (the writer for an
  // in-memory store), always rolled back; returns fn's error unchanged.
  Error readTx(const Context& ctx, const std::function<Error(Tx&)>& fn);
  // Runs fn like inTx, but in one write transaction with every other
  // batched write that queued while the writer applied the batch before:
  // a burst of small writes (one per admitted agent) costs one commit per
  // batch instead of one each. The writes of a batch run in the order they
  // were queued, each inside its own savepoint, so that fn's error undoes
  // fn's statements only and is returned to its own caller unchanged. When
  // the batch's transaction itself fails (begin, a savepoint, the commit),
  // each write of it is run again on its own, as inTx would, so that every
  // caller gets the outcome of its own write. fn may thus run twice; it
  // must do nothing but its statements. The caller blocks until its write
  // is applied (the thread applying a batch is always running, never
  // queued); never call it from inside inTx or readTx.
  // A write that comes within the gathering time of the end of the last
  // batch, as a burst's writes do, waits up to that time before its batch
  // is taken, so that the writes arriving meanwhile share its commit; a
  // write after a quiet spell is applied at once. The wait is for time
  // alone, never for other pool work.
  Error batchedTx(const Context& ctx, const std::function<Error(Tx&)>& fn);
  struct BatchStats {
    uint64_t Batches = 0;  // batches applied since open
    uint64_t Writes = 0;   // writes in them
    size_t Waiting = 0;    // writes queued for the next batch now
  };
  BatchStats batchStats();

  Time now() const { return clock_->Now(); }
  // The clock's present time cut to whole seconds.
  Time nowUTC() const { return truncate(now()); }

 protected:
  StoreCore() = default;
  // Opens the pools, migrates and seeds; used by Open.
  Error openAt(std::string_view path, const Options& opts);
  Queryer& writer() { return *db_; }
  // In a lane batch whose thread holds a shared read transaction, reads run
  // in it (see Pool).
  Queryer& reader() { return rdb_ ? rdb_->Reads() : *db_; }
  // For a read that may share the read transaction of the lane batch the
  // thread runs (begun by the first such read of the batch, after all of its
  // calls were queued).
  Queryer& sharedReader(const Context& ctx) { return rdb_ ? rdb_->SharedReads(ctx) : *db_; }

 private:
  Error checkForeignKeys();
  Error migrate();
  struct batchedWrite;
  void applyBatch(const std::vector<batchedWrite*>& batch);

  std::unique_ptr<Pool> db_;
  std::shared_ptr<Pool> rdb_;  // null for an in-memory store: reads use the writer
  const Clock* clock_ = &SystemClock();
  bool memory_ = false;
  std::once_flag closeOnce_;
  Error closeErr_;

  // batchedTx: the writes waiting for the next batch and whether a thread is
  // applying one (guarded by batchMu_, never held over a statement).
  std::mutex batchMu_;
  std::condition_variable batchCv_;
  std::vector<batchedWrite*> batchQueue_;
  bool batchBusy_ = false;
  bool batchGathering_ = false;    // the applier waits for more writes to join
  std::condition_variable gatherCv_;  // wakes it once the batch is full
  std::chrono::steady_clock::time_point lastBatchEnd_{};
  std::chrono::microseconds batchGather_{2000};
  uint64_t batches_ = 0;
  uint64_t batchedWrites_ = 0;
};

}  // namespace qv::store
