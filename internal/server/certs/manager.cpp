/*
 * Chooses the certificate for each TLS handshake and runs the maintenance behind that choice.
 * Construction reads the configuration, then sets up manual files or an ACME cache for the
 * platform's names, and in either mode an on-demand cache for other hosts if that is enabled.
 * Start launches the background work once, and Close stops it and waits for a bounded time. In
 * between, GetCertificate sorts a host into platform, tunnel-domain or custom and falls back to
 * the default certificate where it can. LeafFor follows the same order for status questions,
 * without waiting.
 */
#include "internal/server/certs/manager.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "internal/platform/context/await.h"
#include "internal/server/certs/tunnel_domains.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/netguard/netguard.h"

namespace qv::certs {
namespace {

namespace asio = boost::asio;
using platform::tls::CertificatePtr;
using platform::tls::ClientHelloInfo;
using namespace std::chrono_literals;

// Returns port 0 for a port that is missing, not numeric or out of range, and an empty host when
// the address cannot be split.
std::pair<std::string, int> splitListen(std::string_view addr) {
  auto hp = platform::net::SplitHostPort(ToLower(TrimSpace(addr)));
  if (!hp) return {"", 0};
  const std::string& port = hp->port;
  // The limit of five digits keeps std::stoi from throwing on overflow; 99999 still parses and
  // becomes 0 in the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return {hp->host, 0};
  }
  int p = std::stoi(port);
  return {hp->host, p >= 1 && p <= 65535 ? p : 0};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The manager's callback, holding it weakly: the TLS configuration may
// outlive the manager in a listener that is still draining.
asio::awaitable<Result<CertificatePtr>> certificateFor(std::weak_ptr<Manager> weak,
                                                       ClientHelloInfo hello) {
  // The strong reference lives in the coroutine's frame, so the manager stays alive while the
  // handshake waits for a certificate.
  std::shared_ptr<Manager> m = weak.lock();
  if (!m) co_return Error::New("certs: TLS is disabled");
  Result<CertificatePtr> r = co_await m->GetCertificate(std::move(hello));
  co_return r;
}

}  // namespace

// Gives a host only when both listeners name the same specific one. localhost:80 with
// localhost:443 gives localhost, 80 and 443, while an unspecified address or two different hosts
// leave the host empty and keep the ports.
ChallengeAddrs challengeAddrs(std::string_view http, std::string_view https) {
  auto [h1, p1] = splitListen(http);
  auto [h2, p2] = splitListen(https);
  ChallengeAddrs out{"", p1, p2};
  if (!h1.empty() && h1 == h2 && h1 != "0.0.0.0" && h1 != "::") out.host = h1;
  return out;
}

std::function<void(std::string_view, std::string_view, std::string_view, bool)> certEventLog(
    log::Logger log) {
  return [log](std::string_view ev, std::string_view id, std::string_view issuer, bool renewal) {
    if (ev != "cert_obtained") return;
    log.Info(renewal ? "TLS certificate renewed" : "TLS certificate obtained",
             {{"identifier", id}, {"issuer", issuer}});
  };
}

// The callback keeps the raw clock pointer, so a given clock must outlive it; null selects the
// system clock. The logged retry time is the moment of the failure plus the wait.
std::function<void(std::string_view, const Error&, std::chrono::nanoseconds)> certFailureLog(
    log::Logger log, std::string msg, const Clock* clock) {
  if (clock == nullptr) clock = &SystemClock();
  return [log, msg, clock](std::string_view name, const Error& err, std::chrono::nanoseconds wait) {
    Time at = clock->Now() + std::chrono::duration_cast<Time::duration>(wait);
    log.Warn(msg, {{"name", name},
                   {"error", err.Message()},
                   {"retry_in", FormatDuration(wait)},
                   {"retry_at", json::FormatTime(at)}});
  };
}

std::string caURL(std::string_view configured) {
  std::string k = ToLower(TrimSpace(configured));
  if (k.empty() || k == "production") return "https://acme-v02.api.letsencrypt.org/directory";
  if (k == "staging") return "https://acme-staging-v02.api.letsencrypt.org/directory";
  // Only the two keywords are matched without regard to case. A custom directory URL keeps its
  // spelling, since URL paths can be case-sensitive.
  return std::string(TrimSpace(configured));
}

// Builds a manager that is ready for Start, or returns an error once whatever was already set up
// is closed. With TLS off it returns early, with the domains and protected hosts filled in but no
// ACME client or cache.
Result<std::shared_ptr<Manager>> Manager::NewWithOptions(const config::Config& cfg, Options opts) {
  auto m = std::shared_ptr<Manager>(new Manager());
  m->log_ = opts.log.With("component", "certs");
  if (opts.clock) m->clock_ = opts.clock;
  m->timing_ = opts.timing;
  // Zero or negative waits count as unset and get the defaults, so options may be left empty.
  if (m->timing_.manual_reload <= 0s) m->timing_.manual_reload = 60s;
  if (m->timing_.close_wait <= 0s) m->timing_.close_wait = 5s;
  m->domains_ = opts.domains ? opts.domains : cfg.StaticDomains();
  m->dom_ = opts.tunnel_domains ? opts.tunnel_domains : std::make_shared<noDomainCertificates>();
  types::ProtectedSet prot = cfg.Protected();
  for (const std::string& h : prot.Hosts) {
    if (std::string n = platform::net::LowerHost(h); !n.empty()) m->prot_hosts_.insert(n);
  }
  if (std::string d = platform::net::LowerHost(prot.Dashboard); !d.empty()) m->prot_hosts_.insert(d);

  std::string mode = ToLower(TrimSpace(cfg.TLS.Mode));
  if (mode.empty() || mode == "off") return m;
  if (mode != "acme" && mode != "manual") {
    return Errorf("certs: unsupported tls.mode {} (want off, manual or acme)", Quote(cfg.TLS.Mode));
  }
  m->mode_ = mode;
  m->base_ = platform::net::LowerHost(cfg.BaseDomain);
  // Checked before the other hosts because their defaults are built from it: example.com gives
  // dashboard.example.com, tcp.example.com and custom.example.com.
  if (m->base_.empty()) return Error::New("certs: base_domain is required when TLS is enabled");
  m->dashboard_ = platform::net::LowerHost(cfg.DashboardHost);
  if (m->dashboard_.empty()) m->dashboard_ = "dashboard." + m->base_;
  m->tcp_host_ = platform::net::LowerHost(cfg.TCPHost);
  if (m->tcp_host_.empty()) m->tcp_host_ = "tcp." + m->base_;
  m->cname_target_ = platform::net::LowerHost(cfg.CustomDomains.CNAMETarget);
  if (m->cname_target_.empty()) m->cname_target_ = "custom." + m->base_;
  // The CNAME target is left out here; decideNow compares it separately.
  m->exact_hosts_ = {m->base_, m->dashboard_, m->tcp_host_};

  Error err = mode == "manual" ? m->initManual(cfg, opts) : m->initACME(cfg, opts);
  if (err) {
    (void)m->Close();  // never fails; the set-up's error is the one to report
    return err;
  }

  platform::tls::TLSServerOptions to;
  to.next_protos = {"h2", "http/1.1"};
  // A TLS-ALPN-01 validation must negotiate this protocol, so it is offered wherever an ACME cache
  // exists, which includes manual mode with on-demand certificates.
  if (m->on_demand_ || m->platform_) to.next_protos.push_back("acme-tls/1");
  to.min_version = "TLSv1.2";
  // A strong capture would also form a cycle, as the manager holds the configuration and the
  // configuration holds this callback.
  std::weak_ptr<Manager> weak = m;
  to.get_certificate = [weak](ClientHelloInfo hello) {
    return certificateFor(weak, std::move(hello));
  };
  auto tc = platform::tls::TLSConfig::New(std::move(to));
  if (!tc.ok()) {
    (void)m->Close();  // never fails; the set-up's error is the one to report
    return Wrap(tc.error(), "certs");
  }
  m->tls_config_ = *tc;
  return m;
}

// Sets up ACME mode: picks the names to manage, builds the clients and caches, and logs which
// hosts will go without a certificate. wildcard_ has to be settled before initACMEClient, which
// derives reservedOnDemand from it.
Error Manager::initACME(const config::Config& cfg, const Options& opts) {
  std::string provider = ToLower(TrimSpace(cfg.TLS.DNSProvider));
  if (!provider.empty() && provider != "cloudflare") {
    return Errorf("certs: unsupported tls.dns_provider {} (use \"cloudflare\" or leave empty)",
                  Quote(cfg.TLS.DNSProvider));
  }
  std::shared_ptr<platform::acme::DNSProvider> solver;
  if (provider == "cloudflare") {
    // The token is only tested for presence here; the provider that uses it comes ready-made in
    // the options.
    if (TrimSpace(cfg.TLS.CloudflareAPIToken).empty()) {
      return Error::New(
          "certs: tls.cloudflare_api_token is required when tls.dns_provider is cloudflare");
    }
    if (!opts.dns_provider) {
      return Error::New("certs: the Cloudflare DNS-01 provider is not available");
    }
    wildcard_ = true;
    solver = opts.dns_provider;
  }
  // With Cloudflare and base example.com this gives example.com, *.example.com,
  // dashboard.example.com and tcp.example.com. Without it the wildcard entry is empty and skipped.
  // IP addresses and repeats are dropped too, so the dashboard host may be missing from the list.
  for (std::string n : {base_, wildcard_ ? "*." + base_ : std::string(), dashboard_, tcp_host_}) {
    if (n.empty() || netguard::IsIP(n) || managed_set_.contains(n)) continue;
    managed_.push_back(n);
    managed_set_.insert(n);
  }
  QV_RETURN_IF_ERROR(initACMEClient(cfg, opts, true, solver));
  std::string email(TrimSpace(cfg.TLS.Email));
  log_.Info("TLS certificates via ACME",
            {{"ca", ca_url_}, {"email", email}, {"storage", storage_path_},
             {"dns_provider", provider}, {"names", joined(managed_)},
             {"on_demand", on_demand_ != nullptr}});
  // Without a wildcard, what is lost depends on on-demand TLS: with it only random tunnel hosts go
  // without, and without it custom domains do as well. With a wildcard only custom domains can be
  // affected, so that is logged as information.
  if (!wildcard_ && on_demand_) {
    log_.Warn("tls.dns_provider is not set: random tunnel hosts (<label>." + base_ +
              ") will not have valid certificates; only the apex, dashboard and tcp hosts, "
              "reserved subdomains (on demand) and verified custom domains will. Configure "
              "tls.dns_provider: cloudflare to obtain a wildcard certificate");
  } else if (!wildcard_) {
    log_.Warn("tls.dns_provider is not set and on-demand TLS is disabled: tunnel hosts (<label>." +
              base_ +
              ") and custom domains will not have valid certificates. Configure "
              "tls.dns_provider: cloudflare to obtain a wildcard certificate");
  } else if (!on_demand_) {
    log_.Info("on-demand TLS is disabled: custom domains will not get certificates");
  }
  return {};
}

// Builds the platform cache when platform is true and the on-demand cache when the configuration
// asks for it; with neither, it returns before storage is opened. The host fields must already be
// set, because the policy copies them.
Error Manager::initACMEClient(const config::Config& cfg, const Options& opts, bool platform,
                              std::shared_ptr<platform::acme::DNSProvider> solver) {
  bool on_demand = cfg.OnDemandTLS();
  if (!platform && !on_demand) return {};
  std::string storage = storagePath(cfg);
  auto st = platform::acme::FileStorage::Open(storage);
  if (!st.ok()) return Wrap(st.error(), "certs: creating tls.storage directory");
  storage_ = *st;
  storage_path_ = storage;
  ca_url_ = caURL(cfg.TLS.CA);
  // One registry serves both clients, so the HTTP handler and GetCertificate can answer a
  // challenge without knowing which client ordered it.
  challenges_ = opts.challenges ? opts.challenges
                                : std::make_shared<platform::acme::ChallengeRegistry>();
  std::string email(TrimSpace(cfg.TLS.Email));

  // A client with a DNS provider is not given the configured challenge types; one without it is.
  auto client = [&](std::shared_ptr<platform::acme::DNSProvider> dns)
      -> Result<std::shared_ptr<platform::acme::Client>> {
    platform::acme::ClientOptions co;
    co.directory_url = ca_url_;
    co.email = email;
    co.http = opts.acme_http;
    co.storage = storage_;
    co.challenges = challenges_;
    co.resolver = opts.resolver;
    co.timing = opts.acme_timing;
    if (dns) {
      co.dns_provider = dns;
    } else {
      co.challenge_types = opts.challenge_types;
    }
    return platform::acme::Client::New(std::move(co));
  };
  auto cacheFor = [&](std::shared_ptr<platform::acme::Client> c, bool with_decide) {
    platform::acme::CacheOptions o;
    o.client = std::move(c);
    o.issuer = ca_url_;
    o.storage = storage_;
    o.timing = opts.cache_timing;
    o.on_event = certEventLog(log_);
    o.clock = clock_;
    o.log = log_;
    if (with_decide) {
      // The callback shares ownership of the policy, so a decision still running on the blocking
      // pool keeps its cache and limiter alive. policy_ must therefore be set before this lambda
      // is called with with_decide.
      std::shared_ptr<const onDemandPolicy> policy = policy_;
      o.decide = [policy](Context ctx, std::string name, DecisionFor why) {
        return decideOffLoop(policy, std::move(ctx), std::move(name), why);
      };
      // Once per back-off step: nothing is ordered for the name in between.
      o.on_failure = certFailureLog(
          log_, "obtaining on-demand TLS certificate failed; serving the default certificate "
                "until the next try",
          clock_);
    } else {
      o.on_failure = certFailureLog(log_, "obtaining TLS certificate failed; trying again", clock_);
    }
    return platform::acme::Cache::New(std::move(o));
  };

  if (platform) {
    auto pc = client(solver);
    if (!pc.ok()) return Wrap(pc.error(), "certs");
    auto cache = cacheFor(*pc, false);
    if (!cache.ok()) return cache.error();
    platform_ = *cache;
  }
  if (on_demand) {
    auto p = std::make_shared<onDemandPolicy>();
    p->base = base_;
    p->dashboard = dashboard_;
    p->tcpHost = tcp_host_;
    p->cnameTarget = cname_target_;
    p->exactHosts = exact_hosts_;
    // Reserved subdomains need certificates of their own only in ACME mode without a wildcard. In
    // manual mode, or under a wildcard, they are refused on demand.
    p->reservedOnDemand = !wildcard_ && platform;
    p->domains = domains_;
    p->protectedSet = cfg.Protected();
    p->lookup = opts.lookup;
    p->decisions = std::make_unique<decisionCache>(10000);
    p->lookups = std::make_unique<ratelimit::Limiter>(50, 100);
    p->clock = clock_;
    p->log = log_;
    policy_ = p;
    // No DNS provider is passed even if the platform client has one: a custom domain's zone
    // belongs to its user and need not be within the provider's reach.
    auto oc = client(nullptr);
    if (!oc.ok()) return Wrap(oc.error(), "certs");
    auto cache = cacheFor(*oc, true);
    if (!cache.ok()) return cache.error();
    on_demand_ = *cache;
    if (email.empty()) {
      log_.Warn(
          "tls.email is not set: the ACME account for on-demand certificates has no contact "
          "address");
    }
  }
  return {};
}

Manager::~Manager() { (void)Close(); }  // never fails

// Can succeed only once, and not after Close. Holding mu_ throughout keeps Close from shutting the
// task gate between the check and the tasks' entry.
Error Manager::Start(const Context& ctx, asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  if (tasks_.Closed()) return Error::New("certs: manager is closed");
  if (started_) return Error::New("certs: already started");
  started_ = true;
  if (mode_ == "off") return {};
  // The background loops run under a context derived from the caller's, so they end when either
  // that one or Close cancels.
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  if (platform_) {
    // The platform names are obtained in the background; until they are,
    // their handshakes fail (the dashboard's) or get the default.
    // Always entered: the close shuts the gate under mu_, held here.
    asio::co_spawn(ex, manageLoop(run, tasks_.TryEnter()), asio::detached);
    platform_->Start(ex);
    log_.Info("managing TLS certificates", {{"names", joined(managed_)}, {"ca", ca_url_}});
  }
  if (on_demand_) on_demand_->Start(ex);
  if (mode_ == "manual") {
    asio::co_spawn(ex, watchManual(run, tasks_.TryEnter()), asio::detached);
  }
  return {};
}

asio::awaitable<void> Manager::manageLoop(Context ctx, Gate::Holder entry) {
  // Keeps the manager alive during the wait below, which uses platform_.
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  // The dashboard host's certificate is the default certificate: it is
  // ordered first. Each name then has its own retries (the cache logs each
  // failure), so a name that cannot validate keeps none of the others away.
  std::vector<std::string> order{dashboard_};
  for (const std::string& n : managed_) {
    if (n != dashboard_) order.push_back(n);
  }
  // The dashboard was put first without a check. If it is not managed, for instance because it is
  // an IP address, it must not be ordered.
  if (!managed_set_.contains(dashboard_)) order.erase(order.begin());
  (void)co_await platform_->Manage(ctx, std::move(order));
}

// May be called repeatedly, the destructor included. The first call cancels and stops everything;
// later ones skip to the final wait. Each wait gets its own close_wait within ctx, so the limits
// add up: domain certificates, two caches and the tasks allow up to 20 s by default.
Error Manager::Close(const Context& ctx) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Shutting the gate under mu_ decides which call does the work, and makes a later Start fail.
    if (!tasks_.Shut()) {
      cancel = CancelFunc();
    } else {
      cancel = cancel_;
      cancel();
      {
        auto limited = WithTimeout(ctx, timing_.close_wait);
        dom_->close(limited.first);
        limited.second();
      }
      // The caches are stopped before the storage is closed, since both work on it. One that
      // overruns its limit is logged and does not hold up the rest.
      for (platform::acme::Cache* c : {platform_.get(), on_demand_.get()}) {
        if (c == nullptr) continue;
        auto limited = WithTimeout(ctx, timing_.close_wait);
        if (!c->StopBlocking(limited.first)) {
          log_.Warn("certificate maintenance did not stop in time; continuing shutdown");
        }
        limited.second();
      }
      // The locks this process holds on names it was obtaining.
      if (storage_) storage_->Close();
    }
  }
  // This wait comes after mu_ is released, so a task that needs the lock can still finish.
  auto limited = WithTimeout(ctx, timing_.close_wait);
  (void)tasks_.CloseBlocking(limited.first);
  limited.second();
  return {};
}

