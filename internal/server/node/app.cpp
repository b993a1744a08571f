// Construction, hello_ack, removal, background tasks and the node state of
// the edge node application.
#include "internal/server/node/app.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <thread>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/meter/meter.h"
#include "internal/server/node/admit.h"
#include "internal/server/node/authority.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/bundles.h"
#include "internal/server/node/client.h"
#include "internal/server/node/files.h"
#include "internal/server/node/identity.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/reclaim.h"
#include "internal/server/node/spool.h"
#include "internal/server/node/state_timer.h"
#include "internal/server/node/upgrader.h"
#include "internal/server/node/upgrader_app.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/types/domains.h"
#include "internal/version/version.h"

namespace qv::node {

namespace cp = clusterproto;
namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Puts an edge node together from its configuration and data directory, and keeps what the control
// server tells it across restarts. build() loads the saved state first, then creates the parts in
// the order in which they need each other, and only then registers the functions that supply the
// state for saving. On each connection helloMessage() describes the node, applyHelloAck() takes
// over the answer and settleHelloAck() records the usage acknowledgements. The persisted node
// state is guarded by stMu_; a change is followed by markDirty(), which leaves the writing to the
// state store.
constexpr const char* kNodeJSON = "node.json";
constexpr const char* kMirrorJSON = "mirror.json";
constexpr const char* kUsersJSON = "users.json";
constexpr const char* kReclaimJSON = "reclaim.json";

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

}  // namespace

// ---- construction ----

Result<std::shared_ptr<App>> NewWithOptions(const config::Config& cfg_in, log::Logger logger,
                                            AppOptions opts) {
  // The App is owned by a shared_ptr before build() runs, because weak_from_this() gives an empty
  // pointer until then.
  auto a = std::shared_ptr<App>(new App());
  a->log_ = std::move(logger);
  *a->cfgPtr_ = cfg_in;
  if (Error e = a->build(std::move(opts))) {
    a->releaseNew();
    return e;
  }
  return a;
}

Result<std::shared_ptr<App>> New(const config::Config& cfg, log::Logger logger) {
  return NewWithOptions(cfg, std::move(logger), AppOptions{});
}

// build() can fail at any step, so each part may still be null. Errors from closing are dropped:
// the caller gets the one that made the build fail.
void App::releaseNew() {
  if (certs_) (void)certs_->Close();
  if (spool_) (void)spool_->Close();
  if (state_) (void)state_->close();
}

