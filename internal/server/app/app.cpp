#include "internal/server/app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/timing_knobs.h"
#include "internal/proto/messages.h"
#include "internal/server/admin/admin.h"
#include "internal/server/api/api.h"
#include "internal/server/app/alerts.h"
#include "internal/platform/dns/dns.h"
#include "internal/server/app/hubref.h"
#include "internal/server/app/test_hooks.h"
#include "internal/server/certs/manager.h"
#include "internal/server/domainops/dns01.h"
#include "internal/server/domainops/dnscheck.h"
#include "internal/server/app/internal.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/cluster/cluster.h"
#include "internal/server/edge/edge.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/integration/integration.h"
#include "internal/server/meter/meter.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/provision/provision.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/ui/standalone.h"
#include "internal/server/web/web.h"

namespace qv::app {

namespace {

// A database of zero bytes is what a lost or truncated file looks like, and
// opening it would set up a new, empty server: every account gone, beside
// the cluster keys, certificates and ticket key of the old one. That is
// refused unless the data directory holds nothing else (a first start).
Error refuseEmptyDatabase(const std::string& db_path, const std::string& data_dir) {
  namespace fs = std::filesystem;
  if (db_path.empty() || db_path == ":memory:") return {};
  struct stat st{};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return {};
  std::error_code ec;
  fs::path db = fs::absolute(db_path, ec);
  if (ec) return {};
  std::vector<std::string> state;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path p = it->path();
    std::string name = p.filename().string();
    if (name == kLockFileName) continue;
    std::error_code same_ec;
    if (fs::equivalent(p, db, same_ec)) continue;
    std::string base = db.filename().string();
    // SQLite's own companions of the empty file hold no rows; a write-ahead
    // log with content does.
    if (p.parent_path() == db.parent_path() &&
        (name == base + "-shm" || name == base + "-journal" ||
         (name == base + "-wal" && fs::is_regular_file(p, same_ec) &&
          fs::file_size(p, same_ec) == 0))) {
      continue;
    }
    state.push_back(name);
  }
  if (state.empty()) return {};
  std::sort(state.begin(), state.end());
  std::string shown;
  for (size_t i = 0; i < state.size() && i < 5; ++i) shown += (i ? ", " : "") + state[i];
  if (state.size() > 5) shown += fmt::format(" and {} more", state.size() - 5);
  return Errorf(
      "app: database {} is empty (0 bytes) while the data directory {} holds the state of an "
      "existing server ({}); refusing to set up a new, empty server over it: restore the "
      "database from a backup, or delete the empty file to start a new database on purpose",
      db_path, data_dir, shown);
}

// Creates the directory and its parents; a directory made here gets `mode`.
Error MkdirAll(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return {};
}

// The dispatcher's month usage: the meter's counts, unflushed ones included,
// read when called, so the dispatcher can hold it before the meter exists.
// Awaited like the meter's own read: no thread waits for the load.
class meterUsage final : public integration::UsageSource {
 public:
  explicit meterUsage(std::weak_ptr<App> a) : a_(std::move(a)) {}
  boost::asio::awaitable<std::pair<int64_t, int64_t>> MonthUsage(int64_t user_id) override {
    std::shared_ptr<App> a = a_.lock();
    std::shared_ptr<meter::Meter> m = a ? a->Meter() : nullptr;
    if (!m) co_return std::pair<int64_t, int64_t>{0, 0};
    meter::MonthBytes b = co_await m->MonthUsage(user_id);
    co_return std::pair<int64_t, int64_t>{b.In, b.Out};
  }

 private:
  std::weak_ptr<App> a_;
};

// The hub's server events into the webhook queue.
class hubEvents final : public cluster::SystemEvents {
 public:
  explicit hubEvents(std::shared_ptr<integration::Dispatcher> d) : d_(std::move(d)) {}
  void EmitSystem(const Context& ctx, std::string_view event_type,
                  const std::map<std::string, std::string, std::less<>>& data) override {
    integration::EventData values;
    for (const auto& [k, v] : data) values.emplace(k, v);
    d_->EmitSystem(ctx, event_type, values);
  }

