// The registry's construction, queries, closing operations, notices,
// shutdown, snapshots, admission state and the end of tunnels.
#include "internal/server/tunnel/registry.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/platform/errors/check.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

namespace asio = boost::asio;

namespace {

// Builds a registry and carries its tunnels and sessions to their end. The maps in State are
// guarded by r.mu, while HTTP look-ups read a snapshot that publishHostLocked replaces.
// CloseTunnel shows the two steps of an end: detachLocked takes the tunnel out of the maps under
// the write lock, then finish, with the lock released, queues the end report and the log line on
// the blocking pool. Work started by goTracked and goBlocking is counted in r.work; shutdown shuts
// that gate, closes the live sessions and waits on the gate.
template <class D>
D orDefault(D v, D def) {
  return v > D::zero() ? v : def;
}

}  // namespace

Registry::Registry() : st_(std::make_unique<State>()) {}
Registry::~Registry() = default;

std::shared_ptr<Registry> NewRegistry(Options opts) {
  using namespace std::chrono_literals;
  QV_CHECK(opts.Cfg, "tunnel: NewRegistry requires Options.Cfg");
  // The store may be null only when both are given, because the default limiter and the default
  // authority are built on it below.
  QV_CHECK(opts.Store || (opts.Authority && opts.Limiter),
           "tunnel: NewRegistry requires Options.Store unless both Options.Authority and "
           "Options.Limiter are set");
  std::shared_ptr<Registry> reg(new Registry());
  Registry::State& r = *reg->st_;
  r.self = reg.get();
  r.weak = reg;
  r.cfg = opts.Cfg;
  r.st = opts.Store;
  r.log = opts.Logger ? *opts.Logger : log::Logger::Default();
  r.auth = std::move(opts.Authenticate);
  r.admitFn = std::move(opts.AdmitAgent);
  r.legacyFn = std::move(opts.LegacyClient);
  r.clock = opts.Clock ? opts.Clock : &SystemClock();
  r.lim = opts.Limiter ? opts.Limiter : NewStoreLimiter(opts.Store);
  r.authority = opts.Authority ? opts.Authority : NewStoreAuthority(opts.Store, "", r.log);
  r.domains = opts.Domains ? opts.Domains : opts.Cfg->StaticDomains();

  // A zero or negative duration takes the default beside it: a HoldFor of 0 becomes one hour,
  // while one of five minutes stays as it is.
  const Timing& t = opts.Timing;
  r.timing.ControlStreamWait = orDefault<std::chrono::nanoseconds>(t.ControlStreamWait, 10s);
  r.timing.AuthReadWait = orDefault<std::chrono::nanoseconds>(t.AuthReadWait, 10s);
  r.timing.AdmissionWait = orDefault<std::chrono::nanoseconds>(t.AdmissionWait, 10s);
  r.timing.WriteTimeout = orDefault<std::chrono::nanoseconds>(t.WriteTimeout, 15s);
  r.timing.NoticeWait = orDefault<std::chrono::nanoseconds>(t.NoticeWait, 2s);
  r.timing.RejectWait = orDefault<std::chrono::nanoseconds>(t.RejectWait, 2s);
  r.timing.RequestTimeout = orDefault<std::chrono::nanoseconds>(t.RequestTimeout, 15s);
  r.timing.SlotWait = orDefault<std::chrono::nanoseconds>(t.SlotWait, 5s);
  r.timing.Linger = orDefault<std::chrono::nanoseconds>(t.Linger, 60s);
  r.timing.HoldFor = orDefault<std::chrono::nanoseconds>(t.HoldFor, 1h);
  r.linger = r.timing.Linger;

  if (!r.auth && !r.admitFn) {
    r.log.Error(
        "tunnel: no Authenticate or AdmitAgent function configured; every agent will be rejected");
  }
  auto range = opts.Cfg->TCP.Range();
  if (range.ok()) {
    r.tcpStart = range->first;
    r.tcpEnd = range->second;
  } else {
    r.tcpErr = range.error();
    r.log.Error("tunnel: invalid TCP port range; TCP tunnels are disabled", {{"err", r.tcpErr}});
  }
  return reg;
}

// ---- Tracked work ----

