// The node requests that the hub's core answers itself: "tunnel_admit" (may
// the node open this tunnel?) and "plan_get" (the user's state and plan);
// and the install runner's three provisioning functions (a new node key
// stored as pending, the wait for its promotion, the pinned SSH host key).
#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

// A refusal is an ordinary answer with OK false and a code, unlike Reply::Failure, which stands
// for a request that could not be judged. Limit, InUse and PlanName keep their defaults.
cp::Reply refuse(std::string code) {
  cp::AdmitResult r;
  r.OK = false;
  r.Code = std::move(code);
  return cp::Reply::Of(r);
}

}  // namespace

// Checks in a fixed order: body, readiness, scope, session evidence, account, reservation, and the
// leases last. A refusal at an earlier step therefore leaves the leases as they were.
asio::awaitable<cp::Reply> nodeTunnels::handleTunnelAdmit(Context ctx, nodeConnPtr c, cp::Frame f) {
  // The hub lives as long as the connections it serves.
  std::shared_ptr<tunnelsHub> h = h_.lock();
  if (!h) co_return cp::Reply::Failure("internal", "control server stopping");
  cp::TunnelAdmit req;
  auto bad = [] { return cp::Reply::Failure("invalid", "tunnel_admit: bad body"); };
  if (f.Body.bytes.empty() || f.Unmarshal(req)) co_return bad();
  // The lower-case form is used from here on, so "HTTP" is accepted and handled as "http".
  std::string proto = qv::ToLower(req.Proto);
  // Port 0 passes, which covers http and a tcp request that names no port. The hostname length is
  // measured before cleaning, so a trailing dot counts towards the 253.
  if (!validWireID(req.TunnelID) || req.UserID <= 0 || (proto != "http" && proto != "tcp") ||
      req.Port < 0 || req.Port > 65535 || req.Hostname.size() > 253 || req.Replaces.size() > 64) {
    co_return bad();
  }
  // Scope, reservation and lease all get this one cleaned form: "a.edge.test." is checked and
  // stored as "a.edge.test".
  std::string host = cleanHostname(req.Hostname);

  // A node whose snapshot is still being reconciled waits, within the
  // lane's budget.
  if (co_await c->waitReady(ctx)) co_return refuse("server_unavailable");

  const claimChecks& claims = h->claims();
  // A tcp request is judged by its port against the range from the node's hello, an http request
  // by its hostname; the other value is not looked at here.
  bool in_scope = proto == "tcp" ? claims.nodePortAllowed(c->ID(), c->hello.TCPRange, req.Port)
                                 : claims.nodeHostAllowed(c->ID(), host);
  if (!in_scope) {
    h->noteSuspicious(*c, "tunnel_admit for a hostname or port outside the node's domains and port range");
    co_return refuse("server_unavailable");
  }
  // Node, session and user are looked up together, so a session on another node, or of another
  // user, does not support the claim.
  if (!h->sessionEvidence().sessionOn(c->ID(), req.SessionID, req.UserID).second) {
    h->noteSuspicious(*c, "tunnel_admit for a session without evidence");
    co_return refuse("server_unavailable");
  }

  userCache::userAndPlan up = co_await h->users()->userPlan(ctx, req.UserID);
  if (up.Err) {
    // Only a user known to be missing gets a definite refusal. Other lookup errors become a
    // failure reply, so that a slow store does not read as a suspended account.
    if (Is(up.Err, ErrUnknownUser)) co_return refuse("account_suspended");
    co_return cp::Reply::Failure("timeout", "user lookup did not finish in time");
  }
  if (up.Entry.Deleted || up.Entry.Status != "active") co_return refuse("account_suspended");

  // Points into up, which lives in this coroutine's frame; check must therefore finish before the
  // handler ends, as the co_await below ensures.
  const store::Plan* plan = &up.Plan;
  int64_t uid = req.UserID;
  int port = req.Port;
  auto check = [h, ctx, uid, plan, proto, host, port] {
    return h->reservationAdmit(ctx, uid, plan, proto, host, port);
  };
  Result<reservationAnswer> res = co_await Blocking(std::move(check));
  if (!res.ok()) {
    // Once the request's own context is done, a failed lookup is expected and not worth a log
    // line.
    if (!ctx.Done()) {
      h->logger().Warn("cluster: reservation lookup for tunnel_admit",
                       {{"server", c->ID()}, {"err", res.error()}});
    }
    co_return cp::Reply::Failure("timeout", "reservation lookup did not finish in time");
  }
  if (!res->ok) {
    cp::AdmitResult r;
    // InUse is left alone because this refusal is about reservations, not open tunnels. A third
    // reserved subdomain under a limit of 2 answers "reserved_subdomain_limit" with Limit 2 and
    // InUse 0.
    r.Code = res->code;
    r.Limit = res->limit;
    r.PlanName = up.Plan.Name;
    co_return cp::Reply::Of(r);
  }

  // The count against the plan happens here: with a limit of 2 and two tunnels open, a third gets
  // "tunnel_limit", limit 2, in use 2.
  admitAnswer a = h->leases().admit(c->ID(), &up.Plan, h->now(), req.TunnelID, req.SessionID, req.UserID,
                                proto, host, req.Port, req.Replaces);
  cp::AdmitResult r;
  r.OK = a.ok;
  r.Code = a.code;
  r.Limit = a.limit;
  r.InUse = a.inUse;
  // The plan is named only when the refusal can stem from it; "server_unavailable" does not.
  if (!a.ok && a.code != "server_unavailable") r.PlanName = up.Plan.Name;
  co_return cp::Reply::Of(r);
}

