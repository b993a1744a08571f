/*
 * Decides which integration key a caller presented and what that key may reach, and carries out
 * staff work on the running cluster: statistics, stopping a tunnel, and settling usage that was
 * held back. A presented key is first reduced to a kind, and that kind is then weighed with the
 * route class and the client address. The sync and async ways to stop a tunnel share one closer,
 * so their checks, error texts and audit rows are the same. Quarantine calls require an
 * administrator before they look at their arguments.
 */
#include "internal/server/service/staff.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <set>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/service/servers.h"
#include "internal/server/service/service.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service {

namespace {

// Digests have a fixed 32 bytes, so sameKey can compare keys of different lengths without a length
// check.
std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool sameKey(const std::array<unsigned char, 32>& presented, std::string_view configured) {
  // An unset key matches nothing, rather than being hashed and compared like a real one.
  if (configured.empty()) return false;
  auto want = sha256(configured);
  return CRYPTO_memcmp(presented.data(), want.data(), want.size()) == 0;
}

}  // namespace

int IntegrationKeyKind(const config::Config* cfg, std::string_view presented) {
  if (cfg == nullptr || presented.empty()) return kKeyNone;
  auto digest = sha256(presented);
  // Both comparisons always run, so the time does not tell which key matched.
  bool staff = sameKey(digest, cfg->Integration.StaffAPIKey);
  bool api = sameKey(digest, cfg->Integration.APIKey);
  // The order matters when both settings hold the same key: as kKeyAPI it would be refused on
  // staff routes below.
  if (staff) return kKeyStaff;
  if (api) return kKeyAPI;
  return kKeyNone;
}

// Checks run from the key to the address: no key is refused everywhere, account routes then pass,
// and the rest must satisfy the staff key rule and the address list. An empty Error means allowed.
qv::Error CheckIntegrationAccess(const config::Config* cfg, int route_class, int key_kind,
                                 const netguard::Addr& client) {
  if (key_kind == kKeyNone) return Unauthorized("Invalid or missing API key.");
  // Returns before the address list is read, so that list does not restrict account routes.
  if (route_class == kRouteAccount) return {};
  // Without a configured staff key, the API key goes on to the address checks and can still reach
  // staff routes.
  if (cfg != nullptr && cfg->StaffKeyConfigured() && key_kind == kKeyAPI) {
    return Forbidden("This call needs the staff API key (integration.staff_api_key).");
  }
  std::vector<netguard::Prefix> allow =
      cfg != nullptr ? cfg->StaffAllowList() : std::vector<netguard::Prefix>{};
  if (!allow.empty()) {
    netguard::Addr a = netguard::Normalize(client);
    for (const auto& p : allow) {
      if (p.Contains(a)) return {};
    }
    return Forbidden(
        "This address is not allowed to call staff routes of the tunnel control server.");
  }
  // Reached with an empty allowlist only, since a filled one has already returned either way.
  // Staff routes then pass from any address, while infrastructure routes need the explicit opt-in.
  if (route_class == kRouteInfrastructure &&
      !(cfg != nullptr && cfg->Cluster.AllowInfraWithoutIPAllowlist)) {
    return Forbidden(
        "Server management needs integration.allowed_ips on the tunnel control server.");
  }
  return {};
}

// Sessions and tunnels come from the live directory, the other figures from the store and
// ListServers. One failed query fails the whole view, so no partly filled numbers are returned.
Result<StatsView> Service::Stats(const Context& ctx) {
  StatsView v;
  auto users = Store->CountUsers(ctx);
  if (!users.ok()) return internal("stats: count users", users.error());
  v.Accounts = *users;
  types::DirectoryStats st = directory().Stats();
  v.ActiveSessions = st.Sessions;
  v.HTTPTunnels = st.HTTPTunnels;
  v.TCPTunnels = st.TCPTunnels;
  QV_ASSIGN_OR_RETURN(auto servers, ListServers(ctx));
  v.ServersTotal = static_cast<int64_t>(servers.size());
  for (const auto& s : servers) {
    // A draining server still counts as online.
    if (s.Status == "online" || s.Status == "draining") v.ServersOnline++;
  }
  Time t = now();
  std::string today = store::Day(t);
  // Keeps the year and month and sets the first day: 2025-03-17 gives "2025-03-" plus "01", so
  // 2025-03-01. Both ranges end on the same today because the clock is read once.
  std::string first = today.substr(0, 8) + "01";
  auto day = Store->TotalUsageRange(ctx, today, today);
  if (!day.ok()) return internal("stats: usage today", day.error());
  v.BandwidthToday = day->BytesIn + day->BytesOut;
  auto month = Store->TotalUsageRange(ctx, first, today);
  if (!month.ok()) return internal("stats: usage this month", month.error());
  v.BandwidthMonth = month->BytesIn + month->BytesOut;
  auto top = Store->TopUsersByUsage(ctx, first, today, 10);
  if (!top.ok()) return internal("stats: top accounts", top.error());
  for (const auto& u : *top)
    v.TopAccounts.push_back({u.ExternalID, u.Email, u.BytesIn + u.BytesOut});
  return v;
}

