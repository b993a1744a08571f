// QV_CHECK: the one way to stop on a broken invariant (a programming error
// or a missing facility the process cannot run without, never an expected
// failure, which is an Error value). The message, formatted with fmt, goes
// to standard error with the place of the check, and the process aborts.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qv::detail {
[[noreturn]] void CheckFailed(const char* cond, const char* file, int line,
                              std::string_view msg) noexcept;
}  // namespace qv::detail

#define QV_CHECK(cond, ...)                                                             \
  do {                                                                                  \
    if (!(cond)) [[unlikely]] {                                                         \
      ::qv::detail::CheckFailed(#cond, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                   \
  } while (0)
