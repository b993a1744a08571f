#include "tools/testagent/agent.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cctype>
#include <fstream>
#include <list>
#include <sstream>
#include <tuple>

#include "internal/platform/context/await.h"
#include "internal/platform/json/json.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/stream/copy.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/proto/frame_io.h"

namespace qv::testagent {

namespace asio = boost::asio;
namespace ws = qv::platform::websocket;
namespace mux = qv::platform::mux;
using boost::system::error_code;
using platform::StreamPtr;

namespace {

using Signal = asio::experimental::concurrent_channel<void(error_code)>;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Errorf("testagent: read {}: cannot open", path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "host:port" of a ws:// or wss:// URL, the port filled in from the scheme;
// the key of Options::resolve.
std::string URLHostPort(std::string_view url) {
  const bool tls = url.starts_with("wss://");
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  start += 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  std::size_t colon = authority.rfind(':');
  bool has_port =
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
  if (has_port) return std::string(authority);
  return std::string(authority) + (tls ? ":443" : ":80");
}

asio::awaitable<error_code> WriteAll(const StreamPtr& s, const char* p, std::size_t n) {
  platform::AsyncStream as(s);
  auto [ec, w] =
      co_await asio::async_write(as, asio::buffer(p, n), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> CloseWrite(const StreamPtr& stream) {
  // The frame holds the stream; the initiation captures only a raw pointer
  // (a closure holding a shared_ptr inside a co_await expression is
  // destroyed twice by g++ 12).
  StreamPtr keep = stream;
  platform::Stream* s = keep.get();
  auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(tok), void(error_code)>(
      [s](auto h) { s->AsyncCloseWrite(std::move(h)); }, tok);
}

}  // namespace

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  Options opts;
  ws::ConnPtr conn;
  mux::SessionPtr session;
  StreamPtr ctl;

  mutable std::mutex mu;
  std::vector<Received> messages;                                       // mu
  std::list<std::shared_ptr<Signal>> waiters;                           // mu
  std::map<std::string, std::string> local_by_tunnel;                   // mu
  std::vector<std::pair<proto::TunnelReq, proto::TunnelResp>> tunnels;  // mu
  std::vector<ServedStream> streams;                                    // mu
  // Each served stream's byte counts (to the local address, from it), in
  // the order of streams: counted by its copies with no lock (the lock
  // shared by every loop, taken for each piece copied, made the two loops of
  // a busy agent wait for each other), read into the records by Streams().
  using ByteCounts = std::array<std::atomic<int64_t>, 2>;
  std::vector<std::shared_ptr<ByteCounts>> counts;  // mu
  std::string session_id;                                               // mu
  Error read_err;            // mu: why the reader stopped
  bool reader_done = false;  // mu
  std::atomic<int64_t> n_streams{0}, to_local{0}, from_local{0};
  std::atomic<uint64_t> next_req{1};
  bool reader_started = false;

  std::unique_ptr<Signal> write_token;

  // How many control messages came so far (Messages() would copy them all).
  std::size_t MessageCount() const {
    std::lock_guard lk(mu);
    return messages.size();
  }

  void Notify() {
    std::list<std::shared_ptr<Signal>> w;
    {
      std::lock_guard lk(mu);
      w.swap(waiters);
    }
    for (auto& s : w) s->try_send(error_code());
  }

  asio::awaitable<Error> WriteFrame(const Result<std::string>& frame) {
    if (!ctl) co_return Error::New("testagent: no control stream");
    if (!frame.ok()) co_return frame.error();
    // One writer at a time on the control stream.
    co_await write_token->async_receive(asio::as_tuple(asio::use_awaitable));
    auto ec = co_await WriteAll(ctl, frame->data(), frame->size());
    write_token->try_send(error_code());
    if (ec) co_return Errorf("testagent: write control message: {}", ec.message());
    co_return Error();
  }

  void Record(proto::Envelope env) {
    Received r;
    r.env = std::move(env);
    r.at = std::chrono::system_clock::now();
    r.mono = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      if (r.env.Type == proto::MsgAuthResp) {
        proto::AuthResp ar;
        if (!r.env.Decode(ar) && ar.OK) session_id = ar.SessionID;
      }
      r.index = messages.size();
      messages.push_back(std::move(r));
    }
    Notify();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> self) {
    Error err;
    for (;;) {
      auto m = co_await proto::ReadMsg(*self->ctl);
      if (!m.ok()) {
        err = m.error();
        break;
      }
      self->Record(std::move(*m));
    }
    {
      std::lock_guard lk(self->mu);
      self->read_err = err;
      self->reader_done = true;
    }
    self->Notify();
  }

  void StartReader() {
    if (reader_started) return;
    reader_started = true;
    asio::co_spawn(ctl->get_executor(), ReadLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto s = co_await self->session->Accept(Context());
      if (!s.ok()) break;
      self->n_streams.fetch_add(1);
      StreamPtr st = *s;
      // Each stream is served on the loops in turn: its local connection
      // and both copies live there, and the session's loop keeps only the
      // multiplexer's own work, as the edge does with its visitors (one
      // loop for everything bounded a tunnel at that loop's speed).
      Runtime* rt = Runtime::Current();
      auto ex = rt ? rt->NextLoop() : st->get_executor();
      asio::co_spawn(ex, Serve(self, st), asio::detached);
    }
    self->Notify();
  }

  // One direction of a served stream. An HTTP stream is copied as the edge
  // copies (pooled buffers, the next read posted while the last piece is
  // written) on the local connection's loop: an agent reads its multiplexed
  // streams as eagerly as the edge does, so window grants go back as soon as
  // bytes are taken. A TCP tunnel's stream, a bulk copy (across_loops), has
  // its source read on its own loop and its destination written on its own
  // (platform::CopyAcrossLoops): towards the edge, the session's loop, which
  // cuts and writes every 4 KiB frame, then finds the next pieces waiting
  // whenever a write ends; from the edge, the stream's bytes are taken on the
  // session's loop as they arrive, so its window grants leave at once. The
  // frames on the wire are the same either way. A clean end of the source
  // half-closes the destination, a failure ends both. Runs on the
  // destination's loop.
  static asio::awaitable<void> Pump(std::shared_ptr<Impl> self, StreamPtr from, StreamPtr to,
                                    bool towards_local, std::shared_ptr<ByteCounts> counts,
                                    bool across_loops, std::shared_ptr<Signal> done) {
    platform::CopyHooks hooks;
    Impl* d = self.get();
    hooks.on_written = [d, towards_local, c = counts.get()](std::size_t n) {
      const auto bytes = static_cast<int64_t>(n);
      (towards_local ? d->to_local : d->from_local).fetch_add(bytes, std::memory_order_relaxed);
      (*c)[towards_local ? 0 : 1].fetch_add(bytes, std::memory_order_relaxed);
    };
    bool clean = false;
    if (across_loops) {
      clean = co_await platform::CopyAcrossLoops(to, from, std::move(hooks));
    } else {
      clean = co_await platform::CopyStream(to, from, std::move(hooks));
    }
    if (clean) {
      // Half-close: the other side learns that this direction is done.
      co_await CloseWrite(to);
    } else {
      CloseOn(from);
      CloseOn(to);
    }
    done->try_send(error_code());
  }

  // Closes a stream on its own loop: the two ends of a bulk stream live on
  // different loops, and a TCP stream is touched on its loop only.
  static void CloseOn(StreamPtr s) {
    auto ex = s->get_executor();
    asio::dispatch(ex, [s = std::move(s)] { s->Close(); });
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, StreamPtr st) {
    Context hctx;
    CancelFunc hcancel;
    std::tie(hctx, hcancel) = WithTimeout(Context(), self->opts.timeout);
    auto h = co_await Await(hctx, proto::ReadStreamHeader(*st));
    hcancel();
    ServedStream rec;
    std::size_t idx = 0;
    std::shared_ptr<ByteCounts> counts;
    std::string local;
    if (h.ok() && h->ok()) {
      rec.header = **h;
      std::lock_guard lk(self->mu);
      auto it = self->local_by_tunnel.find(rec.header.TunnelID);
      local = it != self->local_by_tunnel.end() ? it->second : self->opts.default_local_addr;
    } else {
      rec.error = h.ok() ? h->error().Message() : h.error().Message();
    }
    rec.local_addr = local;
    if (rec.error.empty() && local.empty()) rec.error = "no local address for this tunnel";
    {
      std::lock_guard lk(self->mu);
      idx = self->streams.size();
      self->streams.push_back(rec);
      self->counts.push_back(std::make_shared<ByteCounts>());
      counts = self->counts.back();
    }
    if (!rec.error.empty()) {
      st->Close();
      self->Notify();
      co_return;
    }
    // A TCP tunnel's stream is a bulk copy: its local connection lives on
    // another loop than the session's where there is one, and each copy is
    // split between the two (SplitPump), so that the session's loop does
    // little but write and read the frames. An HTTP stream's few
    // small pieces are copied on one loop, as it was served.
    const bool bulk = rec.header.Proto == "tcp";
    auto local_ex = co_await asio::this_coro::executor;
    if (bulk) local_ex = OtherLoop(st->get_executor(), local_ex);
    auto lc = co_await DialLocal(local_ex, local, self->opts.timeout);
    if (!lc.ok()) {
      {
        std::lock_guard lk(self->mu);
        self->streams[idx].error = lc.error().Message();
        self->streams[idx].done = true;
      }
      st->Close();
      self->Notify();
      co_return;
    }
    StreamPtr local_s = *lc;
    auto ex = co_await asio::this_coro::executor;
    auto d1 = std::make_shared<Signal>(ex, 1);
    auto d2 = std::make_shared<Signal>(ex, 1);
    // Each pump runs on its destination's loop; an HTTP stream's two run on
    // the local connection's.
    asio::co_spawn(local_s->get_executor(), Pump(self, st, local_s, true, counts, bulk, d1),
                   asio::detached);
    asio::co_spawn(bulk ? st->get_executor() : local_s->get_executor(),
                   Pump(self, local_s, st, false, counts, bulk, d2), asio::detached);
    co_await d1->async_receive(asio::as_tuple(asio::use_awaitable));
    co_await d2->async_receive(asio::as_tuple(asio::use_awaitable));
    st->Close();
    CloseOn(local_s);
    {
      std::lock_guard lk(self->mu);
      self->streams[idx].done = true;
    }
    self->Notify();
  }

  // A loop of the runtime other than the session's (which runs session_ex),
  // or fallback when there is none.
  static asio::any_io_executor OtherLoop(const asio::any_io_executor& session_ex,
                                         asio::any_io_executor fallback) {
    int session_loop = -1, loop = -1;
    Runtime* rt = Runtime::Of(session_ex, &session_loop);
    if (!rt || rt->LoopCount() < 2) return fallback;
    if (Runtime::Of(fallback, &loop) == rt && loop != session_loop) return fallback;
    return rt->LoopExecutor((session_loop + 1) % rt->LoopCount());
  }

  static asio::awaitable<Result<StreamPtr>> DialLocal(asio::any_io_executor ex,
                                                      const std::string& addr,
                                                      std::chrono::milliseconds timeout) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) co_return Errorf("testagent: bad local address {}", addr);
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    if (std::string loop = LoopbackFor(host); !loop.empty()) host = loop;
    asio::ip::tcp::socket sock(ex);
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(Context(), timeout);
    platform::ConnectTCPResult c = co_await platform::ConnectTCP(ctx, sock, host, port);
    cancel();
    if (c.err) {
      if (c.at_resolve) co_return Wrapf(c.err, "testagent: resolve {}", addr);
      co_return Wrapf(c.err, "testagent: connect {}", addr);
    }
    co_return platform::NewTCPStream(std::move(sock));
  }
};

