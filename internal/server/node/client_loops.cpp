// The loops of an established connection: heartbeats (which feed the clock
// offset), tunnel statistics, and the delivery of spooled usage; and the
// two requests admission and metering use.
#include <fmt/format.h>

#include <map>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/meter/meter.h"
#include "internal/server/node/app.h"
#include "internal/server/node/authority.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/client.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/spool.h"
#include "internal/server/tunnel/registry.h"

namespace qv::node {

namespace asio = boost::asio;
namespace cp = clusterproto;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Values are read one after another, not at one instant, so counts can differ slightly from each
// other. The UsageLost copied here is what heartbeatAcked later compares, so the caller must keep
// this object until the reply arrives.
cp::Heartbeat App::heartbeat() {
  cp::Heartbeat hb;
  hb.SentAt = clock_.Raw();
  hb.OffsetMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Offset()).count();
  hb.Accepting = reg_->CurrentAdmission() == tunnel::AdmissionState::AcceptAll;
  auto st = reg_->Stats();
  hb.Sessions = st.Sessions;
  hb.HTTPTunnels = st.HTTPTunnels;
  hb.TCPTunnels = st.TCPTunnels;
  hb.PendingAdmits = authority_->pendingCount();
  for (const auto& t : reg_->ListTunnels()) hb.ActiveConns += t.ActiveConns;
  std::vector<cp::CertInventory> certs;
  for (const auto& c : certs_->Inventory()) {
    cp::CertInventory ci;
    ci.Domain = c.Domain;
    ci.Serial = c.Serial;
    ci.NotAfter = c.NotAfter;
    certs.push_back(ci);
  }
  hb.Certs = std::move(certs);
  hb.Mirror = mirror_->Digest();
  hb.DomainsVersion = domainsVersion();
  {
    std::lock_guard g(stMu_);
    hb.UsageLost = nstate_.UsageLost;
  }
  hb.SpoolBytes = spool_->Size();
  std::string spool_err = spool_->Err();
  std::string usage_err = ch_->usageError();
  // Both errors share one field: "A" from the spool and "B" from delivery give "A; B", one alone
  // is sent as it is, and neither gives an empty string.
  hb.SpoolError = spool_err.empty() ? usage_err
                                    : (usage_err.empty() ? spool_err : spool_err + "; " + usage_err);
  return hb;
}

// Clears the loss count only if it still equals what was acknowledged. If 5 was sent and the count
// grew to 7 meanwhile, it stays 7 and the next heartbeat carries 7; clearing it would drop the 2
// never reported.
void App::heartbeatAcked(const cp::Heartbeat& sent) {
  if (sent.UsageLost == 0) return;
  {
    std::lock_guard g(stMu_);
    if (nstate_.UsageLost != sent.UsageLost) return;
    nstate_.UsageLost = 0;
  }
  markDirty("node.json");
}

// Sleeps before the first heartbeat, and a failed one does not end the loop; only the end of the
// connection's context does.
asio::awaitable<void> channel::heartbeats(std::shared_ptr<connState> cs) {
  Context cctx = cs->context();
  for (;;) {
    if (co_await Sleep(cctx, t_.Heartbeat)) co_return;
    cp::Heartbeat hb = node_->heartbeat();
    // Read after the heartbeat is built, so the time spent gathering it does not widen the t0 to
    // t1 span that brackets the server's SentAt.
    Time t0 = node_->clock().Raw();
    cp::HeartbeatAck ack;
    auto [rctx, rcancel] = WithTimeout(cctx, t_.ControlTimeout);
    Error e = co_await request(rctx, cs, "heartbeat", hb, &ack);
    rcancel();
    Time t1 = node_->clock().Raw();
    if (e) {
      if (!cctx.Done()) log_.Debug("node: heartbeat failed", {{"err", e}});
      continue;
    }
    (void)node_->clock().Sample(ack.SentAt, t0, t1);
    node_->heartbeatAcked(hb);
  }
}

