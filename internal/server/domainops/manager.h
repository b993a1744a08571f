// The tunnel-domain manager: checks each tunnel domain's A and AAAA records
// now and then (creating or correcting them in Cloudflare when the domain's
// DNS is kept there), stores the outcome in the domain's row, and serialises
// all work on one domain through its lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/server/certs/bundle.h"
#include "internal/server/certs/tunnel_domains.h"
#include "internal/server/config/config.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/types/protected.h"
#include "internal/server/types/records.h"
#include "internal/server/domainops/dnscheck.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/domainops/reconcile.h"

namespace qv::domainops {

// Live facts of edge servers.
class ServerFacts {
 public:
  virtual ~ServerFacts() = default;
  // Public IPv4 and IPv6 text, each possibly empty.
  virtual std::pair<std::string, std::string> IPs(std::string_view server_id) = 0;
  virtual std::string TLSMode(std::string_view server_id) = 0;
};

// Where certificate events of tunnel domains go (the webhook dispatcher).
// Queueing must not wait for a delivery.
class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  virtual void EmitSystem(const Context& ctx, std::string_view event_type,
                          const integration::EventData& data) = 0;
};

// The manager's intervals (tests shorten them).
struct Timing {
  std::chrono::nanoseconds Tick = std::chrono::seconds(15);
  std::chrono::nanoseconds MoveInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds OKInterval = std::chrono::hours(6);
  std::chrono::nanoseconds RetryInterval = std::chrono::minutes(2);
  std::chrono::nanoseconds CloseWait = std::chrono::seconds(10);
  std::chrono::nanoseconds CertPass = std::chrono::hours(1);
  std::chrono::nanoseconds RemoveLockWait = std::chrono::seconds(45);
};

// "this domain's certificate was replaced 3 times in the last 7 days; try
// again later"
extern const Error ErrRotationLimit;
// The certificate package's "invalid certificate", under this package's name.
extern const Error& ErrInvalidCertificate;

// "none", "failed" (expired), "active" (more than 14 days left) or "expiring".
std::string CertStatusFor(Time expiry, Time now);
// Rotations in the 7 days up to now.
int RotationsInWindow(const std::vector<Time>& times, Time now);
store::CertState stateFromBundle(const certs::DomainBundle& b, Time now);

struct Deps {
  const config::Config* Cfg = nullptr;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const secretbox::Box> Box;
  // The per-tunnel-domain certificates of certificate management, and the
  // leaf it serves for a platform host (absent: none).
  std::shared_ptr<certs::domainState> Certs;
  std::function<Result<std::shared_ptr<X509>>(std::string_view host)> LeafFor;
  std::shared_ptr<SystemEvents> Events;
  std::shared_ptr<domainops::Resolver> Resolver;  // empty: the system's resolver
  std::shared_ptr<HTTPDoer> CFClient;  // empty: the default HTTP client
  std::string CloudflareAPIBase;       // empty: Cloudflare's own
  std::shared_ptr<ServerFacts> Servers;
  log::Logger Logger;
  const qv::Clock* Clock = nullptr;  // absent: the wall clock
  // Where the manager's tasks run (the app's runtime).
  boost::asio::any_io_executor Executor;
  domainops::Timing Timing;
};

