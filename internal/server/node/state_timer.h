// The state store's timer on an event loop: the expiry runs the flush on the
// blocking pool, so no loop waits for a file write.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "internal/server/node/state.h"

namespace qv::node {

stateAfterFunc loopAfterFunc(boost::asio::any_io_executor ex);

}  // namespace qv::node
