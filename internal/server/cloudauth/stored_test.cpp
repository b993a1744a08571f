// Refusals and stored copies: revocation through the directory, deletion
// of an account's rows, the handler's one-more-run rule, copies read back
// by a new verifier, rows of forgotten accounts never written, Close's last
// write and its bound when an endpoint hangs and a handler blocks.
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/cloudauth/fixture_test.h"

namespace qv::cloudauth {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::eventually;
using testing::refusal;
using testing::validAnswer;

// Plays logins against a scripted endpoint, moves the clock by hand and then checks the store, the
// log and the closes the directory recorded. Only the age of a confirmation or refusal follows the
// fake clock; queue writes and handler runs take real time, so the tests poll with eventually or
// wait on the directory before they assert. Close is the other point of rest: after it the queued
// rows can be looked up at once. Some tests call persist or reject on the verifier's state
// directly, to skip the login path.
class StoredTest : public Env {
 protected:
  bool stored(const std::string& k) { return st_->GetVerifiedKey(ctx_, ver_->KeyMAC(k)).ok(); }
  // Compares with ErrNotFound instead of negating stored, so a read that fails for another reason
  // does not pass for a deleted row.
  bool gone(const std::string& k) {
    return Is(st_->GetVerifiedKey(ctx_, ver_->KeyMAC(k)).error(), store::ErrNotFound);
  }
  // Every task ended (the writer only ends with Close).
  bool tasksDone() { return ver_->state().tasks.Held() == 0; }
};

// Both keys confirm cust_x and so log in to one account. That lets the test refuse k1 alone and
// see the effect on the whole account.
TEST_F(StoredTest, RefusedKeyWithAStoredCopyClosesTheSessionsAndDeletesTheRows) {
  std::string k1 = key("one"), k2 = key("two");
  fake_->Script(k1, {validAnswer("cust_x", "x@example.com")});
  fake_->Script(k2, {validAnswer("cust_x", "x@example.com")});
  auto u = login(k1);
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_EQ(login(k2)->ID, u->ID);
  ASSERT_TRUE(eventually([&] { return stored(k1) && stored(k2); }));
  auto row = st_->GetVerifiedKey(ctx_, ver_->KeyMAC(k1));
  EXPECT_EQ(row->UserID, u->ID);
  EXPECT_EQ(row->ExternalID, "cust_x");
  EXPECT_EQ(row->VerifiedAt, clock_.Now());

  // After a restart only the stored copy knows the key.
  buildVerifier();
  // 61 seconds is one past kConfirmLife. A younger copy would answer the login without a call, and
  // the scripted refusal would never be met.
  clock_.Advance(61s);
  fake_->Script(k1, {refusal("revoked")});
  auto r = login(k1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->Code, "auth_failed");
  ASSERT_TRUE(dir_obj_->WaitClosed(1));
  auto closes = dir_obj_->closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].user, u->ID);
  EXPECT_EQ(closes[0].reason, "Your Quorvane API key is no longer valid");
  // The lookups do not poll, so both rows must be gone by the time the close is recorded. k2 was
  // never refused itself; its row goes with the account.
  EXPECT_TRUE(gone(k1));
  EXPECT_TRUE(gone(k2));
  EXPECT_TRUE(logHas("a cached Quorvane API key is no longer valid; disconnecting the account"));
  EXPECT_TRUE(eventually([&] { return logHas("sessions of a revoked API key closed"); }));
  // The refusal answers from the cache for 30 seconds.
  int64_t calls = fake_->Calls();
  clock_.Advance(20s);
  EXPECT_EQ(AsError(login(k1).error())->Code, "auth_failed");
  EXPECT_EQ(fake_->Calls(), calls);
}

