#include "internal/server/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "internal/platform/tasks/lane_batch.h"

namespace qv::store {

const Error ErrNoRows = Error::New("sql: no rows in result set");
const Error ErrDBClosed = Error::New("sql: database is closed");

namespace {

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// Progress handler: a non-zero result interrupts the running statement.
int ProgressHandler(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  return c->active.CanEnd() && c->active.Done() ? 1 : 0;
}

// The context's error when it ended, else the driver error.
Error StepError(Conn* c, const Context& ctx, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Err()) return ctx.Err();
  return SQLiteErr(c->raw(), rc);
}

}  // namespace

Error SQLiteErr(sqlite3* db, int rc) {
  SQLiteError e;
  e.Code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's code can lag behind the call's (e.g. after a reset);
  // the call's own result is authoritative for its primary code.
  if ((e.Code & 0xff) != (rc & 0xff)) e.Code = rc;
  e.Message =
      db && (e.Code == sqlite3_extended_errcode(db)) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = e.Message;
  int primary = e.Code & 0xff;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
    e.SysErrno = sqlite3_system_errno(db);
    if (e.SysErrno != 0) {
      text += std::string(": ") + std::strerror(e.SysErrno);
    } else if (primary == SQLITE_FULL) {
      // SQLite reports a short write as "full" without keeping the errno.
      text += std::string(": ") + std::strerror(ENOSPC);
    }
  }
  return Error::Typed(std::move(e), std::move(text));
}

bool IsDiskFull(const Error& err) {
  const SQLiteError* e = AsSQLite(err);
  if (e == nullptr) return false;
  return (e->Code & 0xff) == SQLITE_FULL || e->SysErrno == ENOSPC || e->SysErrno == EDQUOT;
}

const SQLiteError* AsSQLite(const Error& err) { return As<SQLiteError>(err); }

bool HasSQLiteCode(const Error& err, int extended_code) {
  const SQLiteError* e = AsSQLite(err);
  return e && e->Code == extended_code;
}

// ---- Lease ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = o.conn_;
    o.pool_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (pool_ && conn_) pool_->Put(conn_);
  pool_ = nullptr;
  conn_ = nullptr;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_), stepped_(o.stepped_) {
  o.conn_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Finish();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    stepped_ = o.stepped_;
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

void Stmt::Finish() {
  if (stmt_ && conn_) conn_->Return(stmt_, cached_);
  stmt_ = nullptr;
  conn_ = nullptr;
}

void Stmt::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
  stepped_ = false;
}

Error Stmt::BindSpan(const Value* args, size_t n) {
  sqlite3_reset(stmt_);
  stepped_ = false;
  sqlite3_clear_bindings(stmt_);
  int want = sqlite3_bind_parameter_count(stmt_);
  if (int(n) != want) return Errorf("sql: expected {} arguments, got {}", want, n);
  int i = 1;
  for (const Value& v : std::span<const Value>(args, n)) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(stmt_, i);
        break;
      case Value::Kind::kInt:
        rc = sqlite3_bind_int64(stmt_, i, v.i());
        break;
      case Value::Kind::kReal:
        rc = sqlite3_bind_double(stmt_, i, v.d());
        break;
      case Value::Kind::kText:
        rc = sqlite3_bind_text64(stmt_, i, v.s().data(), v.s().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt_, i, v.s().empty() ? "" : v.s().data(), v.s().size(),
                                 SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return SQLiteErr(conn_->raw(), rc);
    ++i;
  }
  return {};
}

Result<bool> Stmt::Step(const Context& ctx) {
  conn_->active = ctx;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      stepped_ = true;
      return true;
    }
    if (rc == SQLITE_DONE) return false;
    // A busy result that came back before the busy time-out was used up (a
    // WAL snapshot conflict returns at once). Retrying restarts the
    // statement, which is safe before it returned a row, and only when the
    // connection is outside a transaction (the statement was atomic), the
    // statement only reads, or it is the COMMIT itself. The wait as a whole
    // ends with the busy time-out even under a context without a deadline.
    if (IsBusy(rc) && !stepped_ && conn_->WithinBusyTimeout(started) &&
        (sqlite3_get_autocommit(conn_->raw()) || sqlite3_stmt_readonly(stmt_))) {
      if (Error e = ctx.Err()) return e;
      sqlite3_reset(stmt_);
      continue;
    }
    Error e = StepError(conn_, ctx, rc);
    sqlite3_reset(stmt_);
    return e;
  }
}

