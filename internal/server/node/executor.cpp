#include "internal/server/node/executor.h"

#include <charconv>

#include "internal/platform/format/base64.h"
#include "internal/platform/format/text.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"
#include "internal/server/node/mirror.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/types/domains.h"

namespace qv::node {

namespace asio = boost::asio;
namespace cp = clusterproto;

namespace {

template <class T>
bool decode(const cp::Frame& f, T& out, const log::Logger& log) {
  if (Error e = f.Unmarshal(out)) {
    log.Warn("node: ignoring a malformed control message", {{"type", f.Type}, {"err", e}});
    return false;
  }
  return true;
}

}  // namespace

std::optional<cp::Lane> connHandler::Lane(std::string_view type) {
  if (type == "close_tunnel" || type == "close_sessions") return cp::Lane::kControl;
  if (type == "list_tunnels") return cp::Lane::kBulk;
  return std::nullopt;
}

asio::awaitable<void> connHandler::HandleMessage(Context, cp::Frame f) {
  auto cs = cs_.lock();
  if (!cs) co_return;
  cs->touch();
  App* a = c_->a_;
  const log::Logger& log = c_->log_;
  const std::string& type = f.Type;
  if (type == "settings") {
    cp::NodeSettings s;
    if (decode(f, s, log)) a->applySettings(s.ACMEEmail, s.ACMECA, s.DashboardURL);
  } else if (type == "set_state") {
    cp::SetState s;
    if (decode(f, s, log)) a->applyAdminState(s.AdminState);
  } else if (type == "domains") {
    cp::DomainSet s;
    if (decode(f, s, log)) {
      // The set is kept for the next start; the node's routing by it comes
      // with the domain-set application.
      {
        std::lock_guard g(a->stateMu());
        a->nstate().Domains = s;
      }
      a->markDirty("node.json");
      cp::DomainsApplied ack;
      ack.Version = s.Version;
      (void)cs->conn->Send("domains_applied", ack);
    }
  } else if (type == "cert_update") {
    cp::CertBundle b;
    if (decode(f, b, log)) {
      Error e = a->certSource()->SetBundle(b.Domain, cp::AsText(b.CertPEM), cp::AsText(b.KeyPEM));
      if (e) log.Warn("node: installing a certificate bundle failed", {{"domain", b.Domain}, {"err", e}});
    }
  } else if (type == "cert_remove") {
    cp::CertRemove r;
    if (decode(f, r, log)) a->certSource()->RemoveBundle(r.Domain);
  } else if (type == "reclaim_seed") {
    cp::ReclaimSeed r;
    if (decode(f, r, log)) {
      std::vector<tunnel::ReclaimEntry> entries;
      for (const auto& e : r.Entries.value_or(std::vector<cp::ReclaimEntry>{})) {
        entries.push_back({e.Host, e.Port, e.UserID});
      }
      a->Registry()->SeedReclaim(entries, std::chrono::seconds(r.TTLSeconds));
    }
  } else if (type == "notice") {
    cp::UserNotice n;
    if (decode(f, n, log) && n.UserID >= 1) a->Registry()->NotifyUser(n.UserID, n.Notice);
  } else if (type == "resync") {
    cp::Resync r;
    (void)f.Unmarshal(r);
    std::string reason = "resync " + r.Reason.substr(0, 32);
    auto ch = c_;
    a->goBackground([ch, reason]() -> asio::awaitable<void> { co_await ch->resnapshot(reason); });
  } else if (type == "sync_done") {
    if (cs->markSynced()) a->onSynced(cs);
  } else if (type == "shutdown") {
    cp::Shutdown s;
    if (decode(f, s, log)) shutdown(cs, s.Reason, s.Restart, s.Removal);
  } else if (type == "reservations") {
    cp::ReservationChunk c;
    if (decode(f, c, log)) a->mirror()->ApplyChunk(c);
  } else if (type == "resv_change") {
    cp::ReservationChange c;
    if (decode(f, c, log)) a->mirror()->ApplyChange(c);
  } else if (type == "user_update" ||
             type == "plan_update" || type == "usage_totals" || type == "upgrade") {
    // Handled by parts this build does not have yet: the user cache and the
    // upgrader keep their empty state.
    log.Debug("node: control message not applied in this build", {{"type", type}});
  } else {
    cs->conn->LogUnknownOnce(type);
  }
}

void connHandler::shutdown(const std::shared_ptr<connState>& cs, const std::string& reason_in,
                           bool restart, const std::string& removal) {
  App* a = c_->a_;
  const log::Logger& log = c_->log_;
  std::string reason = reason_in.substr(0, 200);
  if (!removal.empty()) {
    auto st = cp::VerifyRemoval(a->controlKey(), removal, a->NodeID(), cs->nonce, a->clock().Now());
    if (!st.ok()) {
      log.Warn("node: ignoring a removal statement that does not verify with the pinned control key",
               {{"err", st.error()}});
      return;
    }
    log.Warn("node: removed from the Quorvane cluster by a signed statement",
             {{"node_id", st->NodeID}, {"reason", reason}});
    c_->setRemoved();
    auto app = a->shared_from_this();
    a->goBackground([app]() -> asio::awaitable<void> {
      app->removedByControl();
      co_return;
    });
    cs->conn->Close(1000, "removed");
    return;
  }
  cs->restart.store(true);
  log.Info("node: the control server is shutting down", {{"restart", restart}, {"reason", reason}});
  cs->conn->Close(1000, "control server shutdown");
}

asio::awaitable<cp::Reply> connHandler::HandleRequest(Context, cp::Frame f) {
  auto cs = cs_.lock();
  if (!cs) co_return cp::Reply::Failure("internal", "connection closed");
  cs->touch();
  App* a = c_->a_;
  if (f.Type == "close_tunnel") {
    cp::CloseTunnel r;
    if (f.Unmarshal(r) || r.TunnelID.empty()) {
      co_return cp::Reply::Failure("invalid", "close_tunnel needs a tunnel_id");
    }
    Error e = a->Registry()->CloseTunnel(r.TunnelID, r.Reason);
    cp::CloseTunnelResult res;
    if (!e) {
      res.Found = true;
    } else if (!Is(e, tunnel::ErrTunnelNotFound)) {
      co_return cp::Reply::Failure("internal", "close_tunnel failed");
    }
    co_return cp::Reply::Of(res);
  }
  if (f.Type == "close_sessions") {
    cp::CloseSessions r;
    if (f.Unmarshal(r)) co_return cp::Reply::Failure("invalid", "malformed close_sessions");
    cp::CloseSessionsResult res;
    res.Closed = a->closeSessions(r.UserID, r.SessionIDs,
                                  r.RevokedBefore, r.Reason);
    co_return cp::Reply::Of(res);
  }
  if (f.Type == "list_tunnels") {
    cp::ListTunnels r;
    if (f.Unmarshal(r)) co_return cp::Reply::Failure("invalid", "malformed list_tunnels");
    auto page = a->listTunnels(r.UserID, r.Cursor, r.Limit);
    if (!page.ok()) {
      const auto* pe = As<cp::PeerError>(page.error());
      if (pe) co_return cp::Reply::Failure(pe->Code, pe->Message);
      co_return cp::Reply::Failure("internal", "list_tunnels failed");
    }
    co_return cp::Reply::Of(*page);
  }
  co_return cp::Reply::Failure("unknown_type", "unknown request type");
}

// ---- the node's side of the messages and requests ----

void App::applySettings(const std::string& email, const std::string& ca, const std::string& dash) {
  certs_->SetACME(email, ca);
  {
    std::lock_guard g(stMu_);
    nstate_.Settings.ACMEEmail = email;
    nstate_.Settings.ACMECA = ca;
    if (!dash.empty()) nstate_.Settings.DashboardURL = dash;
  }
  markDirty("node.json");
}

void App::applyAdminState(const std::string& state) {
  if (state == "active") {
    reg_->SetAdmission(tunnel::AdmissionState::AcceptAll);
  } else if (state == "draining") {
    reg_->SetAdmission(tunnel::AdmissionState::Draining);
  } else if (state == "disabled") {
    reg_->SetAdmission(tunnel::AdmissionState::Disabled);
  } else {
    log_.Warn("node: ignoring an unknown admin state", {{"admin_state", state.substr(0, 32)}});
    return;
  }
  bool changed;
  {
    std::lock_guard g(stMu_);
    changed = nstate_.AdminState != state;
    nstate_.AdminState = state;
  }
  if (changed) markDirty("node.json");
}

int App::closeSessions(int64_t user_id, const std::vector<std::string>& ids, Time revoked,
                       const std::string& reason_in) {
  if (ids.empty() && user_id == 0) return 0;
  std::set<std::string> want(ids.begin(), ids.end());
  std::string reason(TrimSpace(reason_in));
  int64_t revoked_unix = revoked.IsZero() ? 0
                                          : std::chrono::duration_cast<std::chrono::seconds>(
                                                revoked - Time::FromUnix(0))
                                                .count();
  int closed = 0;
  for (const auto& s : reg_->Snapshot().Sessions) {
    bool selected = want.empty() ? s.Info.UserID == user_id
                                 : want.count(s.Info.ID) > 0 &&
                                       (user_id == 0 || s.Info.UserID == user_id);
    if (!selected) continue;
    if (!revoked.IsZero() && s.Credential.IssuedAt >= revoked_unix) continue;
    if (reg_->CloseSession(s.Info.ID, reason)) closed++;
  }
  return closed;
}

Result<cp::TunnelPage> App::listTunnels(int64_t user_id, const std::string& cursor, int limit) {
  uint64_t after = 0;
  if (!cursor.empty()) {
    auto raw = base64::Decode(cursor, base64::kRawURL);
    bool ok = raw.has_value() && !raw->empty();
    if (ok) {
      auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), after);
      ok = ec == std::errc() && p == raw->data() + raw->size();
    }
    if (!ok) return cp::PeerError{"invalid", "invalid cursor"}.AsError();
  }
  int size = (limit >= 1 && limit <= 2000) ? limit : 2000;
  cp::TunnelPage page;
  page.Tunnels = std::vector<cp::TunnelSnapshot>{};
  uint64_t last = 0;
  for (const auto& t : reg_->Snapshot().Tunnels) {
    if (t.LocalSeq <= after || (user_id != 0 && t.Info.UserID != user_id)) continue;
    if (static_cast<int>(page.Tunnels->size()) >= size) {
      std::string text = std::to_string(last);
      page.NextCursor = base64::Encode(text, base64::kRawURL);
      return page;
    }
    cp::TunnelSnapshot ts;
    ts.Record = tunnelRecord(t);
    ts.Counter.TunnelID = t.Info.ID;
    ts.Counter.BytesIn = t.Info.BytesIn;
    ts.Counter.BytesOut = t.Info.BytesOut;
    ts.Counter.Requests = t.Info.Requests;
    ts.Counter.ActiveConns = t.Info.ActiveConns;
    page.Tunnels->push_back(std::move(ts));
    last = t.LocalSeq;
  }
  return page;
}

