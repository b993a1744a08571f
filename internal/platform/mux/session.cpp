// The multiplexer session: framing, the receive loop, the writer and its
// batching, keep-alive, opening and accepting streams, and shutdown. The
// streams' own operations are in stream.cpp; the state both share is in
// session_impl.h.
#include <tuple>
#include <utility>

#include "internal/platform/mux/session_impl.h"
#include "internal/platform/tasks/idle_sweep.h"
#include "internal/platform/tasks/runtime.h"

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

namespace detail {

namespace {

// Sessions of one loop whose writer ran dry with the write time-out's timer
// still armed. The timer stays armed across writes (setting and cancelling
// it for each would cost two timerfd updates per write), so an idle session
// would keep it, and its wait, until one time-out after its last write. A
// writer still dry kDropWriteTimerAfter later gives it back: the loop's own
// dry writers and waits for input sweep the sessions that have been dry that
// long, skipping those that wrote since.
constexpr auto kDropWriteTimerAfter = std::chrono::milliseconds(50);
thread_local IdleSweep<SessionImpl> dry_writers(kDropWriteTimerAfter);

}  // namespace

struct DrySweep {
  static void Expired(SessionImpl& s, uint32_t dry) {
    if (s.dry_ != dry || s.writing_ || !s.sendq_.empty() || !s.ctrlq_.empty()) return;
    if (s.wtimer_armed_) s.DropWriteTimer();
  }
  static void Maybe(std::chrono::steady_clock::time_point now) {
    dry_writers.Maybe(now, Expired);
  }
};

// Only where the session's serial executor is its loop itself: the sweep of
// that loop's thread then runs on every such session's own executor.
void SessionImpl::NoteDry() {
  if (base_own_ || Runtime::Of(strand_) == nullptr) return;
  ++dry_;
  auto now = std::chrono::steady_clock::now();
  dry_writers.Note(weak_from_this(), dry_, now, DrySweep::Expired);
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
    // A quiet session waits for input without this coroutine: its frame
    // goes, and the wait starts the loop again, whose first read takes what
    // came (a wait that completes at once, on a connection that cannot wait,
    // still ends in a real read). Quiet: not busy, or the last read came
    // QuietReadGap or more after the one before (an idle session's pings,
    // its last control message), long before 64 short reads make it count
    // as not busy. A session in the middle of a frame's body reads on here.
    // Between frames a busy session reads on too where a wait costs a
    // system call more than a read; over TLS it never does (the stream's own
    // read waits for input before it reads), so there a session between
    // frames reads on only while bytes are there at once (try_read below),
    // and otherwise waits as a quiet one does, whatever the gap between its
    // reads said: one that went idle right after traffic holds no read.
    const bool woke = std::exchange(woke_, false);
    // Right after a wait that saw input the read is taken at once too: the
    // input is there, and an asynchronous read would hand it over through
    // the loop (a turn, and the loop's look at its sockets, between a
    // peer's window grant and the data it lets go).
    const bool try_read = ((woke && !wake_ec_) || (busy_ && last_full_)) && try_reads_ &&
                          sync_reads_ < kMaxSyncReads;
    if (body_remaining_ == 0 && !woke && (!busy_ || quiet_ || (waits_first_ && !try_read))) {
      ParkRecv(std::move(self));
      co_return;
    }
    const bool mid_frame = body_remaining_ > 0 || hdr_have_ > 0;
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
    // After a read that filled its buffer more is likely there: a busy
    // session on a connection that can read without waiting takes it at once
    // into the large buffer (or the reader's), with no turn through the loop.
    // Should nothing be there after all, it waits with the small buffer (the
    // reader's when a body is under way), as after a short read. A run of
    // such reads ends with a read through the loop, so that the loop's other
    // work gets its turn.
    // The rest of a data body is on its way: a wait for input ends once
    // that much (or the large buffer's worth) is there, in one wake-up and
    // one read instead of one per piece the peer writes (4 KiB WebSocket
    // frames, each its own write). So the read goes into a large buffer.
    const std::size_t coming = busy_ && body_remaining_ >= kLowWaterMin ? body_remaining_ : 0;
    const bool small_first = busy_ && !direct_ok && small_first_ && !try_read && coming == 0;
    small_first_ = false;
    // A bulk stream's frames come one after another, each large, for a
    // reader that waits with a large buffer: when the last one's body went
    // straight into that buffer, this read takes the next frame's header
    // (and the first bytes of its body) alone, and the rest of the body
    // goes straight in too. Read large here, the header and body would be
    // copied twice, unframed in place and then out into the reader's buffer,
    // for one system call fewer per frame.
    const bool header_alone = std::exchange(header_alone_, false) && busy_ && !mid_frame;
    if (busy_ && !direct_ok && !small_first && !header_alone) big_ = TakeBigRead();
    asio::mutable_buffer b =
        big_ ? asio::buffer(big_, kBigRead) : asio::buffer(Small(), kSmallRead);
    std::shared_ptr<StreamCore> direct;
    if (direct_ok) {
      direct = body_stream_;
      direct->direct_read = true;
      direct->rop_err = {};
      ReadOp& r = *direct->rop;
      b = asio::buffer(static_cast<uint8_t*>(r.buf.data()) + r.filled,
                       std::min<std::size_t>(r.buf.size() - r.filled, body_remaining_));
    }
    error_code ec;
    std::size_t n = 0;
    bool read_at_once = false;
    if (try_read) {
      n = conn_->TryReadSome(b, ec);
      const bool none = ec == asio::error::would_block || ec == asio::error::operation_not_supported;
      if (ec == asio::error::operation_not_supported) try_reads_ = false;
      if (none && waits_first_ && body_remaining_ == 0 && !woke) {
        // Nothing there between frames: wait as a quiet session does
        // (above). Not right after a wait: one that ended with nothing to
        // read (a record begun) would end at once again; the read below
        // waits.
        if (big_) {
          GiveBigRead(big_);
          big_ = nullptr;
        }
        ParkRecv(std::move(self));
        co_return;
      }
      if (ec == asio::error::would_block) {
        ec = {};
        // The wait keeps the large buffer only for a body on its way.
        if (big_ && coming == 0) {
          GiveBigRead(big_);
          big_ = nullptr;
          b = asio::buffer(Small(), kSmallRead);
        }
      } else if (ec == asio::error::operation_not_supported) {
        ec = {};
      } else {
        read_at_once = true;  // bytes, or the end or error a read would report
      }
    }
    if (wake_ec_) {
      // The wait ended with the connection: as a read would have.
      ec = std::exchange(wake_ec_, error_code());
      read_at_once = true;
    }
    if (read_at_once) {
      ++sync_reads_;
    } else {
      sync_reads_ = 0;
      SetLowWater(coming == 0 ? 1 : std::min({coming, b.size(), kMaxLowWater}));
      auto tok = asio::as_tuple(asio::use_awaitable);
      std::tie(ec, n) =
          co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
              [this](auto h, asio::mutable_buffer buf) { conn_->AsyncReadSome(buf, std::move(h)); },
              tok, b);
    }
    batching_ = true;
    {
      // A read taken at once counts too: an idle session's last control
      // message may already be there when the read after the one before
      // it looks, and it is no less the last. A read that began inside a
      // frame keeps what the frame's first read found: agents send a
      // frame's header and its body as two WebSocket messages, so the
      // body's read always comes right after the header's, and would
      // otherwise keep every busy session that goes idle on such a frame
      // in a read (holding the connection's buffers) instead of a wait.
      auto now = std::chrono::steady_clock::now();
      if (!mid_frame) quiet_ = now - last_read_at_ >= settings_->QuietReadGap;
      last_read_at_ = now;
    }
    if (direct) {
      direct->direct_read = false;
      error_code fail = direct->rop_err;
      if (!fail && (ec || closed_)) fail = asio::error::connection_aborted;
      last_full_ = !ec && n == b.size();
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
      if (!ec) {
        header_alone_ = !fail && body_remaining_ == 0;
        continue;
      }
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
    const bool big_read = big_ != nullptr;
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
    // Nearly full counts as full (a WebSocket byte stream's frame headers).
    last_full_ = big_read ? n >= kBigRead - kBigRead / 16 : n >= kSmallRead / 2;
    small_first_ = busy_ && !last_full_;
  }
  FlushReady();
  EndBatch();
  if (closed_) co_return;
  bool goaway =
      Is(err, ErrRecvWindowExceeded) || Is(err, ErrDuplicateStream) || Is(err, ErrUnexpectedFlag);
  Exit(err, goaway, kGoAwayProtocolError);
}

