// The node channel endpoint: the refusals before the upgrade, the upgrade,
// the TLS binding and the challenge and response that prove the node holds
// its key. The hello and the running connection are in hello.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cmath>

#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/clusterproto/wire.h"
#include "internal/server/config/config.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;

const Error errNewerHandshake = Error::New(
    "cluster: a newer handshake of this node from the same address replaced this one");

// Decides whether a request without TLS must be refused. With the mode trimmed and lowercased, "
// ACME " counts as "acme"; for a mode other than "acme" or "manual" plain HTTP is accepted. A
// loopback peer may still use plain HTTP, while an address that could not be parsed counts as
// remote. With the hub gone the answer is true, the refusing side.
bool nodeChannel::httpsRequired(const platform::http::Request& r,
                                const netguard::Addr& peer) const {
  if (r.IsTLS()) return false;
  auto h = hub();
  if (!h) return true;
  std::string mode = qv::ToLower(std::string(qv::TrimSpace(h->cfg().TLS.Mode)));
  if (mode != "acme" && mode != "manual") return false;
  return !peer.IsValid() || !isLoopback(peer);
}

// Enters a handshake in the node's list and makes room by source address: with two already running
// from one address, a third pushes out the older of them. Handshakes of the same node from other
// addresses are left alone, so one address cannot displace another's. The caller must pair this
// with endHandshake.
std::shared_ptr<handshake> nodeChannel::beginHandshake(const std::string& node_id,
                                                       const std::string& source,
                                                       CancelFunc cancel) {
  auto h = std::make_shared<handshake>();
  h->source = source;
  h->cancel = std::move(cancel);
  std::shared_ptr<handshake> out;
  {
    std::lock_guard lk(mu_);
    auto st = stateLocked(node_id);
    int same = 0;
    for (const auto& x : st->handshakes) same += x->source == source ? 1 : 0;
    if (same >= 2) {
      auto it = std::find_if(st->handshakes.begin(), st->handshakes.end(),
                             [&](const auto& x) { return x->source == source; });
      // New entries go to the back, so the first match is the oldest from this source.
      out = *it;
      st->handshakes.erase(it);
    }
    st->handshakes.push_back(h);
  }
  if (out) {
    // The flag is set before the cancel: authenticate wakes through the cancelled context and
    // reads the flag to choose between codes 4000 and 4408. Both happen after mu_ is released, so
    // whatever the cancel triggers does not run under the node lock.
    out->replaced.store(true);
    out->cancel();
  }
  return h;
}

// Removes by pointer, so it takes out this attempt and no other. A handshake that beginHandshake
// already pushed out is no longer in the list, and the call then changes nothing.
void nodeChannel::endHandshake(const std::string& node_id, const std::shared_ptr<handshake>& h) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  auto& list = it->second->handshakes;
  list.erase(std::remove(list.begin(), list.end(), h), list.end());
}

// Reads one frame before the framed connection exists, for the auth response and for the hello,
// each with its own size limit. Returns the context's error when ctx ends first, the read's error
// when the socket fails, and an invalid-frame error for a text message, as frames are binary.
asio::awaitable<Result<clusterproto::Frame>> readPreConnFrame(Context ctx,
                                                              std::shared_ptr<ws::Conn> c,
                                                              uint64_t limit) {
  c->SetReadLimit(limit);
  // The read itself is never cancelled: a WebSocket whose read was cut short
  // can no longer close with a code. It runs on a task of its own; when ctx
  // ends first the caller closes the channel, which ends that read.
  struct pending {
    std::optional<Result<ws::Message>> got;
    WaitGroup done;
  };
  // Shared between the caller and the read task, because the caller may return on a timeout while
  // the read is still running and will write its result later.
  auto p = std::make_shared<pending>();
  p->done.Add();
  auto read = [p, conn = c]() -> asio::awaitable<void> {
    Context none;
    Result<ws::Message> m = co_await conn->Read(none);
    p->got.emplace(std::move(m));
    p->done.Done();
  };
  // The lambda is handed over as an object and not called here: its captures live in the closure,
  // which co_spawn keeps until the coroutine has ended.
  asio::co_spawn(c->Executor(), std::move(read), asio::detached);
  if (Error e = co_await p->done.Wait(ctx)) co_return e;
  Result<ws::Message>& m = *p->got;
  if (!m.ok()) co_return m.error();
  if (m->type == ws::MessageType::kText) {
    co_return Wrap(clusterproto::ErrInvalidFrame, "text message");
  }
  co_return clusterproto::Decode(m->data);
}

