// The copy loop between two byte streams, written once for the proxy's
// upgraded connections, the TCP tunnels and the test agent, over the memory
// kit's 32 KiB copy buffers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "internal/platform/memory/pool.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform {

// The copy buffers of the process: tunnel bytes, not wiped (the bytes of a
// TCP tunnel are the client's own, usually under its TLS); each thread keeps
// 64 free (2 MiB) for the copies of its loop.
using CopyBuffers = memory::BufferPool<memory::PoolConfig{.size = 32768, .keep = 64}>;
// The large buffers of busy copies: a read that fills a 32 KiB buffer means
// the source holds more, and the next reads take up to 128 KiB at once (a
// quarter of the system calls per byte on both sides, and as large frames
// into a multiplexed stream); a short read goes back to 32 KiB, so a copy
// that went quiet holds none. Each thread keeps 8 free (1 MiB).
using BigCopyBuffers = memory::BufferPool<memory::PoolConfig{.size = 131072, .keep = 8}>;

struct CopyHooks {
  // With true before each read is issued, with false when it completes (an
  // idle limit arms a timer around reads).
  std::function<void(bool reading)> on_read;
  // With the bytes of each completed write (byte counts).
  std::function<void(std::size_t n)> on_written;
};

// Copies src into dst until src ends or either side fails, with pooled
// buffers: the next read is already posted while the last piece is being
// written (so a multiplexed stream can hand its data straight into it), and
// pieces that arrived meanwhile leave in one gathered write. Two buffers
// take turns while dst keeps up; while dst holds its writes back, up to four
// fill (at most 256 KiB) and then leave together. Reads are 32 KiB, or
// 128 KiB while each read fills its buffer. True when src ended cleanly and everything
// read was written; false at the first error, at once (the caller then
// closes both streams, which ends a read still pending). The streams may
// live on other loops than the caller's: their completions all run on the
// caller's.
boost::asio::awaitable<bool> CopyStream(StreamPtr dst, StreamPtr src, CopyHooks hooks = {});

// The same copy with each stream served on its own loop: src is read on
// src's executor and dst written on dst's, with up to 8 pieces read ahead
// between them (the last ones to leave once src ends), instead of a trip
// across loops for every read or write and its answer. For bulk copies
// between a socket and a multiplexed stream of another loop's session: the
// stream's bytes are taken (and its window granted back) on the session's
// loop as they arrive, and its writes find the next pieces waiting.
// on_read runs on src's loop, on_written on dst's. True when src ended
// cleanly and everything read was written; false at the first error, at
// once.
boost::asio::awaitable<bool> CopyAcrossLoops(StreamPtr dst, StreamPtr src, CopyHooks hooks = {});

}  // namespace qv::platform