// The callbacks hold their own copies of the id and context, so they stay valid after this returns
// and while a coroutine is suspended. They also keep a plain this pointer, so the service must
// outlive them.
Service::tunnelCloser Service::staffCloser(const Context& ctx, std::string_view tunnel_id) const {
  tunnelCloser c;
  c.id = std::string(qv::TrimSpace(tunnel_id));
  c.reason = "Stopped by Quorvane staff";
  auto gone = [] {
    return newErr("not_found", "Tunnel not found. It may already have stopped.",
                  tunnel::ErrTunnelNotFound);
  };
  c.check = [this, gone, id = c.id](std::string* detail) -> qv::Error {
    if (id.empty() || id.size() > 128) return gone();
    // The search only fills in the audit text. A tunnel missing from the list is no error here;
    // the close itself reports that, and done translates it.
    for (const auto& t : directory().ListTunnels()) {
      if (t.ID == id) {
        *detail = fmt::format("{} tunnel {} of {} on server {}", t.Proto, t.PublicURL, t.UserEmail,
                              t.ServerID);
        break;
      }
    }
    return {};
  };
  c.done = [this, ctx, gone, id = c.id](const qv::Error& err,
                                        const std::string& detail) -> qv::Error {
    // Actor 0 is recorded because the call carries no user.
    if (!err) {
      audit(ctx, 0, "integration.tunnel_close", id, detail);
      log().Info("tunnel stopped by staff", {{"tunnel", id}});
      return {};
    }
    if (Is(err, tunnel::ErrTunnelNotFound)) return gone();
    return internal("staff: close tunnel", err);
  };
  return c;
}

qv::Error Service::StaffCloseTunnel(const Context& ctx, std::string_view tunnel_id) {
  return closeOne(staffCloser(ctx, tunnel_id));
}

// Context and id are taken by value, so the coroutine frame owns them across the suspension.
boost::asio::awaitable<qv::Error> Service::StaffCloseTunnelAsync(Context ctx,
                                                                 std::string tunnel_id) {
  tunnelCloser c = staffCloser(ctx, tunnel_id);
  qv::Error err = co_await closeOneAsync(std::move(c));
  co_return err;
}

Result<std::vector<store::QuarantinedUsage>> Service::ListQuarantinedUsage(const Context& ctx,
                                                                           const store::User* actor,
                                                                           std::string_view server,
                                                                           int64_t limit) {
  QV_RETURN_IF_ERROR(requireAdmin(actor));
  std::string filter = std::string(qv::TrimSpace(server));
  // A limit out of range falls back to 200 and is not clamped: 5000 gives 200, not 1000.
  if (limit < 1 || limit > 1000) limit = 200;
  auto rows = Store->ListQuarantinedUsage(ctx, filter, limit);
  if (!rows.ok()) return internal("list quarantined usage", rows.error());
  return *rows;
}

Result<std::vector<store::UsageDay>> Service::ResolveQuarantinedUsage(
    const Context& ctx, const store::User* actor, const std::vector<int64_t>& ids, bool apply) {
  QV_RETURN_IF_ERROR(requireAdmin(actor));
  std::vector<int64_t> keep;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    // Drops ids below 1 and repeats, keeping first-seen order: {5, 0, 5, 7} becomes {5, 7}. The
    // limit of 1000 below therefore counts distinct rows.
    if (id > 0 && seen.insert(id).second) keep.push_back(id);
  }
  if (keep.empty()) return Validation("Select the quarantined usage rows to resolve.");
  if (keep.size() > 1000) {
    return Validation(fmt::format("At most {} rows can be resolved at once.", 1000));
  }
  auto days = Store->ResolveQuarantinedUsage(ctx, keep, apply, now());
  if (!days.ok()) {
    return notFoundOr("resolve quarantined usage", days.error(),
                      "No open quarantined usage matches these rows.");
  }
  std::set<int64_t> users;
  int64_t bytes = 0;
  for (const auto& d : *days) {
    // An account may have several days in the result, but its cached state is dropped once; the
    // set's size later gives the account count.
    if (users.insert(d.UserID).second) invalidateUser(d.UserID);
    bytes += d.BytesIn + d.BytesOut;
  }
  audit(ctx, actor->ID, apply ? "usage.quarantine_apply" : "usage.quarantine_discard",
        "usage_quarantine",
        fmt::format("{} {}; {} bytes booked for {}",
                    plural(static_cast<int64_t>(keep.size()), "quarantined row"),
                    apply ? "applied" : "discarded", bytes,
                    plural(static_cast<int64_t>(users.size()), "account")));
  log().Info("quarantined usage resolved", {{"admin", actor->ID},
                                            {"rows", static_cast<int64_t>(keep.size())},
                                            {"apply", apply},
                                            {"bytes", bytes}});
  return *days;
}

}  // namespace qv::service
