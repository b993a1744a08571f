#include "internal/platform/tasks/timer_lanes.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <mutex>

#include "internal/platform/tasks/runtime.h"

namespace qv {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The per-loop queue, kept by the loop's io_context.
class LoopTimerLanes final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopTimerLanes(asio::execution_context& ctx) : service(ctx) {}
  std::mutex mu;
  std::shared_ptr<TimerLanes> queue;  // made by the first For on the loop; under mu

 private:
  void shutdown() override {
    std::shared_ptr<TimerLanes> q;
    {
      std::lock_guard lk(mu);
      q.swap(queue);
    }
    if (q) q->Shutdown();
  }
};

}  // namespace

std::shared_ptr<TimerLanes> TimerLanes::For(const asio::any_io_executor& serial) {
  if (serial.target<asio::strand<asio::any_io_executor>>() == nullptr && Runtime::Of(serial)) {
    auto& ctx = asio::query(serial, asio::execution::context);
    auto& svc = asio::use_service<LoopTimerLanes>(ctx);
    // Owners may be made off the loop (their operations then hop onto it).
    std::lock_guard lk(svc.mu);
    if (!svc.queue) svc.queue = std::make_shared<TimerLanes>(serial);
    return svc.queue;
  }
  return std::make_shared<TimerLanes>(serial);
}

TimerLanes::TimerLanes(asio::any_io_executor serial) : ex_(std::move(serial)) {
  timer_.emplace(ex_);
}

TimerLanes::~TimerLanes() = default;

void LaneTimer::Arm(const std::shared_ptr<TimerLanes>& q, std::chrono::nanoseconds d,
                    std::shared_ptr<void> owner, Fire fire) {
  std::shared_ptr<void> old;  // released last: it may be owner itself
  if (lane_) {
    old = std::move(owner_);
    lane_->queue->Unlink(*this);
  }
  if (q->shut_) return;  // the loop is gone: nothing would ever fire
  owner_ = std::move(owner);
  fire_ = fire;
  q->Link(*this, d);
  // The timer already waits for a time no later than this entry's (and,
  // as always, no later than every other head's): nothing to change, and
  // no walk of the lanes for each of the thousands of streams a second a
  // loop arms and disarms.
  if (q->waiting_ && q->wait_at_ <= at_) return;
  q->Schedule();
}

void LaneTimer::Cancel() {
  if (!lane_) return;
  // The queue outlives every entry linked into it (the owner holds it).
  TimerLanes* q = lane_->queue;
  auto owner = std::move(owner_);
  q->Unlink(*this);
  // Removing an entry makes no entry due earlier: a wait in progress stays
  // as it is (see Schedule), unless nothing is left to wait for.
  if (q->waiting_ && q->armed_ > 0) return;
  q->Schedule();
}

void TimerLanes::Link(LaneTimer& d, std::chrono::nanoseconds delay) {
  TimerLane* lane = nullptr;
  for (auto& l : lanes_) {
    if (l->delay == delay) {
      lane = l.get();
      break;
    }
  }
  if (!lane) {
    lanes_.push_back(std::make_unique<TimerLane>());
    lane = lanes_.back().get();
    lane->delay = delay;
    lane->queue = this;
  }
  d.at_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delay);
  d.lane_ = lane;
  d.next_ = nullptr;
  d.prev_ = lane->tail;
  if (lane->tail) {
    lane->tail->next_ = &d;
  } else {
    lane->head = &d;
  }
  lane->tail = &d;
  ++lane->size;
  ++armed_;
}

void TimerLanes::Unlink(LaneTimer& d) {
  TimerLane* lane = d.lane_;
  if (d.prev_) {
    d.prev_->next_ = d.next_;
  } else {
    lane->head = d.next_;
  }
  if (d.next_) {
    d.next_->prev_ = d.prev_;
  } else {
    lane->tail = d.prev_;
  }
  d.prev_ = d.next_ = nullptr;
  d.lane_ = nullptr;
  --lane->size;
  --armed_;
}

void TimerLanes::Schedule() {
  if (firing_ || shut_) return;  // OnTimer schedules once it is done
  if (armed_ == 0) {
    // Nothing to wait for: the loop may run out of work.
    if (waiting_) {
      waiting_ = false;
      ++gen_;
      timer_->cancel();
    }
    return;
  }
  auto earliest = SteadyClock::time_point::max();
  for (auto& l : lanes_) {
    if (l->head && l->head->at_ < earliest) earliest = l->head->at_;
  }
  // A wait that ends earlier than needed is left alone: it finds nothing
  // due and waits again, which costs less than a new wait at every disarm.
  if (waiting_ && wait_at_ <= earliest) return;
  waiting_ = true;
  wait_at_ = earliest;
  uint64_t gen = ++gen_;
  ++waits_;
  timer_->expires_at(earliest);
  timer_->async_wait([w = weak_from_this(), gen](const boost::system::error_code&) {
    if (auto q = w.lock()) q->OnTimer(gen);
  });
}

void TimerLanes::OnTimer(uint64_t gen) {
  if (gen != gen_ || shut_) return;  // a wait replaced or stopped since
  waiting_ = false;
  firing_ = true;
  auto self = shared_from_this();
  auto now = SteadyClock::now();
  // Lanes may be added while entries fire (an owner arms a new delay): by
  // index, and each lane at most as many times as it held entries when its
  // turn came, so an entry re-armed with no delay waits for the next round.
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    TimerLane* lane = lanes_[i].get();
    for (std::size_t n = lane->size; n > 0 && lane->head && lane->head->at_ <= now; --n) {
      LaneTimer* d = lane->head;
      auto owner = std::move(d->owner_);
      LaneTimer::Fire fire = d->fire_;
      Unlink(*d);
      fire(owner.get());
      if (shut_) break;
    }
  }
  firing_ = false;
  Schedule();
}

void TimerLanes::Shutdown() {
  if (shut_) return;
  shut_ = true;
  ++gen_;
  std::vector<std::shared_ptr<void>> owners;  // released once every entry is unlinked
  owners.reserve(armed_);
  for (auto& l : lanes_) {
    while (l->head) {
      owners.push_back(std::move(l->head->owner_));
      Unlink(*l->head);
    }
  }
  timer_.reset();
  owners.clear();
}

}  // namespace qv
