/*
 * Turns connection changes, heartbeats and anomalies of edge servers into delayed online and
 * offline notices, stored warnings and alerts. State per server lives in srv_ under mu_; methods
 * decide there, then release the lock before they write, emit or log. A disconnect arms a timer,
 * and the notified flag it sets when due makes a later connect announce the return. Warning
 * changes copy the server's full list and hand it to the hub's write queue. Alerts use a separate
 * queue with its own lock, drained by runAlerts. load must run before start, which skips servers
 * already marked as notified.
 */
#include "internal/server/cluster/runtimes/runtimes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"
#include "internal/version/version.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Upper bound for the lost bytes accepted from one heartbeat.
constexpr int64_t kMaxUsageLost = int64_t{1} << 50;
// Bound on a clock offset in milliseconds, applied on both sides of zero. It keeps the absolute
// value defined for the smallest int64_t, and 2^40 ms is about 1.1e18 ns, which still fits when
// compared with nanosecond thresholds.
constexpr int64_t kMaxOffset = int64_t{1} << 40;

// The codes whose anomaly also sets the warning of the same code.
bool warnedAnomaly(std::string_view code) {
  // A code outside this list, such as "usage_lost", is announced without leaving a warning on the
  // server.
  return code == "clock_skew" || code == "spool_error" || code == "unknown_epoch" ||
         code == "upgrade_failed" || code == "usage_quarantined" || code == "duplicate_instance";
}

// The two warnings whose Since marks their last report; they expire.
bool expiring(std::string_view code) {
  return code == "duplicate_instance" || code == "unknown_epoch";
}

bool loopback(const netguard::Addr& a) {
  netguard::Addr u = a.Unmap();
  if (u.Is4()) return u.bytes()[0] == 127;
  return u.Is6() && u.WithoutZone() == netguard::Addr::Parse("::1");
}

}  // namespace

std::string skewDetail(int64_t ms, std::chrono::nanoseconds exclude) {
  ms = std::clamp(ms, -kMaxOffset, kMaxOffset);
  auto d = std::chrono::milliseconds(std::llabs(ms));
  auto secs = std::chrono::round<std::chrono::seconds>(d);
  std::string out = fmt::format("The node's clock differs from the control server's by {}.",
                                FormatDuration(secs));
  // The limit is compared with the unrounded offset: with a limit of 30 s, 30,400 ms reads as 30
  // seconds in the text and still adds this sentence.
  if (d > exclude) out += " The server receives no new CLI sessions until its clock is fixed.";
  return out;
}

nodeRuntimes::nodeRuntimes(const std::shared_ptr<runtimesHub>& h, runtimeParts parts)
    : h_(h), parts_(std::move(parts)) {}

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr because timers and tasks take weak_from_this.
std::shared_ptr<nodeRuntimes> nodeRuntimes::create(const std::shared_ptr<runtimesHub>& h,
                                                   runtimeParts parts) {
  return std::shared_ptr<nodeRuntimes>(new nodeRuntimes(h, std::move(parts)));
}

// Prefers the owner's task starter. Without one it spawns on a strand of its own under the hub's
// context, and refuses in the same way, with false and fn not run, once that context has ended.
bool nodeRuntimes::background(std::function<asio::awaitable<void>(Context)> fn) {
  if (parts_.goBackground) return parts_.goBackground(std::move(fn));
  auto h = h_.lock();
  if (!h || h->context().Done()) return false;
  Context ctx = h->context();
  asio::co_spawn(
      asio::make_strand(h->executor()),
      [fn = std::move(fn), ctx]() -> asio::awaitable<void> { co_await fn(ctx); }, asio::detached);
  return true;
}

// Creates a default entry for an unknown id; the caller must hold mu_. The reference survives
// insertions of other servers, but not the erase in forget.
nodeRuntimes::nodeRT& nodeRuntimes::entryLocked(const std::string& id) { return srv_[id]; }

// ---- Loading and starting ----------------------------------------------------

