// TCP connection forwarding: the accept loop of a TCP tunnel with its
// back-off, one task per visitor (quota, connection slot, metering, a new
// stream to the agent) and the two-way copy with half-close and an idle
// linger once one side has finished. A visitor's connection moves once to
// a loop of its own (the runtime's loops in turn); its copies run there, and
// the multiplexed stream hands its frames to the agent session's loop, the
// upload's writes from that loop itself (platform::CopyAcrossLoops).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/tcp.h"

namespace qv::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::StreamPtr;
using namespace std::chrono_literals;

std::chrono::nanoseconds tcpAcceptBackoff(std::chrono::nanoseconds prev) {
  if (prev <= std::chrono::nanoseconds::zero()) return 5ms;
  auto next = prev * 2;
  return next > std::chrono::nanoseconds(1s) ? std::chrono::nanoseconds(1s) : next;
}

namespace {

// The idle limit of one direction's reads: once armed, every read gets
// `linger` to deliver data, and when that passes the connection is closed,
// which fails the read. The copy tells it when a read is issued and when it
// completes; both happen on the loop that reads c (its own), where the
// timer and the flags live, so they need no lock.
class lingerReader final : public std::enable_shared_from_this<lingerReader> {
 public:
  // ex: the loop that reads c, whose hooks arm the timer.
  lingerReader(StreamPtr c, std::chrono::nanoseconds linger, asio::any_io_executor ex)
      : c_(std::move(c)), linger_(linger), timer_(std::move(ex)) {}

  const StreamPtr& stream() const { return c_; }

  // The pending read (if any) and every later one get the idle limit; from
  // any loop.
  void Arm() {
    if (linger_ <= std::chrono::nanoseconds::zero()) return;
    asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->armed_ = true;
      if (self->reading_) self->Rearm();
    });
  }

  // The copy's read hook: true as a read is issued, false when it completes.
  void Reading(bool on) {
    reading_ = on;
    if (!armed_) return;
    if (on) {
      Rearm();
    } else {
      timer_.cancel();
    }
  }

 private:
  void Rearm() {
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(linger_));
    std::weak_ptr<lingerReader> w = weak_from_this();
    timer_.async_wait([w](error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->c_->Close();
    });
  }

  StreamPtr c_;
  std::chrono::nanoseconds linger_;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool reading_ = false;
};

// One direction with pooled buffers: true at a clean end of the source,
// false on any read or write error. across: the source is read on its own
// loop and the destination written on its own (platform::CopyAcrossLoops);
// else both on the caller's loop.
asio::awaitable<bool> copyBuffer(StreamPtr dst, std::shared_ptr<lingerReader> src, bool across) {
  // Named locals: g++ 12 may destroy temporaries of a co_await expression
  // twice.
  std::weak_ptr<lingerReader> w = src;
  platform::CopyHooks hooks;
  hooks.on_read = [w](bool on) {
    if (auto r = w.lock()) r->Reading(on);
  };
  StreamPtr from = src->stream();
  bool clean = across ? co_await platform::CopyAcrossLoops(dst, from, std::move(hooks))
                      : co_await platform::CopyStream(dst, from, std::move(hooks));
  co_return clean;
}

struct pipeEnds {
  StreamPtr pub, stream;
  std::shared_ptr<lingerReader> pubReader, streamReader;
  bool closed = false;

  // At most once: the public connection, then the stream.
  void closeBoth() {
    if (closed) return;
    closed = true;
    pub->Close();
    stream->Close();
  }
};

// Visitor to agent: a clean end half-closes the stream (the agent sees the
// end of the data and may still answer) and puts the agent's direction on
// the linger. The visitor's socket is read on its loop and the stream
// written on the agent session's: each write of the stream finds the
// visitor's next bytes waiting when a grant opens the window, instead of a
// trip to this loop and back first (uploads waited for grants that long).
asio::awaitable<void> visitorToAgent(std::shared_ptr<pipeEnds> p) {
  bool clean = co_await copyBuffer(p->stream, p->pubReader, true);
  if (!clean) {
    p->closeBoth();
    co_return;
  }
  error_code ec = co_await closeWrite(p->stream);
  if (ec) {
    p->closeBoth();
    co_return;
  }
  p->streamReader->Arm();
}

// Agent to visitor: a clean end half-closes the visitor's sending side and
// puts the visitor's direction on the linger. A stream of another loop's
// session is read on that loop and the visitor written on its own: a read
// is then always waiting when the agent's frames come (they go straight
// into it, and its grant leaves at once), where a read issued from the
// visitor's loop after each write arrived late, its bytes copied into the
// stream's buffer and out again (14 % of the edge's time).
asio::awaitable<void> agentToVisitor(std::shared_ptr<pipeEnds> p, bool across) {
  bool clean = co_await copyBuffer(p->pub, p->streamReader, across);
  if (!clean) {
    p->closeBoth();
    co_return;
  }
  error_code ec = co_await closeWrite(p->pub);
  if (ec) {
    p->closeBoth();
    co_return;
  }
  p->pubReader->Arm();
}

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

