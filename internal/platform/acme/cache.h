// The certificate cache: a certificate and P-256 key per name in storage and
// memory, found by exact name and then by its parent's wildcard, renewed
// after two thirds of its lifetime, and obtained on demand for names that a
// decision function approves (at most 8 issuances at once, one per name). An
// on-demand name whose issuance failed is not ordered again before its own
// back-off (at least the CA's Retry-After) is over: until then its
// handshakes get an error at once, without an order.
// Its calls are coroutines that hold no thread while they wait: an
// on-demand issuance is a task of its own on the asking coroutine's
// executor, and the handshakes that asked await its end under their
// contexts and the handshake wait.
#pragma once

#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/failures.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"

namespace qv::platform::acme {

// Zero fields take the defaults.
struct CacheTiming {
  std::chrono::nanoseconds renew_check{};      // 10 min between renewal checks
  std::chrono::nanoseconds backoff_min{};      // 1 min after a first failure, doubling
  std::chrono::nanoseconds backoff_max{};      // 6 h at most
  std::chrono::nanoseconds on_demand_limit{};  // 2 min for one on-demand issuance
  std::chrono::nanoseconds handshake_wait{};   // 30 s a handshake waits for one
};

// What a decision function wraps when it refuses a name for good (the name
// is not allowed, no longer registered or verified). Any other error of the
// decision (too many look-ups, a failed look-up) settles nothing: a held
// certificate stays and is decided again at the next renewal check.
extern const Error ErrRefused;

// Who asks a decision: a handshake for a name the cache does not hold
// (outside clients pick those names, so the decision may limit how many it
// looks up), or the renewal of a held certificate (the server's own checks,
// bounded by the names held, which a flood of other names must not starve).
enum class DecisionFor { handshake, renewal };

struct CacheOptions {
  std::shared_ptr<Client> client;
  std::string issuer;  // the directory URL, reported with each certificate
  std::shared_ptr<FileStorage> storage;
  // Set: names the cache does not manage are obtained on demand, each only
  // after this approves it (also before loading it from storage and before
  // each renewal; a renewal refused with ErrRefused drops the name).
  std::function<boost::asio::awaitable<Error>(Context, std::string name, DecisionFor why)> decide;
  // After each issuance: "cert_obtained" with the name, the issuer and
  // whether it renewed a certificate.
  std::function<void(std::string_view event, std::string_view identifier, std::string_view issuer,
                     bool renewal)>
      on_event;
  // After each failure to obtain a managed name, and after each failed
  // on-demand issuance (once per back-off step, since no order is placed
  // in between): the name, the error and the wait before the next try.
  std::function<void(std::string_view name, const Error& err, std::chrono::nanoseconds retry_in)>
      on_failure;
  // On-demand certificates in memory (LRU), and on-demand names whose
  // issuance failed: 10,000 each.
  std::size_t capacity = 0;
  int max_issuing = 0;       // on-demand issuances at once: 8
  CacheTiming timing;
  const qv::Clock* clock = nullptr;  // default: the system clock
  // What the cache cannot return to anyone (a name's storage lock that it
  // could not release); default: discarded.
  log::Logger log;
};

// One certificate as served.
struct CachedCert {
  tls::CertificatePtr cert;
  std::string cert_pem;
  std::string serial;  // upper-case hex
  std::chrono::system_clock::time_point not_before, not_after;
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  static Result<std::shared_ptr<Cache>> New(CacheOptions opts);
  ~Cache();

  // Loads or obtains every name (each its own certificate) and keeps them
  // renewed from then on. Every valid certificate storage holds is served
  // at once; each missing name is then obtained on its own, the first
  // missing one first, and a name that fails waits its own backoff (at
  // least the CA's Retry-After) without holding up the others. Ends when
  // every name is held, or with ctx.Err() when ctx ends first.
  boost::asio::awaitable<Error> Manage(Context ctx, std::vector<std::string> names);
  // The certificate of a TLS server name. A name without one is obtained on
  // demand when a decision function is set; the caller waits for it at most
  // the handshake wait (the issuance goes on without it).
  boost::asio::awaitable<Result<std::shared_ptr<const CachedCert>>> Get(Context ctx,
                                                                         std::string name);
  // What memory holds for the name (exact, then its parent's wildcard),
  // without any look-up: nullptr when nothing.
  std::shared_ptr<const CachedCert> Cached(const std::string& name);
  // Starts the renewal checks as a task on ex.
  void Start(boost::asio::any_io_executor ex);
  // Ends the renewal checks and every issuance in progress and waits for
  // them until ctx ends: false when something was still running then.
  boost::asio::awaitable<bool> Stop(Context ctx);
  // The same wait for a thread that no coroutine depends on (never a loop
  // or pool thread).
  bool StopBlocking(const Context& ctx);

  std::size_t OnDemandCount() const;

  // The on-demand name's last failed issuance, while it has not been
  // obtained since (the wait may be over).
  std::optional<Failure> FailureOf(const std::string& name) const;
  // Every such name, the latest failure first.
  std::vector<Failure> Failures() const;
  // A definite change of the name: its next issuance may start at the next
  // handshake, not before the CA's Retry-After (FailureTable::Retry).
  // False when it has no failure.
  bool Retry(const std::string& name);

 private:
  explicit Cache(CacheOptions opts) : opts_(std::move(opts)) {}
  struct Entry {
    std::shared_ptr<const CachedCert> cert;
    bool managed = false;
    std::chrono::system_clock::time_point next_try{};
    std::chrono::nanoseconds backoff{};
    std::list<std::string>::iterator lru;
  };
  // One on-demand issuance and the handshakes that await it.
  struct Issuance {
    WaitGroup done;  // one count until the result is set
    Result<std::shared_ptr<const CachedCert>> result = Error::New("acme: issuance in progress");
  };
  boost::asio::awaitable<Result<std::shared_ptr<const CachedCert>>> load(std::string name) const;
  boost::asio::awaitable<Result<std::shared_ptr<const CachedCert>>> obtain(Context ctx,
                                                                            std::string name,
                                                                            bool renewal);
  boost::asio::awaitable<Result<std::shared_ptr<const CachedCert>>> obtainLocked(
      Context ctx, std::string name, bool renewal);
  boost::asio::awaitable<void> issue(std::string name, std::shared_ptr<Issuance> iss,
                                     Gate::Holder entry);
  boost::asio::awaitable<void> manageName(Context ctx, std::string name, bool renewal,
                                          std::shared_ptr<WaitGroup> first_try,
                                          std::shared_ptr<WaitGroup> all);
  // The wait after a failure: NextBackoff with the cache's timing.
  std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds last, const Error& err) const;
  // The error a handshake gets while the name's back-off holds it back.
  static Error heldBack(const Failure& f);
  void put(const std::string& name, std::shared_ptr<const CachedCert> c, bool managed);
  bool due(const CachedCert& c) const;
  boost::asio::awaitable<void> renewLoop(Gate::Holder entry);
  boost::asio::awaitable<void> renewDue();
  std::chrono::system_clock::time_point now() const;

  CacheOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Semaphore> issuing_slots_;
  // Issuances and the renewal loop; shut by Stop (under mu_), after which
  // no issuance starts.
  Gate running_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // on-demand names, most recent first
  std::map<std::string, std::shared_ptr<Issuance>> issuing_;
  // Consulted under mu_ together with issuing_ (its own lock nested inside
  // mu_), and filled before an issuance leaves issuing_: no handshake finds
  // neither while an issuance ends in failure.
  std::unique_ptr<FailureTable> failed_;
  bool started_ = false;
};

}  // namespace qv::platform::acme
