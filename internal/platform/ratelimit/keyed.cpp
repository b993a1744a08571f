/*
 * Limits events by key, using a list ordered by last use and a hash map that points into it. Allow
 * moves or adds the key's entry at the front, reserves one token, and cancels the reservation if
 * it is not due at once. Eviction and Prune both take entries from the back.
 */
#include "internal/platform/ratelimit/keyed.h"

namespace qv::ratelimit {

KeyedLimiter::KeyedLimiter(Limit limit, int burst, size_t max)
    : limit_(limit), burst_(burst), max_(max == 0 ? 1 : max) {}

std::pair<bool, std::chrono::nanoseconds> KeyedLimiter::Allow(std::string_view key, Time now) {
  std::lock_guard<std::mutex> g(mu_);
  List::iterator it;
  if (auto f = m_.find(key); f != m_.end()) {
    it = f->second;
    lru_.splice(lru_.begin(), lru_, it);
  } else {
    while (m_.size() >= max_ && !lru_.empty()) {
      // The map's key is a view of the entry's string, so it is erased before the string is freed.
      m_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(entry{std::string(key), std::make_unique<Limiter>(limit_, burst_), now});
    it = lru_.begin();
    m_.emplace(it->key, it);
  }
  it->last = now;
  Reservation r = it->lim->ReserveN(now, 1);
  if (!r.OK()) return {false, std::chrono::seconds(1)};
  auto delay = r.DelayFrom(now);
  if (delay <= std::chrono::nanoseconds::zero()) return {true, std::chrono::nanoseconds::zero()};
  // The refused event must cost nothing: give the token back.
  r.CancelAt(now);
  return {false, delay};
}

void KeyedLimiter::Prune(Time now, std::chrono::nanoseconds idle) {
  std::lock_guard<std::mutex> g(mu_);
  while (!lru_.empty() && now - lru_.back().last > idle) {
    m_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

size_t KeyedLimiter::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return m_.size();
}

}  // namespace qv::ratelimit