platform::http::HandlerPtr Manager::HTTPChallengeHandler(platform::http::HandlerPtr next) const {
  // Without any ACME client there is no registry, and requests go straight to the given handler.
  if (!challenges_) return next;
  return platform::acme::HTTPChallengeHandler(challenges_, std::move(next), log_);
}

Result<CertificatePtr> Manager::manualCert() const {
  // Takes one snapshot of the loaded pair, so a reload in the meantime cannot change what this
  // handshake gets.
  std::shared_ptr<const loadedPair> p = manual_.load();
  if (!p) return Error::New("certs: no certificate loaded");
  return p->cert;
}

// In ACME mode the default is the dashboard host's certificate. Until that one has been obtained
// this is an error, and handshakes that fall back to it fail.
Result<CertificatePtr> Manager::defaultCert() {
  // Must come before the cache is touched, because manual mode leaves platform_ unset.
  if (mode_ == "manual") return manualCert();
  std::shared_ptr<const platform::acme::CachedCert> c = platform_->Cached(dashboard_);
  if (!c || !c->cert) return Errorf("certs: no certificate available for {}", Quote(dashboard_));
  return c->cert;
}

// Serves hosts at the base domain or one label under it. Manual files answer for all of them;
// otherwise managed names and wildcard hosts are read from the cache without waiting, and reserved
// subdomains may be ordered on demand.
asio::awaitable<Result<CertificatePtr>> Manager::platformCert(ClientHelloInfo hello,
                                                              std::string name) {
  if (mode_ == "manual") co_return manualCert();
  if (isPlatformName(name) || wildcard_) {
    std::shared_ptr<const platform::acme::CachedCert> c = platform_->Cached(name);
    if (c && c->cert) co_return c->cert;
    Error why = Errorf("certs: no certificate available for {}", Quote(hello.server_name));
    // The default certificate is the dashboard's own, so falling back would only miss the same
    // entry again.
    if (name == dashboard_) co_return why;
    log_.Debug("no managed certificate for host; using default certificate",
               {{"host", name}, {"error", why.Message()}});
  } else if (on_demand_ && policy_->reservedOnDemand) {
    // Get applies the on-demand decision, so an unreserved label ends in an error here and is
    // served the default certificate.
    Result<std::shared_ptr<const platform::acme::CachedCert>> got =
        co_await on_demand_->Get(hello.ctx, name);
    if (got.ok()) co_return (*got)->cert;
    log_.Debug("no certificate for tunnel host; using default certificate",
               {{"host", name}, {"error", got.error().Message()}});
  }
  co_return defaultCert();
}

