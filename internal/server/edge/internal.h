// The edge's record and the helpers its source files share.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/names/names.h"
#include "internal/platform/http/proxy.h"
#include "internal/server/edge/edge.h"

namespace qv::tunnel {
class Tunnel;
}

namespace qv::edge {

// A counting semaphore for the reservation look-ups (never held on an I/O
// thread: look-ups run on the blocking pool).
class LookupSlots {
 public:
  explicit LookupSlots(int n) : free_(n) {}
  bool AcquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

struct Edge::Impl {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<tunnel::Registry> reg;
  platform::http::HandlerPtr dashboard;
  std::shared_ptr<tunnel::Limiter> lim;
  std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> acme;
  ReservationLookup resv;
  log::Logger log;
  std::shared_ptr<types::DomainSource> domains;
  std::function<bool(std::string_view)> isService;
  std::function<bool(const std::string&)> trustFwd;
  std::function<std::optional<std::string>(std::string_view)> pin;
  bool plainForward = false;
  std::string baseDomain, dashHost, dashURL;
  bool redirect = false;
  std::string httpsPort;
  bool lbHTTPS = false;
  const Clock* clock = nullptr;
  std::unique_ptr<HostCache> hosts;
  LookupSlots lookupSem{4};
  std::chrono::nanoseconds linger = std::chrono::seconds(60);
  std::string ackKey;

  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  }

  boost::asio::awaitable<void> route(Context ctx, platform::http::Request& req,
                                     platform::http::ResponseWriter& w, bool tls);
  boost::asio::awaitable<std::string> lookupKind(Context ctx, std::string host);
  bool isTunnelHost(const types::Domains& d, const std::string& h) const;
  bool plausibleCustomDomain(const std::string& h, const types::Domains& d) const;
  boost::asio::awaitable<bool> isCustomDomain(Context ctx, const types::DomainsPtr& d,
                                              std::string h);
  boost::asio::awaitable<bool> reservedTunnelHost(Context ctx, const types::DomainsPtr& d,
                                                  std::string h);
  boost::asio::awaitable<void> serveMissing(Context ctx, platform::http::Request& req,
                                            platform::http::ResponseWriter& w,
                                            const types::DomainsPtr& d, const std::string& host);
  void serveUnknown(platform::http::ResponseWriter& w, const std::string& host);
  boost::asio::awaitable<void> serveContinue(platform::http::Request& req,
                                             platform::http::ResponseWriter& w, bool secure);
  std::string forwardedProto(const platform::http::Request& req, bool tls) const;
  // For a request from a trusted forwarder: the visitor's address (port 0)
  // and the scheme the forwarder saw; nothing changes for anyone else.
  void acceptForwarded(platform::http::Request& req, const types::Domains& d,
                       std::string* proto) const;

  platform::http::ReverseProxy proxy;
  platform::http::ReverseProxy newProxy();
  boost::asio::awaitable<void> serveTunnel(Context ctx, platform::http::Request& req,
                                           platform::http::ResponseWriter& w,
                                           std::shared_ptr<tunnel::Tunnel> t, std::string host,
                                           bool tls, std::string fwd_proto);
};

void writeQuotaPage(platform::http::ResponseWriter& w, const std::string& host,
                    const std::string& dash);
// The IP address of "ip:port" or "[v6]:port", IPv4-mapped IPv6 made IPv4.
std::optional<boost::asio::ip::address> parseIP(std::string_view s);

std::string newAckKey(std::string_view given);
std::string ackMAC(std::string_view key, std::string_view host, int64_t expiry);
std::string ackValue(std::string_view key, std::string_view host, int64_t expiry);
std::string ackCookieName(bool secure);
bool acknowledged(std::string_view key, const platform::http::Request& r, bool secure, int64_t now);
bool wantsInterstitial(std::string_view key, const platform::http::Request& r, bool secure,
                       int64_t now);

}  // namespace qv::edge
