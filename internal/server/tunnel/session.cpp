// The life of an agent session: the control stream, the handshake, the
// control loop, serialised control writes, server-opened streams, presence
// reports and the orderly close.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/names/names.h"
#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/timer_lanes.h"
#include "internal/proto/frame_io.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"
#include "internal/version/version.h"

namespace qv::tunnel {

namespace asio = boost::asio;
namespace mux = platform::mux;

namespace {

bool quietReadEnd(const Error& err) {
  return Is(err, proto::ErrEOF) || Is(err, mux::ErrSessionShutdown) ||
         Is(err, mux::ErrStreamClosed) || Is(err, ErrCanceled) || Is(err, mux::ErrConnectionEnded);
}

}  // namespace

bool Session::isAuthed() const {
  std::shared_lock lk(rs().mu);
  return authed;
}

types::SessionInfo Session::baseInfo() const {
  types::SessionInfo i;
  i.ID = id;
  i.UserID = userID;
  i.UserEmail = email;
  i.ClientIP = clientIP;
  i.ClientVersion = clientVersion;
  i.OS = os;
  i.ConnectedAt = connectedAt;
  return i;
}

types::SessionInfo Session::infoLocked() const {
  types::SessionInfo i = baseInfo();
  i.Tunnels = static_cast<int>(tunnels.size());
  return i;
}

// ---- Writes ----

namespace {

// One control operation's time limit (a write, the auth read): an entry in
// the loop's timer lanes that withdraws the operation (through its
// cancellation slot) when the time is up, instead of a context with a
// deadline and a race of two tasks per operation.
struct opLimit {
  LaneTimer timer;
  asio::cancellation_signal cancel;
  bool expired = false;
  static void fire(void* p) {
    auto* l = static_cast<opLimit*>(p);
    l->expired = true;
    l->cancel.emit(asio::cancellation_type::terminal);
  }
};

// The first control message, in a task of its own whose awaits end with a
// cancellation (an optional, since a task's result must have an empty state).
asio::awaitable<std::optional<Result<proto::Envelope>>> readFirst(platform::Stream* st) {
  co_return co_await proto::ReadMsg(*st);
}

}  // namespace

asio::awaitable<Error> Session::writeLocked(const Result<std::string>& frame,
                                            std::chrono::nanoseconds timeout) {
  if (writeBroken || !ctl) co_return ErrSessionClosed;
  if (!frame.ok()) co_return frame.error();
  auto limit = std::make_shared<opLimit>();
  limit->timer.Arm(TimerLanes::For(ex), timeout, limit, &opLimit::fire);
  // The whole frame in one write call; a stream that takes only part of it
  // gets the rest in the next, so the frame's bytes follow each other.
  const std::string& bytes = *frame;
  Error err;
  for (std::size_t done = 0; done < bytes.size();) {
    asio::const_buffer buf(bytes.data() + done, bytes.size() - done);
    auto tok =
        asio::bind_cancellation_slot(limit->cancel.slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] =
        co_await asio::async_initiate<decltype(tok), void(boost::system::error_code, std::size_t)>(
            [st = ctl.get()](auto handler, asio::const_buffer b) {
              st->AsyncWriteSome(std::span<const asio::const_buffer>(&b, 1), std::move(handler));
            },
            tok, buf);
    if (limit->expired) {
      err = ErrDeadlineExceeded;
    } else if (ec) {
      err = Error::New(ec.message());
    } else if (n == 0) {
      err = Error::New("short write");
    }
    if (err) break;
    done += n;
  }
  limit->timer.Cancel();
  if (err) writeBroken = true;
  co_return err;
}

asio::awaitable<Error> Session::sendFrame(const Result<std::string>& frame) {
  auto self = shared_from_this();
  Error err;
  {
    AsyncMutexGuard held = co_await writeMu.Scoped();
    err = co_await writeLocked(frame, rs().timing.WriteTimeout);
  }
  if (err) close();
  co_return err;
}

// ---- Close ----

void Session::shutdownTransport() {
  if (ys) ys->Close();
  cancel();
}

void Session::close(std::optional<proto::Notice> notice) {
  Registry::State& r = rs();
  bool was_authed = false;
  std::vector<TunnelPtr> detached;
  {
    std::unique_lock lk(r.mu);
    if (closing) return;
    closing = true;
    was_authed = authed;
    auto self = shared_from_this();
    r.live.erase(self);
    removeSessionLocked(r, this);
    Time now = r.now();
    std::vector<TunnelPtr> ts;
    for (auto& [tid, t] : tunnels) ts.push_back(t);
    for (auto& t : ts) {
      if (detachLocked(r, t, now)) detached.push_back(t);
    }
    tunnels.clear();
  }
  // The tunnels' end records and the session's close report share one trip
  // to the blocking pool: each trip wakes a pool thread from this loop,
  // which a churn of short sessions pays on the loops that carry every
  // other tunnel's requests.
  std::vector<TunnelPtr> ended;
  for (auto& t : detached) {
    if (t->shutdown()) ended.push_back(t);
  }
  const bool record_close = was_authed && r.authority->RecordsSessions();
  if (!ended.empty() || record_close) {
    auto self = shared_from_this();
    goBlocking(r, [self, ended = std::move(ended), record_close] {
      for (const auto& t : ended) finishBlocking(self->rs(), t, "session ended");
      if (record_close) self->reportClosedBlocking();
    });
  }
  if (was_authed && !record_close) reportClosedBlocking();  // records nothing, blocks on nothing
  if (!notice || !was_authed) {
    shutdownTransport();
    return;
  }
  // The last notice: one writer under the write lock with its own short
  // limit, waited for at most as long; then the transport goes regardless.
  auto self = shared_from_this();
  Gate::Holder entry = r.work.Hold();  // the shutdown waits for the last notice
  auto keep = r.shared();
  proto::Notice n = *notice;
  asio::co_spawn(
      ex,
      [self, keep, n, entry = std::move(entry)]() mutable -> asio::awaitable<void> {
        auto wait = self->rs().timing.NoticeWait;
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<asio::steady_timer>(ex, wait);
        auto frame = std::make_shared<Result<std::string>>(proto::EncodeMsg(proto::MsgNotice, n));
        Gate::Holder writing = self->rs().work.Hold();
        asio::co_spawn(
            ex,
            [self, done, frame, wait,
             writing = std::move(writing)]() mutable -> asio::awaitable<void> {
              {
                AsyncMutexGuard held = co_await self->writeMu.Scoped();
                co_await self->writeLocked(*frame, wait);
              }
              WakeTimer(done);
              writing.Release();
            },
            asio::detached);
        co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
        self->shutdownTransport();
        entry.Release();
      },
      asio::detached);
}

// ---- Presence ----

void Session::reportOpenedBlocking() {
  uint8_t st = presNone;
  if (!pres.compare_exchange_strong(st, presOpening, std::memory_order_acq_rel)) return;
  rs().authority->SessionOpened(baseInfo());
  st = presOpening;
  if (pres.compare_exchange_strong(st, presOpened, std::memory_order_acq_rel)) return;
  // Closed while it was being opened: its closer left the report to us.
  rs().authority->SessionClosed(id, userID);
}

void Session::reportClosedBlocking() {
  // From opening, the opener reports the close once its open is done.
  if (pres.exchange(presClosed, std::memory_order_acq_rel) == presOpened) {
    rs().authority->SessionClosed(id, userID);
  }
}

void Session::releaseAdmissionBlocking() {
  if (!rs().admitFn) return;
  pres.store(presClosed, std::memory_order_release);
  rs().authority->SessionClosed(id, userID);
}

// ---- Streams ----

Result<std::string> streamHeaderFrame(std::string_view tunnel_id, std::string_view proto_name,
                                      std::string_view remote_addr) {
  // The fields in the order and with the escaping of the header's JSON form,
  // written straight into the frame: no copy of the fields into a header
  // value, nor of the body into the frame.
  std::string frame;
  frame.reserve(proto::FrameHeaderSize + 48 + tunnel_id.size() + proto_name.size() +
                remote_addr.size());
  frame.assign(proto::FrameHeaderSize, '\0');
  frame.append(R"({"tunnel_id":)");
  json::AppendString(frame, tunnel_id);
  frame.append(R"(,"proto":)");
  json::AppendString(frame, proto_name);
  frame.append(R"(,"remote_addr":)");
  json::AppendString(frame, remote_addr);
  frame.push_back('}');
  std::size_t n = frame.size() - proto::FrameHeaderSize;
  // Too large: the encoder's own error.
  if (n > proto::MaxStreamHeader)
    return proto::EncodeStreamHeader(tunnel_id, proto_name, remote_addr);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

namespace {

// Bytes that the header's JSON form writes as they are: printable ASCII but
// the quote, the backslash and the HTML escapes ("<", ">", "&").
constexpr auto plainJSONBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kPlainJSON = plainJSONBytes();

// Eight bytes at a time (a tunnel ID, an address are 20 to 40 bytes): none
// at 0x80 or above, below 0x20, nor one of the five escaped ones.
bool plainJSON(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };  // a zero byte
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if ((x & kHigh) != 0 || ((x - kOnes * 0x20) & ~x & kHigh) != 0) return false;
    if (has(x ^ (kOnes * '"')) || has(x ^ (kOnes * '\\')) || has(x ^ (kOnes * '<')) ||
        has(x ^ (kOnes * '>')) || has(x ^ (kOnes * '&'))) {
      return false;
    }
  }
  for (; i < s.size(); ++i) {
    if (!kPlainJSON[static_cast<unsigned char>(s[i])]) return false;
  }
  return true;
}

}  // namespace

