// The control server's certificate manager: mode "off", "manual" (one pair
// of files, watched and reloaded) or "acme" (platform names managed up
// front); in "manual" and "acme" verified custom domains (and without a
// wildcard verified reserved subdomains) get certificates on demand. It
// answers every handshake of the HTTPS listener through an awaitable
// callback and the ACME challenges of the plain-HTTP one.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/certs/decide.h"
#include "internal/server/certs/domain_certs.h"
#include "internal/server/certs/hosts.h"
#include "internal/server/certs/manual.h"
#include "internal/server/config/config.h"

namespace qv::certs {

// Zero fields take the defaults.
struct Timing {
  std::chrono::nanoseconds manual_reload{};  // 60 s between checks of the manual files
  std::chrono::nanoseconds close_wait{};     // 5 s for each wait of Close
};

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
  platform::acme::CacheTiming cache_timing;
  platform::acme::Timing acme_timing;
  Timing timing;
  // The per-tunnel-domain certificates; absent: none.
  std::shared_ptr<DomainCertificates> tunnel_domains;
  const Clock* clock = nullptr;  // absent: the wall clock
};

// The hosts of the listen addresses: the HTTP listener's host when it is the
// HTTPS one's too and not unspecified, and both ports (0 when unusable).
struct ChallengeAddrs {
  std::string host;
  int http_port = 0, https_port = 0;
};
ChallengeAddrs challengeAddrs(std::string_view http, std::string_view https);
// The ACME cache's event hook: "cert_obtained" logged at info as "TLS
// certificate obtained" (or "renewed") with the name and the issuer.
std::function<void(std::string_view, std::string_view, std::string_view, bool)> certEventLog(
    log::Logger log);
// The ACME cache's failure hook: a warning with the message, the name, the
// CA's error, the wait and the time of the next try.
std::function<void(std::string_view, const Error&, std::chrono::nanoseconds)> certFailureLog(
    log::Logger log, std::string msg, const Clock* clock);
// "", "production" and "staging" name Let's Encrypt's directories; anything
// else is a directory URL.
std::string caURL(std::string_view configured);

// The file stamps of a manual pair: a change of either file changes it.
struct pairStamp {
  int64_t certMod = 0, keyMod = 0, certSize = 0, keySize = 0;
  bool operator==(const pairStamp&) const = default;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static Result<std::shared_ptr<Manager>> NewWithOptions(const config::Config& cfg, Options opts);
  ~Manager();

  const std::string& Mode() const { return mode_; }
  const std::vector<std::string>& Managed() const { return managed_; }
  // The HTTPS listener's configuration (protocols "h2", "http/1.1" and, with
  // ACME, "acme-tls/1"; GetCertificate as its callback); nullptr in mode off.
  std::shared_ptr<platform::tls::TLSConfig> TLSConfig() const { return tls_config_; }
  platform::http::HandlerPtr HTTPChallengeHandler(platform::http::HandlerPtr next) const;

  // Starts certificate management: its tasks run on ex and end with ctx or
  // Close.
  Error Start(const Context& ctx, boost::asio::any_io_executor ex);
  // Ends certificate management; every wait (tunnel domains, the ACME
  // maintenance, the storage locks, each at most 5 s) ends with ctx. Always
  // succeeds. On a thread that no coroutine depends on (the shutdown's).
  Error Close(const Context& ctx = Context::Background());

  // The certificate of one handshake. An on-demand issuance runs apart; the
  // handshake waits for it at most 30 s (and at most its context), then
  // gets the default certificate.
  boost::asio::awaitable<Result<platform::tls::CertificatePtr>> GetCertificate(
      platform::tls::ClientHelloInfo hello);

  // The parsed leaf served for a platform host or a tunnel domain's apex,
  // from memory only: it runs on the blocking pool (a domain's certificate
  // state), where waiting for a load or an issuance would hold a pool thread
  // on work that needs the pool. Nothing in memory yet: ErrNoCertificate.
  Result<std::shared_ptr<X509>> LeafFor(std::string_view host) const;

  // The on-demand names whose last issuance failed (none without on-demand
  // TLS): one name's entry, all of them (the latest failure first), and a
  // definite change of the name (verified again) that lets its next
  // handshake order at once, never before the CA's Retry-After; false when
  // the name has no failure.
  std::optional<platform::acme::Failure> OnDemandFailure(std::string_view host) const;
  std::vector<platform::acme::Failure> OnDemandFailures() const;
  bool RetryOnDemand(std::string_view host);

  // Whether a random tunnel host (one label under the base domain) is served
  // a valid certificate: with ACME only through the DNS-01 wildcard, in
  // manual mode when the loaded certificate covers *.<base domain>. Mode off
  // answers true: TLS ends in front of this server.
  bool RandomHostsCovered() const;
  // Empty when RandomHostsCovered; else what the operator reads in the
  // banner and the admin overview: which hosts fail and what gives them a
  // certificate.
  std::string RandomHostsNotice() const;

  // Manual mode: loads the pair now.
  Error Reload();
  // Manual mode: one check of the files, as the watcher makes it.
  void checkFiles();

 private:
  Manager() = default;
  Error initManual(const config::Config& cfg, const Options& opts);
  Error initACME(const config::Config& cfg, const Options& opts);
  Error initACMEClient(const config::Config& cfg, const Options& opts, bool platform,
                       std::shared_ptr<platform::acme::DNSProvider> solver);
  Error reloadLocked();
  void checkManualCertificate(X509* leaf);
  Result<pairStamp> statPair() const;
  boost::asio::awaitable<void> manageLoop(Context ctx, Gate::Holder entry);
  boost::asio::awaitable<void> watchManual(Context ctx, Gate::Holder entry);
  boost::asio::awaitable<Result<platform::tls::CertificatePtr>> platformCert(
      platform::tls::ClientHelloInfo hello, std::string name);
  boost::asio::awaitable<Result<platform::tls::CertificatePtr>> customCert(
      platform::tls::ClientHelloInfo hello, std::string name);
  Result<platform::tls::CertificatePtr> defaultCert();
  Result<platform::tls::CertificatePtr> manualCert() const;
  bool isPlatformName(const std::string& name) const { return managed_set_.contains(name); }

  std::string mode_ = "off";
  std::string base_, dashboard_, tcp_host_, cname_target_;
  std::set<std::string> exact_hosts_, prot_hosts_;
  std::shared_ptr<const types::DomainSource> domains_;
  log::Logger log_;
  const Clock* clock_ = &SystemClock();
  Timing timing_;
  std::shared_ptr<DomainCertificates> dom_;
  std::shared_ptr<platform::tls::TLSConfig> tls_config_;

  // Manual mode.
  std::string cert_file_, key_file_;
  std::atomic<std::shared_ptr<const loadedPair>> manual_;
  std::mutex reload_mu_;  // serialises loads and checks
  pairStamp stamp_, failed_stamp_;
  std::string last_stat_err_;

  // ACME.
  bool wildcard_ = false;
  std::vector<std::string> managed_;
  std::set<std::string> managed_set_;
  std::string ca_url_, storage_path_;
  std::shared_ptr<onDemandPolicy> policy_;  // fixed once built
  std::shared_ptr<platform::acme::FileStorage> storage_;
  std::shared_ptr<platform::acme::ChallengeRegistry> challenges_;
  std::shared_ptr<platform::acme::Cache> platform_, on_demand_;

  std::mutex mu_;  // guards started_, cancel_, and entries and the close of tasks_
  bool started_ = false;
  CancelFunc cancel_;
  Gate tasks_;  // the manage loop and the file watcher; closed with the manager
};

}  // namespace qv::certs