Error App::build(AppOptions opts) {
  // A reference, so the defaults filled in here stay in the App's configuration for later readers.
  config::Config& cfg = cfg_;
  cfg.ApplyDefaults();
  // Spaces and letter case do not matter: " Node " passes.
  if (ToLower(std::string(TrimSpace(cfg.Mode))) != "node") {
    return Error::New("node: the configuration is not in node mode (mode: node)");
  }
  if (Error e = cfg.Validate()) return e;
  // A removed node stays removed: nothing of it is read, not even its key.
  std::string dir = cfg.DataDirOrDefault();
  struct stat st;
  // The marker is the file that removedByControl() writes. That it exists is enough; its content
  // is not read.
  if (::stat(join(dir, "removed").c_str(), &st) == 0) {
    // ErrRemoved is attached as the cause, so a caller can recognise a removed node without
    // comparing text.
    return Error::WithCauses(ErrRemoved.Message() +
                                 ": this node was removed from the Quorvane cluster. Add the "
                                 "server again to reinstall it",
                             {ErrRemoved});
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("node: create data directory: mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0750);
  auto key = loadIdentity(cfg.NodeKeyFile());
  if (!key.ok()) return key.error();
  key_ = *key;
  // key_ now has the key, so the local copy is wiped before its memory is reused.
  SecureWipe(*key);
  auto ck = config::ParseControlKey(cfg.Node.ControlKey);
  if (!ck.ok()) return Wrap(ck.error(), "node: node.control_key");
  std::copy(ck->begin(), ck->end(), controlKey_.begin());

  nodeID_ = cfg.Node.ID;
  t_ = opts.timing.withDefaults();
  // New at every start, unlike the node id, and sent in each hello.
  instanceID_ = names::RandomID("ins_");
  version_ = opts.Version.empty() ? std::string(version::Version) : opts.Version;
  if (opts.Now != nullptr) clock_.setRaw(opts.Now);
  // Must come after setRaw(), or the start time would be on a different clock from the times
  // compared with it.
  startedAt_ = clock_.Raw();
  // Two separate sets: serving_ goes to the tunnel registry, routing_ to the certificate source.
  serving_ = types::NewDynamicDomains(nullptr);
  routing_ = types::NewDynamicDomains(nullptr);
  agentHosts_.store(std::make_shared<const std::set<std::string>>());
  // Created before the state store, whose delayed writes need the runtime's executor.
  rt_ = std::make_shared<Runtime>();

  auto store = stateStore::New(join(dir, "state"), t_.StateDebounce, log_,
                               loopAfterFunc(rt_->executor()));
  if (!store.ok()) return store.error();
  state_ = std::move(*store);
  // Temporary files of atomic writes that a crash cut short.
  for (const auto& d : {dir, join(dir, "state"), join(join(dir, "certs"), "bundles")}) {
    // Nothing has been marked for saving yet, so a temporary file found now cannot belong to a
    // write this process has in progress.
    for (const auto& path : removeLeftovers(d))
      log_.Info("node: removed a file left by an interrupted write", {{"path", path}});
  }
  auto loaded = state_->load(kNodeJSON, nstate_);
  if (!loaded.ok()) {
    log_.Warn("node: ignoring unreadable persisted node state", {{"err", loaded.error()}});
    // Starts from an empty state and not from whatever the failed load left behind.
    nstate_ = nodeState{};
  }
  // The last known offset corrects the clock until the next hello_ack measures it again. Zero
  // means there is nothing to restore.
  if (nstate_.ClockOffsetMS != 0) {
    clock_.Restore(std::chrono::milliseconds(nstate_.ClockOffsetMS));
  }

  SpoolOptions so;
  // The raw clock: a change of the offset to the control server does not shift the spool's times.
  so.clock = clock_.RawClock();
  so.retention = t_.SpoolRetention;
  so.log = log_;
  so.ops = std::move(opts.SpoolOps);
  auto spool = OpenSpool(join(dir, "spool"), so);
  // A spool that does not open stops the build, whereas unreadable node state, mirror or user
  // cache only costs a warning and starts empty.
  if (!spool.ok()) return spool.error();
  spool_ = *spool;

  mirror_ = std::make_shared<Mirror>();
  mirrorState ms;
  // Three outcomes: an error for an unreadable file, false when there is none, true when ms was
  // filled. Only the last restores anything.
  auto mirror_found = state_->load(kMirrorJSON, ms);
  if (!mirror_found.ok()) {
    log_.Warn("node: ignoring unreadable persisted reservation mirror",
              {{"err", mirror_found.error()}});
  } else if (*mirror_found) {
    mirror_->restore(ms.Version, ms.Hosts, ms.Ports);
  }
  {
    // The functions below hold the address of the App's clock and do not keep the App alive, so
    // they may be called only while it exists.
    nodeClock* clock = &clock_;
    backend_ = std::make_shared<RemoteBackend>(
        spool_, [clock] { return clock->Now(); }, [clock] { return clock->Raw(); }, log_,
        t_.UserEvictAfter);
    usersState us;
    auto found = state_->load(kUsersJSON, us);
    if (!found.ok()) {
      log_.Warn("node: ignoring unreadable persisted user cache", {{"err", found.error()}});
    } else if (*found) {
      backend_->restore(us);
    }
  }

  auto ch = channel::New(this, this);
  if (!ch.ok()) return ch.error();
  ch_ = *ch;
  admit_ = newNodeAdmitter(this);
  authority_ = std::make_shared<RemoteAuthority>(this, ch_, mirror_);
  // The last known domains are served before the control channel is up.
  applyDomains(nstate_.Domains.Version,
               nstate_.Domains.Domains ? *nstate_.Domains.Domains : std::vector<cp::Domain>{},
               false);
  {
    // A weak reference, so that the callback does not keep the channel alive. Once the channel is
    // gone a plan request fails as if the control server were out of reach.
    std::weak_ptr<channel> weak_ch = ch_;
    backend_->planGet = [weak_ch](Context ctx,
                                  int64_t user_id) -> boost::asio::awaitable<Result<cp::UserUpdate>> {
      auto c = weak_ch.lock();
      if (!c) co_return errControlUnreachable;
      co_return co_await c->planGet(std::move(ctx), user_id);
    };
  }

  auto bundles = newBundleStore(join(join(dir, "certs"), "bundles"), key_, nodeID_, log_);
  if (!bundles.ok()) return bundles.error();
  bundles_ = *bundles;
  auto src = certs::NodeSource::New(cfg, mirror_, routing_, bundles_, log_);
  if (!src.ok()) return src.error();
  certs_ = *src;

  meter::Options mo;
  mo.FlushInterval = t_.MeterFlush;
  mo.Logger = log_;
  mo.Executor = rt_->executor();
  {
    // The meter already holds the backend and is attached to it below; this function adds no
    // further strong reference. Without a backend the quota passes unchanged.
    std::weak_ptr<RemoteBackend> weak_backend = backend_;
    mo.LimitFn = [weak_backend](int64_t user_id, int64_t quota) {
      auto b = weak_backend.lock();
      return b ? b->QuotaLimit(user_id, quota) : quota;
    };
  }
  meter_ = meter::NewWithBackend(backend_, mo);
  // Each needs the other: the meter is constructed over the backend, and only then can the backend
  // be given the meter.
  backend_->attachMeter(meter_);

  tunnel::Options ro;
  ro.Cfg = cfgPtr_;
  ro.Limiter = meter_;
  ro.Logger = log_;
  ro.Authority = authority_;
  // The registry's callback shares ownership of the admitter itself and does not refer to the App.
  auto adm = admit_;
  ro.AdmitAgent = [adm](Context ctx, tunnel::AgentAuth auth) {
    return adm->AdmitAgent(std::move(ctx), std::move(auth));
  };
  ro.Domains = serving_;
  reg_ = tunnel::NewRegistry(std::move(ro));
  // The saved state applies from the start, so a node that was disabled or draining does not take
  // agents again just because it restarted. Any other value leaves the registry's default.
  if (nstate_.AdminState == "disabled") {
    reg_->SetAdmission(tunnel::AdmissionState::Disabled);
  } else if (nstate_.AdminState == "draining") {
    reg_->SetAdmission(tunnel::AdmissionState::Draining);
  }
  // Needs both the state store and the registry, which now exist.
  seedReclaim();
  upgraderHost_ = newUpgraderHost(this);
  upgrader_ = std::make_unique<upgrader>(upgraderHost_.get());
  mux_ = newMux();

  std::weak_ptr<App> weak = weak_from_this();
  // The store is given functions, not values, so that it can fetch the current state when it
  // saves. They are registered after the files were loaded.
  state_->registerValue<nodeState>(kNodeJSON, [this] { return nodeStateSnapshot(); });
  auto mirror = mirror_;
  state_->registerValue<mirrorState>(kMirrorJSON, [mirror] { return mirror->state(); });
  stateStore* states = state_.get();
  // Set after restore(), so loading the mirror does not mark its own file as changed.
  mirror_->setOnChange([states] { states->markDirty(kMirrorJSON); });
  auto backend = backend_;
  state_->registerValue<usersState>(kUsersJSON, [backend] { return backend->state(); });
  return {};
}

void App::seedReclaim() {
  reclaimKeeper::Deps kd;
  kd.store = state_.get();
  // Weak, because the keeper may ask for the list after the registry has gone; it then gets an
  // empty one.
  std::weak_ptr<tunnel::Registry> weak_reg = reg_;
  kd.list = [weak_reg] {
    std::vector<cp::ReclaimEntry> out;
    if (auto r = weak_reg.lock())
      for (const auto& e : r->ReclaimList()) out.push_back({e.Host, e.Port, e.UserID});
    return out;
  };
  kd.now = [] { return SystemClock().Now(); };
  kd.removed = [this] { return removed_.load(); };
  kd.log = log_;
  reclaim_ = std::make_shared<reclaimKeeper>(std::move(kd));
  reclaimState rs;
  auto found = state_->load(kReclaimJSON, rs);
  // A missing or unreadable list simply means that nothing is reserved for returning users.
  if (!found.ok() || !*found) return;
  reclaim_->seeded(rs);
  // Entries keep only what is left of their time. With a TTL of 60 s and a list saved 20 s ago
  // they are seeded for 40 s more; a list 60 s old or older is not seeded at all.
  nanoseconds age = clock_.Raw() - rs.SavedAt;
  if (age >= t_.ReclaimTTL) return;
  std::vector<tunnel::ReclaimEntry> entries;
  for (const auto& e : rs.Entries) entries.push_back({e.Host, e.Port, e.UserID});
  reg_->SeedReclaim(entries, t_.ReclaimTTL - age);
}

App::~App() {
  // An application dropped without Shutdown still stops its loops.
  {
    std::lock_guard g(mu_);
    // hasRun_ tells whether runCancel_ may be called; both are looked at under mu_.
    if (hasRun_) runCancel_();
  }
  // The reclaim list's writer stops before the store it writes to goes.
  if (reclaim_) reclaim_->stop();
  // The state store's pending write timer lives on the runtime's loops:
  // it goes while they still run.
  state_.reset();
  // The last reference may go on one of the runtime's own loops (a task's
  // completion): the runtime then stops from a thread of its own.
  if (rt_ && Runtime::Current() == rt_.get()) std::thread([rt = std::move(rt_)] {}).detach();
}

// ---- accessors ----

std::string App::HTTPAddr() {
  // Returns a copy made under the lock, so the caller can use it while the address changes.
  std::lock_guard g(mu_);
  return httpAddr_;
}

std::string App::HTTPSAddr() {
  std::lock_guard g(mu_);
  return httpsAddr_;
}

std::string App::PublicKey() const {
  return std::string(cp::kPublicKeyPrefix) + cp::B64(cp::PublicOf(key_));
}

std::string App::ControlKeyID() const { return cp::KeyID(controlKey_); }

std::vector<std::string> App::Domains() const {
  std::vector<std::string> out;
  for (const auto& d : serving_->Domains()->List()) out.push_back(d.Name);
  return out;
}

bool App::Synced() const { return ch_->everSynced(); }

std::string App::tlsMode() const {
  std::string m = ToLower(std::string(TrimSpace(cfg_.TLS.Mode)));
  // The configured modes acme, manual and cluster are all reported as cluster; anything else, an
  // empty value included, is off.
  return (m == "acme" || m == "manual" || m == "cluster") ? "cluster" : "off";
}

bool App::isServiceHost(std::string_view host) const {
  std::string h = platform::net::LowerHost(platform::net::StripPort(TrimSpace(host)));
  // The whole set is loaded at once, so the lookup needs no lock and sees either the old or the
  // new set. Port and letter case are removed first: "Edge.Example:443" is looked up as
  // "edge.example".
  auto set = agentHosts_.load();
  return set && set->count(h) > 0;
}

// Returns the leaf certificate's hash for the host's domain. There is none if the host is under no
// known domain, the domain has no bundle, or the bundle has no hash.
std::optional<std::string> App::forwardPin(std::string_view host) const {
  auto domain = domainOf(platform::net::StripPort(host));
  if (!domain) return std::nullopt;
  auto b = certs_->Bundle(*domain);
  if (!b || b->LeafSHA256.empty()) return std::nullopt;
  return b->LeafSHA256;
}

// ---- hello values ----

std::string App::publicScheme() const {
  // Reads the scheme from a tunnel URL built for a made-up host, so it agrees with the URLs that
  // the same configuration gives to tunnels.
  std::string text = cfg_.TunnelURL("node.invalid");
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme().empty()) return "https";
  return std::string(u->scheme());
}

int App::publicPort() const {
  std::string text = cfg_.TunnelURL("node.invalid");
  auto u = boost::urls::parse_uri(text);
  // 0 means that tunnel URLs name no port, so the scheme's default applies. A URL ending in
  // ":8443" gives 8443.
  if (!u || !u->has_port()) return 0;
  return static_cast<int>(u->port_number());
}

std::string App::advertiseAgentURL() {
  const std::string& text = cfg_.Node.AdvertiseAgentURL;
  if (text.empty()) return "";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->port() != "0") return text;
  boost::urls::url u = *parsed;
  std::string bound = HTTPAddr();
  std::string https = HTTPSAddr();
  if (u.scheme() == "wss" && !https.empty()) bound = https;
  auto hp = platform::net::SplitHostPort(bound);
  // Before a listener has a port the text goes out unchanged, still with port 0.
  if (!hp || hp->port.empty() || hp->port == "0") return text;
  u.set_port(hp->port);
  return std::string(u.buffer());
}

