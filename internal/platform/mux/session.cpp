// The multiplexer session. All state of a session (its streams,
// windows, queues and timers) lives on one strand (or on its loop, which
// one thread runs): public entry points hop onto it, the receive loop and the writer run on it, and completions are
// posted to each caller's own executor. So there is no lock on the data path;
// only the few values read from other threads are atomics or under errmu_.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/platform/memory/pool.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/inline_completion.h"
#include "internal/platform/tasks/serial.h"

namespace qv::platform::mux {

namespace asio = boost::asio;
using boost::system::error_code;

const Error ErrSessionShutdown = Error::New("mux: session shutdown");
const Error ErrStreamClosed = Error::New("mux: stream closed");
const Error ErrConnectionReset = Error::New("mux: stream reset");
const Error ErrRemoteGoAway = Error::New("mux: remote end is not accepting connections");
const Error ErrStreamsExhausted = Error::New("mux: streams exhausted");
const Error ErrKeepAliveTimeout = Error::New("mux: keepalive timeout");
const Error ErrWriteTimeout = Error::New("mux: connection write timeout");
const Error ErrOpenTimeout = Error::New("mux: stream open not acknowledged in time");
const Error ErrStreamCloseTimeout = Error::New("mux: stream close timed out");
const Error ErrInvalidVersion = Error::New("mux: invalid protocol version");
const Error ErrInvalidType = Error::New("mux: invalid frame type");
const Error ErrRecvWindowExceeded = Error::New("mux: receive window exceeded");
const Error ErrDuplicateStream = Error::New("mux: duplicate stream declared");
const Error ErrUnexpectedFlag = Error::New("mux: unexpected flag");
const Error ErrRemoteProtocolError = Error::New("mux: remote went away: protocol error");
const Error ErrRemoteInternalError = Error::New("mux: remote went away: internal error");
const Error ErrConnectionEnded = Error::New("mux: connection ended");

Error ToError(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return Error::New("EOF");
  if (ec == asio::error::connection_reset) return ErrConnectionReset;
  if (ec == asio::error::timed_out) return ErrWriteTimeout;
  if (ec == asio::error::broken_pipe) return ErrStreamClosed;
  if (ec == asio::error::connection_aborted) return ErrSessionShutdown;
  if (ec == asio::error::operation_aborted) return ErrStreamClosed;
  return Error::New("mux: " + ec.message());
}

LogFunc StderrLog() {
  return [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
}

namespace {

constexpr std::size_t kSmallRead = 256;         // idle sessions read into this
constexpr std::size_t kBigRead = 256 * 1024;    // busy sessions read into this
constexpr int kShortReadsToShrink = 64;         // then a busy session counts as idle
constexpr uint32_t kMaxDataFrame = 256 * 1024;  // keeps streams taking turns
constexpr std::size_t kDirectMin = 16 * 1024;   // reads straight into a reader's buffer
constexpr std::size_t kCopyBody = 2048;         // smaller bodies are coalesced
constexpr std::size_t kMaxGather = 16;          // buffers per write (Stream limit)
// Buffers per write of the connection: one less, so that a WebSocket byte
// stream can put its frame header in front and still write all at once.
constexpr std::size_t kMaxConnGather = kMaxGather - 1;
constexpr std::size_t kMaxWriteBytes = 1024 * 1024;
// Writes of at least this many bytes may complete inline (see KickWriter).
constexpr std::size_t kInlineWriteMin = 32 * 1024;
// A session that started a write this recently is in a burst: a stream's
// data or FIN waits for the end of the loop's round like every other frame,
// to share one write with what the round queues (see Enqueue).
constexpr auto kBurstGap = std::chrono::microseconds(50);
constexpr uint32_t kLastID = 0xFFFFFFFEu;  // the next ID may not reach this
// Opened streams that may wait for the peer's acknowledgement at once,
// whatever the accept backlog: common peers accept 256 streams ahead of
// their application and reset every SYN beyond that.
constexpr int kMaxUnacknowledgedOpens = 256;
// How long the end of the byte stream may take to leave before it is dropped.
constexpr auto kCloseGrace = std::chrono::seconds(1);

std::atomic<std::size_t> live_sessions{0};
std::atomic<std::size_t> live_streams{0};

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

// Blocks of received bytes, from the memory kit. A session's state is
// touched on its loop's thread only, so each loop reuses its own blocks
// without a lock. A thread keeps as many free blocks as it has in use (at
// least 64, at most 4096): a loop whose streams fill and drain their windows
// over and over stops going to the allocator (which would return the memory
// to the system and fault it in again each time). What a thread does not
// keep goes to the depot shared by every thread (in batches of 32 under one
// lock), and a thread that runs dry takes a batch from there before it goes
// to the allocator: a loop that starts a burst of streams takes memory that
// another loop used before instead of faulting in fresh pages, a fault per
// 4 KiB (connections go to the loops in turn, so each burst may land on
// another loop). The depot holds what one session's 64 streams buffer at
// their full 1 MiB windows: with less, a session whose application lags
// behind gave the excess of every transfer to the allocator, which returned
// it to the system, and faulted as many fresh blocks in on the next one (64
// streams echoing 2 MiB each: 1,000 to 1,500 new blocks and 1,400 page
// faults a run with a 24 MiB depot; 0 to 68 new blocks and about 110 faults
// once 64 MiB had filled). Freeing a block on another thread only counts
// there.
constexpr std::size_t kBlockSize = 16 * 1024;

struct Block {
  Block* next = nullptr;
  std::size_t begin = 0, end = 0;
  uint8_t data[kBlockSize];
};

using BlockPool = memory::BufferPool<memory::PoolConfig{
    .size = sizeof(Block),
    .keep = 64,         // 1 MiB per thread: one stream's largest window
    .keep_max = 4096,   // 64 MiB per thread
    .depot = 4096,      // 64 MiB for the process
    .batch = 32}>;

Block* NewBlock() { return new (BlockPool::Take()) Block; }  // data is written before read

void FreeBlock(Block* b) {
  b->~Block();
  BlockPool::Give(b);
}

// The large read buffers of busy sessions, a few free ones kept per thread
// like the blocks: a session holds one only while a read into it is under
// way, so an idle session holds none, and a busy loop takes the same few
// again and again without going to the allocator.
using BigReads = memory::BufferPool<memory::PoolConfig{.size = kBigRead, .keep = 8}>;  // 2 MiB

std::atomic<std::size_t> big_reads_held{0};

uint8_t* TakeBigRead() {
  big_reads_held.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<uint8_t*>(BigReads::Take());  // every byte is read into first
}

void GiveBigRead(uint8_t* p) {
  big_reads_held.fetch_sub(1, std::memory_order_relaxed);
  BigReads::Give(p);
}

// Received bytes of one stream not yet read, in a chain of fixed-size blocks:
// appending never moves the bytes already queued, and a stream that fills
// and drains its window again and again reuses a few cached blocks instead
// of growing a buffer (copying it each time) and faulting in fresh pages.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Release(); }

  std::size_t size() const { return size_; }
  void Append(const uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (!tail_ || tail_->end == kBlockSize) {
        Block* b = NewBlock();
        if (tail_) {
          tail_->next = b;
        } else {
          head_ = b;
        }
        tail_ = b;
      }
      std::size_t k = std::min(n, kBlockSize - tail_->end);
      std::memcpy(tail_->data + tail_->end, p, k);
      tail_->end += k;
      size_ += k;
      p += k;
      n -= k;
    }
  }
  std::size_t Take(uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && head_) {
      std::size_t k = std::min(n - got, head_->end - head_->begin);
      std::memcpy(out + got, head_->data + head_->begin, k);
      head_->begin += k;
      size_ -= k;
      got += k;
      if (head_->begin == head_->end) PopHead();
    }
    return got;
  }
  void Release() {
    while (head_) PopHead();
    size_ = 0;
  }

