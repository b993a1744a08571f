// The Service as the Integration API sees it: the cloud service's accounts,
// plans and login links, the staff operations, edge servers and tunnel
// domains, and every customer resource on a user's behalf. The Integration
// API includes this header, never service.h, so a change to another front
// end's operations does not rebuild it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/account_resources.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/results.h"
#include "internal/server/service/servers.h"
#include "internal/server/service/staff.h"
#include "internal/server/service/tunnel_domains.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/store/records.h"
#include "internal/server/types/records.h"

namespace qv::config {
// Declaring the class is enough for a shared_ptr in a signature; code that uses the object
// includes the full header itself.
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::types {
class Directory;
}

namespace qv::service {

// An abstract view: handlers hold a pointer to it and reach the service through virtual calls.
// Synchronous operations report failure through Result or qv::Error, where an empty error means
// success. Their string_view arguments must stay valid until the call returns.
class IntegrationService : public AccountResources {
 public:
  // ---- Accounts linked to the cloud service ----
  virtual Result<store::User> GetExternalAccount(const Context& ctx,
                                                 std::string_view external_id) = 0;
  // Four neighbouring arguments have the same type, so a swapped email and name would still
  // compile; check the order at each call.
  virtual Result<UpsertResult> UpsertExternalAccount(const Context& ctx,
                                                     std::string_view external_id,
                                                     std::string_view email, std::string_view name,
                                                     std::string_view plan_slug) = 0;
  virtual Result<store::User> SuspendExternal(const Context& ctx, std::string_view external_id,
                                              std::string_view reason) = 0;
  virtual Result<store::User> ActivateExternal(const Context& ctx,
                                               std::string_view external_id) = 0;
  // Returns just an error, unlike suspend and activate, which hand back the user record.
  virtual qv::Error DeleteExternal(const Context& ctx, std::string_view external_id) = 0;
  virtual qv::Error DisconnectExternal(const Context& ctx, std::string_view external_id,
                                       std::string_view reason) = 0;
  // version is optional: nullopt states that the caller has none, which is different from passing
  // a zero time.
  virtual Result<store::User> SetExternalPlan(const Context& ctx, std::string_view external_id,
                                              std::string_view slug,
                                              std::optional<Time> version) = 0;
  // Takes a user record the caller has already loaded, where StaffLoginLink takes an email
  // address. The pointer is const, so the record is not changed through it.
  virtual Result<LoginLinkURL> CreateLoginLink(const Context& ctx, const store::User* user,
                                               std::string_view redirect) = 0;
  virtual Result<LoginLinkURL> StaffLoginLink(const Context& ctx, std::string_view email,
                                              std::string_view redirect) = 0;

  // ---- Plans ----
  virtual Result<store::Plan> IntegrationCreatePlan(const Context& ctx,
                                                    const store::Plan* plan) = 0;
  // The slug selects the plan and the patch carries the changes, so the two are separate
  // arguments.
  virtual Result<store::Plan> IntegrationUpdatePlan(const Context& ctx, std::string_view slug,
                                                    const PlanPatch& patch) = 0;
  virtual qv::Error IntegrationDeletePlan(const Context& ctx, std::string_view slug) = 0;
  virtual Result<store::Plan> IntegrationSetDefaultPlan(const Context& ctx,
                                                        std::string_view slug) = 0;

  // ---- Staff views and live tunnels ----
  virtual Result<StatsView> Stats(const Context& ctx) = 0;
  virtual qv::Error StaffCloseTunnel(const Context& ctx, std::string_view tunnel_id) = 0;
  // Context and id are taken by value, because a coroutine can suspend and go on after the
  // caller's own strings are gone. A string_view here could dangle.
  virtual boost::asio::awaitable<qv::Error> StaffCloseTunnelAsync(Context ctx,
                                                                  std::string tunnel_id) = 0;
  // The caller supplies the point in time, so the result need not depend on the clock at the
  // moment of the call.
  virtual Result<service::UsageSummary> MonthUsageSummary(const Context& ctx,
                                                          const store::User* user, Time at) = 0;

