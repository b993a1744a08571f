// The staff side of the Integration API: plan changes by slug, cluster
// statistics, and which API key may call which class of routes from where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/server/config/config.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/store/records.h"

namespace qv::service {

// A plan's nine limits, each held as W<T>: the values of a plan
// (W = PlanValue) or the optional values of a change (W = std::optional).
template <class T>
using PlanValue = T;
template <template <class> class W>
struct PlanLimitsOf {
  W<int> MaxTunnels{};
  W<int> MaxTCPTunnels{};
  W<int> MaxReservedSubdomains{};
  W<int> MaxReservedTCPPorts{};
  W<int> MaxCustomDomains{};
  W<int64_t> BandwidthMonthlyBytes{};
  W<int64_t> BandwidthRateBps{};
  W<int> RequestsPerMinute{};
  W<int> MaxConnsPerTunnel{};
};

template <class P, class L>
struct PlanLimit {
  std::string_view name;  // the JSON member
  P store::Plan::*plan;
  L limit;
};
template <class P, class L>
constexpr PlanLimit<P, L> planLimit(std::string_view name, P store::Plan::*plan, L limit) {
  return {name, plan, limit};
}

// The one list of the limits in their fixed order: JSON name, field of the
// plan, member of PlanLimitsOf<W>.
template <template <class> class W>
constexpr auto PlanLimitTable() {
  using L = PlanLimitsOf<W>;
  using P = store::Plan;
  return std::make_tuple(
      planLimit("max_tunnels", &P::MaxTunnels, &L::MaxTunnels),
      planLimit("max_tcp_tunnels", &P::MaxTCPTunnels, &L::MaxTCPTunnels),
      planLimit("max_reserved_subdomains", &P::MaxReservedSubdomains, &L::MaxReservedSubdomains),
      planLimit("max_reserved_tcp_ports", &P::MaxReservedTCPPorts, &L::MaxReservedTCPPorts),
      planLimit("max_custom_domains", &P::MaxCustomDomains, &L::MaxCustomDomains),
      planLimit("bandwidth_monthly_bytes", &P::BandwidthMonthlyBytes, &L::BandwidthMonthlyBytes),
      planLimit("bandwidth_rate_bps", &P::BandwidthRateBps, &L::BandwidthRateBps),
      planLimit("requests_per_minute", &P::RequestsPerMinute, &L::RequestsPerMinute),
      planLimit("max_conns_per_tunnel", &P::MaxConnsPerTunnel, &L::MaxConnsPerTunnel));
}

// Calls f(entry) for each limit of the table.
template <template <class> class W, class F>
constexpr void ForEachPlanLimit(F&& f) {
  std::apply([&](const auto&... e) { (f(e), ...); }, PlanLimitTable<W>());
}

// The JSON members of the limits, from the same table.
template <template <class> class W>
constexpr auto QvJsonRecord(const PlanLimitsOf<W>*) {
  return std::apply(
      [](const auto&... e) {
        return json::MakeRecord("PlanLimits", json::MakeField(e.name, e.limit, false)...);
      },
      PlanLimitTable<W>());
}

// The limits of a plan.
inline PlanLimitsOf<PlanValue> LimitsOf(const store::Plan& p) {
  PlanLimitsOf<PlanValue> out;
  ForEachPlanLimit<PlanValue>([&](const auto& e) { out.*e.limit = p.*e.plan; });
  return out;
}
// Sets the plan's limits to l.
inline void SetLimits(store::Plan& p, const PlanLimitsOf<PlanValue>& l) {
  ForEachPlanLimit<PlanValue>([&](const auto& e) { p.*e.plan = l.*e.limit; });
}
// Sets the limits that l holds.
inline void ApplyLimits(store::Plan& p, const PlanLimitsOf<std::optional>& l) {
  ForEachPlanLimit<std::optional>([&](const auto& e) {
    if (l.*e.limit) p.*e.plan = *(l.*e.limit);
  });
}

// Absent fields are unchanged; Slug only confirms which plan is meant.
struct PlanPatch {
  std::optional<std::string> Slug;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<int64_t> PriceCents;
  std::optional<std::string> Currency;
  std::optional<bool> IsPublic;
  std::optional<bool> ShowInterstitial;
  PlanLimitsOf<std::optional> Limits;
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
