/*
 * Opens a SQLite database with one writing connection and, for a file, a separate read-only pool,
 * then runs the callers' statements in transactions on them. Opening goes in a fixed order:
 * writer, foreign-key check, migrations, seeding, and only then the readers, so until the end all
 * reads go through the writer. Write transactions queue for the single writer connection, and
 * small writes can share one commit through a queue guarded by batchMu_. Driver errors are turned
 * into the store's own values on the way out, by code and by the column named in the message. The
 * time and text helpers produce the forms that the columns and queries expect.
 */
#include "internal/server/store/store_core.h"

#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/server/store/migrations.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

const Error ErrEmailTaken = Error::New("store: email already registered");
const Error ErrHostnameTaken = Error::New("store: hostname already reserved");
const Error ErrPortTaken = Error::New("store: port already reserved");
const Error ErrPlanInUse = Error::New("store: plan is in use");
const Error ErrPlanSlugTaken = Error::New("store: plan slug already exists");
const Error ErrExternalIDTaken = Error::New("store: external id already linked to another user");
const Error ErrWebhookExists = Error::New("store: webhook event already exists");
const Error ErrServerNameTaken = Error::New("store: server name already in use");
const Error ErrServerHostTaken = Error::New("store: server host already in use");
const Error ErrInstallRunning =
    Error::New("store: an installation is already running for this server");
const Error ErrTunnelDomainTaken = Error::New("store: tunnel domain already exists");
const Error ErrInUse = Error::New("store: still in use");
const Error ErrStaleUpdate = Error::New("store: stale update");
const Error ErrDiskFull = Error::New("store: the disk is full");

namespace {

// These are extended result codes, compared exactly: the low byte of each is the general
// constraint code 19 (787 = 3 * 256 + 19) and the higher bits tell the kinds apart.
constexpr int kFKFailed = SQLITE_CONSTRAINT_FOREIGNKEY;  // 787
constexpr int kPKFailed = SQLITE_CONSTRAINT_PRIMARYKEY;  // 1555
constexpr int kUniqueFailed = SQLITE_CONSTRAINT_UNIQUE;  // 2067

// Errors that mapErr hands back as they are, so that mapping an already mapped error twice does
// not add a second "store:" prefix. The list keeps addresses because Is has to compare with the
// values themselves.
const std::vector<const Error*>& passThrough() {
  static const std::vector<const Error*> list = {
      &ErrNotFound,        &ErrEmailTaken,      &ErrHostnameTaken,   &ErrPortTaken,
      &ErrPlanInUse,       &ErrPlanSlugTaken,   &ErrExternalIDTaken, &ErrWebhookExists,
      &ErrServerNameTaken, &ErrServerHostTaken, &ErrInstallRunning,  &ErrTunnelDomainTaken,
      &ErrInUse,           &ErrStaleUpdate,
  };
  return list;
}

struct ColumnErr {
  std::string_view column;
  const Error* err;
};

// SQLite names the violated column as table.column, as in "UNIQUE constraint failed: users.email".
// The entries must match the schema's spelling; a unique column missing here still fails, but only
// with the general wrapped error.
const std::vector<ColumnErr>& constraintColumns() {
  static const std::vector<ColumnErr> list = {
      {"users.email", &ErrEmailTaken},
      {"users.external_id", &ErrExternalIDTaken},
      {"webhook_events.id", &ErrWebhookExists},
      {"reserved_domains.hostname", &ErrHostnameTaken},
      {"reserved_ports.port", &ErrPortTaken},
      {"plans.slug", &ErrPlanSlugTaken},
      {"servers.name", &ErrServerNameTaken},
      {"servers.host", &ErrServerHostTaken},
      {"server_jobs.server_id", &ErrInstallRunning},
      {"tunnel_domains.domain", &ErrTunnelDomainTaken},
  };
  return list;
}

}  // namespace

Error markDiskFull(const Error& err) {
  // The test for ErrDiskFull makes a second call harmless: inTx marks the error, and a caller may
  // then pass the result through mapErr.
  if (!err || Is(err, ErrDiskFull) || !IsDiskFull(err)) return err;
  return Error::WithCauses(fmt::format("{}: {}", ErrDiskFull.Message(), err.Message()),
                           {ErrDiskFull, err});
}

