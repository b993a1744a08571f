/*
 * Takes a node through its handshake and then keeps its channel alive. Connect reads and writes
 * single frames directly on the socket, strictly in turn: challenge, auth, auth_ok, hello, answer.
 * Only then does it wrap the socket in conn_, whose handler, the recorder, turns incoming traffic
 * into events. Run and the report methods work on conn_, so they need a node that Connect
 * returned. The sink given to Connect is shared by the handshake, the recorder and Run, which
 * reports the final close.
 */
#include "tools/testnode/node.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/log/log.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/wire.h"

namespace qv::testnode {

namespace asio = boost::asio;
namespace ws = platform::websocket;
namespace cp = clusterproto;
using namespace std::chrono_literals;

json::RawJSON ValueOf(std::string_view text) {
  if (!json::Valid(text)) return json::RawJSON{std::string(text)};
  return json::RawJSON{json::Marshal(std::string(text)).value_or("\"\"")};
}

namespace {

// Records messages and requests as events; requests get their configured
// answer, none at all when left unanswered, else an empty reply.
class recorder final : public cp::Handler {
 public:
  recorder(Sink sink, std::map<std::string, json::RawJSON> answers,
           std::set<std::string> unanswered)
      : sink_(std::move(sink)), answers_(std::move(answers)), unanswered_(std::move(unanswered)) {}
  asio::awaitable<void> HandleMessage(Context, cp::Frame f) override {
    Event e;
    e.Event = "message";
    e.Type = f.Type;
    e.Body = f.Body;
    sink_(e);
    co_return;
  }
  asio::awaitable<cp::Reply> HandleRequest(Context ctx, cp::Frame f) override {
    Event e;
    e.Event = "request";
    e.Type = f.Type;
    e.Body = f.Body;
    sink_(e);
    // The event is out before the wait starts, so a test sees the request even though no answer
    // follows. The hour is only an upper bound: the sleep also ends with ctx.
    if (unanswered_.contains(f.Type)) {
      (void)co_await Sleep(ctx, std::chrono::hours(1));
      co_return cp::Reply::None();
    }
    auto it = answers_.find(f.Type);
    if (it != answers_.end()) co_return cp::Reply::Raw(it->second);
    co_return cp::Reply::None();
  }
  // Every type goes to the one lane that Connect gives a pool of 1, so an unanswered request also
  // holds up what arrives after it.
  std::optional<cp::Lane> Lane(std::string_view) override { return cp::Lane::kControl; }

 private:
  Sink sink_;
  std::map<std::string, json::RawJSON> answers_;
  std::set<std::string> unanswered_;
};

// A close status found in the error gives code and reason; another error gives just its message as
// the reason. Without an error both stay empty and are left out of the printed line.
Event closedEvent(const Error& err) {
  Event e;
  e.Event = "closed";
  if (auto st = ws::CloseStatusOf(err)) {
    e.Code = st->code;
    e.Reason = st->reason;
  } else if (err) {
    e.Reason = err.Message();
  }
  return e;
}

std::string randomHex(int n) {
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), n);
  std::string out;
  // Two digits per byte, with the leading zero kept: 10 gives 0a, and n = 16 gives 32 characters.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

struct Node::Impl {
  Options opts;
  Sink sink;
  std::shared_ptr<ws::Conn> ws;
};

asio::awaitable<Result<std::shared_ptr<Node>>> Node::Connect(Context ctx, Options opts, Sink sink) {
  auto node = std::shared_ptr<Node>(new Node());
  node->impl_ = std::make_shared<Impl>();
  Impl& im = *node->impl_;
  im.opts = std::move(opts);
  im.sink = std::move(sink);
  const Options& o = im.opts;
  Context cctx;
  CancelFunc cancel;
  // One deadline for the dial and the whole handshake, not one per step.
  std::tie(cctx, cancel) = WithTimeout(ctx, o.timeout);
  // Releases the timeout on every co_return below, whichever step ends the handshake.
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};

