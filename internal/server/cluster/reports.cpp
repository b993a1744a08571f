// The hub's handlers of the nodes' tunnel reports ("tunnel_started",
// "tunnel_ended", "tunnel_stats", "session_closed") and the builder of a
// node tunnel's record and public URL that they and the reconciler use.
#include <string>

#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/node.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/authority.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;

// ---- Node tunnel reports --------------------------------------------------------

std::string typesTCPHost(const config::Config& cfg, const store::TunnelDomain& row) {
  // The empty string means the row yields no usable name, and callers take it as "no TCP host".
  types::TunnelDomain d = typesDomain(cfg, "", row);
  if (d.Name.empty()) return "";
  // A configured TCP host wins; otherwise the host is derived from the name, so a row named
  // "Example.com" gives "tcp.example.com".
  if (!d.TCPHost.empty()) return qv::ToLower(qv::TrimSpace(d.TCPHost));
  return "tcp." + qv::ToLower(qv::TrimSpace(d.Name));
}

// Builds the address users reach a tunnel at, or the empty string when it cannot be formed: a TCP
// tunnel without a port or host, or another tunnel without a hostname.
std::string Hub::nodePublicURL(const std::string& server_id, std::string_view domain,
                               std::string_view proto, std::string_view host, int port) {
  if (proto == "tcp") {
    if (port <= 0) return "";
    domainRowsPtr rows = domains_->snapshot();
    std::string tcp_host;
    if (!domain.empty()) {
      for (const auto& r : *rows) {
        if (r.Domain == domain) {
          tcp_host = typesTCPHost(*deps_.Cfg, r);
          break;
        }
      }
    }
    // The session's own domain is tried first, whether or not its row is enabled. If that gives no
    // host, the first enabled row served by this server stands in.
    if (tcp_host.empty()) {
      for (const auto& r : *rows) {
        if (r.Enabled && r.Serving() == server_id) {
          tcp_host = typesTCPHost(*deps_.Cfg, r);
          break;
        }
      }
    }
    if (tcp_host.empty()) return "";
    return "tcp://" + platform::net::JoinHostPort(tcp_host, port);
  }
  if (host.empty()) return "";
  struct nodeView v = nodeView(server_id);
  // Anything other than exactly "http" counts as https, including an empty scheme.
  std::string scheme = v.PublicScheme == "http" ? "http" : "https";
  int def = scheme == "https" ? 443 : 80;
  if (v.PublicPort > 0 && v.PublicPort != def) {
    return scheme + "://" + platform::net::JoinHostPort(host, v.PublicPort);
  }
  return scheme + "://" + std::string(host);
}

// Combines the node's report with the session evidence. The email comes from the evidence alone,
// the client address and version fall back to it, and free text from the node is cleaned and cut
// to a length first.
types::TunnelInfo Hub::nodeTunnelInfo(const std::string& server_id, const evSession& e,
                                      const cp::TunnelRecord& r) {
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
  Time n = now();
  // A missing or future start becomes now, and a start before the session began is raised to the
  // session's start. With a session from 10:00, a report of 09:50 is recorded as 10:00.
  Time started = r.StartedAt != Time{} && r.StartedAt <= n ? r.StartedAt : n;
  if (started < e.Start) started = e.Start;
  t.StartedAt = started;
  if (t.Proto == "tcp") {
    // An out-of-range port becomes 0, for which nodePublicURL returns no URL.
    t.Port = r.Port >= 1 && r.Port <= 65535 ? r.Port : 0;
  } else {
    t.Hostname = cleanHostname(r.Hostname);
  }
  t.PublicURL = nodePublicURL(server_id, e.Domain, t.Proto, t.Hostname, t.Port);
  return t;
}

// The checks run from the frame to the session evidence, the claims and the lease, and each
// failure stops before the directory or the store is touched.
void Hub::onTunnelStarted(const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelRecord r;
  if (f.Body.bytes.empty() || f.Unmarshal(r) || !validWireID(r.TunnelID)) {
    noteSuspicious(*c, "malformed tunnel_started");
    return;
  }
  auto [e, open] = evidence_.sessionOn(c->ID(), r.SessionID, r.UserID);
  if (!open) {
    noteSuspicious(*c, "tunnel_started for a session without evidence");
    return;
  }
  types::TunnelInfo t = nodeTunnelInfo(c->ID(), e, r);
  // The claim is checked on the cleaned record, so the hostname and port judged here are the ones
  // stored below.
  if (!claims_->nodeTunnelAllowed(c->ID(), c->hello.TCPRange, t)) {
    noteSuspicious(
        *c, "tunnel_started for a hostname or port outside the node's domains and port range");
    return;
  }
  // The lease must accept the tunnel before it is published, because this step refuses an id that
  // belongs to another server.
  if (!leases_.started(c->ID(), now(), r.TunnelID, r.SessionID, r.UserID, t.Proto, t.Hostname,
                       t.Port, r.Unconfirmed, r.LocalSeq)) {
    noteSuspicious(*c, "tunnel_started for another server's tunnel id");
    return;
  }
  directory_->tunnelStarted(c->ID(), t);
  (void)writer_->enqueue(writeOp::upsertRecord(tunnel::StartRecord(t, c->ID())));
}