void nodeRuntimes::load(const std::vector<store::Server>& rows) {
  std::lock_guard lk(mu_);
  for (const auto& row : rows) {
    if (row.Role != "edge") continue;
    nodeRT& rt = entryLocked(row.ID);
    for (const auto& w : row.Warnings) {
      // Warnings are keyed by code, so a repeated code in the stored row keeps its last entry.
      if (!w.Code.empty()) rt.warnings[w.Code] = w;
    }
    // A stored time means the offline notice already went out before this process started.
    // Restoring the flag prevents a second one and lets the next connection announce the server as
    // online.
    if (row.OfflineNotifiedAt != Time{}) rt.notified = true;
  }
}

void nodeRuntimes::start() {
  auto h = h_.lock();
  if (!h) return;
  for (const auto& row : h->servers().all()) {
    if (row.Role != "edge" || row.FirstSeenAt == Time{} || row.AdminState == "disabled") continue;
    if (!row.PublicKey && !row.PendingKey) continue;
    // The hub is asked before mu_ is taken, which is why the lock is acquired per row and not
    // around the loop.
    if (h->connected(row.ID)) continue;
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(row.ID);
    if (!rt.notified) armOfflineLocked(row.ID, rt);
  }
  // The loop holds a weak pointer, so it does not keep this object alive.
  std::weak_ptr<nodeRuntimes> weak = weak_from_this();
  h->loop(60s, [weak](Context ctx) -> asio::awaitable<void> {
    if (auto r = weak.lock()) co_await r->expireWarnings(ctx);
  });
}

// ---- Timers -----------------------------------------------------------------

CancelFunc nodeRuntimes::armTimer(const std::string& id, uint64_t gen, bool online) {
  // Starts a sleeping task and returns the function that cancels it. Offline and online notices
  // share the same wait, and the task carries the id and generation instead of a reference to the
  // entry, which may be gone when it wakes.
  auto h = h_.lock();
  if (!h) return CancelFunc();
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(h->context());
  std::weak_ptr<nodeRuntimes> weak = weak_from_this();
  nanoseconds wait = h->timing().OfflineWebhook;
  asio::co_spawn(
      asio::make_strand(h->executor()),
      [weak, ctx, cancel, wait, id, gen, online]() -> asio::awaitable<void> {
        Error e = co_await Sleep(ctx, wait);
        cancel();
        // An error from the sleep means that the timer was cancelled or the hub ended, so no
        // notice is due.
        if (e) co_return;
        auto r = weak.lock();
        if (!r) co_return;
        if (online) {
          r->onlineDue(id, gen);
        } else {
          r->offlineDue(id, gen);
        }
      },
      asio::detached);
  return cancel;
}

void nodeRuntimes::armOfflineLocked(const std::string& id, nodeRT& rt) {
  if (rt.offlineTimer) (*rt.offlineTimer)();
  // The generation rises before the timer is armed, so the new timer carries the current value.
  // The counter is shared by both kinds of timer: if an offline timer was armed with 5 and the
  // counter is now 6, it does nothing when due.
  rt.timerGen++;
  rt.offlineTimer = armTimer(id, rt.timerGen, false);
}

void nodeRuntimes::armOnlineLocked(const std::string& id, nodeRT& rt) {
  if (rt.onlineTimer) (*rt.onlineTimer)();
  rt.timerGen++;
  rt.onlineTimer = armTimer(id, rt.timerGen, true);
}

void nodeRuntimes::stopTimersLocked(nodeRT& rt) {
  // The generation rises even if no timer is armed. This also disowns a timer that has finished
  // its sleep and is waiting for mu_, which cancelling can no longer stop.
  rt.timerGen++;
  if (rt.offlineTimer) (*rt.offlineTimer)();
  if (rt.onlineTimer) (*rt.onlineTimer)();
  rt.offlineTimer.reset();
  rt.onlineTimer.reset();
}

void nodeRuntimes::stopTimers() {
  std::lock_guard lk(mu_);
  for (auto& [id, rt] : srv_) stopTimersLocked(rt);
}

void nodeRuntimes::forget(const std::string& server_id) {
  std::lock_guard lk(mu_);
  auto it = srv_.find(server_id);
  if (it == srv_.end()) return;
  // Stopping comes before the erase, since the cancel functions are stored in the entry.
  stopTimersLocked(it->second);
  srv_.erase(it);
}

