/*
 * Supplies the certificates of an edge node from two sources: bundles handed in through SetBundle,
 * kept in bundles_ and mirrored to the store, and an ACME cache that orders certificates for
 * custom domains. GetCertificate chooses between them by name, and the cache asks decide's rules,
 * through nodeDecide, whether a name may have one. Start launches the expiry loop, and Close stops
 * it and the caches. mu_ guards the bundles, life_mu_ the start and stop state and warned_, and
 * acme_mu_ changes of ACME settings; where both are needed, acme_mu_ is taken before life_mu_.
 */
#include "internal/server/certs/node_source.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "internal/names/names.h"
#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/manager.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/store/store_core.h"

namespace qv::certs {

// RemoveBundle compares against this value to tell a bundle that was not stored from a delete that
// really failed.
const Error ErrBundleNotExist = Error::New("certs: bundle does not exist");

namespace {

namespace asio = boost::asio;
using platform::tls::CertificatePtr;
using platform::tls::ClientHelloInfo;
using namespace std::chrono_literals;

// A free coroutine with value parameters, since those live in its frame; a coroutine lambda's
// captures would be gone with the lambda. The locked pointer keeps the source alive across the
// await, and a source already destroyed gives an error.
asio::awaitable<Result<CertificatePtr>> nodeCertificateFor(std::weak_ptr<NodeSource> weak,
                                                           ClientHelloInfo hello) {
  std::shared_ptr<NodeSource> s = weak.lock();
  if (!s) co_return Error::New("certs: TLS is disabled");
  Result<CertificatePtr> r = co_await s->GetCertificate(std::move(hello));
  co_return r;
}

// The same pattern for the cache's question: the weak pointer is locked here and held until the
// decision is made.
asio::awaitable<Error> nodeDecide(std::weak_ptr<NodeSource> weak, Context ctx, std::string name,
                                  DecisionFor why) {
  std::shared_ptr<NodeSource> s = weak.lock();
  if (!s) co_return Error::New("certs: no node certificate source");
  std::shared_ptr<const NodeSource> source = std::move(s);
  Error e = co_await decideOffLoop(source, std::move(ctx), std::move(name), why);
  co_return e;
}

}  // namespace

// Fails only on an unsuitable mode or a TLS setup error. Stored bundles that cannot be loaded or
// parsed are logged and skipped, since a new one can still arrive through SetBundle.
Result<std::shared_ptr<NodeSource>> NodeSource::New(const config::Config& cfg,
                                                    std::shared_ptr<DomainLookup> lookup,
                                                    std::shared_ptr<const types::DomainSource> domains,
                                                    std::shared_ptr<BundleStore> store,
                                                    log::Logger log, NodeSourceOptions opts) {
  std::string mode = ToLower(TrimSpace(cfg.TLS.Mode));
  // An empty mode is accepted and means the same as off, because only "cluster" sets tls_on_
  // below.
  if (!mode.empty() && mode != "off" && mode != "cluster") {
    return Errorf("certs: an edge node needs tls.mode cluster (or off), not {}", Quote(cfg.TLS.Mode));
  }
  auto s = std::shared_ptr<NodeSource>(new NodeSource());
  s->cfg_ = cfg;
  s->log_ = log.With("component", "certs");
  s->lookup_ = std::move(lookup);
  // A null source is replaced by an empty-handed default, so later code can call domains_ without
  // a check.
  s->domains_ = domains ? std::move(domains)
                        : std::shared_ptr<const types::DomainSource>(
                              std::make_shared<types::StaticDomains>());
  s->store_ = std::move(store);
  s->protected_ = cfg.Protected();
  for (const std::string& h : s->protected_.Hosts) {
    // Hosts are lowered the same way as the server name in GetCertificate, since the set compares
    // exact strings.
    if (std::string n = platform::net::LowerHost(h); !n.empty()) s->prot_hosts_.insert(n);
  }
  if (std::string d = platform::net::LowerHost(s->protected_.Dashboard); !d.empty()) s->prot_hosts_.insert(d);
  if (opts.clock) s->clock_ = opts.clock;
  // Zero or less would leave the expiry loop with no real pause between rounds, so it becomes one
  // hour.
  if (opts.expiry_check <= 0s) opts.expiry_check = 1h;
  s->opts_ = std::move(opts);
  s->tls_on_ = mode == "cluster";
  s->decisions_ = std::make_unique<decisionCache>(10000);
  s->lookups_ = std::make_unique<ratelimit::Limiter>(50, 100);
  s->challenges_ = s->opts_.challenges ? s->opts_.challenges
                                       : std::make_shared<platform::acme::ChallengeRegistry>();

  if (s->store_) {
    std::map<std::string, DomainBundle> stored;
    if (Error e = s->store_->Load(&stored)) {
      s->log_.Error("loading stored certificate bundles failed; waiting for the control server",
                    {{"error", e.Message()}});
    }
    for (auto& [raw, b] : stored) {
      auto domain = normalizeDomain(raw);
      if (!domain.ok()) {
        s->log_.Warn("skipping stored bundle with an invalid domain name", {{"domain", raw}});
        continue;
      }
      auto parsed = parseBundle(*domain, b.CertPEM, b.KeyPEM);
      // Wiped before the result is looked at, so the key text of a skipped bundle is cleared as
      // well.
      SecureWipe(b.KeyPEM);
      if (!parsed.ok()) {
        s->log_.Warn("skipping unusable stored certificate bundle",
                     {{"domain", *domain}, {"error", parsed.error().Message()}});
        continue;
      }
      s->log_.Info("loaded stored certificate bundle",
                   {{"domain", *domain},
                    {"serial", parsed->bundle.Serial},
                    {"not_after", json::FormatTime(parsed->bundle.NotAfter)}});
      s->bundles_[*domain] = held{std::move(parsed->bundle), parsed->cert};
    }
  }

  if (s->tls_on_) {
    platform::tls::TLSServerOptions to;
    // The third protocol is the one ACME uses for TLS-ALPN-01 validation; without it here such a
    // handshake could not be negotiated.
    to.next_protos = {"h2", "http/1.1", "acme-tls/1"};
    to.min_version = "TLSv1.2";
    // The config is a member of the source and holds this callback, so a strong pointer would form
    // a cycle and neither would be freed.
    std::weak_ptr<NodeSource> weak = s;
    to.get_certificate = [weak](ClientHelloInfo hello) {
      return nodeCertificateFor(weak, std::move(hello));
    };
    auto tc = platform::tls::TLSConfig::New(std::move(to));
    if (!tc.ok()) return Wrap(tc.error(), "certs");
    s->tls_config_ = *tc;
  }
  return s;
}

NodeSource::~NodeSource() { (void)Close(); }  // never fails

// The bundle is parsed before anything changes, so a bad one leaves the current certificate in
// place. An expired one is installed with a warning. An error from the store comes after the swap,
// so the caller can get an error although the new certificate is already served.
Error NodeSource::SetBundle(std::string_view raw, std::string_view cert_pem,
                            std::string_view key_pem) {
  auto domain = normalizeDomain(raw);
  if (!domain.ok()) return domain.error();
  auto parsed = parseBundle(*domain, cert_pem, key_pem);
  if (!parsed.ok()) return parsed.error();
  if (static_cast<std::chrono::system_clock::time_point>(parsed->bundle.NotAfter) <
      static_cast<std::chrono::system_clock::time_point>(clock_->Now())) {
    log_.Warn("installing an expired certificate bundle",
              {{"domain", *domain}, {"serial", parsed->bundle.Serial}});
  }
  std::string before;
  bool had = false;
  // The copy is made before the bundle is moved into the map. Logging and saving work from it
  // after mu_ is released, so disk work does not hold up handshakes.
  DomainBundle copy = parsed->bundle;
  {
    std::unique_lock lk(mu_);
    auto it = bundles_.find(*domain);
    if (it != bundles_.end()) {
      had = true;
      before = it->second.bundle.Serial;
    }
    bundles_[*domain] = held{std::move(parsed->bundle), parsed->cert};
  }
  // Pushing the same serial again logs nothing, but the bundle is still replaced and saved.
  if (!had || before != copy.Serial) {
    log_.Info("installed certificate bundle", {{"domain", *domain},
                                                {"serial", copy.Serial},
                                                {"not_after", json::FormatTime(copy.NotAfter)}});
  }
  Error err;
  if (store_) {
    if (Error e = store_->Save(*domain, copy)) {
      err = Wrapf(e, "certs: persisting bundle of {} (served from memory)", *domain);
    }
  }
  // Clears the extra copy of the key, whether or not the save worked; the bundle in the map keeps
  // its own.
  SecureWipe(copy.KeyPEM);
  return err;
}

// The store is asked to delete even if memory held nothing, because a stored bundle may have been
// skipped as unusable at startup. An invalid name is ignored without a message.
void NodeSource::RemoveBundle(std::string_view raw) {
  auto domain = normalizeDomain(raw);
  if (!domain.ok()) return;
  bool had = false;
  {
    std::unique_lock lk(mu_);
    had = bundles_.erase(*domain) > 0;
  }
  if (store_) {
    if (Error e = store_->Delete(*domain); e && !Is(e, ErrBundleNotExist)) {
      log_.Warn("deleting stored certificate bundle failed",
                {{"domain", *domain}, {"error", e.Message()}});
    }
  }
  if (had) log_.Info("removed certificate bundle", {{"domain", *domain}});
}

std::optional<DomainBundle> NodeSource::Bundle(std::string_view domain) const {
  std::string name = platform::net::LowerHost(domain);
  std::shared_lock lk(mu_);
  auto it = bundles_.find(name);
  if (it == bundles_.end()) return std::nullopt;
  return it->second.bundle;  // a copy with its own byte strings
}

std::vector<CertInventory> NodeSource::Inventory() const {
  std::vector<CertInventory> out;
  std::shared_lock lk(mu_);
  for (const auto& [domain, h] : bundles_) {  // the map keeps byte order
    out.push_back(CertInventory{domain, h.bundle.Serial, h.bundle.NotAfter});
  }
  return out;
}

// Builds a complete new cache and publishes it last, so each failure on the way leaves the
// settings in use as they were. Holding acme_mu_ throughout makes calls run one after another.
// Does nothing when TLS or on-demand certificates are off, after Close, or when both values are
// unchanged.
void NodeSource::SetACME(std::string_view email_raw, std::string_view ca_raw) {
  if (!tls_on_ || !cfg_.OnDemandTLS()) return;
  std::string email(TrimSpace(email_raw));
  std::string ca = caURL(ca_raw);
  std::lock_guard lk(acme_mu_);
  std::optional<asio::any_io_executor> ex;
  {
    // life_mu_ is held just long enough to see whether the source is closed and to copy the
    // executor, which is unset until Start.
    std::lock_guard life(life_mu_);
    if (loop_.Closed()) return;
    ex = ex_;
  }
  std::shared_ptr<const nodeACME> cur = acme_.load();
  if (cur && cur->email == email && cur->ca == ca) return;
  std::string data(TrimSpace(cfg_.DataDir));
  // With no data directory set this is data/certs/ondemand under the working directory; it is then
  // made absolute so the log shows the real place.
  std::string dir = (std::filesystem::path(data.empty() ? "data" : data) / "certs" / "ondemand").string();
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec) dir = abs.string();
  // Opened once and shared by each later cache, so a change of email or CA keeps using the same
  // storage.
  if (!storage_) {
    auto st = platform::acme::FileStorage::Open(dir);
    if (!st.ok()) {
      log_.Error("on-demand certificates disabled: cannot create storage",
                 {{"path", dir}, {"error", st.error().Message()}});
      return;
    }
    storage_ = *st;
  }
  platform::acme::ClientOptions co;
  co.directory_url = ca;
  co.email = email;
  co.http = opts_.acme_http;
  co.storage = storage_;
  // Clients share one registry, the same one GetCertificate and HTTPChallengeHandler answer from,
  // so a challenge set by an order can be found by either.
  co.challenges = challenges_;
  co.challenge_types = opts_.challenge_types;
  auto client = platform::acme::Client::New(std::move(co));
  if (!client.ok()) {
    log_.Error("on-demand certificates disabled", {{"error", client.error().Message()}});
    return;
  }
  platform::acme::CacheOptions o;
  o.client = *client;
  o.issuer = ca;
  o.storage = storage_;
  o.timing = opts_.cache_timing;
  o.clock = clock_;
  o.log = log_;
  o.on_event = certEventLog(log_);
  // Once per back-off step: the name's handshakes fail without an order
  // until its next try.
  o.on_failure = certFailureLog(
      log_, "obtaining on-demand TLS certificate failed; trying again after the back-off", clock_);
  // The source owns the cache and the cache owns this callback; a weak pointer keeps that from
  // becoming a cycle.
  std::weak_ptr<NodeSource> weak = weak_from_this();
  o.decide = [weak](Context ctx, std::string name, DecisionFor why) {
    return nodeDecide(weak, std::move(ctx), std::move(name), why);
  };
  auto cache = platform::acme::Cache::New(std::move(o));
  if (!cache.ok()) {
    log_.Error("on-demand certificates disabled", {{"error", cache.error().Message()}});
    return;
  }
  // Before Start there is no executor, and the cache is published without being started here.
  if (ex) (*cache)->Start(*ex);
  auto next = std::make_shared<nodeACME>();
  next->email = email;
  next->ca = ca;
  next->cache = *cache;
  // The replaced cache is not stopped here, since handshakes that loaded it may still be waiting
  // on it. Close stops it together with the current one.
  if (cur) old_caches_.push_back(cur->cache);
  acme_.store(next);
  log_.Info("on-demand certificates enabled for custom domains", {{"ca", ca}, {"storage", dir}});
}

