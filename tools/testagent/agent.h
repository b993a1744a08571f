// A tunnel agent for tests and benchmarks, written from the agent protocol
// alone: it dials an edge's agent endpoint over ws:// or wss://, runs the
// multiplexer's client role, speaks the control stream (auth, tunnel_req,
// tunnel_close), records every control message with the time it came, and
// serves the streams the edge opens as a real agent does (stream header,
// local connection, copies both ways with half-close, byte counts). Knobs
// let tests misbehave on purpose (no control stream, another first message,
// extra streams, a control stream never read). Callers pass strings and
// records as named variables: g++ 12 moves class temporaries of a co_await
// expression bitwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/stream/stream.h"
#include "internal/platform/tls/tls.h"
#include "internal/proto/messages.h"

namespace qv::testagent {

// The largest WebSocket frame an agent writes by default, as common client
// libraries do.
inline constexpr std::size_t kDefaultFrameSize = 4096;

struct Options {
  std::string url;          // ws://host:port/_quorvane/tunnel or wss://...
  std::string ca_file;      // wss: trusted roots (PEM file); empty: the system's
  std::string ca_pem;       // the same as text (wins over ca_file)
  std::string server_name;  // wss: SNI and the name to verify; empty: the URL's host
  // "HOST:PORT" of a URL to the address dialled for it (curl's --resolve):
  // the URL's host stays the Host header and the TLS name.
  std::map<std::string, std::string> resolve;
  // wss: made once for many agents (platform::tls::TLSClientContext::New over
  // the roots): each dial then skips building an OpenSSL context and
  // parsing the roots, which cost about as much as the handshake; ca_file
  // and ca_pem are then not read.
  std::shared_ptr<const platform::tls::TLSClientContext> tls_context;

  std::string token;
  std::string client_version = "0.2.1";
  int protocol_version = proto::ProtocolVersion;
  std::string os = "linux";
  std::string arch = "amd64";
  std::string proof;
  int64_t proof_time = 0;

  // The largest WebSocket frame written: each message the multiplexer writes
  // is cut into frames of at most this size, each with its own socket write,
  // as common client libraries do; 0: one frame per message.
  std::size_t frame_size = kDefaultFrameSize;
  // Frames handed to the socket per write: 1, each its own write, as those
  // libraries do; up to 16 gathered into one write (the same frames on the
  // wire at a fraction of the system calls, for a bench whose agent must
  // not be what bounds the edge): those of one cut message, and those of
  // the messages the multiplexer writes together (each data frame's header
  // and body are two messages, and a round's frames of many streams leave
  // together).
  uint32_t frames_per_write = 1;
  // Opens no control stream at all (the edge should drop the agent).
  bool no_control_stream = false;
  // Sends this message instead of "auth" (type, and the payload as JSON or
  // empty); Authenticate then waits for whatever comes back.
  std::string first_type;
  std::string first_payload;
  // Never reads the control stream after "auth_resp".
  bool no_read_control = false;
  // Where streams go when the tunnel's local address is not known (the
  // stream of a tunnel requested elsewhere); empty: such streams are closed.
  std::string default_local_addr;
  // How long the dial, the upgrade and each answer may take.
  std::chrono::milliseconds timeout{10'000};
};

// One control message as it arrived.
struct Received {
  std::size_t index = 0;  // position among the session's control messages
  proto::Envelope env;
  std::chrono::system_clock::time_point at;
  std::chrono::steady_clock::time_point mono;
};

// One stream the edge opened.
struct ServedStream {
  proto::StreamHeader header;
  std::string local_addr;
  std::string error;  // why it was not served, empty when it was
  int64_t bytes_to_local = 0;
  int64_t bytes_from_local = 0;
  bool done = false;
};

struct Counters {
  int64_t streams = 0;  // streams accepted from the edge
  int64_t bytes_to_local = 0;
  int64_t bytes_from_local = 0;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Dials, upgrades, starts the multiplexer and (unless told not to) opens
  // the control stream; serving the edge's streams starts at once.
  static boost::asio::awaitable<Result<std::shared_ptr<Agent>>> Connect(Context ctx,
                                                                       const Options& opts);
  ~Agent();

  // Sends "auth" (or the chosen first message) and waits for the answer. An
  // answer with "ok" false is still a result; an error means no answer.
  boost::asio::awaitable<Result<proto::AuthResp>> Authenticate(Context ctx);

  // Sends one "tunnel_req" (a req_id is made when it has none) and waits for
  // the "tunnel_resp" that carries its req_id. The local address of an
  // accepted tunnel is where its streams go.
  boost::asio::awaitable<Result<proto::TunnelResp>> RequestTunnel(Context ctx,
                                                                   const proto::TunnelReq& req);
  // Sends "tunnel_close"; no answer is expected.
  boost::asio::awaitable<Error> CloseTunnel(Context ctx, const std::string& tunnel_id);
  // Any control message; payload is JSON text or empty for none.
  boost::asio::awaitable<Error> Send(Context ctx, const std::string& type,
                                     const std::string& payload);
  // Opens a stream of the agent's own (the edge closes those, or the
  // session when it comes before authentication).
  boost::asio::awaitable<Result<platform::StreamPtr>> OpenStream(Context ctx);

  // Waits for the first control message of type (empty: any type) at an
  // index of at least `after`.
  boost::asio::awaitable<Result<Received>> WaitMessage(Context ctx, const std::string& type,
                                                       std::size_t after = 0);
  // Waits until the multiplexed connection has ended; false on ctx's end.
  boost::asio::awaitable<bool> WaitClosed(Context ctx);

  std::vector<Received> Messages() const;
  std::vector<ServedStream> Streams() const;
  Counters Stats() const;
  bool Closed() const;
  std::string SessionID() const;
  // The requests accepted so far, with their answers (for reclaims).
  std::vector<std::pair<proto::TunnelReq, proto::TunnelResp>> Tunnels() const;

  // Drops the connection at once.
  void Close();

  // 32 bytes exported from the connection's TLS session under
  // "EXPORTER-quorvane-resume-v1" without context; empty over plain ws://
  // or when the export fails. A resume proof is signed over them.
  std::string Exporter() const;
  // The proof (and its time) sent with the next "auth".
  void SetProof(std::string proof, int64_t proof_time);

  struct Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The request that asks again for what a tunnel of an earlier session held:
// the same request with "reclaim_hostname" or "reclaim_port" set.
// The loopback address for "localhost" and every name under ".localhost"
// (any case, one trailing dot allowed), as browsers resolve them without
// asking DNS (RFC 6761), so a URL such as
// ws://dashboard.localhost:8080/_quorvane/tunnel works as the server prints
// it; empty for any other host.
std::string LoopbackFor(std::string_view host);

proto::TunnelReq ReclaimRequest(const proto::TunnelReq& req, const proto::TunnelResp& resp);

// One JSON line for a control message or a tunnel ("event", the time, and the
// message's members), as the command prints them.
std::string EventLine(std::string_view event, std::string_view session, const Received& r);
std::string TunnelLine(std::string_view session, const proto::TunnelReq& req,
                       const proto::TunnelResp& resp);

}  // namespace qv::testagent
