// The byte-stream engine. Every member below is touched only on the strand:
// public calls hop onto it (inline when the caller is on it already), the
// inner stream's completions are bound to it, and results are dispatched to
// the caller's executor, so a caller sharing the strand (the multiplexer)
// continues in the same handler.
#include "internal/platform/websocket/frame_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/errc.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/memory/pool.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/inline_completion.h"
#include "internal/platform/stream/message_writer.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/serial.h"

namespace qv::platform::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;
constexpr std::size_t kMaxControl = 125;
constexpr std::size_t kMaxHeader = 14;
constexpr std::size_t kMaxGather = 16;      // buffers per write of the inner stream
constexpr std::size_t kMaxQueuedPongs = 8;  // a flood of pings gets the latest answers
constexpr std::size_t kKeepScratch = 2 * 1024 * 1024;
constexpr std::size_t kSyncWriteTurn = 64 * 1024;  // written at once, then the loop's turn
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

// Frame header: FIN and opcode, then the length in its shortest form, then
// the mask key when masked. Returns the header's size.
std::size_t EncodeFrameHeader(uint8_t* out, bool fin, uint8_t op, uint64_t len,
                              const uint8_t* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<uint8_t>((fin ? 0x80 : 0) | op);
  const uint8_t mbit = mask ? 0x80 : 0;
  if (len < 126) {
    out[n++] = static_cast<uint8_t>(mbit | len);
  } else if (len <= 0xFFFF) {
    out[n++] = static_cast<uint8_t>(mbit | 126);
    out[n++] = static_cast<uint8_t>(len >> 8);
    out[n++] = static_cast<uint8_t>(len);
  } else {
    out[n++] = static_cast<uint8_t>(mbit | 127);
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<uint8_t>(len >> (8 * i));
  }
  if (mask) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

// dst[i] = src[i] ^ mask[(pos + i) % 4], many bytes at a time. dst may lie
// before src in the same buffer (decoding in place): each step loads its
// bytes before the store that could overlap them, and that store never
// reaches bytes a later step has yet to load.
void MaskCopy(uint8_t* dst, const uint8_t* src, std::size_t n, const uint8_t mask[4],
              unsigned pos) {
  uint8_t pat[8];
  for (int j = 0; j < 8; ++j) pat[j] = mask[(pos + j) & 3];
  uint64_t word;
  std::memcpy(&word, pat, 8);
  std::size_t i = 0;
  // 32 bytes a step, which the compiler turns into vector loads and stores.
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ pat[i & 7];
}

error_code ProtocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}
error_code TooBig() {
  return boost::system::errc::make_error_code(boost::system::errc::message_size);
}

enum class Kind { kPong, kMessage, kClose };

// The write side's state beyond a few flags: the message waiting or on the
// wire, the gather list, the headers and the buffer that masked or cut
// messages are built in, the pongs and the close frame to send. A stream
// holds one only while something is to be written (an idle agent
// connection's stream holds none); a thread keeps a few, capacity and all.
struct Wire {
  std::vector<asio::const_buffer> ubufs;  // the message's buffers
  // The sizes of the messages in ubufs, one after another: one entry for a
  // plain write, one per write for AsyncWriteMessages.
  std::vector<std::size_t> usizes;
  std::vector<asio::const_buffer> vec;    // what goes to the connection
  std::size_t pos = 0;                    // the next buffer of vec to write
  std::array<uint8_t, kMaxHeader> hdr{};
  std::vector<uint8_t> ctl;
  std::unique_ptr<uint8_t[]> scratch;
  std::size_t scratch_cap = 0;
  bool frame_writes = false;  // vec holds one frame per entry, one write each
  Kind kind = Kind::kMessage;
  std::vector<std::string> pongs;  // a few at most
  std::vector<Stream::DoneHandler> close_waiters;
  std::string close_payload;
  std::size_t Bytes() const {
    return scratch_cap + ctl.capacity() + close_payload.capacity() +
           (ubufs.capacity() + vec.capacity()) * sizeof(asio::const_buffer) +
           usizes.capacity() * sizeof(std::size_t);
  }
};
using WirePtr = std::unique_ptr<Wire>;
using WireSpares =
    memory::Spares<WirePtr, memory::SparesConfig{.keep = 64, .max_bytes = 256 * 1024}>;

