// The server side of an HTTP/2 connection over a platform stream (a TLS
// stream that negotiated "h2"). Each stream becomes the same Request,
// ResponseWriter and handler call as an HTTP/1.1 request. The connection
// keeps its read and write buffers, its streams' state and its task only
// while streams are open: an idle connection holds a wait for input, its
// decoder table (none when the client inserted nothing) and little else.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::http::h2 {

struct Config {
  HandlerPtr handler;
  // The preface, the first SETTINGS and every header block arrive within it.
  std::chrono::nanoseconds header_timeout{std::chrono::seconds(10)};
  // No open stream for this long closes the connection.
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(120)};
  // A stream whose body delivers nothing, or whose answer does not move,
  // for this long is reset (CANCEL); the connection goes on.
  std::chrono::nanoseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(60)};
  // Header list limit (decoded sizes, 32 bytes per field added) and the
  // limit of one compressed header block.
  std::size_t max_header_list = 1 << 20;
  // What SETTINGS_MAX_HEADER_LIST_SIZE tells the client (0: max_header_list).
  // The setting is advisory: lists up to max_header_list are still decoded,
  // and a handler may refuse what is over the advertised size.
  std::size_t advertised_header_list = 0;
  // Decoded header bytes (as HTTP/1.1 text: name, value and 4) that the
  // connection may produce per byte the client sent, once it has decoded
  // kHeaderRatioFloor: references to large table entries repeated again and
  // again make a few bytes on the wire into a large request head, which a
  // handler would forward and pay for. Past it the connection ends with
  // GOAWAY ENHANCE_YOUR_CALM (0: no bound). Real clients stay far below
  // (their heads repeat little more than a cookie from one request to the
  // next: 10 to 25 decoded bytes per byte sent).
  uint32_t max_header_ratio = 64;
  // Lists refused because the connection's open streams hold too much
  // (max_held_headers) that end the connection, with GOAWAY
  // ENHANCE_YOUR_CALM, rather than its stream (0: never).
  uint32_t max_refused_lists = 3;
  // Header blocks in progress, and the decoded header lists of the
  // connection's open streams (counted as for max_header_list), are charged
  // to the server's head budget. A block that references large table
  // entries again and again decodes to far more than it takes on the wire,
  // so what the requests hold is what is charged.
  std::atomic<std::size_t>* head_bytes = nullptr;
  std::size_t head_budget = 64u << 20;
  // The decoded header bytes one connection's open streams may hold
  // together (0: max_header_list). A stream whose list does not fit, here or
  // in the server's budget, is refused (REFUSED_STREAM) and may be retried.
  std::size_t max_held_headers = 0;
  // What one connection may hold for streams whose answer waits on a shut
  // send window: their answer bytes in the connection's care and their
  // decoded headers, with kStalledStreamCost for each such stream. Past it
  // the stream that has waited longest is reset (CANCEL); a stream that
  // moves nothing for write_timeout is reset anyway.
  std::size_t max_stalled_bytes = 256 << 10;
  uint32_t max_concurrent_streams = 100;
  uint32_t header_table_bytes = 4096;
  uint32_t initial_window = 65535;
  uint32_t connection_window = 1 << 20;
  // Client resets (and stream errors) beyond this bucket, which refills at
  // reset_rate per second, end the connection; the same for frames that
  // carry no work (empty DATA, PRIORITY, SETTINGS, PING).
  uint32_t reset_bucket = 1000;
  uint32_t reset_rate = 100;
  // Acknowledgements and resets queued unwritten beyond this end the
  // connection: the client does not read.
  uint32_t max_queued_control = 1000;
  Context close_ctx;
  std::function<void(std::string_view)> log;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Serves the connection on the executor it was made with; done runs
  // there once it has ended. Ends its side of the stream (close_notify)
  // itself; the caller closes it. While no stream is open no task runs: a
  // wait for input starts the next one.
  virtual void Start(std::function<void()> done) = 0;
  // GOAWAY with the last stream ID; open streams finish, then it ends.
  virtual void Shutdown() = 0;
  // Ends everything at once.
  virtual void Close() = 0;
  // Bytes of the decoder table in use (what the client inserted).
  virtual std::size_t DecoderTableBytes() const = 0;
};

// Answer bytes that HTTP/2 streams hold until their clients' windows take
// them, summed over every connection of the process.
int64_t AnswerBytesHeld();

// Decoded header bytes a connection may produce before max_header_ratio
// applies: the first request of a connection is never held to it.
inline constexpr std::size_t kHeaderRatioFloor = 16 << 10;

// What a stream waiting on a shut window is counted at besides its bytes:
// its request, handler and stream state.
inline constexpr std::size_t kStalledStreamCost = 4096;

std::shared_ptr<Connection> NewConnection(boost::asio::any_io_executor ex, StreamPtr stream,
                                          Config cfg);

}  // namespace qv::platform::http::h2