TEST_F(StoredTest, TwoQuickRefusalsRunTheHandlerAtMostTwiceNeverAtOnce) {
  std::string k1 = key("first"), k2 = key("second");
  fake_->Script(k1, {validAnswer("cust_y", "y@example.com")});
  fake_->Script(k2, {validAnswer("cust_y", "y@example.com")});
  auto u = login(k1);
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_TRUE(login(k2).ok());
  // Past kConfirmLife, so both logins below have to call the endpoint again instead of using the
  // cached confirmations.
  clock_.Advance(61s);
  auto refused = refusal("revoked");
  // The delay makes the two calls overlap, so their refusals arrive close together.
  refused["delay"] = 0.3;
  fake_->Script(k1, {refused});
  fake_->Script(k2, {refused});
  // Holds the first handler run open, so the refusals that follow it arrive while it is still
  // running.
  dir_obj_->Hold(true);
  std::thread t1([&] { EXPECT_FALSE(login(k1).ok()); });
  std::thread t2([&] { EXPECT_FALSE(login(k2).ok()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(dir_obj_->WaitStarted(1));
  // More refusals while the handler runs ask for one more run only.
  auto& s = ver_->state();
  auto ex = rt_->NextLoop();
  // With the two logins this makes five refusals for one user. The first starts the handler and
  // the other four merge into one further run, hence two closes below.
  for (int i = 0; i < 3; i++) s.reject(ex, "mac-extra", "ck_liv…", "revoked", clock_.Now(), {u->ID});
  dir_obj_->Hold(false);
  ASSERT_TRUE(dir_obj_->WaitClosed(2));
  // An empty revoking map means no run is active or owed. Counting the closes earlier could miss a
  // third run that was still to come.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(s.mu);
    return s.revoking.empty();
  }));
  EXPECT_EQ(dir_obj_->closes().size(), 2u);
  EXPECT_EQ(dir_obj_->maxRunning(), 1);
}

TEST_F(StoredTest, ANewVerifierAnswersAYoungStoredCopyWithoutACall) {
  auto [k, u] = confirmedLogin("restart", "cust_z", "z@example.com");
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_TRUE(eventually([&] { return stored(k); }));
  clock_.Advance(10s);
  buildVerifier();
  auto again = login(k);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->ID, u->ID);
  // The one call is the first login's. The copy was 10 seconds old, well under kConfirmLife.
  EXPECT_EQ(fake_->Calls(), 1);
  // Older than a minute, the copy only stands in when the endpoint fails.
  buildVerifier();
  // 10 + 51 = 61 seconds since the endpoint confirmed the key. Answering from the copy did not
  // renew its age, so this login needs a call.
  clock_.Advance(51s);
  EXPECT_TRUE(login(k).ok());
  EXPECT_EQ(fake_->Calls(), 2);
}

TEST_F(StoredTest, ARowQueuedJustBeforeForgetUserIsNeverWritten) {
  auto forgotten = makeUser("f@example.com", "cust_f");
  auto kept = makeUser("k@example.com", "cust_k");
  // A first verification tells the verifier where its writer runs.
  fake_->Script("*", {refusal("unknown")});
  (void)verifyOnce(key("starter"));
  auto& s = ver_->state();
  // The row carries the generation read before ForgetUser raises it, so it is out of date
  // afterwards. The kept user's generation does not change.
  s.persist("mac-forgotten", forgotten.ID, "cust_f", "", clock_.Now(), ver_->Generation(forgotten.ID));
  s.persist("mac-kept", kept.ID, "cust_k", "", clock_.Now(), ver_->Generation(kept.ID));
  ver_->ForgetUser(forgotten.ID);
  ASSERT_FALSE(ver_->Close(Context::Background()));
  EXPECT_TRUE(Is(st_->GetVerifiedKey(ctx_, "mac-forgotten").error(), store::ErrNotFound));
  // The kept row proves that the queue was written, so the other row was left out and is not
  // merely late.
  EXPECT_TRUE(st_->GetVerifiedKey(ctx_, "mac-kept").ok());
}

TEST_F(StoredTest, ABurstIsWrittenInBatchesAndASingleRowSoonAfter) {
  auto u = makeUser("b@example.com", "cust_b");
  fake_->Script("*", {refusal("unknown")});
  (void)verifyOnce(key("starter"));
  auto& s = ver_->state();
  uint64_t g = ver_->Generation(u.ID);
  // 250 rows exceed kBatchRows, so they need at least three batches, such as 100, 100 and 50. They
  // fit into kWriteQueue, so none has to be dropped.
  for (int i = 0; i < 250; i++) {
    s.persist("mac-burst-" + std::to_string(i), u.ID, "cust_b", "", clock_.Now(), g);
  }
  // This row was queued last. Once it can be read, the rows queued before it must be there too,
  // and the loop can check them without polling.
  ASSERT_TRUE(eventually([&] { return st_->GetVerifiedKey(ctx_, "mac-burst-249").ok(); }));
  for (int i = 0; i < 250; i++) {
    EXPECT_TRUE(st_->GetVerifiedKey(ctx_, "mac-burst-" + std::to_string(i)).ok()) << i;
  }
  // A lone row never fills a batch, so it must be written without waiting for 99 more.
  s.persist("mac-single", u.ID, "cust_b", "pro", clock_.Now(), g);
  ASSERT_TRUE(eventually([&] { return st_->GetVerifiedKey(ctx_, "mac-single").ok(); }));
  EXPECT_EQ(st_->GetVerifiedKey(ctx_, "mac-single")->Plan, "pro");
  // A generation the store refuses is never queued.
  s.persist("mac-huge", u.ID, "cust_b", "", clock_.Now(), kMaxGen + 1);
  ASSERT_FALSE(ver_->Close(Context::Background()));
  EXPECT_TRUE(Is(st_->GetVerifiedKey(ctx_, "mac-huge").error(), store::ErrNotFound));
  EXPECT_FALSE(logHas("cloudauth: persist verifications"));
}

