/*
 * Brings what the hub holds about a node (sessions, leases, directory and store records) in line
 * with the snapshot that node sends. Chunks are bounded and gathered per connection, then the
 * closing request checks their count and runs the reconciliation: a read-only phase that verifies,
 * a phase that applies in memory and queues store writes, and a phase that sends close commands.
 * Meanwhile wrapped event handlers note tunnel starts and endings in an overlay, so that newer
 * events win over an older snapshot. reconMu allows one reconciliation per link at a time, applyMu
 * holds events back during the apply, and mu guards the buffer and the overlay.
 */
#include "internal/server/cluster/directory/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>

#include "internal/platform/context/await.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/authority.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

// The two members of an event that the overlay reads.
struct eventIDs {
  std::string TunnelID;
  std::string SessionID;
};
QV_JSON_FIELDS(eventIDs, QV_FIELD(TunnelID, "tunnel_id"), QV_FIELD(SessionID, "session_id"))

void clip(std::string& s, size_t n) {
  // Lengths are counted in bytes, and shorter strings are left alone.
  if (s.size() > n) s.resize(n);
}

// Holds an awaitable lock until the scope ends.
class asyncHold {
 public:
  explicit asyncHold(AsyncMutex& m) : m_(&m) {}
  ~asyncHold() { release(); }
  // Clearing the pointer makes release() safe to repeat, so reconcile can let go early and the
  // destructor then does nothing.
  void release() {
    if (m_ != nullptr) m_->Unlock();
    m_ = nullptr;
  }
  // A copy would unlock the same mutex a second time.
  asyncHold(const asyncHold&) = delete;
  asyncHold& operator=(const asyncHold&) = delete;

 private:
  AsyncMutex* m_;
};

// Used only for a kill intent that was stored without a reason of its own.
constexpr const char* kReasonAdmin = "closed by an administrator";
constexpr const char* kReasonPlan = "Plan limit reached: too many tunnels across Quorvane servers.";
constexpr const char* kReasonUnverified = "Session could not be verified; reconnecting";
constexpr const char* kReasonRevoked = "Your agent session was closed by the server.";

}  // namespace

// ---- Bounds --------------------------------------------------------------------

