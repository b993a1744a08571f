/*
 * Blocks a thread until a queued error arrives, a function returns or the context ends, using a
 * condition variable for the queue and a detached thread for the function.
 */
#include "internal/platform/tasks/waits.h"

#include <memory>
#include <thread>

#include "internal/platform/tasks/sync.h"

namespace qv {

bool ErrorQueue::TryPush(Error e) {
  std::lock_guard<std::mutex> g(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(e));
  cv_.notify_all();
  return true;
}

std::optional<Error> ErrorQueue::Receive(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    // Taking the lock keeps this wake-up from falling between Receive's check of ctx and its wait.
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !q_.empty() || ctx.Done(); });
  if (q_.empty()) return std::nullopt;
  Error e = q_.front();
  q_.erase(q_.begin());
  return e;
}

Error waitCtx(const Context& ctx, std::function<void()> fn) {
  auto done = std::make_shared<WaitGroup>();
  done->Add();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->Done();
  }).detach();
  return done->WaitBlocking(ctx);
}

}  // namespace qv
