// The views of the node records, the heartbeat, the log of node claims
// without evidence and the push of a user's facts to the nodes.
#include "internal/server/cluster/node.h"

#include <algorithm>
#include <set>

#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Returns null both for an unknown ID and for a record with no current connection. The pointer is
// copied under the lock but used after it, so by then the node may have been disconnected or
// replaced.
nodeConnPtr Hub::connected(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it == nodes_.end() ? nullptr : it->second->cur;
}

types::DirectoryStats Hub::heartbeatTotals() {
  types::DirectoryStats out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : nodes_) {
    // A record keeps its last heartbeat in hb, so the check on cur keeps the old numbers of a node
    // with no connection out of the totals.
    if (!st->cur || !st->hb || st->hbAt == Time{}) continue;
    // Values at or below zero add nothing: reports of 5, -3 and 2 sessions sum to 7, so one bad
    // report cannot lower the total.
    if (st->hb->Sessions > 0) out.Sessions += st->hb->Sessions;
    if (st->hb->HTTPTunnels > 0) out.HTTPTunnels += st->hb->HTTPTunnels;
    if (st->hb->TCPTunnels > 0) out.TCPTunnels += st->hb->TCPTunnels;
  }
  return out;
}

types::DirectoryStats Hub::heartbeatCounts(std::string_view server_id) {
  types::DirectoryStats out;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  if (it == nodes_.end() || !it->second->cur || !it->second->hb) return out;
  const auto& hb = *it->second->hb;
  out.Sessions = std::max(hb.Sessions, 0);
  out.HTTPTunnels = std::max(hb.HTTPTunnels, 0);
  out.TCPTunnels = std::max(hb.TCPTunnels, 0);
  return out;
}

std::vector<nodeConnPtr> Hub::connectedNodes() {
  std::vector<nodeConnPtr> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : nodes_) {  // the map is ordered by ID
    if (st->cur) out.push_back(st->cur);
  }
  return out;
}

std::vector<nodeConnPtr> Hub::nodesWithUser(int64_t user_id) {
  // The evidence is read before mu_ is taken, so the list can be slightly stale; servers without a
  // record or a current connection simply drop out below.
  std::vector<std::string> servers = evidence_.serversOf(user_id);
  std::vector<nodeConnPtr> out;
  std::lock_guard lk(mu_);
  for (const auto& id : servers) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second->cur) out.push_back(it->second->cur);
  }
  return out;
}

nodeView Hub::nodeView(std::string_view server_id) {
  // The struct keyword is needed because inside this method the plain name nodeView finds the
  // method, which hides the type.
  struct nodeView v;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  if (it == nodes_.end()) return v;
  const nodeState& st = *it->second;
  v.Connected = st.cur != nullptr;
  v.Synced = st.cur && st.cur->synced.load();
  v.EverConnected = st.everConnected;
  v.DisconnectedAt = st.disconnectedAt;
  v.ClockOffset = std::chrono::milliseconds(st.offsetMillis);
  // The hello fields come from the record, not from cur, so they are filled in even when the node
  // has no connection.
  v.TLSMode = st.hello.TLSMode;
  v.PublicScheme = st.hello.PublicScheme;
  v.PublicPort = st.hello.PublicPort;
  v.AdvertiseAgentURL = st.hello.AdvertiseAgentURL;
  return v;
}

int64_t Hub::suspiciousCount(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it == nodes_.end() ? 0 : it->second->suspicious;
}

void Hub::noteSuspicious(const nodeConn& c, std::string_view what) {
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c.ID());
    // Counted on every call, also when the log line below is held back, so the next logged count
    // includes the silent ones.
    if (it != nodes_.end()) count = ++it->second->suspicious;
  }
  // The key joins node and claim, so a flood of one kind of claim does not use up the log
  // allowance of another kind or another node.
  std::string key = c.ID() + "|suspicious|" + std::string(what);
  if (anomalyLog_.allow(key, now())) {
    deps_.Logger.Warn("cluster: ignoring a node claim without evidence",
                      {{"server", c.ID()}, {"what", std::string(what)}, {"count", count}});
  }
}

asio::awaitable<clusterproto::Reply> Hub::handleHeartbeat(Context, nodeConnPtr c,
                                                          clusterproto::Frame f) {
  clusterproto::Heartbeat hb;
  // An empty or undecodable body is refused before the record, the store or the hooks see
  // anything.
  if (f.Body.bytes.empty() || f.Unmarshal(hb)) {
    co_return clusterproto::Reply::Failure("invalid", "heartbeat: bad body");
  }
  Time t = now();
  bool touch = false;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c->ID());
    // Only the current connection may update the record. A late heartbeat from a replaced one
    // leaves it untouched, though the hooks still run and the ack is still sent.
    if (it != nodes_.end() && it->second->cur == c) {
      nodeState& st = *it->second;
      st.hb = hb;
      st.hbAt = t;
      st.lastSeen = t;
      st.offsetMillis = clampOffset(hb.OffsetMS);
      // Limits store writes per node: after a touch at 0 s, heartbeats at 10, 20 and 30 s queue
      // just one more, at 30 s.
      if (t - st.lastTouch >= 30s) {
        st.lastTouch = t;
        touch = true;
      }
    }
  }
  if (touch) {
    // The closure owns copies of the store handle, the ID and the time, so the queued write does
    // not depend on the connection.
    auto store = deps_.Store;
    std::string id = c->ID();
    queueWrite("touch server",
               [store, id, t](const Context& wctx) { return store->TouchServer(wctx, id, t); });
  }
  // The hooks run with mu_ released, so they can call Hub methods that lock it.
  for (auto& fn : hooks_.heartbeat) fn(c, hb);
  clusterproto::HeartbeatAck ack;
  ack.SentAt = t;
  co_return clusterproto::Reply::Of(ack);
}

// ---- Pushing a user's facts to the nodes ----

void Hub::pushUser(int64_t user_id) {
  auto [update, found] = users_->update(user_id);
  if (!found) return;
  Time at = now();
  // Targets are gathered from three sources, each taking and releasing mu_ on its own, so the same
  // node may appear several times.
  std::vector<nodeConnPtr> targets = nodesWithUser(user_id);
  if (ticketAudiences) {
    for (const auto& s : ticketAudiences(user_id, at)) {
      if (auto c = connected(s)) targets.push_back(std::move(c));
    }
  }
  // Nodes that neither serve the user nor hold a ticket now may still have
  // the user cached from before.
  for (const auto& s : holders_.serversOf(user_id, at)) {
    if (auto c = connected(s)) targets.push_back(std::move(c));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& c : targets) {
    // Duplicates are dropped by node ID, not by pointer: a node that both serves the user and
    // holds a cached copy gets one update.
    if (!seen.insert(c->ID()).second) continue;
    // A node is noted as a holder only when send returned no error; one whose gate dropped the
    // update is not. The note lets later pushes find the node through holders_.
    if (!c->send("user_update", update)) holders_.note(user_id, c->ID(), at);
  }
  // Runs even when no node was a target, but not for a user that was not found, because of the
  // early return above.
  for (auto& fn : hooks_.userChanged) fn(user_id);
}

}  // namespace qv::cluster
