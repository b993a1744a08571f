// Per-key spacing of repeated events (reset mails, audits of stale plan
// assertions): at most one allowed event per key per interval, in a map that
// the caller guards with its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "internal/platform/tasks/clock.h"

namespace qv::service {

// False while the key's last allowed event is younger than spacing (and not
// in the future); otherwise records now and allows. Once the map holds
// clean_at keys, old and future entries are dropped first.
bool allowSpaced(std::unordered_map<int64_t, Time>& last, int64_t key, Time now,
                 Time::duration spacing, std::size_t clean_at);

}  // namespace qv::service
