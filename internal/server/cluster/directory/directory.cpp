// The cluster directory: the live tunnels and sessions of every server,
// their owners and counts, the closing of tunnels and sessions, and the
// directory as the reconciler sees it.
#include "internal/server/cluster/directory/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <set>

#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/limited.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

constexpr auto kStoreLimit = 5s;          // the kill intent and the revocation time
constexpr auto kCloseTunnelLimit = 5s;    // the holder's answer to "close_tunnel"
constexpr auto kCloseSessionsLimit = 3s;  // every node's answer to "close_sessions"

constexpr const char* kDefaultTunnelReason = "closed by an administrator";
constexpr const char* kDefaultSessionReason = "Your agent session was closed by the server.";

template <class T>
std::vector<T> ownEdge(std::vector<T> list) {
  // The own edge's registry may leave ServerID empty; such entries get the control server's ID so
  // that they can be listed beside those of the nodes.
  for (auto& x : list) {
    if (x.ServerID.empty()) x.ServerID = kControlServerID;
  }
  return list;
}

// Removes one occurrence, which is enough because addOnce keeps an id from entering a list twice.
void removeFirst(std::vector<std::string>& list, std::string_view id) {
  auto it = std::find(list.begin(), list.end(), id);
  if (it != list.end()) list.erase(it);
}

void addOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

const Error errNoAnswer = Error::New("cluster: close_tunnel answered without a body");

// res means something only when err is empty.
struct closeAnswer {
  Error err;
  cp::CloseTunnelResult res;
};

// The coroutines below take everything by value: they may outlive the
// caller that stopped waiting for them.
asio::awaitable<closeAnswer> askClose(cp::ConnPtr conn, std::shared_ptr<limited> lim,
                                      cp::CloseTunnel order) {
  closeAnswer a;
  json::RawJSON body;
  a.err = co_await conn->Request(lim->ctx, "close_tunnel", order, &body);
  // A reply without a body says nothing about the tunnel; taking it for
  // "not found" would drop the kill intent of a tunnel that may still run.
  if (!a.err && body.bytes.empty()) a.err = errNoAnswer;
  // A body that does not parse is an error too, so it counts as unconfirmed and not as "not
  // found".
  if (!a.err) a.err = json::Unmarshal(body.bytes, a.res);
  co_return a;
}

// Shared by the asks that run at the same time, each on its own strand, hence the mutex.
struct tally {
  std::mutex mu;
  int closed = 0;
};

asio::awaitable<void> askCloseSessions(nodeConnPtr c, std::shared_ptr<limited> lim,
                                       cp::CloseSessions order, std::shared_ptr<tally> sum,
                                       log::Logger lg) {
  // Stands when the node has no connection at the moment, so that case is logged like a failed
  // request.
  Error err = cp::ErrConnectionClosed;
  cp::CloseSessionsResult res;
  if (auto conn = c->conn()) {
    err = co_await conn->Request(lim->ctx, "close_sessions", order, &res);
  }
  if (err) {
    lg.Info("cluster: close_sessions not answered; the node applies the revocation at reconnect",
            {{"server", c->ID()}, {"user", order.UserID}, {"err", err}});
    co_return;
  }
  if (res.Closed > 0) {
    std::lock_guard lk(sum->mu);
    sum->closed += res.Closed;
  }
}

}  // namespace

