#include "internal/server/node/authority.h"

#include "internal/platform/json/json.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"

namespace qv::node {

namespace cp = clusterproto;

const Error ErrTunnelAdmissionUnavailable =
    Error::New("node: tunnels are not admitted on this node yet");

Error RemoteAuthority::Admit(const Context&, const tunnel::TunnelOpen&) {
  return ErrTunnelAdmissionUnavailable;
}

void RemoteAuthority::Started(const tunnel::TunnelOpen& t) {
  cp::TunnelRecord r;
  r.TunnelID = t.TunnelID;
  r.SessionID = t.SessionID;
  r.UserID = t.UserID;
  r.Name = t.Name;
  r.Proto = t.Proto;
  r.Hostname = t.Hostname;
  r.Port = t.Port;
  r.LocalAddr = t.LocalAddr;
  r.ClientIP = t.ClientIP;
  r.ClientVersion = t.ClientVersion;
  r.StartedAt = a_->clock().ToCP(t.StartedAt);
  r.Unconfirmed = t.Unconfirmed;
  r.LocalSeq = t.LocalSeq;
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  ch_->event("tunnel_started", json::RawJSON{*body}, nullptr);
}

void RemoteAuthority::Ended(const tunnel::TunnelClose& t) {
  cp::TunnelEnd r;
  r.TunnelID = t.TunnelID;
  r.UserID = t.UserID;
  r.EndedAt = a_->clock().ToCP(t.EndedAt);
  r.BytesIn = t.BytesIn;
  r.BytesOut = t.BytesOut;
  r.Requests = t.Requests;
  r.NeverStarted = t.NeverStarted;
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  // A tunnel that never started has nothing for the control server to close.
  std::function<void()> down;
  if (!t.NeverStarted) {
    std::weak_ptr<channel> weak = ch_;
    down = [weak, r] {
      if (auto c = weak.lock()) c->backlogTunnelEnd(r);
    };
  }
  ch_->event("tunnel_ended", json::RawJSON{*body}, std::move(down));
}

Result<store::ReservedDomain> RemoteAuthority::LookupHost(const Context& ctx,
                                                          std::string_view host) {
  return mirror_->GetReservedDomainByHostname(ctx, host);
}

Result<store::ReservedPort> RemoteAuthority::LookupPort(const Context& ctx, int port) {
  return mirror_->GetReservedPort(ctx, port);
}

Result<std::map<int, int64_t>> RemoteAuthority::ReservedPorts(const Context&) {
  return mirror_->ReservedPortSet();
}

void RemoteAuthority::SessionClosed(std::string_view session_id, int64_t user_id) {
  cp::SessionClosed r;
  r.SessionID = std::string(session_id);
  r.UserID = user_id;
  r.At = a_->clock().Now();
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  // The admitter keeps no session records yet, so a close that cannot be
  // sent has no record to backlog.
  ch_->event("session_closed", json::RawJSON{*body}, nullptr);
}

void RemoteAuthority::SessionOpened(const types::SessionInfo&) {}

}  // namespace qv::node
