// A connection of the HTTP server (private to the package): the server's
// shared state, and the connection that runs on one loop, parks between
// requests and keeps its time-outs on one timer. Its request parsing is in
// request_parser.cpp, its body reader and answer writer in conn_writer.cpp,
// its run in conn.cpp.
//
// Everything a connection owns is touched only on its loop (its "strand"
// below, see SerialExecutor); the server state (connection set, listeners,
// flags) is guarded by State::mu.
#pragma once

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/http2_conn.h"
#include "internal/platform/http/request_parser.h"
#include "internal/platform/http/server.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/drain_read.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/timer_lanes.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFlushThreshold = 64 << 10;
constexpr std::size_t kMaxDiscardBody = 256 << 10;
constexpr std::size_t kMaxChunkLine = 64 << 10;
// A chunk's size line with its extensions (trailers have kMaxChunkLine).
constexpr std::size_t kMaxChunkSizeLine = 4096;

// Lingering close: after our last answer, input is read and dropped for at
// most this long and this much, so the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 256 << 10;
// A body or an answer makes progress when this many bytes (or the rest of
// it) moved; the time a connection waits on its client for each such unit is
// bounded by the progress time-outs. A trickle of single bytes does not
// count as moving; any transfer at a usable rate does, however long.
constexpr std::size_t kProgressUnit = 1 << 10;
// A keep-alive connection that has just answered keeps its read buffer and
// reads at once, so that its next request costs one read: no wait for input
// first, no new task. Once it has been idle for this long (at most twice
// this), the read is cancelled and the buffer goes back: an idle connection
// holds neither a buffer nor a task, only a wait for input.
constexpr auto kHotIdle = std::chrono::milliseconds(100);

const auto kNever = Clock::time_point::max();

// Read buffers of the standard size come from a pool per thread: an idle
// keep-alive connection holds none, and takes one when bytes arrive.
using ReadBuffers = ConnReadBuffers;
constexpr std::size_t kReadBufferSize = ReadBuffers::kSize;
inline char* TakeReadBuffer() { return ReadBuffers::Take(); }
// Wipes the bytes the buffer held (bodies, credentials) before it is reused
// or freed.
inline void GiveReadBuffer(char* p, std::size_t used) { ReadBuffers::Give(p, used); }

// Buffers larger than the standard one (large heads, long chunk lines) are
// pages of their own, mapped, grown in place or moved by the kernel and
// unmapped: their memory goes back to the system the moment a head is done or
// refused, so a burst of large heads leaves no heap behind, and growing one
// never holds the old and the new copy at once. The kernel zeroes pages
// before it hands them out again, so these need no wipe.
inline char* MapBuffer(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}
inline char* RemapBuffer(char* p, std::size_t old_n, std::size_t n) {
  void* q = ::mremap(p, old_n, n, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : static_cast<char*>(q);
}

class Conn;

}  // namespace detail

struct Server::State : std::enable_shared_from_this<Server::State> {
  boost::asio::any_io_executor ex;
  HandlerPtr handler;
  ServerOptions opts;
  std::chrono::nanoseconds header_timeout;
  std::chrono::nanoseconds idle_timeout;
  std::chrono::nanoseconds body_timeout;
  std::chrono::nanoseconds write_timeout;
  std::size_t max_header;
  // Bytes of read buffers held by heads still arriving, across connections.
  std::size_t head_budget;
  std::atomic<std::size_t> head_bytes{0};

  mutable std::mutex mu;
  bool shutting = false;                                    // guarded by mu
  bool closed = false;                                      // guarded by mu
  std::vector<ListenerPtr> listeners;                       // guarded by mu
  // Close errors of listeners that Shutdown closed and did not report
  // (its context ended first): Close reports them.
  std::vector<Error> close_errs;                            // guarded by mu
  std::unordered_map<uint64_t, std::weak_ptr<detail::Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  std::atomic<bool> stopping{false};                        // mirrors shutting for the hot path

  Context close_ctx;
  CancelFunc close_cancel;

  void Log(std::string_view line) const {
    if (opts.error_log) opts.error_log(line);
  }
  void Forget(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
  }
};

