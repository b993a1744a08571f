// Forwarding to the serving peer while a tunnel domain moves: the choice of
// the peer from the domain set's forwards, the relay through a reverse proxy
// of its own over HTTPS pinned to the domain certificate's leaf (or plain
// HTTP on servers without TLS), marked so that the peer never forwards it
// again, and the moving page when the peer cannot be reached.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/transport.h"
#include "internal/platform/net/host.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/edge/internal.h"
#include "internal/server/ui/standalone.h"

namespace qv::edge {

namespace asio = boost::asio;
namespace http = qv::platform::http;
namespace tls = qv::platform::tls;
using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

// The forward lookup matches one label under a forwarded domain, so a bare name is tried with a
// made-up label: an unlisted "moving.test" is asked for as "x.moving.test" and finds the same
// peer. Service hosts are turned away first; otherwise a bare name that is still listed would be
// sent to the peer.
std::optional<std::string> forwardPeer(const types::Domains& d, const std::string& host) {
  if (host.empty() || d.IsServiceHost(host)) return std::nullopt;
  if (auto p = d.ForwardFor(host)) return p;
  // The bare name of a forwarded domain that this server no longer lists.
  return d.ForwardFor("x." + host);
}

// Hashes the first certificate of the chain only, so a pinned certificate in a later position is
// refused and extra intermediates make no difference.
Error verifyPinnedLeaf(std::string_view pin, const std::vector<std::string>& chain_der) {
  if (chain_der.empty()) return Error::New("edge: move peer presented no certificate");
  unsigned char sum[SHA256_DIGEST_LENGTH];
  const std::string& leaf = chain_der.front();
  SHA256(reinterpret_cast<const unsigned char*>(leaf.data()), leaf.size(), sum);
  // The length is compared first, which keeps the 32-byte comparison from reading past the end of
  // a short pin.
  if (pin.size() != sizeof sum || CRYPTO_memcmp(sum, pin.data(), sizeof sum) != 0) {
    return Error::New("edge: move peer certificate does not match the pinned leaf");
  }
  return Error();
}

namespace {

// What one request hands to the proxy's callbacks, carried as the proxy's opaque state. The
// recorder is borrowed: it belongs to serve's frame and must outlive the relay.
struct ForwardState {
  std::string host;    // normalised public host
  std::string peer;    // "ip:port" as the domain set publishes it
  std::string scheme;  // "http" or "https"
  std::string pin;     // 32 bytes under https
  std::string proto;   // the visitor's scheme
  std::string remote;  // the visitor's address
  Recorder* rec = nullptr;
};

// Turns the raw pin bytes into text for the transport key; under plain HTTP the pin is empty and
// so is the result.
std::string hexPin(std::string_view pin) {
  return HexEncode(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
}

// A TCP connection to the peer within 10 s, with 30 s keep-alive probes.
asio::awaitable<Result<platform::StreamPtr>> dialPeer(Context ctx, std::string peer) {
  // A peer that cannot be split leaves the host empty, which fails the address parse below and
  // ends in the same error as a bad address.
  auto hp = platform::net::SplitHostPort(qv::TrimSpace(peer));
  std::string host = hp ? hp->host : "";
  std::string port = hp ? hp->port : "";
  boost::system::error_code ec;
  // Takes literal addresses only, so a host name is refused here rather than resolved.
  auto addr = asio::ip::make_address(host, ec);
  int p = 0;
  // Text that is not a number gives 0, and the range check refuses it together with values such as
  // 70000 before the cast to 16 bits could wrap them.
  if (!ec && !port.empty()) p = std::atoi(port.c_str());
  if (ec || p <= 0 || p > 65535) co_return Errorf("edge: move peer {} is not an address", Quote(peer));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  auto limited = WithTimeout(ctx, 10s);
  auto cr = co_await Await(limited.first,
                           sock.async_connect(asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(p)),
                                              asio::as_tuple(asio::use_awaitable)));
  // Ends the time limit as soon as the wait is over, whatever its outcome.
  limited.second();
  if (!cr.ok()) co_return Wrapf(cr.error(), "edge: dial move peer {}", peer);
  // There are two layers of failure: the wait itself, which ended above, and the connect's own
  // error code, which as_tuple delivers as a value instead of an exception.
  if (auto cec = std::get<0>(cr.value())) {
    co_return Errorf("edge: dial move peer {}: {}", peer, cec.message());
  }
  // Passing the error code keeps a failed option from throwing; keep-alive is a help, not a
  // condition for using the connection.
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  co_return platform::NewTCPStream(std::move(sock));
}

}  // namespace

struct forwarder::Impl : std::enable_shared_from_this<forwarder::Impl> {
  // Not owned. The edge holds the forwarder, and the proxy's callbacks use this pointer too, so
  // the edge must outlive the requests being relayed.
  Edge::Impl* e = nullptr;
  std::function<std::optional<std::string>(std::string_view)> pin;
  bool plain = false;
  http::ReverseProxy proxy;
  // Guards transports. It is held across look-up and creation, so two first requests for one key
  // end up with the same transport.
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<http::Transport>> transports;

