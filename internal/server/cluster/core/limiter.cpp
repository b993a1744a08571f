#include "internal/server/cluster/core/limiter.h"

#include "internal/platform/net/host.h"

namespace qv::cluster {

namespace {
// The one key of every peer whose address does not read.
constexpr const char* kInvalidSource = "invalid";
}  // namespace

keyedLimiter::keyedLimiter(ratelimit::Limit limit, int burst, size_t max)
    : limit_(limit), burst_(burst), max_(max == 0 ? 1 : max) {}

std::pair<bool, std::chrono::nanoseconds> keyedLimiter::allow(std::string_view key, Time now) {
  std::lock_guard<std::mutex> g(mu_);
  List::iterator it;
  if (auto f = m_.find(key); f != m_.end()) {
    it = f->second;
    lru_.splice(lru_.begin(), lru_, it);
  } else {
    while (m_.size() >= max_ && !lru_.empty()) {
      m_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(limEntry{std::string(key),
                             std::make_unique<ratelimit::Limiter>(limit_, burst_), now});
    it = lru_.begin();
    m_.emplace(it->key, it);
  }
  it->last = now;
  ratelimit::Reservation r = it->lim->ReserveN(now, 1);
  if (!r.OK()) return {false, std::chrono::seconds(1)};
  auto delay = r.DelayFrom(now);
  if (delay <= std::chrono::nanoseconds::zero()) return {true, std::chrono::nanoseconds::zero()};
  // The refused event must cost nothing: give the token back.
  r.CancelAt(now);
  return {false, delay};
}

void keyedLimiter::prune(Time now, std::chrono::nanoseconds idle) {
  std::lock_guard<std::mutex> g(mu_);
  while (!lru_.empty() && now - lru_.back().last > idle) {
    m_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

size_t keyedLimiter::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return m_.size();
}

std::string sourceKey(const netguard::Addr& peer) {
  if (!peer.IsValid()) return kInvalidSource;
  netguard::Addr a = peer.Unmap().WithoutZone();
  if (a.Is4()) return a.String();
  // One bucket per IPv6 network: the /64 the address lies in.
  auto p = netguard::Prefix::Parse(a.String() + "/64");
  return p ? p->String() : kInvalidSource;
}

bool isLoopback(const netguard::Addr& a) {
  if (a.Is4()) return a.bytes()[0] == 127;
  if (a.Is6()) {
    for (int i = 0; i < 15; i++) {
      if (a.bytes()[i] != 0) return false;
    }
    return a.bytes()[15] == 1;
  }
  return false;
}

netguard::Addr peerAddr(std::string_view remote_addr) {
  netguard::Addr a;
  if (auto hp = platform::net::SplitHostPort(remote_addr)) a = netguard::Addr::Parse(hp->host);
  if (!a.IsValid()) {
    std::string_view s = remote_addr;
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    a = netguard::Addr::Parse(s);
  }
  if (!a.IsValid()) return {};
  return a.Unmap();
}

bool throttle::allow(std::string_view key, Time now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now >= it->second && now - it->second < every_) return false;
    it->second = now;
  } else {
    last_.emplace(std::string(key), now);
  }
  if (last_.size() > kSweepAbove) sweepLocked(now);
  return true;
}

void throttle::sweepLocked(Time now) {
  for (auto it = last_.begin(); it != last_.end();) {
    if (now - it->second >= every_) {
      it = last_.erase(it);
    } else {
      ++it;
    }
  }
}

void throttle::prune(Time now) {
  std::lock_guard<std::mutex> g(mu_);
  sweepLocked(now);
}

size_t throttle::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_.size();
}

}  // namespace qv::cluster
