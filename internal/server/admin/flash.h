// The admin panel's one-shot messages and one-time secrets: one in-memory box
// per administrator's login session, taken by the next page. Bounded (20
// flashes and 20 secrets a box, 10,000 boxes) and forgotten at a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/server/ui/page.h"

namespace qv::admin {

struct timedFlash {
  ui::Flash flash;
  Time expires;
};

struct timedSecret {
  std::string value;
  Time expires;
};

struct flashBox {
  std::vector<timedFlash> flashes;  // oldest first
  std::map<int64_t, timedSecret> secrets;
  bool empty() const { return flashes.empty() && secrets.empty(); }
};

class flashStore {
 public:
  static constexpr auto kLifetime = std::chrono::minutes(10);
  static constexpr auto kSweepEvery = std::chrono::minutes(10);
  static constexpr std::size_t kMaxFlashes = 20;
  static constexpr std::size_t kMaxSecrets = 20;
  static constexpr std::size_t kMaxBoxes = 10000;

  // The clock must outlive the store; the system clock by default.
  explicit flashStore(const Clock* clock = &SystemClock()) : clock_(clock) {}

  void add(std::string_view key, std::string_view kind, std::string_view message);
  std::vector<ui::Flash> pop(std::string_view key);
  void putSecret(std::string_view key, int64_t account_id, std::string_view value);
  std::string popSecret(std::string_view key, int64_t account_id);

  std::size_t boxes() const {
    std::lock_guard lk(mu_);
    return boxes_.size();
  }

 private:
  flashBox& box(const std::string& key, Time now);
  void sweepLocked(Time now);
  static void prune(flashBox& b, Time now);

  mutable std::mutex mu_;
  const Clock* clock_;
  std::unordered_map<std::string, flashBox> boxes_;
  Time lastSweep_{};
};

}  // namespace qv::admin