Result<ExecResult> Stmt::Exec(const Context& ctx, Args args) {
  return ExecSpan(ctx, args.begin(), args.size());
}

Result<ExecResult> Stmt::ExecSpan(const Context& ctx, const Value* args, size_t n) {
  if (Error e = BindSpan(args, n)) return e;
  for (;;) {
    Result<bool> r = Step(ctx);
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  ExecResult res;
  res.RowsAffected = sqlite3_changes64(conn_->raw());
  res.LastInsertID = sqlite3_last_insert_rowid(conn_->raw());
  Reset();
  return res;
}

Error ScanColumn(sqlite3_stmt* s, int i, int64_t* dst) {
  *dst = sqlite3_column_int64(s, i);
  return {};
}
Error ScanColumn(sqlite3_stmt* s, int i, int* dst) {
  *dst = static_cast<int>(sqlite3_column_int64(s, i));
  return {};
}
Error ScanColumn(sqlite3_stmt* s, int i, uint64_t* dst) {
  *dst = static_cast<uint64_t>(sqlite3_column_int64(s, i));
  return {};
}
Error ScanColumn(sqlite3_stmt* s, int i, bool* dst) {
  *dst = sqlite3_column_int64(s, i) != 0;
  return {};
}
Error ScanColumn(sqlite3_stmt* s, int i, double* dst) {
  *dst = sqlite3_column_double(s, i);
  return {};
}

namespace {
const char* TypeName(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_TEXT:
      return "string";
    case SQLITE_BLOB:
      return "[]uint8";
    default:
      return "<nil>";
  }
}
}  // namespace

Error ScanColumn(sqlite3_stmt* s, int i, std::string* dst) {
  int t = sqlite3_column_type(s, i);
  switch (t) {
    case SQLITE_NULL:
      dst->clear();
      return {};
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = t == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, i))
                                       : sqlite3_column_blob(s, i);
      int n = sqlite3_column_bytes(s, i);
      dst->assign(p ? static_cast<const char*>(p) : "", size_t(n));
      return {};
    }
    default:
      return Errorf("store: cannot scan {} into string", TypeName(t));
  }
}

Error ScanColumn(sqlite3_stmt* s, int i, std::vector<uint8_t>* dst) {
  int t = sqlite3_column_type(s, i);
  if (t == SQLITE_NULL) {
    dst->clear();
    return {};
  }
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
  int n = sqlite3_column_bytes(s, i);
  dst->assign(p, p + n);
  return {};
}

Error ScanColumn(sqlite3_stmt* s, int i, Time* dst) {
  int t = sqlite3_column_type(s, i);
  switch (t) {
    case SQLITE_NULL:
      *dst = Time{};
      return {};
    // Whole seconds since the epoch; 0 is the zero time.
    case SQLITE_INTEGER:
      *dst = Time(std::chrono::seconds(sqlite3_column_int64(s, i)));
      return {};
    case SQLITE_FLOAT:
      *dst = Time(std::chrono::seconds(static_cast<int64_t>(sqlite3_column_double(s, i))));
      return {};
    default:
      return Errorf("store: cannot scan {} into time", TypeName(t));
  }
}

Error ScanColumn(sqlite3_stmt* s, int i, UnixMilli dst) {
  int t = sqlite3_column_type(s, i);
  switch (t) {
    case SQLITE_NULL:
      dst.dst->reset();
      return {};
    case SQLITE_INTEGER:
      *dst.dst = Time(std::chrono::milliseconds(sqlite3_column_int64(s, i)));
      return {};
    default:
      return Errorf("store: cannot scan {} into a millisecond time", TypeName(t));
  }
}

// ---- Rows ----