// Sends current totals, not differences. What was sent is remembered per connection, so a new
// connection starts with an empty map and reports each listed tunnel again.
asio::awaitable<void> channel::statsLoop(std::shared_ptr<connState> cs) {
  Context cctx = cs->context();
  std::map<std::string, cp::TunnelCounter> sent;
  for (;;) {
    if (co_await Sleep(cctx, t_.StatsInterval)) co_return;
    std::vector<cp::TunnelCounter> changed;
    std::set<std::string> live;
    for (const auto& t : node_->Registry()->ListTunnels()) {
      cp::TunnelCounter c;
      c.TunnelID = t.ID;
      c.BytesIn = t.BytesIn;
      c.BytesOut = t.BytesOut;
      c.Requests = t.Requests;
      c.ActiveConns = t.ActiveConns;
      live.insert(t.ID);
      auto it = sent.find(t.ID);
      if (it != sent.end() && it->second == c) continue;
      // Recorded before the send. This is sound because a failed send ends the loop and discards
      // the map with it.
      sent[t.ID] = c;
      changed.push_back(c);
    }
    // Forgets tunnels that are gone; otherwise the map would grow for as long as the connection
    // lives.
    std::erase_if(sent, [&](const auto& kv) { return live.count(kv.first) == 0; });
    for (auto& piece : cp::Chunk(changed, kChunkBudget)) {
      cp::TunnelStats ts;
      ts.Items = std::move(piece);
      if (cs->conn->Send("tunnel_stats", ts)) co_return;
    }
  }
}

// Work for the blocking pool is a named lambda moved into Blocking, never a
// lambda temporary inside the co_await: g++ 12 destroys such a temporary
// twice, so a captured shared_ptr (the spool) lost a reference at every pass.
asio::awaitable<void> channel::usageLoop(std::shared_ptr<connState> cs) {
  Context cctx = cs->context();
  const Error closed = Error::New("node: connection closed");
  const Error tick = Error::New("node: usage tick");
  for (;;) {
    // Delivery comes before the first wait, so batches already spooled go out as soon as the loop
    // starts.
    co_await deliverUsage(cs);
    // Wakes on a nudge (no error), on the end of the connection, or after cs->flush with tick. A
    // nudge and a tick lead to the same work.
    Error woke = co_await cs->nudge.Acquire(cctx, closed, cctx, cs->flush, tick);
    // Cleared before the flush, so usage announced while this pass runs can queue another wake-up
    // instead of being absorbed by the one just taken.
    if (!woke) cs->nudged.store(false);
    if (cctx.Done()) co_return;
    auto [fctx, fcancel] = WithTimeout(cctx, t_.ControlTimeout);
    Error fe = co_await node_->meterRef()->Flush(fctx);
    fcancel();
    // A failed flush does not skip the sealing and delivery below, which still serve usage spooled
    // earlier.
    if (fe) log_.Warn("node: usage flush failed; counters kept for the next attempt", {{"err", fe}});
    auto spool = node_->spool();
    auto seal = [spool] { return spool->Seal(8); };
    auto sealed = co_await Blocking(std::move(seal));
    if (sealed.second) log_.Warn("node: sealing usage failed", {{"err", sealed.second}});
  }
}

// Sends one batch at a time until the spool has none. It keeps no position of its own: progress
// comes from ApplyAck recording each acknowledgement before NextBatch is asked again. An early
// return leaves the retry to usageLoop's next pass.
asio::awaitable<void> channel::deliverUsage(std::shared_ptr<connState> cs) {
  Context cctx = cs->context();
  std::string last_key;
  int same = 0;
  auto spool = node_->spool();
  for (;;) {
    if (cctx.Done()) co_return;
    auto next = [spool] { return spool->NextBatch(); };
    UsageBatch b = co_await Blocking(std::move(next));
    if (std::holds_alternative<std::monostate>(b)) co_return;
    const auto* report = std::get_if<cp::UsageReport>(&b);
    const auto* skip = std::get_if<cp::UsageSkip>(&b);
    std::string epoch = report ? report->Epoch : skip->Epoch;
    // A skip covers a range and is identified by its last sequence number.
    uint64_t seq = report ? report->Seq : skip->ToSeq;
    std::string key = epoch + "/" + std::to_string(seq);
    // Counts repeats in a row: the same batch seen four times gives 0, 1, 2, 3, so it is sent
    // three times and the fourth sight stops the pass. Without this, an acknowledgement that moves
    // nothing would loop without pause.
    same = key == last_key ? same + 1 : 0;
    last_key = key;
    if (same >= 3) {
      log_.Warn(
          "node: the control server keeps answering the same usage batch without progress; "
          "retrying later",
          {{"epoch", epoch}, {"seq", seq}});
      co_return;
    }
    cp::UsageAck ack;
    auto [rctx, rcancel] = WithTimeout(cctx, t_.UsageTimeout);
    Error e;
    if (report) {
      e = co_await request(rctx, cs, "usage_report", *report, &ack);
    } else {
      log_.Warn("node: usage batches are no longer retained; telling the control server",
                {{"epoch", epoch}, {"to_seq", seq}});
      e = co_await request(rctx, cs, "usage_skip", *skip, &ack);
    }
    rcancel();
    if (e) {
      if (cctx.Done()) co_return;
      log_.Warn("node: usage delivery failed; retrying", {{"epoch", epoch}, {"seq", seq}, {"err", e}});
      const auto* pe = As<cp::PeerError>(e);
      // The order of the tests matters: noteUsageInvalid counts as it is called, so only "invalid"
      // answers from the peer may reach it, not timeouts or lost connections.
      if (pe && pe->Code == "invalid" && noteUsageInvalid(epoch, seq, pe->Message)) {
        log_.Error(
            "node: the control server keeps refusing a usage batch as invalid; reconnecting so "
            "hello registers the spool again",
            {{"epoch", epoch}, {"seq", seq}, {"reason", pe->Message.substr(0, 200)}});
        cs->conn->Close(1001, "usage batch refused");
      }
      co_return;
    }
    clearUsageInvalid();
    // An acknowledgement that names no epoch is taken to be for the batch just sent.
    if (ack.Epoch.empty()) ack.Epoch = epoch;
    if (ack.Quarantined > 0) {
      log_.Warn("node: the control server quarantined usage rows of a batch",
                {{"epoch", epoch}, {"seq", seq}, {"rows", ack.Quarantined}});
    }
    // The acknowledgement goes to the spool and its totals to the user cache.
    auto backend = node_->backendRef();
    auto record = [backend, ack] { return backend->ApplyAck(ack); };
    Error ae = co_await Blocking(std::move(record));
    if (ae) {
      log_.Warn("node: recording a usage acknowledgement failed", {{"err", ae}});
      co_return;
    }
  }
}

