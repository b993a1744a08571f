#include "internal/platform/stream/copy.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <span>

namespace qv::platform {

namespace asio = boost::asio;

namespace {

// The copy behind CopyStream, driven by plain completion handlers (a
// coroutine would add a frame resumption per read and write). Filled
// buffers wait in a ring (head_ the oldest, cnt_ how many) and a read goes
// into one more. While the destination takes bytes as fast as they come,
// two buffers take turns (one being read into, one being written). When it
// holds them back (a multiplexed stream whose send window is spent), reads
// go on into up to kCopyBuffers, and the next write hands over everything
// filled at once: the window that a grant opens is used by one large frame
// instead of a train of 32 KiB ones, each a round of both peers' loops.
// Buffers beyond two go back to the pool as soon as they are written out,
// so a copy holds more only while it is held back. The copier owns itself
// through its pending operations; the buffers go back to the pool once no
// operation can touch them any more.
class Copier final : public std::enable_shared_from_this<Copier> {
 public:
  using Done = asio::any_completion_handler<void(bool)>;
  static constexpr int kCopyBuffers = 4;
  static constexpr int kKeptBuffers = 2;

  Copier(asio::any_io_executor ex, StreamPtr dst, StreamPtr src, CopyHooks hooks, Done done)
      : ex_(std::move(ex)),
        loop_(ex_.target<asio::io_context::executor_type>()),
        dst_(std::move(dst)),
        src_(std::move(src)),
        hooks_(std::move(hooks)),
        done_(std::move(done)) {
    spare_[nspare_++] = Buffer::Take();
    held_ = 1;
  }
  void Start() { StartRead(); }

 private:
  void StartRead() {
    if (nspare_ > 0) {
      rd_ = std::move(spare_[--nspare_]);
    } else {
      rd_ = Buffer::Take();
      ++held_;
    }
    reading_ = true;
    if (hooks_.on_read) hooks_.on_read(true);
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->OnRead(ec, n);
    };
    asio::mutable_buffer b(rd_.data(), rd_.size());
    if (loop_) {
      src_->AsyncReadSome(b, asio::bind_executor(*loop_, std::move(done)));
    } else {
      src_->AsyncReadSome(b, asio::bind_executor(ex_, std::move(done)));
    }
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (hooks_.on_read) hooks_.on_read(false);
    if (n > 0 && !finished_) {
      int idx = (head_ + cnt_) % kCopyBuffers;
      ring_[idx] = std::move(rd_);
      len_[idx] = n;
      ++cnt_;
    } else {
      spare_[nspare_++] = std::move(rd_);
    }
    if (ec) {
      ended_ = true;
      clean_ = ec == asio::error::eof;
    }
    Advance();
  }

  void StartWrite() {
    writing_ = true;
    std::array<asio::const_buffer, kCopyBuffers> bufs;
    for (int i = 0; i < cnt_; ++i) {
      int idx = (head_ + i) % kCopyBuffers;
      std::size_t skip = i == 0 ? off_ : 0;
      bufs[i] = asio::const_buffer(ring_[idx].data() + skip, len_[idx] - skip);
    }
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->OnWrite(ec, n);
    };
    std::span<const asio::const_buffer> span(bufs.data(), cnt_);
    if (loop_) {
      dst_->AsyncWriteSome(span, asio::bind_executor(*loop_, std::move(done)));
    } else {
      dst_->AsyncWriteSome(span, asio::bind_executor(ex_, std::move(done)));
    }
  }

  void OnWrite(boost::system::error_code ec, std::size_t n) {
    writing_ = false;
    if (ec) {
      ended_ = true;
      clean_ = false;
      cnt_ = 0;
      Finish(false);
      return;
    }
    if (hooks_.on_written) hooks_.on_written(n);
    off_ += n;
    while (cnt_ > 0 && off_ >= len_[head_]) {
      off_ -= len_[head_];
      len_[head_] = 0;
      // Written out: beyond the two that take turns, it goes back.
      if (held_ > kKeptBuffers) {
        ring_[head_].reset();
        --held_;
      } else {
        spare_[nspare_++] = std::move(ring_[head_]);
      }
      head_ = (head_ + 1) % kCopyBuffers;
      --cnt_;
    }
    Advance();
  }

  // Issues what can go now: the write of what is filled, a read into a free
  // buffer; reports once the source has ended and all is written.
  void Advance() {
    if (finished_) return;
    if (ended_ && !clean_) {
      // A failed source: what it gave last is not worth waiting for.
      Finish(false);
      return;
    }
    if (cnt_ > 0 && !writing_) StartWrite();
    if (!ended_ && !reading_ && cnt_ < kCopyBuffers) StartRead();
    if (ended_ && cnt_ == 0 && !writing_) Finish(clean_);
  }

  void Finish(bool clean) {
    if (finished_) return;
    finished_ = true;
    Done d = std::move(done_);
    std::move(d)(clean);
  }

  // The caller's loop: both streams' completions run there, so a copy
  // between streams of two loops (a visitor's socket and a multiplexed
  // stream of another loop's session) never runs its halves at once.
  // Bound as the loop's own executor where there is one: a type-erased
  // handler asked for an executor that is itself type-erased makes a copy
  // that never fits in place (an allocation on every completion).
  asio::any_io_executor ex_;
  const asio::io_context::executor_type* loop_;
  StreamPtr dst_, src_;
  CopyHooks hooks_;
  Done done_;
  using Buffer = memory::Lease<CopyBuffers>;
  Buffer rd_;                   // being read into
  Buffer ring_[kCopyBuffers];   // filled, in order from head_
  Buffer spare_[kCopyBuffers];  // empty, kept for the next reads
  std::size_t len_[kCopyBuffers] = {};
  std::size_t off_ = 0;  // bytes of the head buffer already written
  int head_ = 0;
  int cnt_ = 0;
  int nspare_ = 0;
  int held_ = 0;  // buffers taken from the pool and not given back
  bool reading_ = false, writing_ = false;
  bool ended_ = false, clean_ = false, finished_ = false;
};

}  // namespace

asio::awaitable<bool> CopyStream(StreamPtr dst, StreamPtr src, CopyHooks hooks) {
  auto init = [&](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto c = std::make_shared<Copier>(std::move(ex), std::move(dst), std::move(src),
                                      std::move(hooks), Copier::Done(std::move(handler)));
    c->Start();
  };
  bool clean = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      init, asio::use_awaitable);
  co_return clean;
}

}  // namespace qv::platform
