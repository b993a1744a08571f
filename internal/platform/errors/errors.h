// Error values of the whole system: a cheap immutable handle that is empty on
// success, carries a message, the causes it wraps and optionally a typed
// payload. Callers test kinds through the chain with Is (sentinels) and As
// (typed errors), never by parsing the text.
#pragma once

#include <fmt/core.h>

#include <cassert>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace qv {

// [[nodiscard]]: every returned error is looked at. A call whose failure does
// not matter says so with (void) and, where it is not obvious, why.
class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given text and no cause. Sentinels are made once
  // with this and compared by identity.
  static Error New(std::string text);

  // An error whose text is `text` and which wraps `causes` (Go's "%w"): Is and
  // As see through it to every cause. Empty causes are dropped.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  // A typed error: As<T> finds `value` anywhere in the chain. The text is what
  // Message() shows; `cause` (optional) stays testable through Is/As.
  template <class T>
  static Error Typed(T value, std::string text, Error cause = {}) {
    auto impl = std::make_shared<Impl>();
    impl->text = std::move(text);
    if (cause) impl->causes.push_back(std::move(cause));
    impl->payload = std::make_shared<const T>(std::move(value));
    impl->payload_type = std::type_index(typeid(T));
    return Error(std::move(impl));
  }

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text, including the texts of wrapped causes; empty for success.
  const std::string& Message() const;

  // The causes this error wraps directly.
  const std::vector<Error>& Causes() const;

  // Identity: two handles are equal when they are the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::optional<std::type_index> payload_type;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  const void* PayloadIf(std::type_index t) const;
  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Impl> impl_;
};

// Wraps `cause` with context: the message becomes "<prefix>: <cause text>".
// Wrapping the empty error gives the empty error, so call sites can wrap
// unconditionally.
Error Wrap(const Error& cause, std::string_view prefix);

// Like Wrap, with the prefix built by fmt: Wrapf(err, "app: open database {}", path).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return {};
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A new error with a formatted text and no cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Several errors as one (Go's errors.Join): the texts joined by newlines, each
// one still testable. Empty errors are dropped; all empty gives the empty error.
Error Join(std::vector<Error> errs);

// True when `target` is `err` or any error in its chain of causes.
bool Is(const Error& err, const Error& target);

// The first typed payload of type T in the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(err.PayloadIf(std::type_index(typeid(T))));
}

// A value or an error. Default-constructed it holds an error-free empty
// state only when T is default constructible; prefer constructing from a
// value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "Result built from the empty error");
    if (!err_) err_ = Error::New("result: empty error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

std::ostream& operator<<(std::ostream& os, const Error& err);

}  // namespace qv

// "{}" prints the text of an error, or "<nil>" for success, as Go's %v does.
// Written without fmt's full formatter (fmt/format.h), which would reach
// every file through this header; so no width or other specs.
template <>
struct fmt::formatter<qv::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qv::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e ? std::string_view(e.Message()) : "<nil>");
  }
};

// Early returns for the common shapes. The _CO forms are for coroutines.
#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

#define QV_RETURN_IF_ERROR(expr)                               \
  do {                                                         \
    if (::qv::Error qv_err_ = (expr); qv_err_) return qv_err_; \
  } while (0)

#define QV_CO_RETURN_IF_ERROR(expr)                               \
  do {                                                            \
    if (::qv::Error qv_err_ = (expr); qv_err_) co_return qv_err_; \
  } while (0)

#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_res_, __LINE__), lhs, expr, return)
#define QV_CO_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_res_, __LINE__), lhs, expr, co_return)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) ret tmp.error();                      \
  lhs = std::move(tmp).value()
