// The session's state and the declarations its two halves share: the
// session itself (framing, the receive loop, the writer, timers, opening
// and accepting, shutdown; session.cpp) and its streams' operations (reads,
// writes, windows, half-close and reset; stream.cpp). All state of a session
// lives on one strand (or on its loop, which one thread runs): public entry
// points hop onto it, the receive loop and the writer run on it, and
// completions are posted to each caller's own executor. So there is no lock
// on the data path; only the few values read from other threads are atomics
// or under errmu(). Private to the package.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/platform/mux/mux.h"
#include "internal/platform/mux/queues.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/inline_completion.h"
#include "internal/platform/stream/message_writer.h"
#include "internal/platform/tasks/serial.h"
#include "internal/platform/tasks/timer_lanes.h"

namespace qv::platform::mux::detail {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t kSmallRead = 256;         // idle sessions read into this
inline constexpr std::size_t kBigRead = 256 * 1024;    // busy sessions read into this
inline constexpr int kShortReadsToShrink = 64;         // then a busy session counts as idle
inline constexpr int kMaxSyncReads = 16;               // reads taken at once, then one via the loop
inline constexpr uint32_t kMaxDataFrame = 256 * 1024;  // keeps streams taking turns
// A read that waits in the middle of a data body wakes once this much of it
// (at most) has arrived, or all of it when less is left; below kLowWaterMin
// left, at the first byte (not worth the system call that sets the mark).
inline constexpr std::size_t kMaxLowWater = 64 * 1024;
inline constexpr std::size_t kLowWaterMin = 8 * 1024;
inline constexpr std::size_t kDirectMin = 16 * 1024;  // reads straight into a reader's buffer
inline constexpr std::size_t kCopyBody = 2048;        // smaller bodies are coalesced
inline constexpr std::size_t kMaxGather = 16;         // buffers per write (Stream limit)
// Buffers per write of the connection: one less, so that a WebSocket byte
// stream can put its frame header in front and still write all at once.
inline constexpr std::size_t kMaxConnGather = kMaxGather - 1;
inline constexpr std::size_t kMaxWriteBytes = 1024 * 1024;
// Writes of at least this many bytes may complete inline (see KickWriter).
inline constexpr std::size_t kInlineWriteMin = 32 * 1024;
// A session that started a write this recently is in a burst: a stream's
// data or FIN waits for the end of the loop's round like every other frame,
// to share one write with what the round queues (see Enqueue).
inline constexpr auto kBurstGap = std::chrono::microseconds(50);
inline constexpr uint32_t kLastID = 0xFFFFFFFEu;  // the next ID may not reach this
// Opened streams that may wait for the peer's acknowledgement at once,
// whatever the accept backlog: common peers accept 256 streams ahead of
// their application and reset every SYN beyond that.
inline constexpr int kMaxUnacknowledgedOpens = 256;
// How long the end of the byte stream may take to leave before it is dropped.
inline constexpr auto kCloseGrace = std::chrono::seconds(1);

inline std::atomic<std::size_t> live_sessions{0};
// Write time-out timers in existence (WriteTimer), for tests.
inline std::atomic<std::size_t> live_write_timers{0};
inline std::atomic<std::size_t> live_streams{0};
// Writes held back by a spent send window, process-wide: touched once per
// stall (at most once per half window of the peer), never per frame.
inline std::atomic<uint64_t> window_stalls{0};
inline std::atomic<uint64_t> window_stall_ns{0};
inline std::atomic<int64_t> window_waiting{0};  // writes waiting for a grant now

enum class State {
  kInit,
  kSYNSent,
  kSYNReceived,
  kEstablished,
  kLocalClose,
  kRemoteClose,
  kClosed,
  kReset
};

// The large read buffers of busy sessions, a few free ones kept per thread
// like the blocks: a session holds one only while a read into it is under
// way, so an idle session holds none, and a busy loop takes the same few
// again and again without going to the allocator.
using BigReads = memory::BufferPool<memory::PoolConfig{.size = kBigRead, .keep = 8}>;  // 2 MiB

inline std::atomic<std::size_t> big_reads_held{0};

// The small read buffers: a session holds one while its receive loop runs
// and gives it back when it waits for input without the loop (ParkRecv), so
// an idle session holds none.
using SmallReads = memory::BufferPool<memory::PoolConfig{.size = kSmallRead, .keep = 64}>;

inline uint8_t* TakeBigRead() {
  big_reads_held.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<uint8_t*>(BigReads::Take());  // every byte is read into first
}

inline void GiveBigRead(uint8_t* p) {
  big_reads_held.fetch_sub(1, std::memory_order_relaxed);
  BigReads::Give(p);
}

// A connection keeps its state on a serial executor (the WebSocket byte
// stream: its loop, or a strand off a loop): the session shares it, so a
// socket read, the WebSocket decoding, the frame parsing and the delivery to
// a waiting reader run in one handler, and writes go from the queue to the
// socket without a hop. A connection on a loop needs no strand at all (the
// loop's one thread already runs its handlers one at a time), so the
// session's operations from that loop run at once, with no strand's queue,
// lock or allocation. Streams hand out the plain executor under a strand, so
// that callers' own work does not queue behind the session.
using SessionStrandType = asio::strand<asio::any_io_executor>;

inline asio::any_io_executor SessionStrand(const asio::any_io_executor& ex) {
  return SerialExecutor(ex);
}

inline asio::any_io_executor BaseExecutor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<SessionStrandType>()) return s->get_inner_executor();
  return ex;
}

