#include "internal/server/clusterproto/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/json/json.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/websocket/websocket.h"

namespace qv::clusterproto {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;
using boost::system::error_code;

const qv::Error ErrConnectionClosed = qv::Error::New("clusterproto: connection closed");
const qv::Error ErrRequestTimedOut = qv::Error::New("clusterproto: request timed out");
const qv::Error ErrSendQueueOverflow = qv::Error::New("clusterproto: send queue overflow");
const qv::Error ErrNothingReceived = qv::Error::New("clusterproto: nothing received from the peer");
const qv::Error ErrSustainedRateLimit =
    qv::Error::New("clusterproto: sustained rate-limit excess");

std::shared_ptr<SharedPool> NewSharedPool(int capacity) {
  return std::make_shared<SharedPool>(capacity);
}

namespace detail {

namespace {

constexpr int kDefaultQueueFrames = 10000;
constexpr int64_t kDefaultQueueBytes = 64ll << 20;
constexpr int kDefaultLaneQueue = 4096;
constexpr auto kDefaultPing = 15s;
constexpr auto kDefaultIdle = 45s;
constexpr auto kDefaultWrite = 10s;
constexpr auto kDefaultRequest = 30s;
constexpr auto kDefaultExcess = 30s;
// A gap between refusals longer than this forgives an excess run.
constexpr auto kExcessGap = 2s;
constexpr auto kAbortCutoff = 1s;
constexpr auto kCloseCutoff = 10s;
constexpr auto kMinTick = 10ms;
constexpr size_t kMaxUnknownLogged = 256;

int DefaultWorkers(Lane l) {
  switch (l) {
    case Lane::kControl: return 16;
    case Lane::kUsage: return 1;
    case Lane::kBulk: return 2;
    default: return 1;
  }
}

std::chrono::nanoseconds DefaultBudget(Lane l) {
  switch (l) {
    case Lane::kControl: return 2s;
    case Lane::kUsage: return 30s;
    case Lane::kBulk: return 120s;
    default: return 30s;
  }
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Cut64(std::string_view s) { return std::string(s.substr(0, 64)); }

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A one-shot wake-up for a coroutine on a known executor: the waker moves
// the timer's expiry into the past on the timer's executor, so a wake-up
// that comes before the wait begins is not lost.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

void Wake(const std::shared_ptr<Wakeup>& w) {
  asio::post(w->timer.get_executor(),
             [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
}

// The slot in which one outgoing request receives its reply.
struct ReplySlot {
  explicit ReplySlot(const asio::any_io_executor& ex) : wake(std::make_shared<Wakeup>(ex)) {}
  std::shared_ptr<Wakeup> wake;
  bool woken = false;          // under the connection's lock
  std::optional<Frame> frame;  // under the connection's lock; empty when the connection ended
};

using LaneChannel = asio::experimental::channel<void(error_code, Frame)>;

struct laneRunner {
  Lane lane = Lane::kControl;
  int workers = 1;
  std::chrono::nanoseconds budget{0};
  std::shared_ptr<SharedPool> shared;
  std::unique_ptr<LaneChannel> queue;  // on the connection's executor
  // Body bytes of the requests in the queue (read loop and workers, both on
  // the connection's executor). The bound keeps a peer from parking more
  // than the send queue's byte bound on one lane while its workers are slow.
  int64_t queued_bytes = 0;
};

}  // namespace

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(ws::ConnPtr wsc, std::shared_ptr<Handler> handler, log::Logger logger, ConnOptions o)
      : ws_(std::move(wsc)),
        handler_(std::move(handler)),
        opts_(std::move(o)),
        log_(opts_.Name.empty() ? std::move(logger) : logger.With("peer", opts_.Name)),
        ex_(ws_->Executor()) {
    if (opts_.QueueFrames < 1) opts_.QueueFrames = kDefaultQueueFrames;
    if (opts_.QueueBytes <= 0) opts_.QueueBytes = kDefaultQueueBytes;
    if (opts_.LaneQueue < 1) opts_.LaneQueue = kDefaultLaneQueue;
    if (opts_.PingInterval <= 0ns) opts_.PingInterval = kDefaultPing;
    if (opts_.IdleTimeout <= 0ns) opts_.IdleTimeout = kDefaultIdle;
    if (opts_.WriteTimeout <= 0ns) opts_.WriteTimeout = kDefaultWrite;
    if (opts_.RequestTimeout <= 0ns) opts_.RequestTimeout = kDefaultRequest;
    if (opts_.SustainedExcess <= 0ns) opts_.SustainedExcess = kDefaultExcess;
    std::tie(ctx_, cancel_) = WithCancel(qv::Context::Background());
    std::tie(done_, done_cancel_) = WithCancel(qv::Context::Background());
    ws_->SetReadLimit(kMaxFrameIn);

    std::set<Lane> lanes = {Lane::kControl, Lane::kUsage, Lane::kBulk};
    for (auto& [l, n] : opts_.LanePools) {
      if (l != Lane::kMessage) lanes.insert(l);
    }
    for (Lane l : lanes) {
      auto r = std::make_unique<laneRunner>();
      r->lane = l;
      auto pool = opts_.LanePools.find(l);
      r->workers = pool != opts_.LanePools.end() && pool->second >= 1 ? pool->second
                                                                        : DefaultWorkers(l);
      auto budget = opts_.LaneTimeouts.find(l);
      r->budget = budget != opts_.LaneTimeouts.end() && budget->second >= 1ns ? budget->second
                                                                                : DefaultBudget(l);
      if (auto s = opts_.Shared.find(l); s != opts_.Shared.end()) r->shared = s->second;
      r->queue = std::make_unique<LaneChannel>(ex_, static_cast<size_t>(opts_.LaneQueue));
      runners_[l] = std::move(r);
    }
    for (auto& [l, rl] : opts_.Limits) {
      if (rl.PerSecond <= 0) continue;
      limiters_[l] = std::make_unique<ratelimit::Limiter>(rl.PerSecond, std::max(rl.Burst, 1));
    }
    writer_wake_ = std::make_shared<Wakeup>(ex_);
    write_timer_ = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  }

  // ---- Run ----

  asio::awaitable<qv::Error> run(qv::Context caller) {
    {
      std::lock_guard lk(mu_);
      if (started_) co_return qv::Error::New("clusterproto: Conn.Run called twice");
      started_ = true;
      writer_alive_ = true;
    }
    last_recv_.store(NowNanos());
    auto self = shared_from_this();
    // The reading of the WebSocket ends when the connection's context does
    // (one registration for the connection's life, not one per read).
    Registration drop = ctx_.OnDone([w = ws_] { w->Close(); });
    spawn([self]() { return self->writeLoop(); });
    spawn([self]() { return self->keepAlive(); });
    spawn([self]() { return self->writeWatchdog(); });
    for (auto& [l, r] : runners_) {
      laneRunner* rp = r.get();
      for (int i = 0; i < rp->workers; ++i) spawn([self, rp]() { return self->laneWorker(rp); });
    }
    // The channel queues are touched only on the connection's executor.
    Registration stop_lanes = ctx_.OnDone([self] {
      asio::post(self->ex_, [self] {
        for (auto& [l, r] : self->runners_) r->queue->close();
      });
    });
    std::weak_ptr<ConnImpl> weak = self;
    Registration shutdown = caller.OnDone([weak] {
      if (auto c = weak.lock()) c->close(1001, "shutting down");
    });

    qv::Error read_err = co_await readLoop();
    shutdown.Reset();

    std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> pending;
    qv::Error cause;
    bool closed_without_cause = false;
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      closing_ = true;
      pending.swap(pending_);
      closed_without_cause = close_code_ != 0 && !cause_;
      cause = cause_;
    }
    cancel_();
    ws_->Close();
    for (auto& [id, slot] : pending) {
      {
        std::lock_guard lk(mu_);
        slot->woken = true;
      }
      Wake(slot->wake);
    }
    co_await wg_.Wait(qv::Context());
    {
      // What an abort left queued goes now, not when the owner lets go.
      std::lock_guard lk(mu_);
      queue_.clear();
      queued_bytes_.store(0);
    }
    done_cancel_();
    if (cause) co_return cause;
    if (closed_without_cause) co_return qv::Error();
    co_return read_err;
  }

  // ---- sending ----

  qv::Error enqueue(std::string bytes) {
    bool overflow = false;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closing_) return ErrConnectionClosed;
      int64_t n = static_cast<int64_t>(bytes.size());
      if (static_cast<int64_t>(queue_.size()) >= opts_.QueueFrames ||
          queued_bytes_.load() + n > opts_.QueueBytes) {
        overflow = true;
      } else {
        queued_bytes_.fetch_add(n);
        queue_.push_back(std::move(bytes));
        wake = takeParkedWriter();
      }
    }
    if (overflow) {
      abort(1013, "send queue overflow", ErrSendQueueOverflow);
      return ErrSendQueueOverflow;
    }
    if (wake) Wake(writer_wake_);
    return {};
  }