 private:
  void PopHead() {
    Block* b = head_;
    head_ = b->next;
    if (!head_) tail_ = nullptr;
    FreeBlock(b);
  }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A first-in first-out queue that holds no memory while empty. Its elements
// sit in one vector from a read position on: a push is an append, a pop
// moves the read position, so a queue of frames costs no allocation per
// frame (a std::deque of elements this large takes a block per element).
// A queue that empties hands its vector to a one-slot spare of its thread
// and the next queue to fill there takes it back, so a busy queue that
// empties after every write allocates nothing either, while the queues of
// idle sessions hold nothing at all.
template <class T>
class LazyQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  bool empty() const { return head_ == v_.size(); }
  std::size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  void push_back(T v) {
    if (v_.capacity() == 0) {
      v_ = Spare::Take();
    } else if (head_ >= kCompactAt && head_ * 2 >= v_.size()) {
      // A queue that never quite empties would otherwise grow for ever:
      // the consumed front goes once it is at least half of the vector.
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    v_.push_back(std::move(v));
  }
  void pop_front() {
    v_[head_++] = T();  // drops what the element still holds
    if (empty()) Release();
  }
  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  iterator erase(iterator it) {
    auto at = it - v_.begin();
    v_.erase(it);
    if (empty()) {
      Release();
      return end();
    }
    return v_.begin() + at;
  }
  void clear() {
    std::vector<T>().swap(v_);
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAt = 16;
  static constexpr std::size_t kMaxSpare = 256;  // elements a thread's spare may keep room for

  using Spare = memory::Spares<std::vector<T>,
                               memory::SparesConfig{.keep = 1, .max_bytes = kMaxSpare * sizeof(T)}>;

  void Release() {
    v_.clear();
    head_ = 0;
    Spare::Give(std::move(v_), v_.capacity() * sizeof(T));
    std::vector<T>().swap(v_);
  }
  std::vector<T> v_;
  std::size_t head_ = 0;
};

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

asio::any_io_executor SessionStrand(const asio::any_io_executor& ex) {
  return SerialExecutor(ex);
}

asio::any_io_executor BaseExecutor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<SessionStrandType>()) return s->get_inner_executor();
  return ex;
}

class SessionImpl;
struct WriterBufs;

// A waiting read. It completes once its buffer is full or the body of the
// frame that is filling it has all arrived (or the stream ends), not at every
// read of the connection: a peer that writes its frames in small pieces (a
// WebSocket library's 4 KiB frames) would otherwise wake the reader, and
// whatever it writes next, once per piece.
struct ReadOp {
  platform::Stream::IoHandler h;
  asio::mutable_buffer buf;
  std::size_t filled = 0;  // bytes already in buf
};

struct WriteOp {
  explicit WriteOp(platform::Stream::IoHandler handler) : h(std::move(handler)) {}
  platform::Stream::IoHandler h;
  std::array<asio::const_buffer, kMaxGather> bufs;
  std::size_t nbufs = 0;
  std::size_t total = 0;
  bool queued = false;     // its data frame is in the send queue
  uint32_t frame_len = 0;  // bytes of that frame
  bool aborted = false;    // Close came while the frame was being written
};

// The state of one stream; touched only on the session strand.
struct StreamCore {
  StreamCore() { live_streams.fetch_add(1, std::memory_order_relaxed); }
  ~StreamCore() { live_streams.fetch_sub(1, std::memory_order_relaxed); }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  uint32_t id = 0;
  State state = State::kInit;
  uint32_t recv_window = kInitialWindow;
  uint32_t send_window = kInitialWindow;
  ByteQueue rbuf;
  std::optional<ReadOp> rop;
  uint64_t rgen = 0;
  std::optional<WriteOp> wop;
  uint64_t wgen = 0;
  std::optional<platform::Stream::DoneHandler> cwop;  // waits for its FIN to be written
  uint32_t body_pending = 0;  // bytes of the frame being received, not yet here
  bool abandoned = false;     // Close: what arrives is discarded
  bool awaiting_ack = false;  // opened here, holds a backlog slot until ACK
  bool in_map = false;
  bool session_gone = false;  // the session ended under this stream
  // The receive loop is reading straight into rop's buffer: rop must not
  // complete elsewhere until that read is back (rop_err says how it ends).
  bool direct_read = false;
  error_code rop_err;
  std::unique_ptr<asio::steady_timer> timer;  // open or close time-out
  uint64_t timer_gen = 0;
};

enum class FrameKind { kControl, kData, kFin, kFinalGoAway };

struct OutFrame {
  std::array<uint8_t, kHeaderSize> hdr;
  std::array<asio::const_buffer, kMaxGather> body;
  std::size_t nbody = 0;
  std::size_t body_len = 0;
  FrameKind kind = FrameKind::kControl;
  std::shared_ptr<StreamCore> owner;
  bool withdrawable = false;
  asio::steady_timer::time_point deadline;
};

struct PendingStreamOp {
  uint64_t id;
  asio::any_completion_handler<void(Error, StreamPtr)> h;
  Registration reg;
};

class StreamHandle;

class SessionImpl final : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(platform::StreamPtr conn, Settings s, bool client)
      : settings_(std::move(s)),
        client_(client),
        conn_(std::move(conn)),
        base_ex_(BaseExecutor(conn_->get_executor())),
        strand_(SessionStrand(conn_->get_executor())),
        next_id_(client ? 1 : 2),
        ka_timer_(strand_),
        wtimer_(strand_),
        remote_(conn_->RemoteAddress()) {
    live_sessions.fetch_add(1, std::memory_order_relaxed);
    auto [ctx, cancel] = WithCancel(Context::Background());
    done_ = ctx;
    done_cancel_ = cancel;
  }

  ~SessionImpl() {
    if (big_) GiveBigRead(big_);  // a read's frame dropped with its loop
    live_sessions.fetch_sub(1, std::memory_order_relaxed);
  }
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, RecvLoop(self), asio::detached);
    if (settings_.EnableKeepAlive) {
      asio::dispatch(strand_, [self] { self->ArmKeepAlive(self->settings_.KeepAliveInterval); });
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
  const Context& Done() const { return done_; }
  int OpenLimit() const { return std::min(settings_.AcceptBacklog, kMaxUnacknowledgedOpens); }
  Error Err() const {
    std::lock_guard lk(errmu_);
    return close_err_;
  }
  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }
  std::size_t NumStreams() const { return nstreams_.load(std::memory_order_relaxed); }
  const std::string& remote() const { return remote_; }
  const asio::any_io_executor& base_ex() const { return base_ex_; }

  // Stream operations; the handle hops them onto the strand.
  void Read(std::shared_ptr<StreamCore> c, asio::mutable_buffer b, platform::Stream::IoHandler h);
  void Write(std::shared_ptr<StreamCore> c, std::span<const asio::const_buffer> bufs,
             platform::Stream::IoHandler h);
  void CloseWrite(std::shared_ptr<StreamCore> c, platform::Stream::DoneHandler h);
  void UserClose(std::shared_ptr<StreamCore> c);
  void UserReset(std::shared_ptr<StreamCore> c);
  // Runs cancel on the strand when the operation's slot fires.
  void WatchCancel(asio::cancellation_slot slot, const std::shared_ptr<StreamCore>& c,
                   void (SessionImpl::*cancel)(const std::shared_ptr<StreamCore>&));
  void CancelRead(const std::shared_ptr<StreamCore>& c);
  void CancelWrite(const std::shared_ptr<StreamCore>& c);

 private:
  asio::awaitable<void> RecvLoop(std::shared_ptr<SessionImpl> self);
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
  // The bytes of a waiting read go to its reader when it has some; ec is
  // what it gets otherwise.
  static error_code BytesOr(const StreamCore& c, error_code ec) {
    return c.rop && c.rop->filled > 0 ? error_code() : ec;
  }

  uint16_t SendFlags(StreamCore& c);
  void MaybeGrant(const std::shared_ptr<StreamCore>& c);
  void TrySendData(const std::shared_ptr<StreamCore>& c);
  void SendFin(const std::shared_ptr<StreamCore>& c);
  void RemoveStream(const std::shared_ptr<StreamCore>& c);
  void FailOps(StreamCore& c, error_code ec);
  void ArmStreamTimer(const std::shared_ptr<StreamCore>& c, std::chrono::milliseconds d, bool open);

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
  // Frames queued while the receive loop handles a read (and runs what that
  // read completed) wait for the end of it and leave in one write.
  void EndBatch() {
    batching_ = false;
    KickWriter();
  }
  void OnWritten(error_code ec);
  void TakeWriterBufs();
  void GiveWriterBufs();
  void SwapWriterBufs(WriterBufs& other);
  // ready: the writer's completion waits in ready_ (OnWritten flushes it).
  void FrameDone(OutFrame& f, error_code ec, bool ready = false);
  // Completions of reads and writes found while handling a read or write
  // of the connection; they run once the session's state is consistent
  // again (before the receive loop's next read, at the end of OnWritten).
  void Ready(platform::Stream::IoHandler h, error_code ec, std::size_t n) {
    ready_.push_back(ReadyIo{std::move(h), ec, n});
  }
  // A stream's read or write that completes as soon as it starts. Within a
  // flush (a completion of this session that just ran started it) it waits
  // in ready_ and runs once that completion has returned, still in this
  // handler; elsewhere it is posted. Either way never inside the call that
  // started it, and no trip through the loop for a reader or writer that
  // goes on at once.
  void CompleteSoon(platform::Stream::IoHandler h, error_code ec, std::size_t n) {
    if (in_flush_) return Ready(std::move(h), ec, n);
    Complete(base_ex_, std::move(h), ec, n);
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
    wtimer_.cancel();
    ka_timer_.cancel();
    auto self = shared_from_this();
    auto grace = std::make_shared<asio::steady_timer>(strand_, kCloseGrace);
    grace->async_wait([self](error_code ec) {
      if (!ec) self->conn_->Close();
    });
    conn_->AsyncCloseWrite(asio::bind_executor(strand_, [self, grace](error_code) {
      grace->cancel();
      self->conn_->Close();
    }));
  }
  void Log(std::string_view line) {
    if (settings_.LogOutput) settings_.LogOutput(line);
  }

  const Settings settings_;
  const bool client_;
  platform::StreamPtr conn_;
  asio::any_io_executor base_ex_;
  asio::any_io_executor strand_;  // SessionStrand: the session's serial executor

  // Receive side (strand).
  uint8_t small_[kSmallRead];
  // Busy: reads go into a large buffer, taken from the thread's cache for
  // each read and given back after it. After a read that did not fill it
  // (the byte stream is likely drained) the next read goes into small_, so
  // that a session that went quiet holds none.
  bool busy_ = false;
  bool small_first_ = false;
  uint8_t* big_ = nullptr;  // while a read into it is under way
  int short_reads_ = 0;     // short reads while busy, in a row
  uint8_t hdr_acc_[kHeaderSize];
  std::size_t hdr_have_ = 0;
  uint32_t body_remaining_ = 0;
  std::shared_ptr<StreamCore> body_stream_;  // null: discard the body

  // Streams (strand).
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  LazyQueue<std::shared_ptr<StreamCore>> accept_q_;
  std::list<PendingStreamOp> accepters_;
  std::list<PendingStreamOp> openers_;
  uint64_t op_seq_ = 0;
  int syn_inflight_ = 0;
  uint32_t next_id_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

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
  std::vector<OutFrame> inflight_;
  std::vector<OutFrame> done_frames_;
  std::vector<uint8_t> wbuf_;
  std::vector<asio::const_buffer> wvec_;
  std::size_t wvec_pos_ = 0;
  bool writing_ = false;
  bool batching_ = false;  // the receive loop is handling a read: Enqueue kicks nothing
  bool kick_posted_ = false;
  asio::steady_timer::time_point last_write_{};  // when the last write started
  bool close_after_write_ = false;
  bool wtimer_armed_ = false;

  // Keep-alive (strand).
  asio::steady_timer ka_timer_;
  asio::steady_timer wtimer_;
  uint64_t ka_gen_ = 0;
  uint32_t ping_id_ = 0;
  bool ping_outstanding_ = false;
  uint32_t ping_wait_id_ = 0;

  struct ReadyIo {
    platform::Stream::IoHandler h;
    error_code ec;
    std::size_t n;
  };
  std::vector<ReadyIo> ready_, flushing_;  // strand
  bool in_flush_ = false;
  bool kick_after_flush_ = false;  // frames were queued during the flush

  bool closed_ = false;  // strand
  bool conn_closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::atomic<std::size_t> nstreams_{0};
  mutable std::mutex errmu_;
  Error close_err_;  // guarded by errmu_
  Context done_;
  CancelFunc done_cancel_;
  const std::string remote_;

  friend class StreamHandle;
};

