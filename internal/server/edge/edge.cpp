// Routing by host: the record, its construction, the handlers, the order of
// the routing decisions, the reservation look-up behind the host cache and
// the missing-host pages.
#include "internal/server/edge/edge.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "internal/names/ip.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/response.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/edge/internal.h"
#include "internal/server/store/store_core.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/tunnel/tunnel.h"
#include "internal/server/ui/standalone.h"

namespace qv::edge {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- helpers

bool validHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(h), ec);
  if (!ec) return true;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string httpsRedirectPort(const config::Config& cfg) {
  std::string scheme = qv::ToLowerASCII(qv::TrimSpace(cfg.PublicScheme));
  std::string port;
  if (cfg.PublicPort > 0 && scheme == "https") {
    port = std::to_string(cfg.PublicPort);
  } else {
    std::string l(qv::TrimSpace(cfg.Listen.HTTPS));
    if (l.empty()) l = ":443";
    if (l.find(':') == std::string::npos) l = ":" + l;
    auto hp = platform::net::SplitHostPort(l);
    if (!hp) return "";
    port = std::move(hp->port);
  }
  if (port == "443" || port == "0") return "";
  return port;
}

std::optional<std::string> HostCache::get(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.until > clock_.Now()) return it->second.kind;
  entries_.erase(it);
  return std::nullopt;
}

void HostCache::put(const std::string& host, std::string kind) {
  std::lock_guard lk(mu_);
  Time now = clock_.Now();
  if (!entries_.count(host) && entries_.size() >= max_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!(it->second.until > now)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (entries_.size() >= max_) entries_.clear();
  }
  entries_[host] = Entry{std::move(kind), now + std::chrono::duration_cast<Time::duration>(ttl_)};
}

std::size_t HostCache::len() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---------------------------------------------------------------- construction

std::shared_ptr<Edge> New(Options o) {
  QV_CHECK(o.Cfg, "edge: New requires Options.Cfg");
  auto im = std::make_shared<Edge::Impl>();
  const config::Config& cfg = *o.Cfg;
  im->cfg = o.Cfg;
  im->baseDomain = platform::net::HostWithoutPort(cfg.BaseDomain);
  im->dashHost = platform::net::HostWithoutPort(cfg.DashboardHost);
  im->dashURL = std::string(qv::TrimSpace(o.DashboardURL));
  std::string mode = qv::ToLowerASCII(qv::TrimSpace(cfg.TLS.Mode));
  bool tls_mode = mode == "acme" || mode == "manual" || mode == "cluster";
  im->redirect = tls_mode && cfg.ShouldRedirectHTTPS();
  im->httpsPort = httpsRedirectPort(cfg);
  std::string scheme(qv::TrimSpace(cfg.PublicScheme));
  im->lbHTTPS = !tls_mode && platform::http::EqualFold(scheme, "https");
  im->clock = o.Now ? o.Now : &SystemClock();
  im->hosts = std::make_unique<HostCache>(*im->clock, 10s, 4096);
  im->ackKey = newAckKey(o.AckKey);
  im->resv = std::move(o.Resv);
  im->reg = std::move(o.Reg);
  im->lim = std::move(o.Lim);
  im->acme = std::move(o.ACME);
  im->isService = std::move(o.IsService);
  im->trustFwd = std::move(o.TrustFwd);
  im->pin = std::move(o.Pin);
  im->plainForward = o.PlainForward;
  if (o.Linger > std::chrono::nanoseconds::zero()) im->linger = o.Linger;
  if (im->dashURL.empty()) im->dashURL = cfg.DashboardURL("/");
  im->domains = o.Domains ? o.Domains : cfg.StaticDomains();
  im->log = std::move(o.Logger);
  im->dashboard = std::move(o.Dashboard);
  im->proxy = im->newProxy();
  if (im->plainForward || im->pin) im->fwd = std::make_shared<forwarder>(im.get(), im->pin, im->plainForward);
  return std::make_shared<Edge>(std::move(im));
}

platform::http::HandlerPtr Edge::Handler(bool tls) {
  auto im = impl_;
  auto h = platform::http::Func(
      // Not a coroutine, nor is route: the request's frame is the one
      // that route hands on (serveTunnel's for a tunnel), without more
      // around it. The closure keeps im, as the server keeps the handler,
      // for as long as the request runs.
      [im, tls](Context ctx, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        return im->route(std::move(ctx), req, w, tls);
      });
  if (!tls && im->acme) return im->acme(h);
  return h;
}

std::size_t Edge::CachedHosts() const { return impl_->hosts->len(); }

