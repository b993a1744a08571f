// Short texts the dashboard and the admin panel show for durations and edge
// servers. Logs and protocol texts keep FormatDuration of platform/format.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace qv::ui {

// "42s", "5m", "3h", "3h 7m", "2d", "2d 5h": the largest unit and, below a
// day, the minutes left over, from a day on the hours left over (each only
// when not 0). Every division truncates; a negative duration counts as 0.
std::string HumanDuration(std::chrono::nanoseconds d);

// The display names of edge servers: the server's name (its ID when the name
// is empty), followed by " (region)" when it has a region.
class ServerLabels {
 public:
  void Add(std::string_view id, std::string_view name, std::string_view region);
  // An empty ID is the control server's own edge ("srv_main"); an ID without
  // a row is "main" for "srv_main" and the ID itself otherwise.
  std::string Label(std::string_view id) const;
  bool Has(std::string_view id) const { return labels_.find(id) != labels_.end(); }
  std::size_t size() const { return labels_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> labels_;
};

// The ID of the control server's own edge.
inline constexpr std::string_view kMainServerID = "srv_main";

}  // namespace qv::ui