bool Rows::Next() {
  on_row_ = false;
  if (done_ || err_ || !stmt_) return false;
  Result<bool> r = stmt_.Step(ctx_);
  if (!r.ok()) {
    err_ = r.error();
    done_ = true;
    Close();
    return false;
  }
  if (!*r) {
    done_ = true;
    Close();
    return false;
  }
  on_row_ = true;
  return true;
}

void Rows::Close() {
  on_row_ = false;
  stmt_ = Stmt();
  lease_.Release();
}

// ---- Queryer ----

Result<ExecResult> Queryer::Exec(const Context& ctx, std::string_view sql, Args args) {
  return execSpan(ctx, sql, args.begin(), args.size());
}
Result<Rows> Queryer::Query(const Context& ctx, std::string_view sql, Args args) {
  return querySpan(ctx, sql, args.begin(), args.size());
}
Row Queryer::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  return queryRowSpan(ctx, sql, args.begin(), args.size());
}
Result<ExecResult> Queryer::ExecArgs(const Context& ctx, std::string_view sql,
                                     const std::vector<Value>& args) {
  return execSpan(ctx, sql, args.data(), args.size());
}
Result<Rows> Queryer::QueryArgs(const Context& ctx, std::string_view sql,
                                const std::vector<Value>& args) {
  return querySpan(ctx, sql, args.data(), args.size());
}
Row Queryer::QueryRowArgs(const Context& ctx, std::string_view sql,
                          const std::vector<Value>& args) {
  return queryRowSpan(ctx, sql, args.data(), args.size());
}

Result<ExecResult> Queryer::execSpan(const Context& ctx, std::string_view sql, const Value* a,
                                     size_t n) {
  Conn* c = nullptr;
  QV_ASSIGN_OR_RETURN(Lease lease, Take(ctx, &c));
  QV_ASSIGN_OR_RETURN(Stmt st, c->Prepare(sql));
  return st.ExecSpan(ctx, a, n);
}

Result<Rows> Queryer::querySpan(const Context& ctx, std::string_view sql, const Value* a,
                                size_t n) {
  Conn* c = nullptr;
  QV_ASSIGN_OR_RETURN(Lease lease, Take(ctx, &c));
  QV_ASSIGN_OR_RETURN(Stmt st, c->Prepare(sql));
  QV_RETURN_IF_ERROR(st.BindSpan(a, n));
  Rows rows;
  rows.ctx_ = ctx;
  rows.lease_ = std::move(lease);
  rows.stmt_ = std::move(st);
  return rows;
}

Row Queryer::queryRowSpan(const Context& ctx, std::string_view sql, const Value* a, size_t n) {
  Row row;
  Conn* c = nullptr;
  Result<Lease> lease = Take(ctx, &c);
  if (!lease.ok()) {
    row.err_ = lease.error();
    return row;
  }
  Result<Stmt> st = c->Prepare(sql);
  if (!st.ok()) {
    row.err_ = st.error();
    return row;
  }
  if (Error e = st->BindSpan(a, n)) {
    row.err_ = e;
    return row;
  }
  Result<bool> r = st->Step(ctx);
  if (!r.ok()) {
    row.err_ = r.error();
    return row;
  }
  row.has_row_ = *r;
  if (row.has_row_) {
    row.lease_ = std::move(*lease);
    row.stmt_ = std::move(*st);
  }
  return row;
}

// ---- Conn ----

namespace {

// Process-wide settings, made before the library's first use. Memory
// statistics are off: with them every allocation SQLite makes takes one
// global mutex, which the reader connections (each on its own pool thread)
// then queue on. Nothing reads those statistics.
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const ConnOptions& opts) {
  configureLibrary();
  std::unique_ptr<Conn> c(new Conn(opts));
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(opts.path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteErr(c->db_, rc);
    return e;
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, int(opts.busy_timeout.count()));
  sqlite3_progress_handler(c->db_, 1000, &ProgressHandler, c.get());
  Context bg;
  std::vector<std::string> pragmas;
  if (opts.wal) {
    pragmas.push_back("PRAGMA journal_mode = WAL");
    pragmas.push_back("PRAGMA synchronous = NORMAL");
  }
  if (opts.foreign_keys) pragmas.push_back("PRAGMA foreign_keys = ON");
  if (opts.read_only) pragmas.push_back("PRAGMA query_only = ON");
  for (const auto& p : pragmas) {
    QV_RETURN_IF_ERROR(c->ExecRaw(bg, p.c_str()));
  }
  return c;
}