// The order of the tests matters: a full disk comes first, then errors already mapped, then driver
// codes. A unique failure whose column is not in the table falls through to the plain wrap at the
// end.
Error mapErr(const Error& err) {
  if (!err) return {};
  if (IsDiskFull(err)) return markDiskFull(err);
  for (const Error* e : passThrough()) {
    if (Is(err, *e)) return err;
  }
  if (Is(err, ErrNoRows)) return ErrNotFound;
  if (const SQLiteError* se = AsSQLite(err)) {
    if (se->Code == kFKFailed) {
      return Error::WithCauses(ErrNotFound.Message() + ": referenced row does not exist",
                               {ErrNotFound, err});
    }
    if (se->Code == kPKFailed || se->Code == kUniqueFailed) {
      for (const auto& ce : constraintColumns()) {
        // The first listed column found in the message decides, and the driver's own text is
        // dropped in favour of the bare store value.
        if (hasConstraintColumn(se->Message, ce.column)) return *ce.err;
      }
    }
  }
  return Wrap(err, "store");
}

Error mapDeleteErr(const Error& err) {
  // SQLite reports the same code whether a row points to a missing parent or a deleted parent
  // still has children. Only the caller knows which it was, so this test has to come before
  // mapErr, which would answer ErrNotFound.
  if (err && HasSQLiteCode(err, kFKFailed)) {
    return Error::WithCauses(ErrInUse.Message() + ": other rows still reference it",
                             {ErrInUse, err});
  }
  return mapErr(err);
}

bool isConstraintErr(const Error& err) {
  const SQLiteError* se = AsSQLite(err);
  // Masking to the low byte covers all kinds of constraint failure at once: 2067 & 0xff and 787 &
  // 0xff are both 19.
  return se && (se->Code & 0xff) == SQLITE_CONSTRAINT;
}

// The dot counts as part of a name because the columns are searched for as table.column.
bool isIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool hasConstraintColumn(std::string_view msg, std::string_view col) {
  if (col.empty()) return false;
  size_t from = 0;
  for (;;) {
    size_t at = msg.find(col, from);
    if (at == std::string_view::npos) return false;
    // Both neighbours must be outside a name: "users.email" is not found in "users.email_hash",
    // nor "servers.name" in "old_servers.name".
    bool before_ok = at == 0 || !isIdentByte(msg[at - 1]);
    size_t end = at + col.size();
    bool after_ok = end >= msg.size() || !isIdentByte(msg[end]);
    if (before_ok && after_ok) return true;
    // A rejected hit does not end the search, since a whole match may follow later in a message
    // that lists several columns.
    from = at + 1;
  }
}

Result<int64_t> rowsChanged(const Result<ExecResult>& r) {
  if (!r.ok()) return mapErr(r.error());
  return r->RowsAffected;
}

Error requireOne(const Result<ExecResult>& r) {
  if (!r.ok()) return mapErr(r.error());
  // SQLite counts the rows an UPDATE matched, even if their values stay the same, so zero means
  // that no row met the condition.
  if (r->RowsAffected == 0) return ErrNotFound;
  return {};
}

// ---- Times ----

// Columns hold whole seconds since the epoch, with 0 (or NULL) for the zero
// time; a real time is never the epoch itself.
int64_t unixSeconds(Time t) { return isZero(t) ? 0 : t.Unix(); }

// The zero time gives 0 here too. Otherwise the fraction is cut, not rounded: 1.9996 seconds after
// the epoch gives 1 * 1000 + 999 = 1999.
int64_t unixMillis(Time t) { return isZero(t) ? 0 : t.Unix() * 1000 + t.Nanosecond() / 1000000; }

Time fromUnix(int64_t sec) { return sec == 0 ? Time{} : Time::FromUnix(sec); }

Time truncate(Time t) {
  if (isZero(t)) return t;
  return Time::FromUnix(t.Unix());
}

namespace {
std::chrono::year_month_day civilDay(Time t) {
  // Floor rather than a plain cast keeps times before 1970 on the right day: one second before the
  // epoch is 1969-12-31, where rounding towards zero would give 1970-01-01.
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t.SysSeconds())};
}
}  // namespace

std::string Day(Time t) {
  std::chrono::year_month_day ymd = civilDay(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

// Both ends are inclusive, and the calendar's own last day takes care of leap years: any time in
// February 2024 gives 2024-02-01 and 2024-02-29. The zero-padded form makes the texts sort in date
// order for years of four digits.
std::pair<std::string, std::string> MonthRange(Time t) {
  using namespace std::chrono;
  year_month_day ymd = civilDay(t);
  year_month_day first = ymd.year() / ymd.month() / day(1);
  year_month_day_last last = ymd.year() / ymd.month() / std::chrono::last;
  auto fmt_day = [](year_month_day d) {
    return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()),
                       unsigned(d.day()));
  };
  return {fmt_day(first), fmt_day(year_month_day(last))};
}

