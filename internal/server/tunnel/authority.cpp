/*
 * Backs tunnel admission, limits and byte accounting with a store, and keeps one shared copy of
 * each distinct plan in use. A tunnel's start is inserted at once, while its end joins a queue
 * that one caller drains in batches. A start whose insert fails is remembered, so its end is
 * dropped instead of queued; this needs Started to finish before Ended for the same tunnel. The
 * limiter loads a user's plan through the store and wraps streams so that finished reads and
 * writes add to a counter. Both wrappers use the same direction: bytes towards the agent are "in".
 */
#include "internal/server/tunnel/authority.h"

#include <fmt/format.h>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "internal/platform/errors/check.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"

namespace qv::tunnel {

// Returns a live plan equal to p, or a new copy if there is none. The same pass closes the gaps
// left by expired entries: with [A, gone, C], C moves to slot 1 and the list shrinks to 2. Cost
// grows with the number of live plans, as each is compared in turn until one matches.
std::shared_ptr<const store::Plan> SharedPlans::Share(const store::Plan& p) {
  std::lock_guard lk(mu_);
  // Being a strong reference, this keeps the match alive until it is returned, even if its last
  // other holder lets go meanwhile.
  std::shared_ptr<const store::Plan> found;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < live_.size(); ++i) {
    auto sp = live_[i].lock();
    if (!sp) continue;  // its last holder is gone
    // No break on a match: the rest of the list must still be compacted, or the resize below would
    // cut off live entries.
    if (!found && *sp == p) found = sp;
    if (kept != i) live_[kept] = std::move(live_[i]);
    ++kept;
  }
  live_.resize(kept);
  if (found) return found;
  found = std::make_shared<const store::Plan>(p);
  // The list holds weak references, so it never keeps a plan alive by itself.
  live_.push_back(found);
  return found;
}

std::string LimitError::Error() const {
  return fmt::format("tunnel: admission denied: {} (limit {}, in use {})", Code, Limit, InUse);
}

::qv::Error MakeLimitError(LimitError e) {
  // Built in its own statement because e is moved from in the next one, and the order in which
  // call arguments are evaluated is not fixed.
  std::string text = e.Error();
  return ::qv::Error::Typed(std::move(e), std::move(text));
}

std::string String(AdmissionState s) {
  switch (s) {
    case AdmissionState::AcceptAll:
      return "accept_all";
    case AdmissionState::Draining:
      return "draining";
    case AdmissionState::Disabled:
      return "disabled";
  }
  // Reached by a value with no case above, which prints as its number. With no default label,
  // compilers can warn when a new state lacks a case.
  return fmt::format("admission_state({})", static_cast<int32_t>(s));
}

namespace {

// Bounds one store call: a single insert, or a whole batch of ends however many it holds.
constexpr auto kRecordTimeout = std::chrono::seconds(10);

class StoreAuthority final : public Authority, public UserReservationFinder {
 public:
  StoreAuthority(std::shared_ptr<store::Store> st, std::string server_id, log::Logger logger)
      : st_(std::move(st)), server_id_(std::move(server_id)), log_(std::move(logger)) {}

  Error Admit(const Context&, const TunnelOpen&) override { return {}; }

  // Runs the insert on the calling thread, under a background context so that no caller's
  // cancellation cuts it short. Failure is not returned: it is logged, and the tunnel's ID goes
  // into failed_ for Ended to find.
  void Started(const TunnelOpen& t) override {
    store::TunnelRecord rec = StartRecord(t, server_id_);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordTimeout);
    Error err = st_->InsertTunnelRecord(ctx, rec);
    cancel();
    if (err) {
      {
        std::lock_guard lk(mu_);
        failed_.insert(t.TunnelID);
      }
      log_.Error("tunnel: insert tunnel record",
                 {{"tunnel", t.TunnelID}, {"user", t.UserID}, {"err", err}});
    }
  }