std::unique_ptr<platform::http::Server> NewServer(asio::any_io_executor ex,
                                                  platform::http::HandlerPtr h,
                                                  const log::Logger& log) {
  platform::http::ServerOptions o;
  o.read_header_timeout = 10s;
  o.idle_timeout = 120s;
  o.max_header_bytes = 1 << 20;
  o.http2.advertised_header_list = kMaxForwardedHead;
  log::Logger l = log;
  o.error_log = [l](std::string_view line) {
    if (!l.Enabled(log::Level::kDebug)) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    l.Debug("edge: http server", {{"detail", std::string(line)}});
  };
  return std::make_unique<platform::http::Server>(std::move(ex), std::move(h), std::move(o));
}

// ---------------------------------------------------------------- predicates

bool Edge::Impl::isTunnelHost(const types::Domains& d, const std::string& h) const {
  return !h.empty() && d.ParseTunnelHost(h).has_value() && !d.IsServiceHost(h) &&
         !cfg->IsReservedHost(h);
}

bool Edge::Impl::plausibleCustomDomain(const std::string& h, const types::Domains& d) const {
  // An IP literal is never a custom domain: the validation below refuses it
  // too, but only after building its error values and message, on every
  // request that names the server by its address.
  if (h.empty() || names::internal::ParseIPv4(h) || names::internal::ParseIPv6(h)) return false;
  if (names::ValidateCustomDomain(h, baseDomain)) return false;
  if (d.Covers(h)) return false;
  for (const auto& dom : d.List()) {
    const std::string& n = dom.Name;
    if (n.size() > h.size() && n.ends_with(h) && n[n.size() - h.size() - 1] == '.') return false;
  }
  return true;
}

asio::awaitable<bool> Edge::Impl::isCustomDomain(Context ctx, const types::DomainsPtr& d,
                                                 std::string h) {
  if (!plausibleCustomDomain(h, *d)) co_return false;
  std::string kind = co_await lookupKind(ctx, h);
  co_return kind == "custom";
}

asio::awaitable<bool> Edge::Impl::reservedTunnelHost(Context ctx, const types::DomainsPtr& d,
                                                     std::string h) {
  auto th = d->ParseTunnelHost(h);
  if (!th || names::ValidateSubdomain(th->label)) co_return false;
  std::string kind = co_await lookupKind(ctx, h);
  co_return !kind.empty();
}

asio::awaitable<std::string> Edge::Impl::lookupKind(Context ctx, std::string h) {
  if (!resv || h.empty()) co_return std::string();
  if (auto k = hosts->get(h)) co_return *k;
  auto tc = WithTimeout(ctx, 2s);
  Context lctx = tc.first;
  CancelFunc cancel = tc.second;
  // The wait for a slot is an await under the look-up's deadline (which the
  // request's context also ends), never a pool thread parked on it; only
  // the look-up itself runs on the pool.
  static const Error kBusy = Error::New("edge: reserved domain lookup busy");
  const Context never = Context::Background();
  auto wait = lookupSem.Acquire(never, kBusy, lctx, lctx.Remaining().value_or(2s), kBusy);
  Error slot = co_await std::move(wait);
  if (slot) {
    log.Debug("edge: reserved domain lookup skipped (busy)", {{"host", h}});
    cancel();
    co_return std::string();
  }
  struct Release {
    Semaphore* s;
    ~Release() { s->Release(); }
  } rel{&lookupSem};
  if (auto k = hosts->get(h)) {
    cancel();
    co_return *k;
  }
  auto lookup = resv;
  auto work = [lookup, lctx, h] { return lookup(lctx, h); };
  Result<store::ReservedDomain> r = co_await Blocking(std::move(work));
  std::string kind;
  if (r.ok()) {
    kind = r->Kind.empty() ? "subdomain" : r->Kind;
    hosts->put(h, kind);
  } else if (Is(r.error(), store::ErrNotFound)) {
    hosts->put(h, "");
  } else if (lctx.Done()) {
    log.Debug("edge: reserved domain lookup aborted", {{"host", h}, {"err", r.error()}});
  } else {
    log.Warn("edge: reserved domain lookup failed", {{"host", h}, {"err", r.error()}});
  }
  cancel();
  co_return kind;
}

// ---------------------------------------------------------------- pages

void Edge::Impl::serveUnknown(ResponseWriter& w, const std::string& host) {
  if (!validHost(host)) {
    ui::WriteErrorPage(w, 404, "QV-404", "Unknown host", "This host is not served by Quorvane.", "",
                       dashURL);
    return;
  }
  ui::WriteErrorPage(w, 404, "QV-404", "Unknown host", host + " is not served by Quorvane.", host,
                     dashURL);
}