// What callers hold. Destroying it closes the stream (FIN, then discard).
class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<SessionImpl> s, std::shared_ptr<StreamCore> c)
      : s_(std::move(s)), c_(std::move(c)), id_(c_->id) {}
  ~StreamHandle() override { s_->UserClose(c_); }

  Executor get_executor() override { return s_->base_ex(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    s_->Read(c_, buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    s_->Write(c_, bufs, std::move(handler));
  }
  void AsyncCloseWrite(DoneHandler handler) override { s_->CloseWrite(c_, std::move(handler)); }
  void Close() override { s_->UserClose(c_); }
  void Reset() override { s_->UserReset(c_); }
  uint32_t ID() const override { return id_; }
  std::string RemoteAddress() const override { return s_->remote(); }

 private:
  std::shared_ptr<SessionImpl> s_;
  std::shared_ptr<StreamCore> c_;
  const uint32_t id_;
};

StreamPtr SessionImpl::MakeHandle(std::shared_ptr<StreamCore> c) {
  return std::make_shared<StreamHandle>(shared_from_this(), std::move(c));
}

// --- receive side ---

asio::awaitable<void> SessionImpl::RecvLoop(std::shared_ptr<SessionImpl> self) {
  Error err;
  for (;;) {
    // Readers and writers completed by the last read continue here, before
    // the next read (they may start new operations on this strand). What
    // they and the read itself queued (their data, window grants, FINs)
    // then goes out together in one write.
    FlushReady();
    EndBatch();
    if (closed_) co_return;
    // In the middle of a data body whose reader waits with a large buffer,
    // the bytes go straight into that buffer: no copy through ours.
    bool direct_ok = body_remaining_ >= kDirectMin && body_stream_ && body_stream_->rop &&
                     body_stream_->rbuf.size() == 0 &&
                     body_stream_->rop->buf.size() - body_stream_->rop->filled >= kDirectMin;
    // After a read that did not fill the large buffer (the byte stream is
    // likely drained) the next read goes into the session's own small
    // buffer: a quiet session holds no large one while it waits, and a lone
    // small frame (a request, an answer, a grant) arrives with that one read
    // instead of a wait for input and a read after it. A small read that
    // comes back (nearly) full means more is on the way: the next read is
    // large again.
    const bool small_first = busy_ && !direct_ok && small_first_;
    small_first_ = false;
    if (busy_ && !direct_ok && !small_first) big_ = TakeBigRead();
    asio::mutable_buffer b =
        big_ ? asio::buffer(big_, kBigRead) : asio::buffer(small_, kSmallRead);
    std::shared_ptr<StreamCore> direct;
    if (direct_ok) {
      direct = body_stream_;
      direct->direct_read = true;
      direct->rop_err = {};
      ReadOp& r = *direct->rop;
      b = asio::buffer(static_cast<uint8_t*>(r.buf.data()) + r.filled,
                       std::min<std::size_t>(r.buf.size() - r.filled, body_remaining_));
    }
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer buf) { conn_->AsyncReadSome(buf, std::move(h)); }, tok,
        b);
    batching_ = true;
    if (direct) {
      direct->direct_read = false;
      error_code fail = direct->rop_err;
      if (!fail && (ec || closed_)) fail = asio::error::connection_aborted;
      if (!ec && !closed_) {
        body_remaining_ -= static_cast<uint32_t>(n);
        direct->body_pending -= static_cast<uint32_t>(n);
      }
      if (direct->rop) {
        ReadOp& r = *direct->rop;
        if (!fail) r.filled += n;
        // The session ending hands over what the read holds; a reset or a
        // close of the stream discards it.
        if (fail == asio::error::connection_aborted) fail = BytesOr(*direct, fail);
        if (fail || r.filled == r.buf.size() || body_remaining_ == 0) {
          CompleteRead(*direct, fail, true);
        }
      }
      if (!ec && !closed_) {
        if (body_remaining_ == 0) body_stream_.reset();
        if (!fail) MaybeGrant(direct);
      }
      if (closed_) {
        FlushReady();
        EndBatch();
        co_return;
      }
      if (!ec) continue;
    }
    if (big_ && (closed_ || ec)) {
      GiveBigRead(big_);
      big_ = nullptr;
    }
    if (closed_) {
      EndBatch();
      co_return;
    }
    if (ec) {
      err = ec == asio::error::eof
                ? ErrConnectionEnded
                : Error::WithCauses("mux: read: " + ec.message(), {ErrConnectionEnded});
      break;
    }
    err = Consume(static_cast<const uint8_t*>(b.data()), n);
    if (big_) {
      GiveBigRead(big_);
      big_ = nullptr;
    }
    if (err || closed_) break;
    // Buffers on demand: a small read that came back (nearly) full means
    // traffic, a short big read means the session went quiet again. Nearly:
    // a WebSocket byte stream hands over its frames' payload without their
    // headers, so a full socket read can come back a few bytes short.
    // Quiet means many short reads in a row: a lone window update between
    // data must not free the buffer only to have it made again (each time
    // an mmap and a munmap at this size).
    if (!busy_ && n >= kSmallRead / 2) {
      busy_ = true;
      short_reads_ = 0;
    } else if (busy_ && n < kSmallRead / 4) {
      if (++short_reads_ >= kShortReadsToShrink) busy_ = false;
    } else {
      short_reads_ = 0;
    }
    small_first_ = busy_ && n < (small_first ? kSmallRead / 2 : kBigRead);
  }
  FlushReady();
  EndBatch();
  if (closed_) co_return;
  bool goaway =
      Is(err, ErrRecvWindowExceeded) || Is(err, ErrDuplicateStream) || Is(err, ErrUnexpectedFlag);
  Exit(err, goaway, kGoAwayProtocolError);
}