  qv::Error send(std::string_view type, const json::RawJSON* body) {
    auto bytes = body ? Encode(type, 0, 0, *body) : Encode(type, 0, 0);
    if (!bytes.ok()) {
      if (Is(bytes.error(), ErrFrameTooLarge))
        log_.Error("cluster: refusing to send an oversized frame",
                   {{"type", std::string(type)}, {"err", bytes.error()}});
      return bytes.error();
    }
    return enqueue(std::move(*bytes));
  }

  asio::awaitable<qv::Error> request(qv::Context ctx, std::string type,
                                     std::optional<Result<json::RawJSON>> body,
                                     std::function<qv::Error(const Frame&)> read) {
    if (body && !body->ok()) co_return body->error();
    CancelFunc cancel_deadline;
    if (!ctx.Deadline()) std::tie(ctx, cancel_deadline) = WithTimeout(ctx, opts_.RequestTimeout);
    uint64_t id = next_id_.fetch_add(1) + 1;
    auto bytes = body ? Encode(type, id, 0, **body) : Encode(type, id, 0);
    if (!bytes.ok()) {
      if (Is(bytes.error(), ErrFrameTooLarge))
        log_.Error("cluster: refusing to send an oversized request",
                   {{"type", type}, {"err", bytes.error()}});
      cancel_deadline();
      co_return bytes.error();
    }
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(ex);
    {
      std::lock_guard lk(mu_);
      if (closing_) {
        cancel_deadline();
        co_return ErrConnectionClosed;
      }
      pending_[id] = slot;
    }
    if (qv::Error err = enqueue(std::move(*bytes))) {
      std::lock_guard lk(mu_);
      pending_.erase(id);
      cancel_deadline();
      co_return err;
    }
    auto waited =
        co_await Await(ctx, slot->wake->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::optional<Frame> reply;
    bool woken = false;
    {
      std::lock_guard lk(mu_);
      if (!waited.ok()) pending_.erase(id);
      woken = slot->woken;
      reply = std::move(slot->frame);
    }
    cancel_deadline();
    if (!woken) {
      qv::Error cerr = ctx.Err();
      if (Is(cerr, ErrDeadlineExceeded)) {
        co_return qv::Error::WithCauses(
            fmt::format("{}: {}: {}", ErrRequestTimedOut.Message(), type, cerr.Message()),
            {ErrRequestTimedOut, cerr});
      }
      co_return cerr ? cerr : ErrConnectionClosed;
    }
    if (!reply) co_return ErrConnectionClosed;
    if (reply->Err) co_return reply->Err->AsError();
    if (read) co_return read(*reply);
    co_return qv::Error();
  }

  // ---- closing ----

  // within bounds the wait for the peer's closing handshake (at most the
  // cut-off); a second close with a shorter bound still shortens it, since
  // the owner's shutdown may have less time left than the first close allowed.
  void close(uint16_t code, std::string reason, std::chrono::nanoseconds within = kCloseCutoff) {
    bool run_started = false;
    bool wake = false;
    bool again = false;
    within = std::min<std::chrono::nanoseconds>(within, kCloseCutoff);
    {
      std::lock_guard lk(mu_);
      if (closing_) {
        if (finished_ || within >= kCloseCutoff) return;
        again = true;
      } else {
        closing_ = true;
        close_code_ = code;
        close_reason_ = reason;
        run_started = started_;
        wake = writer_alive_;
        if (wake) writer_parked_ = false;
        if (!wake && !run_started) close_taken_ = true;
      }
    }
    if (again) {
      cutoff(within);
      return;
    }
    auto self = shared_from_this();
    if (wake) {
      Wake(writer_wake_);
    } else if (!run_started) {
      // No write task yet: a task of its own closes the WebSocket.
      spawn([self, code, reason]() { return self->closeNow(code, reason, !self->isStarted()); });
    }
    cutoff(within);
  }

  void abort(uint16_t code, std::string reason, qv::Error cause) {
    bool first = false;
    bool writer = false;
    bool run_started = false;
    bool first_close = true;  // no other task performs the closing handshake
    {
      std::lock_guard lk(mu_);
      if (!cause_ && !finished_) cause_ = cause;
      if (!closing_) {
        closing_ = true;
        close_code_ = code;
        close_reason_ = reason;
      }
      first = !aborted_;
      aborted_ = true;
      writer = writer_alive_;
      if (writer) writer_parked_ = false;
      run_started = started_;
      if (first && !writer) {
        if (close_taken_) first_close = false;
        close_taken_ = true;
      }
    }
    if (writer) Wake(writer_wake_);
    if (!first) return;
    log_.Warn("cluster: closing connection", {{"code", static_cast<int>(code)}, {"reason", reason}});
    if (!writer && first_close) {
      auto self = shared_from_this();
      spawn([self, code, reason, run_started]() {
        return self->closeNow(code, reason, !run_started);
      });
    }
    cutoff(kAbortCutoff);
  }

  ConnStats stats() const {
    ConnStats s;
    s.DroppedMessages = dropped_.load();
    s.RateLimited = rate_limited_.load();
    s.Busy = busy_.load();
    s.QueuedBytes = queued_bytes_.load();
    std::lock_guard lk(mu_);
    s.QueuedFrames = static_cast<int64_t>(queue_.size());
    return s;
  }

  void logUnknownOnce(std::string_view type) {
    std::string t = Cut64(type);
    {
      std::lock_guard lk(mu_);
      // Bounded: a peer that invents types without end is not remembered
      // without end; past the bound, new types go unlogged.
      if (unknown_logged_.size() >= kMaxUnknownLogged) return;
      if (!unknown_logged_.insert(t).second) return;
    }
    log_.Warn("cluster: ignoring unknown message type", {{"type", t}});
  }

  const qv::Context& context() const { return ctx_; }
  const qv::Context& done() const { return done_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  // make() gives the task's coroutine; it must not itself be a lambda
  // coroutine with captures (those die with the lambda).
  template <class F>
  void spawn(F make) {
    wg_.Add();
    auto self = shared_from_this();
    asio::co_spawn(ex_, make(), [self](std::exception_ptr e) {
      self->wg_.Done();
      if (e) std::rethrow_exception(e);
    });
  }

  bool isStarted() {
    std::lock_guard lk(mu_);
    return started_;
  }

  // Under mu_: whether the writer sleeps and must be woken (only once).
  bool takeParkedWriter() {
    if (!writer_parked_) return false;
    writer_parked_ = false;
    return true;
  }

  // Cancels the connection's context after d unless it has ended before.
  void cutoff(std::chrono::nanoseconds d) {
    auto self = shared_from_this();
    spawn([self, d]() { return self->cutoffAfter(d); });
  }
  asio::awaitable<void> cutoffAfter(std::chrono::nanoseconds d) {
    qv::Error early = co_await Sleep(ctx_, d);
    if (!early) cancel_();
  }

  // The closing handshake outside the write task (before Run, or after the
  // write task stopped); before Run it also ends the connection's context.
  asio::awaitable<void> closeNow(uint16_t code, std::string reason, bool end_context) {
    qv::Error ignored = co_await ws_->CloseHandshake(ctx_, code, reason);
    (void)ignored;
    if (end_context) cancel_();
  }

  // ---- read loop ----

  asio::awaitable<qv::Error> readLoop() {
    for (;;) {
      auto m = co_await ws_->Read(qv::Context());
      if (!m.ok()) {
        // The context's end drops the WebSocket; say so rather than the
        // dropped socket's error.
        if (ctx_.Done() && !ws::CloseStatusOf(m.error())) co_return ctx_.Err();
        co_return m.error();
      }
      last_recv_.store(NowNanos());
      if (m->type == ws::MessageType::kText) {
        abort(1003, "binary frames only",
              qv::Error::WithCauses(ErrProtocolViolation.Message() + ": text message",
                                    {ErrProtocolViolation}));
        continue;
      }
      auto f = Decode(m->data);
      if (!f.ok()) {
        abort(1008, "invalid frame",
              qv::Error::WithCauses(ErrProtocolViolation.Message() + ": " + f.error().Message(),
                                    {ErrProtocolViolation, f.error()}));
        continue;
      }
      m->data.clear();
      m->data.shrink_to_fit();
      co_await dispatch(std::move(*f));
    }
  }

  asio::awaitable<void> dispatch(Frame f) {
    if (f.IsReply()) {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(f.Reply);
        if (it != pending_.end()) {
          slot = it->second;
          pending_.erase(it);
          slot->frame = std::move(f);
          slot->woken = true;
        }
      }
      if (slot) {
        Wake(slot->wake);
      } else {
        log_.Debug("cluster: reply to an unknown or timed-out request",
                   {{"type", Cut64(f.Type)}, {"reply", f.Reply}});
      }
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      if (closing_) co_return;
    }
    if (!f.IsRequest()) {
      if (!take(Lane::kMessage)) {
        dropped_.fetch_add(1);
        noteExcess();
        co_return;
      }
      std::string type = f.Type;
      std::exception_ptr panic;
      try {
        co_await handler_->HandleMessage(ctx_, std::move(f));
      } catch (...) {
        panic = std::current_exception();
      }
      if (panic)
        log_.Error("cluster: message handler panicked",
                   {{"type", Cut64(type)}, {"panic", PanicText(panic)}});
      co_return;
    }
    std::optional<Lane> lane = handler_->Lane(f.Type);
    if (!lane) {
      replyError(f, "unknown_type", "unknown request type " + Quote(Cut64(f.Type)));
      co_return;
    }
    auto it = runners_.find(*lane);
    if (it == runners_.end()) {
      log_.Error("cluster: handler returned a lane without workers",
                 {{"type", Cut64(f.Type)}, {"lane", std::string(LaneName(*lane))}});
      replyError(f, "internal", "no lane for " + Cut64(f.Type));
      co_return;
    }
    if (!take(*lane)) {
      rate_limited_.fetch_add(1);
      noteExcess();
      replyError(f, "rate_limited", fmt::format("too many {} requests", LaneName(*lane)));
      co_return;
    }
    laneRunner& r = *it->second;
    int64_t n = static_cast<int64_t>(f.Body.bytes.size());
    Frame head;
    head.Type = f.Type;
    head.ID = f.ID;
    // A waiting worker takes the frame at once; else the channel keeps up
    // to LaneQueue of them.
    if (r.queued_bytes + n > opts_.QueueBytes || !r.queue->try_send(error_code(), std::move(f))) {
      busy_.fetch_add(1);
      replyError(head, "busy", fmt::format("the {} lane is busy", LaneName(*lane)));
      co_return;
    }
    r.queued_bytes += n;
  }

  bool take(Lane l) {
    auto it = limiters_.find(l);
    return it == limiters_.end() || it->second->Allow();
  }

  // Only from the read loop.
  void noteExcess() {
    auto now = std::chrono::steady_clock::now();
    if (!excess_started_ || now - excess_last_ > kExcessGap) {
      excess_start_ = now;
      excess_started_ = true;
    }
    excess_last_ = now;
    if (now - excess_start_ >= opts_.SustainedExcess)
      abort(4429, "rate limit exceeded", ErrSustainedRateLimit);
  }

  // ---- lanes ----

  asio::awaitable<void> laneWorker(laneRunner* r) {
    for (;;) {
      auto got = co_await r->queue->async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(got)) co_return;
      Frame f = std::move(std::get<1>(got));
      r->queued_bytes -= static_cast<int64_t>(f.Body.bytes.size());
      if (ctx_.Done()) co_return;
      co_await serve(r, std::move(f));
    }
  }

