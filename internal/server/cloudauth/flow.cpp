// The request path of one key: cached confirmation or refusal, stored copy,
// one shared call per key (waiters leave on their own context while the
// call runs on the verifier's), admission through the buckets and the call
// semaphore, and the grace copy when the cloud service gives no answer.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cloudauth/internal.h"

namespace qv::cloudauth {

namespace {

// Keeps ErrVerifyUnavailable as the cause, so Is() still recognises the error whatever text is
// added.
qv::Error unavailable(std::string_view text) {
  return qv::Error::WithCauses(ErrVerifyUnavailable.Message() + ": " + std::string(text),
                               {ErrVerifyUnavailable});
}

// Leaves fresh and seq unset, which tells a cached answer from one that stage or a pending
// identity produced.
result cachedResult(const entry& e) {
  result r;
  r.ident = e.ident ? *e.ident : Identity{};
  r.userID = e.userID;
  r.mac = e.mac;
  return r;
}

}  // namespace

// Blocks on the store, so verifyCo runs it through Blocking. A missing row, a failed read and a
// row of an outdated generation all give nullopt, and the request goes on to the cloud service.
// Age is left for the caller to judge.
std::optional<entry> verifierState::loadPersisted(const Context& ctx, const std::string& mac,
                                                  Time) {
  if (!st) return std::nullopt;
  auto [rctx, cancel] = WithTimeout(ctx, kStoreRead);
  auto row = st->GetVerifiedKey(rctx, mac);
  cancel();
  if (!row.ok()) {
    if (!Is(row.error(), store::ErrNotFound)) {
      log.Warn("cloudauth: read persisted verification", {{"err", row.error()}});
    }
    return std::nullopt;
  }
  if (!genCurrent(row->UserID, row->Gen)) return std::nullopt;
  entry e;
  e.mac = mac;
  e.positive = true;
  e.ident = Identity{row->ExternalID, "", "", row->Plan, "active", std::nullopt};
  e.at = row->VerifiedAt;
  e.userID = row->UserID;
  e.gen = row->Gen;
  std::lock_guard lk(mu);
  auto it = entries.find(mac);
  if (it != entries.end()) {
    const entry& held = *it->second;
    // A refusal in memory wins unless the row is strictly newer. With a row verified at 0s and a
    // refusal at 5s, the row is ignored, even once the refusal is too old to answer by itself.
    if (!held.positive && !(held.at < row->VerifiedAt)) return std::nullopt;
  } else {
    // Inserted only when the key has no entry, so whatever another request stored during the read
    // is not overwritten.
    putLocked(e);
  }
  return e;
}

// Last check before a grace copy is served, made after the call has failed. It reads the user
// again, because status, admin flag or revocation may have changed since the confirmation. An
// unreadable user means no grace.
bool verifierState::usable(const Context& ctx, const entry& cand, Time now) {
  if (grace.count() <= 0 || !st || cand.userID <= 0) return false;
  if (age(cand.at, now) >= grace || !genCurrent(cand.userID, cand.gen)) return false;
  auto [rctx, cancel] = WithTimeout(ctx, kStoreRead);
  auto f = st->GetUserAuthFact(rctx, cand.userID);
  cancel();
  if (!f.ok()) {
    if (!Is(f.error(), store::ErrNotFound)) {
      log.Warn("cloudauth: read user for the verification grace",
               {{"user", cand.userID}, {"err", f.error()}});
    }
    return false;
  }
  if (f->Status != "active" || f->IsAdmin) return false;
  // The comparison is strict: a revocation at the very moment of the confirmation already rules
  // the copy out.
  return store::isZero(f->SessionsRevokedAt) || f->SessionsRevokedAt < cand.at;
}

uint64_t verifierState::stage(const std::string& mac, const Identity& ident, Time at,
                              uint64_t call_seq) {
  std::lock_guard lk(mu);
  auto it = entries.find(mac);
  if (it != entries.end()) {
    entry& e = *it->second;
    // The known user is kept only if the account is the same, the entry's generation is current
    // and the call began no earlier than the user's generation. A call with sequence 4 against
    // generation 5 fails this and gets a fresh entry.
    if (e.positive && e.userID > 0 && e.ident && e.ident->ExternalID == ident.ExternalID &&
        genCurrent(e.userID, e.gen) && call_seq >= generation(e.userID)) {
      e.ident = ident;
      e.at = at;
      e.pending.reset();
      touchLocked(it->second);
      return call_seq;
    }
  }
  // No user ID is set here, and verifyCo answers from a confirmation only when its userID is
  // nonzero.
  entry fresh;
  fresh.mac = mac;
  fresh.positive = true;
  fresh.ident = ident;
  fresh.at = at;
  putLocked(std::move(fresh));
  return call_seq;
}

void verifierState::warnGrace(std::string_view masked, const qv::Error& err) {
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  int64_t last = lastGraceWarn.load();
  int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kGraceWarnEvery).count();
  // Zero means no warning was given yet. A clock that moved backwards (t < last) lets the warning
  // through instead of silencing it.
  if (last != 0 && t >= last && t - last < every) return;
  // Of several threads that read the same last value, one wins the exchange and logs; the others
  // return.
  if (!lastGraceWarn.compare_exchange_strong(last, t)) return;
  log.Warn("Quorvane API key accepted from the verification cache: the platform did not answer",
           {{"key", std::string(masked)}, {"err", err}});
}