// A task's entry in the registry's gate with the reference that keeps the
// gate alive: the entry is declared last so that it goes first, even when a
// task is dropped unrun (members die in reverse order; a lambda's captures
// in an unspecified one).
namespace {
struct heldWork {
  decltype(std::declval<Registry::State&>().shared()) keep;
  Gate::Holder entry;
};
}  // namespace

bool goTracked(Registry::State& r, asio::any_io_executor ex,
               std::function<asio::awaitable<void>()> task) {
  // The task enters the gate before it is spawned, so a shutdown that begins while it is still
  // queued waits for it too. When the gate refuses, nothing is spawned and the caller gets false;
  // the notices sent from this file ignore that and are dropped.
  Gate::Holder entry = r.work.TryEnter();
  if (!entry) return false;
  asio::co_spawn(
      ex,
      [task = std::move(task), held = heldWork{r.shared(), std::move(entry)}]() mutable
      -> asio::awaitable<void> {
        try {
          co_await task();
        } catch (...) {
          held.keep->state().log.Error("tunnel: tracked task failed");
        }
        // As in goBlocking: the captures (a session whose streams release
        // themselves on a loop) go before the count that the registry's
        // owner waits for before it frees the loops.
        task = nullptr;
        held.entry.Release();
      },
      asio::detached);
  return true;
}

// Unlike goTracked, this takes its entry with Hold and has no refusal to report: fn is posted even
// after a shutdown has begun, so the end reports of tunnels that close during it are still queued.
void goBlocking(Registry::State& r, std::function<void()> fn) {
  asio::post(BlockingPool(), [fn = std::move(fn),
                              held = heldWork{r.shared(), r.work.Hold()}]() mutable {
    detail::PoolWork marked;
    fn();
    // The task's captures go before the count does: they can hold a session
    // whose streams release themselves on a loop, and once the count is done
    // the registry's owner may stop and free the loops (the pool outlives
    // them).
    fn = nullptr;
    held.entry.Release();
  });
}

// ---- Sessions ----

namespace {
// sessionsByUser holds raw pointers to sessions that r.sessions owns, so a session must leave this
// index whenever it leaves that map. A user's empty list is dropped, which keeps the index from
// growing with users who have gone.
void unindexUserLocked(Registry::State& r, const Session* s) {
  auto it = r.sessionsByUser.find(s->userID);
  if (it == r.sessionsByUser.end()) return;
  std::erase(it->second, s);
  if (it->second.empty()) r.sessionsByUser.erase(it);
}
}  // namespace

void addSessionLocked(Registry::State& r, const SessionPtr& s) {
  SessionPtr& slot = r.sessions[s->id];
  // Adding the same session twice changes nothing. A different session under the same id replaces
  // the old one, which is unindexed while slot still keeps it alive.
  if (slot == s) return;
  if (slot) unindexUserLocked(r, slot.get());
  slot = s;
  r.sessionsByUser[s->userID].push_back(s.get());
}

void removeSessionLocked(Registry::State& r, const Session* s) {
  auto it = r.sessions.find(s->id);
  // A session that was replaced under its id must not remove its successor, so the pointer is
  // compared as well as the id.
  if (it == r.sessions.end() || it->second.get() != s) return;
  // This drops the map's reference, and s->userID is read afterwards, so the caller must hold a
  // reference of its own.
  r.sessions.erase(it);
  unindexUserLocked(r, s);
}

// ---- Tunnel ends ----

bool detachLocked(Registry::State& r, const TunnelPtr& t, Time now) {
  // Only the first call does the work and returns true. Later calls stop at the flag, so a tunnel
  // closed from two sides leaves the maps, and is remembered as a hold, once.
  if (t->detached) return false;
  t->detached = true;
  r.tunnels.erase(t->id);
  if (t->sess) t->sess->tunnels.erase(t->id);
  std::string key;
  if (t->proto == "tcp") {
    int port = t->Port();
    auto it = r.tcpByPort.find(port);
    // The entry goes only if it still belongs to this tunnel, since another may have the port by
    // now.
    if (it != r.tcpByPort.end() && it->second == t) r.tcpByPort.erase(it);
    key = fmt::format("tcp:{}", port);
  } else {
    key = t->Hostname();
    auto it = r.httpByHost.find(key);
    if (it != r.httpByHost.end() && it->second == t) {
      r.httpByHost.erase(it);
      publishHostLocked(r, key, nullptr);
    }
  }
  // A tunnel without a host, or with port 0, has nothing to reclaim and leaves no hold.
  if (!key.empty() && key != "tcp:0") {
    // The user may keep twice as many holds as the plan has tunnels, and at least 2: a MaxTunnels
    // of 5 gives 10, one of 0 gives 2.
    std::size_t cap = 2 * static_cast<std::size_t>(std::max(1, t->plan->MaxTunnels));
    rememberLocked(r, key, t->user_id, cap, now);
  }
  return true;
}

