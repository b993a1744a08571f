// The HTTP server's and the TLS stream's buffers, from the memory kit: a
// connection holds one only while bytes are in flight, so an idle
// connection gives its buffer back and a busy loop reuses the same few. A
// buffer given back is wiped first (the bytes its holder used), so request
// bodies and credentials do not outlive the request in a pooled buffer; the
// buffers are pages of their own, so a burst of busy connections that then
// go idle gives its memory back to the system.
#pragma once

#include <cstddef>

#include "internal/platform/memory/pool.h"

namespace qv::platform::http {

// Paged, wiped buffers of Size bytes; each thread keeps at most Keep free.
template <std::size_t Size, std::size_t Keep>
using BufferPool = memory::BufferPool<memory::PoolConfig{
    .size = Size, .keep = Keep, .pages = true, .wipe = true}>;

// The HTTP server's connection read buffers. Connections that do not hold
// their buffer between requests (TLS) take one and give it back for every
// request, so a loop keeps as many free as it has such connections busy at
// once, up to 64: with fewer, each request beyond them would map, fault in
// and unmap fresh pages (measured at three times the CPU per kept-alive TLS
// request). 64 kept per loop cost at most 512 KiB after a burst.
using ConnReadBuffers = BufferPool<8192, 64>;

}  // namespace qv::platform::http