namespace detail {

// A connection's executor (SerialExecutor): its loop itself when that loop
// is one of a runtime's (one thread each, so the loop already serialises
// everything the connection does, and a strand would only cost memory and
// an allocation per executor copy), else a strand.
using StrandEx = asio::any_io_executor;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> st, StreamPtr raw, std::shared_ptr<tls::TLSConfig> tls,
       StrandEx strand)
      : st_(std::move(st)),
        stream_(std::move(raw)),
        tls_(std::move(tls)),
        strand_(strand),
        timer_(strand),
        sock_(tls_ ? nullptr : TCPSocketOf(*stream_)),
        direct_park_(sock_ != nullptr && strand_ == sock_->get_executor()),
        hot_reads_(IsTCPStream(*stream_)) {}

  uint64_t id = 0;
  StrandEx strand() const { return strand_; }

  // The connection's task; it holds its connection for its whole run. Its
  // frame is the only one an idle connection keeps.
  // resumed: started by the wait of an idle connection, which completed with
  // wec.
  static asio::awaitable<void> Run(std::shared_ptr<Conn> self, bool resumed = false,
                                   error_code wec = {});
  // Waits for input without a task: its completion starts Run again.
  // The wait's memory is of its own size (ExactAllocator): Asio's
  // per-thread recycling would hand it a block left by a larger coroutine
  // frame, which every idle connection would then keep.
  void Park(std::shared_ptr<Conn> self) {
    if (sock_ && std::exchange(drained_, false)) {
      // The socket may hold the client's end of stream with no event to
      // come (ReadSomeHot): a look at once, and a wait only when it would
      // block.
      error_code ec;
      sock_->receive(asio::buffer(&peek_, 1), asio::socket_base::message_peek, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        auto ex = strand_;
        asio::post(ex, [self = std::move(self), ec]() mutable {
          auto ex = self->strand_;
          asio::co_spawn(ex, Run(std::move(self), true, ec), asio::detached);
        });
        return;
      }
    }
    if (direct_park_) {
      // A plain socket on the connection's own loop waits with a one-byte
      // peek of its own: a handler of its own type, so no type-erased one,
      // no converted executor, no cancellation slot (CancelWaits cancels it
      // through the socket); and the slot's memory goes too.
      sig_.reset();
      parked_ = true;
      sock_->async_receive(
          asio::buffer(&peek_, 1), asio::socket_base::message_peek,
          asio::bind_allocator(ExactAllocator<void>(),
                               [self = std::move(self)](error_code ec, std::size_t) mutable {
                                 self->parked_ = false;
                                 auto ex = self->strand_;
                                 asio::co_spawn(ex, Run(std::move(self), true, ec),
                                                asio::detached);
                               }));
      return;
    }
    Stream* sp = stream_.get();
    auto ex = strand_;
    AsyncWaitReadable(
        *sp, asio::bind_allocator(
                 ExactAllocator<void>(),
                 asio::bind_cancellation_slot(
                     Slot(),
                     asio::bind_executor(ex, [self = std::move(self)](error_code ec) mutable {
                       auto ex = self->strand_;
                       asio::co_spawn(ex, Run(std::move(self), true, ec), asio::detached);
                     }))));
  }
  // The slot that cancels the connection's pending read or wait.
  asio::cancellation_slot Slot() {
    if (!sig_) sig_.emplace();
    return sig_->slot();
  }
  // Cancels the connection's pending read or wait, whichever it is.
  void CancelWaits() {
    if (sig_) sig_->emit(asio::cancellation_type::terminal);
    if (parked_) {
      error_code ec;
      sock_->cancel(ec);
    }
  }
  bool served_ = false;  // a request has begun: later waits take the idle time-out

  // On the strand: a graceful shutdown closes connections between requests
  // (and cuts a lingering close short).
  void CloseIfIdle() {
    if (phase_ == Phase::kHTTP2) {
      h2_->Shutdown();
      return;
    }
    if (phase_ == Phase::kIdle || phase_ == Phase::kHandshake || phase_ == Phase::kLinger) {
      closing_ = true;
      cancel_();
      CancelWaits();
      // A handshake stops only when its stream does.
      if (phase_ == Phase::kHandshake && stream_) stream_->Close();
    }
  }
  // On the strand: Close of the server.
  void ForceClose() {
    closing_ = true;
    if (h2_) h2_->Close();
    cancel_();
    CancelWaits();
    if (phase_ != Phase::kHijacked && stream_) stream_->Close();
  }

  // --- used by the body reader and the response writer (on the strand) ---
  // One read or write of the connection's stream: a plain socket directly,
  // with the caller's own handler; other streams through their type-erased
  // interface. (Not coroutines: the caller's frame waits.)
  template <class Token>
  auto ReadSome(asio::mutable_buffer into, Token tok) {
    if (sock_ && std::exchange(drained_, false)) {
      return AsyncReadSomeTryingFirst(*sock_, into, std::move(tok));
    }
    if (sock_) return sock_->async_read_some(into, std::move(tok));
    return AsyncStream(stream_).async_read_some(into, std::move(tok));
  }
  // The read of a connection that has just answered (Run's hot read): on a
  // plain socket, a read that empties it tells the reactor so (drain_read.h),
  // and the hot read after the next answer then waits for the request
  // instead of first trying a read that finds nothing. Such a read may have
  // taken the client's end of stream with the request without an event to
  // tell: the connection's next read of another kind (the rest of a head or
  // body) and its park's peek then look at once themselves (drained_).
  template <class Token>
  auto ReadSomeHot(asio::mutable_buffer into, Token tok) {
    if (sock_) return AsyncReadSomeDrained(*sock_, into, std::move(tok));
    return AsyncStream(stream_).async_read_some(into, std::move(tok));
  }
  // The last hot read came back short from a plain socket (see ReadSomeHot).
  bool drained_ = false;
  // A hijacked connection's new owner reads with the socket's own reads,
  // which wait for an event once a hot read emptied the socket: a wait for
  // input re-arms the socket's registration, so an end of stream that the
  // hot read took with the request is reported once more.
  void RearmIfDrained() {
    if (!sock_ || !std::exchange(drained_, false)) return;
    sock_->async_wait(asio::socket_base::wait_read, [](error_code) {});
  }
  template <class Token>
  auto WriteSome(std::span<const asio::const_buffer> bufs, Token tok) {
    if (sock_) return sock_->async_write_some(bufs, std::move(tok));
    return AsyncStream(stream_).async_write_some(bufs, std::move(tok));
  }
  asio::awaitable<error_code> ReadMore();
  // Writes every byte of bufs. The time spent waiting for the client to take
  // them is bounded by the write progress time-out.
  // The first skip bytes are already written.
  asio::awaitable<error_code> WriteBufs(std::span<const asio::const_buffer> bufs,
                                        std::size_t skip = 0) {
    std::array<asio::const_buffer, 8> arr{};
    std::size_t n = 0;
    for (const auto& b : bufs) {
      if (b.size() != 0 && n < arr.size()) arr[n++] = b;
    }
    std::size_t i = 0;
    while (i < n && skip >= arr[i].size()) {
      skip -= arr[i].size();
      ++i;
    }
    if (i < n) arr[i] += skip;
    while (i < n) {
      if (write_timed_out_) co_return asio::error::operation_aborted;
      auto start = Clock::now();
      SetWriteDeadline(start + (st_->write_timeout - write_prog_.waited));
      std::span<const asio::const_buffer> rest(arr.data() + i, n - i);
      auto [ec, written] = co_await WriteSome(rest, asio::as_tuple(asio::use_awaitable));
      write_deadline_ = kNever;
      write_prog_.Add(Clock::now() - start, written);
      if (!ec && write_timed_out_) ec = asio::error::timed_out;
      if (ec) {
        broken_ = true;
        co_return ec;
      }
      while (i < n && written >= arr[i].size()) {
        written -= arr[i].size();
        ++i;
      }
      if (i < n) arr[i] += written;
    }
    co_return error_code();
  }
  // Writes what a plain socket takes now, without waiting; 0 for other
  // streams (the caller then goes on with WriteBufs).
  std::size_t WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) {
    if (!sock_ || write_timed_out_) return 0;
    std::size_t n = sock_->write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
    } else if (ec) {
      broken_ = true;
    }
    write_prog_.Add({}, n);
    return n;
  }
  asio::awaitable<error_code> WriteString(std::string_view s) {
    asio::const_buffer b(s.data(), s.size());
    co_return co_await WriteBufs(std::span<const asio::const_buffer>(&b, 1));
  }
  std::string TakeBuffered() {
    std::string out(buf_ + beg_, end_ - beg_);
    beg_ = end_ = 0;
    return out;
  }
  void MarkHijacked() {
    phase_ = Phase::kHijacked;
    timer_.cancel();
    st_->Forget(id);
  }
  const StreamPtr& stream() const { return stream_; }

  // Body state of the current request.
  RequestParser* parser_ = nullptr;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool broken_ = false;          // the connection cannot carry another request
  bool body_malformed_ = false;  // the body's framing was bad (answered with 400)
  bool body_started_ = false;    // the handler has read from the body
  bool body_timed_out_ = false;  // the body made no progress for the time-out (answered with 408)

  // While the handler of a request whose body has been read whole still
  // runs (waiting for an upstream's answer, say), the client's end of
  // stream is watched on a plain socket: a client that goes away then ends
  // the request's context at once, and with it the work done for it. A
  // request without a body is not watched: its common path stays one read
  // and one write. The watch peeks, so a pipelined request that arrives
  // meanwhile stays where the next read finds it, and only ends the watch.
  // (Only on a socket whose completions run on the connection's own loop.)
  void WatchGone() {
    if (!may_watch_gone_ || !direct_park_ || watching_gone_ || closing_ || beg_ < end_) return;
    watching_gone_ = true;
    // A signal per watch: one cancelled by the handler's end may complete
    // after the next request's watch has begun.
    gone_sig_ = std::make_shared<asio::cancellation_signal>();
    const uint64_t gen = ++gone_gen_;
    sock_->async_receive(
        asio::buffer(&gone_peek_, 1), asio::socket_base::message_peek,
        asio::bind_cancellation_slot(
            gone_sig_->slot(),
            [self = shared_from_this(), sig = gone_sig_, gen](error_code ec, std::size_t n) {
              if (gen != self->gone_gen_ || !self->watching_gone_) return;
              self->watching_gone_ = false;
              if (ec == asio::error::operation_aborted || (!ec && n > 0)) return;
              // End of stream or a failed socket: nobody reads the answer.
              self->broken_ = true;
              self->cancel_();
            }));
  }
  // Ends the watch (the handler is done, or takes the stream over).
  void StopWatchingGone() {
    may_watch_gone_ = false;
    if (!watching_gone_) return;
    watching_gone_ = false;
    ++gone_gen_;
    gone_sig_->emit(asio::cancellation_type::terminal);
    gone_sig_.reset();
  }
  bool may_watch_gone_ = false;  // the handler runs
  bool watching_gone_ = false;
  uint64_t gone_gen_ = 0;
  std::shared_ptr<asio::cancellation_signal> gone_sig_;
  char gone_peek_ = 0;

 public:
  // Everything below is touched only on the connection's strand.
  // Where the connection is in its life. Handshake, then requests: idle
  // between them, a head arriving, its handler running, and the lingering
  // close after the last answer; or HTTP/2 for the whole connection after
  // the handshake. It ends done, or hijacked when a handler took its stream
  // (whose new owner then closes it).
  enum class Phase { kHandshake, kIdle, kHead, kHandler, kLinger, kHTTP2, kDone, kHijacked };
  bool Ended() const { return phase_ == Phase::kDone || phase_ == Phase::kHijacked; }

  void SetDeadline(Clock::time_point d) {
    deadline_ = d;
    if (d < armed_) Arm(d);
  }
  void SetWriteDeadline(Clock::time_point d) {
    write_deadline_ = d;
    if (d < armed_) Arm(d);
  }
  // The read held after an answer gives its buffer back after kHotIdle:
  // an entry of the loop's timer lanes, not a move of the connection's own
  // timer (which, for a request that outlasts kHotIdle, found nothing to do
  // and was made again, and was then cancelled and made again for the next
  // release: two timer operations of the loop's reactor, each under its
  // lock, and a cancelled wait's completion, for every such request).
  void ArmRelease() {
    if (!lanes_) lanes_ = TimerLanes::For(strand_);
    release_.Arm(lanes_, kHotIdle, shared_from_this(), &Conn::FireRelease);
  }
  static void FireRelease(void* owner) {
    Conn& c = *static_cast<Conn*>(owner);
    if (!c.hot_ || c.Ended()) return;
    // Idle for long enough: the read held with its buffer is cancelled,
    // and the connection waits for input without one.
    c.released_ = true;
    c.CancelWaits();
  }
  void Arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    uint64_t gen = ++gen_;
    // Its memory at its own size, as for the idle wait: every idle
    // connection keeps this wait armed.
    timer_.async_wait(asio::bind_allocator(
        ExactAllocator<void>(),
        [self = shared_from_this(), gen](error_code ec) { self->OnTimer(ec, gen); }));
  }
  void OnTimer(error_code ec, uint64_t gen) {
    if (gen != gen_ || Ended()) return;
    if (ec == asio::error::operation_aborted) return;
    armed_ = kNever;
    auto now = Clock::now();
    if (deadline_ != kNever && now >= deadline_) {
      deadline_ = kNever;
      timed_out_ = true;
      CancelWaits();
      if (phase_ == Phase::kHandshake) stream_->Close();
    }
    if (write_deadline_ != kNever && now >= write_deadline_) {
      // The client has not taken our answer for the whole write time-out:
      // the connection ends (a cancelled TLS write cannot be resumed), and
      // closing the stream ends the pending write. (No cancellation slot on
      // writes: its handler memory would stay with every idle connection.)
      write_deadline_ = kNever;
      write_timed_out_ = true;
      broken_ = true;
      st_->Log(fmt::format("http: write to {} made no progress for {}s; closing",
                           stream_->RemoteAddress(),
                           std::chrono::duration_cast<std::chrono::seconds>(st_->write_timeout)
                               .count()));
      stream_->Close();
    }
    // An idle connection's timer waits for its idle deadline alone: a head
    // that ends the spell moves it to its own, earlier deadline, one wait
    // per parked spell rather than a wake of every idle connection at each
    // head time-out.
    auto next = std::min(deadline_, write_deadline_);
    if (next != kNever) Arm(next);
  }

  // Time spent waiting on the client for the current unit of progress.
  struct Progress {
    Clock::duration waited{};
    std::size_t bytes = 0;
    void Add(Clock::duration d, std::size_t n) {
      waited += d;
      bytes += n;
      if (bytes >= kProgressUnit) {
        waited = {};
        bytes = 0;
      }
    }
  };
  // Before the answer goes out: reads what the handler left of the body, up
  // to a bound, so the connection can carry another request; past the bound
  // (or when the client still waits for 100 Continue) it must close.
  asio::awaitable<void> SettleBody();

  // Completes once the stream has input (or fails), without a buffer.
  // Not a coroutine of its own: an idle connection waits in its one frame.
  asio::awaitable<std::tuple<error_code>> WaitReadable() {
    auto tok =
        asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable));
    Stream* sp = stream_.get();
    return asio::async_initiate<decltype(tok), void(error_code)>(
        [sp](auto h) { AsyncWaitReadable(*sp, std::move(h)); }, tok);
  }
  bool input_ready_ = false;  // WaitReadable completed; the next read need not wait

  asio::awaitable<bool> Handshake();
  // Serves a TLS connection that negotiated "h2" until it ends.
  // Hands the connection to HTTP/2, whose own task (parked while no stream
  // is open) holds it from then on; EndHTTP2 runs when that ends.
  void StartHTTP2(std::shared_ptr<Conn> self);
  void EndHTTP2();
  // An answer that refuses a request, for the checks that are not coroutines.
  struct Refusal {
    int status = 0;
    std::string text;
    void Set(int st, std::string_view t) {
      status = st;
      text.assign(t);
    }
  };
  // Looks for a whole request head in what is buffered (not a coroutine: a
  // head that arrived with one read costs no frame).
  enum class HeadScan { kComplete, kIncomplete, kRefused };
  HeadScan ScanHead(std::size_t* head_len, Refusal* refuse);
  // Reads until ScanHead finds the head; returns false when the connection
  // should end (after answering a refusal, when one was due).
  asio::awaitable<bool> ReadHead(std::size_t* head_len);
  asio::awaitable<void> Refuse(int status, std::string_view text);
  asio::awaitable<void> Linger();
  // Parses a head into req and p; false when it is bad, with the answer
  // that refuses it in *refuse. (Not a coroutine: a request's head costs no
  // frame of its own.)
  bool ParseHead(Request& req, RequestParser& p, std::size_t head_len, Refusal* refuse);
  // Runs the handler on a parsed request and finishes its answer; false when
  // the connection should end.
  asio::awaitable<bool> ServeRequest(Request& req, RequestParser& p);
  void Compact() {
    if (beg_ == end_) {
      beg_ = end_ = 0;
    } else if (beg_ > 0 && (beg_ > cap_ / 2 || end_ == cap_)) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
  }

  std::shared_ptr<Server::State> st_;
  StreamPtr stream_;
  std::shared_ptr<tls::TLSConfig> tls_;
  StrandEx strand_;
  asio::steady_timer timer_;
  // The plain TCP socket under stream_, read and written directly (see
  // TCPSocketOf); nullptr for TLS and other streams.
  asio::ip::tcp::socket* const sock_;
  const bool direct_park_;  // sock_ runs on strand_ itself: Park peeks on it
  Clock::time_point deadline_ = kNever;        // of the pending read
  Clock::time_point write_deadline_ = kNever;  // of the pending write
  Progress body_prog_, write_prog_;
  bool write_timed_out_ = false;
  bool must_close_ = false;  // the answer ends the connection (unread body)
  Clock::time_point armed_ = kNever;
  uint64_t gen_ = 0;
  // Reads held while idle (see kHotIdle): TCP streams and TLS over them,
  // whose reads can be cancelled without losing input.
  const bool hot_reads_;
  bool hot_ = false;       // such a read is pending
  bool released_ = false;  // its release cancelled it
  LaneTimer release_;      // armed while such a read is pending
  std::shared_ptr<TimerLanes> lanes_;  // the loop's, from the first such read
  bool CanReadHot() const { return hot_reads_ && buf_ != nullptr && cap_ == kReadBufferSize; }
  // Made when a read first needs it, dropped while parked.
  std::optional<asio::cancellation_signal> sig_;
  bool parked_ = false;  // waiting in Park's own peek on sock_
  char peek_ = 0;        // where that peek lands
  Context ctx_;
  CancelFunc cancel_;
  Phase phase_ = Phase::kHandshake;
  // The HTTP/2 connection, from the phase kHTTP2 on.
  std::shared_ptr<h2::Connection> h2_;
  bool timed_out_ = false;
  bool closing_ = false;
  // The read buffer: none while idle, a pooled one of the standard size, or
  // a larger one while a large head arrives. Bytes charged to the server's
  // head budget are in charged_.
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t used_ = 0;  // the most bytes buf_ has held: what FreeBuffer wipes
  std::size_t charged_ = 0;
  bool over_budget_ = false;  // a head could not grow within the budget

  bool HeadPhase() const { return phase_ == Phase::kIdle || phase_ == Phase::kHead; }
  // Makes room for more input; false when a head would exceed the budget.
  bool Reserve() {
    std::size_t want = buf_ == nullptr ? kReadBufferSize : (end_ == cap_ ? cap_ * 2 : cap_);
    std::size_t add = 0;
    if (HeadPhase() && want > charged_) {
      add = want - charged_;
      std::size_t before = st_->head_bytes.fetch_add(add, std::memory_order_relaxed);
      if (before + add > st_->head_budget) {
        st_->head_bytes.fetch_sub(add, std::memory_order_relaxed);
        over_budget_ = true;
        return false;
      }
      charged_ += add;
    }
    if (buf_ == nullptr) {
      buf_ = TakeReadBuffer();
      cap_ = kReadBufferSize;
    } else if (want > cap_) {
      char* bigger = nullptr;
      if (cap_ == kReadBufferSize) {
        bigger = MapBuffer(want);
        if (bigger) {
          std::memcpy(bigger, buf_, end_);
          std::size_t kept = end_;
          FreeBuffer();
          used_ = kept;
        }
      } else {
        bigger = RemapBuffer(buf_, cap_, want);
      }
      if (bigger == nullptr) {
        // Out of memory for this head: refused like one over the budget.
        st_->head_bytes.fetch_sub(add, std::memory_order_relaxed);
        charged_ -= add;
        over_budget_ = true;
        return false;
      }
      buf_ = bigger;
      cap_ = want;
    }
    return true;
  }
  void Uncharge() {
    if (charged_ > 0) st_->head_bytes.fetch_sub(charged_, std::memory_order_relaxed);
    charged_ = 0;
  }
  void FreeBuffer() {
    if (buf_ == nullptr) return;
    if (cap_ == kReadBufferSize) {
      GiveReadBuffer(buf_, used_);
    } else {
      ::munmap(buf_, cap_);
    }
    buf_ = nullptr;
    cap_ = 0;
    used_ = 0;
  }
  // Between requests with nothing buffered: the buffer goes back.
  void ReleaseBuffer() {
    if (beg_ != end_) return;
    beg_ = end_ = 0;
    FreeBuffer();
    Uncharge();
  }
  // After a head: what follows of the input moves back into a buffer of the
  // standard size when it fits, and the head's charge ends.
  void SettleHead() {
    Uncharge();
    std::size_t left = end_ - beg_;
    if (cap_ > kReadBufferSize && left <= kReadBufferSize) {
      char* small = TakeReadBuffer();
      std::memcpy(small, buf_ + beg_, left);
      FreeBuffer();
      buf_ = small;
      cap_ = kReadBufferSize;
      used_ = left;
      beg_ = 0;
      end_ = left;
    } else if (left == 0) {
      beg_ = end_ = 0;
    }
  }
  std::size_t beg_ = 0, end_ = 0;
  std::size_t scanned_ = 0;  // bytes of the pending head already searched for its end
};

}  // namespace detail
}  // namespace qv::platform::http
