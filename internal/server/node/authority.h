// The node's tunnel authority. Reservations come from the node's mirror;
// each new tunnel is admitted by the control server against the plan's
// limits across the cluster ("tunnel_admit"); while the control server
// cannot be reached the tunnel runs unconfirmed (degraded admission) and the
// next snapshot carries it. Starts, ends and session closes go out as
// one-way events; the end of a started tunnel, and the close of a session
// admitted offline, wait in the channel's backlogs when they cannot be sent.
//
// Locking: `mu` guards `pending` alone; nothing is held across a request.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/context.h"
#include "internal/server/node/mirror.h"
#include "internal/server/records/records.h"
#include "internal/server/tunnel/authority.h"

namespace qv::node {

class channel;

// The registry's refusal for a "tunnel_admit" answer that is not ok: a
// LimitError for the known codes, else ErrAuthorityTimeout naming the code
// (at most 32 bytes of it).
Error admitRefusal(const clusterproto::AdmitResult& r);

class RemoteAuthority final : public tunnel::Authority,
                              public tunnel::AsyncAdmitter,
                              public tunnel::UserReservationFinder {
 public:
  // The node outlives the authority (the node application owns it).
  RemoteAuthority(authorityContext* node, std::shared_ptr<channel> ch, std::shared_ptr<Mirror> m)
      : node_(node), ch_(std::move(ch)), mirror_(std::move(m)) {}

  // The registry awaits AdmitAsync; a blocking caller cannot wait for the
  // control server without holding a pool thread, so Admit refuses.
  Error Admit(const Context& ctx, const tunnel::TunnelOpen& t) override;
  boost::asio::awaitable<Error> AdmitAsync(Context ctx, tunnel::TunnelOpen t) override;
  void Ended(const tunnel::TunnelClose& t) override;
  Result<records::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override;
  Result<records::ReservedPort> LookupPort(const Context& ctx, int port) override;
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override;
  void SessionClosed(std::string_view session_id, int64_t user_id) override;
  void SessionOpened(const types::SessionInfo& s) override;
  void Started(const tunnel::TunnelOpen& t) override;
  // The mirror's reserved hosts of the user; never an error.
  Result<std::vector<records::ReservedDomain>> UserReservations(const Context& ctx,
                                                              int64_t user_id) override;

  // For the heartbeat's "pending_admits".
  int pendingCount();

 private:
  void addPending(const std::string& id);
  void donePending(const std::string& id);
  Error degraded(const std::string& id);

  authorityContext* node_;
  std::shared_ptr<channel> ch_;
  std::shared_ptr<Mirror> mirror_;
  std::mutex mu_;
  std::set<std::string> pending_;
};

}  // namespace qv::node
