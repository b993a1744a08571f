#include "internal/platform/context/await.h"

namespace qv {

namespace detail {

boost::asio::awaitable<void> WaitDone(const Context& ctx,
                                      std::shared_ptr<boost::asio::steady_timer> timer) {
  auto ex = timer->get_executor();
  std::weak_ptr<boost::asio::steady_timer> w = timer;
  Registration reg = ctx.OnDone([ex, w] {
    boost::asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  // The timer never expires: it completes when the context's cancel arrives
  // or when the race is decided by the other side. A cancel posted before the
  // wait starts cannot run ahead of it because both run on one strand.
  if (ctx.Done()) co_return;
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace detail

template boost::asio::awaitable<Result<std::tuple<boost::system::error_code>>> Await(
    const Context&, boost::asio::awaitable<std::tuple<boost::system::error_code>>);
template boost::asio::awaitable<Result<std::tuple<boost::system::error_code, std::size_t>>> Await(
    const Context&, boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>);

boost::asio::awaitable<Error> Await(const Context& ctx, boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (Error e = ctx.Err()) co_return e;
  if (!ctx.CanEnd()) {
    co_await std::move(op);
    co_return Error();
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  auto r = co_await (std::move(op) || detail::WaitDone(ctx, timer));
  if (r.index() == 0) co_return Error();
  co_return ctx.Err();
}

boost::asio::awaitable<Error> Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex, std::chrono::duration_cast<boost::asio::steady_timer::duration>(d));
  auto r = co_await Await(ctx, t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (!r.ok()) co_return r.error();
  co_return Error();
}

}  // namespace qv
