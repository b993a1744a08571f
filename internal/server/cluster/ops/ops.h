// The node synchronisation's one extension of the hub: installParts builds
// the record of the parts (hubParts, core/parts.h), fills the hub's hooks
// with their handlers and keeps the record in the hub for its whole life.
//
// installParts is the one place that knows every part: it builds them,
// hands each what it may call of the others and fills the hub's hooks.
// The cluster operations (ops_calls.cpp) call the parts through hubParts.
//
// Its own library (ops/): the one room that may call every part; it
// reaches the hub only through opsHub below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/directory/reconcile.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/ops/planmux.h"
#include "internal/server/cluster/publish/antientropy.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/cluster/upgrades/upgrade.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/provision/provision.h"
#include "internal/server/service/errors.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/protected.h"

namespace qv::domainops {
class Manager;
}
namespace qv::meter {
class Backend;
}

namespace qv::cluster {

// The hub as its assembly sees it: every part's view (installParts hands
// each part the hub as that view), and what the assembly and the cluster
// operations set or call on the hub itself.
class opsHub : public virtual runtimesHub,
               public virtual usageHub,
               public virtual publishHub,
               public virtual antiEntropyHub,
               public virtual reconcileHub,
               public virtual directoryHub,
               public virtual movesHub,
               public virtual upgradeHub,
               public virtual planMuxHub {
 public:
  // The hub itself, shared, for the parts and tasks that hold it.
  virtual std::shared_ptr<opsHub> self() = 0;
  // Filled by installParts only, while the hub is built.
  virtual hooks& hookPoints() = 0;
  virtual void setParts(std::shared_ptr<void> parts) = 0;
  virtual void setRuntimes(std::shared_ptr<nodeRuntimes> r) = 0;
  virtual std::shared_ptr<meter::Backend> LocalMeterBackend() const = 0;
  virtual void setLocalMeterBackend(std::shared_ptr<meter::Backend> b) = 0;
  // The collaborators of Deps; none when not given.
  virtual const std::shared_ptr<domainops::Manager>& domainManager() const = 0;
  virtual const std::shared_ptr<provision::Runner>& runner() const = 0;
  // What the service layer's operations read of the hub.
  virtual std::string ControlPublicKey() const = 0;
  virtual Time LegacyLastSeen() const = 0;
  virtual types::ServerRuntime ServerRuntime(std::string_view server_id) = 0;
};

// The hub's tunnel-domain manager as domainWork; none without one.
std::shared_ptr<domainWork> managerWork(opsHub& h);
// getifaddrs: every interface address, 4 or 16 bytes, zones dropped.
Result<std::vector<netguard::Addr>> systemInterfaceAddrs();

// The parts record's hooks, which reach every part. The start hook. The
// stop hook: refuses new background tasks, then waits for those running,
// at most 15 s and never past the close's deadline; tasks still running
// then are left to end with the hub's context. The tunnel-domain manager's
// report of a changed bundle: every publisher pushes it again, and the
// domain table is read again.
void start(hubParts& p, const Context& ctx);
boost::asio::awaitable<void> stop(hubParts& p, Context ctx);
void onBundleChanged(hubParts& p, const std::string& domain);

class nodeDirectory;
// The extension: called by the hub's constructor after its own handlers.
void installParts(opsHub& h);
// The same over a given view of the directory.
void installPartsWith(opsHub& h, std::shared_ptr<nodeDirectory> dir);


// ---- The cluster operations (ops_calls.cpp) ----
// They run on the service layer's threads (the blocking pool): store calls
// are made right there, and whatever needs a coroutine (publishers, the
// tunnel-domain manager, certificate rotation) is handed to a background
// task of the parts instead of being waited for.


// Refusals wipe creds before they return; a job handed to the runner takes
// them over.
Error startInstall(opsHub& h, const Context& ctx, std::string_view job_id,
                   types::SSHCredentials& creds);
// The control server's own addresses, which an install must never target.
std::vector<netguard::Addr> controlAddrs(opsHub& h);
void serverChanged(opsHub& h, const Context& ctx, std::string_view server_id);
void syncDomainsOf(opsHub& h, const Context& ctx, std::string_view server_id);
void serverCompromised(opsHub& h, const Context& ctx, std::string_view server_id);
void serverDeleted(opsHub& h, const Context& ctx, std::string_view server_id, bool compromised);
void dropServerState(opsHub& h, const Context& ctx, std::string_view server_id, bool removal);
void revokePushedCertificates(opsHub& h, std::string_view server_id, bool compromised, bool deleted);
std::vector<std::string> domainsHeldBy(opsHub& h, std::string_view server_id);
void domainChanged(opsHub& h, const Context& ctx, std::string_view domain_id);
void domainDeleted(opsHub& h, const Context& ctx, const types::DeletedDomain& d);
Error checkDomain(opsHub& h, const Context& ctx, std::string_view domain_id, bool forced);
Error installCertificate(opsHub& h, const Context& ctx, std::string_view domain_id,
                         std::string_view cert_pem, std::string_view key_pem);
void reservationsChanged(opsHub& h, const Context& ctx);
void userDeleted(opsHub& h, const Context& ctx, int64_t user_id);

// The service layer's operations over the hub; once the hub is gone every
// one refuses as unavailable.
std::shared_ptr<types::ClusterOps> newClusterOps(std::weak_ptr<opsHub> h);

}  // namespace qv::cluster