// Order matters: challenge handshakes first, then bundles of tunnel domains, then the ACME cache.
// Needs a server name in each case.
asio::awaitable<Result<CertificatePtr>> NodeSource::GetCertificate(ClientHelloInfo hello) {
  if (!tls_on_) co_return Error::New("certs: TLS is disabled");
  std::string name = platform::net::LowerHost(hello.server_name);
  // This snapshot keeps the cache alive over the await below, even if SetACME puts another one in
  // place meanwhile.
  std::shared_ptr<const nodeACME> acme = acme_.load();
  // A TLS-ALPN-01 validator offers this protocol and no other, so the list must have exactly one
  // entry. A client that offers it among others is treated as an ordinary one.
  if (hello.alpn.size() == 1 && hello.alpn[0] == "acme-tls/1") {
    if (!acme || name.empty()) co_return Error::New("certs: no ACME challenge configured");
    co_return challenges_->GetCertificate(hello);
  }
  if (name.empty()) co_return Error::New("certs: a server name (SNI) is required");
  // Protected hosts skip the bundle search. They can still reach the cache, where decideNow
  // refuses them as protected.
  if (!prot_hosts_.contains(name)) {
    std::string domain = domainFor(domains_->Domains(), name);
    if (!domain.empty()) {
      // The lock ends with this block and so is not held across the co_await further down.
      std::shared_lock lk(mu_);
      auto it = bundles_.find(domain);
      if (it != bundles_.end()) co_return it->second.cert;
      // A name under a tunnel domain without a bundle ends here; it does not fall through to ACME,
      // which decideNow would refuse for it anyway.
      co_return Errorf("certs: no certificate for {} yet", domain);
    }
  }
  if (acme && !netguard::IsIP(name)) {
    Result<std::shared_ptr<const platform::acme::CachedCert>> got =
        co_await acme->cache->Get(hello.ctx, name);
    if (!got.ok()) co_return got.error();
    co_return (*got)->cert;
  }
  co_return Errorf("certs: no certificate for {}", Quote(name));
}

