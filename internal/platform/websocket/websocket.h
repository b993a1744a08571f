// WebSocket connections over platform streams: the server side accepts an
// HTTP upgrade (checks, then the connection is taken over from the HTTP
// server), the client side dials ws:// and wss:// URLs. A connection reads
// and writes whole messages, or serves as a byte stream over binary messages
// (NetStream). The WebSocket protocol engine stays inside websocket.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::tls {
class TLSClientContext;
}  // namespace qv::platform::tls

namespace qv::platform::websocket {

// A refused handshake: the HTTP status that was (server side) or came back
// (client side), and the reason. Reached with As<HandshakeError>(err).
struct HandshakeError {
  int status = 0;
  std::string message;
  // Fields a server answer carries with the refusal ("Sec-WebSocket-Version");
  // on the client side every field of the refusing answer, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Client side: the refusing answer's body (servers explain refusals
  // there), at most kRefusedBodyLimit bytes of it.
  std::string body;
};

// How much of a refusing answer's body a client keeps.
inline constexpr std::size_t kRefusedBodyLimit = 4096;

// The connection ended with a closing handshake (the peer's close frame).
extern const Error ErrClosed;

// The peer's close frame: its status code (1005 when it sent none) and
// reason. A read that ends with the closing handshake gives an error that is
// ErrClosed (Is) and carries this (As<CloseStatus>).
struct CloseStatus {
  uint16_t code = 0;
  std::string reason;
};
// The peer's close code and reason from a read's error, or nullopt when the
// read did not end with the peer's close frame.
std::optional<CloseStatus> CloseStatusOf(const Error& err);

struct AcceptOptions {
  // Largest incoming message in bytes; 0 means no limit (the agent endpoint
  // lifts the limit: its messages together form one byte stream).
  uint64_t read_limit = 0;
  // Skips the origin rule (a foreign or unparsable "Origin" is refused).
  bool insecure_skip_verify_origin = false;
};

// The upgrade checks alone, in the order the answer depends on them: HTTP/1.1
// or later (426), "Connection: upgrade" and "Upgrade: websocket" (426),
// method GET (405), "Sec-WebSocket-Version" 13 (400), one
// "Sec-WebSocket-Key" that decodes to 16 bytes (400), the origin rule (403).
// Empty when the request may be upgraded, else a HandshakeError.
Error VerifyUpgrade(const http::Request& r, const AcceptOptions& opts = {});

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// A ping that has been written: Wait completes when its pong arrives
// (empty), when ctx ends (ctx's error) or when the connection ends first
// (ErrClosed). Await it on the executor that sent the ping.
class PendingPong {
 public:
  virtual ~PendingPong() = default;
  virtual boost::asio::awaitable<Error> Wait(Context ctx) = 0;
};
using PendingPongPtr = std::shared_ptr<PendingPong>;

// One WebSocket connection; safe to use from any thread (one reader and one
// writer at a time).
class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole message. ErrClosed after the peer's close frame.
  virtual boost::asio::awaitable<Result<Message>> Read(Context ctx) = 0;
  virtual boost::asio::awaitable<Error> Write(Context ctx, MessageType type,
                                              std::string_view data) = 0;
  // The closing handshake with a status code (1000 normal) and reason.
  virtual boost::asio::awaitable<Error> CloseHandshake(Context ctx, uint16_t code,
                                                       std::string_view reason) = 0;
  // Sends a ping and completes when its pong arrives (empty), when ctx ends
  // (ctx's error) or when the connection ends first. Pongs are seen by a
  // pending Read, so a connection that pings also keeps a reader running.
  // One writer at a time: a Ping is a write.
  virtual boost::asio::awaitable<Error> Ping(Context ctx) = 0;
  // The two halves of Ping: the write of the ping frame (a write like any
  // other, for a task that owns every write) and the wait for its pong,
  // which the writer can hand to another task.
  virtual boost::asio::awaitable<Result<PendingPongPtr>> SendPing(Context ctx) = 0;
  // Sets the largest incoming message on an open connection (0: no limit);
  // it applies from the next message read.
  virtual void SetReadLimit(uint64_t limit) = 0;
  // Drops the connection at once, without the closing handshake.
  virtual void Close() = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual const TLSInfo* TLS() const = 0;
  // The connection's serial executor (its loop, or a strand of it): work
  // that belongs to the connection runs here without hopping.
  virtual const boost::asio::any_io_executor& Executor() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// The byte-stream view: writes go out as one binary message each; reads
// deliver the bytes of incoming messages as one continuous stream
// (boundaries mean nothing). A read takes as much as the socket holds and
// decodes every frame in it before it completes. Close drops the connection
// at once; AsyncCloseWrite sends a close frame (1000) after the message being
// written, and the peer then reads the end of the stream. Once the view is
// made, the Conn must not be read or written as messages any more. The view's
// executor is the connection's strand: a user that keeps its own state on it
// (the multiplexer) calls in and is completed without a hop.
StreamPtr NetStream(ConnPtr conn);

// Upgrades r through w: on a refusal the answer (with its status) is written
// through w and a HandshakeError returned; otherwise the connection is
// hijacked from the HTTP server (no server time-outs apply any more) and
// the handshake completed on it.
boost::asio::awaitable<Result<ConnPtr>> Accept(Context ctx, http::ResponseWriter& w,
                                               const http::Request& r, AcceptOptions opts = {});

// The same over a connection already taken over: stream with the bytes read
// past the request head. A refusal is answered on the stream, which is then
// closed.
boost::asio::awaitable<Result<ConnPtr>> AcceptHijacked(Context ctx, StreamPtr stream,
                                                       std::string buffered, const http::Request& r,
                                                       AcceptOptions opts = {});

struct DialOptions {
  // For wss: an OpenSSL client context made once for many dials
  // (tls::TLSClientContext::New); ca_pem and tls_max_version are then the
  // context's.
  std::shared_ptr<const tls::TLSClientContext> tls_context;
  // Extra request headers ("Origin", "Authorization", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // For wss: trusted roots in PEM (empty: the system's), the name to send as
  // SNI and to verify (empty: the URL's host).
  std::string ca_pem;
  std::string server_name;
  // Dial this address instead of the URL's host, which stays the Host
  // header, the SNI name and the name verified (a test's stand-in for DNS,
  // as curl's --resolve); empty: the URL's host.
  std::string connect_host;
  // "TLSv1.2" keeps a wss dial to TLS 1.2; empty: the newest both ends speak.
  std::string tls_max_version;
  uint64_t read_limit = 0;  // 0: no limit
  // The byte-stream view cuts each message it writes into frames of at most
  // this many bytes (as common client libraries do); 0: one frame each.
  std::size_t write_frame_size = 0;
  // Frames handed to the connection per write (1: one write each, as those
  // libraries do; up to 16 gathered into one write): the frames of a cut
  // message, and those of the messages a multiplexer hands over in one call
  // (platform::MessageWriter).
  uint32_t frames_per_write = 1;
  // For wss: the connection keeps its TLS buffers from the handshake's end
  // to its own (tls::KeepTLSBuffers), for a client that holds thousands of
  // connections and spends CPU rather than memory.
  bool keep_tls_buffers = false;
};

// Dials a ws:// or wss:// URL and completes the client handshake within
// ctx. A refused upgrade gives a HandshakeError with the server's status.
// Callers in coroutines pass options as a named variable: g++ 12 relocates
// class temporaries of a co_await expression bitwise, which breaks strings.
boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string_view url, DialOptions opts);
boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string_view url);

// The client handshake over a connection the caller made (TCP, TLS, a mux
// stream). host is the Host header, target the path and query.
boost::asio::awaitable<Result<ConnPtr>> ClientHandshake(Context ctx, StreamPtr stream,
                                                        std::string host, std::string target,
                                                        DialOptions opts);

}  // namespace qv::platform::websocket
