// The HTTP/1.1 server: plain and TLS listeners on any address, keep-alive,
// HTTP/1.0, strict request parsing (ambiguous framing is refused, never
// passed on), header, idle and progress time-outs, lingering close,
// 100-continue, hijacking, an orderly Shutdown and an immediate Close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
#include "internal/platform/http/handler.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::tls {
class TLSConfig;
}  // namespace qv::platform::tls

namespace qv::platform::http {


// "http: Server closed": what Serve returns after Shutdown or Close.
extern const Error ErrServerClosed;

// What an Accept error wraps when descriptors or kernel memory ran out: the
// server backs off and keeps the listener.
extern const Error ErrAcceptExhausted;

// A source of incoming connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error once closed.
  virtual boost::asio::awaitable<Result<StreamPtr>> Accept() = 0;
  // Stops accepting; a pending Accept completes with an error. Returns why
  // the listener could not be closed (its socket refused, or it was closed
  // before); the listener is unusable either way.
  virtual Error Close() = 0;
  // The bound address, "127.0.0.1:43117" or "[::]:43117".
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Closes a listener that its owner is giving up, where a refusal changes
// nothing for the caller: the listener is unusable either way, and one that
// another path closed first answers "already closed".
inline void CloseQuietly(const ListenerPtr& ln) {
  if (ln) (void)ln->Close();
}

// Binds a TCP listener. addr is "host:port", ":port" (every address) or
// "[v6]:port"; port 0 picks a free one that Addr and Port report.
Result<ListenerPtr> Listen(boost::asio::any_io_executor ex, std::string_view addr);

// Raises the process's soft limit on open descriptors to its hard limit
// (once; later calls change nothing). Returns the line that tells the limit
// for the first caller, empty for every later one. Serve calls it.
std::string RaiseOpenFileLimit();

struct ServerOptions {
  // Zero fields take the defaults.
  std::chrono::nanoseconds read_header_timeout{};  // 10 s; also bounds the TLS handshake
  std::chrono::nanoseconds idle_timeout{};         // 120 s between requests
  std::size_t max_header_bytes = 0;                // 1 MiB of request line and fields
  // Read buffers of heads still arriving, across all connections (64 MiB):
  // beyond it a head that needs more is refused with 431 and the connection
  // closed, so that many slow large heads cannot take the memory.
  std::size_t head_budget_bytes = 0;
  // Progress time-outs (60 s each). There is no overall read or write
  // time-out: long uploads and downloads run as long as they move. What is
  // bounded is the time the server waits on the client: a request body that
  // delivers no kilobyte for this long, or an answer whose next kilobyte the
  // client does not take for this long, ends the connection. Hijacked
  // connections follow their new owner's rules.
  std::chrono::nanoseconds body_progress_timeout{};
  std::chrono::nanoseconds write_progress_timeout{};
  bool disable_keep_alives = false;
  // HTTP/2, spoken on TLS connections whose listener offers "h2" and whose
  // client takes it. Zero fields take the defaults. The header list limit
  // is max_header_bytes, and header blocks in progress count against the
  // head budget; the time-outs above apply per stream (progress) and per
  // connection (header, idle).
  struct HTTP2 {
    uint32_t max_concurrent_streams = 0;  // 100; more get REFUSED_STREAM
    uint32_t header_table_bytes = 0;      // 4,096: the client's HPACK table
    uint32_t initial_window = 0;          // 65,535 per stream
    uint32_t connection_window = 0;       // grows to 1 MiB as handlers read
    // SETTINGS_MAX_HEADER_LIST_SIZE as told to clients (0: max_header_bytes).
    // Advisory: lists up to max_header_bytes are still taken, and a handler
    // may refuse a request over the advertised size (a proxy, say).
    std::size_t advertised_header_list = 0;
    // Decoded header bytes per byte the client sent (64): a connection whose
    // lists decode to more, once past 16 KiB, ends with GOAWAY
    // ENHANCE_YOUR_CALM. UINT32_MAX: practically no bound.
    uint32_t max_header_ratio = 0;
  } http2{};
  // Lines of the server's own error log (panics, failed handshakes).
  std::function<void(std::string_view)> error_log = nullptr;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, HandlerPtr handler, ServerOptions opts = {});
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until the listener fails or the server is shut down
  // or closed (then ErrServerClosed). With tls, every connection does a TLS
  // handshake first, within the header read time-out.
  boost::asio::awaitable<Error> Serve(ListenerPtr ln, std::shared_ptr<tls::TLSConfig> tls = nullptr);

  // Orderly stop: close the listeners, close idle connections, let requests
  // in progress finish (their connections close after the answer). Returns
  // when no connection is left: the listeners' close errors joined, if any;
  // or ctx.Err() when ctx ends first (the connections then stay; call Close,
  // which then reports the listeners' close errors). Hijacked connections
  // are not waited for: their new owners close them.
  boost::asio::awaitable<Error> Shutdown(Context ctx);
  // The same for threads outside the runtime.
  Error ShutdownBlocking(Context ctx);
  // Closes the listeners and every connection at once and ends the
  // contexts of the requests in progress. Returns the listeners' close
  // errors (joined) that no Shutdown returned yet; a listener whose Serve
  // has ended is closed by Serve and not again.
  Error Close();

  // Open connections (idle or active), hijacked ones not included.
  std::size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qv::platform::http