bool validRecordID(std::string_view id) {
  // Ids are limited to 1 to 64 characters from letters, digits, underscore and hyphen. Record
  // loops call this before an id reaches the evidence, the leases or the store.
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

void clipSession(cp::SessionRecord& s) {
  // The cut is at 65, one past the 64 that validRecordID accepts, so an overlong id stays invalid.
  // Cutting at 64 would turn a 70-character id into a different id that passes.
  clip(s.SessionID, 65);
  clip(s.CredentialID, 65);
  clip(s.Kind, 16);
  // A proof cut short could never verify: it is dropped instead.
  if (s.Proof.size() > cp::kMaxCredential) s.Proof.clear();
  clip(s.ClientIP, 65);
  clip(s.ClientVersion, 256);
  clip(s.OS, 128);
}

void clipTunnel(cp::TunnelRecord& t) {
  // As for sessions, 65 keeps an overlong id recognisably invalid instead of shortening it into an
  // acceptable one.
  clip(t.TunnelID, 65);
  clip(t.SessionID, 65);
  clip(t.Name, 256);
  clip(t.Proto, 16);
  clip(t.Hostname, 254);
  clip(t.LocalAddr, 1020);
  clip(t.ClientIP, 65);
  clip(t.ClientVersion, 256);
}

void clipEnded(cp::TunnelEnd& e) { clip(e.TunnelID, 65); }

int64_t sizeOf(const cp::SessionRecord& s) {
  // Approximate memory cost: a fixed 256 for the record plus its strings. A session with a 20-byte
  // id, a 300-byte proof and nothing else counts as 576. onSnapshot measures after clipping, so
  // only bytes that would be kept are charged.
  return 256 + static_cast<int64_t>(s.SessionID.size() + s.CredentialID.size() + s.Kind.size() +
                                    s.Proof.size() + s.ClientIP.size() + s.ClientVersion.size() +
                                    s.OS.size());
}

int64_t sizeOf(const cp::TunnelRecord& t) {
  return 256 + static_cast<int64_t>(t.TunnelID.size() + t.SessionID.size() + t.Name.size() +
                                    t.Proto.size() + t.Hostname.size() + t.LocalAddr.size() +
                                    t.ClientIP.size() + t.ClientVersion.size());
}

// Ended tunnels carry one string, so the fixed share is smaller: a 64-byte id counts as 160.
int64_t sizeOf(const cp::TunnelEnd& e) { return 96 + static_cast<int64_t>(e.TunnelID.size()); }

// ---- The link --------------------------------------------------------------------

void nodeLink::startRecordingLocked() {
  // A recording already under way is left untouched. Events noted between the connection and the
  // first chunk therefore survive the start of a snapshot, and so does a raised overflow flag. The
  // caller holds mu.
  if (recording) return;
  recording = true;
  overflow = false;
  overlayT.clear();
  overlayS.clear();
}

void nodeLink::startRecording() {
  std::lock_guard lk(mu);
  startRecordingLocked();
}

void nodeLink::note(reconcileHub& h, const nodeConn& c, std::string_view type, const cp::Frame& f) {
  eventIDs ids;
  // An event whose ids cannot be read is left out of the overlay; the wrapped handler has already
  // seen it.
  if (f.Unmarshal(ids)) return;
  std::lock_guard lk(mu);
  if (!recording) return;
  // At the limit every further event is dropped, even one for an id already present, so the
  // overlay can no longer be relied on as complete. reconcile sees the flag and asks the node for
  // another snapshot.
  if (overlayT.size() + overlayS.size() >= kOverlayMax) {
    overflow = true;
    return;
  }
  if (type == "tunnel_ended") {
    // Overwrites an earlier start of the same tunnel, so the last event decides: started then
    // ended leaves false.
    if (!ids.TunnelID.empty()) overlayT[ids.TunnelID] = false;
  } else if (type == "session_closed") {
    if (!ids.SessionID.empty()) overlayS.insert(ids.SessionID);
  } else if (type == "tunnel_started") {
    // A start counts only if the lease table now shows it started on this node. wrap calls note
    // after the inner handler for this reason, so a start that left no such lease never enters the
    // overlay.
    auto [l, found] = h.leases().get(ids.TunnelID);
    if (found && l.ServerID == c.ID() && l.State == leaseStarted) overlayT[ids.TunnelID] = true;
  }
}

// ---- The reconciler: intake ------------------------------------------------------

reconciler::reconciler(std::weak_ptr<reconcileHub> h, hubParts* parts, std::shared_ptr<nodeDirectory> dir)
    : h_(std::move(h)), parts_(parts), dir_(std::move(dir)) {}

void reconciler::onConnected(const nodeConnPtr& c) {
  auto l = std::make_shared<nodeLink>();
  // Recording begins with the connection, before any chunk, so events that come ahead of the first
  // snapshot are not lost to it.
  l->startRecording();
  std::lock_guard lk(mu_);
  // Keyed by the connection's address, so two connections of one node have separate links, buffers
  // and overlays. The entry must go in onDisconnected, before the address can be reused.
  links_[c.get()] = std::move(l);
}

void reconciler::onDisconnected(const nodeConnPtr& c, const Error&) {
  {
    std::lock_guard lk(mu_);
    // Coroutines that already fetched the link hold a shared pointer and can finish; later lookups
    // find nothing, and wrapped handlers then just call the inner one.
    links_.erase(c.get());
  }
  auto h = h_.lock();
  if (!h) return;
  // A server that is no longer in the table needs no memory of its leases.
  if (!h->servers().get(c->ID())) return;
  // A newer connection of the node has taken over: its leases are live.
  if (h->connected(c->ID())) return;
  remember(c->ID());
}

std::shared_ptr<nodeLink> reconciler::link(const nodeConn& c) {
  std::lock_guard lk(mu_);
  auto it = links_.find(&c);
  return it == links_.end() ? nullptr : it->second;
}

void reconciler::start() {
  auto h = h_.lock();
  if (!h) return;
  for (const auto& row : h->servers().all()) {
    // Reads the lease table as it stands, so leases that enter it later are not covered by this
    // call.
    if (row.Role == "edge") remember(row.ID);
  }
}

void reconciler::remember(const std::string& server_id) {
  auto h = h_.lock();
  if (!h) return;
  // Leases are read before mu_ is taken, so the lease table's own locking is never entered with
  // mu_ held.
  std::vector<lease> ls = h->leases().serverLeases(server_id);
  std::lock_guard lk(mu_);
  auto& m = known_[server_id];
  // Merges into what is already remembered: older tunnels stay until takeKnown or forget removes
  // the whole entry.
  for (const auto& l : ls) m[l.TunnelID] = l.UserID;
}

std::unordered_map<std::string, int64_t> reconciler::takeKnown(const std::string& server_id) {
  std::lock_guard lk(mu_);
  auto it = known_.find(server_id);
  if (it == known_.end()) return {};
  // Hands the map over and removes it, so one reconciliation consumes it. A caller that fails
  // afterwards would have lost the ownership evidence.
  auto out = std::move(it->second);
  known_.erase(it);
  return out;
}

void reconciler::forget(const std::string& server_id) {
  std::lock_guard lk(mu_);
  known_.erase(server_id);
}

void reconciler::requestResync(const nodeConn& c, std::string_view reason) {
  // Nodes that did not announce support for this message are not asked.
  if (!c.announced("resync")) return;
  // Recording starts before the request goes out, so events sent between the request and the new
  // snapshot are caught.
  if (auto l = link(c)) l->startRecording();
  cp::Resync r;
  r.Reason = std::string(reason);
  auto& nc = const_cast<nodeConn&>(c);
  (void)nc.send("resync", r);
}

asio::awaitable<void> reconciler::onSnapshot(Context, nodeConnPtr c, cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return;
  cp::SnapshotChunk chunk;
  if (f.Unmarshal(chunk)) {
    // A chunk that cannot be read adds nothing, so the count in snapshot_done will not match
    // unless the node starts over.
    h->noteSuspicious(*c, "malformed snapshot chunk");
    co_return;
  }
  auto l = link(*c);
  if (!l) co_return;
  bool too_large = false;
  {
    std::lock_guard lk(l->mu);
    // Chunk 1 discards whatever an earlier attempt left, so a node retries simply by sending from
    // the start. Without a buffer any chunk opens one, but one that is not number 1 is marked
    // broken just below.
    if (chunk.Seq == 1 || !l->snap) {
      l->snap = std::make_unique<snapBuf>();
      l->startRecordingLocked();
    }
    snapBuf& b = *l->snap;
    // Chunks must arrive numbered 1, 2, 3 and so on. After 1 and 2, a chunk numbered 4 meets an
    // expected 3 and marks the buffer broken; only a new chunk 1 clears that.
    if (chunk.Seq != b.chunks + 1) b.broken = true;
    b.chunks++;
    // Record counts are checked before the chunk is clipped or appended, so an oversized chunk
    // costs no further work. Live and ended sessions share one limit.
    int64_t sessions = static_cast<int64_t>(b.sessions.size() + b.endedSessions.size() +
                                            chunk.Sessions.size() + chunk.EndedSessions.size());
    int64_t tunnels = static_cast<int64_t>(b.tunnels.size() + chunk.Tunnels.size());
    int64_t ended = static_cast<int64_t>(b.ended.size() + chunk.Ended.size());
    if (sessions > kSnapMaxSessions || tunnels > kSnapMaxTunnels || ended > kSnapMaxEnded) {
      too_large = true;
    } else {
      int64_t sum = 0;
      auto account = [&sum](auto& records, auto clip_fn) {
        for (auto& r : records) {
          clip_fn(r);
          sum += sizeOf(r);
        }
      };
      account(chunk.Sessions, clipSession);
      account(chunk.EndedSessions, clipSession);
      account(chunk.Tunnels, clipTunnel);
      account(chunk.Ended, clipEnded);
      // Bytes add up over the whole snapshot, not per chunk, and the chunk is added whole or not
      // at all.
      too_large = b.bytes + sum > kSnapMaxBytes;
      if (!too_large) {
        b.bytes += sum;
        auto append = [](auto& to, auto& from) {
          to.insert(to.end(), std::make_move_iterator(from.begin()),
                    std::make_move_iterator(from.end()));
        };
        append(b.sessions, chunk.Sessions);
        append(b.endedSessions, chunk.EndedSessions);
        append(b.tunnels, chunk.Tunnels);
        append(b.ended, chunk.Ended);
      }
    }
    // The buffer is freed under the lock, while the report and the close wait until the lock is
    // released.
    if (too_large) l->snap.reset();
  }
  if (too_large) {
    h->reportAnomaly(c->ID(), "snapshot_too_large",
                     "The node's snapshot exceeded the reconciliation bounds.");
    if (auto conn = c->conn()) conn->Close(4413, "snapshot too large");
  }
}

asio::awaitable<cp::Reply> reconciler::handleSnapshotDone(Context ctx, nodeConnPtr c, cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return cp::Reply::Failure("internal", "connection is closing");
  cp::SnapshotDone done;
  if (f.Unmarshal(done)) co_return cp::Reply::Failure("invalid", "snapshot_done: bad body");
  auto l = link(*c);
  if (!l) co_return cp::Reply::Failure("internal", "connection is closing");
  // One reconciliation per connection at a time: a second snapshot_done waits here, and the
  // reconciled flag and the outcome are settled before it goes on. The hold lasts until the reply
  // is made.
  co_await l->reconMu.Lock();
  asyncHold hold(l->reconMu);
  std::unique_ptr<snapBuf> buf;
  {
    std::lock_guard lk(l->mu);
    // Takes the buffer out of the link, so chunks arriving from now on begin a new one and cannot
    // change the records being reconciled.
    buf = std::move(l->snap);
    if (!buf) {
      // No chunks at all is a valid empty snapshot if the node announced 0: it then passes the
      // check below and reconciles as a node with nothing listed.
      buf = std::make_unique<snapBuf>();
      l->startRecordingLocked();
    }
  }
  // A partial snapshot must not be applied, since sessions and tunnels missing from it would be
  // taken as ended. The buffer is already out of the link, so the node has to resend from chunk 1.
  if (buf->broken || buf->chunks != done.Chunks) {
    c->log.Warn("cluster: incomplete node snapshot; the node retries",
                {{"server", c->ID()}, {"chunks", buf->chunks}, {"announced", done.Chunks}});
    co_return cp::Reply::Failure(
        "invalid",
        fmt::format("snapshot_done: {} chunks received, {} announced", buf->chunks, done.Chunks));
  }
  // Counted now because the buffer is moved into reconcile on the next step, and the log line
  // needs the sizes.
  size_t n_sessions = buf->sessions.size();
  size_t n_tunnels = buf->tunnels.size();
  size_t n_ended = buf->ended.size();
  Result<reconOutcome> r = co_await reconcile(ctx, c, l, std::move(buf));
  if (!r.ok()) {
    if (!ctx.Done()) {
      c->log.Warn("cluster: snapshot reconciliation failed; the node retries",
                  {{"server", c->ID()}, {"err", r.error()}});
    }
    // Keeps events recorded for the snapshot the node will resend. If recording never stopped,
    // this changes nothing and the overlay is kept.
    l->startRecording();
    co_return cp::Reply::Failure("timeout", "snapshot reconciliation did not finish; resend");
  }
  // exchange returns the previous value, so again is false only for the connection's first
  // success. It is set after reconcile, which reads the flag to choose the end time of missing
  // sessions.
  bool again = l->reconciled.exchange(true);
  h->markReady(*c);
  // The node's publisher starts its initial sync on the first
  // reconciliation and takes the returned users on later ones. A node
  // without a publisher has nothing to wait for: synced once its snapshot
  // is in.
  std::shared_ptr<publisher> pub = parts_ && parts_->pubs ? parts_->pubs->get(c) : nullptr;
  if (pub) {
    if (!again) {
      pub->startSync();
    } else {
      pub->queueUsers(r->users);
    }
  } else if (!again) {
    c->synced.store(true);
  }
  // The connection's logger names the server already.
  c->log.Info("cluster: node snapshot reconciled", {{"sessions", static_cast<int64_t>(n_sessions)},
                                                    {"tunnels", static_cast<int64_t>(n_tunnels)},
                                                    {"ended", static_cast<int64_t>(n_ended)},
                                                    {"closed", r->closed},
                                                    {"rejected_sessions", r->rejected}});
  cp::SnapshotResult res;
  res.Closed = r->closed;
  res.RejectedSessions = r->rejected;
  co_return cp::Reply::Of(res);
}

hooks::Message reconciler::wrap(std::string type, hooks::Message inner) {
  // Weak, so registered handlers do not keep the reconciler alive; once it is gone they just pass
  // the event on. weak_from_this needs the reconciler to be owned by a shared_ptr.
  std::weak_ptr<reconciler> weak = weak_from_this();
  return [weak, type = std::move(type), inner = std::move(inner)](
             Context ctx, nodeConnPtr c, cp::Frame f) -> asio::awaitable<void> {
    auto self = weak.lock();
    auto l = self ? self->link(*c) : nullptr;
    if (!l) {
      co_await inner(std::move(ctx), std::move(c), std::move(f));
      co_return;
    }
    // Waits without holding the read loop's thread while a snapshot is
    // being applied; the event then applies on top of it.
    co_await l->applyMu.Lock();
    asyncHold hold(l->applyMu);
    // The inner handler consumes its own copy, since note still has to read the ids from the
    // original afterwards.
    cp::Frame copy = f;
    co_await inner(ctx, c, std::move(copy));
    // Runs while applyMu is still held, so the event's effect and its overlay entry cannot be
    // separated by an apply that takes the overlay in between.
    if (auto h = self->h_.lock()) l->note(*h, *c, type, f);
  };
}

// ---- The reconciler: verification ------------------------------------------------

std::optional<evSession> reconciler::verifyProof(const std::string& server_id,
                                                 const cp::TicketKeys& keys, Time now,
                                                 const cp::SessionRecord& r) const {
  if (r.Proof.empty() || r.Proof.size() > cp::kMaxCredential) return std::nullopt;
  // Node clocks may run up to 30 seconds ahead. A connect time 20 seconds in the future is
  // accepted and treated as now; one 40 seconds ahead is refused.
  if (r.ConnectedAt.IsZero() || r.ConnectedAt > now + 30s) return std::nullopt;
  Time at = r.ConnectedAt > now ? now : r.ConnectedAt;
  // The credential is checked for the moment the session connected, not for the present, because
  // the session may have been running for a long time. It must also name the same user as the
  // record.
  auto claims = cp::Parse(r.Proof, keys, server_id, at, 30s);
  if (!claims.ok() || claims->UserID != r.UserID) return std::nullopt;
  std::string kind = claims->Type == "r" ? "resume" : "ticket";
  // Kind and credential id may be left empty in the record; if given, they must agree with the
  // verified claims. The claims, not the record, fill the session below.
  if (!r.Kind.empty() && r.Kind != kind) return std::nullopt;
  if (!r.CredentialID.empty() && r.CredentialID != claims->ID) return std::nullopt;
  // This only logs. The session still counts as proven, and revokeSessionsNoLongerAllowed decides
  // about closing it from the user's entry.
  if (auto h = h_.lock()) {
    auto [u, found] = h->users()->peek(r.UserID);
    if (found && !u.RevokedAt.IsZero() && claims->IssuedAt < u.RevokedAt.Unix()) {
      h->logger().Debug("cluster: proof-verified session issued before a revocation",
                        {{"server", server_id}, {"session", r.SessionID}});
    }
  }
  Time start = at;
  // A session cannot start more than 30 seconds before its credential was issued. With issue at
  // 12:00:00 and a claimed connect time of 11:58:00, the start becomes 11:59:30.
  Time floor = Time::FromUnix(claims->IssuedAt) - 30s;
  if (start < floor) start = floor;
  evSession s;
  s.ID = r.SessionID;
  s.ServerID = server_id;
  s.UserID = r.UserID;
  s.Start = start;
  s.IssuedAt = claims->IssuedAt;
  s.CredentialID = claims->ID;
  s.Kind = kind;
  s.Domain = claims->Domain;
  s.ClientIP = cleanIP(r.ClientIP);
  s.Version = cleanPrintable(r.ClientVersion, 64);
  s.OS = cleanOS(r.OS);
  return s;
}

bool reconciler::ownsTunnel(const std::string& server_id, const std::string& tunnel_id,
                            int64_t user_id,
                            const std::unordered_map<std::string, int64_t>& known) const {
  auto h = h_.lock();
  if (!h) return false;
  // The sources are asked in turn and the first that knows the tunnel decides: a lease held by
  // another server gives false even if the later ones would agree.
  if (auto [l, found] = h->leases().get(tunnel_id); found) {
    return l.ServerID == server_id && l.UserID == user_id;
  }
  if (auto [srv, uid, found] = dir_->tunnelServer(tunnel_id); found) {
    return srv == server_id && uid == user_id;
  }
  // Last resort for tunnels whose lease and directory entry are both gone. The map belongs to this
  // server already, so only the user is compared.
  if (auto it = known.find(tunnel_id); it != known.end()) return it->second == user_id;
  return false;
}

void reconciler::sendCommands(const nodeConnPtr& c, std::vector<closeCmd> cmds) {
  if (cmds.empty()) return;
  // A stopping hub drops them: the next reconciliation repeats what is
  // still true then.
  std::weak_ptr<nodeConn> weak = c;
  (void)parts_->goBackground([weak, cmds = std::move(cmds)]() -> asio::awaitable<void> {
    for (const auto& cmd : cmds) {
      // The connection is looked up again for each command, since it may go away while an earlier
      // one waits. The rest are then dropped.
      auto nc = weak.lock();
      auto conn = nc ? nc->conn() : nullptr;
      if (!conn || conn->Context().Done()) co_return;
      Context ctx;
      CancelFunc cancel;
      // Commands go out one after another, each with its own 10 seconds, so an unanswered one
      // delays the others but does not stop them.
      std::tie(ctx, cancel) = WithTimeout(conn->Context(), 10s);
      Error e;
      if (!cmd.tunnel.empty()) {
        cp::CloseTunnel body;
        body.TunnelID = cmd.tunnel;
        body.Reason = cmd.reason;
        e = co_await conn->Request(ctx, "close_tunnel", body);
      } else {
        cp::CloseSessions body;
        body.SessionIDs = cmd.sessions;
        body.Reason = cmd.reason;
        e = co_await conn->Request(ctx, "close_sessions", body);
      }
      cancel();
      if (e && !Is(e, cp::ErrConnectionClosed)) {
        nc->log.Info("cluster: close command not answered; the next reconciliation repeats it",
                     {{"server", nc->ID()}, {"err", e}});
      }
    }
  });
}

// ---- The reconciliation ---------------------------------------------------------------

namespace {

// What phase A gathered for phase B.
struct prepared {
  Time now{};
  Time since{};
  Time connectedAt{};
  bool killsLoaded = false;
  std::vector<store::TunnelKill> kills;
  // Keyed by position in the snapshot's session list, as is provenEnded for ended sessions. The
  // lists must therefore not be reordered or trimmed between phase A and phase B.
  std::map<size_t, evSession> proven;
  std::map<size_t, evSession> provenEnded;
  std::unordered_map<int64_t, userEntry> entries;
  std::unordered_map<std::string, int64_t> known;
};

// What phase B decided for phase C.
struct applied {
  std::vector<std::string> unverified;
  std::vector<std::string> revoked;
  std::vector<closeCmd> tunnelCmds;
  int rejected = 0;
  std::set<int64_t> newUsers;
  bool overflow = false;
};

template <class T>
void sortUnique(std::vector<T>& v) {
  // unique removes only neighbouring duplicates, so the sort has to come first. A user with
  // several sessions is then loaded once.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Phase B of the reconciliation, one step per kind of record; the caller
// holds the link's applyMu. The steps run in this order because each reads
// what the ones before decided: the sessions kept decide which tunnels may
// stay, the tunnels kept decide the leases, the records and the kill
// intents.
class snapshotApply {
 public:
  snapshotApply(reconciler& rc, reconcileHub& h, const nodeConnPtr& c, nodeLink& link, snapBuf& buf,
                prepared& p)
      : rc_(rc),
        h_(h),
        c_(c),
        link_(link),
        buf_(buf),
        p_(p),
        sid_(c->ID()),
        now_(p.now),
        ev_(h.sessionEvidence()),
        wr_(*h.writer()),
        dir_(rc.directory()) {}

  applied run() {
    takeOverlay();
    keepLiveSessions();
    endReportedSessions();
    keepSessionsOfThisConnection();
    endSessionsOfTheAbsence();
    revokeSessionsNoLongerAllowed();
    endReportedTunnels();
    keepLiveTunnels();
    keepTunnelsStartedInFlight();
    replaceLeases();
    writeRecords();
    repeatKillIntents();
    closeTunnelsOverPlanLimits();
    replaceDirectory();
    return std::move(out_);
  }

 private:
  // Takes the overlay; recording ends here.
  void takeOverlay() {
    std::lock_guard lk(link_.mu);
    // The link's overlay and this object's empty one trade places under the lock. Later events
    // cannot add to it, because applyMu keeps wrapped handlers waiting during the whole apply.
    overlayT_.swap(link_.overlayT);
    overlayS_.swap(link_.overlayS);
    out_.overflow = link_.overflow;
    link_.recording = false;
  }

  // Live sessions: those the evidence has open on the node, and unredeemed
  // ones whose credential phase A proved, opened within the bounds.
  void keepLiveSessions() {
    int too_many = 0;
    for (size_t i = 0; i < buf_.sessions.size(); i++) {
      const auto& r = buf_.sessions[i];
      if (!validRecordID(r.SessionID) || r.UserID <= 0) {
        out_.rejected++;
        continue;
      }
      // The node closed this session after listing it, so the newer event wins and the session is
      // not kept.
      if (overlayS_.contains(r.SessionID)) continue;
      if (r.Unredeemed) {
        auto pr = p_.proven.find(i);
        if (pr == p_.proven.end()) {
          out_.unverified.push_back(r.SessionID);
          continue;
        }
        // The evidence may already have this session open, for example when a snapshot is sent
        // again. It is kept as it stands, without a second open or store row.
        if (auto [s, open] = ev_.sessionOn(sid_, r.SessionID, r.UserID); open) {
          keep_[s.ID] = s;
          continue;
        }
        const evSession& s = pr->second;
        Error e = ev_.openLimited(s.Kind == "resume" ? 4 : 1, 1000, 200000, s);
        // Opened in the evidence first; the store row is written and the user reported as new only
        // if that succeeded. Any failure makes the session unverified, but only hitting the
        // open-session bounds counts towards the suspicion note below.
        if (!e) {
          (void)wr_.insertSession(nodeSessionRow(s));
          keep_[s.ID] = s;
          out_.newUsers.insert(s.UserID);
        } else {
          out_.unverified.push_back(r.SessionID);
          if (Is(e, ErrTooManyOpenSessions)) too_many++;
        }
        continue;
      }
      if (auto [s, open] = ev_.sessionOn(sid_, r.SessionID, r.UserID); open) {
        keep_[s.ID] = s;
      } else {
        out_.unverified.push_back(r.SessionID);
      }
    }
    // Reported once per snapshot, however many sessions were turned away.
    if (too_many > 0) h_.noteSuspicious(*c_, "snapshot sessions beyond the open-session bounds");
  }

  // Ended sessions: closed in the evidence and the store (an unredeemed
  // one opened first when its credential was proven).
  void endReportedSessions() {
    for (size_t i = 0; i < buf_.endedSessions.size(); i++) {
      const auto& r = buf_.endedSessions[i];
      if (!validRecordID(r.SessionID) || r.UserID <= 0) {
        out_.rejected++;
        continue;
      }
      // A missing, zero or future end time becomes the time of this reconciliation.
      Time end = r.EndedAt && !r.EndedAt->IsZero() && *r.EndedAt < now_ ? *r.EndedAt : now_;
      if (!ev_.sessionOn(sid_, r.SessionID, r.UserID).second) {
        // Not open and already redeemed means there is nothing left to close here, so it is
        // skipped without counting as rejected.
        if (!r.Unredeemed) continue;
        auto pr = p_.provenEnded.find(i);
        if (pr == p_.provenEnded.end() || ev_.openLimited(0, 0, 0, pr->second)) {
          out_.rejected++;
          continue;
        }
        (void)wr_.insertSession(nodeSessionRow(pr->second));
      }
      auto [s, closed] = ev_.close(sid_, r.SessionID, r.UserID, end, now_);
      if (closed) {
        store::SessionEnd se;
        se.SessionID = s.ID;
        se.ServerID = sid_;
        se.UserID = s.UserID;
        // The stored end never precedes the start: a session started at 12:00:05 and reported
        // ended at 12:00:00 is stored as ended at 12:00:05.
        se.EndedAt = end < s.Start ? s.Start : end;
        (void)wr_.enqueue(writeOp::endSession(std::move(se)));
      }
    }
  }

  // Sessions redeemed on this connection that the snapshot did not list yet.
  void keepSessionsOfThisConnection() {
    for (const auto& s : ev_.openSessions(sid_)) {
      // Must run before endSessionsOfTheAbsence, which closes whatever is not in keep_. A session
      // closed by an event during the snapshot is deliberately not brought back.
      if (s.Start >= p_.connectedAt && !overlayS_.contains(s.ID) && !keep_.contains(s.ID)) {
        keep_[s.ID] = s;
      }
    }
  }

  // Whatever else the evidence has open on the node ended while it was away.
  void endSessionsOfTheAbsence() {
    std::set<std::string, std::less<>> keep_ids;
    for (const auto& [id, s] : keep_) keep_ids.insert(id);
    // Closed as of p_.since, the best known moment the node was last there, rather than the time
    // it came back.
    for (const auto& s : ev_.closeServer(sid_, &keep_ids, p_.since)) {
      store::SessionEnd se;
      se.SessionID = s.ID;
      se.ServerID = sid_;
      se.UserID = s.UserID;
      se.EndedAt = p_.since < s.Start ? s.Start : p_.since;
      (void)wr_.enqueue(writeOp::endSession(std::move(se)));
      dir_.sessionClosed(sid_, s.ID);
    }
  }

  std::optional<userEntry> entryOf(int64_t uid) {
    // The entry loaded in phase A is preferred; the cache covers users that phase did not load. No
    // load is started here, so a user in neither place stays undecided.
    if (auto it = p_.entries.find(uid); it != p_.entries.end()) return it->second;
    if (auto [e, found] = h_.users()->peek(uid); found) return e;
    return std::nullopt;
  }

  // Sessions of users no longer allowed.
  void revokeSessionsNoLongerAllowed() {
    for (const auto& [id, s] : keep_) {
      auto e = entryOf(s.UserID);
      if (!e) continue;
      // Compared in whole seconds: with a revocation at second 1000, a credential issued at 999
      // counts as revoked and one issued at 1000 does not.
      bool revoked_before = !e->RevokedAt.IsZero() && s.IssuedAt < e->RevokedAt.Unix();
      // Only marks the session for a close command. It stays in keep_, so its tunnels are still
      // kept by this pass.
      if (e->Deleted || e->Status != "active" || revoked_before) out_.revoked.push_back(id);
    }
  }

  // Ended tunnels the node owns: the lease, the directory and the record.
  void endReportedTunnels() {
    for (const auto& t : buf_.ended) {
      if (!validRecordID(t.TunnelID) || t.UserID <= 0) continue;
      // Without this check a node could end the tunnel of another server or user by naming its id.
      if (!rc_.ownsTunnel(sid_, t.TunnelID, t.UserID, p_.known)) continue;
      (void)h_.leases().ended(sid_, t.TunnelID);
      (void)dir_.tunnelEnded(sid_, t.TunnelID);
      // A tunnel that never started has its lease and directory entry removed but gets no end
      // record.
      if (t.NeverStarted) continue;
      store::TunnelEnd te;
      te.TunnelID = t.TunnelID;
      te.UserID = t.UserID;
      te.EndedAt = !t.EndedAt.IsZero() && t.EndedAt <= now_ ? t.EndedAt : now_;
      te.BytesIn = clampCounter(t.BytesIn);
      te.BytesOut = clampCounter(t.BytesOut);
      te.Requests = clampCounter(t.Requests);
      (void)wr_.enqueue(writeOp::endRecord(std::move(te)));
    }
  }

  // Live tunnels of kept sessions, on the node's own hosts and ports; the
  // directory's counters carried over.
  void keepLiveTunnels() {
    int not_allowed = 0;
    for (const auto& t : buf_.tunnels) {
      // The first of several records with the same id wins, because seen_ is filled as tunnels are
      // kept.
      if (!validRecordID(t.TunnelID) || seen_.contains(t.TunnelID)) continue;
      if (auto it = overlayT_.find(t.TunnelID); it != overlayT_.end() && !it->second) continue;
      auto ks = keep_.find(t.SessionID);
      // The tunnel needs a kept session of the same user, which is why the session steps run
      // first.
      if (ks == keep_.end() || ks->second.UserID != t.UserID) continue;
      if (auto [l, found] = h_.leases().get(t.TunnelID); found && l.ServerID != sid_) {
        h_.noteSuspicious(*c_, "snapshot tunnel id of another server");
        continue;
      }
      types::TunnelInfo view = dir_.nodeTunnelInfo(sid_, ks->second, t);
      if (!dir_.nodeTunnelAllowed(*c_, view)) {
        not_allowed++;
        continue;
      }
      // replaceDirectory overwrites the node's entries with these views, so the counters have to
      // be copied before that step.
      if (auto old = dir_.tunnelInfo(sid_, t.TunnelID)) {
        view.BytesIn = old->BytesIn;
        view.BytesOut = old->BytesOut;
        view.Requests = old->Requests;
        view.ActiveConns = old->ActiveConns;
      }
      leaseInfo li;
      li.TunnelID = t.TunnelID;
      li.SessionID = t.SessionID;
      li.UserID = t.UserID;
      li.Proto = view.Proto;
      li.Hostname = view.Hostname;
      li.Port = view.Port;
      li.Unconfirmed = t.Unconfirmed;
      li.LocalSeq = t.LocalSeq;
      keptLeases_.push_back(std::move(li));
      // The record is built before the view is moved away. Lease, record and directory all draw on
      // this one view and so agree on hostname and port.
      keptRecords_.push_back(tunnel::StartRecord(view, sid_));
      keptViews_.push_back(std::move(view));
      seen_.insert(t.TunnelID);
    }
    if (not_allowed > 0) {
      h_.noteSuspicious(
          *c_, "snapshot tunnels on hostnames or ports outside the node's domains and port range");
    }
  }

  // Tunnels the node started while the snapshot was in flight.
  void keepTunnelsStartedInFlight() {
    std::vector<std::string> started_ids;
    for (const auto& [id, started] : overlayT_) {
      if (started && !seen_.contains(id)) started_ids.push_back(id);
    }
    // The overlay is unordered; sorting gives these tunnels a stable order.
    std::sort(started_ids.begin(), started_ids.end());
    for (const auto& id : started_ids) {
      auto [l, found] = h_.leases().get(id);
      // Checked again because the overlay only says that the tunnel started at some point; the
      // lease must still be this node's and still be started.
      if (!found || l.ServerID != sid_ || l.State != leaseStarted) continue;
      leaseInfo li;
      li.TunnelID = l.TunnelID;
      li.SessionID = l.SessionID;
      li.UserID = l.UserID;
      li.Proto = l.Proto;
      li.Hostname = l.Hostname;
      li.Port = l.Port;
      li.Unconfirmed = l.Unconfirmed;
      li.LocalSeq = l.LocalSeq;
      keptLeases_.push_back(std::move(li));
      if (auto v = dir_.tunnelInfo(sid_, id)) keptViews_.push_back(std::move(*v));
      // No store record is queued for such a tunnel, but its id in seen_ keeps writeRecords from
      // ending an existing one.
      seen_.insert(id);
    }
  }

  // Leases: the kept ones, plus admissions of this connection not started yet.
  void replaceLeases() {
    // Pending admissions must be read before replaceServer swaps the node's leases for the kept
    // ones, and put back after it. Otherwise a tunnel admitted on this connection but not yet
    // started would lose its lease.
    std::vector<lease> pending = h_.leases().pendingSince(sid_, p_.connectedAt);
    h_.leases().replaceServer(sid_, keptLeases_, now_);
    h_.leases().restorePending(pending);
  }

  // Store records: those missing from the snapshot end (with the counters
  // the node last reported), the kept ones are written.
  void writeRecords() {
    auto st = h_.st();
    std::vector<std::string> keep_records(seen_.begin(), seen_.end());
    Time since = p_.since;
    std::vector<store::TunnelEnd> counts = dir_.reportedCounters(sid_);
    // Leaves only tunnels about to be ended; the counters of kept ones are not touched by this
    // write.
    std::erase_if(counts, [&](const store::TunnelEnd& c) { return seen_.contains(c.TunnelID); });
    std::string sid = sid_;
    h_.queueWrite("end records missing from a node snapshot",
                  [st, sid, keep_records = std::move(keep_records), since,
                   counts = std::move(counts)](const Context& wctx) {
                    // Counters are raised while the records are still open, before the next call
                    // ends them. If raising fails, nothing is ended by this write.
                    QV_RETURN_IF_ERROR(st->RaiseOpenTunnelCounters(wctx, sid, counts));
                    auto n = st->EndOpenRecordsExcept(wctx, sid, keep_records, since);
                    return n.ok() ? Error() : n.error();
                  });
    for (auto& rec : keptRecords_) (void)wr_.enqueue(writeOp::upsertRecord(std::move(rec)));
  }

  // Kill intents: repeated while the tunnel runs, deleted once it is gone.
  void repeatKillIntents() {
    // When the read failed, intents are neither repeated nor deleted in this pass.
    if (!p_.killsLoaded) return;
    std::vector<std::string> stale;
    for (const auto& k : p_.kills) {
      if (seen_.contains(k.TunnelID)) {
        closeCmd cmd;
        cmd.tunnel = k.TunnelID;
        cmd.reason = k.Reason.empty() ? kReasonAdmin : k.Reason;
        out_.tunnelCmds.push_back(std::move(cmd));
        // Remembered so that the plan-limit step does not send the same tunnel a second close with
        // another reason.
        commanded_.insert(k.TunnelID);
      } else {
        stale.push_back(k.TunnelID);
      }
    }
    if (!stale.empty()) {
      auto st = h_.st();
      h_.queueWrite("delete stale kill intents",
                    [st, stale = std::move(stale)](const Context& wctx) {
                      return st->DeleteTunnelKills(wctx, stale);
                    });
    }
  }

  // Plan limits across servers, for users with unconfirmed tunnels here.
  void closeTunnelsOverPlanLimits() {
    std::set<int64_t> limit_users;
    for (const auto& li : keptLeases_) {
      // Only users with an unconfirmed tunnel on this node are checked, so a snapshot without such
      // tunnels causes no limit work.
      if (li.Unconfirmed) limit_users.insert(li.UserID);
    }
    for (int64_t uid : limit_users) {
      auto e = entryOf(uid);
      if (!e || e->Deleted) continue;
      auto [plan, cached] = h_.users()->plan(e->PlanID);
      if (!cached) {
        // Without the plan the limits are unknown, so the user is skipped in this pass instead of
        // being judged on a guess.
        h_.users()->reloadPlansAsync();
        continue;
      }
      for (const auto& id :
           h_.leases().overLimitBoth(sid_, uid, plan.MaxTunnels, plan.MaxTCPTunnels)) {
        // insert returns false for a tunnel that already has a command, so each tunnel gets at
        // most one.
        if (!commanded_.insert(id).second) continue;
        closeCmd cmd;
        cmd.tunnel = id;
        cmd.reason = kReasonPlan;
        out_.tunnelCmds.push_back(std::move(cmd));
      }
    }
  }

  // The directory: the node's open sessions and its kept tunnels.
  void replaceDirectory() {
    std::vector<types::SessionInfo> sessions;
    // Read from the evidence after all session steps, so it reflects what was opened and closed in
    // this pass.
    for (const auto& s : ev_.openSessions(sid_)) {
      types::SessionInfo si;
      si.ID = s.ID;
      si.UserID = s.UserID;
      si.UserEmail = s.Email;
      si.ClientIP = s.ClientIP;
      si.ClientVersion = s.Version;
      si.OS = s.OS;
      si.ConnectedAt = s.Start;
      si.ServerID = sid_;
      sessions.push_back(std::move(si));
    }
    // Moves keptViews_ out, so nothing after this step may use them.
    dir_.replaceServer(sid_, std::move(sessions), std::move(keptViews_));
  }

  reconciler& rc_;
  // The members up to p_ refer to objects of the caller, so the instance must not outlive the call
  // to run().
  reconcileHub& h_;
  const nodeConnPtr& c_;
  nodeLink& link_;
  snapBuf& buf_;
  prepared& p_;
  const std::string sid_;
  const Time now_;
  cluster::evidence& ev_;
  batchWriter& wr_;
  nodeDirectory& dir_;

  applied out_;
  // The overlay: tunnels started (true) or ended (false), sessions closed.
  std::unordered_map<std::string, bool> overlayT_;
  std::unordered_set<std::string> overlayS_;
  std::map<std::string, evSession, std::less<>> keep_;  // sessions kept
  std::set<std::string> seen_;                          // tunnels kept
  std::vector<leaseInfo> keptLeases_;
  std::vector<types::TunnelInfo> keptViews_;
  std::vector<store::TunnelRecord> keptRecords_;
  std::set<std::string> commanded_;  // tunnels given a close command
};

}  // namespace

asio::awaitable<Result<reconOutcome>> reconciler::reconcile(Context ctx, nodeConnPtr c,
                                                            std::shared_ptr<nodeLink> link,
                                                            std::unique_ptr<snapBuf> buf_in) {
  auto h = h_.lock();
  if (!h) co_return Error::New("cluster: the hub is closing");
  // Turned into a shared pointer because the jobs on the blocking pool hold the buffer themselves,
  // as they do prep.
  std::shared_ptr<snapBuf> buf(std::move(buf_in));
  const std::string sid = c->ID();
  auto prep = std::make_shared<prepared>();

  // Phase A: read and verify; nothing changes.
  prep->now = h->now();
  // One reading of the clock serves the whole pass, so verification, end times and leases agree on
  // the present.
  const Time now = prep->now;
  prep->connectedAt = c->connectedAt;
  prep->since = now;
  // Sessions missing from a connection's first snapshot ended while the node was away. If it
  // dropped at 12:00 and reconciles at 12:05, they end at 12:00; without a disconnect time, the
  // stored last-seen time is used. On later snapshots the node was connected, so the end is now.
  if (!link->reconciled.load()) {
    Time gone = h->nodeView(sid).DisconnectedAt;
    if (!gone.IsZero() && gone != now) {
      prep->since = gone;
    } else if (auto row = h->servers().get(sid);
               row && !row->LastSeenAt.IsZero() && row->LastSeenAt < now) {
      prep->since = row->LastSeenAt;
    }
  }
  {
    auto st = h->st();
    auto read = [st, ctx, sid] { return st->TunnelKillsForServer(ctx, sid); };
    auto kills = co_await Blocking(std::move(read));
    if (kills.ok()) {
      prep->kills = std::move(*kills);
      prep->killsLoaded = true;
    } else {
      // The pass goes on without them: an unreadable kill list should not hold up the rest.
      h->logger().Warn("cluster: kill intents not loaded for a reconciliation",
                       {{"server", sid}, {"err", kills.error()}});
    }
  }
  cp::TicketKeys keys = h->keys().keyMap(now);
  auto self = shared_from_this();
  auto verify = [self, h, buf, prep, keys, sid]() {
    std::vector<int64_t> users;
    auto& ev = h->sessionEvidence();
    for (size_t i = 0; i < buf->sessions.size(); i++) {
      const auto& r = buf->sessions[i];
      if (!validRecordID(r.SessionID) || r.UserID <= 0) continue;
      if (r.Unredeemed) {
        // Only proven or already open sessions put their user on the load list, so unproven
        // records in a snapshot cause no user lookups.
        if (auto s = self->verifyProof(sid, keys, prep->now, r)) {
          prep->proven.emplace(i, std::move(*s));
          users.push_back(r.UserID);
        }
      } else if (ev.sessionOn(sid, r.SessionID, r.UserID).second) {
        users.push_back(r.UserID);
      }
    }
    for (size_t i = 0; i < buf->endedSessions.size(); i++) {
      const auto& r = buf->endedSessions[i];
      if (!validRecordID(r.SessionID) || r.UserID <= 0 || !r.Unredeemed) continue;
      // An ended session that is still open in the evidence needs no proof; phase B closes it
      // directly.
      if (ev.sessionOn(sid, r.SessionID, r.UserID).second) continue;
      if (auto s = self->verifyProof(sid, keys, prep->now, r))
        prep->provenEnded.emplace(i, std::move(*s));
    }
    sortUnique(users);
    return users;
  };
  std::vector<int64_t> load = co_await Blocking(std::move(verify));
  for (int64_t uid : load) {
    Result<userEntry> e = co_await h->users()->get(ctx, uid);
    // A user that cannot be loaded stops the pass before anything is applied, and the node is told
    // to resend.
    if (!e.ok()) co_return e.error();
    prep->entries[uid] = *e;
  }
  for (const auto& s : h->sessionEvidence().openSessions(sid)) {
    if (prep->entries.contains(s.UserID)) continue;
    // Users who only have open sessions on the hub's side are taken from the cache, without
    // loading.
    if (auto [e, found] = h->users()->peek(s.UserID); found) prep->entries[s.UserID] = e;
  }
  // Placed after the last error return above, because it empties the remembered leases. A pass
  // that failed earlier leaves them for the retry.
  prep->known = takeKnown(sid);

  // Phase B: apply, with the node's events held. The work is in memory
  // only, but a snapshot of 200,000 records takes long enough that it runs
  // on the blocking pool rather than on a loop.
  co_await link->applyMu.Lock();
  // Taken only now, so events keep flowing while phase A reads and verifies. What they change in
  // the meantime reaches phase B through the overlay.
  asyncHold apply_hold(link->applyMu);
  auto apply = [self, h, c, link, buf, prep]() {
    return snapshotApply(*self, *h, c, *link, *buf, *prep).run();
  };
  applied out = co_await Blocking(std::move(apply));
  // Released before phase C, so waiting events go on as soon as the state is consistent.
  apply_hold.release();

  // Phase C: commands and result.
  std::vector<closeCmd> cmds = std::move(out.tunnelCmds);
  size_t tunnel_cmds = cmds.size();
  auto batches = [&cmds](const std::vector<std::string>& ids, const char* reason) {
    // Splits the ids into groups of at most kCloseBatch. If that were 100, 250 ids would give
    // commands of 100, 100 and 50.
    for (size_t i = 0; i < ids.size(); i += kCloseBatch) {
      closeCmd cmd;
      cmd.sessions.assign(
          ids.begin() + static_cast<std::ptrdiff_t>(i),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kCloseBatch)));
      cmd.reason = reason;
      cmds.push_back(std::move(cmd));
    }
  };
  std::sort(out.revoked.begin(), out.revoked.end());
  batches(out.unverified, kReasonUnverified);
  batches(out.revoked, kReasonRevoked);
  sendCommands(c, std::move(cmds));
  if (out.overflow) {
    c->log.Warn("cluster: too many events during a node snapshot; asking for another",
                {{"server", sid}});
    // The snapshot has been applied, but with events missing from its overlay; a further snapshot
    // corrects what they would have changed.
    requestResync(*c, "overlay");
  }
  reconOutcome res;
  // Counts what was asked to close, not what the node confirmed, and counts sessions singly though
  // commands batch them. With 3 unverified, 2 revoked and 4 tunnel commands this is 9. Unverified
  // sessions also count as rejected, so one malformed record would make that 4.
  res.closed = static_cast<int>(out.unverified.size() + out.revoked.size() + tunnel_cmds);
  res.rejected = out.rejected + static_cast<int>(out.unverified.size());
  res.users.assign(out.newUsers.begin(), out.newUsers.end());
  co_return res;
}

