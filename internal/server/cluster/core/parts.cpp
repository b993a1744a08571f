/*
 * Starts the parts' background coroutines, reaches their record through the hub's untyped pointer
 * and ties a callback to a domain table reload. A task starts only if the hub still lives, the
 * gate lets it in and the context runs, tested in that order.
 */
#include "internal/server/cluster/core/parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/service/cluster_calls.h"

namespace qv::cluster {

namespace asio = boost::asio;

Error newOpError(std::string code, std::string msg, Error cause) {
  auto coded = std::make_shared<const opError>(code, msg, cause);
  return Error::Typed(service::CodedErrorRef{coded}, std::move(msg), std::move(cause));
}

hubParts* partsOf(const partsHost& h) { return static_cast<hubParts*>(h.partsRecord().get()); }

// ---- Background tasks ---------------------------------------------------------------

bool hubParts::goBackground(std::function<asio::awaitable<void>()> fn) {
  auto hub = h.lock();
  if (!hub) return false;
  Gate::Holder held = bg.TryEnter();
  if (!held || ctx.Done()) return false;
  auto self = shared_from_this();
  asio::co_spawn(
      asio::make_strand(hub->executor()),
      [self, fn = std::move(fn), held = std::move(held)]() mutable -> asio::awaitable<void> {
        co_await fn();
        // The holder moved into the coroutine, so the gate counts this task until fn has finished.
        held.Release();
      },
      asio::detached);
  return true;
}

void reloadDomainsThen(domainsHost& h, const Context& ctx, std::function<void()> then) {
  // An empty Error means the table was read, so then runs here; otherwise it goes to the reload
  // under the hub's context.
  if (!h.tunnelDomains().loadNow(ctx)) {
    if (then) then();
    return;
  }
  h.tunnelDomains().reloadAsync(asio::make_strand(h.executor()), h.context(), std::move(then));
}

void wakeEveryPublisher(const partsHost& h) {
  hubParts* p = partsOf(h);
  if (p && p->calls.wakePublishers) p->calls.wakePublishers();
}

}  // namespace qv::cluster
