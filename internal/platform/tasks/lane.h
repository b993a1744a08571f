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
// A lane made with a batch above 1 lets a drainer take up to that many
// waiting calls at once and run them in turn as one LaneBatch: what the first
// of them makes may serve the others (one read snapshot for all, say). Each
// call still resumes its caller as soon as it has run.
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
#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/platform/tasks/lane_batch.h"
#include "internal/platform/tasks/runtime.h"

namespace qv {

class BlockingLane {
 public:
  // The most calls a drainer takes at once.
  static constexpr std::size_t kMaxBatch = 16;

  // At most max_drainers run at once; a new one starts only while more than
  // backlog calls wait; a drainer takes up to batch calls at once (at most
  // kMaxBatch). All are at least 1.
  BlockingLane(boost::asio::thread_pool& pool, int max_drainers, std::size_t backlog,
               std::size_t batch = 1)
      : pool_(pool),
        max_drainers_(max_drainers < 1 ? 1 : max_drainers),
        backlog_(backlog < 1 ? 1 : backlog),
        batch_(std::clamp<std::size_t>(batch, 1, kMaxBatch)) {}
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs fn() in the lane and resumes the caller on its own executor with
  // the result. Exceptions thrown by fn are rethrown in the caller.
  template <class F, class R = std::invoke_result_t<F>>
  boost::asio::awaitable<R> Run(F fn);

  // Drainers running now, and calls waiting for one (for tests).
  int Drainers() const {
    std::lock_guard lk(mu_);
    return drainers_;
  }
  std::size_t Waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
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
    std::array<std::unique_ptr<job>, kMaxBatch> taken;
    for (;;) {
      std::size_t n = 0;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          --drainers_;
          return;
        }
        n = std::min(batch_, queue_.size());
        for (std::size_t i = 0; i < n; ++i) {
          taken[i] = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (batch_ == 1) {
        taken[0]->run();
        taken[0].reset();
        continue;
      }
      LaneBatch batch;
      for (std::size_t i = 0; i < n; ++i) {
        taken[i]->run();
        taken[i].reset();
      }
    }
  }

  boost::asio::thread_pool& pool_;
  const int max_drainers_;
  const std::size_t backlog_;
  const std::size_t batch_;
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