asio::awaitable<cp::Reply> nodeTunnels::handlePlanGet(Context ctx, nodeConnPtr c, cp::Frame f) {
  std::shared_ptr<tunnelsHub> h = h_.lock();
  if (!h) co_return cp::Reply::Failure("internal", "control server stopping");
  cp::PlanGet req;
  if (f.Body.bytes.empty() || f.Unmarshal(req) || req.UserID <= 0) {
    co_return cp::Reply::Failure("invalid", "plan_get: bad body");
  }
  // The evidence comes before the lookup, so a node cannot read the plan of a user who has no
  // session on it.
  if (!h->sessionEvidence().Authorized(c->ID(), req.UserID)) {
    h->noteSuspicious(*c, "plan_get for a user without a session on the node");
    co_return cp::Reply::Failure("unauthorized", "no session of that user on this server");
  }
  userCache::userAndPlan up = co_await h->users()->userPlan(ctx, req.UserID);
  if (up.Err && !Is(up.Err, ErrUnknownUser)) {
    co_return cp::Reply::Failure("timeout", "plan lookup did not finish in time");
  }
  // A user the store does not have answers with every member at zero.
  if (Is(up.Err, ErrUnknownUser)) co_return cp::Reply::Of(cp::UserUpdate{});
  // The result of userPlan served only to detect errors; the reply itself is built by update().
  co_return cp::Reply::Of(h->users()->update(req.UserID).first);
}

// ---- Provisioning -------------------------------------------------------------

Error nodeChannel::KeyGenerated(std::string_view server_id, std::string_view pub_in) {
  std::string pub(qv::TrimSpace(pub_in));
  std::optional<cp::PublicKey> key = decodeNodeKey(pub);
  // The text is stored as it was given, so the prefixed form is refused even where it would
  // decode.
  if (!key || pub.starts_with("ed25519:")) return Error::New("cluster: invalid node public key");
  auto h = hub();
  if (!h) return Error::New("cluster: control server stopping");
  std::string id(server_id);
  // Derived from the hub's context, so a stopping hub ends the store call before the 10 s are up.
  auto [ctx, cancel] = WithTimeout(h->context(), 10s);
  cancelOnExit cancel_on_exit(cancel);
  // The store is written first: when that fails, the table in memory keeps its old pending key.
  if (Error e = h->st()->SetServerPendingKey(ctx, id, pub)) return e;
  // A server the table holds is changed in place; for one it lacks, the table is reloaded from the
  // store.
  if (h->servers().get(id)) {
    std::function<void(serverRow&)> change = [key, pub](serverRow& r) {
      r.PendingKey = key;
      r.PendingText = pub;
    };
    SyncWait(h->executor(), h->servers().update(id, std::move(change)));
    return Error();
  }
  return SyncWait(h->executor(), h->servers().reload(ctx));
}

// Blocks the calling thread until the key is the server's, the caller's context ends or the hub
// stops. The wait group starts at 1 and its drop to 0 is the signal.
Error nodeChannel::WaitOnline(const Context& ctx, std::string_view server_id,
                              std::string_view pub_in) {
  auto h = hub();
  if (!h) return Error::New("cluster: control server stopping");
  const Context& hub_ctx = h->context();
  std::string pub(qv::TrimSpace(pub_in));
  std::string id(server_id);
  auto signal = std::make_shared<WaitGroup>();
  signal->Add(1);
  {
    // The test for a finished promotion and the registration share one hold of mu_, so a waker
    // that takes the same lock cannot slip in between. An empty pub has nothing to compare and
    // goes straight to waiting.
    std::lock_guard lk(mu_);
    if (!pub.empty()) {
      if (auto row = h->servers().get(id); row && row->PublicText == pub) return Error();
    }
    waiters_[id].push_back(promotionWaiter{pub, signal});
  }
  // Ends with the caller's context or the hub's, whichever ends first.
  auto [wctx, wcancel] = WithCancel(ctx);
  Registration on_stop = hub_ctx.OnDone([wcancel] { wcancel(); });
  Error waited = signal->WaitBlocking(wctx);
  on_stop.Reset();
  wcancel();
  {
    std::lock_guard lk(mu_);
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      auto& list = it->second;
      // Matched by its signal and not by its key, since several callers may wait for the same key.
      // Finding nothing is fine when the entry was already taken out.
      std::erase_if(list, [&](const promotionWaiter& w) { return w.ch == signal; });
      if (list.empty()) waiters_.erase(it);
    }
  }
  // The count is looked at again because the promotion may arrive just as the context ends; the
  // promotion then wins.
  if (!waited || signal->Count() == 0) return Error();
  // The hub's stop cancels only wctx, so waited would show a plain cancellation; this test gives
  // the real cause.
  if (hub_ctx.Done()) return Error::New("cluster: control server stopping");
  return ctx.Err() ? ctx.Err() : waited;
}

// Returns nothing, so a failed write shows up only in the log and the caller carries on.
void nodeChannel::HostKeySeen(std::string_view server_id, std::string_view key,
                              std::string_view fp) {
  auto h = hub();
  if (!h) return;
  auto [ctx, cancel] = WithTimeout(h->context(), 10s);
  Error e = h->st()->SetServerHostKey(ctx, server_id, key, fp);
  cancel();
  if (e) {
    h->logger().Error("cluster: pin SSH host key",
                      {{"server", std::string(server_id)}, {"err", e}});
  }
}

}  // namespace qv::cluster
