// The node connection's gate and readiness, the views of the node records,
// the heartbeat and the log of node claims without evidence.
#include "internal/server/cluster/node.h"

#include <algorithm>

#include "internal/server/cluster/core/writer.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
const Error errNotAnnounced = Error::New("cluster: one-way type not announced by the node");
}

nodeConn::nodeConn(std::weak_ptr<Hub> h, std::string id) : h_(std::move(h)), id_(std::move(id)) {
  ready_.Add(1);
}

bool nodeConn::announced(std::string_view type) const { return caps_.contains(type); }

Error nodeConn::dropGated(std::string_view type) {
  gatedDrops_.fetch_add(1);
  return errNotAnnounced;
}

void nodeConn::setCapabilities(const std::optional<std::vector<std::string>>& caps) {
  caps_.clear();
  if (caps) caps_.insert(caps->begin(), caps->end());
}

void nodeConn::giveReady() {
  if (!readyGiven_.exchange(true)) ready_.Done();
}

nodeConnPtr Hub::connected(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it == nodes_.end() ? nullptr : it->second->cur;
}

types::DirectoryStats Hub::heartbeatTotals() {
  types::DirectoryStats out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : nodes_) {
    if (!st->cur || !st->hb || st->hbAt == Time{}) continue;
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
    if (it != nodes_.end()) count = ++it->second->suspicious;
  }
  std::string key = c.ID() + "|suspicious|" + std::string(what);
  if (anomalyLog_.allow(key, now())) {
    deps_.Logger.Warn("cluster: ignoring a node claim without evidence",
                      {{"server", c.ID()}, {"what", std::string(what)}, {"count", count}});
  }
}

asio::awaitable<clusterproto::Reply> Hub::handleHeartbeat(Context, nodeConnPtr c,
                                                          clusterproto::Frame f) {
  clusterproto::Heartbeat hb;
  if (f.Body.bytes.empty() || f.Unmarshal(hb)) {
    co_return clusterproto::Reply::Failure("invalid", "heartbeat: bad body");
  }
  Time t = now();
  bool touch = false;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c->ID());
    if (it != nodes_.end() && it->second->cur == c) {
      nodeState& st = *it->second;
      st.hb = hb;
      st.hbAt = t;
      st.lastSeen = t;
      st.offsetMillis = clampOffset(hb.OffsetMS);
      if (t - st.lastTouch >= 30s) {
        st.lastTouch = t;
        touch = true;
      }
    }
  }
  if (touch) {
    auto store = deps_.Store;
    std::string id = c->ID();
    queueWrite("touch server",
               [store, id, t](const Context& wctx) { return store->TouchServer(wctx, id, t); });
  }
  for (auto& fn : hooks_.heartbeat) fn(c, hb);
  clusterproto::HeartbeatAck ack;
  ack.SentAt = t;
  co_return clusterproto::Reply::Of(ack);
}

}  // namespace qv::cluster
