// A done-callback on an object held weakly, for registrations made on every
// request: fn is called with the object when ctx ends while target still
// names one, and not at all once it is gone; at once when ctx has already
// ended. Nothing is wrapped around the pair (no std::function holding a
// weak pointer, which is too large to be held in place), so a registration
// takes no allocation of its own. Unregistered like OnDone's, by the
// Registration.
#pragma once

#include <memory>

#include "internal/platform/context/context.h"

namespace qv {

[[nodiscard]] Registration OnDoneWeak(const Context& ctx, std::weak_ptr<void> target,
                                      void (*fn)(void* obj));

}  // namespace qv
