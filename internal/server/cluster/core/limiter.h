// Rate limits and throttles of the cluster code: token buckets per key with
// a bound on the number of keys (keyedLimiter, least recently used keys go
// first), a once-per-period gate per key for log lines and notices
// (throttle), and the key of a peer address (sourceKey: one bucket per IPv4
// address and per IPv6 /64 network).
//
// Each limiter and each throttle has its own lock, held for the whole check;
// nothing else is locked or called under it.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/names/names.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cluster {

class keyedLimiter {
 public:
  static constexpr size_t kMaxKeys = 100000;

  // limit events per second, at most burst tokens per key; max keys held.
  keyedLimiter(ratelimit::Limit limit, int burst, size_t max = kMaxKeys);
  keyedLimiter(const keyedLimiter&) = delete;
  keyedLimiter& operator=(const keyedLimiter&) = delete;

  // Whether one event of key may happen at now, and otherwise how long until
  // a token is there. A refusal takes no token.
  std::pair<bool, std::chrono::nanoseconds> allow(std::string_view key, Time now);
  // Drops the keys last used more than idle before now.
  void prune(Time now, std::chrono::nanoseconds idle);
  size_t size() const;

 private:
  struct limEntry {
    std::string key;
    std::unique_ptr<ratelimit::Limiter> lim;
    Time last{};
  };
  using List = std::list<limEntry>;

  mutable std::mutex mu_;
  ratelimit::Limit limit_;
  int burst_;
  size_t max_;
  List lru_;  // most recently used first
  std::unordered_map<std::string, List::iterator, names::TextHash, std::equal_to<>> m_;
};

// The limiter key of a peer: an IPv4 address (an IPv4-mapped IPv6 one
// included) as dotted text, any other IPv6 address as its /64 prefix
// ("2001:db8:0:1::/64"), an invalid address as one fixed text.
std::string sourceKey(const netguard::Addr& peer);

// The peer's address from a request's remote address ("ip:port",
// "[v6]:port" or a bare address, brackets allowed), IPv4-mapped addresses
// unmapped; the invalid address when it does not read.
netguard::Addr peerAddr(std::string_view remote_addr);
// 127.0.0.0/8 and ::1 (an address from peerAddr is already unmapped).
bool isLoopback(const netguard::Addr& a);

// Lets an event per key happen at most once per period. A clock that went
// back lets the event through.
class throttle {
 public:
  static constexpr size_t kSweepAbove = 10000;

  explicit throttle(std::chrono::nanoseconds every) : every_(every) {}
  throttle(const throttle&) = delete;
  throttle& operator=(const throttle&) = delete;

  bool allow(std::string_view key, Time now);
  // Drops the keys whose period has passed.
  void prune(Time now);
  size_t size() const;

 private:
  void sweepLocked(Time now);

  mutable std::mutex mu_;
  std::chrono::nanoseconds every_;
  std::unordered_map<std::string, Time, names::TextHash, std::equal_to<>> last_;
};

}  // namespace qv::cluster
