// The certificate manager's per-tunnel-domain certificates: one certificate
// for D and *.D per extra tunnel domain, either obtained by DNS-01 with the
// domain's own Cloudflare token and kept renewed by one maintenance task per
// domain, or installed in memory by the tunnel-domain manager.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/storage.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/certs/bundle.h"
#include "internal/server/config/config.h"

namespace qv::certs {

// "certs: no certificate for this domain"
extern const Error ErrNoCertificate;
// "certs: ACME is not enabled on the control server (tls.mode acme)"
extern const Error ErrACMEDisabled;
// "certs: the domain is not managed"
extern const Error ErrNotManaged;

// The outcome of one issuance: Kind "obtained" or "failed" (with Err).
// Serial is the certificate in place once the attempt ended: the new one
// when obtained, the one still served (empty: none) when it failed, so a
// listener that handles the event late can tell whether a newer
// certificate has superseded it.
struct CertEvent {
  std::string Domain;
  std::string Kind;
  Error Err;
  std::string Serial;
};

// A certificate request for D and *.D (DER), with its names in order.
struct CertRequest {
  std::string der;
  std::vector<std::string> names;
};

// What an issuer hands back: the chain's PEM text (leaf first) and, when the
// issuer made the key itself rather than using the request's, that key.
struct IssuedChain {
  std::string chain_pem;
  std::string key_pem;  // empty: the request's own key
};

// Issues and revokes tunnel-domain certificates.
class DomainIssuer {
 public:
  virtual ~DomainIssuer() = default;
  virtual boost::asio::awaitable<Result<IssuedChain>> Issue(Context ctx, std::string domain,
                                                            std::string token,
                                                            CertRequest req) = 0;
  virtual boost::asio::awaitable<Error> Revoke(Context ctx, std::string cert_pem, int reason) = 0;
};

// Waits of domain maintenance; tests shorten them.
struct DomainTiming {
  // By the number of earlier consecutive failures; the last one repeats.
  std::vector<std::chrono::nanoseconds> Backoff = {
      std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(15),
      std::chrono::minutes(30), std::chrono::hours(1), std::chrono::hours(2),
      std::chrono::hours(4), std::chrono::hours(6)};
  std::chrono::nanoseconds LongestSleep = std::chrono::hours(1);
  std::chrono::nanoseconds Pause = std::chrono::seconds(1);
  std::chrono::nanoseconds IssueLimit = std::chrono::minutes(15);
  // A certificate obtained but not stored is stored again at least this often.
  std::chrono::nanoseconds StoreRetry = std::chrono::minutes(1);
};

// A certificate as served and handed out.
struct domainCert {
  DomainBundle bundle;
  platform::tls::CertificatePtr cert;
  std::shared_ptr<X509> leaf;
  bool revoked = false;
};

// The renewal time of a leaf: two thirds into its lifetime; its not-after
// when the lifetime is not positive.
Time renewalTime(Time not_before, Time not_after);
// The back-off after n earlier consecutive failures.
std::chrono::nanoseconds backoffFor(const DomainTiming& t, int n);

// A new P-256 key (PKCS #8 PEM) and a request signed with it for exactly D
// and *.D with an empty subject.
struct keyAndRequest {
  std::string key_pem;
  CertRequest req;
};
Result<keyAndRequest> newKeyAndRequest(std::string_view domain);

// What the per-domain state takes from its manager.
struct domainEnv {
  std::string mode;  // "off", "manual" or "acme"
  std::shared_ptr<platform::acme::FileStorage> storage;
  log::Logger log;
  const Clock* clock = nullptr;
  boost::asio::any_io_executor executor;  // where maintenance tasks run
  DomainTiming timing;
};

struct managedDomain;

// The per-domain part of the certificate manager. Shared with its running
// tasks, so a task that outlives close never touches freed memory.
class domainState : public std::enable_shared_from_this<domainState> {
 public:
  domainState(domainEnv env, std::shared_ptr<DomainIssuer> issuer);
  ~domainState();

