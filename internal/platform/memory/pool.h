// The one pool kit: every buffer and recycled object of the process comes
// from here, so that each cache is a setting of one mechanism instead of a
// pool of its own. Which one a new user takes:
//  - Bytes of one fixed size, held while I/O is in flight (connection read
//    buffers, copy buffers, received-data blocks, record buffers): a
//    BufferPool with its own PoolConfig, through Take/Give or a Lease.
//      .wipe   when secrets may pass through the bytes (request heads and
//              bodies, plaintext): what the holder used is zeroed on Give;
//      .pages  when a burst's memory must go back to the system once the
//              connections are idle: buffers are pages of their own, not
//              heap blocks between the heap's small objects, unmapped when
//              the thread keeps enough (the kernel zeroes them);
//      .keep_max when a loop fills and drains the same amount over and over
//              (flow-control windows): a thread keeps as many free as it has
//              in use, up to keep_max, so it stops going to the allocator
//              (which returns the memory and faults it in again);
//      .hold_ms with keep_max, when what a thread uses swings faster than
//              the buffers are worth mapping again (a burst of new TLS
//              connections, each holding one for a record or two): the
//              thread keeps as many free as its peak in use over the last
//              hold_ms to 2 * hold_ms, not only as many as it uses now, and
//              gives the rest back at once when that peak has passed;
//      .depot  when loops hand bursts to each other: what a thread does not
//              keep goes to one process-wide depot in batches under a lock,
//              and a thread that runs dry takes a batch from there before it
//              goes to the allocator (a page fault costs about 30 us here);
//    No prefaulting: buffers are written before they are read, so none is
//    zeroed or touched on Take; a pool that must not fault on its hot path
//    sizes its keep and depot to the working set instead.
//  - Objects kept with their capacity (strings, vectors, header lists):
//    Spares<T, SparesConfig>; an object that grew beyond max_bytes is not
//    kept, so one huge answer does not pin its memory; with keep_max, a
//    thread keeps as many as it has taken and not given back, up to
//    keep_max, as BufferPool's keep_max does.
// Every list is per thread (a loop's thread touches its own without a lock);
// a buffer given back on another thread counts there. Thread-local state is
// trivially destructible, so buffers given back while the thread exits (by
// other thread-local destructors) are released instead of kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/memory/wipe.h"

namespace qv::platform::memory {

struct PoolConfig {
  std::size_t size = 0;      // bytes per buffer
  std::size_t keep = 0;      // free buffers a thread keeps (the floor with keep_max)
  std::size_t keep_max = 0;  // 0: keep is fixed; else keep up to the buffers in use
  long hold_ms = 0;          // with keep_max: keep up to the peak in use this long (0: none)
  std::size_t depot = 0;     // free buffers the process-wide depot holds (0: none)
  std::size_t batch = 32;    // buffers moved to or from the depot at once
  bool pages = false;        // whole pages of their own, unmapped when not kept
  bool wipe = false;         // zero the bytes used on Give
};

namespace detail {

struct FreeNode {
  FreeNode* next;
};

void* MapPages(std::size_t n);
void UnmapPages(void* p, std::size_t n) noexcept;
// Milliseconds of a monotonic clock (out of line: every unit sees this
// header, most without a clock).
long MonotonicMs() noexcept;

struct Depot {
  std::mutex mu;
  FreeNode* head = nullptr;  // guarded by mu
  std::size_t n = 0;         // guarded by mu
};

struct ThreadList {
  FreeNode* head = nullptr;
  std::size_t n = 0;
  FreeNode* spilled = nullptr;  // on its way to the depot, in one batch
  std::size_t nspilled = 0;
  long in_use = 0;  // taken on this thread less those given back here
  // hold_ms: the peak of in_use in the window that began at window_ms, and
  // in the one before it.
  long peak = 0, last_peak = 0;
  long window_ms = 0;
  bool registered = false;
  bool gone = false;
};

}  // namespace detail

template <PoolConfig C>
class BufferPool {
  static_assert(C.size >= sizeof(detail::FreeNode), "a free buffer holds its list link");
  static_assert(!C.pages || C.size % 4096 == 0, "paged buffers are whole pages");
  static_assert(C.hold_ms == 0 || C.keep_max > 0, "a held peak bounds a growing keep");

 public:
  static constexpr std::size_t kSize = C.size;

  // A buffer of kSize bytes, not zeroed.
  static char* Take() {
    detail::ThreadList& l = Local();
    ++l.in_use;
    if constexpr (C.hold_ms > 0) {
      Roll(l);
      l.peak = std::max(l.peak, l.in_use);
    }
    if (l.head == nullptr && !l.gone) Refill(l);
    if (detail::FreeNode* f = l.head) {
      l.head = f->next;
      --l.n;
      return reinterpret_cast<char*>(f);
    }
    return static_cast<char*>(Allocate());
  }

