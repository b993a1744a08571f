// The node connection's gate and readiness.
#include "internal/server/cluster/core/node.h"

namespace qv::cluster {

namespace {
const Error errNotAnnounced = Error::New("cluster: one-way type not announced by the node");
}

// The count of one holds waitReady back until giveReady takes it off.
nodeConn::nodeConn(std::string id) : id_(std::move(id)) { ready_.Add(1); }

bool nodeConn::announced(std::string_view type) const { return caps_.contains(type); }

Error nodeConn::dropGated(std::string_view type) {
  gatedDrops_.fetch_add(1);
  return errNotAnnounced;
}

void nodeConn::setCapabilities(const std::optional<std::vector<std::string>>& caps) {
  // Without a list the set stays empty, so the gate drops every one-way type.
  caps_.clear();
  if (caps) caps_.insert(caps->begin(), caps->end());
}

void nodeConn::giveReady() {
  // Only the first call may reach Done, which must match the constructor's single Add.
  if (!readyGiven_.exchange(true)) ready_.Done();
}

}  // namespace qv::cluster