Error SessionImpl::Consume(const uint8_t* p, std::size_t n) {
  while (n > 0 && !closed_) {
    if (body_remaining_ == 0) {
      std::size_t take = std::min(kHeaderSize - hdr_have_, n);
      std::memcpy(hdr_acc_ + hdr_have_, p, take);
      hdr_have_ += take;
      p += take;
      n -= take;
      if (hdr_have_ < kHeaderSize) break;
      hdr_have_ = 0;
      QV_RETURN_IF_ERROR(HandleHeader(DecodeHeader(hdr_acc_)));
    } else {
      std::size_t take = std::min<std::size_t>(body_remaining_, n);
      if (body_stream_) {
        body_stream_->body_pending -= static_cast<uint32_t>(take);
        DeliverData(body_stream_, p, take, take == body_remaining_);
      }
      body_remaining_ -= static_cast<uint32_t>(take);
      p += take;
      n -= take;
      if (body_remaining_ == 0) body_stream_.reset();
    }
  }
  return {};
}

Error SessionImpl::HandleHeader(const Header& h) {
  if (h.version != kProtoVersion) {
    Log(fmt::format("mux: invalid protocol version {}", h.version));
    return ErrInvalidVersion;
  }
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      return HandleStreamFrame(h);
    case kTypePing:
      if (h.flags & kFlagSYN) {
        EnqueueControl(kTypePing, kFlagACK, 0, h.length);
      } else if ((h.flags & kFlagACK) && ping_outstanding_ && h.length == ping_wait_id_) {
        ping_outstanding_ = false;
        ArmKeepAlive(settings_.KeepAliveInterval);
      }
      return {};
    case kTypeGoAway:
      switch (h.length) {
        case kGoAwayNormal:
          remote_goaway_ = true;
          ServeOpeners();  // waiting opens now fail
          return {};
        case kGoAwayProtocolError:
          Log("mux: received protocol error go away");
          return ErrRemoteProtocolError;
        case kGoAwayInternalError:
          Log("mux: received internal error go away");
          return ErrRemoteInternalError;
        default:
          Log(fmt::format("mux: received unexpected go away code {}", h.length));
          return Errorf("mux: unexpected go away code {}", h.length);
      }
    default:
      Log(fmt::format("mux: invalid frame type {}", h.type));
      return ErrInvalidType;
  }
}

Error SessionImpl::HandleStreamFrame(const Header& h) {
  if (h.flags & kFlagSYN) QV_RETURN_IF_ERROR(IncomingStream(h.stream_id));
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Not open (never, or no more): drain a data body, ignore the rest.
    if (h.type == kTypeData) {
      body_remaining_ = h.length;
      body_stream_.reset();
    }
    return {};
  }
  std::shared_ptr<StreamCore> c = it->second;
  if (Error e = ProcessFlags(c, h.flags, h.type == kTypeData && h.length > 0)) {
    Log(fmt::format("mux: {} on stream {}", e.Message(), h.stream_id));
    return e;
  }
  if (h.type == kTypeWindowUpdate) {
    uint64_t w = uint64_t{c->send_window} + h.length;
    c->send_window = static_cast<uint32_t>(std::min<uint64_t>(w, 0xFFFFFFFFu));
    if (c->in_map) TrySendData(c);
    return {};
  }
  if (h.length > c->recv_window) {
    Log(fmt::format("mux: receive window exceeded on stream {} ({} > {})", h.stream_id, h.length,
                    c->recv_window));
    return ErrRecvWindowExceeded;
  }
  c->recv_window -= h.length;
  body_remaining_ = h.length;
  // A stream that just ended by this frame's FIN still gets its last bytes.
  if (c->state == State::kReset || c->abandoned || c->session_gone) {
    body_stream_.reset();
  } else {
    body_stream_ = c;
    c->body_pending = h.length;
  }
  return {};
}

Error SessionImpl::ProcessFlags(const std::shared_ptr<StreamCore>& c, uint16_t flags,
                                bool has_data) {
  if (flags & kFlagACK) {
    if (c->state == State::kSYNSent) c->state = State::kEstablished;
    if (c->awaiting_ack) {
      c->awaiting_ack = false;
      --syn_inflight_;
      ++c->timer_gen;
      if (c->timer) c->timer->cancel();
      ServeOpeners();
    }
  }
  if (flags & kFlagFIN) {
    switch (c->state) {
      case State::kSYNSent:
      case State::kSYNReceived:
      case State::kEstablished:
        c->state = State::kRemoteClose;
        if (c->rop && c->rbuf.size() == 0 && !has_data) {
          CompleteRead(*c, BytesOr(*c, asio::error::eof));
        }
        break;
      case State::kLocalClose:
        c->state = State::kClosed;
        if (c->rop && c->rbuf.size() == 0 && !has_data) {
          CompleteRead(*c, BytesOr(*c, asio::error::eof));
        }
        RemoveStream(c);
        break;
      default:
        return ErrUnexpectedFlag;
    }
  }
  if (flags & kFlagRST) {
    c->state = State::kReset;
    c->rbuf.Release();
    FailOps(*c, asio::error::connection_reset);
    RemoveStream(c);
  }
  return {};
}

