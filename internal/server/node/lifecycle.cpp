// Start, the monitor and maintenance loops, and the orderly shutdown of the
// edge node.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/edge/edge.h"
#include "internal/server/edge/listeners.h"
#include "internal/server/meter/meter.h"
#include "internal/server/node/admit.h"
#include "internal/server/node/app.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/client.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/reclaim.h"
#include "internal/server/node/spool.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/types/domains.h"

namespace qv::node {

namespace http = platform::http;
namespace tls = platform::tls;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The edge's callbacks share ownership of the parts they call, certs_ and mirror_, but hold the
// App only weakly. The App keeps the edge in edge_, so a strong reference here would form a cycle
// and neither would be freed.
std::shared_ptr<edge::Edge> App::newEdge() {
  edge::Options o;
  o.Cfg = cfgPtr_;
  o.Reg = reg_;
  o.Dashboard = mux_;
  o.Lim = meter_;
  if (tlsMode() == "cluster") {
    auto certs = certs_;
    o.ACME = [certs](http::HandlerPtr next) { return certs->HTTPChallengeHandler(std::move(next)); };
  }
  auto mirror = mirror_;
  o.Resv = [mirror](const Context& ctx, std::string_view host) {
    return mirror->GetReservedDomainByHostname(ctx, host);
  };
  o.Logger = log_;
  o.Domains = routing_;
  std::weak_ptr<const App> weak = weak_from_this();
  // Once the App is gone, lock() gives null: no host then counts as a service host, and Pin below
  // gives no pin.
  o.IsService = [weak](std::string_view host) {
    auto self = weak.lock();
    return self && self->isServiceHost(host);
  };
  std::string dash = cfg_.ControlDashboardURL();
  o.DashboardURL = dash.empty() ? "" : dash + "/";
  o.Pin = [weak](std::string_view host) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->forwardPin(host) : std::nullopt;
  };
  o.PlainForward = cfg_.PlainMoveForwarding();
  auto key = edge::LoadOrCreateAckKey(cfg_.DataDirOrDefault());
  // A failed key load does not stop the start; AckKey just keeps its default.
  if (!key.ok()) {
    log_.Warn("node: interstitial acknowledgement key not kept; visitors see the warning again "
              "after a restart",
              {{"err", key.error()}});
  } else {
    o.AckKey = *key;
  }
  return edge::New(std::move(o));
}

// Runs wholly under mu_, so shutdown(), which takes the same lock, cannot see half of a start.
// life_ becomes 1 only at the end, so a start that fails is not refused as already started when
// tried again.
Error App::Start(const Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (life_ == 1) return Error::New("node: already started");
  if (life_ == 2) return Error::New("node: already shut down");
  if (Error e = ctx.Err()) return e;

  auto ex = rt_->executor();
  bool tls_on = tlsMode() == "cluster";
  auto ln = edge::OpenListeners(ex, cfg_.Listen, tls_on, "node");
  if (!ln.ok()) return ln.error();
  httpAddr_ = ln->http->Addr();
  if (ln->https) httpsAddr_ = ln->https->Addr();

  edge_ = newEdge();
  std::shared_ptr<platform::tls::TLSConfig> tls_config;
  if (tls_on) {
    tls_config = certs_ ? certs_->TLSConfig() : nullptr;
    if (!tls_config) {
      // The sockets are already open but nothing serves them yet, so this early return has to
      // close them itself.
      ln->Close();
      return Error::New("node: TLS is enabled but the certificate source has no TLS configuration");
    }
  }
  std::vector<std::shared_ptr<listenerServer>> servers =
      edge::ServedListeners(ex, *ln, *edge_, tls_config, log_);

  // The loops' own context: only Shutdown ends it.
  auto [run_ctx, run_cancel] = WithCancel(Context::Background());
  // serve() adds to serving_wg_ at once, so these calls come before the waiter below; spawned
  // first, it could find a count of zero and end with listeners still to come.
  for (const auto& s : servers) serve(s);
  certs_->Start(run_ctx, ex);
  meter_->Start(run_ctx);

  // One for each co_spawn below, added before the first so that a coroutine ending early cannot
  // bring the count to zero while others are still to be started.
  bg_.Add(5);
  auto self = shared_from_this();
  // Runs when a coroutine ends, by an exception too. The captured self keeps the App alive until
  // the last of them has ended.
  auto done = [self](std::exception_ptr) { self->bg_.Done(); };
  auto waiter = [self]() -> boost::asio::awaitable<void> {
    (void)co_await self->serving_wg_.Wait(Context());
  };
  // The closure is handed over, not called here, because its coroutine reads self from the closure
  // and co_spawn keeps that alive. It does not take run_ctx: it ends when the listeners have
  // stopped, not when the loops are cancelled.
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(waiter), done);
  boost::asio::co_spawn(boost::asio::make_strand(ex), ch_->run(run_ctx), done);
  boost::asio::co_spawn(boost::asio::make_strand(ex), monitor(run_ctx), done);
  boost::asio::co_spawn(boost::asio::make_strand(ex), maintenance(run_ctx), done);
  boost::asio::co_spawn(boost::asio::make_strand(ex), keepReclaim(run_ctx), done);

  servers_ = servers;
  runCancel_ = run_cancel;
  hasRun_ = true;
  life_ = 1;
  std::vector<log::Attr> attrs{{"node_id", nodeID_},
                               {"http", httpAddr_},
                               {"tls", tlsMode()},
                               {"control", cfg_.ControlDashboardURL()}};
  if (tls_on) attrs.emplace_back("https", httpsAddr_);
  log_.Log(log::Level::kInfo, "node: listening", attrs);
  return {};
}