cp::Hello App::helloMessage() {
  cp::Hello h;
  h.NodeID = nodeID_;
  // Minimum and maximum are the same: this node speaks exactly one protocol version.
  h.ProtoMin = cp::kProtocolVersion;
  h.ProtoMax = cp::kProtocolVersion;
  h.Capabilities = std::vector<std::string>{"settings",     "set_state",    "domains",      "reservations",
                    "resv_change",  "cert_update",  "cert_remove",  "user_update",
                    "plan_update",  "usage_totals", "notice",       "reclaim_seed",
                    "upgrade",      "shutdown",     "resync",       "sync_done",
                    "close_tunnel", "close_sessions", "list_tunnels", "usage_skip"};
  h.Version = version_;
  h.OS = "linux";
#if defined(__aarch64__)
  h.Arch = "arm64";
#else
  h.Arch = "amd64";
#endif
  char host[256] = {0};
  // One byte less than the zeroed buffer, so the name stays terminated even if gethostname() cuts
  // it off.
  if (::gethostname(host, sizeof host - 1) == 0) {
    h.Hostname = std::string(host).substr(0, 253);
  }
  h.InstanceID = instanceID_;
  h.PublicScheme = publicScheme();
  h.PublicPort = publicPort();
  h.AdvertiseAgentURL = advertiseAgentURL();
  h.TCPRange = cfg_.TCP.PortRange;
  h.TLSMode = tlsMode();
  // This time and the start time are raw, without the offset learned from the control server.
  h.SentAt = clock_.Raw();
  h.StartedAt = startedAt_;
  {
    std::lock_guard g(stMu_);
    h.LastCPEpoch = nstate_.CPEpoch;
  }
  // The control server answers with the sequence it has applied for an epoch, which
  // settleHelloAck() passes back to the spool.
  h.Spool = spool_->Epochs();
  auto stats = reg_->Stats();
  auto [ended_sessions, ended] = ch_->backlogSizes();
  h.Counts.Sessions = stats.Sessions;
  h.Counts.EndedSessions = static_cast<int>(ended_sessions);
  h.Counts.Tunnels = stats.HTTPTunnels + stats.TCPTunnels;
  h.Counts.Ended = static_cast<int>(ended);
  h.MirrorVersion = mirror_->Version();
  if (upgrader_) h.Upgrade = upgrader_->helloStatus();
  h.DomainsVersion = domainsVersion();
  return h;
}

