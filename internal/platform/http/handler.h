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

// A wait a synchronous handler must not do on its pool thread (another
// server's answer, say): the handler hands it over with Defer and returns,
// and the adapter that ran it awaits the step on the request's loop, with
// the adapter's own request and writer, before the buffered answer goes
// out. The step takes what it needs by value (the request the handler saw
// may be a middleware's copy, gone by then) and hands blocking work to the
// pool with Blocking.
using DeferredStep = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;
// False when the request did not come through an adapter that awaits steps
// (a handler called directly): the caller then does the work itself.
bool Defer(const Request& r, DeferredStep step);
// For frames that run synchronous chains themselves: makes req take a
// deferred step (before the chain runs), and awaits it (after).
void AcceptDeferred(Request& req);
boost::asio::awaitable<void> RunDeferred(Request& req, ResponseWriter& w);

// Runs h on the blocking pool: the request body is read first (into
// req.buffered_body), the response is buffered and sent when h returns (and
// any step h deferred is done).
HandlerPtr Sync(std::shared_ptr<SyncHandler> h, SyncOptions opts = {});
HandlerPtr SyncFunc(SyncHandlerFunc fn, SyncOptions opts = {});
// The function as a SyncHandler, for middleware that wraps synchronous handlers.
std::shared_ptr<SyncHandler> SyncHandlerOf(SyncHandlerFunc fn);

}  // namespace qv::platform::http