 private:
  std::shared_ptr<integration::Dispatcher> d_;
};

boost::asio::awaitable<Result<store::User>> checkToken(std::shared_ptr<auth::Manager> m,
                                                       Context ctx, std::string token) {
  auto check = [m, ctx, token = std::move(token)] { return m->AuthenticateToken(ctx, token); };
  Result<auth::AuthenticatedToken> r = co_await Blocking(std::move(check));
  if (r.ok()) co_return std::move(r->user);
  if (Is(r.error(), auth::ErrAccountSuspended)) co_return tunnel::ErrSessionSuspended;
  if (Is(r.error(), auth::ErrInvalidAuthtoken)) co_return r.error();
  co_return Error::WithCauses(fmt::format("{}: {}", tunnel::ErrAuthUnavailable, r.error()),
                              {tunnel::ErrAuthUnavailable, r.error()});
}

// The hub's credential check: the agent authenticator while it exists.
boost::asio::awaitable<Result<store::User>> authenticateAgent(
    std::weak_ptr<const cloudauth::Authenticator> weak, Context ctx, std::string token,
    std::string client_ip) {
  auto au = weak.lock();
  if (!au) co_return tunnel::ErrAuthUnavailable;
  auto op = au->Authenticate(std::move(ctx), std::move(token), std::move(client_ip));
  co_return co_await std::move(op);
}

// The registry's admission: the hub's local admission while it exists.
boost::asio::awaitable<Result<tunnel::Admission>> admitAgent(std::weak_ptr<cluster::Cluster> weak,
                                                             Context ctx, tunnel::AgentAuth a) {
  auto h = weak.lock();
  if (!h) co_return tunnel::ErrAuthUnavailable;
  auto op = h->LocalAdmitAgent(std::move(ctx), std::move(a));
  co_return co_await std::move(op);
}

}  // namespace

// ---- construction ----

Result<std::shared_ptr<App>> New(const config::Config* cfg, log::Logger logger) {
  return NewWithOptions(cfg, std::move(logger), Options{});
}

namespace {

// A usable control-server configuration, before any file is touched.
Result<config::Config> checkConfig(const config::Config* cfg_in) {
  if (cfg_in == nullptr) return Error::New("app: nil config");
  config::Config cfg = *cfg_in;
  cfg.ApplyDefaults();
  if (Error e = cfg.Validate()) return Wrap(e, "app");
  if (cfg.IsNode()) {
    return Error::New(
        "app: this configuration is for an edge node (mode: node); the control server needs "
        "mode: control");
  }
  return cfg;
}

}  // namespace

Result<std::shared_ptr<App>> NewWithOptions(const config::Config* cfg_in, log::Logger logger,
                                            Options opts) {
  auto cfg = checkConfig(cfg_in);
  if (!cfg.ok()) return cfg.error();
  auto a = App::openStore(std::move(*cfg), std::move(logger), std::move(opts));
  if (!a.ok()) return a.error();
  // From here a failure releases what was built.
  if (Error e = (*a)->buildComponents()) {
    (*a)->abortNew();
    return e;
  }
  return *a;
}

// The components after the store, in the order of the system's overview:
// each step builds one component from those before it.
Error App::buildComponents() {
  // One limit for the store preparation and the other set-up writes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};
  rt_ = opts_.Runtime ? opts_.Runtime : std::make_shared<Runtime>();
  if (Error e = readTestHooks()) return e;
  if (Error e = prepareStore(ctx)) return e;
  if (Error e = openSecrets(ctx)) return e;
  buildAuth();
  buildDispatcher();
  if (Error e = buildService(ctx)) return e;
  buildAlerts();
  buildVerifier();
  if (Error e = buildCertificates()) return e;
  if (Error e = buildHub()) return e;
  buildMeter();
  buildRegistry(ctx);
  joinServiceToCluster();
  if (Error e = buildFrontEnds()) return e;
  buildEdge();
  return Error();
}

// The data directory and its lock, then the database.
Result<std::shared_ptr<App>> App::openStore(config::Config cfg, log::Logger logger, Options opts) {
  std::string data_dir = internal::DataDir(cfg);
  if (Error e = MkdirAll(data_dir, 0750)) return Wrap(e, "app: create data directory");
  auto lock = lockDataDir(data_dir);
  if (!lock.ok()) return lock.error();
  if (Error e = refuseEmptyDatabase(cfg.Database, data_dir)) {
    (void)(*lock)->Release();
    return e;
  }
  auto st = store::Open(cfg.Database);
  if (!st.ok()) {
    (void)(*lock)->Release();
    return Wrapf(st.error(), "app: open database {}", cfg.Database);
  }
  std::shared_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  a->opts_ = std::move(opts);
  a->log_ = std::move(logger);
  a->lock_ = std::move(*lock);
  a->store_ = std::move(*st);
  return a;
}

