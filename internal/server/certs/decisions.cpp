/*
 * Keeps on-demand decisions in a mutex-guarded map with an expiry for each name, and defines the
 * errors that refusals wrap. Time comes in from the caller, so the cache reads no clock of its
 * own.
 */
#include "internal/server/certs/decisions.h"

namespace qv::certs {

const Error ErrNotAllowed = Error::New("certificate not allowed for this host");
const Error ErrLookupLimit = Error::New("certs: too many certificate lookups");

Error tooManyLookups() {
  return Error::WithCauses(ErrNotAllowed.Message() + ": too many certificate lookups, try again shortly",
                           {ErrNotAllowed, ErrLookupLimit});
}

decisionCache::Hit decisionCache::lookup(const std::string& host, Time now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return {};
  // An entry is dead at its expiry instant: one put at t for 10 s misses at t + 10 s.
  if (it->second.expires > now) return {it->second.err, it->second.expires, true};
  entries_.erase(it);
  return {};
}

void decisionCache::put(const std::string& host, Error decision,
                        std::chrono::nanoseconds lifetime, Time now) {
  std::lock_guard lk(mu_);
  if (!entries_.contains(host) && entries_.size() >= max_) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
    // Evicts live entries in the map's arbitrary order, not the oldest first. With a maximum of
    // 10000 it stops at 7499, and the new name makes 7500.
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= max_ * 3 / 4;) {
      it = entries_.erase(it);
    }
  }
  entries_[host] = Entry{std::move(decision), now + lifetime};
}

std::size_t decisionCache::len() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace qv::certs
