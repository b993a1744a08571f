// Token buckets by key (a client address, a user, a proof), one Limiter per
// key made at its first event, with a bound on the number of keys: at the
// bound the least recently used key goes, so the table never grows past it
// and a new key is limited like any other. A key that comes back after it
// went starts with a full bucket.
//
// One lock, held for the whole check; nothing else is locked or called
// under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/platform/errors/time.h"
#include "internal/platform/ratelimit/ratelimit.h"

namespace qv::ratelimit {

class KeyedLimiter {
 public:
  static constexpr size_t kMaxKeys = 100000;

  // limit events per second, at most burst tokens per key; at most max keys
  // held (at least one).
  KeyedLimiter(Limit limit, int burst, size_t max = kMaxKeys);
  KeyedLimiter(const KeyedLimiter&) = delete;
  KeyedLimiter& operator=(const KeyedLimiter&) = delete;

  // Whether one event of key may happen at now, and otherwise how long until
  // a token is there (a second when the burst is below one). A refusal
  // takes no token.
  std::pair<bool, std::chrono::nanoseconds> Allow(std::string_view key, Time now);
  // Drops the keys last used more than idle before now.
  void Prune(Time now, std::chrono::nanoseconds idle);
  size_t Size() const;

 private:
  struct entry {
    std::string key;
    std::unique_ptr<Limiter> lim;
    Time last{};
  };
  using List = std::list<entry>;
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  Limit limit_;
  int burst_;
  size_t max_;
  List lru_;  // most recently used first
  // Views of the keys held by lru_'s entries, which never move.
  std::unordered_map<std::string_view, List::iterator, textHash, std::equal_to<>> m_;
};

}  // namespace qv::ratelimit
