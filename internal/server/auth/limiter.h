// Login rate limits: a sliding window of allowed attempts per key (10 per 10
// minutes), keys grouped into namespaces by their text up to the first "|"
// (at most 15 namespaces of their own; any further one shares the empty
// namespace's limiter), each limiter bounded to 50,000 keys, evicting the
// least recently attempted ones. Only in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/tasks/clock.h"

namespace qv::auth {

class windowLimiter {
 public:
  windowLimiter(std::size_t limit, std::chrono::nanoseconds window, std::size_t max_keys);
  // Whether one more attempt under key is allowed at t; an allowed one is counted.
  bool allow(std::string_view key, Time t);
  std::size_t size();

 private:
  struct limiterEntry {
    std::string key;
    Time last{};
    std::deque<Time> events;  // allowed attempts within the window, oldest first
  };
  using Order = std::list<limiterEntry>;  // most recently attempted first

  void evictIdle(Time cutoff);
  void remove(Order::iterator it);
  void removeOldest();

  const std::size_t limit_;
  const std::chrono::nanoseconds window_;
  const std::size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, Order::iterator> keys_;
  Order order_;
};

class loginLimiters {
 public:
  bool allow(std::string_view key, Time t);
  // Keys held, summed over namespaces.
  std::size_t size();
  // Limiters held (tests check the namespace bound with it).
  std::size_t namespaceCount();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<windowLimiter>, std::less<>> byNamespace_;
};

}  // namespace qv::auth
