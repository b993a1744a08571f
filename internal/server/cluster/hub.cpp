/*
 * Builds the cluster hub, starts and stops its background work, and forwards calls to the parts it
 * owns. Construction loads keys, users, servers and domains from the store, then lets the
 * registered extensions add to the hub. Start restores sessions and leases from stored records and
 * begins periodic refresh loops; closing cancels the hub's context, waits for connections and
 * tasks, and flushes the batched writes last. Later store writes go through the shared batch
 * writer. Callbacks the parts keep refer to the hub weakly, because the hub owns those parts.
 */
#include "internal/server/cluster/hub.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <set>

#include "internal/names/names.h"
#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/proto/messages.h"
#include "internal/server/cluster/admission/broker.h"
#include "internal/server/cluster/admission/local.h"
#include "internal/server/cluster/admission/tickets.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/cluster/ops/planmux.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/cluster/upgrades/upgrade.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/config/config.h"
#include "internal/server/meter/meter.h"
#include "internal/server/provision/provision.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry.h"
#include "internal/version/version.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- Timing ----------------------------------------------------------------

namespace {

// Ties a setting's name to a member of Timing through a pointer to member, so one loop can read or
// fill every listed duration without naming the fields.
struct timingEntry {
  const char* name;
  nanoseconds Timing::*field;
  nanoseconds def;
};

// The one list behind both withDefaults and timingKnobs. A duration entered here gets its default
// and its configurable name together; a Timing field left out gets neither.
const std::vector<timingEntry>& timingTable() {
  static const std::vector<timingEntry> t = {
      {"cluster.reconnect_grace", &Timing::ReconnectGrace, 45s},
      {"cluster.lease_release", &Timing::LeaseRelease, 90s},
      {"cluster.startup_grace", &Timing::StartupGrace, 120s},
      {"cluster.offline_webhook", &Timing::OfflineWebhook, 120s},
      {"cluster.push_interval", &Timing::PushInterval, 10s},
      {"cluster.node_flush", &Timing::NodeFlush, 10s},
      {"cluster.ticket_ttl", &Timing::TicketTTL, 60s},
      {"cluster.resume_ttl", &Timing::ResumeTTL, 24h},
      {"cluster.soft_pin", &Timing::SoftPin, 60s},
      {"cluster.drain_return", &Timing::DrainReturn, 10min},
      {"cluster.move_dns_hold", &Timing::MoveDNSHold, 6min},
      {"cluster.move_forward_tail", &Timing::MoveForwardTail, 10min},
      {"cluster.skew_warn", &Timing::SkewWarn, 10s},
      {"cluster.skew_exclude", &Timing::SkewExclude, 5min},
      {"cluster.upgrade_wait", &Timing::UpgradeWait, 5min},
      {"cluster.digest_interval", &Timing::DigestInterval, 10min},
      {"cluster.facts_reconcile", &Timing::FactsReconcile, 60s},
      {"cluster.unknown_node_delay", &Timing::UnknownNodeDelay, 1s},
      {"cluster.auth_timeout", &Timing::AuthTimeout, 5s},
      {"cluster.hello_timeout", &Timing::HelloTimeout, 30s},
      {"cluster.store_timeout", &Timing::StoreTimeout, 30s},
  };
  return t;
}

}  // namespace

// Any duration below one nanosecond counts as unset, so zero and negative values both become the
// default: a ReconnectGrace of 0 turns into 45s, while 1ns is kept. A timer therefore can't be
// switched off by setting it to zero.
Timing withDefaults(Timing t) {
  for (const auto& e : timingTable()) {
    if ((t.*e.field).count() < 1) t.*e.field = e.def;
  }
  return t;
}

// Built once, on first use, from the timing table. It carries names and fields but no defaults;
// those are applied by withDefaults when a hub is built.
const std::vector<TimingKnob<Timing>>& timingKnobs() {
  static const std::vector<TimingKnob<Timing>> knobs = [] {
    std::vector<TimingKnob<Timing>> out;
    for (const auto& e : timingTable()) out.push_back({e.name, e.field});
    return out;
  }();
  return knobs;
}

// ---- Extensions ------------------------------------------------------------

namespace {

// Function-local statics: a library's static initialisers may be dropped by
// the linker, so extensions are entered by an explicit call at start.
std::mutex& extensionMu() {
  static std::mutex mu;
  return mu;
}
// Both callers and the hub's build hold extensionMu while they touch this list; the reference it
// returns gives no protection of its own.
std::vector<Extension>& extensionList() {
  static std::vector<Extension> list;
  return list;
}

}  // namespace

// Extensions run in the order they were registered. A hub copies the list while it is being built,
// so one registered later has no effect on hubs that already exist.
void registerExtension(Extension fn) {
  std::lock_guard lk(extensionMu());
  extensionList().push_back(std::move(fn));
}

// Puts the given list in place and returns the former one, which lets a caller restore it with a
// second call.
std::vector<Extension> swapExtensions(std::vector<Extension> list) {
  std::lock_guard lk(extensionMu());
  extensionList().swap(list);
  return list;
}

