// The user cache as the parts see it (userView): the cache itself, the
// nodes that may hold each user's facts, and the push of a user's current
// facts to those nodes.
#pragma once

#include <cstdint>
#include <memory>

namespace qv::cluster {

class userCache;
class userHolders;

class userView {
 public:
  virtual ~userView() = default;

  virtual const std::shared_ptr<userCache>& users() const = 0;
  // The nodes that may hold each user's facts in their cache.
  virtual userHolders& holders() = 0;
  // Sends the user's current facts ("user_update") to the nodes that hold
  // them or may cache them, then runs the user-changed hooks. Nothing when
  // the user cache holds no entry.
  virtual void pushUser(int64_t user_id) = 0;
};

}  // namespace qv::cluster