Error validDay(std::string_view s) {
  auto bad = [&] { return Errorf("store: invalid day {} (want YYYY-MM-DD)", quoteText(s)); };
  // The length is tested first, so the fixed positions read below exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return bad();
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                  std::chrono::month(unsigned(num(5, 2))),
                                  std::chrono::day(unsigned(num(8, 2)))};
  // The digits alone allow dates that do not exist; this turns away 2023-02-29 and month 13.
  if (!ymd.ok()) return bad();
  return {};
}

Value unixOrNull(Time t) {
  if (isZero(t)) return Value();
  return Value(unixSeconds(t));
}

Value unixMilliOrNull(const std::optional<Time>& t) {
  if (!t || isZero(*t)) return Value();
  return Value(unixMillis(*t));
}

// In SQLite a unique index accepts many NULLs, whereas two empty strings would collide, so an
// absent text is bound as NULL.
Value nullIfEmpty(std::string_view s) {
  if (s.empty()) return Value();
  return Value(s);
}

// ---- Texts ----

std::string normEmail(std::string_view s) { return qv::ToLowerASCII(qv::TrimASCIISpace(s)); }

// Trimming comes before the cut, so leading blanks do not use up the limit, but the result may end
// in a blank: "  ab cd" with a limit of 3 gives "ab ".
std::string boundedText(std::string_view s, size_t n) {
  return truncateUTF8(std::string(qv::TrimASCIISpace(s)), n);
}

namespace {

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0
// when the bytes there are not one complete, valid sequence.
size_t validSeqLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // Lead bytes 0xc0 and 0xc1 could only encode ASCII in a longer form, and those above 0xf4 lie
  // beyond U+10FFFF, so both groups end in the last branch with 0.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac starts with 0x2, becomes 0x82 and then
    // 0x20ac, the euro sign.
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // A code point that would fit in fewer bytes is not valid UTF-8: e0 9f bf decodes to 0x7ff,
  // which belongs in two bytes. The next test excludes the surrogates, which UTF-8 may not encode.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  return len;
}

// True when the text ends with a complete, valid UTF-8 character.
bool endsValid(std::string_view s) {
  // The last character starts at most 4 bytes from the end.
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data() + n - back);
    if ((*p & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    // The sequence must fill exactly the bytes looked back over. For "a" followed by a stray 0x80
    // the lead is found at back = 2, but its length is 1, so the end is not valid.
    return validSeqLen(p, back) == back;
  }
  return false;
}

}  // namespace

std::string truncateUTF8(std::string_view s, size_t limit) {
  if (limit >= s.size()) return std::string(s);
  // Bytes are dropped from the end until a whole character closes the text: "a€" is 61 e2 82 ac,
  // so a limit of 3 leaves 61 e2 82, and the loop removes two bytes to give "a". Only the end is
  // checked; invalid bytes further in stay, and a cut with no valid end shrinks to nothing.
  std::string_view cut = s.substr(0, limit);
  while (!cut.empty() && !endsValid(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

std::string likeContains(std::string_view s) {
  std::string out = "%";
  for (char c : s) {
    // The escape character itself has to be escaped as well, or a backslash in the text would take
    // the next character with it: 50%_ becomes %50\%\_%. The query must carry the matching ESCAPE
    // clause, since SQLite has no default one.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Zero or a negative n gives an empty text. The caller binds exactly n values to go with the
// marks.
std::string placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "?";
  }
  return out;
}

// SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return no rows.
int64_t sqlLimit(int64_t limit) { return limit <= 0 ? -1 : limit; }

// The result is the prefix with nothing added between it and the random part, so any separator has
// to be in the prefix.
Result<std::string> newID(std::string_view prefix) {
  unsigned char buf[13];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full; any other failure is returned instead of an identifier with less
  // randomness.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(Error::New(std::error_code(errno, std::system_category()).message()),
                  "store: random id");
    }
    got += size_t(n);
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out(prefix);
  // 13 bytes = 104 bits; the first 100 bits give the 20 characters.
  uint32_t acc = 0;
  int bits = 0;
  int emitted = 0;
  for (unsigned char b : buf) {
    acc = (acc << 8) | b;
    bits += 8;
    // Bits leave from the top in groups of five: the first byte gives one character and leaves 3
    // bits, the second makes 11, gives two and leaves 1. After the thirteenth byte 4 bits remain
    // unused. With 32 symbols, each value of five bits has its own character, so none is favoured.
    while (bits >= 5 && emitted < 20) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
      ++emitted;
    }
    // Only the bits not yet used are kept, at most 4, so the accumulator never holds more than 12
    // bits after the next byte.
    acc &= (1u << bits) - 1;
  }
  return out;
}