// ---- Notices ------------------------------------------------------------------

std::string nodeRuntimes::nameOf(const std::string& id) {
  auto h = h_.lock();
  if (!h) return id;
  auto row = h->servers().get(id);
  return row && !row->Name.empty() ? row->Name : id;
}

void nodeRuntimes::onDisconnected(const nodeConnPtr& c, const Error&) {
  auto h = h_.lock();
  if (!h || !c) return;
  const std::string& id = c->ID();
  // A newer connection of the same node may already be in place, or the server may have been
  // deleted. In both cases the lost connection is neither counted as a drop nor followed by a
  // timer.
  if (h->connected(id) || !h->servers().get(id)) return;
  Time t = h->now();
  std::lock_guard lk(mu_);
  nodeRT& rt = entryLocked(id);
  // Drops older than 600 s are removed from the front, so the queue holds the recent ones in time
  // order for the flapping test in onConnected.
  rt.drops.push_back(t);
  while (!rt.drops.empty() && t - rt.drops.front() > 600s) rt.drops.pop_front();
  // A node that leaves while its online notice is held back loses that hold. The notified flag
  // stays set, so it remains announced as offline.
  if (rt.onlineTimer) {
    rt.timerGen++;
    (*rt.onlineTimer)();
    rt.onlineTimer.reset();
  }
  // A server already announced as offline gets no second timer, and a stopping hub does not treat
  // its own disconnects as outages.
  if (!rt.notified && !h->stopping()) armOfflineLocked(id, rt);
}

void nodeRuntimes::offlineDue(const std::string& id, uint64_t gen) {
  auto h = h_.lock();
  // The state is asked again because the node may have returned, or the server been deleted or
  // disabled, during the wait.
  if (!h || h->stopping() || h->connected(id)) return;
  auto row = h->servers().get(id);
  if (!row || row->Role != "edge" || row->AdminState == "disabled") return;
  {
    std::lock_guard lk(mu_);
    auto it = srv_.find(id);
    // The generation and flag are tested and the flag is set under one lock, so one outage gives
    // one notice even if a connect or another timer runs at the same moment.
    if (it == srv_.end() || it->second.timerGen != gen || it->second.notified) return;
    it->second.notified = true;
    // The handle is dropped without being called, because the timer task has already cancelled its
    // own context.
    it->second.offlineTimer.reset();
  }
  std::shared_ptr<store::Store> st = h->st();
  Time at = h->now();
  h->queueWrite("server offline notified", [st, id, at](const Context& ctx) {
    Error e = st->SetServerOfflineNotified(ctx, id, at);
    // The row may be deleted before the queued write runs; with nothing left to update, that
    // counts as success.
    return Is(e, store::ErrNotFound) ? Error() : e;
  });
  h->emitSystem("server.offline", {{"server_id", id}, {"name", row->Name}, {"host", row->Host}});
  h->logger().Warn("cluster: edge server offline", {{"server", id}, {"name", row->Name}});
}

void nodeRuntimes::onConnected(const nodeConnPtr& c) {
  auto h = h_.lock();
  if (!h || !c) return;
  const std::string& id = c->ID();
  bool online = false;
  {
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(id);
    // Reconnecting before the wait is over cancels the offline timer, so a short outage produces
    // no notice at all.
    stopTimersLocked(rt);
    if (rt.notified) {
      Time t = h->now();
      size_t recent =
          std::count_if(rt.drops.begin(), rt.drops.end(), [t](Time d) { return t - d <= 600s; });
      // The third drop within 600 s starts the hold. After drops at 0, 100 and 200 s, a connection
      // at 210 s counts three and waits for the online timer; with two drops it would be announced
      // at once.
      if (recent > 2) {
        armOnlineLocked(id, rt);
        if (flapLog_.allow(id, t)) {
          h->logger().Warn(
              "cluster: node connection is flapping; holding server.online until it is stable",
              {{"server", id}});
        }
      } else {
        rt.notified = false;
        online = true;
      }
    }
  }
  // The announcement waits until mu_ is released, because it queues a write, emits an event and
  // looks up the server.
  if (online) announceOnline(id);
  checkConnectionWarnings(c);
}

