// The HTTP/1.1 client transport over platform streams: a pool of keep-alive
// connections per host made by a dialler hook (a tunnel's streams to its
// agent, a peer edge, a plain socket), a cap on connections per host with
// waiting, streamed request and response bodies, reuse only after a complete
// exchange, and 101 answers that hand the connection back. Outside services
// are called through the libcurl client instead (client.h).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/request.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::http {

// "http: transport closed": round trips after Close.
extern const Error ErrTransportClosed;
// "http: server response headers exceeded the limit"
extern const Error ErrResponseHeadersTooLarge;
// "http: malformed response"
extern const Error ErrMalformedResponse;
// What a round trip's error wraps when the request's own body could not be
// read (its sender went away, stalled or framed it badly): the exchange was
// cut at once (the upstream connection closed, never reused), and the
// answer to the client is its server's to give (400, 408 or none).
extern const Error ErrRequestBodyFailed;

// What a new connection is dialled for: the pool key (the request's host) and
// the remote address of the request that caused the dial (the visitor whose
// request a proxy forwards), which a tunnel writes into its stream header.
struct DialTarget {
  std::string host;
  std::string remote_addr;
};
using DialFunc =
    std::function<boost::asio::awaitable<Result<StreamPtr>>(Context ctx, const DialTarget& target)>;

struct TransportOptions {
  DialFunc dial;                      // required
  int max_idle_conns_per_host = 64;   // idle kept per host, all loops together; <= 0: none
  int max_conns_per_host = 0;         // dialling, busy and idle together; 0: no limit
  // An idle connection is closed after this long; zero: never.
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  // Wait for the answer's head after the request went out; zero: no limit.
  std::chrono::nanoseconds response_header_timeout{};
  // With "Expect: 100-continue", how long the body waits for the interim
  // answer before it is sent anyway.
  std::chrono::nanoseconds expect_continue_timeout = std::chrono::seconds(1);
  std::size_t max_response_header_bytes = 1 << 20;
  std::size_t write_buffer_size = 32 << 10;
  std::size_t read_buffer_size = 32 << 10;
};

struct TransportRequest {
  std::string method = "GET";
  std::string target = "/";  // origin form: path and query
  std::string host;          // the Host header and the pool key
  // Sent as given, except the framing fields (Content-Length,
  // Transfer-Encoding), which follow content_length.
  Headers header;
  // -1: unknown ahead, sent chunked; 0: no body (POST, PUT and PATCH still
  // say "Content-Length: 0").
  int64_t content_length = 0;
  // The body, streamed; it must stay valid until the answer's body has ended
  // or been closed. Without one, body_bytes is sent (content_length is then
  // its size).
  BodyReader* body = nullptr;
  std::string body_bytes;
  bool close = false;  // "Connection: close": the connection is not reused
  std::string remote_addr;
  // Fields sent after `header`, held as views that must stay valid until
  // RoundTrip has returned: a proxy's own forwarding fields then take no
  // strings of their own on every request. At most kMaxViewFields.
  struct FieldView {
    std::string_view key, value;
  };
  // A field name written in the program, proved a token when the program
  // is built (a literal that is not one does not compile), so that the
  // requests that carry it do not scan it again each time they are sent.
  class FixedName {
   public:
    consteval FixedName(const char* name) : name_(name) {
      constexpr std::array<bool, 256> token = AlnumAnd("!#$%&'*+-.^_`|~");
      if (name_.empty()) throw "a field name is never empty";
      for (char c : name_) {
        if (!token[static_cast<unsigned char>(c)]) throw "a field name is a token";
      }
    }
    std::string_view view() const { return name_; }

   private:
    std::string_view name_;
  };
  static constexpr std::size_t kMaxViewFields = 4;
  std::array<FieldView, kMaxViewFields> view_fields{};
  // The count and, bit i, whether view_fields[i]'s key is a FixedName (proved
  // a token when built). The flags live here rather than in each view so that
  // the request keeps its size: a proxy's frame that grows past what the
  // loop recycles costs an allocation on every request.
  std::uint32_t n_view_fields = 0;
  std::uint32_t fixed_view_keys = 0;
  // Adds a view field; false, with nothing added, when all are taken. Its
  // key is checked when the request is sent.
  bool AddView(std::string_view key, std::string_view value) {
    if (n_view_fields == kMaxViewFields) return false;
    view_fields[n_view_fields++] = FieldView{key, value};
    return true;
  }
  // The same with a key proved valid when built; its value is still
  // checked when the request is sent.
  bool AddFixedView(FixedName key, std::string_view value) {
    if (n_view_fields == kMaxViewFields) return false;
    fixed_view_keys |= 1u << n_view_fields;
    view_fields[n_view_fields++] = FieldView{key.view(), value};
    return true;
  }
  // Called with each informational answer (1xx other than 101) before the
  // final one, so that a proxy can pass it on.
  std::function<boost::asio::awaitable<void>(int status, const Headers& header)> on_informational;
};

// The answer's body. Read gives 0 at its end, and the connection then goes
// back to the pool when the exchange was complete and both sides allow
// keep-alive. Close ends early: the connection is closed, never reused.
// Close (or the end) also waits until the request's body is no longer read.
class ResponseBody : public BodyReader {
 public:
  virtual boost::asio::awaitable<void> Close() = 0;
  // True once the body has been read to its end (or closed): further reads
  // give 0 and Close has nothing left to do, so a caller may skip both.
  virtual bool Done() const { return false; }
};

struct TransportResponse {
  int status = 0;
  std::string reason;
  int proto_major = 1;
  int proto_minor = 1;
  Headers header;
  int64_t content_length = -1;  // -1 when not known ahead
  bool chunked = false;
  std::shared_ptr<ResponseBody> body;  // never null; an empty body reads 0 at once
  // 101 Switching Protocols: the connection, bytes read past the head
  // replayed first. The caller owns and closes it; it still counts against
  // max_conns_per_host until then.
  StreamPtr upgraded;
  bool reused = false;  // served on a connection that carried an earlier exchange
};

// Anything that can carry one exchange (a transport, a refusing stand-in).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Runs under ctx: when it ends, the connection is torn down and the call
  // (or a later body read) fails with the context's error.
  virtual boost::asio::awaitable<Result<TransportResponse>> RoundTrip(Context ctx,
                                                                      TransportRequest& req) = 0;
};

class Transport : public RoundTripper {
 public:
  static std::shared_ptr<Transport> New(TransportOptions opts);
  ~Transport() override;

  boost::asio::awaitable<Result<TransportResponse>> RoundTrip(Context ctx,
                                                              TransportRequest& req) override;
  // Closes the idle connections; busy ones go on.
  void CloseIdleConnections();
  // Refuses new round trips, closes idle connections, fails waiting ones;
  // busy connections are closed when their exchange ends.
  void Close();

  struct HostStats {
    int idle = 0;
    int total = 0;  // dialling, busy, idle and upgraded
    int waiting = 0;
  };
  HostStats Stats(const std::string& host) const;

  struct State;

  // Idle sweepers running in the process, for tests: at most one per
  // transport, started when a connection goes idle with none running, ended
  // at the transport's Close or at a wake that finds no connection idle.
  static std::size_t LiveIdleReapers();

 private:
  explicit Transport(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace qv::platform::http
