// The node synchronisation's one extension of the hub: installParts builds
// the record of the parts (hubParts, core/parts.h), fills the hub's hooks
// with their handlers and keeps the record in the hub for its whole life.
//
// installParts is the one place that knows every part: it builds them,
// hands each what it may call of the others and fills the hub's hooks.
// The cluster operations (ops_calls.cpp) call the parts through hubParts.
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
#include "internal/server/cluster/core/parts.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/provision/provision.h"
#include "internal/server/service/errors.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/protected.h"

namespace qv::cluster {

class Hub;

// The hub's tunnel-domain manager as domainWork; none without one.
std::shared_ptr<domainWork> managerWork(Hub& h);
// getifaddrs: every interface address, 4 or 16 bytes, zones dropped.
Result<std::vector<netguard::Addr>> systemInterfaceAddrs();

class nodeDirectory;
// The extension: called by the hub's constructor after its own handlers.
void installParts(Hub& h);
// The same over a given view of the directory.
void installPartsWith(Hub& h, std::shared_ptr<nodeDirectory> dir);


// ---- The cluster operations (ops_calls.cpp) ----
// They run on the service layer's threads (the blocking pool): store calls
// are made right there, and whatever needs a coroutine (publishers, the
// tunnel-domain manager, certificate rotation) is handed to a background
// task of the parts instead of being waited for.


// Refusals wipe creds before they return; a job handed to the runner takes
// them over.
Error startInstall(Hub& h, const Context& ctx, std::string_view job_id,
                   types::SSHCredentials& creds);
// The control server's own addresses, which an install must never target.
std::vector<netguard::Addr> controlAddrs(Hub& h);
void serverChanged(Hub& h, const Context& ctx, std::string_view server_id);
void syncDomainsOf(Hub& h, const Context& ctx, std::string_view server_id);
void serverCompromised(Hub& h, const Context& ctx, std::string_view server_id);
void serverDeleted(Hub& h, const Context& ctx, std::string_view server_id, bool compromised);
void dropServerState(Hub& h, const Context& ctx, std::string_view server_id, bool removal);
void revokePushedCertificates(Hub& h, std::string_view server_id, bool compromised, bool deleted);
std::vector<std::string> domainsHeldBy(Hub& h, std::string_view server_id);
void domainChanged(Hub& h, const Context& ctx, std::string_view domain_id);
void domainDeleted(Hub& h, const Context& ctx, const types::DeletedDomain& d);
Error checkDomain(Hub& h, const Context& ctx, std::string_view domain_id, bool forced);
Error installCertificate(Hub& h, const Context& ctx, std::string_view domain_id,
                         std::string_view cert_pem, std::string_view key_pem);
void reservationsChanged(Hub& h, const Context& ctx);
void userDeleted(Hub& h, const Context& ctx, int64_t user_id);

}  // namespace qv::cluster
