/*
 * Builds the reconciler and the usage state, stores them in one hubParts record on the hub and
 * ties them to it through hooks. Node frames, connection events and user changes reach the hub's
 * hook points, whose closures lock a weak pointer and pass the call on to the part. The record is
 * set before the parts are built, and the handlers to be wrapped must already be registered at
 * installation. Background work is counted, so that stop can refuse new tasks and then wait a
 * limited time for the running ones.
 */
#include "internal/server/cluster/ops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "internal/platform/context/await.h"
#include "internal/server/cluster/directory.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/reconcile.h"
#include "internal/server/cluster/usage.h"
#include "internal/server/config/config.h"
#include "internal/server/service/cluster_calls.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

Error newOpError(std::string code, std::string msg, Error cause) {
  // The opError takes copies because msg and cause are moved into the typed error on the next
  // line; the code travels only inside the reference.
  auto coded = std::make_shared<const opError>(code, msg, cause);
  return Error::Typed(service::CodedErrorRef{coded}, std::move(msg), std::move(cause));
}

// The cast is unchecked: it relies on the record having been set by installPartsWith. The result
// is a borrowed pointer, null when no record is set, and must not outlive the hub's record.
hubParts* partsOf(const Hub& h) { return static_cast<hubParts*>(h.partsRecord().get()); }

// ---- Background tasks ---------------------------------------------------------------

bool hubParts::goBackground(std::function<asio::awaitable<void>()> fn) {
  // False means fn was not started and never will be: the hub is gone, stop has begun or the
  // parts' context has ended.
  auto hub = h.lock();
  if (!hub) return false;
  {
    std::lock_guard lk(bgMu);
    // The check and the Add share one hold of bgMu, the lock under which stop sets bgClosed. A
    // task is therefore either counted before stop starts waiting or refused; none can slip in
    // between.
    if (bgClosed || ctx.Done()) return false;
    bg.Add();
  }
  // The running task holds this reference, so the parts and their counter still exist when Done is
  // called, even if the hub has let go of them.
  auto self = shared_from_this();
  asio::co_spawn(
      asio::make_strand(hub->executor()),
      [self, fn = std::move(fn)]() -> asio::awaitable<void> {
        co_await fn();
        self->bg.Done();
      },
      asio::detached);
  return true;
}

void hubParts::start(const Context&) {
  if (recon) recon->start();
  if (usage) {
    usage->start();
    // Like the alert task, the refresh task is the hub's own: it ends with
    // the hub's context before the stop hooks run.
    std::weak_ptr<usageState> weak = usage;
    if (auto hub = h.lock()) {
      (void)hub->background([weak](Context c) -> asio::awaitable<void> {
        // The locked pointer lives across the co_await, so the usage state cannot be destroyed
        // while runRefresh is suspended.
        if (auto u = weak.lock()) co_await u->runRefresh(c);
      });
    }
  }
  // The node runtimes, usage state, moves, upgrades and anti-entropy start
  // here in this order as they join the parts.
}

asio::awaitable<void> hubParts::stop(Context close_ctx) {
  {
    std::lock_guard lk(bgMu);
    // Must come before the wait: from here on no task is added and the count can only fall.
    bgClosed = true;
  }
  Context c;
  CancelFunc cancel;
  // The wait ends after 15 s or with close_ctx, whichever comes first. With 5 s left on close_ctx,
  // the tasks get 5 s.
  std::tie(c, cancel) = WithTimeout(close_ctx, 15s);
  Error e = co_await bg.Wait(c);
  cancel();
  // A timeout is only logged, so the rest of the shutdown goes on; tasks still running keep the
  // parts alive through their own reference.
  if (e) {
    if (auto hub = h.lock()) hub->logger().Warn("cluster: background tasks did not stop in time");
  }
}

// ---- The extension ---------------------------------------------------------------------

