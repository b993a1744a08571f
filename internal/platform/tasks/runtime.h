// The shared I/O runtime (one io_context run by one thread per core) and the
// separate pool for blocking work (SQLite, bcrypt, libcurl, libssh, file
// syncs). I/O threads never block: coroutines hand blocking calls to the pool
// with `co_await Blocking(fn)` and resume on their own executor afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv {

class Runtime {
 public:
  // threads <= 0 means one per core.
  explicit Runtime(int threads = 0);
  // Gives work in flight up to a second to finish, then stops the io_context
  // and joins its threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  int threads() const { return static_cast<int>(threads_.size()); }
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
};

// The process-wide pool for blocking work. Sized generously because its
// threads mostly wait on disks and remote peers, not on the CPU.
boost::asio::thread_pool& BlockingPool();

namespace detail {
template <class R>
struct BlockingSig {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSig<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs fn() on the blocking pool and resumes the awaiting coroutine on its
// own executor with fn's result. Exceptions thrown by fn are rethrown in the
// coroutine (they are programming errors; expected failures are values).
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> Blocking(F fn) {
  using Sig = typename detail::BlockingSig<R>::type;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    // Keep the caller's executor alive while the work is elsewhere.
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(BlockingPool(), [fn = std::move(fn), handler = std::move(handler),
                                       work = std::move(work)]() mutable {
      std::exception_ptr ep;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          ep = std::current_exception();
        }
        boost::asio::post(work, [handler = std::move(handler), ep]() mutable {
          std::move(handler)(ep);
        });
      } else {
        std::optional<R> out;
        try {
          out.emplace(fn());
        } catch (...) {
          ep = std::current_exception();
        }
        boost::asio::post(work, [handler = std::move(handler), ep, out = std::move(out)]() mutable {
          std::move(handler)(ep, std::move(out));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
        std::move(initiate), boost::asio::use_awaitable);
  } else {
    std::optional<R> r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
        std::move(initiate), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace qv
