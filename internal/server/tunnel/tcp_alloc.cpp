// TCP tunnels: the choice of a public port (the user's reserved port, the
// port an agent had before a reconnect, or a random free port of the range),
// admission by the authority, binding with retries after a takeover, and the
// publication of the tunnel with its accept loop. Binding happens outside the
// registry lock; a concurrent allocation of the same port shows up as a
// conflict at the insert, after which the random path picks another port.
#include <fmt/format.h>

#include <random>

#include "internal/platform/context/await.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"
#include "internal/server/tunnel/tcp.h"

namespace qv::tunnel {

namespace asio = boost::asio;
using State = Registry::State;
using platform::http::ListenerPtr;

std::string tcpURL(std::string_view host, int port) {
  return "tcp://" + platform::net::JoinHostPort(host, port);
}

namespace {

std::string holdKey(int port) { return fmt::format("tcp:{}", port); }

struct TCPAlloc {
  State* r;
  Context ctx;
  allocRequest* a;

  int64_t uid() const { return a->tunnel->user_id; }

  Result<ListenerPtr> listen(int port) const {
    return platform::http::Listen(a->session->ex, platform::net::JoinHostPort(r->cfg->TCP.BindAddr, port));
  }

  // Listens once, or (after a takeover, whose listener closes
  // asynchronously) up to 10 more times 50 ms apart.
  asio::awaitable<Result<ListenerPtr>> listenRetry(int port, bool retry) {
    auto ln = listen(port);
    if (ln.ok() || !retry) co_return ln;
    for (int i = 0; i < 10; ++i) {
      if (Error e = co_await Sleep(ctx, std::chrono::milliseconds(50))) co_return e;
      ln = listen(port);
      if (ln.ok()) co_return ln;
    }
    co_return ln;
  }

  // Under the read lock: no live tunnel on the port and no unexpired hold of
  // another user (a hold of the requesting user does not block it).
  bool portAvailable(int port) const {
    Time now = r->now();
    std::shared_lock lk(r->mu);
    if (r->tcpByPort.count(port) != 0) return false;
    const recentHold* h = holdInForce(*r, holdKey(port), now);
    return h == nullptr || h->userID == uid();
  }

  // Takes the port from this user's tunnel in another session (the agent's
  // connection before a reconnect); refuses any other holder as a conflict.
  Result<bool> takeoverPort(int port) {
    TunnelPtr old;
    {
      std::unique_lock lk(r->mu);
      auto it = r->tcpByPort.find(port);
      if (it == r->tcpByPort.end()) return false;
      old = it->second;
      if (old->user_id != uid()) {
        return conflictErr("port_unavailable",
                           fmt::format("Port {} is already in use by another account.", port));
      }
      if (old->sess == a->session) {
        return conflictErr(
            "port_unavailable",
            fmt::format("Port {} is already used by another tunnel of this agent.", port));
      }
      detachLocked(*r, old, r->now());
    }
    finish(*r, old, "replaced by a new session");
    notifyTunnelClosed(*r, old, "replaced by a new session");
    return true;
  }

  asio::awaitable<Result<store::ReservedPort>> lookupPort(int port) {
    auto call = [this, port]() { return r->authority->LookupPort(ctx, port); };
    co_return co_await Blocking(call);
  }

  // The TCP host of the reservation's tunnel domain when this server knows
  // that domain, else the session's.
  std::string hostFor(const store::ReservedPort& rp) const {
    if (auto d = a->domains->GetByID(rp.TunnelDomainID)) return d->TCPHost;
    return a->domain.TCPHost;
  }

  asio::awaitable<Error> admitPort(int port, const std::string& host) {
    std::string url = tcpURL(host, port);
    co_return co_await admit(*r, ctx, *a, std::string(), port, url);
  }

  asio::awaitable<Error> reservedPort(int port) {
    auto rec = co_await lookupPort(port);
    if (!rec.ok()) {
      if (Is(rec.error(), store::ErrNotFound)) {
        co_return allocErr("port_unavailable",
                           fmt::format("Port {} is not reserved by your account. Reserve a TCP "
                                       "address in the dashboard (TCP Addresses): {}",
                                       port, r->cfg->DashboardURL("/dashboard/tcp")));
      }
      co_return Wrapf(rec.error(), "look up reserved port {}", port);
    }
    if (rec->UserID != uid()) {
      co_return allocErr("port_unavailable",
                         fmt::format("Port {} is reserved by another account.", port));
    }
    if (a->plan.MaxReservedTCPPorts <= 0) {
      co_return reservationLimitErr(*r, "port_unavailable", 0, a->plan.Name);
    }
    std::string host = hostFor(*rec);
    if (Error e = co_await admitPort(port, host)) co_return e;
    auto took = takeoverPort(port);
    if (!took.ok()) co_return took.error();
    auto ln = co_await listenRetry(port, *took);
    if (!ln.ok()) {
      r->log.Warn("tunnel: bind reserved port", {{"port", port}, {"err", ln.error()}});
      co_return allocErr("port_unavailable",
                         fmt::format("Port {} could not be opened on the server. Please try "
                                     "again in a moment or contact support.",
                                     port));
    }
    co_return publishTCP(*r, a->tunnel, *ln, port, host, a->plan);
  }

  struct Handled {
    bool handled = false;
    Error err;
  };