// ---- The control server's own edge ---------------------------------------

namespace {

// The headers are set before WriteHeader, since headers changed after the status line is sent no
// longer reach the client.
void WriteUnavailable(platform::http::ResponseWriter& w, const std::string& body, bool broker) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (broker) w.Header().Set("X-Quorvane-Broker", "1");
  w.WriteHeader(503);
  (void)w.Write(body + "\n");
}

template <class T>
platform::http::HandlerPtr Unavailable(T record, bool broker) {
  std::string body = json::Marshal(record).value_or("{}");
  return platform::http::Func(
      [body, broker](Context, platform::http::Request&,
                     platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        WriteUnavailable(w, body, broker);
        co_return;
      });
}


}  // namespace

// Handles the end of an installation job. A failure, told either by err or by the job's status,
// becomes a system event; a success only passes the probed IPv6 address to the node runtimes. A
// null job is ignored, and a null result is fine for a failed job because that branch never reads
// it.
void Hub::JobFinished(const store::ServerJob* job, const provision::Result* res, const Error& err) {
  if (job == nullptr) return;
  if (err || job->Status == "failed") {
    // The server's ID stands in for the name until a non-empty one is found, so the event names
    // something even when both the table and the store come up empty.
    std::string name = job->ServerID;
    if (auto row = servers_->get(job->ServerID)) {
      if (!row->Name.empty()) name = row->Name;
    } else {
      // A row the table has not read yet.
      Context ctx;
      CancelFunc cancel;
      std::tie(ctx, cancel) = WithTimeout(ctx_, 10s);
      if (auto s = deps_.Store->GetServer(ctx, job->ServerID); s.ok() && !s->Name.empty()) {
        name = s->Name;
      }
      cancel();
    }
    std::string why = job->Error;
    // The generic text is used only when err is set and the job's own text is blank. The content
    // of err is not put into the event.
    if (qv::TrimSpace(why).empty() && err) why = "The installation failed.";
    emitSystem("server.install_failed", {{"server_id", job->ServerID},
                                         {"name", name},
                                         {"job_id", job->ID},
                                         {"error", cleanPrintable(why, 500)}});
    return;
  }
  // The runtimes may be absent, as when no extension installed them; the address is then dropped
  // without an error.
  auto rt = runtimes();
  if (res == nullptr || !rt) return;
  std::string ip = cleanIP(res->PublicIPv6);
  if (!ip.empty()) rt->recordProbeIPv6(job->ServerID, ip);
}

// Delivery needs both a configured alert sink and the runtimes that own the queue. Without either,
// the log entry is the alert itself and carries the detail; when the queue is full, the log names
// only the kind and subject.
void Hub::alert(const std::string& kind, const std::string& subject, const std::string& detail) {
  auto rt = runtimes();
  if (deps_.Alerts && rt) {
    if (!rt->queueAlert({kind, subject, detail})) {
      deps_.Logger.Warn("cluster: alert queue full; alert dropped",
                        {{"kind", kind}, {"subject", subject}});
    }
    return;
  }
  deps_.Logger.Warn("cluster: security alert",
                    {{"kind", kind}, {"subject", subject}, {"detail", detail}});
}

// The event goes out from the batch writer, so the caller neither waits for it nor learns of a
// failure. The closure holds its own reference to the sink and its own copy of the data, as it
// runs after this method has returned.
void Hub::emitSystem(const std::string& kind,
                     std::map<std::string, std::string, std::less<>> data) {
  std::shared_ptr<SystemEvents> sink = deps_.Events;
  if (!sink) return;
  queueWrite("system webhook " + kind, [sink, kind, data = std::move(data)](const Context& ctx) {
    sink->EmitSystem(ctx, kind, data);
    return Error();
  });
}


// Rereads the server table with a ten-second limit. The error is returned as well as logged, but a
// failure caused by the hub's own shutdown is not logged.
asio::awaitable<Error> Hub::reloadServersQuiet() {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(ctx_, 10s);
  Error e = co_await servers_->reload(ctx);
  cancel();
  if (e && !ctx_.Done()) deps_.Logger.Warn("cluster: reload servers", {{"err", e}});
  co_return e;
}

