// Shortened lists for messages and the sliding-window rate of staff
// operations (server installations, domain moves, forced DNS checks,
// certificate uploads). The cluster-call helpers themselves are methods of
// Service (service.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/errors.h"

namespace qv::service {

// The items joined by ", "; past `count` items, the first `count` and then
// " and N more".
std::string joinLimited(const std::vector<std::string>& items, std::size_t count);

// One rate key's grants, oldest first (guarded by Service::limitMu).
struct rateWindow {
  std::vector<Time> times;
};

// The outcome of a rate reservation: undo gives the use back (only its first
// call counts; it does nothing when the reservation was refused).
struct rateGrant {
  std::function<void()> undo;
  bool granted = false;
};

// How an error of another subsystem carries its CodedError: as this payload
// (qv::Error::Typed(CodedErrorRef{coded}, text, cause)), found through any
// wrapping by AsCodedError.
struct CodedErrorRef {
  std::shared_ptr<const CodedError> coded;
};
const CodedError* AsCodedError(const qv::Error& err);

}  // namespace qv::service
