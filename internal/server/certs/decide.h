// The on-demand decision: which host names may get a certificate during a
// handshake (verified custom domains, and without a wildcard verified
// reserved subdomains), with cached answers and rate-limited look-ups.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/certs/decisions.h"
#include "internal/server/store/records.h"
#include "internal/server/types/domains.h"
#include "internal/server/types/protected.h"

namespace qv::certs {

// Finds a reserved host name; store::ErrNotFound when nobody reserved it.
class DomainLookup {
 public:
  virtual ~DomainLookup() = default;
  virtual Result<store::ReservedDomain> GetReservedDomainByHostname(const Context& ctx,
                                                                    std::string_view host) = 0;
};

// A decision's store look-up still to make: decided by the name alone, the
// cached answers and the look-up rate, the name needs one.
struct pendingLookup {
  std::string host;  // normalised
  std::string want;  // the kind of reservation that would allow it
  Time now;
};

using platform::acme::DecisionFor;

// The steps of a decision after the name's own rules, shared by the
// control server's and the node's: a cached answer, the look-up limiter
// (never blocking; only for a handshake's ask), and otherwise the look-up
// to make filled in next.
std::optional<Error> decideCached(decisionCache& decisions, ratelimit::Limiter& lookups,
                                  const std::string& host, std::string want, Time now,
                                  DecisionFor why, pendingLookup* next);
// The look-up itself (blocking, at most 3 s) and the caching of its answer;
// a failed look-up logs `failed` and is not cached.
Error decideByLookup(const Context& ctx, const pendingLookup& next, DomainLookup& lookup,
                     decisionCache& decisions, const log::Logger& log, std::string_view failed);

// A decision function for the certificate cache, for a policy with
// decideNow and decideStored: what needs no look-up is answered on the
// asking handshake's loop; only the look-up goes to the blocking pool. A
// refusal that settles the name (not the look-up limit, not a failed
// look-up) also wraps ErrRefused, so that only such a refusal ends a held
// certificate at its renewal.
template <class Policy>
boost::asio::awaitable<Error> decideOffLoop(std::shared_ptr<const Policy> policy, Context ctx,
                                            std::string name, DecisionFor why) {
  pendingLookup next;
  std::optional<Error> settled = policy->decideNow(name, &next, why);
  Error e;
  if (settled) {
    e = *settled;
  } else {
    auto work = [policy, ctx, next = std::move(next)] { return policy->decideStored(ctx, next); };
    e = co_await Blocking(std::move(work));
  }
  if (e && Is(e, ErrNotAllowed) && !Is(e, ErrLookupLimit)) {
    e = Error::WithCauses(e.Message(), {e, platform::acme::ErrRefused});
  }
  co_return e;
}

// The manager's fields that the decision reads, fixed after construction
// (the cache and limiter are safe for concurrent use).
struct onDemandPolicy {
  std::string base, dashboard, tcpHost, cnameTarget;
  std::set<std::string> exactHosts;
  bool reservedOnDemand = false;
  std::shared_ptr<const types::DomainSource> domains;
  types::ProtectedSet protectedSet;
  std::shared_ptr<DomainLookup> lookup;
  std::unique_ptr<decisionCache> decisions;  // absent: on-demand TLS off
  std::unique_ptr<ratelimit::Limiter> lookups;
  const Clock* clock = &SystemClock();
  log::Logger log;

  Error decide(const Context& ctx, std::string_view host,
               DecisionFor why = DecisionFor::handshake) const;

  // A decision in two steps, so that only a store look-up goes to the
  // blocking pool: decideNow settles what the name alone, a cached
  // decision or the look-up rate settles (never blocking), and otherwise
  // fills the look-up to make; decideStored makes it (blocking) and caches
  // its answer. decide is the two in turn.
  std::optional<Error> decideNow(std::string_view host, pendingLookup* next,
                                 DecisionFor why = DecisionFor::handshake) const;
  Error decideStored(const Context& ctx, const pendingLookup& next) const;
};

// The label of a host one label directly under base; empty otherwise.
std::string tunnelLabel(std::string_view name, std::string_view base);
// The tunnel domain a host belongs to: a domain's apex, one label over it,
// a domain being moved away or one label over that; empty for none.
std::string domainFor(const types::DomainsPtr& d, std::string_view host);
// Whether a host lies in a tunnel domain of the set or one being moved away.
bool coveredByDomains(const types::DomainsPtr& d, std::string_view host);

}  // namespace qv::certs
