/*
 * Decides whether a host name may get a certificate on demand, in two stages. The first judges the
 * name by its form, the configured hosts and the tunnel domains, then asks the decision cache and
 * the look-up limiter; the second asks the store and caches what it learns. A pendingLookup
 * carries the normalised name, the wanted kind and the time from one stage to the other. An empty
 * Error means approval, while an empty optional means that the store still has to be asked.
 */
#include "internal/server/certs/decide.h"

#include <map>

#include "internal/names/names.h"
#include "internal/platform/net/host.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/store/store_core.h"

namespace qv::certs {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string tunnelLabel(std::string_view name, std::string_view base) {
  // Requires room for one character and the dot, which also keeps the index below from wrapping.
  // With base example.com (11 characters), a.example.com (13) goes on and .example.com (12) stops
  // here.
  if (base.empty() || name.size() <= base.size() + 1) return "";
  if (!name.ends_with(base) || name[name.size() - base.size() - 1] != '.') return "";
  std::string_view label = name.substr(0, name.size() - base.size() - 1);
  // a.b.example.com leaves a.b, which is two labels and so no tunnel label.
  if (label.find('.') != std::string_view::npos) return "";
  return std::string(label);
}

std::string domainFor(const types::DomainsPtr& d, std::string_view host) {
  if (!d || host.empty()) return "";
  if (d->IsApex(host)) return std::string(host);
  if (auto th = d->ParseTunnelHost(host)) return platform::net::LowerHost(th->domain.Name);
  std::map<std::string, std::string> fwd = d->Forwards();
  if (fwd.contains(std::string(host))) return std::string(host);
  size_t dot = host.find('.');
  // The dot's position is also the first label's length, so this holds it to DNS's 1 to 63
  // characters.
  if (dot == std::string_view::npos || dot == 0 || dot > 63) return "";
  std::string_view label = host.substr(0, dot);
  if (label.front() == '-' || label.back() == '-') return "";
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "";
  }
  // With old.example among the forwards, x.old.example gives old.example, while a.x.old.example
  // leaves x.old.example, which is no key, and gives an empty string.
  std::string rest(host.substr(dot + 1));
  return fwd.contains(rest) ? rest : "";
}

bool coveredByDomains(const types::DomainsPtr& d, std::string_view host) {
  if (!d) return false;
  if (d->Covers(host)) return true;
  for (const auto& [name, _] : d->Forwards()) {
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Error onDemandPolicy::decide(const Context& ctx, std::string_view raw, DecisionFor why) const {
  pendingLookup next;
  if (std::optional<Error> settled = decideNow(raw, &next, why)) return *settled;
  return decideStored(ctx, next);
}

std::optional<Error> onDemandPolicy::decideNow(std::string_view raw, pendingLookup* next,
                                               DecisionFor why) const {
  // These two checks come first because the later steps, decideStored included, dereference all
  // three pointers.
  if (!decisions || !lookups) return notAllowed("on-demand TLS is disabled");
  if (!lookup) return notAllowed("no reservation lookup is configured");
  auto norm = names::NormalizeHostname(raw);
  if (!norm.ok()) return notAllowed("invalid host name");
  const std::string h = *norm;
  if (netguard::IsIP(h)) return notAllowed("{} is an IP address", h);
  if (exactHosts.contains(h) || h == cnameTarget) return notAllowed("{} is a platform host", h);
  std::string want;
  // A name deeper under the base, such as a.b.example.com, has no tunnel label and falls to the
  // custom branch, where ValidateCustomDomain is given the base to refuse it.
  if (std::string label = tunnelLabel(h, base); !label.empty()) {
    if (!reservedOnDemand) {
      return notAllowed("{} is a tunnel host covered by the platform certificate", h);
    }
    if (names::ValidateSubdomain(label)) return notAllowed("{} cannot be a reserved subdomain", h);
    want = "subdomain";
  } else {
    if (names::ValidateCustomDomain(h, base)) return notAllowed("{} cannot be a custom domain", h);
    if (domains && coveredByDomains(domains->Domains(), h)) {
      return notAllowed("{} lies under a tunnel domain", h);
    }
    if (types::CoveredByProtected(h, protectedSet)) return notAllowed("{} is a protected host", h);
    want = "custom";
  }

  return decideCached(*decisions, *lookups, h, std::move(want), clock->Now(), why, next);
}

Error onDemandPolicy::decideStored(const Context& ctx, const pendingLookup& next) const {
  return decideByLookup(ctx, next, *lookup, *decisions, log,
                        "on-demand certificate decision: store lookup failed");
}

std::optional<Error> decideCached(decisionCache& decisions, ratelimit::Limiter& lookups,
                                  const std::string& h, std::string want, Time now,
                                  DecisionFor why, pendingLookup* next) {
  // The cache is asked before the limiter, so a name with a live answer costs no token.
  if (auto hit = decisions.lookup(h, now); hit.found) return hit.err;
  // A renewal takes no token: its look-ups are bounded by the certificates
  // held, and a flood of handshakes for other names, which keeps the
  // limiter empty, would otherwise starve it until the certificate expires.
  if (why == DecisionFor::handshake && !lookups.AllowN(now, 1)) return tooManyLookups();
  next->host = h;
  next->want = std::move(want);
  next->now = now;
  return std::nullopt;
}

Error decideByLookup(const Context& ctx, const pendingLookup& next, DomainLookup& lookup,
                     decisionCache& decisions, const log::Logger& log, std::string_view failed) {
  const std::string& h = next.host;
  const std::string& want = next.want;
  // The lifetimes below count from when the decision began, not from when the store answered.
  Time now = next.now;
  auto [lctx, cancel] = WithTimeout(ctx, 3s);
  auto rd = lookup.GetReservedDomainByHostname(lctx, h);
  cancel();
  if (!rd.ok()) {
    if (Is(rd.error(), store::ErrNotFound)) {
      Error e = notAllowed("{} is not a registered domain", h);
      decisions.put(h, e, 60s, now);
      return e;
    }
    log.Warn(failed, {{"host", h}, {"error", rd.error().Message()}});
    // This error does not wrap ErrNotAllowed, so decideOffLoop leaves ErrRefused off it and a
    // store outage does not end a held certificate.
    return Wrapf(rd.error(), "certs: checking {}", h);
  }
  if (rd->Kind != want) {
    Error e = notAllowed("{} is not a {} domain", h, want);
    decisions.put(h, e, 60s, now);
    return e;
  }
  if (rd->Verified()) {
    log.Debug("on-demand certificate approved", {{"host", h}, {"kind", want}, {"user_id", rd->UserID}});
    decisions.put(h, {}, 60s, now);
    return {};
  }
  Error e = notAllowed("{} is not verified yet", h);
  // The short lifetime bounds how long a new verification can go unnoticed: at most 10 s, against
  // 60 s for the other answers.
  decisions.put(h, e, 10s, now);
  return e;
}

}  // namespace qv::certs
