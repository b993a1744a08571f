// The node's snapshot: its live sessions and tunnels and the ends the control
// server may not have heard of, sent in chunks after each hello (and again
// on a resync), with the events of that time held back until its chunks
// are queued.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/context/await.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/node/admit.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"
#include "internal/server/tunnel/registry.h"

namespace qv::node {

namespace asio = boost::asio;
namespace cp = clusterproto;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// Each message gets one piece of one list, in the field that member points to, so records of
// different kinds do not share a chunk. Seq stays unset here; sendSnapshot numbers the chunks as
// it queues them.
template <class T>
void addChunks(std::vector<cp::SnapshotChunk>& out, const std::vector<T>& items,
               std::vector<T> cp::SnapshotChunk::*member) {
  for (auto& piece : cp::Chunk(items, kChunkBudget)) {
    cp::SnapshotChunk c;
    c.*member = std::move(piece);
    out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<cp::SnapshotChunk> channel::snapshotRecords::chunks() const {
  std::vector<cp::SnapshotChunk> out;
  addChunks(out, sessions, &cp::SnapshotChunk::Sessions);
  addChunks(out, endedSessions, &cp::SnapshotChunk::EndedSessions);
  addChunks(out, tunnels, &cp::SnapshotChunk::Tunnels);
  addChunks(out, ended, &cp::SnapshotChunk::Ended);
  return out;
}

// With evMu held.
std::pair<channel::snapshotRecords, channel::snapSummary> channel::takeSnapshotLocked() {
  // Every caller must hold evMu_, and genMu_ is taken inside it below. Code that needs both locks
  // has to keep that order, or two threads can block each other.
  snapshotRecords rec;
  snapSummary sum;
  tunnel::Snapshot snap = node_->Registry()->Snapshot();
  offlineAdmits_.store(0);
  std::set<std::string> ids;
  for (const auto& s : snap.Sessions) {
    rec.sessions.push_back(node_->sessionRecord(s));
    sum.sessions.push_back(s.Info.ID);
    ids.insert(s.Info.ID);
  }
  {
    // The generation and the id set change under one lock, so missedSnapshot cannot compare a new
    // number with an old list.
    std::lock_guard g(genMu_);
    snapGen_++;
    lastSnapSessions_ = std::move(ids);
  }
  for (const auto& t : snap.Tunnels) {
    rec.tunnels.push_back(node_->tunnelRecord(t));
    sum.tunnels.push_back(t.Info.ID);
  }
  // Ended entries are copied, not removed: they stay until syncSnapshot has its answer. highest
  // covers both lists, so tunnel ends 4 and 6 with session end 5 give 6.
  for (const auto& e : endedTunnels_) {
    rec.ended.push_back(e.rec);
    sum.highest = std::max(sum.highest, e.id);
  }
  for (const auto& e : endedSessions_) {
    rec.endedSessions.push_back(e.rec);
    sum.highest = std::max(sum.highest, e.id);
  }
  // The sizes are read before rec is moved into the result; afterwards the vectors may be empty.
  sum.counts.Sessions = static_cast<int>(rec.sessions.size());
  sum.counts.EndedSessions = static_cast<int>(rec.endedSessions.size());
  sum.counts.Tunnels = static_cast<int>(rec.tunnels.size());
  sum.counts.Ended = static_cast<int>(rec.ended.size());
  return {std::move(rec), std::move(sum)};
}

// Success means that every chunk was queued on the connection, not that the control server has
// processed any; syncSnapshot asks for that.
asio::awaitable<Result<channel::snapSummary>> channel::sendSnapshot(std::shared_ptr<connState> cs) {
  snapshotRecords rec;
  snapSummary sum;
  {
    // Taking the records and raising the flag share one hold of evMu_. With a gap between them, an
    // event missing from the snapshot could go out ahead of its chunks.
    std::lock_guard g(evMu_);
    auto taken = takeSnapshotLocked();
    rec = std::move(taken.first);
    sum = std::move(taken.second);
    cs->snapshotting = true;
  }
  if (onSnapshotTaken) onSnapshotTaken();
  std::vector<cp::SnapshotChunk> chunks = rec.chunks();
  Error err;
  Context cctx = cs->context();
  for (auto& c : chunks) {
    // The limit is checked before a chunk is queued, so the queue can pass it by about one chunk.
    // The coroutine looks again every 10 ms.
    while (cs->conn->Stats().QueuedBytes > kSnapshotQueueLimit) {
      // A failed sleep means that the connection's context has ended. The break leaves only the
      // waiting loop; the check of err after it ends the outer one.
      if (co_await Sleep(cctx, milliseconds(10))) {
        err = cp::ErrConnectionClosed;
        break;
      }
    }
    if (err) break;
    // Numbers follow the count of chunks already queued, and that count moves only after Send
    // succeeds.
    c.Seq = sum.chunks + 1;
    if (Error e = cs->conn->Send("snapshot", c)) {
      err = e;
      break;
    }
    sum.chunks++;
  }
  // Events held during the snapshot follow its chunks, in their order.
  {
    // This block also runs after a failed send, so the flag does not stay raised. Lowering it and
    // dispatching the held events under one lock keeps newer events from overtaking them.
    std::lock_guard g(evMu_);
    cs->snapshotting = false;
    std::vector<pendingEvent> held = std::move(cs->deferred);
    cs->deferred.clear();
    for (auto& ev : held) dispatchLocked(std::move(ev));
  }
  if (err) co_return err;
  co_return sum;
}

// Holding snapMu from the first chunk to the end keeps a resync from mixing its chunks with those
// of another snapshot on the same connection.
asio::awaitable<Error> channel::syncSnapshot(std::shared_ptr<connState> cs, std::string reason) {
  AsyncMutexGuard held = co_await cs->snapMu.Scoped();
  Result<snapSummary> sent = co_await sendSnapshot(cs);
  if (!sent.ok()) co_return sent.error();
  snapSummary sum = std::move(*sent);
  cp::SnapshotDone done;
  done.Chunks = sum.chunks;
  done.Counts = sum.counts;
  cp::SnapshotResult res;
  // The wait ends at BulkTimeout or with the connection, whichever comes first. On an error the
  // ended lists stay whole, so a later snapshot carries them again.
  auto [rctx, rcancel] = WithTimeout(cs->context(), t_.BulkTimeout);
  Error e = co_await request(rctx, cs, "snapshot_done", done, &res);
  rcancel();
  if (e) co_return Wrap(e, "snapshot_done");
  {
    std::lock_guard g(evMu_);
    // Only ends that the snapshot carried may go. With highest at 6, an end recorded as 7 during
    // the exchange stays; this relies on later ends getting higher ids.
    std::erase_if(endedTunnels_, [&](const endedTunnel& t) { return t.id <= sum.highest; });
    std::erase_if(endedSessions_, [&](const endedSession& s) { return s.id <= sum.highest; });
  }
  // The ids come from the summary, not from the registry as it is now: a session opened since the
  // snapshot was not part of it and must not be confirmed.
  node_->Registry()->Confirm(sum.sessions, sum.tunnels);
  node_->admit()->confirm(sum.sessions);
  log_.Info("node: snapshot reconciled", {{"reason", reason},
                                          {"sessions", sum.counts.Sessions},
                                          {"tunnels", sum.counts.Tunnels},
                                          {"ended", sum.counts.Ended},
                                          {"ended_sessions", sum.counts.EndedSessions},
                                          {"closed", res.Closed},
                                          {"rejected_sessions", res.RejectedSessions}});
  co_return Error();
}

asio::awaitable<void> channel::initialSync(std::shared_ptr<connState> cs) {
  Error e = co_await syncSnapshot(cs, "connect");
  if (e) {
    // When the connection is already ending, there is nothing to close or warn about.
    if (cs->context().Done()) co_return;
    log_.Warn("node: snapshot reconciliation failed; reconnecting", {{"err", e}});
    cs->conn->Close(1001, "snapshot failed");
    co_return;
  }
  cs->markReconciled();
  auto ex = co_await asio::this_coro::executor;
  auto both = std::make_shared<WaitGroup>();
  // Both loops are counted before either starts. Otherwise the first to finish could bring the
  // count to zero and end the wait below early.
  both->Add(2);
  auto self = shared_from_this();
  auto stats = [self, cs, both]() -> asio::awaitable<void> {
    co_await self->statsLoop(cs);
    both->Done();
  };
  auto usage = [self, cs, both]() -> asio::awaitable<void> {
    Error waited = co_await cs->syncedWG.Wait(cs->context());
    // A failed wait skips the loop but still reaches Done; without that, initialSync would never
    // return.
    if (!waited) co_await self->usageLoop(cs);
    both->Done();
  };
  asio::co_spawn(ex, std::move(stats), asio::detached);
  asio::co_spawn(ex, std::move(usage), asio::detached);
  (void)co_await both->Wait(Context());
}

asio::awaitable<void> channel::resnapshot(std::string reason) {
  auto [cs, level] = current();
  if (!cs || level == 0) co_return;
  // A resync waits for the connection's first snapshot to be reconciled. Without a usable
  // connection it does nothing, as initialSync sends a full snapshot on the next one.
  Error waited = co_await cs->reconciledWG.Wait(cs->context());
  if (waited) co_return;
  Error e = co_await syncSnapshot(cs, reason);
  if (!e || cs->context().Done()) co_return;
  log_.Warn("node: snapshot resync failed; reconnecting", {{"reason", reason}, {"err", e}});
  cs->conn->Close(1001, "resync failed");
}

void channel::missedSnapshot(const std::string& session_id, uint64_t gen) {
  bool missed;
  {
    std::lock_guard g(genMu_);
    // With gen 4 and snapGen_ now 5, a session absent from the latest list was missed. An equal
    // generation means that no snapshot has been taken since, so there is nothing to repair.
    missed = gen != snapGen_ && lastSnapSessions_.count(session_id) == 0;
  }
  if (!missed || current().second == 0) return;
  auto self = shared_from_this();
  node_->goBackground(
      [self]() -> asio::awaitable<void> { co_await self->resnapshot("late offline session"); });
}

uint64_t channel::generation() {
  std::lock_guard g(genMu_);
  return snapGen_;
}

asio::awaitable<bool> channel::waitReconciled(Context ctx, std::shared_ptr<connState> cs,
                                              nanoseconds max) {
  if (cs->isRecon.load()) co_return true;
  auto [c1, cancel1] = WithTimeout(ctx, max);
  auto [c2, cancel2] = WithCancel(c1);
  // c2 descends from the caller's context, not the connection's, so the connection's end has to
  // cancel it by hand. The caller's end, the time limit and a lost connection all give false.
  auto stop = cs->context().OnDone([cancel2] { cancel2(); });
  Error e = co_await cs->reconciledWG.Wait(c2);
  cancel2();
  cancel1();
  co_return !e;
}

}  // namespace qv::node
