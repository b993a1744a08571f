// Serving a live HTTP tunnel: the gates in their order (method, the head's
// size, the acknowledgement form, quota, rate, basic auth, interstitial), then the
// reverse proxy through the tunnel's own transport with the forwarding
// headers rewritten, the acknowledgement cookie kept away from the local
// service both ways, and failures turned into visitor pages.
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "internal/platform/format/text.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/net/host.h"
#include "internal/server/edge/internal.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/tunnel.h"
#include "internal/server/ui/standalone.h"

namespace qv::edge {

namespace asio = boost::asio;
using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// ---------------------------------------------------------------- cookies

void stripCookie(Headers& h, std::string_view name) {
  bool mentioned = false;
  for (std::string_view v : h.Values("Cookie")) {
    if (v.find(name) != std::string_view::npos) mentioned = true;
  }
  if (!mentioned) return;
  std::vector<std::string> keep;
  bool dropped = false;
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = qv::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      std::string_view nm = qv::TrimSpace(part.substr(0, part.find('=')));
      if (nm == name) {
        dropped = true;
        continue;
      }
      keep.emplace_back(part);
    }
  }
  if (!dropped) return;
  h.Del("Cookie");
  if (keep.empty()) return;
  std::string joined;
  for (const auto& k : keep) {
    if (!joined.empty()) joined += "; ";
    joined += k;
  }
  h.Set("Cookie", joined);
}

bool setCookieIsAck(std::string_view v) {
  std::string_view first = v.substr(0, v.find(';'));
  auto eq = first.find('=');
  std::string_view name = qv::TrimSpace(first.substr(0, eq));
  if (name.empty() && eq != std::string_view::npos) {
    std::string_view rest = first.substr(eq + 1);
    name = qv::TrimSpace(rest.substr(0, rest.find('=')));
  }
  std::string low = qv::ToLower(name);
  for (std::string_view prefix : {std::string_view("__host-"), std::string_view("__secure-")}) {
    if (low.size() > prefix.size() && low.starts_with(prefix)) {
      low = low.substr(prefix.size());
      break;
    }
  }
  return low == "qv_warn_ack";
}

namespace {

// ---------------------------------------------------------------- recorder

// A taken-over connection whose reads, once its sending side was closed,
// keep it only while the peer sends something at least every linger.
class LingerConn final : public platform::Stream,
                         public std::enable_shared_from_this<LingerConn> {
 public:
  LingerConn(platform::StreamPtr inner, std::chrono::nanoseconds linger)
      : inner_(std::move(inner)), linger_(linger), timer_(inner_->get_executor()) {}
  Executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (armed_.load()) Rearm();
    inner_->AsyncReadSome(buf, std::move(h));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    inner_->AsyncWriteSome(bufs, std::move(h));
  }
  void AsyncCloseWrite(DoneHandler h) override {
    armed_.store(true);
    Rearm();
    inner_->AsyncCloseWrite(std::move(h));
  }
  void Close() override {
    timer_.cancel();
    inner_->Close();
  }
  const platform::TLSInfo* TLS() const override { return inner_->TLS(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  // The read deadline moves to now + linger; when it passes, the
  // connection is closed, which ends the pending read.
  void Rearm() {
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(linger_));
    std::weak_ptr<LingerConn> w = weak_from_this();
    timer_.async_wait([w](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->inner_->Close();
    });
  }
  platform::StreamPtr inner_;
  std::chrono::nanoseconds linger_;
  std::atomic<bool> armed_{false};
  asio::steady_timer timer_;
};

// What the proxy's hooks need to know of a request. It lives in
// serveTunnel's frame, which outlasts the proxy's Serve; the proxy's state
// holds a pointer to it, which std::any keeps without an allocation.
struct ProxyState {
  tunnel::Tunnel* t = nullptr;
  // The tunnel's transport, kept by the tunnel, which serveTunnel holds
  // until the answer is done.
  platform::http::RoundTripper* rt = nullptr;
  std::string_view host;  // a view into the request
  const std::string* proto = nullptr;
  const std::string* remote = nullptr;  // the visitor's address
  std::string client_ip;                // its IP alone
  Recorder* rec = nullptr;
};

const ProxyState* proxyState(const platform::http::ReverseProxy::State& st) {
  const ProxyState* const* ps = std::any_cast<const ProxyState*>(&st);
  return ps ? *ps : nullptr;
}

asio::awaitable<Result<platform::http::TransportResponse>> noTunnel() {
  co_return Error::New("edge: request has no tunnel");
}

// The size of the request's head as the agent would receive it: the
// request line, Host and each field with its ": " and line end.
std::size_t forwardedHeadBytes(const Request& req) {
  std::size_t n = req.method.size() + 1 + req.target.size() + 11 + 6 + req.host.size() + 2 + 2;
  for (const Headers::Field& f : req.header.fields()) n += f.first.size() + f.second.size() + 4;
  return n;
}

// The quota's answer when the tunnel cannot give it at once, in a frame of
// its own: the copy of the context that the tunnel's call takes stays out
// of serveTunnel's, which every request in flight holds while it waits for
// its answer.
asio::awaitable<bool> quotaExceeded(const Context& ctx, tunnel::Tunnel& t, tunnel::Limiter& lim) {
  co_return co_await t.QuotaExceeded(ctx, lim);
}

}  // namespace

