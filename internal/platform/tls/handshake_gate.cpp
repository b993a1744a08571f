#include "internal/platform/tls/handshake_gate.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/platform/stream/completion.h"

namespace qv::platform::tls {

namespace asio = boost::asio;

namespace {

// A queued handshake: its continuation, and the executor it runs on where
// the continuation names none.
struct Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> h;
};

// One loop's slots. Shared with the slots it gave out, so that a slot that
// outlives its loop (its context destroyed mid-handshake) still has
// something to give itself back to.
struct GateState {
  std::mutex mu;
  int held = 0;                // guarded by mu
  bool shut = false;           // guarded by mu: the loop is going away
  std::deque<Waiter> waiters;  // guarded by mu, first come first
};

class GateService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit GateService(asio::execution_context& c)
      : service(c), state(std::make_shared<GateState>()) {}
  std::shared_ptr<GateState> state;

 private:
  // Waiters left when the loop goes away are dropped (their coroutine
  // frames with them), outside the lock: a frame's end may give back a
  // slot of its own.
  void shutdown() override {
    std::deque<Waiter> left;
    {
      std::lock_guard lk(state->mu);
      state->shut = true;
      left.swap(state->waiters);
    }
  }
};

GateService& ServiceOf(const asio::any_io_executor& ex) {
  return asio::use_service<GateService>(asio::query(ex, asio::execution::context));
}

// Gives a slot back: to the first waiter, if any, which then runs on its own
// executor, else to the loop.
void Release(const std::shared_ptr<GateState>& st) {
  // Moved out by construction: assigning an any_completion_handler from
  // another wraps it in itself without end.
  std::optional<Waiter> next;
  {
    std::lock_guard lk(st->mu);
    if (st->waiters.empty() || st->shut) {
      --st->held;
      return;
    }
    next.emplace(std::move(st->waiters.front()));
    st->waiters.pop_front();
  }
  platform::Complete(next->ex, std::move(next->h));
}

HandshakeSlot MakeSlot(std::shared_ptr<GateState> st) {
  // The deleter owns the state; the pointer itself says nothing.
  return HandshakeSlot(static_cast<void*>(st.get()), [st](void*) mutable { Release(st); });
}

}  // namespace

namespace {

// Takes a slot at once when one is free and nobody waits before.
bool TryTake(GateState& st, int limit) {
  std::lock_guard lk(st.mu);
  if (limit > 0 && (st.held >= limit || !st.waiters.empty())) return false;
  ++st.held;
  return true;
}

}  // namespace

asio::awaitable<HandshakeSlot> AcquireHandshakeSlot(asio::any_io_executor ex, int limit) {
  std::shared_ptr<GateState> st = ServiceOf(ex).state;
  if (!TryTake(*st, limit)) {
    // Queued: the slot a finishing handshake gives back comes with the
    // wake-up (held stays as it is). The check is repeated under the lock,
    // since a slot may have come back meanwhile on another thread of the
    // context.
    // The initiation holds plain pointers into this frame, which waits for
    // it: a capture that owns something, destroyed inside the co_await
    // expression, was destroyed twice by the compiler.
    GateState* sp = st.get();
    const asio::any_io_executor* exp = &ex;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [sp, limit, exp](asio::any_completion_handler<void()> h) {
          {
            std::lock_guard lk(sp->mu);
            if (sp->held >= limit || !sp->waiters.empty()) {
              sp->waiters.push_back(Waiter{*exp, std::move(h)});
              return;
            }
            ++sp->held;
          }
          platform::Complete(*exp, std::move(h));
        },
        asio::use_awaitable);
  }
  HandshakeSlot slot = MakeSlot(st);
  co_return slot;
}

HandshakeGateState HandshakeGateOf(const asio::any_io_executor& ex) {
  std::shared_ptr<GateState> st = ServiceOf(ex).state;
  std::lock_guard lk(st->mu);
  return {st->held, static_cast<int>(st->waiters.size())};
}

}  // namespace qv::platform::tls