void SessionImpl::ParkRecv(std::shared_ptr<SessionImpl> self) {
  GiveSmall();
  if (!base_own_) DrySweep::Maybe(std::chrono::steady_clock::now());
  // Between frames nothing more is bound to come: the wait ends at the
  // first byte.
  SetLowWater(1);
  conn_->AsyncWaitReadable(asio::bind_executor(
      strand_,
      asio::bind_allocator(ExactAllocator<void>(), [self = std::move(self)](error_code ec) {
        SessionImpl& s = *self;
        s.woke_ = true;
        // An end reported by the wait itself: a read after it might never
        // complete.
        if (ec && !s.closed_) s.wake_ec_ = ec;
        asio::co_spawn(s.strand_, s.RecvLoop(self), asio::detached);
      })));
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
        ArmKeepAlive(settings_->KeepAliveInterval);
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
    if (c->send_window > 0) EndStall(*c);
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
  // A held ACK leaves before the peer's FIN or RST moves the state on, as it
  // left at the accept before the peer's end.
  if (flags & (kFlagFIN | kFlagRST)) ReleaseAck(c);
  if (flags & kFlagACK) {
    if (c->state == State::kSYNSent) c->state = State::kEstablished;
    if (c->awaiting_ack) {
      c->awaiting_ack = false;
      --syn_inflight_;
      c->deadline.Cancel();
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
  if (flags & (kFlagFIN | kFlagRST)) CheckUnread(*c);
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
  if (accept_q_.size() >= static_cast<std::size_t>(settings_->AcceptBacklog)) {
    Log(fmt::format("mux: backlog exceeded, forced stream reset {}", id));
    EnqueueControl(kTypeWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  auto c = NewStreamCore();
  c->id = id;
  c->state = State::kSYNReceived;
  c->in_map = true;
  AddStream(id, c);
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
  if (n > 0) CheckUnread(*c);
  if (consumed) MaybeGrant(c);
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
  f.deadline = now + settings_->ConnectionWriteTimeout;
  bool timed = f.withdrawable;
  // A stream's data or FIN (the others are control frames).
  const bool urgent = f.kind == FrameKind::kData || f.kind == FrameKind::kFin;
  const bool fin = f.kind == FrameKind::kFin;
  if (urgent) {
    sendq_.push_back(std::move(f));
  } else {
    ctrlq_.push_back(std::move(f));
  }
  if (timed && !wtimer_armed_) ArmWriteTimer();
  if (batching_ || writing_) return;
  if (in_flush_ && !fin) {
    // A completion this session just ran queued it: the write starts once
    // the flush is over, with whatever the other completions queue too.
    kick_after_flush_ = true;
    return;
  }
  if (in_flush_) {
    // A FIN queued by a completion of this session's own write (an echo or
    // an answer that ends right after its last bytes left) waits a turn of
    // the loop more than a control frame, past the loop's next look at its
    // sockets: what the peer sent meanwhile (the next stream's SYN and
    // data) is read first, and the FIN leaves in the write of that round
    // instead of a 14-byte write of its own, one per stream.
    if (kick_posted_) return;
    kick_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      asio::post(self->strand_, [self] {
        self->kick_posted_ = false;
        self->KickWriter();
      });
    });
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
using WriterSpare = memory::Spares<std::unique_ptr<WriterBufs>,
                                   memory::SparesConfig{.keep = 1, .max_bytes = SIZE_MAX}>;

void SessionImpl::TakeWriterBufs() {
  if (wb_) return;
  wb_ = WriterSpare::Take();
  if (!wb_) wb_ = std::make_unique<WriterBufs>();
}

void SessionImpl::GiveWriterBufs() {
  if (!wb_) return;
  std::unique_ptr<WriterBufs> mine = std::move(wb_);
  WriterSpare::Give(std::move(mine), 0);  // freed when the thread has a spare already
}

void SessionImpl::KickWriter(bool inline_ok) {
  if (writing_ || (sendq_.empty() && ctrlq_.empty()) || conn_closed_) return;
  writing_ = true;
  last_write_ = asio::steady_timer::clock_type::now();
  TakeWriterBufs();
  wb_->inflight.clear();
  wb_->wbuf.clear();
  // Segments: (offset into wb_->wbuf, length) for copied bytes or a direct body.
  struct Seg {
    bool direct;
    std::size_t off, len;
    asio::const_buffer buf;
  };
  std::array<Seg, kMaxGather + 2> segs;
  std::size_t nseg = 0, bytes = 0;
  // The client role writes a data frame's header and its body as two writes
  // of the byte stream (two WebSocket messages), as agents do: a 32 KiB body
  // cut into 4 KiB WebSocket frames then ends on a full frame instead of a
  // 12-byte ninth one, and the server learns of the body before it comes.
  // Frames without a body (grants, pings, FINs) share the write of the next
  // header. ends: segment counts at which a write ends.
  wb_->wends.clear();
  bool sealed = false;  // the last segment ends a write: the next starts a new one
  auto end_write = [&] {
    wb_->wends.push_back(nseg);
    sealed = true;
  };
  auto add_copy = [&](const void* p, std::size_t n) {
    std::size_t off = wb_->wbuf.size();
    wb_->wbuf.insert(wb_->wbuf.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    if (nseg > 0 && !segs[nseg - 1].direct && !sealed) {
      segs[nseg - 1].len += n;
    } else {
      segs[nseg++] = Seg{false, off, n, {}};
    }
    sealed = false;
  };
  for (;;) {
    LazyQueue<OutFrame>* q = !ctrlq_.empty() ? &ctrlq_ : !sendq_.empty() ? &sendq_ : nullptr;
    if (!q) break;
    OutFrame& f = q->front();
    bool copy_body = f.body_len <= kCopyBody;
    const bool split = client_ && f.body_len > 0;
    std::size_t need = 1 + (copy_body ? (split ? 1 : 0) : f.nbody + 1);  // worst case segments
    if (!wb_->inflight.empty() &&
        (nseg + need > kMaxConnGather || bytes + kHeaderSize + f.body_len > kMaxWriteBytes)) {
      break;
    }
    add_copy(f.hdr.data(), kHeaderSize);
    if (split) end_write();
    // The body's buffers, the last cut at the frame's length.
    std::size_t left = f.body_len;
    for (std::size_t i = 0; i < f.nbody; ++i) {
      const std::size_t k = std::min(left, f.body[i].size());
      left -= k;
      if (copy_body) {
        add_copy(f.body[i].data(), k);
      } else {
        segs[nseg++] = Seg{true, 0, 0, asio::const_buffer(f.body[i].data(), k)};
      }
    }
    if (!copy_body) sealed = false;
    if (split) end_write();
    bytes += kHeaderSize + f.body_len;
    wb_->inflight.push_back(std::move(f));
    q->pop_front();
  }
  wb_->wvec.clear();
  for (std::size_t i = 0; i < nseg; ++i) {
    wb_->wvec.push_back(segs[i].direct ? segs[i].buf
                                   : asio::const_buffer(wb_->wbuf.data() + segs[i].off, segs[i].len));
  }
  if (wb_->wends.empty() || wb_->wends.back() != nseg) wb_->wends.push_back(nseg);
  wvec_pos_ = 0;
  wend_ = 0;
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
      while (n > 0 && s.wvec_pos_ < s.wb_->wvec.size()) {
        auto& b = s.wb_->wvec[s.wvec_pos_];
        if (n >= b.size()) {
          n -= b.size();
          ++s.wvec_pos_;
        } else {
          b += n;
          n = 0;
        }
      }
      if (s.wvec_pos_ == s.wb_->wvec.size()) {
        s.OnWritten({});
        return;
      }
      while (s.wb_->wends[s.wend_] <= s.wvec_pos_) ++s.wend_;
      s.WriteUpTo(s.wb_->wends[s.wend_], Step{self});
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
  // The client role over a byte stream that keeps each write a message of
  // its own (platform::MessageWriter; asked here, once per write, rather
  // than kept in every session): the batch's writes go in one call, each
  // still a message of its own, the same bytes in the same messages, and
  // the byte stream may pass them to its connection together.
  if (client_ && wb_->wends.size() > 1) {
    if (auto* mw = dynamic_cast<platform::MessageWriter*>(conn_.get())) {
      WithLoopExecutor(strand_, Step{self}, [&](auto bound) {
        mw->AsyncWriteMessages(wb_->wvec, wb_->wends, std::move(bound));
      });
      return;
    }
  }
  WriteUpTo(wb_->wends[0], Step{self});
}

void SessionImpl::OnWritten(error_code ec) {
  writing_ = false;
  // The two vectors trade places, so neither is made anew for each write.
  std::vector<OutFrame>& done = wb_->done;
  done.clear();
  done.swap(wb_->inflight);
  bool final_goaway = false;
  for (auto& f : done) {
    if (f.kind == FrameKind::kFinalGoAway) final_goaway = true;
    FrameDone(f, ec, true);
  }
  done.clear();
  // The write time-out's timer stays armed for the deadline it has, even
  // with nothing left to time: re-arming and cancelling it for every write
  // cost two timerfd updates per write. Its firing finds the next frame to
  // time, or drops it (see ArmWriteTimer).
  if (sendq_.empty() && ctrlq_.empty()) {
    GiveWriterBufs();
    if (wtimer_armed_ && !ec) NoteDry();
  }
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
    for (auto& r : flushing_) {
      if (r.wr) {
        Dispatch(base_ex(), std::move(r.wr), r.wec, r.ec, r.n);
      } else {
        Dispatch(base_ex(), std::move(r.h), r.ec, r.n);
      }
    }
    flushing_.clear();
  }
  GiveReady(ready_);
  GiveReady(flushing_);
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
    if (ec == asio::error::timed_out) c.send_window += c.wop->frame_len;  // never sent
    if (c.session_gone && ec && ec != asio::error::timed_out) ec = asio::error::connection_aborted;
    // A close or reset that came while the frame was on the wire cannot take
    // it back: the write reports the bytes it sent, and they count.
    std::size_t n = ec ? std::size_t{0} : std::size_t{c.wop->frame_len};
    // The first-write prefix's bytes are the stream's, not the caller's.
    const std::size_t pre = std::min(n, c.wop->prefix_left);
    c.wop->prefix_left -= pre;
    if (n > pre && c.observer) c.observer->Moved(n - pre, true);
    // A write-then-read sends all its bytes, and any write sends the whole
    // prefix before it reports: the next frame goes once the writer is done
    // with this round (a grant may be awaited first). A frame that leaves
    // prefix behind held nothing else, so no byte of the caller's goes
    // unreported.
    if (!ec && (c.wop->then_read || c.wop->prefix_left > 0) && n < c.wop->total) {
      c.wop->Consume(n);
      c.wop->queued = false;
      asio::post(strand_, [self = shared_from_this(), c = f.owner] { self->TrySendData(c); });
      return;
    }
    n -= pre;
    WriteOpPtr w = std::move(c.wop);
    if (c.prefix_taken) c.prefix.Reset();  // its write is done
    // The last operation of a closed stream (a write-then-read's read then
    // fails at once, with no bytes).
    if (c.abandoned) c.observer.reset();
    WriteDone(c, std::move(w), ec, n, ready);
  } else if (f.kind == FrameKind::kFin && c.cwop) {
    auto h = std::move(*c.cwop);
    c.cwop.reset();
    if (ec == asio::error::timed_out) ec = {};  // a FIN is never withdrawn
    Complete(base_ex(), std::move(h), ec);
  }
}

// Arms the write time-out for the oldest frame that may be withdrawn. An
// armed timer is never moved earlier: frames are queued in deadline order,
// so it already fires at or before the deadline of every frame queued
// after the one it was armed for; when it fires, it re-arms for the oldest
// one still waiting, or goes once none is left (an idle session holds no
// timer past one write time-out after its last write).
void SessionImpl::ArmWriteTimer() {
  for (auto& f : sendq_) {
    if (!f.withdrawable) continue;
    wtimer_armed_ = true;
    WriteTimer().expires_at(f.deadline);
    wtimer_->async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // dropped, or the session ended
      self->wtimer_armed_ = false;
      if (self->closed_) return;
      self->OnWriteTimer();
      // Nothing left to time: the timer goes until a frame needs it again
      // (destroying it in its own completion is safe, its wait is over).
      if (!self->wtimer_armed_) self->DropWriteTimer();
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
  if (closed_ || !settings_->EnableKeepAlive) return;
  // Every idle session waits so: one loop's sessions share one timer.
  if (!lanes_) lanes_ = TimerLanes::For(strand_);
  ka_.Arm(lanes_, d, shared_from_this(), [](void* p) {
    auto* self = static_cast<SessionImpl*>(p);
    if (!self->closed_) self->OnKeepAlive();
  });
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
  ArmKeepAlive(settings_->ConnectionWriteTimeout);
}

// An open or accept that cannot start completes at once: its context has
// ended, the session is closed, or (for an open) the peer said it goes away.
bool SessionImpl::RefuseStreamOp(const Context& ctx,
                                 asio::any_completion_handler<void(Error, StreamPtr)>& h,
                                 bool opening) {
  Error e = ctx.Err();
  if (!e && closed_) e = ErrSessionShutdown;
  if (!e && opening && remote_goaway_) e = ErrRemoteGoAway;
  if (!e) return false;
  Complete(base_ex(), std::move(h), e, StreamPtr());
  return true;
}

void SessionImpl::StartOpen(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h) {
  DispatchHandoff(strand_,
                  [self = shared_from_this(), ctx = std::move(ctx), h = std::move(h)]() mutable {
                    SessionImpl& s = *self;
                    if (s.RefuseStreamOp(ctx, h, true)) return;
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
        Complete(s->base_ex(), std::move(h), ctx.Err(), StreamPtr());
        return;
      }
    });
  });
}

void SessionImpl::DoOpen(asio::any_completion_handler<void(Error, StreamPtr)> h) {
  if (next_id_ >= kLastID) {
    Complete(base_ex(), std::move(h), ErrStreamsExhausted, StreamPtr());
    return;
  }
  auto c = NewStreamCore();
  c->id = next_id_;
  next_id_ += 2;
  c->in_map = true;
  AddStream(c->id, c);
  nstreams_.fetch_add(1, std::memory_order_relaxed);
  c->awaiting_ack = true;
  ++syn_inflight_;
  ArmStreamTimer(c, settings_->StreamOpenTimeout, true);
  // The opener's completion is queued before the SYN's write starts (see
  // Enqueue), so that the first data it writes at once leaves with the SYN.
  Complete(base_ex(), std::move(h), Error(), MakeHandle(c));
  MaybeGrant(c);  // SYN with the window beyond the initial one
}

void SessionImpl::ServeOpeners() {
  while (!openers_.empty()) {
    if (closed_ || remote_goaway_) {
      auto h = std::move(openers_.front().h);
      openers_.pop_front();
      Complete(base_ex(), std::move(h), closed_ ? ErrSessionShutdown : ErrRemoteGoAway, StreamPtr());
      continue;
    }
    if (syn_inflight_ >= OpenLimit()) return;
    auto h = std::move(openers_.front().h);
    openers_.pop_front();
    DoOpen(std::move(h));
  }
}

void SessionImpl::StartAccept(Context ctx, asio::any_completion_handler<void(Error, StreamPtr)> h) {
  DispatchHandoff(strand_,
                  [self = shared_from_this(), ctx = std::move(ctx), h = std::move(h)]() mutable {
                    SessionImpl& s = *self;
                    if (s.RefuseStreamOp(ctx, h, false)) return;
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
    // ACK with the window beyond the initial one, held for the stream's
    // first write when so set.
    MaybeGrant(c, settings_->AckWithFirstWrite);
    Complete(base_ex(), std::move(h), Error(), MakeHandle(std::move(c)));
  }
}

// Ends the session once: every waiter fails, every stream is forced closed
// and the byte stream is closed (after a final go away when one is due).
void SessionImpl::Exit(Error err, bool send_goaway, uint32_t code) {
  if (closed_) return;
  auto self = shared_from_this();  // the keep-alive's hold may be the last
  {
    std::lock_guard lk(errmu());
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
  ka_.Cancel();
  if (wtimer_) wtimer_->cancel();
  for (auto& op : accepters_) Complete(base_ex(), std::move(op.h), ErrSessionShutdown, StreamPtr());
  accepters_.clear();
  for (auto& op : openers_) Complete(base_ex(), std::move(op.h), ErrSessionShutdown, StreamPtr());
  openers_.clear();
  accept_q_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  nstreams_.store(0, std::memory_order_relaxed);
  for (auto& [id, c] : streams) {
    c->session_gone = true;
    c->in_map = false;
    c->deadline.Cancel();
    if (c->rop && c->direct_read) {
      c->rop_err = asio::error::connection_aborted;
    } else if (c->rop && c->rbuf.size() == 0) {
      CompleteRead(*c, BytesOr(*c, asio::error::connection_aborted));
    }
    if (c->wop && !c->wop->queued) {
      WriteDone(*c, std::move(c->wop), asio::error::connection_aborted, 0, false);
    }
    CheckUnread(*c);
  }
  body_stream_.reset();
  if (!send_goaway) {
    for (auto& f : sendq_) FrameDone(f, asio::error::connection_aborted);
    sendq_.clear();
    ctrlq_.clear();
  }
  // Done(), OnEnd and IsClosed() turn together, and before the peer can see
  // the connection end, so that anyone who sees either also sees Err().
  CancelFunc cancel_done;
  std::function<void()> on_end;
  {
    std::lock_guard lk(errmu());
    ended_ = true;
    closed_flag_.store(true, std::memory_order_release);
    if (done_) cancel_done = done_->cancel;
    on_end.swap(on_end_);
  }
  cancel_done();  // nothing when Done() was never asked for
  if (on_end) on_end();
  if (send_goaway) {
    // The go away gets one write time-out to leave; then the connection goes.
    close_after_write_ = true;
    WriteTimer().expires_after(settings_->ConnectionWriteTimeout);
    wtimer_->async_wait([self](error_code) { self->CloseConn(); });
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
    return StreamOp<&SessionImpl::StartOpen>(std::move(ctx));
  }
  asio::awaitable<Result<StreamPtr>> Accept(Context ctx) override {
    return StreamOp<&SessionImpl::StartAccept>(std::move(ctx));
  }
  void AsyncAccept(Context ctx, AcceptHandler h) override {
    s_->StartAccept(std::move(ctx), std::move(h));
  }
  void AsyncOpen(Context ctx, AcceptHandler h) override {
    s_->StartOpen(std::move(ctx), std::move(h));
  }
  void GoAway() override { s_->GoAway(); }
  void Close() override { s_->Close(); }
  const Context& Done() const override { return s_->Done(); }
  void OnEnd(std::function<void()> fn) override { s_->OnEnd(std::move(fn)); }
  Error Err() const override { return s_->Err(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  std::size_t NumStreams() const override { return s_->NumStreams(); }
  std::string RemoteAddress() const override { return s_->remote(); }

 private:
  // An open or an accept through Start: the one coroutine of the operation
  // (Open and Accept return it), the initiation in its own frame. The
  // initiation and the token are named: this compiler mishandles class-type
  // temporaries inside a co_await expression.
  template <void (SessionImpl::*Start)(Context,
                                       asio::any_completion_handler<void(Error, StreamPtr)>)>
  asio::awaitable<Result<StreamPtr>> StreamOp(Context ctx) {
    SessionImpl* s = s_.get();
    auto init = [s, &ctx](auto h) { (s->*Start)(ctx, std::move(h)); };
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

// Equal settings, their log aside (which only an empty one may share).
bool SameSettings(const Settings& a, const Settings& b) {
  // A field added to Settings is compared here too.
  static_assert(sizeof(Settings) == 88, "compare every field of Settings");
  return a.AcceptBacklog == b.AcceptBacklog && a.EnableKeepAlive == b.EnableKeepAlive &&
         a.KeepAliveInterval == b.KeepAliveInterval &&
         a.ConnectionWriteTimeout == b.ConnectionWriteTimeout &&
         a.MaxStreamWindowSize == b.MaxStreamWindowSize &&
         a.StreamOpenTimeout == b.StreamOpenTimeout &&
         a.StreamCloseTimeout == b.StreamCloseTimeout && a.QuietReadGap == b.QuietReadGap &&
         a.AckWithFirstWrite == b.AckWithFirstWrite;
}

// Sessions made with equal settings and no log share one copy of them (an
// agent endpoint makes thousands alike); the few kinds seen last are kept.
std::shared_ptr<const Settings> ShareSettings(Settings s) {
  if (s.LogOutput) return std::make_shared<const Settings>(std::move(s));
  static std::mutex mu;
  static std::vector<std::shared_ptr<const Settings>> kinds;
  std::lock_guard lk(mu);
  for (const auto& k : kinds) {
    if (SameSettings(*k, s)) return k;
  }
  if (kinds.size() >= 8) kinds.erase(kinds.begin());
  kinds.push_back(std::make_shared<const Settings>(std::move(s)));
  return kinds.back();
}

Result<SessionPtr> NewSession(platform::StreamPtr conn, Settings settings, bool client) {
  if (!conn) return Error::New("mux: no connection");
  QV_RETURN_IF_ERROR(Verify(settings));
  auto impl =
      std::make_shared<SessionImpl>(std::move(conn), ShareSettings(std::move(settings)), client);
  impl->Start();
  return SessionPtr(std::make_shared<SessionHandle>(std::move(impl)));
}

}  // namespace detail

using namespace detail;

std::size_t LiveSessions() { return live_sessions.load(std::memory_order_relaxed); }
std::size_t LiveStreams() { return live_streams.load(std::memory_order_relaxed); }
std::size_t LargeReadBuffersHeld() { return big_reads_held.load(std::memory_order_relaxed); }
WindowWaits SendWindowWaits() {
  WindowWaits w;
  w.stalls = window_stalls.load(std::memory_order_relaxed);
  w.waited = std::chrono::nanoseconds(window_stall_ns.load(std::memory_order_relaxed));
  w.waiting = window_waiting.load(std::memory_order_relaxed);
  return w;
}

Result<SessionPtr> Server(platform::StreamPtr conn, Settings settings) {
  return NewSession(std::move(conn), std::move(settings), false);
}

Result<SessionPtr> Client(platform::StreamPtr conn, Settings settings) {
  return NewSession(std::move(conn), std::move(settings), true);
}

}  // namespace qv::platform::mux
