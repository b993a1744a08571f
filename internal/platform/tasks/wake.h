// The one wake-up idiom for coroutines: a waiter parks on a steady timer set
// to never expire, and the waker cancels that timer on the timer's own
// executor, so a wake-up posted before the wait begins (from any thread) is
// not lost and a wait never blocks a loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace qv {

using ParkedTimer = std::shared_ptr<boost::asio::steady_timer>;

// A timer on the caller's executor that only a WakeTimer (or its own
// deadline, once set) ends.
boost::asio::awaitable<ParkedTimer> NewParkedTimer();
// Wakes one parked timer on its own executor.
void WakeTimer(const ParkedTimer& t);

}  // namespace qv