namespace {

void reportEnd(Registry::State& r, const Tunnel& t, bool started) {
  TunnelClose c;
  c.TunnelID = t.id;
  c.UserID = t.user_id;
  c.EndedAt = r.now();
  c.BytesIn = t.bytes_in.load();
  c.BytesOut = t.bytes_out.load();
  c.Requests = t.requests.load();
  c.NeverStarted = !started;
  int64_t t0 = monoNanos();
  r.authority->Ended(c);
  CostCounters& k = costCounters();
  k.ends.fetch_add(1, std::memory_order_relaxed);
  k.end_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
}

}  // namespace

// The bits in t->rec settle who reports when a tunnel's start and end race. This side claims
// recStarting, unless recEnded is already set, and then calls the authority. An ender that meets
// recStarting leaves its report to this function, so Ended is not called while Started is still
// running.
void recordStartBlocking(Registry::State& r, const TunnelPtr& t) {
  uint8_t st = t->rec.load(std::memory_order_acquire);
  // A failed exchange reloads st, so an end that slips in between is seen on the next round.
  do {
    if (st & Tunnel::recEnded) return;
  } while (!t->rec.compare_exchange_weak(st, st | Tunnel::recStarting, std::memory_order_acq_rel));
  // The saved record is needed only here: the end report takes its fields
  // from the tunnel.
  TunnelOpen open = t->open ? std::move(*t->open) : TunnelOpen{};
  t->open.reset();
  // The admitted record has the URL already, made from the host or port the
  // tunnel was then published under; only a record without one makes it.
  if (open.PublicURL.empty()) open.PublicURL = t->PublicURL();
  open.Unconfirmed = t->Unconfirmed();
  int64_t t0 = monoNanos();
  r.authority->Started(open);
  CostCounters& k = costCounters();
  k.records.fetch_add(1, std::memory_order_relaxed);
  k.record_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
  // recStarting gives way to recStarted in one exchange, so an ender sees one or the other and no
  // gap between them. If recEnded was set by then, the end report falls to this function; an ender
  // that comes later finds recStarted and reports for itself.
  st = t->rec.load(std::memory_order_acquire);
  while (!t->rec.compare_exchange_weak(
      st, static_cast<uint8_t>((st & ~Tunnel::recStarting) | Tunnel::recStarted),
      std::memory_order_acq_rel)) {
  }
  // Ended while its start was being reported: its ender left the report to us.
  if (st & Tunnel::recEnded) reportEnd(r, *t, true);
}

// Decides from the bits as they stood before this call. Ended already, or starting: no report from
// here. Neither admitted nor started: none either, as there is no record to end. Admitted only: a
// report with NeverStarted true. Started: a report with NeverStarted false.
void recordEndBlocking(Registry::State& r, const TunnelPtr& t) {
  uint8_t was = t->rec.fetch_or(Tunnel::recEnded, std::memory_order_acq_rel);
  if (was & (Tunnel::recEnded | Tunnel::recStarting)) return;
  if (!(was & (Tunnel::recAdmitted | Tunnel::recStarted))) return;
  reportEnd(r, *t, (was & Tunnel::recStarted) != 0);
}

void finishBlocking(Registry::State& r, const TunnelPtr& t, const std::string& reason) {
  recordEndBlocking(r, t);
  // The line's attributes are copies made only to be written: a server
  // logging at warn pays nothing for them at every tunnel's end.
  if (!r.log.Enabled(log::Level::kInfo)) return;
  std::vector<log::Attr> attrs = t->logAttrs();
  attrs.emplace_back("reason", reason);
  attrs.emplace_back("bytes_in", t->bytes_in.load());
  attrs.emplace_back("bytes_out", t->bytes_out.load());
  attrs.emplace_back("requests", t->requests.load());
  r.log.Log(log::Level::kInfo, "tunnel offline", attrs);
}

