// Start, the hourly clean-up and the orderly shutdown of the control server.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <ctime>
#include <thread>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/app/alerts.h"
#include "internal/server/app/app.h"
#include "internal/server/app/hubref.h"
#include "internal/server/app/internal.h"
#include "internal/server/app/test_hooks.h"
#include "internal/server/auth/auth.h"
#include "internal/server/certs/manager.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/edge/edge.h"
#include "internal/server/edge/listeners.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/meter/meter.h"
#include "internal/server/provision/provision.h"
#include "internal/server/service/app_service.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"

namespace qv::app {

namespace http = platform::http;
namespace tls = platform::tls;
using std::chrono::hours;
using std::chrono::seconds;

App::~App() {
  // An application dropped without Shutdown still stops its own tasks.
  if (hasRun_) runCancel_();
  for (auto& s : servers_) (void)s->srv->Close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {

std::string UTCDay(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<edge::Edge> App::newEdge() {
  edge::Options o;
  o.Cfg = cfgPtr_;
  o.Reg = reg_;
  o.Dashboard = dashboard_;
  o.Lim = meter_;
  if (cfg_.TLSEnabled()) {
    auto certs = certs_;
    o.ACME = [certs](http::HandlerPtr next) { return certs->HTTPChallengeHandler(std::move(next)); };
  }
  auto st = store_;
  o.Resv = [st](const Context& ctx, std::string_view host) {
    return st->GetReservedDomainByHostname(ctx, host);
  };
  o.Logger = component("edge");
  o.Domains = hub_->LocalDomains();
  std::weak_ptr<const App> weak = weak_from_this();
  o.Pin = [weak](std::string_view host) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->forwardPin(host) : std::nullopt;
  };
  o.PlainForward = cfg_.PlainMoveForwarding();
  auto key = edge::LoadOrCreateAckKey(internal::DataDir(cfg_));
  if (!key.ok()) {
    log_.Warn("app: interstitial acknowledgement key not kept; visitors see the warning again "
              "after a restart",
              {{"err", key.error()}});
  } else {
    o.AckKey = *key;
  }
  return edge::New(std::move(o));
}

std::optional<std::string> App::forwardPin(std::string_view host) const {
  // Runs on the edge's request tasks: the bundle comes from memory only (a
  // moving domain is managed or installed), never from a file.
  auto local = hub_ ? hub_->LocalDomains() : nullptr;
  auto set = local ? local->Domains() : nullptr;
  std::string name = domainOf(set.get(), host);
  if (name.empty() || !domains_) return std::nullopt;
  auto b = domains_->BundleInMemory(name);
  if (!b.ok() || b->LeafSHA256.empty()) return std::nullopt;
  return b->LeafSHA256;
}

Error App::Start(const Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == 1) return Error::New("app: already started");
  if (state_ == 2) return Error::New("app: already shut down");
  if (Error e = ctx.Err()) return e;

  auto ex = rt_->executor();
  bool tls = cfg_.TLSEnabled();
  config::ListenConfig configured = cfg_.Listen;
  auto restore = [&] { cfg_.Listen = configured; };
  auto ln = edge::OpenListeners(ex, cfg_.Listen, tls, "app");
  if (!ln.ok()) return ln.error();

  // Tunnel records that a crash of the previous run left open.
  {
    auto [c, cancel] = WithTimeout(ctx, seconds(30));
    auto n = store_->CloseOpenTunnelRecordsForServer(c, cluster::kControlServerID, true,
                                                     std::chrono::system_clock::now());
    cancel();
    if (!n.ok()) {
      log_.Warn("app: close stale tunnel records", {{"err", n.error()}});
    } else if (*n > 0) {
      log_.Info("app: closed tunnel records left open by the previous run", {{"count", *n}});
    }
  }

  // The edge reads the listen addresses when it is built.
  std::shared_ptr<edge::Edge> edge = edge_;
  if (ln->http_rebound || ln->https_rebound) edge = newEdge();

  (void)hub_->Start(ctx);

  std::shared_ptr<platform::tls::TLSConfig> tls_config;
  if (tls) {
    tls_config = certs_->TLSConfig();
    if (!tls_config) {
      ln->Close();
      restore();
      return Error::New("app: TLS is enabled but the certificate manager has no TLS configuration");
    }
  }
  std::vector<std::shared_ptr<listenerServer>> servers =
      edge::ServedListeners(ex, *ln, *edge, tls_config, component("edge"));

  auto [run_ctx, run_cancel] = WithCancel(Context::Background());
  for (const auto& s : servers) serve(s);

  if (Error e = certs_->Start(run_ctx, rt_->executor())) {
    run_cancel();
    for (const auto& s : servers) (void)s->srv->Close();
    (void)serving_.WaitBlocking();
    restore();
    return Wrap(e, "app: start certificate management");
  }
  domains_->Start(run_ctx);
  runner_->Start(run_ctx);
  meter_->Start(run_ctx);
  disp_->Start(run_ctx);

  bg_.Add(2);
  threads_.emplace_back([this] {
    (void)serving_.WaitBlocking();
    bg_.Done();
  });
  threads_.emplace_back([this, run_ctx = run_ctx] {
    cleanupLoop(run_ctx);
    bg_.Done();
  });

  servers_ = servers;
  edge_ = edge;
  runCancel_ = run_cancel;
  hasRun_ = true;
  httpAddr_ = ln->http->Addr();
  if (tls) httpsAddr_ = ln->https->Addr();
  state_ = 1;
  std::vector<log::Attr> attrs{{"http", httpAddr_}, {"tls", cfg_.TLS.Mode},
                               {"dashboard", cfg_.DashboardURL("/")}};
  if (tls) attrs.emplace_back("https", httpsAddr_);
  log_.Log(log::Level::kInfo, "app: listening", attrs);
  return {};
}

void App::serve(std::shared_ptr<listenerServer> ls) {
  serving_.Add();
  auto self = shared_from_this();
  edge::ServeListener(rt_->executor(), std::move(ls), log_, "app", [self](Error e) {
    if (e) (void)self->serve_err_.TryPush(std::move(e));
    self->serving_.Done();
  });
}

void App::cleanupLoop(Context ctx) {
  std::mutex m;
  std::condition_variable cv;
  auto wake = ctx.OnDone([&] {
    std::lock_guard<std::mutex> g(m);
    cv.notify_all();
  });
  while (!ctx.Done()) {
    cleanup(ctx);
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, hours(1), [&] { return ctx.Done(); });
  }
}

void App::cleanup(const Context& loop_ctx) {
  auto [ctx, cancel] = WithTimeout(loop_ctx, seconds(30));
  cleanupPass(loop_ctx, ctx);
  cancel();
}

void App::cleanupPass(const Context& loop_ctx, const Context& ctx) {
  auto now = std::chrono::system_clock::now();
  auto days = [](int n) { return hours(24 * n); };
  auto report = [&](std::string_view step, Result<int64_t> r) {
    if (!r.ok()) {
      if (!loop_ctx.Done()) log_.Warn(fmt::format("app: cleanup: {}", step), {{"err", r.error()}});
      return;
    }
    if (*r > 0) log_.Debug(fmt::format("app: cleanup: {}", step), {{"count", *r}});
  };
  report("delete expired sessions", store_->DeleteExpiredSessions(ctx, now));
  report("delete expired password resets", store_->DeleteExpiredPasswordResets(ctx, now));
  report("delete expired login links", store_->DeleteExpiredLoginLinks(ctx, now));
  report("prune webhook events", store_->PruneWebhooks(ctx, now - days(30)));
  report("prune install jobs", store_->PruneServerJobs(ctx, 20, now - days(30)));
  report("prune per-server usage", store_->PruneServerUsage(ctx, UTCDay(now - days(400))));
  report("prune node sessions", store_->PruneNodeSessions(ctx, now - days(40)));
  auto grace = cfg_.VerifyGraceDuration();
  report("prune API key verifications",
         store_->PruneVerifiedKeys(
             ctx, now - std::chrono::duration_cast<std::chrono::system_clock::duration>(grace)));
  report("prune usage epochs", store_->PruneUsageEpochs(ctx, now - days(90)));
  report("prune reservation tombstones", store_->PruneReservationTombstones(ctx, now - days(1)));
  {
    store::PruneResult r = store_->PruneTunnelRecords(ctx, now - days(90));
    if (r.Err) {
      report("prune tunnel history", r.Err);
    } else {
      report("prune tunnel history", r.Deleted);
    }
  }
}

Error App::Shutdown(const Context& ctx) {
  bool first = false;
  std::call_once(shutdownOnce_, [&] { first = true; });
  if (first) {
    Error e = shutdown(ctx);
    std::lock_guard<std::mutex> g(shutdownMu_);
    shutdownErr_ = e;
    shutdownDone_ = true;
    shutdownCv_.notify_all();
    return e;
  }
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(shutdownMu_);
    shutdownCv_.notify_all();
  });
  std::unique_lock<std::mutex> l(shutdownMu_);
  shutdownCv_.wait(l, [&] { return shutdownDone_ || ctx.Done(); });
  if (shutdownDone_) return shutdownErr_;
  return ctx.Err();
}