  asio::awaitable<void> serve(laneRunner* r, Frame f) {
    auto [rctx, rcancel] = WithTimeout(ctx_, r->budget);
    if (r->shared) {
      qv::Error no_slot = co_await r->shared->Acquire(rctx);
      if (no_slot) {
        replyError(f, "timeout",
                   fmt::format("{} lane: no capacity within {}", LaneName(r->lane),
                               FormatDuration(r->budget)));
        rcancel();
        co_return;
      }
    }
    Frame req_head;
    req_head.Type = f.Type;
    req_head.ID = f.ID;
    Reply reply;
    std::exception_ptr panic;
    try {
      reply = co_await handler_->HandleRequest(rctx, std::move(f));
    } catch (...) {
      panic = std::current_exception();
    }
    if (panic) {
      log_.Error("cluster: request handler panicked",
                 {{"type", Cut64(req_head.Type)}, {"panic", PanicText(panic)}});
      reply = Reply::Failure("internal", "internal error");
    }
    sendReply(req_head, reply);
    if (r->shared) r->shared->Release();
    rcancel();
  }

  void sendReply(const Frame& req, const Reply& reply) {
    if (reply.Err) {
      replyError(req, reply.Err->Code, reply.Err->Message);
      return;
    }
    Result<std::string> bytes = qv::Error::New("unset");
    if (!reply.Body) {
      bytes = Encode(req.Type, 0, req.ID);
    } else if (!reply.Body->ok()) {
      log_.Error("cluster: cannot encode reply",
                 {{"type", Cut64(req.Type)}, {"err", reply.Body->error()}});
      replyError(req, "internal", "reply could not be encoded");
      return;
    } else {
      bytes = Encode(req.Type, 0, req.ID, **reply.Body);
    }
    if (!bytes.ok()) {
      if (Is(bytes.error(), ErrFrameTooLarge)) {
        log_.Error("cluster: cannot send reply", {{"type", Cut64(req.Type)}, {"err", bytes.error()}});
        replyError(req, "internal", "reply too large");
      } else {
        log_.Error("cluster: cannot encode reply",
                   {{"type", Cut64(req.Type)}, {"err", bytes.error()}});
        replyError(req, "internal", "reply could not be encoded");
      }
      return;
    }
    (void)enqueue(std::move(*bytes));
  }

