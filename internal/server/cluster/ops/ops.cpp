#include "internal/server/cluster/ops/ops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/tunnel_domains.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/directory/reconcile.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/publish/antientropy.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/cluster/upgrades/upgrade.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

void start(hubParts& p, const Context&) {
  if (p.recon) p.recon->start();
  if (p.nodes) p.nodes->start();
  if (p.usage) {
    p.usage->start();
    // Like the alert task, the refresh task is the hub's own: it ends with
    // the hub's context before the stop hooks run.
    std::weak_ptr<usageState> weak = p.usage;
    if (auto hub = p.h.lock()) {
      (void)hub->background([weak](Context c) -> asio::awaitable<void> {
        if (auto u = weak.lock()) co_await u->runRefresh(c);
      });
    }
  }
  if (p.moves) p.moves->start();
  if (p.upgrades) p.upgrades->start();
  if (p.anti) p.anti->start();
  // The alert task is the hub's own, like the refresh task: it ends with
  // the hub's context and the hub's close waits for it.
  if (p.nodes) {
    std::weak_ptr<nodeRuntimes> weak = p.nodes;
    if (auto hub = p.h.lock()) {
      (void)hub->background([weak](Context c) -> asio::awaitable<void> {
        if (auto r = weak.lock()) co_await r->runAlerts(c);
      });
    }
  }
}

void onBundleChanged(hubParts& p, const std::string& domain) {
  if (p.pubs) p.pubs->certChanged(domain);
  if (auto hub = p.h.lock()) hub->invalidateDomains();
}

asio::awaitable<void> stop(hubParts& p, Context close_ctx) {
  p.bg.Shut();
  if (p.nodes) p.nodes->stopTimers();
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(close_ctx, 15s);
  Error e = co_await p.bg.Close(c);
  cancel();
  if (e) {
    if (auto hub = p.h.lock()) hub->logger().Warn("cluster: background tasks did not stop in time");
  }
}

// ---- The extension ---------------------------------------------------------------------