  // ---- Edge servers ----
  virtual Result<std::vector<ServerView>> ListServers(const Context& ctx) = 0;
  virtual Result<ServerView> GetServer(const Context& ctx, std::string_view id) = 0;
  // creds is a non-const pointer, so the implementation may change or take the credentials. Do not
  // count on their content after the call; the same holds for ReinstallServer.
  virtual Result<CreatedServer> CreateServer(const Context& ctx, const ServerInput& in,
                                             types::SSHCredentials* creds) = 0;
  virtual Result<CreatedServer> ReinstallServer(const Context& ctx, std::string_view id,
                                                const ReinstallInput& in,
                                                types::SSHCredentials* creds) = 0;
  virtual Result<std::vector<store::ServerJob>> ListServerJobs(const Context& ctx,
                                                               std::string_view id) = 0;
  // The job is named together with its server. Both ids are string_views, so swapping them
  // compiles and has to be ruled out by the caller.
  virtual Result<ServerJobLog> GetServerJob(const Context& ctx, std::string_view server_id,
                                            std::string_view job_id, int64_t after) = 0;
  virtual Result<ServerView> UpdateServer(const Context& ctx, std::string_view id,
                                          const ServerPatch& patch) = 0;
  // state is free text to the compiler and compromised a flag beside it; a misspelt state can thus
  // be noticed at run time at the earliest.
  virtual Result<ServerView> SetServerState(const Context& ctx, std::string_view id,
                                            std::string_view state, bool compromised) = 0;
  virtual Result<ServerView> UpgradeServer(const Context& ctx, std::string_view id) = 0;
  virtual qv::Error DeleteServer(const Context& ctx, std::string_view id, bool compromised) = 0;

  // ---- Tunnel domains ----
  virtual Result<std::vector<TunnelDomainView>> ListTunnelDomains(const Context& ctx) = 0;
  virtual Result<TunnelDomainView> GetTunnelDomain(const Context& ctx, std::string_view id) = 0;
  // Gives plain strings and not TunnelDomainView records, so a caller that needs more than these
  // strings uses ListTunnelDomains.
  virtual Result<std::vector<std::string>> TunnelDomainsForMeta(const Context& ctx) = 0;
  virtual Result<TunnelDomainView> CreateTunnelDomain(const Context& ctx,
                                                      const TunnelDomainInput& in) = 0;
  // force is an argument of its own and not part of the patch, so it describes this one call and
  // not a field of the domain.
  virtual Result<TunnelDomainView> UpdateTunnelDomain(const Context& ctx, std::string_view id,
                                                      const TunnelDomainPatch& patch,
                                                      bool force) = 0;
  virtual Result<TunnelDomainView> VerifyTunnelDomain(const Context& ctx, std::string_view id,
                                                      bool force) = 0;
  // Certificate first, key second; the types are equal, so the compiler does not catch a swap.
  virtual Result<TunnelDomainView> UploadDomainCertificate(const Context& ctx, std::string_view id,
                                                           std::string_view cert_pem,
                                                           std::string_view key_pem) = 0;
  // The awaitable forms give the same result types as the blocking ones but own their arguments,
  // so a handler can pass temporaries and then co_await.
  virtual boost::asio::awaitable<Result<TunnelDomainView>> VerifyTunnelDomainAsync(Context ctx,
                                                                                   std::string id,
                                                                                   bool force) = 0;
  // Certificate and key are copied or moved into the coroutine; move them in when the caller has
  // no further use for the key, to avoid a second copy in memory.
  virtual boost::asio::awaitable<Result<TunnelDomainView>> UploadDomainCertificateAsync(
      Context ctx, std::string id, std::string cert_pem, std::string key_pem) = 0;
  virtual qv::Error DeleteTunnelDomain(const Context& ctx, std::string_view id, bool force) = 0;
  // Can fail, since the choice comes from outside; configDomainHosts below returns the same type
  // without a Result and so has no way to report an error.
  virtual Result<DomainHosts> ResolveTunnelDomain(const Context& ctx, std::string_view choice) = 0;
  // The configuration's own tunnel domain.
  virtual DomainHosts configDomainHosts() const = 0;

  // The collaborators the handlers fall back to when their own are not given.
  virtual std::shared_ptr<store::Store> store() const = 0;
  // Shared and read-only: a holder keeps this configuration alive but cannot change it through the
  // pointer.
  virtual std::shared_ptr<const config::Config> config() const = 0;
  // The directory attached with the cluster; null before AttachCluster.
  virtual std::shared_ptr<types::Directory> attachedDirectory() const = 0;

 protected:
  // Protected and not virtual, so a service cannot be deleted through this interface. A shared_ptr
  // created from the concrete type still destroys it correctly, because it remembers that type's
  // deleter.
  ~IntegrationService() = default;
};

}  // namespace qv::service
