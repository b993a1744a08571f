#include "internal/server/cluster/moves/moves.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/limited.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"
#include "internal/version/semver.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMovesKey = "domain_moves";
constexpr const char* kMovedReason =
    "This tunnel domain moved to another Quorvane server; reconnecting";

// The tunnel-domain rows now: the hub's table read again on this thread;
// while another reload holds the table, the store's rows directly.
Result<domainRowsPtr> rowsNow(movesHub& h, const Context& ctx) {
  if (!h.tunnelDomains().loadNow(ctx)) return h.tunnelDomains().snapshot();
  auto rows = h.st()->ListTunnelDomains(ctx);
  if (!rows.ok()) return rows.error();
  return std::make_shared<const domainRows>(std::move(*rows));
}

// The server's row in the table, the table read again when it is missing
// (the store's row when the table is busy).
std::optional<serverRow> serverNow(movesHub& h, const Context& ctx, const std::string& id) {
  if (auto row = h.servers().get(id)) return row;
  if (!h.servers().tryReloadNow(ctx)) return h.servers().get(id);
  auto s = h.st()->GetServer(ctx, id);
  if (!s.ok()) return std::nullopt;
  return rowOf(*s);
}

// The record is written through the batched writer after the flip has been
// committed to the domain row, so a restart between the two loads a record
// without its flip: the row's flip time stands in (and, as at the flip, a
// forced move or one away from the control server's own edge counts as let
// go then). Whether the record changed.
bool adoptFlip(moveRec& r, const store::TunnelDomain& row) {
  if (r.FlippedAt != Time{} || row.ID != r.DomainID || row.MoveFlippedAt == Time{}) return false;
  r.FlippedAt = row.MoveFlippedAt;
  if (r.AckedAt == Time{} && (r.Force || r.From == kControlServerID)) r.AckedAt = r.FlippedAt;
  return true;
}

std::string serverName(movesHub& h, const std::string& id) {
  auto row = h.servers().get(id);
  return row && !row->Name.empty() ? row->Name : id;
}

}  // namespace

// ---- Texts ----------------------------------------------------------------------------------

Result<std::string> encodeMoves(std::vector<moveRec> recs) {
  std::sort(recs.begin(), recs.end(),
            [](const moveRec& a, const moveRec& b) { return a.DomainID < b.DomainID; });
  return json::Marshal(recs);
}

Result<std::vector<moveRec>> decodeMoves(std::string_view text) {
  std::vector<moveRec> out;
  if (Error e = json::Unmarshal(text, out)) return e;
  return out;
}

std::string hostOfURL(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return "";
  std::string_view rest = url.substr(at + 3);
  size_t cut = rest.find_first_of("/?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  // host:port, [v6]:port
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':' &&
        rest.find(':', close + 2) == std::string_view::npos) {
      return qv::ToLower(std::string(rest.substr(1, close - 1)));
    }
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
      return qv::ToLower(std::string(rest.substr(0, colon)));
    }
  }
  std::string whole = qv::ToLower(std::string(rest));
  size_t b = whole.find_first_not_of("[]");
  size_t e = whole.find_last_not_of("[]");
  if (b == std::string::npos) return "";
  return whole.substr(b, e - b + 1);
}

semVersion parseSemVersion(std::string_view text) {
  semVersion out;
  auto v = version::ParseSemver(text);
  if (!v) return out;
  out.valid = true;
  out.major = v->major;
  out.minor = v->minor;
  out.patch = v->patch;
  out.pre = v->pre;
  return out;
}

std::pair<int, bool> compareVersions(std::string_view a, std::string_view b) {
  auto va = version::ParseSemver(a);
  auto vb = version::ParseSemver(b);
  if (!va || !vb) return {0, false};
  return {version::CompareSemver(*va, *vb), true};
}

// ---- State ----------------------------------------------------------------------------------

