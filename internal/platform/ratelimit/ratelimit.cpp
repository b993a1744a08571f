// The bucket arithmetic follows the well-known lazy token bucket: tokens are
// recomputed from the time passed whenever the limiter is touched, and a
// reservation may drive the count negative, which later events wait out.
#include "internal/platform/ratelimit/ratelimit.h"

#include <cmath>

#include "internal/platform/context/await.h"

namespace qv::ratelimit {

using std::chrono::nanoseconds;

namespace {

nanoseconds DurationFromTokens(Limit limit, double tokens) {
  if (limit <= 0) return InfDuration;
  double ns = tokens / limit * 1e9;
  // Casting a double outside int64_t's range is undefined, so values near 2^63 (about 9.22e18) are
  // clamped first. In the normal range, 1 token at 10 per second gives 100 ms.
  if (ns >= 9.2e18) return InfDuration;
  if (ns <= -9.2e18) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(ns));
}

double TokensFromDuration(Limit limit, nanoseconds d) {
  if (limit <= 0) return 0;
  return static_cast<double>(d.count()) / 1e9 * limit;
}

nanoseconds Since(Time a, Time b) {  // a - b
  return std::chrono::duration_cast<nanoseconds>(a - b);
}

// t + d without overflowing the time type.
Time AddSat(Time t, nanoseconds d) {
  auto cap = std::chrono::duration_cast<nanoseconds>(Time::max() - t);
  if (d >= cap) return Time::max();
  return t + std::chrono::duration_cast<Time::duration>(d);
}

}  // namespace

Limit Every(nanoseconds interval) {
  if (interval <= nanoseconds(0)) return Inf;
  return 1e9 / static_cast<double>(interval.count());
}

// ---- Reservation -------------------------------------------------------------

nanoseconds Reservation::DelayFrom(Time now) const {
  if (!ok_) return InfDuration;
  if (time_to_act_ <= now) return nanoseconds(0);
  return Since(time_to_act_, now);
}

nanoseconds Reservation::Delay() const {
  if (!ok_) return InfDuration;
  return DelayFrom(lim_->clock_.Now());
}

void Reservation::Cancel() {
  if (!ok_) return;
  CancelAt(lim_->clock_.Now());
}

void Reservation::CancelAt(Time now) {
  if (!ok_) return;
  std::lock_guard lk(lim_->mu_);
  if (lim_->limit_ == Inf || tokens_ == 0 || time_to_act_ < now) return;
  // Tokens reserved by later events after this one are not given back.
  double restore = tokens_ - TokensFromDuration(limit_, Since(lim_->last_event_, time_to_act_));
  // At 10 per second, with one-token reservations due at +100 ms and +200 ms, cancelling the first
  // finds 100 ms, or 1 token, reserved after it and restores 1 - 1 = 0.
  if (restore <= 0) return;
  Time t;
  double tokens;
  lim_->Advance(now, &t, &tokens);
  tokens += restore;
  if (tokens > lim_->burst_) tokens = lim_->burst_;
  lim_->last_ = t;
  lim_->tokens_ = tokens;
  lim_->started_ = true;
  if (time_to_act_ == lim_->last_event_) {
    // The latest event moves back by the time its tokens cost: 1 token at 10 per second, due at
    // +200 ms, leaves +100 ms. It stays put if the result would fall before now.
    Time prev = AddSat(time_to_act_, DurationFromTokens(limit_, -tokens_));
    if (prev >= t) lim_->last_event_ = prev;
  }
  // A reservation gives its tokens back once.
  tokens_ = 0;
}

// ---- Limiter -----------------------------------------------------------------

Limiter::Limiter(Limit r, int burst, const Clock& clock)
    : clock_(clock), limit_(r), burst_(burst) {}

Limit Limiter::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

int Limiter::burst() const {
  std::lock_guard lk(mu_);
  return burst_;
}

double Limiter::Tokens() const { return TokensAt(clock_.Now()); }

double Limiter::TokensAt(Time t) const {
  std::lock_guard lk(mu_);
  Time nt;
  double tokens;
  Advance(t, &nt, &tokens);
  return tokens;
}