// Also runs in manual mode, where on-demand certificates can sit beside the manual files. A
// refusal, a failed order or an IP address leads to the default certificate.
asio::awaitable<Result<CertificatePtr>> Manager::customCert(ClientHelloInfo hello,
                                                            std::string name) {
  if (on_demand_ && !netguard::IsIP(name)) {
    Result<std::shared_ptr<const platform::acme::CachedCert>> got =
        co_await on_demand_->Get(hello.ctx, name);
    if (got.ok()) co_return (*got)->cert;
    log_.Debug("no certificate for custom host; using default certificate",
               {{"host", name}, {"error", got.error().Message()}});
  }
  co_return defaultCert();
}

std::optional<platform::acme::Failure> Manager::OnDemandFailure(std::string_view host) const {
  if (!on_demand_) return std::nullopt;
  return on_demand_->FailureOf(platform::net::LowerHost(host));
}

std::vector<platform::acme::Failure> Manager::OnDemandFailures() const {
  if (!on_demand_) return {};
  return on_demand_->Failures();
}

// Returns false when on-demand TLS is off or the cache does not accept the retry for the name.
// Nothing is ordered here; the next handshake does that.
bool Manager::RetryOnDemand(std::string_view host) {
  if (!on_demand_) return false;
  std::string name = platform::net::LowerHost(host);
  if (!on_demand_->Retry(name)) return false;
  log_.Info("on-demand TLS certificate will be tried again at the next handshake",
            {{"name", name}});
  return true;
}