  Result<cp::Bytes> dial_nonce = cp::NewNonce();
  if (!dial_nonce.ok()) co_return dial_nonce.error();
  ws::DialOptions d;
  d.ca_pem = o.ca_pem;
  d.server_name = o.server_name;
  d.headers = {{"X-Quorvane-Node", o.node_id},
               {"X-Quorvane-Cluster-Version", o.version_header},
               {"X-Quorvane-Node-Nonce", cp::B64(*dial_nonce)}};
  std::string url = o.url;
  Result<ws::ConnPtr> c = co_await ws::Dial(cctx, url, d);
  if (!c.ok()) {
    // Only an HTTP answer that refused the upgrade gives a "refused" event. A dial that failed
    // earlier, for instance on a closed port, just returns its error.
    if (const auto* he = As<ws::HandshakeError>(c.error())) {
      Event e;
      e.Event = "refused";
      e.Status = he->status;
      for (const auto& [k, v] : he->headers) e.Headers[k] = v;
      std::string body(qv::TrimSpace(he->body));
      if (!body.empty()) e.Body = ValueOf(body);
      im.sink(e);
    }
    co_return Wrapf(c.error(), "testnode: dial {}", url);
  }
  im.ws = *c;
  ws::Conn& w = *im.ws;
  bool over_tls = w.TLS() != nullptr;
  cp::Bytes exporter;
  if (over_tls) {
    auto ex = cp::Exporter(w.TLS(), cp::kExporterLabel);
    if (!ex.ok()) co_return ex.error();
    exporter = *ex;
  }

  auto fail = [&im](Error err) -> Error {
    im.sink(closedEvent(err));
    im.ws->Close();
    return err;
  };

  Result<cp::Frame> f = co_await cp::ReadFrame(cctx, w);
  if (!f.ok()) co_return fail(f.error());
  cp::AuthChallenge ch;
  // An undecodable body gives the same message as a wrong type, so "got auth_challenge" means that
  // the body did not read.
  if (f->Type != "auth_challenge" || f->Unmarshal(ch)) {
    co_return fail(Error::New("testnode: expected auth_challenge, got " + f->Type));
  }
  // The nonce sent in the dial header goes into the check together with the challenge, so it has
  // to be the same value as in this dial.
  auto check = cp::VerifyChallengeFresh(o.control_key, o.node_id, &ch, exporter, *dial_nonce,
                                        over_tls && o.require_binding);
  if (!check.ok()) {
    // The close gets 2 seconds of its own, independent of how much of the caller's time is left.
    Context x;
    CancelFunc xc;
    std::tie(x, xc) = WithTimeout(Context::Background(), 2s);
    (void)co_await w.CloseHandshake(x, 4401, "control server identity mismatch");
    xc();
    co_return fail(check.error());
  }
  if (o.silent) {
    // Waits for the control server to give up on us.
    Result<ws::Message> m = co_await w.Read(ctx);
    co_return fail(m.ok() ? Error::New("testnode: unexpected message") : m.error());
  }
  std::string auth_id = o.auth_node_id.empty() ? o.node_id : o.auth_node_id;
  auto resp = cp::NewAuthResponse(o.key, auth_id, ch.CPNonce, check->exporter);
  if (!resp.ok()) co_return fail(resp.error());
  // The key ID and the signature are altered after the response was built, so its other fields
  // stay as they were for the real key. The flip changes the lowest bit of the first byte, 0x5a to
  // 0x5b for example.
  if (!o.kid.empty()) resp->KID = o.kid;
  if (o.bad_signature && !resp->NodeSig.empty()) resp->NodeSig[0] ^= 1;
  cp::AuthResponse r = *resp;
  if (Error e = co_await cp::WriteFrame(cctx, w, "auth", 0, 0, r)) co_return fail(e);
  f = co_await cp::ReadFrame(cctx, w);
  if (!f.ok()) co_return fail(f.error());
  if (f->Type != "auth_ok") co_return fail(Error::New("testnode: expected auth_ok, got " + f->Type));
  Event ok;
  ok.Event = "auth_ok";
  ok.Body = f->Body;
  im.sink(ok);

  // Time spent in this hook counts against the handshake timeout, which is already running.
  if (o.before_hello) co_await o.before_hello();
  if (o.no_hello) {
    Result<ws::Message> m = co_await w.Read(ctx);
    co_return fail(m.ok() ? Error::New("testnode: unexpected message") : m.error());
  }

