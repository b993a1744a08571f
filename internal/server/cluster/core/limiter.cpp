/*
 * Turns a request's remote address into a peer address, a peer address into a limiter key, and
 * gates repeated events per key. peerAddr unmaps IPv4-mapped addresses, the form isLoopback's
 * checks expect. throttle stands apart: a map of last allowed times under its own mutex.
 */
#include "internal/server/cluster/core/limiter.h"

#include "internal/platform/net/host.h"

namespace qv::cluster {

namespace {
// The one key of every peer whose address does not read.
constexpr const char* kInvalidSource = "invalid";
}  // namespace

std::string sourceKey(const netguard::Addr& peer) {
  if (!peer.IsValid()) return kInvalidSource;
  return platform::net::AddrKey(peer.WithoutZone().String()).value_or(kInvalidSource);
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
  // Reached for a bare address such as "[::1]", whose brackets must go before parsing.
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
    // A refusal leaves the stored time alone, so steady events still pass once per period.
    if (now >= it->second && now - it->second < every_) return false;
    it->second = now;
  } else {
    last_.emplace(std::string(key), now);
  }
  // Runs after the insert, so key 10001 triggers it; keys still within their period stay, even
  // above the bound.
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