void nodeRuntimes::onlineDue(const std::string& id, uint64_t gen) {
  auto h = h_.lock();
  if (!h || !h->connected(id)) return;
  {
    std::lock_guard lk(mu_);
    auto it = srv_.find(id);
    // A disconnect during the hold raises the generation, so this passes only if the connection
    // outlasted the whole wait.
    if (it == srv_.end() || it->second.timerGen != gen || !it->second.notified) return;
    it->second.notified = false;
    it->second.onlineTimer.reset();
  }
  announceOnline(id);
}

// Does not look at the notified flag itself; callers clear it first and must not hold mu_.
void nodeRuntimes::announceOnline(const std::string& id) {
  auto h = h_.lock();
  if (!h) return;
  std::shared_ptr<store::Store> st = h->st();
  h->queueWrite("server online", [st, id](const Context& ctx) {
    // The zero time erases the stored offline mark, so load does not restore the notified flag
    // after a restart.
    Error e = st->SetServerOfflineNotified(ctx, id, Time{});
    return Is(e, store::ErrNotFound) ? Error() : e;
  });
  auto row = h->servers().get(id);
  std::string name = row && !row->Name.empty() ? row->Name : id;
  h->emitSystem("server.online",
                {{"server_id", id}, {"name", name}, {"host", row ? row->Host : ""}});
  h->logger().Info("cluster: edge server online", {{"server", id}});
}

void nodeRuntimes::onPromoted(const std::string& server_id, const std::string&) {
  auto h = h_.lock();
  if (!h) return;
  {
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(server_id);
    // Promotion replaces whatever notice was pending, and the task below announces the server as
    // online whether or not it was offline before.
    stopTimersLocked(rt);
    rt.notified = false;
  }
  std::weak_ptr<nodeRuntimes> weak = weak_from_this();
  std::string id = server_id;
  bool started = background([weak, id](Context parent) -> asio::awaitable<void> {
    auto r = weak.lock();
    auto hub = r ? r->h_.lock() : nullptr;
    // The server table is refreshed first so that the names and hosts in the events below come
    // from current rows.
    if (!hub) co_return;
    (void)co_await hub->reloadServersQuiet();
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(parent, 10s);
    std::shared_ptr<store::Store> st = hub->st();
    auto read = [st, ctx, id] { return st->LatestServerJob(ctx, id); };
    Result<store::ServerJob> job = co_await Blocking(std::move(read));
    cancel();
    if (job.ok()) {
      // Of the job states, just success is announced here. Having no job is normal and passes
      // silently, other read errors are logged, and the online notice follows in all these cases.
      if (job->Status == "succeeded") {
        hub->emitSystem(
            "server.install_succeeded",
            {{"server_id", id}, {"name", r->nameOf(id)}, {"job_id", job->ID}, {"error", ""}});
      }
    } else if (!Is(job.error(), store::ErrNotFound)) {
      hub->logger().Warn("cluster: latest install job", {{"server", id}, {"err", job.error()}});
    }
    r->announceOnline(id);
  });
  // If the background task is refused, the online notice is still given, without the install
  // outcome.
  if (!started) announceOnline(server_id);
}

void nodeRuntimes::onReleased(const std::string& server_id) {
  if (auto h = h_.lock())
    h->logger().Debug("cluster: offline node released", {{"server", server_id}});
}

// ---- Heartbeats, skew and connection warnings --------------------------------

void nodeRuntimes::onHeartbeat(const nodeConnPtr& c, const clusterproto::Heartbeat& hb) {
  if (!c) return;
  const std::string& id = c->ID();
  checkSkew(id, hb.OffsetMS);
  std::string spool = cleanPrintable(hb.SpoolError, 200);
  bool was = false;
  {
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(id);
    // The previous state is kept so that only a change acts. The first failing heartbeat sets the
    // warning and reports it, later ones leave its text as it is, and the first clean one clears
    // it.
    was = rt.spoolFailing;
    rt.spoolFailing = !spool.empty();
  }
  if (!spool.empty() && !was) {
    std::string detail = "The node cannot write its usage spool: " + spool;
    setWarning(id, "spool_error", detail);
    if (auto h = h_.lock()) h->reportAnomaly(id, "spool_error", detail);
  } else if (spool.empty() && was) {
    clearWarning(id, "spool_error");
  }
  // A negative count becomes 0 and is not reported, and a huge one is capped before it reaches the
  // text.
  int64_t lost = std::clamp<int64_t>(hb.UsageLost, 0, kMaxUsageLost);
  if (lost > 0) {
    if (auto h = h_.lock()) {
      h->reportAnomaly(id, "usage_lost",
                       fmt::format("The node lost {} bytes of usage it could not spool.", lost));
    }
  }
}