std::pair<std::string, int> hostPortOfURL(std::string_view url, std::string_view proto) {
  std::string_view rest = url;
  if (size_t p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  // A public URL has no path, but a stray one must not end up in the host.
  if (size_t p = rest.find('/'); p != std::string_view::npos) rest = rest.substr(0, p);
  auto split = platform::net::SplitHostPort(rest);
  if (normProto(proto) == "tcp") {
    int port = 0;
    if (split) {
      const std::string& s = split->port;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
      // The whole text must be a number: "80a" stops at the "a" and gives 0, as does a value too
      // large for an int.
      if (ec != std::errc() || ptr != s.data() + s.size()) port = 0;
    }
    return {"", port};
  }
  // Without a host and port to split, the whole remainder is taken as the host.
  return {cleanHostname(split ? std::string_view(split->host) : rest), 0};
}

// Rounds up to a whole second: 100.2 s becomes 101 s, and 100.0 s stays. Rounding down would give
// a time before the moment passed in.
Time ceilSecond(Time t) {
  if (t.Nanosecond() == 0) return t;
  return Time::FromUnix(t.Unix() + 1);
}

void sortTunnels(std::vector<types::TunnelInfo>& list) {
  std::sort(list.begin(), list.end(), [](const types::TunnelInfo& a, const types::TunnelInfo& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    // The ID settles equal start times, since std::sort promises no order for equal elements.
    return a.ID < b.ID;
  });
}

// Brings a count reported by a node into the range 0 to kMaxNodeCounter, so -5 becomes 0 and
// anything above the limit becomes the limit.
int64_t clampCounter(int64_t v) { return std::clamp<int64_t>(v, 0, kMaxNodeCounter); }

// ---- Listing ---------------------------------------------------------------

std::vector<types::TunnelInfo> Directory::nodeTunnels(
    const std::function<bool(const dirTunnel&)>& filter) const {
  std::vector<types::TunnelInfo> out;
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : tunnels_) {
    // The filter runs with mu_ held, so it must not call methods of this class that lock it.
    if (filter && !filter(e)) continue;
    out.push_back(e.info);
    types::TunnelInfo& t = out.back();
    // An entry built from a stored record has no email; the session it belongs to supplies it if
    // that is known. Only the copy is changed.
    if (t.UserEmail.empty()) {
      auto s = sessions_.find(t.SessionID);
      if (s != sessions_.end()) t.UserEmail = s->second.info.UserEmail;
    }
  }
  return out;
}

std::vector<types::TunnelInfo> Directory::ListTunnels() {
  std::vector<types::TunnelInfo> out;
  // The hub is held weakly. Once it is gone, or while it has no registry, the own edge's tunnels
  // are left out and those of the nodes are still listed. The registry is asked before mu_ is
  // taken.
  if (auto h = h_.lock()) {
    if (auto r = h->registry()) out = ownEdge(r->ListTunnels());
  }
  auto nodes = nodeTunnels();
  out.insert(out.end(), std::make_move_iterator(nodes.begin()),
             std::make_move_iterator(nodes.end()));
  sortTunnels(out);
  return out;
}

std::vector<types::TunnelInfo> Directory::ListUserTunnels(int64_t user_id) {
  std::vector<types::TunnelInfo> out;
  // An unset user id of 0 must not match entries that carry no user.
  if (user_id <= 0) return out;
  if (auto h = h_.lock()) {
    if (auto r = h->registry()) out = ownEdge(r->ListUserTunnels(user_id));
  }
  auto nodes = nodeTunnels([user_id](const dirTunnel& e) { return e.info.UserID == user_id; });
  out.insert(out.end(), std::make_move_iterator(nodes.begin()),
             std::make_move_iterator(nodes.end()));
  sortTunnels(out);
  return out;
}

std::vector<types::SessionInfo> Directory::ListSessions() {
  std::vector<types::SessionInfo> out;
  if (auto h = h_.lock()) {
    if (auto r = h->registry()) out = ownEdge(r->ListSessions());
  }
  {
    std::shared_lock lk(mu_);
    // The keys are views into the entries of tunnels_, valid only while the lock is held. Counting
    // once up front avoids a pass over all tunnels for each session.
    std::unordered_map<std::string_view, int> per_session;
    for (const auto& [id, t] : tunnels_) ++per_session[t.info.SessionID];
    for (const auto& [id, s] : sessions_) {
      out.push_back(s.info);
      auto it = per_session.find(id);
      // The number is worked out at each listing, so the stored value never needs updating when a
      // tunnel starts or ends.
      out.back().Tunnels = it == per_session.end() ? 0 : it->second;
    }
  }
  std::sort(out.begin(), out.end(), [](const types::SessionInfo& a, const types::SessionInfo& b) {
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt < b.ConnectedAt;
    return a.ID < b.ID;
  });
  return out;
}

