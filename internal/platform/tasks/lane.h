// A lane of short blocking calls that keep coming from the event loops (one
// store read per request, say): calls queue in the lane and a few drainer
// jobs on a pool run them in turn, so a steady stream costs one pool wake-up
// per burst instead of one per call. Each result resumes its caller on the
// caller's own executor, as Blocking does.
//
// The rules of Blocking hold for each call (it may block on its own work,
// never on work that needs a pool). A drainer ends when the lane has stayed
// empty for the lane's linger; a call that finds no drainer, or a backlog
// longer than the lane allows while fewer than its maximum run, starts one.
// Several drainers may run at once, so calls of one lane are not ordered.
//
// The linger: a drainer whose lane is empty watches it, without sleeping,
// for that long before it ends. A call that arrives meanwhile is taken at
// once and its loop wakes no pool thread: a thread's wake-up costs the loop
// that posts it about as much as the call's own hand-off. It lingers only
// while calls come densely (the last one came within the linger of the one
// before): a sparse stream would burn the watch for nothing. At most one
// drainer lingers; the others end when the lane is empty. Zero: no linger.
//
// Locking: mu_ guards the queue and the drainer count, held only to push or
// pop; calls run without it. queued_ mirrors the queue's length for the
// lingering drainer's watch, which takes no lock.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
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
  BlockingLane(boost::asio::thread_pool& pool, int max_drainers, std::size_t backlog,
               std::chrono::microseconds linger = std::chrono::microseconds(0))
      : pool_(pool),
        max_drainers_(max_drainers < 1 ? 1 : max_drainers),
        backlog_(backlog < 1 ? 1 : backlog),
        linger_(linger < std::chrono::microseconds(0) ? std::chrono::microseconds(0) : linger) {}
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
      queued_.store(queue_.size(), std::memory_order_release);
      if (linger_.count() != 0) {
        const auto now = std::chrono::steady_clock::now();
        dense_ = now - last_push_ < linger_;
        last_push_ = now;
      }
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
        std::unique_lock lk(mu_);
        if (queue_.empty()) {
          if (lingering_ || linger_.count() == 0 || !dense_) {
            --drainers_;
            return;
          }
          lingering_ = true;
          lk.unlock();
          const bool more = watch();
          lk.lock();
          lingering_ = false;
          if (!more && queue_.empty()) {
            --drainers_;
            return;
          }
          if (queue_.empty()) continue;
        }
        j = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      }
      j->run();
    }
  }

  // The lingering drainer's watch: true once a call waits, false when the
  // linger passed with none.
  bool watch() const {
    const auto end = std::chrono::steady_clock::now() + linger_;
    for (unsigned spins = 0;; ++spins) {
      if (queued_.load(std::memory_order_acquire) != 0) return true;
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  boost::asio::thread_pool& pool_;
  const int max_drainers_;
  const std::size_t backlog_;
  const std::chrono::microseconds linger_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<job>> queue_;
  std::atomic<std::size_t> queued_{0};
  int drainers_ = 0;
  bool lingering_ = false;
  bool dense_ = false;  // the last call came within the linger of the one before
  std::chrono::steady_clock::time_point last_push_{};
};

template <class F, class R>
boost::asio::awaitable<R> BlockingLane::Run(F fn) {
  using Sig = typename detail::BlockingSig<R>::type;
  auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    // The caller's loop stays alive while its call waits in the lane; the
    // tracked executor travels with the completion and ends on that loop
    // (as in BlockingOn).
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