std::string streamHeaderHead(std::string_view tunnel_id, std::string_view proto_name) {
  std::string head(R"({"tunnel_id":)");
  json::AppendString(head, tunnel_id);
  head.append(R"(,"proto":)");
  json::AppendString(head, proto_name);
  head.append(R"(,"remote_addr":")");
  return head;
}

std::size_t streamHeaderInto(char* out, std::size_t cap, std::string_view head,
                             std::string_view remote_addr) {
  static constexpr std::string_view kEnd = R"("})";
  const std::size_t n = head.size() + remote_addr.size() + kEnd.size();
  if (proto::FrameHeaderSize + n > cap || n > proto::MaxStreamHeader) return 0;
  if (!plainJSON(remote_addr)) return 0;
  char* p = out + proto::FrameHeaderSize;
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  std::memcpy(p, remote_addr.data(), remote_addr.size());
  p += remote_addr.size();
  std::memcpy(p, kEnd.data(), kEnd.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return proto::FrameHeaderSize + n;
}

namespace {

// The header of a new stream, written straight to it. A context that can end
// closes the stream when it does, which fails a write still pending: one
// callback per dial instead of a race of the write against the context in
// coroutines of their own with a timer, which every new stream paid.
asio::awaitable<Error> writeStreamHeader(const Context& ctx, const mux::StreamPtr& st,
                                         std::string_view tunnel_id, std::string_view proto_name,
                                         std::string_view remote_addr) {
  auto frame = streamHeaderFrame(tunnel_id, proto_name, remote_addr);
  if (!frame.ok()) co_return frame.error();
  Registration onEnd;
  if (ctx.CanEnd()) {
    std::weak_ptr<mux::Stream> w = st;
    onEnd = ctx.OnDone([w] {
      if (auto s = w.lock()) s->Close();
    });
  }
  Error werr = co_await proto::WriteEncoded(*st, std::move(frame));
  onEnd.Reset();
  // An end that came during the write, or as it completed, has closed the
  // stream (or is closing it): the dial fails with the context's error.
  if (Error e = ctx.Err()) co_return e;
  co_return werr;
}

}  // namespace

