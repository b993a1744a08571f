#include "internal/server/cluster/ops/planmux.h"

#include <chrono>
#include <set>
#include <string>

#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

using namespace std::chrono_literals;

void planMux::InvalidatePlan(int64_t plan_id) {
  auto h = h_.lock();
  if (!h) return;
  auto [ctx, cancel] = WithTimeout(h->context(), 10s);
  auto r = h->users()->reloadPlan(ctx, plan_id);
  cancel();
  // The meter reads plans from the cache: it forgets its limits only once
  // the cache holds the new plan, or a load in between would keep the old.
  if (auto m = h->meter()) m->InvalidatePlan(plan_id);
  if (!r.ok()) {
    h->logger().Warn("cluster: plan reload", {{"plan", plan_id}, {"err", r.error()}});
    return;
  }
  auto [plan, found] = h->users()->plan(plan_id);
  if (!found) return;  // deleted: the cache dropped it
  clusterproto::PlanSnapshot snap = clusterproto::SnapshotOf(plan);
  for (const auto& c : h->connectedNodes()) (void)c->send("plan_update", snap);
}

void planMux::InvalidateUser(int64_t user_id) {
  auto h = h_.lock();
  if (!h) return;
  auto [ctx, cancel] = WithTimeout(h->context(), 10s);
  cancelOnExit cancel_on_exit(cancel);
  auto r = h->users()->reload(ctx, user_id);
  auto m = h->meter();
  // After the cache's reload, as for a plan (and again below once the
  // user's new plan is cached).
  if (m) m->InvalidateUser(user_id);
  if (!r.ok()) {
    h->logger().Warn("cluster: user cache reload", {{"user", user_id}, {"err", r.error()}});
    return;
  }
  const userEntry& prev = r->Previous;
  const userEntry& cur = r->Current;
  bool gone = cur.Deleted;
  if (gone) h->forgetUserTickets(user_id);
  // A placeholder for a user the store never had counts as no entry.
  bool was_active = prev.ID == 0 || prev.Deleted || prev.Status == "active";
  if (!gone && cur.Status != "active" && was_active) {
    // From the next whole second (a time on a whole second stays), so that
    // every credential issued before the change is refused.
    Time at = ceilSecond(h->now());
    if (Error e = h->st()->SetSessionsRevokedAt(ctx, user_id, at)) {
      h->logger().Error("cluster: persist session revocation", {{"user", user_id}, {"err", e}});
    }
    h->users()->setRevoked(user_id, at);
  }
  if (!gone) {
    if (!h->users()->plan(cur.PlanID).second) {
      if (auto p = h->users()->reloadPlan(ctx, cur.PlanID); !p.ok()) {
        h->logger().Warn("cluster: plan reload", {{"plan", cur.PlanID}, {"err", p.error()}});
      }
      if (m) m->InvalidateUser(user_id);
    }
  }
  h->pushUser(user_id);
}

}  // namespace qv::cluster
