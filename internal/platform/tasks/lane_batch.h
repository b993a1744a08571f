// What the calls of one lane batch share (see BlockingLane): light, so that
// code which only asks for the current batch (the store's reads) stays free
// of the lane's Asio machinery.
#pragma once

#include <array>

namespace qv {

// The calls that one drainer of a lane took together and runs in turn on its
// thread. Every one of them was queued before the batch was taken, so a
// resource made during the batch (a read snapshot begun by its first read)
// is at least as recent as each call's arrival, and may serve the rest of
// the batch: it is kept under a key and ended once the batch's last call has
// run, before the drainer takes more. One thread runs one batch at a time.
class LaneBatch {
 public:
  static constexpr int kMaxKept = 4;

  // The batch the calling thread runs now; null outside one.
  static LaneBatch* Current();

  // What is kept under key in this batch, or null.
  void* Find(const void* key) const {
    for (int i = 0; i < n_; ++i) {
      if (kept_[i].key == key) return kept_[i].value;
    }
    return nullptr;
  }
  // Keeps value under key until the batch ends, then calls end(value).
  // False (nothing kept) when kMaxKept things are kept already.
  bool Keep(const void* key, void* value, void (*end)(void*)) {
    if (n_ == kMaxKept) return false;
    kept_[n_++] = kept{key, value, end};
    return true;
  }

  LaneBatch(const LaneBatch&) = delete;
  LaneBatch& operator=(const LaneBatch&) = delete;

 private:
  friend class BlockingLane;
  // The thread's current batch until destroyed; then what it kept ends, the
  // last kept first.
  LaneBatch();
  ~LaneBatch();

  struct kept {
    const void* key;
    void* value;
    void (*end)(void*);
  };
  std::array<kept, kMaxKept> kept_{};
  int n_ = 0;
  LaneBatch* prev_;
};

}  // namespace qv
