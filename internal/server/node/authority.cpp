/*
 * Decides whether a tunnel may open by asking the control server over the channel `ch_`, and
 * reports tunnel and session changes back as events on the same channel. AdmitAsync picks its path
 * from the channel level: 2 sends a request, 1 first waits for reconciliation, and anything else
 * takes the degraded path. An ID that was admitted or degraded stays in `pending_` until Started
 * or Ended removes it, so one of those calls has to follow. Host and port lookups go to `mirror_`
 * instead of the channel.
 */
#include "internal/server/node/authority.h"

#include <fmt/format.h>

#include "internal/platform/context/await.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/node/admit.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/client.h"
#include "internal/server/tunnel/errors.h"

namespace qv::node {

namespace cp = clusterproto;

namespace {

// Keeps `base` as a cause beside the combined text, so the error kind is not reduced to a string.
Error authorityWrapAfter(const Error& base, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", base.Message(), detail), {base});
}

// Carries two causes: the authority timeout and the error that led to it.
Error timeoutWith(const Error& e) {
  return Error::WithCauses(
      fmt::format("{}: {}", tunnel::ErrAuthorityTimeout.Message(), e.Message()),
      {tunnel::ErrAuthorityTimeout, e});
}

}  // namespace

// Turns a refusal code into a tunnel limit error. Some codes are renamed: `custom_domain_limit`
// with Limit 3 becomes `domain_not_allowed` with Limit 3, and InUse keeps its default. InUse is
// copied for the first group only.
Error admitRefusal(const cp::AdmitResult& r) {
  tunnel::LimitError le;
  const std::string& c = r.Code;
  if (c == "tunnel_limit" || c == "tcp_limit" || c == "tcp_not_allowed") {
    le.Code = c;
    le.Limit = r.Limit;
    le.InUse = r.InUse;
  } else if (c == "account_suspended") {
    le.Code = c;
  } else if (c == "custom_domain_limit") {
    le.Code = "domain_not_allowed";
    le.Limit = r.Limit;
  } else if (c == "reserved_port_limit") {
    le.Code = "port_unavailable";
    le.Limit = r.Limit;
  } else if (c == "reserved_subdomain_limit") {
    le.Code = "subdomain_not_reserved";
    le.Limit = r.Limit;
  } else {
    // An unknown code is reported as an authority timeout, not as a limit. The code is cut to 32
    // bytes, so a 40-byte one loses its last 8.
    return authorityWrapAfter(tunnel::ErrAuthorityTimeout,
                     fmt::format("the control server answered {}", c.substr(0, 32)));
  }
  return tunnel::MakeLimitError(le);
}

void RemoteAuthority::addPending(const std::string& id) {
  std::lock_guard g(mu_);
  pending_.insert(id);
}

// Erasing an ID that is absent does nothing, so Started and Ended can both call this for one
// tunnel.
void RemoteAuthority::donePending(const std::string& id) {
  std::lock_guard g(mu_);
  pending_.erase(id);
}

int RemoteAuthority::pendingCount() {
  std::lock_guard g(mu_);
  return static_cast<int>(pending_.size());
}

// Returns an error, yet marks the ID pending just as a successful admission does.
Error RemoteAuthority::degraded(const std::string& id) {
  addPending(id);
  ch_->addOfflineAdmit();
  return authorityWrapAfter(tunnel::ErrAuthorityUnavailable, "the control server is unreachable");
}

// Always fails, because admission has to suspend while the control server answers; AdmitAsync does
// the work.
Error RemoteAuthority::Admit(const Context&, const tunnel::TunnelOpen&) {
  return authorityWrapAfter(tunnel::ErrAuthorityTimeout, "node: tunnel admission must be awaited");
}

boost::asio::awaitable<Error> RemoteAuthority::AdmitAsync(Context ctx, tunnel::TunnelOpen t) {
  // Connection state and level come from one call, so the request below uses the connection whose
  // level was checked.
  auto link = ch_->current();
  std::shared_ptr<connState> cs = link.first;
  int level = link.second;
  if (level == 1) {
    bool ok = co_await ch_->waitReconciled(ctx, cs, node_->timing().AdmitWait);
    if (!ok) {
      // The level is read again after the failed wait: 0 means the link is gone and the tunnel
      // degrades, while any other level gives a timeout and leaves nothing pending.
      if (ch_->current().second == 0) co_return degraded(t.TunnelID);
      co_return authorityWrapAfter(tunnel::ErrAuthorityTimeout,
                          "the node is reconnecting to the control server");
    }
    // The coroutine was suspended, so the earlier pair may be stale.
    link = ch_->current();
    cs = link.first;
    level = link.second;
  }
  if (level != 2) co_return degraded(t.TunnelID);

  cp::TunnelAdmit req;
  req.TunnelID = t.TunnelID;
  req.SessionID = t.SessionID;
  req.UserID = t.UserID;
  req.Proto = t.Proto;
  req.Hostname = t.Hostname;
  req.Port = t.Port;
  req.Replaces = t.Replaces;
  cp::AdmitResult res;
  auto timed = WithTimeout(ctx, node_->timing().ControlTimeout);
  std::string type = "tunnel_admit";
  Error e = co_await ch_->request(timed.first, cs, type, req, &res);
  // Ends the timeout context before any branch returns, on success and failure alike.
  timed.second();
  if (e) {
    // A connection lost in mid-request counts as unreachable, not as a timeout.
    if (Is(e, cp::ErrConnectionClosed)) co_return degraded(t.TunnelID);
    // Too many requests skips the warning but still returns the timeout error.
    if (!Is(e, errTooManyRequests)) {
      node_->logger().Warn("node: tunnel admission did not complete",
                           {{"tunnel", t.TunnelID}, {"err", e}});
    }
    co_return timeoutWith(e);
  }
  if (res.OK) {
    addPending(t.TunnelID);
    co_return Error();
  }
  co_return admitRefusal(res);
}

void RemoteAuthority::Started(const tunnel::TunnelOpen& t) {
  // Cleared first, so the early return on a marshalling failure cannot leave the ID pending.
  donePending(t.TunnelID);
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
  r.StartedAt = node_->clock().ToCP(t.StartedAt);
  r.Unconfirmed = t.Unconfirmed;
  r.LocalSeq = t.LocalSeq;
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  // Not kept when it cannot be sent: the next snapshot lists every live tunnel.
  ch_->event("tunnel_started", json::RawJSON{*body}, nullptr);
}

void RemoteAuthority::Ended(const tunnel::TunnelClose& t) {
  donePending(t.TunnelID);
  cp::TunnelEnd r;
  r.TunnelID = t.TunnelID;
  r.UserID = t.UserID;
  r.EndedAt = node_->clock().ToCP(t.EndedAt);
  r.BytesIn = t.BytesIn;
  r.BytesOut = t.BytesOut;
  r.Requests = t.Requests;
  r.NeverStarted = t.NeverStarted;
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  // A tunnel that never started has nothing for the control server to close.
  std::function<void()> down;
  if (!t.NeverStarted) {
    // A weak pointer keeps the callback from extending the channel's life; if the channel is gone,
    // the callback does nothing. The record is captured by value because it outlives this call.
    std::weak_ptr<channel> weak = ch_;
    down = [weak, r] {
      if (auto c = weak.lock()) c->backlogTunnelEnd(r);
    };
  }
  ch_->event("tunnel_ended", json::RawJSON{*body}, std::move(down));
}

Result<records::ReservedDomain> RemoteAuthority::LookupHost(const Context& ctx,
                                                          std::string_view host) {
  return mirror_->GetReservedDomainByHostname(ctx, host);
}

Result<records::ReservedPort> RemoteAuthority::LookupPort(const Context& ctx, int port) {
  return mirror_->GetReservedPort(ctx, port);
}

Result<std::map<int, int64_t>> RemoteAuthority::ReservedPorts(const Context&) {
  return mirror_->ReservedPortSet();
}

Result<std::vector<records::ReservedDomain>> RemoteAuthority::UserReservations(const Context&,
                                                                             int64_t user_id) {
  return mirror_->UserHosts(user_id);
}

void RemoteAuthority::SessionOpened(const types::SessionInfo& s) {
  node_->backendRef()->sessionOpened(s.UserID);
  node_->admit()->opened(s.ID, s.UserID, s.ConnectedAt, s.OS, s.ClientIP, s.ClientVersion);
}

void RemoteAuthority::SessionClosed(std::string_view session_id, int64_t user_id) {
  auto [rec, was_opened] = node_->admit()->closed(std::string(session_id));
  // The backend hears of a close only when `admit()` reports the session as opened, which keeps
  // its opened and closed calls paired.
  if (was_opened) {
    node_->backendRef()->sessionClosed(user_id);
    node_->markDirty("users.json");
  }
  // One clock reading serves both the event and the fallback record, so their end times agree.
  Time end = node_->clock().Now();
  cp::SessionClosed r;
  r.SessionID = std::string(session_id);
  r.UserID = user_id;
  r.At = end;
  auto body = json::Marshal(r);
  if (!body.ok()) return;
  // A session admitted offline and not yet redeemed must still reach the
  // control server: it waits for the next snapshot's ended sessions.
  std::function<void()> down;
  if (rec) {
    // Copied so that the end time can be set and the lambda can own the record.
    cp::SessionRecord ended = *rec;
    ended.EndedAt = end;
    std::weak_ptr<channel> weak = ch_;
    down = [weak, ended] {
      if (auto c = weak.lock()) c->backlogSessionEnd(ended);
    };
  }
  ch_->event("session_closed", json::RawJSON{*body}, std::move(down));
}

}  // namespace qv::node
