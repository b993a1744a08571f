#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context/await.h"
#include "internal/platform/context/deadline_queue.h"
#include "internal/platform/context/on_done_weak.h"
#include "internal/platform/tasks/runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  int fired = 0;
  Registration r = grandchild.OnDone([&] { ++fired; });
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(fired, 1);
  cancel_child();  // idempotent
  EXPECT_EQ(fired, 1);
  // A child of an ended context is born ended.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsContextAndIsInheritedWhenEarlier) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  std::atomic<bool> done{false};
  Registration r = child.OnDone([&] { done = true; });
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // A passed deadline ends the context at once.
  auto [past, c2] = WithTimeout(Context(), -1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

// A queue that holds deadlines and never fires them: a parent's timer that
// is late (a busy loop, a loaded machine) or waits on another loop.
class StalledQueue final : public detail::DeadlineQueue {
 public:
  detail::DeadlineQueueStats Stats() override { return {}; }
  uint64_t Arm(SteadyTime, std::weak_ptr<detail::ContextState>) override { return ++keys_; }
  void Disarm(SteadyTime, uint64_t) override {}

 private:
  uint64_t keys_ = 0;
};

TEST(ContextTest, AChildPastItsInheritedDeadlineNeverOutrunsItsParent) {
  detail::SetThreadDeadlineQueue(std::make_shared<StalledQueue>());
  auto [parent, cancel] = WithTimeout(Context(), 5ms);
  detail::SetThreadDeadlineQueue(nullptr);
  std::this_thread::sleep_for(20ms);
  // The parent's timer has not fired; the child, made past the deadline it
  // inherits, ends at once, and so must the parent.
  ASSERT_FALSE(parent.Err());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));
  // A child whose own deadline is earlier than its parent's leaves it running.
  auto [p2, c2] = WithTimeout(Context(), 1h);
  auto [ch2, cc2] = WithTimeout(p2, -1s);
  EXPECT_TRUE(Is(ch2.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(p2.Err());
}

TEST(ContextTest, DeadlineOfDroppedParentStillApplies) {
  auto [child, cancel] = WithCancel(WithTimeout(Context(), 20ms).first);
  for (int i = 0; i < 400 && !child.Done(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, RegistrationResetStopsCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  int fired = 0;
  {
    Registration r = ctx.OnDone([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
  Registration after = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

// Registrations and children that go before their context ends, in any
// order and in any number, leave exactly the others to be called at the
// end, in the order they were made: callbacks, children that ended on their
// own, weak callbacks, and registrations made after many went.
TEST(ContextTest, AnEndCallsWhatIsStillRegisteredInOrder) {
  struct ContextOrderCase {
    const char* name;
    int n;
    // Whether entry i (of n) goes before the end.
    bool (*goes)(int i, int n);
  };
  const ContextOrderCase cases[] = {
      {"none go", 9, [](int, int) { return false; }},
      {"all go", 9, [](int, int) { return true; }},
      {"the last goes", 9, [](int i, int n) { return i == n - 1; }},
      {"the first goes", 9, [](int i, int) { return i == 0; }},
      {"every other goes", 1000, [](int i, int) { return i % 2 == 0; }},
      {"all but the first go", 1000, [](int i, int) { return i != 0; }},
      {"all but the last go", 1000, [](int i, int n) { return i != n - 1; }},
      {"scattered", 1000, [](int i, int) { return (i * 7919) % 13 < 9; }},
  };
  // An entry of a weak callback: what the call records, and where.
  using WeakEntry = std::pair<std::vector<int>*, int>;
  for (const auto& c : cases) {
    for (bool front_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (front_first ? ", going from the front" : ", from the back"));
      auto [ctx, cancel] = WithCancel(Context());
      std::vector<int> called;
      // Entry i is, in turn, an OnDone callback, a child context (which
      // leaves its parent by ending first) and a weak callback.
      std::vector<Registration> regs(c.n);
      std::vector<std::pair<Context, CancelFunc>> children(c.n);
      std::vector<std::shared_ptr<WeakEntry>> objs(c.n);
      for (int i = 0; i < c.n; ++i) {
        if (i % 3 == 0) {
          regs[i] = ctx.OnDone([&called, i] { called.push_back(i); });
        } else if (i % 3 == 1) {
          children[i] = WithCancel(ctx);
          regs[i] = children[i].first.OnDone([&called, i] { called.push_back(i); });
        } else {
          objs[i] = std::make_shared<WeakEntry>(&called, i);
          regs[i] = OnDoneWeak(ctx, objs[i], [](void* p) {
            auto* e = static_cast<WeakEntry*>(p);
            e->first->push_back(e->second);
          });
        }
      }
      for (int k = 0; k < c.n; ++k) {
        int i = front_first ? k : c.n - 1 - k;
        if (!c.goes(i, c.n)) continue;
        if (i % 3 == 1) {
          children[i].second();
        } else {
          regs[i].Reset();
        }
      }
      called.clear();  // what the children that ended on their own called
      std::vector<int> want;
      for (int i = 0; i < c.n; ++i) {
        if (!c.goes(i, c.n)) want.push_back(i);
      }
      // Made after the others went: called last.
      Registration late = ctx.OnDone([&called, n = c.n] { called.push_back(n); });
      want.push_back(c.n);
      cancel();
      EXPECT_EQ(called, want);
      for (int i = 1; i < c.n; i += 3) {
        EXPECT_TRUE(Is(children[i].first.Err(), ErrCanceled)) << i;
      }
    }
  }
}

// A socket read that never gets data and a long timer, both cut short by a
// deadline and by cancel.
// A weak callback reaches its object while the object lives, never after,
// and at once when the context has already ended; a reset one never fires.
TEST(ContextTest, OnDoneWeakCallsOnlyALiveObject) {
  struct Case {
    const char* name;
    bool drop_object;  // the object is gone before the end
    bool end_first;    // the context ends before the registration
    bool reset;        // the registration is reset before the end
    int want;
  };
  const Case cases[] = {
      {"live object", false, false, false, 1},
      {"object gone", true, false, false, 0},
      {"already ended", false, true, false, 1},
      {"already ended, object gone", true, true, false, 0},
      {"reset", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    int calls = 0;
    // The object points at the count, so that a call after it is gone
    // would show (and be caught by the address checks).
    auto obj = std::make_shared<int*>(&calls);
    if (c.end_first) cancel();
    std::weak_ptr<void> target = obj;
    if (c.drop_object) obj.reset();
    Registration r = OnDoneWeak(ctx, target, [](void* p) { ++**static_cast<int**>(p); });
    if (c.reset) r.Reset();
    cancel();
    cancel();  // a second end calls nothing again
    EXPECT_EQ(calls, c.want);
  }
}

TEST(ContextTest, AwaitCutsSocketReadAndTimerShort) {
  Runtime rt(2);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(rt.io());
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  auto strand = asio::make_strand(rt.io());

  auto read_under = [&](Context ctx) {
    return asio::co_spawn(
               strand,
               [&, ctx]() -> asio::awaitable<Error> {
                 char buf[16];
                 auto r = co_await Await(
                     ctx, server.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
                 co_return r.ok() ? Error() : r.error();
               },
               asio::use_future)
        .get();
  };
  auto t0 = std::chrono::steady_clock::now();
  auto [dctx, dc] = WithTimeout(Context(), 50ms);
  EXPECT_TRUE(Is(read_under(dctx), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto [cctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_TRUE(Is(read_under(cctx), ErrCanceled));
  canceller.join();

  // The socket still works after a cancelled read: data arrives intact.
  asio::write(client, asio::buffer("hi", 2));
  auto [ok_ctx, c3] = WithTimeout(Context(), 5s);
  EXPECT_FALSE(read_under(ok_ctx));

  auto [tctx, tc] = WithTimeout(Context(), 40ms);
  Error slept = asio::co_spawn(strand, Sleep(tctx, 1h), asio::use_future).get();
  EXPECT_TRUE(Is(slept, ErrDeadlineExceeded));
  EXPECT_FALSE(asio::co_spawn(strand, Sleep(Context(), 1ms), asio::use_future).get());
}

TEST(ContextTest, ValuesFollowChildrenAndSurviveWithoutCancel) {
  static const int key_a = 0, key_b = 0;
  Context base = WithValue(Context(), &key_a, std::make_shared<const int>(1));
  auto [child, cancel] = WithCancel(WithValue(base, &key_b, std::make_shared<const int>(2)));
  ASSERT_NE(child.Value(&key_a), nullptr);
  EXPECT_EQ(*static_cast<const int*>(child.Value(&key_a).get()), 1);
  EXPECT_EQ(*static_cast<const int*>(child.Value(&key_b).get()), 2);
  EXPECT_EQ(base.Value(&key_b), nullptr);
  // The nearest value wins.
  Context shadow = WithValue(child, &key_a, std::make_shared<const int>(3));
  EXPECT_EQ(*static_cast<const int*>(shadow.Value(&key_a).get()), 3);

  Context detached = WithoutCancel(shadow);
  cancel();
  EXPECT_TRUE(Is(shadow.Err(), ErrCanceled));
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*static_cast<const int*>(detached.Value(&key_a).get()), 3);
  EXPECT_EQ(*static_cast<const int*>(detached.Value(&key_b).get()), 2);
}

}  // namespace
}  // namespace qv
