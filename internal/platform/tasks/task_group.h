// Background tasks owned by one component (Go's goroutines with a wait
// group): Spawn starts a coroutine on a strand of its own, counted; Cancel
// ends the group's context, which every task watches; Wait returns when all
// tasks have ended or when its own time limit runs out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/platform/context/context.h"

namespace qv {

class TaskGroup {
 public:
  using TaskFn = std::function<boost::asio::awaitable<void>(Context)>;

  // Tasks run on strands of `ex`; the group's context is a child of `parent`.
  explicit TaskGroup(boost::asio::any_io_executor ex, const Context& parent = Context());
  ~TaskGroup();  // cancels; tasks hold the group's state, so this is safe while they run
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) where ctx ends when the group is cancelled. After Cancel a
  // spawned task still starts, sees its context ended, and should return.
  void Spawn(TaskFn fn);
  void Cancel();
  const Context& context() const;
  std::size_t Running() const;

  // Waits for every task; ctx.Err() when ctx ends first (tasks keep running).
  boost::asio::awaitable<Error> Wait(Context ctx);
  // Blocking form for threads outside the runtime; false on time-out.
  bool WaitFor(std::chrono::nanoseconds limit);

 private:
  struct State;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace qv
