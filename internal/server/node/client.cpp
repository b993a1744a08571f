// The channel's reconnect loop, one attempt (dial, refusal, authentication,
// hello, the established connection) and the requests and events.
#include "internal/server/node/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/clusterproto/wire.h"
#include "internal/server/node/app.h"
#include "internal/server/node/executor.h"

namespace qv::node {

namespace asio = boost::asio;
namespace cp = clusterproto;
namespace ws = platform::websocket;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Error errTooManyRequests =
    Error::New("node: too many requests to the control server right now");
const Error errControlUnreachable = Error::New("node: the control server is not reachable");

// ---- back-off ----

double uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

nanoseconds jitter(nanoseconds d, double u) {
  if (d <= nanoseconds(0)) return nanoseconds(0);
  return nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * (0.8 + 0.4 * u)));
}

nanoseconds backoff::next(const std::function<double()>& rnd) {
  cur = cur <= nanoseconds(0) ? min : cur * 2;
  if (cur > max) cur = max;
  return jitter(cur, rnd());
}

nanoseconds reconnectState::after(const outcome& o, const std::function<double()>& rnd) {
  switch (o.kind) {
    case outcome::kRejected:
      failures++;
      return o.wait > nanoseconds(0) ? o.wait : reject.next(rnd);
    case outcome::kEnded:
      failures = 0;
      if (o.established >= resetAfter || o.restart) {
        normal.reset();
        reject.reset();
      }
      return normal.next(rnd);
    case outcome::kFailed:
    case outcome::kStopped:
      break;
  }
  failures++;
  return normal.next(rnd);
}

// ---- refusals ----

refusal classifyRefusal(int status, std::string_view retry_after, std::string_view body,
                        const std::string& node_id, const Timing& t,
                        const std::function<double()>& rnd) {
  cp::Rejection rej;
  if (json::Unmarshal(body, rej)) rej = cp::Rejection{};
  const std::string& code = rej.Error.Code;
  refusal r;
  r.out.kind = outcome::kRejected;
  if (code == "https_required" || status == 403) {
    r.level = log::Level::kError;
    r.msg = "node: the control server requires HTTPS for the node channel (check node.control_url)";
    r.attrs = {{"status", status}, {"code", code}};
    r.out.wait = jitter(t.RetryLong, rnd());
  } else if (code == "too_many_connections" || status == 429) {
    r.useFailureLevel = true;
    r.msg = "node: the control server is rate-limiting this node; backing off";
    r.attrs = {{"status", status}};
    std::string text(TrimSpace(retry_after));
    if (!text.empty() && text.size() <= 4 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int n = std::stoi(text);
      if (n >= 1 && n <= 3600) r.out.wait = jitter(seconds(n), rnd());
    }
  } else if (code == "node_unknown" || status == 404) {
    r.level = log::Level::kError;
    r.msg =
        "node: the control server does not know this node (removed, or its database was "
        "restored); still serving and retrying";
    r.attrs = {{"node_id", node_id}};
  } else if (code == "cluster_version" || status == 409) {
    r.level = log::Level::kError;
    r.msg =
        "node: no common cluster protocol version with the control server; still serving and "
        "retrying";
    r.attrs = {{"node_range", cp::VersionHeader()}, {"cp_range", rej.CPRange}};
    r.out.wait = jitter(t.RetryLong, rnd());
  } else if (status >= 500) {
    r.useFailureLevel = true;
    r.msg = "node: the control server answered with an error; retrying";
    r.attrs = {{"status", status}};
    r.out.kind = outcome::kFailed;
  } else {
    r.useFailureLevel = true;
    r.msg = "node: the control server refused the node channel; retrying";
    r.attrs = {{"status", status}, {"code", code}};
  }
  return r;
}

// ---- connection state ----

connState::connState() {
  reconciledWG.Add();
  syncedWG.Add();
}