asio::awaitable<Result<platform::StreamPtr>> Session::openStream(const Context& octx,
                                                                 const std::string& tunnel_id,
                                                                 const std::string& proto_name,
                                                                 const std::string& remote_addr,
                                                                 bool header_with_first_write,
                                                                 std::string_view head) {
  if (Error e = octx.Err()) co_return e;
  // Made before the stream: a header too large to send opens none. The
  // usual one is made in this frame, with no heap block of its own.
  std::array<char, kInlineStreamHeader> inline_header;
  std::size_t inline_size = 0;
  Result<std::string> header{std::string()};
  if (header_with_first_write) {
    std::string own_head;
    if (head.empty()) {
      own_head = streamHeaderHead(tunnel_id, proto_name);
      head = own_head;
    }
    inline_size = streamHeaderInto(inline_header.data(), inline_header.size(), head, remote_addr);
    if (inline_size == 0) {
      header = streamHeaderFrame(tunnel_id, proto_name, remote_addr);
      if (!header.ok()) co_return streamErr(header.error());
    }
  }
  auto self = shared_from_this();
  // The open's own initiation, awaited in this frame (no coroutine of the
  // multiplexer's beneath it); named, as this compiler mishandles
  // class-type temporaries inside a co_await expression.
  mux::Session* yp = ys.get();
  const Context* cp = &octx;
  auto init = [yp, cp](auto h) { yp->AsyncOpen(*cp, std::move(h)); };
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::tuple<Error, mux::StreamPtr> opened =
      co_await asio::async_initiate<decltype(tok), void(Error, mux::StreamPtr)>(init, tok);
  if (Error oerr = std::get<0>(opened)) {
    if (Error e = octx.Err()) co_return e;
    co_return streamErr(oerr);
  }
  mux::StreamPtr st = std::move(std::get<1>(opened));
  if (Error e = octx.Err()) {
    st->Close();
    co_return e;
  }
  if (header_with_first_write) {
    if (inline_size > 0) {
      st->PrefixFirstWrite(std::string_view(inline_header.data(), inline_size));
    } else {
      st->PrefixFirstWrite(*header);
    }
    co_return platform::StreamPtr(st);
  }
  Error werr = co_await writeStreamHeader(octx, st, tunnel_id, proto_name, remote_addr);
  if (werr) {
    st->Close();
    if (Error e = octx.Err()) co_return e;
    co_return streamErr(werr);
  }
  co_return platform::StreamPtr(st);
}

