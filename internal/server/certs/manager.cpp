#include "internal/server/certs/manager.h"

#include <openssl/x509.h>

#include <filesystem>

#include "internal/platform/format/format.h"

namespace qv::certs {
namespace {

using platform::tls::CertificatePtr;
using namespace std::chrono_literals;

std::pair<std::string, int> splitListen(std::string_view addr) {
  std::string a = normKeyword(addr);
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return {"", 0};
  std::string host = a.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string port = a.substr(colon + 1);
  int p = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return {host, 0};
  }
  p = std::stoi(port);
  return {host, p >= 1 && p <= 65535 ? p : 0};
}

}  // namespace

ChallengeAddrs challengeAddrs(std::string_view http, std::string_view https) {
  auto [h1, p1] = splitListen(http);
  auto [h2, p2] = splitListen(https);
  ChallengeAddrs out{"", p1, p2};
  if (!h1.empty() && h1 == h2 && h1 != "0.0.0.0" && h1 != "::") out.host = h1;
  return out;
}

std::string caURL(std::string_view configured) {
  std::string k = normKeyword(configured);
  if (k.empty() || k == "production") return "https://acme-v02.api.letsencrypt.org/directory";
  if (k == "staging") return "https://acme-staging-v02.api.letsencrypt.org/directory";
  size_t b = configured.find_first_not_of(" \t\r\n");
  size_t e = configured.find_last_not_of(" \t\r\n");
  return std::string(configured.substr(b, e - b + 1));
}

Result<std::shared_ptr<Manager>> Manager::NewWithOptions(const config::Config& cfg, Options opts) {
  auto m = std::shared_ptr<Manager>(new Manager());
  m->log_ = opts.log.With("component", "certs");
  std::string mode = normKeyword(cfg.TLS.Mode);
  if (mode.empty() || mode == "off") return m;
  if (mode == "manual") {
    return Error::New("certs: tls.mode \"manual\" is not supported by this build yet");
  }
  if (mode != "acme") {
    return Errorf("certs: unsupported tls.mode {} (want off, manual or acme)", Quote(cfg.TLS.Mode));
  }
  m->mode_ = mode;
  m->base_ = normHost(cfg.BaseDomain);
  if (m->base_.empty()) return Error::New("certs: base_domain is required when TLS is enabled");
  m->dashboard_ = normHost(cfg.DashboardHost);
  if (m->dashboard_.empty()) m->dashboard_ = "dashboard." + m->base_;
  m->tcp_host_ = normHost(cfg.TCPHost);
  if (m->tcp_host_.empty()) m->tcp_host_ = "tcp." + m->base_;
  std::string cname = normHost(cfg.CustomDomains.CNAMETarget);
  if (cname.empty()) cname = "custom." + m->base_;

  std::string provider = normKeyword(cfg.TLS.DNSProvider);
  if (!provider.empty() && provider != "cloudflare") {
    return Errorf("certs: unsupported tls.dns_provider {} (use \"cloudflare\" or leave empty)",
                  Quote(cfg.TLS.DNSProvider));
  }
  if (provider == "cloudflare") {
    if (normKeyword(cfg.TLS.CloudflareAPIToken).empty()) {
      return Error::New(
          "certs: tls.cloudflare_api_token is required when tls.dns_provider is cloudflare");
    }
    if (!opts.dns_provider) return Error::New("certs: the Cloudflare DNS-01 provider is not available");
    m->wildcard_ = true;
  }
  for (std::string n : {m->base_, m->wildcard_ ? "*." + m->base_ : std::string(), m->dashboard_,
                        m->tcp_host_}) {
    if (n.empty() || isIP(n) || m->managed_set_.contains(n)) continue;
    m->managed_.push_back(n);
    m->managed_set_.insert(n);
  }

  std::string storage = normKeyword(cfg.TLS.Storage).empty() ? "" : cfg.TLS.Storage;
  if (storage.empty()) {
    std::string data = cfg.DataDir.empty() ? "data" : cfg.DataDir;
    storage = (std::filesystem::path(data) / "certs").string();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(storage, ec);
  if (!ec) storage = abs.string();
  auto st = platform::acme::FileStorage::Open(storage);
  if (!st.ok()) return Wrap(st.error(), "certs: creating tls.storage directory");
  m->storage_ = *st;
  m->ca_url_ = caURL(cfg.TLS.CA);
  m->challenges_ = opts.challenges ? opts.challenges
                                   : std::make_shared<platform::acme::ChallengeRegistry>();
  std::string email = normKeyword(cfg.TLS.Email).empty() ? "" : cfg.TLS.Email;
  if (!email.empty()) {
    size_t b = email.find_first_not_of(" \t"), e = email.find_last_not_of(" \t");
    email = email.substr(b, e - b + 1);
  }

  auto client = [&](bool with_dns) -> Result<std::shared_ptr<platform::acme::Client>> {
    platform::acme::ClientOptions co;
    co.directory_url = m->ca_url_;
    co.email = email;
    co.http = opts.acme_http;
    co.storage = m->storage_;
    co.challenges = m->challenges_;
    co.resolver = opts.resolver;
    if (with_dns) {
      co.dns_provider = opts.dns_provider;
    } else {
      co.challenge_types = opts.challenge_types;
    }
    return platform::acme::Client::New(std::move(co));
  };
  auto cacheFor = [&](std::shared_ptr<platform::acme::Client> c, bool on_demand) {
    platform::acme::CacheOptions o;
    o.client = std::move(c);
    o.issuer = m->ca_url_;
    o.storage = m->storage_;
    o.timing = opts.timing;
    auto log = m->log_;
    o.on_event = [log](std::string_view ev, std::string_view id, std::string_view issuer,
                       bool renewal) {
      if (ev != "cert_obtained") return;
      log.Info(renewal ? "TLS certificate renewed" : "TLS certificate obtained",
               {{"identifier", id}, {"issuer", issuer}});
    };
    if (on_demand) {
      auto policy = m->policy_;
      o.decide = [policy](const Context& ctx, std::string_view name) {
        return policy->decide(ctx, name);
      };
    }
    return platform::acme::Cache::New(std::move(o));
  };
  auto pc = client(m->wildcard_);
  if (!pc.ok()) return Wrap(pc.error(), "certs");
  auto platform_cache = cacheFor(*pc, false);
  if (!platform_cache.ok()) return platform_cache.error();
  m->platform_ = *platform_cache;

  if (cfg.OnDemandTLS()) {
    auto p = std::make_shared<onDemandPolicy>();
    p->base = m->base_;
    p->dashboard = m->dashboard_;
    p->tcpHost = m->tcp_host_;
    p->cnameTarget = cname;
    p->exactHosts = {m->base_, m->dashboard_, m->tcp_host_};
    p->reservedOnDemand = !m->wildcard_;
    p->domains = opts.domains ? opts.domains : cfg.StaticDomains();
    p->protectedSet = cfg.Protected();
    p->lookup = opts.lookup;
    p->decisions = std::make_unique<decisionCache>(10000);
    p->lookups = std::make_unique<ratelimit::Limiter>(50, 100);
    p->log = m->log_;
    m->policy_ = p;
    auto oc = client(false);
    if (!oc.ok()) return Wrap(oc.error(), "certs");
    auto od = cacheFor(*oc, true);
    if (!od.ok()) return od.error();
    m->on_demand_ = *od;
    if (email.empty()) {
      m->log_.Warn("tls.email is not set: the ACME account for on-demand certificates has no contact address");
    }
  }
  std::string names;
  for (const auto& n : m->managed_) names += (names.empty() ? "" : ", ") + n;
  m->log_.Info("TLS certificates via ACME", {{"ca", m->ca_url_}, {"email", email},
                                             {"storage", storage}, {"dns_provider", provider},
                                             {"names", names}, {"on_demand", m->on_demand_ != nullptr}});
  return m;
}

Manager::~Manager() { Close(); }

Error Manager::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return Error::New("certs: manager is closed");
  if (started_) return Error::New("certs: already started");
  started_ = true;
  if (mode_ == "off") return {};
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  // The platform names are obtained in the background; handshakes for them
  // fail until they are there.
  manage_ = std::thread([this, run = run] {
    for (std::chrono::seconds wait = 1s; !run.Done(); wait = std::min<std::chrono::seconds>(wait * 2, 300s)) {
      Error err = platform_->Manage(run, managed_);
      if (!err) break;
      log_.Warn("obtaining TLS certificates failed", {{"error", err.Message()}});
      platform::acme::SleepFor(run, wait);
    }
  });
  platform_->Start();
  if (on_demand_) on_demand_->Start();
  std::string names;
  for (const auto& n : managed_) names += (names.empty() ? "" : ", ") + n;
  log_.Info("managing TLS certificates", {{"names", names}, {"ca", ca_url_}});
  return {};
}

