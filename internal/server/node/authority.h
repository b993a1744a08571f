// The node's tunnel authority: the registry admits tunnels and reports their
// starts, ends and session closes through it. Starts and ends go to the
// control server as one-way events; the end of a started tunnel that cannot
// be sent waits in the channel's backlog for the next snapshot. Admission
// through the control server ("tunnel_admit") is not in this build: every
// tunnel request is refused.
#pragma once

#include <memory>

#include "internal/server/node/mirror.h"
#include "internal/server/tunnel/authority.h"

namespace qv::node {

class App;
class channel;

// "node: tunnels are not admitted on this node yet"
extern const Error ErrTunnelAdmissionUnavailable;

class RemoteAuthority final : public tunnel::Authority {
 public:
  RemoteAuthority(App* a, std::shared_ptr<channel> ch, std::shared_ptr<Mirror> m)
      : a_(a), ch_(std::move(ch)), mirror_(std::move(m)) {}

  Error Admit(const Context& ctx, const tunnel::TunnelOpen& t) override;
  void Ended(const tunnel::TunnelClose& t) override;
  Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override;
  Result<store::ReservedPort> LookupPort(const Context& ctx, int port) override;
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override;
  void SessionClosed(std::string_view session_id, int64_t user_id) override;
  void SessionOpened(const types::SessionInfo& s) override;
  void Started(const tunnel::TunnelOpen& t) override;

  int pendingAdmits() const { return 0; }

 private:
  App* a_;
  std::shared_ptr<channel> ch_;
  std::shared_ptr<Mirror> mirror_;
};

}  // namespace qv::node