void Session::rejectStreams(SessionPtr self) {
  mux::Session* ys = self->ys.get();
  // No context of its own: the wait ends with the multiplexed connection,
  // which every end of the session closes.
  ys->AsyncAccept(Context::Background(),
                  asio::bind_allocator(platform::ExactAllocator<void>(),
                                       [self = std::move(self)](Error err, mux::StreamPtr st) mutable {
                                         if (err) {
                                           self->rejecting.Release();
                                           return;
                                         }
                                         st->Close();
                                         if (!self->isAuthed()) {
                                           self->log.Debug(
                                               "tunnel: agent opened a stream before "
                                               "authenticating; closing the session");
                                           self->close();
                                           self->rejecting.Release();
                                           return;
                                         }
                                         self->log.Debug(
                                             "tunnel: closing unexpected agent-opened stream");
                                         rejectStreams(std::move(self));
                                       }));
}

// ---- Control loop ----

void Session::parkControl(SessionPtr self) {
  platform::Stream* ctl = self->ctl.get();
  auto buf = asio::buffer(self->ctlHdr + self->ctlHave, sizeof self->ctlHdr - self->ctlHave);
  ctl->AsyncReadSome(
      buf, asio::bind_allocator(
               platform::ExactAllocator<void>(),
               [self = std::move(self)](boost::system::error_code ec, std::size_t n) mutable {
                 if (ec) {
                   Error err = ec == asio::error::eof
                                   ? (self->ctlHave == 0 ? proto::ErrEOF : proto::ErrUnexpectedEOF)
                                   : Error::New(ec.message());
                   if (!quietReadEnd(err)) {
                     self->log.Debug("tunnel: control stream ended", {{"err", err}});
                   }
                   self->finishRun();
                   return;
                 }
                 self->ctlHave += static_cast<uint8_t>(n);
                 if (self->ctlHave < sizeof self->ctlHdr) return parkControl(std::move(self));
                 self->ctlHave = 0;
                 auto ex = self->ex;
                 auto msg = self->controlMessage();
                 asio::co_spawn(ex, std::move(msg),
                                [self = std::move(self)](std::exception_ptr e, bool more) mutable {
                                  if (e) self->log.Error("tunnel: control message failed");
                                  if (e || !more) return self->finishRun();
                                  parkControl(std::move(self));
                                });
               }));
}