void Manager::Close(const Context& ctx) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = cancel_;
  }
  cancel();
  for (auto* c : {platform_.get(), on_demand_.get()}) {
    if (c == nullptr) continue;
    auto [wait, done] = WithTimeout(ctx, 5s);
    if (!c->Stop(wait)) {
      log_.Warn("certificate maintenance did not stop in time; continuing shutdown");
    }
    done();
  }
  if (manage_.joinable()) manage_.join();
  if (storage_) storage_->Close();
}

Result<CertificatePtr> Manager::fromCache(platform::acme::Cache& c, const std::string& name) {
  auto got = c.Get(Context::Background(), name);
  if (!got.ok()) return got.error();
  return (*got)->cert;
}

Result<CertificatePtr> Manager::defaultCert() { return fromCache(*platform_, dashboard_); }

Result<CertificatePtr> Manager::platformCert(const std::string& name) {
  if (managed_set_.contains(name) || wildcard_) {
    auto got = fromCache(*platform_, name);
    if (got.ok() || name == dashboard_) return got;
    log_.Debug("no managed certificate for host; using default certificate",
               {{"host", name}, {"error", got.error().Message()}});
  } else if (on_demand_ && policy_->reservedOnDemand) {
    auto got = fromCache(*on_demand_, name);
    if (got.ok()) return got;
    log_.Debug("no certificate for tunnel host; using default certificate",
               {{"host", name}, {"error", got.error().Message()}});
  }
  return defaultCert();
}

Result<CertificatePtr> Manager::GetCertificate(const platform::tls::ClientHelloInfo& hello) {
  if (mode_ == "off") return Error::New("certs: TLS is disabled");
  std::string name = normHost(hello.server_name);
  if (name.empty()) return defaultCert();
  if (hello.alpn.size() == 1 && hello.alpn[0] == "acme-tls/1") {
    return challenges_->GetCertificate(hello);
  }
  if (name == dashboard_ || name == tcp_host_ || name == base_ || !tunnelLabel(name, base_).empty()) {
    return platformCert(name);
  }
  if (on_demand_ && !isIP(name)) {
    auto got = fromCache(*on_demand_, name);
    if (got.ok()) return got;
    log_.Debug("no certificate for custom host; using default certificate",
               {{"host", name}, {"error", got.error().Message()}});
  }
  return defaultCert();
}

platform::http::HandlerPtr Manager::HTTPChallengeHandler(platform::http::HandlerPtr next) const {
  if (!challenges_) return next;
  return platform::acme::HTTPChallengeHandler(challenges_, std::move(next));
}

}  // namespace qv::certs