// ---- The handle ----

StoreCore::~StoreCore() { (void)Close(); }  // a destructor has no one to tell

// Relies on the list being non-empty and in ascending order of version, as migrate does.
int StoreCore::SchemaVersion() { return migrations().back().version; }

Error StoreCore::Close() {
  // Callers that arrive during the first close wait here until it is over, so they read closeErr_
  // only once it is set. A failed openAt also closes through here, which is why either pool may
  // still be null and why the destructor's later call does nothing more.
  std::call_once(closeOnce_, [this] {
    std::vector<Error> errs;
    // The readers close first. In WAL mode the last connection to close folds the log back into
    // the database, which a read-only one cannot do.
    if (rdb_) errs.push_back(rdb_->Close());
    if (db_) {
      if (!memory_) {
        if (Result<Lease> l = db_->Acquire(Context()); l.ok()) {
          // Only an optimisation for the next opening; closing goes on without it.
          (void)l->conn()->ExecRaw(Context(), "PRAGMA optimize");
        }
      }
      errs.push_back(db_->Close());
    }
    closeErr_ = Join(std::move(errs));
  });
  return closeErr_;
}

Error StoreCore::inTx(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  return inTx(ctx, ctx, fn);
}

Error StoreCore::inTx(const Context& ctx, const Context& commit_ctx,
                      const std::function<Error(Tx&)>& fn) {
  // The lease is held for the whole transaction. As the writer has one connection, a nested call
  // from fn would wait for a lease that its own caller holds.
  Result<Lease> lease = db_->Acquire(ctx);
  if (!lease.ok()) return mapErr(lease.error());
  Tx tx(std::move(*lease));
  if (Error e = tx.Begin(ctx, true)) return mapErr(e);
  if (Error e = fn(tx)) {
    tx.Rollback();
    // The statements' own callers map what they expect; a full disk is
    // marked here whichever statement met it.
    return markDiskFull(e);
  }
  // Only the commit uses commit_ctx; waiting for the connection and BEGIN still end with ctx.
  if (Error e = tx.Commit(commit_ctx)) return mapErr(e);
  return {};
}

// One queued write. It lives on the stack of the thread that called batchedTx and the queue holds
// only a pointer, which stays valid because that thread does not return before done is set.
struct StoreCore::batchedWrite {
  const Context* ctx;
  const std::function<Error(Tx&)>* fn;
  // Written by the applying thread without the lock; the owner reads it only after seeing done
  // under batchMu_, which orders the two.
  Error err;
  bool done = false;
};

namespace {
// A batch this large is taken at once, without waiting for more.
constexpr std::size_t kBatchFull = 64;
}  // namespace

