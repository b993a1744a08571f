/*
 * Keeps one offset between the raw clock and the control server's, and adds it to local times.
 * Init and Sample derive it from a reply time, taken to fall halfway through the round trip; Init
 * starts the sample list over, while Sample extends it and takes the median. Readers share mu_ and
 * writers hold it alone.
 */
#include "internal/server/node/clock.h"

#include <algorithm>
#include <mutex>

namespace qv::node {

using std::chrono::nanoseconds;

namespace {
constexpr size_t kSamples = 8;
constexpr nanoseconds kLongestRestore = std::chrono::seconds(31'536'000);  // 365 days
constexpr nanoseconds kLongestRoundTrip{1'999'999'999};
}  // namespace

Time nodeClock::Now() const {
  nanoseconds off;
  {
    std::shared_lock lk(mu_);
    off = offset_;
  }
  return raw_->Now() + std::chrono::duration_cast<Time::duration>(off);
}

nanoseconds nodeClock::Offset() const {
  std::shared_lock lk(mu_);
  return offset_;
}

bool nodeClock::Known() const {
  std::shared_lock lk(mu_);
  return known_;
}

Time nodeClock::ToCP(Time local) const {
  if (local == Time{}) return Time{};
  // With an injected raw clock, the last term carries system-clock times
  // (the registry's) into the injected timeline.
  auto shift = raw_->Now() - SystemClock().Now();
  return local + std::chrono::duration_cast<Time::duration>(Offset()) + shift;
}

void nodeClock::Restore(nanoseconds d) {
  if (d > kLongestRestore || d < -kLongestRestore) return;
  std::unique_lock lk(mu_);
  if (known_) return;
  offset_ = d;
  known_ = true;
}

nanoseconds nodeClock::offsetOf(Time cp, Time t0, Time t1) {
  // Init does not check the order of its times, so a t1 before t0 is counted here as no round
  // trip.
  nanoseconds rtt = std::max(nanoseconds(t1 - t0), nanoseconds(0));
  return nanoseconds(cp - (t0 + std::chrono::duration_cast<Time::duration>(rtt / 2)));
}

// The vector is a copy: sorting samples_ itself would lose the arrival order by which Sample drops
// the oldest.
nanoseconds nodeClock::median(std::vector<nanoseconds> v) {
  if (v.empty()) return nanoseconds(0);
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  // Integer division cuts toward zero, so 1 and 2 give 1.
  return nanoseconds((v[n / 2 - 1].count() + v[n / 2].count()) / 2);
}

void nodeClock::Init(Time cp, Time t0, Time t1) {
  if (cp == Time{}) return;
  nanoseconds off = offsetOf(cp, t0, t1);
  std::unique_lock lk(mu_);
  samples_.assign(1, off);
  offset_ = off;
  known_ = true;
}

bool nodeClock::Sample(Time cp, Time t0, Time t1) {
  if (cp == Time{} || t1 < t0 || nanoseconds(t1 - t0) > kLongestRoundTrip) return false;
  nanoseconds off = offsetOf(cp, t0, t1);
  std::unique_lock lk(mu_);
  samples_.push_back(off);
  if (samples_.size() > kSamples) samples_.erase(samples_.begin());
  offset_ = median(samples_);
  known_ = true;
  return true;
}

}  // namespace qv::node