class SessionImpl;

using WriteTimers =
    memory::BufferPool<memory::PoolConfig{.size = sizeof(asio::steady_timer), .keep = 64}>;

// A waiting read. It completes once its buffer is full or the body of the
// frame that is filling it has all arrived (or the stream ends), not at every
// read of the connection: a peer that writes its frames in small pieces (a
// WebSocket library's 4 KiB frames) would otherwise wake the reader, and
// whatever it writes next, once per piece.
struct ReadOp {
  platform::Stream::IoHandler h;
  // The read half of a write-then-read instead of h (see WriteOp).
  platform::Stream::WriteReadHandler wr;
  asio::mutable_buffer buf;
  std::size_t filled = 0;  // bytes already in buf
};

struct WriteOp {
  explicit WriteOp(platform::Stream::IoHandler handler,
                   platform::Stream::WriteReadHandler then = {})
      : h(std::move(handler)), wr(std::move(then)) {}
  platform::Stream::IoHandler h;
  // A write-then-read (then_read) completes wr instead of h: once its last
  // frame is on the byte stream its read starts on the strand, with no trip
  // back to the caller in between, and rbuf is what it reads into.
  platform::Stream::WriteReadHandler wr;
  asio::mutable_buffer rbuf;
  // One more than a caller may hand over, for the stream's first-write
  // prefix.
  std::array<asio::const_buffer, kMaxGather + 1> bufs;
  std::size_t nbufs = 0;
  std::size_t total = 0;
  // Bytes of the stream's first-write prefix at the front of bufs that have
  // not gone yet: never reported to the caller nor to the observer.
  std::size_t prefix_left = 0;
  bool queued = false;     // its data frame is in the send queue
  bool then_read = false;
  bool cancelled = false;  // then_read: cancelled while its frame was on the wire
  uint32_t frame_len = 0;  // bytes of that frame
  // then_read: the first frame_len bytes have left; the rest goes next.
  void Consume(std::size_t n) {
    std::size_t i = 0;
    while (i < nbufs && n >= bufs[i].size()) n -= bufs[i++].size();
    if (i < nbufs) bufs[i] += n;
    std::size_t k = 0;
    for (; i < nbufs; ++i) bufs[k++] = bufs[i];
    nbufs = k;
    total = 0;
    for (std::size_t j = 0; j < nbufs; ++j) total += bufs[j].size();
  }
};

// The standing watch of a stream that sits idle between uses
// (Stream::SetIdleNotice). bits is the one thing both sides touch: the
// owner sets and clears kArmed (arm, disarm) and the strand sets and clears
// kWaiting, each with one atomic operation, so that whichever comes second
// sees the other: an arm that finds kWaiting fails, and kWaiting set on an
// armed watch posts the notice, exactly once per arming.
struct IdleWatch {
  static constexpr uint8_t kArmed = 1;
  static constexpr uint8_t kWaiting = 2;  // a read would complete at once
  std::atomic<uint8_t> bits{0};
  asio::any_io_executor ex;
  std::function<void()> notice;
};

// A write in progress lives in a pooled record of its own, not inside its
// stream: its gather list alone is 256 bytes, which every idle stream (the
// control stream of each agent session) would otherwise carry for its whole
// life, and the hand-over to the session's strand moves a pointer instead of
// the record. A write started on another loop is taken there and given back
// on the session's: what the session's loop does not keep goes to the depot,
// where the writing loop finds it.
using WriteOps =
    memory::BufferPool<memory::PoolConfig{.size = sizeof(WriteOp), .keep = 64, .depot = 4096}>;
struct WriteOpFree {
  void operator()(WriteOp* w) const {
    w->~WriteOp();
    WriteOps::Give(w);
  }
};
using WriteOpPtr = std::unique_ptr<WriteOp, WriteOpFree>;