asio::awaitable<bool> Session::controlMessage() {
  auto self = shared_from_this();
  Registry::State* rp = &rs();
  // No race with the session's context: it ends only with the multiplexed
  // connection (see run), and that ends this read.
  auto msg = co_await proto::ReadMsgBody(*ctl, ctlHdr);
  Error rerr;
  if (!msg.ok()) rerr = msg.error();
  if (rerr) {
    if (!quietReadEnd(rerr)) log.Debug("tunnel: control stream ended", {{"err", rerr}});
    co_return false;
  }
  const proto::Envelope& env = *msg;
  if (env.Type == proto::MsgTunnelReq) {
    proto::TunnelReq req;
    proto::TunnelResp resp;
    if (Error e = env.Decode(req)) {
      resp.Error = "Malformed tunnel request.";
      resp.ErrorCode = "invalid_request";
    } else if (!allowTunnelReq(*rp, *this)) {
      log.Debug("tunnel: tunnel_req rate limited");
      resp = rateLimitedResp(req);
    } else {
      resp = co_await handleTunnelReq(self, req);
    }
    if (Error e = co_await send(proto::MsgTunnelResp, resp)) co_return false;
  } else if (env.Type == proto::MsgTunnelClose) {
    proto::TunnelClose tc;
    if (Error e = env.Decode(tc)) {
      log.Debug("tunnel: malformed tunnel_close", {{"err", e}});
    } else {
      closeOwnTunnel(*rp, self, tc.TunnelID);
    }
  } else {
    log.Debug("tunnel: ignoring control message", {{"type", env.Type}});
  }
  co_return true;
}

// ---- Handshake ----

std::string Session::resumeExporter() const {
  if (!exportKeys) return {};
  auto ekm = exportKeys("EXPORTER-quorvane-resume-v1", std::nullopt, 32);
  if (!ekm.ok() || ekm->size() != 32) return {};
  return *ekm;
}

