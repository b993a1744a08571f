// The one synchronous bridge from a plain thread into a coroutine. See the
// pool rule in runtime.h: never on an event loop, never on a pool thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <type_traits>

#include "internal/platform/tasks/runtime.h"

namespace qv {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> AsOptional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs op on a strand of ex and waits for its result, for threads that no
// coroutine waits on (main, a test, a thread of their own). Debug builds
// abort when it is called on an event loop or a pool thread. An exception
// thrown by op is rethrown here.
template <class T>
T SyncWait(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  detail::CheckMayWaitForCoroutine("SyncWait");
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op), boost::asio::use_future)
        .get();
  } else {
    // Through an optional: the future's value need not be default-constructible.
    auto out = boost::asio::co_spawn(boost::asio::make_strand(ex),
                                     detail::AsOptional<T>(std::move(op)), boost::asio::use_future)
                   .get();
    return std::move(*out);
  }
}

// SyncWait bounded by wait: the result, or nothing when op had not ended
// within wait (op then runs on to its end, its result dropped). The same
// threads only.
template <class T>
std::optional<T> SyncWaitFor(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op,
                             std::chrono::nanoseconds wait) {
  detail::CheckMayWaitForCoroutine("SyncWaitFor");
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(ex),
                                   detail::AsOptional<T>(std::move(op)), boost::asio::use_future);
  if (fut.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

}  // namespace qv