// Runs both halves in turn: decideNow settles what it can without a lookup, and decideStored
// handles the rest with the request that decideNow filled in.
Error NodeSource::decide(const Context& ctx, std::string_view raw, DecisionFor why) const {
  pendingLookup next;
  if (std::optional<Error> settled = decideNow(raw, &next, why)) return *settled;
  return decideStored(ctx, next);
}

// A returned value is final; nullopt means next describes a lookup still to be made. The fixed
// rules come before the cached decisions, so a host that becomes covered by a tunnel domain is
// refused at once even if an earlier yes is still cached.
std::optional<Error> NodeSource::decideNow(std::string_view raw, pendingLookup* next,
                                           DecisionFor why) const {
  if (!lookup_) return notAllowed("no reservation lookup is configured");
  auto norm = names::NormalizeHostname(raw);
  if (!norm.ok()) return notAllowed("invalid host name");
  const std::string h = *norm;
  if (netguard::IsIP(h)) return notAllowed("{} is an IP address", h);
  // The validator returns an error for an unsuitable name, so a true value here means refusal.
  if (names::ValidateCustomDomain(h, "")) return notAllowed("{} cannot be a custom domain", h);
  types::DomainsPtr set = domains_->Domains();
  if (coveredByDomains(set, h) || (set && set->IsServiceHost(h))) {
    return notAllowed("{} lies under a tunnel domain", h);
  }
  if (types::CoveredByProtected(h, protected_)) return notAllowed("{} is a protected host", h);
  return decideCached(*decisions_, *lookups_, h, "custom", clock_->Now(), why, next);
}

