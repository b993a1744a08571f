// A byte stream whose writes each go out as a unit of their own (a WebSocket
// byte stream: one message per write) may also take several such writes in
// one call, so that a writer with a batch of them (the multiplexer's client
// role: each frame header and each body a message) need not pay a system
// call for each.
#pragma once

#include <cstddef>
#include <span>

#include "internal/platform/stream/stream.h"

namespace qv::platform {

// Found on a Stream with dynamic_cast. Each write stays a unit of its own,
// the same bytes in the same order; the stream may hand them to its
// connection together.
class MessageWriter {
 public:
  // bufs holds the buffers of every write; ends[i] is the index in bufs one
  // past the last buffer of write i (rising; the last is bufs.size()).
  // Completes once all are written, with their total, or with a failure
  // (nothing said of how much went out). Both spans are consumed before the
  // call returns; the bytes must stay valid until completion.
  virtual void AsyncWriteMessages(std::span<const boost::asio::const_buffer> bufs,
                                  std::span<const std::size_t> ends,
                                  Stream::IoHandler handler) = 0;

 protected:
  ~MessageWriter() = default;
};

}  // namespace qv::platform