  asio::awaitable<Handled> reclaimPort(int port) {
    if (port < r->tcpStart || port > r->tcpEnd) co_return Handled{};
    bool live = false;
    {
      Time now = r->now();
      std::shared_lock lk(r->mu);
      auto it = r->tcpByPort.find(port);
      if (it != r->tcpByPort.end()) {
        if (it->second->user_id != uid() || it->second->sess == a->session) co_return Handled{};
        live = true;
      } else {
        const recentHold* h = holdInForce(*r, holdKey(port), now);
        if (h == nullptr || h->userID != uid()) co_return Handled{};
      }
    }
    std::string host = a->domain.TCPHost;
    auto rec = co_await lookupPort(port);
    if (rec.ok()) {
      if (rec->UserID != uid() || a->plan.MaxReservedTCPPorts <= 0) co_return Handled{};
      host = hostFor(*rec);
    } else if (!Is(rec.error(), store::ErrNotFound)) {
      r->log.Warn("tunnel: reclaim port lookup failed", {{"port", port}, {"err", rec.error()}});
      co_return Handled{};
    }
    if (Error e = co_await admitPort(port, host)) co_return Handled{true, e};
    bool took = false;
    if (live) {
      auto t = takeoverPort(port);
      if (!t.ok()) co_return Handled{};
      took = *t;
    }
    auto ln = co_await listenRetry(port, took);
    if (!ln.ok()) co_return Handled{};
    Error e = publishTCP(*r, a->tunnel, *ln, port, host, a->plan);
    if (!e) co_return Handled{true, Error()};
    if (isConflict(e)) co_return Handled{};
    co_return Handled{true, e};
  }

  // A listener on a random free port of the range, skipping reserved and
  // unavailable ports; at most 32 failed listens.
  std::optional<std::pair<ListenerPtr, int>> bindRandomPort(const std::map<int, int64_t>& reserved) {
    int n = r->tcpEnd - r->tcpStart + 1;
    if (n <= 0) return std::nullopt;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    int start = std::uniform_int_distribution<int>(0, n - 1)(rng);
    int failures = 0;
    for (int i = 0; i < n && failures < 32; ++i) {
      int port = r->tcpStart + (start + i) % n;
      if (reserved.count(port) != 0 || !portAvailable(port)) continue;
      auto ln = listen(port);
      if (ln.ok()) return std::make_pair(*ln, port);
      ++failures;
    }
    return std::nullopt;
  }

  asio::awaitable<Error> randomPort() {
    auto call = [this]() { return r->authority->ReservedPorts(ctx); };
    auto reserved = co_await Blocking(call);
    if (!reserved.ok()) co_return Wrapf(reserved.error(), "load reserved ports");
    std::string host = a->domain.TCPHost;
    int conflicts = 0;
    while (conflicts < 3) {
      auto bound = bindRandomPort(*reserved);
      if (!bound) break;
      ListenerPtr ln = bound->first;
      int port = bound->second;
      if (Error e = co_await admitPort(port, host)) {
        platform::http::CloseQuietly(ln);
        co_return e;
      }
      Error e = publishTCP(*r, a->tunnel, ln, port, host, a->plan);
      if (!e) co_return Error();
      if (!isConflict(e)) co_return e;
      ++conflicts;
    }
    co_return allocErr("port_unavailable",
                       "No free TCP port is available right now. Please try again later.");
  }
};

}  // namespace

Error publishTCP(State& r, const TunnelPtr& t, const ListenerPtr& ln, int port,
                 const std::string& host, const store::Plan& plan) {
  {
    std::lock_guard lk(t->mu);
    t->port = port;
    t->public_url = tcpURL(host, port);
    t->ln = ln;
  }
  auto ins = insert(r, t, plan, true);
  if (!ins.ok()) {
    platform::http::CloseQuietly(ln);
    std::lock_guard lk(t->mu);
    t->ln = nullptr;
    return ins.error();
  }
  if (TunnelPtr old = *ins) {
    finish(r, old, "replaced by a new session");
    notifyTunnelClosed(r, old, "replaced by a new session");
  }
  // A registry that shut down meanwhile closes the tunnel itself; the
  // listener just must not be served.
  if (!startTCPServing(r, t, ln)) platform::http::CloseQuietly(ln);
  return Error();
}

asio::awaitable<Error> allocTCP(Registry& reg, const Context& ctx, allocRequest& a) {
  State& r = reg.state();
  if (a.plan.MaxTCPTunnels <= 0) {
    co_return allocErr("tcp_not_allowed",
                       fmt::format("TCP tunnels are not available on the {} plan. Upgrade at {}",
                                   a.plan.Name, billingURL(r)));
  }
  if (r.tcpErr) {
    co_return allocErr("port_unavailable", "TCP tunnels are not available on this server.");
  }
  TCPAlloc t{&r, ctx, &a};
  if (a.req.RemotePort > 0) co_return co_await t.reservedPort(a.req.RemotePort);
  if (a.req.ReclaimPort > 0) {
    auto h = co_await t.reclaimPort(a.req.ReclaimPort);
    if (h.handled) co_return h.err;
  }
  if (!a.draining) co_return co_await t.randomPort();
  co_return allocErr("server_unavailable",
                     "This Quorvane server is being drained and only accepts reconnecting "
                     "tunnels. The client will retry.");
}

}  // namespace qv::tunnel
