// The tunnel-domain manager: checks each tunnel domain's A and AAAA records
// now and then (creating or correcting them in Cloudflare when the domain's
// DNS is kept there), stores the outcome in the domain's row, and serialises
// all work on one domain through its lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/dnscheck.h"
#include "internal/server/domainops/lock.h"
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

// The manager's intervals (tests shorten them).
struct Timing {
  std::chrono::nanoseconds Tick = std::chrono::seconds(15);
  std::chrono::nanoseconds MoveInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds OKInterval = std::chrono::hours(6);
  std::chrono::nanoseconds RetryInterval = std::chrono::minutes(2);
  std::chrono::nanoseconds CloseWait = std::chrono::seconds(10);
};

struct Deps {
  const config::Config* Cfg = nullptr;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const secretbox::Box> Box;
  std::shared_ptr<domainops::Resolver> Resolver;  // empty: the system's resolver
  std::shared_ptr<HTTPDoer> CFClient;  // empty: the default HTTP client
  std::string CloudflareAPIBase;       // empty: Cloudflare's own
  std::shared_ptr<ServerFacts> Servers;
  log::Logger Logger;
  std::function<Time()> Now;
  // Where the manager's tasks run (the app's runtime).
  boost::asio::any_io_executor Executor;
  domainops::Timing Timing;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(Deps d);
  ~Manager();

  // Starts the loop (its first tick one interval from now).
  void Start();
  // Stops all work and waits for it until `ctx` ends or CloseWait passes.
  void Close(const Context& ctx);
  // A check of the domain in the background; repeated requests while one
  // runs collapse into one more.
  void Sync(std::string_view domain_id);
  // The check of the domain, now.
  boost::asio::awaitable<Error> Check(Context ctx, std::string domain_id, bool force);
  // The domain's expected records.
  std::vector<RecordSpec> ExpectedRecords(const store::TunnelDomain& row);

  // Within the package and its tests.
  boost::asio::awaitable<Result<std::shared_ptr<domainLock>>> lock(Context ctx,
                                                                   std::string domain_id);
  void noteRecords(const std::string& domain_id, const std::vector<RecordState>& states);
  std::vector<RecordState> takeRecords(const std::string& domain_id);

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
  boost::asio::awaitable<void> worker(std::string domain_id);
  boost::asio::awaitable<void> loop();
  void tick();
  void removeRecordsOfDeleted(const store::TunnelDomain& row,
                              const std::vector<RecordState>& states);
  void taskDone();
  cfDeps cf() const;
  Time now() const { return now_(); }

  Deps d_;
  log::Logger log_;
  std::function<Time()> now_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<HTTPDoer> cf_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable idle_;
  int tasks_ = 0;  // the running loop and workers
  bool started_ = false, closed_ = false;
  std::map<std::string, std::shared_ptr<domainLock>> locks_;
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
  std::shared_ptr<domainLock> sem_ = std::make_shared<domainLock>(4);
  std::map<std::string, std::vector<RecordState>> records_;
};

}  // namespace qv::domainops
