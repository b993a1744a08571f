#include "internal/platform/stream/copy.h"

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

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
    // A read still pending when the copy failed completes once the caller
    // closes the streams, after it was told: its hooks may be gone by then.
    if (hooks_.on_read && !finished_) hooks_.on_read(false);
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
    if (hooks_.on_written && !finished_) hooks_.on_written(n);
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
  int held_ = 0;      // buffers taken from the pool and not given back
  bool big_ = false;  // the next read takes a large buffer
  bool reading_ = false, writing_ = false;
  bool ended_ = false, clean_ = false, finished_ = false;
};

// The copy behind CopyAcrossLoops. The source is read on its loop into
// pooled buffers that wait in a queue (at most kPiecesAhead read and not yet
// written); the destination is written on its loop with everything waiting
// in one gathered write; written buffers go back to the reader, so they
// circulate between the two threads instead of being taken on one and given
// back on the other. The reader wakes the writer only when it is idle, and
// a reader that ran out of room goes on once half the queue is written, so
// the loops wake each other about once per batch. Plain handlers hold the
// copier: whatever is pending when a loop goes away just lets go of it.
class SplitCopier final : public std::enable_shared_from_this<SplitCopier> {
 public:
  using Done = asio::any_completion_handler<void(bool)>;
  static constexpr std::size_t kPiecesAhead = 8;

  SplitCopier(StreamPtr dst, StreamPtr src, CopyHooks hooks, Done done)
      : src_(std::move(src)),
        dst_(std::move(dst)),
        src_ex_(src_->get_executor()),
        dst_ex_(dst_->get_executor()),
        hooks_(std::move(hooks)),
        done_(std::move(done)) {}

  ~SplitCopier() {
    for (auto* list : {&queue_, &free_, &writing_, &spent_}) {
      for (auto& c : *list) c.buf.reset();
    }
  }

  void Start() {
    asio::dispatch(src_ex_, [self = shared_from_this()] { self->StartRead(); });
  }

 private:
  struct Piece {
    CopyBuf buf;
    std::size_t n = 0;
  };

