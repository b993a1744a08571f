#include "internal/platform/stream/copy.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <span>
#include <utility>

namespace qv::platform {

namespace asio = boost::asio;

namespace {

// A buffer from one of the two copy pools, given back when dropped.
class CopyBuf {
 public:
  CopyBuf() = default;
  static CopyBuf Take(bool big) {
    CopyBuf b;
    b.big_ = big;
    b.p_ = big ? BigCopyBuffers::Take() : CopyBuffers::Take();
    return b;
  }
  CopyBuf(CopyBuf&& o) noexcept : p_(std::exchange(o.p_, nullptr)), big_(o.big_) {}
  CopyBuf& operator=(CopyBuf&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      big_ = o.big_;
    }
    return *this;
  }
  CopyBuf(const CopyBuf&) = delete;
  CopyBuf& operator=(const CopyBuf&) = delete;
  ~CopyBuf() { reset(); }

  char* data() const { return p_; }
  std::size_t size() const { return big_ ? BigCopyBuffers::kSize : CopyBuffers::kSize; }
  bool big() const { return big_; }
  void reset() {
    if (p_ == nullptr) return;
    if (big_) {
      BigCopyBuffers::Give(std::exchange(p_, nullptr));
    } else {
      CopyBuffers::Give(std::exchange(p_, nullptr));
    }
  }

 private:
  char* p_ = nullptr;
  bool big_ = false;
};

// The copy behind CopyStream, driven by plain completion handlers (a
// coroutine would add a frame resumption per read and write). Filled
// buffers wait in a ring (head_ the oldest, cnt_ how many) and a read goes
// into one more. While the destination takes bytes as fast as they come,
// two buffers take turns (one being read into, one being written). When it
// holds them back (a multiplexed stream whose send window is spent), reads
// go on into up to kCopyBuffers (at most kMaxHeld bytes), and the next write
// hands over everything filled at once: the window that a grant opens is
// used by one large frame instead of a train of small ones, each a round of
// both peers' loops. Reads are small until one fills its buffer (the source
// holds more than it took), then large until one comes back short of a
// small buffer: a bulk transfer pays a system call per 128 KiB on each side
// instead of per 32 KiB, and a quiet copy waits with a small buffer. Buffers
// beyond two, and large ones once reads are small again, go back to the pool
// as soon as they are written out, so a copy holds more only while it is
// busy or held back. The copier owns itself through its pending operations;
// the buffers go back to the pool once no operation can touch them any more.
class Copier final : public std::enable_shared_from_this<Copier> {
 public:
  using Done = asio::any_completion_handler<void(bool)>;
  static constexpr int kCopyBuffers = 4;
  static constexpr int kKeptBuffers = 2;
  static constexpr std::size_t kMaxHeld = 256 * 1024;

  Copier(asio::any_io_executor ex, StreamPtr dst, StreamPtr src, CopyHooks hooks, Done done)
      : ex_(std::move(ex)),
        loop_(ex_.target<asio::io_context::executor_type>()),
        dst_(std::move(dst)),
        src_(std::move(src)),
        hooks_(std::move(hooks)),
        done_(std::move(done)) {
    spare_[nspare_++] = CopyBuf::Take(false);
    held_ = 1;
  }
  void Start() { StartRead(); }

 private:
  void StartRead() {
    int found = -1;
    for (int i = nspare_ - 1; i >= 0; --i) {
      if (spare_[i].big() == big_) {
        found = i;
        break;
      }
    }
    if (found >= 0) {
      rd_ = std::move(spare_[found]);
      if (found != nspare_ - 1) spare_[found] = std::move(spare_[nspare_ - 1]);
      --nspare_;
    } else {
      rd_ = CopyBuf::Take(big_);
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
    if (n == rd_.size()) {
      big_ = true;
    } else if (n < CopyBuffers::kSize) {
      big_ = false;
    }
    if (n > 0 && !finished_) {
      int idx = (head_ + cnt_) % kCopyBuffers;
      ring_[idx] = std::move(rd_);
      len_[idx] = n;
      ++cnt_;
      buffered_ += n;
    } else {
      Keep(std::move(rd_));
    }
    if (!big_) DropBigSpares();
    if (ec) {
      ended_ = true;
      clean_ = ec == asio::error::eof;
    }
    Advance();
  }

  // A buffer no read or write uses: kept for the next reads, or given back.
  void Keep(CopyBuf b) {
    if (held_ > kKeptBuffers || (b.big() && !big_)) {
      b.reset();
      --held_;
      return;
    }
    spare_[nspare_++] = std::move(b);
  }

  void DropBigSpares() {
    for (int i = nspare_ - 1; i >= 0; --i) {
      if (!spare_[i].big()) continue;
      spare_[i].reset();
      --held_;
      if (i != nspare_ - 1) spare_[i] = std::move(spare_[nspare_ - 1]);
      --nspare_;
    }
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
    buffered_ -= n;
    while (cnt_ > 0 && off_ >= len_[head_]) {
      off_ -= len_[head_];
      len_[head_] = 0;
      Keep(std::move(ring_[head_]));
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
    const std::size_t next = big_ ? BigCopyBuffers::kSize : CopyBuffers::kSize;
    if (!ended_ && !reading_ && cnt_ < kCopyBuffers && buffered_ + next <= kMaxHeld) StartRead();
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
  CopyBuf rd_;                   // being read into
  CopyBuf ring_[kCopyBuffers];   // filled, in order from head_
  CopyBuf spare_[kCopyBuffers];  // empty, kept for the next reads
  std::size_t len_[kCopyBuffers] = {};
  std::size_t off_ = 0;       // bytes of the head buffer already written
  std::size_t buffered_ = 0;  // bytes in the ring not yet written
  int head_ = 0;
  int cnt_ = 0;
  int nspare_ = 0;
  int held_ = 0;  // buffers taken from the pool and not given back
  bool big_ = false;  // the next read takes a large buffer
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