// Close already hands a handle that refuses to close to sqlite3_close_v2,
// which frees it once its statements end: nothing is left to do with the error.
Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  if (!db_) return {};
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  by_stmt_.clear();
  int rc = sqlite3_close(db_);
  Error err;
  if (rc != SQLITE_OK) {
    err = SQLiteErr(db_, rc);
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return err;
}

bool Conn::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return ErrDBClosed;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, true);
  }
  sqlite3_stmt* s = nullptr;
  int rc =
      sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return SQLiteErr(db_, rc);
  if (!s) return Error::New("sql: empty statement");
  if (it != cache_.end()) return Stmt(this, s, false);  // the cached copy is busy
  auto [pos, _] = cache_.emplace(std::string(sql), CacheEntry{s, true});
  by_stmt_[s] = &pos->second;
  return Stmt(this, s, true);
}

void Conn::Return(sqlite3_stmt* s, bool cached) {
  if (!cached) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  auto it = by_stmt_.find(s);
  if (it != by_stmt_.end()) it->second->in_use = false;
}

Error Conn::ExecRaw(const Context& ctx, const char* sql) {
  if (!db_) return ErrDBClosed;
  active = ctx;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc == SQLITE_OK) return {};
    if (IsBusy(rc) && WithinBusyTimeout(started)) {
      if (Error e = ctx.Err()) return e;
      continue;
    }
    return StepError(this, ctx, rc);
  }
}

// ---- Pool ----

Pool::Pool(ConnOptions opts, int max_open, std::chrono::seconds idle_timeout)
    : opts_(std::move(opts)), max_open_(max_open), idle_timeout_(idle_timeout) {}

Pool::~Pool() { (void)Close(); }  // its owner closes it first and hears the errors

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  Registration reg;
  bool registered = false;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrDBClosed;
    if (Error e = ctx.Err()) return e;
    // Close connections that sat idle too long (oldest are at the front).
    if (idle_timeout_.count() > 0) {
      auto now = std::chrono::steady_clock::now();
      while (!idle_.empty() && now - idle_.front()->last_used > idle_timeout_) {
        Conn* c = idle_.front();
        idle_.erase(idle_.begin());
        (void)c->Close();  // dropped either way (see ~Conn)
        all_.erase(std::find_if(all_.begin(), all_.end(), [c](auto& p) { return p.get() == c; }));
        --open_;
      }
    }
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    if (open_ < max_open_) {
      ++open_;
      lk.unlock();
      Result<std::unique_ptr<Conn>> c = Conn::Open(opts_);
      lk.lock();
      if (!c.ok()) {
        --open_;
        cv_.notify_one();
        return c.error();
      }
      Conn* raw = c->get();
      all_.push_back(std::move(*c));
      if (closed_) {
        lk.unlock();
        Put(raw);
        return ErrDBClosed;
      }
      return Lease(this, raw);
    }
    // Only a caller that has to wait is woken when its context ends; most
    // find a connection idle and never pay for the registration. The
    // callback takes mu_ (and may run at once when the context has just
    // ended), so it is registered without it and the state read again.
    if (!registered && ctx.CanEnd()) {
      registered = true;
      lk.unlock();
      reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lk.lock();
      continue;
    }
    cv_.wait(lk);
  }
}

void Pool::Put(Conn* c) {
  std::lock_guard lk(mu_);
  c->active = Context();
  c->last_used = std::chrono::steady_clock::now();
  // A connection still inside a transaction (its ROLLBACK failed, or a
  // caller left one open) would fail every later BEGIN on it: with the one
  // writer connection that stops every write for good. It is closed, which
  // ends the transaction, and the pool opens a fresh one when needed.
  if (closed_ || c->InTransaction()) {
    (void)c->Close();  // dropped either way (see ~Conn)
    all_.erase(std::find_if(all_.begin(), all_.end(), [c](auto& p) { return p.get() == c; }));
    --open_;
  } else {
    idle_.push_back(c);
  }
  cv_.notify_one();
}