// A control frame's payload while it is being read.
using CtrlBufs = memory::BufferPool<memory::PoolConfig{.size = kMaxControl, .keep = 64}>;

class FrameStreamImpl final : public FrameStream,
                              public MessageWriter,
                              public std::enable_shared_from_this<FrameStreamImpl> {
 public:
  FrameStreamImpl(StreamPtr inner, asio::any_io_executor strand, FrameStreamOptions opts,
                  StreamPtr writer)
      : inner_(std::move(inner)),
        writer_(writer ? std::move(writer) : inner_),
        strand_(SerialExecutor(strand)),
        opts_(opts) {
    inner_on_strand_ = inner_->get_executor() == strand_;
    if (opts_.client) rng_ = StreamSeed();
  }

  ~FrameStreamImpl() override {
    if (ctrl_) CtrlBufs::Give(ctrl_);
  }

  Executor get_executor() override { return strand_; }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    asio::dispatch(strand_, [self = shared_from_this(), buf, h = std::move(h)]() mutable {
      self->StartRead(buf, std::move(h));
    });
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    const bool inline_ok = TakeInlineCompletion();
    if (RunningIn(strand_)) {
      // The caller shares the strand (the multiplexer): its span goes
      // straight into the gather list, with no hop and no allocation. When
      // it allows, a message that the socket takes at once completes here.
      inline_end_ = inline_ok;
      StartWrite(bufs, {}, std::move(h));
      inline_end_ = false;
      return;
    }
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    asio::dispatch(strand_,
                   [self = shared_from_this(), v = std::move(v), h = std::move(h)]() mutable {
                     self->StartWrite(v, {}, std::move(h));
                   });
  }

  // Each write its own message, built and written as one: frames_per_write
  // then gathers the frames of consecutive messages into one socket write as
  // it does those of one cut message (1: each frame its own write, as when
  // the messages come one call each).
  void AsyncWriteMessages(std::span<const asio::const_buffer> bufs,
                          std::span<const std::size_t> ends, IoHandler h) override {
    const bool inline_ok = TakeInlineCompletion();
    if (RunningIn(strand_)) {
      inline_end_ = inline_ok;
      StartWrite(bufs, ends, std::move(h));
      inline_end_ = false;
      return;
    }
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    std::vector<std::size_t> e(ends.begin(), ends.end());
    asio::dispatch(strand_, [self = shared_from_this(), v = std::move(v), e = std::move(e),
                             h = std::move(h)]() mutable {
      self->StartWrite(v, e, std::move(h));
    });
  }

  // The closing handshake's first half: a close frame with 1000.
  void AsyncCloseWrite(DoneHandler h) override { AsyncClose(kCloseNormal, {}, std::move(h)); }

  void AsyncClose(uint16_t code, std::string_view reason, DoneHandler h) override {
    std::string why(reason.substr(0, kMaxControl - 2));
    asio::dispatch(strand_, [self = shared_from_this(), code, why = std::move(why),
                             h = std::move(h)]() mutable {
      self->StartClose(code, why, std::move(h));
    });
  }

  // Drops the connection at once; pending operations fail.
  // Waits on the connection itself: the decoder keeps no input of its own
  // between reads (a read decodes in the caller's buffer).
  void AsyncWaitReadable(DoneHandler h) override {
    asio::dispatch(strand_, [self = shared_from_this(), h = std::move(h)]() mutable {
      // Failed, dropped or a read under way: a read would not wait for input.
      if (self->rerr_ || self->dropped_ || self->rh_) {
        return Complete(self->strand_, std::move(h), error_code());
      }
      // An inner stream on the strand itself completes there already (or on
      // the handler's own executor, as every other completion here does):
      // a binding would wrap the parked handler in a second one, which an
      // idle connection would keep for its whole wait.
      if (self->inner_on_strand_) return self->inner_->AsyncWaitReadable(std::move(h));
      self->inner_->AsyncWaitReadable(asio::bind_executor(self->strand_, std::move(h)));
    });
  }

  // The connection's bytes decoded in the caller's buffer as a read does,
  // from what the connection has at once; only a caller on the strand with
  // no read under way may ask.
  std::size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) override {
    if (!RunningIn(strand_) || rh_ || dropped_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    ec = rerr_;
    if (ec || buf.size() == 0) return 0;
    for (;;) {
      std::size_t n = inner_->TryReadSome(buf, ec);
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::operation_not_supported) return 0;
        rerr_ = ec = ReadEnd(ec);
        return 0;
      }
      uint16_t fail_code = 0;
      std::size_t got = Decode(static_cast<uint8_t*>(buf.data()), n, &fail_code);
      ec = AfterDecode(got, fail_code);
      if (ec || got > 0) return got;
    }
  }

  // Payload bytes on their way are at least as many bytes of frames.
  void SetReadLowWater(std::size_t bytes) override { inner_->SetReadLowWater(bytes); }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->dropped_ = true;
      self->inner_->Close();
    });
  }

  const TLSInfo* TLS() const override { return inner_->TLS(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  enum class RState { kHeader, kData, kControl };

  // --- reads ---

  void StartRead(asio::mutable_buffer buf, IoHandler h) {
    if (rh_) return Complete(strand_, std::move(h), error_code(asio::error::in_progress),
                                   std::size_t{0});
    if (rerr_) return Complete(strand_, std::move(h), rerr_, std::size_t{0});
    if (buf.size() == 0) return Complete(strand_, std::move(h), error_code(), std::size_t{0});
    rbuf_ = buf;
    rh_.emplace(std::move(h));
    IssueRead();
  }

  void IssueRead() {
    WithLoopExecutor(
        strand_,
        [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); },
        [&](auto bound) { inner_->AsyncReadSome(rbuf_, std::move(bound)); });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (ec) {
      rerr_ = ec = ReadEnd(ec);
      return FinishRead(ec, 0);
    }
    uint16_t fail_code = 0;
    std::size_t got = Decode(static_cast<uint8_t*>(rbuf_.data()), n, &fail_code);
    ec = AfterDecode(got, fail_code);
    if (!ec && got == 0) return IssueRead();  // headers or control frames only: read on
    FinishRead(ec, got);
  }

  // Only the peer's close frame is a clean end; a connection that just
  // stops is an abnormal closure, never end of stream.
  error_code ReadEnd(error_code ec) const {
    if (ec == asio::error::eof) {
      return got_close_ ? error_code(asio::error::eof) : error_code(asio::error::connection_reset);
    }
    return ec;
  }

  // What a decoded read hands over: got payload bytes (none yet: read on),
  // or the read's error.
  error_code AfterDecode(std::size_t& got, uint16_t fail_code) {
    if (fail_code != 0) {
      rerr_ = fail_code == kCloseTooBig ? TooBig() : ProtocolError();
      // Fail the connection: a close frame with the reason, then the drop.
      drop_after_close_ = true;
      QueueClose(fail_code, {});
      Pump();
      got = 0;
      return rerr_;
    }
    if (got_close_) {
      rerr_ = asio::error::eof;
      Pump();  // the answering close frame
      return got > 0 ? error_code() : rerr_;
    }
    if (w_ && !w_->pongs.empty()) Pump();
    return {};
  }

  void FinishRead(error_code ec, std::size_t n) {
    IoHandler h = std::move(*rh_);
    rh_.reset();
    Dispatch(strand_, std::move(h), ec, n);
  }

  std::size_t HeaderSize() const {
    std::size_t len7 = hdr_[1] & 0x7F;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
  }

  // Decodes p[0, n) in place: the payload of data frames moves to the front
  // (unmasked), everything else is consumed into the decoder's state. Returns
  // the payload bytes; *fail is set to a close code on a protocol violation.
  std::size_t Decode(uint8_t* p, std::size_t n, uint16_t* fail) {
    std::size_t i = 0, o = 0;
    while (i < n) {
      switch (rstate_) {
        case RState::kHeader: {
          std::size_t need = hdr_have_ < 2 ? 2 : HeaderSize();
          std::size_t k = std::min(need - hdr_have_, n - i);
          std::memcpy(hdr_ + hdr_have_, p + i, k);
          hdr_have_ += k;
          i += k;
          if (hdr_have_ < need) break;
          if (need == 2 && HeaderSize() > 2) break;  // the extended length or mask follows
          hdr_have_ = 0;
          if (uint16_t code = StartFrame()) {
            *fail = code;
            return 0;
          }
          if (rstate_ == RState::kControl && ctrl_len_ == 0 && HandleControl(fail)) return o;
          break;
        }
        case RState::kData: {
          std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, n - i));
          if (frame_masked_) {
            MaskCopy(p + o, p + i, k, mask_, mask_pos_);
            mask_pos_ = (mask_pos_ + k) & 3;
          } else if (o != i) {
            std::memmove(p + o, p + i, k);
          }
          o += k;
          i += k;
          payload_left_ -= k;
          if (payload_left_ == 0) {
            rstate_ = RState::kHeader;
            if (frame_fin_) in_message_ = false;
          }
          break;
        }
        case RState::kControl: {
          std::size_t k = std::min(ctrl_len_ - ctrl_have_, n - i);
          std::memcpy(ctrl_ + ctrl_have_, p + i, k);
          ctrl_have_ += k;
          i += k;
          if (ctrl_have_ == ctrl_len_ && HandleControl(fail)) return o;
          break;
        }
      }
    }
    return o;
  }

  // The header in hdr_ is complete: checks it and sets up its payload.
  // Returns a close code when the frame breaks the protocol.
  uint16_t StartFrame() {
    const bool fin = hdr_[0] & 0x80;
    const uint8_t op = hdr_[0] & 0x0F;
    const bool masked = hdr_[1] & 0x80;
    if (hdr_[0] & 0x70) return kCloseProtocolError;  // no extension was negotiated
    // Clients mask every frame, servers none.
    if (masked == opts_.client) return kCloseProtocolError;
    uint64_t len = hdr_[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int j = 0; j < 8; ++j) len = (len << 8) | hdr_[2 + j];
      if (len >> 63) return kCloseProtocolError;
      at = 10;
    }
    frame_masked_ = masked;
    if (masked) std::memcpy(mask_, hdr_ + at, 4);
    mask_pos_ = 0;
    if (op >= 0x8) {
      if (op != kOpClose && op != kOpPing && op != kOpPong) return kCloseProtocolError;
      if (!fin || len > kMaxControl) return kCloseProtocolError;
      ctrl_op_ = op;
      if (!ctrl_) ctrl_ = reinterpret_cast<uint8_t*>(CtrlBufs::Take());
      ctrl_len_ = static_cast<std::size_t>(len);
      ctrl_have_ = 0;
      rstate_ = RState::kControl;
      return 0;
    }
    if (op == kOpContinuation) {
      if (!in_message_) return kCloseProtocolError;
    } else if (op == kOpText || op == kOpBinary) {
      // Text messages count as bytes too: message kinds mean nothing here.
      if (in_message_) return kCloseProtocolError;
      in_message_ = true;
      msg_size_ = 0;
    } else {
      return kCloseProtocolError;
    }
    msg_size_ += len;
    if (opts_.read_limit != 0 && msg_size_ > opts_.read_limit) return kCloseTooBig;
    frame_fin_ = fin;
    if (len == 0) {
      if (fin) in_message_ = false;
      return 0;
    }
    payload_left_ = len;
    rstate_ = RState::kData;
    return 0;
  }

  // A control frame is complete. True when decoding stops (the peer's close).
  bool HandleControl(uint16_t* fail) {
    rstate_ = RState::kHeader;
    struct GiveBack {
      uint8_t*& p;
      ~GiveBack() { CtrlBufs::Give(std::exchange(p, nullptr)); }
    } give{ctrl_};
    if (frame_masked_) MaskCopy(ctrl_, ctrl_, ctrl_len_, mask_, 0);
    switch (ctrl_op_) {
      case kOpPing:
        if (!close_queued_ && (!w_ || w_->pongs.size() < kMaxQueuedPongs)) {
          W().pongs.emplace_back(reinterpret_cast<const char*>(ctrl_), ctrl_len_);
        }
        return false;
      case kOpPong:
        return false;
      default: {  // close
        if (ctrl_len_ == 1) {
          *fail = kCloseProtocolError;
          return true;
        }
        got_close_ = true;
        // The answer echoes the peer's code; the server then ends the TCP
        // connection, the client waits for the server to do so.
        uint16_t code = ctrl_len_ >= 2 ? static_cast<uint16_t>((ctrl_[0] << 8) | ctrl_[1]) : 0;
        if (!opts_.client) drop_after_close_ = true;
        QueueClose(code, {});
        return true;
      }
    }
  }

  // --- writes ---

  // ends: as AsyncWriteMessages has them; empty: one message.
  void StartWrite(std::span<const asio::const_buffer> bufs, std::span<const std::size_t> ends,
                  IoHandler h) {
    error_code ec;
    if (uh_) {
      ec = asio::error::in_progress;
    } else if (werr_) {
      ec = werr_;
    } else if (close_queued_ || dropped_) {
      ec = asio::error::broken_pipe;
    }
    std::size_t total = 0;
    for (auto& b : bufs) total += b.size();
    if (ec || total == 0) return Complete(strand_, std::move(h), ec, std::size_t{0});
    Wire& w = W();
    w.ubufs.clear();
    for (auto& b : bufs) {
      if (b.size() != 0) w.ubufs.push_back(b);
    }
    w.usizes.clear();
    if (ends.empty()) {
      w.usizes.push_back(total);
    } else {
      // An empty write makes no message (a plain write of nothing sends
      // none either).
      std::size_t i = 0;
      for (std::size_t end : ends) {
        std::size_t n = 0;
        for (end = std::min(end, bufs.size()); i < end; ++i) n += bufs[i].size();
        if (n != 0) w.usizes.push_back(n);
      }
    }
    utotal_ = total;
    uh_.emplace(std::move(h));
    Pump();
  }

  void StartClose(uint16_t code, const std::string& reason, DoneHandler h) {
    if (close_sent_) return Complete(strand_, std::move(h), error_code());
    if (werr_) return Complete(strand_, std::move(h), werr_);
    W().close_waiters.push_back(std::move(h));
    QueueClose(code, reason);
    Pump();
  }

  void QueueClose(uint16_t code, std::string_view reason) {
    if (close_queued_) return;
    close_queued_ = true;
    std::string& payload = W().close_payload;
    payload.clear();
    if (code != 0) {
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code));
      payload.append(reason);
    }
  }

  // Starts the next write when none is on the wire: pongs first, then the
  // waiting message, then the close frame (which follows every message).
  // The wire goes back once nothing is left to write.
  void Pump() {
    PumpNext();
    DropWireIfIdle();
  }
  void DropWireIfIdle() {
    if (!w_ || WireNeeded()) return;
    std::size_t bytes = w_->Bytes();
    WirePtr w = std::move(w_);
    WireSpares::Give(std::move(w), bytes);  // or gone with w
  }
  bool WireNeeded() const {
    if (writing_) return true;
    if (werr_) return false;  // nothing more is written
    return uh_ || !w_->pongs.empty() || !w_->close_waiters.empty() ||
           (close_queued_ && !close_sent_);
  }
  Wire& W() {
    if (!w_) {
      w_ = WireSpares::Take();
      if (!w_) w_ = std::make_unique<Wire>();
    }
    return *w_;
  }
  void PumpNext() {
    if (writing_ || werr_) return;
    if (w_ && !w_->pongs.empty() && !close_sent_) {
      std::string payload = std::move(w_->pongs.front());
      w_->pongs.erase(w_->pongs.begin());
      return WriteControl(kOpPong, payload, Kind::kPong);
    }
    if (uh_) {
      if (close_sent_) return FailWrites(asio::error::broken_pipe);
      return WriteMessage();
    }
    if (close_queued_ && !close_sent_) {
      std::string payload = W().close_payload;
      return WriteControl(kOpClose, payload, Kind::kClose);
    }
  }

  void NextMask(uint8_t out[4]) {
    const uint64_t z = SplitMix(rng_);
    std::memcpy(out, &z, 4);
  }

  // splitmix64: masks need only be unpredictable to a cache in the path,
  // not secret.
  static uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A client stream's mask seed: drawn from its thread's generator, which
  // the system's entropy seeds once. A random_device per stream (opening
  // and reading the entropy source) cost a client dialling thousands of
  // connections at once about a hundredth of its CPU.
  static uint64_t StreamSeed() {
    thread_local uint64_t state = [] {
      std::random_device rd;
      return (uint64_t{rd()} << 32) ^ rd();
    }();
    return SplitMix(state);
  }

  void WriteControl(uint8_t op, const std::string& payload, Kind kind) {
    uint8_t mask[4];
    if (opts_.client) NextMask(mask);
    Wire& w = W();
    w.ctl.resize(kMaxHeader + payload.size());
    std::size_t h = EncodeFrameHeader(w.ctl.data(), true, op, payload.size(),
                                      opts_.client ? mask : nullptr);
    if (opts_.client) {
      MaskCopy(w.ctl.data() + h, reinterpret_cast<const uint8_t*>(payload.data()),
               payload.size(), mask, 0);
    } else {
      std::memcpy(w.ctl.data() + h, payload.data(), payload.size());
    }
    w.vec.assign(1, asio::const_buffer(w.ctl.data(), h + payload.size()));
    StartWire(kind);
  }

  void WriteMessage() {
    const std::size_t total = utotal_;
    const std::size_t cut_at = opts_.write_frame_size;  // 0: one frame per message
    w_->vec.clear();
    if (!opts_.client && w_->usizes.size() == 1 && (cut_at == 0 || total <= cut_at)) {
      // One unmasked frame: our header, then the caller's buffers as they are.
      std::size_t h = EncodeFrameHeader(w_->hdr.data(), true, kOpBinary, total, nullptr);
      w_->vec.push_back(asio::const_buffer(w_->hdr.data(), h));
      w_->vec.insert(w_->vec.end(), w_->ubufs.begin(), w_->ubufs.end());
      return StartWire(Kind::kMessage);
    }
    // Masked, cut into frames or several messages: the frames are built in
    // one buffer, message after message.
    std::size_t frames = 0;
    for (std::size_t m : w_->usizes) frames += cut_at == 0 ? 1 : (m + cut_at - 1) / cut_at;
    std::size_t need = total + frames * kMaxHeader;
    if (w_->scratch_cap < need) {
      w_->scratch.reset(new uint8_t[need]);  // no zeroing: every byte is written first
      w_->scratch_cap = need;
    }
    uint8_t* out = w_->scratch.get();
    std::size_t bi = 0, boff = 0;  // position in the caller's buffers
    // Several frames (a cut message, or several messages) go out a frame
    // per write, as the libraries that cut them do (each frame is a flush of
    // their write buffer), frames_per_write of them gathered; one frame is
    // one buffer.
    const bool per_frame = frames > 1;
    for (std::size_t msize : w_->usizes) {
      const std::size_t fsize = cut_at == 0 ? msize : std::min(msize, cut_at);
      for (std::size_t left = msize, f = 0; left > 0; ++f) {
        std::size_t len = std::min(left, fsize);
        left -= len;
        uint8_t mask[4];
        if (opts_.client) NextMask(mask);
        uint8_t* frame = out;
        out += EncodeFrameHeader(out, left == 0, f == 0 ? kOpBinary : kOpContinuation, len,
                                 opts_.client ? mask : nullptr);
        unsigned pos = 0;
        while (len > 0) {
          const auto* src = static_cast<const uint8_t*>(w_->ubufs[bi].data()) + boff;
          std::size_t k = std::min(len, w_->ubufs[bi].size() - boff);
          if (opts_.client) {
            MaskCopy(out, src, k, mask, pos);
            pos = (pos + k) & 3;
          } else {
            std::memcpy(out, src, k);
          }
          out += k;
          len -= k;
          boff += k;
          if (boff == w_->ubufs[bi].size()) {
            ++bi;
            boff = 0;
          }
        }
        if (per_frame) w_->vec.push_back(asio::const_buffer(frame, out - frame));
      }
    }
    if (!per_frame) {
      w_->vec.push_back(asio::const_buffer(w_->scratch.get(), out - w_->scratch.get()));
    }
    w_->frame_writes = per_frame;
    StartWire(Kind::kMessage);
  }

  void StartWire(Kind kind) {
    if (kind != Kind::kMessage) w_->frame_writes = false;
    writing_ = true;
    w_->kind = kind;
    w_->pos = 0;
    WriteMore();
  }

  // Consumes n written bytes of w_->vec.
  void Advance(std::size_t n) {
    while (n > 0 && w_->pos < w_->vec.size()) {
      auto& b = w_->vec[w_->pos];
      if (n >= b.size()) {
        n -= b.size();
        ++w_->pos;
      } else {
        b += n;
        n = 0;
      }
    }
  }

  // Buffers of w_->vec per write: a cut message's frames, frames_per_write at
  // a time; else as many as a gathered write takes.
  std::size_t PerWrite() const {
    if (!w_->frame_writes) return kMaxGather;
    return std::clamp<std::size_t>(opts_.frames_per_write, 1, kMaxGather);
  }

  void WriteMore() {
    // What the socket takes at once goes out here, write after write (a
    // frame each when cutting), with no trip through the loop between them;
    // only a full socket waits for the loop. The end is posted, never run
    // inline, unless the caller allowed it: this may be the caller's own
    // initiating call.
    // A long run of such writes (a large message cut into 4 KiB frames, a
    // write each) gives the loop a turn every kSyncWriteTurn bytes: the
    // reads waiting on it (the peer's window grants for the very bytes being
    // written) would otherwise wait for the whole message.
    std::size_t this_turn = 0;
    while (sync_writes_ && w_->pos < w_->vec.size()) {
      if (this_turn >= kSyncWriteTurn) {
        asio::post(strand_, [self = shared_from_this()] { self->WriteMore(); });
        return;
      }
      std::size_t n = std::min(PerWrite(), w_->vec.size() - w_->pos);
      error_code ec;
      std::size_t k =
          TryWriteSome(*writer_, std::span<const asio::const_buffer>(w_->vec.data() + w_->pos, n), ec);
      if (ec == asio::error::would_block) break;
      if (ec == asio::error::operation_not_supported) {
        sync_writes_ = false;
        break;
      }
      this_turn += k;
      if (!ec) Advance(k);
      if (ec || w_->pos == w_->vec.size()) {
        if (inline_end_ && w_->kind == Kind::kMessage) {
          inline_end_ = false;
          return OnWrite(ec, 0);
        }
        asio::post(strand_, [self = shared_from_this(), ec] { self->OnWrite(ec, 0); });
        return;
      }
    }
    std::size_t n = std::min(PerWrite(), w_->vec.size() - w_->pos);
    std::span<const asio::const_buffer> bufs(w_->vec.data() + w_->pos, n);
    WithLoopExecutor(
        strand_,
        [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWrite(ec, n); },
        [&](auto bound) { writer_->AsyncWriteSome(bufs, std::move(bound)); });
  }

  void OnWrite(error_code ec, std::size_t n) {
    if (ec) {
      writing_ = false;
      werr_ = ec;
      FailWrites(ec);
      return;
    }
    Advance(n);
    if (w_->pos < w_->vec.size()) return WriteMore();
    writing_ = false;
    switch (w_->kind) {
      case Kind::kPong:
        return Pump();
      case Kind::kMessage: {
        IoHandler h = std::move(*uh_);
        uh_.reset();
        std::size_t total = utotal_;
        // Kept for the next message up to the largest a multiplexer writes.
        if (w_->scratch_cap > kKeepScratch) {
          w_->scratch.reset();
          w_->scratch_cap = 0;
        }
        Pump();  // pongs that came meanwhile go before the next message
        return Dispatch(strand_, std::move(h), error_code(), total);
      }
      case Kind::kClose: {
        close_sent_ = true;
        if (drop_after_close_ || (got_close_ && !opts_.client)) inner_->Close();
        auto waiters = std::move(w_->close_waiters);
        w_->close_waiters.clear();
        DropWireIfIdle();
        for (auto& w : waiters) Dispatch(strand_, std::move(w), error_code());
        return;
      }
    }
  }

  // Every write waiting or on the wire fails with ec.
  void FailWrites(error_code ec) {
    if (uh_) {
      IoHandler h = std::move(*uh_);
      uh_.reset();
      Dispatch(strand_, std::move(h), ec, std::size_t{0});
    }
    if (!w_) return;
    w_->pongs.clear();
    auto waiters = std::move(w_->close_waiters);
    w_->close_waiters.clear();
    DropWireIfIdle();
    for (auto& w : waiters) Dispatch(strand_, std::move(w), ec);
  }

  const StreamPtr inner_;
  const StreamPtr writer_;  // inner_, or the stream whose reads inner_ wraps
  // Where the engine's state lives (SerialExecutor): what handlers bind to
  // and callers see.
  const asio::any_io_executor strand_;
  const FrameStreamOptions opts_;

  // Read side.
  std::optional<IoHandler> rh_;
  asio::mutable_buffer rbuf_;
  error_code rerr_;  // sticky: every later read fails with it
  RState rstate_ = RState::kHeader;
  uint8_t hdr_[kMaxHeader];
  std::size_t hdr_have_ = 0;
  uint64_t payload_left_ = 0;
  uint8_t mask_[4] = {};
  unsigned mask_pos_ = 0;
  bool frame_masked_ = false;
  bool frame_fin_ = false;
  bool in_message_ = false;
  uint64_t msg_size_ = 0;
  uint8_t ctrl_op_ = 0;
  uint8_t* ctrl_ = nullptr;  // CtrlBufs, while a control frame is read
  std::size_t ctrl_len_ = 0, ctrl_have_ = 0;
  bool got_close_ = false;
  bool inner_on_strand_ = false;  // the inner stream's executor is strand_ (set once)

  // Write side.
  std::optional<IoHandler> uh_;  // the message waiting or on the wire
  std::size_t utotal_ = 0;
  WirePtr w_;  // while anything is to be written (W, Pump)
  bool close_queued_ = false;
  bool close_sent_ = false;
  bool drop_after_close_ = false;
  bool dropped_ = false;
  bool writing_ = false;
  bool inline_end_ = false;  // the message being started may complete inline
  error_code werr_;
  bool sync_writes_ = true;    // writer_ may take writes at once (a TCP socket)
  uint64_t rng_ = 0;
};

}  // namespace

std::shared_ptr<FrameStream> NewFrameStream(StreamPtr inner, asio::any_io_executor strand,
                                            FrameStreamOptions opts, StreamPtr writer) {
  return std::make_shared<FrameStreamImpl>(std::move(inner), std::move(strand), opts,
                                           std::move(writer));
}

}  // namespace qv::platform::websocket
