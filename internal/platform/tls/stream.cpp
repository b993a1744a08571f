// The record I/O of a TLS stream (see stream.h): ciphertext comes from the
// raw stream into a pooled buffer only while bytes are in flight, and the
// records the engine makes are written out from a small queue, so an idle
// connection holds little more than its keys.
#include "internal/platform/tls/stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "internal/platform/memory/pool.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/idle_sweep.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/serial.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Ciphertext read from below waits in one of these until the engine takes
// it; a connection holds one only while bytes are in flight. Busy
// connections keep theirs between records (hot reads, writes that go
// straight out), so a small pool serves a loop. A thread keeps as many free
// as it had in use at its peak of the last second or two, up to keep_max:
// in a burst of new connections, each holding one for a record or two, the
// number in use swings by hundreds within milliseconds, and a keep that
// followed only the number in use at the moment gave most of them back at
// every dip and mapped them again at the next rise (1.4 maps and unmaps an
// agent in a burst of thousands on two loops, with the other threads' TLB
// flushes that an unmap brings and the page faults of the fresh pages).
// Once the peak is two seconds past, what it kept goes back at once, so a
// loop at rest keeps 16 of each; idle connections hold none. (A loop that
// falls silent before then keeps them until its next record.)
constexpr long kHoldPeakMs = 1000;
template <std::size_t Size, std::size_t KeepMax>
using RecordPool = memory::BufferPool<memory::PoolConfig{.size = Size,
                                                         .keep = 16,
                                                         .keep_max = KeepMax,
                                                         .hold_ms = kHoldPeakMs,
                                                         .pages = true,
                                                         .wipe = true}>;
using CipherBuffers = RecordPool<kCipherBufferSize, 1024>;
// Input of an engine that opens records whole and in place: room for two
// whole records of the largest size, so a bulk transfer takes two per read.
// Counted with the ciphertext buffers. Plaintext opened in one is wiped as
// it is handed over, so they go back without a wipe too.
using RecordInBuffers = RecordPool<kRecordInBufferSize, 512>;
// Taken less given back on this thread (TLSCipherBuffersHeld); a stream
// that ends on another thread than its own counts there.
thread_local long cipher_held = 0;

// Takes a pooled input buffer of at least size bytes (one of the two sizes).
char* TakeInput(std::size_t size, std::uint32_t* cap) {
  ++cipher_held;
  if (size <= CipherBuffers::kSize) {
    *cap = CipherBuffers::kSize;
    return CipherBuffers::Take();
  }
  *cap = RecordInBuffers::kSize;
  return RecordInBuffers::Take();
}

// OpenSSL's record buffers (about 17 KiB each way), or our engine's AEAD
// contexts, of the TLS streams of one loop: a busy connection keeps them
// from one record to the next; one that has waited for its peer for
// kKeepBuffersIdle gives them back, so an idle connection holds none. The
// loop's own waits and reads sweep the streams that have waited that long
// (no timer: a loop that falls silent keeps the buffers of the streams that
// waited in its last moments until its next wait for input). Entries hold
// the streams weakly and name the wait they stand for; a stream that read
// since is skipped.
constexpr auto kKeepBuffersIdle = std::chrono::milliseconds(10);
thread_local IdleSweep<TLSStream> parked_streams(kKeepBuffersIdle);

}  // namespace

struct StreamSweep {
  static void Expired(TLSStream& s, std::uint32_t wait) {
    if (s.parked_ && s.wait_ == wait) s.FreeBuffers();
  }
};

long TLSCipherBuffersHeld() { return cipher_held; }

void RecordBuffer::Append(const char* b, std::size_t len) {
  if (n_ + len > cap_) Grow(n_ + len);
  std::memcpy(p_ + n_, b, len);
  n_ += len;
}

