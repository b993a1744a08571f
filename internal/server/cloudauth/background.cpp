// Work beside the request path: refreshing a confirmation before it expires
// (its identity waits as "pending" for the next login to apply), applying a
// refusal (forget the accounts, drop the stored copy, cache the refusal,
// close the sessions through the revocation handler, never twice at once
// for one account), and the batch writer of stored copies.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cloudauth/internal.h"

namespace qv::cloudauth {

// Starts a refresh or silently does nothing: when tasks are closed, when this mac is already being
// refreshed, or when no background slot is free. Slot and mac are claimed under one lock before
// the spawn, so two simultaneous calls for a key cannot both start. refreshTask gives both back.
void verifierState::background(boost::asio::any_io_executor ex, const std::string& mac,
                               std::string_view key, const std::string& client_ip,
                               int64_t user_id) {
  {
    std::lock_guard lk(mu);
    if (tasks.Closed() || refreshing.count(mac) != 0 || bgFree == 0) return;
    --bgFree;
    refreshing.insert(mac);
  }
  auto self = shared_from_this();
  // The view may not outlive the caller, so the task gets its own copy of the key, shared with the
  // lambda and wiped when the refresh ends.
  auto k = std::make_shared<secretString>(key);
  spawn(ex, [self, mac, k, client_ip, user_id] {
    return self->refreshTask(mac, k, client_ip, user_id);
  });
}

boost::asio::awaitable<void> verifierState::refreshTask(std::string mac,
                                                        std::shared_ptr<secretString> key,
                                                        std::string client_ip, int64_t user_id) {
  auto self = shared_from_this();
  // Taken before the call goes out, so that applyBackground can tell whether the account's
  // generation moved while the answer was under way.
  uint64_t s0 = currentSeq();
  // One deadline covers both waits, for the rate limit and for the semaphore. The call itself runs
  // under ctx with its own deadline.
  auto timed = WithTimeout(ctx, kRefreshAdmission);
  Context actx = timed.first;
  CancelFunc cancel = timed.second;
  qv::Error e;
  // The reserved limiter is tried first, then the general one, and only when both refuse does the
  // task wait, on the reserved one.
  if (!reserved->Allow() && !general->Allow()) e = co_await reserved->Wait(actx);
  if (!e) e = co_await sem.Acquire(actx);
  cancel();
  // Has to run on both ways out; otherwise the mac would stay marked as refreshing and the slot
  // would be lost for good.
  auto finish = [&] {
    key->wipe();
    std::lock_guard lk(mu);
    refreshing.erase(mac);
    ++bgFree;
  };
  if (e) {
    finish();
    co_return;
  }
  Context vctx = ctx;
  answer a = co_await call(vctx, key->str(), client_ip);
  // Released before the answer is applied, so the store work and disconnects of a refusal do not
  // hold up other verify calls.
  sem.Release();
  // The masked form is needed for the log in reject and must be made before finish wipes the key.
  std::string masked = maskKey(key->str());
  // A list of users comes back only for a refusal, which is why a.rejected can be dereferenced
  // below.
  if (auto users = applyBackground(mac, a, user_id, s0)) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::string reason = *a.rejected;
    Time at = a.at;
    std::vector<int64_t> us = *users;
    auto rej = [self, ex, mac, masked, reason, at, us] {
      self->reject(ex, mac, masked, reason, at, us);
    };
    co_await Blocking(std::move(rej));
  }
  // Runs after reject has ended, so the same key is not refreshed again while its refusal is still
  // being applied.
  finish();
}

// Sorts the answer into three cases: a refusal returns the accounts to disconnect and leaves the
// entry to reject; a confirmation updates or removes the cached entry; a temporary error, or an
// entry that has gone meanwhile, changes nothing.
std::optional<std::vector<int64_t>> verifierState::applyBackground(const std::string& mac,
                                                                   const answer& a,
                                                                   int64_t user_id, uint64_t s0) {
  std::lock_guard lk(mu);
  auto it = entries.find(mac);
  std::list<entry>::iterator e;
  bool have = false;
  if (it != entries.end() && it->second->positive && it->second->userID > 0 &&
      it->second->ident) {
    e = it->second;
    have = true;
  }
  if (a.rejected) {
    std::vector<int64_t> users{user_id};
    // The entry may have been bound to another account since the refresh began. With user_id 7 and
    // an entry for 9 the result is {7, 9}, and both are disconnected.
    if (have && e->userID != user_id) users.push_back(e->userID);
    return users;
  }
  if (!a.ident || !have) return std::nullopt;
  // With s0 at 40 and the account's generation at 43, the account changed after the call began and
  // the answer is too old to use. The second test catches an entry that was already out of date by
  // its own generation.
  bool stale = s0 < generation(e->userID) || !genCurrent(e->userID, e->gen);
  if (!stale && a.ident->ExternalID == e->ident->ExternalID) {
    e->ident = *a.ident;
    e->at = a.at;
    e->pending = *a.ident;
    e->pendingAt = a.at;
    // Records the sequence from before the call, not from now, so a change made during the call
    // still counts as newer than this identity.
    e->pendingSeq = s0;
  } else {
    // A changed external ID means that the key now stands for another customer, so the entry is
    // removed and not rebound to the same user.
    removeLocked(e);
  }
  return std::nullopt;
}