// ---- hello_ack ----

void App::applyHelloAck(const connState& cs, Time t0, Time t1) {
  const cp::HelloAck& ack = cs.ack;
  if (!ack.ServerID.empty() && ack.ServerID != nodeID_) {
    log_.Error("node: hello_ack names another server id", {{"server_id", ack.ServerID.substr(0, 64)}});
  }
  // Comes first because the offset read below is the one measured here, from the server's send
  // time and the two local times.
  clock_.Init(ack.SentAt, t0, t1);
  backend_->resetVersions(ack.CPInstance);
  nanoseconds off = clock_.Offset();
  // The correction applies whatever its size; only a difference of more than 10 s in either
  // direction is worth a warning.
  if (off > seconds(10) || off < -seconds(10)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(off);
    log_.Warn("node: this machine's clock differs from the control server's; correcting",
              {{"offset", FormatDuration(ms)}});
  }
  std::string before;
  {
    // Held only while the fields are copied. Saving the node state takes stMu_ too, so markDirty()
    // is called after it has been released.
    std::lock_guard g(stMu_);
    before = nstate_.CPEpoch;
    if (!ack.CPEpoch.empty()) nstate_.CPEpoch = ack.CPEpoch;
    // Absent or empty fields do not overwrite what is stored: an answer without keys leaves the
    // last ones in place, and credentials can still be checked.
    if (ack.TicketKeys && !ack.TicketKeys->empty()) nstate_.TicketKeys = *ack.TicketKeys;
    std::string dash(TrimSpace(ack.DashboardURL));
    if (!dash.empty()) nstate_.Settings.DashboardURL = ack.DashboardURL;
  }
  // Needs both values, so the first connection of a new node, with no earlier epoch, gives no
  // warning.
  if (!before.empty() && !ack.CPEpoch.empty() && before != ack.CPEpoch) {
    log_.Warn("node: the control server's database changed since the last connection (restored "
              "or replaced)");
  }
  if (!ack.AdminState.empty()) applyAdminState(ack.AdminState);
  markDirty(kNodeJSON);
}

