/*
 * Counts failures per key, hands a bounded number of places to coroutines, and holds tokens that
 * can be taken once. Each class guards its own state with one mutex, and the gate lets go of it
 * before awaiting. The limiter gets the time from its caller, the store reads its own clock, and
 * the gate waits on a steady timer. A place travels as a gateSlot, whose release calls back into
 * the gate.
 */
#include "internal/server/web/guards.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"

namespace qv::web {

namespace asio = boost::asio;

std::string emailKey(std::string_view text) {
  std::string k = qv::ToLower(qv::TrimSpace(text));
  // Cut after trimming, so outer spaces do not use up the 255 bytes.
  if (k.size() > 255) k.resize(255);
  return k;
}

// Changes nothing: an entry whose window has passed reads as open until fail() resets or removes
// it.
bool failureLimiter::blocked(std::string_view key, Time now) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) return false;
  const failureEntry& e = *it->second;
  return now - e.start < window_ && e.n >= limit_;
}

void failureLimiter::fail(std::string_view key, Time now) {
  std::lock_guard lk(mu_);
  // The list is ordered by last failure, not window start, so the sweep can stop before an expired
  // entry. With a 10-minute window, A (started 0:00, failed again 0:09) sits ahead of B (started
  // 0:05); at 0:11 B ends the sweep, and A's next failure resets it below.
  while (!order_.empty() && now - order_.back().start >= window_) {
    keys_.erase(order_.back().key);
    order_.pop_back();
  }
  std::string k(key);
  auto it = keys_.find(k);
  if (it != keys_.end()) {
    // Splicing keeps the iterator stored in keys_ valid.
    order_.splice(order_.begin(), order_, it->second);
  } else {
    while (keys_.size() >= maxKeys_ && !order_.empty()) {
      keys_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(failureEntry{k, now, 0});
    keys_[k] = order_.begin();
  }
  failureEntry& e = order_.front();
  if (now - e.start >= window_) {
    e.start = now;
    e.n = 0;
  }
  ++e.n;
}

std::size_t failureLimiter::size() {
  std::lock_guard lk(mu_);
  return keys_.size();
}

struct passwordGate::waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool granted = false;  // guarded by the gate's mutex
  bool gone = false;     // likewise: the waiter stopped waiting
};

// Callers must already have taken the place from free_ or been granted it. Through the weak
// pointer, a slot that outlives the gate releases nothing.
gateSlot passwordGate::slot() {
  std::weak_ptr<passwordGate> self = weak_from_this();
  return gateSlot([self] {
    if (auto g = self.lock()) g->releasePlace();
  });
}

void passwordGate::releasePlace() {
  std::lock_guard lk(mu_);
  while (!queue_.empty()) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    if (w->gone) continue;
    // The place passes straight to the first waiter.
    w->granted = true;
    // A timer is not thread-safe, so the cancel runs on the waiter's own executor.
    asio::post(w->ex, [w] { w->timer->cancel(); });
    return;
  }
  // Reached only with an empty queue, so no request queues while a place is free.
  ++free_;
}

gateSlot passwordGate::tryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return slot();
  }
  return {};
}

int passwordGate::freePlaces() {
  std::lock_guard lk(mu_);
  return free_;
}

asio::awaitable<gateSlot> passwordGate::acquire(Context ctx) {
  if (gateSlot s = tryAcquire()) co_return s;
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<waiter>();
  w->ex = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex, wait_);
  {
    std::lock_guard lk(mu_);
    // A place may have come free since tryAcquire(); queueing now would miss that release.
    if (free_ > 0 && queue_.empty()) {
      --free_;
      co_return slot();
    }
    queue_.push_back(w);
  }
  Registration reg = ctx.OnDone([w] { asio::post(w->ex, [w] { w->timer->cancel(); }); });
  if (!ctx.Done()) co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  reg.Reset();
  std::lock_guard lk(mu_);
  // A grant may coincide with the timeout or the context's end. It wins, because releasePlace()
  // did not add this place to free_ and it would otherwise be lost.
  if (w->granted) co_return slot();
  w->gone = true;
  queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
  co_return gateSlot();
}

int passwordGateSlots() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  // 8 processors give 4, 3 give 2, and a failed sysconf (-1) also gives 2.
  return std::max(2, n / 2);
}

void secretStore::put(std::string_view key, std::string_view token, std::string_view name) {
  if (key.empty() || token.empty()) return;
  std::lock_guard lk(mu_);
  Time now = clock_->Now();
  // A full scan runs at most once a minute, except when the store is full and needs room.
  if (now - lastSweep_ >= std::chrono::seconds(60) || m_.size() >= kMaxEntries) {
    for (auto it = m_.begin(); it != m_.end();) {
      if (it->second.expires <= now) {
        SecureWipe(it->second.tok.Token);
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
    lastSweep_ = now;
  }
  std::string k(key);
  // Replacing an existing key needs no room, so it evicts nothing.
  if (m_.find(k) == m_.end() && m_.size() >= kMaxEntries) {
    auto oldest = std::min_element(m_.begin(), m_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    SecureWipe(oldest->second.tok.Token);
    m_.erase(oldest);
  }
  auto& e = m_[k];
  SecureWipe(e.tok.Token);
  e = secretEntry{oneTimeToken{std::string(token), std::string(name)}, now + kTTL};
}

std::optional<oneTimeToken> secretStore::take(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = m_.find(std::string(key));
  if (it == m_.end()) return std::nullopt;
  // The entry leaves the map before the expiry check, so an expired one goes too.
  secretEntry e = std::move(it->second);
  m_.erase(it);
  if (clock_->Now() < e.expires) return std::move(e.tok);
  SecureWipe(e.tok.Token);
  return std::nullopt;
}

void secretStore::drop(std::string_view key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  auto it = m_.find(std::string(key));
  if (it == m_.end()) return;
  SecureWipe(it->second.tok.Token);
  m_.erase(it);
}

// Includes expired entries that no sweep or take has removed yet.
std::size_t secretStore::size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace qv::web