void Hub::onTunnelEnded(const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelEnd x;
  if (f.Body.bytes.empty() || f.Unmarshal(x) || !validWireID(x.TunnelID)) {
    noteSuspicious(*c, "malformed tunnel_ended");
    return;
  }
  // Ownership is proved by the lease or, failing that, by the directory entry. Both need the
  // sending server and the reported user to match.
  auto [l, leased] = leases_.get(x.TunnelID);
  bool owns = leased && l.ServerID == c->ID() && l.UserID == x.UserID;
  if (!owns) {
    auto d = directory_->tunnelServer(x.TunnelID);
    owns = d.found && d.server == c->ID() && d.user == x.UserID;
  }
  if (!owns) return;
  leases_.ended(c->ID(), x.TunnelID);
  directory_->tunnelEnded(c->ID(), x.TunnelID);
  // A tunnel that never started still gives up its lease and directory entry, but no end is
  // written to the store for it.
  if (x.NeverStarted) return;
  Time n = now();
  store::TunnelEnd end;
  end.TunnelID = x.TunnelID;
  end.UserID = x.UserID;
  end.EndedAt = x.EndedAt != Time{} && x.EndedAt <= n ? x.EndedAt : n;
  end.BytesIn = clampCounter(x.BytesIn);
  end.BytesOut = clampCounter(x.BytesOut);
  end.Requests = clampCounter(x.Requests);
  (void)writer_->enqueue(writeOp::endRecord(std::move(end)));
}

// Counters are passed on under the sending node's id; a report without items changes nothing.
void Hub::onTunnelStats(const nodeConnPtr& c, const cp::Frame& f) {
  cp::TunnelStats s;
  if (f.Body.bytes.empty() || f.Unmarshal(s)) {
    noteSuspicious(*c, "malformed tunnel_stats");
    return;
  }
  if (s.Items) directory_->counters(c->ID(), *s.Items);
}

void Hub::onSessionClosed(const nodeConnPtr& c, const cp::Frame& f) {
  cp::SessionClosed y;
  if (f.Body.bytes.empty() || f.Unmarshal(y) || !validWireID(y.SessionID)) {
    noteSuspicious(*c, "malformed session_closed");
    return;
  }
  Time n = now();
  auto [e, was_open] = evidence_.close(c->ID(), y.SessionID, y.UserID, y.At, n);
  // The directory is told even when the evidence had no open session, so leftovers there are
  // dropped too; the store gets an end only for a session that was open.
  directory_->sessionClosed(c->ID(), y.SessionID);
  if (!was_open) return;
  // A missing or future time becomes now, and the end is then raised to the session's start if it
  // lies before it, so a duration is not negative.
  Time end = y.At != Time{} && y.At <= n ? y.At : n;
  if (end < e.Start) end = e.Start;
  store::SessionEnd se;
  se.SessionID = e.ID;
  se.ServerID = c->ID();
  se.UserID = e.UserID;
  se.EndedAt = end;
  (void)writer_->enqueue(writeOp::endSession(std::move(se)));
}

void Hub::registerReports() {
  // The hook table belongs to the hub, so a strong pointer in its entries would keep the hub alive
  // in a cycle.
  std::weak_ptr<Hub> weak = weak_from_this();
  using handler = void (Hub::*)(const nodeConnPtr&, const cp::Frame&);
  auto entry = [weak](handler fn) -> hooks::Message {
    // The connection and frame are taken by value, so the coroutine owns them for as long as the
    // handler uses them.
    return [weak, fn](Context, nodeConnPtr c, cp::Frame f) -> asio::awaitable<void> {
      if (auto h = weak.lock()) ((*h).*fn)(c, f);
      co_return;
    };
  };
  hooks_.messages["tunnel_started"] = entry(&Hub::onTunnelStarted);
  hooks_.messages["tunnel_ended"] = entry(&Hub::onTunnelEnded);
  hooks_.messages["tunnel_stats"] = entry(&Hub::onTunnelStats);
  hooks_.messages["session_closed"] = entry(&Hub::onSessionClosed);
}

}  // namespace qv::cluster
