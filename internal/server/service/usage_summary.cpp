/*
 * Builds a user's bandwidth summary for one calendar month in UTC. It joins the user's plan, which
 * gives quota and rate, with the month's stored totals and the stored daily rows. The user and the
 * month are checked before the first of these reads. Days without a stored row are filled with
 * zeros, so the day list runs unbroken from the first of the month.
 */
#include "internal/server/service/usage_summary.h"

#include <algorithm>
#include <chrono>

#include "internal/server/service/service.h"

namespace qv::service {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

year_month_day civil(Time t) { return year_month_day{std::chrono::floor<days>(t.SysSeconds())}; }

}  // namespace

Time monthStart(Time t) {
  year_month_day ymd = civil(t);
  return sys_days{ymd.year() / ymd.month() / 1};
}

Result<UsageSummary> Service::UsageSummary(const Context& ctx, const store::User* user) {
  return MonthUsageSummary(ctx, user, now());
}

Result<service::UsageSummary> Service::MonthUsageSummary(const Context& ctx,
                                                         const store::User* user, Time at) {
  if (user == nullptr || user->ID == 0) return Unauthorized("Please log in to continue.");
  // The clock is read once here, so the future check and the last day below rest on the same
  // instant.
  Time t = now();
  Time start = monthStart(at);
  Time current = monthStart(t);
  if (start > current) return Validation("The month must not be in the future.");
  QV_ASSIGN_OR_RETURN(store::Plan plan, userPlan(ctx, *user));
  sys_days first = std::chrono::floor<days>(start.SysSeconds());
  // The running month stops at today, a past month at its calendar end: on 10 March, March yields
  // 10 days, and February of a leap year yields 29.
  sys_days last;
  if (start == current) {
    last = std::chrono::floor<days>(t.SysSeconds());
  } else {
    year_month_day ymd = civil(start);
    last = sys_days{ymd.year() / ymd.month() / std::chrono::last};
  }
  auto totals = Store->MonthUsage(ctx, user->ID, start);
  if (!totals.ok()) return internal("usage summary: month totals", totals.error());
  auto rows = Store->UsageRange(ctx, user->ID, store::Day(first), store::Day(last));
  if (!rows.ok()) return internal("usage summary: daily rows", rows.error());
  service::UsageSummary s;
  s.Month = start;
  s.BytesIn = totals->BytesIn;
  s.BytesOut = totals->BytesOut;
  s.Total = s.BytesIn + s.BytesOut;
  s.Quota = plan.BandwidthMonthlyBytes;
  s.RateBps = plan.BandwidthRateBps;
  s.Requests = totals->Requests;
  // Without a quota, or without traffic, the percentage stays 0. Above the quota it is capped: 150
  // bytes of 100 gives 100.
  if (s.Quota > 0 && s.Total > 0) {
    s.Percent = std::min(100.0, static_cast<double>(s.Total) / static_cast<double>(s.Quota) * 100);
  }
  for (sys_days d = first; d <= last; d += days(1)) {
    std::string key = store::Day(d);
    auto it = std::find_if(rows->begin(), rows->end(),
                           [&](const store::UsageDay& r) { return r.Day == key; });
    if (it != rows->end()) {
      s.Days.push_back(*it);
    } else {
      store::UsageDay z;
      z.UserID = user->ID;
      z.Day = key;
      s.Days.push_back(z);
    }
  }
  return s;
}

}  // namespace qv::service