// A taken domain lock; dropping it gives the token back.
class heldLock {
 public:
  explicit heldLock(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
  ~heldLock() { s_->Release(); }
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;

 private:
  std::shared_ptr<Semaphore> s_;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(Deps d);
  ~Manager();

  // Runs the bootstrap (at most 60 s) and then starts the loop, whose
  // first tick comes one interval later. From a thread no coroutine's
  // progress depends on (it waits for the bootstrap).
  void Start(const Context& ctx = Context::Background());
  // Stops all work and waits for it until `ctx` ends or CloseWait passes.
  void Close(const Context& ctx);
  // A check of the domain in the background; repeated requests while one
  // runs collapse into one more.
  void Sync(std::string_view domain_id);
  // The check of the domain, now.
  boost::asio::awaitable<Error> Check(Context ctx, std::string domain_id, bool force);
  // The domain's expected records.
  std::vector<RecordSpec> ExpectedRecords(const store::TunnelDomain& row);
  void OnBundleChanged(std::function<void(const std::string& domain)> fn);
  Error CheckProtected(std::string_view domain, std::string_view server_id) const;

  // Certificate operations. Bundle blocks (the store, upload files): call it
  // off the loops.
  Result<certs::DomainBundle> Bundle(std::string_view name);
  // The certificate manager's bundle of a domain from memory only (the
  // forwarding pin: request tasks never wait for a file).
  Result<certs::DomainBundle> BundleInMemory(std::string_view name) const;
  boost::asio::awaitable<Error> InstallManual(Context ctx, std::string domain_id,
                                              std::string chain_pem, std::string key_pem);
  boost::asio::awaitable<Error> Rotate(Context ctx, std::string domain_id, int reason);
  boost::asio::awaitable<Error> Revoke(Context ctx, std::string domain_id, std::string serial,
                                       int reason);
  boost::asio::awaitable<void> Remove(Context ctx, types::DeletedDomain d);

  // Within the package and its tests.
  // The domain's lock, held until the returned value goes.
  boost::asio::awaitable<Result<std::shared_ptr<heldLock>>> lock(Context ctx,
                                                                 std::string domain_id);
  void noteRecords(const std::string& domain_id, const std::vector<RecordState>& states);
  std::vector<RecordState> takeRecords(const std::string& domain_id);

  enum class certKind { upload, platform, acme, config, none };
  static certKind kindOf(const store::TunnelDomain& row);
  // These block (store, files, the certificate manager): on the pool, with
  // the domain's lock held by the caller.
  void syncCertificate(const Context& ctx, store::TunnelDomain& row);
  store::CertState desiredCert(const Context& ctx, const store::TunnelDomain& row, Time now);
  void applyCert(const Context& ctx, store::TunnelDomain& row, Time now, store::CertState s);
  void notifyFailed(const Context& ctx, const store::TunnelDomain& row,
                    const std::string& sentence, Time expiry, Time now);
  void syncLocal(const Context& ctx, const store::TunnelDomain& row);
  // One issuance's outcome, recorded under the domain's lock; `recorded`
  // is opsRecorded of the domain when the event arrived. The lock may come
  // only after a later operation recorded a newer state: a failure that a
  // newer certificate or an operation's own record superseded changes
  // nothing, and an obtained certificate that the row already describes
  // keeps the row's reason.
  boost::asio::awaitable<void> handleCertEvent(Context ctx, certs::CertEvent ev, uint64_t recorded);
  // How many states the certificate operations (upload, rotation,
  // revocation) recorded for the domain (by name) so far.
  uint64_t opsRecorded(const std::string& domain);
  std::string tlsMode(const Context& ctx, std::string_view server_id);
  void bundleChanged(const std::string& domain);
  Result<std::string> manualDir(std::string_view domain) const;
  Error writeManual(const std::string& domain, std::string_view chain_pem,
                    std::string_view key_pem);
  Result<certs::DomainBundle> loadManual(const std::string& domain) const;
  Error removeManual(const std::string& domain);
  void resealManualKeys();
  Result<certs::DomainBundle> platformBundle(const std::string& domain);
  // The tick's hourly certificate pass ran at (tests).
  Time lastCertPass();
  // Whether the manager's tasks (the loop, syncs, events, notifications)
  // all ended within the limit (tests).
  bool idleWithin(std::chrono::nanoseconds limit);

 private:
  explicit Manager(Deps d);
  struct expectation {
    std::vector<RecordSpec> records;
    std::vector<std::string> messages;
  };
  expectation expected(const Context& ctx, const store::TunnelDomain& row);
  std::pair<std::string, std::string> serverIPs(const Context& ctx, std::string_view server_id);
  std::pair<std::string, std::string> dashboardIPs(const Context& ctx);
  std::string serverName(const Context& ctx, std::string_view server_id);
  boost::asio::awaitable<Error> check(Context ctx, std::string domain_id, bool force);
  boost::asio::awaitable<void> worker(std::string domain_id, Gate::Holder entry);
  boost::asio::awaitable<void> loop(Context caller, Gate::Holder entry);
  boost::asio::awaitable<void> bootstrap();
  boost::asio::awaitable<void> tick();
  boost::asio::awaitable<void> certPass(std::string domain_id);
  void emit(const Context& ctx, std::string_view type, const store::TunnelDomain& row,
            const std::string& err, Time expiry);
  void onCertEvent(const certs::CertEvent& ev);
  boost::asio::awaitable<Error> revokeCompromised(Context ctx, store::TunnelDomain row,
                                                  std::optional<certs::DomainBundle> old,
                                                  int reason);
  boost::asio::awaitable<Error> compromisedWithoutReplacement(
      Context ctx, store::TunnelDomain row, std::optional<certs::DomainBundle> old, int reason,
      std::string sentence, Error cause);
  // The domain's lock, then its row.
  struct lockedDomain {
    std::shared_ptr<heldLock> held;
    store::TunnelDomain row;
  };
  boost::asio::awaitable<Result<lockedDomain>> lockedRow(Context ctx, std::string domain_id);
  void removeRecordsOfDeleted(const store::TunnelDomain& row,
                              const std::vector<RecordState>& states);
  // Counts a state recorded by a certificate operation (under the lock).
  void noteOpRecorded(const std::string& domain);
  cfDeps cf() const;
  Time now() const { return clock_->Now(); }

  Deps d_;
  log::Logger log_;
  const qv::Clock* clock_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<HTTPDoer> cf_;
  Context ctx_;
  CancelFunc cancel_;

  // The running loop, syncs, certificate events and notifications; closed
  // by Close.
  Gate tasks_;
  std::mutex mu_;
  bool started_ = false;
  std::map<std::string, std::shared_ptr<Semaphore>> locks_;  // single-token
  struct syncState {
    bool running = false, again = false;
  };
  std::map<std::string, std::shared_ptr<syncState>> syncs_;
  struct cachedIPs {
    std::string v4, v6;
    Time at{};
    bool set = false;
  } dashIPs_;
  // Sync checks that may run at once.
  std::shared_ptr<Semaphore> sem_ = std::make_shared<Semaphore>(4);
  std::map<std::string, std::vector<RecordState>> records_;
  std::vector<std::function<void(const std::string&)>> bundleFns_;
  std::map<std::string, std::string> failedDay_;
  std::map<std::string, uint64_t> opsRecorded_;  // by lower-case domain name
  Time lastCert_{};
  types::ProtectedSet protected_;
};

}  // namespace qv::domainops