Error App::shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<listenerServer>> servers;
  CancelFunc run_cancel;
  bool has_run = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    servers = servers_;
    run_cancel = runCancel_;
    has_run = hasRun_;
    state_ = 2;
  }
  std::vector<Error> errs;
  auto collect = [&](Error e, std::string_view what) {
    if (e) errs.push_back(Wrapf(e, "{}", what));
  };
  auto step = [this](const char* name) { shutdownStep_.store(name); };

  // 2: the dispatcher closes beside the other steps and bounds its own wait:
  // running deliveries get its whole grace (their requests end at the
  // client's time limit, within it), not a share of ctx; step 17 waits for
  // it within ctx.
  step("webhook dispatcher");
  auto disp_closed = std::make_shared<WaitGroup>();
  disp_closed->Add();
  {
    auto disp = disp_;
    std::thread([disp, disp_closed] {
      disp->Close(Context::Background());
      disp_closed->Done();
    }).detach();
  }
  // 3: no new node channels.
  step("cluster hub: stop accepting");
  hub_->StopAccepting();
  // A test build's stalled component: the run command must end the process
  // at its limit all the same.
  std::chrono::nanoseconds stall{};
  if (hooks_ && hooks_->get("app.shutdown_stall", &stall)) {
    step("test stall");
    std::this_thread::sleep_for(stall);
  }
  // 4: the listeners drain.
  step("listeners drain");
  edge::DrainResult drain = edge::DrainListeners(ctx, servers, log_, "app");
  const std::vector<bool>& drained = drain.drained;
  const std::vector<Error>& close_errs = drain.closeErrs;
  // 5: every agent gets "server_shutdown" and its session ends.
  step("tunnel registry");
  collect(reg_->ShutdownBlocking(ctx), "tunnel registry");
  // 6: listeners that did not drain are closed at once. Each server's
  // listener close error is collected, whether its drain or its Close met it.
  step("listeners close");
  for (size_t i = 0; i < servers.size(); i++) {
    Error e = drained[i] ? close_errs[i] : servers[i]->srv->Close();
    collect(e, fmt::format("{} listener", servers[i]->name));
  }
  // 7: the meter's last regular flush, within its own limit and ctx.
  step("meter close");
  {
    auto m = meter_;
    auto ex = rt_->executor();
    auto closed = std::make_shared<Error>();
    Error waited = waitCtx(ctx, [m, ex, closed] { *closed = internal::RunSync(ex, m->Close()); });
    collect(waited ? waited : *closed, "meter flush");
  }
  // 8-9
  step("install runner");
  collect(runner_->CloseContext(ctx), "install runner");
  step("cluster hub");
  collect(hub_->CloseContext(ctx), "cluster hub");
  // 10-11
  step("background tasks");
  if (has_run) run_cancel();
  auto self = shared_from_this();
  collect(waitCtx(ctx, [self] { (void)self->bg_.WaitBlocking(); }),
          "background tasks");
  // 12-13
  step("tunnel-domain manager");
  domains_->Close(ctx);  // never fails; a slow stop is logged
  if (domainCerts_) domainCerts_->close(ctx, seconds(5));
  step("certificates");
  collect(certs_->Close(ctx), "certificates");
  // 14-15: mail still being sent, the service layer's first.
  step("mail");
  {
    std::shared_ptr<service::AppService> svc = service::AppView(svc_);
    if (Error e = waitCtx(ctx, [svc] { svc->Wait(); })) {
      log_.Warn("app: pending emails not delivered before shutdown", {{"err", e}});
    }
    if (Error e = alerts_->close(ctx)) {
      log_.Warn("app: pending alert emails not delivered before shutdown", {{"err", e}});
    }
  }
  // 16: a last flush with its own limit, for counts that came in since; not
  // cut short when ctx ends, but never past the whole shutdown's limit
  // either (the sessions ended at step 5, so little is left to write).
  {
    step("last meter flush");
    std::chrono::nanoseconds limit = seconds(5);
    if (auto left = ctx.Remaining(); left && *left < limit) {
      limit = std::max(*left, std::chrono::nanoseconds(std::chrono::milliseconds(500)));
    }
    auto [fctx, fcancel] = WithTimeout(Context::Background(), limit);
    collect(internal::RunSync(rt_->executor(), meter_->Flush(fctx)), "meter flush");
    fcancel();
  }
  // 17: the dispatcher's close, within what is left of ctx.
  step("webhook dispatcher close");
  collect(disp_closed->WaitBlocking(ctx), "webhook dispatcher");
  // 18: no bandwidth notice starts any more.
  step("bandwidth notices");
  if (Error e = notices_.CloseBlocking(ctx)) {
    log_.Warn("app: bandwidth notices still being processed at shutdown", {{"err", e}});
  }
  // 19: the verifier writes what it queued, within the same limit.
  step("API key verifier");
  if (verifier_) collect(verifier_->Close(ctx), "API key verifier");
  // The authtokens' last uses still queued go in before the store closes.
  step("authtoken last uses");
  if (auth_) auth_->FlushTouches(ctx);
  // 20-21
  step("database");
  collect(store_->Close(), "database");
  step("data-dir lock");
  collect(lock_->Release(), "data-dir lock");
  step("done");

  if (!errs.empty()) {
    Error joined = Join(errs);
    log_.Error("app: shutdown finished with errors", {{"err", joined}});
    return Wrap(joined, "app: shutdown");
  }
  log_.Info("app: shut down");
  return {};
}

}  // namespace qv::app