void moveState::load(const Context& ctx) {
  auto h = h_.lock();
  if (!h) return;
  auto text = h->st()->GetClusterMeta(ctx, kMovesKey);
  if (!text.ok()) {
    if (!Is(text.error(), store::ErrNotFound)) {
      h->logger().Warn("cluster: domain move state not loaded", {{"err", text.error()}});
    }
    return;
  }
  if (qv::TrimSpace(*text).empty()) return;
  auto recs = decodeMoves(*text);
  if (!recs.ok()) {
    h->logger().Warn("cluster: domain move state unreadable; moves continue from the domain rows",
                     {{"err", recs.error()}});
    return;
  }
  // The rows' flip times, for records written before their flip was.
  std::map<std::string, store::TunnelDomain, std::less<>> flipped;
  if (auto rows = h->st()->ListTunnelDomains(ctx); rows.ok()) {
    for (auto& row : *rows) {
      if (row.MoveFlippedAt != Time{}) flipped[row.ID] = std::move(row);
    }
  } else if (!ctx.Done()) {
    h->logger().Warn("cluster: domain move state: tunnel domains not read; the step completes it",
                     {{"err", rows.error()}});
  }
  std::lock_guard lk(mu_);
  bool adopted = false;
  for (auto& r : *recs) {
    if (r.DomainID.empty()) continue;
    if (auto it = flipped.find(r.DomainID); it != flipped.end()) {
      adopted = adoptFlip(r, it->second) || adopted;
    }
    std::string id = r.DomainID;
    recs_[id] = std::move(r);
  }
  if (adopted) persistLocked();
}

void moveState::start() {
  auto h = h_.lock();
  if (!h) return;
  auto period = h->timing().MoveDNSHold / 12;
  period = std::clamp<std::chrono::nanoseconds>(period, 20ms, 5s);
  std::weak_ptr<moveState> weak = weak_from_this();
  hubParts* p = partsOf(*h);
  Context parts_ctx = p ? p->ctx : h->context();
  h->loop(period, [weak, parts_ctx](Context) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto lim = std::make_shared<limited>(parts_ctx, 60s);
    Context ctx = lim->ctx;
    std::function<void()> work = [self, ctx] { self->stepNow(ctx); };
    co_await Blocking(std::move(work));
  });
}

std::optional<moveRec> moveState::rec(std::string_view domain_id) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(domain_id);
  if (it == recs_.end()) return std::nullopt;
  return it->second;
}

std::vector<moveRec> moveState::records() const {
  std::lock_guard lk(mu_);
  std::vector<moveRec> out;
  for (const auto& [id, r] : recs_) out.push_back(r);
  return out;
}

void moveState::forgetDomain(std::string_view domain_id) {
  std::lock_guard lk(mu_);
  if (recs_.erase(std::string(domain_id)) > 0) persistLocked();
  seeds_.erase(std::string(domain_id));
}

std::vector<reclaimSeed> moveState::seedsFor(std::string_view server_id) {
  auto h = h_.lock();
  if (!h) return {};
  Time now = h->now();
  std::vector<reclaimSeed> out;
  std::lock_guard lk(mu_);
  for (auto it = seeds_.begin(); it != seeds_.end();) {
    if (now - it->second.at > 1h) {
      it = seeds_.erase(it);
      continue;
    }
    if (it->second.target == server_id && !it->second.entries.empty()) out.push_back(it->second);
    ++it;
  }
  return out;  // the map's order: by domain ID
}

void moveState::onApplied(std::string_view server_id, const std::vector<cp::Domain>& set) {
  auto h = h_.lock();
  if (!h) return;
  std::set<std::string, std::less<>> served;
  for (const auto& d : set) {
    if (d.Serving) served.insert(d.ID);
  }
  Time now = h->now();
  domainRowsPtr rows = h->tunnelDomains().snapshot();
  std::lock_guard lk(mu_);
  bool changed = false;
  for (auto& [id, r] : recs_) {
    if (r.From != server_id || r.AckedAt != Time{}) continue;
    if (r.FlippedAt == Time{} && rows) {
      for (const auto& row : *rows) {
        if (adoptFlip(r, row)) changed = true;
      }
    }
    if (r.FlippedAt == Time{} || r.AckedAt != Time{}) continue;
    if (served.contains(id)) continue;
    r.AckedAt = now;
    changed = true;
    h->logger().Info("cluster: the old server applied a domain move",
                     {{"domain", r.Domain}, {"server", std::string(server_id)}});
  }
  if (changed) persistLocked();
}