// Call it only after decideNow returned nullopt: that has ruled out a null lookup_, which is
// dereferenced here.
Error NodeSource::decideStored(const Context& ctx, const pendingLookup& next) const {
  return decideByLookup(ctx, next, *lookup_, *decisions_, log_,
                        "on-demand certificate decision: lookup failed");
}

// Collects the findings under mu_ and logs after releasing it, so the two locks are not held
// together. warned_ is what keeps a message from repeating each round.
void NodeSource::checkExpiry() {
  auto now = static_cast<std::chrono::system_clock::time_point>(clock_->Now());
  std::vector<std::pair<std::string, std::string>> expired, soon;
  {
    std::shared_lock lk(mu_);
    for (const auto& [domain, h] : bundles_) {
      auto not_after = static_cast<std::chrono::system_clock::time_point>(h.bundle.NotAfter);
      if (not_after < now) {
        expired.emplace_back(domain, h.bundle.Serial);
      } else if (not_after - now < std::chrono::hours(24 * 14)) {
        soon.emplace_back(domain, h.bundle.Serial);
      }
    }
  }
  std::lock_guard lk(life_mu_);
  for (const auto& [domain, serial] : expired) {
    // The prefix keeps the two stages apart. Serial 0a is marked "0a" when it expires soon and
    // "expired:0a" once it has, so each stage is logged once, and a bundle with a new serial
    // starts afresh.
    std::string mark = "expired:" + serial;
    if (warned_[domain] == mark) continue;
    warned_[domain] = mark;
    log_.Error("certificate bundle has expired; waiting for the control server to push a new one",
               {{"domain", domain}, {"serial", serial}});
  }
  for (const auto& [domain, serial] : soon) {
    if (warned_[domain] == serial) continue;
    warned_[domain] = serial;
    log_.Warn("certificate bundle expires soon", {{"domain", domain}, {"serial", serial}});
  }
}