// ---- Owners ------------------------------------------------------------------

std::optional<int64_t> Directory::HostnameOwner(std::string_view host) {
  if (auto h = h_.lock()) {
    if (auto r = h->registry()) {
      // The own edge's answer wins; the index of node tunnels is consulted only when it has none.
      if (auto owner = r->HostnameOwner(host)) return owner;
    }
  }
  std::string key = platform::net::LowerHost(host);
  std::shared_lock lk(mu_);
  auto it = byHost_.find(key);
  if (it == byHost_.end()) return std::nullopt;
  // Several tunnels can share a hostname here; the first listed one that still exists decides.
  for (const auto& id : it->second) {
    auto t = tunnels_.find(id);
    if (t != tunnels_.end()) return t->second.info.UserID;
  }
  return std::nullopt;
}

std::optional<int64_t> Directory::PortOwner(int port) {
  if (auto h = h_.lock()) {
    if (auto r = h->registry()) {
      if (auto owner = r->PortOwner(port)) return owner;
    }
  }
  // Same scheme as for hostnames. A port outside its server's range was never indexed, so it has
  // no owner here.
  std::shared_lock lk(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  for (const auto& id : it->second) {
    auto t = tunnels_.find(id);
    if (t != tunnels_.end()) return t->second.info.UserID;
  }
  return std::nullopt;
}

// ---- Counts ------------------------------------------------------------------

types::DirectoryStats Directory::Stats() {
  types::DirectoryStats out;
  auto h = h_.lock();
  if (!h) return out;
  if (auto r = h->registry()) out = r->Stats();
  // Node figures come from the heartbeats, not from the tunnels and sessions listed here, so the
  // two can differ for a while.
  types::DirectoryStats nodes = h->heartbeatTotals();
  out.Sessions += nodes.Sessions;
  out.HTTPTunnels += nodes.HTTPTunnels;
  out.TCPTunnels += nodes.TCPTunnels;
  return out;
}

types::DirectoryStats Directory::ServerTunnelStats(std::string_view server_id) {
  types::DirectoryStats out;
  auto h = h_.lock();
  if (!h) return out;
  // The control server's own figures come from its registry; without one they stay zero.
  if (server_id == kControlServerID) {
    if (auto r = h->registry()) out = r->Stats();
    return out;
  }
  return h->heartbeatCounts(server_id);
}

// ---- Updates -----------------------------------------------------------------

void Directory::sessionOpened(const evSession& e) {
  dirSession s;
  s.server = e.ServerID;
  s.info.ID = e.ID;
  s.info.UserID = e.UserID;
  s.info.UserEmail = e.Email;
  s.info.ClientIP = e.ClientIP;
  s.info.ClientVersion = e.Version;
  s.info.OS = e.OS;
  s.info.ConnectedAt = e.Start;
  s.info.Tunnels = 0;
  s.info.ServerID = e.ServerID;
  std::unique_lock lk(mu_);
  // The last report wins: an entry with the same ID is replaced, whichever server it was listed
  // under.
  sessions_[e.ID] = std::move(s);
}

void Directory::sessionClosed(std::string_view server_id, std::string_view session_id) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(std::string(session_id));
  // A close is heeded only from the server that the session is listed under, so a late one cannot
  // remove a session that has since been reported by another server.
  if (it != sessions_.end() && it->second.server == server_id) sessions_.erase(it);
}

