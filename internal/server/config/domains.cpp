// The tunnel domain that the configuration itself defines and the hosts that
// no tunnel domain may overlap.
#include "internal/server/types/domains.h"

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/types/protected.h"

namespace qv::config {


// Copies the hosts as they stand, apart from LowerHost, and derives none of them. ApplyDefaults
// therefore has to run first if the TCP, CNAME and dashboard hosts were left out. The ID is not
// set.
types::TunnelDomain Config::ConfigDomain() const {
  types::TunnelDomain d;
  d.Name = platform::net::LowerHost(BaseDomain);
  d.TCPHost = platform::net::LowerHost(TCPHost);
  d.CNAMETarget = platform::net::LowerHost(CustomDomains.CNAMETarget);
  d.AgentHost = platform::net::LowerHost(DashboardHost);
  d.Default = true;
  return d;
}

// Returns an empty set rather than a domain with an empty name when no base domain is configured.
// The source holds the values from the time of the call, so a later change to the Config needs a
// new one.
std::shared_ptr<types::DomainSource> Config::StaticDomains() const {
  if (platform::net::LowerHost(BaseDomain).empty()) {
    return std::make_shared<types::StaticDomains>(types::EmptyDomains());
  }
  return std::make_shared<types::StaticDomains>(types::NewDomains({ConfigDomain()}));
}

namespace {

// The host of a URL setting without port and brackets; empty when the text
// is empty or does not parse.
std::string URLHost(std::string_view raw) {
  std::string t = std::string(qv::TrimSpace(raw));
  if (t.empty()) return "";
  auto u = internal::ParseURL(t);
  if (!u) return "";
  return u->Hostname();
}

}  // namespace

// If Dashboard is not empty, it is also Hosts[0]. It goes in before the other candidates, so a
// repeat of it among them is dropped as a duplicate.
types::ProtectedSet Config::Protected() const {
  types::ProtectedSet set;
  std::string dash_source = IsNode() ? URLHost(Node.ControlURL) : DashboardHost;
  if (auto d = names::NormalizeHostname(dash_source); d.ok() && !d->empty()) {
    set.Dashboard = *d;
    set.Hosts.push_back(*d);
  }
  std::vector<std::string> candidates = {URLHost(Integration.PortalURL),
                                         URLHost(Integration.WebhookURL),
                                         URLHost(Integration.VerifyURL)};
  candidates.insert(candidates.end(), Cluster.ProtectedHosts.begin(), Cluster.ProtectedHosts.end());
  for (const auto& c : candidates) {
    // Blank or malformed entries are skipped without an error, so one bad entry does not lose the
    // others.
    if (internal::IsBlank(c)) continue;
    auto h = names::NormalizeHostname(c);
    if (!h.ok() || h->empty()) continue;
    if (std::find(set.Hosts.begin(), set.Hosts.end(), *h) == set.Hosts.end()) {
      set.Hosts.push_back(*h);
    }
  }
  // Sorting starts after the dashboard to keep it in front, or at the beginning if there is none.
  std::sort(set.Hosts.begin() + (set.Dashboard.empty() ? 0 : 1), set.Hosts.end());
  for (const auto& h : set.Hosts) {
    // An IP address has no registrable domain.
    if (netguard::IsIP(h)) continue;
    auto reg = names::RegistrableDomain(h);
    if (!reg || reg->empty()) continue;
    if (std::find(set.Registrable.begin(), set.Registrable.end(), *reg) == set.Registrable.end()) {
      set.Registrable.push_back(*reg);
    }
  }
  std::sort(set.Registrable.begin(), set.Registrable.end());
  return set;
}

}  // namespace qv::config