void App::settleHelloAck(const cp::HelloAck& ack) {
  for (const auto& u : ack.Usage.value_or(std::vector<cp::EpochAck>{})) {
    // A failure for one epoch is logged and the others are still recorded.
    if (Error e = spool_->Ack(u.Epoch, u.AppliedSeq)) {
      log_.Warn("node: recording a usage acknowledgement failed", {{"err", e}});
    }
  }
  if (upgrader_) upgrader_->afterHelloAck();
}

// ---- removal and background tasks ----

void App::removedByControl() {
  // Only the first call does the work; the exchange decides this even if two arrive at once.
  if (removed_.exchange(true)) return;
  // Admission closes before the marker is written, so no new agent gets in during the write.
  reg_->SetAdmission(tunnel::AdmissionState::Disabled);
  int64_t unix_now = std::chrono::duration_cast<seconds>(
                         SystemClock().Now() - Time::FromUnix(0))
                         .count();
  std::string at = json::FormatTime(Time::FromUnix(unix_now));
  std::string body = "{\"removed_at\":\"" + at + "\"}\n";
  // This is the marker that build() looks for at the next start. If it cannot be written, the node
  // still stops with ErrRemoved this time.
  if (Error e = writeFileAtomic(join(cfg_.DataDirOrDefault(), "removed"), body, 0600, nullptr)) {
    log_.Error("node: cannot write the removal marker", {{"err", e}});
  }
  (void)serveErr_.TryPush(ErrRemoved);
}