// Takes the tunnel out of both indexes; the caller holds mu_ exclusively. It reads the hostname
// and port from the entry, so it must run before the entry is changed or erased. Lists left empty
// are erased so that the maps do not grow with every name ever used.
void Directory::unindexLocked(const dirTunnel& e) {
  if (!e.info.Hostname.empty()) {
    auto it = byHost_.find(e.info.Hostname);
    if (it != byHost_.end()) {
      removeFirst(it->second, e.info.ID);
      if (it->second.empty()) byHost_.erase(it);
    }
  }
  if (e.info.Port != 0) {
    auto it = byPort_.find(e.info.Port);
    if (it != byPort_.end()) {
      removeFirst(it->second, e.info.ID);
      if (it->second.empty()) byPort_.erase(it);
    }
  }
}

// port_ok: the tunnel's port lies within its server's range (worked out
// before the lock, since it reads the server table).
void Directory::addTunnelLocked(std::string_view server_id, types::TunnelInfo info, bool port_ok) {
  info.ServerID = std::string(server_id);
  auto it = tunnels_.find(info.ID);
  bool same = false;
  if (it != tunnels_.end()) {
    const auto& old = it->second.info;
    // When protocol, hostname and port are unchanged, the index entries stay and only the details
    // are replaced. Otherwise the old ones are removed while the old values are still there to
    // find them.
    same = old.Proto == info.Proto && old.Hostname == info.Hostname && old.Port == info.Port;
    if (!same) unindexLocked(it->second);
  }
  // Copied because info is moved into the entry below while the id is still needed for the
  // indexes.
  std::string id = info.ID;
  dirTunnel& e = tunnels_[id];
  e.server = std::string(server_id);
  e.info = std::move(info);
  if (same) return;
  if (e.info.Proto == "tcp") {
    // A port outside the server's range is still listed with its tunnel but gets no index entry,
    // so the node gains no ownership of that port.
    if (port_ok) addOnce(byPort_[e.info.Port], id);
  } else if (!e.info.Hostname.empty()) {
    addOnce(byHost_[e.info.Hostname], id);
  }
}

bool Directory::portOK(std::string_view server_id, const types::TunnelInfo& t) const {
  if (t.Proto != "tcp") return false;
  auto h = h_.lock();
  // False as well when the hub is gone, which leaves the port unindexed.
  return h && h->claims().portInServerRange(server_id, t.Port);
}

void Directory::tunnelStarted(std::string_view server_id, types::TunnelInfo info) {
  bool port_ok = portOK(server_id, info);
  std::unique_lock lk(mu_);
  auto it = tunnels_.find(info.ID);
  // A tunnel ID belongs to the server that reported it first; another server cannot take it over
  // until that entry is gone.
  if (it != tunnels_.end() && it->second.server != server_id) return;
  addTunnelLocked(server_id, std::move(info), port_ok);
}

bool Directory::tunnelEnded(std::string_view server_id, std::string_view tunnel_id) {
  std::unique_lock lk(mu_);
  auto it = tunnels_.find(std::string(tunnel_id));
  // False tells the caller that nothing was removed: the tunnel is unknown or is listed under
  // another server.
  if (it == tunnels_.end() || it->second.server != server_id) return false;
  unindexLocked(it->second);
  tunnels_.erase(it);
  return true;
}

Directory::holder Directory::tunnelServer(std::string_view tunnel_id) const {
  std::shared_lock lk(mu_);
  auto it = tunnels_.find(std::string(tunnel_id));
  // The empty holder has no server name, which closeBegin takes as "not in the directory".
  if (it == tunnels_.end()) return {};
  return {it->second.server, it->second.info.UserID, true};
}

std::optional<types::TunnelInfo> Directory::tunnelInfo(std::string_view server_id,
                                                       std::string_view tunnel_id) const {
  std::shared_lock lk(mu_);
  auto it = tunnels_.find(std::string(tunnel_id));
  if (it == tunnels_.end() || it->second.server != server_id) return std::nullopt;
  return it->second.info;
}