  void replyError(const Frame& req, std::string code, std::string message) {
    Frame out;
    out.Type = req.Type;
    out.Reply = req.ID;
    out.Err = PeerError{std::move(code), std::move(message)};
    auto bytes = EncodeFrame(out);
    if (!bytes.ok()) {
      // Only a type too long for a frame gets here; answer without it.
      out.Type.clear();
      bytes = EncodeFrame(out);
      if (!bytes.ok()) return;
    }
    (void)enqueue(std::move(*bytes));
  }

  // ---- write task ----

  asio::awaitable<void> writeLoop() {
    // The end of the connection's context wakes a parked writer.
    Registration reg = ctx_.OnDone([w = writer_wake_] { Wake(w); });
    for (;;) {
      std::optional<std::string> frame;
      bool ping = false;
      bool closing = false;
      bool aborted = false;
      uint16_t code = 0;
      std::string reason;
      writer_wake_->timer.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lk(mu_);
        if (ctx_.Done()) {
          writer_alive_ = false;
          co_return;
        }
        aborted = aborted_;
        closing = closing_;
        if (!aborted && ping_wanted_) {
          ping_wanted_ = false;
          ping = true;
        } else if (!aborted && !queue_.empty()) {
          frame.emplace(std::move(queue_.front()));
          queue_.pop_front();
          queued_bytes_.fetch_sub(static_cast<int64_t>(frame->size()));
        } else if (closing) {
          if (close_taken_) {
            // Closed before Run by a task of its own.
            writer_alive_ = false;
            co_return;
          }
          close_taken_ = true;
          code = close_code_;
          reason = close_reason_;
        } else {
          writer_parked_ = true;
        }
      }
      if (frame) {
        armWriteDeadline();
        qv::Error err = co_await ws_->Write(qv::Context(), ws::MessageType::kBinary, *frame);
        write_deadline_.store(0);
        if (err) {
          writeFailed(err);
          co_return;
        }
        continue;
      }
      if (ping) {
        armWriteDeadline();
        auto pong = co_await ws_->SendPing(qv::Context());
        write_deadline_.store(0);
        if (!pong.ok()) {
          {
            std::lock_guard lk(mu_);
            ping_in_flight_ = false;
          }
          writeFailed(pong.error());
          co_return;
        }
        auto self = shared_from_this();
        ws::PendingPongPtr p = *pong;
        spawn([self, p]() { return self->awaitPong(p); });
        continue;
      }
      if (closing) {
        // The queue is drained (or dropped, for an abort): the closing
        // handshake, bounded by the cut-off that the close or abort set.
        {
          std::lock_guard lk(mu_);
          writer_alive_ = false;
        }
        qv::Error ignored = co_await ws_->CloseHandshake(ctx_, code, reason);
        (void)ignored;
        co_return;
      }
      // Parked: Wake, or the end of the connection's context, ends the wait.
      co_await writer_wake_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The deadline of one write, kept by a watchdog rather than a context per
  // write: the writer stores the deadline, and arms the watchdog's timer
  // only when it is not armed already (after a pause in writing).
  void armWriteDeadline() {
    auto deadline = std::chrono::steady_clock::now() + opts_.WriteTimeout;
    write_deadline_.store(deadline.time_since_epoch().count());
    if (!watchdog_armed_) {
      watchdog_armed_ = true;
      write_timer_->expires_at(deadline);
    }
  }

  asio::awaitable<void> writeWatchdog() {
    using clock = std::chrono::steady_clock;
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    Registration stop = ctx_.OnDone([weak] {
      if (auto c = weak.lock()) asio::post(c->ex_, [c] { c->write_timer_->cancel(); });
    });
    for (;;) {
      if (ctx_.Done()) co_return;
      co_await write_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ctx_.Done()) co_return;
      int64_t d = write_deadline_.load();
      if (d == 0) {
        // No write under way: wait until the writer arms the timer again.
        watchdog_armed_ = false;
        write_timer_->expires_at(clock::time_point::max());
        continue;
      }
      auto deadline = clock::time_point(clock::duration(d));
      if (clock::now() < deadline) {
        write_timer_->expires_at(deadline);
        continue;
      }
      // The write is stuck: record why, then drop the connection, which
      // ends the write.
      abort(1001, "write failed", Wrap(ErrDeadlineExceeded, "clusterproto: write"));
      ws_->Close();
      co_return;
    }
  }