void moveState::onReleased(std::string_view server_id) {
  auto h = h_.lock();
  if (!h) return;
  Time now = h->now();
  std::lock_guard lk(mu_);
  bool changed = false;
  for (auto& [id, r] : recs_) {
    if (r.From != server_id || r.FlippedAt == Time{} || r.AckedAt != Time{}) continue;
    r.AckedAt = now;
    changed = true;
  }
  if (changed) persistLocked();
}

void moveState::persistLocked() {
  auto h = h_.lock();
  if (!h) return;
  std::vector<moveRec> copies;
  for (const auto& [id, r] : recs_) copies.push_back(r);
  auto text = encodeMoves(std::move(copies));
  if (!text.ok()) {
    h->logger().Error("cluster: encode domain move state", {{"err", text.error()}});
    return;
  }
  auto st = h->st();
  std::string value = std::move(*text);
  h->queueWrite("persist domain move state", [st, value](const Context& ctx) {
    return st->SetClusterMeta(ctx, kMovesKey, value);
  });
}

moveRec& moveState::ensureLocked(const store::TunnelDomain& row, Time now) {
  auto it = recs_.find(row.ID);
  if (it != recs_.end()) return it->second;
  moveRec r;
  r.DomainID = row.ID;
  r.Domain = row.Domain;
  r.From = row.ServingServerID;
  r.To = row.ServerID;
  r.StartedAt = row.MoveStartedAt;
  r.FlippedAt = row.MoveFlippedAt;
  if (r.From.empty()) {
    // Nobody is known to hand the domain over: it counts as let go.
    if (r.FlippedAt == Time{}) r.FlippedAt = now;
    r.AckedAt = r.FlippedAt;
  }
  auto& slot = recs_[row.ID];
  slot = std::move(r);
  persistLocked();
  return slot;
}

bool moveState::ackedByDefaultLocked(movesHub& h, const moveRec& r, Time now) {
  if (r.Force || r.From.empty() || r.From == kControlServerID) return true;
  const Timing& t = h.timing();
  if (!h.connected(r.From)) {
    struct nodeView v = h.nodeView(r.From);
    if (v.EverConnected) return now - v.DisconnectedAt >= t.LeaseRelease;
    return now - h.startedAt() >= t.StartupGrace;
  }
  if (r.FlippedAt == Time{} || now - r.FlippedAt < 2 * t.MoveForwardTail) return false;
  h.logger().Warn("cluster: the old server did not acknowledge a domain move; finishing it anyway",
                  {{"domain", r.Domain}, {"server", r.From}});
  return true;
}

// ---- Steps ----------------------------------------------------------------------------------

