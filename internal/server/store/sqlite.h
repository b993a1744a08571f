// A small RAII layer over the SQLite C API for the store: connections with a
// statement cache, bind values, single-row and cursor results, pools that hand
// out connections under a context, and transactions. Errors from here are raw
// (SQLiteError payloads, ErrNoRows, ErrDBClosed, context errors); the store's
// query code maps them once with mapErr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::store {

// The driver's error: the extended result code and SQLite's message. The
// error's text is the message, e.g. "UNIQUE constraint failed: users.email".
// A failed file operation adds the system's reason ("disk I/O error: No
// space left on device"), which SQLite's own words leave out.
struct SQLiteError {
  int Code = 0;  // extended result code; Code & 0xff is the primary code
  std::string Message;
  int SysErrno = 0;  // errno of the failed file operation, 0 when none
};

// Whether the failure is a full disk or an exhausted quota: SQLite's
// "database or disk is full", or a file operation that failed with ENOSPC
// or EDQUOT.
bool IsDiskFull(const Error& err);

// The single-row read found no row (database/sql's "no rows" result).
extern const Error ErrNoRows;
// An operation on a pool that has been closed.
extern const Error ErrDBClosed;

// Bytes to bind as a BLOB (a plain string_view binds as TEXT).
struct Blob {
  std::string_view data;
};

// One bind argument. Views are not owned: arguments live for the call.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kReal, kText, kBlob };
  Value() = default;
  Value(std::nullptr_t) {}                                            // NOLINT
  Value(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}                 // NOLINT
  Value(int v) : kind_(Kind::kInt), i_(v) {}                          // NOLINT
  Value(long v) : kind_(Kind::kInt), i_(v) {}                         // NOLINT
  Value(long long v) : kind_(Kind::kInt), i_(v) {}                    // NOLINT
  Value(unsigned v) : kind_(Kind::kInt), i_(v) {}                     // NOLINT
  Value(unsigned long v) : kind_(Kind::kInt), i_(int64_t(v)) {}       // NOLINT
  Value(unsigned long long v) : kind_(Kind::kInt), i_(int64_t(v)) {}  // NOLINT
  Value(double v) : kind_(Kind::kReal), d_(v) {}                      // NOLINT
  Value(std::string_view v) : kind_(Kind::kText), s_(v) {}            // NOLINT
  Value(const std::string& v) : kind_(Kind::kText), s_(v) {}          // NOLINT
  Value(const char* v) : kind_(Kind::kText), s_(v) {}                 // NOLINT
  Value(Blob b) : kind_(Kind::kBlob), s_(b.data) {}                   // NOLINT
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

using Args = std::initializer_list<Value>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// Scan destination for a nullable Unix-milliseconds column.
struct UnixMilli {
  std::optional<Time>* dst;
};

// Settings applied to every new connection of a pool.
struct ConnOptions {
  std::string path;        // a file path (opened as is, never as a URI) or ":memory:"
  bool read_only = false;  // query_only on the connection
  bool wal = false;        // journal_mode WAL and synchronous NORMAL
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{10000};
};

class Conn;
class Pool;

// A connection held by one operation or one transaction; returned to its
// pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) {
    o.pool_ = nullptr, o.conn_ = nullptr;
  }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }
  Conn* conn() const { return conn_; }
  void Release();

 private:
  friend class Pool;
  Lease(Pool* p, Conn* c) : pool_(p), conn_(c) {}
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
};

// A prepared statement borrowed from a connection's cache (or a private one
// when the cached copy is busy). Reset and handed back when destroyed.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Finish(); }

  // Binds the arguments, runs the statement to its end and resets it.
  Result<ExecResult> Exec(const Context& ctx, Args args = {});
  Result<ExecResult> ExecSpan(const Context& ctx, const Value* args, size_t n);

  // Low level: bind all arguments (clearing earlier ones), one step.
  Error Bind(Args args) { return BindSpan(args.begin(), args.size()); }
  Error BindSpan(const Value* args, size_t n);
  // SQLITE_ROW gives true, SQLITE_DONE false, anything else an error. Busy
  // results are retried while that is safe, the context lasts and the busy
  // time-out is not used up.
  Result<bool> Step(const Context& ctx);
  void Reset();
  sqlite3_stmt* raw() const { return stmt_; }
  Conn* conn() const { return conn_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Conn;
  Stmt(Conn* c, sqlite3_stmt* s, bool cached) : conn_(c), stmt_(s), cached_(cached) {}
  void Finish();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  bool stepped_ = false;  // a row has been returned since the last reset
};

