// Reading and writing agent-protocol frames on a Stream: each frame is
// handed to the stream in one write, and a reader takes exactly the bytes of
// one frame, checking the announced length against the limit before it
// allocates the body. Bound the wait with qv::Await(ctx, ...) when needed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/stream/stream.h"
#include "internal/proto/codec.h"

namespace qv::proto {

// Writes one already encoded frame (EncodeMsg, EncodeStreamHeader, ...); the
// stream's error, or an encoding error that stops the write before any byte.
boost::asio::awaitable<Error> WriteEncoded(platform::Stream& s, Result<std::string> frame);

// One control message with a record as payload.
template <class T>
boost::asio::awaitable<Error> WriteMsg(platform::Stream& s, std::string_view type,
                                       const T& payload) {
  return WriteEncoded(s, EncodeMsg(type, payload));
}
// One control message without payload.
boost::asio::awaitable<Error> WriteMsg(platform::Stream& s, std::string_view type);

// The header frame that opens a data stream; above 16384 bytes of JSON it is
// refused and nothing is written.
boost::asio::awaitable<Error> WriteStreamHeader(platform::Stream& s, std::string_view tunnel_id,
                                                std::string_view proto,
                                                std::string_view remote_addr);

// One frame's body: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends inside the frame, other read errors as they
// come; a zero or too large length fails before the body is read (the stream
// is unusable afterwards).
boost::asio::awaitable<Result<std::string>> ReadFrame(platform::Stream& s, uint32_t max,
                                                      Error too_large);

// The rest of a frame whose header the caller has read itself (a wait for
// the next frame that holds no coroutine): ReadFrame's checks and errors
// from the header on. header must stay valid until the read completes.
boost::asio::awaitable<Result<std::string>> ReadFrameBody(platform::Stream& s,
                                                          const unsigned char* header,
                                                          uint32_t max, const Error& too_large);

// One control message; the payload is left for Envelope::Decode.
boost::asio::awaitable<Result<Envelope>> ReadMsg(platform::Stream& s);
// The same after the caller read the frame's header.
boost::asio::awaitable<Result<Envelope>> ReadMsgBody(platform::Stream& s,
                                                     const unsigned char* header);

// The header at the start of a data stream.
boost::asio::awaitable<Result<StreamHeader>> ReadStreamHeader(platform::Stream& s);

}  // namespace qv::proto
