// The program's hub extensions, entered by RegisterExtensions at program
// start.
#include <mutex>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/ops.h"
#include "internal/server/cluster/runtimes.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace {

// The node runtimes on the hub's hooks: offline and online notices,
// warnings, anomaly events and alerts, install outcomes. Their background
// tasks and the alert task are the hub's, counted for its close.
void installRuntimes(Hub& h) {
  // The node synchronisation's extension owns the runtimes once it builds
  // them; then they are not wired twice.
  if (hubParts* p = partsOf(h); p != nullptr && p->nodes) return;
  std::weak_ptr<Hub> weak = h.weak_from_this();
  runtimeParts parts;
  parts.goBackground = [weak](std::function<boost::asio::awaitable<void>(Context)> fn) {
    auto hub = weak.lock();
    return hub && hub->background(std::move(fn));
  };
  // An install probe's new IPv6 address reaches the DNS of the server's
  // domains (store reads: on the blocking pool).
  parts.serverChanged = [weak](const Context&, const std::string& server_id) {
    auto hub = weak.lock();
    if (!hub) return;
    std::string id = server_id;
    (void)hub->background([weak, id](Context ctx) -> boost::asio::awaitable<void> {
      std::function<void()> work = [weak, id, ctx] {
        if (auto hub = weak.lock()) syncDomainsOf(*hub, ctx, id);
      };
      co_await Blocking(std::move(work));
    });
  };
  auto rt = nodeRuntimes::create(h.shared_from_this(), std::move(parts));
  rt->attach(h);
  {
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(Context::Background(), h.timing().StoreTimeout);
    auto rows = h.st()->ListServers(ctx);
    cancel();
    if (rows.ok()) {
      rt->load(*rows);
    } else {
      h.logger().Warn("cluster: node runtimes: server rows not read", {{"err", rows.error()}});
    }
  }
  std::weak_ptr<nodeRuntimes> wrt = rt;
  h.hookPoints().start.push_back([weak, wrt](const Context&) {
    auto r = wrt.lock();
    auto hub = weak.lock();
    if (!r || !hub) return;
    r->start();
    (void)hub->background([wrt](Context ctx) -> boost::asio::awaitable<void> {
      if (auto r = wrt.lock()) co_await r->runAlerts(ctx);
    });
  });
  h.hookPoints().stop.push_back([rt](Context) -> boost::asio::awaitable<void> {
    rt->stopTimers();
    co_return;
  });
}

}  // namespace

void RegisterExtensions() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The node synchronisation first: once it builds the runtimes itself,
    // installRuntimes sees them and stands back.
    RegisterParts();
    registerExtension(installRuntimes);
  });
}

}  // namespace qv::cluster
