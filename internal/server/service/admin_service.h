// The Service as the admin panel sees it: the administrator's changes to
// users, plans, reservations and live tunnels, the quarantined usage, and
// the overview's lists. The admin panel includes this header, never
// service.h, so a change to another front end's operations does not
// rebuild it, and a change here rebuilds only the admin panel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/service/servers.h"
#include "internal/server/service/tcp_ports.h"
#include "internal/server/service/tunnel_domains.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/store/records.h"

namespace qv::config {
// Declared and not included, because the interface merely returns shared pointers to these types.
class Config;
}
namespace qv::types {
class Directory;
}

namespace qv::service {

// An abstract view with no state of its own. The acting user is handed in on each changing call,
// so an implementation can check the rights every time. An empty error means success, and a Result
// carries either the value or the error.
class AdminService {
 public:
  virtual qv::Error AdminSetUserPlan(const Context& ctx, const store::User* admin, int64_t user_id,
                                     int64_t plan_id) = 0;
  // status is "active" or "suspended" in any letter case; suspending also ends the user's
  // sessions.
  virtual qv::Error AdminSetUserStatus(const Context& ctx, const store::User* admin,
                                       int64_t user_id, std::string_view status) = 0;
  virtual qv::Error AdminSetAdmin(const Context& ctx, const store::User* admin, int64_t user_id,
                                  bool grant) = 0;
  // Staff accounts are refused a link, the counterpart of AdminSetAdmin refusing rights to a
  // linked account.
  virtual qv::Error AdminSetExternalID(const Context& ctx, const store::User* admin,
                                       int64_t user_id, std::string_view external_id) = 0;
  // Returns the new password in plain text. This is the one chance to show it.
  virtual Result<std::string> AdminResetPassword(const Context& ctx, const store::User* admin,
                                                 int64_t user_id) = 0;
  // plan is changed in place: its text fields come back normalised, even when validation fails. An
  // ID of 0 creates a plan.
  virtual qv::Error AdminSavePlan(const Context& ctx, const store::User* admin,
                                  store::Plan* plan) = 0;
  // loaded is the plan as it was when editing began. If the stored plan has changed since, the
  // save fails with the code "conflict" and the caller should reload before trying again.
  virtual qv::Error AdminSavePlanIfUnchanged(const Context& ctx, const store::User* admin,
                                             store::Plan* plan, const store::Plan* loaded) = 0;
  virtual qv::Error AdminDeletePlan(const Context& ctx, const store::User* admin,
                                    int64_t plan_id) = 0;
  virtual qv::Error AdminSetDefaultPlan(const Context& ctx, const store::User* admin,
                                        int64_t plan_id) = 0;
  virtual qv::Error AdminDeleteDomain(const Context& ctx, const store::User* admin,
                                      int64_t domain_id) = 0;
  virtual Result<ReleasedPort> AdminReleaseTCPPort(const Context& ctx, const store::User* admin,
                                                   int64_t user_id, int64_t id) = 0;
  virtual qv::Error AdminCloseTunnel(const Context& ctx, const store::User* admin,
                                     std::string_view tunnel_id) = 0;
  // Takes ownership of its arguments, unlike the blocking form, because they must last until the
  // coroutine finishes.
  virtual boost::asio::awaitable<qv::Error> AdminCloseTunnelAsync(
      Context ctx, std::shared_ptr<const store::User> admin, std::string tunnel_id) = 0;
  virtual Result<std::vector<store::QuarantinedUsage>> ListQuarantinedUsage(
      const Context& ctx, const store::User* actor, std::string_view server, int64_t limit) = 0;
  virtual Result<std::vector<store::UsageDay>> ResolveQuarantinedUsage(
      const Context& ctx, const store::User* actor, const std::vector<int64_t>& ids,
      bool apply) = 0;
  virtual Result<std::vector<TunnelDomainView>> ListTunnelDomains(const Context& ctx) = 0;
  virtual Result<std::vector<ServerView>> ListServers(const Context& ctx) = 0;
  // Returns a plain list with no Result, so a caller cannot be told of an error and sees whatever
  // list is returned.
  virtual std::vector<service::CertFailure> CertificateFailures() const = 0;
  virtual Result<std::string> TCPAddress(const Context& ctx, const store::ReservedPort* port) = 0;
  virtual Result<service::UsageSummary> UsageSummary(const Context& ctx,
                                                     const store::User* user) = 0;

  // The collaborators the panel falls back to when its own are not given.
  virtual const Clock& clock() const = 0;
  // Returned as shared pointers, so a caller that keeps one also keeps the object alive.
  virtual std::shared_ptr<service::Mailer> mailer() const = 0;
  virtual std::shared_ptr<const config::Config> config() const = 0;
  // The directory attached with the cluster; null before AttachCluster.
  virtual std::shared_ptr<types::Directory> attachedDirectory() const = 0;

 protected:
  // Protected and not virtual: deleting through an AdminService pointer does not compile, so the
  // lifetime stays with the owner of the concrete service.
  ~AdminService() = default;
};

}  // namespace qv::service