// The sessions are closed last on purpose: a client that reconnects at once then meets the cached
// refusal and not the old confirmation. Blocks on the store, so refreshTask runs it on the
// blocking pool.
void verifierState::reject(boost::asio::any_io_executor ex, const std::string& mac,
                           const std::string& masked, const std::string& reason, Time at,
                           const std::vector<int64_t>& users) {
  std::vector<int64_t> once;
  for (int64_t u : users) {
    // Drops duplicates and IDs that name no account: {7, 7, 0} leaves {7}.
    if (u <= 0 || std::find(once.begin(), once.end(), u) != once.end()) continue;
    once.push_back(u);
    log.Warn("a cached Quorvane API key is no longer valid; disconnecting the account",
             {{"key", masked}, {"user", u}, {"reason", reason}});
    forgetUser(u);
  }
  if (st) {
    // flush holds the same mutex while it checks generations and writes, so a batch and this
    // delete cannot overlap.
    std::lock_guard lk(persistMu);
    // Built on a fresh context, so the row is still deleted when the verifier's own context has
    // ended. A failure is logged and the refusal goes on.
    auto [dctx, cancel] = WithTimeout(Context::Background(), kDeleteDeadline);
    qv::Error e = st->DeleteVerifiedKey(dctx, mac);
    cancel();
    if (e) log.Warn("cloudauth: delete persisted verification", {{"err", e}});
  }
  {
    std::lock_guard lk(mu);
    entry r;
    r.mac = mac;
    r.positive = false;
    r.reason = reason;
    r.at = at;
    putLocked(std::move(r));
  }
  for (int64_t u : once) revokeUser(ex, u);
}

// An entry in revoking means that a task is running for the user; its value says whether another
// round was requested. Ten requests during one handler run thus cost one further run, not ten.
void verifierState::revokeUser(boost::asio::any_io_executor ex, int64_t user) {
  auto h = handler();
  if (!h || user <= 0) return;
  bool inline_run = false;
  {
    std::lock_guard lk(mu);
    if (auto it = revoking.find(user); it != revoking.end()) {
      it->second = true;
      return;
    }
    // With tasks closed no new task is started, so the handler runs on the caller's thread, after
    // mu has been released.
    if (tasks.Closed()) {
      inline_run = true;
    } else {
      revoking[user] = false;
    }
  }
  if (inline_run) {
    (*h)(user);
    return;
  }
  auto self = shared_from_this();
  spawn(ex, [self, user] { return self->revokeTask(user); });
}

boost::asio::awaitable<void> verifierState::revokeTask(int64_t user) {
  auto self = shared_from_this();
  for (;;) {
    if (auto h = handler()) {
      auto run = [h, user] { (*h)(user); };
      co_await Blocking(std::move(run));
    }
    // The flag check and the erase share one lock: a request either sets the flag in time for
    // another round or finds no entry and starts its own task. The lock is taken after the await,
    // so it is not held across a suspension.
    std::lock_guard lk(mu);
    auto it = revoking.find(user);
    if (it != revoking.end() && it->second) {
      it->second = false;
      continue;
    }
    revoking.erase(user);
    break;
  }
}

// ---- Stored copies ----

void verifierState::persist(const std::string& mac, int64_t user, const std::string& external_id,
                            const std::string& plan, Time at, uint64_t gen) {
  if (!st || gen > kMaxGen) return;
  bool start = false;
  std::optional<boost::asio::any_io_executor> ex;
  {
    std::lock_guard lk(mu);
    if (tasks.Closed()) return;
    // The first row starts the writer. The flag is set under mu, so concurrent callers spawn it
    // once.
    if (!writerStarted) {
      if (!writerEx) {
        log.Debug("cloudauth: verification cache write dropped (no writer executor)");
        return;
      }
      writerStarted = true;
      start = true;
      ex = writerEx;
    }
  }
  if (start) {
    auto self = shared_from_this();
    spawn(*ex, [self] { return self->writer(); });
  }
  {
    std::lock_guard lk(queueMu);
    // A full queue drops the new row and does not make the caller wait; what is lost is the stored
    // copy, not the cached entry.
    if (queue.size() >= kWriteQueue) {
      log.Debug("cloudauth: verification cache write dropped (queue full)");
      return;
    }
    queue.push_back(store::VerifiedKey{mac, user, external_id, plan, at, gen});
  }
  // A writer that has not parked its timer yet finds the row when it first
  // looks at the queue.
  ParkedTimer w;
  {
    std::lock_guard lk(mu);
    if (!tasks.Closed()) w = wake;
  }
  if (w) WakeTimer(w);
}

