// The one entry point through which a changed plan or user reaches every
// copy of it: the meter, the hub's user cache, the ticket table and the edge
// nodes. It also revokes the agent sessions of a user who stops being
// active. Holds no lock and no state; each step takes the lock of what it
// touches and sends without holding one.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/server/types/interfaces.h"

namespace qv::cluster {

class Hub;

class planMux final : public types::PlanCache {
 public:
  explicit planMux(std::weak_ptr<Hub> h) : h_(std::move(h)) {}
  // Synchronous (store reads): called by the services' request handlers and
  // the hub's reconciliation on the blocking pool. Failures are logged.
  void InvalidatePlan(int64_t plan_id) override;
  void InvalidateUser(int64_t user_id) override;

 private:
  std::weak_ptr<Hub> h_;
};

}  // namespace qv::cluster