// Assembles a server's state from three sources in order of preference: fixed answers for the
// control server, live facts from the node channel, then the stored row for whatever is still
// blank. An unknown server gets the record's initial values.
types::ServerRuntime Hub::ServerRuntime(std::string_view server_id) {
  types::ServerRuntime out;
  Time t = now();
  auto counts = [&](std::string_view id) {
    types::DirectoryStats s = directory_->ServerTunnelStats(id);
    out.Sessions = s.Sessions;
    out.HTTPTunnels = s.HTTPTunnels;
    out.TCPTunnels = s.TCPTunnels;
  };
  if (server_id == kControlServerID) {
    out.Connected = true;
    out.Synced = true;
    out.LastSeen = t;
    out.Version = std::string(version::Version);
    out.TLSMode = qv::ToLower(std::string(qv::TrimSpace(deps_.Cfg->TLS.Mode)));
    if (out.TLSMode.empty()) out.TLSMode = "off";
    counts(server_id);
    return out;
  }
  bool ever = false;
  if (std::optional<nodeFacts> f = channel_->facts(server_id)) {
    ever = f->everConnected;
    // A short drop still counts as connected. With the default grace of 45s, a node that went away
    // 44s ago is shown as connected and one that went away 45s ago is not.
    out.Connected = f->connected || (f->disconnectedAt != Time{} &&
                                     t - f->disconnectedAt < timing_.ReconnectGrace);
    out.Synced = f->synced;
    out.LastSeen = f->lastSeen;
    out.Version = f->version;
    out.TLSMode = f->tlsMode;
    out.ObservedIP = f->observedIP;
    // The clock offset is copied only for a node that has connected at least once; before that
    // there is no measurement to show.
    if (ever) out.ClockOffset = std::chrono::milliseconds(f->offsetMillis);
  }
  if (auto row = servers_->get(server_id)) {
    // After a restart of the control server no node has connected yet, and each would look
    // offline. A node seen shortly before the start is therefore shown as connected for the grace
    // period. With the defaults, one last seen 70s before the start passes the 75s limit (45s +
    // 30s) and shows as connected until 45s after the start, unless an offline notice was already
    // sent.
    if (!out.Connected && !ever && row->OfflineNotifiedAt == Time{} && row->LastSeenAt != Time{} &&
        t - startedAt_ < timing_.ReconnectGrace &&
        startedAt_ - row->LastSeenAt < timing_.ReconnectGrace + 30s) {
      out.Connected = true;
    }
    // The stored values fill gaps only; a value reported over the channel wins over the row.
    if (out.LastSeen == Time{}) out.LastSeen = row->LastSeenAt;
    if (out.Version.empty()) out.Version = row->Version;
    if (out.TLSMode.empty()) out.TLSMode = row->TLSMode;
  }
  // Tunnel counts are filled in only for a server shown as connected, so leftover directory
  // entries of an offline server don't appear as live tunnels.
  if (out.Connected) counts(server_id);
  return out;
}

// ---- Construction -----------------------------------------------------------

Hub::Hub(Deps deps) : deps_(std::move(deps)) {}

// Cancelling here also covers a build that fails halfway: the half-made hub is dropped and
// whatever already holds its context stops.
Hub::~Hub() { cancel_(); }

Result<std::shared_ptr<Cluster>> New(Deps deps) {
  Result<std::shared_ptr<Hub>> h = newHub(std::move(deps));
  if (!h.ok()) return h.error();
  return std::shared_ptr<Cluster>(*h);
}

Result<std::shared_ptr<Hub>> newHub(Deps deps) { return Hub::build(std::move(deps)); }

