/*
 * Turns durations into at most two units and edge server IDs into display labels. Labels are
 * composed once in Add and only looked up in Label.
 */
#include "internal/server/ui/labels.h"

#include <fmt/format.h>

namespace qv::ui {

std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  const int64_t secs = duration_cast<seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) {
    // 11279 seconds give h = 3 and m = 479 / 60 = 7, so "3h 7m"; the last 59 seconds are dropped.
    int64_t h = secs / 3600, m = secs % 3600 / 60;
    return m == 0 ? fmt::format("{}h", h) : fmt::format("{}h {}m", h, m);
  }
  int64_t days = secs / 86400, h = secs % 86400 / 3600;
  return h == 0 ? fmt::format("{}d", days) : fmt::format("{}d {}h", days, h);
}

void ServerLabels::Add(std::string_view id, std::string_view name, std::string_view region) {
  std::string label(name.empty() ? id : name);
  if (!region.empty()) label += fmt::format(" ({})", region);
  // Adding an ID again replaces its label.
  labels_.insert_or_assign(std::string(id), std::move(label));
}

std::string ServerLabels::Label(std::string_view id) const {
  // Done before the lookup, so a row for "srv_main" also names the empty ID.
  if (id.empty()) id = kMainServerID;
  if (auto it = labels_.find(id); it != labels_.end()) return it->second;
  if (id == kMainServerID) return "main";
  return std::string(id);
}

}  // namespace qv::ui
