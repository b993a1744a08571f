/*
 * Reserves single-label names under the tunnel domains for a user, and deletes reserved names,
 * custom domains included. A reservation first turns the input into a label and a domain, then
 * checks the name, the plan and live use, and at last inserts the row. The count and the insert
 * run under the user's lock; between different users the store's uniqueness error decides. Once
 * the store has changed, reservationsChanged is told which host is affected, and a deletion also
 * closes the tunnels on it.
 */
#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/service.h"
#include "internal/server/types/protected.h"

namespace qv::service {

// Returns the one label in front of the domain, or nothing. For "app.t.example" and "t.example"
// the character at 13 - 9 - 1 = 3 is the dot, so the result is "app"; "a.b.t.example" gives
// nothing because two labels remain. The size test rules out an empty label and keeps the index
// from wrapping below zero.
std::optional<std::string> splitTunnelHost(std::string_view host, std::string_view name) {
  if (name.empty() || host.size() <= name.size() + 1 || !host.ends_with(name) ||
      host[host.size() - name.size() - 1] != '.') {
    return std::nullopt;
  }
  std::string_view label = host.substr(0, host.size() - name.size() - 1);
  if (label.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(label);
}

// Tells whether a host belongs to the service itself and so cannot be reserved. The comparisons
// made here are exact, so pass a lowercase host. Disabled domains in the list count as well.
bool Service::isServiceHost(std::string_view host, const std::vector<DomainHosts>& list) const {
  if (Cfg->IsReservedHost(host)) return true;
  for (const auto& d : list) {
    if (host == d.Name || host == d.TCPHost || host == d.CNAMETarget || host == "edge." + d.Name) {
      return true;
    }
  }
  types::ProtectedSet p = Cfg->Protected();
  if (!p.Dashboard.empty() && host == p.Dashboard) return true;
  return std::find(p.Hosts.begin(), p.Hosts.end(), host) != p.Hosts.end();
}

Result<store::ReservedDomain> Service::ReserveSubdomain(const Context& ctx, const store::User* user,
                                                        std::string_view input) {
  return ReserveSubdomainOn(ctx, user, input, "");
}

// Accepts a bare label or a full host name. A domain passed by the caller is settled first;
// otherwise a full host name selects the domain, and a bare label leaves the choice to pickDomain.
Result<store::ReservedDomain> Service::ReserveSubdomainOn(const Context& ctx,
                                                          const store::User* user,
                                                          std::string_view input,
                                                          std::string_view domain) {
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(auto list, allDomainHosts(ctx));
  std::string in = platform::net::LowerHost(input);
  std::string named(TrimASCIISpace(domain));
  std::optional<DomainHosts> chosen;
  if (!named.empty()) {
    QV_ASSIGN_OR_RETURN(DomainHosts d, pickDomain(list, named));
    chosen = d;
  }
  // If no domain matches a dotted input, the label stays the whole input, dots included, and
  // ValidateSubdomain judges it in that form.
  std::string label = in;
  if (in.find('.') != std::string::npos) {
    for (const auto& d : list) {
      // A named domain is binding: a host under another tunnel domain is not split and does not
      // switch the choice.
      if (chosen && d.Name != chosen->Name) continue;
      if (auto l = splitTunnelHost(in, d.Name)) {
        label = *l;
        if (!chosen) {
          if (!d.Enabled) {
            return Validation(fmt::format("The tunnel domain {} is disabled.", d.Name));
          }
          chosen = d;
        }
        break;
      }
    }
  }
  if (!chosen) {
    QV_ASSIGN_OR_RETURN(DomainHosts d, pickDomain(list, ""));
    chosen = d;
  }
  if (qv::Error err = names::ValidateSubdomain(label)) {
    return newErr("validation", sentence(err.Message()), err);
  }
  std::string host = label + "." + chosen->Name;
  // Needs the full host, since a label that is fine in itself can hit a service name: "edge" on
  // t.example becomes edge.t.example.
  if (isServiceHost(host, list)) {
    return Validation(fmt::format("The subdomain {} is reserved.", Quote(label)));
  }
  QV_ASSIGN_OR_RETURN(store::Plan plan, userPlan(ctx, *user));
  // A plan without this feature gets a different error from a plan whose places are used up, which
  // is reported below.
  if (plan.MaxReservedSubdomains < 1) {
    return NotAllowed(fmt::format(
        "Reserved subdomains are not included in the {} plan. Upgrade your plan to reserve a "
        "subdomain.",
        plan.Name));
  }
  // Held until the return, so that two requests of one user cannot both count 2 of 3 and then both
  // insert.
  auto stripe = lockUser(user->ID);
  auto count = Store->CountReservedDomains(ctx, user->ID, "subdomain");
  if (!count.ok()) return internal("reserve subdomain: count", count.error());
  if (*count >= plan.MaxReservedSubdomains) {
    return LimitReached(fmt::format(
        "Your {} plan includes {} and you are using all of them. Release one or upgrade your plan.",
        plan.Name, plural(plan.MaxReservedSubdomains, "reserved subdomain")));
  }
  // A host that this user's own tunnel is using may be reserved; another user's live tunnel blocks
  // it.
  if (auto owner = directory().HostnameOwner(host); owner && *owner != user->ID) {
    return Taken(fmt::format(
        "{} is currently in use by another tunnel. Please choose a different subdomain.", host));
  }
  store::ReservedDomain rec;
  rec.UserID = user->ID;
  rec.Kind = "subdomain";
  rec.Hostname = host;
  rec.CreatedAt = now();
  rec.TunnelDomainID = chosen->ID;
  // The lock covers one user only, so another user may have inserted the same host since the
  // checks. The store reports that as ErrHostnameTaken.
  if (qv::Error err = Store->CreateReservedDomain(ctx, rec)) {
    if (Is(err, store::ErrHostnameTaken)) return hostTakenErr(ctx, *user, host, "subdomain", err);
    return internal("reserve subdomain: create", err);
  }
  reservationsChanged(ctx, {host}, {});
  log().Info("subdomain reserved",
             {{"user", user->ID}, {"host", host}, {"tunnel_domain", chosen->Name}});
  return rec;
}

// Reads the existing row again just to choose the wording; the code is "taken" in each case. If
// the row has gone or cannot be read, the general text for the kind is used.
qv::Error Service::hostTakenErr(const Context& ctx, const store::User& user, std::string_view host,
                                std::string_view kind, const qv::Error& cause) const {
  auto existing = Store->GetReservedDomainByHostname(ctx, host);
  if (existing.ok() && existing->UserID == user.ID) {
    return newErr("taken", fmt::format("You have already added {} to your account.", host), cause);
  }
  if (kind == "custom") {
    // A claim that nobody verifies gives way after 72 hours (releaseStaleClaim).
    if (existing.ok() && existing->Kind == "custom" && existing->VerifiedAt == Time{}) {
      return newErr("taken",
                    fmt::format("{} has already been added by another account but is not "
                                "verified yet. If you own this domain, add it again once that "
                                "claim is 72 hours old: an unverified claim then gives way. Or "
                                "contact support.",
                                host),
                    cause);
    }
    return newErr("taken",
                  fmt::format("{} has already been added by another account. If you own this "
                              "domain, please contact support.",
                              host),
                  cause);
  }
  return newErr(
      "taken",
      fmt::format("{} is already reserved by another account. Please choose a different subdomain.",
                  host),
      cause);
}

// A record of another user gets the same answer as a missing one, so the reply does not reveal
// that the ID exists.
Result<store::ReservedDomain> Service::ownedDomain(const Context& ctx, const store::User& user,
                                                   int64_t id) const {
  auto rec = Store->GetReservedDomain(ctx, id);
  if (!rec.ok()) return notFoundOr("load domain", rec.error(), "Domain not found.");
  if (rec->UserID != user.ID) return newErr("not_found", "Domain not found.", store::ErrNotFound);
  return *rec;
}

qv::Error Service::DeleteReservedDomain(const Context& ctx, const store::User* user, int64_t id) {
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(store::ReservedDomain rec, ownedDomain(ctx, *user, id));
  constexpr std::string_view reason = "the domain reservation was deleted";
  std::string host = platform::net::LowerHost(rec.Hostname);
  // In standalone mode tunnels close before the row goes, so they are already closed if the delete
  // then fails. The second call below runs in both modes and catches tunnels opened in between.
  if (standalone()) closeHostTunnels(user->ID, host, reason);
  if (qv::Error err = Store->DeleteReservedDomain(ctx, user->ID, id)) {
    return notFoundOr("delete domain", err, "Domain not found.");
  }
  reservationsChanged(ctx, {host}, {});
  closeHostTunnels(user->ID, host, reason);
  log().Info("reserved domain deleted", {{"user", user->ID}, {"host", host}, {"kind", rec.Kind}});
  return {};
}

}  // namespace qv::service