asio::awaitable<Result<std::shared_ptr<Agent>>> Agent::Connect(Context ctx, const Options& opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  ws::DialOptions dopts;
  dopts.server_name = impl->opts.server_name;
  dopts.ca_pem = impl->opts.ca_pem;
  dopts.write_frame_size = impl->opts.frame_size;
  dopts.frames_per_write = impl->opts.frames_per_write;
  // An agent's connection waits for a few small answers in turn, and a
  // swarm holds thousands: giving its TLS buffers back at every wait and
  // taking them again (pages unmapped, with their TLB shoot-downs, and
  // OpenSSL's buffers freed and made again) cost a burst of 10,000 about a
  // twentieth of the swarm's CPU. The wire stays the same.
  dopts.keep_tls_buffers = true;
  const std::string url_host_port = URLHostPort(impl->opts.url);
  if (auto to = impl->opts.resolve.find(url_host_port); to != impl->opts.resolve.end()) {
    dopts.connect_host = to->second;
  } else if (auto colon = url_host_port.rfind(':'); colon != std::string::npos) {
    // The URL's host stays the Host header (the dashboard host the server
    // routes by); only the address dialled is loopback.
    dopts.connect_host = LoopbackFor(url_host_port.substr(0, colon));
  }
  dopts.tls_context = impl->opts.tls_context;
  if (!dopts.tls_context && dopts.ca_pem.empty() && !impl->opts.ca_file.empty()) {
    auto pem = ReadFile(impl->opts.ca_file);
    if (!pem.ok()) co_return pem.error();
    dopts.ca_pem = *pem;
  }
  Context dctx;
  CancelFunc dcancel;
  std::tie(dctx, dcancel) = WithTimeout(ctx, impl->opts.timeout);
  std::string url = impl->opts.url;
  auto c = co_await ws::Dial(dctx, url, dopts);
  dcancel();
  if (!c.ok()) co_return Wrapf(c.error(), "testagent: dial {}", url);
  impl->conn = *c;
  StreamPtr bytes = ws::NetStream(impl->conn);
  mux::Settings settings;
  settings.LogOutput = nullptr;
  auto s = mux::Client(bytes, settings);
  if (!s.ok()) {
    impl->conn->Close();
    co_return Wrap(s.error(), "testagent: start multiplexer");
  }
  impl->session = *s;
  auto ex = bytes->get_executor();
  impl->write_token = std::make_unique<Signal>(ex, 1);
  impl->write_token->try_send(error_code());
  asio::co_spawn(ex, Impl::AcceptLoop(impl), asio::detached);
  if (!impl->opts.no_control_stream) {
    Context octx;
    CancelFunc ocancel;
    std::tie(octx, ocancel) = WithTimeout(ctx, impl->opts.timeout);
    auto st = co_await impl->session->Open(octx);
    ocancel();
    if (!st.ok()) {
      impl->session->Close();
      co_return Wrap(st.error(), "testagent: open control stream");
    }
    impl->ctl = *st;
  }
  co_return std::shared_ptr<Agent>(new Agent(impl));
}

