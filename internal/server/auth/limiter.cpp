/*
 * Counts allowed attempts per key in a sliding window and refuses those above the limit.
 * loginLimiters picks a limiter by the key's namespace and passes the whole key on. Each
 * windowLimiter keeps its keys in a list ordered by last attempt, with a map of iterators into it,
 * and both must change together under its mutex.
 */
#include "internal/server/auth/limiter.h"

namespace qv::auth {

namespace {
constexpr std::size_t kLimit = 10;
constexpr std::chrono::minutes kWindow{10};
constexpr std::size_t kMaxKeys = 50000;
constexpr std::size_t kMaxNamespaces = 15;
}  // namespace

windowLimiter::windowLimiter(std::size_t limit, std::chrono::nanoseconds window,
                             std::size_t max_keys)
    : limit_(limit), window_(window), maxKeys_(max_keys) {}

void windowLimiter::remove(Order::iterator it) {
  // Must come first, because the key is read from the list node that the next line destroys.
  keys_.erase(it->key);
  order_.erase(it);
}

void windowLimiter::removeOldest() {
  if (!order_.empty()) remove(std::prev(order_.end()));
}

void windowLimiter::evictIdle(Time cutoff) {
  while (!order_.empty() && !(order_.back().last > cutoff)) removeOldest();
}

bool windowLimiter::allow(std::string_view key, Time t) {
  std::lock_guard lk(mu_);
  const Time cutoff = t - std::chrono::duration_cast<Time::duration>(window_);
  evictIdle(cutoff);
  Order::iterator it;
  if (auto found = keys_.find(std::string(key)); found != keys_.end()) {
    it = found->second;
    // Moving a node keeps its iterator valid, so the map entry needs no update.
    order_.splice(order_.begin(), order_, it);
  } else {
    while (keys_.size() >= maxKeys_ && !order_.empty()) removeOldest();
    order_.push_front(limiterEntry{std::string(key), t, {}});
    it = order_.begin();
    keys_.emplace(it->key, it);
  }
  // Refused attempts refresh this too, but they add no event and so don't prolong the block.
  it->last = t;
  while (!it->events.empty() && !(it->events.front() > cutoff)) it->events.pop_front();
  if (it->events.size() < limit_) {
    it->events.push_back(t);
    return true;
  }
  return false;
}

std::size_t windowLimiter::size() {
  std::lock_guard lk(mu_);
  return keys_.size();
}

bool loginLimiters::allow(std::string_view key, Time t) {
  std::string_view ns;
  if (auto bar = key.find('|'); bar != std::string_view::npos) ns = key.substr(0, bar + 1);
  std::shared_ptr<windowLimiter> lim;
  {
    std::lock_guard lk(mu_);
    if (auto it = byNamespace_.find(ns); it != byNamespace_.end()) {
      lim = it->second;
    } else if (!ns.empty() && byNamespace_.size() >= kMaxNamespaces) {
      // The empty namespace may come on top of the 15, so the map holds at most 16 limiters.
      auto& shared = byNamespace_[std::string()];
      if (!shared) shared = std::make_shared<windowLimiter>(kLimit, kWindow, kMaxKeys);
      lim = shared;
    } else {
      lim = std::make_shared<windowLimiter>(kLimit, kWindow, kMaxKeys);
      byNamespace_.emplace(std::string(ns), lim);
    }
  }
  return lim->allow(key, t);
}

std::size_t loginLimiters::namespaceCount() {
  std::lock_guard lk(mu_);
  return byNamespace_.size();
}

std::size_t loginLimiters::size() {
  std::map<std::string, std::shared_ptr<windowLimiter>, std::less<>> copy;
  {
    std::lock_guard lk(mu_);
    // Copying the pointers frees this mutex before each limiter's own lock is taken.
    copy = byNamespace_;
  }
  std::size_t n = 0;
  for (auto& [ns, lim] : copy) n += lim->size();
  return n;
}

}  // namespace qv::auth