// Works out the count at t without storing it, so TokensAt can look without changing anything;
// ReserveLocked, CancelAt and SettleLocked store the result themselves. The caller holds mu_.
void Limiter::Advance(Time t, Time* new_t, double* new_tokens) const {
  *new_t = t;
  if (!started_) {
    *new_tokens = burst_;
    return;
  }
  Time last = last_;
  // A t before the last update counts as no time passed, rather than as a negative refill.
  if (t < last) last = t;
  double tokens = tokens_ + TokensFromDuration(limit_, Since(t, last));
  if (tokens > burst_) tokens = burst_;
  *new_tokens = tokens;
}

bool Limiter::AllowN(Time t, int n) {
  std::lock_guard lk(mu_);
  // A max_future of zero grants only what needs no wait, and a refusal leaves the bucket as it
  // was.
  return ReserveLocked(t, n, nanoseconds(0)).ok_;
}

Reservation Limiter::ReserveN(Time t, int n) {
  std::lock_guard lk(mu_);
  return ReserveLocked(t, n, InfDuration);
}

Reservation Limiter::ReserveLocked(Time t, int n, nanoseconds max_future) {
  Reservation r;
  r.lim_ = this;
  if (limit_ == Inf) {
    r.ok_ = true;
    r.tokens_ = n;
    r.time_to_act_ = t;
    return r;
  }
  if (limit_ == 0) {
    // No refill: the burst is all there is, and what is taken stays taken.
    if (burst_ >= n) {
      r.ok_ = true;
      burst_ -= n;
    }
    r.tokens_ = burst_;
    r.time_to_act_ = t;
    return r;
  }
  Time now;
  double tokens;
  Advance(t, &now, &tokens);
  tokens -= n;
  nanoseconds wait(0);
  // From -1 tokens at 10 per second, taking 2 leaves -3 and a wait of 300 ms.
  if (tokens < 0) wait = DurationFromTokens(limit_, -tokens);
  // More than the burst is refused whatever the wait, because even a full bucket never holds that
  // many. The new state is stored only when the tokens are granted.
  r.ok_ = n <= burst_ && wait <= max_future;
  r.limit_ = limit_;
  if (r.ok_) {
    r.tokens_ = n;
    r.time_to_act_ = AddSat(now, wait);
    last_ = now;
    tokens_ = tokens;
    started_ = true;
    last_event_ = r.time_to_act_;
  }
  return r;
}

void Limiter::SettleLocked(Time t) {
  Time now;
  double tokens;
  Advance(t, &now, &tokens);
  last_ = now;
  tokens_ = tokens;
  started_ = true;
}

void Limiter::SetLimitAt(Time t, Limit r) {
  std::lock_guard lk(mu_);
  // Settling must come before limit_ changes, or the time since last_ would be refilled at the new
  // rate: going from 1 to 100 per second after 20 ms could yield 2 tokens instead of 0.02.
  SettleLocked(t);
  limit_ = r;
}

void Limiter::SetBurstAt(Time t, int b) {
  std::lock_guard lk(mu_);
  // This fixes the count under the old burst: an unused bucket raised from 1 to 5 holds 1 token at
  // t, not 5.
  SettleLocked(t);
  burst_ = b;
}

boost::asio::awaitable<Error> Limiter::WaitN(Context ctx, int n) {
  int burst;
  Limit limit;
  {
    std::lock_guard lk(mu_);
    burst = burst_;
    limit = limit_;
  }
  if (n > burst && limit != Inf)
    co_return Errorf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst);
  if (Error e = ctx.Err()) co_return e;
  Time now = clock_.Now();
  nanoseconds wait_limit = InfDuration;
  if (auto rem = ctx.Remaining()) wait_limit = *rem;
  Reservation r;
  {
    // The limit or burst may have changed since the first lock, so ReserveLocked checks them
    // again. The lock ends with this block and is not held across the co_await.
    std::lock_guard lk(mu_);
    r = ReserveLocked(now, n, wait_limit);
  }
  if (!r.OK()) co_return Errorf("rate: Wait(n={}) would exceed context deadline", n);
  nanoseconds delay = r.DelayFrom(now);
  if (delay == nanoseconds(0)) co_return Error();
  if (Error e = co_await Sleep(ctx, delay)) {
    // Ended before the tokens were due: give them back so that others may
    // go sooner.
    r.Cancel();
    co_return e;
  }
  co_return Error();
}

}  // namespace qv::ratelimit