// ---- The reconciliation's view ------------------------------------------------------

namespace {

// Gives the reconciler its view of the directory and claims by forwarding to the hub. The hub is
// held weakly, so this object does not keep it alive. Once it is gone, lookups find nothing, no
// tunnel is allowed and changes are dropped.
class hubNodeDir final : public nodeDirectory {
 public:
  explicit hubNodeDir(std::weak_ptr<directoryHub> h) : h_(std::move(h)) {}
  void sessionClosed(std::string_view server_id, std::string_view session_id) override {
    if (auto h = h_.lock()) h->dir().sessionClosed(server_id, session_id);
  }
  bool tunnelEnded(std::string_view server_id, std::string_view tunnel_id) override {
    auto h = h_.lock();
    return h && h->dir().tunnelEnded(server_id, tunnel_id);
  }
  std::tuple<std::string, int64_t, bool> tunnelServer(std::string_view tunnel_id) override {
    auto h = h_.lock();
    if (!h) return {"", 0, false};
    auto d = h->dir().tunnelServer(tunnel_id);
    return {d.server, d.user, d.found};
  }
  std::optional<types::TunnelInfo> tunnelInfo(std::string_view server_id,
                                              std::string_view tunnel_id) override {
    auto h = h_.lock();
    return h ? h->dir().tunnelInfo(server_id, tunnel_id) : std::nullopt;
  }
  void replaceServer(std::string_view server_id, std::vector<types::SessionInfo> sessions,
                     std::vector<types::TunnelInfo> tunnels) override {
    if (auto h = h_.lock()) h->dir().replaceServer(server_id, sessions, tunnels);
  }
  types::TunnelInfo nodeTunnelInfo(std::string_view server_id, const evSession& s,
                                   const cp::TunnelRecord& r) override {
    auto h = h_.lock();
    return h ? h->nodeTunnelInfo(std::string(server_id), s, r) : types::TunnelInfo{};
  }
  bool nodeTunnelAllowed(const nodeConn& c, const types::TunnelInfo& t) override {
    auto h = h_.lock();
    // Hostname and port are judged by the claims, using the port range the node gave in its hello
    // on this connection.
    return h && h->claims().nodeTunnelAllowed(c.ID(), c.hello.TCPRange, t);
  }
  std::vector<store::TunnelEnd> reportedCounters(std::string_view server_id) override {
    auto h = h_.lock();
    return h ? h->dir().reportedCounters(server_id) : std::vector<store::TunnelEnd>{};
  }

 private:
  std::weak_ptr<directoryHub> h_;
};

}  // namespace

std::shared_ptr<nodeDirectory> hubNodeDirectory(std::weak_ptr<directoryHub> h) {
  return std::make_shared<hubNodeDir>(std::move(h));
}

}  // namespace qv::cluster
