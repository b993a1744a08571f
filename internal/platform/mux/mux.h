// The stream multiplexer of the agent protocol: many ordered, flow-controlled
// byte streams over one byte stream (a WebSocket byte stream, a socket). The
// frame format is in frame.h; sessions and streams are platform::Streams'
// peers: a mux stream is itself a platform::Stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/mux/frame.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::mux {

// Why opens, accepts or the whole session failed. Stream reads and writes
// complete with error codes instead; ToError maps those onto these values.
extern const Error ErrSessionShutdown;      // the multiplexed connection has ended
extern const Error ErrStreamClosed;         // write after this side's half-close
extern const Error ErrConnectionReset;      // the stream was reset (RST)
extern const Error ErrRemoteGoAway;         // the peer accepts no new streams
extern const Error ErrStreamsExhausted;     // no stream IDs left
extern const Error ErrKeepAliveTimeout;     // a ping went unanswered
extern const Error ErrWriteTimeout;         // a frame could not be written in time
extern const Error ErrOpenTimeout;          // an opened stream was never acknowledged
extern const Error ErrStreamCloseTimeout;   // the peer never finished a half-closed stream
extern const Error ErrInvalidVersion;       // frame version other than 0
extern const Error ErrInvalidType;          // frame type above 3
extern const Error ErrRecvWindowExceeded;   // data beyond the receive window
extern const Error ErrDuplicateStream;      // SYN for an ID already in use
extern const Error ErrUnexpectedFlag;       // FIN in a state that allows none
extern const Error ErrRemoteProtocolError;  // the peer went away reporting our fault
extern const Error ErrRemoteInternalError;  // the peer went away on its own failure
extern const Error ErrConnectionEnded;      // the underlying byte stream failed or ended

// Error codes that stream operations complete with:
//   eof                  the peer half-closed and every byte has been read
//   connection_reset     the stream was reset (either side)
//   operation_aborted    Close on this stream, or the operation was cancelled
//   timed_out            write time-out, or the half-close wait ran out
//   broken_pipe          write after this side's half-close
//   connection_aborted   the whole session has ended
Error ToError(const boost::system::error_code& ec);

// Writes one log line; an empty function discards the log.
using LogFunc = std::function<void(std::string_view line)>;
LogFunc StderrLog();