asio::awaitable<void> Edge::Impl::serveMissing(Context ctx, Request& req, ResponseWriter& w,
                                               const types::DomainsPtr& d,
                                               const std::string& host) {
  bool reserved = co_await reservedTunnelHost(ctx, d, host);
  if (!reserved) reserved = co_await isCustomDomain(ctx, d, host);
  if (reserved) {
    ui::WriteErrorPage(w, 404, "QV-OFFLINE", "Tunnel " + host + " is offline",
                       "This address belongs to a Quorvane tunnel, but no agent is connected to it "
                       "at the moment. Please try again later.",
                       host, dashURL);
    co_return;
  }
  if (isTunnelHost(*d, host)) {
    ui::WriteErrorPage(w, 404, "QV-OFFLINE", "Tunnel " + host + " not found",
                       "There is no tunnel running at " + host +
                           " right now. The link may be out of date: random tunnel addresses "
                           "change when the Quorvane agent restarts.",
                       host, dashURL);
    co_return;
  }
  serveUnknown(w, host);
}

std::string Edge::Impl::forwardedProto(const Request& req, bool tls) const {
  if (tls) return "https";
  if (lbHTTPS) {
    std::string_view v = req.header.Get("X-Forwarded-Proto");
    v = qv::TrimSpace(v.substr(0, v.find(',')));
    return platform::http::EqualFold(v, "http") ? "http" : "https";
  }
  return "http";
}

