/*
 * Lets coroutines wait for a token without blocking a thread. Each waiter sleeps on its own timer,
 * set never to expire by itself, until release grants it the token or its context ends. Both go
 * through wake under mu_, and the first to arrive decides the outcome.
 */
#include "internal/server/domainops/lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::domainops {

void domainLock::wake(const std::shared_ptr<waiter>& w) {
  if (w->woken) return;
  w->woken = true;
  // The timer belongs to the waiter's executor; expiring it (rather than
  // cancelling) also ends a wait that has not started yet.
  boost::asio::post(w->timer->get_executor(),
                    [t = w->timer] { t->expires_at(boost::asio::steady_timer::time_point::min()); });
}

// The caller must keep the lock alive during the wait, since the coroutine uses its members after
// resuming; only the context callback copes with a lock that is gone.
boost::asio::awaitable<Error> domainLock::acquire(Context ctx) {
  if (Error err = ctx.Err()) co_return err;
  auto w = std::make_shared<waiter>();
  auto ex = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lk(mu_);
    if (free_ > 0) {
      --free_;
      co_return Error{};
    }
    w->timer = std::make_shared<boost::asio::steady_timer>(
        ex, boost::asio::steady_timer::time_point::max());
    queue_.push_back(w);
  }
  std::weak_ptr<domainLock> self = weak_from_this();
  Registration reg = ctx.OnDone([self, w] {
    if (auto l = self.lock()) {
      std::lock_guard lk(l->mu_);
      l->wake(w);
    }
  });
  for (;;) {
    co_await w->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lk(mu_);
    if (w->granted) co_return Error{};
    if (w->woken) {
      // Finds nothing if release has already popped this waiter.
      queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
      co_return ctx.Err();
    }
  }
}

void domainLock::release() {
  std::lock_guard lk(mu_);
  while (!queue_.empty()) {
    auto w = queue_.front();
    queue_.pop_front();
    if (w->woken) continue;  // its context ended; it leaves on its own
    // free_ stays at 0 in a hand-over, so a newcomer can't overtake the queue.
    w->granted = true;
    wake(w);
    return;
  }
  ++free_;
}

}  // namespace qv::domainops
