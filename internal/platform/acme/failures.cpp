/*
 * Works out how long a name waits after a failed issuance and keeps that wait per name. Fail adds
 * entries: it feeds the entry's previous wait to NextBackoff and stores the result, and Holding
 * compares the time with the stored next try. Retry can bring that time forward, and Succeeded
 * ends the series. One mutex guards the map, and callers receive copies.
 */
#include "internal/platform/acme/failures.h"

#include <algorithm>

#include "internal/platform/acme/acme.h"

namespace qv::platform::acme {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kMaxErrorText = 1024;

// The message cut at a character boundary: a CA's detail is not ours to
// keep whole in a table of thousands.
std::string cut(const std::string& s) {
  if (s.size() <= kMaxErrorText) return s;
  // Index n is inside s here, since shorter text has returned. A two-byte character at bytes 1023
  // and 1024 moves n back to 1023, so it is dropped whole.
  std::size_t n = kMaxErrorText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "…";
}

}  // namespace

std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds last, const Error& err,
                                     std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  std::chrono::nanoseconds next = last.count() <= 0 ? min : std::min(last * 2, max);
  // Applied after the cap, so Retry-After may exceed max: with a 6h max, 24h asked gives 24h. The
  // next plain failure doubles that to 48h and is capped at 6h again.
  if (const Problem* p = AsProblem(err); p && p->RetryAfter > next) next = p->RetryAfter;
  return next;
}

FailureTable::FailureTable(std::size_t capacity, std::chrono::nanoseconds min,
                           std::chrono::nanoseconds max)
    : capacity_(std::max<std::size_t>(capacity, 4)), min_(min), max_(max) {}

Failure FailureTable::Fail(const std::string& name, const Error& err, time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) makeRoom(now);
    it = entries_.emplace(name, entry{}).first;
    it->second.f.name = name;
  }
  entry& e = it->second;
  // A new entry has a zero wait, which starts it at min_.
  e.f.wait = NextBackoff(e.f.wait, err, min_, max_);
  e.f.failed_at = now;
  e.f.next_try = now + std::chrono::duration_cast<Clock::duration>(e.f.wait);
  e.f.error = cut(err.Message());
  ++e.f.failures;
  // Without a Retry-After, Retry may release the name at once; a bound from an earlier failure is
  // dropped.
  e.ca_until = now;
  if (const Problem* p = AsProblem(err); p && p->RetryAfter.count() > 0) {
    e.ca_until = now + std::chrono::duration_cast<Clock::duration>(p->RetryAfter);
  }
  return e.f;
}

// The caller holds mu_; locking it again here would deadlock.
void FailureTable::makeRoom(time_point now) {
  // Names whose wait is over would be ordered at their next handshake
  // anyway; dropping them loses only their step.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.f.next_try <= now; });
  if (entries_.size() < capacity_) return;
  // Then the names due soonest, the ones the table protects the least, down
  // to three quarters, so that the next new names find room at once.
  std::size_t keep = capacity_ * 3 / 4;
  std::vector<std::pair<time_point, const std::string*>> by_due;
  by_due.reserve(entries_.size());
  for (const auto& [name, e] : entries_) by_due.emplace_back(e.f.next_try, &name);
  // With 8 held and a capacity of 8, keep is 6 and 3 go; the new name then makes 6.
  std::size_t drop = entries_.size() - keep + 1;
  std::nth_element(by_due.begin(), by_due.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   by_due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> gone;
  gone.reserve(drop);
  // Copied, so that the key handed to erase does not live in the entry it destroys.
  for (std::size_t i = 0; i < drop; ++i) gone.push_back(*by_due[i].second);
  for (const auto& n : gone) entries_.erase(n);
}

std::optional<Failure> FailureTable::Holding(const std::string& name, time_point now) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || now >= it->second.f.next_try) return std::nullopt;
  return it->second.f;
}

std::optional<Failure> FailureTable::Get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.f;
}

void FailureTable::Succeeded(const std::string& name) {
  std::lock_guard lk(mu_);
  entries_.erase(name);
}

bool FailureTable::Retry(const std::string& name, time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entry& e = it->second;
  // A Retry-After still running outweighs now, and the outer min never postpones a name already
  // due.
  e.f.next_try = std::min(e.f.next_try, std::max(now, e.ca_until));
  return true;
}

std::vector<Failure> FailureTable::List() const {
  std::vector<Failure> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(entries_.size());
    for (const auto& [_, e] : entries_) out.push_back(e.f);
  }
  // Sorted on the copy, after the lock is released; equal times fall back to the name, as the map
  // has no order.
  std::sort(out.begin(), out.end(), [](const Failure& a, const Failure& b) {
    return a.failed_at != b.failed_at ? a.failed_at > b.failed_at : a.name < b.name;
  });
  return out;
}

std::size_t FailureTable::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace qv::platform::acme