void App::goBackground(std::function<boost::asio::awaitable<void>()> task) {
  // Once the gate no longer lets tasks in, the task is dropped without being started, and the
  // caller is not told.
  Gate::Holder entry = tasks_.TryEnter();
  if (!entry) return;
  auto self = shared_from_this();
  // Each task gets its own strand, so its handlers do not run at the same time, while separate
  // tasks may.
  boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()), std::move(task),
                        [self, entry = std::move(entry)](std::exception_ptr) mutable {
                          entry.Release();  // while self still holds the App
                        });
}

// ---- node state ----

nodeState App::nodeStateSnapshot() const {
  nodeState s;
  {
    std::lock_guard g(stMu_);
    s = nstate_;
  }
  // The live offset replaces the one in nstate_, which is only as new as the last load. Fractions
  // are cut off: 0.4 ms is saved as 0, which build() takes as nothing to restore.
  s.ClockOffsetMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Offset()).count();
  s.SavedAt = SystemClock().Now();
  return s;
}

void App::markDirty(const std::string& file) { state_->markDirty(file); }

// Works as a latch. The first node-bound challenge sets CPFreshChallenge, and from then on an
// unbound one is refused; before that an unbound one is accepted. Nothing here clears the flag.
bool App::acceptChallenge(bool node_bound, bool unbound) {
  bool refuse = false;
  {
    std::lock_guard g(stMu_);
    bool fresh = nstate_.CPFreshChallenge;
    if (node_bound && !fresh) {
      nstate_.CPFreshChallenge = true;
    } else if (!node_bound && unbound && fresh) {
      refuse = true;
    }
  }
  // The flag is saved with the node state, so a restart does not make unbound challenges
  // acceptable again.
  if (node_bound) markDirty(kNodeJSON);
  return !refuse;
}

void App::startRemoval() {
  // The task holds the App: the removal outlives the connection that asked.
  goBackground([app = shared_from_this()]() -> boost::asio::awaitable<void> {
    app->removedByControl();
    co_return;
  });
}

// Only marks the files; the store does the writing. The reclaim list is not included, as its own
// keeper saves it.
void App::persistAll() {
  state_->markDirty(kNodeJSON);
  state_->markDirty(kMirrorJSON);
  state_->markDirty(kUsersJSON);
}

}  // namespace qv::node