namespace {

// A node request or message handed to a part through a weak reference:
// once the part is gone, a request is refused with gone (the node resends
// it) and a message is dropped.
template <class T>
hooks::Request partRequest(std::weak_ptr<T> part,
                           asio::awaitable<cp::Reply> (T::*fn)(Context, nodeConnPtr, cp::Frame),
                           std::string gone) {
  return [part, fn, gone](Context ctx, nodeConnPtr c, cp::Frame f) -> asio::awaitable<cp::Reply> {
    auto p = part.lock();
    if (!p) co_return cp::Reply::Failure("internal", gone);
    co_return co_await ((*p).*fn)(std::move(ctx), std::move(c), std::move(f));
  };
}
template <class T>
hooks::Message partMessage(std::weak_ptr<T> part,
                           asio::awaitable<void> (T::*fn)(Context, nodeConnPtr, cp::Frame)) {
  return [part, fn](Context ctx, nodeConnPtr c, cp::Frame f) -> asio::awaitable<void> {
    auto p = part.lock();
    if (!p) co_return;
    co_await ((*p).*fn)(std::move(ctx), std::move(c), std::move(f));
  };
}

// A hook entry that calls a part through a weak reference and does nothing
// once the part is gone.
template <class T, class R, class... A>
auto onPart(std::weak_ptr<T> part, R (T::*fn)(A...)) {
  return [part, fn](A... args) {
    if (auto p = part.lock()) ((*p).*fn)(std::forward<A>(args)...);
  };
}

// goBackground as the parts that take the hub's context hand it on.
std::function<bool(std::function<asio::awaitable<void>(Context)>)> backgroundWithContext(
    std::weak_ptr<hubParts> weak_parts) {
  return [weak_parts](std::function<asio::awaitable<void>(Context)> fn) {
    auto p = weak_parts.lock();
    if (!p) return false;
    Context pctx = p->ctx;
    return p->goBackground(
        [fn = std::move(fn), pctx]() -> asio::awaitable<void> { co_await fn(pctx); });
  };
}

// ---- The parts, each built as the record describes it ----

// The node runtimes: offline and online notices, warnings, anomaly events
// and alerts, install outcomes. The hub reaches them for alert and for a
// finished install.
void buildRuntimes(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  std::weak_ptr<hubParts> weak_parts = parts;
  runtimeParts rp;
  rp.goBackground = backgroundWithContext(weak_parts);
  // An install probe's new IPv6 address reaches the DNS of the server's
  // domains (store reads: on the blocking pool).
  std::weak_ptr<opsHub> wh = h.self();
  rp.serverChanged = [wh, weak_parts](const Context&, const std::string& server_id) {
    auto p = weak_parts.lock();
    if (!p) return;
    std::string id = server_id;
    Context pctx = p->ctx;
    (void)p->goBackground([wh, id, pctx]() -> asio::awaitable<void> {
      std::function<void()> work = [wh, id, pctx] {
        if (auto hub = wh.lock()) syncDomainsOf(*hub, pctx, id);
      };
      co_await Blocking(std::move(work));
    });
  };
  parts->nodes = nodeRuntimes::create(h.self(), std::move(rp));
  h.setRuntimes(parts->nodes);
}

void buildUsage(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  parts->usage = std::make_shared<usageState>(h.self(), parts);
}

// The publishers, with what they read of the usage state and of the
// tunnel-domain manager's bundles.
void buildPublishers(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  std::weak_ptr<hubParts> weak_parts = parts;
  parts->pubs =
      std::make_shared<publishers>(h.self(), &parts->protectedSet,
                                   [weak_parts](std::function<asio::awaitable<void>()> fn) {
                                     auto p = weak_parts.lock();
                                     return p && p->goBackground(std::move(fn));
                                   });
  std::weak_ptr<usageState> wu = parts->usage;
  parts->pubs->deps.pushTotals = [wu](const std::string& server_id,
                                      const std::vector<int64_t>& users, totalsMarks& marks,
                                      bool force) {
    auto u = wu.lock();
    return u ? u->pushTotals(server_id, users, marks, force) : std::vector<cp::UsageTotals>();
  };
  std::shared_ptr<domainops::Manager> manager = h.domainManager();
  if (!manager) return;
  std::weak_ptr<domainops::Manager> wm = manager;
  parts->pubs->deps.bundle = [wm](const std::string& name) -> Result<std::optional<pubBundle>> {
    auto m = wm.lock();
    if (!m) return std::optional<pubBundle>();
    Result<certs::DomainBundle> b = m->Bundle(name);
    if (!b.ok()) {
      if (Is(b.error(), certs::ErrNoCertificate)) return std::optional<pubBundle>();
      return b.error();
    }
    pubBundle out;
    out.CertPEM = b->CertPEM;
    out.KeyPEM = b->KeyPEM;
    out.NotAfter = b->NotAfter;
    out.Serial = b->Serial;
    out.Revoked = b->Revoked;
    return std::optional<pubBundle>(std::move(out));
  };
}

void buildReconciler(opsHub& h, const std::shared_ptr<hubParts>& parts,
                     std::shared_ptr<nodeDirectory> dir) {
  parts->recon = std::make_shared<reconciler>(h.self(), parts.get(), std::move(dir));
}

// The moves, and the tunnel-domain manager's work that they and the
// cluster operations hand on.
void buildMoves(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  parts->moves = std::make_shared<moveState>(h.self());
  parts->domainOps = managerWork(h);
}

void buildUpgrades(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  parts->upgrades = std::make_shared<upgradeState>(h.self());
}

// The anti-entropy checks, with the publisher and the resync of a
// connection and the bundles' serials.
void buildAntiEntropy(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  antiEntropyDeps ad;
  std::weak_ptr<publishers> wp = parts->pubs;
  ad.publisher = [wp](const nodeConnPtr& c) -> std::shared_ptr<aePublisher> {
    auto p = wp.lock();
    return p ? p->get(c) : nullptr;
  };
  std::weak_ptr<reconciler> wr = parts->recon;
  ad.requestResync = [wr](const nodeConnPtr& c, const std::string& reason) {
    if (auto r = wr.lock()) r->requestResync(*c, reason);
  };
  ad.goBackground = backgroundWithContext(parts);
  if (auto fetch = parts->pubs->deps.bundle) {
    ad.bundle = [fetch](const std::string& name) -> Result<std::optional<aeBundle>> {
      Result<std::optional<pubBundle>> b = fetch(name);
      if (!b.ok()) return b.error();
      if (!b->has_value()) return std::optional<aeBundle>();
      aeBundle out;
      out.serial = (*b)->Serial;
      out.revoked = (*b)->Revoked;
      return std::optional<aeBundle>(std::move(out));
    };
  }
  ad.protectedSet = parts->protectedSet;
  parts->anti = antiEntropy::create(h.self(), std::move(ad));
}

// The control server's own meter books through the usage state, which
// also answers its month usage from the aggregates of every edge.
void buildMeterBackend(opsHub& h, const std::shared_ptr<hubParts>& parts) {
  parts->meterBE = newLocalMeterBackend(parts->usage, h.LocalMeterBackend(), h.users());
  h.setLocalMeterBackend(parts->meterBE);
}

// The persisted state, under one 30-second limit: the usage aggregates
// (retried by the usage state when this fails), the warnings and notices
// stored on the server rows, the upgrade runs that the previous process
// left in flight, and the moves.
void loadState(opsHub& h, hubParts& parts) {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(parts.ctx, 30s);
  if (Error e = parts.usage->loadNow(ctx)) {
    h.logger().Warn("cluster: usage aggregates not loaded yet; retrying in the background",
                    {{"err", e}});
  }
  auto rows = h.st()->ListServers(ctx);
  if (rows.ok()) {
    parts.nodes->load(*rows);
    parts.upgrades->load(*rows);
  } else {
    h.logger().Warn("cluster: server runtime state not loaded", {{"err", rows.error()}});
  }
  parts.moves->load(ctx);
  cancel();
}

// What the cluster operations and the moves call of the other parts
// (partCalls, upgradeServer), and what the publishers read of the moves.
void wireCalls(hubParts& parts) {
  partCalls& calls = parts.calls;
  std::weak_ptr<upgradeState> wu = parts.upgrades;
  parts.upgradeServer = [wu](const Context& ctx, std::string_view server_id) -> Error {
    auto u = wu.lock();
    if (!u)
      return newOpError("unavailable", "Node upgrades are not available on this control server.");
    return u->upgradeServer(ctx, server_id);
  };
  calls.forgetUpgrades = [wu](const std::string& server_id) {
    if (auto u = wu.lock()) u->forget(server_id);
  };
  std::weak_ptr<usageState> usage_of = parts.usage;
  calls.forgetUsageServer = [usage_of](const std::string& server_id) {
    if (auto u = usage_of.lock()) u->forgetServer(server_id);
  };
  calls.forgetUsageUser = [usage_of](int64_t user_id) {
    if (auto u = usage_of.lock()) u->forgetUser(user_id);
  };
  std::weak_ptr<publishers> wp = parts.pubs;
  calls.wakePublishers = [wp] {
    if (auto p = wp.lock()) {
      for (const auto& pub : p->all()) pub->wake();
    }
  };
  calls.certChanged = [wp](const std::string& name) {
    if (auto p = wp.lock()) p->certChanged(name);
  };
  calls.syncReservations = [wp](Context ctx) -> asio::awaitable<void> {
    if (auto p = wp.lock()) co_await p->syncReservations(std::move(ctx));
  };
  calls.dropCert = [wp](const std::string& server_id, const std::string& name) {
    auto p = wp.lock();
    if (!p) return;
    if (auto pub = p->forServer(server_id)) pub->dropCert(name);
  };
  calls.forgetNotices = [wp](const std::string& server_id) {
    if (auto p = wp.lock()) p->forget(server_id);
  };
  calls.pushedCerts = [wp](const std::string& server_id) {
    auto p = wp.lock();
    return p ? p->pushLog.pushes(server_id) : std::vector<store::CertPush>{};
  };
  calls.forgetPushes = [wp](const std::string& server_id) {
    if (auto p = wp.lock()) p->pushLog.forget(server_id);
  };
  calls.forwardPeer = [wp](const std::string& server_id) {
    auto p = wp.lock();
    return p ? p->forwardPeer(server_id) : std::string();
  };
  std::weak_ptr<moveState> wm = parts.moves;
  parts.pubs->deps.moveOf = [wm](const std::string& domain_id) -> std::optional<moveView> {
    auto m = wm.lock();
    if (!m) return std::nullopt;
    auto r = m->rec(domain_id);
    if (!r) return std::nullopt;
    return moveView{r->From, r->Force};
  };
  parts.pubs->deps.seedsFor = [wm](const std::string& server_id) {
    std::vector<reclaimSeedView> out;
    if (auto m = wm.lock()) {
      for (auto& s : m->seedsFor(server_id)) out.push_back({s.domainID, std::move(s.entries)});
    }
    return out;
  };
  parts.pubs->deps.onApplied = [wm](const std::string& server_id,
                                    const std::vector<cp::Domain>& set) {
    if (auto m = wm.lock()) m->onApplied(server_id, set);
  };
}

// ---- What the hub calls: handlers, hook lists, single hooks ----

// The request and message handlers of the parts, then the reconciler's
// wrappers around the core's event handlers (a type without a handler
// stays without one).
void installHandlers(hooks& hk, const hubParts& parts) {
  std::weak_ptr<reconciler> recon = parts.recon;
  std::weak_ptr<publishers> pubs = parts.pubs;
  std::weak_ptr<usageState> usage = parts.usage;
  std::weak_ptr<upgradeState> upgrades = parts.upgrades;
  hk.requests["snapshot_done"] =
      partRequest(recon, &reconciler::handleSnapshotDone, "connection is closing");
  hk.requests["usage_report"] =
      partRequest(usage, &usageState::handleReport, "usage_report: not applied; resend");
  hk.requests["usage_skip"] =
      partRequest(usage, &usageState::handleSkip, "usage_skip: not applied; resend");
  hk.requests["cert_get"] = partRequest(pubs, &publishers::handleCertGet, "connection is closing");
  hk.messages["snapshot"] = partMessage(recon, &reconciler::onSnapshot);
  hk.messages["domains_applied"] = partMessage(pubs, &publishers::onDomainsApplied);
  hk.messages["upgrade_status"] = [upgrades](Context, nodeConnPtr c,
                                             cp::Frame f) -> asio::awaitable<void> {
    if (auto u = upgrades.lock()) u->onStatus(c, f);
    co_return;
  };
  for (const char* type : {"tunnel_started", "tunnel_ended", "session_closed"}) {
    auto it = hk.messages.find(type);
    if (it == hk.messages.end() || !it->second) continue;
    it->second = parts.recon->wrap(type, it->second);
  }
}

// Every hook list the parts join, in the order the hub calls them. The
// order is behaviour: on a connection the reconciler records events before
// the publisher can begin the initial sync; when it ends the publisher
// stops first (ahead of any entry an earlier extension put there), and the
// anti-entropy checks come last on both.
void installHooks(hooks& hk, const hubParts& parts) {
  std::weak_ptr<nodeRuntimes> nodes = parts.nodes;
  std::weak_ptr<usageState> usage = parts.usage;
  std::weak_ptr<publishers> pubs = parts.pubs;
  std::weak_ptr<reconciler> recon = parts.recon;
  std::weak_ptr<moveState> moves = parts.moves;
  std::weak_ptr<upgradeState> upgrades = parts.upgrades;
  std::weak_ptr<antiEntropy> anti = parts.anti;

  // hello: usage state, upgrade state.
  hk.hello.push_back([usage](Context ctx, nodeConnPtr c, const cp::Hello& hello,
                             cp::HelloAck& ack) -> asio::awaitable<Error> {
    auto u = usage.lock();
    if (!u) co_return Error();
    co_return co_await u->onHello(std::move(ctx), std::move(c), hello, ack);
  });
  hk.hello.push_back([upgrades](Context, nodeConnPtr c, const cp::Hello& hello,
                                cp::HelloAck&) -> asio::awaitable<Error> {
    auto u = upgrades.lock();
    if (!u) co_return Error();
    co_return u->onHello(c, hello);
  });
  // connected: reconciler, node runtimes, publishers, anti-entropy.
  hk.connected.push_back(onPart(recon, &reconciler::onConnected));
  hk.connected.push_back(onPart(nodes, &nodeRuntimes::onConnected));
  hk.connected.push_back(onPart(pubs, &publishers::onConnected));
  hk.connected.push_back(onPart(anti, &antiEntropy::onConnected));
  // disconnected: publishers (first of the whole list), reconciler, node
  // runtimes, anti-entropy.
  hk.disconnected.insert(hk.disconnected.begin(), onPart(pubs, &publishers::onDisconnected));
  hk.disconnected.push_back(onPart(recon, &reconciler::onDisconnected));
  hk.disconnected.push_back(onPart(nodes, &nodeRuntimes::onDisconnected));
  hk.disconnected.push_back(onPart(anti, &antiEntropy::onDisconnected));
  // heartbeat: node runtimes, anti-entropy.
  hk.heartbeat.push_back(onPart(nodes, &nodeRuntimes::onHeartbeat));
  hk.heartbeat.push_back(onPart(anti, &antiEntropy::onHeartbeat));
  // promoted, anomaly: node runtimes; released: node runtimes, moves.
  hk.promoted.push_back(onPart(nodes, &nodeRuntimes::onPromoted));
  hk.released.push_back(onPart(nodes, &nodeRuntimes::onReleased));
  hk.released.push_back(onPart(moves, &moveState::onReleased));
  hk.anomaly.push_back(onPart(nodes, &nodeRuntimes::onAnomaly));
  // userChanged: usage state; notified: publishers (they queue the notice
  // for nodes that are not connected).
  hk.userChanged.push_back(onPart(usage, &usageState::onUserChanged));
  hk.notified.push_back([pubs](const cp::UserNotice& n) {
    if (auto p = pubs.lock()) p->queueNotice(n.UserID, n.Notice);
  });

  // The single hooks: the usage figures of a redemption, the forwards of
  // the control server's own domain set, and the reconciler's resync (a
  // close that the holding node did not confirm asks for its snapshot).
  hk.redeemUsage = [usage](int64_t user_id, const std::string& server_id) {
    auto u = usage.lock();
    if (u) return u->redeemTotals(user_id, server_id);
    return std::pair<cp::UserTotals, std::vector<cp::EpochAck>>{};  // no totals
  };
  hk.forwards = [moves]() -> std::map<std::string, std::string> {
    auto m = moves.lock();
    return m ? m->localForwards() : std::map<std::string, std::string>{};
  };
  hk.requestResync = [recon](const nodeConnPtr& c, const std::string& reason) {
    if (auto r = recon.lock()) r->requestResync(*c, reason);
  };
}

}  // namespace

