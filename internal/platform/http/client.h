// The outbound HTTP client (libcurl on the blocking pool): webhooks, verify
// calls, Cloudflare, ACME. Cancellable through a context, with time limits,
// a cap on the answer, redirects only when asked, a custom CA, a leaf
// public-key pin and a hook that vets every resolved address before connect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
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

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;
  std::string effective_url;  // after redirects
  std::string remote_ip;
};

struct ClientOptions {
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
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  const ClientOptions& options() const { return opts_; }

  // Runs the call on the blocking pool.
  boost::asio::awaitable<Result<ClientResponse>> Do(Context ctx, ClientRequest req) const;
  // The call on this thread (never on an I/O thread).
  Result<ClientResponse> DoBlocking(const Context& ctx, const ClientRequest& req) const;

 private:
  ClientOptions opts_;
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