asio::awaitable<void> handleTCPConn(Registry::State* r, TunnelPtr t, StreamPtr conn) {
  int64_t uid = t->user_id;
  Context quota_ctx = t->Ctx();
  bool over_quota = co_await t->QuotaExceeded(quota_ctx, *r->lim);
  if (over_quota) {
    conn->Close();
    co_return;
  }
  std::string remote = conn->RemoteAddress();
  Context caller = quota_ctx;
  auto slot = co_await t->acquireConn(caller, false);
  if (!slot.ok()) {
    std::vector<log::Attr> attrs = t->logAttrs();
    attrs.emplace_back("remote", remote);
    attrs.emplace_back("err", slot.error());
    r->log.Log(log::Level::kDebug, "tunnel: tcp connection refused", attrs);
    conn->Close();
    co_return;
  }
  std::function<void()> release = std::move(*slot);
  StreamPtr metered = r->lim->WrapPublicConn(uid, conn, t);
  auto pair = std::make_shared<connPair>(metered);
  if (!pair->trackIn(t)) {
    pair->Close();
    release();
    co_return;
  }
  auto timed = WithTimeout(caller, 30s);
  Context octx = timed.first;
  std::string proto_name = "tcp";
  auto opened = co_await t->sess->openStream(octx, t->id, proto_name, remote);
  timed.second();
  if (!opened.ok()) {
    std::vector<log::Attr> attrs = t->logAttrs();
    attrs.emplace_back("err", opened.error());
    r->log.Log(log::Level::kDebug, "tunnel: open tcp stream", attrs);
  } else if (!pair->setStream(*opened)) {
    (*opened)->Close();
  } else {
    co_await pipe(metered, *opened, r->linger);
  }
  pair->Close();
  pair->untrack();
  release();
}

// Moves an accepted connection (once) to the runtime's next loop and serves
// it there on a counted task: its socket, its metering and both copies run
// there, and only the multiplexed stream's frames go through the agent
// session's loop, so that the visitors of one busy tunnel use every loop
// (on the session's loop alone, one thread carried every byte of the
// tunnel: 86 % of a core with four iperf3 streams); see tcpVisitorLoop.
void dispatchTCPConn(Registry::State& r, const TunnelPtr& t, StreamPtr conn) {
  asio::any_io_executor ex = tcpVisitorLoop(t->sess->ex);
  if (!sameLoop(conn->get_executor(), ex)) {
    auto moved = platform::MoveTCPStream(conn, ex);
    if (!moved.ok()) {
      std::vector<log::Attr> attrs = t->logAttrs();
      attrs.emplace_back("err", moved.error());
      r.log.Log(log::Level::kDebug, "tunnel: tcp connection refused", attrs);
      conn->Close();
      return;
    }
    conn = *moved;
  }
  Registry::State* rp = &r;
  TunnelPtr tt = t;
  if (!goTracked(r, ex, [rp, tt, conn]() { return handleTCPConn(rp, tt, conn); })) conn->Close();
}

}  // namespace

// Never the session's own loop while there are others: that loop writes every
// frame of the tunnel, and a visitor read there as well carried a whole
// upload on one thread (the upload's reads and writes shared a core that the
// other loop's idle half could have taken). Taken strictly in turn, a
// client's control connection and its data connection (iperf3's pair) landed
// on the session's loop every time.
asio::any_io_executor tcpVisitorLoop(const asio::any_io_executor& session_ex) {
  Runtime* rt = Runtime::Of(session_ex);
  if (rt == nullptr || rt->LoopCount() < 2) return session_ex;
  asio::any_io_executor ex = rt->NextLoop();
  if (sameLoop(ex, session_ex)) ex = rt->NextLoop();
  return ex;
}

namespace {

asio::awaitable<void> serveTCP(Registry::State* r, TunnelPtr t, platform::http::ListenerPtr ln) {
  Context tctx = t->Ctx();
  std::chrono::nanoseconds wait{};
  for (;;) {
    auto c = co_await ln->Accept();
    if (c.ok()) {
      wait = std::chrono::nanoseconds::zero();
      dispatchTCPConn(*r, t, *c);
      continue;
    }
    if (tctx.Done() || t->isClosed() || c.error().Message() == "http: listener closed") break;
    wait = tcpAcceptBackoff(wait);
    std::vector<log::Attr> attrs = t->logAttrs();
    attrs.emplace_back("err", c.error());
    attrs.emplace_back("retry_in", FormatDuration(wait));
    r->log.Log(log::Level::kWarn, "tunnel: tcp accept failed", attrs);
    if (Error e = co_await Sleep(tctx, wait)) break;
  }
  platform::http::CloseQuietly(ln);
}

}  // namespace

bool startTCPServing(Registry::State& r, const TunnelPtr& t,
                     const platform::http::ListenerPtr& ln) {
  Registry::State* rp = &r;
  TunnelPtr tt = t;
  platform::http::ListenerPtr l = ln;
  return goTracked(r, t->sess->ex, [rp, tt, l]() { return serveTCP(rp, tt, l); });
}

asio::awaitable<void> pipe(StreamPtr pub, StreamPtr stream, std::chrono::nanoseconds linger) {
  using namespace asio::experimental::awaitable_operators;
  auto p = std::make_shared<pipeEnds>();
  p->pub = pub;
  p->stream = stream;
  // Each reader's hooks run where its copy reads: the visitor's socket on
  // its own loop (this one), the stream on its session's loop when that is
  // another (see agentToVisitor), else on this one too.
  auto ex = co_await asio::this_coro::executor;
  const bool across = !sameLoop(stream->get_executor(), ex);
  p->pubReader = std::make_shared<lingerReader>(pub, linger, pub->get_executor());
  p->streamReader =
      std::make_shared<lingerReader>(stream, linger, across ? stream->get_executor() : ex);
  auto up = visitorToAgent(p);
  auto down = agentToVisitor(p, across);
  co_await (std::move(up) && std::move(down));
  p->closeBoth();
}

}  // namespace qv::tunnel