// Column readers used by Scan. Conversions follow the store's conventions:
// numbers read NULL as 0; texts read NULL as "" and refuse numbers; Time reads
// Unix seconds (NULL = zero time); UnixMilli reads Unix milliseconds (NULL =
// absent).
Error ScanColumn(sqlite3_stmt* s, int i, int64_t* dst);
Error ScanColumn(sqlite3_stmt* s, int i, int* dst);
Error ScanColumn(sqlite3_stmt* s, int i, uint64_t* dst);
Error ScanColumn(sqlite3_stmt* s, int i, bool* dst);
Error ScanColumn(sqlite3_stmt* s, int i, double* dst);
Error ScanColumn(sqlite3_stmt* s, int i, std::string* dst);
Error ScanColumn(sqlite3_stmt* s, int i, std::vector<uint8_t>* dst);
Error ScanColumn(sqlite3_stmt* s, int i, Time* dst);
Error ScanColumn(sqlite3_stmt* s, int i, UnixMilli dst);

namespace detail {
template <class... D>
Error ScanAll(sqlite3_stmt* s, D... dst) {
  Error err;
  int i = 0;
  ((err ? void() : void(err = ScanColumn(s, i++, dst))), ...);
  return err;
}
}  // namespace detail

// A cursor: while (rows.Next()) { rows.Scan(&a, &b); } then rows.Err().
// Holds its connection (when it came from a pool) until the last row, Close
// or destruction: finish with it before running the next statement on the
// same pool, or the writer (one connection) waits for itself.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  bool Next();
  template <class... D>
  Error Scan(D... dst) {
    if (!on_row_) return Error::New("store: Scan called without a row");
    return detail::ScanAll(stmt_.raw(), dst...);
  }
  const Error& Err() const { return err_; }
  void Close();

 private:
  friend class Queryer;
  Context ctx_;
  Lease lease_;  // declared before stmt_ so that the statement is reset first
  Stmt stmt_;
  Error err_;
  bool on_row_ = false;
  bool done_ = false;
};

// The result of a single-row query. Scan gives ErrNoRows when there was no
// row and the query's error when it failed.
class Row {
 public:
  Row() = default;
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;
  template <class... D>
  Error Scan(D... dst) {
    if (err_) return err_;
    if (!has_row_) return ErrNoRows;
    Error e = detail::ScanAll(stmt_.raw(), dst...);
    stmt_ = Stmt();
    lease_.Release();
    return e;
  }
  const Error& Err() const { return err_; }

 private:
  friend class Queryer;
  Lease lease_;
  Stmt stmt_;
  Error err_;
  bool has_row_ = false;
};

// Anything statements can run on: a pool handle (each call takes a
// connection for its duration) or a transaction (every call on its one
// connection).
class Queryer {
 public:
  virtual ~Queryer() = default;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, Args args = {});
  Row QueryRow(const Context& ctx, std::string_view sql, Args args = {});
  // The same with arguments built at run time (e.g. IN lists of placeholders).
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                              const std::vector<Value>& args);
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args);
  Row QueryRowArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args);

 protected:
  Result<ExecResult> execSpan(const Context& ctx, std::string_view sql, const Value* a, size_t n);
  Result<Rows> querySpan(const Context& ctx, std::string_view sql, const Value* a, size_t n);
  Row queryRowSpan(const Context& ctx, std::string_view sql, const Value* a, size_t n);

  // The connection to run on: a fresh lease (pool) or an empty lease and the
  // transaction's connection.
  virtual Result<Lease> Take(const Context& ctx, Conn** conn) = 0;
};