Error StoreCore::batchedTx(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  batchedWrite w{&ctx, &fn, {}, false};
  std::unique_lock lk(batchMu_);
  batchQueue_.push_back(&w);
  // Only a gathering applier needs waking early; while a batch is running, the write simply stays
  // queued for the next one.
  if (batchGathering_ && batchQueue_.size() >= kBatchFull) gatherCv_.notify_one();
  while (!w.done) {
    // When no batch is busy and w is not done, w is still in the queue, because done is set and
    // batchBusy_ cleared under the same hold of the lock. The thread that takes over therefore
    // always finds its own write in its batch.
    if (batchBusy_) {
      batchCv_.wait(lk);
      continue;
    }
    // No batch is being applied: this thread applies everything queued,
    // its own write among it. In a stream of writes (the last batch ended
    // a moment ago) it first lets the writes arriving meanwhile join: one
    // commit for several instead of a commit, a WAL append of every page
    // touched and a share of the checkpoints for each.
    batchBusy_ = true;
    auto now = std::chrono::steady_clock::now();
    // With the standard 2 ms, a write 0.5 ms after the last batch gathers for up to 2 ms from now,
    // while one 5 ms after it goes straight on.
    if (batchQueue_.size() < kBatchFull && now - lastBatchEnd_ < batchGather_) {
      batchGathering_ = true;
      gatherCv_.wait_until(lk, now + batchGather_,
                           [this] { return batchQueue_.size() >= kBatchFull; });
      batchGathering_ = false;
    }
    std::vector<batchedWrite*> batch;
    // Taking the whole queue under the lock fixes the batch; writes that come later wait for the
    // next one.
    batch.swap(batchQueue_);
    ++batches_;
    batchedWrites_ += batch.size();
    // The lock is released so that other threads can queue while the statements run; batchBusy_
    // stays set and keeps them from starting a second batch.
    lk.unlock();
    applyBatch(batch);
    lk.lock();
    for (batchedWrite* b : batch) b->done = true;
    batchBusy_ = false;
    lastBatchEnd_ = std::chrono::steady_clock::now();
    // Everyone is woken: the owners of finished writes return, and of those whose writes came
    // later the first to get the lock applies the next batch.
    batchCv_.notify_all();
  }
  return w.err;
}

StoreCore::BatchStats StoreCore::batchStats() {
  std::lock_guard lk(batchMu_);
  return BatchStats{batches_, batchedWrites_, batchQueue_.size()};
}

void StoreCore::applyBatch(const std::vector<batchedWrite*>& batch) {
  // A lone write needs no savepoint, and it runs wholly under its own caller's context, commit
  // included.
  if (batch.size() == 1) {
    batch[0]->err = inTx(*batch[0]->ctx, *batch[0]->fn);
    return;
  }
  // The connection is waited for as long as the most patient caller would
  // wait; a caller whose context has ended by its turn runs alone below.
  std::optional<SteadyTime> last;
  bool forever = false;
  for (const batchedWrite* b : batch) {
    auto d = b->ctx->Deadline();
    if (!d) {
      forever = true;
    } else if (!last || *d > *last) {
      last = d;
    }
  }
  Context wait;
  CancelFunc cancel;
  // With deadlines in 1 and 5 seconds the shared wait ends after 5; if one caller has no deadline,
  // wait stays a context without an end.
  if (!forever && last) std::tie(wait, cancel) = WithDeadline(Context(), *last);
  std::vector<batchedWrite*> alone;
  // The commit runs under a context that cannot end, so one caller's deadline does not interrupt
  // the commit the others share.
  Error whole = inTx(wait, Context(), [&](Tx& tx) -> Error {
    for (batchedWrite* b : batch) {
      if (b->ctx->Err()) {
        alone.push_back(b);
        continue;
      }
      if (auto r = tx.Exec(wait, "SAVEPOINT batched_write"); !r.ok()) return r.error();
      b->err = (*b->fn)(tx);
      if (b->err) {
        // ROLLBACK TO undoes the statements but leaves the savepoint open, so the RELEASE below is
        // needed after a failure as well as after a success.
        if (auto r = tx.Exec(wait, "ROLLBACK TO batched_write"); !r.ok()) return r.error();
      }
      if (auto r = tx.Exec(wait, "RELEASE batched_write"); !r.ok()) return r.error();
    }
    return Error();
  });
  cancel();
  if (whole) {
    // The rollback undid the writes that had succeeded too, so their results no longer hold and
    // each write, not just the skipped ones, is run again.
    alone = batch;
  }
  // This has to wait until the shared transaction is over, since inTx needs the same single
  // connection.
  for (batchedWrite* b : alone) b->err = inTx(*b->ctx, *b->fn);
}

Error StoreCore::readTx(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  // Queries made through one transaction see the same state of the database, even while the writer
  // commits in between.
  Pool& pool = rdb_ ? *rdb_ : *db_;
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease.ok()) return mapErr(lease.error());
  Tx tx(std::move(*lease));
  if (Error e = tx.Begin(ctx, false)) return mapErr(e);
  Error e = fn(tx);
  // Nothing was written, so a rollback just ends the read and there is no commit that could fail.
  tx.Rollback();
  return e;
}

Error StoreCore::checkForeignKeys() {
  int64_t on = 0;
  // SQLite ignores the request for foreign keys without an error when it is built without them, so
  // the setting is read back.
  Error e = db_->QueryRow(Context(), "PRAGMA foreign_keys").Scan(&on);
  if (e) return Wrap(e, "store: open");
  if (on != 1) return Error::New("store: open: foreign keys could not be enabled");
  return {};
}

