// A user's bandwidth for one calendar month (UTC) as the dashboard, the REST
// API, the admin panel and the Integration API show it.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"

namespace qv::service {

struct UsageSummary {
  Time Month{};  // midnight UTC of the first day
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Total = 0;
  int64_t Quota = 0;  // 0 or less: no quota
  double Percent = 0;
  int64_t RateBps = 0;
  int64_t Requests = 0;
  std::vector<store::UsageDay> Days;

  bool Exceeded() const { return Quota > 0 && Total >= Quota; }
  int64_t Remaining() const {
    if (Quota <= 0) return -1;
    return Total >= Quota ? 0 : Quota - Total;
  }
};

// Midnight UTC of the first day of t's month.
Time monthStart(Time t);

}  // namespace qv::service
