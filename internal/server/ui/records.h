// Small conversions that the web front ends share when they turn stored
// records into the records their pages render.
#pragma once

#include <chrono>
#include <string_view>

namespace qv::ui {

// The English name of a month ("January" for January).
std::string_view MonthName(std::chrono::month m);

// Copies a plan's identity, price and limits into a page's plan record.
// Each front end adds the fields of its own (the website whether it is
// free, the admin panel its visibility, order and times).
template <class Plan, class View>
void CopyPlanFields(const Plan& p, View& v) {
  v.ID = p.ID;
  v.Slug = p.Slug;
  v.Name = p.Name;
  v.Description = p.Description;
  v.PriceCents = p.PriceCents;
  v.Currency = p.Currency;
  v.MaxTunnels = p.MaxTunnels;
  v.MaxTCPTunnels = p.MaxTCPTunnels;
  v.MaxReservedSubdomains = p.MaxReservedSubdomains;
  v.MaxReservedTCPPorts = p.MaxReservedTCPPorts;
  v.MaxCustomDomains = p.MaxCustomDomains;
  v.BandwidthMonthlyBytes = p.BandwidthMonthlyBytes;
  v.BandwidthRateBps = p.BandwidthRateBps;
  v.RequestsPerMinute = p.RequestsPerMinute;
  v.MaxConnsPerTunnel = p.MaxConnsPerTunnel;
  v.ShowInterstitial = p.ShowInterstitial;
}

}  // namespace qv::ui