// Creates the hub step by step, each step relying on those before it. A failed store read, key
// load or random read ends the build with an error; only the legacy-client time may fail to load
// without stopping it.
Result<std::shared_ptr<Hub>> Hub::build(Deps deps) {
  if (deps.Cfg == nullptr) return Error::New("cluster: Deps.Cfg is required");
  if (!deps.Store) return Error::New("cluster: Deps.Store is required");
  if (!deps.Executor) return Error::New("cluster: Deps.Executor is required");
  if (!deps.Now) deps.Now = &SystemClock();
  // The hub must be owned by a shared_ptr before the next lines, because the channel and tunnel
  // parts take weak pointers to it. A strong pointer there would form a cycle and the hub would
  // never be destroyed.
  std::shared_ptr<Hub> h(new Hub(std::move(deps)));
  h->timing_ = withDefaults(h->deps_.Timing);
  h->channel_ = std::make_shared<nodeChannel>(std::weak_ptr<channelHub>(h));
  h->tunnels_ = std::make_shared<nodeTunnels>(std::weak_ptr<tunnelsHub>(h));
  h->startedAt_ = h->deps_.Now->Now();
  std::tie(h->ctx_, h->cancel_) = WithCancel(Context::Background());
  // From here on a failure cancels the hub's context (the destructor).
  if (h->deps_.Meter) h->meter_.store(h->deps_.Meter);

  // Sixteen random bytes become a 32-character lowercase hex ID, high half first: the byte 0xA7
  // gives "a7". Each build draws a new one, so a restarted process has a different ID.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Error::New("cluster: random instance id: the system's random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    h->instance_.push_back(kHex[b >> 4]);
    h->instance_.push_back(kHex[b & 15]);
  }

  Context ctx;

  CancelFunc cancel;

  // This single deadline covers all the store reads below together, not each one separately. It
  // hangs off the background context, so cancelling the hub does not cut it short.
  std::tie(ctx, cancel) = WithTimeout(Context::Background(), h->timing_.StoreTimeout);
  cancelOnExit cancel_on_exit(cancel);
  auto epoch = h->deps_.Store->EnsureClusterMeta(ctx);
  if (!epoch.ok()) return Wrap(epoch.error(), "cluster: cluster meta");
  h->epoch_ = *epoch;

  auto keys = loadKeys(*h->deps_.Cfg, h->deps_.Box.get(), h->startedAt_);
  if (!keys.ok()) return keys.error();
  h->keys_ = std::move(*keys);

  h->users_ = userCache::create(storeUserReads(h->deps_.Store), h->deps_.Logger, h->deps_.Executor,
                                h->deps_.Now);
  if (Error e = h->users_->load(ctx)) return e;

  // The reader captures the store rather than the hub, so the table does not refer back to its
  // owner.
  std::shared_ptr<store::Store> st = h->deps_.Store;
  h->servers_ = std::make_unique<serverTable>(
      [st](const Context& c) { return st->ListServers(c); });
  if (Error e = h->servers_->loadNow(ctx)) return e;

  h->local_->Set(types::NewDomains({h->deps_.Cfg->ConfigDomain()}));
  domainTableDeps dd;
  dd.Cfg = h->deps_.Cfg;
  dd.List = [st](const Context& c) { return st->ListTunnelDomains(c); };
  dd.Local = h->local_;
  std::weak_ptr<Hub> weak = h;
  // The hook is looked up on each call, since extensions run only at the end of the build and the
  // first load below comes earlier. Until a hook is set, or once the hub is gone, there are no
  // forwards.
  dd.Forwards = [weak]() -> std::map<std::string, std::string> {
    auto hub = weak.lock();
    if (!hub || !hub->hooks_.forwards) return {};
    return hub->hooks_.forwards();
  };
  dd.Logger = h->deps_.Logger;
  dd.Now = h->deps_.Now;
  h->domains_ = std::make_shared<domainTable>(std::move(dd));
  if (Error e = h->domains_->loadNow(ctx)) return e;

  h->meterBackend_ = meter::StoreBackend(h->deps_.Store, kControlServerID);
  h->admission_ = admission::create(h, {h->deps_.Authenticate, h->deps_.AuthenticateNow});
  h->directory_ = std::make_shared<cluster::Directory>(h);
  h->plans_ = std::make_shared<planMux>(h);
  // A user's changes also go to the servers the user holds a valid ticket
  // or resume credential for.
  ticketTable* table_of_tickets = &h->admission_->tickets();
  h->ticketAudiences = [table_of_tickets](int64_t user_id, Time at) {
    return table_of_tickets->audiencesOf(user_id, at);
  };
  claimDeps cd;
  // The claim checks see the current snapshot on each call rather than one taken now, and an empty
  // row set if the domain table is gone.
  std::weak_ptr<domainTable> weak_domains = h->domains_;
  cd.Domains = [weak_domains]() -> domainRowsPtr {
    auto d = weak_domains.lock();
    return d ? d->snapshot() : std::make_shared<const domainRows>();
  };
  cd.Protected = h->deps_.Cfg->Protected();
  serverTable* table = h->servers_.get();
  // Distinguishes an unknown server, which gives no value, from a known one, whose stored range is
  // returned as it is, even if blank.
  cd.ServerPortRange = [table](std::string_view id) -> std::optional<std::string> {
    auto row = table->get(id);
    if (!row) return std::nullopt;
    return row->TCPPortRange;
  };
  std::weak_ptr<Hub> weak_hub = h;
  // The moves part is looked up when called because extensions install the parts after this point.
  // An empty string means that no move is known for the domain.
  cd.MoveFrom = [weak_hub](std::string_view domain_id) -> std::string {
    auto hub = weak_hub.lock();
    hubParts* p = hub ? partsOf(*hub) : nullptr;
    if (!p || !p->moves) return "";
    auto r = p->moves->rec(domain_id);
    return r ? r->From : "";
  };
  h->claims_ = std::make_unique<claimChecks>(std::move(cd));
  if (Error e = h->admission_->legacy().load(ctx)) {
    h->deps_.Logger.Warn("cluster: legacy-client time not loaded", {{"err", e}});
  }
  // The writer has to exist before the handlers and extensions below, since queueWrite and
  // emitSystem use it without checking.
  h->writer_ = newBatchWriter(storeWrites(h->deps_.Store), h->deps_.Logger, h->deps_.Executor,
                              {}, h->deps_.Now);

  h->registerCore();

  std::vector<Extension> exts;
  {
    std::lock_guard lk(extensionMu());
    // The list is copied under the lock and run after it is released. An extension that called
    // registerExtension from inside the lock would deadlock, as the mutex is not recursive.
    exts = extensionList();
  }
  for (auto& ext : exts) ext(*h);
  return h;
}

std::shared_ptr<types::Directory> Hub::Directory() const { return directory_; }

// ---- Agent admission: the record's -------------------------------------------

std::shared_ptr<tunnel::Authority> Hub::LocalAuthority() const { return admission_->authority(); }

asio::awaitable<Result<tunnel::Admission>> Hub::LocalAdmitAgent(Context ctx, tunnel::AgentAuth a) {
  // The local reference keeps the admission part alive while this coroutine is suspended.
  std::shared_ptr<cluster::admission> adm = admission_;
  co_return co_await adm->local().LocalAdmitAgent(std::move(ctx), std::move(a));
}

