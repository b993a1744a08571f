// What the node's parts reach of the node application. The remote
// authority, the control channel and the channel's handler of the control
// server's messages each see the App through the small interface of what
// they use, never the App itself; the App implements all three, and keeps
// its own locks: none of them takes one of the App's mutexes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/config/config.h"
#include "internal/server/node/clock.h"
#include "internal/server/node/timing.h"
#include "internal/server/types/domains.h"

namespace qv::certs {
class NodeSource;
}
namespace qv::meter {
class Meter;
}
namespace qv::tunnel {
class Registry;
struct SessionState;
struct TunnelState;
}  // namespace qv::tunnel

namespace qv::node {

struct connState;
class Spool;
class RemoteBackend;
class Mirror;
class admitter;
class upgrader;

// The remote authority's view: the logger and timings, the control-server
// clock, the admitter and the meter backend that follow agent sessions, and
// the state files it marks changed.
class authorityContext {
 public:
  virtual const log::Logger& logger() const = 0;
  virtual const Timing& timing() const = 0;
  virtual nodeClock& clock() = 0;
  virtual std::shared_ptr<admitter> admit() const = 0;
  virtual std::shared_ptr<RemoteBackend> backendRef() const = 0;
  // Marks a state file ("node.json", "users.json", ...) for the next write.
  virtual void markDirty(const std::string& file) = 0;

 protected:
  ~authorityContext() = default;
};

// The control channel's view: besides the authority's, the node's identity
// and the pinned control key for the handshake, the hello and heartbeat
// records, what the snapshots and usage delivery read, and the node's
// short background tasks.
class channelContext : public authorityContext {
 public:
  virtual const config::Config& cfg() const = 0;
  virtual const std::string& NodeID() const = 0;
  virtual std::string ControlKeyID() const = 0;
  virtual const std::string& version() const = 0;
  virtual const clusterproto::PrivateKey& key() const = 0;
  virtual const clusterproto::PublicKey& controlKey() const = 0;

  // The replay guard of the handshake, under the node-state lock: a
  // node-bound challenge records that the control server signs node nonces
  // (and marks "node.json" changed); once recorded, a challenge that is
  // bound to nothing is refused. False: refuse this challenge.
  virtual bool acceptChallenge(bool node_bound, bool unbound) = 0;
  virtual clusterproto::Hello helloMessage() = 0;
  virtual void applyHelloAck(const connState& cs, Time t0, Time t1) = 0;
  // The file writes of a hello_ack; blocking, for the blocking pool.
  virtual void settleHelloAck(const clusterproto::HelloAck& ack) = 0;
  virtual clusterproto::Heartbeat heartbeat() = 0;
  virtual void heartbeatAcked(const clusterproto::Heartbeat& sent) = 0;

  virtual std::shared_ptr<tunnel::Registry> Registry() const = 0;
  virtual std::shared_ptr<meter::Meter> meterRef() const = 0;
  virtual std::shared_ptr<Spool> spool() const = 0;
  virtual clusterproto::SessionRecord sessionRecord(const tunnel::SessionState& s) const = 0;
  virtual clusterproto::TunnelRecord tunnelRecord(const tunnel::TunnelState& t) const = 0;

  // Runs a short task that shutdown waits for; nothing after shutdown began.
  virtual void goBackground(std::function<boost::asio::awaitable<void>()> task) = 0;

 protected:
  ~channelContext() = default;
};

// What the control server's messages and requests act on (the channel's
// connection handler).
class controlContext {
 public:
  virtual void applySettings(const std::string& email, const std::string& ca,
                             const std::string& dash) = 0;
  virtual void applyAdminState(const std::string& state) = 0;
  virtual std::vector<types::TunnelDomain> applyDomains(
      uint64_t version, const std::vector<clusterproto::Domain>& domains, bool live) = 0;
  virtual void installBundle(const std::string& domain, std::string_view cert_pem,
                             std::string_view key_pem) = 0;
  virtual std::shared_ptr<certs::NodeSource> certSource() const = 0;
  virtual std::shared_ptr<Mirror> mirror() const = 0;
  virtual void applyUserUpdate(const clusterproto::UserUpdate& u) = 0;
  virtual void applyPlanUpdate(const clusterproto::PlanSnapshot& p) = 0;
  virtual void applyUsageTotals(const clusterproto::UsageTotals& t) = 0;
  virtual void onSynced(std::shared_ptr<connState> cs) = 0;
  virtual upgrader* upgrades() const = 0;
  virtual int closeSessions(int64_t user_id, const std::vector<std::string>& ids, Time revoked,
                            const std::string& reason) = 0;
  virtual Result<clusterproto::TunnelPage> listTunnels(int64_t user_id, const std::string& cursor,
                                                       int limit) = 0;
  // A verified removal statement: the permanent stop runs as a background
  // task of the node (removedByControl).
  virtual void startRemoval() = 0;

 protected:
  ~controlContext() = default;
};

}  // namespace qv::node