cp::SessionRecord App::sessionRecord(const tunnel::SessionState& s) const {
  cp::SessionRecord r;
  r.SessionID = s.Info.ID;
  r.UserID = s.Info.UserID;
  r.CredentialID = s.Credential.ID;
  r.IssuedAt = s.Credential.IssuedAt;
  r.Kind = s.Credential.Kind;
  r.Unredeemed = s.Credential.Unredeemed;
  if (s.Credential.Unredeemed) r.Proof = s.Credential.Proof;
  r.ClientIP = s.Info.ClientIP;
  r.ClientVersion = s.Info.ClientVersion;
  r.OS = s.Info.OS.substr(0, s.Info.OS.find('/'));
  r.ConnectedAt = clock_.ToCP(s.Info.ConnectedAt);
  r.Tunnels = s.Info.Tunnels;
  return r;
}

cp::TunnelRecord App::tunnelRecord(const tunnel::TunnelState& t) const {
  cp::TunnelRecord r;
  r.TunnelID = t.Info.ID;
  r.SessionID = t.Info.SessionID;
  r.UserID = t.Info.UserID;
  r.Name = t.Info.Name;
  r.Proto = t.Info.Proto;
  r.Hostname = t.Info.Hostname;
  r.Port = t.Info.Port;
  r.LocalAddr = t.Info.LocalAddr;
  r.ClientIP = t.Info.ClientIP;
  r.ClientVersion = t.Info.ClientVersion;
  r.StartedAt = clock_.ToCP(t.Info.StartedAt);
  r.Unconfirmed = t.Unconfirmed;
  r.LocalSeq = t.LocalSeq;
  return r;
}

void App::onSynced(std::shared_ptr<connState> cs) {
  if (ch_->setEverSynced()) {
    std::string domains;
    for (const auto& d : Domains()) domains += (domains.empty() ? "" : ",") + d;
    log_.Info("node: synced with the control server",
              {{"domains", domains},
               {"reservations_version", static_cast<int64_t>(mirror_->Version())}});
    persistAll();
  }
  cs->nudgeUsage();
}

}  // namespace qv::node
