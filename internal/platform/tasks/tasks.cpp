#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/platform/context/await.h"
#include "internal/platform/context/deadline_queue.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/serial.h"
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

namespace {

thread_local const detail::DeadlineQueue* current_deadlines = nullptr;

// The context deadlines armed on one loop: kept in time order and served by
// one timer of the loop, so a deadline set on a loop fires on that loop's
// thread (its callbacks then post to their own loop without waking another
// thread). Arms come from the loop's own thread only; disarms from any
// (a cancel on another loop), which touch only the table under mu_ and ask
// the loop to stop its timer when the table empties, so that no timer is
// left behind to keep the loop busy. Contexts hold the queue, so it may
// outlive its loop: Detach hands what waits to the shared deadline thread,
// and later arms are refused (they go there too).
class LoopDeadlines final : public detail::DeadlineQueue,
                            public std::enable_shared_from_this<LoopDeadlines> {
 public:
  LoopDeadlines(asio::io_context& io, asio::steady_timer& timer) : io_(&io), timer_(&timer) {}

  uint64_t Arm(SteadyTime when, std::weak_ptr<detail::ContextState> s) override {
    std::lock_guard lk(mu_);
    if (detached_) return 0;
    uint64_t key = ++next_key_;
    entries_.emplace(std::pair(when, key), std::move(s));
    if (when < wake_at_) SetTimerLocked(when);
    return key;
  }

  void Disarm(SteadyTime when, uint64_t key) override {
    std::lock_guard lk(mu_);
    if (entries_.erase(std::pair(when, key)) == 0 || !entries_.empty() || detached_) return;
    if (current_deadlines == this) {
      StopTimerLocked();
    } else if (!stop_posted_) {
      stop_posted_ = true;
      asio::post(*io_, [w = weak_from_this()] {
        if (auto q = w.lock()) q->StopIfEmpty();
      });
    }
  }

  detail::DeadlineQueueStats Stats() override {
    std::lock_guard lk(mu_);
    return {entries_.size(), wake_at_ != SteadyTime::max()};
  }

  // The loop is going away: what waits goes to the shared deadline thread.
  // Runs on the destroying thread while the loops still run.
  void Detach() {
    decltype(entries_) taken;
    {
      std::lock_guard lk(mu_);
      if (detached_) return;
      detached_ = true;
      taken.swap(entries_);
      asio::post(*io_, [w = weak_from_this()] {
        if (auto q = w.lock()) q->StopIfEmpty();
      });
    }
    for (auto& [at, w] : taken) detail::MoveDeadlineToSharedThread(w, this);
  }

 private:
  // The loop's thread, mu_ held.
  void SetTimerLocked(SteadyTime when) {
    wake_at_ = when;
    timer_->expires_at(when);
    timer_->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // re-set or stopped: whoever did it keeps wake_at_ right
      if (auto q = w.lock()) q->OnTimer();
    });
  }
  void StopTimerLocked() {
    wake_at_ = SteadyTime::max();
    timer_->cancel();
  }
  void StopIfEmpty() {
    std::lock_guard lk(mu_);
    stop_posted_ = false;
    if (entries_.empty() && wake_at_ != SteadyTime::max()) StopTimerLocked();
  }

  void OnTimer() {
    std::vector<std::weak_ptr<detail::ContextState>> due;
    {
      std::lock_guard lk(mu_);
      wake_at_ = SteadyTime::max();
      const auto now = std::chrono::steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
    }
    for (auto& w : due) detail::ExpireDeadline(w);
    std::lock_guard lk(mu_);
    if (!detached_ && !entries_.empty() && entries_.begin()->first.first < wake_at_) {
      SetTimerLocked(entries_.begin()->first.first);
    }
  }

  asio::io_context* const io_;
  asio::steady_timer* const timer_;  // the loop's; touched on its thread only
  std::mutex mu_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<detail::ContextState>> entries_;
  uint64_t next_key_ = 0;
  SteadyTime wake_at_ = SteadyTime::max();  // when the timer is set for; max: not set
  bool stop_posted_ = false;
  bool detached_ = false;
};

}  // namespace

