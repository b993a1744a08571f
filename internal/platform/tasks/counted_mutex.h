// Mutexes that can count how often they are taken: the locks that every
// loop may reach on a request's path (the registry's, the meter's, a
// connection pool's) are of these types so that a test can show that a
// proxied request takes none of them. Counting is off unless a test turns
// it on; then every acquisition adds one to a process-wide total. Off, the
// cost is one relaxed load of a flag that is never written.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace qv {

struct LockCount {
  static std::atomic<bool>& On() {
    static std::atomic<bool> on{false};
    return on;
  }
  static std::atomic<uint64_t>& Total() {
    static std::atomic<uint64_t> n{0};
    return n;
  }
  static void Add() {
    if (On().load(std::memory_order_relaxed)) Total().fetch_add(1, std::memory_order_relaxed);
  }
  // Starts counting from zero.
  static void Start() {
    Total().store(0);
    On().store(true);
  }
  // Stops counting; the acquisitions counted since Start.
  static uint64_t Stop() {
    On().store(false);
    return Total().load();
  }
};

template <class M>
class Counted {
 public:
  void lock() {
    LockCount::Add();
    mu_.lock();
  }
  bool try_lock() {
    LockCount::Add();
    return mu_.try_lock();
  }
  void unlock() { mu_.unlock(); }

 protected:
  M mu_;
};

using CountedMutex = Counted<std::mutex>;

class CountedSharedMutex : public Counted<std::shared_mutex> {
 public:
  void lock_shared() {
    LockCount::Add();
    mu_.lock_shared();
  }
  bool try_lock_shared() {
    LockCount::Add();
    return mu_.try_lock_shared();
  }
  void unlock_shared() { mu_.unlock_shared(); }
};

}  // namespace qv