void Directory::counters(std::string_view server_id, const std::vector<cp::TunnelCounter>& items) {
  std::unique_lock lk(mu_);
  for (const auto& c : items) {
    auto it = tunnels_.find(c.TunnelID);
    // Counters for tunnels unknown here, or held by another server, are skipped; the rest of the
    // list still applies.
    if (it == tunnels_.end() || it->second.server != server_id) continue;
    auto& t = it->second.info;
    // Nodes report totals, so the values replace the stored ones and are not added to them.
    t.BytesIn = clampCounter(c.BytesIn);
    t.BytesOut = clampCounter(c.BytesOut);
    t.Requests = clampCounter(c.Requests);
    t.ActiveConns = clampCounter(c.ActiveConns);
  }
}

std::vector<store::TunnelEnd> Directory::reportedCounters(std::string_view server_id) const {
  std::vector<store::TunnelEnd> out;
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : tunnels_) {
    if (e.server != server_id) continue;
    const types::TunnelInfo& t = e.info;
    // Tunnels without traffic are left out. Active connections do not count here, as the result
    // does not carry them.
    if (t.BytesIn == 0 && t.BytesOut == 0 && t.Requests == 0) continue;
    store::TunnelEnd c;
    c.TunnelID = id;
    c.UserID = t.UserID;
    c.BytesIn = t.BytesIn;
    c.BytesOut = t.BytesOut;
    c.Requests = t.Requests;
    out.push_back(std::move(c));
  }
  return out;
}

void Directory::tunnelFromRecord(const store::TunnelRecord& r) {
  types::TunnelInfo t;
  t.ID = r.TunnelID;
  t.SessionID = r.SessionID;
  t.UserID = r.UserID;
  t.Name = r.Name;
  t.Proto = normProto(r.Proto);
  t.PublicURL = r.PublicURL;
  std::tie(t.Hostname, t.Port) = hostPortOfURL(r.PublicURL, t.Proto);
  t.LocalAddr = r.LocalAddr;
  t.ClientIP = r.ClientIP;
  t.ClientVersion = r.ClientVersion;
  t.StartedAt = r.StartedAt;
  t.BytesIn = r.BytesIn;
  t.BytesOut = r.BytesOut;
  t.Requests = r.Requests;
  bool port_ok = portOK(r.ServerID, t);
  std::unique_lock lk(mu_);
  // An entry already present is kept: a stored record must not overwrite what a node has reported.
  if (tunnels_.contains(t.ID)) return;
  addTunnelLocked(r.ServerID, std::move(t), port_ok);
}

void Directory::dropServerLocked(std::string_view server_id) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->second.server == server_id) {
      // The index entries go first, since unindexLocked reads the entry that the next line
      // destroys.
      unindexLocked(it->second);
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.server == server_id; });
}

void Directory::replaceServer(std::string_view server_id,
                              const std::vector<types::SessionInfo>& sessions,
                              const std::vector<types::TunnelInfo>& tunnels) {
  // Worked out before the lock, one flag for each tunnel at the same position, because the range
  // check reads the server table.
  std::vector<bool> port_ok;
  port_ok.reserve(tunnels.size());
  for (const auto& t : tunnels) port_ok.push_back(portOK(server_id, t));
  {
    std::unique_lock lk(mu_);
    // Dropping and refilling under one lock means that readers see the old state or the new one,
    // never a server with its tunnels missing in between.
    dropServerLocked(server_id);
    for (const auto& s : sessions) {
      dirSession& e = sessions_[s.ID];
      e.server = std::string(server_id);
      e.info = s;
      e.info.ServerID = std::string(server_id);
    }
    for (size_t i = 0; i < tunnels.size(); ++i) {
      auto it = tunnels_.find(tunnels[i].ID);
      // After the drop, an ID still present belongs to another server, which keeps it.
      if (it != tunnels_.end() && it->second.server != server_id) continue;
      addTunnelLocked(server_id, tunnels[i], port_ok[i]);
    }
  }
  // Taken after mu_ is released, so the two locks are never nested here. A snapshot has arrived,
  // so the next unconfirmed close may ask for another.
  std::lock_guard lk(resyncMu_);
  resync_.erase(std::string(server_id));
}