asio::awaitable<Result<platform::http::Hijacked>> Recorder::Hijack() {
  auto r = co_await w_.Hijack();
  if (!r.ok()) co_return r;
  hijacked_ = true;
  status_ = 101;
  if (linger_.count() > 0) r->stream = std::make_shared<LingerConn>(r->stream, linger_);
  co_return r;
}

void writeConnectRefused(ResponseWriter& w, const std::string& host, const std::string& dash) {
  w.Header().Set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  ui::WriteErrorPage(w, 405, "", "Method not allowed",
                     "CONNECT requests are not supported on Quorvane tunnels.", host, dash);
}

void writeQuotaPage(ResponseWriter& w, const std::string& host, const std::string& dash) {
  ui::WriteErrorPage(w, 429, "QV-QUOTA", "Bandwidth limit reached",
                     "The owner of " + host +
                         " has used up their monthly bandwidth quota, so this tunnel is paused. "
                         "It will be available again when the quota resets on the 1st of the "
                         "month (UTC), or as soon as the owner upgrades their Quorvane plan.",
                     host, dash);
}

platform::http::ReverseProxy Edge::Impl::newProxy() {
  platform::http::ReverseProxy p;
  p.rewrite = [](const Request& in, platform::http::TransportRequest& out,
                 const platform::http::ReverseProxy::State& st) {
    const ProxyState* ps = proxyState(st);
    out.host = in.host;
    // One pass for the two fields that stay behind; the forwarding fields
    // are gone already (the proxy removes incoming ones before this hook),
    // so ours are added as they are, keys canonical. The same pass notes
    // whether there is a cookie at all: most requests through a tunnel
    // carry none, and then the acknowledgement cookie needs no search.
    bool cookies = false;
    out.header.DelIf([&cookies](const Headers::Field& f) {
      if (f.first.size() == 6 && platform::http::EqualFold(f.first, "Cookie")) cookies = true;
      return platform::http::EqualFold(f.first, "Quorvane-Skip-Browser-Warning") ||
             platform::http::EqualFold(f.first, "X-Quorvane-Forwarded");
    });
    // Ours as views into the request and the state, which outlive the
    // round trip (three strings fewer per request); keys canonical.
    if (ps) {
      out.AddFixedView("X-Forwarded-For", ps->client_ip);
      out.AddFixedView("X-Forwarded-Host", in.host);
      out.AddFixedView("X-Forwarded-Proto", *ps->proto);
    } else {
      out.header.AddCanonical("X-Forwarded-For", platform::net::ClientIP(in.remote_addr));
      out.header.AddCanonical("X-Forwarded-Host", in.host);
      out.header.AddCanonical("X-Forwarded-Proto", "http");
    }
    if (cookies) {
      stripCookie(out.header, "qv_warn_ack");
      stripCookie(out.header, "__Host-qv_warn_ack");
    }
    if (ps) out.remote_addr = *ps->remote;
  };
  p.round_trip = [](Context ctx, platform::http::TransportRequest& out,
                    const platform::http::ReverseProxy::State& st)
      -> asio::awaitable<Result<platform::http::TransportResponse>> {
    // Not a coroutine: the transport's round trip is awaited as it is,
    // without a frame around it.
    const ProxyState* ps = proxyState(st);
    if (!ps || !ps->rt) return noTunnel();
    return ps->rt->RoundTrip(std::move(ctx), out);
  };
  p.modify_response = [](platform::http::TransportResponse& resp,
                         const platform::http::ReverseProxy::State&) {
    std::vector<std::string> keep;
    bool dropped = false;
    for (std::string_view v : resp.header.Values("Set-Cookie")) {
      if (setCookieIsAck(v)) {
        dropped = true;
      } else {
        keep.emplace_back(v);
      }
    }
    if (dropped) {
      resp.header.Del("Set-Cookie");
      for (const auto& k : keep) resp.header.Add("Set-Cookie", k);
    }
    return Error();
  };
  auto lg = log;
  std::string dash = dashURL;
  std::shared_ptr<tunnel::Limiter> limiter = lim;
  p.error_handler = [lg, dash, limiter](
                        ResponseWriter& w, const Request& in, Error err,
                        const platform::http::ReverseProxy::State& st) -> asio::awaitable<void> {
    const ProxyState* ps = proxyState(st);
    std::string host = ps ? std::string(ps->host) : platform::net::HostWithoutPort(in.host);
    if (ps && ps->rec && ps->rec->started()) {
      lg.Debug("edge: proxy error after response started", {{"host", host}, {"err", err}});
      co_return;
    }
    if (Is(err, tunnel::ErrTooManyConns)) {
      ui::WriteErrorPage(w, 503, "QV-CONNS", "Too many connections",
                         host +
                             " has reached the maximum number of simultaneous connections "
                             "allowed by its plan. Please try again in a moment.",
                         host, dash);
      co_return;
    }
    if (in.ctx.Done() || Is(err, ErrCanceled)) {
      if (ps && ps->rec) ps->rec->set_status(499);
      co_return;
    }
    if (limiter && ps) {
      Context quota_ctx = in.ctx;
      bool over_quota = co_await ps->t->QuotaExceeded(quota_ctx, *limiter);
      if (over_quota) {
        writeQuotaPage(w, host, dash);
        co_return;
      }
    }
    lg.Debug("edge: tunnel agent unreachable", {{"host", host}, {"err", err}});
    ui::WriteErrorPage(w, 502, "QV-502", "Tunnel agent unreachable",
                       "The Quorvane agent for " + host +
                           " did not respond. If this is your tunnel, check that quorvane is still "
                           "running and that your local service is up.",
                       host, dash);
  };
  p.error_log = [lg](std::string_view line) {
    if (lg.Enabled(log::Level::kDebug)) lg.Debug("edge: proxy", {{"detail", std::string(line)}});
  };
  return p;
}