platform::http::HandlerPtr Hub::BrokerHandler() { return admission_->brokerHandler(); }

// Both arguments are ignored: only the time at which some legacy client was last seen is kept.
void Hub::LegacyClient(int64_t, std::string_view) { admission_->legacy().seen(now()); }

Time Hub::LegacyLastSeen() const { return admission_->legacy().last(); }

void Hub::forgetUserTickets(int64_t user_id) { admission_->tickets().forgetUser(user_id); }

Result<reservationAnswer> Hub::reservationAdmit(const Context& ctx, int64_t user_id,
                                                const store::Plan* plan, std::string_view proto,
                                                std::string_view hostname, int port,
                                                const Result<store::ReservedDomain>* looked_up) {
  // The cluster:: prefix selects the free function; without it the name would resolve to this
  // member.
  return cluster::reservationAdmit(*deps_.Store, ctx, user_id, plan, proto, hostname, port,
                                   looked_up);
}

void Hub::registerCore() {
  channel_->registerHandlers(hooks_);
  tunnels_->registerHandlers(hooks_);
  admission_->registerHandlers(hooks_);
}

// ---- Start ------------------------------------------------------------------

void Hub::spawnBackground(std::function<asio::awaitable<void>()> fn) {
  Gate::Holder entered = bg_.TryEnter();
  if (!entered) return;  // closing: the task would outlive the writer
  // The entry goes before the hub reference, whichever way the task ends
  // (a pair's members die in reverse order).
  auto task = std::make_shared<std::pair<std::shared_ptr<Hub>, Gate::Holder>>(
      shared_from_this(), std::move(entered));
  asio::co_spawn(asio::make_strand(deps_.Executor),
                 [task, fn = std::move(fn)]() -> asio::awaitable<void> {
                   co_await fn();
                   task->second.Release();
                 },
                 asio::detached);
}

// Returns false once the hub's context is cancelled. fn gets a copy of that context and must end
// by itself when it is cancelled, because closing waits for it.
bool Hub::background(std::function<asio::awaitable<void>(Context)> fn) {
  if (ctx_.Done()) return false;
  Context ctx = ctx_;
  spawnBackground([ctx, fn = std::move(fn)]() -> asio::awaitable<void> { co_await fn(ctx); });
  return true;
}

// Sleeps first, so fn runs for the first time one full period after the start. The next sleep
// begins only when fn has finished, so runs of one loop never overlap. Cancelling the hub's
// context ends the sleep and the loop.
void Hub::loop(nanoseconds period, std::function<asio::awaitable<void>(Context)> fn) {
  std::weak_ptr<Hub> weak = weak_from_this();
  Context ctx = ctx_;
  spawnBackground([ctx, period, fn = std::move(fn)]() -> asio::awaitable<void> {
    for (;;) {
      if (co_await Sleep(ctx, period)) co_return;
      co_await fn(ctx);
    }
  });
}

// The flags in s record what has already succeeded, so a retry repeats only the rest. If the
// evidence loads and the tunnel records fail, the next attempt reads just the records and does not
// seed the evidence twice.
Error Hub::loadStartState(const Context& ctx, startLoad& s) {
  auto& st = *deps_.Store;
  if (!s.evidence) {
    // Reads back 40 days of session evidence (24 * 40 = 960 hours).
    auto rows = st.NodeSessionEvidence(ctx, now() - std::chrono::hours(24 * 40));
    if (!rows.ok()) return Wrap(rows.error(), "load session evidence");
    evidence_.seed(*rows);
    s.evidence = true;
  }
  if (!s.records) {
    auto rows = st.OpenTunnelRecords(ctx);
    if (!rows.ok()) return Wrap(rows.error(), "load open tunnel records");
    rebuildFromRecords(*rows);
    s.records = true;
  }
  return Error();
}

void Hub::rebuildFromRecords(const std::vector<store::TunnelRecord>& records) {
  // The tunnels that edge nodes served when the control server stopped keep
  // their leases for StartupGrace; a node that is not back by then loses them.
  Time t = now();
  std::set<std::string, std::less<>> marked;
  for (const auto& r : records) {
    // Tunnels served by the control server itself ended with its former process, so they get no
    // lease; nor do records that name no server.
    if (r.ServerID.empty() || r.ServerID == kControlServerID) continue;
    if (leases_.started(r.ServerID, t, r.TunnelID, r.SessionID, r.UserID, r.Proto, "", 0, false,
                        0)) {
      marked.insert(r.ServerID);
      directory_->tunnelFromRecord(r);
    }
  }
  channel_->holdUntilBack(marked, timing_.StartupGrace);
}