// A read or write handed to the session's strand from another loop is
// posted there: the blocks of the hand-over are made on the caller's loop
// and freed on the session's, a flow Asio's per-thread cache cannot serve,
// so they come from the kit's hand-off pool.
template <class F>
auto Handoff(F f) {
  return asio::bind_allocator(memory::HandoffAllocator<void>(), std::move(f));
}
// Hands op to serial (the session's strand) with its blocks from the
// hand-off pool: dispatched, or with Post never run at once. Where serial
// is a loop itself, op goes to the loop as it is: a type-erased executor
// drops the handler's allocator (its function wrapper and the loop's
// operation then came from Asio's per-thread cache, which a flow from one
// loop to another empties on one side and overfills on the other: two heap
// blocks per hand-over) and adds a work-tracking copy of itself.
template <bool Post, class F>
void HandOver(const asio::any_io_executor& serial, F op) {
  auto to = [&op](const auto& ex) {
    if constexpr (Post) {
      asio::post(ex, Handoff(std::move(op)));
    } else {
      asio::dispatch(ex, Handoff(std::move(op)));
    }
  };
  if (const auto* loop = serial.target<asio::io_context::executor_type>()) {
    to(*loop);
  } else {
    to(serial);
  }
}
template <class F>
void DispatchHandoff(const asio::any_io_executor& serial, F op) {
  HandOver<false>(serial, std::move(op));
}
template <class F>
void PostHandoff(const asio::any_io_executor& serial, F op) {
  HandOver<true>(serial, std::move(op));
}
inline WriteOpPtr NewWriteOp(platform::Stream::IoHandler h,
                             platform::Stream::WriteReadHandler wr = {}) {
  return WriteOpPtr(new (WriteOps::Take()) WriteOp(std::move(h), std::move(wr)));
}

// A stream's first-write prefix (an opener's stream header, about 100
// bytes): copied into a block of the hand-off pool when it fits, as it is
// made on the opener's loop and freed on the session's once its write is
// done; a larger one takes a heap block of its size.
inline constexpr std::size_t kPrefixBlock = 256;
using PrefixBlocks = memory::BufferPool<
    memory::PoolConfig{.size = kPrefixBlock, .keep = 64, .depot = 4096}>;
class PrefixBytes {
 public:
  PrefixBytes() = default;
  PrefixBytes(const PrefixBytes&) = delete;
  PrefixBytes& operator=(const PrefixBytes&) = delete;
  ~PrefixBytes() { Reset(); }
  void Assign(std::string_view b) {
    Reset();
    if (b.empty()) return;
    p_ = b.size() <= kPrefixBlock ? PrefixBlocks::Take() : new char[b.size()];
    std::memcpy(p_, b.data(), b.size());
    n_ = b.size();
  }
  void Reset() {
    if (!p_) return;
    if (n_ <= kPrefixBlock) {
      PrefixBlocks::Give(p_, n_);
    } else {
      delete[] p_;
    }
    p_ = nullptr;
    n_ = 0;
  }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const char* data() const { return p_; }

 private:
  char* p_ = nullptr;
  std::size_t n_ = 0;
};

// The state of one stream; touched only on the session strand. Its reference
// count is bumped there too, not by the loops that read and write the stream
// (see StreamHandle): a count written by two cores moves its cache line, and
// the stream's hot fields beside it, from one to the other on every
// operation.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore() { live_streams.fetch_add(1, std::memory_order_relaxed); }
  ~StreamCore() {
    live_streams.fetch_sub(1, std::memory_order_relaxed);
    if (stalled_since_ns != 0) window_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  uint32_t id = 0;
  State state = State::kInit;
  uint32_t recv_window = kInitialWindow;
  uint32_t send_window = kInitialWindow;
  ByteQueue rbuf;
  std::optional<ReadOp> rop;
  uint64_t rgen = 0;
  WriteOpPtr wop;
  uint64_t wgen = 0;
  std::optional<platform::Stream::DoneHandler> cwop;  // waits for its FIN to be written
  uint32_t body_pending = 0;  // bytes of the frame being received, not yet here
  // A write has waited for the peer's grant since then (steady clock, ns); 0: none.
  int64_t stalled_since_ns = 0;
  bool abandoned = false;     // Close: what arrives is discarded
  bool awaiting_ack = false;  // opened here, holds a backlog slot until ACK
  bool holding_ack = false;   // accepted here, its ACK waits (AckWithFirstWrite)
  uint16_t held_flags = 0;    // the held window update's flags and grant
  uint32_t held_grant = 0;
  bool in_map = false;
  bool session_gone = false;  // the session ended under this stream
  // The receive loop is reading straight into rop's buffer: rop must not
  // complete elsewhere until that read is back (rop_err says how it ends).
  bool direct_read = false;
  // kWaiting of the idle watch as the strand last set it, kept here so that
  // the strand touches the watch's line, which the owner writes at every
  // arm and disarm, only when kWaiting changes.
  bool idle_waiting = false;
  error_code rop_err;
  // The open or close time-out (strand): an entry in the session's timer
  // lanes, not a timer of its own, as a pool that opens and drops thousands
  // of streams a second paid a timer, its wait and its cancellation on each.
  LaneTimer deadline;
  bool deadline_open = false;       // the armed time-out is the open's (else the close's)
  std::weak_ptr<SessionImpl> sess;  // for the time-out, set when it is first armed
  // Told of the bytes of every read and write that completes with some
  // (Stream::ObserveBytes); set by the handle before its first operation,
  // dropped when the handle closes.
  std::shared_ptr<platform::ByteObserver> observer;
  // The idle watch, installed on the strand by SetIdleNotice; usually none.
  std::shared_ptr<IdleWatch> idle;
  // Stream::PrefixFirstWrite: set by the handle before its first operation;
  // the first write on the strand takes it in front of its own bytes, and it
  // is kept (its bytes in that write's frames) until that write is done.
  PrefixBytes prefix;
  bool prefix_taken = false;
};