void App::serve(std::shared_ptr<listenerServer> ls) {
  serving_wg_.Add();
  auto self = shared_from_this();
  edge::ServeListener(rt_->executor(), std::move(ls), log_, "node", [self](Error e) {
    // The result of the push is ignored, so an error that is not taken is dropped and Done() is
    // reached either way.
    if (e) (void)self->serveErr_.TryPush(std::move(e));
    self->serving_wg_.Done();
  });
}

// ---- monitor and maintenance ----

boost::asio::awaitable<void> App::monitor(Context ctx) {
  // Starts from the backend's own state, so a backend that is already cut is restored at the first
  // level 2.
  bool cut = backend_->isCut();
  int prev = 0;
  std::shared_ptr<connState> prev_cs;
  for (;;) {
    if (co_await Sleep(ctx, t_.MonitorInterval)) co_return;
    auto [cs, level] = ch_->current();
    // Level 0 cuts, level 2 restores and level 1 changes nothing. Testing cut as well makes each
    // switch happen once, however many rounds the level lasts.
    if (level == 0 && !cut) {
      co_await backend_->setCut(true);
      markDirty("users.json");
      if (prev == 2) {
        log_.Warn("node: the control server is unreachable; serving in degraded mode");
      }
      cut = true;
    } else if (level == 2 && cut) {
      co_await backend_->setCut(false);
      markDirty("users.json");
      // Level 0 in the last round and 2 now on the same connState means the link recovered without
      // being replaced. With offline admissions made meanwhile, a new snapshot is requested; a
      // round at level 1 in between, or a new connState, skips this.
      if (prev == 0 && cs == prev_cs && ch_->offlineAdmits() > 0) {
        auto ch = ch_;
        // Runs on its own so that the monitor's rounds do not wait for the snapshot.
        goBackground([ch]() -> boost::asio::awaitable<void> {
          co_await ch->resnapshot("recovered after offline admissions");
        });
      }
      cut = false;
    }
    if (level == 2 && !clock_.Known()) log_.Debug("node: clock offset unknown");
    prev = level;
    prev_cs = cs;
  }
}

boost::asio::awaitable<void> App::maintenance(Context ctx) {
  nanoseconds since_compact{0};
  for (;;) {
    if (co_await Sleep(ctx, seconds(60))) co_return;
    if (backend_->prune() > 0) markDirty("users.json");
    admit_->prune(seconds(120));
    {
      // An opening that could not write seals the previous run's usage as
      // soon as the disk takes it (a flush of new usage tries it too).
      auto spool = spool_;
      auto settle = [spool] { return spool->Settle(); };
      (void)co_await Blocking(std::move(settle));
    }
    // Counts sleeps, not the time the work takes, so compaction falls on whole rounds: a setting
    // of 150 seconds fires at the third round, at 180. The reset comes before the attempt, so a
    // failed compaction waits a full period too.
    since_compact += seconds(60);
    if (since_compact >= t_.SpoolCompactEvery) {
      since_compact = nanoseconds(0);
      auto spool = spool_;
      auto compact = [spool] { return spool->Compact(); };
      Error e = co_await Blocking(std::move(compact));
      if (e) log_.Warn("node: usage spool compaction failed", {{"err", e}});
    }
  }
}

