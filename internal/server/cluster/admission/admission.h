// Admission: how an agent gets into the cluster. This part owns
//   - the ticket table and the credentials issuer (tickets.h): connection
//     tickets and resume credentials, and their redemption by the edge
//     nodes ("ticket_redeem", "resume_redeem", registered among the hub's
//     own requests from here);
//   - the CLI broker (broker.h): "/api/v1/agent/connect", its limiters and
//     its placement memory, and the server selection (selection.cpp);
//   - the control server's own edge "srv_main" (local.h): its agent
//     admission, its tunnel authority with the reservation rule, and the
//     legacy-client tracker.
//
// It may call the hub only through admissionHub below: core/'s views
// (hubEnv and hubTables of env.h, nodeTable, userView), the hook points and
// the node endpoint's https rule; no other part. The hub builds the record
// in New, holds it for its whole life and forwards its own admission calls
// (LocalAdmitAgent, LocalAuthority, BrokerHandler, the legacy time) to it.
//
// Every component holds the hub weakly and takes it for one call at a
// time; the entry points (the redeem handlers, the broker's handler) keep
// the record alive while they run. Locking: each component guards its own
// state with its own lock; none is held over a call into the hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/users.h"

namespace qv::store {
struct User;
}
namespace qv::netguard {
class Addr;
}
namespace qv::platform::http {
struct Request;
class Handler;
}  // namespace qv::platform::http

namespace qv::cluster {

struct hooks;
class ticketTable;
class credentialIssuer;
class broker;
class brokerEndpoint;
class serverSelection;
class localAdmitter;
class localAuthority;
class legacyTracker;

// What admission uses of the hub.
class admissionHub : public virtual hubEnv,
                     public virtual hubTables,
                     public virtual nodeTable,
                     public virtual userView {
 public:
  // The hub's extension points: a redemption tells the sessionOpened hooks
  // and asks redeemUsage for the user's month.
  virtual hooks& hookPoints() = 0;
  // The node endpoint's rule, which the broker shares: a plain request from
  // afar under a TLS mode that serves https.
  virtual bool httpsRequired(const platform::http::Request& r,
                             const netguard::Addr& peer) const = 0;
};

// The agent authenticator of the hub's Deps: the awaited check and the one
// given in place on a pool thread (see cluster.h); either may be absent.
struct agentAuthenticators {
  std::function<boost::asio::awaitable<Result<store::User>>(Context, std::string token,
                                                            std::string client_ip)>
      Authenticate;
  std::function<std::optional<Result<store::User>>(const Context&, std::string_view token)>
      AuthenticateNow;
};

class admission final : public std::enable_shared_from_this<admission> {
 public:
  // Built while the hub is built; the own edge's authority records into the
  // store under "srv_main". The legacy time is read by legacy().load.
  static std::shared_ptr<admission> create(std::weak_ptr<admissionHub> h, agentAuthenticators auth);
  ~admission();
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;

  ticketTable& tickets() const { return *tickets_; }
  credentialIssuer& issuer() const { return *issuer_; }
  // The placement memory and the broker's limiters.
  cluster::broker& brokerMemory() const { return *broker_; }
  brokerEndpoint& endpoint() const { return *endpoint_; }
  serverSelection& selection() const { return *selection_; }
  localAdmitter& local() const { return *local_; }
  // The same object on every call.
  const std::shared_ptr<localAuthority>& authority() const { return authority_; }
  legacyTracker& legacy() const { return *legacy_; }

  // Enters "ticket_redeem" and "resume_redeem" in the hub's requests; each
  // holds this record while it runs and answers "internal" once it is gone.
  void registerHandlers(hooks& hk);
  // The endpoint "/api/v1/agent/connect"; 503 once the record is gone.
  std::shared_ptr<platform::http::Handler> brokerHandler();
  // The hub's housekeeping (every 60 s): expired tickets, placements and
  // idle limiter keys, and the legacy time's write when it is due.
  void prune(Time now);

 private:
  admission();

  agentAuthenticators auth_;
  // In the order of their construction; each may refer to those before it.
  std::unique_ptr<ticketTable> tickets_;
  std::unique_ptr<credentialIssuer> issuer_;
  std::unique_ptr<cluster::broker> broker_;
  std::unique_ptr<serverSelection> selection_;
  std::unique_ptr<brokerEndpoint> endpoint_;
  std::unique_ptr<localAdmitter> local_;
  std::shared_ptr<localAuthority> authority_;
  std::unique_ptr<legacyTracker> legacy_;
};

}  // namespace qv::cluster
