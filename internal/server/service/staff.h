// The staff side of the Integration API: plan changes by slug, cluster
// statistics, and which API key may call which class of routes from where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/config/config.h"
#include "internal/server/netguard/netguard.h"

namespace qv::service {

// Absent fields are unchanged; Slug only confirms which plan is meant.
struct PlanPatch {
  std::optional<std::string> Slug;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<int64_t> PriceCents;
  std::optional<std::string> Currency;
  std::optional<bool> IsPublic;
  std::optional<bool> ShowInterstitial;
  std::optional<int> MaxTunnels;
  std::optional<int> MaxTCPTunnels;
  std::optional<int> MaxReservedSubdomains;
  std::optional<int> MaxReservedTCPPorts;
  std::optional<int> MaxCustomDomains;
  std::optional<int64_t> BandwidthMonthlyBytes;
  std::optional<int64_t> BandwidthRateBps;
  std::optional<int> RequestsPerMinute;
  std::optional<int> MaxConnsPerTunnel;
};

struct TopAccount {
  std::string ExternalID;
  std::string Email;
  int64_t Bytes = 0;
  bool operator==(const TopAccount&) const = default;
};

struct StatsView {
  int64_t Accounts = 0;
  int64_t ActiveSessions = 0;
  int64_t HTTPTunnels = 0;
  int64_t TCPTunnels = 0;
  int64_t ServersTotal = 0;
  int64_t ServersOnline = 0;
  int64_t BandwidthToday = 0;
  int64_t BandwidthMonth = 0;
  std::vector<TopAccount> TopAccounts;
};

// Route classes of the Integration API and the kinds of key presented.
enum RouteClass : int { kRouteAccount = 0, kRouteStaff = 1, kRouteInfrastructure = 2 };
enum KeyKind : int { kKeyNone = 0, kKeyAPI = 1, kKeyStaff = 2 };

// Which configured key the bearer token is, compared in constant time over
// SHA-256 digests; the staff key wins when both keys are the same.
int IntegrationKeyKind(const config::Config* cfg, std::string_view presented);

// Whether a key of that kind may call a route of that class from the address.
qv::Error CheckIntegrationAccess(const config::Config* cfg, int route_class, int key_kind,
                                 const netguard::Addr& client);

}  // namespace qv::service