  // The transport of one (scheme, peer, pin), made on first use; 64 of them
  // empty the map first.
  std::shared_ptr<http::Transport> transport(const ForwardState& st) {
    // The pin is part of the key, so a changed certificate gets a new transport and does not reuse
    // connections that were checked against the old pin.
    std::string key = st.scheme + "|" + st.peer + "|" + hexPin(st.pin);
    std::lock_guard lk(mu);
    auto it = transports.find(key);
    if (it != transports.end()) return it->second;
    // With 64 entries a new key clears them all and is then added, leaving one. Requests in
    // progress hold their own shared pointer, so their transport survives the clearing.
    if (transports.size() >= 64) {
      for (auto& [k, t] : transports) t->CloseIdleConnections();
      transports.clear();
    }
    http::TransportOptions o;
    // Copies for the dial function, which stays in the cache long after this request's state is
    // gone.
    std::string peer = st.peer;
    std::string pin_bytes = st.pin;
    bool tls = st.scheme == "https";
    o.dial = [peer, pin_bytes, tls](Context ctx, const http::DialTarget& target)
        -> asio::awaitable<Result<platform::StreamPtr>> {
      auto raw = co_await dialPeer(ctx, peer);
      // A failed dial and a plain HTTP peer leave by the same return; only an HTTPS peer goes on
      // to the handshake.
      if (!raw.ok() || !tls) co_return raw;
      tls::TLSClientOptions to;
      // The public host: the peer picks the domain's certificate by it.
      to.server_name = platform::net::HostWithoutPort(target.host);
      to.alpn = {"http/1.1"};
      // The ordinary certificate checks are replaced, not dropped: the peer's identity rests on
      // verify_peer alone, so the two settings must stay together.
      to.insecure_skip_verify = true;
      to.verify_peer = [pin_bytes](const std::vector<std::string>& chain) {
        return verifyPinnedLeaf(pin_bytes, chain);
      };
      auto ts = co_await tls::TLSClientHandshake(ctx, *raw, std::move(to));
      if (!ts.ok()) {
        (*raw)->Close();
        co_return ts.error();
      }
      co_return *ts;
    };
    o.max_idle_conns_per_host = 32;
    o.idle_conn_timeout = 90s;
    o.expect_continue_timeout = 1s;
    o.max_response_header_bytes = 1 << 20;
    auto t = http::Transport::New(std::move(o));
    transports.emplace(key, t);
    return t;
  }

