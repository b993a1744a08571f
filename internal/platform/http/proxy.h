// The reverse proxy: strips hop-by-hop fields (keeping an upgrade's
// handshake) and incoming forwarding headers, lets its owner rewrite the
// outgoing request, sends it through a round-tripper, streams the answer
// back with a flush after every upstream write (reading the request body
// while the answer flows), relays 101 upgrades both ways with half-close,
// and hands failures to an error handler. Copies use the kit's 32 KiB buffers.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/transport.h"
#include "internal/platform/stream/copy.h"

namespace qv::platform::http {

// The fields a proxy never forwards: the standard hop-by-hop set and the
// ones the Connection header names. An upgrade request or a 101 answer keeps
// "Connection: Upgrade" and its "Upgrade" field.
void RemoveHopByHop(Headers& h, bool keep_upgrade);

struct ReverseProxy {
  // Per-request state of the owner, handed back to every hook.
  using State = std::any;
  // Changes the outgoing request; runs after hop-by-hop fields and incoming
  // "Forwarded" and "X-Forwarded-*" headers were removed.
  std::function<void(const Request& in, TransportRequest& out, const State& st)> rewrite;
  // Sends the request upstream.
  std::function<boost::asio::awaitable<Result<TransportResponse>>(
      Context ctx, TransportRequest& out, const State& st)>
      round_trip;
  // Sees the answer before anything is written; an error goes to the error
  // handler.
  std::function<Error(TransportResponse& resp, const State& st)> modify_response;
  // Answers a failure (the default writes 502).
  std::function<boost::asio::awaitable<void>(ResponseWriter& w, const Request& in, Error err,
                                             const State& st)>
      error_handler;
  // The proxy's own error lines.
  std::function<void(std::string_view)> error_log;

  // Serves one request. Its header fields move into the outgoing request
  // (hooks read them there); the rest of req stays as it was.
  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w,
                                     State st = {}) const;

 private:
  boost::asio::awaitable<void> Fail(ResponseWriter& w, const Request& in, Error err,
                                    const State& st) const;
  boost::asio::awaitable<void> ServeUpgrade(ResponseWriter& w, TransportResponse& resp) const;
  boost::asio::awaitable<void> CopyBody(ResponseWriter& w, TransportResponse& resp) const;
};

}  // namespace qv::platform::http