void connState::touch() {
  lastRecv.store(
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool connState::markSynced() {
  if (isSynced.exchange(true)) return false;
  syncedWG.Done();
  return true;
}

void connState::markReconciled() {
  if (isRecon.exchange(true)) return;
  reconciledWG.Done();
}

void connState::nudgeUsage() {
  if (!nudged.exchange(true)) nudge.Release();
}

// ---- the channel ----

channel::channel(channelContext* node, controlContext* control)
    : node_(node),
      control_(control),
      log_(node->logger().With({{"component", "control"}})),
      t_(node->timing()),
      budget_(250, 500) {}

Result<std::shared_ptr<channel>> channel::New(channelContext* node, controlContext* control) {
  auto tls = controlTLSConfig(node->cfg().Node.ControlURL, node->cfg().Node.ControlCAFile);
  if (!tls.ok()) return tls.error();
  auto c = std::shared_ptr<channel>(new channel(node, control));
  c->tls_ = *tls;
  c->rs_.normal = backoff{c->t_.BackoffMin, c->t_.BackoffMax, {}};
  c->rs_.reject = backoff{c->t_.RejectBackoffMin, c->t_.RejectBackoffMax, {}};
  c->rs_.resetAfter = c->t_.BackoffReset;
  return c;
}

bool channel::charged(std::string_view type) {
  return type == "ticket_redeem" || type == "resume_redeem" || type == "tunnel_admit" ||
         type == "plan_get";
}

std::pair<std::shared_ptr<connState>, int> channel::current() {
  std::shared_ptr<connState> cs;
  {
    std::lock_guard g(mu_);
    cs = cs_;
  }
  if (!cs) return {nullptr, 0};
  int64_t now =
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (nanoseconds(now - cs->lastRecv.load()) > t_.DegradedAfter) return {cs, 0};
  return {cs, cs->isRecon.load() ? 2 : 1};
}

void channel::closeForShutdown(std::chrono::nanoseconds within) {
  std::shared_ptr<connState> cs;
  {
    std::lock_guard g(mu_);
    cs = cs_;
  }
  if (cs && cs->conn) cs->conn->Close(1001, "shutting down", within);
}

void channel::logFailure(const std::string& msg, std::vector<log::Attr> attrs) {
  int f = rs_.failures;
  log::Level lv = (f == 0 || f % 10 == 9) ? log::Level::kWarn : log::Level::kDebug;
  log_.Log(lv, msg, attrs);
}

std::pair<size_t, size_t> channel::backlogSizes() {
  std::lock_guard g(evMu_);
  return {endedSessions_.size(), endedTunnels_.size()};
}

// ---- events ----

void channel::event(const std::string& type, json::RawJSON body, std::function<void()> down) {
  std::lock_guard g(evMu_);
  dispatchLocked(pendingEvent{type, std::move(body), std::move(down)});
}

void channel::dispatchLocked(pendingEvent ev) {
  std::shared_ptr<connState> cs;
  {
    std::lock_guard g(mu_);
    cs = cs_;
  }
  if (cs && cs->snapshotting) {
    cs->deferred.push_back(std::move(ev));
    return;
  }
  if (cs && !cs->conn->Send(ev.t, ev.body)) return;
  if (ev.down) ev.down();
}

// Called under evMu (a fallback of dispatchLocked).
void channel::backlogTunnelEnd(cp::TunnelEnd rec) {
  endedTunnels_.push_back(endedTunnel{++nextEvent_, std::move(rec)});
  if (endedTunnels_.size() > kBacklogCap) {
    endedTunnels_.erase(endedTunnels_.begin(),
                        endedTunnels_.begin() + (endedTunnels_.size() - kBacklogCap));
  }
}

void channel::backlogSessionEnd(cp::SessionRecord rec) {
  endedSessions_.push_back(endedSession{++nextEvent_, std::move(rec)});
  if (endedSessions_.size() > kBacklogCap) {
    endedSessions_.erase(endedSessions_.begin(),
                         endedSessions_.begin() + (endedSessions_.size() - kBacklogCap));
  }
}

// ---- the reconnect loop ----

asio::awaitable<void> channel::run(Context ctx) {
  for (;;) {
    if (ctx.Done() || removed()) co_return;
    outcome o = co_await attempt(ctx);
    if (o.kind == outcome::kStopped || removed()) co_return;
    nanoseconds wait = rs_.after(o, rnd);
    if (onWait) onWait(wait);
    if (co_await Sleep(ctx, wait)) co_return;
  }
}

namespace {

// Closes with a code and reason within a short limit, then drops the
// connection.
asio::awaitable<void> closeWith(ws::Conn& w, uint16_t code, std::string reason) {
  auto [c, cancel] = WithTimeout(Context::Background(), seconds(2));
  (void)co_await w.CloseHandshake(c, code, reason);
  cancel();
  w.Close();
}

std::string headerOf(const std::vector<std::pair<std::string, std::string>>& hs,
                     std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (platform::http::EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace

asio::awaitable<outcome> channel::attempt(Context ctx) {
  outcome failed{outcome::kFailed};
  outcome rejected{outcome::kRejected};
  // 1: this dial's nonce.
  auto nonce = cp::NewNonce();
  if (!nonce.ok()) {
    log_.Error("node: no randomness for the channel handshake", {{"err", nonce.error()}});
    co_return failed;
  }
  const config::Config& cfg = node_->cfg();
  // 2-3: the dial.
  ws::DialOptions d;
  d.headers = {{"X-Quorvane-Node", node_->NodeID()},
               {"X-Quorvane-Cluster-Version", cp::VersionHeader()},
               {"X-Quorvane-Node-Nonce", cp::B64(*nonce)},
               {"User-Agent", "quorvane-node/" + node_->version()}};
  d.ca_pem = tls_.caPEM;
  d.server_name = tls_.serverName;
  d.read_limit = 8 * 1024 * 1024;
  std::string url = cfg.Node.ControlURL;
  Context dctx;
  CancelFunc dcancel;
  std::tie(dctx, dcancel) = WithTimeout(ctx, t_.DialTimeout);
  Result<ws::ConnPtr> dialed = co_await ws::Dial(dctx, url, d);
  dcancel();
  if (!dialed.ok()) {
    if (const auto* he = As<ws::HandshakeError>(dialed.error()); he && he->status != 0 &&
                                                                 he->status != 101) {
      std::string retry = headerOf(he->headers, "Retry-After");
      refusal r = classifyRefusal(he->status, retry, he->body, node_->NodeID(), t_, rnd);
      if (r.useFailureLevel) {
        logFailure(r.msg, r.attrs);
      } else {
        log_.Log(r.level, r.msg, r.attrs);
      }
      co_return r.out;
    }
    if (!ctx.Done()) {
      logFailure("node: cannot reach the control server; retrying", {{"err", dialed.error()}});
    }
    co_return failed;
  }
  ws::ConnPtr w = *dialed;
  // 4: the TLS exporter.
  cp::Bytes exporter;
  if (w->TLS() != nullptr) {
    auto ex = cp::Exporter(w->TLS(), cp::kExporterLabel);
    if (!ex.ok()) {
      co_await closeWith(*w, 1011, "tls exporter");
      log_.Error("node: TLS exporter unavailable", {{"err", ex.error()}});
      co_return failed;
    }
    exporter = *ex;
  }

  // 5: authentication.
  cp::Bytes conn_nonce;
  {
    Context actx;
    CancelFunc acancel;
    std::tie(actx, acancel) = WithTimeout(ctx, t_.AuthTimeout);
    struct cancelOnExit {
      CancelFunc c;
      ~cancelOnExit() { c(); }
    } ac{acancel};
    Result<cp::Frame> f = co_await cp::ReadFrame(actx, *w);
    if (!f.ok()) {
      w->Close();
      logFailure("node: no authentication challenge from the control server", {{"err", f.error()}});
      co_return failed;
    }
    cp::AuthChallenge ch;
    if (f->Type != "auth_challenge" || f->Unmarshal(ch)) {
      co_await closeWith(*w, 4401, "control server identity mismatch");
      log_.Error("node: the control server did not start with an authentication challenge");
      co_return rejected;
    }
    bool wss = url.size() >= 6 && platform::http::EqualFold(std::string_view(url).substr(0, 6), "wss://");
    bool require = cfg.Node.ChannelBindingEnabled() && wss;
    auto check = cp::VerifyChallengeFresh(node_->controlKey(), node_->NodeID(), &ch, exporter,
                                          *nonce, require);
    if (!check.ok()) {
      co_await closeWith(*w, 4401, "control server identity mismatch");
      log_.Error(
          "node: control server identity mismatch: its challenge does not verify with the pinned "
          "control key",
          {{"err", check.error()},
           {"control_kid", ch.ControlKID},
           {"pinned_kid", node_->ControlKeyID()}});
      co_return rejected;
    }
    // A control server that once signed this connection's nonce always does:
    // an unbound challenge then may be a replay.
    bool refuse = !node_->acceptChallenge(check->node_bound, ch.Binding == cp::kBindingNone);
    if (refuse) {
      co_await closeWith(*w, 4401, "control server identity mismatch");
      log_.Error(
          "node: refusing an auth challenge that does not cover this connection's nonce "
          "(possible replay; the control server signed node nonces before)",
          {{"control_kid", ch.ControlKID}});
      co_return rejected;
    }
    auto resp = cp::NewAuthResponse(node_->key(), node_->NodeID(), ch.CPNonce, check->exporter);
    if (!resp.ok()) {
      w->Close();
      co_return failed;
    }
    cp::AuthResponse r = *resp;
    if (Error e = co_await cp::WriteFrame(actx, *w, "auth", 0, 0, r)) {
      w->Close();
      co_return failed;
    }
    f = co_await cp::ReadFrame(actx, *w);
    if (!f.ok()) {
      w->Close();
      auto st = ws::CloseStatusOf(f.error());
      if (st && st->code == 4401) {
        log_.Error(
            "node: the control server rejected this node's key (reinstall the node if its key "
            "was replaced)");
        co_return rejected;
      }
      logFailure("node: authentication with the control server did not finish",
                 {{"err", f.error()}});
      co_return failed;
    }
    if (f->Type != "auth_ok") {
      co_await closeWith(*w, 4401, "unexpected frame");
      log_.Error("node: unexpected frame instead of auth_ok", {{"type", f->Type.substr(0, 64)}});
      co_return rejected;
    }
    conn_nonce = r.NodeNonce;
  }

  // 6: hello.
  cp::HelloAck ack;
  Time t0, t1;
  {
    Context hctx;
    CancelFunc hcancel;
    std::tie(hctx, hcancel) = WithTimeout(ctx, t_.HelloTimeout);
    struct cancelOnExit {
      CancelFunc c;
      ~cancelOnExit() { c(); }
    } hc{hcancel};
    cp::Hello hello = node_->helloMessage();
    t0 = node_->clock().Raw();
    if (Error e = co_await cp::WriteFrame(hctx, *w, "hello", 1, 0, hello)) {
      w->Close();
      co_return failed;
    }
    std::optional<Result<cp::Frame>> read;
    for (;;) {
      Result<cp::Frame> r = co_await cp::ReadFrame(hctx, *w);
      if (!r.ok() || r->Reply == 1) {
        read.emplace(std::move(r));
        break;
      }
    }
    Result<cp::Frame>& f = *read;
    if (!f.ok()) {
      w->Close();
      logFailure("node: no hello_ack from the control server", {{"err", f.error()}});
      co_return failed;
    }
    t1 = node_->clock().Raw();
    if (f->Err) {
      co_await closeWith(*w, 1000, "hello refused");
      log_.Error("node: the control server refused hello",
                 {{"code", f->Err->Code}, {"message", f->Err->Message.substr(0, 200)}});
      co_return rejected;
    }
    if (Error e = f->Unmarshal(ack)) {
      co_await closeWith(*w, 1008, "invalid hello_ack");
      log_.Error("node: invalid hello_ack", {{"err", e}});
      co_return rejected;
    }
  }

  // 7-9: the established connection.
  auto cs = std::make_shared<connState>();
  cs->nonce = conn_nonce;
  cs->ack = ack;
  cs->connected = std::chrono::steady_clock::now();
  cs->flush = ack.FlushSeconds > 0 ? nanoseconds(seconds(ack.FlushSeconds)) : t_.DefaultFlush;
  cs->touch();
  node_->applyHelloAck(*cs, t0, t1);
  {
    channelContext* node = node_;
    auto settle = [node, acked = cs->ack] { node->settleHelloAck(acked); };
    co_await Blocking(std::move(settle));
  }
  cp::ConnOptions co;
  co.LanePools[cp::Lane::kControl] = 1;
  co.PingInterval = t_.PingInterval;
  co.IdleTimeout = t_.IdleTimeout;
  co.Name = "control";
  auto handler = std::make_shared<connHandler>(shared_from_this(), cs);
  cs->conn = cp::NewConn(w, handler, log_, std::move(co));

  auto ex = co_await asio::this_coro::executor;
  auto run_done = std::make_shared<WaitGroup>();
  auto run_err = std::make_shared<Error>();
  run_done->Add();
  auto conn = cs->conn;
  auto runner = [conn, ctx, run_done, run_err]() -> asio::awaitable<void> {
    *run_err = co_await conn->Run(ctx);
    run_done->Done();
  };
  asio::co_spawn(ex, std::move(runner), asio::detached);
  {
    std::lock_guard g(mu_);
    cs_ = cs;
  }
  log_.Info("node: connected to the control server", {{"server_name", ack.Name},
                                                       {"region", ack.Region},
                                                       {"admin_state", ack.AdminState},
                                                       {"cluster_version", ack.ClusterVersion}});
  // 10: the connection's two tasks.
  auto tasks = std::make_shared<WaitGroup>();
  tasks->Add(2);
  auto self = shared_from_this();
  auto sync_task = [self, cs, tasks]() -> asio::awaitable<void> {
    co_await self->initialSync(cs);
    tasks->Done();
  };
  auto beat_task = [self, cs, tasks]() -> asio::awaitable<void> {
    co_await self->heartbeats(cs);
    tasks->Done();
  };
  asio::co_spawn(asio::make_strand(ex), std::move(sync_task), asio::detached);
  asio::co_spawn(asio::make_strand(ex), std::move(beat_task), asio::detached);

  // 11: the end.
  (void)co_await run_done->Wait(Context());
  {
    std::lock_guard eg(evMu_);
    std::lock_guard g(mu_);
    if (cs_ == cs) cs_.reset();
  }
  (void)co_await tasks->Wait(Context());
  nanoseconds established = std::chrono::steady_clock::now() - cs->connected;
  Error err = *run_err;
  int code = -1;
  if (auto st = ws::CloseStatusOf(err)) code = st->code;

  // 12: the outcome.
  if (removed()) co_return outcome{outcome::kStopped};
  outcome ended{outcome::kEnded};
  ended.established = established;
  if (ctx.Done()) co_return ended;
  if (code == 4401) {
    log_.Error("node: the control server closed the channel: authentication failed");
    co_return rejected;
  }
  if (code == 4000) {
    log_.Warn(
        "node: the control server replaced this channel with a newer connection of this node id "
        "(is another instance running?)");
    co_return ended;
  }
  if (cs->restart.load()) {
    log_.Info("node: the control server is restarting; reconnecting");
    ended.restart = true;
    co_return ended;
  }
  auto online = std::chrono::duration_cast<seconds>(established + std::chrono::milliseconds(500));
  log_.Warn("node: channel to the control server closed; reconnecting",
            {{"err", err}, {"online", FormatDuration(online)}});
  co_return ended;
}

}  // namespace qv::node
