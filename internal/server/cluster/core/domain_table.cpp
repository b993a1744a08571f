/*
 * Turns the stored tunnel-domain rows into the set the control server publishes, and keeps a timed
 * copy of the rows for other callers. A load reads through the List callback, replaces rows and
 * read time together, then builds the local set and hands it to Local. Readers either take the
 * copy as it is or let its age decide on a reload. A failed read changes neither the copy nor the
 * published set.
 */
#include "internal/server/cluster/core/domain_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/config/config.h"

namespace qv::cluster {

namespace {
constexpr const char* kControlServer = "srv_main";
}

types::TunnelDomain typesDomain(const config::Config& cfg, std::string_view agent_host,
                                const store::TunnelDomain& row) {
  types::TunnelDomain d;
  d.ID = row.ID;
  d.Name = row.Domain;
  d.AgentHost = std::string(agent_host);
  d.Default = row.IsDefault;
  if (row.Origin == "config") {
    types::TunnelDomain own = cfg.ConfigDomain();
    d.TCPHost = own.TCPHost;
    d.CNAMETarget = own.CNAMETarget;
  }
  return d;
}

std::string typesTCPHost(const config::Config& cfg, const store::TunnelDomain& row) {
  types::TunnelDomain d = typesDomain(cfg, "", row);
  if (d.Name.empty()) return "";
  if (!d.TCPHost.empty()) return qv::ToLower(qv::TrimSpace(d.TCPHost));
  return "tcp." + qv::ToLower(qv::TrimSpace(d.Name));
}

// Emptiness is judged on the whole table, before filtering: rows that all belong to other servers
// give an empty set, not the configured domain.
types::DomainsPtr localDomainSet(const config::Config& cfg, const domainRows& rows,
                                 const std::map<std::string, std::string>& forwards) {
  types::DomainsPtr set;
  if (rows.empty()) {
    set = cfg.StaticDomains()->Domains();
  } else {
    std::string agent_host = cfg.ConfigDomain().AgentHost;
    std::vector<types::TunnelDomain> taken;
    for (const auto& r : rows) {
      if (!r.Enabled || r.Serving() != kControlServer) continue;
      taken.push_back(typesDomain(cfg, agent_host, r));
    }
    bool any_default = false;
    for (const auto& t : taken) any_default = any_default || t.Default;
    // Only the rows taken here count, so a default served elsewhere does not stop the config row
    // from becoming the default. If the config row itself was not taken, no default is added.
    if (!any_default) {
      for (const auto& r : rows) {
        if (r.Origin != "config") continue;
        for (auto& t : taken) {
          if (t.ID == r.ID) t.Default = true;
        }
        break;
      }
    }
    set = types::NewDomains(taken);
  }
  if (!forwards.empty()) set = set->WithForwards(forwards);
  return set ? set : types::EmptyDomains();
}

domainTable::domainTable(domainTableDeps d) : d_(std::move(d)) {
  if (!d_.Now) d_.Now = &SystemClock();
}

domainRowsPtr domainTable::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return list_;
}

Time domainTable::at() const {
  std::lock_guard<std::mutex> g(mu_);
  return at_;
}

// Swapping the pointer leaves earlier snapshots intact for their holders, and setting the time
// under the same lock keeps rows and age matched.
void domainTable::store(domainRows rows) {
  std::lock_guard<std::mutex> g(mu_);
  list_ = std::make_shared<const domainRows>(std::move(rows));
  at_ = d_.Now->Now();
}

void domainTable::publishLocalDomains(const domainRows& rows) {
  if (!d_.Local || !d_.Cfg) return;
  std::map<std::string, std::string> fw;
  if (d_.Forwards) fw = d_.Forwards();
  d_.Local->Set(localDomainSet(*d_.Cfg, rows, fw));
}

Error domainTable::loadNow(const Context& ctx) {
  AsyncMutexGuard loading = load_.TryScoped();
  if (!loading) return Error::New("cluster: list tunnel domains: a reload is running");
  auto rows = d_.List ? d_.List(ctx) : Result<domainRows>(domainRows{});
  if (!rows.ok()) return Wrap(rows.error(), "cluster: list tunnel domains");
  store(*rows);
  publishLocalDomains(*rows);
  return {};
}

boost::asio::awaitable<Error> domainTable::reload(Context ctx) {
  AsyncMutexGuard loading = co_await load_.Scoped();
  // The blocking job gets its own copies of the callback and context and no pointer to the table.
  // The coroutine still uses the table after the await, so the caller must keep it alive.
  auto list = d_.List;
  auto read = [list, ctx]() -> Result<domainRows> {
    return list ? list(ctx) : Result<domainRows>(domainRows{});
  };
  Result<domainRows> rows = co_await Blocking(std::move(read));
  if (!rows.ok()) co_return Wrap(rows.error(), "cluster: list tunnel domains");
  store(*rows);
  publishLocalDomains(*rows);
  co_return Error();
}

domainRowsPtr domainTable::recent(std::chrono::nanoseconds max_age) const {
  std::lock_guard<std::mutex> g(mu_);
  // The limit is exclusive: with a max_age of 2 s, rows exactly 2 s old already count as old.
  if (at_ == Time{} || !(d_.Now->Now() - at_ < max_age)) return nullptr;
  return list_;
}

boost::asio::awaitable<Result<domainRowsPtr>> domainTable::fresh(Context ctx,
                                                                 std::chrono::nanoseconds max_age) {
  domainRowsPtr list;
  Time at;
  {
    std::lock_guard<std::mutex> g(mu_);
    list = list_;
    at = at_;
  }
  bool never = at == Time{};
  if (!never && d_.Now->Now() - at < max_age) co_return list;
  Error e = co_await reload(ctx);
  if (e) {
    if (never) co_return e;
    co_return list;
  }
  co_return snapshot();
}

void domainTable::reloadAsync(boost::asio::any_io_executor ex, Context parent,
                              std::function<void()> on_done) {
  // Holding self keeps the table alive until the detached reload ends; it requires that a
  // shared_ptr owns the table.
  auto self = shared_from_this();
  boost::asio::co_spawn(
      ex,
      [self, parent, on_done = std::move(on_done)]() -> boost::asio::awaitable<void> {
        auto limited = WithTimeout(parent, std::chrono::seconds(10));
        Context ctx = limited.first;
        CancelFunc cancel = limited.second;
        Error e = co_await self->reload(ctx);
        cancel();
        // The test is on parent, not on the limited context, so running into the 10-second limit
        // is still logged while a shutdown stays quiet.
        if (e && !parent.Done()) {
          self->d_.Logger.Warn("cluster: reload tunnel domains", {{"err", e}});
        }
        if (on_done) on_done();
      },
      boost::asio::detached);
}

}  // namespace qv::cluster
