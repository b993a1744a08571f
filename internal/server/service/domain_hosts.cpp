/*
 * Turns stored tunnel domains and the configuration into DomainHosts views, and works out the TCP
 * port ranges that servers and domains may use. Choosing a domain reads the whole list from the
 * store and passes it to pickDomain, while lookups by ID go through a short-lived cache that
 * listing also fills. That cache is shared between calls and touched only under domainCacheMu;
 * store reads happen outside the lock. The configured base domain stands in when the table has no
 * rows or an ID is empty or unknown.
 */
#include "internal/server/service/domain_hosts.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/service/service.h"

namespace qv::service {

namespace {

constexpr size_t kDomainCacheMax = 4096;
constexpr auto kDomainCacheTTL = std::chrono::seconds(30);

// Accepts digits only, no sign or space. Nine digits give at most 999999999, which fits a 32-bit
// int, so the sum cannot overflow; out is written only on success.
bool decimal(std::string_view s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Empty TCP host and CNAME target follow from the name.
void deriveHosts(DomainHosts& h) {
  // Without a name the results would be the bare prefixes "tcp." and "custom.", so the hosts stay
  // empty.
  if (h.Name.empty()) return;
  if (h.TCPHost.empty()) h.TCPHost = "tcp." + h.Name;
  if (h.CNAMETarget.empty()) h.CNAMETarget = "custom." + h.Name;
}

}  // namespace

Result<DomainHosts> pickDomain(const std::vector<DomainHosts>& list, std::string_view choice) {
  std::string want = std::string(qv::TrimSpace(choice));
  if (!want.empty()) {
    std::string name = platform::net::LowerHost(want);
    for (const DomainHosts& d : list) {
      // The first match decides. A disabled one ends the search with an error instead of falling
      // through to another domain, since the caller asked for this one.
      if (d.Name == name || (!d.ID.empty() && d.ID == want)) {
        if (d.Enabled) return d;
        return Validation(fmt::format("The tunnel domain {} is disabled.", d.Name));
      }
    }
    return Validation(fmt::format("Unknown tunnel domain {}.", Quote(clipRunes(want, 100))));
  }
  for (const DomainHosts& d : list) {
    // A disabled default is passed over here, and the next loop then takes the first enabled entry
    // in list order.
    if (d.Default && d.Enabled) return d;
  }
  for (const DomainHosts& d : list) {
    if (d.Enabled) return d;
  }
  return Unavailable("No tunnel domain is available right now. Please try again later.");
}

Result<PortRange> ParsePortRange(std::string_view text) {
  std::string t = std::string(qv::TrimSpace(text));
  // Splits at the first dash only: "1-2-3" leaves "2-3" as the second part, which decimal rejects.
  size_t dash = t.find('-');
  if (dash == std::string::npos) {
    return Errorf("port range {} is not of the form A-B", Quote(text));
  }
  PortRange r;
  if (!decimal(std::string(qv::TrimSpace(std::string_view(t).substr(0, dash))), &r.First) ||
      !decimal(std::string(qv::TrimSpace(std::string_view(t).substr(dash + 1))), &r.Last) ||
      r.First < 1 || r.Last > 65535 || r.Last < r.First) {
    return Errorf("port range {} is invalid", Quote(text));
  }
  return r;
}

Result<std::string> validateTCPRange(std::string_view text) {
  auto r = ParsePortRange(text);
  // Both ends count, hence the + 1: 10000-59998 is 49999 ports and passes, 10000-59999 is 50000
  // and fails. The range is read only once r is known to hold one.
  if (!r.ok() || r->First < 1024 || r->Last - r->First + 1 >= 50000) {
    return Validation(
        "tcp_port_range must be A-B with 1024 <= A <= B <= 65535 and fewer than 50000 ports, e.g. "
        "20000-29999.");
  }
  // Rebuilt from the parsed numbers, so spaces and leading zeros of the input do not survive.
  return fmt::format("{}-{}", r->First, r->Last);
}

DomainHosts Service::configDomainHosts() const {
  DomainHosts h;
  h.Name = platform::net::LowerHost(Cfg->BaseDomain);
  h.TCPHost = platform::net::LowerHost(Cfg->TCPHost);
  h.CNAMETarget = platform::net::LowerHost(Cfg->CustomDomains.CNAMETarget);
  h.ServerID = "srv_main";
  h.ServingServerID = "srv_main";
  // ID stays empty, which marks the entry as having no row and keeps cacheDomainHosts from storing
  // it.
  h.Default = h.Enabled = h.Config = true;
  deriveHosts(h);
  return h;
}

DomainHosts Service::hostsOf(const store::TunnelDomain& d) const {
  DomainHosts h;
  h.ID = d.ID;
  h.Name = platform::net::LowerHost(d.Domain);
  h.ServerID = d.ServerID;
  h.ServingServerID = d.Serving();
  h.Default = d.IsDefault;
  h.Enabled = d.Enabled;
  h.Config = d.Origin == "config";
  // Only the row that came from the configuration takes the configured hosts; for other rows they
  // stay empty until deriveHosts builds them from the row's own name.
  if (h.Config) {
    h.TCPHost = platform::net::LowerHost(Cfg->TCPHost);
    h.CNAMETarget = platform::net::LowerHost(Cfg->CustomDomains.CNAMETarget);
  }
  deriveHosts(h);
  return h;
}

Result<std::vector<DomainHosts>> Service::allDomainHosts(const Context& ctx) {
  auto rows = Store->ListTunnelDomains(ctx);
  if (!rows.ok()) return internal("list tunnel domains", rows.error());
  std::vector<DomainHosts> out;
  for (const auto& d : *rows) {
    DomainHosts h = hostsOf(d);
    cacheDomainHosts(h);
    out.push_back(std::move(h));
  }
  // A single row, even a disabled one, keeps the configured entry out of the list.
  if (out.empty() && !platform::net::LowerHost(Cfg->BaseDomain).empty())
    out.push_back(configDomainHosts());
  return out;
}

Result<DomainHosts> Service::ResolveTunnelDomain(const Context& ctx, std::string_view choice) {
  QV_ASSIGN_OR_RETURN(auto list, allDomainHosts(ctx));
  return pickDomain(list, choice);
}

Result<DomainHosts> Service::DefaultTunnelDomain(const Context& ctx) {
  return ResolveTunnelDomain(ctx, "");
}

Result<DomainHosts> Service::DomainHostsByID(const Context& ctx, std::string_view id) {
  if (id.empty()) return configDomainHosts();
  std::string key(id);
  {
    std::lock_guard lk(domainCacheMu);
    auto it = domainCache.find(key);
    Time t = now();
    // An entry exactly 30 seconds old is expired. The check against t rejects one stamped in the
    // future after the clock went back, whose negative age would otherwise pass as fresh.
    if (it != domainCache.end() && it->second.at <= t && t - it->second.at < kDomainCacheTTL) {
      return it->second.hosts;
    }
  }
  auto d = Store->GetTunnelDomain(ctx, key);
  if (!d.ok()) {
    // An unknown domain (removed meanwhile) reads as the configured one; a
    // failing store is not papered over with the base domain's hosts.
    if (Is(d.error(), store::ErrNotFound)) return configDomainHosts();
    return internal("load tunnel domain", d.error());
  }
  DomainHosts h = hostsOf(*d);
  cacheDomainHosts(h);
  return h;
}

Result<std::string> Service::TunnelDomainName(const Context& ctx, std::string_view id) {
  QV_ASSIGN_OR_RETURN(DomainHosts h, DomainHostsByID(ctx, id));
  return h.Name;
}

Result<std::string> Service::TCPAddress(const Context& ctx, const store::ReservedPort* port) {
  if (port == nullptr) return std::string();
  QV_ASSIGN_OR_RETURN(DomainHosts h, DomainHostsByID(ctx, port->TunnelDomainID));
  return platform::net::JoinHostPort(h.TCPHost, port->Port);
}

void Service::cacheDomainHosts(const DomainHosts& h) {
  if (h.ID.empty()) return;
  Time t = now();
  std::lock_guard lk(domainCacheMu);
  // A full cache is emptied as a whole; dropped entries are simply loaded again by the next
  // lookup.
  if (domainCache.size() >= kDomainCacheMax) domainCache.clear();
  domainCache[h.ID] = domainCacheEntry{h, t};
}

// Makes the next DomainHostsByID read the store instead of serving the old view until it expires.
void Service::forgetDomainHosts(std::string_view id) {
  std::lock_guard lk(domainCacheMu);
  domainCache.erase(std::string(id));
}

Result<PortRange> Service::serverPortRange(const Context& ctx, std::string_view server_id) {
  if (server_id.empty() || server_id == "srv_main") {
    auto r = Cfg->TCP.Range();
    if (!r.ok()) return internal("tcp port range", r.error());
    return PortRange{r->first, r->second};
  }
  auto s = Store->GetServer(ctx, server_id);
  if (!s.ok()) return notFoundOr("load server", s.error(), "Server not found.");
  auto r = ParsePortRange(s->TCPPortRange);
  if (!r.ok()) return internal("server tcp port range", r.error());
  return *r;
}

Result<PortRange> Service::domainPortRange(const Context& ctx, const DomainHosts& d) {
  QV_ASSIGN_OR_RETURN(PortRange r, serverPortRange(ctx, d.ServerID));
  // During a move a port has to lie in the ranges of both servers, so the result is their
  // intersection: 25000-34999 and 20000-29999 give 25000-29999. Disjoint ranges leave First above
  // Last, which is the conflict below.
  if (!d.ServingServerID.empty() && d.ServingServerID != d.ServerID) {
    QV_ASSIGN_OR_RETURN(PortRange serving, serverPortRange(ctx, d.ServingServerID));
    r.First = std::max(r.First, serving.First);
    r.Last = std::min(r.Last, serving.Last);
    if (r.First > r.Last) {
      return Conflict(fmt::format(
          "{} is moving between servers whose TCP port ranges do not overlap; reserve a TCP "
          "address after the move.",
          d.Name));
    }
  }
  return r;
}

}  // namespace qv::service