namespace {

// One call of the registry's admission function, or of its authenticate
// function. The record is the coroutine's own copy.
asio::awaitable<Result<Admission>> admitCall(Registry::State* rp, Context ctx, AgentAuth aa) {
  // Each call is made before it is awaited: no temporary of the call may
  // live across the suspension.
  if (rp->admitFn) {
    auto admit = rp->admitFn(ctx, std::move(aa));
    co_return co_await std::move(admit);
  }
  auto check = rp->auth(ctx, aa.Token);
  Result<store::User> u = co_await std::move(check);
  if (!u.ok()) co_return u.error();
  Admission a;
  a.User = std::move(*u);
  co_return a;
}

// Where the admission's own task leaves its answer.
struct admissionSlot {
  std::mutex mu;
  std::optional<Result<Admission>> answer;  // under mu
  std::shared_ptr<asio::steady_timer> wake;
  // Cancels the task's awaits; emitted on the task's executor.
  asio::cancellation_signal cancel;
};

// The admission on a task of its own (counted in the registry's wait
// group), waited for until ctx ends; ctx.Err() then, whatever the task is
// still doing.
asio::awaitable<Result<Admission>> admitWithin(Registry::State* rp, Context ctx, AgentAuth aa) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<admissionSlot>();
  slot->wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto keep = rp->shared();
  Gate::Holder entry = rp->work.Hold();
  auto op = admitCall(rp, ctx, std::move(aa));
  asio::co_spawn(
      ex,
      [slot, op = std::move(op)]() mutable -> asio::awaitable<void> {
        Result<Admission> r = co_await std::move(op);
        std::lock_guard lk(slot->mu);
        slot->answer = std::move(r);
      },
      asio::bind_cancellation_slot(slot->cancel.slot(), [slot, keep, rp, entry = std::move(entry)](
                                                            std::exception_ptr e) mutable {
        if (e) {
          std::lock_guard lk(slot->mu);
          if (!slot->answer) slot->answer = Result<Admission>(Error::New("tunnel: admission failed"));
        }
        WakeTimer(slot->wake);
        entry.Release();
      }));
  // The context's end wakes the same timer as the answer does (posted, as
  // it may end on another thread): one timer and no race of two tasks for
  // the wait.
  std::weak_ptr<asio::steady_timer> wake = slot->wake;
  Registration ended = ctx.OnDone([ex, wake] {
    asio::post(ex, [wake] {
      if (auto t = wake.lock()) t->cancel();
    });
  });
  for (;;) {
    {
      std::lock_guard lk(slot->mu);
      if (slot->answer) co_return std::move(*slot->answer);
    }
    if (Error e = ctx.Err()) {
      // Its awaits end now; a blocking step in progress still finishes.
      slot->cancel.emit(asio::cancellation_type::terminal);
      co_return e;
    }
    // Woken by the answer or by the context's end: the loop tells which.
    co_await slot->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> Session::rejectAuth(std::string_view code, std::string_view message) {
  auto self = shared_from_this();
  log.Info("agent rejected", {{"code", code}});
  proto::AuthResp resp;
  resp.OK = false;
  resp.Error = std::string(message);
  resp.ErrorCode = std::string(code);
  resp.ServerVersion = std::string(version::Version);
  if (Error e = co_await send(proto::MsgAuthResp, resp)) co_return;
  // Half-close, then give the agent a moment to read the reason.
  if (ctl) {
    platform::StreamPtr st = ctl;
    co_await Await(ctx, closeWrite(st));
  }
  Context wctx;
  CancelFunc wcancel;
  std::tie(wctx, wcancel) = WithTimeout(ctx, rs().timing.RejectWait);
  Registration reg = ys->Done().OnDone(wcancel);
  co_await Sleep(wctx, rs().timing.RejectWait);
  wcancel();
}

asio::awaitable<bool> Session::handshake() {
  auto self = shared_from_this();
  Registry::State* rp = &rs();
  const config::Config* cfgp = rp->cfg.get();

  // The read ends with the session too: its end closes the multiplexed
  // connection, and with it the control stream.
  auto limit = std::make_shared<opLimit>();
  limit->timer.Arm(TimerLanes::For(ex), rp->timing.AuthReadWait, limit, &opLimit::fire);
  auto read = readFirst(ctl.get());
  std::optional<Result<proto::Envelope>> got = co_await asio::co_spawn(
      ex, std::move(read), asio::bind_cancellation_slot(limit->cancel.slot(), asio::use_awaitable));
  limit->timer.Cancel();
  Result<proto::Envelope> first = Error::New("tunnel: the auth read gave no answer");
  if (limit->expired) {
    first = ErrDeadlineExceeded;
  } else if (got) {
    first = std::move(*got);
  }
  limit.reset();
  Error rerr = !first.ok() ? first.error() : Error();
  if (rerr) {
    log.Debug("tunnel: read auth", {{"err", rerr}});
    co_return false;
  }
  proto::Envelope env = std::move(first).value();
  if (env.Type != proto::MsgAuth) {
    co_await rejectAuth("invalid_request", "The first control message must be auth.");
    co_return false;
  }
  proto::Auth am;
  if (Error e = env.Decode(am)) {
    co_await rejectAuth("invalid_request", "Malformed auth message.");
    co_return false;
  }
  std::string cv = cleanField(am.ClientVersion, 64);
  std::string cos = cleanField(am.OS, 64);
  std::string carch = cleanField(am.Arch, 64);
  clientVersion = cv;
  os = (!cos.empty() && !carch.empty()) ? cos + "/" + carch : cos;

  if (am.ProtocolVersion != proto::ProtocolVersion) {
    std::string m = fmt::format(
        "This quorvane client speaks protocol version {}, but the server requires "
        "version {}. Download the latest client from {}",
        am.ProtocolVersion, proto::ProtocolVersion, cfgp->DashboardURL("/downloads"));
    co_await rejectAuth("protocol_version", m);
    co_return false;
  }
  std::string token(qv::TrimSpace(am.Token));
  if (token.empty()) {
    std::string m = fmt::format(
        "No authtoken was provided. Copy yours from {} and run: quorvane config "
        "add-authtoken <TOKEN>",
        cfgp->DashboardURL("/dashboard/authtokens"));
    co_await rejectAuth("auth_failed", m);
    co_return false;
  }
  if (!rp->admitFn && !rp->auth) {
    co_await rejectAuth("auth_failed", "Agent authentication is not configured on this server.");
    co_return false;
  }
  const std::string disabled_msg = "This Quorvane server was disabled; reconnecting elsewhere";
  if (rp->admissionState() == AdmissionState::Disabled) {
    co_await rejectAuth("server_unavailable", disabled_msg);
    co_return false;
  }
  if (rp->domains->Domains()->List().empty()) {
    if (brokerAware(clientVersion)) {
      co_await rejectAuth("server_unavailable",
                          "This Quorvane server has no tunnel domain right now; retrying");
    } else {
      std::string m =
          fmt::format("This Quorvane server needs a newer quorvane CLI: download it from {}",
                      cfgp->DashboardURL("/downloads"));
      co_await rejectAuth("protocol_version", m);
    }
    co_return false;
  }

  // Admission and the plan load share one limit.
  Context actx;
  CancelFunc acancel;
  std::tie(actx, acancel) = WithTimeout(ctx, rp->timing.AdmissionWait);
  AgentAuth aa;
  aa.Token = token;
  aa.ClientIP = clientIP;
  aa.ClientVersion = cv;
  aa.OS = cos;
  aa.Arch = carch;
  aa.SessionID = id;
  aa.Proof = std::string(qv::TrimSpace(am.Proof));
  aa.ProofTime = am.ProofTime;
  // The exporter only checks a resume proof; without one, no admission reads it.
  if (!aa.Proof.empty()) aa.Exporter = resumeExporter();
  exportKeys = nullptr;
  // Awaited, never a pool thread waiting: the admission is a chain of
  // blocking steps that need the pool themselves. When the admission's
  // context ends first the agent hears at once that authentication is
  // unavailable; a step still running then (a store write waiting for the
  // writer) finishes on its own task and its answer is dropped.
  Result<Admission> adm = co_await admitWithin(rp, actx, std::move(aa));
  Error aerr;
  if (!adm.ok()) {
    aerr = adm.error();
  } else if (adm->User.ID == 0) {
    aerr = Error::New("authenticator returned no user");
  } else if (adm->User.Status != "active") {
    aerr = ErrSessionSuspended;
  }
  if (aerr) {
    acancel();
    std::string code = authErrorCode(aerr);
    if (code == "internal") {
      log.Warn("tunnel: agent authentication unavailable", {{"err", aerr}});
      co_await rejectAuth(code,
                          "Authentication is temporarily unavailable. The client will retry.");
    } else if (code == "ticket_invalid") {
      co_await rejectAuth(code,
                          "The connection ticket was rejected (expired, already used or issued "
                          "for another server). The client will request a new one.");
    } else if (code == "account_suspended") {
      co_await rejectAuth(code, "Your Quorvane account is suspended. Please contact support.");
    } else if (code == "server_unavailable") {
      co_await rejectAuth(code,
                          "This Quorvane server is not accepting sessions right now. The client "
                          "will retry.");
    } else {
      std::string m = fmt::format("Invalid or revoked authtoken. Get a valid authtoken at {}",
                                  cfgp->DashboardURL("/dashboard/authtokens"));
      co_await rejectAuth("auth_failed", m);
    }
    co_return false;
  }
  Admission admission = std::move(adm).value();
  userID = admission.User.ID;
  email = admission.User.Email;
  domain = platform::net::LowerHost(admission.Domain);
  log = log.With("user", userID);
  Context plan_ctx = actx;
  Result<store::Plan> plan = co_await rp->lim->UserPlan(plan_ctx, userID);
  acancel();
  Session* me = this;
  auto release = [me] { me->releaseAdmissionBlocking(); };
  if (!plan.ok()) {
    log.Error("tunnel: load plan", {{"err", plan.error()}});
    co_await Blocking(release);
    co_await rejectAuth("internal", "The server could not load your plan. The client will retry.");
    co_return false;
  }
  maxTunnels = plan->MaxTunnels;

  AsyncMutexGuard writing = co_await writeMu.Scoped();
  std::string refuse_code, refuse_msg;
  {
    std::unique_lock lk(rp->mu);
    if (rp->work.Closed() || closing) {
      refuse_code = "internal";
      refuse_msg = "The server is shutting down. The client will reconnect.";
    } else if (rp->admissionState() == AdmissionState::Disabled) {
      refuse_code = "server_unavailable";
      refuse_msg = disabled_msg;
    } else {
      authed = true;
      if (!(admission.Credential == SessionCredential{})) {
        credential = std::make_unique<SessionCredential>(admission.Credential);
      }
      addSessionLocked(*rp, self);
    }
  }
  if (!refuse_code.empty()) {
    writing.Unlock();
    co_await Blocking(release);
    co_await rejectAuth(refuse_code, refuse_msg);
    co_return false;
  }
  proto::AuthResp resp;
  resp.OK = true;
  resp.SessionID = id;
  resp.Account.Email = admission.User.Email;
  resp.Account.Name = admission.User.Name;
  resp.Account.Plan = plan->Name;
  resp.Account.PlanSlug = plan->Slug;
  resp.Account.Limits = plan->Limits();
  resp.ServerVersion = std::string(version::Version);
  Result<std::string> resp_frame = proto::EncodeMsg(proto::MsgAuthResp, resp);
  Error werr = co_await writeLocked(resp_frame, rp->timing.WriteTimeout);
  writing.Unlock();

  if (rp->authority->RecordsSessions()) {
    auto opened = [me] { me->reportOpenedBlocking(); };
    co_await Blocking(opened);
  } else {
    reportOpenedBlocking();  // records nothing, blocks on nothing
  }
  if (admission.Credential.Kind.empty() && rp->legacyFn) rp->legacyFn(userID, clientVersion);
  if (werr) {
    log.Debug("tunnel: write auth_resp", {{"err", werr}});
    co_return false;
  }
  if (log.Enabled(log::Level::kInfo)) {  // its attributes are copies: made only to be written
    log.Info("agent connected", {{"email", email},
                                 {"client", clientVersion},
                                 {"os", os},
                                 {"plan", plan->Slug},
                                 {"credential", admission.Credential.Kind}});
  }
  Context quota_ctx = ctx;
  bool over_quota = co_await rp->lim->QuotaExceeded(quota_ctx, userID);
  if (over_quota) {
    proto::Notice qn = quotaNotice(*rp, *plan);
    co_await send(proto::MsgNotice, qn);
  }
  co_return true;
}

// ---- Run ----

asio::awaitable<bool> Session::run() {
  auto self = shared_from_this();
  Registry::State* rp = &rs();
  bool have_control = false;
  {
    // Its own scope: the time-out's context goes once the stream is there.
    Context cctx;
    CancelFunc ccancel;
    std::tie(cctx, ccancel) = WithTimeout(ctx, rp->timing.ControlStreamWait);
    auto accept_op = ys->Accept(cctx);
    auto first = co_await std::move(accept_op);
    ccancel();
    if (first.ok()) {
      ctl = *first;
      have_control = true;
    } else {
      log.Debug("tunnel: agent opened no control stream", {{"err", first.error()}});
    }
  }
  if (!have_control) {
    close();
    co_return false;
  }
  rejecting = rp->work.Hold();  // given up when the connection ends the rejecter
  rejectStreams(self);
  bool ok = co_await handshake();
  if (!ok) {
    close();
    co_return false;
  }
  // The session lasts until the first of: the session context, the
  // multiplexed connection and the control stream ending. The context ends
  // only with the connection (shutdownTransport closes both), the
  // connection ending ends the control stream's read, and the connection
  // ending also ends the context, so that work in flight for the agent (a
  // tunnel request) stops with it. So the session waits for its next
  // control frame and for nothing else, and with no coroutine.
  ys->OnEnd(cancel);
  parkControl(self);
  co_return true;
}

void Session::finishRun() {
  close();
  // The logger already carries "user"; the duration is rounded, not cut.
  auto dur = std::chrono::round<std::chrono::seconds>(rs().now() - connectedAt);
  log.Info("agent disconnected", {{"duration", dur}});
  inside.Release();
}

}  // namespace qv::tunnel
