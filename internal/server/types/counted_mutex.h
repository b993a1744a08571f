// The counted mutexes of the registry and the meter (one count for the
// whole process, shared with the platform's own counted locks).
#pragma once

#include "internal/platform/tasks/counted_mutex.h"

namespace qv::types {

using qv::CountedMutex;
using qv::CountedSharedMutex;
using qv::LockCount;

}  // namespace qv::types