Agent::~Agent() = default;

asio::awaitable<Result<proto::AuthResp>> Agent::Authenticate(Context ctx) {
  Impl& d = *impl_;
  std::size_t before = d.MessageCount();
  Error err;
  if (!d.opts.first_type.empty()) {
    err = co_await Send(ctx, d.opts.first_type, d.opts.first_payload);
  } else {
    proto::Auth a;
    a.Token = d.opts.token;
    a.ClientVersion = d.opts.client_version;
    a.ProtocolVersion = d.opts.protocol_version;
    a.OS = d.opts.os;
    a.Arch = d.opts.arch;
    a.Proof = d.opts.proof;
    a.ProofTime = d.opts.proof_time;
    Result<std::string> frame = proto::EncodeMsg(proto::MsgAuth, a);
    err = co_await d.WriteFrame(frame);
  }
  if (err) co_return err;
  if (d.opts.no_read_control) {
    // Only this one answer is ever read.
    Context rctx;
    CancelFunc rcancel;
    std::tie(rctx, rcancel) = WithTimeout(ctx, d.opts.timeout);
    auto m = co_await Await(rctx, proto::ReadMsg(*d.ctl));
    rcancel();
    if (!m.ok()) co_return m.error();
    if (!m->ok()) co_return m->error();
    d.Record(**m);
  } else {
    d.StartReader();
  }
  Context wctx;
  CancelFunc wcancel;
  std::tie(wctx, wcancel) = WithTimeout(ctx, d.opts.timeout);
  const std::string want(proto::MsgAuthResp);
  auto r = co_await WaitMessage(wctx, want, before);
  wcancel();
  if (!r.ok()) co_return r.error();
  proto::AuthResp ar;
  if (Error e = r->env.Decode(ar)) co_return e;
  co_return ar;
}