// True tells the caller to reconnect. The count belongs to the channel, so it survives reconnects.
// Refusals one and two of a batch return false; the third sets the error shown in heartbeats and
// returns true, unless a reconnect was asked for less than ten minutes ago. Then the count keeps
// rising, and the first refusal after the ten minutes returns true.
bool channel::noteUsageInvalid(const std::string& epoch, uint64_t seq, const std::string& message) {
  std::lock_guard g(usageMu_);
  std::string key = epoch + "/" + std::to_string(seq);
  if (key != invalidBatch_) {
    invalidBatch_ = key;
    invalidCount_ = 0;
  }
  invalidCount_++;
  if (invalidCount_ < 3) return false;
  invalidErr_ = fmt::format("usage batch {} refused by the control server: {}", key,
                            message.substr(0, 200));
  Time now = SystemClock().Now();
  if (invalidReconAt_ == Time{} || now - invalidReconAt_ >= minutes(10)) {
    invalidReconAt_ = now;
    // After a reconnect the batch needs three fresh refusals before it can ask for another.
    invalidCount_ = 0;
    return true;
  }
  return false;
}

// invalidReconAt_ is kept, so one accepted batch does not shorten the ten minutes between
// reconnects.
void channel::clearUsageInvalid() {
  std::lock_guard g(usageMu_);
  invalidBatch_.clear();
  invalidErr_.clear();
  invalidCount_ = 0;
}

std::string channel::usageError() {
  std::lock_guard g(usageMu_);
  return invalidErr_;
}

// Goes through requestPaid and so takes no token from the budget; the caller is expected to have
// taken one with takeBudget.
asio::awaitable<Result<cp::RedeemResult>> channel::redeem(Context ctx, std::shared_ptr<connState> cs,
                                                         std::string type, json::RawJSON body) {
  cp::RedeemResult res;
  auto [rctx, rcancel] = WithTimeout(ctx, t_.ControlTimeout);
  Error e = co_await requestPaid(rctx, cs, std::move(type), body, &res);
  rcancel();
  if (e) co_return e;
  co_return res;
}

asio::awaitable<Result<cp::UserUpdate>> channel::planGet(Context ctx, int64_t user_id) {
  auto [cs, level] = current();
  // A link that is still syncing (level 1) counts as unreachable here too.
  if (level != 2) co_return errControlUnreachable;
  cp::PlanGet req;
  req.UserID = user_id;
  cp::UserUpdate up;
  auto [rctx, rcancel] = WithTimeout(ctx, t_.ControlTimeout);
  Error e = co_await request(rctx, cs, "plan_get", req, &up);
  rcancel();
  if (e) co_return e;
  // A reply with user ID 0 is given the ID that was asked for.
  if (up.UserID == 0) up.UserID = user_id;
  co_return up;
}

}  // namespace qv::node