  // used: how many leading bytes the holder may have written (at most kSize).
  static void Give(void* p, std::size_t used = kSize) {
    if constexpr (C.wipe) SecureWipe(p, std::min(used, kSize));
    detail::ThreadList& l = Local();
    --l.in_use;
    auto* f = static_cast<detail::FreeNode*>(p);
    if (l.gone) {
      Release(f);
      return;
    }
    if (!l.registered) Register(l);
    if constexpr (C.hold_ms > 0) Roll(l);
    const std::size_t keep = Keep(l);
    if constexpr (C.hold_ms > 0) {
      // A peak that has passed: what it kept goes back at once.
      while (l.n > keep) {
        detail::FreeNode* extra = l.head;
        l.head = extra->next;
        --l.n;
        Spill(l, extra);
      }
    }
    if (l.n >= keep) {
      Spill(l, f);
      // Above what the thread uses now: one more goes, so the list shrinks
      // as fast as the buffers in use do.
      if (l.n > keep) {
        detail::FreeNode* extra = l.head;
        l.head = extra->next;
        --l.n;
        Spill(l, extra);
      }
      return;
    }
    f->next = l.head;
    l.head = f;
    ++l.n;
  }

  // Free buffers this thread keeps.
  static std::size_t FreeCount() { return Local().gone ? 0 : Local().n; }
  // Free buffers in the process-wide depot.
  static std::size_t DepotCount() {
    detail::Depot& d = SharedDepot();
    std::lock_guard lk(d.mu);
    return d.n;
  }

 private:
  static detail::ThreadList& Local() {
    static constinit thread_local detail::ThreadList l;
    return l;
  }
  static detail::Depot& SharedDepot() {
    static auto* d = new detail::Depot;  // never destroyed: threads give back as they exit
    return *d;
  }
  static std::size_t Keep(const detail::ThreadList& l) {
    if constexpr (C.keep_max == 0) {
      return C.keep;
    } else {
      long use = l.in_use;
      if constexpr (C.hold_ms > 0) use = std::max({use, l.peak, l.last_peak});
      const std::size_t used = use > 0 ? static_cast<std::size_t>(use) : 0;
      return std::min(C.keep_max, std::max(C.keep, used));
    }
  }
  // Starts a new window of the peak once hold_ms have passed; after a
  // quiet spell of two windows or more the old peaks are gone.
  static void Roll(detail::ThreadList& l) {
    const long now = detail::MonotonicMs();
    const long since = now - l.window_ms;
    if (since < C.hold_ms) return;
    l.last_peak = since < 2 * C.hold_ms ? l.peak : l.in_use;
    l.peak = l.in_use;
    l.window_ms = now;
  }
  static void* Allocate() {
    if constexpr (C.pages) {
      return detail::MapPages(C.size);
    } else {
      return ::operator new(C.size);
    }
  }
  static void Release(detail::FreeNode* f) {
    if constexpr (C.pages) {
      detail::UnmapPages(f, C.size);
    } else {
      ::operator delete(f, C.size);
    }
  }
  static void ReleaseList(detail::FreeNode* list) {
    while (detail::FreeNode* f = list) {
      list = f->next;
      Release(f);
    }
  }
  // Gives the list to the depot; what does not fit there is released.
  static void ToDepot(detail::FreeNode* list) {
    if constexpr (C.depot > 0) {
      detail::Depot& d = SharedDepot();
      std::lock_guard lk(d.mu);
      while (list && d.n < C.depot) {
        detail::FreeNode* f = list;
        list = f->next;
        f->next = d.head;
        d.head = f;
        ++d.n;
      }
    }
    ReleaseList(list);
  }
  static void Spill(detail::ThreadList& l, detail::FreeNode* f) {
    if constexpr (C.depot == 0) {
      Release(f);
    } else {
      f->next = l.spilled;
      l.spilled = f;
      if (++l.nspilled >= C.batch) {
        detail::FreeNode* list = l.spilled;
        l.spilled = nullptr;
        l.nspilled = 0;
        ToDepot(list);
      }
    }
  }
  // The thread's list ran dry: its own spilled buffers come back first,
  // then a batch from the depot.
  static void Refill(detail::ThreadList& l) {
    if (l.spilled != nullptr) {
      l.head = l.spilled;
      l.n = l.nspilled;
      l.spilled = nullptr;
      l.nspilled = 0;
      return;
    }
    if constexpr (C.depot > 0) {
      if (!l.registered) Register(l);
      detail::Depot& d = SharedDepot();
      std::lock_guard lk(d.mu);
      for (std::size_t i = 0; i < C.batch && d.head; ++i) {
        detail::FreeNode* f = d.head;
        d.head = f->next;
        --d.n;
        f->next = l.head;
        l.head = f;
        ++l.n;
      }
    }
  }
  // At the thread's exit its free buffers go to the depot (or are released).
  struct Drain {
    ~Drain() {
      detail::ThreadList& l = Local();
      l.gone = true;
      ToDepot(l.head);
      ToDepot(l.spilled);
      l.head = l.spilled = nullptr;
      l.n = l.nspilled = 0;
    }
  };
  static void Register(detail::ThreadList& l) {
    l.registered = true;
    thread_local Drain drain;
    (void)drain;
  }
};

// One buffer of a BufferPool, given back when dropped or reset.
template <class Pool>
class Lease {
 public:
  Lease() = default;
  static Lease Take() { return Lease(Pool::Take()); }
  Lease(Lease&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }

  char* data() const { return p_; }
  static constexpr std::size_t size() { return Pool::kSize; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(std::size_t used = Pool::kSize) {
    if (p_ != nullptr) Pool::Give(std::exchange(p_, nullptr), used);
  }

 private:
  explicit Lease(char* p) : p_(p) {}
  char* p_ = nullptr;
};

struct SparesConfig {
  std::size_t keep = 0;       // objects a thread keeps (the floor with keep_max)
  std::size_t max_bytes = 0;  // an object holding more is not kept
  bool wipe = false;          // zero a string's bytes on Give
  // 0: keep is fixed; else a thread keeps as many as it has out (taken and
  // not given back), up to keep_max: a loop with hundreds of requests in
  // flight holds hundreds of each request's objects, and a fixed keep sized
  // for a few dozen sent every one beyond it to the heap and back whenever a
  // batch of answers ended. An object dropped without Give still counts as
  // out, which can only make the thread keep more, never beyond keep_max.
  std::size_t keep_max = 0;
};

// Objects kept per thread with their capacity: Take gives a kept one (or a
// new T), Give keeps v when there is room and it holds at most max_bytes.
template <class T, SparesConfig C>
class Spares {
 public:
  static T Take() {
    if (Gone()) return T();
    if constexpr (C.keep_max > 0) ++Out();
    std::vector<T>& l = List();
    if (l.empty()) return T();
    T v = std::move(l.back());
    l.pop_back();
    return v;
  }
  // bytes: what v holds (its capacity in bytes, as its user counts it).
  static void Give(T&& v, std::size_t bytes) {
    if constexpr (C.wipe) {
      static_assert(std::is_same_v<T, std::string>, "wipe is for strings");
      SecureWipe(v);
    }
    if (Gone()) return;
    std::size_t keep = C.keep;
    if constexpr (C.keep_max > 0) {
      long& out = Out();
      if (out > 0) --out;
      keep = std::min(C.keep_max, std::max(C.keep, static_cast<std::size_t>(out)));
    }
    if (bytes > C.max_bytes) return;
    std::vector<T>& l = List();
    if (l.size() < keep) {
      l.push_back(std::move(v));
    } else if constexpr (C.keep_max > 0) {
      // Above what the thread has out now: one more goes, so the list
      // shrinks as fast as the objects out do.
      if (l.size() > keep) l.pop_back();
    }
  }
  static std::size_t FreeCount() { return Gone() ? 0 : List().size(); }

 private:
  // Taken on this thread and not given back here (keep_max only).
  static long& Out() {
    static constinit thread_local long out = 0;
    return out;
  }
  struct Holder {
    std::vector<T> list;
    ~Holder() { Gone() = true; }
  };
  // Trivially destructible, so readable after the thread's list is gone.
  static bool& Gone() {
    static constinit thread_local bool gone = false;
    return gone;
  }
  static std::vector<T>& List() {
    thread_local Holder h;
    return h.list;
  }
};

// An allocator whose blocks come from a BufferPool of their own size (one
// pool per allocated type, rounded up to 16 bytes), for objects that a hot
// path makes and drops once per request (std::allocate_shared with it takes
// no heap block once a thread has spares). Keep: free blocks a thread keeps.
// Depot: for blocks that one loop takes and another gives back (a handler
// handed to another loop, an operation completed there): what the giving
// thread does not keep goes to the depot in batches and the taking thread
// refills from there, so neither goes to the allocator once both have run a
// while (the depot's lock is taken once per batch, not per block).
template <class T, std::size_t Keep = 64, std::size_t Depot = 0>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U, Keep, Depot>&) noexcept {}
  template <class U>
  struct rebind {
    using other = PoolAllocator<U, Keep, Depot>;
  };
  // <void> names the allocator only (handlers bound to it are rebound to
  // the types made with it).
  static constexpr std::size_t kBlock = [] {
    if constexpr (std::is_void_v<T>) {
      return std::size_t{16};
    } else {
      static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "pool blocks are new-aligned");
      return std::max<std::size_t>(16, (sizeof(T) + 15) / 16 * 16);
    }
  }();
  using Pool = BufferPool<PoolConfig{.size = kBlock, .keep = Keep, .depot = Depot}>;
  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return reinterpret_cast<T*>(Pool::Take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    Pool::Give(p, 0);
  }
  template <class U>
  bool operator==(const PoolAllocator<U, Keep, Depot>&) const noexcept {
    return true;
  }
};

// The blocks of handlers and operations that cross loops, kept per thread
// and moved between threads through the depot.
template <class T>
using HandoffAllocator = PoolAllocator<T, 64, 4096>;

}  // namespace qv::platform::memory
