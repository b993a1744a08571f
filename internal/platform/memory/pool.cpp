/*
 * Supplies the system calls behind paged buffers and the clock behind the hold_ms windows.
 */
#include "internal/platform/memory/pool.h"

#include <sys/mman.h>

#include <chrono>

namespace qv::platform::memory::detail {

void* MapPages(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, not null; throwing makes Take fail as it does with
  // operator new.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void UnmapPages(void* p, std::size_t n) noexcept { ::munmap(p, n); }

long MonotonicMs() noexcept {
  using namespace std::chrono;
  return static_cast<long>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace qv::platform::memory::detail