  void OnEvent(std::function<void(const CertEvent&)> fn);
  Error ManageDomain(const Context& ctx, std::string_view domain, std::string_view token);
  void UnmanageDomain(std::string_view domain);
  boost::asio::awaitable<Error> RenewDomain(Context ctx, std::string domain);
  boost::asio::awaitable<Error> RevokeDomain(Context ctx, std::string domain, std::string serial,
                                             int reason);
  // The domain's certificate; with from_storage, a domain neither managed
  // nor installed reports its stored certificate (a blocking read).
  Result<certs::DomainBundle> Bundle(std::string_view domain, bool from_storage) const;
  Result<certs::DomainBundle> DomainBundle(std::string_view domain) const {
    return Bundle(domain, true);
  }
  // From memory only, for callers that never wait for a file.
  Result<certs::DomainBundle> DomainBundleInMemory(std::string_view domain) const {
    return Bundle(domain, false);
  }
  // "off", "manual" or "acme".
  const std::string& Mode() const { return env_.mode; }
  Error SetDomainCertificate(std::string_view domain, std::string_view chain_pem,
                             std::string_view key_pem);
  void RemoveDomainCertificate(std::string_view domain);
  std::vector<std::string> ManagedDomains() const;

  // The certificate to serve for a normalised domain, or nullptr.
  platform::tls::CertificatePtr serving(const std::string& domain) const;
  // For a host that is a domain held here or one label under one.
  platform::tls::CertificatePtr servingHost(const std::string& host) const;
  // Cancels every task and waits for them until ctx ends or grace passes.
  void close(const Context& ctx, std::chrono::nanoseconds grace);

  bool acmeEnabled() const { return env_.mode == "acme" && env_.storage != nullptr; }

 private:
  friend struct managedDomain;
  boost::asio::awaitable<void> maintain(std::shared_ptr<managedDomain> md, Gate::Holder entry);
  boost::asio::awaitable<std::chrono::nanoseconds> maintainOnce(std::shared_ptr<managedDomain> md);
  boost::asio::awaitable<Error> issueDomain(Context ctx, std::shared_ptr<managedDomain> md,
                                            std::optional<int64_t> expected);
  boost::asio::awaitable<Result<domainCert>> obtain(Context ctx, std::string domain,
                                                    std::string token);
  Error storeDomain(const std::string& domain, const domainCert& c);
  void pruneArchive(const std::string& domain);
  Result<domainCert> loadStoredDomain(const std::string& domain) const;
  void markStoredRevoked(const std::string& domain, const std::string& serial);
  void emit(const CertEvent& ev);
  void nudge(const std::shared_ptr<managedDomain>& md);
  std::shared_ptr<managedDomain> find(const std::string& domain) const;
  Time now() const { return env_.clock->Now(); }

  domainEnv env_;
  std::shared_ptr<DomainIssuer> issuer_;
  Context ctx_;
  CancelFunc cancel_;
  // The domains' maintenance tasks; shut under mu_ (exclusive), so a domain
  // added under mu_ while it is open is waited for by the close.
  Gate tasks_;
  mutable std::shared_mutex mu_;  // managed_, manual_, and the close of tasks_
  std::map<std::string, std::shared_ptr<managedDomain>> managed_;
  std::map<std::string, std::shared_ptr<const domainCert>> manual_;
  mutable std::shared_mutex evMu_;
  std::vector<std::function<void(const CertEvent&)>> events_;
};

// The per-domain state of a control server's configuration: its TLS mode,
// the certificate storage (tls.storage, default "<data>/certs") and, in mode
// "acme", the ACME issuer unless `issuer` is given.
struct domainStateOptions {
  log::Logger log;
  const Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
  DomainTiming timing;
  std::shared_ptr<DomainIssuer> issuer;
  std::shared_ptr<platform::http::HTTPDoer> acme_http;
  std::shared_ptr<const platform::dns::Resolver> resolver;
  std::function<std::shared_ptr<platform::acme::DNSProvider>(std::string_view token)> dns_for;
  platform::acme::Timing acme_timing;  // of the ACME issuer
};
Result<std::shared_ptr<domainState>> NewDomainState(const config::Config& cfg,
                                                     domainStateOptions o);

// The ACME issuer of tunnel-domain certificates: a fresh ACME client per call
// on the manager's storage and CA, DNS-01 only, through a Cloudflare provider
// made for the domain's token.
struct acmeIssuerOptions {
  std::string ca_url;
  std::string email;
  std::shared_ptr<platform::acme::FileStorage> storage;
  std::shared_ptr<platform::http::HTTPDoer> http;
  std::shared_ptr<const platform::dns::Resolver> resolver;
  std::function<std::shared_ptr<platform::acme::DNSProvider>(std::string_view token)> dns_for;
  platform::acme::Timing timing;
};
std::shared_ptr<DomainIssuer> newACMEDomainIssuer(acmeIssuerOptions o);

}  // namespace qv::certs
