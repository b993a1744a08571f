// A lane of short blocking calls that keep coming from the event loops (one
// store read per request, say): calls queue in the lane and a few drainer
// jobs on a pool run them in turn, so a steady stream costs one pool wake-up
// per burst instead of one per call. Each result resumes its caller on the
// caller's own executor, as Blocking does.
//
// The rules of Blocking hold for each call (it may block on its own work,
// never on work that needs a pool). A drainer ends when the lane is empty; a
// call that finds no drainer, or a backlog longer than the lane allows while
// fewer than its maximum run, starts one. Several drainers may run at once,
// so calls of one lane are not ordered.
//
// Locking: mu_ guards the queue and the drainer count, held only to push or
// pop; calls run without it.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/platform/tasks/runtime.h"

namespace qv {

class BlockingLane {
 public:
  // At most max_drainers run at once; a new one starts only while more than
  // backlog calls wait. Both are at least 1.
  BlockingLane(boost::asio::thread_pool& pool, int max_drainers, std::size_t backlog)
      : pool_(pool),
        max_drainers_(max_drainers < 1 ? 1 : max_drainers),
        backlog_(backlog < 1 ? 1 : backlog) {}
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs fn() in the lane and resumes the caller on its own executor with
  // the result. Exceptions thrown by fn are rethrown in the caller.
  template <class F, class R = std::invoke_result_t<F>>
  boost::asio::awaitable<R> Run(F fn);

  // Drainers running now (for tests).
  int Drainers() const {
    std::lock_guard lk(mu_);
    return drainers_;
  }

 private:
  struct job {
    virtual ~job() = default;
    virtual void run() = 0;  // on a drainer; posts the completion
  };

  // One call: fn, and the awaiting handler resumed on its executor ex (work
  // keeps that executor's loop alive meanwhile).
  template <class R, class F, class H, class Ex, class Work>
  struct call final : job {
    call(F f, H h, Ex e, Work w)
        : fn_(std::move(f)), handler_(std::move(h)), ex_(std::move(e)), work_(std::move(w)) {}
    void run() override {
      std::exception_ptr ep;
      if constexpr (std::is_void_v<R>) {
        try {
          detail::PoolWork marked;
          fn_();
        } catch (...) {
          ep = std::current_exception();
        }
        boost::asio::post(ex_, [handler = std::move(handler_), ep,
                                work = std::move(work_)]() mutable { std::move(handler)(ep); });
      } else {
        std::optional<R> out;
        try {
          detail::PoolWork marked;
          out.emplace(fn_());
        } catch (...) {
          ep = std::current_exception();
        }
        boost::asio::post(
            ex_, [handler = std::move(handler_), ep, out = std::move(out),
                  work = std::move(work_)]() mutable { std::move(handler)(ep, std::move(out)); });
      }
    }
    F fn_;
    H handler_;
    Ex ex_;
    Work work_;
  };

  void push(std::unique_ptr<job> j) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(j));
      if (drainers_ == 0 || (queue_.size() > backlog_ && drainers_ < max_drainers_)) {
        ++drainers_;
        start = true;
      }
    }
    if (start) boost::asio::post(pool_, [this] { drain(); });
  }

  void drain() {
    for (;;) {
      std::unique_ptr<job> j;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          --drainers_;
          return;
        }
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      j->run();
    }
  }

  boost::asio::thread_pool& pool_;
  const int max_drainers_;
  const std::size_t backlog_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<job>> queue_;
  int drainers_ = 0;
};

template <class F, class R>
boost::asio::awaitable<R> BlockingLane::Run(F fn) {
  using Sig = typename detail::BlockingSig<R>::type;
  auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    // The caller's loop stays alive while its call waits in the lane; the
    // tracked executor travels with the completion and ends on that loop
    // (as for Blocking).
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    push(std::make_unique<call<R, F, decltype(handler), decltype(ex), decltype(work)>>(
        std::move(fn), std::move(handler), std::move(ex), std::move(work)));
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
        std::move(initiate), boost::asio::use_awaitable);
  } else {
    std::optional<R> r =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
            std::move(initiate), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace qv
