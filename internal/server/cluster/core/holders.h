// Which edge nodes may hold a user's facts in their own cache: every node
// that redeemed a credential of the user or was sent the user's facts. A
// node keeps a user it has stopped serving for up to a day (longer when the
// status is not active), so a change of the user's status must reach it
// even when the node has neither a session nor a valid ticket of the user
// any more; otherwise it would refuse the user on the stale status.
//
// Locking: mu_ guards the map for the duration of each call only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tasks/clock.h"

namespace qv::cluster {

class userHolders {
 public:
  // How long a node is counted as holding a user after the last contact:
  // the node's own hold of a user's entry (a day and 30 seconds) with room.
  static constexpr std::chrono::hours kHold{25};
  // Pairs of user and server kept at most; beyond it new pairs are not
  // recorded (the nodes then learn of changes at their next redemption).
  static constexpr size_t kMaxPairs = 200'000;

  explicit userHolders(size_t max_pairs = kMaxPairs) : max_(max_pairs) {}

  // The server may hold the user until now + kHold.
  void note(int64_t user_id, std::string_view server_id, Time now);
  // The servers that may hold the user at now, in ID order.
  std::vector<std::string> serversOf(int64_t user_id, Time now) const;
  bool holds(int64_t user_id, std::string_view server_id, Time now) const;
  // The users that the server may hold at now, in ID order.
  std::vector<int64_t> usersOn(std::string_view server_id, Time now) const;
  // Drops the pairs whose time has passed.
  void prune(Time now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  size_t pairs_ = 0;
  std::map<int64_t, std::map<std::string, Time, std::less<>>> m_;
};

}  // namespace qv::cluster
