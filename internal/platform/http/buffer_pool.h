// Per-thread pools of fixed-size byte buffers for connections that need a
// buffer only while bytes are in flight: an idle connection gives its buffer
// back, and a busy loop reuses the same few without touching the allocator.
// A buffer given back is wiped first (the bytes its holder used), so request
// bodies and credentials do not outlive the request in a pooled buffer.
//
// Buffers are pages of their own (mapped, unmapped when the pool is full),
// not heap blocks: a burst of busy connections that then go idle gives its
// buffers back to the system, instead of leaving holes between the heap's
// small objects that the process's resident memory keeps.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

#include "internal/platform/format/wipe.h"

namespace qv::platform::http {

// Buffers of Size bytes; each thread keeps at most Keep free ones.
template <std::size_t Size, std::size_t Keep>
class BufferPool {
 public:
  static constexpr std::size_t kSize = Size;

  static char* Take() {
    Free& f = Local();
    if (!Gone() && !f.bufs.empty()) {
      char* p = f.bufs.back();
      f.bufs.pop_back();
      return p;
    }
    return Map();
  }

  // Free buffers this thread's pool holds.
  static std::size_t FreeCount() { return Gone() ? 0 : Local().bufs.size(); }

  // used: how many leading bytes the holder ever wrote (at most Size).
  static void Give(char* p, std::size_t used) {
    Free& f = Local();
    if (!Gone() && f.bufs.size() < Keep) {
      SecureWipe(p, used < Size ? used : Size);
      f.bufs.push_back(p);
    } else {
      Unmap(p);  // the kernel zeroes the pages before it hands them out again
    }
  }

 private:
  struct Free {
    std::vector<char*> bufs;
    ~Free() {
      Gone() = true;
      for (char* p : bufs) Unmap(p);
      bufs.clear();
    }
  };
  static_assert(Size % 4096 == 0, "pooled buffers are whole pages");
  static char* Map() {
    void* p = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  static void Unmap(char* p) { ::munmap(p, Size); }
  // Set once the thread's pool is destroyed (a trivially destructible
  // flag, readable after that), so buffers freed late are deleted.
  static bool& Gone() {
    thread_local bool gone = false;
    return gone;
  }
  static Free& Local() {
    thread_local Free f;
    return f;
  }
};

// The HTTP server's connection read buffers. Connections that do not hold
// their buffer between requests (TLS) take one and give it back for every
// request, so a loop keeps as many free as it has such connections busy at
// once, up to 64: with fewer, each request beyond them would map, fault in
// and unmap fresh pages (measured at three times the CPU per kept-alive TLS
// request). 64 kept per loop cost at most 512 KiB after a burst.
using ConnReadBuffers = BufferPool<8192, 64>;

}  // namespace qv::platform::http