  // An end is queued, and the first caller that finds nobody writing
  // writes every end queued meanwhile in one batched write, again until
  // the queue is empty; the others return at once. No caller waits for an
  // end (nothing is answered on it), so a churn of short sessions holds
  // one pool thread for its ends instead of one per end, each waiting for
  // its own commit. The writer is itself a caller of Ended (a registry's
  // counted task), so whoever waits for those tasks waits for the queue.
  void Ended(const TunnelClose& t) override {
    std::unique_lock lk(mu_);
    // Tested before NeverStarted so that the remembered ID is removed on either path. With no row
    // inserted, there is nothing to end.
    if (failed_.erase(t.TunnelID) > 0) return;
    if (t.NeverStarted) return;
    store::TunnelEnd e;
    e.TunnelID = t.TunnelID;
    e.UserID = t.UserID;
    e.EndedAt = t.EndedAt;
    e.BytesIn = t.BytesIn;
    e.BytesOut = t.BytesOut;
    e.Requests = t.Requests;
    ends_.push_back(std::move(e));
    // The current writer rechecks the queue under mu_ after its write, so it will pick up the end
    // just pushed.
    if (writing_ends_) return;
    writing_ends_ = true;
    while (!ends_.empty()) {
      std::vector<store::TunnelEnd> batch;
      // Takes the whole queue and leaves it empty for new arrivals. If B and C end while A is
      // being written, the next round writes both together.
      batch.swap(ends_);
      lk.unlock();
      try {
        writeEnds(batch);
      } catch (...) {
        // The writer's flag must fall, or every later end would queue for
        // good; this batch is lost, as a failed write's would be.
        log_.Error("tunnel: end tunnel records failed", {{"ends", batch.size()}});
      }
      lk.lock();
    }
    // Cleared under the same lock that saw the queue empty, so no end can slip in between and be
    // left without a writer.
    writing_ends_ = false;
  }

  Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override {
    return st_->GetReservedDomainByHostname(ctx, host);
  }
  Result<store::ReservedPort> LookupPort(const Context& ctx, int port) override {
    return st_->GetReservedPort(ctx, port);
  }
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override {
    return st_->ReservedPortSet(ctx);
  }
  Result<std::vector<store::ReservedDomain>> UserReservations(const Context& ctx,
                                                              int64_t user_id) override {
    return st_->ListReservedDomains(ctx, user_id);
  }
  // Sessions are not recorded here, which RecordsSessions reports as false.
  void SessionOpened(const types::SessionInfo&) override {}
  void SessionClosed(std::string_view, int64_t) override {}
  bool RecordsSessions() const override { return false; }

 private:
  // Called without mu_, so ends can queue during the write. Outcomes are matched to ends by index,
  // so each must have an entry for every element of batch, in the same order. One failed end is
  // logged without hiding the others.
  void writeEnds(const std::vector<store::TunnelEnd>& batch) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordTimeout);
    std::vector<Error> each;
    // each carries every end's outcome, the whole write's error included.
    (void)st_->EndTunnelRecordsBatched(ctx, batch, &each);
    cancel();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Error& err = each[i];
      if (!err) continue;
      log_.Error("tunnel: end tunnel record",
                 {{"tunnel", batch[i].TunnelID}, {"user", batch[i].UserID}, {"err", err}});
    }
  }

  std::shared_ptr<store::Store> st_;
  std::string server_id_;
  log::Logger log_;
  std::mutex mu_;  // guards failed_, ends_ and writing_ends_; never held over a write
  // IDs whose insert failed, each held until its Ended call.
  std::unordered_set<std::string> failed_;
  std::vector<store::TunnelEnd> ends_;  // queued for the next write
  bool writing_ends_ = false;           // a caller is writing ends
};

