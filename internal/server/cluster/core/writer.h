// The hub's batched store writer: one task applies the cluster's frequent
// small writes (node sessions, tunnel records, server facts) in queue order,
// a run of like rows as one store call, so that node traffic shares few
// write transactions of the database's single writer connection.
//
// Locking: mu_ guards the queue, firstAt, barriers and stopped and is never
// held over a store call or a wait. Store calls run on the blocking pool,
// each attempt under its own time limit, independent of the callers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/wake.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/store/records.h"

namespace qv::store {
class Store;
}

namespace qv::cluster {

// The four row writes that the writer groups. Synchronous: the writer calls
// them on the blocking pool. The store implements it (storeWrites); tests
// put a counting decorator in front.
class writeStore {
 public:
  virtual ~writeStore() = default;
  virtual Error InsertNodeSessions(const Context& ctx,
                                   const std::vector<store::NodeSession>& sessions) = 0;
  virtual Error EndNodeSessions(const Context& ctx, const std::vector<store::SessionEnd>& ends) = 0;
  virtual Error UpsertTunnelRecords(const Context& ctx,
                                    const std::vector<store::TunnelRecord>& records) = 0;
  virtual Error EndTunnelRecords(const Context& ctx, const std::vector<store::TunnelEnd>& ends) = 0;
};

// The store's own writes behind the narrow interface.
std::shared_ptr<writeStore> storeWrites(std::shared_ptr<store::Store> st);

enum writeKind : uint8_t {
  opInsertSession = 1,
  opEndSession = 2,
  opUpsertRecord = 3,
  opEndRecord = 4,
  opFunc = 5,
  opBarrier = 6,
};

// The one-shot signal of a barrier: set once everything queued before it has
// been applied or given up.
struct writeSignal {
  WaitGroup wg;  // Add(1) at creation, Done() once when signalled
  std::atomic<bool> fired{false};
  writeSignal() { wg.Add(1); }
  void fire() {
    if (!fired.exchange(true)) wg.Done();
  }
};

// Kind 5: a synchronous write, run on the blocking pool under the attempt's
// context; what names it in the failure log.
struct writeFunc {
  std::function<Error(const Context&)> fn;
  std::string what;
};

// One queued write; only the member of its kind is held (the queue may hold
// 200,000 of them).
struct writeOp {
  writeKind kind = opFunc;
  std::variant<std::monostate, store::NodeSession, store::SessionEnd, store::TunnelRecord,
               store::TunnelEnd, writeFunc, std::shared_ptr<writeSignal>>
      body;

  static writeOp insertSession(store::NodeSession row) { return {opInsertSession, std::move(row)}; }
  static writeOp endSession(store::SessionEnd end) { return {opEndSession, std::move(end)}; }
  static writeOp upsertRecord(store::TunnelRecord rec) { return {opUpsertRecord, std::move(rec)}; }
  static writeOp endRecord(store::TunnelEnd end) { return {opEndRecord, std::move(end)}; }
  static writeOp func(std::string what, std::function<Error(const Context&)> fn) {
    return {opFunc, writeFunc{std::move(fn), std::move(what)}};
  }
  static writeOp barrier(std::shared_ptr<writeSignal> done) { return {opBarrier, std::move(done)}; }

  // The barrier's signal; null for other kinds.
  writeSignal* done() const {
    auto* p = std::get_if<std::shared_ptr<writeSignal>>(&body);
    return p ? p->get() : nullptr;
  }
};

// The writer's constants; tests shorten the waits. A zero field takes its
// default.
struct writerTiming {
  std::chrono::nanoseconds Linger{};          // 200 ms: a lone write waits this long for company
  std::chrono::nanoseconds AttemptTimeout{};  // 30 s per store call attempt
  std::chrono::nanoseconds FirstPause{};      // 200 ms after a failed first attempt
  std::chrono::nanoseconds SecondPause{};     // 400 ms after a failed second attempt
};

class batchWriter : public std::enable_shared_from_this<batchWriter> {
 public:
  static constexpr size_t kMaxQueue = 200000;
  static constexpr size_t kBatch = 100;
  static constexpr int kAttempts = 3;

  // True when the operation was queued. Never waits; any thread.
  bool enqueue(writeOp op);
  // Validates the row and queues it as kind 1.
  bool insertSession(store::NodeSession row);
  // Queues a barrier and waits for it; the context's error when it ends
  // first. At once on a closed writer.
  boost::asio::awaitable<Error> flush(Context ctx);
  // Stops accepting and applies what is queued until ctx ends; once it has,
  // the writes still queued (and the one in flight, cut short) are dropped
  // and "cluster: shutdown deadline reached; dropped %d queued writes" is
  // logged at error level. Returns when the task has ended or, at the
  // latest, soon after ctx ended. A second call only waits.
  boost::asio::awaitable<void> close(Context ctx);

  // Operations refused because the queue was full, since start.
  uint64_t dropped() const { return dropped_.load(); }
  // Operations waiting now.
  size_t queued() const;

 private:
  friend std::shared_ptr<batchWriter> newBatchWriter(std::shared_ptr<writeStore>, log::Logger,
                                                     boost::asio::any_io_executor, writerTiming,
                                                     const Clock*);
  batchWriter(std::shared_ptr<writeStore> st, log::Logger log, writerTiming t, const Clock* now);

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> flushOnce();
  boost::asio::awaitable<void> apply(std::vector<writeOp>& run, writeKind kind);
  // One store call for the run's rows (the rows are moved into it).
  std::function<Error(const Context&)> callFor(std::vector<writeOp>& run, writeKind kind);
  void wakeTask();
  // Drops everything queued (final flush past its deadline), signalling the
  // barriers; the count of dropped writes.
  size_t dropAll();

  std::shared_ptr<writeStore> st_;
  log::Logger log_;
  writerTiming t_;
  const Clock* now_;

  mutable std::mutex mu_;
  std::deque<writeOp> queue_;
  SteadyTime firstAt_{};
  size_t barriers_ = 0;
  bool stopped_ = false;
  bool wakePending_ = false;  // a wake-up waits for the task
  size_t inflight_ = 0;       // operations taken for the batch being applied
  ParkedTimer wake_;          // the task's parked timer while it waits

  // Ends when the final flush must stop (close's deadline); every attempt's
  // context is a child of it.
  Context final_;
  CancelFunc cutFinal_;
  std::atomic<bool> cut_{false};
  WaitGroup done_;  // 1 while the task runs

  std::atomic<uint64_t> dropped_{0};
  throttle dropLog_{std::chrono::seconds(60)};
};

// A writer whose task already runs on ex.
std::shared_ptr<batchWriter> newBatchWriter(std::shared_ptr<writeStore> st, log::Logger log,
                                            boost::asio::any_io_executor ex,
                                            writerTiming t = {}, const Clock* now = nullptr);

}  // namespace qv::cluster
