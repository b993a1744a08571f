// Test helpers of the meter: a scriptable backend, a runner for coroutines
// on a test io_context, and byte counting through real loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "internal/platform/stream/tcp_stream.h"
#include "internal/server/meter/internal.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store_core.h"

namespace qv::meter::testing {

namespace asio = boost::asio;

// Serves the meter from memory and lets a test step coroutines on an io_context by hand. Rows
// given to AddUsage are summed into booked by user and month, the same map MonthUsage answers
// from, so flushed bytes come back as usage. Counters rise before the scripted errors are looked
// at, so failed calls count too.
class FakeBackend : public Backend {
 public:
  asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override {
    std::optional<Event> gate;
    {
      std::lock_guard lk(mu);
      ++planCalls;
      gate = planGate;
    }
    // The wait runs with mu released, since a lock held across the suspension would block other
    // backend calls. The plans and planErr are read afterwards, so a test can change them while
    // the call hangs.
    if (gate) {
      Context ev = gate->ctx;
      Error e = co_await WaitEvent(ctx, ev);
      if (e) co_return e;
    }
    std::lock_guard lk(mu);
    if (planErr) co_return planErr;
    auto it = plans.find(user_id);
    if (it == plans.end()) co_return store::ErrNotFound;
    co_return it->second;
  }
  asio::awaitable<Result<MonthBytes>> MonthUsage(Context, int64_t user_id, Time at) override {
    std::lock_guard lk(mu);
    ++usageCalls;
    if (usageErr) co_return usageErr;
    // A user and month without bookings gets a value-initialised entry, not an error.
    co_return booked[{user_id, MonthIndex(at)}];
  }
  asio::awaitable<Error> AddUsage(Context, std::vector<store::UsageDay> rows) override {
    std::lock_guard lk(mu);
    ++addCalls;
    if (addErr) co_return addErr;
    for (auto& r : rows) {
      added.push_back(r);
      auto& b = booked[{r.UserID, monthOfDay(r.Day)}];
      b.In += r.BytesIn;
      b.Out += r.BytesOut;
    }
    co_return Error();
  }

  // Takes the year and month from the front of day: 2024-03-15 gives 2024 * 12 + 3 - 1 = 24290.
  static int64_t monthOfDay(const std::string& day) {
    return std::stoll(day.substr(0, 4)) * 12 + std::stoll(day.substr(5, 2)) - 1;
  }

  std::mutex mu;
  std::map<int64_t, store::Plan> plans;
  std::map<std::pair<int64_t, int64_t>, MonthBytes> booked;
  std::vector<store::UsageDay> added;
  Error planErr, usageErr, addErr;
  std::optional<Event> planGate;
  int planCalls = 0, usageCalls = 0, addCalls = 0;
};

inline store::Plan MakePlan(int64_t id, int64_t quota, int64_t rate = 0) {
  store::Plan p;
  p.ID = id;
  p.Name = "Plan" + std::to_string(id);
  p.BandwidthMonthlyBytes = quota;
  p.BandwidthRateBps = rate;
  return p;
}

// Runs the coroutine on io until it finishes (and everything it queued).
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr ep;
  bool finished = false;
  asio::co_spawn(
      io,
      [&out, a = std::move(a)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(a));
      },
      [&](std::exception_ptr e) {
        ep = e;
        finished = true;
      });
  // A context that ran out of work stays stopped until restart, and run_one would then return
  // without running the coroutine.
  io.restart();
  while (!finished) io.run_one();
  io.poll();
  // Must precede the read of out, which is empty when the coroutine threw.
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

// Runs only what is ready now and does not wait for pending timers.
inline void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace qv::meter::testing
