// A replaceable source of the current time, so that rate limits, expiries and
// time-outs computed from wall time can be tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/platform/errors/time.h"

namespace qv {


class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real wall clock.
const Clock& SystemClock();

// A clock that moves only when told; safe to use from many threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000))) : now_(start) {}
  Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace qv