// Finds users whose stored facts differ from the cached ones, as after a change made by another
// process, and invalidates each. It stops between users when the hub is closing.
Error Hub::reconcileUserFacts(const Context& ctx) {
  auto facts = deps_.Store->UserAuthFacts(ctx);
  if (!facts.ok()) return facts.error();
  for (int64_t id : users_->changedFacts(*facts)) {
    if (ctx_.Done()) break;
    deps_.Logger.Info("cluster: user changed outside this process; applying it", {{"user", id}});
    plans_->InvalidateUser(id);
  }
  return Error();
}

// Waits before each attempt, since Start has just made one. The wait doubles after each failure:
// 500ms, 1s, 2s, 4s, 8s, 16s, then 30s from there on. It ends when the state is loaded or the hub
// closes.
asio::awaitable<void> Hub::retryStartState(std::shared_ptr<startLoad> s) {
  nanoseconds delay = 500ms;
  for (;;) {
    if (co_await Sleep(ctx_, delay)) co_return;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(ctx_, 60s);
    auto work = [self = shared_from_this(), c, s] { return self->loadStartState(c, *s); };
    Error e = co_await Blocking(std::move(work));
    cancel();
    if (!e) break;
    if (ctx_.Done()) co_return;
    deps_.Logger.Error("cluster: start state still not loaded; retrying", {{"err", e}});
    delay = std::min<nanoseconds>(delay * 2, 30s);
  }
  startPending_.store(false);
  deps_.Logger.Info("cluster: start state loaded; accepting node channels");
}

// Runs once: a second call, or a call after closing, returns at once. A failed load does not fail
// the start; it marks the start as pending and leaves the rest to retryStartState.
void Hub::Start(const Context& ctx) {
  if (closed_.load() || started_.exchange(true)) return;
  auto s = std::make_shared<startLoad>();
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(ctx, 60s);
  auto self = shared_from_this();
  Error e = loadStartState(c, *s);
  // The domains that the assembly wrote between New and now.
  if (Error de = domains_->loadNow(c)) {
    deps_.Logger.Warn("cluster: reload tunnel domains", {{"err", de}});
  }
  cancel();
  if (e) {
    deps_.Logger.Error("cluster: start state not loaded; node channels wait until it is (retrying)",
                       {{"err", e}});
    // Set before the retry task is spawned, because that task clears it; the other order could
    // leave the flag set for good.
    startPending_.store(true);
    spawnBackground([self, s]() -> asio::awaitable<void> { co_await self->retryStartState(s); });
  }
  std::weak_ptr<Hub> weak = self;
  // All four prunes use the same time, so entries are judged against one moment.
  loop(60s, [weak](Context) -> asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) co_return;
    Time t = h->now();
    h->evidence_.prune(t);
    h->admission_->prune(t);
    h->holders_.prune(t);
    h->channel_->prune(t);
  });
  loop(30s, [weak](Context hctx) -> asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) co_return;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(hctx, 10s);
    Error e = co_await h->domains_->reload(c);
    cancel();
    if (e && !hctx.Done()) h->deps_.Logger.Warn("cluster: reload tunnel domains", {{"err", e}});
  });
  loop(10min, [weak](Context hctx) -> asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) co_return;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(hctx, 10s);
    // The cache reload is a plain blocking call, so it goes through Blocking instead of running
    // directly in the coroutine.
    auto users = h->users_;
    auto work = [users, c] { return users->reloadPlans(c); };
    Error e = co_await Blocking(std::move(work));
    cancel();
    if (e && !hctx.Done()) h->deps_.Logger.Warn("cluster: reload plans", {{"err", e}});
  });
  loop(timing_.FactsReconcile, [weak](Context hctx) -> asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) co_return;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(hctx, 10s);
    auto work = [h, c] { return h->reconcileUserFacts(c); };
    Error e = co_await Blocking(std::move(work));
    cancel();
    if (e && !hctx.Done()) h->deps_.Logger.Warn("cluster: reconcile user plans", {{"err", e}});
  });
  // The start hooks get the hub's context rather than the caller's, so work they begin lasts until
  // the hub closes, not until the start call's context ends.
  for (auto& fn : hooks_.start) fn(ctx_);
}

// ---- Stop -------------------------------------------------------------------

void Hub::StopAccepting() {
  if (stopping_.exchange(true)) return;
  channel_->stopAccepting();
}

// Closes the gate and waits for its holders to leave, returning true if they all did in time. Even
// with a ctx that is already cancelled, a 15s limit still allows 2s; if ctx's deadline is 1s away,
// the first wait is cut to 1s.
asio::awaitable<bool> Hub::waitBounded(Context ctx, Gate& gate, nanoseconds limit) {
  auto start = SteadyTime::clock::now();
  // At least the shorter of the limit and 2 seconds, whatever ctx says, but
  // never past ctx's deadline.
  SteadyTime floor = start + std::min<nanoseconds>(limit, 2s);
  if (auto d = ctx.Deadline(); d && *d < floor) floor = *d;
  {
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithDeadline(Context::Background(), floor);
    Error e = co_await gate.Close(c);
    cancel();
    if (!e) co_return true;
  }
  Context c;
  CancelFunc cancel;
  // The limit counts from the method's start, so a 15s limit that spent 2s in the first wait has
  // 13s left here.
  std::tie(c, cancel) = WithDeadline(ctx, start + limit);
  Error e = co_await gate.Close(c);
  cancel();
  co_return !e;
}