void RecordBuffer::Release() {
  if (p_ == nullptr) return;
  if (cap_ == CipherBuffers::kSize) {
    --cipher_held;
    CipherBuffers::Give(p_, 0);  // ciphertext: nothing to wipe
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  n_ = cap_ = 0;
}

void RecordBuffer::Shrink() {
  if (cap_ != CipherBuffers::kSize || n_ == 0 || n_ >= CipherBuffers::kSize) return;
  // Never a heap block of the pooled size: Release tells them by size.
  char* q = new char[n_];
  std::memcpy(q, p_, n_);
  std::uint32_t n = n_;
  Release();
  p_ = q;
  n_ = cap_ = n;
}

void RecordBuffer::Grow(std::size_t need) {
  char* q;
  std::size_t cap;
  if (p_ == nullptr && need <= CipherBuffers::kSize) {
    std::uint32_t c = 0;
    q = TakeInput(need, &c);
    cap = c;
  } else {
    cap = std::max<std::size_t>(need, std::size_t{cap_} * 2);
    if (cap == CipherBuffers::kSize) ++cap;
    q = new char[cap];
    if (n_) std::memcpy(q, p_, n_);
  }
  std::size_t n = n_;
  Release();
  p_ = q;
  n_ = static_cast<std::uint32_t>(n);
  cap_ = static_cast<std::uint32_t>(cap);
}

TLSStream::TLSStream(StreamPtr raw, std::unique_ptr<RecordEngine> engine)
    : raw_(std::move(raw)), engine_(std::move(engine)) {}

TLSStream::~TLSStream() {
  // The engine first: OpenSSL's may still name this stream in its BIO.
  engine_.reset();
  FreeInput();
}

void TLSStream::Preload(std::string_view bytes) {
  if (bytes.empty()) return;
  FreeInput();
  if (bytes.size() <= RecordInBuffers::kSize) {
    // Never a heap block of a pooled size: FreeInput tells them by size.
    in_.p = TakeInput(bytes.size(), &in_.cap);
  } else {
    in_.p = new char[bytes.size()];
    in_.cap = static_cast<std::uint32_t>(bytes.size());
  }
  std::memcpy(in_.p, bytes.data(), bytes.size());
  in_.beg = 0;
  in_.end = static_cast<std::uint32_t>(bytes.size());
}

void TLSStream::SwitchEngine() {
  if (auto next = engine_->TakeOver(*this)) {
    engine_ = std::move(next);
    // Our own records from here: the ticket the switch wrote waits for the
    // first write (HoldLastFlight).
    ticket_held_ = corked_;
  }
}

Error TLSStream::UpdateKeys(bool request_peer) {
  Error e = engine_->UpdateKeys(*this, request_peer);
  Uncork();
  Pump();
  return e;
}

void TLSStream::AsyncHandshake(DoneHandler h) {
  Decide(h);
  handshake().h.emplace(std::move(h));
  ContinueHandshake(false);
}

void TLSStream::AsyncReadSome(asio::mutable_buffer buf, IoHandler h) {
  Decide(h);
  Unpark();
  read_.emplace(std::move(h));
  read_buf_ = buf;
  // A read right behind a wait for input finds the input there: it need
  // not wait again before taking a buffer.
  read_ready_ = wait_issued_;
  wait_issued_ = false;
  read_hot_ = hot_next_;
  hot_next_ = false;
  // Only a hot read keeps the buffer a hot read left.
  if (!read_hot_) ReleaseInputIfEmpty();
  if (buf.size() == 0) {
    FinishRead(false, error_code(), 0);
    return;
  }
  if ((read_ready_ || read_hot_) && in_.beg == in_.end && !raw_eof_ && !rerr_ &&
      !engine_->HasPending(*this) && !ReadEnded()) {
    // The engine holds nothing and the socket has input: the record is read
    // first. Asking the engine before would only be told to wait (at the
    // cost, with OpenSSL, of setting up and wiping its read buffer).
    return Fill();
  }
  ContinueRead(false);
}

void TLSStream::AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) {
  Decide(h);
  error_code ec;
  std::size_t total = engine_->Write(*this, bufs, &ec);
  Uncork();
  // A write while the stream waits idle (a keep-alive) gives back what it
  // took.
  if (swept_ && parked_) FreeBuffers();
  WriteDone(total, ec, std::move(h));
}

// Completes a write that made its records (total plaintext bytes taken): at
// once when they all went out, else once they have.
void TLSStream::WriteDone(std::size_t total, error_code ec, IoHandler h) {
  if (total == 0) return Finish(false, std::move(h), ec, std::size_t{0});
  if (!writing_ && out_.empty()) {
    // Every record went straight to the socket (or the socket failed).
    if (wec_) return Finish(false, std::move(h), wec_, std::size_t{0});
    return Finish(false, std::move(h), error_code(), total);
  }
  write_.emplace(std::move(h));
  write_n_ = static_cast<std::uint32_t>(total);
  Pump();
}

void TLSStream::AsyncCloseWrite(DoneHandler h) {
  Decide(h);
  Uncork();
  if (!wec_) {
    engine_->CloseWrite(*this);
    if (swept_ && parked_) FreeBuffers();
  }
  if (wec_ || (out_.empty() && !writing_)) return Finish(false, std::move(h), wec_);
  close_.emplace(std::move(h));
  Pump();
}