// On success the caller holds one slot of sem and must release it after the call; on an error it
// holds none.
boost::asio::awaitable<qv::Error> verifierState::acquire(Context ctx, bool grace_copy) {
  if (!grace_copy) {
    // One deadline covers both the bucket and the semaphore, so the two waits together stay within
    // kAdmissionWait.
    auto timed = WithTimeout(ctx, kAdmissionWait);
    Context actx = timed.first;
    CancelFunc cancel = timed.second;
    qv::Error e = co_await general->Wait(actx);
    if (!e) e = co_await sem.Acquire(actx);
    cancel();
    if (e) co_return ErrVerifyBudget;
    co_return qv::Error();
  }
  // With a grace copy at hand nothing waits. The reserved bucket is touched only when the general
  // one is empty.
  if (!general->Allow() && !reserved->Allow()) co_return ErrVerifyBudget;
  if (!sem.TryAcquire()) co_return ErrVerifyBudget;
  co_return qv::Error();
}

boost::asio::awaitable<answer> verifierState::direct(Context ctx, const std::string& key,
                                                     const std::string& client_ip,
                                                     bool grace_copy) {
  auto self = shared_from_this();
  // Read before admission and the call, so a generation raised in the meantime compares as newer
  // in stage.
  uint64_t s = currentSeq();
  answer a;
  if (qv::Error e = co_await acquire(ctx, grace_copy)) {
    a.err = e;
    a.at = now();
  } else {
    a = co_await call(ctx, key, client_ip);
    sem.Release();
  }
  a.callSeq = s;
  co_return a;
}

// The task of one flight: admission and the call under the verifier's own
// context, then the answer for every waiter.
static boost::asio::awaitable<void> runFlight(std::shared_ptr<verifierState> s,
                                              std::shared_ptr<flight> f, std::string mac,
                                              std::shared_ptr<secretString> key,
                                              std::string client_ip, bool grace_copy) {
  answer a;
  if (qv::Error e = co_await s->acquire(s->ctx, grace_copy)) {
    a.err = e;
    a.at = s->now();
  } else {
    a = co_await s->call(s->ctx, key->str(), client_ip);
    s->sem.Release();
  }
  key->wipe();
  a.callSeq = f->seq;
  {
    std::lock_guard lk(s->mu);
    // A login that demanded a newer sequence may have put another flight under this key; that one
    // must stay in the map.
    if (auto it = s->flights.find(mac); it != s->flights.end() && it->second == f) {
      s->flights.erase(it);
    }
    f->ans = std::move(a);
  }
  // Signalled only after ans is stored, because the waiters in upstream read it without the lock.
  f->answered.Done();
}

boost::asio::awaitable<answer> verifierState::upstream(Context ctx, std::string mac,
                                                       const std::string& key,
                                                       const std::string& client_ip,
                                                       bool grace_copy, uint64_t min_seq) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<flight> f;
  bool start = false;
  bool after_close = false;
  {
    std::lock_guard lk(mu);
    after_close = tasks.Closed();
    if (!after_close) {
      auto it = flights.find(mac);
      // A running flight is joined only if it is recent enough. With min_seq 5 a flight of
      // sequence 4 is replaced in the map, while its earlier waiters keep their own pointer and
      // still get its answer. A min_seq of 0 joins any flight.
      if (it == flights.end() || it->second->seq < min_seq) {
        f = std::make_shared<flight>();
        f->seq = currentSeq();
        flights[mac] = f;
        start = true;
      } else {
        f = it->second;
      }
    }
  }
  if (after_close) co_return co_await direct(ctx, key, client_ip, grace_copy);
  if (start) {
    // The flight may outlive this caller's key, so it gets its own copy, which runFlight wipes.
    auto k = std::make_shared<secretString>(key);
    spawn(ex, [self, f, mac, k, client_ip, grace_copy] {
      return runFlight(self, f, mac, k, client_ip, grace_copy);
    });
  }
  // Ends only this caller's wait; the flight carries on for the others.
  if (qv::Error e = co_await f->answered.Wait(ctx)) {
    answer a;
    a.err = unavailable(e.Message());
    a.at = now();
    co_return a;
  }
  co_return f->ans;
}