asio::awaitable<Result<proto::TunnelResp>> Agent::RequestTunnel(Context ctx,
                                                                const proto::TunnelReq& in) {
  proto::TunnelReq req = in;
  Impl& d = *impl_;
  if (req.ReqID.empty()) req.ReqID = fmt::format("r{}", d.next_req.fetch_add(1));
  std::size_t seen = d.MessageCount();
  Result<std::string> frame = proto::EncodeMsg(proto::MsgTunnelReq, req);
  QV_CO_RETURN_IF_ERROR(co_await d.WriteFrame(frame));
  const std::string want(proto::MsgTunnelResp);
  d.StartReader();
  Context wctx;
  CancelFunc wcancel;
  std::tie(wctx, wcancel) = WithTimeout(ctx, d.opts.timeout);
  for (;;) {
    auto r = co_await WaitMessage(wctx, want, seen);
    if (!r.ok()) {
      wcancel();
      co_return r.error();
    }
    seen = r->index + 1;
    proto::TunnelResp resp;
    if (Error e = r->env.Decode(resp)) {
      wcancel();
      co_return e;
    }
    if (resp.ReqID != req.ReqID) continue;
    wcancel();
    if (!resp.TunnelID.empty()) {
      std::lock_guard lk(d.mu);
      d.local_by_tunnel[resp.TunnelID] = req.LocalAddr;
      d.tunnels.emplace_back(req, resp);
    }
    co_return resp;
  }
}