// Answers only for the base, dashboard and tcp hosts and for names that domainFor maps to
// themselves. A host one label under a tunnel domain maps to that domain instead and is refused.
Result<std::shared_ptr<X509>> Manager::LeafFor(std::string_view host) const {
  if (mode_ == "off") return Error::New("certs: TLS is disabled");
  std::string name = platform::net::LowerHost(host);
  if (name.empty()) return Error::New("certs: empty name");
  std::string domain;
  if (auto set = domains_ ? domains_->Domains() : nullptr) domain = domainFor(set, name);
  bool platform = name == dashboard_ || name == tcp_host_ || name == base_;
  if (!platform && domain != name) {
    return Errorf("certs: {} is not a platform or tunnel-domain apex", name);
  }
  // What GetCertificate serves for the name, without its waits.
  // An installed tunnel-domain certificate comes first in either mode; then
  // the manual files, or what the platform names' cache holds.
  CertificatePtr c;
  // The dashboard and tcp hosts skip the tunnel-domain certificates, and so does a protected base,
  // just as in GetCertificate.
  if (!platform) {
    c = dom_->serving(name);
  } else if (name == base_ && !prot_hosts_.contains(name)) {
    c = dom_->serving(base_);
  }
  if (!c && mode_ == "manual") {
    if (auto m = manualCert(); m.ok()) c = *m;
  } else if (!c && platform) {
    if (auto p = platform_->Cached(name); p) c = p->cert;
  }
  auto none = [&] {
    return Error::WithCauses(fmt::format("{}: {}", ErrNoCertificate.Message(), name),
                             {ErrNoCertificate});
  };
  if (!c || c->LeafDER().empty()) return none();
  const auto* der = reinterpret_cast<const unsigned char*>(c->LeafDER().data());
  // d2i_X509 advances the pointer it is given, so it gets the local one. The parsed certificate
  // belongs to the caller, and the shared pointer below frees it on every later return.
  X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->LeafDER().size()));
  if (x == nullptr) return Errorf("certs: parse the leaf served for {}", name);
  std::shared_ptr<X509> leaf(x, X509_free);
  // Whatever would be served counts only if it covers the name: manual files for other hosts are
  // reported as no certificate. The flag makes OpenSSL ignore the subject's common name, and 1 is
  // its only result for a match.
  if (X509_check_host(x, name.c_str(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) !=
      1) {
    return none();
  }
  return leaf;
}

