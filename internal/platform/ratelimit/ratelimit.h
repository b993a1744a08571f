// Token-bucket rate limiting: a bucket of `burst` tokens refilled at `limit`
// tokens per second. Events take tokens now (Allow), reserve them for later
// (Reserve, with a delay and a refund on Cancel) or wait for them under a
// context (Wait). Time comes from a qv::Clock so tests can use FakeClock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <limits>
#include <mutex>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"

namespace qv::ratelimit {

// Events per second. Inf allows every event whatever the burst; 0 allows
// only the burst, which is then used up for good.
using Limit = double;
inline constexpr Limit Inf = std::numeric_limits<double>::max();
inline constexpr std::chrono::nanoseconds InfDuration = std::chrono::nanoseconds::max();

// The limit of one event per interval; Inf for an interval of 0 or less.
Limit Every(std::chrono::nanoseconds interval);

class Limiter;

// Tokens taken for an event at a future time. A Reservation refers to its
// Limiter, which must outlive it.
class Reservation {
 public:
  Reservation() = default;
  // False when the tokens could not be granted (more than the burst, or a
  // wait longer than allowed); such a reservation took nothing.
  bool OK() const { return ok_; }
  // How long to wait from `now` before acting; InfDuration when not OK.
  std::chrono::nanoseconds DelayFrom(Time now) const;
  std::chrono::nanoseconds Delay() const;
  // Gives the tokens back as far as later reservations have not come to
  // depend on them; nothing once the time to act has passed.
  void CancelAt(Time now);
  void Cancel();

 private:
  friend class Limiter;
  bool ok_ = false;
  Limiter* lim_ = nullptr;
  int tokens_ = 0;
  Time time_to_act_{};
  Limit limit_ = 0;  // the limit when reserved; it may change later
};

class Limiter {
 public:
  // The bucket starts full.
  Limiter(Limit r, int burst, const Clock& clock = SystemClock());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Limit limit() const;
  int burst() const;
  // Tokens available now (may be negative while reservations are pending).
  double Tokens() const;
  double TokensAt(Time t) const;

  bool Allow() { return AllowN(clock_.Now(), 1); }
  bool AllowN(Time t, int n);

  Reservation Reserve() { return ReserveN(clock_.Now(), 1); }
  Reservation ReserveN(Time t, int n);

  // Waits until n tokens are available, or fails: at once when n exceeds the
  // burst ("rate: Wait(n=%d) exceeds limiter's burst %d"), when the wait would
  // pass the context's deadline ("rate: Wait(n=%d) would exceed context
  // deadline"), or with the context's error when it ends first (the
  // reservation is then cancelled). Run it on a strand.
  boost::asio::awaitable<Error> Wait(Context ctx) { return WaitN(std::move(ctx), 1); }
  boost::asio::awaitable<Error> WaitN(Context ctx, int n);

  void SetLimit(Limit r) { SetLimitAt(clock_.Now(), r); }
  void SetLimitAt(Time t, Limit r);
  void SetBurst(int b) { SetBurstAt(clock_.Now(), b); }
  void SetBurstAt(Time t, int b);

  const Clock& clock() const { return clock_; }

 private:
  friend class Reservation;
  // Guarded by mu_.
  Reservation ReserveLocked(Time t, int n, std::chrono::nanoseconds max_future);
  void Advance(Time t, Time* new_t, double* new_tokens) const;
  // Banks the tokens earned up to t under the current limit, so that a
  // change of limit or burst applies from t on. Called with mu_ held.
  void SettleLocked(Time t);

  const Clock& clock_;
  mutable std::mutex mu_;
  Limit limit_;
  int burst_;
  double tokens_ = 0;
  bool started_ = false;  // false until the first update: the bucket is full
  Time last_{};           // when tokens_ was last updated
  Time last_event_{};     // the latest time of a limited event (past or future)
};

}  // namespace qv::ratelimit