// The secrets box; Cloudflare tokens sealed under an older key are re-sealed.
Error App::openSecrets(const Context& ctx) {
  auto box = secretbox::Load(&cfg_);
  if (!box.ok()) {
    if (Is(box.error(), secretbox::ErrSecretsKeyRequired)) {
      return Error::New(
          "app: cluster.require_secrets_key is set but no secrets key is configured; set "
          "QUORVANE_SECRETS_KEY (64 hex characters, e.g. from \"openssl rand -hex 32\")");
    }
    return Wrap(box.error(), "app: secrets key");
  }
  box_ = std::move(*box);
  for (const auto& w : box_->Warnings()) log_.Warn(w);
  resealSecrets(ctx);
  return Error();
}

// Web sessions, logins and authtokens.
void App::buildAuth() {
  auth_ = auth::NewManager(store_,
                           qv::ToLower(std::string(qv::TrimSpace(cfg_.PublicScheme))) == "https",
                           component("auth"));
}

// The webhook dispatcher, before everything that emits events.
void App::buildDispatcher() {
  integration::Deps dd;
  dd.Cfg = cfgPtr_;
  dd.Store = store_;
  dd.Logger = component("integration");
  dd.Usage = std::make_shared<meterUsage>(shared_from_this());
  disp_ = integration::NewDispatcher(std::move(dd));
  dispPtr_.store(disp_.get());
}

// The service layer (it shares the configuration that Start writes the bound
// ports into) and the bootstrap administrator.
Error App::buildService(const Context& ctx) {
  svc_ = service::New(store_, &cfg_, component("service"));
  svc_->CloudflareAPIBase = cloudflareBase_;
  if (disp_->Enabled()) svc_->Events = disp_;
  svc_->Cfg = cfgPtr_;
  svc_->Mailer = newMailer(cfg_, component("mail"));
  svc_->Secrets = box_;
  svc_->AddrGuard = [](const netguard::Addr& addr, bool allow_private) {
    return netguard::Check(addr, allow_private);
  };
  svc_->LocalAddrs = [] { return netguard::LocalAddrs(); };
  // the bootstrap administrator.
  if (!cfg_.Admin.Email.empty()) {
    if (Error e = svc_->EnsureAdmin(ctx, cfg_.Admin.Email, cfg_.Admin.Password)) {
      return Wrapf(e, "app: bootstrap admin {}", cfg_.Admin.Email);
    }
  }
  return Error();
}

// Security alerts, for the service layer and the hub.
void App::buildAlerts() {
  alerts_ = newAlerter(cfg_, svc_->Mailer, component("alerts"));
  svc_->Alerts = alerts_;
}

// The key verifier, only with a verify URL (its cache MAC key comes from the
// secrets key, so a restart keeps the stored confirmations), and the agent
// authenticator.
void App::buildVerifier() {
  if (!std::string(qv::TrimSpace(cfg_.Integration.VerifyURL)).empty()) {
    auto mac = box_->Derive("quorvane-verify-cache-v1");
    verifier_ = cloudauth::NewVerifier(
        &cfg_, store_, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
        opts_.VerifyHTTPClient.get(), component("cloudauth"), nullptr);
    mac.fill(0);
    svc_->Keys = verifier_;
  }
  // the agent authenticator.
  auto authn = std::make_shared<cloudauth::Authenticator>();
  authn->Auth = auth_;
  authn->Verifier = verifier_;
  authn->Svc = svc_;
  authn->Logger = component("cloudauth");
  authn_ = authn;
}