Error SessionImpl::IncomingStream(uint32_t id) {
  if (local_goaway_) {
    EnqueueControl(kTypeWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  if (streams_.count(id)) {
    Log(fmt::format("mux: duplicate stream declared {}", id));
    return ErrDuplicateStream;
  }
  if (accept_q_.size() >= static_cast<std::size_t>(settings_.AcceptBacklog)) {
    Log(fmt::format("mux: backlog exceeded, forced stream reset {}", id));
    EnqueueControl(kTypeWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  auto c = std::make_shared<StreamCore>();
  c->id = id;
  c->state = State::kSYNReceived;
  c->in_map = true;
  streams_.emplace(id, c);
  nstreams_.fetch_add(1, std::memory_order_relaxed);
  accept_q_.push_back(std::move(c));
  ServeAccepts();
  return {};
}

void SessionImpl::DeliverData(const std::shared_ptr<StreamCore>& c, const uint8_t* p,
                              std::size_t n, bool body_end) {
  if (c->abandoned || c->state == State::kReset || c->session_gone) return;
  bool consumed = false;
  if (c->rop && c->rbuf.size() == 0) {
    ReadOp& r = *c->rop;
    std::size_t k = std::min(n, r.buf.size() - r.filled);
    std::memcpy(static_cast<uint8_t*>(r.buf.data()) + r.filled, p, k);
    r.filled += k;
    p += k;
    n -= k;
    consumed = k > 0;
    if (r.filled == r.buf.size() || body_end) CompleteRead(*c, error_code(), true);
  }
  c->rbuf.Append(p, n);
  if (consumed) MaybeGrant(c);
}

void SessionImpl::CompleteRead(StreamCore& c, error_code ec, bool ready) {
  std::size_t n = ec ? std::size_t{0} : c.rop->filled;
  platform::Stream::IoHandler h = std::move(c.rop->h);
  c.rop.reset();
  if (ready) {
    Ready(std::move(h), ec, n);
  } else {
    Complete(base_ex_, std::move(h), ec, n);
  }
}

// --- send side ---

uint16_t SessionImpl::SendFlags(StreamCore& c) {
  switch (c.state) {
    case State::kInit:
      c.state = State::kSYNSent;
      return kFlagSYN;
    case State::kSYNReceived:
      c.state = State::kEstablished;
      return kFlagACK;
    default:
      return 0;
  }
}

// Grants the peer more window when the grant would be at least half the
// maximum, or when a flag (SYN, ACK) is due anyway.
void SessionImpl::MaybeGrant(const std::shared_ptr<StreamCore>& c) {
  if (!c->in_map || c->abandoned || closed_) return;
  const uint32_t max = settings_.MaxStreamWindowSize;
  // Bytes of a frame still arriving are already spent window, not free room.
  uint64_t used = uint64_t{c->rbuf.size()} + c->recv_window + c->body_pending;
  uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  uint16_t flags = SendFlags(*c);
  if (delta < max / 2 && flags == 0) return;
  c->recv_window += delta;
  EnqueueControl(kTypeWindowUpdate, flags, c->id, delta);
}

void SessionImpl::TrySendData(const std::shared_ptr<StreamCore>& c) {
  if (!c->wop || c->wop->queued || c->send_window == 0 || closed_) return;
  WriteOp& w = *c->wop;
  uint32_t n =
      static_cast<uint32_t>(std::min<std::size_t>({w.total, c->send_window, kMaxDataFrame}));
  OutFrame f;
  uint16_t flags = SendFlags(*c);
  EncodeHeader(Header{kProtoVersion, kTypeData, flags, c->id, n}, f.hdr.data());
  std::size_t left = n;
  for (std::size_t i = 0; i < w.nbufs && left > 0; ++i) {
    std::size_t k = std::min(left, w.bufs[i].size());
    f.body[f.nbody++] = asio::const_buffer(w.bufs[i].data(), k);
    left -= k;
  }
  f.body_len = n;
  f.kind = FrameKind::kData;
  f.owner = c;
  // A frame that carries a flag changed the stream's state: it must go out.
  f.withdrawable = flags == 0;
  c->send_window -= n;
  w.queued = true;
  w.frame_len = n;
  Enqueue(std::move(f));
}

void SessionImpl::SendFin(const std::shared_ptr<StreamCore>& c) {
  uint16_t flags = static_cast<uint16_t>(SendFlags(*c) | kFlagFIN);
  EnqueueControl(kTypeWindowUpdate, flags, c->id, 0, FrameKind::kFin, c);
}

void SessionImpl::EnqueueControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                 FrameKind kind, std::shared_ptr<StreamCore> owner) {
  OutFrame f;
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, f.hdr.data());
  f.kind = kind;
  f.owner = std::move(owner);
  Enqueue(std::move(f));
}

void SessionImpl::Enqueue(OutFrame f) {
  if (conn_closed_) {
    FrameDone(f, asio::error::connection_aborted);
    return;
  }
  const auto now = asio::steady_timer::clock_type::now();
  f.deadline = now + settings_.ConnectionWriteTimeout;
  bool timed = f.withdrawable;
  // A stream's data or FIN (the others are control frames).
  const bool urgent = f.kind == FrameKind::kData || f.kind == FrameKind::kFin;
  if (urgent) {
    sendq_.push_back(std::move(f));
  } else {
    ctrlq_.push_back(std::move(f));
  }
  if (timed && !wtimer_armed_) ArmWriteTimer();
  if (batching_ || writing_) return;
  if (in_flush_) {
    // A completion this session just ran queued it: the write starts once
    // the flush is over, with whatever the other completions queue too.
    kick_after_flush_ = true;
    return;
  }
  if (urgent && now - last_write_ >= kBurstGap) {
    // A stream's own data or FIN from outside the receive loop (a request,
    // an answer) on a session that has not written just now leaves at once,
    // with whatever is queued already. A small write keeps the writer busy
    // until the loop's next round, so the frames of other streams queued
    // meanwhile share the next write; and while writes follow each other
    // closely (a busy session), frames wait for the round's end instead.
    KickWriter(false);
    return;
  }
  if (kick_posted_) return;
  // Control frames from outside the receive loop (an open's SYN, an
  // accept's grant): the write starts once the handlers already queued on
  // this loop have run, so that they leave with what those handlers queue
  // (an opener's first data, the frames of every stream they serve).
  kick_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->kick_posted_ = false;
    self->KickWriter();
  });
}

// The writer's storage of a session that has nothing to write goes to a
// one-slot spare of its thread, and the next session to write there takes
// it: an idle session keeps none (with its frames' room, about a kilobyte),
// and the sessions of a loop that write in turn pass one set around instead
// of allocating it each time.
struct WriterBufs {
  std::vector<OutFrame> inflight, done;
  std::vector<uint8_t> wbuf;
  std::vector<asio::const_buffer> wvec;
};
using WriterSpare =
    memory::Spares<WriterBufs, memory::SparesConfig{.keep = 1, .max_bytes = SIZE_MAX}>;

void SessionImpl::SwapWriterBufs(WriterBufs& other) {
  inflight_.swap(other.inflight);
  done_frames_.swap(other.done);
  wbuf_.swap(other.wbuf);
  wvec_.swap(other.wvec);
}

void SessionImpl::TakeWriterBufs() {
  if (wbuf_.capacity() != 0) return;
  WriterBufs spare = WriterSpare::Take();
  SwapWriterBufs(spare);
}

void SessionImpl::GiveWriterBufs() {
  if (wbuf_.capacity() == 0) return;
  WriterBufs mine;
  SwapWriterBufs(mine);
  WriterSpare::Give(std::move(mine), 0);  // freed when the thread has a spare already
}

