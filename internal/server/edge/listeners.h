// The public listeners of an application (the control server's and the edge
// node's alike): opened from the configured addresses, each served by a
// server of its own until it is closed, and stopped at shutdown by one drain
// of them all within one window.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace qv::platform::tls {
struct TLSConfig;
}
namespace qv::config {
struct ListenConfig;
}

namespace qv::edge {

class Edge;

struct ServedListener {
  std::string name;  // "http", "https"
  std::shared_ptr<platform::http::Server> srv;
  platform::http::ListenerPtr ln;
  bool tls = false;
  std::shared_ptr<platform::tls::TLSConfig> tls_config;
};

// The listeners of an application, open and not yet served.
struct OpenedListeners {
  platform::http::ListenerPtr http;
  platform::http::ListenerPtr https;  // null when TLS is off
  // A configured port 0 was replaced by the port bound.
  bool http_rebound = false;
  bool https_rebound = false;

  // Closes both, for a start that fails before they are served.
  void Close();
};

// Listens on listen.HTTP and, with tls, on listen.HTTPS (platform::http::
// Listen: one socket per address, reused addresses, TCP_NODELAY). An address
// with port 0 is written back into `listen` with the port bound, so that
// what reads the configuration later sees the real one; nothing is written
// when a listen fails. Errors: "<who>: listen http <addr>: <cause>" and
// "<who>: listen https <addr>: <cause>"; when the second fails the first is
// closed.
Result<OpenedListeners> OpenListeners(boost::asio::any_io_executor ex,
                                      config::ListenConfig& listen, bool tls,
                                      std::string_view who);

// The served listeners of opened ones: "http" with the edge's plain handler
// and, when a TLS listener is open, "https" with its TLS handler and
// tls_config (which the caller has checked is there).
std::vector<std::shared_ptr<ServedListener>> ServedListeners(
    boost::asio::any_io_executor ex, const OpenedListeners& ln, Edge& edge,
    std::shared_ptr<platform::tls::TLSConfig> tls_config, const log::Logger& logger);

// Serves ls on a strand of ex. ended runs once when serving ends: with an
// empty error when the server was closed, else with "<name> listener
// <addr>: <cause>", which is logged first as "<who>: listener stopped".
void ServeListener(boost::asio::any_io_executor ex, std::shared_ptr<ServedListener> ls,
                   log::Logger logger, std::string who, std::function<void(Error)> ended);

// The drain window: 10 seconds, or half of what is left of ctx when that is
// shorter, never below zero.
std::chrono::nanoseconds DrainWindow(const Context& ctx);

struct DrainResult {
  std::vector<bool> drained;     // per listener: its requests finished in the window
  std::vector<Error> closeErrs;  // per drained listener: its server's close error
};

// Shuts every server down at once within the drain window, on threads of
// their own (the caller is a shutdown, not a loop or a pool thread). A
// server whose requests are still running at the window's end is logged as
// "<who>: in-flight requests did not finish in time; closing them" and left
// undrained for the caller to close.
DrainResult DrainListeners(const Context& ctx,
                           const std::vector<std::shared_ptr<ServedListener>>& servers,
                           const log::Logger& logger, std::string_view who);

}  // namespace qv::edge