namespace {

// The store as the certificate manager's look-up of reserved hosts.
class storeLookup final : public certs::DomainLookup {
 public:
  explicit storeLookup(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context& ctx,
                                                            std::string_view host) override {
    return st_->GetReservedDomainByHostname(ctx, host);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

// The hub's domain set, which is built after the certificate manager.
class hubDomains final : public types::DomainSource {
 public:
  explicit hubDomains(std::function<std::shared_ptr<types::DynamicDomains>()> get)
      : get_(std::move(get)) {}
  types::DomainsPtr Domains() const override {
    auto d = get_();
    return d ? d->Domains() : types::EmptyDomains();
  }

 private:
  std::function<std::shared_ptr<types::DynamicDomains>()> get_;
};

// The tunnel domains' certificates as the manager serves them on handshakes.
// The application ends their state itself, before the manager.
class servedDomainCerts final : public certs::DomainCertificates {
 public:
  explicit servedDomainCerts(std::shared_ptr<certs::domainState> d) : d_(std::move(d)) {}
  platform::tls::CertificatePtr serving(const std::string& domain) const override {
    return d_->serving(domain);
  }
  void close(const Context&) override {}

 private:
  std::shared_ptr<certs::domainState> d_;
};

// The certificate manager's failed on-demand certificates as the service
// layer shows them (the dashboard's domains, the admin overview) and the
// retry that a verification asks for.
class managerOnDemandCerts final : public service::OnDemandCerts {
 public:
  explicit managerOnDemandCerts(std::weak_ptr<certs::Manager> m) : m_(std::move(m)) {}
  std::optional<service::CertFailure> Failure(std::string_view host) override {
    auto m = m_.lock();
    if (!m) return std::nullopt;
    auto f = m->OnDemandFailure(host);
    if (!f) return std::nullopt;
    return viewOf(*f);
  }
  std::vector<service::CertFailure> Failures() override {
    std::vector<service::CertFailure> out;
    if (auto m = m_.lock()) {
      for (const auto& f : m->OnDemandFailures()) out.push_back(viewOf(f));
    }
    return out;
  }
  bool Retry(std::string_view host) override {
    auto m = m_.lock();
    return m && m->RetryOnDemand(host);
  }

 private:
  static service::CertFailure viewOf(const platform::acme::Failure& f) {
    return service::CertFailure{f.name, f.error, Time(f.failed_at), Time(f.next_try), f.failures};
  }
  std::weak_ptr<certs::Manager> m_;
};

// The QV_TEST_TIMING names of the timing records of components that keep no
// table of their own. Each table gives both the names accepted and their
// reads.

constexpr TimingKnob<platform::acme::Timing> kAcmeKnobs[] = {
    {"acme.propagation_interval", &platform::acme::Timing::propagation_interval},
    {"acme.propagation_timeout", &platform::acme::Timing::propagation_timeout},
    {"acme.poll_initial", &platform::acme::Timing::poll_initial},
    {"acme.poll_max", &platform::acme::Timing::poll_max},
    {"acme.order_timeout", &platform::acme::Timing::order_timeout},
};
constexpr TimingKnob<platform::acme::CacheTiming> kCertCacheKnobs[] = {
    {"certs.renew_check", &platform::acme::CacheTiming::renew_check},
    {"certs.backoff_min", &platform::acme::CacheTiming::backoff_min},
    {"certs.backoff_max", &platform::acme::CacheTiming::backoff_max},
    {"certs.on_demand_limit", &platform::acme::CacheTiming::on_demand_limit},
    {"certs.handshake_wait", &platform::acme::CacheTiming::handshake_wait},
};
constexpr TimingKnob<certs::Timing> kCertKnobs[] = {
    {"certs.manual_reload", &certs::Timing::manual_reload},
    {"certs.close_wait", &certs::Timing::close_wait},
};
constexpr TimingKnob<domainops::Timing> kDomainKnobs[] = {
    {"domainops.tick", &domainops::Timing::Tick},
    {"domainops.move_interval", &domainops::Timing::MoveInterval},
    {"domainops.ok_interval", &domainops::Timing::OKInterval},
    {"domainops.retry_interval", &domainops::Timing::RetryInterval},
    {"domainops.close_wait", &domainops::Timing::CloseWait},
    {"domainops.cert_pass", &domainops::Timing::CertPass},
    {"domainops.remove_lock_wait", &domainops::Timing::RemoveLockWait},
};

// Sets the fields of t whose names QV_TEST_TIMING gave.
template <class Knobs, class T>
void applyKnobs(const testHooks& h, const Knobs& knobs, T* t) {
  for (const auto& k : knobs) h.get(k.name, &(t->*k.field));
}

// The names QV_TEST_TIMING knows: the tables above and the hub's.
const std::vector<std::string>& timingNames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    AddKnobNames(kCertCacheKnobs, out);
    AddKnobNames(kCertKnobs, out);
    AddKnobNames(kAcmeKnobs, out);
    AddKnobNames(kDomainKnobs, out);
    AddKnobNames(cluster::timingKnobs(), out);
    out.push_back("app.shutdown_stall");  // lifecycle.cpp
    return out;
  }();
  return all;
}

}  // namespace