// Chooses in a fixed order: challenge, dashboard and tcp hosts, the base domain with its labels,
// other tunnel domains, then custom hosts. The branches overlap, so moving one changes what some
// hosts are served.
asio::awaitable<Result<CertificatePtr>> Manager::GetCertificate(ClientHelloInfo hello) {
  if (mode_ == "off") co_return Error::New("certs: TLS is disabled");
  std::string name = platform::net::LowerHost(hello.server_name);
  // A client that sends no server name gets the default certificate.
  if (name.empty()) co_return defaultCert();
  // A validator offers this protocol alone and names the very host being validated, so the test
  // must come before any choice by name, or it would receive an ordinary certificate.
  if (challenges_ && hello.alpn.size() == 1 && hello.alpn[0] == "acme-tls/1") {
    // Every configuration of this process shares one challenge registry.
    // Without any ACME configuration (manual files alone) there is no
    // challenge to answer and the hello is served like any other.
    co_return challenges_->GetCertificate(hello);
  }
  // By default these hosts are one label under the base and would match the next branch, which
  // could give them the tunnel domain's certificate.
  if (name == dashboard_ || name == tcp_host_) {
    Result<CertificatePtr> r = co_await platformCert(hello, name);
    co_return r;
  }
  bool is_protected = prot_hosts_.contains(name);
  if (name == base_ || !tunnelLabel(name, base_).empty()) {
    // A protected host is not given the tunnel domain's certificate, even where that one would
    // cover it.
    if (!is_protected) {
      if (CertificatePtr c = dom_->serving(base_)) co_return c;
    }
    Result<CertificatePtr> r = co_await platformCert(hello, name);
    co_return r;
  }
  std::string domain;
  if (auto set = domains_ ? domains_->Domains() : nullptr) domain = domainFor(set, name);
  // A host outside the tunnel domains is treated as custom, and so is a protected one inside them.
  // The on-demand policy then decides whether it may have its own certificate.
  if (domain.empty() || is_protected) {
    Result<CertificatePtr> r = co_await customCert(hello, name);
    co_return r;
  }
  if (CertificatePtr c = dom_->serving(domain)) co_return c;
  log_.Debug("no certificate for tunnel domain yet; using default certificate",
             {{"host", name}, {"domain", domain}});
  // No order is started from here, so the handshake does not wait for the domain's certificate to
  // be issued.
  co_return defaultCert();
}

}  // namespace qv::certs
