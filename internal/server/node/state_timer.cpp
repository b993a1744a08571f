/*
 * Gives the state store one-shot timers on an Asio executor: a coroutine waits for the expiry,
 * then hands the callback to the blocking pool.
 */
#include "internal/server/node/state_timer.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/tasks/runtime.h"

namespace qv::node {

namespace {

namespace asio = boost::asio;

class loopTimer : public stateTimer, public std::enable_shared_from_this<loopTimer> {
 public:
  explicit loopTimer(asio::any_io_executor ex) : timer_(ex) {}
  void Start(std::chrono::nanoseconds d, std::function<void()> fn) {
    timer_.expires_after(d);
    asio::co_spawn(
        timer_.get_executor(),
        [self = shared_from_this(), fn = std::move(fn)]() -> asio::awaitable<void> {
          // The wait reports cancellation as an error code instead of throwing, and self keeps the
          // timer alive until the coroutine ends.
          auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
          // The flag catches a Stop that comes after the expiry is already queued, when cancel can
          // no longer turn it into an error.
          if (ec || self->stopped_) co_return;
          co_await Blocking(fn);
        },
        asio::detached);
  }
  void Stop() override {
    stopped_ = true;
    // Posted because a steady_timer must not be used from several threads at once.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

stateAfterFunc loopAfterFunc(asio::any_io_executor ex) {
  return [ex](std::chrono::nanoseconds d, std::function<void()> fn) -> std::shared_ptr<stateTimer> {
    auto t = std::make_shared<loopTimer>(ex);
    t->Start(d, std::move(fn));
    return t;
  };
}

}  // namespace qv::node