asio::awaitable<void> Edge::Impl::serveContinue(Request& req, ResponseWriter& w, bool secure) {
  std::string target = "/";
  auto body = co_await platform::http::ReadAll(*req.body, 16384);
  if (body.ok()) {
    auto form = platform::http::ParseQuery(*body);
    if (form.Has("next")) target = safeLocation(form.Get("next"));
  }
  std::string host = platform::net::HostWithoutPort(req.host);
  if (crossSiteRequest(req)) {
    log.Debug("edge: cross-site interstitial acknowledgement ignored",
              {{"host", host},
               {"origin", std::string(req.header.Get("Origin"))},
               {"sec_fetch_site", std::string(req.header.Get("Sec-Fetch-Site"))}});
  } else {
    int64_t exp = NowUnix() + 604800;
    std::string cookie = ackCookieName(secure) + "=" + ackValue(ackKey, host, exp) +
                         "; Path=/; Max-Age=604800; HttpOnly; " + (secure ? "Secure; " : "") +
                         "SameSite=Lax";
    w.Header().Add("Set-Cookie", cookie);
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", target);
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(303);
}

std::optional<asio::ip::address> parseIP(std::string_view s) {
  std::string h = platform::net::StripPort(s);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

void Edge::Impl::acceptForwarded(Request& req, const types::Domains& d, std::string* proto) const {
  std::string remote = req.remote_addr;
  if (remote.find(':') == std::string::npos) return;  // needs an address and a port
  auto ip = parseIP(remote);
  if (!ip) return;
  bool trusted = trustFwd && trustFwd(ip->to_string());
  if (!trusted) {
    for (const auto& [name, target] : d.Forwards()) {
      auto t = parseIP(target);
      if (t && *t == *ip) {
        trusted = true;
        break;
      }
    }
  }
  if (!trusted) return;
  auto lines = req.header.Values("X-Forwarded-For");
  if (lines.empty()) return;
  std::string_view last = lines.back();
  auto comma = last.rfind(',');
  if (comma != std::string_view::npos) last = last.substr(comma + 1);
  std::string lasts(qv::TrimSpace(last));
  boost::system::error_code ec;
  auto visitor = asio::ip::make_address(lasts, ec);
  if (ec) return;
  if (visitor.is_v6() && visitor.to_v6().is_v4_mapped()) {
    visitor = asio::ip::make_address_v4(asio::ip::v4_mapped, visitor.to_v6());
  }
  std::string scheme = qv::ToLower(qv::TrimSpace(req.header.Get("X-Forwarded-Proto")));
  *proto = (scheme == "http" || scheme == "https") ? scheme : "";
  req.remote_addr = platform::net::JoinHostPort(visitor.to_string(), "0");
}

// ---------------------------------------------------------------- routing

namespace {

bool IsAgentOrNodePath(std::string_view p) {
  return p == "/_quorvane/node" || p == "/_quorvane/tunnel" || p == "/api/v1/agent/connect" ||
         p == "/_quorvane/node/binary";
}

}  // namespace

namespace {

// The awaitable of a request that route answered in place.
asio::awaitable<void> answered() { co_return; }

}  // namespace

// Not a coroutine: the steps that decide without waiting run here, and a
// request for a live tunnel (nearly every one) goes on in serveTunnel's
// frame alone, with no frame of route's around it; the steps that may wait
// run in routeRest's.
asio::awaitable<void> Edge::Impl::route(Context ctx, Request& req, ResponseWriter& w, bool tls) {
  // The host without its port, as a view into the request's own field in
  // the usual case (a lower-case name): no copy of it for a proxied request.
  // Nothing below changes the request's host while this runs.
  std::string folded;
  std::string_view host = platform::net::HostWithoutPortView(req.host, folded);
  // An encoded NUL in the target is refused before anything else: a local
  // service written in C would read its path or query as ending there,
  // and a check made on the whole text would not be the one it obeys.
  if (req.target.find("%00") != std::string::npos) {
    ui::WriteErrorPage(w, 400, "", "Bad request",
                       "The request's address holds an encoded NUL byte (%00).", "", dashURL);
    return answered();
  }
  // 1. Plain HTTP to HTTPS, except the agent path and ACME challenges.
  if (!tls && redirect && validHost(host) && req.path != "/_quorvane/tunnel" &&
      !req.path.starts_with("/.well-known/acme-challenge/")) {
    std::string uri = req.target;
    if (uri.empty() || uri.front() != '/') {
      // Not uri = "/": g++ 12 at -O2 warns (-Wrestrict, wrongly) on that.
      uri.clear();
      uri.push_back('/');
    }
    platform::http::Redirect(w, req, "https://" + platform::net::JoinHostPort(host, httpsPort) + uri, 308);
    return answered();
  }
  // 2. One read of the domain set.
  types::DomainsPtr d = domains->Domains();
  if (!d) d = types::EmptyDomains();
  // 3. Forwarded requests are never forwarded again; a trusted peer's
  // visitor address and scheme are taken over.
  bool forwarded = !req.header.Get("X-Quorvane-Forwarded").empty();
  std::string fwd_proto;
  if (forwarded) acceptForwarded(req, *d, &fwd_proto);
  // 4. Service hosts.
  if (!host.empty() && (host == dashHost || (isService && isService(host)))) {
    if (dashboard) return dashboard->Serve(std::move(ctx), req, w);
    serveUnknown(w, std::string(host));
    return answered();
  }
  // 5. The live tunnel. A host viewed in the request as it came is in its
  // comparison form, which folding again leaves as it is: the look-ups take
  // it as it is instead of folding it once more each. One that was built in
  // folded may not be (a second trailing dot goes at the second fold), so
  // it is looked up as before.
  const bool as_is = folded.empty();
  std::shared_ptr<tunnel::Tunnel> t;
  if (reg && !host.empty()) t = as_is ? reg->LookupFoldedHTTP(host) : reg->LookupHTTP(host);
  // 9 at once for a tunnel whose host is not an apex (8) and is a view into
  // the request (a folded copy lives in this frame, which ends now).
  if (t && as_is && host != baseDomain && !d->IsFoldedApex(host)) {
    return serveTunnel(std::move(ctx), req, w, std::move(t), host, tls, std::move(fwd_proto));
  }
  return routeRest(std::move(ctx), req, w, tls, std::move(d), std::string(host), forwarded,
                   std::move(fwd_proto), std::move(t));
}

asio::awaitable<void> Edge::Impl::routeRest(Context ctx, Request& req, ResponseWriter& w, bool tls,
                                            types::DomainsPtr d, std::string host_s,
                                            bool forwarded, std::string fwd_proto,
                                            std::shared_ptr<tunnel::Tunnel> t) {
  std::string_view host = host_s;
  // 6. The peer that serves a moving domain; a forwarder without a pin
  // for the host declines and routing goes on.
  if (!t && !forwarded && fwd) {
    if (auto peer = forwardPeer(*d, host_s)) {
      if (co_await fwd->serve(ctx, req, w, host_s, *peer, tls)) co_return;
    }
  }
  // 7. Agent and node paths on hosts that are neither tunnel hosts nor
  // reserved custom domains.
  if (!t && IsAgentOrNodePath(req.path) && !isTunnelHost(*d, host_s)) {
    // Answered here when the host cannot be one, without the look-up's
    // coroutine.
    bool custom = false;
    if (plausibleCustomDomain(host_s, *d)) custom = (co_await lookupKind(ctx, host_s)) == "custom";
    if (!custom) {
      if (dashboard) {
        co_await dashboard->Serve(ctx, req, w);
      } else {
        serveUnknown(w, host_s);
      }
      co_return;
    }
  }
  // 8. The base domain and every tunnel domain's apex.
  if (!host.empty() && (host == baseDomain || d->IsApex(host))) {
    platform::http::Redirect(w, req, dashURL, 302);
    co_return;
  }
  // 9. The tunnel, or a missing-host page. A visitor's connection stays on
  // the loop that accepted it: its parsing, its answer and the client side
  // of the exchange run there, and only the multiplexed stream's frames go
  // through the agent session's loop. (Moving every visitor of a tunnel to
  // that loop bound a busy tunnel to one core.)
  if (t) {
    co_await serveTunnel(ctx, req, w, std::move(t), host, tls, std::move(fwd_proto));
    co_return;
  }
  co_await serveMissing(ctx, req, w, d, host_s);
}

}  // namespace qv::edge