void Directory::dropServer(std::string_view server_id) {
  {
    std::unique_lock lk(mu_);
    dropServerLocked(server_id);
  }
  std::lock_guard lk(resyncMu_);
  resync_.erase(std::string(server_id));
}

bool Directory::resyncPending(std::string_view server_id) const {
  std::lock_guard lk(resyncMu_);
  auto it = resync_.find(server_id);
  // The mark is tied to a connection object; once that is gone the request no longer counts as
  // pending.
  return it != resync_.end() && !it->second.expired();
}

// ---- Closing -------------------------------------------------------------------

void Directory::resyncAfterUnconfirmedClose(const nodeConnPtr& c, std::string_view tunnel_id) {
  auto h = h_.lock();
  if (!h || !h->resyncRequest()) return;
  {
    std::lock_guard lk(resyncMu_);
    auto& pending = resync_[c->ID()];
    if (pending.lock() == c) return;  // already asked; its snapshot settles this close too
    // Marked before the request goes out, so several unconfirmed closes on one connection lead to
    // a single snapshot request. A new connection object does not match the mark and asks again.
    pending = c;
  }
  h->logger().Warn("cluster: close_tunnel not confirmed; requesting a snapshot",
                   {{"server", c->ID()}, {"tunnel", std::string(tunnel_id)}});
  h->resyncRequest()(c, "close_tunnel");
}

// What closing leaves for the nodes once its durable part is done. answer
// is the close's answer when no node is asked.
struct Directory::closeStep {
  Error answer;
  nodeConnPtr node;
  cp::ConnPtr conn;
  std::string id, server, reason;
};

struct Directory::sessionsStep {
  int count = 0;  // the own edge's
  std::vector<nodeConnPtr> targets;
  cp::CloseSessions order;
};

// On the calling (pool) thread: the own edge, the holder, the kill intent.
Directory::closeStep Directory::closeBegin(std::string_view tunnel_id, std::string_view reason_in) {
  closeStep s;
  s.reason = reason_in.empty() ? kDefaultTunnelReason : std::string(reason_in);
  s.id = std::string(tunnel_id);
  auto h = h_.lock();
  if (!h) {
    s.answer = tunnel::ErrTunnelNotFound;
    return s;
  }
  if (auto r = h->registry()) {
    Error e = r->CloseTunnel(s.id, s.reason);
    // Closed on the own edge, so the empty answer reports success.
    if (!e) return s;
    // Only "not found" leads on to the nodes; any other failure is the answer.
    if (!Is(e, tunnel::ErrTunnelNotFound)) {
      s.answer = e;
      return s;
    }
  }
  std::string server = tunnelServer(s.id).server;
  // The directory may not list a tunnel that still has a lease, so the lease names the holder
  // then. A lease of the control server does not help, as its registry has just said that it lacks
  // the tunnel.
  if (server.empty()) {
    auto [l, found] = h->leases().get(s.id);
    if (found && l.ServerID != kControlServerID) server = l.ServerID;
  }
  if (server.empty()) {
    s.answer = tunnel::ErrTunnelNotFound;
    return s;
  }
  {
    store::TunnelKill k;
    k.TunnelID = s.id;
    k.ServerID = server;
    k.Reason = cleanPrintable(s.reason, 200);
    k.CreatedAt = h->now();
    limited lim(h->context(), kStoreLimit);
    // The intent is stored before the node is asked. If that fails, the close fails and no node
    // hears of it; otherwise a lost connection would also lose the order.
    if (Error e = h->st()->PutTunnelKill(lim.ctx, k)) {
      s.answer = e;
      return s;
    }
  }
  nodeConnPtr c = h->connected(server);
  cp::ConnPtr conn = c ? c->conn() : nullptr;
  if (!conn) return s;  // the node's next snapshot carries the intent out
  s.node = std::move(c);
  s.conn = std::move(conn);
  s.server = std::move(server);
  return s;
}