void SessionImpl::KickWriter(bool inline_ok) {
  if (writing_ || (sendq_.empty() && ctrlq_.empty()) || conn_closed_) return;
  writing_ = true;
  last_write_ = asio::steady_timer::clock_type::now();
  TakeWriterBufs();
  inflight_.clear();
  wbuf_.clear();
  // Segments: (offset into wbuf_, length) for copied bytes or a direct body.
  struct Seg {
    bool direct;
    std::size_t off, len;
    asio::const_buffer buf;
  };
  std::array<Seg, kMaxGather + 2> segs;
  std::size_t nseg = 0, bytes = 0;
  auto add_copy = [&](const void* p, std::size_t n) {
    std::size_t off = wbuf_.size();
    wbuf_.insert(wbuf_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    if (nseg > 0 && !segs[nseg - 1].direct) {
      segs[nseg - 1].len += n;
    } else {
      segs[nseg++] = Seg{false, off, n, {}};
    }
  };
  for (;;) {
    LazyQueue<OutFrame>* q = !ctrlq_.empty() ? &ctrlq_ : !sendq_.empty() ? &sendq_ : nullptr;
    if (!q) break;
    OutFrame& f = q->front();
    bool copy_body = f.body_len <= kCopyBody;
    std::size_t need = 1 + (copy_body ? 0 : f.nbody + 1);  // worst case segments
    if (!inflight_.empty() &&
        (nseg + need > kMaxConnGather || bytes + kHeaderSize + f.body_len > kMaxWriteBytes)) {
      break;
    }
    add_copy(f.hdr.data(), kHeaderSize);
    if (copy_body) {
      for (std::size_t i = 0; i < f.nbody; ++i) add_copy(f.body[i].data(), f.body[i].size());
    } else {
      for (std::size_t i = 0; i < f.nbody; ++i) segs[nseg++] = Seg{true, 0, 0, f.body[i]};
    }
    bytes += kHeaderSize + f.body_len;
    inflight_.push_back(std::move(f));
    q->pop_front();
  }
  wvec_.clear();
  for (std::size_t i = 0; i < nseg; ++i) {
    wvec_.push_back(segs[i].direct ? segs[i].buf
                                   : asio::const_buffer(wbuf_.data() + segs[i].off, segs[i].len));
  }
  wvec_pos_ = 0;
  auto self = shared_from_this();
  struct Step {
    std::shared_ptr<SessionImpl> self;
    void operator()(error_code ec, std::size_t n) {
      SessionImpl& s = *self;
      if (ec) {
        s.OnWritten(ec);
        return;
      }
      // Consume n bytes of the gather vector.
      while (n > 0 && s.wvec_pos_ < s.wvec_.size()) {
        auto& b = s.wvec_[s.wvec_pos_];
        if (n >= b.size()) {
          n -= b.size();
          ++s.wvec_pos_;
        } else {
          b += n;
          n = 0;
        }
      }
      if (s.wvec_pos_ == s.wvec_.size()) {
        s.OnWritten({});
        return;
      }
      s.conn_->AsyncWriteSome(std::span<const asio::const_buffer>(s.wvec_.data() + s.wvec_pos_,
                                                                  s.wvec_.size() - s.wvec_pos_),
                              asio::bind_executor(s.strand_, Step{self}));
    }
  };
  // A bulk write may complete inside this call (a WebSocket byte stream
  // whose socket takes it at once): nothing below uses the writer's state
  // after it, and every caller of KickWriter is ready for OnWritten to have
  // run. A small one keeps the writer busy until the loop's next round, so
  // that the small frames (grants, FINs, short answers) of many streams
  // queued meanwhile share the next write instead of each taking one.
  std::optional<AllowInlineCompletion> allow;
  if (inline_ok && bytes >= kInlineWriteMin) allow.emplace();
  conn_->AsyncWriteSome(std::span<const asio::const_buffer>(wvec_.data(), wvec_.size()),
                        asio::bind_executor(strand_, Step{self}));
}

void SessionImpl::OnWritten(error_code ec) {
  writing_ = false;
  // The two vectors trade places, so neither is made anew for each write.
  std::vector<OutFrame>& done = done_frames_;
  done.clear();
  done.swap(inflight_);
  bool final_goaway = false;
  for (auto& f : done) {
    if (f.kind == FrameKind::kFinalGoAway) final_goaway = true;
    FrameDone(f, ec, true);
  }
  done.clear();
  if (sendq_.empty() && ctrlq_.empty()) GiveWriterBufs();
  if (ec) {
    if (!closed_) {
      Exit(Error::WithCauses("mux: write: " + ec.message(), {ErrConnectionEnded}), false);
    }
    CloseConn();
  } else if (final_goaway || (close_after_write_ && sendq_.empty() && ctrlq_.empty())) {
    CloseConn();
  } else {
    KickWriter();
  }
  FlushReady();
}

void SessionImpl::FlushReady() {
  if (in_flush_) return;  // the outer flush picks up what is added meanwhile
  in_flush_ = true;
  while (!ready_.empty()) {
    flushing_.swap(ready_);
    for (auto& r : flushing_) Dispatch(base_ex_, std::move(r.h), r.ec, r.n);
    flushing_.clear();
  }
  in_flush_ = false;
  if (kick_after_flush_) {
    kick_after_flush_ = false;
    KickWriter();
  }
}

// Tells a frame's owner how its write went.
void SessionImpl::FrameDone(OutFrame& f, error_code ec, bool ready) {
  if (!f.owner) return;
  StreamCore& c = *f.owner;
  if (f.kind == FrameKind::kData && c.wop && c.wop->queued) {
    WriteOp w = std::move(*c.wop);
    c.wop.reset();
    if (ec == asio::error::timed_out) c.send_window += w.frame_len;  // never sent
    if (w.aborted && !ec) ec = asio::error::operation_aborted;
    if (c.session_gone && ec && ec != asio::error::timed_out) ec = asio::error::connection_aborted;
    std::size_t n = ec ? std::size_t{0} : std::size_t{w.frame_len};
    if (ready) {
      Ready(std::move(w.h), ec, n);
    } else {
      Complete(base_ex_, std::move(w.h), ec, n);
    }
  } else if (f.kind == FrameKind::kFin && c.cwop) {
    auto h = std::move(*c.cwop);
    c.cwop.reset();
    if (ec == asio::error::timed_out) ec = {};  // a FIN is never withdrawn
    Complete(base_ex_, std::move(h), ec);
  }
}

void SessionImpl::ArmWriteTimer() {
  for (auto& f : sendq_) {
    if (!f.withdrawable) continue;
    wtimer_armed_ = true;
    wtimer_.expires_at(f.deadline);
    wtimer_.async_wait([self = shared_from_this()](error_code ec) {
      self->wtimer_armed_ = false;
      if (!self->closed_) self->OnWriteTimer();
    });
    return;
  }
}

// Withdraws data frames still waiting past their deadline: their writers get
// the write time-out, their window is given back, nothing of them is sent.
void SessionImpl::OnWriteTimer() {
  auto now = asio::steady_timer::clock_type::now();
  for (auto it = sendq_.begin(); it != sendq_.end();) {
    if (it->withdrawable && it->deadline <= now) {
      OutFrame f = std::move(*it);
      it = sendq_.erase(it);
      FrameDone(f, asio::error::timed_out);
    } else {
      ++it;
    }
  }
  ArmWriteTimer();
}

// --- keep-alive ---

void SessionImpl::ArmKeepAlive(std::chrono::milliseconds d) {
  if (closed_ || !settings_.EnableKeepAlive) return;
  uint64_t gen = ++ka_gen_;
  ka_timer_.expires_after(d);
  // Every idle session keeps this wait: its memory at its own size.
  ka_timer_.async_wait(asio::bind_allocator(ExactAllocator<void>(),
                                            [self = shared_from_this(), gen](error_code ec) {
                                              if (ec || gen != self->ka_gen_ || self->closed_)
                                                return;
                                              self->OnKeepAlive();
                                            }));
}

void SessionImpl::OnKeepAlive() {
  if (ping_outstanding_) {
    Log("mux: keepalive failed: ping not answered in time");
    Exit(ErrKeepAliveTimeout, false);
    return;
  }
  ping_outstanding_ = true;
  ping_wait_id_ = ping_id_++;
  EnqueueControl(kTypePing, kFlagSYN, 0, ping_wait_id_);
  ArmKeepAlive(settings_.ConnectionWriteTimeout);
}

// --- streams ---

void SessionImpl::FailOps(StreamCore& c, error_code ec) {
  if (c.rop && c.direct_read) {
    c.rop_err = ec;  // completes when the receive loop's read is back
  } else if (c.rop) {
    CompleteRead(c, ec);
  }
  if (c.wop) {
    if (!c.wop->queued) {
      Complete(base_ex_, std::move(c.wop->h), ec, std::size_t{0});
      c.wop.reset();
    } else {
      // Withdraw the frame when it has not started; else it completes later.
      for (auto it = sendq_.begin(); it != sendq_.end(); ++it) {
        if (it->kind == FrameKind::kData && it->owner.get() == &c) {
          c.send_window += c.wop->frame_len;
          sendq_.erase(it);
          Complete(base_ex_, std::move(c.wop->h), ec, std::size_t{0});
          c.wop.reset();
          break;
        }
      }
      if (c.wop) c.wop->aborted = true;
    }
  }
  if (c.cwop && ec != asio::error::operation_aborted) {
    Complete(base_ex_, std::move(*c.cwop), ec);
    c.cwop.reset();
  }
}

void SessionImpl::RemoveStream(const std::shared_ptr<StreamCore>& c) {
  if (!c->in_map) return;
  c->in_map = false;
  streams_.erase(c->id);
  nstreams_.fetch_sub(1, std::memory_order_relaxed);
  ++c->timer_gen;
  if (c->timer) c->timer->cancel();
  if (c->awaiting_ack) {
    c->awaiting_ack = false;
    --syn_inflight_;
    ServeOpeners();
  }
}

void SessionImpl::ArmStreamTimer(const std::shared_ptr<StreamCore>& c, std::chrono::milliseconds d,
                                 bool open) {
  if (d.count() <= 0) return;
  if (!c->timer) c->timer = std::make_unique<asio::steady_timer>(strand_);
  uint64_t gen = ++c->timer_gen;
  c->timer->expires_after(d);
  std::weak_ptr<StreamCore> w = c;
  c->timer->async_wait([self = shared_from_this(), w, gen, open](error_code ec) {
    auto c = w.lock();
    if (ec || !c || gen != c->timer_gen || self->closed_) return;
    if (open) {
      if (!c->awaiting_ack) return;
      self->Log(fmt::format("mux: aborted stream open (stream {}): not acknowledged", c->id));
      self->Exit(ErrOpenTimeout, false);
      return;
    }
    if (!c->in_map) return;
    // The peer never finished its side: discard the stream and reset it.
    c->state = State::kClosed;
    c->rbuf.Release();
    self->FailOps(*c, asio::error::timed_out);
    self->RemoveStream(c);
    self->EnqueueControl(kTypeWindowUpdate, kFlagRST, c->id, 0);
  });
}

// Cancellation handlers are installed on the caller's thread before the
// operation is handed to the strand (the caller's signal is emitted there);
// they hold the session and stream weakly and only post onto the strand.
namespace {
bool Cancels(asio::cancellation_type t) {
  return (t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) != asio::cancellation_type::none;
}
}  // namespace

void SessionImpl::WatchCancel(asio::cancellation_slot slot, const std::shared_ptr<StreamCore>& c,
                              void (SessionImpl::*cancel)(const std::shared_ptr<StreamCore>&)) {
  if (!slot.is_connected()) return;
  std::weak_ptr<SessionImpl> ws = weak_from_this();
  std::weak_ptr<StreamCore> wc = c;
  slot.assign([ws, wc, cancel](asio::cancellation_type t) {
    if (!Cancels(t)) return;
    auto s = ws.lock();
    if (!s) return;
    asio::post(s->strand_, [s, wc, cancel] {
      if (auto c = wc.lock()) ((*s).*cancel)(c);
    });
  });
}

void SessionImpl::CancelRead(const std::shared_ptr<StreamCore>& c) {
  // A read already being filled completes with its bytes instead.
  if (!c->rop || c->direct_read) return;
  CompleteRead(*c, BytesOr(*c, asio::error::operation_aborted));
}

void SessionImpl::CancelWrite(const std::shared_ptr<StreamCore>& c) {
  if (!c->wop) return;
  if (!c->wop->queued) {
    Complete(base_ex_, std::move(c->wop->h), error_code(asio::error::operation_aborted),
             std::size_t{0});
    c->wop.reset();
    return;
  }
  for (auto it = sendq_.begin(); it != sendq_.end(); ++it) {
    if (it->kind == FrameKind::kData && it->owner == c) {
      c->send_window += c->wop->frame_len;
      sendq_.erase(it);
      Complete(base_ex_, std::move(c->wop->h), error_code(asio::error::operation_aborted),
               std::size_t{0});
      c->wop.reset();
      return;
    }
  }
  // Already on the wire: it completes when its write does.
}

void SessionImpl::Read(std::shared_ptr<StreamCore> c, asio::mutable_buffer b,
                       platform::Stream::IoHandler h) {
  WatchCancel(asio::get_associated_cancellation_slot(h), c, &SessionImpl::CancelRead);
  asio::dispatch(strand_, [self = shared_from_this(), c, b, h = std::move(h)]() mutable {
    SessionImpl& s = *self;
    if (c->rop) {
      s.CompleteSoon(std::move(h), error_code(asio::error::in_progress), std::size_t{0});
      return;
    }
    if (c->rbuf.size() > 0 && b.size() > 0) {
      std::size_t k = c->rbuf.Take(static_cast<uint8_t*>(b.data()), b.size());
      if (k < b.size() && s.body_stream_ == c && s.body_remaining_ > 0 && !s.closed_) {
        // The frame these bytes belong to is still arriving: the read waits
        // for the rest of it (or a full buffer) with them.
        ++c->rgen;
        c->rop.emplace(ReadOp{std::move(h), b, k});
      } else {
        s.CompleteSoon(std::move(h), error_code(), k);
      }
      s.MaybeGrant(c);
      return;
    }
    error_code ec;
    if (c->abandoned)
      ec = asio::error::operation_aborted;
    else if (c->state == State::kReset)
      ec = asio::error::connection_reset;
    else if (c->session_gone)
      ec = asio::error::connection_aborted;
    else if (c->state == State::kRemoteClose || c->state == State::kClosed)
      ec = asio::error::eof;
    if (ec || b.size() == 0) {
      s.CompleteSoon(std::move(h), ec, std::size_t{0});
      return;
    }
    ++c->rgen;
    c->rop.emplace(ReadOp{std::move(h), b});
  });
}

void SessionImpl::Write(std::shared_ptr<StreamCore> c, std::span<const asio::const_buffer> bufs,
                        platform::Stream::IoHandler h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  // Handlers are only ever move-constructed, never move-assigned: this Asio's
  // any_completion_handler assignment wraps the handler in itself forever.
  WriteOp w(std::move(h));
  for (auto& b : bufs) {
    if (b.size() == 0) continue;
    if (w.nbufs == kMaxGather) break;
    w.bufs[w.nbufs++] = b;
    w.total += b.size();
  }
  WatchCancel(slot, c, &SessionImpl::CancelWrite);
  asio::dispatch(strand_, [self = shared_from_this(), c, w = std::move(w)]() mutable {
    SessionImpl& s = *self;
    error_code ec;
    if (c->wop)
      ec = asio::error::in_progress;
    else if (c->abandoned)
      ec = asio::error::operation_aborted;
    else if (c->state == State::kReset)
      ec = asio::error::connection_reset;
    else if (c->session_gone || s.closed_)
      ec = asio::error::connection_aborted;
    else if (c->state == State::kLocalClose || c->state == State::kClosed)
      ec = asio::error::broken_pipe;
    if (ec || w.total == 0) {
      s.CompleteSoon(std::move(w.h), ec, std::size_t{0});
      return;
    }
    ++c->wgen;
    c->wop.emplace(std::move(w));
    s.TrySendData(c);
  });
}

void SessionImpl::CloseWrite(std::shared_ptr<StreamCore> c, platform::Stream::DoneHandler h) {
  asio::dispatch(strand_, [self = shared_from_this(), c, h = std::move(h)]() mutable {
    SessionImpl& s = *self;
    if (c->session_gone || s.closed_) {
      Complete(s.base_ex_, std::move(h), error_code(asio::error::connection_aborted));
      return;
    }
    switch (c->state) {
      case State::kInit:
      case State::kSYNSent:
      case State::kSYNReceived:
      case State::kEstablished:
        c->state = State::kLocalClose;
        if (c->cwop) Complete(s.base_ex_, std::move(*c->cwop), error_code());
        c->cwop.reset();
        c->cwop.emplace(std::move(h));
        s.SendFin(c);
        s.ArmStreamTimer(c, s.settings_.StreamCloseTimeout, false);
        return;
      case State::kRemoteClose:
        c->state = State::kClosed;
        if (c->cwop) Complete(s.base_ex_, std::move(*c->cwop), error_code());
        c->cwop.reset();
        c->cwop.emplace(std::move(h));
        s.SendFin(c);
        s.RemoveStream(c);
        return;
      default:
        Complete(s.base_ex_, std::move(h), error_code());
        return;
    }
  });
}

void SessionImpl::UserClose(std::shared_ptr<StreamCore> c) {
  asio::dispatch(strand_, [self = shared_from_this(), c]() mutable {
    SessionImpl& s = *self;
    if (c->abandoned) return;
    c->abandoned = true;
    c->rbuf.Release();
    s.FailOps(*c, asio::error::operation_aborted);
    if (c->session_gone || s.closed_) return;
    switch (c->state) {
      case State::kInit:
      case State::kSYNSent:
      case State::kSYNReceived:
      case State::kEstablished:
        c->state = State::kLocalClose;
        s.SendFin(c);
        s.ArmStreamTimer(c, s.settings_.StreamCloseTimeout, false);
        return;
      case State::kRemoteClose:
        c->state = State::kClosed;
        s.SendFin(c);
        s.RemoveStream(c);
        return;
      default:
        return;
    }
  });
}

void SessionImpl::UserReset(std::shared_ptr<StreamCore> c) {
  asio::dispatch(strand_, [self = shared_from_this(), c]() mutable {
    SessionImpl& s = *self;
    if (c->state == State::kReset || c->session_gone) return;
    bool send = c->in_map && !s.closed_;
    c->state = State::kReset;
    c->rbuf.Release();
    s.FailOps(*c, asio::error::connection_reset);
    s.RemoveStream(c);
    if (send) s.EnqueueControl(kTypeWindowUpdate, kFlagRST, c->id, 0);
  });
}

void SessionImpl::StartOpen(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h) {
  asio::dispatch(strand_,
                 [self = shared_from_this(), ctx = std::move(ctx), h = std::move(h)]() mutable {
                   SessionImpl& s = *self;
                   if (Error e = ctx.Err())
                     return Complete(s.base_ex_, std::move(h), e, StreamPtr());
                   if (s.closed_)
                     return Complete(s.base_ex_, std::move(h), ErrSessionShutdown, StreamPtr());
                   if (s.remote_goaway_)
                     return Complete(s.base_ex_, std::move(h), ErrRemoteGoAway, StreamPtr());
                   if (s.syn_inflight_ < s.OpenLimit() && s.openers_.empty()) {
                     s.DoOpen(std::move(h));
                     return;
                   }
                   s.QueuePending(&SessionImpl::openers_, ctx, std::move(h));
                 });
}

void SessionImpl::QueuePending(std::list<PendingStreamOp> SessionImpl::*queue, const Context& ctx,
                               asio::any_completion_handler<void(Error, StreamPtr)> h) {
  uint64_t id = ++op_seq_;
  (this->*queue).push_back(PendingStreamOp{id, std::move(h), {}});
  std::weak_ptr<SessionImpl> ws = shared_from_this();
  // The context ending first takes the operation out of its queue (on the
  // strand) and completes it with the context's error.
  (this->*queue).back().reg = ctx.OnDone([ws, id, ctx, queue] {
    auto s = ws.lock();
    if (!s) return;
    asio::post(s->strand_, [s, id, ctx, queue] {
      auto& q = (*s).*queue;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->id != id) continue;
        auto h = std::move(it->h);
        q.erase(it);
        Complete(s->base_ex_, std::move(h), ctx.Err(), StreamPtr());
        return;
      }
    });
  });
}

