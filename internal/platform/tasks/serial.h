// Serial executors: where a connection's state lives without a lock. On a
// loop of a Runtime that is the loop itself (its one thread already runs its
// handlers one at a time), so work dispatched there from the loop's own
// thread runs at once, with no strand's queue, lock or allocation; anywhere
// else it is a strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace qv {

// An executor whose handlers run one at a time, in the order they were
// queued: ex itself when it already is one (a loop of a live Runtime, or a
// strand), else a new strand on ex.
boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& ex);

// True when the calling thread runs a handler of serial (a result of
// SerialExecutor): it is that loop's thread, or it is inside that strand.
bool RunningIn(const boost::asio::any_io_executor& serial);

}  // namespace qv
