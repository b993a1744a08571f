// The admin panel's removal of any reserved domain. Kept apart from the
// other admin operations because it announces the change to the cluster.
#include <fmt/format.h>

#include "internal/platform/net/host.h"
#include "internal/server/service/service.h"

namespace qv::service {

qv::Error Service::AdminDeleteDomain(const Context& ctx, const store::User* admin,
                                     int64_t domain_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  auto d = Store->GetReservedDomain(ctx, domain_id);
  if (!d.ok()) return notFoundOr("admin: load domain", d.error(), "Domain not found.");
  // Needed for the audit and log texts alone, so an owner who cannot be loaded becomes "user 42"
  // and the deletion goes on.
  std::string owner;
  if (auto u = Store->GetUser(ctx, d->UserID); u.ok()) {
    owner = u->Email;
  } else {
    owner = fmt::format("user {}", d->UserID);
  }
  const std::string reason = "the domain reservation was removed by an administrator";
  int closed = 0;
  // Standalone, tunnels are closed before the delete and again after it. The second pass catches
  // one that started in between, and the two counts are added for the audit entry.
  if (standalone()) closed += closeHostTunnels(d->UserID, d->Hostname, reason);
  if (qv::Error err = Store->AdminDeleteReservedDomain(ctx, domain_id)) {
    return notFoundOr("admin: delete domain", err, "Domain not found.");
  }
  // Announced after the delete, so that whoever reacts by reading the store finds the reservation
  // gone. The host is lowercased for the announcement.
  reservationsChanged(ctx, {platform::net::LowerHost(d->Hostname)}, {});
  closed += closeHostTunnels(d->UserID, d->Hostname, reason);
  audit(ctx, admin->ID, "domain.delete", d->Hostname,
        fmt::format("{} domain of {} deleted; {} closed", d->Kind, owner, plural(closed, "tunnel")));
  log().Info("admin deleted domain", {{"admin", admin->ID}, {"host", d->Hostname}, {"owner", owner}});
  return {};
}

}  // namespace qv::service
