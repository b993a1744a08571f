/*
 * Collects small database writes in a queue and applies them in batches from one coroutine, so
 * that callers never wait for the store. enqueue adds an op under mu_ and wakes run, which sleeps
 * until the oldest op has lingered long enough, a batch is full, a barrier is queued or the writer
 * is stopped. flushOnce then takes a batch, cuts it into runs of one kind and hands each to apply,
 * which calls the store on the blocking pool and retries. Ops are applied in queue order, which is
 * what lets flush use a barrier as a marker. close refuses new ops and lets the queue drain until
 * its context ends, after which the remainder is dropped.
 */
#include "internal/server/cluster/core/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;

namespace {

class storeWriteAdapter final : public writeStore {
 public:
  explicit storeWriteAdapter(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  Error InsertNodeSessions(const Context& ctx,
                           const std::vector<store::NodeSession>& sessions) override {
    return st_->InsertNodeSessions(ctx, sessions);
  }
  Error EndNodeSessions(const Context& ctx, const std::vector<store::SessionEnd>& ends) override {
    return st_->EndNodeSessions(ctx, ends);
  }
  Error UpsertTunnelRecords(const Context& ctx,
                            const std::vector<store::TunnelRecord>& records) override {
    return st_->UpsertTunnelRecords(ctx, records);
  }
  Error EndTunnelRecords(const Context& ctx, const std::vector<store::TunnelEnd>& ends) override {
    return st_->EndTunnelRecords(ctx, ends);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

// Names a run for the failure log. An opFunc op brings its own text, so it has no case here.
const char* describe(writeKind k) {
  switch (k) {
    case opInsertSession:
      return "insert node sessions";
    case opEndSession:
      return "end node sessions";
    case opUpsertRecord:
      return "upsert tunnel records";
    case opEndRecord:
      return "end tunnel records";
    default:
      return "";
  }
}

// Zero and negative both mean "not set", so a timing cannot be switched off: a Linger of 0 becomes
// 200ms.
template <class T>
T orDefault(T v, T d) {
  return v > T::zero() ? v : d;
}

}  // namespace

std::shared_ptr<writeStore> storeWrites(std::shared_ptr<store::Store> st) {
  return std::make_shared<storeWriteAdapter>(std::move(st));
}

batchWriter::batchWriter(std::shared_ptr<writeStore> st, log::Logger log, writerTiming t,
                         const Clock* now)
    : st_(std::move(st)), log_(std::move(log)), t_(t), now_(now ? now : &SystemClock()) {
  using namespace std::chrono_literals;
  t_.Linger = orDefault<std::chrono::nanoseconds>(t_.Linger, 200ms);
  t_.AttemptTimeout = orDefault<std::chrono::nanoseconds>(t_.AttemptTimeout, 30s);
  t_.FirstPause = orDefault<std::chrono::nanoseconds>(t_.FirstPause, 200ms);
  t_.SecondPause = orDefault<std::chrono::nanoseconds>(t_.SecondPause, 400ms);
  auto [c, cancel] = WithCancel(Context::Background());
  // Parent of every attempt's context. Only close cancels it, through cutFinal_, to end a store
  // call that outlasts the shutdown deadline.
  final_ = c;
  cutFinal_ = cancel;
}

std::shared_ptr<batchWriter> newBatchWriter(std::shared_ptr<writeStore> st, log::Logger log,
                                            asio::any_io_executor ex, writerTiming t,
                                            const Clock* now) {
  std::shared_ptr<batchWriter> w(new batchWriter(std::move(st), std::move(log), t, now));
  // Counted before the task is spawned, or a close that came very early would find nothing to wait
  // for. The lambda holds w, so the writer lives until run returns, even if its creator lets go of
  // it.
  w->done_.Add(1);
  asio::co_spawn(asio::make_strand(ex), [w]() -> asio::awaitable<void> { co_await w->run(); },
                 asio::detached);
  return w;
}

// Ops already taken by flushOnce are in inflight_ instead, so zero here does not mean that
// everything is written.
size_t batchWriter::queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void batchWriter::wakeTask() {
  ParkedTimer t;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Remembers the wake, so that one arriving while run is busy, or before it has made its timer,
    // is seen on its next pass.
    wakePending_ = true;
    t = wake_;
  }
  if (t) WakeTimer(t);
}

// False means the op was not taken: the writer is stopped or the queue is full.
bool batchWriter::enqueue(writeOp op) {
  bool barrier = op.kind == opBarrier;
  size_t n = 0;
  {
    std::unique_lock<std::mutex> g(mu_);
    if (stopped_) {
      g.unlock();
      // No task may be left to reach this barrier, so it is fired here or its flush would wait
      // until its context ended.
      if (auto* d = op.done()) d->fire();
      return false;
    }
    // Barriers pass the limit, since flush must work on a full queue too and they carry no row.
    if (queue_.size() >= kMaxQueue && !barrier) {
      g.unlock();
      // Each op refused for a full queue is counted, also when dropLog_ holds the line back, so
      // the next line logged has the true total.
      uint64_t total = dropped_.fetch_add(1) + 1;
      if (dropLog_.allow("drop", now_->Now())) {
        log_.Error("cluster: batched writer queue full; dropping writes",
                   {{"dropped_total", total}});
      }
      return false;
    }
    // Starts the linger period of a new batch. Ops left behind by a full batch keep the older
    // time, so they go out sooner, never later, than their own linger asks.
    if (queue_.empty()) firstAt_ = std::chrono::steady_clock::now();
    if (barrier) ++barriers_;
    queue_.push_back(std::move(op));
    n = queue_.size();
  }
  // The first op makes run set its timer, and a full batch or a barrier ends the wait early. Ops
  // in between need no wake, as the timer already stands at the right time.
  if (n == 1 || n >= kBatch || barrier) wakeTask();
  return true;
}

bool batchWriter::insertSession(store::NodeSession row) {
  // Rows of one kind share a store call, so a row that made the call fail would take its whole run
  // with it. It is refused here, where it can still be named.
  if (row.SessionID.empty() || row.ServerID.empty() || row.CredentialID.empty() ||
      row.UserID <= 0 || (row.CredentialKind != "ticket" && row.CredentialKind != "resume")) {
    log_.Error("cluster: refusing an invalid node session row",
               {{"session", row.SessionID}, {"server", row.ServerID}});
    return false;
  }
  return enqueue(writeOp::insertSession(std::move(row)));
}

// Returns once every op queued before it has been applied or given up. Success does not mean the
// rows were written: a failed run is only logged.
asio::awaitable<Error> batchWriter::flush(Context ctx) {
  auto sig = std::make_shared<writeSignal>();
  enqueue(writeOp::barrier(sig));  // a stopped writer fires it at once
  Error e = co_await sig->wg.Wait(ctx);
  // The context can end just as the barrier fires; the barrier wins, because the work was done.
  if (e && sig->fired.load()) co_return Error();
  co_return e;
}

asio::awaitable<void> batchWriter::run() {
  auto self = shared_from_this();
  {
    ParkedTimer t = co_await NewParkedTimer();
    std::lock_guard<std::mutex> g(mu_);
    wake_ = std::move(t);
  }
  for (;;) {
    size_t n;
    SteadyTime first;
    bool stopped;
    size_t barriers;
    bool pending;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = queue_.size();
      first = firstAt_;
      stopped = stopped_;
      barriers = barriers_;
      pending = wakePending_;
      // Cleared under the same lock as the snapshot, so a wake that comes later sets it again and
      // is not lost.
      wakePending_ = false;
    }
    if (cut_.load()) break;
    // A stopped writer leaves only when the queue is empty; until then it flushes without
    // lingering.
    if (n == 0) {
      if (stopped) break;
      if (pending) continue;
      // Nothing is due, so it sleeps until wakeTask ends the wait.
      wake_->expires_at(asio::steady_timer::time_point::max());
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto due = first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(t_.Linger);
    // With a Linger of 200ms, an op queued at 0 and another at 150ms go out together at 200ms. A
    // stop, a barrier or kBatch ops skip the wait.
    if (n < kBatch && barriers == 0 && !stopped && std::chrono::steady_clock::now() < due) {
      if (pending) continue;
      wake_->expires_at(due);
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    co_await flushOnce();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    wake_.reset();
  }
  done_.Done();
}

asio::awaitable<void> batchWriter::flushOnce() {
  std::vector<writeOp> batch;
  {
    std::lock_guard<std::mutex> g(mu_);
    while (!queue_.empty() && batch.size() < kBatch) {
      bool barrier = queue_.front().kind == opBarrier;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      // The batch ends at the barrier, so its flush does not wait for ops queued after it.
      if (barrier) {
        --barriers_;
        break;
      }
    }
    // Set under the same lock as the pops, so dropAll finds each op either in the queue or in
    // flight.
    inflight_ = batch.size();
  }
  size_t i = 0;
  while (i < batch.size()) {
    writeKind k = batch[i].kind;
    size_t j = i + 1;
    // Only neighbours are joined, which keeps the order: insert, insert, end, insert makes three
    // runs. Functions and barriers stay alone. The range test needs the four row kinds to stand
    // next to each other in writeKind.
    if (k >= opInsertSession && k <= opEndRecord) {
      while (j < batch.size() && batch[j].kind == k) ++j;
    }
    std::vector<writeOp> run;
    run.reserve(j - i);
    for (size_t x = i; x < j; ++x) run.push_back(std::move(batch[x]));
    if (cut_.load()) {
      // Past the shutdown deadline: nothing more is applied; barriers are
      // still released.
      for (auto& op : run) {
        if (auto* d = op.done()) d->fire();
      }
    } else {
      co_await apply(run, k);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      inflight_ -= run.size();
    }
    i = j;
  }
}

namespace {

// Moves the rows out, leaving the ops hollow but run.size() unchanged for the log. Each op must
// hold a Row, or std::get throws.
template <class Row>
std::shared_ptr<std::vector<Row>> rowsOf(std::vector<writeOp>& run) {
  auto rows = std::make_shared<std::vector<Row>>();
  rows->reserve(run.size());
  for (auto& op : run) rows->push_back(std::get<Row>(std::move(op.body)));
  return rows;
}

}  // namespace

// The call shares ownership of the store and the rows, so it can be repeated with the same rows
// and copied to the pool cheaply. A function op uses only the front of the run, which is why
// flushOnce never groups them.
std::function<Error(const Context&)> batchWriter::callFor(std::vector<writeOp>& run,
                                                          writeKind kind) {
  auto st = st_;
  switch (kind) {
    case opInsertSession: {
      auto rows = rowsOf<store::NodeSession>(run);
      return [st, rows](const Context& c) { return st->InsertNodeSessions(c, *rows); };
    }
    case opEndSession: {
      auto rows = rowsOf<store::SessionEnd>(run);
      return [st, rows](const Context& c) { return st->EndNodeSessions(c, *rows); };
    }
    case opUpsertRecord: {
      auto rows = rowsOf<store::TunnelRecord>(run);
      return [st, rows](const Context& c) { return st->UpsertTunnelRecords(c, *rows); };
    }
    case opEndRecord: {
      auto rows = rowsOf<store::TunnelEnd>(run);
      return [st, rows](const Context& c) { return st->EndTunnelRecords(c, *rows); };
    }
    case opFunc:
      return std::get<writeFunc>(run.front().body).fn;
    default:
      return nullptr;
  }
}

asio::awaitable<void> batchWriter::apply(std::vector<writeOp>& run, writeKind kind) {
  if (kind == opBarrier) {
    for (auto& op : run) {
      if (auto* d = op.done()) d->fire();
    }
    co_return;
  }
  if (kind < opInsertSession || kind > opFunc) co_return;
  std::string what = kind == opFunc ? std::get<writeFunc>(run.front().body).what : describe(kind);
  auto call = callFor(run, kind);
  if (!call) co_return;
  Error e;
  // A timed-out attempt may still have taken effect, and the retry sends the whole run again, so
  // the store calls must bear repetition. Later runs wait meanwhile, which keeps the order.
  for (int a = 1; a <= kAttempts; ++a) {
    // Each attempt has its own limit, independent of every caller, so writes
    // still complete during shutdown until the final flush is cut.
    auto limited = WithTimeout(final_, t_.AttemptTimeout);
    Context ctx = limited.first;
    CancelFunc cancel = limited.second;
    auto work = [call, ctx]() { return call(ctx); };
    e = co_await Blocking(std::move(work));
    cancel();
    // Not found counts as done: the rows it concerns no longer exist.
    if (!e || Is(e, store::ErrNotFound)) co_return;
    if (cut_.load()) co_return;  // the final flush is over; counted as dropped
    if (a < kAttempts) {
      // By default 200ms after the first attempt and 400ms after later ones; none follows the
      // last.
      auto pause = a == 1 ? t_.FirstPause : t_.SecondPause;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer tm(ex, std::chrono::duration_cast<asio::steady_timer::duration>(pause));
      co_await tm.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // The run is given up here: it is not queued again, and a waiting flush is not told.
  log_.Error("cluster: batched write failed",
             {{"what", what}, {"rows", static_cast<int64_t>(run.size())}, {"err", e}});
}

// Empties the queue and returns the number of ops lost, those in flight included. With 3 in flight
// and two writes and a barrier queued it gives 5. Queued barriers are fired, not counted, so that
// waiting flushes return.
size_t batchWriter::dropAll() {
  std::deque<writeOp> q;
  size_t inflight = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    q.swap(queue_);
    barriers_ = 0;
    inflight = inflight_;
  }
  size_t n = inflight;
  for (auto& op : q) {
    if (op.kind == opBarrier) {
      if (auto* d = op.done()) d->fire();
    } else {
      ++n;
    }
  }
  return n;
}

asio::awaitable<void> batchWriter::close(Context ctx) {
  bool again;
  {
    std::lock_guard<std::mutex> g(mu_);
    again = stopped_;
    // Set under mu_, so no op can enter the queue after this. A second close only waits for the
    // first one's drain, within its own context.
    stopped_ = true;
  }
  wakeTask();
  if (again) {
    (void)co_await done_.Wait(ctx);
    co_return;
  }
  Error e = co_await done_.Wait(ctx);
  if (!e) co_return;
  // The deadline came first: stop applying, drop what is left.
  cut_.store(true);
  // Comes after cut_ is set, so that apply, when its attempt ends from this cancel, sees the cut
  // and does not retry.
  cutFinal_();
  wakeTask();
  size_t n = dropAll();
  log_.Error(fmt::format("cluster: shutdown deadline reached; dropped {} queued writes", n));
}

}  // namespace qv::cluster