// Closes with a code and waits at most two seconds for the close handshake, then drops the
// connection whatever came of it. The limit starts from the background context because callers
// often get here after their own context has ended, and a close under that one would end before it
// was sent.
asio::awaitable<void> closeWith(std::shared_ptr<ws::Conn> c, uint16_t code,
                                std::string_view why) {
  std::string reason(why);
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context::Background(), 2s);
  (void)co_await c->CloseHandshake(ctx, code, reason);
  cancel();
  c->Close();
}

namespace {

// Runs fn once, whichever of the two places gets there first.
class onceGuard {
 public:
  explicit onceGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~onceGuard() { run(); }
  void run() {
    // The function is taken out and the member emptied before the call, so a second run, or the
    // destructor after an explicit run, finds nothing to do. The explicit null matters because a
    // moved-from std::function has an unspecified state.
    if (fn_) {
      auto fn = std::move(fn_);
      fn_ = nullptr;
      fn();
    }
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

// Takes a node's request from the first check to the end of its connection. Up to the upgrade a
// refusal is an HTTP status that can carry Retry-After; after it, only a WebSocket close code can
// tell the node why. New checks that need a status therefore belong before the Accept call.
asio::awaitable<void> nodeChannel::serveNode(Context ctx, platform::http::Request& r,
                                             platform::http::ResponseWriter& w) {
  // Keeps the channel alive while this coroutine is suspended, and is captured by the guard that
  // ends the handshake.
  auto self = shared_from_this();
  // The hub lives as long as the channel it serves.
  std::shared_ptr<channelHub> h = hub();
  if (!h) {
    w.Header().Set("Retry-After", "5");
    writeRejection(w, 503, "unavailable", "The control server is restarting.");
    co_return;
  }
  netguard::Addr peer = peerAddr(r.remote_addr);
  if (httpsRequired(r, peer)) {
    writeRejection(w, 403, "https_required", "The node channel of this control server requires HTTPS.");
    co_return;
  }
  // Entered before the stopping check is trusted: a handler that passes it
  // is one the close waits for.
  Gate::Holder entered = conns_.TryEnter();
  if (!entered || h->stopping()) {
    w.Header().Set("Retry-After", "5");
    writeRejection(w, 503, "unavailable", "The control server is restarting.");
    co_return;
  }
  if (h->startPending()) {
    w.Header().Set("Retry-After", "5");
    writeRejection(w, 503, "unavailable", "The control server is starting.");
    co_return;
  }
  std::string source = sourceKey(peer);
  auto verdict = preauth_.Allow(source, h->now());
  bool allowed = verdict.first;
  nanoseconds retry = verdict.second;
  if (!allowed) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(retry).count();
    // Rounded up so that the node does not come back too early, and at least 1: a wait of 2.3 s
    // gives 3, one of 0.2 s or zero gives 1.
    int64_t s = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(secs)));
    w.Header().Set("Retry-After", std::to_string(s));
    writeRejection(w, 429, "too_many_connections", "Too many node connections from this address.");
    co_return;
  }

  std::string node_id(qv::TrimSpace(r.header.Get("X-Quorvane-Node")));
  bool known = false;
  if (validNodeID(node_id)) {
    auto row = h->servers().get(node_id);
    // A node with nothing but a pending key counts as known, otherwise a freshly provisioned one
    // could never reach the authentication that promotes its key.
    known = row && row->Role == "edge" && (row->PublicKey || row->PendingKey);
  }
  if (!known) {
    // Equal for every kind of unknown node, so that the answer's time tells
    // nothing; the hub's end cuts it short, a request gone meanwhile gets
    // nothing.
    Context wait_ctx;
    CancelFunc cancel;
    std::tie(wait_ctx, cancel) = WithCancel(h->context());
    Registration r1 = ctx.OnDone([cancel] { cancel(); });
    Registration r2 = r.ctx.OnDone([cancel] { cancel(); });
    (void)co_await Sleep(wait_ctx, h->timing().UnknownNodeDelay);
    cancel();
    // The sleep can end for three reasons. If the serving context or the request is over, nobody
    // is left to answer; if the time ran out or the hub ended, the 404 goes out.
    if (ctx.Done() || r.ctx.Done()) co_return;
    writeRejection(w, 404, "node_unknown",
                   "The control server does not know this node (removed, or its database was "
                   "restored).");
    co_return;
  }

