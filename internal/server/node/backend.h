// The node meter's backend. Usage rows go to the durable spool, which the
// channel delivers to the control server. The user cache that the control
// server feeds (plans, month totals, shares, cut mode) is empty in this
// build: no user's plan is known, so the meter admits no metered traffic
// it cannot bound.
#pragma once

#include <atomic>
#include <memory>

#include "internal/server/meter/meter.h"
#include "internal/server/node/clock.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/state.h"

namespace qv::node {

class RemoteBackend final : public meter::Backend {
 public:
  RemoteBackend(std::shared_ptr<Spool> spool, const nodeClock* clock)
      : spool_(std::move(spool)), clock_(clock) {}

  // store::ErrNotFound: the user cache holds no user yet.
  boost::asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override;
  boost::asio::awaitable<Result<meter::MonthBytes>> MonthUsage(Context ctx, int64_t user_id,
                                                               Time at) override;
  // Appends the rows to the spool (on the blocking pool: it syncs a file).
  boost::asio::awaitable<Error> AddUsage(Context ctx, std::vector<store::UsageDay> rows) override;

  void setCut(bool cut) { cut_.store(cut); }
  bool isCut() const { return cut_.load(); }
  // Bytes of usage a failed final flush lost.
  int64_t lostOnExit() const { return 0; }
  usersState state() const;

 private:
  std::shared_ptr<Spool> spool_;
  const nodeClock* clock_;
  std::atomic<bool> cut_{false};
};

}  // namespace qv::node