void TLSStream::AsyncWaitReadable(DoneHandler h) {
  Decide(h);
  UncorkBeforeWait();
  // Going idle: a buffer kept for hot reads goes back.
  hot_next_ = false;
  ReleaseInputIfEmpty();
  if (in_.beg < in_.end || engine_->HasPending(*this) || raw_eof_ || rerr_ || ReadEnded()) {
    return Finish(false, std::move(h), error_code());
  }
  wait_issued_ = true;
  Park();
  ApplyLowWater();  // a mark left from a read before must not hold the wait
  raw_->AsyncWaitReadable(std::move(h));
}

std::size_t TLSStream::TryReadSome(asio::mutable_buffer buf, error_code& ec) {
  // Only where completions run on the raw stream's loop, from that loop's
  // own thread, with nothing pending that owns the input (see Decide).
  if (!decided_ || !on_loop_ || Handshaking() || read_ || !RunningIn(raw_->get_executor())) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  ec = {};
  if (buf.size() == 0) return 0;
  Unpark();
  // What a wait for input found is taken here: a read after this one must
  // not count on input being there (it would wait holding a buffer).
  wait_issued_ = false;
  for (;;) {
    // Records held (or an end to report) first; with none, the engine would
    // only ask for input (OpenSSL's at the cost of setting up its buffer).
    if (in_.beg < in_.end || engine_->HasPending(*this) || raw_eof_ || rerr_ || ReadEnded()) {
      std::size_t n = 0;
      error_code rec;
      std::size_t queued = out_.size();
      Progress p = engine_->Read(*this, buf, &n, &rec);
      PumpAfterRead(queued);  // what the read made (alerts, key updates) goes out
      if (p == Progress::kDone) {
        if (!hot_next_ || rec) ReleaseInputIfEmpty();
        ec = rec;
        return n;
      }
      if (rerr_) {
        ec = rerr_;
        return 0;
      }
    }
    PrepareInput();
    error_code rec;
    std::size_t k = raw_->TryReadSome(asio::buffer(in_.p + in_.end, in_.cap - in_.end), rec);
    if (rec == asio::error::eof) {
      raw_eof_ = true;  // the engine tells a clean end from a cut
      continue;
    }
    if (rec == asio::error::would_block || rec == asio::error::operation_not_supported) {
      // Only a hot reader keeps its buffer between reads.
      if (!hot_next_) ReleaseInputIfEmpty();
      ec = rec;
      return 0;
    }
    if (rec) {
      rerr_ = rec;
      continue;
    }
    if (k == 0) {  // no room, or nothing read: a read through the loop takes over
      ReleaseInputIfEmpty();
      ec = asio::error::would_block;
      return 0;
    }
    in_.end += static_cast<std::uint32_t>(k);
  }
}

void TLSStream::Close() {
  Unpark();
  raw_->Close();
}

void TLSStream::FillInfo(std::string server_name) {
  info_.server_name = std::move(server_name);
  engine_->Describe(&info_);
  std::weak_ptr<TLSStream> w = shared_from_this();
  info_.export_keying_material = [w](std::string_view label,
                                     std::optional<std::string_view> context,
                                     std::size_t length) -> Result<std::string> {
    auto self = w.lock();
    if (!self) return Error::New("tls: connection closed");
    // The engine is replaced only before the stream is handed out.
    return self->engine_->Export(label, context, length);
  };
}

void TLSStream::Emit(const char* in, std::size_t n) {
  std::size_t done = 0;
  if (direct_writes_ && !corked_ && !writing_ && out_.empty() && !wec_) {
    // Nothing queued before these records: the socket takes what it can
    // now, and only the rest waits in a buffer.
    asio::const_buffer b(in, n);
    error_code ec;
    done = TryWriteSome(*raw_, std::span<const asio::const_buffer>(&b, 1), ec);
    if (ec && ec != asio::error::would_block) {
      // As a failed raw write: nothing more can follow.
      wec_ = ec;
      return;
    }
  }
  if (done < n) out_.Append(in + done, n - done);
}

// The operation that waits for input: the handshake, else the read.
template <class F>
auto TLSStream::WithWaiter(F f) {
  if (Handshaking()) return f(*hs_->h);
  return f(*read_);
}

