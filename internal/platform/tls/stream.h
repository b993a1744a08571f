// The TLS stream inside the package: the record I/O every TLS connection
// shares (the raw stream, the ciphertext buffers, the queue of records going
// out, parking and the idle sweep) over a RecordEngine that makes and takes
// the records themselves. Two engines exist: OpenSSL's (the handshake, TLS
// 1.2, the client side; openssl_engine.h) and our own TLS 1.3 one for a
// server's connection after its handshake (tls13_engine.h). Switching after
// the handshake replaces the engine; the stream never asks which one it has.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::tls {

class TLSStream;

// Plaintext one write turns into records at most: bounds the records a
// write holds in memory before they go out.
constexpr std::size_t kMaxWritePlain = 64 << 10;
// Plaintext of a write up to this size goes out as one record, gathered
// from the caller's buffers (an answer's head and body in one record).
constexpr std::size_t kGatherPlain = 16 << 10;

// Ciphertext read from below and not yet consumed by the engine, at
// [beg, end) of p; an engine that opens records in place keeps the opened
// plaintext not yet handed over at [plain_beg, plain_end) of the same
// buffer. Sizes are packed: every idle connection keeps one.
struct CipherInput {
  char* p = nullptr;
  std::uint32_t cap = 0, beg = 0, end = 0;
  std::uint32_t plain_beg = 0, plain_end = 0;
  std::size_t held() const { return end - beg; }
  bool empty() const { return beg == end && plain_beg == plain_end; }
};

// The input buffer an engine reads from: a pooled buffer of at least size
// bytes, with at least room bytes from the first byte not yet consumed (a
// whole record of the largest size for an engine that opens records in
// place; 0: any room after the last byte read).
struct InputNeeds {
  std::size_t size;
  std::size_t room;
};

// Whether an engine's step finished, or needs more input from below first.
enum class Progress { kDone, kWantInput };

// Makes and takes the records of one connection. Every call runs on the
// stream's executor and never suspends: the engine reads ciphertext from the
// stream's input and hands the records it makes to Emit, in order.
class RecordEngine {
 public:
  virtual ~RecordEngine() = default;

  // At the stream's first operation: whether its completions run on the
  // raw stream's own loop (see TLSStream::Decide).
  virtual void Attach(TLSStream& s, bool on_loop) = 0;
  // One step of the handshake.
  virtual Progress Handshake(TLSStream& s, boost::system::error_code* ec) = 0;
  // Plaintext into buf (*n bytes), or an end or failure in *ec.
  virtual Progress Read(TLSStream& s, boost::asio::mutable_buffer buf, std::size_t* n,
                        boost::system::error_code* ec) = 0;
  // Turns up to kMaxWritePlain bytes of the buffers into records; returns
  // the plaintext taken. *ec: why nothing (more) was taken.
  virtual std::size_t Write(TLSStream& s, std::span<const boost::asio::const_buffer> bufs,
                            boost::system::error_code* ec) = 0;
  // close_notify, after everything written so far.
  virtual void CloseWrite(TLSStream& s) = 0;
  // KeyUpdate of our direction, asking the peer for its own with
  // request_peer.
  virtual Error UpdateKeys(TLSStream& s, bool request_peer) = 0;

  // Input decrypted and not yet handed over.
  virtual bool HasPending(const TLSStream& s) const = 0;
  // The peer's direction ended (close_notify) or failed for good.
  virtual bool ReadEnded() const = 0;
  // Gives back what an idle connection need not hold; whether it did.
  virtual bool FreeBuffers() = 0;
  virtual InputNeeds Needs() const = 0;

  // Right after a server's handshake: the engine that protects the
  // connection's records from now on, or nullptr to keep this one.
  virtual std::unique_ptr<RecordEngine> TakeOver(TLSStream& s) { return nullptr; }

  // The negotiated protocol and version.
  virtual void Describe(TLSInfo* info) const = 0;
  // The keying-material exporter; may run on any thread once the stream
  // has been handed out.
  virtual Result<std::string> Export(std::string_view label,
                                     std::optional<std::string_view> context,
                                     std::size_t length) const = 0;
  virtual bool Resumed() const = 0;
  // Whether the stream protects its records itself (no OpenSSL connection
  // state left).
  virtual bool OwnRecords() const = 0;
};