void SessionImpl::DoOpen(asio::any_completion_handler<void(Error, StreamPtr)> h) {
  if (next_id_ >= kLastID) {
    Complete(base_ex_, std::move(h), ErrStreamsExhausted, StreamPtr());
    return;
  }
  auto c = std::make_shared<StreamCore>();
  c->id = next_id_;
  next_id_ += 2;
  c->in_map = true;
  streams_.emplace(c->id, c);
  nstreams_.fetch_add(1, std::memory_order_relaxed);
  c->awaiting_ack = true;
  ++syn_inflight_;
  ArmStreamTimer(c, settings_.StreamOpenTimeout, true);
  // The opener's completion is queued before the SYN's write starts (see
  // Enqueue), so that the first data it writes at once leaves with the SYN.
  Complete(base_ex_, std::move(h), Error(), MakeHandle(c));
  MaybeGrant(c);  // SYN with the window beyond the initial one
}

void SessionImpl::ServeOpeners() {
  while (!openers_.empty()) {
    if (closed_ || remote_goaway_) {
      auto h = std::move(openers_.front().h);
      openers_.pop_front();
      Complete(base_ex_, std::move(h), closed_ ? ErrSessionShutdown : ErrRemoteGoAway, StreamPtr());
      continue;
    }
    if (syn_inflight_ >= OpenLimit()) return;
    auto h = std::move(openers_.front().h);
    openers_.pop_front();
    DoOpen(std::move(h));
  }
}