asio::awaitable<Error> Agent::CloseTunnel(Context ctx, const std::string& tunnel_id) {
  proto::TunnelClose c;
  c.TunnelID = tunnel_id;
  Result<std::string> frame = proto::EncodeMsg(proto::MsgTunnelClose, c);
  co_return co_await impl_->WriteFrame(frame);
}

asio::awaitable<Error> Agent::Send(Context ctx, const std::string& type,
                                   const std::string& payload) {
  Result<std::string> frame = payload.empty()
                                  ? proto::EncodeMsg(type)
                                  : proto::detail::EncodeEnvelope(type, json::RawJSON{payload});
  co_return co_await impl_->WriteFrame(frame);
}

asio::awaitable<Result<StreamPtr>> Agent::OpenStream(Context ctx) {
  auto s = co_await impl_->session->Open(ctx);
  if (!s.ok()) co_return s.error();
  StreamPtr out = *s;
  co_return out;
}

asio::awaitable<Result<Received>> Agent::WaitMessage(Context ctx, const std::string& want,
                                                     std::size_t after) {
  const std::string type = want;
  Impl& d = *impl_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto sig = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard lk(d.mu);
      for (std::size_t i = after; i < d.messages.size(); ++i) {
        if (type.empty() || d.messages[i].env.Type == type) co_return d.messages[i];
      }
      if (d.reader_done || d.session->Done().Done()) {
        if (d.read_err) co_return Wrap(d.read_err, "testagent: control stream ended");
        co_return Error::New("testagent: connection ended");
      }
      d.waiters.push_back(sig);
    }
    // The connection's end also wakes waiters (the accept loop notifies),
    // and so does ctx's: a signal either way, without racing the wait
    // against a timer of its own (two tasks, a timer and a group for each
    // answer a swarm's sessions wait for).
    Registration on_end;
    if (ctx.CanEnd()) on_end = ctx.OnDone([sig] { sig->try_send(error_code()); });
    co_await sig->async_receive(asio::as_tuple(asio::use_awaitable));
    if (Error e = ctx.Err()) co_return e;
  }
}

namespace {

asio::awaitable<void> WaitDone(const Context& done) {
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<Signal>(ex, 1);
  Registration reg = done.OnDone([sig] { sig->try_send(error_code()); });
  co_await sig->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<bool> Agent::WaitClosed(Context ctx) {
  Context done = impl_->session->Done();
  auto r = co_await Await(ctx, WaitDone(done));
  co_return !r;
}

std::vector<Received> Agent::Messages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->messages;
}

std::vector<ServedStream> Agent::Streams() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ServedStream> out = impl_->streams;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].bytes_to_local = (*impl_->counts[i])[0].load(std::memory_order_relaxed);
    out[i].bytes_from_local = (*impl_->counts[i])[1].load(std::memory_order_relaxed);
  }
  return out;
}