// A stream's state, made on the session's loop and dropped wherever its
// last holder lets go (a visitor's loop, often): a block of the hand-off
// pool, not of the heap, whose free lists a pool that opens and closes
// streams by the thousand a second kept churning.
inline std::shared_ptr<StreamCore> NewStreamCore() {
  return std::allocate_shared<StreamCore>(memory::HandoffAllocator<StreamCore>());
}

enum class FrameKind : uint8_t { kControl, kData, kFin, kFinalGoAway };

// A queued frame, moved from its maker to the queue, to the writer's list
// and to its end: 56 bytes rather than the 336 that a gather list of its
// own took, most of a frame's cost at several frames a request.
struct OutFrame {
  std::array<uint8_t, kHeaderSize> hdr;
  FrameKind kind = FrameKind::kControl;
  bool withdrawable = false;
  // A data frame's body: the first body_len bytes of the nbody buffers at
  // body, which are its write's own (the owner's WriteOp, whose gather list
  // stays as it is while its frame waits: it goes, or is withdrawn, before
  // the write moves on or ends); the writer copies them to its own list.
  uint32_t nbody = 0;
  uint32_t body_len = 0;
  const asio::const_buffer* body = nullptr;
  std::shared_ptr<StreamCore> owner;
  asio::steady_timer::time_point deadline;
};
static_assert(sizeof(OutFrame) <= 64, "a frame stays small: it is moved several times");

// The writer's storage: the frames on the wire, OnWritten's list, the copied
// bytes and the gather list. A session holds one from a write until its
// queues run dry; a thread keeps a spare with its capacity.
struct WriterBufs {
  std::vector<OutFrame> inflight, done;
  std::vector<uint8_t> wbuf;
  std::vector<asio::const_buffer> wvec;
  // Where the byte stream's writes end, as positions in wvec (the last is
  // wvec's size): a server writes all of wvec at once, a client each data
  // frame's header and body in writes of their own (see KickWriter).
  std::vector<std::size_t> wends;
};

struct PendingStreamOp {
  uint64_t id;
  asio::any_completion_handler<void(Error, StreamPtr)> h;
  Registration reg;
};

class StreamHandle;

