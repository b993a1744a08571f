// Per-thread pools of fixed-size byte buffers for connections that need a
// buffer only while bytes are in flight: an idle connection gives its buffer
// back, and a busy loop reuses the same few without touching the allocator.
#pragma once

#include <cstddef>
#include <vector>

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

  static void Give(char* p) {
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

}  // namespace qv::platform::http