// A connection with its statement cache. Used by one thread at a time (a
// pool's lease guarantees that).
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const ConnOptions& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Stmt> Prepare(std::string_view sql);
  // Runs SQL without arguments or results (pragmas, BEGIN, COMMIT),
  // retrying busy results while the context and the busy time-out last.
  Error ExecRaw(const Context& ctx, const char* sql);
  // Whether a wait for the lock that began at `since` may go on.
  bool WithinBusyTimeout(std::chrono::steady_clock::time_point since) const {
    return std::chrono::steady_clock::now() - since < opts_.busy_timeout;
  }
  Error Close();
  bool InTransaction() const;
  sqlite3* raw() const { return db_; }
  const ConnOptions& options() const { return opts_; }

  // The context of the statement now running, checked by the progress
  // handler so that a cancelled context interrupts a long statement.
  Context active;
  std::chrono::steady_clock::time_point last_used{};

 private:
  friend class Stmt;
  explicit Conn(ConnOptions opts) : opts_(std::move(opts)) {}
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  void Return(sqlite3_stmt* s, bool cached);
  ConnOptions opts_;
  sqlite3* db_ = nullptr;
  // Looked up by the statement's text as a view: no copy per statement run.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CacheEntry, textHash, std::equal_to<>> cache_;
  std::unordered_map<sqlite3_stmt*, CacheEntry*> by_stmt_;
};

// Makes the error for a failed SQLite call on a connection.
Error SQLiteErr(sqlite3* db, int rc);
// True when the error is (or wraps) a SQLite error with this extended code.
bool HasSQLiteCode(const Error& err, int extended_code);
const SQLiteError* AsSQLite(const Error& err);

// Up to max_open connections, opened on demand; a caller waits for a free one
// while its context lasts. Idle connections older than idle_timeout (when
// set) are closed when the pool is next used.
//
// Reads in a lane batch (LaneBatch) may share one read transaction: the
// first read through SharedReads begins it on a connection that the batch
// keeps until its last call has run, and every later read of that thread on
// this pool (SharedReads or Reads) runs in it, so the thread never waits for
// a second connection. Since every call of the batch was queued before the
// batch was taken, the snapshot sees every commit made before any of them
// arrived. At most max_open - 1 batches hold one at a time, so other readers
// always find a connection. Only a pool owned by a shared_ptr shares (the
// batch keeps it alive until it gives the connection back).
class Pool : public Queryer, public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnOptions opts, int max_open, std::chrono::seconds idle_timeout);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Where a read that may share its batch's snapshot runs: the batch's
  // transaction on this pool (begun now when there is none yet and a
  // connection may be kept), or the pool itself.
  Queryer& SharedReads(const Context& ctx);
  // Where any read runs: the transaction of the thread's batch when it holds
  // one on this pool, else the pool itself.
  Queryer& Reads();

  Result<Lease> Acquire(const Context& ctx);
  // Opens one connection (if none is open yet) to check the settings.
  Error Ping();
  // Closes the idle connections and refuses new leases; connections still
  // leased are closed when they come back.
  Error Close();
  const ConnOptions& options() const { return opts_; }

 protected:
  Result<Lease> Take(const Context& ctx, Conn** conn) override;

 private:
  friend class Lease;
  struct batchRead;
  static void endBatchRead(void* p);
  void Put(Conn* c);
  ConnOptions opts_;
  int max_open_;
  std::chrono::seconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int open_ = 0;                            // guarded by mu_
  int shared_ = 0;                          // batches holding a read transaction; guarded by mu_
  std::vector<std::unique_ptr<Conn>> all_;  // guarded by mu_
  std::vector<Conn*> idle_;                 // guarded by mu_
};

// A transaction on one leased connection. Rolled back when destroyed without
// Commit, so a fault inside a transaction never leaves it open.
class Tx : public Queryer {
 public:
  Tx(Lease lease) : lease_(std::move(lease)) {}  // NOLINT
  Tx(Tx&&) noexcept = default;
  ~Tx() override { Rollback(); }
  // Begins IMMEDIATE (write) or deferred (read) on the leased connection.
  Error Begin(const Context& ctx, bool immediate);
  Error Commit(const Context& ctx);
  void Rollback();
  Result<Stmt> Prepare(std::string_view sql);
  Conn* conn() const { return lease_.conn(); }

 protected:
  Result<Lease> Take(const Context& ctx, Conn** conn) override;

 private:
  Lease lease_;
  bool open_ = false;
};

}  // namespace qv::store
