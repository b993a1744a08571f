// Per-thread pools of fixed-size byte buffers for connections that need a
// buffer only while bytes are in flight: an idle connection gives its buffer
// back, and a busy loop reuses the same few without touching the allocator.
// A buffer given back is wiped first (the bytes its holder used), so request
// bodies and credentials do not outlive the request in a pooled buffer.
#pragma once

#include <cstddef>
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
    return new char[Size];
  }

  // Free buffers this thread's pool holds.
  static std::size_t FreeCount() { return Gone() ? 0 : Local().bufs.size(); }

  // used: how many leading bytes the holder ever wrote (at most Size).
  static void Give(char* p, std::size_t used) {
    SecureWipe(p, used < Size ? used : Size);
    Free& f = Local();
    if (!Gone() && f.bufs.size() < Keep) {
      f.bufs.push_back(p);
    } else {
      delete[] p;
    }
  }

 private:
  struct Free {
    std::vector<char*> bufs;
    ~Free() {
      Gone() = true;
      for (char* p : bufs) delete[] p;
      bufs.clear();
    }
  };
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

// The HTTP server's connection read buffers. A loop reuses a few at a time;
// more kept free would only hold memory after a burst.
using ConnReadBuffers = BufferPool<8192, 64>;

}  // namespace qv::platform::http