void finish(Registry::State& r, const TunnelPtr& t, const std::string& reason) {
  if (!t->shutdown()) return;
  // The raw pointer stays valid because goBlocking holds a reference to the registry until the
  // task is done; t and reason are copied into the task.
  auto* rp = &r;
  goBlocking(r, [rp, t, reason] { finishBlocking(*rp, t, reason); });
}

// The send runs on the session's own executor, and the captured s keeps the session alive until it
// is over. A tunnel without a session has nobody to tell.
void notifyTunnelClosed(Registry::State& r, const TunnelPtr& t, const std::string& reason) {
  SessionPtr s = t->sess;
  if (!s) return;
  proto::TunnelClosed msg{t->id, reason};
  goTracked(r, s->ex,
            [s, msg]() -> asio::awaitable<void> { co_await s->send(proto::MsgTunnelClosed, msg); });
}

// The list queries copy tunnel pointers under r.mu and call this after releasing it, so that
// neither Info() nor the sort lengthens the hold. Equal start times fall back to the ID, which
// keeps the order the same from call to call.
std::vector<types::TunnelInfo> infos(std::vector<TunnelPtr> ts) {
  std::vector<types::TunnelInfo> out;
  out.reserve(ts.size());
  for (auto& t : ts) out.push_back(t->Info());
  std::sort(out.begin(), out.end(), [](const types::TunnelInfo& a, const types::TunnelInfo& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.ID < b.ID;
  });
  return out;
}

// ---- Queries ----

