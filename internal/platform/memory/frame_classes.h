// The pools behind TakeFrame and GiveFrame, one per size class of
// frame_pool.h, with the settings that frame_pool.cpp and its tests alone
// depend on: kept apart from frame_pool.h, which every unit (and the
// precompiled header) includes, so that tuning them rebuilds two files.
#pragma once

#include <algorithm>
#include <cstddef>

#include "internal/platform/memory/frame_pool.h"
#include "internal/platform/memory/pool.h"

namespace qv::platform::memory::frame_detail {

// A thread keeps its floor and as many free frames as it has in use (see
// KeepOf and KeepMaxOf); as the frames in use drain, the kept ones go with
// them, half of them to the depot, where frames freed on another loop than
// the one that made them also go back to their maker. The depot holds as many as one
// thread may keep (256 KiB of the class): at 512 connections on two loops a
// loop's frames in use swing by a few hundred whenever a batch of answers
// ends, and a depot of four times the floor (128 frames of 224 bytes) let
// the drain of each swing go to the heap and the next rise come back from
// it (eleven classes, a heap block each 3 to 10 requests, and a depot lock
// for most of those). What a burst of coroutines leaves beyond that is
// still given back to the heap.
// Frames go to and come from the depot 16 at a time (half the floor, 1 to
// 16 frames, took its lock every few frames of a class that flows from one
// loop to another).
constexpr std::size_t BatchOf(std::size_t /*c*/) { return 16; }
template <std::size_t C>
using ClassPool = BufferPool<PoolConfig{.size = ClassSize(C),
                                        .keep = KeepOf(C),
                                        .keep_max = KeepMaxOf(C),
                                        .depot = KeepMaxOf(C),
                                        .batch = BatchOf(C)}>;

}  // namespace qv::platform::memory::frame_detail
