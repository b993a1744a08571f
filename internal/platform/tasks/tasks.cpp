#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/task_group.h"

namespace qv {

namespace asio = boost::asio;

namespace {
class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock c;
  return c;
}

Runtime::Runtime(int threads) : io_(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {
  int n = threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  work_.emplace(io_.get_executor());
  threads_.reserve(n);
  running_ = n;
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      io_.run();
      --running_;
    });
  }
}

Runtime::~Runtime() {
  // Let the work that is still in flight finish on its own for a moment, so
  // completion handlers run rather than being destroyed unrun when the
  // io_context goes away: Boost 1.81 frees nested type-erased handlers
  // unsafely on that path. Work that outlives the grace period is stopped.
  work_.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Stop() {
  work_.reset();
  io_.stop();
}

asio::thread_pool& BlockingPool() {
  // Leaked on purpose: blocking work may still be finishing at exit.
  static asio::thread_pool* pool = new asio::thread_pool(32);
  return *pool;
}

struct TaskGroup::State {
  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // guarded by mu
  // Timers of coroutines waiting in Wait; cancelled (on their executors) when
  // the count reaches zero.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // guarded by mu

  void Finished() {
    std::vector<std::weak_ptr<asio::steady_timer>> ws;
    {
      std::lock_guard lk(mu);
      if (--running != 0) return;
      ws.swap(waiters);
    }
    cv.notify_all();
    for (auto& w : ws) {
      if (auto t = w.lock()) {
        asio::post(t->get_executor(), [w] {
          if (auto t2 = w.lock()) t2->cancel();
        });
      }
    }
  }
};

TaskGroup::TaskGroup(asio::any_io_executor ex, const Context& parent)
    : ex_(std::move(ex)), state_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(parent);
  state_->ctx = ctx;
  state_->cancel = cancel;
}

TaskGroup::~TaskGroup() { Cancel(); }

void TaskGroup::Spawn(TaskFn fn) {
  {
    std::lock_guard lk(state_->mu);
    ++state_->running;
  }
  auto st = state_;
  // co_spawn keeps the callable alive in the task's frame, so lambdas with
  // captures may be passed as tasks.
  asio::co_spawn(
      asio::make_strand(ex_), [fn = std::move(fn), ctx = st->ctx]() { return fn(ctx); },
      [st](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task: uncaught exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "task: uncaught exception\n");
      }
    }
    st->Finished();
  });
}

void TaskGroup::Cancel() { state_->cancel(); }

const Context& TaskGroup::context() const { return state_->ctx; }

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

asio::awaitable<Error> TaskGroup::Wait(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(state_->mu);
    if (state_->running == 0) co_return Error();
    state_->waiters.push_back(timer);
  }
  auto r = co_await Await(ctx, timer->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (!r.ok()) {
    std::lock_guard lk(state_->mu);
    if (state_->running != 0) co_return r.error();
  }
  co_return Error();
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] { return state_->running == 0; });
}

}  // namespace qv