// The order matters: refuse new nodes, cancel the context so loops and tasks end, wait for
// connections, then for background tasks. The writer closes last, so writes queued by the earlier
// steps can still be flushed. A later or concurrent call returns at once without waiting for the
// first to finish.
Error Hub::CloseContext(const Context& ctx) {
  if (closed_.exchange(true)) return Error();
  StopAccepting();
  cancel_();
  auto self = shared_from_this();
  // The lambda is a temporary whose captures the coroutine uses. They stay valid because SyncWait
  // blocks until the coroutine is done, within the same expression.
  SyncWait(deps_.Executor, [self, ctx]() -> asio::awaitable<void> {
    if (!co_await waitBounded(ctx, self->channel_->connections(), 15s)) {
      self->deps_.Logger.Warn("cluster: node connections did not close in time");
    }
    if (!co_await waitBounded(ctx, self->bg_, 10s)) {
      self->deps_.Logger.Warn(
          "cluster: background tasks did not stop in time; flushing the batched writes anyway");
    }
    for (auto& fn : self->hooks_.stop) co_await fn(ctx);
    self->admission_->legacy().persist(true);
    co_await self->writer_->close(ctx);
  }());
  return Error();
}

// One 25-second deadline is shared by the whole shutdown: the waits for connections (up to 15s)
// and tasks (up to 10s), the stop hooks and the final flush.
void Hub::Close() {
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context::Background(), 25s);
  (void)CloseContext(c);
  cancel();
}

// ---- Small operations -----------------------------------------------------------

void Hub::invalidateDomains() { domains_->reloadAsync(asio::make_strand(deps_.Executor), ctx_); }

// fn runs later from the writer, so it must own everything it captures. The caller gets no result.
void Hub::queueWrite(std::string what, std::function<Error(const Context&)> fn) {
  (void)writer_->enqueue(writeOp::func(std::move(what), std::move(fn)));
}


void Hub::NotifyUser(int64_t user_id, std::string_view level, std::string_view code,
                     std::string_view message) {
  clusterproto::UserNotice n;
  n.UserID = user_id;
  n.Notice.Level = std::string(level);
  n.Notice.Code = std::string(code);
  n.Notice.Message = std::string(message);
  // Only nodes that currently serve the user are sent the notice, and a failed send is not
  // repeated. The hooks below run even when there is no such node.
  for (const auto& c : nodesWithUser(user_id)) (void)c->send("notice", n);
  for (auto& fn : hooks_.notified) fn(n);
}

std::string Hub::ControlPublicKey() const { return clusterproto::FormatPublicKey(keys_.controlPub); }

// The control server's addresses come from the configuration, the others from the server table. An
// unknown server yields two empty strings.
std::pair<std::string, std::string> Hub::IPs(std::string_view server_id) const {
  if (server_id == kControlServerID) {
    return {cleanIP(deps_.Cfg->Cluster.PublicIPv4), cleanIP(deps_.Cfg->Cluster.PublicIPv6)};
  }
  auto row = servers_->get(server_id);
  if (!row) return {};
  return {cleanIP(row->PublicIPv4), cleanIP(row->PublicIPv6)};
}

// A mode reported by the node takes precedence over the stored one. The control server's blank
// setting reads as "off", while an unknown server gives an empty string.
std::string Hub::TLSMode(std::string_view server_id) const {
  if (server_id == kControlServerID) {
    std::string mode = qv::ToLower(std::string(qv::TrimSpace(deps_.Cfg->TLS.Mode)));
    return mode.empty() ? "off" : mode;
  }
  if (auto f = channel_->facts(server_id); f && !f->tlsMode.empty()) return f->tlsMode;
  auto row = servers_->get(server_id);
  return row ? row->TLSMode : "";
}

platform::http::HandlerPtr Hub::NodeHandler() {
  // The handler may outlive the hub, so it holds a weak pointer and answers 503 once the hub is
  // gone. During a request the locked pointer keeps the hub alive until serveNode returns.
  std::weak_ptr<Hub> weak = weak_from_this();
  return platform::http::Func([weak](Context ctx, platform::http::Request& r,
                                     platform::http::ResponseWriter& w) -> asio::awaitable<void> {
    auto h = weak.lock();
    if (!h) {
      WriteUnavailable(w, R"({"error":{"code":"unavailable","message":"The control server is restarting."}})", false);
      co_return;
    }
    auto channel = h->channel_;
    co_await channel->serveNode(std::move(ctx), r, w);
  });
}

