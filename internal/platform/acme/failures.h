// The back-off after a failed issuance, and the table of on-demand names
// whose last issuance failed: each name waits out its own growing back-off
// (never shorter than the CA's Retry-After) before it is ordered again, so
// handshakes for a name that cannot validate do not reach the CA each time.
// The table is bounded; it is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::platform::acme {

// The wait after a failure: the last one doubled (from min, at most max;
// zero last means a first failure), never shorter than the CA's
// Retry-After.
std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds last, const Error& err,
                                     std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// One name whose last issuance failed.
struct Failure {
  std::string name;
  std::string error;  // the last failure's message (the CA's problem), cut at 1 KiB
  std::chrono::system_clock::time_point failed_at;  // the last failure
  std::chrono::system_clock::time_point next_try;   // no order before this
  std::chrono::nanoseconds wait{};                  // next_try - failed_at at the failure
  int failures = 0;                                 // in a row
};

class FailureTable {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // capacity: the most names held; a new name at a full table first drops
  // the names whose wait is over and, when that frees nothing, those due
  // soonest, down to three quarters of it.
  FailureTable(std::size_t capacity, std::chrono::nanoseconds min, std::chrono::nanoseconds max);

  // Records a failure of the name at now and gives its entry: the wait
  // grows from the name's last one.
  Failure Fail(const std::string& name, const Error& err, time_point now);
  // The entry while it holds the name back (now before its next try).
  std::optional<Failure> Holding(const std::string& name, time_point now) const;
  // The entry, whether or not its wait is over.
  std::optional<Failure> Get(const std::string& name) const;
  // The name was obtained: its entry goes.
  void Succeeded(const std::string& name);
  // A definite change of the name (verified again, DNS fixed): its next try
  // may be made now, yet not before the CA's Retry-After, and the wait keeps
  // its step, so that a change that fixed nothing waits longer after the
  // next failure. False when the name has no entry.
  bool Retry(const std::string& name, time_point now);
  // Every entry, the latest failure first.
  std::vector<Failure> List() const;
  std::size_t Size() const;

 private:
  struct entry {
    Failure f;
    time_point ca_until;  // the CA's Retry-After, which Retry keeps
  };
  void makeRoom(time_point now);

  const std::size_t capacity_;
  const std::chrono::nanoseconds min_, max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace qv::platform::acme
