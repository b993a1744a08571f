// The node's agent admitter: tickets and resume credentials checked with the
// control server's ticket keys and redeemed over the channel. In this build
// it refuses every credential, so no agent session opens on a node yet; the
// registry answers such agents "ticket_invalid".
#pragma once

#include <string>
#include <vector>

#include "internal/server/tunnel/authority.h"

namespace qv::node {

class admitter {
 public:
  boost::asio::awaitable<Result<tunnel::Admission>> AdmitAgent(Context ctx, tunnel::AgentAuth a);
  // Forgets what the control server confirmed (the snapshot's sessions).
  void confirm(const std::vector<std::string>& session_ids);
  // Drops state older than max_age.
  void prune(std::chrono::nanoseconds max_age);
};

}  // namespace qv::node
