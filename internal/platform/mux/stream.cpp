// The operations of a multiplexed stream on its session's strand: reads
// and the windows they grant, writes and their frames, cancellation,
// half-close, close and reset, and the handle callers hold.
#include "internal/platform/mux/session_impl.h"

namespace qv::platform::mux::detail {

// What callers hold. Destroying it closes the stream (FIN, then discard).
class StreamHandle final : public Stream, public std::enable_shared_from_this<StreamHandle> {
 public:
  StreamHandle(std::shared_ptr<SessionImpl> s, std::shared_ptr<StreamCore> c)
      : s_(std::move(s)), c_(std::move(c)), id_(c_->id) {}
  ~StreamHandle() override {
    SessionImpl* s = s_.get();
    s->Release(std::move(s_), std::move(c_));
  }

  Executor get_executor() override { return s_->base_ex(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    WatchCancel(asio::get_associated_cancellation_slot(handler), &SessionImpl::CancelRead);
    s_->Read(c_, buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    WatchCancel(asio::get_associated_cancellation_slot(handler), &SessionImpl::CancelWrite);
    s_->Write(c_, bufs, std::move(handler));
  }
  void AsyncWriteThenRead(std::span<const asio::const_buffer> bufs, asio::mutable_buffer buf,
                          WriteReadHandler handler) override {
    WatchCancel(asio::get_associated_cancellation_slot(handler), &SessionImpl::CancelWriteRead);
    s_->WriteThenRead(c_, bufs, buf, std::move(handler));
  }
  void AsyncCloseWrite(DoneHandler handler) override { s_->CloseWrite(c_, std::move(handler)); }
  // The watch's bits are shared; the strand gets its own hold on the watch
  // through one hand-over, and tells by then whether a read would already
  // complete at once.
  bool SetIdleNotice(Executor ex, std::function<void()> notice) override {
    if (idle_) return false;
    idle_ = std::allocate_shared<IdleWatch>(memory::HandoffAllocator<IdleWatch>());
    idle_->ex = std::move(ex);
    idle_->notice = std::move(notice);
    s_->InstallIdleWatch(c_, idle_);
    return true;
  }
  bool ArmIdleNotice() override {
    if (!idle_) return false;
    return !(idle_->bits.fetch_or(IdleWatch::kArmed, std::memory_order_acq_rel) &
             IdleWatch::kWaiting);
  }
  bool DisarmIdleNotice() override {
    if (!idle_) return false;
    return !(
        idle_->bits.fetch_and(static_cast<uint8_t>(~IdleWatch::kArmed), std::memory_order_acq_rel) &
        IdleWatch::kWaiting);
  }
  void Close() override { s_->UserClose(c_); }
  void Reset() override { s_->UserReset(c_); }
  // Before the first operation, whose hand-over to the strand publishes it
  // (as ObserveBytes).
  void PrefixFirstWrite(std::string_view bytes) override { c_->prefix.Assign(bytes); }
  uint32_t ID() const override { return id_; }
  std::string RemoteAddress() const override { return s_->remote(); }
  // Before the first operation, whose hand-over to the strand publishes it;
  // the strand reads it only while completing an operation.
  bool ObserveBytes(std::shared_ptr<platform::ByteObserver> observer) override {
    c_->observer = std::move(observer);
    return true;
  }

 private:
  // The cancellation handler is installed on the caller's thread before the
  // operation is handed to the strand (the caller's signal is emitted
  // there). It holds the handle weakly, whose count only the callers' side
  // touches: weak references to the session or the stream would be counted
  // beside the counts that the session's thread keeps writing.
  void WatchCancel(asio::cancellation_slot slot,
                   void (SessionImpl::*cancel)(const std::shared_ptr<StreamCore>&)) {
    if (!slot.is_connected()) return;
    slot.assign([w = weak_from_this(), cancel](asio::cancellation_type t) {
      if (!SessionImpl::Cancels(t)) return;
      if (auto h = w.lock()) h->s_->PostCancel(h->c_, cancel);
    });
  }

  std::shared_ptr<SessionImpl> s_;
  std::shared_ptr<StreamCore> c_;
  std::shared_ptr<IdleWatch> idle_;  // the owner's side of the watch
  const uint32_t id_;
};

StreamPtr SessionImpl::MakeHandle(std::shared_ptr<StreamCore> c) {
  // Made on the session's loop and often dropped on a visitor's: a block
  // of the hand-off pool, as for every per-stream object.
  return std::allocate_shared<StreamHandle>(memory::HandoffAllocator<StreamHandle>(),
                                            shared_from_this(), std::move(c));
}

void SessionImpl::CompleteRead(StreamCore& c, error_code ec, bool ready) {
  std::size_t n = ec ? std::size_t{0} : c.rop->filled;
  platform::Stream::IoHandler h = std::move(c.rop->h);
  platform::Stream::WriteReadHandler wr = std::move(c.rop->wr);
  c.rop.reset();
  if (n > 0 && c.observer) c.observer->Moved(n, false);
  CheckUnread(c);
  if (wr) {
    if (ready) {
      Ready(std::move(wr), error_code(), ec, n);
    } else {
      Complete(base_ex(), std::move(wr), error_code(), ec, n);
    }
    return;
  }
  if (ready) {
    Ready(std::move(h), ec, n);
  } else {
    Complete(base_ex(), std::move(h), ec, n);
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
void SessionImpl::MaybeGrant(const std::shared_ptr<StreamCore>& c, bool hold) {
  if (!c->in_map || c->abandoned || closed_) return;
  const uint32_t max = settings_->MaxStreamWindowSize;
  // Bytes of a frame still arriving are already spent window, not free room.
  uint64_t used = uint64_t{c->rbuf.size()} + c->recv_window + c->body_pending;
  uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  uint16_t flags = SendFlags(*c);
  if (delta < max / 2 && flags == 0) return;
  ReleaseAck(c);  // a held grant goes first
  c->recv_window += delta;
  if (hold) {
    c->holding_ack = true;
    c->held_flags = flags;
    c->held_grant = delta;
    return;
  }
  EnqueueControl(kTypeWindowUpdate, flags, c->id, delta);
}

void SessionImpl::ReleaseAckSoon(const std::shared_ptr<StreamCore>& c) {
  if (!c->holding_ack) return;
  // Past the loop's next look at its sockets: the peer's first data often
  // comes right behind its SYN (the accept completes between the two), and
  // a read it completes keeps the ACK for the stream's first write.
  asio::post(strand_, [self = shared_from_this(), c] {
    asio::post(self->strand_, [self, c] {
      if (c->rop) self->ReleaseAck(c);
    });
  });
}

void SessionImpl::ReleaseAck(const std::shared_ptr<StreamCore>& c) {
  if (!c->holding_ack) return;
  c->holding_ack = false;
  if (!c->in_map || closed_) return;
  EnqueueControl(kTypeWindowUpdate, c->held_flags, c->id, c->held_grant);
}

namespace {
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void SessionImpl::TrySendData(const std::shared_ptr<StreamCore>& c) {
  if (!c->wop || c->wop->queued || closed_) return;
  if (c->send_window == 0) {
    if (c->stalled_since_ns == 0) {
      c->stalled_since_ns = SteadyNowNs();
      window_waiting.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  WriteOp& w = *c->wop;
  uint32_t n =
      static_cast<uint32_t>(std::min<std::size_t>({w.total, c->send_window, kMaxDataFrame}));
  OutFrame f;
  uint16_t flags = SendFlags(*c);
  EncodeHeader(Header{kProtoVersion, kTypeData, flags, c->id, n}, f.hdr.data());
  std::size_t left = n;
  while (f.nbody < w.nbufs && left > 0) left -= std::min(left, w.bufs[f.nbody++].size());
  f.body = w.bufs.data();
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

void SessionImpl::EndStall(StreamCore& c) {
  if (c.stalled_since_ns == 0) return;
  // Counted only when a write still waits: a cancelled or failed one did not.
  if (c.wop && !c.wop->queued) {
    window_stalls.fetch_add(1, std::memory_order_relaxed);
    window_stall_ns.fetch_add(static_cast<uint64_t>(SteadyNowNs() - c.stalled_since_ns),
                              std::memory_order_relaxed);
  }
  c.stalled_since_ns = 0;
  window_waiting.fetch_sub(1, std::memory_order_relaxed);
}

void SessionImpl::SendFin(const std::shared_ptr<StreamCore>& c) {
  ReleaseAck(c);
  uint16_t flags = static_cast<uint16_t>(SendFlags(*c) | kFlagFIN);
  EnqueueControl(kTypeWindowUpdate, flags, c->id, 0, FrameKind::kFin, c);
}

// --- streams ---

void SessionImpl::FailOps(StreamCore& c, error_code ec) {
  if (c.rop && c.direct_read) {
    c.rop_err = ec;  // completes when the receive loop's read is back
  } else if (c.rop) {
    CompleteRead(c, ec);
  }
  // A write whose frame is on the wire completes with its write, with its
  // bytes: a write either went out whole or fails having sent nothing.
  if (c.wop) WithdrawWrite(c, ec);
  if (c.cwop && ec != asio::error::operation_aborted) {
    Complete(base_ex(), std::move(*c.cwop), ec);
    c.cwop.reset();
  }
}

void SessionImpl::RemoveStream(const std::shared_ptr<StreamCore>& c) {
  if (!c->in_map) return;
  c->in_map = false;
  streams_.erase(c->id);
  nstreams_.fetch_sub(1, std::memory_order_relaxed);
  c->deadline.Cancel();
  if (c->awaiting_ack) {
    c->awaiting_ack = false;
    --syn_inflight_;
    ServeOpeners();
  }
}

void SessionImpl::ArmStreamTimer(const std::shared_ptr<StreamCore>& c, std::chrono::milliseconds d,
                                 bool open) {
  if (d.count() <= 0) return;
  if (!lanes_) lanes_ = TimerLanes::For(strand_);
  if (c->sess.expired()) c->sess = weak_from_this();
  c->deadline_open = open;
  // The entry holds the stream (not the session) while armed; every path
  // that ends the wait (the ACK, the stream's removal, the session's end)
  // cancels it.
  c->deadline.Arm(lanes_, d, c, [](void* p) {
    auto* core = static_cast<StreamCore*>(p);
    auto self = core->sess.lock();
    if (!self || self->closed_) return;
    self->OnStreamDeadline(core->shared_from_this());
  });
}

void SessionImpl::OnStreamDeadline(const std::shared_ptr<StreamCore>& c) {
  if (c->deadline_open) {
    if (!c->awaiting_ack) return;
    Log(fmt::format("mux: aborted stream open (stream {}): not acknowledged", c->id));
    Exit(ErrOpenTimeout, false);
    return;
  }
  if (!c->in_map) return;
  // The peer never finished its side: discard the stream and reset it.
  c->state = State::kClosed;
  c->rbuf.Release();
  FailOps(*c, asio::error::timed_out);
  CheckUnread(*c);
  RemoveStream(c);
  EnqueueControl(kTypeWindowUpdate, kFlagRST, c->id, 0);
}

void SessionImpl::PostCancel(const std::shared_ptr<StreamCore>& c,
                             void (SessionImpl::*cancel)(const std::shared_ptr<StreamCore>&)) {
  asio::post(strand_, [self = shared_from_this(), c, cancel] { ((*self).*cancel)(c); });
}

void SessionImpl::CancelRead(const std::shared_ptr<StreamCore>& c) {
  // A read already being filled completes with its bytes instead.
  if (!c->rop || c->direct_read) return;
  CompleteRead(*c, BytesOr(*c, asio::error::operation_aborted));
}

bool SessionImpl::WithdrawWrite(StreamCore& c, error_code ec) {
  if (!c.wop->queued) {
    WriteDone(c, std::move(c.wop), ec, 0, false);
    return true;
  }
  for (auto it = sendq_.begin(); it != sendq_.end(); ++it) {
    if (it->kind == FrameKind::kData && it->owner.get() == &c) {
      c.send_window += c.wop->frame_len;
      sendq_.erase(it);
      WriteDone(c, std::move(c.wop), ec, 0, false);
      return true;
    }
  }
  return false;
}

void SessionImpl::CancelWrite(const std::shared_ptr<StreamCore>& c) {
  if (!c->wop || c->wop->then_read) return;
  // Already on the wire when not withdrawn: it completes when its write does.
  WithdrawWrite(*c, asio::error::operation_aborted);
}

void SessionImpl::CancelWriteRead(const std::shared_ptr<StreamCore>& c) {
  if (c->rop && c->rop->wr) {
    if (c->direct_read) return;  // completes with its bytes instead
    CompleteRead(*c, BytesOr(*c, asio::error::operation_aborted));
    return;
  }
  if (!c->wop || !c->wop->then_read) return;
  // On the wire when not withdrawn: the write completes as it goes, and the
  // read after it at once.
  if (!WithdrawWrite(*c, asio::error::operation_aborted)) c->wop->cancelled = true;
}

void SessionImpl::WriteDone(StreamCore& c, WriteOpPtr w, error_code ec, std::size_t n, bool ready) {
  if (!w->then_read) {
    if (ready) {
      Ready(std::move(w->h), ec, n);
    } else {
      Complete(base_ex(), std::move(w->h), ec, n);
    }
    return;
  }
  if (ec) {
    if (ready) {
      Ready(std::move(w->wr), ec, error_code(), std::size_t{0});
    } else {
      Complete(base_ex(), std::move(w->wr), ec, error_code(), std::size_t{0});
    }
    return;
  }
  // The read goes on on the strand: a stream that ended while the write was
  // on the wire (reset, closed, the session gone) fails it at once.
  const asio::mutable_buffer b = w->rbuf;
  const bool cancelled = w->cancelled;
  platform::Stream::WriteReadHandler wr = std::move(w->wr);
  w.reset();
  BeginRead(c.shared_from_this(), b, platform::Stream::IoHandler(), std::move(wr), ready,
            cancelled);
}

void SessionImpl::InstallIdleWatch(const std::shared_ptr<StreamCore>& core,
                                   std::shared_ptr<IdleWatch> w) {
  DispatchHandoff(strand_, [self = shared_from_this(), c = core, w = std::move(w)]() mutable {
    c->idle = std::move(w);
    self->CheckUnread(*c);
  });
}

void SessionImpl::Release(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamCore> c) {
  // Posted even on the strand's own thread: a dispatch would run it at once,
  // ahead of operations handed over from other threads and still queued,
  // which hold neither the session nor the stream.
  PostHandoff(strand_, [self = std::move(self), c = std::move(c)]() mutable {
    self->CloseOnStrand(c);
  });
}

void SessionImpl::BeginRead(const std::shared_ptr<StreamCore>& c, asio::mutable_buffer b,
                            platform::Stream::IoHandler h, platform::Stream::WriteReadHandler wr,
                            bool ready, bool cancelled) {
  auto done = [&](error_code ec, std::size_t n) {
    if (wr) {
      if (ready) return Ready(std::move(wr), error_code(), ec, n);
      return CompleteSoon(std::move(wr), error_code(), ec, n);
    }
    if (ready) return Ready(std::move(h), ec, n);
    CompleteSoon(std::move(h), ec, n);
  };
  if (c->rop) return done(asio::error::in_progress, 0);
  if (c->rbuf.size() > 0 && b.size() > 0) {
    std::size_t k = c->rbuf.Take(static_cast<uint8_t*>(b.data()), b.size());
    CheckDrained(*c);
    if (k < b.size() && body_stream_ == c && body_remaining_ > 0 && !closed_ && !cancelled) {
      // The frame these bytes belong to is still arriving: the read waits
      // for the rest of it (or a full buffer) with them.
      ++c->rgen;
      c->rop.emplace(ReadOp{std::move(h), std::move(wr), b, k});
      ReleaseAckSoon(c);  // waits for input: the peer may wait for the ACK
    } else {
      if (c->observer) c->observer->Moved(k, false);
      done(error_code(), k);
    }
    MaybeGrant(c);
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
  else if (cancelled)
    ec = asio::error::operation_aborted;
  if (ec || b.size() == 0) return done(ec, 0);
  ++c->rgen;
  c->rop.emplace(ReadOp{std::move(h), std::move(wr), b});
  ReleaseAckSoon(c);  // waits for input: the peer may wait for the ACK
}

void SessionImpl::Read(const std::shared_ptr<StreamCore>& core, asio::mutable_buffer b,
                       platform::Stream::IoHandler h) {
  // No reference is taken here (see Release): the counts stay on the
  // session's thread, which takes the one it needs.
  auto op = [sp = this, cp = core.get(), b, h = std::move(h)]() mutable {
    sp->BeginRead(cp->shared_from_this(), b, std::move(h), platform::Stream::WriteReadHandler(),
                  false);
  };
  DispatchHandoff(strand_, std::move(op));
}

error_code SessionImpl::WriteRefusal(const StreamCore& c) const {
  if (c.wop) return asio::error::in_progress;
  if (c.abandoned) return asio::error::operation_aborted;
  if (c.state == State::kReset) return asio::error::connection_reset;
  if (c.session_gone || closed_) return asio::error::connection_aborted;
  if (c.state == State::kLocalClose || c.state == State::kClosed) return asio::error::broken_pipe;
  return {};
}

// On the strand, as the stream's first write with bytes starts: the
// first-write prefix goes in front of them (the gather list has room for
// one more than a caller may hand over).
void SessionImpl::TakePrefix(StreamCore& c, WriteOp& w) {
  if (c.prefix_taken || c.prefix.empty()) return;
  c.prefix_taken = true;
  for (std::size_t i = w.nbufs; i > 0; --i) w.bufs[i] = w.bufs[i - 1];
  w.bufs[0] = asio::buffer(c.prefix.data(), c.prefix.size());
  ++w.nbufs;
  w.total += c.prefix.size();
  w.prefix_left = c.prefix.size();
}

void SessionImpl::Write(const std::shared_ptr<StreamCore>& c,
                        std::span<const asio::const_buffer> bufs, platform::Stream::IoHandler h) {
  // Handlers are only ever move-constructed, never move-assigned: this Asio's
  // any_completion_handler assignment wraps the handler in itself forever.
  WriteOpPtr w = NewWriteOp(std::move(h));
  for (auto& b : bufs) {
    if (b.size() == 0) continue;
    if (w->nbufs == kMaxGather) break;
    w->bufs[w->nbufs++] = b;
    w->total += b.size();
  }
  auto op = [sp = this, cp = c.get(), w = std::move(w)]() mutable {
    SessionImpl& s = *sp;
    const std::shared_ptr<StreamCore> c = cp->shared_from_this();
    error_code ec = s.WriteRefusal(*c);
    if (ec || w->total == 0) {
      s.CompleteSoon(std::move(w->h), ec, std::size_t{0});
      return;
    }
    TakePrefix(*c, *w);
    s.StartWrite(c, std::move(w));
  };
  DispatchHandoff(strand_, std::move(op));
}

void SessionImpl::StartWrite(const std::shared_ptr<StreamCore>& c, WriteOpPtr w) {
  ++c->wgen;
  c->wop = std::move(w);
  ReleaseAck(c);  // the held ACK goes first, in the same write
  TrySendData(c);
}

void SessionImpl::WriteThenRead(const std::shared_ptr<StreamCore>& c,
                                std::span<const asio::const_buffer> bufs, asio::mutable_buffer rbuf,
                                platform::Stream::WriteReadHandler wr) {
  static_assert(kMaxGather >= platform::Stream::kMaxWriteThenReadBuffers);
  if (platform::CountNonEmpty(bufs) > platform::Stream::kMaxWriteThenReadBuffers) {
    Complete(base_ex(), std::move(wr), error_code(asio::error::invalid_argument), error_code(),
             std::size_t{0});
    return;
  }
  // Handlers are only ever move-constructed (see Write).
  WriteOpPtr w = NewWriteOp(platform::Stream::IoHandler(), std::move(wr));
  w->then_read = true;
  w->rbuf = rbuf;
  for (auto& b : bufs) {
    if (b.size() == 0) continue;
    w->bufs[w->nbufs++] = b;
    w->total += b.size();
  }
  auto op = [sp = this, cp = c.get(), w = std::move(w)]() mutable {
    SessionImpl& s = *sp;
    const std::shared_ptr<StreamCore> c = cp->shared_from_this();
    if (error_code ec = s.WriteRefusal(*c)) {
      s.CompleteSoon(std::move(w->wr), ec, error_code(), std::size_t{0});
      return;
    }
    if (w->total == 0) {
      asio::mutable_buffer b = w->rbuf;
      platform::Stream::WriteReadHandler h = std::move(w->wr);
      w.reset();
      s.BeginRead(c, b, platform::Stream::IoHandler(), std::move(h), false);
      return;
    }
    TakePrefix(*c, *w);
    s.StartWrite(c, std::move(w));
  };
  DispatchHandoff(strand_, std::move(op));
}

void SessionImpl::CloseWrite(std::shared_ptr<StreamCore> c, platform::Stream::DoneHandler h) {
  DispatchHandoff(strand_, [self = shared_from_this(), c, h = std::move(h)]() mutable {
    SessionImpl& s = *self;
    if (c->session_gone || s.closed_) {
      Complete(s.base_ex(), std::move(h), error_code(asio::error::connection_aborted));
      return;
    }
    if (!MaySendFin(c->state)) {
      Complete(s.base_ex(), std::move(h), error_code());
      return;
    }
    if (c->cwop) Complete(s.base_ex(), std::move(*c->cwop), error_code());
    c->cwop.reset();
    c->cwop.emplace(std::move(h));
    s.FinishLocal(c);
  });
}

bool SessionImpl::MaySendFin(State st) {
  switch (st) {
    case State::kInit:
    case State::kSYNSent:
    case State::kSYNReceived:
    case State::kEstablished:
    case State::kRemoteClose:
      return true;
    default:
      return false;
  }
}

void SessionImpl::FinishLocal(const std::shared_ptr<StreamCore>& c) {
  if (c->state == State::kRemoteClose) {
    c->state = State::kClosed;
    SendFin(c);
    RemoveStream(c);
    return;
  }
  c->state = State::kLocalClose;
  SendFin(c);
  ArmStreamTimer(c, settings_->StreamCloseTimeout, false);
}

void SessionImpl::UserClose(std::shared_ptr<StreamCore> c) {
  DispatchHandoff(strand_, [self = shared_from_this(), c = std::move(c)]() mutable {
    self->CloseOnStrand(c);
  });
}

void SessionImpl::CloseOnStrand(const std::shared_ptr<StreamCore>& c) {
  if (c->abandoned) return;
  c->abandoned = true;
  c->rbuf.Release();
  FailOps(*c, asio::error::operation_aborted);
  // Nothing completes with bytes any more but a write already on the
  // wire: the observer, and what it holds, goes now or with that write.
  if (!c->wop) c->observer.reset();
  if (c->session_gone || closed_) return;
  if (MaySendFin(c->state)) FinishLocal(c);
}

void SessionImpl::UserReset(std::shared_ptr<StreamCore> c) {
  DispatchHandoff(strand_, [self = shared_from_this(), c]() mutable {
    SessionImpl& s = *self;
    if (c->state == State::kReset || c->session_gone) return;
    bool send = c->in_map && !s.closed_;
    if (send) s.ReleaseAck(c);
    c->state = State::kReset;
    c->rbuf.Release();
    s.FailOps(*c, asio::error::connection_reset);
    s.RemoveStream(c);
    if (send) s.EnqueueControl(kTypeWindowUpdate, kFlagRST, c->id, 0);
  });
}

}  // namespace qv::platform::mux::detail