  // --- the source's loop ---
  void StartRead() {
    {
      std::lock_guard lk(mu_);
      if (finished_) return;  // a read unparked as the copy ended
      for (std::size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].buf.big() != big_) continue;
        rd_ = std::move(free_[i].buf);
        if (i + 1 != free_.size()) free_[i] = std::move(free_.back());
        free_.pop_back();
        break;
      }
    }
    if (rd_.data() == nullptr) rd_ = CopyBuf::Take(big_);
    if (hooks_.on_read) Hook([this] { hooks_.on_read(true); });
    src_->AsyncReadSome(asio::mutable_buffer(rd_.data(), rd_.size()),
                        asio::bind_executor(src_ex_, [self = shared_from_this()](
                                                         boost::system::error_code ec,
                                                         std::size_t n) { self->OnRead(ec, n); }));
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    if (hooks_.on_read) Hook([this] { hooks_.on_read(false); });
    // Large while reads fill their buffer, small again once one comes back
    // short of a small one (as CopyStream).
    if (n == rd_.size()) {
      big_ = true;
    } else if (n < CopyBuffers::kSize) {
      big_ = false;
    }
    CopyBuf b = std::move(rd_);
    bool wake = false, more = false, fail = false;
    {
      std::lock_guard lk(mu_);
      if (n > 0 && !finished_) {
        queue_.push_back(Piece{std::move(b), n});
        ++unwritten_;
      }
      if (ec && ec != asio::error::eof) {
        // A failed source: what it gave last is not worth waiting for.
        fail = !finished_;
        finished_ = true;
      } else if (ec) {
        ended_ = true;
      }
      if (!finished_) {
        wake = !writer_busy_;
        if (wake) writer_busy_ = true;
        more = !ended_ && unwritten_ < kPiecesAhead;
        if (!more) reader_parked_ = !ended_;
      }
    }
    b.reset();
    if (fail) return Finish(false);
    if (wake) asio::post(dst_ex_, [self = shared_from_this()] { self->Write(); });
    if (more) StartRead();
  }

  // --- the destination's loop ---
  void Write() {
    bool unpark = false, finish = false;
    {
      std::lock_guard lk(mu_);
      unwritten_ -= spent_.size();
      for (auto& c : spent_) {
        if (free_.size() <= kPiecesAhead) free_.push_back(std::move(c));
      }
      for (auto& c : queue_) writing_.push_back(std::move(c));
      queue_.clear();
      if (reader_parked_ && unwritten_ <= kPiecesAhead / 2 && !finished_) {
        reader_parked_ = false;
        unpark = true;
      }
      if (writing_.empty() && !finished_) {
        writer_busy_ = false;
        finish = ended_;
        if (finish) finished_ = true;
      }
      if (finished_ && !finish) {
        writer_busy_ = false;
        writing_.clear();
        wpos_ = woff_ = 0;
      }
    }
    spent_.clear();  // the ones not kept go back to this thread's pool
    if (unpark) asio::post(src_ex_, [self = shared_from_this()] { self->StartRead(); });
    if (finish) return Finish(true);
    if (writing_.empty()) return;
    std::array<asio::const_buffer, 16> bufs;
    std::size_t nb = 0;
    for (std::size_t i = wpos_; i < writing_.size() && nb < bufs.size(); ++i) {
      const std::size_t skip = i == wpos_ ? woff_ : 0;
      bufs[nb++] = asio::const_buffer(writing_[i].buf.data() + skip, writing_[i].n - skip);
    }
    dst_->AsyncWriteSome(
        std::span<const asio::const_buffer>(bufs.data(), nb),
        asio::bind_executor(
            dst_ex_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
              self->OnWrite(ec, n);
            }));
  }

  void OnWrite(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      bool fail = false;
      {
        std::lock_guard lk(mu_);
        fail = !finished_;
        finished_ = true;
      }
      if (fail) Finish(false);
      return;
    }
    if (hooks_.on_written) Hook([this, n] { hooks_.on_written(n); });
    while (n > 0) {
      Piece& c = writing_[wpos_];
      const std::size_t k = std::min(n, c.n - woff_);
      woff_ += k;
      n -= k;
      if (woff_ == c.n) {
        spent_.push_back(std::move(c));
        ++wpos_;
        woff_ = 0;
      }
    }
    if (wpos_ == writing_.size()) {
      writing_.clear();
      wpos_ = 0;
    }
    Write();
  }

  // Once, on either loop; the caller's handler completes on its own
  // executor.
  void Finish(bool clean) {
    {
      std::lock_guard lk(hook_mu_);  // waits for a hook running on the other loop
      told_ = true;
    }
    Done d = std::move(done_);
    auto ex = asio::get_associated_executor(d, dst_ex_);
    asio::dispatch(ex, [d = std::move(d), clean]() mutable { std::move(d)(clean); });
  }

  // The caller's hooks run only until it is told of the end: a read or a
  // write still pending then completes later (once the caller closes the
  // streams), on either loop, when what the hooks reach may be gone.
  template <class F>
  void Hook(F&& f) {
    std::lock_guard lk(hook_mu_);
    if (!told_) f();
  }

  const StreamPtr src_, dst_;
  const asio::any_io_executor src_ex_, dst_ex_;
  CopyHooks hooks_;
  Done done_;
  std::mutex hook_mu_;
  bool told_ = false;  // hook_mu_
  // The source's loop.
  CopyBuf rd_;
  bool big_ = false;
  // Between the loops.
  std::mutex mu_;
  std::vector<Piece> queue_;    // mu_: read, not yet taken by the writer
  std::vector<Piece> free_;     // mu_: written, for the next reads
  std::size_t unwritten_ = 0;   // mu_: pieces read and not yet written
  bool writer_busy_ = false;    // mu_: a write is posted or under way
  bool reader_parked_ = false;  // mu_: no read under way for want of room
  bool ended_ = false;          // mu_: the source ended cleanly
  bool finished_ = false;       // mu_: the caller has been (or is being) told
  // The destination's loop.
  std::vector<Piece> writing_;
  std::vector<Piece> spent_;  // written, on their way back to the reader
  std::size_t wpos_ = 0, woff_ = 0;
};

}  // namespace

asio::awaitable<bool> CopyAcrossLoops(StreamPtr dst, StreamPtr src, CopyHooks hooks) {
  auto init = [&](auto handler) {
    auto c = std::make_shared<SplitCopier>(std::move(dst), std::move(src), std::move(hooks),
                                           SplitCopier::Done(std::move(handler)));
    c->Start();
  };
  bool clean = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      init, asio::use_awaitable);
  co_return clean;
}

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