  http::ReverseProxy newProxy() {
    http::ReverseProxy p;
    // Keeps the public host so that the peer can route by it, and sets the forwarding headers from
    // this edge's own view of the visitor. Without state the request is left as it is, and
    // round_trip then refuses it.
    p.rewrite = [](const Request& in, http::TransportRequest& out,
                   const http::ReverseProxy::State& s) {
      const ForwardState* st = std::any_cast<ForwardState>(&s);
      if (!st) return;
      out.host = in.host;
      out.header.Set("X-Forwarded-For", platform::net::ClientIP(st->remote));
      out.header.Set("X-Forwarded-Host", in.host);
      out.header.Set("X-Forwarded-Proto", st->proto);
      out.header.Set("X-Quorvane-Forwarded", "1");
    };
    // The proxy is a member of Impl, so a strong pointer in its callback would form a cycle and
    // Impl would not be freed.
    std::weak_ptr<Impl> weak = weak_from_this();
    p.round_trip = [weak](Context ctx, http::TransportRequest& out,
                          const http::ReverseProxy::State& s)
        -> asio::awaitable<Result<http::TransportResponse>> {
      const ForwardState* st = std::any_cast<ForwardState>(&s);
      auto self = weak.lock();
      if (!st || !self) co_return Error::New("edge: request has no forwarding state");
      // The local pointer keeps the transport alive across the await even if another request
      // empties the cache meanwhile.
      auto t = self->transport(*st);
      co_return co_await t->RoundTrip(ctx, out);
    };
    Edge::Impl* edge = e;
    p.error_handler = [edge](ResponseWriter& w, const Request& in, Error err,
                             const http::ReverseProxy::State& s) -> asio::awaitable<void> {
      const ForwardState* st = std::any_cast<ForwardState>(&s);
      std::string host = st ? st->host : platform::net::HostWithoutPort(in.host);
      // Must come before the other cases: once the answer has started, neither its status nor an
      // error page can still be sent.
      if (st && st->rec && st->rec->started()) {
        edge->log.Debug("edge: forward error after response started",
                        {{"host", host}, {"err", err}});
        co_return;
      }
      // The visitor has gone, so no page is written; 499 is only noted in the recorder for the
      // closing log line.
      if (in.ctx.Done() || Is(err, ErrCanceled)) {
        if (st && st->rec) st->rec->set_status(499);
        co_return;
      }
      edge->log.Warn("edge: move forwarding failed",
                     {{"host", host}, {"peer", st ? st->peer : std::string()}, {"err", err}});
      ui::WriteErrorPage(w, 502, "QV-502", "Tunnel temporarily unreachable",
                         "The tunnel at " + host +
                             " is moving to another Quorvane server. Please try again in a "
                             "moment.",
                         host, edge->dashURL);
    };
    log::Logger lg = e->log;
    p.error_log = [lg](std::string_view line) {
      if (!lg.Enabled(log::Level::kDebug)) return;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      lg.Debug("edge: forward proxy", {{"detail", std::string(line)}});
    };
    return p;
  }
};

forwarder::forwarder(Edge::Impl* e, std::function<std::optional<std::string>(std::string_view)> pin,
                     bool plain)
    : impl_(std::make_shared<Impl>()) {
  impl_->e = e;
  impl_->pin = std::move(pin);
  impl_->plain = plain;
  // Has to wait until make_shared has returned: inside Impl's constructor weak_from_this would be
  // empty, and each relay would then fail for want of its forwarding state.
  impl_->proxy = impl_->newProxy();
}

std::size_t forwarder::transportCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->transports.size();
}

// Returns false only before anything is written, so that the caller can still answer. True means
// the request was dealt with, including a refused CONNECT or a failed relay.
asio::awaitable<bool> forwarder::serve(Context ctx, Request& req, ResponseWriter& w0,
                                       std::string host, std::string peer, bool tls) {
  Edge::Impl* e = impl_->e;
  ForwardState st;
  st.host = host;
  st.peer = peer;
  st.scheme = "http";
  st.proto = e->forwardedProto(req, tls);
  st.remote = req.remote_addr;
  if (!impl_->plain) {
    std::optional<std::string> pin;
    if (impl_->pin) pin = impl_->pin(host);
    // A missing pin function, an unknown host and a pin of the wrong length all end here, before
    // any connection is made to the peer.
    if (!pin || pin->size() != 32) {
      e->log.Debug("edge: no certificate pin for move forwarding", {{"host", host}});
      co_return false;
    }
    st.scheme = "https";
    st.pin = *pin;
  }
  Recorder rec(w0, std::chrono::nanoseconds::zero());
  st.rec = &rec;
  auto start = std::chrono::steady_clock::now();
  // Logs from its destructor, so each return below is covered. It is declared after the recorder
  // and the state and is therefore destroyed before them, while its references still hold.
  struct LogAtEnd {
    Edge::Impl* e;
    Request& req;
    Recorder& rec;
    const ForwardState& st;
    std::chrono::steady_clock::time_point start;
    ~LogAtEnd() {
      if (!e->log.Enabled(log::Level::kDebug)) return;
      e->log.Debug("edge: forwarded request", {{"host", st.host},
                                               {"peer", st.peer},
                                               {"method", req.method},
                                               {"path", req.path},
                                               {"status", rec.status()},
                                               {"duration", std::chrono::steady_clock::now() - start},
                                               {"bytes", rec.bytes()}});
    }
  } log_at_end{e, req, rec, st, start};
  if (req.method == "CONNECT") {
    writeConnectRefused(rec, host, e->dashURL);
    co_return true;
  }
  // The proxy gets a copy of the state, but the recorder pointer in it still leads to the local
  // recorder, so a status set by the error handler reaches the log.
  http::ReverseProxy::State any_state = st;
  co_await impl_->proxy.Serve(ctx, req, rec, any_state);
  co_return true;
}

}  // namespace qv::edge
