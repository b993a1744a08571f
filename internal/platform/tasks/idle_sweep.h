// Objects of one loop that went idle, swept once they have stayed idle long
// enough to give back what they hold (buffers, an armed timer), with no timer
// of their own: the loop's own hot paths (a wait for input, a writer running
// dry) call Maybe, which looks at the queue at most twice per idle span.
// Entries hold the objects weakly and carry the mark of the idle spell they
// stand for, so an object that was busy since (its mark moved on) is skipped.
// One instance per loop thread (thread_local), touched by that thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace qv {

template <class T>
class IdleSweep {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleSweep(Clock::duration after) : after_(after) {}

  // Notes that obj went idle now, in its spell `mark`, then sweeps if due.
  // expired(T&, mark) runs for each object idle for `after` or longer; it
  // checks that the object is still in that spell before acting.
  template <class F>
  void Note(std::weak_ptr<T> obj, std::uint32_t mark, Clock::time_point now, F&& expired) {
    waiting_.push_back({std::move(obj), now, mark});
    Maybe(now, std::forward<F>(expired));
  }

  template <class F>
  void Maybe(Clock::time_point now, F&& expired) {
    if (waiting_.empty() || now - last_sweep_ < after_ / 2) return;
    last_sweep_ = now;
    while (!waiting_.empty() && now - waiting_.front().since >= after_) {
      Entry e = std::move(waiting_.front());
      waiting_.pop_front();
      if (auto obj = e.obj.lock()) expired(*obj, e.mark);
    }
  }

  std::size_t Size() const { return waiting_.size(); }

 private:
  struct Entry {
    std::weak_ptr<T> obj;
    Clock::time_point since;
    std::uint32_t mark;
  };
  Clock::duration after_;
  std::deque<Entry> waiting_;  // in the order the spells began
  Clock::time_point last_sweep_{};
};

}  // namespace qv
