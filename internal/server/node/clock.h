// The node's estimate of the control server's clock: the offset measured by
// the hello exchange and the heartbeats (the median of the last 8 samples),
// persisted across restarts through node.json. Everything the node stamps
// for the control server (records, usage days, statement checks) goes
// through Now and ToCP.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <vector>

#include "internal/platform/errors/time.h"
#include "internal/platform/tasks/clock.h"

namespace qv::node {

class nodeClock {
 public:
  // raw: the local clock (the system clock unless a test injects one).
  explicit nodeClock(const qv::Clock* raw = &SystemClock()) : raw_(raw) {}

  // Before first use only (the application's injected clock).
  void setRaw(const qv::Clock* raw) { raw_ = raw; }
  Time Raw() const { return raw_->Now(); }
  const qv::Clock* RawClock() const { return raw_; }
  // The control server's current time as this node estimates it.
  Time Now() const;
  std::chrono::nanoseconds Offset() const;
  bool Known() const;
  // A local time (from the system clock) in control-server time; the zero
  // time stays zero.
  Time ToCP(Time local) const;

  // The persisted offset, once at start; ignored beyond 365 days or once an
  // offset is known.
  void Restore(std::chrono::nanoseconds d);
  // The hello's sample replaces every earlier one.
  void Init(Time cp, Time t0, Time t1);
  // A heartbeat's sample; refused (false) for a zero reply time or a round
  // trip that went backwards or took 2 seconds or more.
  bool Sample(Time cp, Time t0, Time t1);

  static std::chrono::nanoseconds offsetOf(Time cp, Time t0, Time t1);
  static std::chrono::nanoseconds median(std::vector<std::chrono::nanoseconds> v);

 private:
  const qv::Clock* raw_;
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds offset_{0};
  std::vector<std::chrono::nanoseconds> samples_;  // oldest first, at most 8
  bool known_ = false;
};

}  // namespace qv::node
