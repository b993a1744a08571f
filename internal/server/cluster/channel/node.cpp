// The node records and their views, the heartbeat, the log of node claims
// without evidence and of node anomalies, and what the hub's start and
// stop do to the records.
#include "internal/server/cluster/channel/node.h"

#include <algorithm>
#include <set>

#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

nodeChannel::nodeChannel(std::weak_ptr<channelHub> h)
    : h_(std::move(h)), bulkPool_(clusterproto::NewSharedPool(8)) {}

nodeChannel::~nodeChannel() = default;

// Needs the channel to be owned by a shared_ptr already, since weak_from_this() gives an empty
// pointer otherwise and every heartbeat would be answered with "internal". The handler keeps only
// the weak pointer, so the hooks do not hold the channel alive; once lock() succeeds, ch keeps it
// alive until the awaited handler is done.
void nodeChannel::registerHandlers(hooks& hk) {
  std::weak_ptr<nodeChannel> weak = weak_from_this();
  hk.requests["heartbeat"] = [weak](Context ctx, nodeConnPtr c,
                                    clusterproto::Frame f) -> asio::awaitable<clusterproto::Reply> {
    auto ch = weak.lock();
    if (!ch) co_return clusterproto::Reply::Failure("internal", "control server stopping");
    co_return co_await ch->handleHeartbeat(std::move(ctx), std::move(c), std::move(f));
  };
}

nodeConnPtr nodeChannel::connected(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it == nodes_.end() ? nullptr : it->second->cur;
}

types::DirectoryStats nodeChannel::heartbeatTotals() {
  types::DirectoryStats out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : nodes_) {
    // A record counts only with a current connection and a received heartbeat; the last figures of
    // a disconnected node stay out of the sum.
    if (!st->cur || !st->hb || st->hbAt == Time{}) continue;
    // Negative figures from a node are skipped so that they cannot lower the total: nodes
    // reporting 5 and -3 sessions add up to 5.
    if (st->hb->Sessions > 0) out.Sessions += st->hb->Sessions;
    if (st->hb->HTTPTunnels > 0) out.HTTPTunnels += st->hb->HTTPTunnels;
    if (st->hb->TCPTunnels > 0) out.TCPTunnels += st->hb->TCPTunnels;
  }
  return out;
}

// An unknown or disconnected node, or one without a heartbeat, gives zeros, so a caller cannot
// tell these apart from an idle node.
types::DirectoryStats nodeChannel::heartbeatCounts(std::string_view server_id) {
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

std::vector<nodeConnPtr> nodeChannel::connectedNodes() {
  std::vector<nodeConnPtr> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, st] : nodes_) {  // the map is ordered by ID
    if (st->cur) out.push_back(st->cur);
  }
  return out;
}

std::vector<nodeConnPtr> nodeChannel::nodesWithUser(int64_t user_id) {
  auto h = hub();
  if (!h) return {};
  // The evidence is asked before mu_ is taken, so the two reads are not one snapshot. A server
  // named here that has no connection by the time of the loop is left out.
  std::vector<std::string> servers = h->sessionEvidence().serversOf(user_id);
  std::vector<nodeConnPtr> out;
  std::lock_guard lk(mu_);
  for (const auto& id : servers) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second->cur) out.push_back(it->second->cur);
  }
  return out;
}

nodeView nodeChannel::nodeView(std::string_view server_id) {
  // The word struct is required: inside the class the method nodeView hides the type of the same
  // name.
  struct nodeView v;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  if (it == nodes_.end()) return v;
  const nodeState& st = *it->second;
  v.Connected = st.cur != nullptr;
  // synced belongs to the connection, not to the record, so it reads as false while there is none.
  v.Synced = st.cur && st.cur->synced.load();
  v.EverConnected = st.everConnected;
  v.DisconnectedAt = st.disconnectedAt;
  v.ClockOffset = std::chrono::milliseconds(st.offsetMillis);
  // These four come from the record's hello and not from the connection, so they can be read while
  // cur is null.
  v.TLSMode = st.hello.TLSMode;
  v.PublicScheme = st.hello.PublicScheme;
  v.PublicPort = st.hello.PublicPort;
  v.AdvertiseAgentURL = st.hello.AdvertiseAgentURL;
  return v;
}

int64_t nodeChannel::suspiciousCount(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it == nodes_.end() ? 0 : it->second->suspicious;
}

// Counts every claim on a node that has a record, but logs only when anomalyLog_ lets the key
// through. The logged count therefore includes the claims that produced no line of their own.
void nodeChannel::noteSuspicious(const nodeConn& c, std::string_view what) {
  auto h = hub();
  if (!h) return;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c.ID());
    if (it != nodes_.end()) count = ++it->second->suspicious;
  }
  // The middle part keeps these keys apart from the "server|code" keys of reportAnomaly, which
  // share anomalyLog_.
  std::string key = c.ID() + "|suspicious|" + std::string(what);
  if (anomalyLog_.allow(key, h->now())) {
    h->logger().Warn("cluster: ignoring a node claim without evidence",
                     {{"server", c.ID()}, {"what", std::string(what)}, {"count", count}});
  }
}

