// Coroutine frames from the pool kit. Asio keeps the frames of finished
// coroutines per thread in one small table that every allocation scans for a
// block large enough: the mix of frame sizes of a proxied request (192 to
// over 1,000 bytes, ten or so deep) misses it several times per request,
// each miss dropping a cached block and taking a new one from the heap, and
// frames over 1,020 bytes are never kept at all. Here every frame size up to
// kMaxPooledFrame has a pool of its own (one BufferPool per size class): a
// frame is taken from its class's free list in constant time, a frame freed
// on another loop's thread goes back through the class's depot, and only
// larger frames go to the heap.
//
// Every translation unit sees this header first (the build force-includes
// it): the specializations below replace Asio's table for its coroutine
// frames, and every unit must allocate and free them the same way.
#pragma once

#ifdef __cplusplus

#include <algorithm>
#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>
#include <new>

#include "internal/platform/memory/pool.h"

namespace qv::platform::memory {

// Frames up to this size come from the pools; larger ones from the heap.
inline constexpr std::size_t kMaxPooledFrame = 8192;

namespace frame_detail {

// Size classes: 16-byte steps up to 1 KiB, 64-byte steps up to 4 KiB,
// 256-byte steps up to 8 KiB (128 classes): a long-lived frame (an idle
// session's) holds at most a few percent more than its size.
constexpr std::size_t kClasses = 64 + 48 + 16;

constexpr std::size_t ClassOf(std::size_t n) {
  if (n <= 1024) return n <= 16 ? 0 : (n - 1) / 16;
  if (n <= 4096) return 64 + (n - 1025) / 64;
  return 112 + (n - 4097) / 256;
}

constexpr std::size_t ClassSize(std::size_t c) {
  if (c < 64) return (c + 1) * 16;
  if (c < 112) return 1024 + (c - 63) * 64;
  return 4096 + (c - 111) * 256;
}

// A thread keeps at least about 8 KiB of free frames per class (2 to 32
// frames), and beyond that as many as it has frames of the class in use, up
// to 256 KiB of them (KeepMaxOf): a loop that serves hundreds of requests at
// once holds hundreds of frames of each of a request's classes, and their
// number swings by a batch's worth whenever a read completes many answers
// at once; kept at 8 KiB, every frame of such a swing went to the heap and
// came back from it (ten heap blocks and more per request, on a heap whose
// free lists those churned). As the frames in use drain, the kept ones go
// with them. The pools themselves, and how they move frames through the
// depot, are frame_classes.h's.
constexpr std::size_t KeepOf(std::size_t c) {
  return std::min<std::size_t>(32, std::max<std::size_t>(2, 8192 / ClassSize(c)));
}
constexpr std::size_t KeepMaxOf(std::size_t c) {
  return std::max<std::size_t>(KeepOf(c), (256 << 10) / ClassSize(c));
}

}  // namespace frame_detail

// A block for a coroutine frame of n bytes, new-aligned. Out of line: the
// tables of the 128 classes' Take and Give would otherwise be instantiated
// in every unit that makes a coroutine, which was half of a small unit's
// code and of its compile time.
void* TakeFrame(std::size_t n);

// Gives back a block of TakeFrame(n), on any thread.
void GiveFrame(void* p, std::size_t n) noexcept;

}  // namespace qv::platform::memory

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base*, std::size_t size,
    std::size_t /*align: always the default, which new-aligned blocks meet*/) {
  static_assert(BOOST_ASIO_DEFAULT_ALIGN <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "pooled frames are new-aligned");
  return qv::platform::memory::TakeFrame(size);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base*, void* pointer, std::size_t size) {
  qv::platform::memory::GiveFrame(pointer, size);
}

}  // namespace boost::asio::detail

#endif  // __cplusplus
