/*
 * Supplies the built-in plans and cuts a plan down to the limits that the agent protocol carries.
 * Both work on plain values, without a store, shared state or a required order of calls.
 */
#include "internal/server/records/records.h"

namespace qv::records {

const Error ErrNotFound = Error::New("store: not found");

// Copies field by field, so a limit added to proto::PlanLimits has to be added here too, or it
// keeps that type's own default.
proto::PlanLimits Plan::Limits() const {
  proto::PlanLimits l;
  l.MaxTunnels = MaxTunnels;
  l.MaxTCPTunnels = MaxTCPTunnels;
  l.MaxReservedSubdomains = MaxReservedSubdomains;
  l.MaxCustomDomains = MaxCustomDomains;
  l.BandwidthMonthlyBytes = BandwidthMonthlyBytes;
  l.BandwidthRateBps = BandwidthRateBps;
  l.RequestsPerMinute = RequestsPerMinute;
  return l;
}

std::vector<Plan> DefaultPlans() {
  Plan free;
  free.Slug = "free";
  free.Name = "Free";
  free.Description = "Share local work instantly with random public URLs.";
  free.PriceCents = 0;
  free.Currency = "USD";
  free.MaxTunnels = 2;
  free.MaxTCPTunnels = 0;
  free.MaxReservedSubdomains = 0;
  free.MaxReservedTCPPorts = 0;
  free.MaxCustomDomains = 0;
  // 1024 * 1024 * 1024, so 1 GiB a month; pro and business get 50 and 500 times that, which no
  // longer fits in 32 bits.
  free.BandwidthMonthlyBytes = 1073741824LL;
  free.BandwidthRateBps = 1048576;
  free.RequestsPerMinute = 120;
  free.MaxConnsPerTunnel = 20;
  free.ShowInterstitial = true;
  free.IsDefault = true;
  free.IsPublic = true;
  free.SortOrder = 10;

  Plan pro;
  pro.Slug = "pro";
  pro.Name = "Pro";
  pro.Description = "Reserved subdomains, custom domains and TCP tunnels for professionals.";
  pro.PriceCents = 800;
  pro.Currency = "USD";
  pro.MaxTunnels = 10;
  pro.MaxTCPTunnels = 3;
  pro.MaxReservedSubdomains = 5;
  pro.MaxReservedTCPPorts = 2;
  pro.MaxCustomDomains = 3;
  pro.BandwidthMonthlyBytes = 53687091200LL;
  pro.BandwidthRateBps = 10485760;
  pro.RequestsPerMinute = 3000;
  pro.MaxConnsPerTunnel = 200;
  // IsDefault and ShowInterstitial stay false from the struct's defaults, here and for business,
  // so free remains the single default plan.
  pro.IsPublic = true;
  pro.SortOrder = 20;

  Plan biz;
  biz.Slug = "business";
  biz.Name = "Business";
  biz.Description = "High limits and unthrottled throughput for teams and production traffic.";
  biz.PriceCents = 2900;
  biz.Currency = "USD";
  biz.MaxTunnels = 50;
  biz.MaxTCPTunnels = 20;
  biz.MaxReservedSubdomains = 25;
  biz.MaxReservedTCPPorts = 10;
  biz.MaxCustomDomains = 25;
  biz.BandwidthMonthlyBytes = 536870912000LL;
  // Zero goes with the "unthrottled" of the description, whereas a zero in MaxTCPTunnels or
  // MaxCustomDomains switches that feature off.
  biz.BandwidthRateBps = 0;
  biz.RequestsPerMinute = 0;
  biz.MaxConnsPerTunnel = 1000;
  biz.IsPublic = true;
  biz.SortOrder = 30;
  return {free, pro, biz};
}

}  // namespace qv::records
