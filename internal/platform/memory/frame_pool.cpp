/*
 * Turns a frame size known only at run time into a call on the matching compile-time pool, through
 * two constexpr tables indexed by size class.
 */
#include "internal/platform/memory/frame_pool.h"

#include <array>
#include <utility>

#include "internal/platform/memory/frame_classes.h"

namespace qv::platform::memory {

namespace frame_detail {
namespace {

template <std::size_t... C>
constexpr auto MakeTakes(std::index_sequence<C...>) {
  return std::array<char* (*)(), sizeof...(C)>{&ClassPool<C>::Take...};
}
template <std::size_t... C>
constexpr auto MakeGives(std::index_sequence<C...>) {
  return std::array<void (*)(void*, std::size_t), sizeof...(C)>{&ClassPool<C>::Give...};
}
constexpr auto kTakes = MakeTakes(std::make_index_sequence<kClasses>());
constexpr auto kGives = MakeGives(std::make_index_sequence<kClasses>());

}  // namespace
}  // namespace frame_detail

void* TakeFrame(std::size_t n) {
  if (n > kMaxPooledFrame) return ::operator new(n);
  return frame_detail::kTakes[frame_detail::ClassOf(n)]();
}

void GiveFrame(void* p, std::size_t n) noexcept {
  if (n > kMaxPooledFrame) return ::operator delete(p, n);
  // No used bytes are reported because these pools do not wipe. n must fall in the class the block
  // was taken from, or it joins another class's list.
  frame_detail::kGives[frame_detail::ClassOf(n)](p, 0);
}

}  // namespace qv::platform::memory