// Test builds' knobs, read once; every variable set is warned about.
Error App::readTestHooks() {
  auto h = app::readTestHooks(timingNames(), [](const char* name) { return std::getenv(name); });
  if (!h.ok()) return h.error();
  warnTestHooks(*h, log_);
  hooks_ = std::make_shared<const testHooks>(std::move(*h));
  // An embedding caller's base first, then the test build's, then Cloudflare's.
  if (!opts_.CloudflareAPIBase.empty()) {
    cloudflareBase_ = opts_.CloudflareAPIBase;
  } else if (!hooks_->cloudflare_api_base.empty()) {
    cloudflareBase_ = hooks_->cloudflare_api_base;
  } else {
    cloudflareBase_ = std::string(service::kCloudflareAPIBase);
  }
  if (hooks_->dns_servers.empty()) {
    resolver_ = platform::dns::Resolver::System();
  } else {
    platform::dns::Options o;
    o.Servers = hooks_->dns_servers;
    auto r = platform::dns::Resolver::New(std::move(o));
    if (!r.ok()) return Wrap(r.error(), "app: QV_TEST_DNS_SERVERS");
    resolver_ = *r;
  }
  return Error();
}

// The certificate manager, then the tunnel domains and installations.
Error App::buildCertificates() {
  hubRef_ = std::make_shared<hubRef>(cfg_);
  // The per-tunnel-domain certificates, DNS-01 through each domain's own
  // Cloudflare token.
  const testHooks& h = *hooks_;
  platform::acme::Timing acme_timing;
  applyKnobs(h, kAcmeKnobs, &acme_timing);
  certs::domainStateOptions co;
  co.log = log_;
  co.executor = rt_->executor();
  // The propagation check of the domains' DNS-01 answers asks the app's one
  // resolver, as the platform names' does.
  co.resolver = resolver_;
  co.acme_timing = acme_timing;
  co.dns_for = [http = opts_.CloudflareHTTP, base = cloudflareBase_](std::string_view t) {
    return domainops::NewCloudflareDNSProvider(http, std::string(t), base);
  };
  auto dom = certs::NewDomainState(cfg_, std::move(co));
  if (!dom.ok()) {
    log_.Warn("app: tunnel-domain certificates are not available", {{"err", dom.error()}});
  } else {
    domainCerts_ = *dom;
  }
  certs::Options o;
  if (domainCerts_) o.tunnel_domains = std::make_shared<servedDomainCerts>(domainCerts_);
  o.lookup = std::make_shared<storeLookup>(store_);
  std::weak_ptr<const App> weak = weak_from_this();
  o.domains = std::make_shared<hubDomains>([weak]() -> std::shared_ptr<types::DynamicDomains> {
    auto self = weak.lock();
    return self && self->hub_ ? self->hub_->LocalDomains() : nullptr;
  });
  o.log = log_;
  o.resolver = resolver_;
  if (ToLowerASCII(TrimSpace(cfg_.TLS.DNSProvider)) == "cloudflare" &&
      !TrimSpace(cfg_.TLS.CloudflareAPIToken).empty()) {
    o.dns_provider = domainops::NewCloudflareDNSProvider(
        opts_.CloudflareHTTP, std::string(TrimSpace(cfg_.TLS.CloudflareAPIToken)), cloudflareBase_);
  }
  applyKnobs(h, kCertCacheKnobs, &o.cache_timing);
  applyKnobs(h, kCertKnobs, &o.timing);
  o.acme_timing = acme_timing;
  auto m = certs::Manager::NewWithOptions(cfg_, std::move(o));
  if (!m.ok()) return Wrap(m.error(), "app: certificates");
  certs_ = *m;
  svc_->Certs = std::make_shared<managerOnDemandCerts>(certs_);
  domainops::Deps dd;
  dd.Certs = domainCerts_;
  dd.Cfg = &cfg_;
  dd.Store = store_;
  dd.Box = box_;
  dd.Resolver = opts_.DomainResolver ? opts_.DomainResolver : domainops::NewDNSResolver(resolver_);
  dd.CFClient = opts_.CloudflareHTTP;
  dd.CloudflareAPIBase = cloudflareBase_;
  dd.Events = std::make_shared<dispatcherEvents>(disp_);
  dd.Servers = hubRef_;
  dd.Logger = log_;
  dd.Executor = rt_->executor();
  // A platform host's row reports the leaf served for it.
  dd.LeafFor = [weak = std::weak_ptr<certs::Manager>(certs_)](
                   std::string_view host) -> Result<std::shared_ptr<X509>> {
    auto m = weak.lock();
    if (!m) return Error::New("certs: TLS is disabled");
    return m->LeafFor(host);
  };
  dd.Timing = opts_.DomainTiming;
  applyKnobs(h, kDomainKnobs, &dd.Timing);
  domains_ = domainops::Manager::New(std::move(dd));
  provision::RunnerDeps rd;
  rd.Cfg = &cfg_;
  rd.Store = store_;
  rd.Logger = component("provision");
  // The hub is built after the runner: its hooks reach it through the
  // application at call time, and not once the application is gone. The
  // runner calls them on its own worker threads.
  rd.WaitOnline = [weak = weak_from_this()](const Context& ctx, std::string_view server,
                                            std::string_view pub) -> Error {
    auto self = weak.lock();
    if (!self || !self->hub_) return Error::New("app: the control server is stopping");
    return self->hub_->WaitOnline(ctx, server, pub);
  };
  rd.KeyGenerated = [weak = weak_from_this()](std::string_view server,
                                              std::string_view pub) -> Error {
    auto self = weak.lock();
    if (!self || !self->hub_) return Error::New("app: the control server is stopping");
    return self->hub_->KeyGenerated(server, pub);
  };
  rd.HostKeySeen = [weak = weak_from_this()](std::string_view server, std::string_view key,
                                             std::string_view fp) {
    auto self = weak.lock();
    if (self && self->hub_) self->hub_->HostKeySeen(server, key, fp);
  };
  rd.Finished = [weak = weak_from_this()](const store::ServerJob* job, const provision::Result* res,
                                          const Error& err) {
    auto self = weak.lock();
    if (!self || !self->hub_) return;
    self->hub_->JobFinished(job, res, err);
  };
  runner_ = provision::NewRunner(std::move(rd));
  return Error();
}