platform::http::HandlerPtr NodeSource::HTTPChallengeHandler(platform::http::HandlerPtr next) const {
  if (!tls_on_) return next;
  // The registry answers only the challenges of this node's own orders;
  // before any ACME settings it holds none and everything passes on.
  return platform::acme::HTTPChallengeHandler(challenges_, std::move(next), log_);
}

// A second call does nothing, and neither does a call after the gate has been shut. The gate entry
// moves into the loop, which is how Close can wait for the loop to end.
void NodeSource::Start(const Context& ctx, asio::any_io_executor ex) {
  std::shared_ptr<const nodeACME> acme;
  {
    std::lock_guard lk(life_mu_);
    if (started_) return;
    Gate::Holder entry = loop_.TryEnter();
    if (!entry) return;
    started_ = true;
    ex_ = ex;
    auto [run, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    asio::co_spawn(ex, expiryLoop(run, std::move(entry)), asio::detached);
    acme = acme_.load();
  }
  // Starts the cache that acme_ held when it was read above, after life_mu_ is released.
  if (acme) acme->cache->Start(ex);
}

// Checks once right away, then after each pause. Its pointer to the source means the destructor
// cannot run while the loop does, so the loop has to be ended by Close or by the context given to
// Start.
asio::awaitable<void> NodeSource::expiryLoop(Context ctx, Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  for (;;) {
    checkExpiry();
    if (co_await Sleep(ctx, opts_.expiry_check)) break;
  }
}

Error NodeSource::Close(const Context& ctx) {
  std::vector<std::shared_ptr<platform::acme::Cache>> caches;
  {
    std::lock_guard lk(acme_mu_);
    bool first = false;
    {
      std::lock_guard life(life_mu_);
      // Shut is true for the first caller only, and that call alone cancels the loop and collects
      // the caches. Later calls skip to waiting for the loop.
      if (loop_.Shut()) {
        first = true;
        cancel_();
      }
    }
    if (first) {
      if (auto cur = acme_.load()) caches.push_back(cur->cache);
      caches.insert(caches.end(), old_caches_.begin(), old_caches_.end());
      old_caches_.clear();
    }
  }
  // The waiting is done without locks, because the loop takes life_mu_ in checkExpiry and could
  // not finish while it was held here. Each cache gets its own 5 seconds and the loop 5 more, so
  // with one current and two replaced caches Close can take up to about 20 seconds.
  for (auto& c : caches) {
    auto limited = WithTimeout(ctx, 5s);
    if (!c->StopBlocking(limited.first)) {
      log_.Warn("certificate maintenance did not stop in time; continuing shutdown");
    }
    limited.second();
  }
  // The storage is closed only after the caches were told to stop, since they work on it.
  if (!caches.empty() && storage_) storage_->Close();
  auto limited = WithTimeout(ctx, 5s);
  (void)loop_.CloseBlocking(limited.first);
  limited.second();
  return {};
}

}  // namespace qv::certs