void TLSStream::ContinueHandshake(bool from_completion) {
  error_code ec;
  // A step after the first flight may be the last: what it writes is held
  // (HoldLastFlight) unless the handshake then waits for its peer.
  corked_ = hold_last_ && flight_out_;
  Progress p = engine_->Handshake(*this, &ec);
  ReleaseInputIfEmpty();
  if (p == Progress::kWantInput || ec) Uncork();
  Pump();
  if (p == Progress::kWantInput) {
    if (rerr_) return FinishHandshake(from_completion, rerr_);
    flight_out_ = true;
    hs_->hold.reset();
    return Fill();
  }
  FinishHandshake(from_completion, ec);
}

void TLSStream::ContinueRead(bool from_completion) {
  error_code ec;
  std::size_t n = 0;
  std::size_t queued = out_.size();
  Progress p = engine_->Read(*this, read_buf_, &n, &ec);
  if (!read_hot_ || ec) ReleaseInputIfEmpty();
  PumpAfterRead(queued);
  if (p == Progress::kWantInput) {
    if (rerr_) return FinishRead(from_completion, rerr_, 0);
    return Fill();
  }
  FinishRead(from_completion, ec, n);
}

// Reads more ciphertext for the waiting operation. With no bytes held it
// first waits for the socket to be readable, so a connection that waits for
// its client takes no buffer.
void TLSStream::Fill() {
  UncorkBeforeWait();
  ApplyLowWater();
  auto self = shared_from_this();
  auto fallback = raw_->get_executor();
  WithWaiter([&](auto& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    bool ready = (read_ready_ || read_hot_) && !Handshaking();
    read_ready_ = false;
    if (in_.p == nullptr && !ready) {
      auto done = [self](error_code ec) {
        self->Unpark();
        if (ec == asio::error::eof) {
          // The end comes from the wait itself; the engine tells a clean
          // end from a cut.
          self->raw_eof_ = true;
          return self->Resume(error_code());
        }
        if (ec) return self->Resume(ec);
        self->ReadRaw();
      };
      Park();
      if (on_loop_ && Handshaking()) {
        if (auto* sock = TCPSocketOf(*raw_)) {
          // The handshake waits a round trip for its client's next flight:
          // no read tried first (a peek would find nothing).
          sock->async_wait(asio::socket_base::wait_read,
                           asio::bind_cancellation_slot(slot, std::move(done)));
          return;
        }
      }
      if (on_loop_) {
        raw_->AsyncWaitReadable(asio::bind_cancellation_slot(slot, std::move(done)));
      } else {
        raw_->AsyncWaitReadable(asio::bind_cancellation_slot(
            slot,
            asio::bind_executor(asio::get_associated_executor(h, fallback), std::move(done))));
      }
    } else {
      ReadRawWith(h);
    }
  });
}

void TLSStream::ApplyLowWater() {
  std::size_t want = 1;
  // OpenSSL may keep input of its own that cannot be counted here; a
  // handshake waits for whatever its peer sends.
  if (low_water_ > 1 && !Handshaking() && OwnRecords() && !engine_->HasPending(*this)) {
    std::size_t held = in_.held();
    if (low_water_ > held) want = low_water_ - held;
  }
  if (want == raw_low_water_) return;
  raw_low_water_ = want;
  raw_->SetReadLowWater(want);
}

void TLSStream::ReadRaw() {
  WithWaiter([&](auto& h) { ReadRawWith(h); });
}

// Makes room for the next raw read as the engine needs it.
void TLSStream::PrepareInput() {
  InputNeeds need = engine_->Needs();
  std::size_t held = in_.held();
  if (in_.p == nullptr || in_.cap < need.size) {
    std::uint32_t cap = 0;
    char* q = TakeInput(need.size, &cap);
    if (held) std::memcpy(q, in_.p + in_.beg, held);
    FreeInput();
    in_.p = q;
    in_.cap = cap;
    in_.beg = 0;
    in_.end = static_cast<std::uint32_t>(held);
  } else if (held == 0) {
    in_.beg = in_.end = 0;
  } else if (in_.end == in_.cap || in_.cap - in_.beg < need.room) {
    std::memmove(in_.p, in_.p + in_.beg, held);
    in_.beg = 0;
    in_.end = static_cast<std::uint32_t>(held);
  }
}

