// The hub's copy of every tunnel-domain row, reloaded periodically and on
// request, and the publication of the control server's own domain set
// (the enabled rows that "srv_main" serves) from it.
//
// Locking: mu_ guards list and at, held only to read or replace them; load_
// (awaited) lets one reload run at a time over the store read and the
// publication, so the published set always comes from the newest list.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/types/domains.h"

namespace qv::config {
class Config;
}

namespace qv::cluster {

using domainRows = std::vector<store::TunnelDomain>;
using domainRowsPtr = std::shared_ptr<const domainRows>;

// The shared tunnel-domain record of a row, with the agent host to use.
types::TunnelDomain typesDomain(const config::Config& cfg, std::string_view agent_host,
                                const store::TunnelDomain& row);

// The TCP host of a tunnel-domain row, as the row's shared domain record
// gives it; empty for a row without a domain.
std::string typesTCPHost(const config::Config& cfg, const store::TunnelDomain& row);

// The control server's own domain set from every row: the configuration's
// static set when there are no rows at all, else the enabled rows that
// "srv_main" serves (an empty set when none), with forwards when given.
types::DomainsPtr localDomainSet(const config::Config& cfg, const domainRows& rows,
                                 const std::map<std::string, std::string>& forwards);

struct domainTableDeps {
  const config::Config* Cfg = nullptr;
  // Reads every row (the store's ListTunnelDomains); synchronous, run on the
  // blocking pool.
  std::function<Result<domainRows>(const Context&)> List;
  // Where the control server's own set goes.
  std::shared_ptr<types::DynamicDomains> Local;
  // The forwards of domains moving away from the control server; absent or
  // empty: none.
  std::function<std::map<std::string, std::string>()> Forwards;
  log::Logger Logger;
  const Clock* Now = nullptr;  // absent: the wall clock
};

class domainTable : public std::enable_shared_from_this<domainTable> {
 public:
  explicit domainTable(domainTableDeps d);

  // The current rows; shared, never changed. Empty before the first read.
  domainRowsPtr snapshot() const;
  // The rows, reloaded first when never read or older than max_age; after a
  // failed reload the older rows without an error (the error when there
  // were none).
  boost::asio::awaitable<Result<domainRowsPtr>> fresh(Context ctx, std::chrono::nanoseconds max_age);
  // The rows when they were read less than max_age ago, else null (then
  // fresh reloads them): the check of every broker request, without a
  // coroutine.
  domainRowsPtr recent(std::chrono::nanoseconds max_age) const;
  // Reads the rows and publishes the control server's own set. Failure:
  // "cluster: list tunnel domains: %w", the table left as it was.
  boost::asio::awaitable<Error> reload(Context ctx);
  // The same, synchronous, for the hub's construction only (a thread that no
  // coroutine waits on, before any other reload can run).
  Error loadNow(const Context& ctx);
  // A reload in the background on ex under parent with a 10-second limit; a
  // failure is logged as a warning unless parent has ended. Returns at once.
  void reloadAsync(boost::asio::any_io_executor ex, Context parent,
                   std::function<void()> on_done = nullptr);
  // Builds and publishes the control server's own set from rows.
  void publishLocalDomains(const domainRows& rows);
  // When the rows were last read; zero when never.
  Time at() const;

 private:
  void store(domainRows rows);

  domainTableDeps d_;
  mutable std::mutex mu_;
  domainRowsPtr list_ = std::make_shared<const domainRows>();
  Time at_{};
  AsyncMutex load_;
};

}  // namespace qv::cluster
