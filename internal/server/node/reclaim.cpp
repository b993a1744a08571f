/*
 * Saves the reclaim list when it changes or its saved copy ages. One mutex is held through
 * listing, comparing and writing, so final() and stop() wait for a running tick().
 */
#include "internal/server/node/reclaim.h"

namespace qv::node {

namespace cp = clusterproto;

reclaimKeeper::reclaimKeeper(Deps d) : d_(std::move(d)) {}

void reclaimKeeper::seeded(const reclaimState& loaded) {
  std::lock_guard lk(mu_);
  last_ = loaded.Entries;
  lastAt_ = loaded.SavedAt;
  // Makes tick() compare with the loaded list; while this is false, even an empty list is written.
  written_ = true;
}

Error reclaimKeeper::writeLocked(std::vector<cp::ReclaimEntry> entries, Time now) {
  reclaimState rs;
  rs.SavedAt = now;
  rs.Entries = std::move(entries);
  Error e = d_.store->write("reclaim.json", rs);
  if (!e) {
    last_ = std::move(rs.Entries);
    lastAt_ = now;
    written_ = true;
  }
  return e;
}

bool reclaimKeeper::tick() {
  // The lock first: after stop() nothing of the owner is touched.
  std::lock_guard lk(mu_);
  if (done_ || (d_.removed && d_.removed())) return false;
  std::vector<cp::ReclaimEntry> entries = d_.list();
  Time now = d_.now();
  // Age counts only for a non-empty list: one saved at 12:00:00 and unchanged is due from
  // 12:01:00.
  bool stale = !entries.empty() && now - lastAt_ >= kReclaimRefresh;
  if (written_ && entries == last_ && !stale) return false;
  if (Error e = writeLocked(std::move(entries), now)) {
    // Tried again at the next tick: last_ still names the old list.
    d_.log.Warn("node: persisting the reclaim list failed", {{"err", e}});
    return false;
  }
  return true;
}

void reclaimKeeper::final() {
  std::lock_guard lk(mu_);
  // Set before the write, so a failed final write is not retried by a later tick.
  done_ = true;
  if (d_.removed && d_.removed()) return;
  if (Error e = writeLocked(d_.list(), d_.now())) {
    d_.log.Warn("node: persisting the reclaim list failed", {{"err", e}});
  }
}

void reclaimKeeper::stop() {
  std::lock_guard lk(mu_);
  done_ = true;
}

}  // namespace qv::node
