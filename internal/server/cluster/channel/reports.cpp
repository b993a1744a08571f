// The handlers of the nodes' tunnel reports ("tunnel_started",
// "tunnel_ended", "tunnel_stats", "session_closed") and the builder of a
// node tunnel's record and public URL that they and the reconciler use.
#include <string>

#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/authority.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;

// An empty result means that no URL can be given: the hub is gone, a TCP tunnel has no positive
// port or no host, or another tunnel has no hostname. nodeTunnelInfo stores the empty text as it
// is.
std::string nodeTunnels::nodePublicURL(const std::string& server_id, std::string_view domain,
                                       std::string_view proto, std::string_view host, int port) {
  auto h = h_.lock();
  if (!h) return "";
  if (proto == "tcp") {
    if (port <= 0) return "";
    domainRowsPtr rows = h->tunnelDomains().snapshot();
    std::string tcp_host;
    if (!domain.empty()) {
      for (const auto& r : *rows) {
        if (r.Domain == domain) {
          tcp_host = typesTCPHost(h->cfg(), r);
          break;
        }
      }
    }
    // Reached when the session named no domain, when no row has it, or when its row gave no TCP
    // host. The first enabled row that this server serves then decides, so the order of the rows
    // matters if it serves several.
    if (tcp_host.empty()) {
      for (const auto& r : *rows) {
        if (r.Enabled && r.Serving() == server_id) {
          tcp_host = typesTCPHost(h->cfg(), r);
          break;
        }
      }
    }
    if (tcp_host.empty()) return "";
    return "tcp://" + platform::net::JoinHostPort(tcp_host, port);
  }
  if (host.empty()) return "";
  struct nodeView v = h->nodeView(server_id);
  std::string scheme = v.PublicScheme == "http" ? "http" : "https";
  int def = scheme == "https" ? 443 : 80;
  // The port is written when it is positive and differs from the scheme's default: https with 8443
  // carries the port, https with 443 or 0 does not.
  if (v.PublicPort > 0 && v.PublicPort != def) {
    return scheme + "://" + platform::net::JoinHostPort(host, v.PublicPort);
  }
  return scheme + "://" + std::string(host);
}

// Joins the node's report with the session evidence. The email and the domain come from the
// evidence, and an address or version that is empty after cleaning falls back to it. Without the
// hub the record is empty.
types::TunnelInfo nodeTunnels::nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                              const cp::TunnelRecord& r) {
  auto h = h_.lock();
  if (!h) return {};
  types::TunnelInfo t;
  t.ID = r.TunnelID;
  t.SessionID = r.SessionID;
  t.UserID = r.UserID;
  t.UserEmail = e.Email;
  t.ServerID = server_id;
  t.Name = cleanPrintable(r.Name, 64);
  t.Proto = normProto(r.Proto);
  t.LocalAddr = cleanPrintable(r.LocalAddr, 255);
  t.ClientIP = cleanIP(r.ClientIP);
  if (t.ClientIP.empty()) t.ClientIP = e.ClientIP;
  t.ClientVersion = cleanPrintable(r.ClientVersion, 64);
  if (t.ClientVersion.empty()) t.ClientVersion = e.Version;
  Time n = h->now();
  // A missing or future start becomes now, and one before the session's start is raised to that
  // start. With now 100 and a session start of 40, a reported 120 gives 100, 70 stays 70 and 10
  // gives 40.
  Time started = r.StartedAt != Time{} && r.StartedAt <= n ? r.StartedAt : n;
  if (started < e.Start) started = e.Start;
  t.StartedAt = started;
  if (t.Proto == "tcp") {
    // A port outside the range, such as 70000, becomes 0, for which nodePublicURL builds no URL.
    t.Port = r.Port >= 1 && r.Port <= 65535 ? r.Port : 0;
  } else {
    t.Hostname = cleanHostname(r.Hostname);
  }
  t.PublicURL = nodePublicURL(server_id, e.Domain, t.Proto, t.Hostname, t.Port);
  return t;
}

// Checks come before effects: a report that fails the form, evidence or claim check returns before
// the lease, the directory and the store writer hear of it.
void nodeTunnels::onTunnelStarted(tunnelsHub& h, const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelRecord r;
  if (f.Body.bytes.empty() || f.Unmarshal(r) || !validWireID(r.TunnelID)) {
    h.noteSuspicious(*c, "malformed tunnel_started");
    return;
  }
  auto [e, open] = h.sessionEvidence().sessionOn(c->ID(), r.SessionID, r.UserID);
  if (!open) {
    h.noteSuspicious(*c, "tunnel_started for a session without evidence");
    return;
  }
  types::TunnelInfo t = nodeTunnelInfo(c->ID(), e, r);
  // The check gets the cleaned record, so the hostname and port it judges are the same ones that
  // are leased, listed and stored below.
  if (!h.claims().nodeTunnelAllowed(c->ID(), c->hello.TCPRange, t)) {
    h.noteSuspicious(
        *c, "tunnel_started for a hostname or port outside the node's domains and port range");
    return;
  }
  // The lease call can still refuse the tunnel ID, so it must precede the directory entry and the
  // queued record.
  if (!h.leases().started(c->ID(), h.now(), r.TunnelID, r.SessionID, r.UserID, t.Proto, t.Hostname,
                       t.Port, r.Unconfirmed, r.LocalSeq)) {
    h.noteSuspicious(*c, "tunnel_started for another server's tunnel id");
    return;
  }
  h.dir().tunnelStarted(c->ID(), t);
  (void)h.writer()->enqueue(writeOp::upsertRecord(tunnel::StartRecord(t, c->ID())));
}

