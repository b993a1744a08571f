// The website's in-memory guards: the failure limiter of password logins per
// address, the gate that bounds concurrent password work, and the store that
// keeps a new authtoken for the one page that shows it. A restart forgets all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/context/context.h"
#include "internal/platform/tasks/clock.h"

namespace qv::web {

// The key of an e-mail address for limits: trimmed, lower case, at most 255 bytes.
std::string emailKey(std::string_view text);

class failureLimiter {
 public:
  failureLimiter(int limit, std::chrono::nanoseconds window, std::size_t max_keys)
      : limit_(limit), window_(window), maxKeys_(max_keys) {}
  bool blocked(std::string_view key, Time now);
  void fail(std::string_view key, Time now);
  std::size_t size();

 private:
  struct failureEntry {
    std::string key;
    Time start{};
    int n = 0;
  };
  const int limit_;
  const std::chrono::nanoseconds window_;
  const std::size_t maxKeys_;
  std::mutex mu_;
  std::list<failureEntry> order_;  // most recently failed first
  std::unordered_map<std::string, std::list<failureEntry>::iterator> keys_;
};

// A held place of the password gate; freed by release() or when destroyed.
class gateSlot {
 public:
  gateSlot() = default;
  explicit gateSlot(std::function<void()> release) : release_(std::move(release)) {}
  gateSlot(gateSlot&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  gateSlot& operator=(gateSlot&& o) noexcept {
    if (this != &o) {
      release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~gateSlot() { release(); }
  explicit operator bool() const { return static_cast<bool>(release_); }
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// At most `slots` holders at once; a request waits for a place up to `wait`
// or until its context ends. The wait is an await on the request's own loop,
// never a blocked thread of the blocking pool.
class passwordGate : public std::enable_shared_from_this<passwordGate> {
 public:
  passwordGate(int slots, std::chrono::nanoseconds wait) : free_(slots), wait_(wait) {}
  boost::asio::awaitable<gateSlot> acquire(Context ctx);
  // A place when one is free right now, else none.
  gateSlot tryAcquire();
  int freePlaces();

 private:
  struct waiter;
  gateSlot slot();
  void releasePlace();
  std::mutex mu_;
  int free_;
  std::chrono::nanoseconds wait_;
  std::deque<std::shared_ptr<waiter>> queue_;
};

// max(2, N/2) with N the processors this process may run on.
int passwordGateSlots();

struct oneTimeToken {
  std::string Token;
  std::string Name;
};

class secretStore {
 public:
  // A null clock is the wall clock.
  explicit secretStore(const Clock* clock) : clock_(clock ? clock : &SystemClock()) {}
  void put(std::string_view key, std::string_view token, std::string_view name);
  std::optional<oneTimeToken> take(std::string_view key);
  void drop(std::string_view key);
  std::size_t size();

  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::chrono::minutes kTTL{10};

 private:
  struct secretEntry {
    oneTimeToken tok;
    Time expires{};
  };
  std::mutex mu_;
  std::unordered_map<std::string, secretEntry> m_;
  const Clock* clock_;
  Time lastSweep_{};
};

}  // namespace qv::web
