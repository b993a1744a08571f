// The outbound HTTP client (libcurl on the transfer pool): webhooks, verify
// calls, Cloudflare, ACME, the edge node's calls to the control server.
// Cancellable through a context, with time limits (connect, TLS handshake,
// response header, whole call), a cap on the answer or a streaming body sink,
// redirects only when asked, a custom CA, a TLS minimum, a leaf public-key
// pin, a hook that vets every resolved address before connect, and, when
// asked, keep-alive connections kept idle for the next call to the same host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/headers.h"

namespace qv::platform::http {

// "http client: response body exceeds the limit"
extern const Error ErrResponseTooLarge;
// "http client: address refused"; the guard's own error is wrapped inside.
extern const Error ErrAddressRefused;
// "http client: timeout awaiting response headers"
extern const Error ErrResponseHeaderTimeout;

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
  // Streams the final answer's body instead of keeping it in
  // ClientResponse::body, so a download of any size takes one transfer
  // buffer (at most 16 KiB a chunk). Called on the thread that runs the call
  // with each chunk as it arrives; head already holds the status and the
  // header. Answering false stops the transfer: the call then succeeds with
  // the status and sink_stopped set, the rest is left unread and the
  // connection is closed. max_response_bytes does not apply.
  std::function<bool(const ClientResponse& head, std::string_view chunk)> body_sink = nullptr;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;
  std::string effective_url;  // after redirects
  std::string remote_ip;
  bool sink_stopped = false;  // the body sink ended the transfer
};

enum class TLSMinimum {
  kSystem,  // OpenSSL's configured minimum
  kTLS12,
  kTLS13,
};

struct ClientOptions {
  // For timeout: no limit of the client's own (the context's deadline still
  // holds), for transfers that their caller bounds, such as downloads.
  static constexpr std::chrono::nanoseconds kNoLimit{-1};

  std::chrono::nanoseconds connect_timeout{};  // zero: 10 s (TCP connect)
  std::chrono::nanoseconds tls_timeout{};      // zero: 10 s (TLS handshake)
  std::chrono::nanoseconds timeout{};  // zero: 60 s (whole call); the context may cut it shorter
  std::size_t max_response_bytes = 10u << 20;
  // A longer body is no error: the call keeps its first max_response_bytes,
  // leaves the rest unread and succeeds with the status (for answers whose
  // body is ignored anyway).
  bool cut_response_body = false;
  bool follow_redirects = false;
  int max_redirects = 10;
  std::string ca_pem = {};  // trusted roots instead of the system's
  std::string ca_file = {};
  // Leaf pin: SHA-256 of the server leaf certificate's SubjectPublicKeyInfo
  // (DER), raw 32 bytes (see SPKISHA256 in tls.h). The chain is still
  // verified unless skip_chain_verify_with_pin.
  std::string pin_spki_sha256 = {};
  bool skip_chain_verify_with_pin = false;
  // Decides on every resolved address before a connection is opened ("ip"
  // without port); an error refuses it (ErrAddressRefused wraps it).
  std::function<Error(const std::string& ip)> address_guard = nullptr;
  std::string user_agent = "quorvane-server";
  // From the request fully sent to the end of the answer's header (the body
  // may then take as long as the other limits allow); zero: none.
  std::chrono::nanoseconds response_header_timeout{};
  // TCP keep-alive probes on each connection after this much silence, then
  // at this interval; zero: off.
  std::chrono::nanoseconds tcp_keepalive{};
  TLSMinimum tls_minimum = TLSMinimum::kSystem;
  bool http1_only = false;  // no HTTP/2 offered through ALPN
  // Keep-alive: a connection whose answer leaves it open is kept idle for
  // the next call to the same scheme, host and port, at most
  // max_idle_per_host of them for each, and closed after idle_timeout
  // unused. Zero: every call opens a connection of its own and closes it.
  int max_idle_per_host = 0;
  std::chrono::nanoseconds idle_timeout{};  // zero: 90 s
};

namespace detail {
class IdlePool;
}  // namespace detail

// Copies share their idle connections. Safe to use from many threads at
// once.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  const ClientOptions& options() const { return opts_; }

  // Runs the call on the transfer pool.
  boost::asio::awaitable<Result<ClientResponse>> Do(Context ctx, ClientRequest req) const;
  // The call on this thread (never on an I/O thread).
  Result<ClientResponse> DoBlocking(const Context& ctx, const ClientRequest& req) const;

  // Connections kept idle now (all hosts); for tests and diagnostics.
  int IdleConnections() const;
  // Closes every idle connection now.
  void CloseIdleConnections() const;

 private:
  ClientOptions opts_;
  std::shared_ptr<detail::IdlePool> pool_;  // null without keep-alive
};

// One outbound HTTP call: the single interface through which the system's
// clients (Cloudflare, ACME, webhooks) reach the network, so tests can stand in.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  // Blocks its thread: call it from the blocking pool.
  virtual Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) = 0;
};

// An HTTPDoer on the Client.
class ClientDoer final : public HTTPDoer {
 public:
  explicit ClientDoer(ClientOptions opts) : client_(std::move(opts)) {}
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) override {
    return client_.DoBlocking(ctx, req);
  }

 private:
  Client client_;
};

}  // namespace qv::platform::http