Result<Lease> Pool::Take(const Context& ctx, Conn** conn) {
  QV_ASSIGN_OR_RETURN(Lease l, Acquire(ctx));
  *conn = l.conn();
  return l;
}

Error Pool::Ping() {
  QV_ASSIGN_OR_RETURN(Lease l, Acquire(Context()));
  return l.conn()->ExecRaw(Context(), "SELECT 1");
}

Error Pool::Close() {
  std::vector<Error> errs;
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  for (Conn* c : idle_) {
    errs.push_back(c->Close());
    all_.erase(std::find_if(all_.begin(), all_.end(), [c](auto& p) { return p.get() == c; }));
    --open_;
  }
  idle_.clear();
  cv_.notify_all();
  return Join(std::move(errs));
}

// ---- Reads shared by a lane batch ----

// The batch's read transaction: its connection (kept by the transaction's
// lease) and the pool, alive until the connection is back.
struct Pool::batchRead {
  std::shared_ptr<Pool> pool;
  Tx tx;
};

void Pool::endBatchRead(void* p) {
  std::unique_ptr<batchRead> b(static_cast<batchRead*>(p));
  b->tx.Rollback();  // a read transaction: nothing to commit
  std::lock_guard lk(b->pool->mu_);
  --b->pool->shared_;
}

Queryer& Pool::Reads() {
  LaneBatch* batch = LaneBatch::Current();
  if (batch == nullptr) return *this;
  void* kept = batch->Find(this);
  return kept == nullptr ? static_cast<Queryer&>(*this) : static_cast<batchRead*>(kept)->tx;
}

Queryer& Pool::SharedReads(const Context& ctx) {
  LaneBatch* batch = LaneBatch::Current();
  if (batch == nullptr) return *this;
  if (void* kept = batch->Find(this)) return static_cast<batchRead*>(kept)->tx;
  std::shared_ptr<Pool> self = weak_from_this().lock();
  if (!self) return *this;
  {
    std::lock_guard lk(mu_);
    if (closed_ || shared_ >= max_open_ - 1) return *this;
    ++shared_;
  }
  Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) {
    std::lock_guard lk(mu_);
    --shared_;
    return *this;
  }
  auto* b = new batchRead{std::move(self), Tx(std::move(*lease))};
  // Deferred: the snapshot begins with the first read, after the batch was
  // taken.
  if (b->tx.Begin(ctx, false) || !batch->Keep(this, b, &endBatchRead)) {
    endBatchRead(b);
    return *this;
  }
  return b->tx;
}

// ---- Tx ----

Error Tx::Begin(const Context& ctx, bool immediate) {
  QV_RETURN_IF_ERROR(lease_.conn()->ExecRaw(ctx, immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  open_ = true;
  return {};
}

Error Tx::Commit(const Context& ctx) {
  if (!open_) return Error::New("sql: transaction has already been committed or rolled back");
  Error e = lease_.conn()->ExecRaw(ctx, "COMMIT");
  if (e) {
    Rollback();
    return e;
  }
  open_ = false;
  lease_.Release();
  return {};
}

void Tx::Rollback() {
  if (open_ && lease_.conn()) {
    // A failed statement may already have ended the transaction; only roll
    // back one that is still open.
    // Rollback has no caller to tell: a ROLLBACK that fails leaves the
    // transaction open, and the next BEGIN on this connection reports it.
    if (lease_.conn()->InTransaction()) (void)lease_.conn()->ExecRaw(Context(), "ROLLBACK");
  }
  open_ = false;
  lease_.Release();
}

Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!open_) return Error::New("sql: transaction has already been committed or rolled back");
  return lease_.conn()->Prepare(sql);
}

Result<Lease> Tx::Take(const Context& ctx, Conn** conn) {
  if (!open_) return Error::New("sql: transaction has already been committed or rolled back");
  *conn = lease_.conn();
  return Lease();
}

}  // namespace qv::store
