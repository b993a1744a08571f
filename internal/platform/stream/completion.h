// Completion helpers for stream implementations: posting a completion to the
// handler's own executor, and running it inline from the implementation's own
// completions with a bound on how deep such calls nest on one thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "internal/platform/memory/frame_pool.h"
#include "internal/platform/memory/pool.h"

namespace qv::platform {

namespace completion_internal {

using LoopExecutor = boost::asio::io_context::executor_type;

// The event loop under a type-erased executor (directly, or under the
// type-erased executor of a coroutine that a type-erased handler reports),
// or null. Posting or dispatching to it as it is spares the type-erased
// copies that asio makes otherwise (the work-tracking one for the pending
// completion, the binder's): each holds a nested type-erased executor, which
// never fits in place, so each took an allocation on every completion.
template <class Ex>
const LoopExecutor* LoopOf(const Ex& ex) {
  if constexpr (std::is_same_v<Ex, LoopExecutor>) {
    return &ex;
  } else if constexpr (requires { ex.template target<LoopExecutor>(); }) {
    if (const auto* loop = ex.template target<LoopExecutor>()) return loop;
    if constexpr (!std::is_same_v<Ex, boost::asio::any_io_executor>) {
      if (const auto* io = ex.template target<boost::asio::any_io_executor>()) {
        return io->template target<LoopExecutor>();
      }
    }
    return nullptr;
  } else {
    return nullptr;  // a strand or another executor of its own: as it is
  }
}

// Hands f to loop, run by it as a handler of its own. A handler for another
// loop's thread has its block made here and freed there, a flow that Asio's
// per-thread cache cannot serve (the one side's cache runs dry, the other's
// overflows: a heap block each time), so its block comes from the kit's
// hand-off pool; one for this thread's own loop keeps Asio's cache.
template <class F>
void PostToLoop(const LoopExecutor& loop, F f) {
  if (loop.running_in_this_thread()) {
    boost::asio::post(loop, std::move(f));
  } else {
    boost::asio::post(loop,
                      boost::asio::bind_allocator(memory::HandoffAllocator<void>(), std::move(f)));
  }
}

template <class H>
inline constexpr bool kTypeErased = false;
template <class... Signatures>
inline constexpr bool kTypeErased<boost::asio::any_completion_handler<Signatures...>> = true;

// The handler's executor, fallback where it has none. A type-erased handler
// is asked with the loop under fallback when there is one: asked with
// fallback itself, the type-erased candidate it is handed would hold a
// nested one (an allocation on every completion).
template <class H>
auto HandlerExecutor(const H& h, const boost::asio::any_io_executor& fallback) {
  if constexpr (kTypeErased<H>) {
    if (const auto* loop = fallback.target<LoopExecutor>()) {
      return boost::asio::get_associated_executor(h, *loop);
    }
  }
  return boost::asio::get_associated_executor(h, fallback);
}

}  // namespace completion_internal

// Calls start with h bound to ex: to the loop's own executor when ex is a
// loop's (the same executor, not type-erased), else to ex as it is. A
// type-erased handler reports its executor as a type-erased one, which holds
// a loop's executor in place but a nested type-erased one only in memory of
// its own: bound to ex as it is, each completion of h took an allocation.
template <class H, class Start>
void WithLoopExecutor(const boost::asio::any_io_executor& ex, H h, Start&& start) {
  if (const auto* loop = ex.target<completion_internal::LoopExecutor>()) {
    start(boost::asio::bind_executor(*loop, std::move(h)));
  } else {
    start(boost::asio::bind_executor(ex, std::move(h)));
  }
}

// Posts a completion to the handler's associated executor (a caller's
// strand, a coroutine's executor; fallback when it has none): never inline,
// so an initiating call never runs its caller's continuation. The handler is
// moved explicitly: an lvalue any_completion_handler would be wrapped in
// another.
template <class H, class... Args>
void Complete(const boost::asio::any_io_executor& fallback, H h, Args... args) {
  auto ex = completion_internal::HandlerExecutor(h, fallback);
  if (const auto* loop = completion_internal::LoopOf(ex)) {
    // Straight to the handler's loop: the same order and thread as through
    // fallback, without the type-erased hop.
    completion_internal::PostToLoop(
        *loop, [h = std::move(h), args...]() mutable { std::move(h)(std::move(args)...); });
    return;
  }
  boost::asio::post(fallback, boost::asio::bind_executor(ex, [h = std::move(h), args...]() mutable {
                      std::move(h)(std::move(args)...);
                    }));
}

// Memory of the size asked for (its 16-byte size class in the kit's frame
// pools), for handlers that an idle connection keeps waiting (bound with
// asio::bind_allocator): Asio's per-thread recycling would hand them a
// block left by a larger coroutine frame or operation, which every idle
// connection would then keep. The pools' blocks, rather than the heap's,
// because the same waits are also made and dropped for every request of a
// busy connection (its timer, its idle wait).
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory::TakeFrame(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { memory::GiveFrame(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Completions run inline from an implementation's own completions (a socket
// read or write that just finished, never an initiating call) nest at most
// this deep on one thread, across every layer that uses Dispatch (a mux
// session over a WebSocket counts both); deeper ones are posted, so a chain
// of callers that complete at once never grows the stack without bound.
inline constexpr int kMaxInlineCompletionDepth = 16;

namespace completion_internal {
inline thread_local int inline_depth = 0;
}  // namespace completion_internal

// Completes h on its own executor, inline when that executor allows it (an
// idle strand, or the strand this thread is running, runs h at once). Only
// for calls from a fresh stack that initiated nothing: use Complete inside
// initiating functions.
template <class H, class... Args>
void Dispatch(const boost::asio::any_io_executor& fallback, H h, Args... args) {
  int& depth = completion_internal::inline_depth;
  if (depth >= kMaxInlineCompletionDepth) {
    return Complete(fallback, std::move(h), std::move(args)...);
  }
  auto ex = completion_internal::HandlerExecutor(h, fallback);
  ++depth;
  if (const auto* loop = completion_internal::LoopOf(ex)) {
    auto run = [h = std::move(h), args...]() mutable { std::move(h)(std::move(args)...); };
    if (loop->running_in_this_thread()) {
      boost::asio::dispatch(*loop, std::move(run));
    } else {
      completion_internal::PostToLoop(*loop, std::move(run));
    }
  } else {
    boost::asio::dispatch(ex, boost::asio::bind_executor(ex, [h = std::move(h), args...]() mutable {
                            std::move(h)(std::move(args)...);
                          }));
  }
  --depth;
}

}  // namespace qv::platform
