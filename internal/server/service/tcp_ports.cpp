/*
 * Reserves public TCP ports for users and releases them, for the owner or for an administrator. A
 * request passes the plan and the port range of its tunnel domain, then takes the user's lock for
 * the count and the insert. Port 0 goes to a search for a free port; both paths insert through
 * createPort, which also announces the change. A release deletes the row, announces the port and
 * closes the tunnels on it, with an extra closing pass before the delete in standalone mode.
 */
#include <fmt/format.h>

#include <random>
#include <set>

#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/service.h"

namespace qv::service {

namespace {

// Both ends are included, and lo must not be above hi. Each thread has its own generator, so
// callers need no lock for it.
int uniform(int lo, int hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace

Result<store::ReservedPort> Service::ReserveTCPPort(const Context& ctx, const store::User* user,
                                                    int port) {
  return ReserveTCPPortOn(ctx, user, port, "");
}

// Port 0 asks for any free port; another number must lie in the domain's range, both ends
// included.
Result<store::ReservedPort> Service::ReserveTCPPortOn(const Context& ctx, const store::User* user,
                                                      int port, std::string_view domain) {
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(store::Plan plan, userPlan(ctx, *user));
  // Comes before the domain and port checks, so a user whose plan has no TCP addresses hears about
  // the plan even when the port is wrong too.
  if (plan.MaxReservedTCPPorts < 1) {
    return NotAllowed(fmt::format(
        "Reserved TCP addresses are not included in the {} plan. Upgrade your plan to reserve a "
        "TCP address.",
        plan.Name));
  }
  QV_ASSIGN_OR_RETURN(DomainHosts d, ResolveTunnelDomain(ctx, domain));
  QV_ASSIGN_OR_RETURN(PortRange range, domainPortRange(ctx, d));
  if (port != 0 && (port < range.First || port > range.Last)) {
    return Validation(fmt::format("The port must be between {} and {} (or 0 to pick a free port).",
                                  range.First, range.Last));
  }
  // Stays held through reserveRandomPort as well, so the count made here is still right for this
  // user when the row is inserted.
  auto stripe = lockUser(user->ID);
  auto count = Store->CountReservedPorts(ctx, user->ID);
  if (!count.ok()) return internal("reserve tcp port: count", count.error());
  if (*count >= plan.MaxReservedTCPPorts) {
    return LimitReached(fmt::format(
        "Your {} plan includes {} and you are using all of them. Release one or upgrade your plan.",
        plan.Name, plural(plan.MaxReservedTCPPorts, "reserved TCP address")));
  }
  if (port == 0) return reserveRandomPort(ctx, *user, d, range);
  // The user's own live tunnel on the port is no obstacle; only another owner is.
  if (auto owner = directory().PortOwner(port); owner && *owner != user->ID) {
    return Taken(fmt::format(
        "Port {} is currently in use. Choose another port, or use 0 to get a free one.", port));
  }
  auto created = createPort(ctx, user->ID, port, d.ID);
  if (!created.ok()) {
    const qv::Error& err = created.error();
    if (Is(err, store::ErrPortTaken)) {
      // The lookup serves only to tell the user's own reservation from another's. If it fails, the
      // general message is used.
      auto held = Store->GetReservedPort(ctx, port);
      if (held.ok() && held->UserID == user->ID) {
        return newErr("taken", fmt::format("You have already reserved port {}.", port), err);
      }
      return newErr("taken",
                    fmt::format("Port {} is already reserved. Choose another port, or use 0 to get "
                                "a free one.",
                                port),
                    err);
    }
    return internal("reserve tcp port: create", err);
  }
  log().Info("tcp port reserved", {{"user", user->ID}, {"port", port}, {"tunnel_domain", d.Name}});
  return *created;
}

// Hands the store's error back unwrapped, because both callers test it for ErrPortTaken. The
// change is announced only after the insert succeeded.
Result<store::ReservedPort> Service::createPort(const Context& ctx, int64_t user_id, int port,
                                                std::string_view domain_id) {
  store::ReservedPort p;
  p.UserID = user_id;
  p.Port = port;
  p.CreatedAt = now();
  p.TunnelDomainID = std::string(domain_id);
  QV_RETURN_IF_ERROR(Store->CreateReservedPort(ctx, p));
  reservationsChanged(ctx, {}, {port});
  return p;
}

// Searches in two stages: up to 100 random draws, which are quick while the range is mostly free,
// then one pass over the whole range, which finds a free port even when few are left. The caller
// must hold the user's lock and have checked the plan limit.
Result<store::ReservedPort> Service::reserveRandomPort(const Context& ctx, const store::User& user,
                                                       const DomainHosts& d, PortRange range) {
  auto set = Store->ReservedPortSet(ctx);
  if (!set.ok()) return internal("reserve tcp port: reserved set", set.error());
  std::set<int> taken;
  for (const auto& [p, owner] : *set) taken.insert(p);
  // The reserved ports come from the set loaded above, but the directory is asked anew each time.
  // Any live tunnel rules the port out here, the user's own included.
  auto free = [&](int p) { return !taken.count(p) && !directory().PortOwner(p); };
  // An attempt: the reservation, nothing (taken meanwhile) or a failure.
  auto attempt = [&](int p) -> std::optional<Result<store::ReservedPort>> {
    auto created = createPort(ctx, user.ID, p, d.ID);
    if (created.ok()) {
      log().Info("tcp port reserved", {{"user", user.ID}, {"port", p}});
      return created;
    }
    if (Is(created.error(), store::ErrPortTaken)) {
      // Another user was faster. Remembering the port keeps later draws and the full pass from
      // trying it again.
      taken.insert(p);
      return std::nullopt;
    }
    return Result<store::ReservedPort>(internal("reserve tcp port: create", created.error()));
  };
  for (int i = 0; i < 100; i++) {
    int p = uniform(range.First, range.Last);
    // A busy port uses up one of the 100 draws.
    if (!free(p)) continue;
    if (auto r = attempt(p)) return std::move(*r);
  }
  int span = range.Last - range.First + 1;
  // The random start spreads users over the range. With ports 20000 to 20009 the span is 10;
  // offset 7 visits 20007, 20008, 20009 and then wraps to 20000 through 20006.
  int offset = uniform(0, span - 1);
  for (int i = 0; i < span; i++) {
    // The pass can be long and may query the store many times, so it stops once the request is
    // cancelled.
    if (ctx.Err()) return internal("reserve tcp port", ctx.Err());
    int p = range.First + (offset + i) % span;
    if (!free(p)) continue;
    if (auto r = attempt(p)) return std::move(*r);
  }
  return Taken("No free TCP port is available right now. Please try again later.");
}

// Looks the ID up among the user's own ports, so an ID of another user is simply not found.
qv::Error Service::ReleaseTCPPort(const Context& ctx, const store::User* user, int64_t id) {
  QV_RETURN_IF_ERROR(requireActive(user));
  auto ports = Store->ListReservedPorts(ctx, user->ID);
  if (!ports.ok()) return internal("release tcp port: list", ports.error());
  auto it = std::find_if(ports->begin(), ports->end(),
                         [&](const store::ReservedPort& p) { return p.ID == id; });
  if (it == ports->end()) return NotFound("TCP address not found.");
  int port = it->Port;
  constexpr std::string_view reason = "the reserved TCP address was released";
  // The early pass belongs to standalone mode; the pass after the delete runs in both modes and
  // also reaches tunnels opened since.
  if (standalone()) closePortTunnels(user->ID, port, reason);
  if (qv::Error err = Store->DeleteReservedPort(ctx, user->ID, id)) {
    return notFoundOr("release tcp port", err, "TCP address not found.");
  }
  reservationsChanged(ctx, {}, {port});
  closePortTunnels(user->ID, port, reason);
  log().Info("tcp port released", {{"user", user->ID}, {"port", port}});
  return {};
}

// Works on the named user's ports and counts the tunnels it closes. The user is loaded first
// because the audit entry needs the e-mail address.
Result<ReleasedPort> Service::AdminReleaseTCPPort(const Context& ctx, const store::User* admin,
                                                  int64_t user_id, int64_t id) {
  QV_RETURN_IF_ERROR(requireAdmin(admin));
  auto target = Store->GetUser(ctx, user_id);
  if (!target.ok()) return notFoundOr("admin: load user", target.error(), "User not found.");
  auto ports = Store->ListReservedPorts(ctx, user_id);
  if (!ports.ok()) return internal("admin: release tcp port: list", ports.error());
  auto it = std::find_if(ports->begin(), ports->end(),
                         [&](const store::ReservedPort& p) { return p.ID == id; });
  constexpr std::string_view gone = "TCP address not found. It may already have been released.";
  if (it == ports->end()) return NotFound(std::string(gone));
  int port = it->Port;
  constexpr std::string_view reason = "the TCP address reservation was removed by an administrator";
  int closed = 0;
  if (standalone()) closed += closePortTunnels(user_id, port, reason);
  if (qv::Error err = Store->DeleteReservedPort(ctx, user_id, id)) {
    // The tunnels closed so far stay counted for the caller.
    return notFoundOr("admin: release tcp port", err, std::string(gone));
  }
  reservationsChanged(ctx, {}, {port});
  // Adds to the first pass: 2 tunnels closed before the delete and 1 after it are reported as 3.
  closed += closePortTunnels(user_id, port, reason);
  audit(ctx, admin->ID, "port.release", target->Email,
        fmt::format("TCP port {} released; {} {} closed", port, closed,
                    closed == 1 ? "tunnel" : "tunnels"));
  log().Info("admin released TCP port",
             {{"admin", admin->ID}, {"user", user_id}, {"port", port}, {"closed", closed}});
  return ReleasedPort{port, closed};
}

}  // namespace qv::service
