// The edge's record and the helpers its source files share.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>

#include "internal/names/names.h"
#include "internal/platform/http/proxy.h"
#include "internal/server/edge/edge.h"
#include "internal/platform/tasks/sync.h"

namespace qv::tunnel {
class Tunnel;
}

namespace qv::edge {

// Wraps the server's writer and observes the answer: its status (1xx passed
// on unrecorded), whether it started or the connection was taken over, the
// body bytes. A taken-over connection gets the linger (when positive).
class Recorder final : public platform::http::ResponseWriter {
 public:
  Recorder(ResponseWriter& w, std::chrono::nanoseconds linger) : w_(w), linger_(linger) {}
  platform::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status >= 100 && status < 200 && status != 101) {
      w_.WriteHeader(status);
      return;
    }
    if (!wrote_ && !hijacked_) {
      status_ = status;
      if (status != 101) wrote_ = true;
    }
    w_.WriteHeader(status);
  }
  Error Write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    wrote_ = true;
    Error e = w_.Write(d);
    if (!e) bytes_ += static_cast<int64_t>(d.size());
    return e;
  }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    w_.Flush();
  }
  int StatusCode() const override { return status_; }
  // Not a coroutine either (a frame per piece of every answer otherwise):
  // the bytes count when they are handed to the writer, which only buffers
  // or sends them; a failure there aborts the answer, whose log then shows
  // what was handed over.
  boost::asio::awaitable<Error> AsyncWrite(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    wrote_ = true;
    bytes_ += static_cast<int64_t>(d.size());
    return w_.AsyncWrite(d);
  }
  // Not a coroutine: the underlying flush is awaited as it is.
  boost::asio::awaitable<Error> AsyncFlush() override {
    if (status_ == 0) status_ = 200;
    wrote_ = true;
    return w_.AsyncFlush();
  }
  boost::asio::awaitable<Result<platform::http::Hijacked>> Hijack() override;
  ResponseWriter* Unwrap() override { return &w_; }

  bool started() const { return wrote_ || hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  int64_t bytes() const { return bytes_; }
  void set_status(int s) { status_ = s; }

 private:
  ResponseWriter& w_;
  std::chrono::nanoseconds linger_;
  int status_ = 0;
  bool wrote_ = false;
  bool hijacked_ = false;
  int64_t bytes_ = 0;
};

class forwarder;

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
  // Reservation look-ups running at once; a wait for one is an await.
  Semaphore lookupSem{4};
  std::chrono::nanoseconds linger = std::chrono::seconds(60);
  std::string ackKey;

  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  }

  boost::asio::awaitable<void> route(Context ctx, platform::http::Request& req,
                                     platform::http::ResponseWriter& w, bool tls);
  // Routing's steps that may wait (or that need the host as a string of
  // their own), from after the tunnel's look-up.
  boost::asio::awaitable<void> routeRest(Context ctx, platform::http::Request& req,
                                         platform::http::ResponseWriter& w, bool tls,
                                         types::DomainsPtr d, std::string host,
                                         bool forwarded, std::string fwd_proto,
                                         std::shared_ptr<tunnel::Tunnel> t);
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
  // Present when move forwarding is possible (plain flag or a pin function).
  std::shared_ptr<forwarder> fwd;
  boost::asio::awaitable<void> serveTunnel(Context ctx, platform::http::Request& req,
                                           platform::http::ResponseWriter& w,
                                           std::shared_ptr<tunnel::Tunnel> t, std::string_view host,
                                           bool tls, std::string fwd_proto);
};

void writeQuotaPage(platform::http::ResponseWriter& w, const std::string& host,
                    const std::string& dash);
// The 405 answer to CONNECT on tunnel hosts and forwarded hosts alike.
void writeConnectRefused(platform::http::ResponseWriter& w, const std::string& host,
                         const std::string& dash);

// ---- Forwarding to the serving peer during domain moves (forward.cpp) ----

// The peer that serves a host's moving domain: a host one label under a
// forwarded domain, or the forwarded domain's own name; none for service
// hosts and deeper hosts.
std::optional<std::string> forwardPeer(const types::Domains& d, const std::string& host);
// The pin check of the forwarder's TLS dial: the leaf's SHA-256 must equal
// the 32-byte pin.
Error verifyPinnedLeaf(std::string_view pin, const std::vector<std::string>& chain_der);

class forwarder {
 public:
  forwarder(Edge::Impl* e, std::function<std::optional<std::string>(std::string_view)> pin,
            bool plain);
  // False when the request was not forwarded (no pin): routing goes on.
  boost::asio::awaitable<bool> serve(Context ctx, platform::http::Request& req,
                                     platform::http::ResponseWriter& w, std::string host,
                                     std::string peer, bool tls);
  // The transport of one (scheme, peer, pin); for tests.
  std::size_t transportCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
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