struct Runtime::LoopState {
  // Concurrency hint 1: one thread runs this loop, so Asio's scheduler never
  // wakes another thread for its completions.
  asio::io_context io{1};
  asio::steady_timer deadline_timer{io};
  std::shared_ptr<LoopDeadlines> deadlines =
      std::make_shared<LoopDeadlines>(io, deadline_timer);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<std::uint64_t> empty_polls{0};  // polls that found nothing, once out of work
};

namespace {

thread_local Runtime* current_runtime = nullptr;
thread_local int current_loop = -1;

// Live runtimes, for Runtime::Of.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Runtime*>& Registry() {
  static std::vector<Runtime*> v;
  return v;
}

}  // namespace

namespace {
// QV_RUNTIME_LOOPS as a positive number, else 0.
int LoopSetting() {
  if (const char* env = std::getenv("QV_RUNTIME_LOOPS")) {
    int n = std::atoi(env);
    if (n > 0) return n;
  }
  return 0;
}
}  // namespace

int Runtime::DefaultLoopCount() {
  if (int n = LoopSetting()) return n;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Runtime::Runtime(int loops) {
  // The setting wins over the caller's count, so that a whole program (or a
  // whole test suite) can be run on one loop.
  int n = LoopSetting();
  if (n == 0) n = loops > 0 ? loops : DefaultLoopCount();
  loops_.reserve(n);
  for (int i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<LoopState>());
    loops_.back()->work.emplace(loops_.back()->io.get_executor());
  }
  {
    std::lock_guard lk(RegistryMu());
    Registry().push_back(this);
  }
  for (int i = 0; i < n; ++i) {
    loops_[i]->thread = std::thread([this, i] { RunLoop(i); });
  }
}