// Records waiting to go out: a pooled buffer only while it holds bytes, a
// buffer of its own past the pooled size, and nothing between writes, so an
// idle connection holds none and a busy one does not touch the allocator.
// Ciphertext needs no wipe.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer() { Release(); }

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const char* data() const { return p_; }
  void Append(const char* b, std::size_t len);
  // Empties it and gives its memory back.
  void Release();
  // Moves what it holds out of a pooled buffer into a block of its own size,
  // for records that may wait long (a TLS 1.3 ticket held for a first write
  // that an idle client may never make).
  void Shrink();
  void swap(RecordBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  void Grow(std::size_t need);
  char* p_ = nullptr;
  std::uint32_t n_ = 0, cap_ = 0;  // records stay far below 4 GiB
};

// A TLS connection over any raw Stream. Operations: at most one read (or
// the handshake) and one write (or a half-close) at a time, all from the
// executor of the connection's owner; reads and writes may be pending
// together. Every raw operation holds the stream alive. Records a read
// produces (alerts, key updates) go out on the same queue in order.
class TLSStream final : public Stream, public std::enable_shared_from_this<TLSStream> {
 public:
  TLSStream(StreamPtr raw, std::unique_ptr<RecordEngine> engine);
  ~TLSStream() override;

  // Bytes already read from below that the engine must see first.
  void Preload(std::string_view bytes);
  void AsyncHandshake(DoneHandler h);
  // Held until this side's first flight is out (the handshake then waits
  // for its peer) or the handshake ends, whichever comes first.
  void HoldUntilFlightOut(std::shared_ptr<void> hold) { handshake().hold = std::move(hold); }
  // Server side: the records of the handshake's last step (a TLS 1.2
  // server's Finished) wait for the stream's first write or its first wait
  // for input, and go out with what comes first, in one write. A TLS 1.3
  // server's session ticket, which its client never waits for, waits for
  // the first write alone: it goes out with the answer to the client's
  // first request.
  void HoldLastFlight() { hold_last_ = true; }
  // Server side, right after the handshake: the engine may hand the
  // connection to another one (RecordEngine::TakeOver).
  void SwitchEngine();
  void FillInfo(std::string server_name);

