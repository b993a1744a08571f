#include "internal/platform/memory/pool.h"

#include <sys/mman.h>

namespace qv::platform::memory::detail {

void* MapPages(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void UnmapPages(void* p, std::size_t n) noexcept { ::munmap(p, n); }

}  // namespace qv::platform::memory::detail