  cp::Hello hello;
  hello.NodeID = o.node_id;
  hello.ProtoMin = 1;
  hello.ProtoMax = 1;
  hello.Capabilities = o.capabilities;
  hello.Version = "0.2.1";
  hello.OS = "linux";
  hello.Arch = "amd64";
  hello.Hostname = "testnode";
  hello.InstanceID = randomHex(16);
  hello.PublicScheme = over_tls ? "https" : "http";
  hello.TLSMode = over_tls ? "cluster" : "off";
  hello.SentAt = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  hello.StartedAt = hello.SentAt;
  hello.Spool = std::vector<cp::SpoolEpoch>{};
  // The record as members, the test's own members laid over it.
  std::map<std::string, json::RawJSON> members;
  auto text = json::Marshal(hello);
  if (!text.ok()) co_return fail(text.error());
  if (Error e = json::Unmarshal(*text, members)) co_return fail(e);
  // A name that the record has is replaced, a new one is added, and for a name given twice the
  // last value wins.
  for (const auto& [k, v] : o.hello) members[k] = v;
  auto body_text = json::Marshal(members);
  if (!body_text.ok()) co_return fail(body_text.error());
  json::RawJSON body{*body_text};
  uint64_t id = o.hello_as_message ? 0 : 1;
  if (Error e = co_await cp::WriteFrame(cctx, w, "hello", id, 0, body)) co_return fail(e);
  f = co_await cp::ReadFrame(cctx, w);
  if (!f.ok()) co_return fail(f.error());
  // The answer must carry the hello's number, 1, or 0 when it went out as a message. A wrong
  // number or an error answer gives the same text as a wrong type.
  if (f->Type != "hello" || f->Reply != id || f->Err) {
    co_return fail(Error::New("testnode: expected the hello's answer, got " + f->Type));
  }
  Event ack;
  ack.Event = "hello_ack";
  ack.Body = f->Body;
  im.sink(ack);
  (void)f->Unmarshal(node->ack_);

  cp::ConnOptions co;
  co.LanePools[cp::Lane::kControl] = 1;
  co.Name = "control";
  // A request left unanswered holds its worker until the control server
  // gives up, not the lane's own 2 seconds.
  if (!o.unanswered.empty()) co.LaneTimeouts[cp::Lane::kControl] = 60s;
  node->conn_ = cp::NewConn(im.ws, std::make_shared<recorder>(im.sink, o.answers, o.unanswered),
                            log::Logger::Discard(), std::move(co));
  co_return node;
}

Error Node::TunnelStarted(const cp::TunnelRecord& r) { return conn_->Send("tunnel_started", r); }
Error Node::TunnelEnded(const cp::TunnelEnd& e) { return conn_->Send("tunnel_ended", e); }
Error Node::TunnelStats(const cp::TunnelStats& s) { return conn_->Send("tunnel_stats", s); }
Error Node::SessionClosed(const cp::SessionClosed& s) { return conn_->Send("session_closed", s); }

// The body is passed on without being read into its record, so a test can send one that the typed
// methods could not express.
Error Node::Report(std::string_view type, const json::RawJSON& body) {
  if (type != "tunnel_started" && type != "tunnel_ended" && type != "tunnel_stats" &&
      type != "session_closed") {
    return Error::New(fmt::format("testnode: {} is not a tunnel report", type));
  }
  return conn_->Send(type, body);
}

asio::awaitable<Error> Node::Run(Context ctx) {
  Context rctx;
  CancelFunc cancel;
  std::tie(rctx, cancel) = WithCancel(ctx);
  // The heartbeat task is detached and may finish after Run, so it holds its own copies of the
  // connection and context instead of reaching through this.
  auto conn = conn_;
  auto every = impl_->opts.heartbeat;
  // Heartbeats on a task of their own, until the run ends. The executor and
  // the task are named first: no temporary may share an expression with a
  // co_await.
  auto ex = co_await asio::this_coro::executor;
  auto beat = [conn, every, rctx]() -> asio::awaitable<void> {
        for (;;) {
          // Sleeps first, so the first heartbeat goes out one interval after the start. The next
          // sleep begins only once the request is over, so at most one heartbeat is pending. A
          // failed one is ignored, as the channel's end shows in conn->Run.
          if (co_await Sleep(rctx, every)) co_return;
          cp::Heartbeat hb;
          hb.SentAt = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
          hb.Accepting = true;
          cp::HeartbeatAck ack;
          (void)co_await conn->Request(rctx, "heartbeat", hb, &ack);
        }
  };
  asio::co_spawn(ex, std::move(beat), asio::detached);
  Error e = co_await conn->Run(rctx);
  // When the channel closes by itself, ctx is still live; without this the heartbeat loop would go
  // on with a dead connection.
  cancel();
  impl_->sink(closedEvent(e));
  co_return e;
}

}  // namespace qv::testnode
