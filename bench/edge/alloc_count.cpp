// Counts the heap allocations of the process it is preloaded into (and of
// the children it forks, which share the counter), for the benches' figure
// of allocations per request beside a peer's:
//   QV_ALLOC_COUNT_FILE=/tmp/x LD_PRELOAD=.../libqv_alloc_count.so program
// The file holds one 64-bit count (malloc, calloc and realloc calls, and
// the aligned forms: aligned_alloc, posix_memalign and memalign, which
// Asio's recycling allocator uses for every coroutine frame and handler it
// cannot recycle, and nginx for its pools), read
// with `od -An -t u8 -N8`. Each thread adds its calls in batches of 64, so
// the count lags by fewer than 64 per thread and costs no shared write per
// call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<uint64_t>* counter = nullptr;
// Initial-exec: a preloaded library's thread-locals then live in the static
// block, and touching them never allocates.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t pending = 0;

constexpr uint32_t kBatch = 64;

inline void Count() {
  if (++pending < kBatch) return;
  if (counter) counter->fetch_add(pending, std::memory_order_relaxed);
  pending = 0;
}

__attribute__((constructor)) void Open() {
  const char* path = std::getenv("QV_ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counter = new (p) std::atomic<uint64_t>(0);
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  Count();
  return __libc_malloc(n);
}

void* calloc(std::size_t k, std::size_t n) {
  Count();
  return __libc_calloc(k, n);
}

void* realloc(void* p, std::size_t n) {
  Count();
  return __libc_realloc(p, n);
}

void* memalign(std::size_t align, std::size_t n) {
  Count();
  return __libc_memalign(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  Count();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
