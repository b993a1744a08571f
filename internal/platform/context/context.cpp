#include "internal/platform/context/context.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/context/deadline_queue.h"
#include "internal/platform/context/on_done_weak.h"

namespace qv {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextValue {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> parent;
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState() {
    // A context nobody holds any more leaves nothing waiting in a queue.
    if (queue) queue->Disarm(*deadline, key);
  }

  std::mutex mu;
  Error err;  // guarded by mu; set once
  // Set (after err, under mu) once the context has ended: Err asks it first,
  // so that the many checks of a context that still runs (several per
  // proxied request) take no lock.
  std::atomic<bool> ended{false};
  // Entries of callbacks whose registration went while others behind it
  // stayed (guarded by mu).
  std::uint32_t dead = 0;
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  // Guarded by mu, in registration order. Most contexts hold one, which
  // lives inside the state: a request's context that one round trip
  // watches takes no node of a tree for it (nor a hash map's 104 bytes of
  // buckets; a session holds several contexts for its whole life).
  // What an end calls: an OnDone function, or a child context to end with
  // the same cause (held weakly, so that neither keeps the other alive). No
  // wrapper around either: a function of its own per registration took an
  // allocation beside the entry's, on every round trip of a proxied request.
  // With `call` set, `target` is the object that OnDoneWeak names; else,
  // without a function, it is the child context.
  struct Callback {
    std::function<void()> fn;
    std::weak_ptr<void> target;
    void (*call)(void*) = nullptr;
  };
  using Callbacks = boost::container::small_vector<std::pair<uint64_t, Callback>, 1>;
  Callbacks callbacks;
  void AddLocked(uint64_t id, Callback cb) { callbacks.emplace_back(id, std::move(cb)); }
  // A registration that goes leaves a dead entry (nothing to call, so an end
  // skips it) unless it is the last one; the dead go once they are half
  // the table. Ids rise in registration order, so the entry is found by
  // bisection. A context with many children at once (a root that every
  // connection's context hangs from: thousands in a burst) so pays
  // O(log n) per child that ends first, not a scan and a shift of the
  // whole table under the lock that every child's loop takes.
  static void DeadEntry(void*) {}
  static bool Dead(const Callback& cb) { return !cb.fn && cb.call == &DeadEntry; }
  void RemoveLocked(uint64_t id) {
    if (callbacks.empty()) return;
    if (callbacks.back().first == id) {
      callbacks.pop_back();
      while (!callbacks.empty() && Dead(callbacks.back().second)) {
        callbacks.pop_back();
        --dead;
      }
      return;
    }
    auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const auto& e, uint64_t v) { return e.first < v; });
    if (it == callbacks.end() || it->first != id || Dead(it->second)) return;
    it->second = Callback{};
    it->second.call = &DeadEntry;
    if (++dead * 2 > callbacks.size()) {
      callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                     [](const auto& e) { return Dead(e.second); }),
                      callbacks.end());
      dead = 0;
    }
  }
  Registration parent_reg;  // keeps us subscribed to the parent
  // Set when the deadline is the parent's own (it was earlier than the one
  // asked for): reaching it ends the parent first, so that a child is never
  // seen past its deadline while the parent still runs (the parent's timer
  // may wait in another loop's queue, or be late under load).
  std::weak_ptr<ContextState> deadline_owner;
  // The queue the deadline waits in, and its key there; guarded by mu. The
  // lock order is this mu, then the queue's: a queue never calls back into
  // a context while it holds its own lock.
  std::shared_ptr<DeadlineQueue> queue;
  uint64_t key = 0;

  void End(const Error& why);
  // With mu held.
  void ArmLocked(std::shared_ptr<DeadlineQueue> q);
  void DisarmLocked() {
    if (!queue) return;
    queue->Disarm(*deadline, key);
    queue.reset();
    key = 0;
  }
};

namespace {

// The shared deadline thread, for contexts made off the loops. Entries hold
// the contexts weakly: a context that nobody can observe any more needs no
// wake-up (and its destructor takes its entry out).
class DeadlineThread final : public DeadlineQueue {
 public:
  static const std::shared_ptr<DeadlineThread>& Get() {
    // Deliberately leaked: contexts may end during static destruction.
    static auto* t = new std::shared_ptr<DeadlineThread>(std::make_shared<DeadlineThread>());
    return *t;
  }

  uint64_t Arm(SteadyTime when, std::weak_ptr<ContextState> s) override {
    std::lock_guard lk(mu_);
    uint64_t key = ++next_key_;
    auto it = entries_.emplace(std::pair(when, key), std::move(s)).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The thread only needs waking when it would sleep past the new entry:
    // deadlines of one length come in order, so most arms wake no one.
    if (it == entries_.begin()) cv_.notify_one();
    return key;
  }

  void Disarm(SteadyTime when, uint64_t key) override {
    std::lock_guard lk(mu_);
    entries_.erase(std::pair(when, key));
  }