void nodeTunnels::onTunnelEnded(tunnelsHub& h, const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelEnd x;
  if (f.Body.bytes.empty() || f.Unmarshal(x) || !validWireID(x.TunnelID)) {
    h.noteSuspicious(*c, "malformed tunnel_ended");
    return;
  }
  auto [l, leased] = h.leases().get(x.TunnelID);
  bool owns = leased && l.ServerID == c->ID() && l.UserID == x.UserID;
  if (!owns) {
    // The directory is the second proof of ownership, for a tunnel whose lease is absent or does
    // not match. Server and user must both agree here too.
    auto d = h.dir().tunnelServer(x.TunnelID);
    owns = d.found && d.server == c->ID() && d.user == x.UserID;
  }
  // Unlike a malformed frame, an end for a tunnel the node does not own is dropped without a
  // suspicion note.
  if (!owns) return;
  h.leases().ended(c->ID(), x.TunnelID);
  h.dir().tunnelEnded(c->ID(), x.TunnelID);
  // A tunnel that never started still gives up its lease and directory entry above, but no end
  // record is queued for it.
  if (x.NeverStarted) return;
  Time n = h.now();
  store::TunnelEnd end;
  end.TunnelID = x.TunnelID;
  end.UserID = x.UserID;
  end.EndedAt = x.EndedAt != Time{} && x.EndedAt <= n ? x.EndedAt : n;
  end.BytesIn = clampCounter(x.BytesIn);
  end.BytesOut = clampCounter(x.BytesOut);
  end.Requests = clampCounter(x.Requests);
  (void)h.writer()->enqueue(writeOp::endRecord(std::move(end)));
}

void nodeTunnels::onTunnelStats(tunnelsHub& h, const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelStats s;
  if (f.Body.bytes.empty() || f.Unmarshal(s)) {
    h.noteSuspicious(*c, "malformed tunnel_stats");
    return;
  }
  // The node's ID goes along with the counters, and a frame without items changes nothing.
  if (s.Items) h.dir().counters(c->ID(), *s.Items);
}

void nodeTunnels::onSessionClosed(tunnelsHub& h, const nodeConnPtr& c, const cp::Frame& f) {
  cp::SessionClosed y;
  if (f.Body.bytes.empty() || f.Unmarshal(y) || !validWireID(y.SessionID)) {
    h.noteSuspicious(*c, "malformed session_closed");
    return;
  }
  Time n = h.now();
  auto [e, was_open] = h.sessionEvidence().close(c->ID(), y.SessionID, y.UserID, y.At, n);
  h.dir().sessionClosed(c->ID(), y.SessionID);
  // The directory is told of every well-formed close, but the end record is queued just when the
  // evidence was still open, so a repeated report does not queue a second one.
  if (!was_open) return;
  Time end = y.At != Time{} && y.At <= n ? y.At : n;
  // Keeps the end from preceding the start: a start of 60 and a reported end of 50 are stored as
  // 60.
  if (end < e.Start) end = e.Start;
  store::SessionEnd se;
  se.SessionID = e.ID;
  se.ServerID = c->ID();
  se.UserID = e.UserID;
  se.EndedAt = end;
  (void)h.writer()->enqueue(writeOp::endSession(std::move(se)));
}

void nodeTunnels::registerHandlers(hooks& hk) {
  // The object must already be owned by a shared_ptr here, else the weak pointer is empty and the
  // handlers do nothing. Holding it weakly keeps the hooks from extending the object's life.
  std::weak_ptr<nodeTunnels> weak = weak_from_this();
  using report = void (nodeTunnels::*)(tunnelsHub&, const nodeConnPtr&, const cp::Frame&);
  auto entry = [weak](report fn) -> hooks::Message {
    return [weak, fn](Context, nodeConnPtr c, cp::Frame f) -> asio::awaitable<void> {
      // Both locks last for the whole call, so neither object can go away under the running
      // handler. A report that comes after either is gone is dropped.
      auto self = weak.lock();
      auto h = self ? self->h_.lock() : nullptr;
      if (h) ((*self).*fn)(*h, c, f);
      co_return;
    };
  };
  hk.messages["tunnel_started"] = entry(&nodeTunnels::onTunnelStarted);
  hk.messages["tunnel_ended"] = entry(&nodeTunnels::onTunnelEnded);
  hk.messages["tunnel_stats"] = entry(&nodeTunnels::onTunnelStats);
  hk.messages["session_closed"] = entry(&nodeTunnels::onSessionClosed);
  using request = asio::awaitable<cp::Reply> (nodeTunnels::*)(Context, nodeConnPtr, cp::Frame);
  auto route = [weak](request fn) -> hooks::Request {
    return [weak, fn](Context ctx, nodeConnPtr c, cp::Frame f) -> asio::awaitable<cp::Reply> {
      auto self = weak.lock();
      // A request needs an answer, so a missing object yields a failure reply where a report would
      // be ignored. The local pointer also keeps the object alive while the awaited handler is
      // suspended.
      if (!self) co_return cp::Reply::Failure("internal", "control server stopping");
      co_return co_await ((*self).*fn)(std::move(ctx), std::move(c), std::move(f));
    };
  };
  hk.requests["tunnel_admit"] = route(&nodeTunnels::handleTunnelAdmit);
  hk.requests["plan_get"] = route(&nodeTunnels::handlePlanGet);
}

}  // namespace qv::cluster
