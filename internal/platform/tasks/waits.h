// Two waits of application owners: a bounded queue of errors that tasks post
// without blocking (a serving failure, a removal) and a thread waits on, and
// a wait for a blocking function that gives up when a context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv {

// A queue with room for `capacity` errors; a full queue drops what comes.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity) : cap_(capacity) {}
  bool TryPush(Error e);
  // The oldest error, or nullopt when ctx ends first.
  std::optional<Error> Receive(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> q_;
  size_t cap_;
};

// Runs fn on a thread of its own; empty once it returned, ctx's error when
// ctx ends first (fn then goes on until it returns).
Error waitCtx(const Context& ctx, std::function<void()> fn);

}  // namespace qv