// Reads ciphertext for the waiting operation h.
template <class H>
void TLSStream::ReadRawWith(const H& h) {
  PrepareInput();
  // A hot read that finds nothing held waits for the peer like a wait for
  // input: a sweep may free the engine's buffers meanwhile.
  if (read_hot_ && !Handshaking() && in_.beg == in_.end && !engine_->HasPending(*this)) Park();
  auto self = shared_from_this();
  auto done = [self](error_code ec, std::size_t n) {
    self->Unpark();
    self->in_.end += static_cast<std::uint32_t>(n);
    if (ec == asio::error::eof) {
      self->raw_eof_ = true;
      ec = {};
    }
    self->Resume(ec);
  };
  auto buf = asio::buffer(in_.p + in_.end, in_.cap - in_.end);
  auto slot = asio::get_associated_cancellation_slot(h);
  if (on_loop_) {
    // On its loop the stream owns the socket's reads: they carry their own
    // handler, not a type-erased one (an allocation and executor
    // conversions per record read).
    if (auto* sock = TCPSocketOf(*raw_)) {
      sock->async_read_some(buf, asio::bind_cancellation_slot(slot, std::move(done)));
    } else {
      raw_->AsyncReadSome(buf, asio::bind_cancellation_slot(slot, std::move(done)));
    }
  } else {
    raw_->AsyncReadSome(
        buf, asio::bind_cancellation_slot(
                 slot, asio::bind_executor(asio::get_associated_executor(h, raw_->get_executor()),
                                           std::move(done))));
  }
}

void TLSStream::Resume(error_code ec) {
  if (ec) {
    // A cancelled read may be retried; any other failure is final.
    if (ec != asio::error::operation_aborted) rerr_ = ec;
    ReleaseInputIfEmpty();
    if (Handshaking()) return FinishHandshake(true, ec);
    return FinishRead(true, ec, 0);
  }
  if (Handshaking()) return ContinueHandshake(true);
  ContinueRead(true);
}

void TLSStream::Uncork() {
  if (!corked_) return;
  corked_ = ticket_held_ = false;
  if (!direct_writes_ || writing_ || out_.empty() || wec_) return Pump();
  asio::const_buffer b(out_.data(), out_.size());
  error_code ec;
  std::size_t done = TryWriteSome(*raw_, std::span<const asio::const_buffer>(&b, 1), ec);
  if (ec && ec != asio::error::would_block) {
    wec_ = ec;
    out_.Release();
    return;
  }
  if (done == out_.size()) return out_.Release();
  writing_ = true;
  wbuf_.swap(out_);
  woff_ = static_cast<std::uint32_t>(done);
  WriteRaw();
}

void TLSStream::AckFinished() {
  finished_acked_ = true;
  // A pure ACK, where a write of the ticket would be a data segment more
  // that the client must acknowledge in turn; the ticket still goes out with
  // the first answer. Leaving the delayed-ACK mode lasts until this side
  // next answers quickly, so the rest of the request is acknowledged
  // promptly too. Nothing to do on a stream that is not a TCP socket.
  if (auto* sock = TCPSocketOf(*raw_)) {
    int one = 1;
    // Best effort: without it the request only waits for the delayed ACK.
    (void)::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
}

void TLSStream::PumpAfterRead(std::size_t queued_before) {
  // Records a read made (an alert, a key update) go out at once, and what
  // was held with them.
  if (corked_ && out_.size() != queued_before) Uncork();
  Pump();
}

void TLSStream::Pump() {
  if (corked_ || writing_ || out_.empty()) return;
  writing_ = true;
  wbuf_.swap(out_);
  woff_ = 0;
  WriteRaw();
}

void TLSStream::WriteRaw() {
  auto self = shared_from_this();
  auto done = [self](error_code ec, std::size_t n) { self->OnWritten(ec, n); };
  asio::const_buffer b(wbuf_.data() + woff_, wbuf_.size() - woff_);
  std::span<const asio::const_buffer> bufs(&b, 1);
  asio::cancellation_slot slot;
  if (write_) slot = asio::get_associated_cancellation_slot(*write_);
  if (on_loop_ || !write_) {
    // Records a read made (alerts) or a half-close carry no caller's
    // executor: they complete on the raw stream's.
    raw_->AsyncWriteSome(bufs, asio::bind_cancellation_slot(slot, std::move(done)));
  } else {
    raw_->AsyncWriteSome(
        bufs,
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(asio::get_associated_executor(*write_, raw_->get_executor()),
                                      std::move(done))));
  }
}