void installPartsWith(Hub& h, std::shared_ptr<nodeDirectory> dir) {
  auto parts = std::make_shared<hubParts>();
  parts->h = h.weak_from_this();
  parts->ctx = h.context();
  parts->protectedSet = h.cfg().Protected();
  // The hub holds the parts while the parts point back weakly, so neither keeps the other alive.
  // The fields above are set first because the parts built below receive this record.
  h.setParts(parts);

  parts->recon = std::make_shared<reconciler>(h.weak_from_this(), parts.get(), std::move(dir));
  parts->usage = std::make_shared<usageState>(h.weak_from_this(), parts);
  // The control server's own meter books through the usage state, which
  // also answers its month usage from the aggregates of every edge.
  parts->meterBE = newLocalMeterBackend(parts->usage, h.LocalMeterBackend());
  // The backend in place before was handed to the new one as an argument, so it has to be read
  // before this call replaces it.
  h.setLocalMeterBackend(parts->meterBE);
  {
    Context lctx;
    CancelFunc cancel;
    // Installation waits for this load, for at most 30 s. A failure is logged and the hooks are
    // installed all the same.
    std::tie(lctx, cancel) = WithTimeout(parts->ctx, 30s);
    if (Error e = parts->usage->load(lctx)) {
      h.logger().Warn("cluster: usage aggregates not loaded yet; retrying in the background",
                      {{"err", e}});
    }
    cancel();
  }

  hooks& hk = h.hookPoints();
  // The closures below are stored in the hub, so they hold the parts weakly and lock them on each
  // call rather than extend their life.
  std::weak_ptr<reconciler> recon = parts->recon;
  hk.requests["snapshot_done"] = [recon](Context ctx, nodeConnPtr c,
                                         cp::Frame f) -> asio::awaitable<cp::Reply> {
    auto r = recon.lock();
    // A request needs an answer, so a missing reconciler gives a failure reply; the one-way
    // snapshot message below just returns.
    if (!r) co_return cp::Reply::Failure("internal", "connection is closing");
    co_return co_await r->handleSnapshotDone(std::move(ctx), std::move(c), std::move(f));
  };
  hk.messages["snapshot"] = [recon](Context ctx, nodeConnPtr c,
                                    cp::Frame f) -> asio::awaitable<void> {
    auto r = recon.lock();
    if (!r) co_return;
    co_await r->onSnapshot(std::move(ctx), std::move(c), std::move(f));
  };
  // Replaces handlers that already exist with wrapped ones around them. A type without a handler
  // is skipped, so a handler registered after this point would not be wrapped.
  for (const char* type : {"tunnel_started", "tunnel_ended", "session_closed"}) {
    auto it = hk.messages.find(type);
    if (it == hk.messages.end() || !it->second) continue;
    it->second = parts->recon->wrap(type, it->second);
  }

  std::weak_ptr<usageState> usage = parts->usage;
  hk.requests["usage_report"] = [usage](Context ctx, nodeConnPtr c,
                                        cp::Frame f) -> asio::awaitable<cp::Reply> {
    auto u = usage.lock();
    // The failure tells the node that its report was not applied, so it knows to send the same
    // data again.
    if (!u) co_return cp::Reply::Failure("internal", "usage_report: not applied; resend");
    co_return co_await u->handleReport(std::move(ctx), std::move(c), std::move(f));
  };
  hk.requests["usage_skip"] = [usage](Context ctx, nodeConnPtr c,
                                      cp::Frame f) -> asio::awaitable<cp::Reply> {
    auto u = usage.lock();
    if (!u) co_return cp::Reply::Failure("internal", "usage_skip: not applied; resend");
    co_return co_await u->handleSkip(std::move(ctx), std::move(c), std::move(f));
  };
  // The hello and the ack are references, so the caller must keep both alive until this coroutine
  // ends. Without a usage state the empty error lets the handshake go on.
  hk.hello.push_back([usage](Context ctx, nodeConnPtr c, const cp::Hello& hello,
                             cp::HelloAck& ack) -> asio::awaitable<Error> {
    auto u = usage.lock();
    if (!u) co_return Error();
    co_return co_await u->onHello(std::move(ctx), std::move(c), hello, ack);
  });
  hk.userChanged.push_back([usage](int64_t user_id) {
    if (auto u = usage.lock()) u->onUserChanged(user_id);
  });
  hk.redeemUsage = [usage](int64_t user_id, const std::string& server_id) {
    auto u = usage.lock();
    if (u) return u->redeemTotals(user_id, server_id);
    // With the usage state gone, the caller still gets a well-formed answer: totals that carry
    // just the user's ID and an empty list of epochs.
    std::pair<cp::UserTotals, std::vector<cp::EpochAck>> none;
    none.first.UserID = user_id;
    return none;
  };

  // A close that the holding node did not confirm asks for its snapshot.
  hk.requestResync = [recon](const nodeConnPtr& c, const std::string& reason) {
    if (auto r = recon.lock()) r->requestResync(*c, reason);
  };
  hk.connected.push_back([recon](const nodeConnPtr& c) {
    if (auto r = recon.lock()) r->onConnected(c);
  });
  hk.disconnected.push_back([recon](const nodeConnPtr& c, const Error& e) {
    if (auto r = recon.lock()) r->onDisconnected(c, e);
  });

  // These are the four types given new handlers above. The three wrapped types are not added, as
  // their handlers were there before.
  for (const char* cap : {"snapshot", "snapshot_done", "usage_report", "usage_skip"}) {
    hk.capabilities.push_back(cap);
  }

  std::weak_ptr<hubParts> weak = parts;
  hk.start.push_back([weak](const Context& ctx) {
    if (auto p = weak.lock()) p->start(ctx);
  });
  // The locked pointer keeps the parts alive until stop has finished waiting.
  hk.stop.push_back([weak](Context ctx) -> asio::awaitable<void> {
    if (auto p = weak.lock()) co_await p->stop(std::move(ctx));
  });
}

void installParts(Hub& h) { installPartsWith(h, hubNodeDirectory(h)); }

void RegisterParts() {
  // Repeated or concurrent calls register the extension once. A second registration could install
  // the parts twice, wrapping the handlers again and doubling the hooks.
  static std::once_flag once;
  std::call_once(once, [] { registerExtension(installParts); });
}

}  // namespace qv::cluster
