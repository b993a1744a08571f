/*
 * Holds messages and secrets in boxes by key, behind one mutex, until they are taken or expire.
 * Adding and popping take the lock and prune the box they touch first, so an expired item is not
 * handed out. Adding goes through box, which may also sweep the whole map; popping erases a box it
 * leaves empty. The private helpers do not lock and expect the caller to hold the mutex.
 */
#include "internal/server/admin/flash.h"

#include <iterator>

namespace qv::admin {

void flashStore::prune(flashBox& b, Time now) {
  std::erase_if(b.flashes, [now](const timedFlash& f) { return !(f.expires > now); });
  std::erase_if(b.secrets, [now](const auto& kv) { return kv.second.expires <= now; });
}

void flashStore::sweepLocked(Time now) {
  for (auto it = boxes_.begin(); it != boxes_.end();) {
    prune(it->second, now);
    if (it->second.empty()) {
      it = boxes_.erase(it);
    } else {
      ++it;
    }
  }
}

flashBox& flashStore::box(const std::string& key, Time now) {
  // A clock set back sweeps at once and moves the mark back too; otherwise the next sweep would
  // wait for the old mark plus ten minutes.
  if (now - lastSweep_ >= kSweepEvery || now < lastSweep_) {
    sweepLocked(now);
    lastSweep_ = now;
  }
  if (auto it = boxes_.find(key); it != boxes_.end()) return it->second;
  if (boxes_.size() >= kMaxBoxes) {
    // Expired boxes go first; a live one is dropped only if the map is still full, and which one
    // is up to the hash order. This runs before the insert, so the new box cannot be the victim.
    sweepLocked(now);
    while (boxes_.size() >= kMaxBoxes) boxes_.erase(boxes_.begin());
  }
  return boxes_[key];
}

void flashStore::add(std::string_view key, std::string_view kind, std::string_view message) {
  if (key.empty() || message.empty()) return;
  std::lock_guard lk(mu_);
  Time now = clock_->Now();
  flashBox& b = box(std::string(key), now);
  prune(b, now);
  if (b.flashes.size() >= kMaxFlashes) {
    // Leaves 19 so that the push makes 20: with 20 queued, the 20 - 19 = 1 oldest goes.
    b.flashes.erase(b.flashes.begin(),
                    b.flashes.begin() + static_cast<std::ptrdiff_t>(b.flashes.size() -
                                                                   (kMaxFlashes - 1)));
  }
  b.flashes.push_back({ui::Flash{std::string(kind), std::string(message)}, now + kLifetime});
}

std::vector<ui::Flash> flashStore::pop(std::string_view key) {
  std::vector<ui::Flash> out;
  if (key.empty()) return out;
  std::lock_guard lk(mu_);
  auto it = boxes_.find(std::string(key));
  if (it == boxes_.end()) return out;
  prune(it->second, clock_->Now());
  out.reserve(it->second.flashes.size());
  for (auto& f : it->second.flashes) out.push_back(std::move(f.flash));
  it->second.flashes.clear();
  if (it->second.secrets.empty()) boxes_.erase(it);
  return out;
}

void flashStore::putSecret(std::string_view key, int64_t account_id, std::string_view value) {
  if (key.empty() || value.empty()) return;
  std::lock_guard lk(mu_);
  Time now = clock_->Now();
  flashBox& b = box(std::string(key), now);
  prune(b, now);
  // Replacing an account's secret needs no room. A new account in a full box pushes out the lowest
  // account id, since the map is ordered by id and not by age.
  if (!b.secrets.contains(account_id) && b.secrets.size() >= kMaxSecrets) {
    b.secrets.erase(b.secrets.begin());
  }
  b.secrets[account_id] = timedSecret{std::string(value), now + kLifetime};
}

std::string flashStore::popSecret(std::string_view key, int64_t account_id) {
  if (key.empty()) return {};
  std::lock_guard lk(mu_);
  auto it = boxes_.find(std::string(key));
  if (it == boxes_.end()) return {};
  prune(it->second, clock_->Now());
  std::string out;
  if (auto s = it->second.secrets.find(account_id); s != it->second.secrets.end()) {
    out = std::move(s->second.value);
    it->second.secrets.erase(s);
  }
  if (it->second.empty()) boxes_.erase(it);
  return out;
}

}  // namespace qv::admin