void TLSStream::OnWritten(error_code ec, std::size_t n) {
  woff_ += static_cast<std::uint32_t>(n);
  if (ec) {
    // Part of a record may be out: nothing more can follow it.
    wec_ = ec;
    writing_ = false;
    wbuf_.Release();
    out_.Release();
    return FinishWriters(ec);
  }
  if (woff_ < wbuf_.size()) return WriteRaw();
  wbuf_.Release();
  if (!out_.empty()) {
    wbuf_.swap(out_);
    woff_ = 0;
    return WriteRaw();
  }
  writing_ = false;
  FinishWriters(error_code());
}

void TLSStream::FinishWriters(error_code ec) {
  if (write_) {
    IoHandler h(std::move(*write_));
    write_.reset();
    std::size_t n = ec ? 0 : write_n_;
    return Finish(true, std::move(h), ec, n);
  }
  if (close_) {
    DoneHandler h(std::move(*close_));
    close_.reset();
    return Finish(true, std::move(h), ec);
  }
}

void TLSStream::FinishRead(bool from_completion, error_code ec, std::size_t n) {
  IoHandler h(std::move(*read_));
  read_.reset();
  Finish(from_completion, std::move(h), ec, n);
}

void TLSStream::FinishHandshake(bool from_completion, error_code ec) {
  DoneHandler h(std::move(*hs_->h));
  hs_.reset();
  Finish(from_completion, std::move(h), ec);
}

// Asking a type-erased handler for its executor allocates (twice), so the
// stream asks once, at its first operation. When that handler runs on the
// raw stream's own executor and the stream lives on a runtime loop (one
// thread runs the whole connection, so no completion can race a caller),
// raw operations carry no executor of their own and completions run inline
// from raw completions (posted to that executor from initiating calls).
// Otherwise every raw operation and completion goes through the waiting
// handler's own executor.
template <class H>
void TLSStream::Decide(const H& h) {
  if (decided_) return;
  decided_ = true;
  auto raw_ex = raw_->get_executor();
  on_loop_ = Runtime::Of(raw_ex) != nullptr &&
             asio::get_associated_executor(h, raw_ex) == asio::any_completion_executor(raw_ex);
  // Over TCP on its loop, records go to the socket as they are made.
  direct_writes_ = on_loop_ && IsTCPStream(*raw_);
  engine_->Attach(*this, on_loop_);
}

// The stream waits for its peer: after kKeepBuffersIdle a sweep of its loop
// frees the engine's buffers, unless it reads before.
void TLSStream::Park() {
  if (!on_loop_ || keep_buffers_) return;
  parked_ = true;
  swept_ = false;
  ++wait_;
  parked_streams.Note(weak_from_this(), wait_, std::chrono::steady_clock::now(),
                      StreamSweep::Expired);
}

void TLSStream::FreeBuffers() {
  swept_ = engine_->FreeBuffers();
  // A ticket held for the first write (HoldLastFlight) would keep a pooled
  // 16 KiB buffer for every connection whose client has not asked yet: an
  // idle connection keeps only its bytes.
  if (corked_) out_.Shrink();
}

// Completes h with args: from a raw completion (from_completion) inline when
// allowed, from an initiating call never inline.
template <class H, class... Args>
void TLSStream::Finish(bool from_completion, H h, Args... args) {
  auto fallback = raw_->get_executor();
  if (!on_loop_) {
    if (from_completion) return Dispatch(fallback, std::move(h), args...);
    return Complete(fallback, std::move(h), args...);
  }
  int& depth = completion_internal::inline_depth;
  if (!from_completion || depth >= kMaxInlineCompletionDepth) {
    asio::post(fallback, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
    return;
  }
  ++depth;
  std::move(h)(args...);
  --depth;
}

void TLSStream::ReleaseInputIfEmpty() {
  if (in_.p != nullptr && in_.empty() && !keep_buffers_) FreeInput();
}

void TLSStream::FreeInput() {
  if (in_.p == nullptr) return;
  if (in_.plain_beg < in_.plain_end) {
    SecureWipe(in_.p + in_.plain_beg, in_.plain_end - in_.plain_beg);
  }
  in_.plain_beg = in_.plain_end = 0;
  if (in_.cap == CipherBuffers::kSize) {
    --cipher_held;
    CipherBuffers::Give(in_.p, 0);
  } else if (in_.cap == RecordInBuffers::kSize) {
    --cipher_held;
    RecordInBuffers::Give(in_.p, 0);
  } else {
    delete[] in_.p;
  }
  in_.p = nullptr;
  in_.cap = in_.beg = in_.end = 0;
}

}  // namespace qv::platform::tls