void verifierState::flush(std::vector<store::VerifiedKey>& batch) {
  std::lock_guard lk(persistMu);
  std::vector<store::VerifiedKey> keep;
  for (auto& row : batch) {
    // A row queued at generation 4 is skipped once its account has moved to 5, so a late batch
    // cannot bring back a confirmation that was withdrawn.
    if (row.Gen == generation(row.UserID)) keep.push_back(std::move(row));
  }
  batch.clear();
  if (keep.empty()) return;
  // Independent of ctx, because the writer's last batch is written after ctx has ended. Rows of a
  // failed write are logged and not tried again.
  auto [wctx, cancel] = WithTimeout(Context::Background(), kBatchWrite);
  qv::Error e = st->PutVerifiedKeys(wctx, keep);
  cancel();
  if (e) {
    log.Warn("cloudauth: persist verifications",
             {{"rows", static_cast<int64_t>(keep.size())}, {"err", e}});
  }
}

// Waits for persist's wake-up or the end of ctx, unless rows came in since
// the writer last took them. Nothing suspends between the look at the queue
// and the start of the wait, and the wake-up is posted to the writer's
// strand, so a row queued meanwhile is never left waiting.
static boost::asio::awaitable<void> awaitRows(std::shared_ptr<verifierState> s, ParkedTimer t,
                                              Context ctx) {
  {
    std::lock_guard lk(s->queueMu);
    if (!s->queue.empty()) co_return;
  }
  (void)co_await Await(ctx, t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

// Collects rows and writes them when kBatchRows are there or kBatchDelay has passed since the
// first one, whichever comes first. When ctx ends it writes what is left and returns.
boost::asio::awaitable<void> verifierState::writer() {
  auto self = shared_from_this();
  ParkedTimer parked = co_await NewParkedTimer();
  {
    std::lock_guard lk(mu);
    wake = parked;
  }
  std::vector<store::VerifiedKey> batch;
  std::optional<std::chrono::steady_clock::time_point> first;
  auto take = [&] {
    std::lock_guard lk(queueMu);
    while (!queue.empty()) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  };
  auto write = [self](std::vector<store::VerifiedKey> rows) {
    auto fn = [self, rows = std::move(rows)]() mutable { self->flush(rows); };
    return Blocking(std::move(fn));
  };
  Context vctx = ctx;
  for (;;) {
    take();
    // Full batches go out without waiting. If kBatchRows were 100 and 250 rows had come in, two
    // writes would take 200 and the other 50 would start a new delay.
    while (batch.size() >= kBatchRows) {
      std::vector<store::VerifiedKey> head(std::make_move_iterator(batch.begin()),
                                           std::make_move_iterator(batch.begin() + kBatchRows));
      batch.erase(batch.begin(), batch.begin() + kBatchRows);
      co_await write(std::move(head));
      first.reset();
    }
    // Set by the first row and not moved by later ones, so a steady trickle cannot postpone the
    // write for ever.
    if (!batch.empty() && !first) first = std::chrono::steady_clock::now();
    if (vctx.Done()) {
      // Looks at the queue once more, since rows may have arrived while a full batch was being
      // written.
      take();
      if (!batch.empty()) co_await write(std::move(batch));
      co_return;
    }
    if (batch.empty()) {
      co_await awaitRows(self, parked, vctx);
      continue;
    }
    auto due = *first + kBatchDelay;
    auto left = due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      co_await write(std::move(batch));
      // The vector was moved from; clearing it gives it a known empty state before it is filled
      // again.
      batch.clear();
      first.reset();
      continue;
    }
    auto timed = WithTimeout(vctx, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    Context tctx = timed.first;
    CancelFunc cancel = timed.second;
    // Ends early when a row arrives, or at the due time; either way the loop takes new rows first
    // and then decides again.
    co_await awaitRows(self, parked, tctx);
    cancel();
  }
}

}  // namespace qv::cloudauth