void nodeRuntimes::checkSkew(const std::string& server_id, int64_t offset_ms) {
  auto h = h_.lock();
  if (!h) return;
  int64_t ms = std::clamp(offset_ms, -kMaxOffset, kMaxOffset);
  auto d = std::chrono::milliseconds(std::llabs(ms));
  // An offset exactly at the threshold still counts as good and removes the warning.
  if (d <= h->timing().SkewWarn) {
    clearWarning(server_id, "clock_skew");
    return;
  }
  std::string detail = skewDetail(ms, h->timing().SkewExclude);
  // The text has whole seconds, so an offset moving between 65,100 and 65,300 ms yields the same
  // detail and setWarning skips the write.
  setWarning(server_id, "clock_skew", detail);
  bool report = false;
  Time t = h->now();
  {
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(server_id);
    // The report is limited to one per server in 24 hours, while the warning follows each check.
    // Clearing the warning does not reset this time, so a skew that returns within the day shows
    // as a warning without a new report.
    if (rt.skewReported == Time{} || t - rt.skewReported >= 24h) {
      rt.skewReported = t;
      report = true;
    }
  }
  if (report) h->reportAnomaly(server_id, "clock_skew", detail);
}

void nodeRuntimes::checkConnectionWarnings(const nodeConnPtr& c) {
  auto h = h_.lock();
  if (!h) return;
  const std::string& id = c->ID();
  auto row = h->servers().get(id);
  if (!row) return;
  // The peer is unmapped and stripped of its zone so that it can be compared as text with the
  // addresses on the row.
  std::string peer = c->peer.IsValid() ? c->peer.Unmap().WithoutZone().String() : "";
  // There is a mismatch only if the row has some address and the peer equals neither. A loopback
  // peer is exempt, since it says nothing about the node's public address.
  bool mismatch = !peer.empty() && (!row->PublicIPv4.empty() || !row->PublicIPv6.empty()) &&
                  peer != cleanIP(row->PublicIPv4) && peer != cleanIP(row->PublicIPv6) &&
                  !loopback(c->peer);
  if (mismatch) {
    std::string target = !row->PublicIPv4.empty() ? row->PublicIPv4 : row->PublicIPv6;
    setWarning(id, "ip_mismatch",
               fmt::format("The node connects from {}, but its DNS target is {}.", peer, target));
  } else {
    clearWarning(id, "ip_mismatch");
  }
  const std::string& v = c->hello.Version;
  // A node that sent no version is not judged, and an earlier warning is removed.
  if (!v.empty() && v != version::Version) {
    setWarning(id, "version_mismatch",
               fmt::format("The node runs {}; the control server runs {}.", v, version::Version));
  } else {
    clearWarning(id, "version_mismatch");
  }
  auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(h->nodeView(id).ClockOffset);
  checkSkew(id, offset.count());
}

// ---- Anomalies and warnings ---------------------------------------------------------

void nodeRuntimes::onAnomaly(const std::string& server_id, const std::string& code,
                             const std::string& detail) {
  auto h = h_.lock();
  if (!h) return;
  std::string clean = cleanPrintable(detail, 300);
  // The warning is updated before the throttle is asked, so its text stays current even when the
  // event and alert are held back.
  if (warnedAnomaly(code)) setWarning(server_id, code, clean);
  // The key joins server and code, so one noisy code does not silence the server's other
  // anomalies.
  if (!anomalies_.allow(server_id + "|" + code, h->now())) return;
  std::string name = nameOf(server_id);
  h->emitSystem("server.anomaly",
                {{"server_id", server_id}, {"name", name}, {"code", code}, {"detail", clean}});
  h->alert("server.anomaly", fmt::format("Quorvane server {}: {}", name, code), clean);
}

