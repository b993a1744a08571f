// Metered connections: every byte counted once towards the user and the
// tunnel, the user's one token bucket paid before writes and after reads,
// and the quota cut-off applied to open connections. Unthrottled users take
// the direct path (an atomic load and two atomic adds per operation); only
// throttled operations run as a coroutine that may sleep.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/memory/pool.h"
#include "internal/platform/stream/completion.h"
#include "internal/server/meter/internal.h"
#include "internal/server/meter/meter.h"

namespace qv::meter {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

enum class Woke { kOnTime, kClosed, kRetired };

class MeteredStream;

// The caller's handler behind a counting step. It answers for the caller's
// handler: the inner connection sees the caller's executor and cancellation
// slot (see the specialisations below), so counting adds neither a copy of
// the executor nor a hop through another type-erased handler. Its allocator
// is not the caller's: the caller's type-erased handler hands out an
// allocator that points into itself, which the inner connection would still
// use to free its operation after destroying this handler (and with it the
// caller's) when the operation is abandoned. See CounterAllocator.
struct Counter {
  std::shared_ptr<MeteredStream> self;
  platform::Stream::IoHandler h;
  bool wrote;
  void operator()(error_code ec, std::size_t n);
};

// The counting step's own block (the type-erased handler made for it on
// every read and write) comes from the pool kit's hand-off pool: it is made
// on the loop that starts the operation and often freed on the loop that
// completes it (an idle connection's watch completes on the agent session's
// loop), a flow that Asio's per-thread cache cannot serve (the one loop runs
// dry while the other's overflows), so each of them went to the allocator.
// Blocks the inner connection asks of the handler for its own operations
// (any other count) stay Asio's per-thread ones, as before.
template <class T>
struct CounterAllocator {
  using value_type = T;
  CounterAllocator() = default;
  template <class U>
  CounterAllocator(const CounterAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n == 1) return platform::memory::HandoffAllocator<T>().allocate(1);
    return asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) return platform::memory::HandoffAllocator<T>().deallocate(p, 1);
    asio::recycling_allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CounterAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace
}  // namespace qv::meter

template <typename Allocator>
struct boost::asio::associated_allocator<qv::meter::Counter, Allocator> {
  using type = qv::meter::CounterAllocator<void>;
  static type get(const qv::meter::Counter&, const Allocator& = Allocator()) noexcept {
    return type();
  }
};

template <typename Executor>
struct boost::asio::associated_executor<qv::meter::Counter, Executor> {
  using Inner = associated_executor<qv::platform::Stream::IoHandler, Executor>;
  using type = typename Inner::type;
  static type get(const qv::meter::Counter& c, const Executor& ex = Executor()) noexcept {
    return Inner::get(c.h, ex);
  }
};

template <typename CancellationSlot>
struct boost::asio::associated_cancellation_slot<qv::meter::Counter, CancellationSlot> {
  using Inner = associated_cancellation_slot<qv::platform::Stream::IoHandler, CancellationSlot>;
  using type = typename Inner::type;
  static type get(const qv::meter::Counter& c,
                  const CancellationSlot& slot = CancellationSlot()) noexcept {
    return Inner::get(c.h, slot);
  }
};

namespace qv::meter {
namespace {

// The counting of one wrapper: every byte once towards the user's usage and
// the tunnel's counters, then the notice threshold. An inner connection
// that reports its own bytes (ObserveBytes) calls it as each operation
// completes, so the direct path hands the caller's handler through as it is;
// for any other the wrapper's Counter calls it.
class Tally final : public platform::ByteObserver {
 public:
  Tally(std::shared_ptr<Meter::Impl> m, UserPtr us, std::shared_ptr<types::ByteCounter> extra,
        bool agent)
      : m_(std::move(m)), us_(std::move(us)), extra_(std::move(extra)), agent_(agent) {}