  void writeFailed(const qv::Error& err) {
    {
      std::lock_guard lk(mu_);
      writer_alive_ = false;
    }
    if (!ctx_.Done()) abort(1001, "write failed", Wrap(err, "clusterproto: write"));
  }

  // ---- keep-alive ----

  asio::awaitable<void> keepAlive() {
    using clock = std::chrono::steady_clock;
    auto ping_every = std::max<std::chrono::nanoseconds>(opts_.PingInterval, kMinTick);
    auto check_every = std::max<std::chrono::nanoseconds>(opts_.IdleTimeout / 4, kMinTick);
    auto next_ping = clock::now() + ping_every;
    auto next_check = clock::now() + check_every;
    for (;;) {
      auto next = std::min(next_ping, next_check);
      auto wait = std::max<std::chrono::nanoseconds>(next - clock::now(), 0ns);
      qv::Error ended = co_await Sleep(ctx_, wait);
      if (ended) co_return;
      auto now = clock::now();
      if (now >= next_ping) {
        next_ping = now + ping_every;
        bool wake = false;
        {
          std::lock_guard lk(mu_);
          if (!ping_in_flight_ && !closing_) {
            ping_in_flight_ = true;
            ping_wanted_ = true;
            wake = takeParkedWriter();
          }
        }
        if (wake) Wake(writer_wake_);
      }
      if (now >= next_check) {
        next_check = now + check_every;
        auto idle = std::chrono::nanoseconds(NowNanos() - last_recv_.load());
        if (idle > opts_.IdleTimeout) {
          abort(4408, "nothing received", ErrNothingReceived);
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> awaitPong(ws::PendingPongPtr pong) {
    auto [pctx, pcancel] = WithTimeout(ctx_, 2 * opts_.IdleTimeout);
    qv::Error err = co_await pong->Wait(pctx);
    pcancel();
    if (!err) last_recv_.store(NowNanos());
    std::lock_guard lk(mu_);
    ping_in_flight_ = false;
  }

  ws::ConnPtr ws_;
  std::shared_ptr<Handler> handler_;
  ConnOptions opts_;
  log::Logger log_;
  asio::any_io_executor ex_;
  qv::Context ctx_;
  CancelFunc cancel_;
  qv::Context done_;
  CancelFunc done_cancel_;

  mutable std::mutex mu_;
  bool started_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  uint16_t close_code_ = 0;
  std::string close_reason_;
  qv::Error cause_;
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> pending_;
  std::deque<std::string> queue_;
  bool writer_alive_ = false;   // the write task runs and will send the close
  bool close_taken_ = false;    // a task performs (or performed) the closing handshake
  bool writer_parked_ = false;  // the write task waits for a wake-up
  bool ping_wanted_ = false;
  bool ping_in_flight_ = false;
  std::set<std::string> unknown_logged_;

  std::shared_ptr<Wakeup> writer_wake_;
  // The write watchdog's state, on the connection's executor.
  std::unique_ptr<asio::steady_timer> write_timer_;
  bool watchdog_armed_ = false;
  std::atomic<int64_t> write_deadline_{0};  // steady ticks; 0: no write under way
  std::atomic<int64_t> queued_bytes_{0};
  std::atomic<uint64_t> next_id_{0};
  std::atomic<int64_t> last_recv_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> rate_limited_{0};
  std::atomic<int64_t> busy_{0};

  std::map<Lane, std::unique_ptr<laneRunner>> runners_;
  std::map<Lane, std::unique_ptr<ratelimit::Limiter>> limiters_;
  // Read loop only.
  bool excess_started_ = false;
  std::chrono::steady_clock::time_point excess_start_{};
  std::chrono::steady_clock::time_point excess_last_{};

  WaitGroup wg_;
};

}  // namespace detail

Conn::~Conn() = default;

asio::awaitable<qv::Error> Conn::Run(qv::Context ctx) {
  auto impl = impl_;
  // The connection's tasks live on its WebSocket's executor; so does the
  // read loop, whatever executor the caller runs on.
  qv::Error err =
      co_await asio::co_spawn(impl->executor(), impl->run(std::move(ctx)), asio::use_awaitable);
  co_return err;
}

qv::Error Conn::Send(std::string_view type, std::nullopt_t) { return impl_->send(type, nullptr); }

qv::Error Conn::Send(std::string_view type, const json::RawJSON& body) {
  return impl_->send(type, body.empty() ? nullptr : &body);
}

asio::awaitable<qv::Error> Conn::request(qv::Context ctx, std::string type,
                                         std::optional<Result<json::RawJSON>> body,
                                         std::function<qv::Error(const Frame&)> read) {
  auto impl = impl_;
  qv::Error err = co_await impl->request(std::move(ctx), std::move(type), std::move(body),
                                         std::move(read));
  co_return err;
}

void Conn::Close(uint16_t code, std::string reason) { impl_->close(code, std::move(reason)); }
void Conn::Close(uint16_t code, std::string reason, std::chrono::nanoseconds within) {
  impl_->close(code, std::move(reason), within);
}
const qv::Context& Conn::Done() const { return impl_->done(); }
const qv::Context& Conn::Context() const { return impl_->context(); }
ConnStats Conn::Stats() const { return impl_->stats(); }
void Conn::LogUnknownOnce(std::string_view type) { impl_->logUnknownOnce(type); }

ConnPtr NewConn(std::shared_ptr<platform::websocket::Conn> ws, std::shared_ptr<Handler> handler,
                std::optional<log::Logger> logger, ConnOptions opts) {
  log::Logger l = logger ? std::move(*logger) : log::Logger::Default();
  return std::make_shared<Conn>(std::make_shared<detail::ConnImpl>(std::move(ws), std::move(handler),
                                                                   std::move(l), std::move(opts)));
}

}  // namespace qv::clusterproto
