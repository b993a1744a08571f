// The data path of a WebSocket's byte-stream view: our own frame codec over
// the connection's stream once the handshake is done. A read takes as much as
// the socket holds straight into the caller's buffer and decodes every frame
// in it in place (unmasking, dropping headers, answering pings) before it
// completes; a write goes out as one binary message in one gathered socket
// write. Control frames (pongs, the close frame) wait for the message being
// written and never split it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/platform/stream/stream.h"

namespace qv::platform::websocket {

struct FrameStreamOptions {
  // The client role masks what it sends and refuses masked frames; the
  // server role the reverse.
  bool client = false;
  // Frames handed to the connection per write (at most 16), of a cut
  // message or of several messages written in one call (the stream is a
  // platform::MessageWriter): 1, one write each, as common client libraries
  // do; more gathers that many frames into one write, same bytes on the
  // wire, fewer system calls.
  uint32_t frames_per_write = 1;
  // Largest incoming message in bytes; 0 means no limit.
  uint64_t read_limit = 0;
  // Each message is cut into frames of at most this many payload bytes, each
  // frame its own write of the connection, as common client libraries do
  // with their write buffer; 0 means one frame per message.
  std::size_t write_frame_size = 0;
};

class FrameStream : public Stream {
 public:
  // Sends a close frame with the code (and reason, cut to fit) after the
  // message being written, if any; h completes once it is on the stream.
  // Later writes fail (broken pipe); reads go on until the peer's close.
  virtual void AsyncClose(uint16_t code, std::string_view reason, DoneHandler h) = 0;
};

// inner: the connection after the handshake. strand: the executor that all
// of the engine's state lives on; the stream reports it as its executor, so
// a user that keeps its own state there completes without a hop. The stream
// holds inner (and writer) itself: the connection object that made it need
// not outlive it. writer: where inner's writes go unchanged when inner only
// wraps the reads of another stream (null: inner itself); writes that a TCP
// socket takes at once go to it directly, one after another, without a trip
// through the loop.
std::shared_ptr<FrameStream> NewFrameStream(StreamPtr inner, boost::asio::any_io_executor strand,
                                            FrameStreamOptions opts, StreamPtr writer = nullptr);

}  // namespace qv::platform::websocket