// The hub.
Error App::buildHub() {
  cluster::Deps hd;
  hd.Cfg = &cfg_;
  hd.Store = store_;
  hd.Box = box_;
  hd.Timing = opts_.ClusterTiming;
  // A test build may shorten the hub's times by name.
  if (hooks_) applyKnobs(*hooks_, cluster::timingKnobs(), &hd.Timing);
  hd.Executor = rt_->executor();
  hd.Domains = domains_;
  hd.Certs = certs_;
  hd.Logger = component("cluster");
  hd.Alerts = alerts_.get();
  hd.Runner = runner_;
  hd.Events = std::make_shared<hubEvents>(disp_);
  // Credentials other than tickets go to the agent authenticator, awaited
  // from the handshake to the store.
  std::weak_ptr<const cloudauth::Authenticator> weak_authn = authn_;
  hd.Authenticate = [weak_authn](Context ctx, std::string token, std::string client_ip) {
    return authenticateAgent(weak_authn, std::move(ctx), std::move(token), std::move(client_ip));
  };
  hd.AuthenticateNow = [weak_authn](const Context& ctx,
                                    std::string_view token) -> std::optional<Result<store::User>> {
    auto au = weak_authn.lock();
    if (!au) return Result<store::User>(tunnel::ErrAuthUnavailable);
    return au->AuthenticateNow(ctx, token);
  };
  // The node synchronisation hangs on the hub as its extension (once per
  // process, before the first hub).
  cluster::RegisterParts();
  auto hub = cluster::New(std::move(hd));
  if (!hub.ok()) return Wrap(hub.error(), "app: cluster hub");
  hub_ = std::move(*hub);
  hubRef_->publish(hub_.get());
  return Error();
}

// The meter on the hub's "srv_main" backend.
void App::buildMeter() {
  meter::Options mo;
  mo.FlushInterval = std::chrono::seconds(10);
  std::weak_ptr<App> weak = weak_from_this();
  mo.NotifyFn = [weak](int64_t user_id, proto::Notice n) {
    if (auto self = weak.lock()) self->fanOutNotice(user_id, n);
  };
  mo.Logger = component("meter");
  mo.Executor = rt_->executor();
  meter_ = meter::NewWithBackend(hub_->LocalMeterBackend(), std::move(mo));
  hub_->AttachMeter(meter_);
}

// The tunnel registry of the control server's own edge and its admission.
void App::buildRegistry(const Context& ctx) {
  tunnel::Options ro;
  ro.Cfg = cfgPtr_;
  ro.Store = store_;
  ro.Limiter = meter_;
  ro.Logger = component("tunnel");
  ro.Authenticate = tokenAuthenticator(auth_);
  ro.Authority = hub_->LocalAuthority();
  std::weak_ptr<cluster::Cluster> weak_hub = hub_;
  ro.AdmitAgent = [weak_hub](Context ctx, tunnel::AgentAuth auth) {
    return admitAgent(weak_hub, std::move(ctx), std::move(auth));
  };
  ro.Domains = hub_->LocalDomains();
  ro.LegacyClient = [weak_hub](int64_t user_id, std::string_view version) {
    if (auto h = weak_hub.lock()) h->LegacyClient(user_id, version);
  };
  reg_ = tunnel::NewRegistry(std::move(ro));
  hub_->AttachRegistry(reg_);
  regPtr_.store(reg_.get());
  applyControlAdmission(ctx);
}