// The reclaim list on disk while the node runs: a crash loses at most one
// interval of it. The file write runs on the blocking pool.
boost::asio::awaitable<void> App::keepReclaim(Context ctx) {
  // Nothing of the application is read after the first suspension.
  auto keeper = reclaim_;
  const nanoseconds every = t_.StateDebounce;
  for (;;) {
    if (co_await Sleep(ctx, every)) co_return;
    auto tick = [keeper] { return keeper->tick(); };
    (void)co_await Blocking(std::move(tick));
  }
}

// ---- shutdown ----

Error App::Shutdown(const Context& ctx) {
  bool runner = false;
  // Only the choice of the runner is inside call_once. Were the whole shutdown in it, other
  // callers would block there and could not give up when their own context ends.
  std::call_once(shutdownOnce_, [&] { runner = true; });
  if (runner) {
    Error e = shutdown(ctx);
    std::lock_guard g(shutdownMu_);
    shutdownErr_ = e;
    shutdownDone_ = true;
    shutdownCv_.notify_all();
    return e;
  }
  // Wakes the wait below when this caller's context ends. It is registered before the lock is
  // taken, since the callback needs the same mutex, and the callback locks so that its
  // notification cannot fall between the test and the sleep.
  auto wake = ctx.OnDone([this] {
    std::lock_guard g(shutdownMu_);
    shutdownCv_.notify_all();
  });
  std::unique_lock l(shutdownMu_);
  shutdownCv_.wait(l, [&] { return shutdownDone_ || ctx.Done(); });
  // A finished shutdown wins over an ended context, so the caller gets the real result if there is
  // one.
  if (!shutdownDone_) return ctx.Err();
  return shutdownErr_;
}

Error App::shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<listenerServer>> servers;
  CancelFunc run_cancel;
  bool has_run;
  {
    std::lock_guard<std::mutex> g(mu_);
    servers = servers_;
    run_cancel = runCancel_;
    has_run = hasRun_;
    life_ = 2;
  }
  std::vector<Error> errs;
  // Errors are gathered, not returned, so that a failing step does not keep the later ones from
  // running.
  auto collect = [&](Error e, std::string_view what) {
    if (e) errs.push_back(Wrapf(e, "{}", what));
  };
  // 2: the listeners drain.
  std::vector<bool> drained = edge::DrainListeners(ctx, servers, log_, "node").drained;
  // 3: the names and ports a restart gives back to their users.
  reclaim_->final();
  // 4-5
  collect(reg_->ShutdownBlocking(ctx), "tunnel registry");
  // drained[i] belongs to servers[i]; only listeners that did not drain are closed by force.
  for (size_t i = 0; i < servers.size(); i++) {
    if (!drained[i]) collect(servers[i]->srv->Close(), fmt::format("{} listener", servers[i]->name));
  }
  // 6: the meter's last flush into the spool.
  {
    Error closed = SyncWait(rt_->executor(), meter_->Close());
    if (closed) {
      int64_t lost = backend_->lostOnExit();
      log_.Error("node: the final usage flush failed; this usage is lost",
                 {{"bytes", lost}, {"err", closed}});
      std::lock_guard g(stMu_);
      nstate_.UsageLost += lost;
      collect(closed, "meter flush");
    }
  }
  // 7-9. The channel's close waits for the control server's closing
  // handshake; a control server that hangs (TCP open, nothing answered)
  // gets half of what is left, so the rest of the stop still fits.
  if (has_run) {
    nanoseconds within = seconds(10);
    if (auto deadline = ctx.Deadline()) {
      // Half of the time left, between 0 and 10 seconds: 30 seconds left gives 10, 8 gives 4, and
      // a deadline already past gives 0.
      within = std::max<nanoseconds>(
          nanoseconds(0),
          std::min<nanoseconds>(within, (*deadline - std::chrono::steady_clock::now()) / 2));
    }
    // The close comes before the cancel because ch_->run uses run_ctx; cancelled first, it could
    // end before the closing handshake.
    ch_->closeForShutdown(within);
    run_cancel();
  }
  collect(waitCtx(ctx, [this] { (void)bg_.WaitBlocking(); }), "background tasks");
  collect(tasks_.CloseBlocking(ctx), "background tasks");
  // 10-12
  collect(certs_->Close(ctx), "certificates");
  // Has to come after the wait for the loops, which change state as they run, and before
  // state_->close().
  persistAll();
  collect(state_->close(), "state");
  collect(spool_->Close(), "usage spool");
  if (!errs.empty()) {
    Error joined = Join(errs);
    log_.Error("node: shutdown finished with errors", {{"err", joined}});
    return Wrap(joined, "node: shutdown");
  }
  log_.Info("node: shut down");
  return {};
}

}  // namespace qv::node
