// The certificate cache: a certificate and P-256 key per name in storage and
// memory, found by exact name and then by its parent's wildcard, renewed
// after two thirds of its lifetime, and obtained on demand for names that a
// decision function approves (at most 8 issuances at once, one per name).
// Its calls block: run them on the blocking pool or a thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/acme/acme.h"

namespace qv::platform::acme {

// Zero fields take the defaults.
struct CacheTiming {
  std::chrono::nanoseconds renew_check{};      // 10 min between renewal checks
  std::chrono::nanoseconds backoff_min{};      // 1 min after a first failure, doubling
  std::chrono::nanoseconds backoff_max{};      // 6 h at most
  std::chrono::nanoseconds on_demand_limit{};  // 2 min for one on-demand issuance
  std::chrono::nanoseconds handshake_wait{};   // 30 s a handshake waits for one
};

struct CacheOptions {
  std::shared_ptr<Client> client;
  std::string issuer;  // the directory URL, reported with each certificate
  std::shared_ptr<FileStorage> storage;
  // Set: names the cache does not manage are obtained on demand, each only
  // after this approves it (also before loading it from storage and before
  // each renewal; a refused renewal drops the name).
  std::function<Error(const Context&, std::string_view name)> decide;
  // After each issuance: "cert_obtained" with the name, the issuer and
  // whether it renewed a certificate.
  std::function<void(std::string_view event, std::string_view identifier, std::string_view issuer,
                     bool renewal)>
      on_event;
  std::size_t capacity = 0;  // on-demand certificates in memory (LRU): 10,000
  int max_issuing = 0;       // on-demand issuances at once: 8
  CacheTiming timing;
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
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
  // renewed from then on. Fails with the first name that cannot be had.
  Error Manage(const Context& ctx, const std::vector<std::string>& names);
  // The certificate of a TLS server name. A name without one is obtained on
  // demand when a decision function is set; the caller waits for it at most
  // the handshake wait (the issuance goes on without it).
  Result<std::shared_ptr<const CachedCert>> Get(const Context& ctx, std::string_view name);
  // Starts the renewal checks.
  void Start();
  // Ends the renewal checks and every issuance in progress, waiting at most
  // until ctx ends; false when something was still running then.
  bool Stop(const Context& ctx);

  std::size_t OnDemandCount() const;

 private:
  explicit Cache(CacheOptions opts) : opts_(std::move(opts)) {}
  struct Entry {
    std::shared_ptr<const CachedCert> cert;
    bool managed = false;
    std::chrono::system_clock::time_point next_try{};
    std::chrono::nanoseconds backoff{};
    std::list<std::string>::iterator lru;
  };
  Result<std::shared_ptr<const CachedCert>> load(std::string_view name) const;
  Result<std::shared_ptr<const CachedCert>> obtain(const Context& ctx, const std::string& name,
                                                   bool renewal);
  void put(const std::string& name, std::shared_ptr<const CachedCert> c, bool managed);
  std::shared_ptr<const CachedCert> find(const std::string& name);
  bool due(const CachedCert& c) const;
  void renewLoop();
  void renewDue();
  std::chrono::system_clock::time_point now() const;

  CacheOptions opts_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the renewal loop at Stop; counts running threads
  std::map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // on-demand names, most recent first
  std::map<std::string, std::shared_future<Result<std::shared_ptr<const CachedCert>>>> issuing_;
  int running_ = 0;  // issuance threads and the renewal loop
  int issuing_slots_ = 0;
  bool stopping_ = false;
  bool started_ = false;
};

}  // namespace qv::platform::acme
