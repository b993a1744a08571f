// The cache of on-demand certificate decisions: every handshake for a name
// without a certificate asks, so answers are kept for a while (approvals and
// most refusals 60 s, "not verified yet" 10 s) in a bounded map.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"

namespace qv::certs {

// "certificate not allowed for this host": wrapped by every on-demand refusal.
extern const Error ErrNotAllowed;

// A refusal: "certificate not allowed for this host: <reason>".
template <class... Args>
Error notAllowed(fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCauses(
      ErrNotAllowed.Message() + ": " + fmt::format(f, std::forward<Args>(args)...),
      {ErrNotAllowed});
}

// The look-up limiter's refusal, "certificate not allowed for this host:
// too many certificate lookups, try again shortly": it wraps ErrNotAllowed
// and ErrLookupLimit, and settles nothing about the name itself.
extern const Error ErrLookupLimit;
Error tooManyLookups();

class decisionCache {
 public:
  explicit decisionCache(std::size_t max) : max_(max) {}

  struct Hit {
    Error err;  // empty: approved
    Time expires;
    bool found = false;
  };
  // A live entry's decision; an expired one is dropped and misses.
  Hit lookup(const std::string& host, Time now);
  // Keeps the decision until now + lifetime. A new name at a full map first
  // drops the expired entries, then more until under three quarters of max.
  void put(const std::string& host, Error decision, std::chrono::nanoseconds lifetime, Time now);
  std::size_t len() const;

 private:
  struct Entry {
    Error err;
    Time expires;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t max_;
};

}  // namespace qv::certs
