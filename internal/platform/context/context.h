// Cancellation and deadlines carried down a tree of operations (Go-style
// contexts). A Context is a cheap shared handle; children end when their
// parent ends; ending is sticky and happens once. This header is light: the
// Asio glue that cuts an awaiting operation short lives in await.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/errors/errors.h"

namespace qv {

// "context canceled" and "context deadline exceeded", tested with Is.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
struct ContextAccess;
struct ContextValue;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Unregisters an OnDone callback when destroyed (or on Reset). A callback
// that is already running may still finish after Reset returns, so callbacks
// must only touch state they own or hold weakly.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  friend struct detail::ContextAccess;
  Registration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // False for contexts that can never end (Background), which lets callers
  // skip the cancellation machinery.
  bool CanEnd() const { return state_ != nullptr; }
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (zero when passed), if there is one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Calls fn exactly once when the context ends: at once on this thread if it
  // already has, else on the thread that ends it (a canceller or the deadline
  // thread). Keep fn short; post real work to an executor.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue on this context or an ancestor
  // (the nearest wins); null when there is none.
  std::shared_ptr<const void> Value(const void* key) const;

 private:
  friend struct detail::ContextAccess;
  friend Context WithValue(const Context&, const void*, std::shared_ptr<const void>);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
  // Request-scoped values, an immutable chain shared by every derived context.
  std::shared_ptr<const detail::ContextValue> values_;
};

// Ends its context with ErrCanceled. Calling it again, or after the context
// ended otherwise, does nothing. Copies share the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct detail::ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The earlier of `deadline` and the parent's deadline applies.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A child that carries value under key (the address of a private object of
// the package that owns the value); it ends when the parent ends.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
// The parent's values without its cancellation and deadline: for work that
// must finish even when the caller goes away (audit writes, announcements).
Context WithoutCancel(const Context& parent);

}  // namespace qv
