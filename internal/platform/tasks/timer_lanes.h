// Deadlines that many owners on one loop serve with one timer: an idle
// connection's keep-alive is an entry in its own record instead of a timer
// and a pending wait of its own. Entries armed with the same delay expire in
// the order they were armed, so each delay is a list (arming appends,
// disarming unlinks, both O(1) with no allocation), and the loop's one timer
// waits for the earliest head among the lists.
//
// Unlike the loop's queue of context deadlines (a table under a lock,
// disarmed from any thread, a node per deadline), an entry here lives in its
// owner and everything runs on the queue's serial executor (a loop of a
// Runtime, or a strand): arming, cancelling and firing, with no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class LaneTimer;
class TimerLanes;

// The entries armed with one delay, oldest first: each was armed later than
// the one before it, so its deadline is never earlier.
struct TimerLane {
  TimerLanes* queue = nullptr;
  std::chrono::nanoseconds delay{};
  LaneTimer* head = nullptr;
  LaneTimer* tail = nullptr;
  std::size_t size = 0;
};

// One owner's deadline, kept inside the owner's record. While armed it holds
// the owner (as a pending timer wait holds its handler's captures), so the
// owner lives until the deadline fires or is cancelled; the owner's last
// reference can therefore never drop while its entry is linked.
class LaneTimer {
 public:
  using Fire = void (*)(void* owner);

  LaneTimer() = default;
  LaneTimer(const LaneTimer&) = delete;
  LaneTimer& operator=(const LaneTimer&) = delete;

  // Arms to fire after d (again if already armed: the old time is dropped);
  // fire(owner.get()) runs on q's executor, with the entry already disarmed
  // and the owner held until it returns. Call on q's executor.
  void Arm(const std::shared_ptr<TimerLanes>& q, std::chrono::nanoseconds d,
           std::shared_ptr<void> owner, Fire fire);
  // Disarms; it no longer fires. The owner's hold is released before the
  // return: a caller inside the owner keeps its own reference.
  void Cancel();
  bool armed() const { return lane_ != nullptr; }

 private:
  friend class TimerLanes;
  LaneTimer* prev_ = nullptr;
  LaneTimer* next_ = nullptr;
  TimerLane* lane_ = nullptr;  // non-null while armed
  std::chrono::steady_clock::time_point at_{};
  std::shared_ptr<void> owner_;
  Fire fire_ = nullptr;
};

class TimerLanes : public std::enable_shared_from_this<TimerLanes> {
 public:
  // The queue of serial's loop when serial is a loop of a live Runtime
  // (every owner on that loop shares it, and it lives as long as the loop's
  // io_context); else a new queue of its own on serial (a strand), for one
  // owner or for whoever shares the returned pointer.
  static std::shared_ptr<TimerLanes> For(const boost::asio::any_io_executor& serial);

  explicit TimerLanes(boost::asio::any_io_executor serial);
  ~TimerLanes();
  TimerLanes(const TimerLanes&) = delete;
  TimerLanes& operator=(const TimerLanes&) = delete;

  // Entries armed now (on the queue's executor).
  std::size_t Armed() const { return armed_; }
  // Timer waits started so far (a test's view of how many wake-ups the queue
  // costs).
  std::size_t Waits() const { return waits_; }
  // Disarms every entry, releasing its owner, and stops the timer for good;
  // the loop's io_context calls it when it shuts down.
  void Shutdown();

 private:
  friend class LaneTimer;
  void Link(LaneTimer& d, std::chrono::nanoseconds delay);
  void Unlink(LaneTimer& d);
  // Makes the timer wait for the earliest armed entry (or stop waiting when
  // none is armed).
  void Schedule();
  void OnTimer(uint64_t gen);

  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::steady_timer> timer_;
  std::vector<std::unique_ptr<TimerLane>> lanes_;
  std::size_t armed_ = 0;
  std::size_t waits_ = 0;
  bool waiting_ = false;
  bool firing_ = false;
  bool shut_ = false;
  uint64_t gen_ = 0;
  std::chrono::steady_clock::time_point wait_at_{};
};

}  // namespace qv