// On a loop: the holder's answer. A holder that does not have the tunnel
// leaves nothing to close; one that did not confirm is asked for a snapshot.
asio::awaitable<Error> Directory::closeOnNode(std::shared_ptr<directoryHub> h, closeStep s) {
  auto rctx = std::make_shared<limited>(h->context(), kCloseTunnelLimit);
  cp::CloseTunnel order;
  order.TunnelID = s.id;
  order.Reason = s.reason;
  closeAnswer got = co_await askClose(s.conn, rctx, std::move(order));
  // No usable answer is still a success for the caller, because the stored intent remains; the
  // snapshot is to settle what the node really holds.
  if (got.err) {
    resyncAfterUnconfirmedClose(s.node, s.id);
    co_return Error();
  }
  // The node had the tunnel. Its directory entry, lease and kill intent are left as they are here.
  if (got.res.Found) co_return Error();
  // The node does not have it, so the entry, the lease and the intent all go. Both removals name
  // the server.
  tunnelEnded(s.server, s.id);
  h->leases().ended(s.server, s.id);
  // The store call goes to the pool to keep the loop free. Capturing by reference works because
  // this coroutine stays suspended until the call is done.
  co_await Blocking([&] {
    limited lim(h->context(), kStoreLimit);
    if (Error e = h->st()->DeleteTunnelKills(lim.ctx, {s.id})) {
      h->logger().Warn("cluster: delete tunnel kill", {{"tunnel", s.id}, {"err", e}});
    }
  });
  co_return tunnel::ErrTunnelNotFound;
}

Error Directory::CloseTunnel(std::string_view tunnel_id, std::string_view reason) {
  closeStep s = closeBegin(tunnel_id, reason);
  if (!s.conn) return s.answer;
  // The intent is stored: the close succeeds now ("closed, or queued
  // durably") and the holder's answer is dealt with when it comes, so no
  // thread of the caller's pool waits for a node.
  auto h = h_.lock();
  // The hub went away after the intent was stored, so the close still counts as done.
  if (!h) return Error();
  h->background([this, h, s = std::move(s)](Context) mutable -> asio::awaitable<void> {
    (void)co_await closeOnNode(h, std::move(s));
  });
  return Error();
}

// Unlike CloseTunnel, this waits for the holder, so it can answer "not found" when the node turns
// out not to have the tunnel. The strings are taken by value because the coroutine suspends before
// it is done with them.
asio::awaitable<Error> Directory::CloseTunnelAsync(std::string tunnel_id, std::string reason) {
  closeStep s = co_await Blocking([&] { return closeBegin(tunnel_id, reason); });
  if (!s.conn) co_return s.answer;
  auto h = h_.lock();
  if (!h) co_return Error();
  // On the hub's executor, as every request to a node is made.
  co_return co_await asio::co_spawn(asio::make_strand(h->executor()), closeOnNode(h, std::move(s)),
                                    asio::use_awaitable);
}

