// The multiplexer's received-bytes blocks (a use of the memory kit) and its
// queues: a stream's unread bytes in a chain of blocks, and a first-in
// first-out queue that holds no memory while empty. Private to the package.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "internal/platform/memory/pool.h"

namespace qv::platform::mux::detail {

// Blocks of received bytes, from the memory kit. A session's state is
// touched on its loop's thread only, so each loop reuses its own blocks
// without a lock. A thread keeps as many free blocks as it has in use (at
// least 64, at most 4096): a loop whose streams fill and drain their windows
// over and over stops going to the allocator (which would return the memory
// to the system and fault it in again each time). What a thread does not
// keep goes to the depot shared by every thread (in batches of 32 under one
// lock), and a thread that runs dry takes a batch from there before it goes
// to the allocator: a loop that starts a burst of streams takes memory that
// another loop used before instead of faulting in fresh pages, a fault per
// 4 KiB (connections go to the loops in turn, so each burst may land on
// another loop). The depot holds what one session's 64 streams buffer at
// their full 1 MiB windows: with less, a session whose application lags
// behind gave the excess of every transfer to the allocator, which returned
// it to the system, and faulted as many fresh blocks in on the next one (64
// streams echoing 2 MiB each: 1,000 to 1,500 new blocks and 1,400 page
// faults a run with a 24 MiB depot; 0 to 68 new blocks and about 110 faults
// once 64 MiB had filled). Freeing a block on another thread only counts
// there.
inline constexpr std::size_t kBlockSize = 16 * 1024;

// A block's bytes follow its header in the same buffer: kBlockSize of them,
// or kSmallBlockSize in a small block.
struct Block {
  Block* next = nullptr;
  uint32_t begin = 0, end = 0;
  uint32_t cap = 0;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A small message that waits for its reader (an agent's "auth" on the
// control stream, before the session reads it) takes a small block: a burst
// of a few hundred new sessions would otherwise take as many 16 KiB blocks
// at once, which the threads then keep as spares for good.
inline constexpr std::size_t kSmallBlockBytes = 512;
inline constexpr std::size_t kSmallBlockSize = kSmallBlockBytes - sizeof(Block);

using BlockPool = memory::BufferPool<memory::PoolConfig{
    .size = sizeof(Block) + kBlockSize,
    .keep = 64,        // 1 MiB per thread: one stream's largest window
    .keep_max = 4096,  // 64 MiB per thread
    .depot = 4096,     // 64 MiB for the process
    .batch = 32}>;

using SmallBlockPool =
    memory::BufferPool<memory::PoolConfig{.size = kSmallBlockBytes, .keep = 256}>;

// The bytes are written before they are read.
inline Block* NewBlock(bool small) {
  Block* b = new (small ? SmallBlockPool::Take() : BlockPool::Take()) Block;
  b->cap = static_cast<uint32_t>(small ? kSmallBlockSize : kBlockSize);
  return b;
}

inline void FreeBlock(Block* b) {
  const bool small = b->cap == kSmallBlockSize;
  b->~Block();
  if (small) {
    SmallBlockPool::Give(b);
  } else {
    BlockPool::Give(b);
  }
}

// Received bytes of one stream not yet read, in a chain of fixed-size blocks:
// appending never moves the bytes already queued, and a stream that fills
// and drains its window again and again reuses a few cached blocks instead
// of growing a buffer (copying it each time) and faulting in fresh pages.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Release(); }

  std::size_t size() const { return size_; }
  void Append(const uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (!tail_ || tail_->end == tail_->cap) {
        // Small only as the first block: bulk data goes on in full ones.
        Block* b = NewBlock(!head_ && n <= kSmallBlockSize);
        if (tail_) {
          tail_->next = b;
        } else {
          head_ = b;
        }
        tail_ = b;
      }
      std::size_t k = std::min<std::size_t>(n, tail_->cap - tail_->end);
      std::memcpy(tail_->data() + tail_->end, p, k);
      tail_->end += k;
      size_ += k;
      p += k;
      n -= k;
    }
  }
  std::size_t Take(uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && head_) {
      std::size_t k = std::min<std::size_t>(n - got, head_->end - head_->begin);
      std::memcpy(out + got, head_->data() + head_->begin, k);
      head_->begin += k;
      size_ -= k;
      got += k;
      if (head_->begin == head_->end) PopHead();
    }
    return got;
  }
  void Release() {
    while (head_) PopHead();
    size_ = 0;
  }

 private:
  void PopHead() {
    Block* b = head_;
    head_ = b->next;
    if (!head_) tail_ = nullptr;
    FreeBlock(b);
  }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A first-in first-out queue that holds no memory while empty. Its elements
// sit in one vector from a read position on: a push is an append, a pop
// moves the read position, so a queue of frames costs no allocation per
// frame (a std::deque of elements this large takes a block per element).
// A queue that empties hands its vector to a spare of its thread and the
// next queue to fill there takes it back, so a busy queue that empties after
// every write allocates nothing either, while the queues of idle sessions
// hold nothing at all. A thread keeps two, each with room for up to 1,024
// elements: a busy session's control and data queues fill at once, and at
// 512 connections a round queues several hundred frames (with one spare
// that kept room for 256, one frame queued in 32 took a new vector, of
// 80 KiB and more, at about 2,000 instructions each). A vector made anew
// starts with room for a round's usual frames.
template <class T>
class LazyQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  bool empty() const { return head_ == v_.size(); }
  std::size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  void push_back(T v) {
    if (v_.capacity() == 0) {
      v_ = Spare::Take();
      if (v_.capacity() == 0) v_.reserve(kFirstRoom);
    } else if (head_ >= kCompactAt && head_ * 2 >= v_.size()) {
      // A queue that never quite empties would otherwise grow for ever:
      // the consumed front goes once it is at least half of the vector.
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    v_.push_back(std::move(v));
  }
  void pop_front() {
    v_[head_++] = T();  // drops what the element still holds
    if (empty()) Release();
  }
  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  iterator erase(iterator it) {
    auto at = it - v_.begin();
    v_.erase(it);
    if (empty()) {
      Release();
      return end();
    }
    return v_.begin() + at;
  }
  void clear() {
    std::vector<T>().swap(v_);
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAt = 16;
  static constexpr std::size_t kMaxSpare = 1024;  // elements a thread's spare may keep room for
  static constexpr std::size_t kFirstRoom = 16;

  using Spare = memory::Spares<std::vector<T>,
                               memory::SparesConfig{.keep = 2, .max_bytes = kMaxSpare * sizeof(T)}>;

  void Release() {
    v_.clear();
    head_ = 0;
    Spare::Give(std::move(v_), v_.capacity() * sizeof(T));
    std::vector<T>().swap(v_);
  }
  std::vector<T> v_;
  std::size_t head_ = 0;
};

}  // namespace qv::platform::mux::detail
