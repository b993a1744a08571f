// Awaiting an Asio operation under a Context: when the context ends first the
// operation is cancelled through its cancellation slot and the caller gets
// the context's error. Use it with as_tuple(use_awaitable) operations: an
// operation that throws would otherwise leave the race waiting for the
// context alone.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>

#include "internal/platform/context/context.h"

namespace qv {

namespace detail {

// Completes when ctx ends. Callers run on a strand (every task of a
// TaskGroup does). The context's callback only posts a cancel to the
// timer's executor, because Asio objects must be touched on their own
// executor (a strand for connection tasks).
boost::asio::awaitable<void> WaitDone(const Context& ctx,
                                      std::shared_ptr<boost::asio::steady_timer> timer);

}  // namespace detail

// Runs `op` until it completes or ctx ends. Returns the operation's value, or
// ctx.Err() when the context ended first (the operation has then been
// cancelled and has finished).
template <class T>
boost::asio::awaitable<Result<T>> Await(const Context& ctx, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (Error e = ctx.Err()) co_return e;
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  auto r = co_await (std::move(op) || detail::WaitDone(ctx, timer));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx.Err();
}

// The two results that most operations give (as_tuple of a wait or of a
// read or write) are made once, in await.cpp, instead of in every unit.
extern template boost::asio::awaitable<Result<std::tuple<boost::system::error_code>>> Await(
    const Context&, boost::asio::awaitable<std::tuple<boost::system::error_code>>);
extern template boost::asio::awaitable<Result<std::tuple<boost::system::error_code, std::size_t>>>
Await(const Context&, boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>);

// The void form: empty on completion, ctx.Err() when the context ended first.
boost::asio::awaitable<Error> Await(const Context& ctx, boost::asio::awaitable<void> op);

// Sleeps for d; returns ctx.Err() when the context ends first.
boost::asio::awaitable<Error> Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace qv
