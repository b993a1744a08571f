/*
 * Opens an edge's HTTP and optional HTTPS listeners, serves them and shuts them down within a
 * limited time. Opening comes first and writes the bound addresses back into the configuration;
 * the open listeners are then paired with HTTP servers around the edge's handler, and each pair is
 * started as a task of its own. Draining works on the same pairs and blocks its caller until every
 * server has stopped or the shared window has ended. The pairs are held by shared pointers, so a
 * running task keeps its server and listener alive.
 */
#include "internal/server/edge/listeners.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "internal/platform/format/format.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/edge/edge.h"

namespace qv::edge {

namespace http = platform::http;

// Also runs when the HTTPS open has failed, at which point only the HTTP listener is set.
void OpenedListeners::Close() {
  // Closing a listener that was never served cannot lose anything: its
  // error would only repeat the start's own.
  http::CloseQuietly(this->http);
  http::CloseQuietly(https);
}

// The configuration is changed only after all listeners are open, so a failed start leaves the
// caller's addresses as they were.
Result<OpenedListeners> OpenListeners(boost::asio::any_io_executor ex,
                                      config::ListenConfig& listen, bool tls,
                                      std::string_view who) {
  OpenedListeners ln;
  auto plain = http::Listen(ex, listen.HTTP);
  if (!plain.ok()) return Wrapf(plain.error(), "{}: listen http {}", who, listen.HTTP);
  ln.http = *plain;
  if (tls) {
    auto secure = http::Listen(ex, listen.HTTPS);
    if (!secure.ok()) {
      // Gives the HTTP port back; a failure here must not leave half of the pair bound.
      ln.Close();
      return Wrapf(secure.error(), "{}: listen https {}", who, listen.HTTPS);
    }
    ln.https = *secure;
  }
  // The bound address can differ from the configured one, for instance when port 0 let the system
  // choose; the flag tells the caller that this happened.
  if (auto [addr, changed] = platform::net::boundListenAddr(listen.HTTP, ln.http->Addr());
      changed) {
    listen.HTTP = addr;
    ln.http_rebound = true;
  }
  if (ln.https) {
    if (auto [addr, changed] = platform::net::boundListenAddr(listen.HTTPS, ln.https->Addr());
        changed) {
      listen.HTTPS = addr;
      ln.https_rebound = true;
    }
  }
  return ln;
}

// The HTTP entry comes first and the HTTPS one follows only if its listener was opened. The
// handler's argument tells the edge whether its requests arrived over TLS.
std::vector<std::shared_ptr<ServedListener>> ServedListeners(
    boost::asio::any_io_executor ex, const OpenedListeners& ln, Edge& edge,
    std::shared_ptr<platform::tls::TLSConfig> tls_config, const log::Logger& logger) {
  std::vector<std::shared_ptr<ServedListener>> servers;
  auto plain = std::make_shared<ServedListener>();
  plain->name = "http";
  plain->ln = ln.http;
  plain->srv = std::shared_ptr<http::Server>(NewServer(ex, edge.Handler(false), logger));
  servers.push_back(std::move(plain));
  if (ln.https) {
    auto secure = std::make_shared<ServedListener>();
    secure->name = "https";
    secure->ln = ln.https;
    secure->tls = true;
    secure->tls_config = std::move(tls_config);
    secure->srv = std::shared_ptr<http::Server>(NewServer(ex, edge.Handler(true), logger));
    servers.push_back(std::move(secure));
  }
  return servers;
}

// Returns at once. The callback runs when serving ends, with an empty error after an ordinary
// shutdown, and must hold a callable since it is not checked.
void ServeListener(boost::asio::any_io_executor ex, std::shared_ptr<ServedListener> ls,
                   log::Logger logger, std::string who, std::function<void(Error)> ended) {
  auto serving = ls->srv->Serve(ls->ln, ls->tls_config);
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(serving),
                        [ls, logger = std::move(logger), who = std::move(who),
                         ended = std::move(ended)](std::exception_ptr ep, Error e) {
                          // An exception arrives without an error value; without this line it
                          // would be reported as a normal end.
                          if (ep && !e) e = Error::New("serve: unexpected exception");
                          if (e && !Is(e, http::ErrServerClosed)) {
                            std::string addr = ls->ln->Addr();
                            logger.Error(who + ": listener stopped",
                                         {{"listener", ls->name}, {"addr", addr}, {"err", e}});
                            ended(Wrapf(e, "{} listener {}", ls->name, addr));
                            return;
                          }
                          ended(Error());
                        });
}

// The smaller of 10 s and half the time left, so that the caller keeps time for the rest of its
// shutdown: 30 s left gives 10 s, 12 s gives 6 s, and no deadline gives 10 s. A deadline already
// passed gives 0, not a negative window.
std::chrono::nanoseconds DrainWindow(const Context& ctx) {
  std::chrono::nanoseconds window = std::chrono::seconds(10);
  if (auto left = ctx.Remaining()) {
    auto half = *left / 2;
    if (half < window) window = half;
  }
  return std::max(window, std::chrono::nanoseconds(0));
}

DrainResult DrainListeners(const Context& ctx,
                           const std::vector<std::shared_ptr<ServedListener>>& servers,
                           const log::Logger& logger, std::string_view who) {
  DrainResult out;
  out.drained.assign(servers.size(), false);
  out.closeErrs.assign(servers.size(), Error());
  if (servers.empty()) return out;
  std::chrono::nanoseconds window = DrainWindow(ctx);
  // One deadline for all servers, which are shut down in parallel, so a slow one does not use up
  // another's time.
  auto [wctx, cancel] = WithTimeout(ctx, window);
  std::string warning =
      fmt::format("{}: in-flight requests did not finish in time; closing them", who);
  // One flag per task in bytes of their own: the tasks set them at once, and
  // the bits of a vector<bool> share words.
  std::vector<char> done(servers.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < servers.size(); i++) {
    // The index and the context are copied for each thread. The rest is captured by reference,
    // which holds because the threads are joined before this function returns.
    ts.emplace_back([&, i, wctx = wctx] {
      Error e = servers[i]->srv->ShutdownBlocking(wctx);
      // Only the window's end means the requests did not finish; any other
      // error is the listener's close error of a server that drained.
      if (!Is(e, ErrCanceled) && !Is(e, ErrDeadlineExceeded)) {
        done[i] = 1;
        // Each thread writes only its own element and the vector is not resized meanwhile, so no
        // lock is needed.
        out.closeErrs[i] = std::move(e);
        return;
      }
      logger.Warn(warning,
                  {{"listener", servers[i]->name}, {"window", FormatDuration(window)}, {"err", e}});
    });
  }
  // All joins come before the cancel, which would otherwise cut the drain short, and before the
  // flags are read.
  for (auto& t : ts) t.join();
  cancel();
  for (size_t i = 0; i < servers.size(); i++) out.drained[i] = done[i] != 0;
  return out;
}

}  // namespace qv::edge
