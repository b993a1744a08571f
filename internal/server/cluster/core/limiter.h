// Rate limits and throttles of the cluster code beside the shared keyed
// limiter (ratelimit::KeyedLimiter): a once-per-period gate per key for log
// lines and notices (throttle), and the key of a peer address (sourceKey:
// the shared address key, one bucket per IPv4 address and per IPv6 /64).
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
#include "internal/platform/ratelimit/keyed.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cluster {

// The limiter key of a peer: platform::net::AddrKey of its address, an
// invalid address as one fixed text.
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
