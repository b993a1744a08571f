#include "internal/server/edge/listeners.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "internal/platform/format/format.h"

namespace qv::edge {

namespace http = platform::http;

void ServeListener(boost::asio::any_io_executor ex, std::shared_ptr<ServedListener> ls,
                   log::Logger logger, std::string who, std::function<void(Error)> ended) {
  auto serving = ls->srv->Serve(ls->ln, ls->tls_config);
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(serving),
                        [ls, logger = std::move(logger), who = std::move(who),
                         ended = std::move(ended)](std::exception_ptr ep, Error e) {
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
  auto [wctx, cancel] = WithTimeout(ctx, window);
  std::string warning =
      fmt::format("{}: in-flight requests did not finish in time; closing them", who);
  // One flag per task in bytes of their own: the tasks set them at once, and
  // the bits of a vector<bool> share words.
  std::vector<char> done(servers.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < servers.size(); i++) {
    ts.emplace_back([&, i, wctx = wctx] {
      Error e = servers[i]->srv->ShutdownBlocking(wctx);
      // Only the window's end means the requests did not finish; any other
      // error is the listener's close error of a server that drained.
      if (!Is(e, ErrCanceled) && !Is(e, ErrDeadlineExceeded)) {
        done[i] = 1;
        out.closeErrs[i] = std::move(e);
        return;
      }
      logger.Warn(warning,
                  {{"listener", servers[i]->name}, {"window", FormatDuration(window)}, {"err", e}});
    });
  }
  for (auto& t : ts) t.join();
  cancel();
  for (size_t i = 0; i < servers.size(); i++) out.drained[i] = done[i] != 0;
  return out;
}

}  // namespace qv::edge
