// An edge node's certificates: the tunnel-domain bundles that the control
// server pushes (held in memory and in the node's bundle store, served to
// every handshake, listed for the heartbeat, checked hourly for expiry) and,
// once the control server sent ACME settings, on-demand certificates for
// verified custom domains behind the node's own decision.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/certs/bundle.h"
#include "internal/server/certs/decide.h"
#include "internal/server/config/config.h"

namespace qv::certs {

// "certs: bundle does not exist": what a BundleStore's Delete wraps for a
// domain it holds nothing for.
extern const Error ErrBundleNotExist;

// The persistence of a node's bundles (the node's sealed bundle files).
class BundleStore {
 public:
  virtual ~BundleStore() = default;
  // Every entry that reads; with an error, what came back before it.
  virtual Error Load(std::map<std::string, DomainBundle>* out) = 0;
  virtual Error Save(const std::string& domain, const DomainBundle& b) = 0;
  // A missing entry gives an error wrapping ErrBundleNotExist.
  virtual Error Delete(const std::string& domain) = 0;
};

// One held bundle as the heartbeat reports it.
struct CertInventory {
  std::string Domain;
  std::string Serial;
  Time NotAfter;
  bool operator==(const CertInventory&) const = default;
};

struct NodeSourceOptions {
  // Outbound calls to the CA; absent: the HTTP client (no redirects, 1 MiB).
  std::shared_ptr<platform::http::HTTPDoer> acme_http;
  std::shared_ptr<platform::acme::ChallengeRegistry> challenges;
  std::vector<std::string> challenge_types;  // empty: HTTP-01, then TLS-ALPN-01
  platform::acme::CacheTiming cache_timing;
  std::chrono::nanoseconds expiry_check{};  // 1 h
  const Clock* clock = nullptr;
};

class NodeSource : public std::enable_shared_from_this<NodeSource> {
 public:
  static Result<std::shared_ptr<NodeSource>> New(const config::Config& cfg,
                                                 std::shared_ptr<DomainLookup> lookup,
                                                 std::shared_ptr<const types::DomainSource> domains,
                                                 std::shared_ptr<BundleStore> store, log::Logger log,
                                                 NodeSourceOptions opts = {});
  ~NodeSource();

  Error SetBundle(std::string_view domain, std::string_view cert_pem, std::string_view key_pem);
  void RemoveBundle(std::string_view domain);
  std::optional<DomainBundle> Bundle(std::string_view domain) const;
  std::vector<CertInventory> Inventory() const;
  // The control server's ACME settings (its tls.email and tls.ca); the same
  // settings again build nothing.
  void SetACME(std::string_view email, std::string_view ca);

  // "h2", "http/1.1", "acme-tls/1", GetCertificate as callback; nullptr
  // with TLS off.
  std::shared_ptr<platform::tls::TLSConfig> TLSConfig() const { return tls_config_; }
  boost::asio::awaitable<Result<platform::tls::CertificatePtr>> GetCertificate(
      platform::tls::ClientHelloInfo hello);
  platform::http::HandlerPtr HTTPChallengeHandler(platform::http::HandlerPtr next) const;

  // The expiry loop and the ACME maintenance run on ex until ctx ends or Close.
  void Start(const Context& ctx, boost::asio::any_io_executor ex);
  // On a thread that no coroutine depends on; every wait ends with ctx.
  Error Close(const Context& ctx = Context::Background());

  // The node's on-demand rules: only verified custom domains. decideNow
  // settles what needs no look-up (never blocking), decideStored makes the
  // look-up; decide is the two in turn.
  Error decide(const Context& ctx, std::string_view host,
               DecisionFor why = DecisionFor::handshake) const;
  std::optional<Error> decideNow(std::string_view host, pendingLookup* next,
                                 DecisionFor why = DecisionFor::handshake) const;
  Error decideStored(const Context& ctx, const pendingLookup& next) const;
  void checkExpiry();

 private:
  NodeSource() = default;
  struct held {
    DomainBundle bundle;
    platform::tls::CertificatePtr cert;
  };
  boost::asio::awaitable<void> expiryLoop(Context ctx, Gate::Holder entry);

  config::Config cfg_;
  log::Logger log_;
  std::shared_ptr<DomainLookup> lookup_;
  std::shared_ptr<const types::DomainSource> domains_;
  std::shared_ptr<BundleStore> store_;
  types::ProtectedSet protected_;
  std::set<std::string> prot_hosts_;
  const Clock* clock_ = &SystemClock();
  bool tls_on_ = false;
  NodeSourceOptions opts_;
  std::shared_ptr<platform::tls::TLSConfig> tls_config_;

  mutable std::shared_mutex mu_;
  std::map<std::string, held> bundles_;

  struct nodeACME {
    std::string email, ca;
    std::shared_ptr<platform::acme::Cache> cache;
  };
  std::mutex acme_mu_;  // SetACME and Close; taken before life_mu_
  std::atomic<std::shared_ptr<const nodeACME>> acme_;
  std::shared_ptr<platform::acme::ChallengeRegistry> challenges_;
  std::shared_ptr<platform::acme::FileStorage> storage_;
  std::vector<std::shared_ptr<platform::acme::Cache>> old_caches_;  // replaced, stopped at Close

  std::unique_ptr<decisionCache> decisions_;
  std::unique_ptr<ratelimit::Limiter> lookups_;

  std::mutex life_mu_;  // started_, cancel_, ex_, warned_, and the close of loop_
  bool started_ = false;
  CancelFunc cancel_;
  std::optional<boost::asio::any_io_executor> ex_;
  std::map<std::string, std::string> warned_;
  Gate loop_;  // the expiry loop; closed with the source
};

}  // namespace qv::certs