  auto range = clusterproto::ParseVersionHeader(r.header.Get("X-Quorvane-Cluster-Version"));
  if (!range.ok()) {
    writeRejection(w, 409, "cluster_version",
                   "The node did not send a valid cluster protocol version range.", "",
                   clusterproto::VersionHeader());
    co_return;
  }
  // This side speaks a single version, so the overlap is either that version or empty. If it were
  // 2, a node offering 3-4 would give low 3 and high 2 and be refused, and one offering 1-3 would
  // give 2 for both.
  int low = std::max(range->first, clusterproto::kProtocolVersion);
  int high = std::min(range->second, clusterproto::kProtocolVersion);
  if (high < low) {
    writeRejection(w, 409, "cluster_version",
                   "The node and the control server have no cluster protocol version in common; "
                   "upgrade the older one.",
                   fmt::format("{}-{}", range->first, range->second), clusterproto::VersionHeader());
    co_return;
  }
  int version = high;

  Context attempt;

  CancelFunc cancel_attempt;

  // Derived from the hub's context, so stopping the hub ends the attempt, and handed to
  // beginHandshake, so a newer handshake can end it as well.
  std::tie(attempt, cancel_attempt) = WithCancel(h->context());
  cancelOnExit cancel_on_exit(cancel_attempt);
  auto hs = beginHandshake(node_id, source, cancel_attempt);
  // Leaves the list on every exit path below, including a failed upgrade, and is run early once
  // the node has authenticated.
  onceGuard end_hs([self, node_id, hs] { self->endHandshake(node_id, hs); });

  ws::AcceptOptions opts;
  Result<ws::ConnPtr> up = co_await ws::Accept(ctx, w, r, opts);
  if (!up.ok()) co_return;
  std::shared_ptr<ws::Conn> c = *up;
  log::Logger lg = h->logger().With("server", node_id);

  clusterproto::Bytes exporter;
  // Binds the authentication to this TLS session through keying material exported from it. If the
  // binding is on but no material can be had, the connection is closed and not continued unbound.
  // On plain HTTP, or with the binding off, the exporter stays empty and is passed on that way.
  if (r.IsTLS() && h->cfg().ChannelBindingOrDefault() != "off") {
    auto ex = clusterproto::Exporter(c->TLS(), clusterproto::kExporterLabel);
    if (!ex.ok() || ex->empty()) {
      Error e = ex.ok() ? Error::New("no TLS session") : ex.error();
      lg.Error("cluster: TLS exporter unavailable", {{"err", e}});
      co_await closeWith(c, 1011, "internal error");
      co_return;
    }
    exporter = std::move(*ex);
  }
  std::optional<clusterproto::Bytes> nonce =
      clusterproto::ParseNodeChallenge(r.header.Get("X-Quorvane-Node-Nonce"));

  nodeConnPtr nc = co_await authenticate(h, attempt, c, node_id, version, lg, std::move(nonce),
                                         std::move(exporter), hs);
  // Null means that authenticate has already closed the socket with its code.
  if (!nc) co_return;
  nc->peer = peer;
  nc->tls = r.IsTLS();
  // From here on the connection is no longer a handshake: newer attempts cannot push it out by the
  // per-address count, and replacement is up to registerConn.
  end_hs.run();
  if (!co_await processHello(h, c, nc)) co_return;
  co_await runNode(h, c, nc);
}