void publishHostLocked(Registry::State& r, std::string_view host, const TunnelPtr& t) {
  int64_t t0 = monoNanos();
  // Relaxed is enough here because the registry's write lock lets one publisher in at a time. A
  // null t removes the host.
  std::shared_ptr<const HostSnapshot> cur = r.hostSnap.load(std::memory_order_relaxed);
  r.hostSnap.store(
      std::make_shared<const HostSnapshot>(
          t ? cur->With(std::string(host), std::weak_ptr<Tunnel>(t)) : cur->Without(host)),
      std::memory_order_release);
  // The count is stored after the snapshot, with release, so a reader that sees count 8 finds the
  // snapshot that made it 8 or a newer one. In the other order a thread could file the old
  // snapshot under the new count and go on using it.
  r.hostGen.store(r.hostGen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  CostCounters& c = costCounters();
  c.publications.fetch_add(1, std::memory_order_relaxed);
  c.publish_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
}

CostCounters& costCounters() {
  static CostCounters c;
  return c;
}

void addHeld(int64_t ns) {
  CostCounters& c = costCounters();
  c.holds.fetch_add(1, std::memory_order_relaxed);
  c.held_ns.fetch_add(ns, std::memory_order_relaxed);
  int64_t m = c.max_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads m: with ns at 50 and a maximum of 30, another thread's 70 ends the
  // loop and stands.
  while (ns > m && !c.max_ns.compare_exchange_weak(m, ns, std::memory_order_relaxed)) {
  }
}

void addAcquireWait(int64_t ns) {
  CostCounters& c = costCounters();
  c.acquisitions.fetch_add(1, std::memory_order_relaxed);
  c.acquire_wait_ns.fetch_add(ns, std::memory_order_relaxed);
  int64_t m = c.acquire_wait_max_ns.load(std::memory_order_relaxed);
  while (ns > m && !c.acquire_wait_max_ns.compare_exchange_weak(m, ns, std::memory_order_relaxed)) {
  }
}

// Each counter is loaded on its own, so while work goes on a total and its count can be some
// events apart. The counters belong to the process, so several registries add up in them.
RegistryCosts RegistryCostsSoFar() {
  const CostCounters& c = costCounters();
  RegistryCosts out;
  out.exclusive_holds = c.holds.load(std::memory_order_relaxed);
  out.exclusive_held_ns = c.held_ns.load(std::memory_order_relaxed);
  out.exclusive_max_ns = c.max_ns.load(std::memory_order_relaxed);
  out.host_publications = c.publications.load(std::memory_order_relaxed);
  out.host_publish_ns = c.publish_ns.load(std::memory_order_relaxed);
  out.host_refreshes = c.refreshes.load(std::memory_order_relaxed);
  out.host_refresh_wait_ns = c.refresh_wait_ns.load(std::memory_order_relaxed);
  out.registrations = c.registrations.load(std::memory_order_relaxed);
  out.plan_ns = c.plan_ns.load(std::memory_order_relaxed);
  out.admit_ns = c.admit_ns.load(std::memory_order_relaxed);
  out.record_ns = c.record_ns.load(std::memory_order_relaxed);
  out.host_lookups = c.lookups.load(std::memory_order_relaxed);
  out.host_lookup_ns = c.lookup_ns.load(std::memory_order_relaxed);
  out.admits = c.admits.load(std::memory_order_relaxed);
  out.start_records = c.records.load(std::memory_order_relaxed);
  out.end_records = c.ends.load(std::memory_order_relaxed);
  out.end_record_ns = c.end_ns.load(std::memory_order_relaxed);
  out.usage_handles = c.handles.load(std::memory_order_relaxed);
  out.usage_handle_ns = c.handle_ns.load(std::memory_order_relaxed);
  out.acquisitions = c.acquisitions.load(std::memory_order_relaxed);
  out.acquire_wait_ns = c.acquire_wait_ns.load(std::memory_order_relaxed);
  out.acquire_wait_max_ns = c.acquire_wait_max_ns.load(std::memory_order_relaxed);
  return out;
}

namespace {
// Each thread's (each loop's) copy of one registry's host snapshot. Between
// publications a lookup only loads the registry's count: no store to a cache
// line that other loops read.
struct HostCopy {
  uint64_t reg = 0;  // Registry::State::id; 0 is no registry
  uint64_t gen = 0;
  std::shared_ptr<const HostSnapshot> snap;
  // The host found last in snap, and its entry there: a loop's requests
  // mostly name the host of the one before, which then costs a compare of
  // the name instead of its hash and a search. Dropped with snap.
  std::string last_host;
  const std::weak_ptr<Tunnel>* last = nullptr;
};
// There is one copy per thread, not per registry: a thread that alternates between two registries
// reloads at each switch.
thread_local HostCopy tlsHosts;
}  // namespace

std::shared_ptr<Tunnel> Registry::LookupHTTP(std::string_view host) const {
  std::string scratch;
  return LookupFoldedHTTP(platform::net::HostWithoutPortView(host, scratch));
}

// The name must already have the form of the index's keys, because it is compared byte for byte;
// LookupHTTP is the entry for a host that may carry a port.
std::shared_ptr<Tunnel> Registry::LookupFoldedHTTP(std::string_view h) const {
  HostCopy& c = tlsHosts;
  uint64_t gen = st_->hostGen.load(std::memory_order_acquire);
  if (c.reg != st_->id || c.gen != gen) {
    // The snapshot is at least as new as gen (it is stored first); a newer
    // one is taken again at the next look-up, which finds gen moved on.
    int64_t t0 = monoNanos();
    c.snap = st_->hostSnap.load(std::memory_order_acquire);
    CostCounters& cc = costCounters();
    cc.refreshes.fetch_add(1, std::memory_order_relaxed);
    cc.refresh_wait_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
    c.gen = gen;
    c.reg = st_->id;
    // The pointer led into the snapshot just replaced, and the remembered name may now belong to
    // another tunnel or to none.
    c.last = nullptr;
  }
  // The snapshot holds weak references, so a tunnel that has been freed gives null here even while
  // its host is still listed.
  if (c.last != nullptr && c.last_host == h) return c.last->lock();
  const std::weak_ptr<Tunnel>* t = c.snap->Find(h);
  if (t == nullptr) return nullptr;
  // The name is copied because h views the caller's memory. Misses are not remembered and search
  // again each time.
  c.last_host.assign(h);
  c.last = t;
  return t->lock();
}

// Only live tunnels count. Neither this nor PortOwner looks at r.recent, so a host or port that is
// merely held has no owner here.
std::optional<int64_t> Registry::HostnameOwner(std::string_view host) const {
  auto t = LookupHTTP(host);
  if (!t) return std::nullopt;
  return t->user_id;
}

std::optional<int64_t> Registry::PortOwner(int port) const {
  std::shared_lock lk(st_->mu);
  auto it = st_->tcpByPort.find(port);
  if (it == st_->tcpByPort.end()) return std::nullopt;
  return it->second->user_id;
}

types::DirectoryStats Registry::Stats() const {
  std::shared_lock lk(st_->mu);
  types::DirectoryStats s;
  s.Sessions = static_cast<int>(st_->sessions.size());
  s.HTTPTunnels = static_cast<int>(st_->httpByHost.size());
  s.TCPTunnels = static_cast<int>(st_->tcpByPort.size());
  return s;
}

std::vector<types::TunnelInfo> Registry::ListTunnels() const {
  std::vector<TunnelPtr> ts;
  {
    std::shared_lock lk(st_->mu);
    ts.reserve(st_->tunnels.size());
    for (auto& [id, t] : st_->tunnels) ts.push_back(t);
  }
  return infos(std::move(ts));
}

std::vector<types::TunnelInfo> Registry::ListUserTunnels(int64_t user_id) const {
  std::vector<TunnelPtr> ts;
  {
    std::shared_lock lk(st_->mu);
    for (auto& [id, s] : st_->sessions) {
      if (s->userID != user_id) continue;
      for (auto& [tid, t] : s->tunnels) ts.push_back(t);
    }
  }
  return infos(std::move(ts));
}

namespace {
void sortSessions(std::vector<types::SessionInfo>& v) {
  std::sort(v.begin(), v.end(), [](const types::SessionInfo& a, const types::SessionInfo& b) {
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt < b.ConnectedAt;
    return a.ID < b.ID;
  });
}

// Sessions already closing are left out, so they get no second close or notice and are not in the
// number CloseUserSessions returns. The shared pointers keep the others alive once the lock is
// released.
std::vector<SessionPtr> userSessions(Registry::State& r, int64_t user_id) {
  std::vector<SessionPtr> out;
  std::shared_lock lk(r.mu);
  for (auto& [id, s] : r.sessions) {
    if (s->userID == user_id && !s->closing) out.push_back(s);
  }
  return out;
}
}  // namespace

std::vector<types::SessionInfo> Registry::ListSessions() const {
  std::vector<types::SessionInfo> out;
  {
    std::shared_lock lk(st_->mu);
    out.reserve(st_->sessions.size());
    for (auto& [id, s] : st_->sessions) out.push_back(s->infoLocked());
  }
  sortSessions(out);
  return out;
}

// ---- Closing ----

Error Registry::CloseTunnel(std::string_view tunnel_id, std::string_view reason) {
  TunnelPtr t;
  {
    std::unique_lock lk(st_->mu);
    auto it = st_->tunnels.find(std::string(tunnel_id));
    if (it == st_->tunnels.end()) return ErrTunnelNotFound;
    // The pointer is copied before detachLocked, which erases the map entry that the iterator
    // stands on.
    t = it->second;
    detachLocked(*st_, t, st_->now());
  }
  std::string why = reason.empty() ? "closed by an administrator" : std::string(reason);
  // The log line gets a prefix and the agent gets the bare reason: "idle" is logged as "closed:
  // idle".
  finish(*st_, t, "closed: " + why);
  notifyTunnelClosed(*st_, t, why);
  return {};
}

int Registry::CloseUserSessions(int64_t user_id, std::string_view message) {
  auto list = userSessions(*st_, user_id);
  proto::Notice n{
      "error", "session_closed",
      message.empty() ? "Your agent session was closed by the server." : std::string(message)};
  for (auto& s : list) s->close(n);
  return static_cast<int>(list.size());
}

void Registry::NotifyUser(int64_t user_id, const proto::Notice& notice) {
  for (auto& s : userSessions(*st_, user_id)) {
    goTracked(*st_, s->ex, [s, notice]() -> asio::awaitable<void> {
      co_await s->send(proto::MsgNotice, notice);
    });
  }
}

namespace {
// The gate is shut and the live sessions are copied in one hold of the write lock, so no change
// made to r.live under that lock can fall between the two. The sessions are closed only after it
// is released.
std::vector<SessionPtr> beginShutdown(Registry::State& r) {
  std::vector<SessionPtr> live;
  {
    std::unique_lock lk(r.mu);
    (void)r.work.Shut();  // a second shutdown waits again
    live.assign(r.live.begin(), r.live.end());
  }
  proto::Notice n{"warn", "server_shutdown",
                  "The Quorvane server is restarting. Your tunnels will reconnect automatically."};
  for (auto& s : live) s->close(n);
  return live;
}
}  // namespace

asio::awaitable<Error> Registry::Shutdown(Context ctx) {
  // The returned list is dropped at the end of this statement, so it keeps no session alive during
  // the wait that follows.
  beginShutdown(*st_);
  co_return co_await st_->work.Close(ctx);
}

// This blocks the calling thread, so it must not be called on a loop that the sessions' tracked
// tasks need in order to finish.
Error Registry::ShutdownBlocking(Context ctx) {
  beginShutdown(*st_);
  return st_->work.CloseBlocking(ctx);
}

// ---- Snapshots ----

tunnel::Snapshot Registry::Snapshot() const {
  tunnel::Snapshot snap;
  {
    std::shared_lock lk(st_->mu);
    snap.Sessions.reserve(st_->sessions.size());
    for (auto& [id, s] : st_->sessions) {
      // The credential is copied under the lock because Confirm edits it in place; a session
      // without one gets an empty SessionCredential.
      snap.Sessions.push_back(
          {s->infoLocked(), s->credential ? *s->credential : SessionCredential{}});
    }
    snap.Tunnels.reserve(st_->tunnels.size());
    for (auto& [id, t] : st_->tunnels) {
      snap.Tunnels.push_back({t->Info(), t->Unconfirmed(), t->local_seq});
    }
  }
  std::sort(snap.Sessions.begin(), snap.Sessions.end(),
            [](const SessionState& a, const SessionState& b) {
              if (a.Info.ConnectedAt != b.Info.ConnectedAt) {
                return a.Info.ConnectedAt < b.Info.ConnectedAt;
              }
              return a.Info.ID < b.Info.ID;
            });
  std::sort(snap.Tunnels.begin(), snap.Tunnels.end(),
            [](const TunnelState& a, const TunnelState& b) { return a.LocalSeq < b.LocalSeq; });
  return snap;
}

void Registry::Confirm(const std::vector<std::string>& session_ids,
                       const std::vector<std::string>& tunnel_ids) {
  // The lock is exclusive because Snapshot copies credentials under a shared one. Ids that are no
  // longer in the maps are skipped, so a confirmation that arrives after an end does no harm, and
  // neither does a repeated one.
  std::unique_lock lk(st_->mu);
  for (const auto& id : session_ids) {
    auto it = st_->sessions.find(id);
    if (it == st_->sessions.end()) continue;
    if (SessionCredential* c = it->second->credential.get()) {
      c->Unredeemed = false;
      c->Proof.clear();
    }
  }
  for (const auto& id : tunnel_ids) {
    auto it = st_->tunnels.find(id);
    if (it != st_->tunnels.end()) it->second->unconfirmed.store(false);
  }
}

bool Registry::CloseSession(std::string_view session_id, std::string_view message) {
  SessionPtr s;
  {
    std::shared_lock lk(st_->mu);
    auto it = st_->sessions.find(std::string(session_id));
    if (it == st_->sessions.end()) return false;
    s = it->second;
  }
  s->close(proto::Notice{
      "error", "session_closed",
      message.empty() ? "Your agent session was closed by the server." : std::string(message)});
  return true;
}

// ---- Admission state ----

void Registry::SetAdmission(AdmissionState s) {
  int32_t v = static_cast<int32_t>(s);
  // A value outside the known range, such as 7, counts as Disabled, so a bad state closes the
  // server to agents instead of leaving it open.
  if (v < 0 || v > 2) v = static_cast<int32_t>(AdmissionState::Disabled);
  int32_t old = st_->admission.exchange(v);
  if (old != v) {
    st_->log.Info("tunnel: admission state changed",
                  {{"from", String(static_cast<AdmissionState>(old))},
                   {"to", String(static_cast<AdmissionState>(v))}});
  }
  // This tests the new state and not whether it changed: setting Disabled a second time logs
  // nothing but still closes the sessions that are authenticated by then. Sessions not yet
  // authenticated are left alone here.
  if (v != static_cast<int32_t>(AdmissionState::Disabled)) return;
  std::vector<SessionPtr> list;
  {
    std::shared_lock lk(st_->mu);
    for (auto& [id, sess] : st_->sessions) {
      if (sess->authed && !sess->closing) list.push_back(sess);
    }
  }
  proto::Notice n{"warn", "server_disabled",
                  "This Quorvane server was disabled; reconnecting elsewhere"};
  for (auto& sess : list) sess->close(n);
}

AdmissionState Registry::CurrentAdmission() const { return st_->admissionState(); }

}  // namespace qv::tunnel