  Executor get_executor() override { return raw_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override;
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler h) override;
  // Half-close: close_notify goes out after everything written so far;
  // reads go on.
  void AsyncCloseWrite(DoneHandler h) override;
  void AsyncWaitReadable(DoneHandler h) override;
  // Plaintext from the records already held and what the raw stream holds
  // at once, on the stream's own loop with no read or handshake pending.
  std::size_t TryReadSome(boost::asio::mutable_buffer buf, boost::system::error_code& ec) override;
  // The caller's mark counts plaintext still to come. The socket is asked
  // for it at each raw read, less the ciphertext held here (a record begun
  // is part of what the caller waits for): ciphertext on its way is at
  // least as many bytes as its plaintext, so the wait ends no later than
  // the bytes that complete the caller's plaintext arrive.
  void SetReadLowWater(std::size_t bytes) override { low_water_ = bytes; }
  void Close() override;
  const TLSInfo* TLS() const override { return &info_; }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }

  void MarkReadHot() { hot_next_ = true; }
  void KeepBuffers() { keep_buffers_ = true; }
  Error UpdateKeys(bool request_peer);
  bool Resumed() const { return engine_->Resumed(); }
  bool OwnRecords() const { return engine_->OwnRecords(); }
  // Sets the raw stream's mark for the next raw read from the caller's.
  void ApplyLowWater();

  // --- what the engines reach ---
  CipherInput& input() { return in_; }
  const CipherInput& input() const { return in_; }
  bool RawEOF() const { return raw_eof_; }
  boost::system::error_code ReadFailure() const { return rerr_; }
  boost::system::error_code WriteFailure() const { return wec_; }
  // Bytes of records queued and not yet being written.
  std::size_t Queued() const { return out_.size(); }
  // Records made, in order: straight to the socket when nothing waits
  // before them and the socket takes them, else onto the queue.
  void Emit(const char* in, std::size_t n);
  // Writes the queued records; one raw write at a time.
  void Pump();

 private:
  template <class F>
  auto WithWaiter(F f);
  void ContinueHandshake(bool from_completion);
  void ContinueRead(bool from_completion);
  void WriteDone(std::size_t total, boost::system::error_code ec, IoHandler h);
  void Fill();
  void ReadRaw();
  template <class H>
  void ReadRawWith(const H& h);
  void PrepareInput();
  void Resume(boost::system::error_code ec);
  void WriteRaw();
  // Lets held records go: straight to the socket where the stream writes
  // directly, the rest through Pump.
  void Uncork();
  // Pump after the engine read, queued_before bytes of records queued
  // before it.
  void PumpAfterRead(std::size_t queued_before);
  // Before a wait for input: the held records go unless only a write may
  // let them.
  void UncorkBeforeWait() {
    if (!ticket_held_) return Uncork();
    if (!finished_acked_) AckFinished();
  }
  // The first wait with the ticket still held: the client's Finished is
  // acknowledged at once. Else the kernel delays that ACK (by 40 ms on
  // Linux), and a client that leaves Nagle on holds its first request, a
  // small write behind unacknowledged data, until it comes.
  void AckFinished();
  void OnWritten(boost::system::error_code ec, std::size_t n);
  void FinishWriters(boost::system::error_code ec);
  void FinishRead(bool from_completion, boost::system::error_code ec, std::size_t n);
  void FinishHandshake(bool from_completion, boost::system::error_code ec);
  template <class H>
  void Decide(const H& h);
  void Park();
  void Unpark() { parked_ = false; }
  void FreeBuffers();
  template <class H, class... Args>
  void Finish(bool from_completion, H h, Args... args);
  void ReleaseInputIfEmpty();
  void FreeInput();
  bool ReadEnded() const { return engine_->ReadEnded(); }

  friend struct StreamSweep;

  // Every idle connection keeps one of these: sizes and flags are packed.
  StreamPtr raw_;
  std::unique_ptr<RecordEngine> engine_;
  TLSInfo info_;
  CipherInput in_;
  // Waits for the peer (Park): its number.
  std::uint32_t wait_ = 0;
  std::uint32_t woff_ = 0;          // of wbuf_, written so far
  std::uint32_t write_n_ = 0;       // plaintext the pending write took
  boost::system::error_code rerr_;  // the raw stream's read failed
  boost::system::error_code wec_;   // the raw stream's write failed
  // Records made and not yet written (out_), and the ones being written.
  RecordBuffer out_, wbuf_;
  // Pending operations (move-constructed in place: the handlers' move
  // assignment is unsafe).
  // The handshake's handler and the hold (HoldUntilFlightOut), made for
  // the handshake and dropped at its end: an established connection keeps
  // only the pointer.
  struct Handshake {
    std::optional<DoneHandler> h;
    std::shared_ptr<void> hold;
  };
  Handshake& handshake() {
    if (!hs_) hs_ = std::make_unique<Handshake>();
    return *hs_;
  }
  bool Handshaking() const { return hs_ && hs_->h; }
  std::unique_ptr<Handshake> hs_;
  std::optional<IoHandler> read_;
  boost::asio::mutable_buffer read_buf_;
  // The caller's low-water mark, and the one the raw stream has now.
  std::size_t low_water_ = 1;
  std::size_t raw_low_water_ = 1;
  std::optional<IoHandler> write_;
  std::optional<DoneHandler> close_;
  bool raw_eof_ : 1 = false;
  // Whether a wait for the peer is pending, and whether a sweep freed the
  // engine's buffers during it.
  bool parked_ : 1 = false;
  bool swept_ : 1 = false;
  bool decided_ : 1 = false;      // Decide has run
  bool on_loop_ : 1 = false;      // completions skip the handlers' executors (Decide)
  bool wait_issued_ : 1 = false;  // the caller waited for input before its next read
  bool read_ready_ : 1 = false;   // the pending read follows such a wait
  // Hot reads (MarkTLSReadHot): the next read is one (hot_next_), the
  // pending read is one (read_hot_). Such a read goes to the socket at once,
  // and the ciphertext buffer stays with the stream for the next one.
  bool hot_next_ : 1 = false;
  bool read_hot_ : 1 = false;
  // KeepTLSBuffers: the input buffer and the engine's stay to the end.
  bool keep_buffers_ : 1 = false;
  bool direct_writes_ : 1 = false;  // records are written at once (Decide)
  bool writing_ : 1 = false;
  // HoldLastFlight: asked for (hold_last_); a first flight went out, so a
  // later step may be the last (flight_out_); records wait in out_ until
  // Uncork (corked_).
  bool hold_last_ : 1 = false;
  bool flight_out_ : 1 = false;
  bool corked_ : 1 = false;
  bool ticket_held_ : 1 = false;  // what waits is a TLS 1.3 ticket: only a write lets it go
  bool finished_acked_ : 1 = false;  // AckFinished ran
};

// Pooled buffers of the record I/O, shared with the engines: 16 KiB
// ciphertext buffers (OpenSSL's input, queued records) and 36 KiB record
// input buffers (room for two whole records of the largest size).
constexpr std::size_t kCipherBufferSize = 16 << 10;
constexpr std::size_t kRecordInBufferSize = 36 << 10;

}  // namespace qv::platform::tls
