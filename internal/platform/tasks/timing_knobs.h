// Timing records by the names of their fields. A component lists its
// record's durations once, each with the name the test build's
// QV_TEST_TIMING gives it ("node.heartbeat", "cluster.lease_release"), and
// whoever reads those names sets the fields through that table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

template <class T>
struct TimingKnob {
  const char* name;
  std::chrono::nanoseconds T::*field;
};

// The field of t that the knob table names so, or nullptr.
template <class Knobs, class T>
std::chrono::nanoseconds* KnobField(const Knobs& knobs, T& t, std::string_view name) {
  for (const auto& k : knobs) {
    if (name == k.name) return &(t.*k.field);
  }
  return nullptr;
}

// Appends the table's names to out.
template <class Knobs>
void AddKnobNames(const Knobs& knobs, std::vector<std::string>& out) {
  for (const auto& k : knobs) out.emplace_back(k.name);
}

}  // namespace qv