asio::awaitable<void> Edge::Impl::serveTunnel(Context ctx, Request& req, ResponseWriter& w0,
                                              std::shared_ptr<tunnel::Tunnel> t,
                                              std::string_view hostv, bool tls,
                                              std::string fwd_proto) {
  // The pages take the host as a string; a proxied request needs none of
  // them, so the host stays a view (into the request), and a page that
  // needs the string makes it (no string of its own in the frame, which
  // every request in flight holds while it waits for its answer).
  auto host = [hostv] { return std::string(hostv); };
  Recorder rec(w0, linger);
  ResponseWriter& w = rec;
  // The start is only for the debug line (a logger's level is fixed for
  // its life): a proxied request reads no clock for it otherwise.
  struct LogAtEnd {
    Edge::Impl* im;
    Request& req;
    Recorder& rec;
    std::string_view host;
    const std::shared_ptr<tunnel::Tunnel>& t;
    std::chrono::steady_clock::time_point start;
    bool enabled;
    ~LogAtEnd() {
      if (!enabled) return;
      im->log.Debug("edge: request", {{"host", std::string(host)},
                                      {"method", req.method},
                                      {"path", req.path},
                                      {"status", rec.status()},
                                      {"duration", std::chrono::steady_clock::now() - start},
                                      {"bytes", rec.bytes()},
                                      {"remote", req.remote_addr},
                                      {"tunnel", t->ID()}});
    }
  } log_at_end{this,
               req,
               rec,
               hostv,
               t,
               std::chrono::steady_clock::time_point(),
               log.Enabled(log::Level::kDebug)};
  if (log_at_end.enabled) log_at_end.start = std::chrono::steady_clock::now();

  if (req.method == "CONNECT") {
    writeConnectRefused(w, host(), dashURL);
    co_return;
  }
  if (forwardedHeadBytes(req) > kMaxForwardedHead) {
    // Refused before it costs the tunnel anything: not forwarded, not
    // counted against its rate.
    ui::WriteErrorPage(w, 431, "", "Request headers too large",
                       fmt::format("The request's headers are larger than the {} KiB that "
                                   "Quorvane tunnels forward.",
                                   kMaxForwardedHead >> 10),
                       host(), dashURL);
    co_return;
  }
  // The scheme the visitor used, in the parameter's own string: a string of
  // its own would be one more in the frame, which every request in flight
  // holds while it waits for its answer.
  if (fwd_proto.empty()) fwd_proto = forwardedProto(req, tls);
  const std::string* proto = &fwd_proto;
  bool secure = *proto == "https";
  if (req.method == "POST" && req.path == "/__quorvane/continue") {
    co_await serveContinue(req, w, secure);
    co_return;
  }
  if (lim) {
    // Known at once in the common case: no coroutine frames for the answer.
    bool over_quota = false;
    if (!t->QuotaExceededNow(*lim, &over_quota)) over_quota = co_await quotaExceeded(ctx, *t, *lim);
    if (over_quota) {
      writeQuotaPage(w, host(), dashURL);
      co_return;
    }
  }
  if (!t->AllowRequest()) {
    w.Header().Set("Retry-After", "60");
    ui::WriteErrorPage(w, 429, "QV-RATE", "Too many requests",
                       host() +
                           " received more requests per minute than its plan allows. Please wait "
                           "a minute and try again.",
                       host(), dashURL);
    co_return;
  }
  if (!t->CheckBasicAuth(req)) {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"quorvane\"");
    ui::WriteErrorPage(w, 401, "", "Authentication required",
                       "This tunnel is protected with a username and password.", host(), dashURL);
    co_return;
  }
  if (t->ShowInterstitial() && wantsInterstitial(ackKey, req, secure, NowUnix())) {
    ui::WriteInterstitial(w, hostv, req.target, "/__quorvane/continue", dashURL);
    co_return;
  }
  t->AddRequest();
  ProxyState st;
  st.t = t.get();
  st.rt = &t->TransportRef();
  st.host = hostv;
  st.proto = proto;
  st.remote = &req.remote_addr;
  st.client_ip = platform::net::ClientIP(req.remote_addr);
  st.rec = &rec;
  co_await proxy.Serve(ctx, req, w, platform::http::ReverseProxy::State(&std::as_const(st)));
}

}  // namespace qv::edge