// The service layer's view of the cluster: the directory, the plan cache
// and the hub's cluster operations, attached together now that the hub exists.
void App::joinServiceToCluster() {
  svc_->AttachCluster({.Dir = hub_->Directory(),
                       .Plans = hub_->PlanCache(),
                       .Cluster = cluster::NewClusterOps(hub_)});
}

// The front ends and the route table.
Error App::buildFrontEnds() {
  integration::Deps id;
  id.Cfg = cfgPtr_;
  id.Store = store_;
  id.Svc = svc_;
  id.Dir = hub_->Directory();
  id.Logger = component("integration");
  service::FrontEndDeps<service::Service> fe;
  fe.Cfg = cfgPtr_;
  fe.Store = store_;
  fe.Auth = auth_;
  fe.Svc = svc_;
  fe.Dir = hub_->Directory();
  fe.TLSNotice = [certs = std::weak_ptr<certs::Manager>(certs_)] {
    auto m = certs.lock();
    return m ? m->RandomHostsNotice() : std::string();
  };
  // Each front end gets its own view of the service.
  web::Deps wd = fe.For<service::WebService>();
  wd.Logger = component("web");
  auto site = web::New(std::move(wd));
  if (!site.ok()) return Wrap(site.error(), "app: website");
  api::Deps rd = fe.For<service::APIService>();
  rd.Logger = component("api");
  auto rest = api::New(std::move(rd));
  if (!rest.ok()) return Wrap(rest.error(), "app: REST API");
  admin::Deps ad = fe.For<service::AdminService>();
  ad.Logger = component("admin");
  auto adminPanel = admin::New(std::move(ad));
  if (!adminPanel.ok()) return Wrap(adminPanel.error(), "app: admin panel");
  dashboard_ = buildDashboard(*site, *rest, *adminPanel, integration::NewHandler(std::move(id)));
  return Error();
}

// The public edge.
void App::buildEdge() { edge_ = newEdge(); }

void App::abortNew() {
  if (hub_) hub_->Close();
  if (runner_) (void)runner_->Close();
  if (domains_) domains_->Close(Context::Background());
  if (domainCerts_) domainCerts_->close(Context::Background(), std::chrono::seconds(5));
  if (certs_) {
    if (Error e = certs_->Close()) log_.Warn("app: close certificates", {{"err", e}});
  }
  if (reg_) {
    auto [rctx, rcancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)reg_->ShutdownBlocking(rctx);
    rcancel();
  }
  if (meter_) (void)internal::RunSync(rt_->executor(), meter_->Close());
  if (verifier_) {
    auto [vctx, vcancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)verifier_->Close(vctx);
    vcancel();
  }
  if (alerts_) {
    auto [actx, acancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)alerts_->close(actx);
    acancel();
  }
  if (store_) {
    if (Error e = store_->Close()) log_.Warn("app: close database", {{"err", e}});
  }
  if (lock_) {
    if (Error e = lock_->Release()) log_.Warn("app: release the data-dir lock", {{"err", e}});
  }
}

log::Logger App::component(std::string_view name) const {
  return log_.With("component", std::string(name));
}

std::string App::HTTPAddr() {
  std::lock_guard<std::mutex> g(mu_);
  return httpAddr_;
}

std::string App::HTTPSAddr() {
  std::lock_guard<std::mutex> g(mu_);
  return httpsAddr_;
}

void App::fanOutNotice(int64_t user_id, const proto::Notice& n) {
  Gate::Holder inside = notices_.TryEnter();
  if (!inside) return;
  if (tunnel::Registry* r = regPtr_.load()) r->NotifyUser(user_id, n);
  if (dispPtr_.load() != nullptr) {
    // Queuing the webhook reads the database and the meter: a task of its
    // own that awaits both; the gate stays entered until it is done.
    if (Gate::Holder queued = notices_.TryEnter()) {
      auto queue = [](std::shared_ptr<App> self, Gate::Holder entry, int64_t user_id,
                      proto::Notice n) -> boost::asio::awaitable<void> {
        // A local, so the entry is given back before self can go.
        Gate::Holder held = std::move(entry);
        co_await self->disp_->NotifyUsage(user_id, n);
      };
      boost::asio::co_spawn(boost::asio::make_strand(BlockingPool()),
                            queue(shared_from_this(), std::move(queued), user_id, n),
                            boost::asio::detached);
    }
  }
  hub_->NotifyUser(user_id, n.Level, n.Code, n.Message);
}