  void Moved(std::size_t n, bool wrote) override {
    if (n == 0) return;
    auto v = static_cast<int64_t>(n);
    bool in = agent_ ? wrote : !wrote;
    if (in) {
      us_->pendingIn.fetch_add(v, std::memory_order_relaxed);
      if (extra_) extra_->AddBytes(v, 0);
    } else {
      us_->pendingOut.fetch_add(v, std::memory_order_relaxed);
      if (extra_) extra_->AddBytes(0, v);
    }
    m_->checkAlerts(*us_);
  }

 private:
  std::shared_ptr<Meter::Impl> m_;
  UserPtr us_;
  std::shared_ptr<types::ByteCounter> extra_;
  bool agent_;
};

class MeteredStream final : public platform::Stream,
                            public std::enable_shared_from_this<MeteredStream> {
 public:
  MeteredStream(std::shared_ptr<Meter::Impl> m, UserPtr us, platform::StreamPtr inner,
                std::shared_ptr<types::ByteCounter> extra, bool agent)
      : m_(m),
        us_(us),
        inner_(std::move(inner)),
        tally_(std::allocate_shared<Tally>(platform::memory::HandoffAllocator<Tally>(),
                                           std::move(m), std::move(us), std::move(extra), agent)),
        observed_(inner_->ObserveBytes(tally_)) {}
  ~MeteredStream() override { ReleaseOnce(); }

  Executor get_executor() override { return inner_->get_executor(); }
  const platform::TLSInfo* TLS() const override { return inner_->TLS(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

  Counter Counting(IoHandler h, bool wrote) {
    return Counter{shared_from_this(), std::move(h), wrote};
  }

  // How an operation goes: straight to the inner connection (fresh limits
  // without a throttle), refused (cut off), or through the coroutine that
  // loads limits and pays the bucket.
  enum WayOf { kDirect, kCut, kSlow };
  WayOf Way() {
    // The limits' own word for it (see directUntil): no load of the limits.
    if (m_->Now().time_since_epoch().count() >= us_->directUntil.load(std::memory_order_acquire)) {
      return kSlow;
    }
    return m_->cutOff(*us_) ? kCut : kDirect;
  }
  void CutOff(IoHandler h) {
    platform::Complete(inner_->get_executor(), std::move(h), QuotaExceededCode(), std::size_t{0});
  }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (buf.size() == 0) return inner_->AsyncReadSome(buf, std::move(h));
    uint64_t epoch = closeEpoch_.load(std::memory_order_acquire);
    switch (Way()) {
      case kCut:
        return CutOff(std::move(h));
      case kDirect:
        if (observed_) return inner_->AsyncReadSome(buf, std::move(h));
        return inner_->AsyncReadSome(buf, Counting(std::move(h), false));
      case kSlow:
        break;
    }
    auto self = shared_from_this();
    Spawn(std::move(h), [self, buf, epoch]() { return self->ReadSlow(buf, epoch); });
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (total == 0 || closed_.load(std::memory_order_acquire)) {
      if (observed_) return inner_->AsyncWriteSome(bufs, std::move(h));
      return inner_->AsyncWriteSome(bufs, Counting(std::move(h), true));
    }
    uint64_t epoch = closeEpoch_.load(std::memory_order_acquire);
    switch (Way()) {
      case kCut:
        return CutOff(std::move(h));
      case kDirect:
        if (observed_) return inner_->AsyncWriteSome(bufs, std::move(h));
        return inner_->AsyncWriteSome(bufs, Counting(std::move(h), true));
      case kSlow:
        break;
    }
    // The span is consumed before this call returns: keep the descriptors.
    Bufs copy{};
    std::size_t n = std::min(bufs.size(), copy.size());
    std::copy_n(bufs.begin(), n, copy.begin());
    auto self = shared_from_this();
    Spawn(std::move(h), [self, copy, n, epoch]() { return self->WriteSlow(copy, n, epoch); });
  }

  // Both halves in one operation of the inner connection only on the
  // direct path, where each would have gone to it as it is (the limits are
  // looked at once, for the write and the read that follows it at once);
  // any other goes through this wrapper's own write and read.
  void AsyncWriteThenRead(std::span<const asio::const_buffer> bufs, asio::mutable_buffer buf,
                          WriteReadHandler h) override {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (observed_ && total > 0 && buf.size() > 0 && !closed_.load(std::memory_order_acquire) &&
        Way() == kDirect) {
      return inner_->AsyncWriteThenRead(bufs, buf, std::move(h));
    }
    platform::Stream::AsyncWriteThenRead(bufs, buf, std::move(h));
  }
  // The watch counts nothing: what arrives is counted by the read that takes it.
  bool SetIdleNotice(Executor ex, std::function<void()> notice) override {
    return inner_->SetIdleNotice(std::move(ex), std::move(notice));
  }
  bool ArmIdleNotice() override { return inner_->ArmIdleNotice(); }
  bool DisarmIdleNotice() override { return inner_->DisarmIdleNotice(); }

  void AsyncCloseWrite(DoneHandler h) override { inner_->AsyncCloseWrite(std::move(h)); }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    closeEpoch_.fetch_add(1, std::memory_order_acq_rel);
    closeSig_.Fire();
    ReleaseOnce();
    inner_->Close();
  }

 private:
  friend struct Counter;
  using Bufs = std::array<asio::const_buffer, 16>;
  using IoResult = std::pair<error_code, std::size_t>;

  void ReleaseOnce() {
    if (!released_.exchange(true, std::memory_order_acq_rel)) m_->release(*us_);
  }

  // Bytes the inner connection moved, unless it told the tally itself.
  void Count(std::size_t n, bool wrote) {
    if (!observed_) tally_->Moved(n, wrote);
  }

  template <class F>
  void Spawn(IoHandler h, F make) {
    auto fallback = inner_->get_executor();
    asio::co_spawn(asio::make_strand(fallback), make(),
                   [h = std::move(h), fallback](std::exception_ptr ep, IoResult r) mutable {
                     if (ep) r = {asio::error::operation_aborted, 0};
                     platform::Complete(fallback, std::move(h), r.first, r.second);
                   });
  }

  asio::awaitable<IoResult> ReadSlow(asio::mutable_buffer buf, uint64_t epoch) {
    Context bg;
    auto l = co_await m_->limitsFor(bg, us_, true);
    if (m_->cutOff(*us_)) co_return IoResult{QuotaExceededCode(), 0};
    if (l && l->thr && buf.size() > static_cast<std::size_t>(l->thr->burst)) {
      buf = asio::mutable_buffer(buf.data(), l->thr->burst);
    }
    platform::AsyncStream as(inner_);
    auto ec_n = co_await as.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    auto ec = std::get<0>(ec_n);
    auto n = std::get<1>(ec_n);
    if (n > 0) {
      Count(n, false);
      // Reads pay after the fact; one that failed takes the tokens without
      // sleeping, so the debt slows the user's other traffic.
      error_code paid = co_await Pay(static_cast<int64_t>(n), epoch, !ec, false);
      (void)paid;
    }
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> WriteSlow(Bufs bufs, std::size_t nb, uint64_t epoch) {
    Context bg;
    auto l = co_await m_->limitsFor(bg, us_, true);
    if (m_->cutOff(*us_)) co_return IoResult{QuotaExceededCode(), 0};
    std::size_t chunk = 0;
    if (l && l->thr) {
      // At most one burst per write: a reservation never exceeds the bucket.
      std::size_t left = static_cast<std::size_t>(l->thr->burst);
      std::size_t i = 0;
      for (; i < nb && left > 0; ++i) {
        if (bufs[i].size() > left) bufs[i] = asio::const_buffer(bufs[i].data(), left);
        left -= bufs[i].size();
        chunk += bufs[i].size();
      }
      nb = i;
      error_code ec = co_await Pay(static_cast<int64_t>(chunk), epoch, true, true);
      if (ec) co_return IoResult{ec, 0};
    }
    platform::AsyncStream as(inner_);
    std::span<const asio::const_buffer> seq(bufs.data(), nb);
    auto ec_n = co_await as.async_write_some(seq, asio::as_tuple(asio::use_awaitable));
    auto ec = std::get<0>(ec_n);
    auto n = std::get<1>(ec_n);
    Count(n, true);
    co_return IoResult{ec, n};
  }

  // Pays n bytes from the user's bucket, chunk by chunk of at most a burst.
  asio::awaitable<error_code> Pay(int64_t n, uint64_t epoch, bool may_sleep, bool cancel_on_abort) {
    while (n > 0) {
      auto l = m_->limitsNow(us_);
      if (!l || !l->thr) co_return error_code();
      std::shared_ptr<Throttle> thr = l->thr;
      int t = static_cast<int>(std::min<int64_t>(n, thr->burst));
      Time now = m_->Now();
      ratelimit::Reservation res = thr->lim->ReserveN(now, t);
      if (!res.OK()) co_return error_code();
      auto wait = res.DelayFrom(now);
      if (wait.count() > 0 && may_sleep) {
        Woke w =
            co_await SleepUntil(now + std::chrono::duration_cast<Time::duration>(wait), thr, epoch);
        if (w == Woke::kClosed) {
          if (cancel_on_abort) res.Cancel();
          co_return asio::error::operation_aborted;
        }
        if (w == Woke::kRetired) {
          // The plan changed: pay the rest with the new bucket, or not at all.
          res.Cancel();
          continue;
        }
      }
      n -= t;
    }
    co_return error_code();
  }

  asio::awaitable<Woke> SleepUntil(Time wake, std::shared_ptr<Throttle> thr, uint64_t epoch) {
    closeSig_.waiters_.fetch_add(1, std::memory_order_acq_rel);
    struct Unregister {
      Signal& s;
      ~Unregister() { s.waiters_.fetch_sub(1, std::memory_order_acq_rel); }
    } unreg{closeSig_};
    for (;;) {
      Context closed = closeSig_.Wait();
      if (closeEpoch_.load(std::memory_order_acquire) != epoch) co_return Woke::kClosed;
      Time now = m_->Now();
      if (now >= wake) co_return Woke::kOnTime;
      Context retired = thr->retired.ctx;
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
      int idx = co_await WaitFirst(left, retired, closed);
      if (idx == 0) co_return Woke::kRetired;
    }
  }

  std::shared_ptr<Meter::Impl> m_;
  UserPtr us_;
  platform::StreamPtr inner_;
  std::shared_ptr<Tally> tally_;
  // The inner connection reports its bytes to tally_ itself.
  const bool observed_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> closeEpoch_{0};
  std::atomic<bool> released_{false};
  Signal closeSig_;
};

void Counter::operator()(error_code ec, std::size_t n) {
  // The connection stays alive until the caller's handler has returned.
  std::shared_ptr<MeteredStream> s = std::move(self);
  s->Count(n, wrote);
  std::move(h)(ec, n);
}

}  // namespace

platform::StreamPtr Meter::WrapPublicConn(int64_t user_id, platform::StreamPtr conn,
                                          std::shared_ptr<types::ByteCounter> extra) {
  if (!conn) return nullptr;
  return std::make_shared<MeteredStream>(impl_, impl_->acquire(user_id), std::move(conn),
                                         std::move(extra), false);
}

platform::StreamPtr Meter::WrapAgentConn(int64_t user_id, platform::StreamPtr conn,
                                         std::shared_ptr<types::ByteCounter> extra) {
  if (!conn) return nullptr;
  // A block of the hand-off pool: a tunnel's pool of 64 idle connections
  // under many visitors wraps a new stream every few requests, on any loop.
  return std::allocate_shared<MeteredStream>(platform::memory::HandoffAllocator<MeteredStream>(),
                                             impl_, impl_->acquire(user_id), std::move(conn),
                                             std::move(extra), true);
}

}  // namespace qv::meter