std::vector<store::ServerWarning> nodeRuntimes::sortedLocked(const nodeRT& rt) const {
  std::vector<store::ServerWarning> out;
  for (const auto& [code, w] : rt.warnings) out.push_back(w);  // the map is in byte order
  return out;
}

void nodeRuntimes::setWarning(const std::string& server_id, const std::string& code,
                              std::string detail) {
  // The control server itself and an empty id carry no warnings, so no entry is created for them.
  if (server_id.empty() || server_id == kControlServerID) return;
  auto h = h_.lock();
  if (!h) return;
  detail = cleanPrintable(detail, 300);
  Time t = h->now();
  std::vector<store::ServerWarning> list;
  {
    std::lock_guard lk(mu_);
    nodeRT& rt = entryLocked(server_id);
    auto it = rt.warnings.find(code);
    if (it == rt.warnings.end()) {
      rt.warnings[code] = store::ServerWarning{code, detail, t};
    } else if (it->second.Detail == detail) {
      // For a lasting warning, a repeat of the same text changes nothing and writes nothing. For
      // an expiring one it moves Since forward, which postpones the expiry.
      if (!expiring(code)) return;
      it->second.Since = t;
    } else {
      // New text on a lasting warning keeps Since, which thus still tells when the condition
      // began.
      it->second.Detail = detail;
      if (expiring(code)) it->second.Since = t;
    }
    // The list is copied under the lock and written after its release, so the queued write does
    // not depend on the entry.
    list = sortedLocked(rt);
  }
  persistWarnings(server_id, std::move(list));
}

void nodeRuntimes::clearWarning(const std::string& server_id, const std::string& code) {
  std::vector<store::ServerWarning> list;
  {
    std::lock_guard lk(mu_);
    auto it = srv_.find(server_id);
    // Clearing a warning that is not set writes nothing, which lets callers do it on each
    // heartbeat; an unknown server gets no entry.
    if (it == srv_.end() || it->second.warnings.erase(code) == 0) return;
    list = sortedLocked(it->second);
  }
  persistWarnings(server_id, std::move(list));
}

// Replaces the server's whole stored list, so an empty list removes the last warning.
void nodeRuntimes::persistWarnings(const std::string& id, std::vector<store::ServerWarning> list) {
  auto h = h_.lock();
  if (!h) return;
  std::shared_ptr<store::Store> st = h->st();
  h->queueWrite("server warnings", [st, id, list = std::move(list)](const Context& ctx) {
    Error e = st->SetServerWarnings(ctx, id, list);
    return Is(e, store::ErrNotFound) ? Error() : e;
  });
}

std::vector<store::ServerWarning> nodeRuntimes::warnings(const std::string& server_id) {
  std::lock_guard lk(mu_);
  auto it = srv_.find(server_id);
  return it == srv_.end() ? std::vector<store::ServerWarning>{} : sortedLocked(it->second);
}

bool nodeRuntimes::notified(const std::string& server_id) {
  std::lock_guard lk(mu_);
  auto it = srv_.find(server_id);
  return it != srv_.end() && it->second.notified;
}

bool nodeRuntimes::offlineArmed(const std::string& server_id) {
  std::lock_guard lk(mu_);
  auto it = srv_.find(server_id);
  // A held online notice does not count here, because it uses the other timer.
  return it != srv_.end() && it->second.offlineTimer.has_value();
}