asio::awaitable<clusterproto::Reply> nodeChannel::handleHeartbeat(Context, nodeConnPtr c,
                                                                  clusterproto::Frame f) {
  clusterproto::Heartbeat hb;
  if (f.Body.bytes.empty() || f.Unmarshal(hb)) {
    co_return clusterproto::Reply::Failure("invalid", "heartbeat: bad body");
  }
  auto h = hub();
  if (!h) co_return clusterproto::Reply::Failure("internal", "control server stopping");
  // One reading of the clock serves the record, the store write and the acknowledgement, so they
  // agree on the time.
  Time t = h->now();
  bool touch = false;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c->ID());
    // A heartbeat that arrives on a connection since replaced must not overwrite what the current
    // one reported.
    if (it != nodes_.end() && it->second->cur == c) {
      nodeState& st = *it->second;
      st.hb = hb;
      st.hbAt = t;
      st.lastSeen = t;
      st.offsetMillis = clampOffset(hb.OffsetMS);
      // Limits the store writes to one per 30 s and node: after a touch at 0 s, heartbeats at 10 s
      // and 20 s update only the record, and one at 30 s writes again.
      if (t - st.lastTouch >= 30s) {
        st.lastTouch = t;
        touch = true;
      }
    }
  }
  if (touch) {
    auto store = h->st();
    std::string id = c->ID();
    // The write is queued after mu_ is released and captures copies, so it does not depend on this
    // coroutine still being there when it runs.
    h->queueWrite("touch server",
                  [store, id, t](const Context& wctx) { return store->TouchServer(wctx, id, t); });
  }
  // The hooks run without mu_, so they may call methods here that take it.
  for (auto& fn : h->hookPoints().heartbeat) fn(c, hb);
  clusterproto::HeartbeatAck ack;
  ack.SentAt = t;
  co_return clusterproto::Reply::Of(ack);
}

void nodeChannel::reportAnomaly(const std::string& server_id, const std::string& code,
                                const std::string& detail) {
  auto h = hub();
  if (!h) return;
  if (anomalyLog_.allow(server_id + "|" + code, h->now())) {
    h->logger().Warn("cluster: node anomaly",
                     {{"server", server_id}, {"code", code}, {"detail", detail}});
  }
  // The hooks hear of each anomaly, including those whose log line was held back above.
  for (auto& fn : h->hookPoints().anomaly) fn(server_id, code, detail);
}

bool nodeChannel::everConnected(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  return it != nodes_.end() && it->second->everConnected;
}

// Unlike nodeView, an unknown ID gives nullopt, which separates a node without a record from one
// that has a record but has not connected.
std::optional<nodeFacts> nodeChannel::facts(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  if (it == nodes_.end()) return std::nullopt;
  const nodeState& st = *it->second;
  nodeFacts f;
  f.everConnected = st.everConnected;
  f.connected = st.cur != nullptr;
  f.synced = st.cur && st.cur->synced.load();
  f.disconnectedAt = st.disconnectedAt;
  f.lastSeen = st.lastSeen;
  f.offsetMillis = st.offsetMillis;
  f.version = st.hello.Version;
  f.tlsMode = st.hello.TLSMode;
  f.observedIP = st.observedIP;
  return f;
}

void nodeChannel::prune(Time t) {
  preauth_.Prune(t, 120s);
  anomalyLog_.prune(t);
}

// Works in two passes: under the lock it collects the connections and cancels the pending lease
// releases, disconnected nodes included; the sending and closing follow without the lock.
void nodeChannel::stopAccepting() {
  std::vector<nodeConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, st] : nodes_) {
      if (st->cur) conns.push_back(st->cur);
      if (st->release) (*st->release)();
      st->release.reset();
    }
  }
  clusterproto::Shutdown msg;
  msg.Reason = "The control server is restarting.";
  msg.Restart = true;
  for (auto& c : conns) {
    (void)c->send("shutdown", msg);
    // The close follows the shutdown message, so that the message is handed over first. 1001 is
    // the WebSocket code for an endpoint that is going away.
    if (auto conn = c->conn()) conn->Close(1001, "control server restarting");
  }
}

void nodeChannel::holdUntilBack(const std::set<std::string, std::less<>>& server_ids,
                                nanoseconds delay) {
  auto h = hub();
  if (!h) return;
  std::lock_guard lk(mu_);
  for (const auto& id : server_ids) {
    auto st = stateLocked(id);
    // A node that is already connected gets no timer. The test and the scheduling share one hold
    // of mu_, so cur cannot change between them.
    if (!st->cur) scheduleReleaseLocked(*h, *st, delay);
  }
}

}  // namespace qv::cluster
