// The public edge: every request on the server's HTTP and HTTPS listeners
// passes through route, which sends it by host (and for a few paths by path)
// to the route table, into a live tunnel, to the peer of a moving domain, to
// a redirect or to a missing-tunnel page. Also the interstitial with its
// signed acknowledgement cookie and the key file behind it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/config/config.h"
#include "internal/server/store/records.h"
#include "internal/server/types/domains.h"

namespace qv::tunnel {
class Registry;
class Limiter;
}  // namespace qv::tunnel

namespace qv::edge {

// The reservation look-up behind the host cache: the record of a reserved
// host, or store::ErrNotFound. Called on the blocking pool.
using ReservationLookup =
    std::function<Result<store::ReservedDomain>(const Context& ctx, std::string_view host)>;

struct Options {
  std::shared_ptr<const config::Config> Cfg;  // required
  std::shared_ptr<tunnel::Registry> Reg;
  platform::http::HandlerPtr Dashboard;
  std::shared_ptr<tunnel::Limiter> Lim;
  std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> ACME;
  ReservationLookup Resv;
  log::Logger Logger = log::Logger::Default();
  std::shared_ptr<types::DomainSource> Domains;
  std::function<bool(std::string_view host)> IsService;
  std::function<bool(const std::string& ip)> TrustFwd;
  std::string DashboardURL;
  // Move forwarding: the SHA-256 of the leaf that serves a host's domain.
  std::function<std::optional<std::string>(std::string_view host)> Pin;
  bool PlainForward = false;
  std::string AckKey;
  const Clock* Now = nullptr;  // the host cache's and the cookies' clock
  // The read linger of upgraded connections once the tunnel side ended;
  // zero: 60 s. Tests shorten it.
  std::chrono::nanoseconds Linger{};
};

// Reservation kinds by host, bounded, with a time to live.
class HostCache {
 public:
  HostCache(const Clock& clock, std::chrono::nanoseconds ttl, std::size_t max)
      : clock_(clock), ttl_(ttl), max_(max) {}
  std::optional<std::string> get(const std::string& host);
  void put(const std::string& host, std::string kind);
  std::size_t len() const;

 private:
  struct Entry {
    std::string kind;
    Time until;
  };
  const Clock& clock_;
  std::chrono::nanoseconds ttl_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

class Edge : public std::enable_shared_from_this<Edge> {
 public:
  struct Impl;
  explicit Edge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The handler for one listener; the plain one (tls false) answers ACME
  // HTTP-01 challenges first when a challenge handler was given.
  platform::http::HandlerPtr Handler(bool tls);
  // Host cache size (tests and status).
  std::size_t CachedHosts() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A missing Cfg stops the program ("edge: New requires Options.Cfg").
std::shared_ptr<Edge> New(Options opts);

// The largest request head that is forwarded through a tunnel, as the
// HTTP/1.1 text the agent receives (request line, Host and every field with
// its ": " and line end). A larger one is answered 431 at the edge: the
// tunnel's owner pays for every byte forwarded, and an HTTP/2 head can be
// many times larger than what the visitor sent for it. The server's own
// hosts take heads up to the server's 1 MiB.
inline constexpr std::size_t kMaxForwardedHead = 64 << 10;

// The edge's HTTP server settings: header read time-out 10 s, idle time-out
// 120 s, 1 MiB of request headers, the error log at debug level; HTTP/2
// clients are told kMaxForwardedHead as the header list size.
std::unique_ptr<platform::http::Server> NewServer(boost::asio::any_io_executor ex,
                                                  platform::http::HandlerPtr h,
                                                  const log::Logger& log);

// The acknowledgement key of the data directory ("interstitial-ack.key"),
// created once and shared by every process on that directory.
Result<std::string> LoadOrCreateAckKey(std::string_view data_dir);

// ---- pieces with their own tests ----

bool validHost(std::string_view host);
std::string httpsRedirectPort(const config::Config& cfg);
// The Cookie fields without the named cookie (unchanged when absent).
void stripCookie(platform::http::Headers& h, std::string_view name);
bool setCookieIsAck(std::string_view set_cookie);
std::string safeLocation(std::string_view s);
bool crossSiteRequest(const platform::http::Request& r);
bool acceptsHTML(const platform::http::Headers& h);

}  // namespace qv::edge
