// The usage meter: counts every byte and request of every user on one
// server, enforces the plan's monthly quota (refusal, then a cut-off after a
// grace), throttles all of a user's connections with one token bucket, sends
// the 80 % and 100 % bandwidth notices once per month and writes the counters
// through a Backend on every flush. Counting, the cut-off test and a fresh
// limits look-up are atomics only; plan and usage loads are shared awaits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/stream/stream.h"
#include "internal/platform/tasks/clock.h"
#include "internal/proto/messages.h"
#include "internal/server/store/records.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/types/interfaces.h"

namespace qv::store {
class Store;
}

namespace qv::meter {

// "meter: monthly bandwidth quota exceeded": what reads and writes of a
// metered connection fail with once the user stayed over the block point for
// the grace period.
extern const Error ErrQuotaExceeded;
// The same condition as a stream completion code (the cut-off error of the
// connection wrappers); its message is the sentinel's text.
const boost::system::error_category& QuotaCategory();
boost::system::error_code QuotaExceededCode();
bool IsQuotaExceeded(const boost::system::error_code& ec);

// Month-to-date bytes of one user.
struct MonthBytes {
  int64_t In = 0;
  int64_t Out = 0;
};

// Where plans and booked month usage come from and where flushed usage goes.
class Backend {
 public:
  virtual ~Backend() = default;
  // The user's current plan; store::ErrNotFound (through the chain) when the
  // user or its plan does not exist.
  virtual boost::asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) = 0;
  // The user's booked usage of the UTC month of `at`.
  virtual boost::asio::awaitable<Result<MonthBytes>> MonthUsage(Context ctx, int64_t user_id,
                                                                Time at) = 0;
  // Books the rows all or nothing. The answer is the booking's own outcome:
  // an implementation never reports failure for rows it has committed, so a
  // flush never counts a batch twice.
  virtual boost::asio::awaitable<Error> AddUsage(Context ctx, std::vector<store::UsageDay> rows) = 0;
};

// The store-backed backend: plans and month totals from the database, rows
// through AddServerUsageBatch with `server_id` (calls run on the blocking
// pool). A null store stops the program.
std::shared_ptr<Backend> StoreBackend(std::shared_ptr<store::Store> st, std::string server_id);

struct Options {
  std::chrono::nanoseconds FlushInterval{};  // <= 0: 30 s
  // Receives bandwidth notices on a task of its own; absent: notices are
  // only logged.
  std::function<void(int64_t user_id, proto::Notice)> NotifyFn;
  const Clock* Now = nullptr;  // absent: the wall clock
  log::Logger Logger = log::Logger::Default();
  // Turns a plan quota into the total at which the user is blocked. Runs
  // under one of the meter's locks: it must not call back into the meter.
  std::function<int64_t(int64_t user_id, int64_t quota)> LimitFn;
  // Zero: 10 s; negative: no grace.
  std::chrono::nanoseconds Grace{};
  // Where background loads, the flush loop and notices run; absent: the
  // blocking pool.
  boost::asio::any_io_executor Executor;
};

// The registry's and the edge's Limiter in both modes.
class Meter final : public tunnel::Limiter, public std::enable_shared_from_this<Meter> {
 public:
  struct Impl;
  explicit Meter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Meter() override;

  void AddRequest(int64_t user_id) override;
  // Whether the user reached the block point (no grace here). A user whose
  // limits or month usage are not loaded (first sight, pruned, invalidated)
  // waits for them, bounded by ctx and the loads' own 5-second limit; stale
  // limits are refreshed in the background.
  boost::asio::awaitable<bool> QuotaExceeded(Context ctx, int64_t user_id) override;
  // The handle keeps the user's state from pruning while it lives; its
  // calls take no lock once the user's limits and usage are loaded.
  std::shared_ptr<tunnel::UserLimiter> ForUser(int64_t user_id) override;
  // The user's plan through the limits cache, loaded when missing or
  // expired. Only the limits: the month usage is not read here.
  boost::asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override;
  void RefreshUsage(int64_t user_id, int64_t bytes_in, int64_t bytes_out);
  boost::asio::awaitable<MonthBytes> MonthUsage(int64_t user_id);
  void InvalidateUser(int64_t user_id);
  void InvalidatePlan(int64_t plan_id);

  void RecheckLimits();
  boost::asio::awaitable<Error> Flush(Context ctx);
  void Start(Context ctx);
  boost::asio::awaitable<Error> Close();

  // Counting and throttling wrappers: the public side counts reads as in
  // and writes as out, the agent side the reverse. Each holds a handle on
  // the user until it is closed (or destroyed).
  platform::StreamPtr WrapPublicConn(int64_t user_id, platform::StreamPtr conn,
                                     std::shared_ptr<types::ByteCounter> extra) override;
  platform::StreamPtr WrapAgentConn(int64_t user_id, platform::StreamPtr conn,
                                    std::shared_ptr<types::ByteCounter> extra) override;

  // Number of users the meter holds (for tests and status pages).
  std::size_t UserCount() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A null backend stops the program with "meter: NewWithBackend called with a
// nil Backend".
std::shared_ptr<Meter> NewWithBackend(std::shared_ptr<Backend> b, Options opts = {});

// The month index: UTC year * 12 + month - 1 (January 2026 is 24312).
int64_t MonthIndex(Time t);

}  // namespace qv::meter
