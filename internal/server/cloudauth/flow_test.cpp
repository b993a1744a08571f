// The verification flow end to end through Authenticate: one call for many
// logins, waiters that leave, background refresh with the pending identity,
// grace copies and when there are none, cached refusals, ForgetUser during
// a flight, and admission when the budget is used up.
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/cloudauth/fixture_test.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cloudauth {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::eventually;
using testing::refusal;
using testing::validAnswer;

const std::string kFlowUnavailableMessage =
    "Key verification is temporarily unavailable. The client will retry.";
// Must match the text in warnGrace exactly, since the tests count log lines by it.
constexpr std::string_view kGraceWarning =
    "Quorvane API key accepted from the verification cache: the platform did not answer";

// The delay holds the fake endpoint's answer back, leaving time for other logins or ForgetUser to
// act while the call is running.
boost::json::object delayed(boost::json::object r, double seconds) {
  r["delay"] = seconds;
  return r;
}
boost::json::object status(int code) {
  boost::json::object r;
  r["status"] = code;
  return r;
}

class FlowTest : public Env {
 protected:
  // Takes mu because background refreshes change the set from other threads.
  bool refreshIdle() {
    std::lock_guard lk(ver_->state().mu);
    return ver_->state().refreshing.empty();
  }
};

// Twenty threads log in with one key, and only the first has a context that can be cancelled.
TEST_F(FlowTest, ConcurrentLoginsShareOneCallAndAWaiterMayLeave) {
  std::string k = key("shared");
  fake_->Script(k, {delayed(validAnswer("cust_s", "s@example.com"), 1.0)});
  auto [leaving, leave] = WithCancel(Context::Background());
  std::vector<std::optional<Result<store::User>>> out(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] { out[i] = login(k, i == 0 ? leaving : Context::Background()); });
  }
  // Leaving before the call has begun would not show that a running flight survives the loss of a
  // waiter.
  ASSERT_TRUE(eventually([&] { return fake_->Calls() >= 1; }));
  leave();
  for (auto& t : threads) t.join();
  ASSERT_FALSE(out[0]->ok());
  // The waiter that left gets an internal error, not auth_failed, because nobody refused its key.
  EXPECT_EQ(AsError(out[0]->error())->Code, "internal");
  EXPECT_TRUE(Is(out[0]->error(), tunnel::ErrAuthUnavailable));
  int64_t id = 0;
  for (int i = 1; i < 20; i++) {
    ASSERT_TRUE(out[i]->ok()) << i << ": " << out[i]->error();
    if (id == 0) id = (*out[i])->ID;
    EXPECT_EQ((*out[i])->ID, id);
  }
  EXPECT_EQ(fake_->Calls(), 1);
  EXPECT_EQ(fake_->BadSignatures(), 0);
}

TEST_F(FlowTest, RefreshAfter45sAnswersFromCacheAndTheNextLoginAppliesIt) {
  auto [k, first] = confirmedLogin("refresh", "cust_r", "r@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->Name, "Test User");

  // At 50s the confirmation is past the refresh point but still young enough to answer, so the old
  // name comes back while the delayed call runs.
  clock_.Advance(50s);
  auto renamed = validAnswer("cust_r", "r@example.com");
  renamed["body"].as_object()["name"] = "Renamed";
  fake_->Script(k, {delayed(renamed, 1.0)});
  auto cached = login(k);
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_EQ(cached->Name, "Test User");
  // A second login while the refresh runs starts no other.
  EXPECT_TRUE(login(k).ok());
  ASSERT_TRUE(eventually([&] { return refreshIdle(); }));
  EXPECT_EQ(fake_->Calls(), 2);
  // The refreshed identity is applied by the next login.
  auto applied = login(k);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->Name, "Renamed");
  EXPECT_EQ(st_->GetUser(ctx_, first->ID)->Name, "Renamed");
  // Still two calls: the new name came from the pending identity, not from another request.
  EXPECT_EQ(fake_->Calls(), 2);
}

TEST_F(FlowTest, RefreshNamingAnotherAccountDropsTheEntry) {
  auto [k, first] = confirmedLogin("moved", "cust_m1", "m1@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  clock_.Advance(46s);
  fake_->Script(k, {validAnswer("cust_m2", "m2@example.com")});
  // This login is still served from the cache; it merely sets off the refresh that names the other
  // account.
  ASSERT_TRUE(login(k).ok());
  // Both conditions are needed, as the call is counted before the refresh has dealt with its
  // answer.
  ASSERT_TRUE(eventually([&] { return fake_->Calls() == 2 && refreshIdle(); }));
  auto moved = login(k);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->ExternalID, "cust_m2");
  EXPECT_NE(moved->ID, first->ID);
  // One call for the first login, one for the refresh, and a third because the dropped entry could
  // not answer.
  EXPECT_EQ(fake_->Calls(), 3);
}