void SessionImpl::StartAccept(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h) {
  asio::dispatch(strand_,
                 [self = shared_from_this(), ctx = std::move(ctx), h = std::move(h)]() mutable {
                   SessionImpl& s = *self;
                   if (Error e = ctx.Err())
                     return Complete(s.base_ex_, std::move(h), e, StreamPtr());
                   if (s.closed_)
                     return Complete(s.base_ex_, std::move(h), ErrSessionShutdown, StreamPtr());
                   s.QueuePending(&SessionImpl::accepters_, ctx, std::move(h));
                   s.ServeAccepts();
                 });
}

void SessionImpl::ServeAccepts() {
  while (!accepters_.empty() && !accept_q_.empty()) {
    auto c = std::move(accept_q_.front());
    accept_q_.pop_front();
    if (!c->in_map || c->state == State::kReset) continue;  // reset while waiting
    auto h = std::move(accepters_.front().h);
    accepters_.pop_front();
    MaybeGrant(c);  // ACK with the window beyond the initial one
    Complete(base_ex_, std::move(h), Error(), MakeHandle(std::move(c)));
  }
}

// Ends the session once: every waiter fails, every stream is forced closed
// and the byte stream is closed (after a final go away when one is due).
void SessionImpl::Exit(Error err, bool send_goaway, uint32_t code) {
  if (closed_) return;
  {
    std::lock_guard lk(errmu_);
    close_err_ = err;
  }
  if (send_goaway) {
    // Nothing else goes out after the go away.
    for (auto& f : sendq_) FrameDone(f, asio::error::connection_aborted);
    sendq_.clear();
    ctrlq_.clear();
    EnqueueControl(kTypeGoAway, 0, 0, code, FrameKind::kFinalGoAway);
  }
  closed_ = true;
  ++ka_gen_;
  ka_timer_.cancel();
  wtimer_.cancel();
  for (auto& op : accepters_) Complete(base_ex_, std::move(op.h), ErrSessionShutdown, StreamPtr());
  accepters_.clear();
  for (auto& op : openers_) Complete(base_ex_, std::move(op.h), ErrSessionShutdown, StreamPtr());
  openers_.clear();
  accept_q_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  nstreams_.store(0, std::memory_order_relaxed);
  for (auto& [id, c] : streams) {
    c->session_gone = true;
    c->in_map = false;
    ++c->timer_gen;
    if (c->timer) c->timer->cancel();
    if (c->rop && c->direct_read) {
      c->rop_err = asio::error::connection_aborted;
    } else if (c->rop && c->rbuf.size() == 0) {
      CompleteRead(*c, BytesOr(*c, asio::error::connection_aborted));
    }
    if (c->wop && !c->wop->queued) {
      Complete(base_ex_, std::move(c->wop->h), error_code(asio::error::connection_aborted),
               std::size_t{0});
      c->wop.reset();
    }
  }
  body_stream_.reset();
  if (!send_goaway) {
    for (auto& f : sendq_) FrameDone(f, asio::error::connection_aborted);
    sendq_.clear();
    ctrlq_.clear();
  }
  // Done() and IsClosed() turn together, and before the peer can see the
  // connection end, so that anyone who sees either also sees Err().
  done_cancel_();
  closed_flag_.store(true, std::memory_order_release);
  if (send_goaway) {
    // The go away gets one write time-out to leave; then the connection goes.
    close_after_write_ = true;
    wtimer_.expires_after(settings_.ConnectionWriteTimeout);
    wtimer_.async_wait([self = shared_from_this()](error_code) { self->CloseConn(); });
    KickWriter();
  } else {
    CloseConn();
  }
}

// The handle the caller holds; dropping the last one closes the session.
class SessionHandle final : public Session {
 public:
  explicit SessionHandle(std::shared_ptr<SessionImpl> s) : s_(std::move(s)) {}
  ~SessionHandle() override { s_->Close(); }

  asio::awaitable<Result<StreamPtr>> Open(Context ctx) override {
    auto op = StreamOp(&ctx, &SessionImpl::StartOpen);
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<StreamPtr>> Accept(Context ctx) override {
    auto op = StreamOp(&ctx, &SessionImpl::StartAccept);
    co_return co_await std::move(op);
  }
  void AsyncAccept(Context ctx, AcceptHandler h) override {
    s_->StartAccept(std::move(ctx), std::move(h));
  }
  void GoAway() override { s_->GoAway(); }
  void Close() override { s_->Close(); }
  const Context& Done() const override { return s_->Done(); }
  Error Err() const override { return s_->Err(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  std::size_t NumStreams() const override { return s_->NumStreams(); }
  std::string RemoteAddress() const override { return s_->remote(); }

 private:
  using StartFn = void (SessionImpl::*)(Context,
                                        asio::any_completion_handler<void(Error, StreamPtr)>);

  // An open or an accept through start. Plain pointers only: ctx lives in
  // the caller's frame, and this compiler mishandles class-type coroutine
  // parameters and temporaries inside a co_await expression (hence the
  // named initiation).
  asio::awaitable<Result<StreamPtr>> StreamOp(const Context* ctx, StartFn start) {
    SessionImpl* s = s_.get();
    auto init = [s, ctx, start](auto h) { (s->*start)(*ctx, std::move(h)); };
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::tuple<Error, StreamPtr> r =
        co_await asio::async_initiate<decltype(tok), void(Error, StreamPtr)>(init, tok);
    if (std::get<0>(r)) co_return std::get<0>(r);
    co_return std::move(std::get<1>(r));
  }

  std::shared_ptr<SessionImpl> s_;
};

Error Verify(const Settings& s) {
  if (s.AcceptBacklog <= 0) return Error::New("mux: backlog must be positive");
  if (s.EnableKeepAlive && s.KeepAliveInterval.count() <= 0) {
    return Error::New("mux: keep-alive interval must be positive");
  }
  if (s.ConnectionWriteTimeout.count() <= 0)
    return Error::New("mux: write timeout must be positive");
  if (s.MaxStreamWindowSize < kInitialWindow) {
    return Error::New("mux: MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

Result<SessionPtr> NewSession(platform::StreamPtr conn, Settings settings, bool client) {
  if (!conn) return Error::New("mux: no connection");
  QV_RETURN_IF_ERROR(Verify(settings));
  auto impl = std::make_shared<SessionImpl>(std::move(conn), std::move(settings), client);
  impl->Start();
  return SessionPtr(std::make_shared<SessionHandle>(std::move(impl)));
}

}  // namespace

std::size_t LiveSessions() { return live_sessions.load(std::memory_order_relaxed); }
std::size_t LiveStreams() { return live_streams.load(std::memory_order_relaxed); }
std::size_t LargeReadBuffersHeld() { return big_reads_held.load(std::memory_order_relaxed); }

Result<SessionPtr> Server(platform::StreamPtr conn, Settings settings) {
  return NewSession(std::move(conn), std::move(settings), false);
}

Result<SessionPtr> Client(platform::StreamPtr conn, Settings settings) {
  return NewSession(std::move(conn), std::move(settings), true);
}

}  // namespace qv::platform::mux