asio::awaitable<void> nodeRuntimes::expireWarnings(Context ctx) {
  auto h = h_.lock();
  if (!h) co_return;
  Time t = h->now();
  std::vector<std::pair<std::string, std::string>> expired;
  std::vector<std::string> quarantined;
  {
    std::lock_guard lk(mu_);
    // The pass runs each minute, but quarantined usage costs a store read per server, so it is
    // looked at once an hour. The time is taken before the reads, and a failed one waits for the
    // next hour.
    bool hourly = lastQuar_ == Time{} || t - lastQuar_ >= 1h;
    if (hourly) lastQuar_ = t;
    for (const auto& [id, rt] : srv_) {
      for (const auto& [code, w] : rt.warnings) {
        // Matches are collected first because clearWarning takes mu_, which is not recursive, and
        // erases from the map being walked. A warning last reported at 10:00 goes on the first
        // pass from 10:00 the next day.
        if (expiring(code) && t - w.Since >= 24h) expired.emplace_back(id, code);
        if (hourly && code == "usage_quarantined") quarantined.push_back(id);
      }
    }
  }
  for (const auto& [id, code] : expired) clearWarning(id, code);
  std::shared_ptr<store::Store> st = h->st();
  for (const std::string& id : quarantined) {
    if (ctx.Done()) co_return;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(ctx, 10s);
    // One row is enough to tell whether anything is still quarantined.
    auto read = [st, c, id] { return st->ListQuarantinedUsage(c, id, 1); };
    auto rows = co_await Blocking(std::move(read));
    cancel();
    // A failed read keeps the warning; it goes only when the store confirms that no row is left.
    if (rows.ok() && rows->empty()) clearWarning(id, "usage_quarantined");
  }
}

// ---- Alerts ----------------------------------------------------------------------

bool nodeRuntimes::queueAlert(alertItem item) {
  {
    std::lock_guard lk(alertMu_);
    // A full queue refuses the new alert and keeps the older ones, so callers do not block.
    if (alerts_.size() >= kAlertQueue) return false;
    alerts_.push_back(std::move(item));
  }
  // The release follows the push, so a task woken by it finds the item in the queue.
  alertItems_.Release();
  return true;
}

asio::awaitable<void> nodeRuntimes::runAlerts(Context ctx) {
  for (;;) {
    // An error here means that ctx has ended; alerts still queued are not sent.
    if (co_await alertItems_.Acquire(ctx)) co_return;
    alertItem item;
    {
      std::lock_guard lk(alertMu_);
      if (alerts_.empty()) continue;
      item = std::move(alerts_.front());
      alerts_.pop_front();
    }
    auto h = h_.lock();
    if (!h) co_return;
    types::Alerter* a = h->alerter();
    // Without an alerter the item already taken is discarded and the loop goes on to the next.
    if (!a) continue;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(ctx, 30s);
    // The send may block, so it runs through Blocking, and its own copy of the item keeps the
    // strings alive there. Waiting for it keeps the alerts in order.
    auto send = [a, c, item] { a->Alert(c, item.kind, item.subject, item.detail); };
    co_await Blocking(std::move(send));
    cancel();
  }
}

// ---- The install probe's address ----------------------------------------------------

void nodeRuntimes::recordProbeIPv6(const std::string& server_id, const std::string& ip) {
  std::weak_ptr<nodeRuntimes> weak = weak_from_this();
  std::string id = server_id;
  (void)background([weak, id, ip](Context parent) -> asio::awaitable<void> {
    auto r = weak.lock();
    auto h = r ? r->h_.lock() : nullptr;
    if (!h) co_return;
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(parent, 10s);
    // Releases the timeout context on each of the early returns below.
    cancelOnExit cancel_on_exit(cancel);
    std::shared_ptr<store::Store> st = h->st();
    auto work = [st, ctx, id, ip]() -> Result<bool> {
      auto row = st->GetServer(ctx, id);
      // An address already on the row is kept, so the probe fills a gap and does not overwrite.
      // False means that nothing was stored, and the reload and callback are then skipped.
      if (!row.ok() || !row->PublicIPv6.empty()) return false;
      row->PublicIPv6 = ip;
      if (Error e = st->UpdateServer(ctx, *row)) return e;
      return true;
    };
    Result<bool> done = co_await Blocking(std::move(work));
    if (!done.ok()) {
      h->logger().Warn("cluster: record the install probe's IPv6 address",
                       {{"server", id}, {"err", done.error()}});
      co_return;
    }
    if (!*done) co_return;
    (void)co_await h->reloadServersQuiet();
    // Runs after the reload, so the callback is not called ahead of the attempt to refresh the
    // server table.
    if (r->parts_.serverChanged) r->parts_.serverChanged(ctx, id);
  });
}

}  // namespace qv::cluster