// A min_seq of 0 allows cached answers. Any other value skips memory and store, which leaves cand
// empty and so rules out the grace copy too.
boost::asio::awaitable<Result<result>> verifierState::verifyCo(Context ctx, std::string key_in,
                                                               std::string ip_in,
                                                               uint64_t min_seq) {
  auto self = shared_from_this();
  secretString key(trimSpace(key_in));
  SecureWipe(key_in);
  if (!prefilter(key.str())) co_return Rejected("invalid_key");
  if (url.empty()) co_return unavailable("integration.verify_url is not configured");
  std::string ip = normalizeIP(ip_in);
  std::string mac = keyMAC(key.str());
  // Cached ages are measured against this one moment, so time spent waiting for the call does not
  // age the copy.
  Time t = now();
  auto ex = co_await boost::asio::this_coro::executor;

  std::optional<entry> cand;
  if (min_seq == 0) {
    std::optional<result> hit;
    std::optional<std::string> refused;
    bool refresh = false;
    {
      std::lock_guard lk(mu);
      if (!writerEx) writerEx = ex;
      auto it = entries.find(mac);
      if (it != entries.end()) {
        auto li = it->second;
        touchLocked(li);
        entry& e = *li;
        if (!e.positive) {
          // An expired refusal gives no answer but stays in the map, where loadPersisted still
          // weighs it against the stored row.
          if (age(e.at, t) < kRefusalLife) refused = e.reason;
        } else if (e.userID != 0) {
          if (!genCurrent(e.userID, e.gen)) {
            removeLocked(li);
          } else if (age(e.at, t) < kConfirmLife) {
            // An identity left by a background refresh is handed out once, marked fresh and with
            // its own sequence; the reset makes the next login an ordinary cache hit.
            if (e.pending && age(e.pendingAt, t) < kConfirmLife) {
              result r;
              r.ident = *e.pending;
              r.fresh = true;
              r.mac = mac;
              r.seq = e.pendingSeq;
              e.pending.reset();
              hit = std::move(r);
            } else {
              hit = cachedResult(e);
              // Only noted here; the refresh is started below, after mu is released.
              refresh = age(e.at, t) >= kRefreshPoint;
            }
          } else {
            // Too old to answer directly, but copied out as the possible grace copy, which also
            // saves the store read.
            cand = e;
          }
        }
      }
    }
    if (refused) co_return Rejected(*refused);
    if (hit) {
      if (refresh) background(ex, mac, key.str(), ip, hit->userID);
      co_return std::move(*hit);
    }
    if (!cand) {
      auto load = [self, ctx, mac, t] { return self->loadPersisted(ctx, mac, t); };
      std::optional<entry> p = co_await Blocking(std::move(load));
      if (p && age(p->at, t) < kConfirmLife) co_return cachedResult(*p);
      cand = std::move(p);
    }
  }

  // A first estimate that decides how admission behaves; usable makes the full check later, only
  // if the call brings no answer.
  bool grace_copy = cand && grace.count() > 0 && age(cand->at, t) < grace &&
                    genCurrent(cand->userID, cand->gen);
  answer a = co_await upstream(ctx, mac, key.str(), ip, grace_copy, min_seq);

  if (a.ident) {
    result r;
    r.ident = *a.ident;
    r.fresh = true;
    r.mac = mac;
    r.seq = stage(mac, *a.ident, a.at, a.callSeq);
    co_return r;
  }
  std::string masked = maskKey(key.str());
  if (a.rejected) {
    std::string reason = *a.rejected;
    log.Info("Quorvane API key rejected by the platform", {{"key", masked}, {"reason", reason}});
    std::vector<int64_t> users;
    if (cand) users.push_back(cand->userID);
    Time at = a.at;
    auto rej = [self, ex, mac, masked, reason, at, users] {
      self->reject(ex, mac, masked, reason, at, users);
    };
    co_await Blocking(std::move(rej));
    co_return Rejected(reason);
  }
  if (grace_copy) {
    entry c = *cand;
    auto check = [self, ctx, c, t] { return self->usable(ctx, c, t); };
    if (co_await Blocking(std::move(check))) {
      // When the budget was the obstacle the service was never asked, so the check is handed to
      // the background. After a failed call no further one is started here.
      if (Is(a.err, ErrVerifyBudget)) background(ex, mac, key.str(), ip, c.userID);
      warnGrace(masked, a.err);
      co_return cachedResult(c);
    }
  }
  qv::Error err = a.err;
  if (!err) err = unavailable("no answer");
  // Callers can rely on finding ErrVerifyUnavailable; errors that already carry it keep their own
  // identity.
  if (!Is(err, ErrVerifyUnavailable)) err = unavailable(err.Message());
  co_return err;
}

boost::asio::awaitable<Result<result>> Verifier::Verify(Context ctx, std::string key,
                                                        std::string client_ip) {
  return s_->verifyCo(std::move(ctx), std::move(key), std::move(client_ip), 0);
}

boost::asio::awaitable<Result<result>> Verifier::verify(Context ctx, std::string key,
                                                        std::string client_ip, uint64_t min_seq) {
  return s_->verifyCo(std::move(ctx), std::move(key), std::move(client_ip), min_seq);
}

}  // namespace qv::cloudauth
