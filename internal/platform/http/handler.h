// Handlers: the async Handler (a coroutine on the connection's strand) for the
// data path, streaming and upgrades; and Sync, which runs a Go-style
// synchronous ServeHTTP on the blocking pool with a buffered response, for
// pages and APIs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/platform/context/context.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qv::platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on the connection's strand. Exceptions other than AbortHandler are
  // answered with 500 when nothing was sent yet, else the connection drops.
  virtual boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFunc = std::function<boost::asio::awaitable<void>(Context, Request&, ResponseWriter&)>;
HandlerPtr Func(HandlerFunc fn);

class SyncHandler {
 public:
  virtual ~SyncHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};
using SyncHandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

struct SyncOptions {
  // The body is read whole before the call; beyond this the answer is 413.
  std::size_t max_body_bytes = 32u << 20;
  // Instead of the 413: read at most max_body_bytes + 1 bytes, mark the
  // request (Request::body_over_limit, an empty buffered body whose form does
  // not parse), let the handler answer and close the connection after it.
  bool over_limit_to_handler = false;
};

// Runs h on the blocking pool: the request body is read first (into
// req.buffered_body), the response is buffered and sent when h returns.
HandlerPtr Sync(std::shared_ptr<SyncHandler> h, SyncOptions opts = {});
HandlerPtr SyncFunc(SyncHandlerFunc fn, SyncOptions opts = {});
// The function as a SyncHandler, for middleware that wraps synchronous handlers.
std::shared_ptr<SyncHandler> SyncHandlerOf(SyncHandlerFunc fn);

}  // namespace qv::platform::http
