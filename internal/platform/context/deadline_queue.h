// How context deadlines wait: the interface between contexts and the queues
// that end them when they are due (an event loop's own queue, installed by
// the runtime on the loop's thread, or the shared deadline thread). Only the
// context and the runtime include this; OnDone callbacks of a deadline run
// on the loop whose thread made the context, or on the shared deadline
// thread for contexts made off the loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/platform/context/context.h"

namespace qv {

namespace detail {

// Where the deadlines of contexts wait until they are due. An event loop
// keeps its own queue (so a deadline set on a loop fires on that loop and
// wakes no other thread); every other thread uses the shared deadline
// thread. The runtime installs a loop's queue on the loop's thread.
struct DeadlineQueueStats {
  std::size_t waiting = 0;  // deadlines armed and not yet due, fired or disarmed
  bool timer_set = false;   // the loop's timer is set for them
};

class DeadlineQueue {
 public:
  virtual ~DeadlineQueue() = default;
  virtual DeadlineQueueStats Stats() = 0;
  // Holds s until `when`, then calls ExpireDeadline(s). Called on the thread
  // the queue was installed on (any thread for the shared one), with s's own
  // lock held. Returns a key for Disarm, or 0 when the queue takes no more
  // deadlines (its loop is going away): the shared thread then takes it.
  virtual uint64_t Arm(SteadyTime when, std::weak_ptr<ContextState> s) = 0;
  // From any thread; a key that fired or was disarmed already is ignored.
  virtual void Disarm(SteadyTime when, uint64_t key) = 0;
};

// Makes q the queue of the contexts with deadlines made on the calling
// thread from now on; null restores the shared deadline thread.
void SetThreadDeadlineQueue(std::shared_ptr<DeadlineQueue> q);
// The figures of the calling thread's own queue (zero on a thread that has
// none), for tests.
DeadlineQueueStats ThreadDeadlineStats();
// Ends s with ErrDeadlineExceeded: a queue calls it when s is due, holding
// none of its own locks.
void ExpireDeadline(const std::weak_ptr<ContextState>& s);
// Moves s's deadline from `from` (a loop's queue whose loop is going away)
// to the shared deadline thread; nothing when s no longer waits in `from`.
void MoveDeadlineToSharedThread(const std::weak_ptr<ContextState>& s, const DeadlineQueue* from);

}  // namespace detail

}  // namespace qv