  DeadlineQueueStats Stats() override {
    std::lock_guard lk(mu_);
    return {entries_.size(), !entries_.empty()};
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // A copy: wait_until reads the time again after waking, when a
        // Disarm may have erased the entry.
        SteadyTime when = first->first.first;
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(first->second);
      entries_.erase(first);
      lk.unlock();
      ExpireDeadline(w);
      w.reset();  // the last handle may go here: not under mu_
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<ContextState>> entries_;
  uint64_t next_key_ = 0;
  bool started_ = false;
};

thread_local std::shared_ptr<DeadlineQueue> thread_queue;

}  // namespace

void ContextState::ArmLocked(std::shared_ptr<DeadlineQueue> q) {
  uint64_t k = q ? q->Arm(*deadline, weak_from_this()) : 0;
  if (k == 0) {
    q = DeadlineThread::Get();
    k = q->Arm(*deadline, weak_from_this());
  }
  queue = std::move(q);
  key = k;
}

void ContextState::End(const Error& why) {
  Callbacks cbs;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = why;
    ended.store(true, std::memory_order_release);
    cbs.swap(callbacks);
    dead = 0;
    DisarmLocked();
  }
  parent_reg.Reset();
  for (auto& [id, cb] : cbs) {
    if (cb.fn) {
      cb.fn();
    } else if (auto t = cb.target.lock()) {
      if (cb.call) {
        cb.call(t.get());
      } else {
        static_cast<ContextState*>(t.get())->End(why);
      }
    }
  }
}

void SetThreadDeadlineQueue(std::shared_ptr<DeadlineQueue> q) { thread_queue = std::move(q); }

DeadlineQueueStats ThreadDeadlineStats() {
  return thread_queue ? thread_queue->Stats() : DeadlineQueueStats{};
}

void ExpireDeadline(const std::weak_ptr<ContextState>& s) {
  auto c = s.lock();
  if (!c) return;
  // Up the chain of inherited deadlines first: the parents' deadline is the
  // same instant, so ending them now is their own timer come a little early.
  if (auto owner = c->deadline_owner.lock()) ExpireDeadline(owner);
  c->End(ErrDeadlineExceeded);
}

void MoveDeadlineToSharedThread(const std::weak_ptr<ContextState>& s, const DeadlineQueue* from) {
  auto c = s.lock();
  if (!c) return;
  std::lock_guard lk(c->mu);
  if (c->err || c->queue.get() != from) return;
  c->queue->Disarm(*c->deadline, c->key);
  c->queue.reset();
  c->ArmLocked(nullptr);
}

}  // namespace detail

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->RemoveLocked(id_);
  }
  state_.reset();
  id_ = 0;
}

Error Context::Err() const {
  if (!state_ || !state_->ended.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      detail::ContextState::Callback cb;
      cb.fn = std::move(fn);
      state_->AddLocked(id, std::move(cb));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const detail::ContextValue* v = values_.get(); v != nullptr; v = v->parent.get()) {
    if (v->key == key) return v->value;
  }
  return nullptr;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ContextValue>(
      detail::ContextValue{key, std::move(value), parent.values_});
  return c;
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(ErrCanceled);
}

namespace detail {

struct ContextAccess {
  static Registration OnDoneWeak(const Context& ctx, std::weak_ptr<void> target,
                                 void (*fn)(void*)) {
    const auto& st = ctx.state_;
    if (!st) return {};
    {
      std::lock_guard lk(st->mu);
      if (!st->err) {
        uint64_t id = st->next_id++;
        ContextState::Callback cb;
        cb.target = std::move(target);
        cb.call = fn;
        st->AddLocked(id, std::move(cb));
        return Registration(st, id);
      }
    }
    if (auto t = target.lock()) fn(t.get());
    return {};
  }
  static std::pair<Context, CancelFunc> NewChild(const Context& parent,
                                                 std::optional<SteadyTime> deadline) {
    auto s = std::make_shared<ContextState>();
    const auto& ps = parent.state_;
    if (ps && ps->deadline && (!deadline || *ps->deadline <= *deadline)) {
      deadline = ps->deadline;
      s->deadline_owner = ps;
    }
    s->deadline = deadline;
    if (ps) {
      std::weak_ptr<ContextState> w = s;
      std::unique_lock plk(ps->mu);
      if (ps->err) {
        Error why = ps->err;
        plk.unlock();
        s->End(why);
      } else {
        // The parent's table holds the child weakly so that neither keeps the
        // other alive; the child unsubscribes when it ends first.
        uint64_t id = ps->next_id++;
        ContextState::Callback cb;
        cb.target = w;
        ps->AddLocked(id, std::move(cb));
        s->parent_reg = Registration(ps, id);
      }
    }
    if (deadline) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        ExpireDeadline(s);
      } else {
        // On a loop, the loop's own queue; else the shared thread. A parent
        // that ended meanwhile has ended s too: then nothing is armed.
        std::lock_guard lk(s->mu);
        if (!s->err) s->ArmLocked(thread_queue);
      }
    }
    Context child(s);
    child.values_ = parent.values_;
    return {std::move(child), CancelFunc(s)};
  }
};

}  // namespace detail

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::ContextAccess::NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return detail::ContextAccess::NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return detail::ContextAccess::NewChild(
      parent, std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Registration OnDoneWeak(const Context& ctx, std::weak_ptr<void> target, void (*fn)(void*)) {
  return detail::ContextAccess::OnDoneWeak(ctx, std::move(target), fn);
}

}  // namespace qv