Counters Agent::Stats() const {
  Counters c;
  c.streams = impl_->n_streams.load();
  c.bytes_to_local = impl_->to_local.load();
  c.bytes_from_local = impl_->from_local.load();
  return c;
}

bool Agent::Closed() const { return impl_->session->Done().Done(); }

std::string Agent::SessionID() const {
  std::lock_guard lk(impl_->mu);
  return impl_->session_id;
}

std::vector<std::pair<proto::TunnelReq, proto::TunnelResp>> Agent::Tunnels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tunnels;
}

void Agent::Close() {
  if (impl_->session) impl_->session->Close();
  if (impl_->conn) impl_->conn->Close();
}

proto::TunnelReq ReclaimRequest(const proto::TunnelReq& req, const proto::TunnelResp& resp) {
  proto::TunnelReq out = req;
  out.ReqID.clear();
  if (!resp.Hostname.empty()) out.ReclaimHostname = resp.Hostname;
  if (resp.RemotePort != 0) out.ReclaimPort = resp.RemotePort;
  return out;
}

namespace {

struct EventRecord {
  std::string event;
  qv::Time time;
  std::string session;
  std::string type;
  json::RawJSON payload;
};

struct TunnelRecord {
  std::string event = "tunnel";
  std::string session;
  std::string name;
  std::string proto;
  std::string local_addr;
  std::string tunnel_id;
  std::string public_url;
  std::string hostname;
  int remote_port = 0;
};

QV_JSON_FIELDS(EventRecord, QV_FIELD(event, "event"), QV_FIELD(time, "time"),
               QV_FIELD_OMITEMPTY(session, "session"), QV_FIELD(type, "type"),
               QV_FIELD_OMITEMPTY(payload, "payload"))
QV_JSON_FIELDS(TunnelRecord, QV_FIELD(event, "event"), QV_FIELD_OMITEMPTY(session, "session"),
               QV_FIELD(name, "name"), QV_FIELD(proto, "proto"), QV_FIELD(local_addr, "local_addr"),
               QV_FIELD(tunnel_id, "tunnel_id"), QV_FIELD(public_url, "public_url"),
               QV_FIELD_OMITEMPTY(hostname, "hostname"),
               QV_FIELD_OMITEMPTY(remote_port, "remote_port"))

}  // namespace

std::string EventLine(std::string_view event, std::string_view session, const Received& r) {
  EventRecord e;
  e.event = std::string(event);
  e.time = r.at;
  e.session = std::string(session);
  e.type = r.env.Type;
  e.payload = r.env.Payload;
  auto out = json::Marshal(e);
  return out.ok() ? *out : std::string("{}");
}

std::string TunnelLine(std::string_view session, const proto::TunnelReq& req,
                       const proto::TunnelResp& resp) {
  TunnelRecord t;
  t.session = std::string(session);
  t.name = req.Name;
  t.proto = req.Proto;
  t.local_addr = req.LocalAddr;
  t.tunnel_id = resp.TunnelID;
  t.public_url = resp.PublicURL;
  t.hostname = resp.Hostname;
  t.remote_port = resp.RemotePort;
  auto out = json::Marshal(t);
  return out.ok() ? *out : std::string("{}");
}

std::string Agent::Exporter() const {
  const platform::TLSInfo* tls = impl_->conn ? impl_->conn->TLS() : nullptr;
  if (tls == nullptr || !tls->export_keying_material) return "";
  auto out = tls->export_keying_material("EXPORTER-quorvane-resume-v1", std::nullopt, 32);
  return out.ok() ? *out : "";
}

void Agent::SetProof(std::string proof, int64_t proof_time) {
  impl_->opts.proof = std::move(proof);
  impl_->opts.proof_time = proof_time;
}

std::string LoopbackFor(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  const std::string_view suffix = ".localhost";
  if (h == "localhost" ||
      (h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] != '.')) {
    return "127.0.0.1";
  }
  return std::string();
}

}  // namespace qv::testagent