class StoreLimiter final : public Limiter {
 public:
  explicit StoreLimiter(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  void AddRequest(int64_t) override {}
  boost::asio::awaitable<bool> QuotaExceeded(Context, int64_t) override { co_return false; }
  // Looks up the user, then the plan that user's PlanID names; a failed user lookup is returned as
  // the result.
  boost::asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override {
    // The callable owns its copy of the store pointer and context, so nothing after the suspension
    // touches this limiter.
    std::shared_ptr<store::Store> st = st_;
    auto load = [st, ctx, user_id]() -> Result<store::Plan> {
      auto user = st->GetUser(ctx, user_id);
      if (!user.ok()) return user.error();
      return st->GetPlan(ctx, user->PlanID);
    };
    Result<store::Plan> r = co_await Blocking(std::move(load));
    co_return r;
  }
  platform::StreamPtr WrapAgentConn(int64_t, platform::StreamPtr conn,
                                    std::shared_ptr<types::ByteCounter> counter) override {
    return NewCountingConn(std::move(conn), std::move(counter), false);
  }
  platform::StreamPtr WrapPublicConn(int64_t, platform::StreamPtr conn,
                                     std::shared_ptr<types::ByteCounter> counter) override {
    return NewCountingConn(std::move(conn), std::move(counter), true);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

// Completes the caller's handler after counting, keeping the caller's
// executor and cancellation slot so that Await still cuts the wait short.
struct CountingHandler {
  platform::Stream::IoHandler h;
  std::shared_ptr<types::ByteCounter> counter;
  bool count_in;

  using executor_type = boost::asio::any_completion_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;
  executor_type get_executor() const noexcept {
    // Falls back to an empty executor when the handler has none associated.
    return boost::asio::get_associated_executor(h, executor_type());
  }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(h);
  }
  void operator()(boost::system::error_code ec, std::size_t n) {
    // Bytes count even when ec is set, since a transfer may fail after moving some. A null counter
    // turns counting off, but the handler still runs.
    if (n > 0 && counter) {
      if (count_in) {
        counter->AddBytes(static_cast<int64_t>(n), 0);
      } else {
        counter->AddBytes(0, static_cast<int64_t>(n));
      }
    }
    // The handler is consumed here, so this may be called once. Counting comes first, so the total
    // is up to date when the handler runs.
    std::move(h)(ec, n);
  }
};

// Forwards everything to the wrapped stream and changes only the handlers of reads and writes.
// Each handler has its own share of the counter, so an operation in flight can still count after
// this object is gone.
class CountingConn final : public platform::Stream {
 public:
  CountingConn(platform::StreamPtr s, std::shared_ptr<types::ByteCounter> c, bool public_side)
      : s_(std::move(s)), c_(std::move(c)), public_(public_side) {}
  Executor get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override {
    // Public side: a read moves bytes towards the agent ("in").
    s_->AsyncReadSome(buf, CountingHandler{std::move(handler), c_, public_});
  }
  // The opposite of a read: 200 bytes written on the public side are added as out, and 200 written
  // on the agent side as in.
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler handler) override {
    s_->AsyncWriteSome(bufs, CountingHandler{std::move(handler), c_, !public_});
  }
  void AsyncCloseWrite(DoneHandler handler) override { s_->AsyncCloseWrite(std::move(handler)); }
  void Close() override { s_->Close(); }
  const platform::TLSInfo* TLS() const override { return s_->TLS(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  std::string LocalAddress() const override { return s_->LocalAddress(); }

 private:
  platform::StreamPtr s_;
  std::shared_ptr<types::ByteCounter> c_;
  bool public_;
};

}  // namespace

std::shared_ptr<Authority> NewStoreAuthority(std::shared_ptr<store::Store> st,
                                             std::string server_id, log::Logger logger) {
  // Methods use the store pointer without testing it, so null is stopped here; the overload below
  // passes through this check too.
  QV_CHECK(st, "tunnel: NewStoreAuthority requires a store");
  return std::make_shared<StoreAuthority>(std::move(st), std::move(server_id), std::move(logger));
}

std::shared_ptr<Authority> NewStoreAuthority(std::shared_ptr<store::Store> st,
                                             std::string server_id) {
  return NewStoreAuthority(std::move(st), std::move(server_id), log::Logger::Default());
}

// Binds a user ID to this limiter and forwards through its virtual methods, so a subclass's
// overrides apply. The result holds a plain pointer, so the limiter must outlive it.
std::shared_ptr<UserLimiter> Limiter::ForUser(int64_t user_id) {
  struct ByID final : UserLimiter {
    Limiter* lim;
    int64_t id;
    ByID(Limiter* l, int64_t i) : lim(l), id(i) {}
    void AddRequest() override { lim->AddRequest(id); }
    boost::asio::awaitable<bool> QuotaExceeded(Context ctx) override {
      co_return co_await lim->QuotaExceeded(std::move(ctx), id);
    }
  };
  return std::make_shared<ByID>(this, user_id);
}

std::shared_ptr<Limiter> NewStoreLimiter(std::shared_ptr<store::Store> st) {
  return std::make_shared<StoreLimiter>(std::move(st));
}

platform::StreamPtr NewCountingConn(platform::StreamPtr conn,
                                    std::shared_ptr<types::ByteCounter> counter, bool public_side) {
  return std::make_shared<CountingConn>(std::move(conn), std::move(counter), public_side);
}

}  // namespace qv::tunnel