// Each migration has its own transaction, together with the row that records it. If the fourth
// fails, the first three stay and the next opening resumes at the fourth.
Error StoreCore::migrate() {
  Context ctx;
  if (auto r = db_->Exec(ctx, kCreateSchemaMigrations); !r.ok()) {
    return Wrap(r.error(), "store: migrate");
  }
  const auto& list = migrations();
  const int last = list.back().version;
  for (const Migration& m : list) {
    Error err = inTx(ctx, [&](Tx& tx) -> Error {
      int64_t current = 0;
      // The version is read inside the write transaction, so another process opening the same file
      // cannot apply a migration between the test and the insert. With version 3 recorded, entries
      // 1 to 3 return early and 4 is the first to run.
      if (Error e = tx.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations")
                        .Scan(&current)) {
        return e;
      }
      // A database written by a newer build is refused before any of the migrations here touches
      // it.
      if (current > last) {
        return Errorf("database schema version {} is newer than this build supports ({})", current,
                      last);
      }
      if (current >= m.version) return {};
      int pos = 0;
      for (std::string_view stmt : m.statements) {
        ++pos;
        if (auto r = tx.Exec(ctx, stmt); !r.ok()) {
          return Wrapf(r.error(), "migration {} ({}) statement {}", m.version, m.name, pos);
        }
      }
      auto r =
          tx.Exec(ctx, "INSERT INTO schema_migrations(version, name, applied_at) VALUES (?, ?, ?)",
                  {m.version, m.name, unixSeconds(now())});
      if (!r.ok()) return r.error();
      return {};
    });
    if (err) return Wrap(err, "store: migrate");
  }
  return {};
}

Error StoreCore::openAt(std::string_view path, const Options& opts) {
  if (std::string(qv::TrimASCIISpace(path)).empty())
    return Error::New("store: empty database path");
  if (opts.clock) clock_ = opts.clock;
  if (opts.batch_gather.count() > 0) batchGather_ = opts.batch_gather;
  auto busy = opts.busy_timeout.count() > 0 ? opts.busy_timeout : std::chrono::milliseconds(10000);

  ConnOptions w;
  w.busy_timeout = busy;
  w.foreign_keys = true;
  std::string abs;
  if (path == ":memory:") {
    // A private in-memory database per store: the writer's single
    // connection is never closed before Close, so it lives as long as the
    // store and no other store can see it.
    memory_ = true;
    w.path = ":memory:";
  } else {
    std::error_code ec;
    auto p = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (ec) return Wrap(Error::New(ec.message()), "store: resolve path");
    // Missing directories are created with mode 750: the database is not for
    // other users of the machine.
    std::filesystem::path dir;
    // For /var/lib/qv/a.db this tries /, /var, /var/lib and /var/lib/qv in turn. Directories that
    // exist answer EEXIST and keep their mode.
    for (const auto& part : p.parent_path()) {
      dir /= part;
      if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        return Wrap(Error::New(std::error_code(errno, std::system_category()).message()),
                    "store: create directory");
      }
    }
    abs = p.string();
    w.path = abs;
    w.wal = true;
  }
  db_ = std::make_unique<Pool>(w, 1, std::chrono::seconds(0));
  if (Error e = db_->Ping()) {
    (void)Close();  // the opening's error is the one to report
    return Wrap(e, "store: open");
  }
  Error e = checkForeignKeys();
  if (!e) e = migrate();
  // Seeding needs the migrated tables. rdb_ is still null at this point, so the reads it makes
  // through the store use the writer.
  if (!e) e = seed(*this);
  if (e) {
    (void)Close();  // the opening's error is the one to report
    return e;
  }
  // A second connection to :memory: would open another, empty database, so the in-memory store
  // gets no read pool.
  if (memory_) return {};
  ConnOptions r;
  r.path = abs;
  r.busy_timeout = busy;
  // Foreign keys are enforced on writes only, and these connections cannot write.
  r.foreign_keys = false;
  r.read_only = true;
  rdb_ = std::make_shared<Pool>(r, 4, std::chrono::seconds(300));
  if (Error pe = rdb_->Ping()) {
    (void)Close();  // the opening's error is the one to report
    return Wrap(pe, "store: open read pool");
  }
  return {};
}

}  // namespace qv::store