Directory::sessionsStep Directory::sessionsBegin(int64_t user_id, std::string_view reason_in) {
  sessionsStep s;
  auto h = h_.lock();
  if (!h) return s;
  // One rounded time serves the store, the user cache and the order to the nodes, so all of them
  // work with the same limit.
  Time at = ceilSecond(h->now());
  {
    limited lim(h->context(), kStoreLimit);
    Error e = h->st()->SetSessionsRevokedAt(lim.ctx, user_id, at);
    // A failed write is logged and the closing goes on: the sessions running now should end even
    // if the time could not be stored.
    if (e && !Is(e, store::ErrNotFound)) {
      h->logger().Error("cluster: persist session revocation", {{"user", user_id}, {"err", e}});
    }
  }
  // The cache learns the time before any session is closed.
  h->users()->setRevoked(user_id, at);
  std::string reason = reason_in.empty() ? kDefaultSessionReason : std::string(reason_in);
  if (auto r = h->registry()) s.count = r->CloseUserSessions(user_id, reason);
  h->pushUser(user_id);

  std::vector<nodeConnPtr> targets = h->nodesWithUser(user_id);
  std::vector<std::string> servers;
  {
    // Servers that hold a session of this user according to the directory are added to those the
    // hub names. Their connections are looked up after the lock is released.
    std::shared_lock lk(mu_);
    for (const auto& [id, e] : sessions_) {
      if (e.info.UserID == user_id) servers.push_back(e.server);
    }
  }
  for (const auto& id : servers) {
    if (auto c = h->connected(id)) targets.push_back(std::move(c));
  }
  std::set<std::string, std::less<>> seen;
  // Keeps the first connection for each server ID, so a server found both ways is asked once. The
  // set is captured by reference because the algorithm may copy the predicate.
  std::erase_if(targets, [&](const nodeConnPtr& c) { return !seen.insert(c->ID()).second; });
  s.targets = std::move(targets);
  s.order.UserID = user_id;
  s.order.RevokedBefore = at;
  s.order.Reason = std::move(reason);
  return s;
}

// Every node at once, under one shared limit; the count of those that
// answered in time.
asio::awaitable<int> Directory::sessionsOnNodes(std::shared_ptr<directoryHub> h, sessionsStep s) {
  // Shared ownership keeps the limit, the tally and the wait group alive for as long as any ask
  // still uses them.
  auto shared = std::make_shared<limited>(h->context(), kCloseSessionsLimit);
  auto sum = std::make_shared<tally>();
  auto wg = std::make_shared<WaitGroup>();
  for (const auto& c : s.targets) {
    // Counted before the spawn, so a quick ask cannot bring the group to zero early. The
    // completion handler runs after an exception too, so the count always comes back down.
    wg->Add();
    asio::co_spawn(asio::make_strand(h->executor()),
                   askCloseSessions(c, shared, s.order, sum, h->logger()),
                   [wg](std::exception_ptr) { wg->Done(); });
  }
  // Each ask ends at the shared limit, so this wait does too.
  (void)co_await wg->Wait(Context());
  std::lock_guard lk(sum->mu);
  co_return sum->closed;
}

int Directory::CloseUserSessions(int64_t user_id, std::string_view reason) {
  sessionsStep s = sessionsBegin(user_id, reason);
  // With no node to ask, the own edge's count is the whole answer.
  if (s.targets.empty()) return s.count;
  auto h = h_.lock();
  if (!h) return s.count;
  // The revocation is stored and pushed: the nodes close on their own time
  // (or at their reconnection), and no thread of the caller's pool waits.
  int count = s.count;
  // The returned number covers the own edge alone, as the nodes answer later. With 2 sessions here
  // and 3 on nodes the caller gets 2, while CloseUserSessionsAsync returns 5 if the nodes answer
  // in time.
  h->background([this, h, s = std::move(s)](Context) mutable -> asio::awaitable<void> {
    (void)co_await sessionsOnNodes(h, std::move(s));
  });
  return count;
}

asio::awaitable<int> Directory::CloseUserSessionsAsync(int64_t user_id, std::string reason) {
  sessionsStep s = co_await Blocking([&] { return sessionsBegin(user_id, reason); });
  if (s.targets.empty()) co_return s.count;
  auto h = h_.lock();
  if (!h) co_return s.count;
  // Read before s is moved into the call below.
  int count = s.count;
  int on_nodes = co_await sessionsOnNodes(h, std::move(s));
  co_return count + on_nodes;
}

}  // namespace qv::cluster
