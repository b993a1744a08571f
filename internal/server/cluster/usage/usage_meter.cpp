// The meter backend of the control server's own edge ("srv_main"): its
// bookings keep the usage aggregates in step, and its month usage comes
// from those aggregates, which hold every edge's booked usage.
#include <set>

#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/meter/meter.h"

namespace qv::cluster {

namespace asio = boost::asio;

namespace {

class localMeterBackend final : public meter::Backend {
 public:
  localMeterBackend(std::shared_ptr<usageState> usage, std::shared_ptr<meter::Backend> base,
                    std::shared_ptr<userCache> users)
      : usage_(std::move(usage)), base_(std::move(base)), users_(std::move(users)) {}

  asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override {
    // The user cache holds every user and plan from the start and is kept
    // in step with every change (the hub reloads an entry before the meter
    // forgets the limits it had), so a new session's plan needs no trip
    // through the blocking pool. A user or plan it lacks, or a user it
    // knows as deleted, is read from the store, which then has the last word.
    if (users_) {
      auto [entry, known] = users_->peek(user_id);
      if (known && !entry.Deleted) {
        auto [plan, has_plan] = users_->plan(entry.PlanID);
        if (has_plan) co_return plan;
      }
    }
    auto r = co_await base_->UserPlan(std::move(ctx), user_id);
    co_return r;
  }

  asio::awaitable<Result<meter::MonthBytes>> MonthUsage(Context ctx, int64_t user_id,
                                                        Time at) override {
    // From memory once loaded, for the current and the previous month;
    // otherwise the database's sums.
    if (auto p = usage_->monthPair(user_id, at)) co_return meter::MonthBytes{p->in, p->out};
    auto r = co_await base_->MonthUsage(std::move(ctx), user_id, at);
    co_return r;
  }

  asio::awaitable<Error> AddUsage(Context ctx, std::vector<store::UsageDay> rows) override {
    std::vector<int64_t> users;
    std::set<int64_t> seen;
    for (const auto& r : rows) {
      if (seen.insert(r.UserID).second) users.push_back(r.UserID);
    }
    Error began = co_await usage_->beginWrite(ctx, users);
    if (began) co_return began;  // the meter keeps the rows for its next flush
    std::vector<store::UsageDay> copy = rows;
    Error e = co_await base_->AddUsage(std::move(ctx), std::move(copy));
    if (e) {
      usage_->endWrite(users, {});
      co_return e;
    }
    usage_->endWrite(users, rows);
    co_return Error();
  }

 private:
  std::shared_ptr<usageState> usage_;
  std::shared_ptr<meter::Backend> base_;
  std::shared_ptr<userCache> users_;
};

}  // namespace

std::shared_ptr<meter::Backend> newLocalMeterBackend(std::shared_ptr<usageState> usage,
                                                     std::shared_ptr<meter::Backend> base,
                                                     std::shared_ptr<userCache> users) {
  return std::make_shared<localMeterBackend>(std::move(usage), std::move(base), std::move(users));
}

}  // namespace qv::cluster
