// The one entry point through which a changed plan or user reaches every
// copy of it: the meter, the hub's user cache, the ticket table and the edge
// nodes. It also revokes the agent sessions of a user who stops being
// active. Holds no lock and no state; each step takes the lock of what it
// touches and sends without holding one.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/types/interfaces.h"

namespace qv::meter {
class Meter;
}

namespace qv::cluster {

// What the plan multiplexer uses of the hub.
class planMuxHub : public virtual hubEnv,
                   public virtual nodeTable,
                   public virtual userView,
                   public virtual edgeView {
 public:
  // Forgets the tickets issued to a deleted user.
  virtual void forgetUserTickets(int64_t user_id) = 0;
};

class planMux final : public types::PlanCache {
 public:
  explicit planMux(std::weak_ptr<planMuxHub> h) : h_(std::move(h)) {}
  // Synchronous (store reads): called by the services' request handlers and
  // the hub's reconciliation on the blocking pool. Failures are logged.
  void InvalidatePlan(int64_t plan_id) override;
  void InvalidateUser(int64_t user_id) override;

 private:
  std::weak_ptr<planMuxHub> h_;
};

}  // namespace qv::cluster
