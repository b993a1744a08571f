/*
 * Reports a failed check on standard error and aborts the process.
 */
#include "internal/platform/errors/check.h"

#include <cstdio>
#include <cstdlib>

namespace qv::detail {

void CheckFailed(const char* cond, const char* file, int line, std::string_view msg) noexcept {
  // The precision bounds the print, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n(check failed: %s at %s:%d)\n", static_cast<int>(msg.size()),
               msg.data(), cond, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::detail