// Sends the challenge, reads the signed response and checks it against the node's stored keys, all
// within AuthTimeout. Each failing step sets a close code and breaks out, so that the close
// happens in one place at the end. Returns the new node connection, or null once the socket is
// closed.
asio::awaitable<nodeConnPtr> nodeChannel::authenticate(
    std::shared_ptr<channelHub> h, Context attempt, std::shared_ptr<ws::Conn> c,
    std::string node_id, int version, log::Logger lg,
    std::optional<clusterproto::Bytes> node_nonce, clusterproto::Bytes exporter,
    std::shared_ptr<handshake> hs) {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(attempt, h->timing().AuthTimeout);
  cancelOnExit cancel_on_exit(cancel);
  uint16_t code = 0;
  std::string reason;
  nodeConnPtr out;
  do {
    // A missing or unreadable node nonce becomes an empty one and does not end the attempt here.
    clusterproto::Bytes dial = node_nonce.value_or(clusterproto::Bytes{});
    auto ch = clusterproto::NewChallengeFresh(h->keys().control, node_id, dial, exporter, h->now());
    if (!ch.ok()) {
      lg.Error("cluster: build auth challenge", {{"err", ch.error()}});
      code = 1011, reason = "internal error";
      break;
    }
    clusterproto::AuthChallenge challenge = *ch;
    if (Error e = co_await clusterproto::WriteFrame(ctx, *c, "auth_challenge", 0, 0, challenge)) {
      code = 4408, reason = "authentication timed out";
      break;
    }
    Result<clusterproto::Frame> f = co_await readPreConnFrame(ctx, c, 16384);
    if (!f.ok()) {
      code = 4401, reason = "authentication failed";
      break;
    }
    clusterproto::AuthResponse resp;
    if (f->Type != "auth" || f->ID != 0 || f->Reply != 0 || f->Body.bytes.empty() ||
        f->Unmarshal(resp)) {
      code = 4401, reason = "authentication failed";
      break;
    }
    // Looked up again and not carried over from serveNode, as the row may have been removed or its
    // keys changed while the node was answering.
    auto row = h->servers().get(node_id);
    if (!row || resp.NodeID != node_id || row->ID != node_id) {
      lg.Warn("cluster: node authentication failed: node id mismatch");
      code = 4401, reason = "authentication failed";
      break;
    }
    std::optional<clusterproto::PublicKey> key;
    std::string pending;
    // The key id in the response picks the key, the active one first. If both stored keys have
    // that id, pending stays empty and processHello promotes nothing.
    if (row->PublicKey && clusterproto::KeyID(*row->PublicKey) == resp.KID) {
      key = row->PublicKey;
    } else if (row->PendingKey && clusterproto::KeyID(*row->PendingKey) == resp.KID) {
      key = row->PendingKey;
      pending = row->PendingText;
    } else {
      lg.Warn("cluster: node authentication failed: unknown key id");
      code = 4401, reason = "authentication failed";
      break;
    }
    // The signature is checked against the nonce this side just sent, the node id and the
    // exporter, so a response recorded from another challenge or another TLS session does not fit.
    if (Error e = clusterproto::VerifyAuthResponse(*key, node_id, challenge.CPNonce, &resp,
                                                   exporter)) {
      lg.Warn("cluster: node authentication failed: bad signature");
      code = 4401, reason = "authentication failed";
      break;
    }
    clusterproto::AuthOK ok;
    ok.ClusterVersion = version;
    if (Error e = co_await clusterproto::WriteFrame(ctx, *c, "auth_ok", 0, 0, ok)) {
      code = 4408, reason = "authentication timed out";
      break;
    }
    out = std::make_shared<nodeConn>(node_id);
    out->nodeNonce = resp.NodeNonce;
    out->version = version;
    // Non-empty exactly when the node signed with its pending key and that key has a text;
    // processHello takes this as the order to promote it.
    out->pendingKey = pending;
    out->key = *key;
    out->log = lg;
  } while (false);
  if (out) co_return out;
  // The time limit decides the code of a failure it caused: a replaced
  // handshake ends with 4000 whichever step it was in.
  if (ctx.Done() && !h->context().Done()) {
    // Replacement cancels the parent of ctx and the time limit ends ctx itself, so both look alike
    // here and the flag tells them apart. When the hub is ending, the code set by the failed step
    // stands.
    if (hs->replaced.load()) {
      code = 4000, reason = "replaced by a newer connection";
    } else {
      code = 4408, reason = "authentication timed out";
    }
  }
  co_await closeWith(c, code, reason);
  co_return nullptr;
}

}  // namespace qv::cluster
