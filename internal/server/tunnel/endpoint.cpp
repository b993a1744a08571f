// The agent endpoint: the WebSocket upgrade, the server-role multiplexer
// over the WebSocket's byte stream, and the session that runs on the
// request's task until the agent goes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/names/names.h"
#include "internal/platform/http/response.h"
#include "internal/platform/mux/agent_settings.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/net/host.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

namespace asio = boost::asio;
namespace http = platform::http;
namespace mux = platform::mux;
namespace ws = platform::websocket;

namespace {

asio::awaitable<void> serveAgent(Registry::State* r, const Context& ctx, http::Request& req,
                                 http::ResponseWriter& w) {
  std::string ip = platform::net::ClientIP(req.remote_addr);
  ws::AcceptOptions opts;
  opts.read_limit = 0;
  auto accept_op = ws::Accept(ctx, w, req, opts);
  auto accepted = co_await std::move(accept_op);
  if (!accepted.ok()) {
    r->log.Debug("tunnel: websocket accept failed", {{"ip", ip}, {"err", accepted.error()}});
    co_return;
  }
  auto s = std::make_shared<Session>();
  std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
  // The agent connection is the WebSocket's byte-stream view alone: its
  // Close drops the connection at once, without the closing handshake, and
  // its wait for input is the connection's (an idle session waits without
  // a read, and without a large buffer). The WebSocket object itself goes
  // when this handler returns.
  platform::StreamPtr stream = ws::NetStream(*accepted);
  auto ys = mux::Server(stream, mux::AgentEndpointSettings());
  if (!ys.ok()) {
    s->cancel();
    stream->Close();
    r->log.Error("tunnel: start multiplexer", {{"ip", ip}, {"err", ys.error()}});
    co_return;
  }
  s->id = names::RandomID("ses_");
  s->reg = r->shared();
  s->log = r->log.With({{"session", s->id}, {"ip", ip}});
  s->ex = co_await asio::this_coro::executor;
  s->ys = *ys;
  s->clientIP = ip;
  s->connectedAt = r->now();
  // The exporter itself only when the handshake needs it (see exportKeys):
  // the function holds the TLS stream weakly, and the session the stream.
  if (req.tls != nullptr) s->exportKeys = req.tls->export_keying_material;
  {
    std::unique_lock lk(r->mu);
    s->inside = r->work.TryEnter();  // given up when the session ends
    if (!s->inside) {
      lk.unlock();
      s->shutdownTransport();
      co_return;
    }
    r->live.insert(s);
  }
  // The session goes on as a task of its own on this loop, and the request's
  // handler returns now: with it go the frames of the server's connection,
  // of the routing and of this handler, and the request with its headers,
  // which would otherwise stay for the session's whole life. Once
  // authenticated it waits without that task too (Session::run).
  asio::co_spawn(s->ex, s->run(), [s, keep = r->shared()](std::exception_ptr e, bool waiting) {
    if (e) s->log.Error("tunnel: session failed");
    if (e || !waiting) s->inside.Release();
  });
}

}  // namespace

asio::awaitable<void> Registry::ServeHTTP(Context ctx, http::Request& req,
                                          http::ResponseWriter& w) {
  State* r = st_.get();
  if (!isWebSocketUpgrade(req)) {
    http::WriteError(w, "quorvane agent endpoint", 400);
    co_return;
  }
  auto keep = shared_from_this();
  Gate::Holder serving;  // after keep: given back while the registry is held
  {
    std::unique_lock lk(r->mu);
    serving = r->work.TryEnter();
    if (!serving) {
      lk.unlock();
      http::WriteError(w, "server is shutting down", 503);
      co_return;
    }
  }
  co_await serveAgent(r, ctx, req, w);
}

}  // namespace qv::tunnel