void Runtime::RunLoop(int index) {
  current_runtime = this;
  current_loop = index;
  LoopState& l = *loops_[index];
  current_deadlines = l.deadlines.get();
  detail::SetThreadDeadlineQueue(l.deadlines);
  while (!stopped_) {
    l.io.run();  // returns once out of work: the runtime is being destroyed
    if (stopped_) break;
    // Other loops may still post here while they wind down: keep serving
    // until the destructor sees every loop out of work with nothing moving.
    ++idle_;
    while (!stopped_) {
      ++busy_;
      l.io.restart();
      std::size_t ran = l.io.poll();
      // Not stopped after a poll: the loop has outstanding work again (a
      // timer, a socket operation) and goes back to run().
      bool working = !l.io.stopped();
      if (working) --idle_;
      --busy_;
      if (ran > 0) ++activity_;
      if (working) {
        l.io.restart();
        break;
      }
      ++l.empty_polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  detail::SetThreadDeadlineQueue(nullptr);
  current_deadlines = nullptr;
  current_runtime = nullptr;
  current_loop = -1;
}

bool Runtime::Quiescent(std::chrono::steady_clock::time_point deadline) {
  const int n = LoopCount();
  if (idle_.load() != n || busy_.load() != 0) return false;
  std::uint64_t activity = activity_.load();
  std::vector<std::uint64_t> polls;
  for (auto& l : loops_) polls.push_back(l->empty_polls.load());
  // Every loop polls its queue twice more: a handler queued anywhere would
  // run (and count as activity) before they all come back empty.
  for (int i = 0; i < n; ++i) {
    while (loops_[i]->empty_polls.load() < polls[i] + 2) {
      if (std::chrono::steady_clock::now() >= deadline || idle_.load() != n) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return activity_.load() == activity && idle_.load() == n && busy_.load() == 0;
}

Runtime::~Runtime() {
  // Let the work that is still in flight finish on its own for a moment, so
  // completion handlers run rather than being destroyed unrun when the
  // io_contexts go away: Boost 1.81 frees nested type-erased handlers
  // unsafely on that path. Work that outlives the grace period is stopped.
  // Deadlines still waiting on the loops move to the shared deadline thread
  // (their contexts may outlive the runtime), and their timers stop.
  for (auto& l : loops_) l->deadlines->Detach();
  for (auto& l : loops_) l->work.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline && !Quiescent(deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Stop();
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  std::lock_guard lk(RegistryMu());
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void Runtime::Stop() {
  stopped_ = true;
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
}

asio::io_context& Runtime::Loop(int index) {
  int n = LoopCount();
  int i = index % n;
  if (i < 0) i += n;
  return loops_[i]->io;
}

Runtime::Executor Runtime::NextLoop() {
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
  return loops_[i % loops_.size()]->io.get_executor();
}

Runtime* Runtime::Current() { return current_runtime; }

int Runtime::CurrentLoopIndex() { return current_loop; }

std::optional<Runtime::Executor> Runtime::CurrentLoop() {
  if (!current_runtime) return std::nullopt;
  return current_runtime->LoopExecutor(current_loop);
}

Runtime* Runtime::Of(const Executor& ex, int* index) {
  if (index) *index = -1;
  if (!ex) return nullptr;
  asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  // The calling thread's own runtime is the common answer: no lock.
  if (Runtime* rt = current_runtime) {
    for (int i = 0; i < rt->LoopCount(); ++i) {
      if (&rt->loops_[i]->io == ctx) {
        if (index) *index = i;
        return rt;
      }
    }
  }
  std::lock_guard lk(RegistryMu());
  for (Runtime* rt : Registry()) {
    for (int i = 0; i < rt->LoopCount(); ++i) {
      if (&rt->loops_[i]->io == ctx) {
        if (index) *index = i;
        return rt;
      }
    }
  }
  return nullptr;
}

namespace {
using AnyStrand = asio::strand<asio::any_io_executor>;
}  // namespace

asio::any_io_executor SerialExecutor(const asio::any_io_executor& ex) {
  if (ex.target<AnyStrand>()) return ex;
  if (Runtime::Of(ex)) return ex;
  return asio::make_strand(ex);
}

bool RunningIn(const asio::any_io_executor& serial) {
  if (const auto* s = serial.target<AnyStrand>()) return s->running_in_this_thread();
  Runtime* rt = current_runtime;
  return rt && serial && &asio::query(serial, asio::execution::context) == &rt->Loop(current_loop);
}

namespace {
thread_local int pool_work_depth = 0;
}  // namespace

bool OnBlockingPool() { return pool_work_depth > 0; }

bool MayWaitForCoroutine() { return !OnBlockingPool() && current_runtime == nullptr; }

detail::PoolWork::PoolWork() { ++pool_work_depth; }
detail::PoolWork::~PoolWork() { --pool_work_depth; }

asio::awaitable<void> detail::RunOnPool(asio::thread_pool& pool, void (*job)(void*) noexcept,
                                        void* state) {
  auto initiate = [&pool, job, state](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // Keep the caller's loop alive while the work is elsewhere. The tracked
    // executor travels with the completion and ends on the caller's loop:
    // dropped on the pool thread after the completion was posted, it could
    // outlive a loop that ran the completion and went away meanwhile.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::post(pool, [job, state, handler = std::move(handler), ex, work = std::move(work)]() mutable {
      job(state);
      asio::post(ex, [handler = std::move(handler), work = std::move(work)]() mutable {
        std::move(handler)();
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                       asio::use_awaitable);
}

void detail::CheckMayWaitForCoroutine(const char* what) {
#ifndef NDEBUG
  const char* why = nullptr;
  if (OnBlockingPool()) {
    why = "a pool thread would wait for a coroutine, whose blocking steps may need the same "
          "pool (make the caller a coroutine and co_await instead)";
  } else if (current_runtime != nullptr) {
    why = "an event loop would wait for a coroutine that may need that loop";
  }
  if (why != nullptr) {
    std::fprintf(stderr, "qv: %s refused: %s\n", what, why);
    std::abort();
  }
#else
  (void)what;
#endif
}

asio::thread_pool& BlockingPool() {
  // Leaked on purpose: blocking work may still be finishing at exit.
  static asio::thread_pool* pool = new asio::thread_pool(32);
  return *pool;
}

asio::thread_pool& TransferPool() {
  // Bounded: at most this many transfers run at once, later ones queue.
  static asio::thread_pool* pool = new asio::thread_pool(kTransferPoolThreads);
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