platform::http::HandlerPtr Hub::BinaryHandler() {
  std::weak_ptr<Hub> weak = weak_from_this();
  return platform::http::Func([weak](Context ctx, platform::http::Request& r,
                                     platform::http::ResponseWriter& w) -> asio::awaitable<void> {
    auto h = weak.lock();
    hubParts* p = h ? partsOf(*h) : nullptr;
    // A missing hub and a hub without the upgrades part get the same answer, with a hint to try
    // again in five seconds.
    if (p == nullptr || !p->upgrades) {
      w.Header().Set("Retry-After", "5");
      WriteUnavailable(w, R"({"error":{"code":"unavailable","message":"The control server is restarting."}})", false);
      co_return;
    }
    auto u = p->upgrades;
    co_await u->serveBinary(std::move(ctx), r, w);
  });
}

// Refuses the control server before looking for the upgrades part, so that answer is the same
// whether or not the part is installed.
Error Hub::UpgradeServer(const Context& ctx, std::string_view server_id) {
  if (server_id == kControlServerID)
    return newOpError("not_allowed", "The control server is updated by its own deployment.");
  hubParts* p = partsOf(*this);
  if (p == nullptr || !p->upgrades) return newOpError("unavailable", "Node upgrades are not available.");
  return p->upgrades->upgradeServer(ctx, server_id);
}



// ---- The node channel's answers ----------------------------------------------------

nodeConnPtr Hub::connected(std::string_view server_id) { return channel_->connected(server_id); }
// This and the following short methods pass the call on to the channel or tunnel part, which hold
// the state, so other parts need only know the hub.
std::vector<nodeConnPtr> Hub::connectedNodes() { return channel_->connectedNodes(); }
nodeView Hub::nodeView(std::string_view server_id) { return channel_->nodeView(server_id); }
std::vector<nodeConnPtr> Hub::nodesWithUser(int64_t user_id) {
  return channel_->nodesWithUser(user_id);
}
types::DirectoryStats Hub::heartbeatTotals() { return channel_->heartbeatTotals(); }
types::DirectoryStats Hub::heartbeatCounts(std::string_view server_id) {
  return channel_->heartbeatCounts(server_id);
}
bool Hub::everConnected(std::string_view server_id) { return channel_->everConnected(server_id); }
int64_t Hub::suspiciousCount(std::string_view server_id) {
  return channel_->suspiciousCount(server_id);
}
bool Hub::keyTrusted(const nodeConn& c) { return channel_->keyTrusted(c); }
void Hub::markReady(nodeConn& c) { channel_->markReady(c); }
void Hub::forgetNodeState(std::string_view server_id) { channel_->forgetNodeState(server_id); }
void Hub::noteSuspicious(const nodeConn& c, std::string_view what) {
  channel_->noteSuspicious(c, what);
}
void Hub::reportAnomaly(const std::string& server_id, const std::string& code,
                        const std::string& detail) {
  channel_->reportAnomaly(server_id, code, detail);
}
bool Hub::httpsRequired(const platform::http::Request& r, const netguard::Addr& peer) const {
  return channel_->httpsRequired(r, peer);
}
ratelimit::KeyedLimiter& Hub::preauth() { return channel_->preauth(); }
types::TunnelInfo Hub::nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                      const clusterproto::TunnelRecord& r) {
  return tunnels_->nodeTunnelInfo(server_id, e, r);
}

Error Hub::KeyGenerated(std::string_view server_id, std::string_view pub) {
  return channel_->KeyGenerated(server_id, pub);
}
Error Hub::WaitOnline(const Context& ctx, std::string_view server_id, std::string_view pub) {
  return channel_->WaitOnline(ctx, server_id, pub);
}
void Hub::HostKeySeen(std::string_view server_id, std::string_view key,
                      std::string_view fingerprint) {
  channel_->HostKeySeen(server_id, key, fingerprint);
}

// ---- Pushing a user's facts to the nodes ----

void Hub::pushUser(int64_t user_id) {
  // A user missing from the cache ends the push here, so neither the nodes nor the userChanged
  // hooks hear of it.
  auto [update, found] = users_->update(user_id);
  if (!found) return;
  Time at = now();
  std::vector<nodeConnPtr> targets = nodesWithUser(user_id);
  if (ticketAudiences) {
    for (const auto& s : ticketAudiences(user_id, at)) {
      if (auto c = connected(s)) targets.push_back(std::move(c));
    }
  }
  // Nodes that neither serve the user nor hold a ticket now may still have
  // the user cached from before.
  for (const auto& s : holders_.serversOf(user_id, at)) {
    if (auto c = connected(s)) targets.push_back(std::move(c));
  }
  // The three sources overlap: a node that serves the user and also holds a ticket appears twice
  // in targets. The set lets each node ID through once, so it gets a single update.
  std::set<std::string, std::less<>> seen;
  for (const auto& c : targets) {
    if (!seen.insert(c->ID()).second) continue;
    // Notes kept in holders_ feed serversOf in later pushes, so a node can still be reached after
    // the user's sessions and tickets there are gone.
    if (!c->send("user_update", update)) holders_.note(user_id, c->ID(), at);
  }
  // The hooks run after the updates have been handed to the nodes, and also when no node was a
  // target.
  for (auto& fn : hooks_.userChanged) fn(user_id);
}

}  // namespace qv::cluster