class SessionImpl final : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(platform::StreamPtr conn, std::shared_ptr<const Settings> s, bool client)
      : settings_(std::move(s)),
        conn_(std::move(conn)),
        strand_(SessionStrand(conn_->get_executor())),
        client_(client),
        next_id_(client ? 1 : 2) {
    live_sessions.fetch_add(1, std::memory_order_relaxed);
    streams_.max_load_factor(kFewStreamsLoad);
    if (strand_.target<SessionStrandType>()) {
      base_own_ = std::make_unique<asio::any_io_executor>(BaseExecutor(strand_));
    }
  }

  ~SessionImpl() {
    if (big_) GiveBigRead(big_);  // a read's frame dropped with its loop
    GiveSmall();
    live_sessions.fetch_sub(1, std::memory_order_relaxed);
  }
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  void Start() {
    last_read_at_ = std::chrono::steady_clock::now();  // the first read's gap counts from here
    auto self = shared_from_this();
    asio::co_spawn(strand_, RecvLoop(self), asio::detached);
    if (settings_->EnableKeepAlive) {
      asio::dispatch(strand_, [self] { self->ArmKeepAlive(self->settings_->KeepAliveInterval); });
    }
  }

  // --- public operations (any thread) ---

  void StartOpen(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h);
  void StartAccept(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h);
  void GoAway() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->local_goaway_ = true;
      self->EnqueueControl(kTypeGoAway, 0, 0, kGoAwayNormal);
    });
  }
  void Close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Exit(ErrSessionShutdown, false); });
  }
  const Context& Done() const {
    std::lock_guard lk(errmu());
    if (!done_) {
      // Made on demand: most sessions are watched through OnEnd alone.
      auto [ctx, cancel] = WithCancel(Context::Background());
      done_ = std::make_unique<DoneCtx>(DoneCtx{ctx, cancel});
      if (closed_flag_.load(std::memory_order_acquire)) cancel();
    }
    return done_->ctx;  // never replaced once made
  }
  void OnEnd(std::function<void()> fn) {
    {
      std::lock_guard lk(errmu());
      if (!ended_) {
        on_end_ = std::move(fn);
        return;
      }
    }
    fn();
  }
  int OpenLimit() const { return std::min(settings_->AcceptBacklog, kMaxUnacknowledgedOpens); }
  Error Err() const {
    std::lock_guard lk(errmu());
    return close_err_;
  }
  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }
  std::size_t NumStreams() const { return nstreams_.load(std::memory_order_relaxed); }
  // Asked of the connection each time (its address never changes): most
  // sessions never ask.
  std::string remote() const { return conn_->RemoteAddress(); }
  // Where completions go: the loop under the strand, which on a loop of a
  // Runtime is the strand itself (no copy is kept then).
  const asio::any_io_executor& base_ex() const { return base_own_ ? *base_own_ : strand_; }

  // Stream operations; the handle hops them onto the strand. Reads and
  // writes take no reference on the caller's thread: the handle keeps the
  // session and the stream alive, and its end (Release) reaches the strand
  // behind every operation it handed over.
  void Read(const std::shared_ptr<StreamCore>& c, asio::mutable_buffer b,
            platform::Stream::IoHandler h);
  void Write(const std::shared_ptr<StreamCore>& c, std::span<const asio::const_buffer> bufs,
             platform::Stream::IoHandler h);
  // Stream::AsyncWriteThenRead: one hand-over for both halves.
  static void TakePrefix(StreamCore& c, WriteOp& w);
  void WriteThenRead(const std::shared_ptr<StreamCore>& c, std::span<const asio::const_buffer> bufs,
                     asio::mutable_buffer rbuf, platform::Stream::WriteReadHandler wr);
  void InstallIdleWatch(const std::shared_ptr<StreamCore>& c, std::shared_ptr<IdleWatch> w);
  // The handle's end: closes the stream (UserClose) with the handle's own
  // references, always through the strand's queue, never inline, so that
  // it runs after the reads and writes the handle handed over before.
  void Release(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamCore> c);
  void CloseWrite(std::shared_ptr<StreamCore> c, platform::Stream::DoneHandler h);
  void UserClose(std::shared_ptr<StreamCore> c);
  // UserClose's work, on the strand (the handle's end runs it there, behind
  // the operations the handle handed over, with no second hand-over).
  void CloseOnStrand(const std::shared_ptr<StreamCore>& c);
  void UserReset(std::shared_ptr<StreamCore> c);
  // Runs cancel on the strand (an operation's slot fired).
  void PostCancel(const std::shared_ptr<StreamCore>& c,
                  void (SessionImpl::*cancel)(const std::shared_ptr<StreamCore>&));
  static bool Cancels(asio::cancellation_type t) {
    return (t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none;
  }
  void CancelRead(const std::shared_ptr<StreamCore>& c);
  void CancelWrite(const std::shared_ptr<StreamCore>& c);
  void CancelWriteRead(const std::shared_ptr<StreamCore>& c);

 private:
  asio::awaitable<void> RecvLoop(std::shared_ptr<SessionImpl> self);
  // A quiet session's wait for input, with no coroutine: the receive loop
  // ends and the wait starts it again.
  void ParkRecv(std::shared_ptr<SessionImpl> self);
  Error Consume(const uint8_t* p, std::size_t n);
  Error HandleHeader(const Header& h);
  Error HandleStreamFrame(const Header& h);
  Error ProcessFlags(const std::shared_ptr<StreamCore>& c, uint16_t flags, bool has_data);
  Error IncomingStream(uint32_t id);
  void DeliverData(const std::shared_ptr<StreamCore>& c, const uint8_t* p, std::size_t n,
                   bool body_end);
  // Completes c's waiting read: with its bytes when ec is empty, else with
  // ec and nothing (ready: through ready_, from the receive loop).
  void CompleteRead(StreamCore& c, error_code ec, bool ready = false);
  // Starts a read into b for h, or for wr (the read half of a
  // write-then-read); one that completes at once goes through ready_ when
  // ready, else as CompleteSoon. cancelled: the caller cancelled it already.
  void BeginRead(const std::shared_ptr<StreamCore>& c, asio::mutable_buffer b,
                 platform::Stream::IoHandler h, platform::Stream::WriteReadHandler wr, bool ready,
                 bool cancelled = false);
  // Why a write cannot start on c, if it cannot.
  error_code WriteRefusal(const StreamCore& c) const;
  // A write is over: its handler gets (ec, n); a write-then-read whose write
  // went out whole begins its read instead (ready: as in CompleteRead).
  void WriteDone(StreamCore& c, WriteOpPtr w, error_code ec, std::size_t n, bool ready);
  // Ends c's write with ec when its frame has not started (not queued yet,
  // or still in the send queue, its window given back): true. False when
  // the frame is on the wire, and the write completes as it goes.
  bool WithdrawWrite(StreamCore& c, error_code ec);
  // On the strand: w becomes c's write, and its first frame goes.
  void StartWrite(const std::shared_ptr<StreamCore>& c, WriteOpPtr w);
  // The idle watch: a read would now complete at once (input, an end or a
  // reset with no read pending), or no longer would (a read took all).
  static bool Ended(const StreamCore& c) {
    return c.state == State::kRemoteClose || c.state == State::kClosed ||
           c.state == State::kReset || c.session_gone || c.abandoned;
  }
  void CheckUnread(StreamCore& c) {
    IdleWatch* w = c.idle.get();
    if (!w || c.idle_waiting || c.rop || (c.rbuf.size() == 0 && !Ended(c))) return;
    c.idle_waiting = true;
    if (w->bits.fetch_or(IdleWatch::kWaiting, std::memory_order_acq_rel) & IdleWatch::kArmed) {
      asio::post(w->ex, w->notice);
    }
  }
  void CheckDrained(StreamCore& c) {
    IdleWatch* w = c.idle.get();
    if (!w || !c.idle_waiting || c.rbuf.size() > 0 || Ended(c)) return;
    c.idle_waiting = false;
    w->bits.fetch_and(static_cast<uint8_t>(~IdleWatch::kWaiting), std::memory_order_acq_rel);
  }
  // The bytes of a waiting read go to its reader when it has some; ec is
  // what it gets otherwise.
  static error_code BytesOr(const StreamCore& c, error_code ec) {
    return c.rop && c.rop->filled > 0 ? error_code() : ec;
  }

  uint16_t SendFlags(StreamCore& c);
  // hold: the frame is kept in the stream (AckWithFirstWrite) instead of
  // queued.
  void MaybeGrant(const std::shared_ptr<StreamCore>& c, bool hold = false);
  // Queues the window update that MaybeGrant held, if any; ...Soon: a turn
  // of the loop later, if the stream's read still waits then.
  void ReleaseAck(const std::shared_ptr<StreamCore>& c);
  void ReleaseAckSoon(const std::shared_ptr<StreamCore>& c);
  void TrySendData(const std::shared_ptr<StreamCore>& c);
  // A grant came: a write that waited for it has stopped waiting.
  void EndStall(StreamCore& c);
  void SendFin(const std::shared_ptr<StreamCore>& c);
  // This side's FIN, when the stream's state allows one: the stream then
  // waits for the peer's (the close time-out), or goes, closed both ways.
  static bool MaySendFin(State st);
  void FinishLocal(const std::shared_ptr<StreamCore>& c);
  void RemoveStream(const std::shared_ptr<StreamCore>& c);
  void FailOps(StreamCore& c, error_code ec);
  void ArmStreamTimer(const std::shared_ptr<StreamCore>& c, std::chrono::milliseconds d, bool open);
  void OnStreamDeadline(const std::shared_ptr<StreamCore>& c);

  bool RefuseStreamOp(const Context& ctx, asio::any_completion_handler<void(Error, StreamPtr)>& h,
                      bool opening);
  void QueuePending(std::list<PendingStreamOp> SessionImpl::*queue, const Context& ctx,
                    asio::any_completion_handler<void(Error, StreamPtr)> h);
  void DoOpen(asio::any_completion_handler<void(Error, StreamPtr)> h);
  void ServeOpeners();
  void ServeAccepts();
  StreamPtr MakeHandle(std::shared_ptr<StreamCore> c);

  void EnqueueControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                      FrameKind kind = FrameKind::kControl, std::shared_ptr<StreamCore> owner = {});
  void Enqueue(OutFrame f);
  // inline_ok: the write may complete inside this call (every caller but
  // Enqueue, whose own caller may be in the middle of an initiating call).
  void KickWriter(bool inline_ok = true);
  // Writes wb_->wvec from wvec_pos_ up to (not including) end: one write of
  // the byte stream.
  template <class Handler>
  void WriteUpTo(std::size_t end, Handler h) {
    std::span<const asio::const_buffer> bufs(wb_->wvec.data() + wvec_pos_, end - wvec_pos_);
    WithLoopExecutor(strand_, std::move(h),
                     [&](auto bound) { conn_->AsyncWriteSome(bufs, std::move(bound)); });
  }
  // Frames queued while the receive loop handles a read (and runs what that
  // read completed) wait for the end of it and leave in one write.
  void EndBatch() {
    batching_ = false;
    KickWriter();
  }
  void OnWritten(error_code ec);
  void TakeWriterBufs();
  void GiveWriterBufs();
  // ready: the writer's completion waits in ready_ (OnWritten flushes it).
  void FrameDone(OutFrame& f, error_code ec, bool ready = false);
  // Completions of reads and writes found while handling a read or write
  // of the connection; they run once the session's state is consistent
  // again (before the receive loop's next read, at the end of OnWritten).
  void Ready(platform::Stream::IoHandler h, error_code ec, std::size_t n) {
    if (ready_.capacity() == 0) ready_ = ReadySpares::Take();
    ready_.push_back(ReadyIo{std::move(h), {}, {}, ec, n});
  }
  void Ready(platform::Stream::WriteReadHandler wr, error_code wec, error_code ec, std::size_t n) {
    if (ready_.capacity() == 0) ready_ = ReadySpares::Take();
    ready_.push_back(ReadyIo{{}, std::move(wr), wec, ec, n});
  }
  // A stream's read or write that completes as soon as it starts. Within a
  // flush (a completion of this session that just ran started it) it waits
  // in ready_ and runs once that completion has returned, still in this
  // handler; elsewhere it is posted. Either way never inside the call that
  // started it, and no trip through the loop for a reader or writer that
  // goes on at once.
  void CompleteSoon(platform::Stream::IoHandler h, error_code ec, std::size_t n) {
    if (in_flush_) return Ready(std::move(h), ec, n);
    Complete(base_ex(), std::move(h), ec, n);
  }
  void CompleteSoon(platform::Stream::WriteReadHandler wr, error_code wec, error_code ec,
                    std::size_t n) {
    if (in_flush_) return Ready(std::move(wr), wec, ec, n);
    Complete(base_ex(), std::move(wr), wec, ec, n);
  }
  void FlushReady();
  void ArmWriteTimer();
  void OnWriteTimer();

  void ArmKeepAlive(std::chrono::milliseconds d);
  void OnKeepAlive();

  void Exit(Error err, bool send_goaway, uint32_t code = kGoAwayProtocolError);
  // Ends the byte stream on purpose before dropping it (a WebSocket's close
  // frame 1000, a TCP FIN), so the peer tells a close from a failure; a peer
  // that takes nothing more gets kCloseGrace.
  void CloseConn() {
    if (conn_closed_) return;
    conn_closed_ = true;
    auto self = shared_from_this();  // the keep-alive's hold may be the last
    if (wtimer_) wtimer_->cancel();
    ka_.Cancel();
    auto grace = std::make_shared<asio::steady_timer>(strand_, kCloseGrace);
    grace->async_wait([self](error_code ec) {
      if (!ec) self->conn_->Close();
    });
    conn_->AsyncCloseWrite(asio::bind_executor(strand_, [self, grace](error_code) {
      grace->cancel();
      self->conn_->Close();
    }));
  }
  // The connection's read low-water mark (Stream::SetReadLowWater), set
  // only when it changes.
  void SetLowWater(std::size_t bytes) {
    if (bytes == lowat_) return;
    lowat_ = bytes;
    conn_->SetReadLowWater(bytes);
  }
  void Log(std::string_view line) {
    if (settings_->LogOutput) settings_->LogOutput(line);
  }

  // Every idle session keeps these: within each part pointers and words
  // come first, then the small fields together, so no padding lies between.
  const std::shared_ptr<const Settings> settings_;  // shared by sessions made alike
  platform::StreamPtr conn_;
  asio::any_io_executor strand_;  // SessionStrand: the session's serial executor
  // The loop under strand_ when strand_ is a strand (see base_ex).
  std::unique_ptr<asio::any_io_executor> base_own_;

  // Receive side (strand).
  uint8_t* small_ = nullptr;  // SmallReads, while the receive loop runs
  uint8_t* Small() {
    if (!small_) small_ = reinterpret_cast<uint8_t*>(SmallReads::Take());
    return small_;
  }
  void GiveSmall() {
    if (small_) SmallReads::Give(small_);
    small_ = nullptr;
  }
  uint8_t* big_ = nullptr;  // while a read into it is under way (see busy_)
  std::size_t lowat_ = 1;   // the connection's read low-water mark
  // When the last read through the loop completed (see quiet_).
  std::chrono::steady_clock::time_point last_read_at_{};
  error_code wake_ec_;  // the wait's own failure (see woke_): the loop's next read result
  std::size_t hdr_have_ = 0;
  std::shared_ptr<StreamCore> body_stream_;  // null: discard the body
  int short_reads_ = 0;  // short reads while busy, in a row
  int sync_reads_ = 0;   // reads taken at once, in a row
  uint32_t body_remaining_ = 0;
  uint8_t hdr_acc_[kHeaderSize];
  const bool client_;
  // Busy: reads go into a large buffer, taken from the thread's cache for
  // each read and given back after it. After a read that did not fill it
  // (the byte stream is likely drained) the next read goes into small_, so
  // that a session that went quiet holds none.
  bool busy_ = false;
  bool small_first_ = false;
  // The last frame's body went straight into its reader's buffer: the next
  // frame's header is read alone (small_), so that its body can too.
  bool header_alone_ = false;
  bool try_reads_ = true;   // the connection can read without waiting (TryReadSome)
  // The connection's reads wait for input before they read (TLS), so a wait
  // of ours costs no system call more than a read.
  const bool waits_first_ = conn_->TLS() != nullptr;
  bool last_full_ = false;  // the last read filled its buffer
  // Whether the last read that began between frames came QuietReadGap or
  // more after the read before it.
  bool quiet_ = false;
  bool woke_ = false;  // the loop starts after a wait for input (ParkRecv)

  // Streams (strand). A session with a few streams (an idle agent session
  // has its control stream alone) keeps them in the map's one inline
  // bucket, with no bucket array; past a handful the map takes one at the
  // usual load (AddStream).
  // Its nodes come from the hand-off pool: a pool of 64 idle connections
  // under many visitors opens and closes streams by the thousand a second,
  // a heap block each.
  using StreamMap = std::unordered_map<
      uint32_t, std::shared_ptr<StreamCore>, std::hash<uint32_t>, std::equal_to<uint32_t>,
      memory::HandoffAllocator<std::pair<const uint32_t, std::shared_ptr<StreamCore>>>>;
  StreamMap streams_;
  static constexpr float kFewStreamsLoad = 16.0f;
  static constexpr std::size_t kFewStreams = 8;
  void AddStream(uint32_t id, std::shared_ptr<StreamCore> c) {
    if (streams_.size() >= kFewStreams && streams_.max_load_factor() > 1.0f) {
      streams_.max_load_factor(1.0f);
    }
    streams_.emplace(id, std::move(c));
  }
  LazyQueue<std::shared_ptr<StreamCore>> accept_q_;
  std::list<PendingStreamOp> accepters_;
  std::list<PendingStreamOp> openers_;
  uint64_t op_seq_ = 0;
  int syn_inflight_ = 0;
  uint32_t next_id_;

  // Send side (strand).
  // Two queues: control frames (window grants, pings, resets, go away) go
  // before data, so that keep-alives and grants never wait behind megabytes
  // of other streams' data. Data and FIN share one queue: a stream's FIN
  // must follow its data.
  LazyQueue<OutFrame> ctrlq_;
  LazyQueue<OutFrame> sendq_;
  // The writer's storage: the frames on the wire, OnWritten's list, the
  // copied bytes and the gather list. A session holds it from a write until
  // its queues run dry (TakeWriterBufs, GiveWriterBufs).
  std::unique_ptr<WriterBufs> wb_;
  std::size_t wvec_pos_ = 0;
  std::size_t wend_ = 0;  // index into wb_->wends: where the write under way ends
  asio::steady_timer::time_point last_write_{};  // when the last write started

  // Keep-alive (strand): an entry in the loop's shared timer lanes, which
  // holds the session while armed, as a pending timer wait would.
  std::shared_ptr<TimerLanes> lanes_;
  LaneTimer ka_;
  // The write time-out's timer, made (from the pool kit) when a frame that
  // may be withdrawn is queued and dropped when it fires with no such frame
  // left: an idle session has none.
  struct TimerFree {
    void operator()(asio::steady_timer* t) const {
      t->~basic_waitable_timer();
      WriteTimers::Give(t);
      live_write_timers.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  std::unique_ptr<asio::steady_timer, TimerFree> wtimer_;
  asio::steady_timer& WriteTimer() {
    if (!wtimer_) {
      wtimer_.reset(new (WriteTimers::Take()) asio::steady_timer(strand_));
      live_write_timers.fetch_add(1, std::memory_order_relaxed);
    }
    return *wtimer_;
  }
  // The writer ran dry with the timer armed: a later sweep of the loop
  // drops it if the writer is still dry then (see DryWriters).
  void NoteDry();
  friend struct DrySweep;
  // Its wait, if any, ends with operation_aborted, which the handler ignores.
  void DropWriteTimer() {
    wtimer_armed_ = false;
    wtimer_.reset();
  }

  struct ReadyIo {
    platform::Stream::IoHandler h;
    platform::Stream::WriteReadHandler wr;  // instead of h: (wec, ec, n)
    error_code wec;
    error_code ec;
    std::size_t n;
  };
  // Lent by the thread while completions wait in them (FlushReady gives them
  // back): an idle session keeps no capacity.
  using ReadyList = std::vector<ReadyIo>;
  using ReadySpares =
      memory::Spares<ReadyList, memory::SparesConfig{.keep = 16, .max_bytes = 64 * 1024}>;
  static void GiveReady(ReadyList& l) {
    if (l.capacity() == 0) return;
    ReadyList mine;
    mine.swap(l);
    std::size_t bytes = mine.capacity() * sizeof(ReadyIo);
    ReadySpares::Give(std::move(mine), bytes);  // or freed with mine
  }
  ReadyList ready_, flushing_;  // strand

  std::atomic<std::size_t> nstreams_{0};
  // Guards the few values read off the strand (close_err_ and the end's
  // hooks below): one of a few process-wide stripes, taken rarely and
  // briefly, instead of a mutex in every session.
  std::mutex& errmu() const {
    static std::mutex stripes[64];
    return stripes[(reinterpret_cast<std::uintptr_t>(this) >> 6) % 64];
  }
  Error close_err_;  // guarded by errmu()
  // What the session's end tells, under errmu(): the context of Done() once
  // asked for, and the OnEnd hook.
  struct DoneCtx {
    Context ctx;
    CancelFunc cancel;
  };
  mutable std::unique_ptr<DoneCtx> done_;
  std::function<void()> on_end_;

  // The small fields of the streams, the send side and the end.
  uint32_t ping_id_ = 0;       // strand
  uint32_t ping_wait_id_ = 0;  // strand
  uint32_t dry_ = 0;           // strand: times the writer ran dry (NoteDry)
  bool local_goaway_ = false;  // strand
  bool remote_goaway_ = false;
  bool writing_ = false;
  bool batching_ = false;  // the receive loop is handling a read: Enqueue kicks nothing
  bool kick_posted_ = false;
  bool close_after_write_ = false;
  bool wtimer_armed_ = false;
  bool ping_outstanding_ = false;
  bool in_flush_ = false;          // strand
  bool kick_after_flush_ = false;  // frames were queued during the flush
  bool closed_ = false;            // strand
  bool conn_closed_ = false;
  std::atomic<bool> closed_flag_{false};
  bool ended_ = false;  // guarded by errmu()

  friend class StreamHandle;
};

}  // namespace qv::platform::mux::detail