// Settings of one session. The defaults are the multiplexer's own; the agent
// endpoint passes its own values (AgentEndpointSettings in agent_settings.h).
struct Settings {
  // Streams the peer opened that are not yet accepted; also the number of
  // this side's opened streams that may wait for their acknowledgement, but
  // never more than 256 of those (peers commonly reset SYNs beyond 256
  // unaccepted streams).
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  // A stream accepted here holds its acknowledgement (the window update with
  // ACK, made at the accept as always) until its first write, and sends it
  // in the same write: for a peer that writes on a new stream before it is
  // acknowledged and then waits for the answer (an agent on its control
  // stream), one write less. The same frames go out in the same order; the
  // held one leaves before any other frame of the stream, when the stream
  // ends or the peer ends its side, and when a read of the stream still
  // waits for input a turn of the loop after it began.
  bool AckWithFirstWrite = false;
  std::chrono::milliseconds KeepAliveInterval{30'000};
  // Time for a queued frame to reach the byte stream, and for a ping's answer.
  std::chrono::milliseconds ConnectionWriteTimeout{10'000};
  // Largest receive window granted per stream (at least 256 KiB).
  uint32_t MaxStreamWindowSize = kInitialWindow;
  // A stream opened here and not acknowledged in this time ends the session.
  std::chrono::milliseconds StreamOpenTimeout{75'000};
  // After this side's FIN, the wait for the peer's FIN before RST.
  std::chrono::milliseconds StreamCloseTimeout{300'000};
  // A read this long after the one before marks the session quiet: it then
  // waits for input without its receive loop, which an idle session would
  // otherwise hold for its whole life, at the cost of a wait before its
  // next read. 0: every session waits so after each read.
  std::chrono::milliseconds QuietReadGap{5};
  LogFunc LogOutput = StderrLog();
};

// One multiplexed stream. Reads and writes follow the platform::Stream rules
// (one read and one write at a time, any thread); a write completes once its
// bytes are on the byte stream and never sends more than the send window
// allows, so a slow reader holds the writer back. AsyncCloseWrite sends FIN
// (reads go on until the peer's FIN or the close time-out); Close fails
// pending operations at once, sends FIN and discards what still arrives;
// Reset sends RST. Neither takes back a write whose frame is already on the
// byte stream: that write completes when it has gone, with its bytes (a
// write either went out whole or fails having sent nothing). Destroying the
// last handle closes the stream. Deadlines
// are contexts: qv::Await(ctx, ...) cancels a pending read or write.
class Stream : public platform::Stream {
 public:
  virtual uint32_t ID() const = 0;
  virtual void Reset() = 0;
  // Bytes (copied) that go out ahead of the first write's own, in its frame,
  // before any operation on the stream: an opener's header then costs no
  // write of its own. That write reports (and an observer sees) only its own bytes,
  // and completes only once the prefix has gone whole; a stream that is
  // never written sends none of it.
  virtual void PrefixFirstWrite(std::string_view bytes) = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// One multiplexed connection. It owns the byte stream and closes it when the
// session ends: on Close, a failed keep-alive, a missing acknowledgement, a
// protocol error or a failure of the byte stream. Destroying the last handle
// closes the session.
class Session {
 public:
  virtual ~Session() = default;

  // Opens a stream (SYN with this side's window grant). Waits only while
  // AcceptBacklog opened streams await their acknowledgement.
  virtual boost::asio::awaitable<Result<StreamPtr>> Open(Context ctx) = 0;
  // Takes the next stream the peer opened (sends its ACK and window grant).
  virtual boost::asio::awaitable<Result<StreamPtr>> Accept(Context ctx) = 0;
  // The same without a coroutine, for a caller that waits a long time and
  // would otherwise keep frames for it: h gets what Accept returns (an error
  // and no stream, or a stream), never inline.
  using AcceptHandler = boost::asio::any_completion_handler<void(Error, StreamPtr)>;
  virtual void AsyncAccept(Context ctx, AcceptHandler h) = 0;
  // Open without a coroutine of its own, for a caller that is one already
  // (its own frame then waits, not a second and third beneath it): h gets
  // what Open returns, never inline.
  virtual void AsyncOpen(Context ctx, AcceptHandler h) = 0;
  // Tells the peer that no new streams are accepted (go away, normal).
  virtual void GoAway() = 0;
  // Ends the session: every stream is forced closed, the byte stream closed.
  virtual void Close() = 0;

  // A context that ends when the session ends (made by the first call).
  virtual const Context& Done() const = 0;
  // Calls fn once when the session ends, on the thread that ends it, or at
  // once when it has ended already; a later call replaces an earlier fn
  // that has not run. Unlike a callback on Done(), it costs the session no
  // context: an idle agent session watches its connection so.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Why the session ended (ErrSessionShutdown after Close); empty while up.
  virtual Error Err() const = 0;
  virtual bool IsClosed() const = 0;
  virtual std::size_t NumStreams() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Sessions and streams alive in the process (each counts until its last
// handle, timer and pending handler is gone), for leak checks in tests.
std::size_t LiveSessions();
std::size_t LiveStreams();
// Large receive buffers held by sessions' reads under way in the process: a
// session holds one only while bytes are arriving, never while idle.
std::size_t LargeReadBuffersHeld();
// Writes held back by a spent send window, summed over the process: how often
// a write found the peer's window at 0, and the time from then to the grant
// that let it go on (what a peer's grant rule costs a sender).
struct WindowWaits {
  uint64_t stalls = 0;
  std::chrono::nanoseconds waited{0};
  int64_t waiting = 0;  // writes waiting for a grant at this moment
};
WindowWaits SendWindowWaits();

// Starts a session over conn: the server role opens even stream IDs (2, 4,
// ...), the client role odd ones (1, 3, ...). Fails on invalid settings.
Result<SessionPtr> Server(platform::StreamPtr conn, Settings settings = {});
Result<SessionPtr> Client(platform::StreamPtr conn, Settings settings = {});

}  // namespace qv::platform::mux
