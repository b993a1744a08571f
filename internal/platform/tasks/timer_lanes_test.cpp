#include "internal/platform/tasks/timer_lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/serial.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// An owner with one timer: records when and in which order it fired.
struct Owner {
  LaneTimer timer;
  int name = 0;
  std::vector<int>* order = nullptr;
  SteadyClock::time_point fired_at{};
  int fired = 0;
  static void Fire(void* p) {
    auto* o = static_cast<Owner*>(p);
    ++o->fired;
    o->fired_at = SteadyClock::now();
    if (o->order) o->order->push_back(o->name);
  }
};

// Runs fn on ex and waits for it.
template <class F>
void On(const asio::any_io_executor& ex, F fn) {
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

// Polls cond on ex until it holds or 30 s pass.
template <class F>
bool WaitOn(const asio::any_io_executor& ex, F cond) {
  auto until = SteadyClock::now() + 30s;
  while (SteadyClock::now() < until) {
    bool ok = false;
    On(ex, [&] { ok = cond(); });
    if (ok) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(TimerLanesTest, EveryOwnerOnALoopSharesTheLoopsQueueAndEachLoopHasItsOwn) {
  Runtime rt(2);
  std::shared_ptr<TimerLanes> a, b, c, s;
  On(rt.LoopExecutor(0), [&] {
    a = TimerLanes::For(SerialExecutor(rt.LoopExecutor(0)));
    b = TimerLanes::For(SerialExecutor(rt.LoopExecutor(0)));
  });
  On(rt.LoopExecutor(1), [&] { c = TimerLanes::For(rt.LoopExecutor(1)); });
  s = TimerLanes::For(asio::make_strand(rt.LoopExecutor(0)));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, s);  // a strand's owner gets a queue of its own
  if (rt.LoopCount() > 1) {
    EXPECT_NE(a, c);
  } else {
    EXPECT_EQ(a, c);  // QV_RUNTIME_LOOPS=1: the same loop
  }
}

// Entries of several delays, armed in an order unlike their deadlines, fire
// in deadline order, each not before its time, from one timer wait per
// distinct wake-up.
TEST(TimerLanesTest, EntriesFireInDeadlineOrderAndNotBeforeTheirTime) {
  Runtime rt(1);
  auto ex = rt.LoopExecutor(0);
  std::vector<int> order;
  struct Case {
    int name;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {{3, 300ms}, {1, 100ms}, {4, 300ms}, {2, 200ms}, {5, 400ms}};
  std::vector<std::shared_ptr<Owner>> owners;
  std::vector<SteadyClock::time_point> armed;
  std::shared_ptr<TimerLanes> q;
  On(ex, [&] {
    q = TimerLanes::For(ex);
    for (const auto& c : cases) {
      auto o = std::make_shared<Owner>();
      o->name = c.name;
      o->order = &order;
      armed.push_back(SteadyClock::now());
      o->timer.Arm(q, c.delay, o, &Owner::Fire);
      owners.push_back(o);
    }
    EXPECT_EQ(q->Armed(), 5u);
  });
  ASSERT_TRUE(WaitOn(ex, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < owners.size(); ++i) {
    EXPECT_EQ(owners[i]->fired, 1);
    EXPECT_GE(owners[i]->fired_at - armed[i], cases[i].delay) << cases[i].name;
    EXPECT_FALSE(owners[i]->timer.armed());
  }
  On(ex, [&] { EXPECT_EQ(q->Armed(), 0u); });
}

TEST(TimerLanesTest, ReArmingPostponesAndCancellingStopsTheFiring) {
  Runtime rt(1);
  auto ex = rt.LoopExecutor(0);
  std::vector<int> order;
  auto moved = std::make_shared<Owner>();
  auto cancelled = std::make_shared<Owner>();
  auto marker = std::make_shared<Owner>();
  moved->name = 1;
  cancelled->name = 2;
  marker->name = 3;
  for (auto* o : {moved.get(), cancelled.get(), marker.get()}) o->order = &order;
  std::shared_ptr<TimerLanes> q;
  On(ex, [&] {
    q = TimerLanes::For(ex);
    moved->timer.Arm(q, 50ms, moved, &Owner::Fire);
    cancelled->timer.Arm(q, 50ms, cancelled, &Owner::Fire);
    marker->timer.Arm(q, 150ms, marker, &Owner::Fire);
    // The first entry goes behind the marker; the second never fires.
    moved->timer.Arm(q, 300ms, moved, &Owner::Fire);
    cancelled->timer.Cancel();
    EXPECT_FALSE(cancelled->timer.armed());
  });
  ASSERT_TRUE(WaitOn(ex, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  EXPECT_EQ(cancelled->fired, 0);
}

// While armed, an entry holds its owner; firing or cancelling lets it go,
// and an owner's callback may arm it again (a keep-alive's next round).
TEST(TimerLanesTest, AnArmedEntryHoldsItsOwnerUntilItFiresOrIsCancelled) {
  Runtime rt(1);
  auto ex = rt.LoopExecutor(0);
  struct Again {
    LaneTimer timer;
    std::shared_ptr<TimerLanes> q;
    std::weak_ptr<Again> self;
    int rounds = 0;
    static void Fire(void* p) {
      auto* a = static_cast<Again*>(p);
      if (++a->rounds < 3) a->timer.Arm(a->q, 0ms, a->self.lock(), &Again::Fire);
    }
  };
  std::weak_ptr<Again> w_fired;
  std::weak_ptr<Owner> w_cancelled;
  On(ex, [&] {
    auto q = TimerLanes::For(ex);
    auto a = std::make_shared<Again>();
    a->q = q;
    a->self = a;
    a->timer.Arm(q, 10ms, a, &Again::Fire);
    w_fired = a;
    auto o = std::make_shared<Owner>();
    o->timer.Arm(q, 1h, o, &Owner::Fire);
    w_cancelled = o;
  });
  On(ex, [&] { EXPECT_FALSE(w_cancelled.expired()); });
  ASSERT_TRUE(WaitOn(ex, [&] { return w_fired.expired(); }));  // three rounds, then let go
  On(ex, [&] {
    auto o = w_cancelled.lock();
    ASSERT_TRUE(o);
    o->timer.Cancel();
  });
  EXPECT_TRUE(w_cancelled.expired());
}

// A queue with nothing armed waits for nothing: an io_context run by hand
// runs out of work once its last entry fired or was cancelled, and an
// io_context destroyed with entries armed lets their owners go.
TEST(TimerLanesTest, AQueueWithNothingArmedKeepsNoWorkAndADestroyedLoopLetsOwnersGo) {
  std::weak_ptr<Owner> held;
  {
    asio::io_context io;
    auto strand = asio::make_strand(io.get_executor());
    auto q = TimerLanes::For(strand);
    auto fired = std::make_shared<Owner>();
    auto cancelled = std::make_shared<Owner>();
    asio::dispatch(strand, [&] {
      fired->timer.Arm(q, 20ms, fired, &Owner::Fire);
      cancelled->timer.Arm(q, 1h, cancelled, &Owner::Fire);
    });
    asio::post(strand, [&] { cancelled->timer.Cancel(); });
    io.run();  // returns: no wait is left behind
    EXPECT_EQ(fired->fired, 1);
    EXPECT_EQ(cancelled->fired, 0);
  }
  {
    Runtime rt(1);
    auto o = std::make_shared<Owner>();
    held = o;
    On(rt.LoopExecutor(0), [&] {
      auto q = TimerLanes::For(rt.LoopExecutor(0));
      o->timer.Arm(q, 1h, o, &Owner::Fire);
    });
    o.reset();
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace qv