TEST_F(StoredTest, CloseWritesWhatIsQueuedAndAfterItEachLoginCalls) {
  auto [k, first] = confirmedLogin("queued", "cust_c", "c@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  // An Error tests true when it holds one, so ASSERT_FALSE here means that Close succeeded.
  ASSERT_FALSE(ver_->Close(Context::Background()));
  EXPECT_TRUE(stored(k));
  EXPECT_FALSE(ver_->Close(Context::Background()));

  std::string late = key("late");
  auto slow = validAnswer("cust_c", "c@example.com");
  // Half a second keeps the first call open while the second login arrives. Before Close the two
  // could share one flight; now each makes its own call.
  slow["delay"] = 0.5;
  fake_->Script(late, {slow});
  std::thread t1([&] { EXPECT_TRUE(login(late).ok()); });
  std::thread t2([&] { EXPECT_TRUE(login(late).ok()); });
  t1.join();
  t2.join();
  EXPECT_EQ(fake_->CallsFor(late), 2);
  EXPECT_TRUE(gone(late));
}

TEST_F(StoredTest, AfterCloseNoRefreshStartsAndRevocationRunsOnTheCallersTask) {
  std::string fresh = key("young"), old = key("old");
  fake_->Script(fresh, {validAnswer("cust_l", "l@example.com")});
  fake_->Script(old, {validAnswer("cust_o", "o@example.com")});
  auto young = login(fresh);
  ASSERT_TRUE(young.ok()) << young.error();
  ASSERT_TRUE(login(old).ok());
  ASSERT_FALSE(ver_->Close(Context::Background()));
  // 50 seconds lies between kRefreshPoint (45) and kConfirmLife (60): the cache still answers, and
  // before Close a background refresh would be due.
  clock_.Advance(50s);
  // Old enough for a refresh, which no longer starts.
  ASSERT_TRUE(login(fresh).ok());
  EXPECT_EQ(fake_->Calls(), 2);
  // 50 + 11 = 61 seconds, so the old key's confirmation has run out and its login must call.
  clock_.Advance(11s);
  fake_->Script(old, {refusal("revoked")});
  EXPECT_FALSE(login(old).ok());
  // The handler ran before the login returned.
  auto closes = dir_obj_->closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].reason, "Your Quorvane API key is no longer valid");
  EXPECT_EQ(fake_->Calls(), 3);
}

TEST_F(StoredTest, CloseIsBoundedWhenTheEndpointHangsAndTheHandlerBlocks) {
  auto [k, first] = confirmedLogin("blocked", "cust_h", "h@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  clock_.Advance(61s);
  dir_obj_->Hold(true);
  fake_->Script(k, {refusal("revoked")});
  EXPECT_FALSE(login(k).ok());
  ASSERT_TRUE(dir_obj_->WaitStarted(1));

  std::string hung = key("hung");
  boost::json::object hang;
  hang["hang"] = true;
  fake_->Script(hung, {hang});
  std::optional<Result<store::User>> waiting;
  std::thread t([&] { waiting = login(hung); });
  // Waits until the call has reached the endpoint, so that Close meets a call in flight and not
  // one yet to start.
  ASSERT_TRUE(eventually([&] { return fake_->CallsFor(hung) == 1; }));

  auto [cctx, cancel] = WithTimeout(Context::Background(), 2s);
  auto started = std::chrono::steady_clock::now();
  qv::Error e = ver_->Close(cctx);
  auto took = std::chrono::steady_clock::now() - started;
  cancel();
  EXPECT_FALSE(e) << "stopping never fails, also when its wait is cut short";
  // The held handler never ends by itself, so Close has to use up its 2 seconds; 100 ms are
  // allowed for timer slack.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
  // The hanging call was cut by Close; its login is told to retry.
  t.join();
  ASSERT_FALSE(waiting->ok());
  EXPECT_EQ(AsError(waiting->error())->Code, "internal");
  // The store goes while the handler still runs; it finishes against the closed store.
  EXPECT_FALSE(st_->Close());
  dir_obj_->Hold(false);
  // The released handler must end before the fixture is torn down, as it still uses the directory.
  ASSERT_TRUE(eventually([&] { return tasksDone(); }));
}

}  // namespace
}  // namespace qv::cloudauth
