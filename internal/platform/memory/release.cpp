#include "internal/platform/memory/release.h"

#include <malloc.h>

#include <chrono>
#include <cstddef>

// jemalloc's control interface, present only when the process links it (the
// server does; the sanitised builds and the tests keep the C library's).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace qv::platform::memory {

void ReturnFreedMemory() {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point last{};
  auto now = Clock::now();
  if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return;
  last = now;
  if (mallctl != nullptr) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace qv::platform::memory