// ---- store preparation and re-sealing ----

Error App::prepareStore(const Context& ctx) {
  if (auto r = store_->EnsureControlServer(ctx, "main", cfg_.DashboardHost); !r.ok()) {
    return Wrap(r.error(), "app: control server row");
  }
  std::string provider =
      qv::ToLower(std::string(qv::TrimSpace(cfg_.TLS.DNSProvider))) == "cloudflare" ? "cloudflare"
                                                                                    : "manual";
  if (auto r = store_->EnsureConfigDomain(ctx, cfg_.BaseDomain, provider); !r.ok()) {
    if (Is(r.error(), store::ErrTunnelDomainTaken)) {
      return Errorf(
          "app: base_domain {} was added as a tunnel domain through the Integration API; delete "
          "that tunnel domain or keep the previous base_domain",
          cfg_.BaseDomain);
    }
    return Wrapf(r.error(), "app: config tunnel domain {}", cfg_.BaseDomain);
  }
  if (auto r = store_->EnsureClusterMeta(ctx); !r.ok()) return Wrap(r.error(), "app: cluster meta");
  auto n = store_->FailInterruptedJobs(ctx, std::chrono::system_clock::now());
  if (!n.ok()) return Wrap(n.error(), "app: interrupted install jobs");
  if (*n > 0) {
    log_.Warn("app: install jobs interrupted by the restart were marked failed; run Reinstall",
              {{"count", *n}});
  }
  return {};
}

void App::resealSecrets(const Context& ctx) {
  if (!box_) return;
  auto domains = store_->ListTunnelDomains(ctx);
  if (!domains.ok()) {
    log_.Warn("app: list tunnel domains to re-seal Cloudflare tokens", {{"err", domains.error()}});
    return;
  }
  for (auto& d : *domains) {
    if (d.CloudflareTokenEnc.empty() || !box_->NeedsReseal(d.CloudflareTokenEnc)) continue;
    auto r = box_->Reseal(d.CloudflareTokenEnc, "tunnel_domain:" + d.ID);
    if (!r.ok()) {
      log_.Warn("app: Cloudflare token of a tunnel domain could not be re-sealed",
                {{"domain", d.Domain}, {"err", r.error()}});
      continue;
    }
    if (!r->changed) continue;
    d.CloudflareTokenEnc.assign(r->value.begin(), r->value.end());
    if (Error e = store_->UpdateTunnelDomain(ctx, d)) {
      log_.Warn("app: store the re-sealed Cloudflare token", {{"domain", d.Domain}, {"err", e}});
    } else {
      log_.Info("app: Cloudflare token re-sealed with the current secrets key",
                {{"domain", d.Domain}, {"key_id", box_->KeyID()}});
    }
  }
}

void App::applyControlAdmission(const Context& ctx) {
  auto row = store_->GetServer(ctx, cluster::kControlServerID);
  if (!row.ok()) {
    log_.Warn("app: read the control server row", {{"err", row.error()}});
    return;
  }
  if (row->AdminState == "disabled") {
    reg_->SetAdmission(tunnel::AdmissionState::Disabled);
    log_.Warn("app: the control server's edge is disabled (set by staff): no agent can connect to it");
  } else if (row->AdminState == "draining") {
    reg_->SetAdmission(tunnel::AdmissionState::Draining);
    log_.Warn(
        "app: the control server's edge is draining (set by staff): only returning users get new "
        "tunnels");
  }
}

tunnel::AuthenticateFunc tokenAuthenticator(std::shared_ptr<auth::Manager> m) {
  return [m](Context ctx, std::string token) {
    return checkToken(m, std::move(ctx), std::move(token));
  };
}

// ---- adapters ----

std::string domainOf(const types::Domains* set, std::string_view host_in) {
  if (set == nullptr) return "";
  std::string host = platform::net::HostWithoutPort(host_in);
  if (host.empty()) return "";
  std::vector<std::string> candidates;
  for (const auto& d : set->List()) candidates.push_back(d.Name);
  for (const auto& [name, target] : set->Forwards()) candidates.push_back(name);
  std::string best;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    bool covers = host == c || (host.size() > c.size() && host.ends_with(c) &&
                                host[host.size() - c.size() - 1] == '.');
    if (covers && c.size() > best.size()) best = c;
  }
  return best;
}

}  // namespace qv::app