void moveState::stepNow(const Context& ctx) {
  auto h = h_.lock();
  if (!h) return;
  std::lock_guard step_lock(stepMu_);
  auto rows = rowsNow(*h, ctx);
  if (!rows.ok()) {
    if (!ctx.Done()) {
      h->logger().Warn("cluster: domain moves: reload tunnel domains", {{"err", rows.error()}});
    }
    return;
  }
  Time now = h->now();
  const Timing& t = h->timing();
  std::vector<noted> to_flip;
  std::vector<noted> to_finish;
  {
    std::lock_guard lk(mu_);
    std::map<std::string, const store::TunnelDomain*, std::less<>> moving;
    for (const auto& row : **rows) {
      if (row.Moving()) moving[row.ID] = &row;
    }
    bool dropped = false;
    for (auto it = recs_.begin(); it != recs_.end();) {
      if (!moving.contains(it->first)) {
        it = recs_.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    if (dropped) persistLocked();
    for (const auto& row : **rows) {
      if (!row.Moving()) continue;
      moveRec& r = ensureLocked(row, now);
      if (adoptFlip(r, row)) persistLocked();
      if (row.ServingServerID.empty()) {
        if (r.AckedAt == Time{} && ackedByDefaultLocked(*h, r, now)) {
          r.AckedAt = now;
          persistLocked();
        }
        if (r.AckedAt != Time{} && now - r.AckedAt >= t.MoveForwardTail) {
          to_finish.push_back({row, r});
        }
      } else if (row.DNSOK && row.DNSOKSince != Time{} && now - row.DNSOKSince >= t.MoveDNSHold) {
        to_flip.push_back({row, r});
      }
    }
  }
  for (auto& n : to_flip) flip(*h, ctx, now, n.row, n.rec);
  for (auto& n : to_finish) finish(*h, ctx, n.row, n.rec);
}

std::vector<cp::ReclaimEntry> moveState::reclaimEntries(movesHub& h, const Context& ctx,
                                                        const std::string& old_server, Time now,
                                                        const store::TunnelDomain& row) {
  std::string tcp_host = typesTCPHost(h.cfg(), row);
  std::vector<types::TunnelInfo> live;
  if (old_server == kControlServerID) {
    if (auto reg = h.registry()) live = reg->ListTunnels();
  } else {
    live =
        h.dir().nodeTunnels([&old_server](const dirTunnel& t) { return t.server == old_server; });
  }
  std::vector<cp::ReclaimEntry> out;
  std::set<std::pair<std::string, int>> seen;
  auto take = [&out, &seen](std::string host, int port, int64_t user) {
    if (!seen.insert({host, port}).second) return;
    out.push_back(cp::ReclaimEntry{std::move(host), port, user});
  };
  for (const auto& t : live) {
    if (t.UserID <= 0) continue;
    if (t.Proto == "tcp" && t.Port > 0) {
      if (!tcp_host.empty() && hostOfURL(t.PublicURL) == tcp_host) take("", t.Port, t.UserID);
    } else if (under(t.Hostname, row.Domain)) {
      take(qv::ToLower(std::string(qv::TrimSpace(t.Hostname))), 0, t.UserID);
    }
  }
  auto recent = h.st()->RecentTunnelHosts(ctx, row.ID, now - 1h);
  if (!recent.ok()) {
    if (!ctx.Done() && !Is(recent.error(), store::ErrNotFound)) {
      h.logger().Warn("cluster: recent tunnel hosts of a moving domain",
                      {{"domain", row.Domain}, {"err", recent.error()}});
    }
    return out;
  }
  for (const auto& r : *recent) {
    if (r.UserID <= 0 || (r.Host.empty() && r.Port <= 0)) continue;
    take(r.Host, r.Port, r.UserID);
  }
  return out;
}

void moveState::flip(movesHub& h, const Context& ctx, Time now, const store::TunnelDomain& row,
                     moveRec copy) {
  std::string old_server = row.ServingServerID;
  std::vector<cp::ReclaimEntry> entries = reclaimEntries(h, ctx, old_server, now, row);
  if (Error e = h.st()->FlipDomainMove(ctx, row.ID, now)) {
    if (!Is(e, store::ErrStaleUpdate) && !ctx.Done()) {
      h.logger().Warn("cluster: flip a domain move", {{"domain", row.Domain}, {"err", e}});
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    auto it = recs_.find(row.ID);
    if (it == recs_.end()) it = recs_.emplace(row.ID, copy).first;
    moveRec& r = it->second;
    r.From = old_server;
    r.To = row.ServerID;
    r.FlippedAt = now;
    if (r.Force || old_server == kControlServerID) r.AckedAt = now;
    seeds_[row.ID] = reclaimSeed{row.ID, row.ServerID, entries, now};
    persistLocked();
  }
  if (row.ServerID == kControlServerID && !entries.empty()) {
    if (auto reg = h.registry()) {
      std::vector<tunnel::ReclaimEntry> holds;
      for (const auto& e : entries) holds.push_back(tunnel::ReclaimEntry{e.Host, e.Port, e.UserID});
      reg->SeedReclaim(holds, 1h);
    }
  }
  std::weak_ptr<movesHub> weak = h_;
  reloadDomainsThen(h, ctx, [weak] {
    if (auto hub = weak.lock()) wakeEveryPublisher(*hub);
  });
  if (old_server == kControlServerID) closeLocalTunnelsOn(h, row);
  hubParts* p = partsOf(h);
  if (p && p->domainOps) p->domainOps->sync(row.ID);
  h.logger().Info("cluster: domain move flipped",
                  {{"domain", row.Domain},
                   {"from", old_server},
                   {"to", row.ServerID},
                   {"reclaim", static_cast<int64_t>(entries.size())}});
}

void moveState::finish(movesHub& h, const Context& ctx, const store::TunnelDomain& row, moveRec copy) {
  if (Error e = h.st()->FinishDomainMove(ctx, row.ID)) {
    if (!Is(e, store::ErrStaleUpdate) && !ctx.Done()) {
      h.logger().Warn("cluster: finish a domain move", {{"domain", row.Domain}, {"err", e}});
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    recs_.erase(row.ID);
    seeds_.erase(row.ID);
    persistLocked();
  }
  hubParts* p = partsOf(h);
  std::weak_ptr<movesHub> weak = h_;
  reloadDomainsThen(h, ctx, [weak] {
    if (auto hub = weak.lock()) wakeEveryPublisher(*hub);
  });
  if (p && !copy.From.empty() && p->calls.dropCert) p->calls.dropCert(copy.From, row.Domain);
  if (p && p->domainOps) {
    std::shared_ptr<domainWork> work = p->domainOps;
    work->sync(row.ID);
    if (!copy.From.empty() && copy.From != kControlServerID && row.CertSource == "acme") {
      std::weak_ptr<movesHub> weak_hub = h_;
      std::string id = row.ID;
      std::string name = row.Domain;
      (void)p->goBackground([weak_hub, work, id, name]() -> asio::awaitable<void> {
        auto hub = weak_hub.lock();
        hubParts* parts = hub ? partsOf(*hub) : nullptr;
        if (!parts) co_return;
        auto lim = std::make_shared<limited>(parts->ctx, 10min);
        Context ctx = lim->ctx;
        if (Error e = co_await work->rotate(ctx, id, 4)) {
          hub->logger().Warn("cluster: rotate the certificate after a domain move",
                             {{"domain", name}, {"err", e}});
        }
      });
    }
  }
  h.logger().Info("cluster: domain move finished",
                  {{"domain", row.Domain}, {"from", copy.From}, {"to", row.ServerID}});
}

std::map<std::string, std::string> moveState::localForwards() {
  std::vector<moveRec> copies;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : recs_) copies.push_back(r);
  }
  std::map<std::string, std::string> out;
  auto h = h_.lock();
  if (copies.empty() || !h) return out;
  hubParts* p = partsOf(*h);
  if (!p || !p->calls.forwardPeer) return out;
  domainRowsPtr rows = h->tunnelDomains().snapshot();
  std::map<std::string, const store::TunnelDomain*, std::less<>> by_id;
  for (const auto& row : *rows) by_id[row.ID] = &row;
  for (const auto& r : copies) {
    auto it = by_id.find(r.DomainID);
    if (it == by_id.end() || !it->second->Moving() || r.Force) continue;
    const store::TunnelDomain& row = *it->second;
    std::string peer_of;
    if (!row.ServingServerID.empty()) {
      if (row.ServerID == kControlServerID) peer_of = row.ServingServerID;
    } else if (row.ServerID == kControlServerID) {
      if (!r.From.empty() && r.From != kControlServerID) peer_of = r.From;
    } else if (r.From == kControlServerID) {
      peer_of = row.ServerID;
    }
    if (peer_of.empty()) continue;
    std::string peer = p->calls.forwardPeer(peer_of);
    if (!peer.empty()) out[row.Domain] = peer;
  }
  return out;
}

// ---- MoveDomain -----------------------------------------------------------------------------

Error moveState::moveDomain(const Context& ctx_in, std::string_view domain_id_in,
                            std::string_view target_in, bool force) {
  auto h = h_.lock();
  hubParts* p = h ? partsOf(*h) : nullptr;
  if (!p) return newOpError("unavailable", "Domain moves are not available.");
  std::lock_guard step_lock(stepMu_);
  limited lim(ctx_in, 30s);
  const Context& ctx = lim.ctx;
  std::string domain_id(domain_id_in);
  std::string target(target_in);
  auto row = h->st()->GetTunnelDomain(ctx, domain_id);
  if (!row.ok()) {
    if (Is(row.error(), store::ErrNotFound)) {
      return newOpError("not_found", "Tunnel domain not found.", row.error());
    }
    return row.error();
  }
  if (row->Moving()) {
    return newOpError("conflict", fmt::format("A move of {} is already in progress.", row->Domain));
  }
  std::string old_server = row->Serving();
  if (target == old_server) {
    return newOpError("conflict", fmt::format("{} is already served by that server.", row->Domain));
  }
  std::optional<serverRow> target_row = serverNow(*h, ctx, target);
  if (!target_row) return newOpError("validation", "Unknown server_id.");
  if (Error e = types::CheckProtected(row->Domain, target == kControlServerID, p->protectedSet)) {
    return newOpError("conflict", e.Message(), e);
  }
  if (target != kControlServerID) {
    std::string target_name = target_row->Name.empty() ? target : target_row->Name;
    if (!target_row->AdminState.empty() && target_row->AdminState != "active") {
      return newOpError("conflict", fmt::format("{} is {}; enable it before moving a domain to it.",
                                                target_name, target_row->AdminState));
    }
    struct nodeView v = h->nodeView(target);
    if (!v.Connected || !v.Synced) {
      return newOpError(
          "conflict",
          fmt::format("{} is not connected; move the domain when it is online.", target_name));
    }
  }
  bool old_connected = old_server == kControlServerID || h->connected(old_server) != nullptr;
  if (!old_connected && !force) {
    return newOpError("conflict",
                      fmt::format("The current server {} is offline, so it cannot hand over the "
                                  "domain. Retry with force=true to move it anyway.",
                                  serverName(*h, old_server)));
  }
  Time now = h->now();
  if (Error e = h->st()->StartDomainMove(ctx, domain_id, target, now)) {
    if (Is(e, store::ErrStaleUpdate)) {
      return newOpError(
          "conflict", "Another change of this domain is in progress. Please try again in a moment.",
          e);
    }
    if (Is(e, store::ErrNotFound)) {
      return newOpError("not_found", "Tunnel domain or server not found.", e);
    }
    return e;
  }
  moveRec r;
  r.DomainID = domain_id;
  r.Domain = row->Domain;
  r.From = old_server;
  r.To = target;
  r.Force = !old_connected;
  r.StartedAt = now;
  {
    std::lock_guard lk(mu_);
    recs_[domain_id] = r;
    seeds_.erase(domain_id);
    persistLocked();
  }
  if ((row->Origin == "config" || row->IsDefault) && old_server == kControlServerID &&
      target != kControlServerID) {
    notifyLegacyClients(*h);
  }
  std::weak_ptr<movesHub> weak = h;
  reloadDomainsThen(*h, ctx, [weak] {
    if (auto hub = weak.lock()) wakeEveryPublisher(*hub);
  });
  if (p->domainOps) p->domainOps->sync(domain_id);
  h->logger().Info(
      "cluster: domain move started",
      {{"domain", row->Domain}, {"from", old_server}, {"to", target}, {"force", r.Force}});
  return Error();
}

// ---- The control server's own edge ----------------------------------------------------------

void closeLocalTunnelsOn(movesHub& h, const store::TunnelDomain& row) {
  auto reg = h.registry();
  if (!reg) return;
  std::string tcp_host = typesTCPHost(h.cfg(), row);
  int64_t closed = 0;
  for (const auto& t : reg->ListTunnels()) {
    bool mine = under(t.Hostname, row.Domain) ||
                (t.Proto == "tcp" && !tcp_host.empty() && hostOfURL(t.PublicURL) == tcp_host);
    if (!mine) continue;
    if (!reg->CloseTunnel(t.ID, kMovedReason)) ++closed;
  }
  if (closed > 0) {
    h.logger().Info("cluster: closed srv_main's tunnels of a domain that moved",
                    {{"domain", row.Domain}, {"tunnels", closed}});
  }
}

void notifyLegacyClients(movesHub& h) {
  auto reg = h.registry();
  if (!reg) return;
  proto::Notice n{"warn", "update_required",
                  "Please update quorvane: download it from " + h.cfg().DashboardURL("/downloads")};
  std::set<int64_t> told;
  for (const auto& s : reg->ListSessions()) {
    if (told.contains(s.UserID)) continue;
    auto [cmp, valid] = compareVersions(s.ClientVersion, "0.1.0-dev");
    if (valid && cmp >= 0) continue;
    told.insert(s.UserID);
    reg->NotifyUser(s.UserID, n);
  }
}

}  // namespace qv::cluster
