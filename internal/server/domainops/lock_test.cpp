/*
 * Exercises domainLock from a test thread that blocks on futures while the waits run on a runtime
 * with two loops. The tests cover the order in which waiters are served and what an ended context
 * leaves behind.
 */
#include "internal/server/domainops/lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/platform/tasks/runtime.h"

namespace qv::domainops {
namespace {

using namespace std::chrono_literals;

class DomainLockTest : public ::testing::Test {
 protected:
  std::future<Error> take(Context ctx) {
    return boost::asio::co_spawn(rt_.NextLoop(), lock_->acquire(ctx), boost::asio::use_future);
  }
  Runtime rt_{2};
  // Must be owned by a shared_ptr: acquire takes a weak reference to the lock for its context
  // callback.
  std::shared_ptr<domainLock> lock_ = std::make_shared<domainLock>();
};

TEST_F(DomainLockTest, OneHolderAtATimeInArrivalOrder) {
  ASSERT_FALSE(take(Context::Background()).get());
  auto second = take(Context::Background());
  // Gives the second taker time to queue up, as the two may run on different loops.
  std::this_thread::sleep_for(50ms);
  auto third = take(Context::Background());
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  lock_->release();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  lock_->release();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(third.get());
  // With nobody waiting the token becomes free, and the next take succeeds at once.
  lock_->release();
  EXPECT_FALSE(take(Context::Background()).get());
}

TEST_F(DomainLockTest, AWaitEndsWithItsContext) {
  ASSERT_FALSE(take(Context::Background()).get());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto waiting = take(ctx);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(waiting.get(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto [done, cancel2] = WithCancel(Context::Background());
  cancel2();
  // A context that is already done fails before the queue is touched.
  EXPECT_TRUE(Is(take(done).get(), ErrCanceled));
  // The abandoned waits hold nothing: the next taker gets the token.
  auto next = take(Context::Background());
  // Works whether or not next has queued yet: it is either handed the token or finds it free.
  lock_->release();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(next.get());
  cancel();
}

}  // namespace
}  // namespace qv::domainops