TEST_F(FlowTest, ANewerRefusalInMemoryHidesTheStoredCopy) {
  auto [k, first] = confirmedLogin("hidden", "cust_h", "h@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  std::string mac = ver_->KeyMAC(k);
  // The row may reach the store after login returns, so the test waits for it before replacing the
  // verifier.
  ASSERT_TRUE(eventually([&] { return st_->GetVerifiedKey(ctx_, mac).ok(); }));
  // The new verifier starts with empty memory, leaving the stored row as the only confirmation.
  buildVerifier();
  {
    auto& s = ver_->state();
    std::lock_guard lk(s.mu);
    entry r;
    r.mac = mac;
    r.reason = "revoked";
    // Five seconds newer than the row. After the 40s advance the refusal is 35s old, past its 30s
    // life, while the row at 40s would otherwise still answer without a call.
    r.at = clock_.Now() + 5s;
    s.putLocked(std::move(r));
  }
  // The refusal is too old to answer, yet newer than the stored copy, so
  // the copy cannot stand in when the endpoint fails.
  clock_.Advance(40s);
  fake_->Script(k, {status(500)});
  auto r = login(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->Code, "internal");
  EXPECT_EQ(logCount(kGraceWarning), 0);
}

// The logins come 61s, 62s and 122s after the confirmation. The first warns, the second falls
// within the minute, and the third is 61s after the first warning and warns again. Each one also
// calls the endpoint, which makes four calls with the initial login.
TEST_F(FlowTest, GraceCopyWhenTheEndpointIsDownWarnsOnceAMinute) {
  auto [k, first] = confirmedLogin("grace", "cust_g", "g@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  fake_->Script(k, {status(503)});
  clock_.Advance(61s);
  auto served = login(k);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served->ID, first->ID);
  EXPECT_EQ(logCount(kGraceWarning), 1);
  clock_.Advance(1s);
  EXPECT_TRUE(login(k).ok());
  EXPECT_EQ(logCount(kGraceWarning), 1);
  clock_.Advance(60s);
  EXPECT_TRUE(login(k).ok());
  EXPECT_EQ(logCount(kGraceWarning), 2);
  EXPECT_EQ(fake_->Calls(), 4);
}

TEST_F(FlowTest, NoGraceAfterARevocationOrForASuspendedOrStaffAccount) {
  struct Case {
    std::string name;
    std::function<void(int64_t)> change;
  };
  std::vector<Case> cases = {
      {"revoked",
       [&](int64_t id) {
         // One second after the confirmation, so usable finds the revocation newer than the copy.
         ASSERT_FALSE(st_->SetSessionsRevokedAt(ctx_, id, clock_.Now() + 1s));
       }},
      {"suspended", [&](int64_t id) { ASSERT_FALSE(st_->SetUserStatus(ctx_, id, "suspended")); }},
      {"staff", [&](int64_t id) { ASSERT_FALSE(st_->SetUserAdmin(ctx_, id, true)); }},
  };
  for (const auto& c : cases) {
    // Each case has its own key and account, so a change made for one cannot affect the next.
    std::string k = key(c.name);
    fake_->Script(k, {validAnswer("cust_" + c.name, c.name + "@example.com")});
    auto first = login(k);
    ASSERT_TRUE(first.ok()) << first.error();
    c.change(first->ID);
    fake_->Script(k, {status(500)});
    clock_.Advance(61s);
    auto r = login(k);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(AsError(r.error())->Message, kFlowUnavailableMessage) << c.name;
  }
  // Checked after the loop, so it covers all three cases: no copy was served.
  EXPECT_EQ(logCount(kGraceWarning), 0);
}

class NoGraceTest : public Env {
 protected:
  // Zero switches the grace off, so a confirmation older than its normal life is no help when the
  // endpoint fails.
  void configure(config::Config& c) override { c.Integration.VerifyGrace = 0ns; }
};

TEST_F(NoGraceTest, GraceZero) {
  std::string k = key("zero");
  fake_->Script(k, {validAnswer("cust_z", "z@example.com"), status(500)});
  ASSERT_TRUE(login(k).ok());
  clock_.Advance(61s);
  auto r = login(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->Code, "internal");
}

TEST_F(FlowTest, NoGraceWithoutAStore) {
  // Without a store usable cannot read the user's current state, and so it refuses every grace
  // copy.
  buildVerifier(false);
  std::string k = key("nostore");
  fake_->Script(k, {validAnswer("cust_n", "n@example.com"), status(500)});
  ASSERT_TRUE(login(k).ok());
  // The confirmation answers from memory while it is young.
  clock_.Advance(30s);
  ASSERT_TRUE(login(k).ok());
  EXPECT_EQ(fake_->Calls(), 1);
  // 30s and 31s make 61s, just past the life of the confirmation, so the scripted 500 is what the
  // login meets.
  clock_.Advance(31s);
  auto r = login(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->Code, "internal");
}

TEST_F(FlowTest, RefusalAnswersFromCacheFor30s) {
  std::string k = key("refused");
  fake_->Script(k, {refusal("revoked")});
  EXPECT_EQ(AsError(login(k).error())->Code, "auth_failed");
  // At 29s the refusal still answers from memory; two seconds later, at 31s, it has expired and a
  // second call is made.
  clock_.Advance(29s);
  auto again = login(k);
  EXPECT_EQ(AsRejected(again.error())->Reason, "revoked");
  EXPECT_EQ(fake_->Calls(), 1);
  clock_.Advance(2s);
  EXPECT_EQ(AsError(login(k).error())->Code, "auth_failed");
  EXPECT_EQ(fake_->Calls(), 2);
  EXPECT_TRUE(logHas("Quorvane API key rejected by the platform"));
}

TEST_F(FlowTest, ForgetUserDuringAFlightForcesANewCallAndTwiceIsInternal) {
  std::string k = key("forget");
  auto answer = validAnswer("cust_f", "f@example.com");
  fake_->Script(k, {answer});
  auto first = login(k);
  ASSERT_TRUE(first.ok()) << first.error();
  int64_t id = first->ID;
  fake_->Script(k, {delayed(answer, 1.0)});

  // Makes the cached confirmation outdated, so the next login has to call although no time has
  // passed.
  ver_->ForgetUser(id);
  std::optional<Result<store::User>> once;
  std::thread t1([&] { once = login(k); });
  ASSERT_TRUE(eventually([&] { return fake_->Calls() >= 2; }));
  // Arrives while call 2 is running, so its answer is too old for this user and the login asks
  // once more, which is call 3.
  ver_->ForgetUser(id);
  t1.join();
  ASSERT_TRUE(once->ok()) << once->error();
  EXPECT_EQ((*once)->ID, id);
  EXPECT_EQ(fake_->Calls(), 3);

  ver_->ForgetUser(id);
  std::optional<Result<store::User>> twice;
  std::thread t2([&] { twice = login(k); });
  ASSERT_TRUE(eventually([&] { return fake_->Calls() >= 4; }));
  // Overtakes call 4, and the next ForgetUser overtakes call 5. After the second lost answer the
  // login gives up with an internal error instead of trying a sixth call.
  ver_->ForgetUser(id);
  ASSERT_TRUE(eventually([&] { return fake_->Calls() >= 5; }));
  ver_->ForgetUser(id);
  t2.join();
  ASSERT_FALSE(twice->ok());
  EXPECT_EQ(AsError(twice->error())->Message, kFlowUnavailableMessage);
  EXPECT_TRUE(Is(twice->error(), tunnel::ErrAuthUnavailable));
  EXPECT_EQ(fake_->Calls(), 5);
}

class BudgetTest : public Env {
 protected:
  void configure(config::Config& c) override { c.Integration.VerifyRatePerSecond = 1; }
  // Empties the bucket, then reserves five more tokens to push the next free one further away. At
  // one token a second a new key then cannot get one within its admission wait.
  void drain(ratelimit::Limiter& l) {
    while (l.Allow()) {
    }
    for (int i = 0; i < 5; i++) (void)l.ReserveN(clock_.Now(), 1);
  }
};

TEST_F(BudgetTest, EmptyGeneralBucketRefusesNewKeysAndServesGraceCopiesAtOnce) {
  auto [a, first] = confirmedLogin("known", "cust_b", "b@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  clock_.Advance(61s);
  drain(*ver_->state().general);
  drain(*ver_->state().reserved);

  // A new key has no copy to fall back on, so the exhausted budget reaches the caller as an error.
  auto fresh = login(key("newcomer"));
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(AsError(fresh.error())->Code, "internal");
  EXPECT_TRUE(Is(fresh.error(), ErrVerifyBudget));
  auto served = login(a);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served->ID, first->ID);
  EXPECT_EQ(logCount(kGraceWarning), 1);
  // The single call is the one from the first login; neither later login reached the endpoint.
  EXPECT_EQ(fake_->Calls(), 1);
}

TEST_F(FlowTest, BusyCallSlotsMakeANewKeyWaitThenFailWhileAGraceCopyServes) {
  auto [a, first] = confirmedLogin("slots", "cust_q", "q@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  clock_.Advance(61s);
  auto& sem = ver_->state().sem;
  int held = 0;
  while (sem.TryAcquire()) held++;
  EXPECT_EQ(held, 32);

  auto started = std::chrono::steady_clock::now();
  auto fresh = login(key("waiting"));
  // Measured on the real clock, because the admission wait passes in real time while the test
  // clock stands still.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(Is(fresh.error(), ErrVerifyBudget));
  // The known key uses TryAcquire and does not queue, so its copy is served although no slot is
  // free.
  auto served = login(a);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(fake_->Calls(), 1);
  // Gives back exactly the slots taken above, before the fixture is torn down.
  for (int i = 0; i < held; i++) sem.Release();
}

}  // namespace
}  // namespace qv::cloudauth