void installPartsWith(opsHub& h, std::shared_ptr<nodeDirectory> dir) {
  auto parts = std::make_shared<hubParts>();
  parts->h = h.self();
  parts->ctx = h.context();
  parts->protectedSet = h.cfg().Protected();
  h.setParts(parts);

  buildRuntimes(h, parts);
  buildUsage(h, parts);
  buildPublishers(h, parts);
  buildReconciler(h, parts, std::move(dir));
  buildMoves(h, parts);
  buildUpgrades(h, parts);
  buildAntiEntropy(h, parts);
  buildMeterBackend(h, parts);
  loadState(h, *parts);
  wireCalls(*parts);

  hooks& hk = h.hookPoints();
  installHandlers(hk, *parts);
  installHooks(hk, *parts);
  for (const char* cap : {"snapshot", "snapshot_done", "usage_report", "usage_skip", "cert_get",
                          "domains_applied", "upgrade_status"}) {
    hk.capabilities.push_back(cap);
  }
  std::weak_ptr<hubParts> weak = parts;
  hk.start.push_back([weak](const Context& ctx) {
    if (auto p = weak.lock()) start(*p, ctx);
  });
  hk.stop.push_back([weak](Context ctx) -> asio::awaitable<void> {
    if (auto p = weak.lock()) co_await stop(*p, std::move(ctx));
  });
  if (std::shared_ptr<domainops::Manager> manager = h.domainManager()) {
    manager->OnBundleChanged([weak](const std::string& domain) {
      if (auto p = weak.lock()) onBundleChanged(*p, domain);
    });
  }
}

void installParts(opsHub& h) { installPartsWith(h, hubNodeDirectory(h.self())); }

}  // namespace qv::cluster
