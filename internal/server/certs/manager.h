// The control server's certificate manager: mode "off" or "acme" (platform
// names managed up front, verified custom domains and reserved subdomains on
// demand), answering every handshake of the HTTPS listener and the ACME
// challenges of the plain-HTTP one.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/certs/decide.h"
#include "internal/server/certs/hosts.h"
#include "internal/server/config/config.h"

namespace qv::certs {

struct Options {
  std::shared_ptr<DomainLookup> lookup;
  std::shared_ptr<const types::DomainSource> domains;
  log::Logger log;
  // Outbound calls to the CA (default: the HTTP client, no redirects, 1 MiB).
  std::shared_ptr<platform::http::HTTPDoer> acme_http;
  // DNS-01 for the wildcard (required with tls.dns_provider) and the
  // resolver of its propagation check.
  std::shared_ptr<platform::acme::DNSProvider> dns_provider;
  std::shared_ptr<const platform::dns::Resolver> resolver;
  std::shared_ptr<platform::acme::ChallengeRegistry> challenges;
  std::vector<std::string> challenge_types;  // empty: HTTP-01, then TLS-ALPN-01
  platform::acme::CacheTiming timing;
};

// The hosts of the listen addresses: the HTTP listener's host when it is the
// HTTPS one's too and not unspecified, and both ports (0 when unusable).
struct ChallengeAddrs {
  std::string host;
  int http_port = 0, https_port = 0;
};
ChallengeAddrs challengeAddrs(std::string_view http, std::string_view https);
// "", "production" and "staging" name Let's Encrypt's directories; anything
// else is a directory URL.
std::string caURL(std::string_view configured);

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewWithOptions(const config::Config& cfg, Options opts);
  ~Manager();

  const std::string& Mode() const { return mode_; }
  const std::vector<std::string>& Managed() const { return managed_; }
  // Starts managing the platform names in the background.
  Error Start(const Context& ctx);
  // Ends certificate management within ctx (each wait at most 5 s).
  void Close(const Context& ctx = Context::Background());
  // Blocks for an on-demand issuance (at most the handshake wait): run it on
  // the blocking pool.
  Result<platform::tls::CertificatePtr> GetCertificate(const platform::tls::ClientHelloInfo& hello);
  platform::http::HandlerPtr HTTPChallengeHandler(platform::http::HandlerPtr next) const;

 private:
  Manager() = default;
  Result<platform::tls::CertificatePtr> fromCache(platform::acme::Cache& c, const std::string& name);
  Result<platform::tls::CertificatePtr> platformCert(const std::string& name);
  Result<platform::tls::CertificatePtr> defaultCert();

  std::string mode_ = "off";
  std::string base_, dashboard_, tcp_host_;
  log::Logger log_;
  bool wildcard_ = false;
  std::vector<std::string> managed_;
  std::set<std::string> managed_set_;
  std::string ca_url_;
  std::shared_ptr<onDemandPolicy> policy_;
  std::shared_ptr<platform::acme::FileStorage> storage_;
  std::shared_ptr<platform::acme::ChallengeRegistry> challenges_;
  std::shared_ptr<platform::acme::Cache> platform_, on_demand_;

  std::mutex mu_;
  bool started_ = false, closed_ = false;
  CancelFunc cancel_;
  std::thread manage_;
};

}  // namespace qv::certs
