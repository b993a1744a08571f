// The per-domain lock: a semaphore with one token whose wait ends with the
// waiter's context. It is held across network calls, so waiting never
// blocks a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::domainops {

class domainLock : public std::enable_shared_from_this<domainLock> {
 public:
  // A lock by default; more tokens make it a counting semaphore.
  explicit domainLock(int tokens = 1) : free_(tokens) {}
  // Takes the token, waiting in arrival order; the context's error when it
  // ends first (the token is then not held).
  boost::asio::awaitable<Error> acquire(Context ctx);
  // Hands the token to the oldest waiter, or frees it.
  void release();

 private:
  struct waiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool granted = false;
    bool woken = false;
  };
  void wake(const std::shared_ptr<waiter>& w);  // with mu_ held

  std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<waiter>> queue_;
};

}  // namespace qv::domainops
