/*
 * Tests the token, session and password-reset queries of the store against a real SQLite file,
 * with a clock that moves only when a test moves it. Exact times can therefore be compared, and
 * the second of expiry can be hit precisely. Most cases write through the store and read back
 * through it. One test adds a second SQLite connection and a lane with a single drainer, to fix
 * which look-ups share a read snapshot.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "internal/platform/tasks/lane.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using namespace std::chrono;
using testing::StoreTest;

class AuthTokensTest : public StoreTest {};

TEST_F(AuthTokensTest, CreateListAndLookUp) {
  int64_t uid = MakeUser("a@example.com");
  // Only the owner is set, so the missing digest is what the call refuses.
  AuthToken empty{.UserID = uid};
  EXPECT_EQ(st().CreateAuthToken(ctx_, empty).Message(), "store: token hash is required");
  AuthToken t1{.UserID = uid, .Name = "laptop", .TokenHash = "h1", .Prefix = "qv_abcdefgh"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t1));
  EXPECT_EQ(t1.CreatedAt, clock_.Now());
  // The extra 400 ms are cut off when the token is stored, which puts both tokens in the same
  // second and forces the list to fall back on the id order.
  AuthToken t2{.UserID = uid, .TokenHash = "h2", .CreatedAt = clock_.Now() + milliseconds(400)};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t2));
  EXPECT_EQ(t2.CreatedAt, clock_.Now());
  auto list = st().ListAuthTokens(ctx_, uid);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Same second: the higher id first.
  EXPECT_EQ((*list)[0], t2);
  EXPECT_EQ((*list)[1], t1);
  EXPECT_EQ(*st().GetAuthTokenByHash(ctx_, "h1"), t1);
  EXPECT_EQ(st().GetAuthTokenByHash(ctx_, "nope").error(), ErrNotFound);
  // An unknown user gives an empty list, not an error.
  EXPECT_TRUE(st().ListAuthTokens(ctx_, 999)->empty());
  EXPECT_EQ(*st().CountActiveAuthTokens(ctx_, uid), 2);
}

TEST_F(AuthTokensTest, RevokeAndTouch) {
  int64_t uid = MakeUser("a@example.com");
  int64_t other = MakeUser("b@example.com");
  AuthToken t{.UserID = uid, .TokenHash = "h"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t));
  // The token exists but belongs to someone else. The call must report it as not found and, as the
  // next line checks, leave it active.
  EXPECT_EQ(st().RevokeAuthToken(ctx_, other, t.ID), ErrNotFound);
  EXPECT_FALSE(st().GetAuthTokenByHash(ctx_, "h")->Revoked());
  Time first = clock_.Now();
  ASSERT_FALSE(st().RevokeAuthToken(ctx_, uid, t.ID));
  // Twenty seconds later the second revocation succeeds too, yet RevokedAt must still hold the
  // first time.
  clock_.Advance(seconds(20));
  ASSERT_FALSE(st().RevokeAuthToken(ctx_, uid, t.ID));
  auto got = *st().GetAuthTokenByHash(ctx_, "h");
  EXPECT_TRUE(got.Revoked());
  EXPECT_EQ(got.RevokedAt, first);
  EXPECT_EQ(*st().CountActiveAuthTokens(ctx_, uid), 0);
  EXPECT_EQ(st().RevokeAuthToken(ctx_, uid, 999), ErrNotFound);

  // The token is already revoked here: recording a use looks at the id alone.
  ASSERT_FALSE(st().TouchAuthToken(ctx_, t.ID, clock_.Now()));
  EXPECT_EQ(st().GetAuthTokenByHash(ctx_, "h")->LastUsedAt, clock_.Now());
  // A zero time goes in as NULL and reads back as zero, which wipes the use recorded just before.
  ASSERT_FALSE(st().TouchAuthToken(ctx_, t.ID, Time{}));
  EXPECT_TRUE(isZero(st().GetAuthTokenByHash(ctx_, "h")->LastUsedAt));
  EXPECT_EQ(st().TouchAuthToken(ctx_, 999, clock_.Now()), ErrNotFound);
}

// The combined look-up must return the same token and owner as the two separate ones. It also does
// not filter: a suspended owner and a revoked token both come back, so judging them is left to the
// caller.
TEST_F(AuthTokensTest, TokenWithOwnerReadsBothRowsAsTheirOwnLookUpsDo) {
  int64_t uid = MakeUser("a@example.com");
  // With a second user in the table, an owner read from the wrong row could show up.
  MakeUser("b@example.com");
  ASSERT_FALSE(st().SetUserStatus(ctx_, uid, "suspended"));
  AuthToken t{.UserID = uid, .Name = "laptop", .TokenHash = "h", .Prefix = "qvn_abcdefgh"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, t));
  ASSERT_FALSE(st().TouchAuthToken(ctx_, t.ID, clock_.Now()));
  ASSERT_FALSE(st().RevokeAuthToken(ctx_, uid, t.ID));

  auto got = st().GetAuthTokenWithOwner(ctx_, "h");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->Token, *st().GetAuthTokenByHash(ctx_, "h"));
  EXPECT_TRUE(got->Token.Revoked());
  EXPECT_EQ(got->Owner, *st().GetUser(ctx_, uid));
  EXPECT_EQ(got->Owner.Status, "suspended");

  EXPECT_EQ(st().GetAuthTokenWithOwner(ctx_, "nope").error(), ErrNotFound);
  // Deleting the user deletes its tokens: the digest no longer reads.
  ASSERT_FALSE(st().DeleteUser(ctx_, uid));
  EXPECT_EQ(st().GetAuthTokenWithOwner(ctx_, "h").error(), ErrNotFound);
}

// Several last uses in one write: each entry's own outcome (a token that is
// gone is ErrNotFound and keeps none of the others from being written), and
// an older use never moves a later last use back.
TEST_F(AuthTokensTest, TouchAuthTokensWritesEachUseAndNeverMovesALastUseBack) {
  int64_t uid = MakeUser("a@example.com");
  AuthToken a{.UserID = uid, .TokenHash = "ha"};
  AuthToken b{.UserID = uid, .TokenHash = "hb"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, a));
  ASSERT_FALSE(st().CreateAuthToken(ctx_, b));
  // Token b already has a use at +10 s when the batch brings one at +5 s, while a has none and
  // takes the +10 s it is given.
  Time t1 = clock_.Now() + seconds(10);
  Time t0 = clock_.Now() + seconds(5);
  ASSERT_FALSE(st().TouchAuthToken(ctx_, b.ID, t1));

  std::vector<Error> each;
  // The middle entry names an id that does not exist, placed between two good ones to show that
  // the loop carries on after it.
  std::vector<AuthTokenUse> uses{{a.ID, t1}, {b.ID + 1000, t1}, {b.ID, t0}};
  // The call as a whole succeeds although one entry fails; that failure appears only in each.
  ASSERT_FALSE(st().TouchAuthTokens(ctx_, uses, &each));
  ASSERT_EQ(each.size(), 3u);
  EXPECT_FALSE(each[0]);
  EXPECT_EQ(each[1], ErrNotFound);
  EXPECT_FALSE(each[2]);  // the row is there; its later last use stands
  EXPECT_EQ(st().GetAuthTokenByHash(ctx_, "ha")->LastUsedAt, t1);
  EXPECT_EQ(st().GetAuthTokenByHash(ctx_, "hb")->LastUsedAt, t1);
}

// The authtoken look-ups that a lane batch runs share one read transaction,
// begun by the batch's first look-up: a revocation that another connection
// committed before the batch was taken is seen by every call of it; one
// committed during the batch only by the calls of the next one.
TEST_F(AuthTokensTest, LookUpsOfOneLaneBatchShareASnapshotBegunAfterTheyWereQueued) {
  int64_t uid = MakeUser("a@example.com");
  for (const char* h : {"h1", "h2"}) {
    AuthToken t{.UserID = uid, .TokenHash = h};
    ASSERT_FALSE(st().CreateAuthToken(ctx_, t));
  }
  // Another writer of the file, as an outside process would be.
  sqlite3* outside = nullptr;
  // Opened on the store's own database file, so commits made here reach the store only through
  // SQLite, not through any of its in-memory state.
  ASSERT_EQ(sqlite3_open(dir_.file("quorvane.db").c_str(), &outside), SQLITE_OK);
  // Waits up to 10 seconds for a lock held by the store instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(outside, 10000);
  // The stored time serves only as a non-null value; the test asks whether a token is revoked, not
  // when.
  auto revoke = [&](const char* h) {
    std::string sql =
        fmt::format("UPDATE auth_tokens SET revoked_at = 1700000000 WHERE token_hash = '{}'", h);
    EXPECT_EQ(sqlite3_exec(outside, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  // A failed look-up is recorded as a test failure and answers false, so the result is not
  // dereferenced.
  auto revoked = [&](const char* h) {
    auto got = st().GetAuthTokenWithOwner(ctx_, h);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() && got->Token.Revoked();
  };

  Runtime rt(1);
  boost::asio::thread_pool pool(2);
  // With a single drainer, calls queued while it is busy have to wait and can then be taken
  // together as one batch.
  BlockingLane lane(pool, 1, 8, 8);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Starts fn on the lane from a coroutine and hands back a future, so that the test thread can
  // queue several calls without waiting for each. The lane is captured by reference and must
  // outlive them.
  auto run = [&](auto fn) {
    return boost::asio::co_spawn(
        rt.io(), [&lane, fn]() -> boost::asio::awaitable<std::string> {
          co_return co_await lane.Run(fn);
        },
        boost::asio::use_future);
  };
  // The lane's one drainer waits in the first call while three more queue.
  auto first = run([open] {
    open.wait();
    return std::string("first");
  });
  // Polls for about three seconds until the drainer has taken the first call out of the queue.
  // Otherwise that call could still be waiting when the others arrive and end up in their batch.
  for (int i = 0; i < 3000 && !(lane.Drainers() == 1 && lane.Waiting() == 0); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::future<std::string>> batch;
  // Reads both tokens first and only then revokes h2 from the outside connection. The revocation
  // is thus committed in the middle of the batch, after its snapshot was begun.
  batch.push_back(run([&] {
    std::string seen = fmt::format("{} {}", revoked("h1"), revoked("h2"));
    revoke("h2");
    return seen;
  }));
  for (int i = 0; i < 2; ++i) {
    batch.push_back(run([&] { return fmt::format("{} {}", revoked("h1"), revoked("h2")); }));
  }
  // All three calls must be queued before the gate opens; one that came late would fall into a
  // later batch and see h2 revoked.
  for (int i = 0; i < 3000 && lane.Waiting() != 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(lane.Waiting(), 3u);
  revoke("h1");  // after they were queued, before the batch is taken
  gate.set_value();
  EXPECT_EQ(first.get(), "first");
  // Each call sees h1 revoked, because that commit came before the batch's first look-up, and h2
  // still active, even in the two calls that run after its revocation was committed.
  for (auto& f : batch) EXPECT_EQ(f.get(), "true false");
  // A new batch begins a new snapshot, so the revocation of h2 is visible now.
  EXPECT_EQ(run([&] { return fmt::format("{}", revoked("h2")); }).get(), "true");
  // Outside a batch every look-up reads afresh.
  EXPECT_TRUE(revoked("h2"));
  sqlite3_close(outside);
}

// A digest can be stored only once. The second insert must fail with an error that callers cannot
// mistake for ErrNotFound.
TEST_F(AuthTokensTest, DuplicateDigestIsAGenericError) {
  int64_t uid = MakeUser("a@example.com");
  AuthToken a{.UserID = uid, .TokenHash = "h"};
  AuthToken b{.UserID = uid, .TokenHash = "h"};
  ASSERT_FALSE(st().CreateAuthToken(ctx_, a));
  Error e = st().CreateAuthToken(ctx_, b);
  EXPECT_TRUE(e);
  EXPECT_FALSE(Is(e, ErrNotFound));
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(e.Message().rfind("store: ", 0), 0u);
}

class SessionsTest : public StoreTest {};

TEST_F(SessionsTest, LifecycleAndExpiry) {
  int64_t uid = MakeUser("a@example.com");
  // Each of the two bad sessions lacks a single required field, so each message can be tied to its
  // own check.
  Session no_id{.UserID = uid, .ExpiresAt = clock_.Now()};
  EXPECT_EQ(st().CreateSession(ctx_, no_id).Message(), "store: session id is required");
  Session no_exp{.ID = "s", .UserID = uid};
  EXPECT_EQ(st().CreateSession(ctx_, no_exp).Message(), "store: session expiry is required");
  Session s{.ID = "digest1",
            .UserID = uid,
            .CSRFToken = "csrf",
            .ExpiresAt = clock_.Now() + hours(1),
            .IP = "127.0.0.1",
            .UserAgent = "curl"};
  ASSERT_FALSE(st().CreateSession(ctx_, s));
  EXPECT_EQ(s.CreatedAt, clock_.Now());
  EXPECT_EQ(*st().GetSession(ctx_, "digest1"), s);
  // The user id does not exist, and the insert reports that as ErrNotFound.
  Session ghost{.ID = "x", .UserID = 999, .ExpiresAt = clock_.Now() + hours(1)};
  EXPECT_TRUE(Is(st().CreateSession(ctx_, ghost), ErrNotFound));

  // At the second of expiry the session is gone for reads and is deleted.
  clock_.Set(s.ExpiresAt);
  EXPECT_EQ(st().GetSession(ctx_, "digest1").error(), ErrNotFound);
  // Expires one second after the first session, so deleting at the first one's expiry must remove
  // exactly one row and leave this one readable.
  Session later{.ID = "digest2", .UserID = uid, .ExpiresAt = s.ExpiresAt + seconds(1)};
  ASSERT_FALSE(st().CreateSession(ctx_, later));
  EXPECT_EQ(*st().DeleteExpiredSessions(ctx_, s.ExpiresAt), 1);
  EXPECT_TRUE(st().GetSession(ctx_, "digest2").ok());

  ASSERT_FALSE(st().DeleteSession(ctx_, "digest2"));
  // The repeated delete finds no row and must still succeed; the same holds for DeleteUserSessions
  // below.
  ASSERT_FALSE(st().DeleteSession(ctx_, "digest2"));
  EXPECT_EQ(st().GetSession(ctx_, "digest2").error(), ErrNotFound);
  Session a{.ID = "a", .UserID = uid, .ExpiresAt = clock_.Now() + hours(1)};
  Session b{.ID = "b", .UserID = uid, .ExpiresAt = clock_.Now() + hours(1)};
  ASSERT_FALSE(st().CreateSession(ctx_, a));
  ASSERT_FALSE(st().CreateSession(ctx_, b));
  ASSERT_FALSE(st().DeleteUserSessions(ctx_, uid));
  ASSERT_FALSE(st().DeleteUserSessions(ctx_, uid));
  EXPECT_EQ(st().GetSession(ctx_, "a").error(), ErrNotFound);
}

class PasswordResetsTest : public StoreTest {};

TEST_F(PasswordResetsTest, UseOnce) {
  int64_t uid = MakeUser("a@example.com");
  PasswordReset no_hash{.UserID = uid, .ExpiresAt = clock_.Now()};
  EXPECT_EQ(st().CreatePasswordReset(ctx_, no_hash).Message(),
            "store: reset token hash is required");
  PasswordReset no_exp{.TokenHash = "r", .UserID = uid};
  EXPECT_EQ(st().CreatePasswordReset(ctx_, no_exp).Message(), "store: reset expiry is required");
  PasswordReset r{.TokenHash = "r1", .UserID = uid, .ExpiresAt = clock_.Now() + minutes(30)};
  ASSERT_FALSE(st().CreatePasswordReset(ctx_, r));
  auto got = *st().GetPasswordReset(ctx_, "r1");
  EXPECT_EQ(got, r);
  // Usable just before, but not at, the expiry: the end of the 30 minutes is exclusive.
  EXPECT_TRUE(got.Usable(clock_.Now()));
  EXPECT_FALSE(got.Usable(r.ExpiresAt));
  EXPECT_EQ(st().GetPasswordReset(ctx_, "none").error(), ErrNotFound);

  Time first = clock_.Now();
  // The zero time makes the store use its own clock, which is why UsedAt is compared with first
  // further down.
  ASSERT_FALSE(st().MarkPasswordResetUsed(ctx_, "r1", Time{}));
  clock_.Advance(seconds(3));
  // The second attempt, three seconds later, is refused and must not move UsedAt.
  EXPECT_EQ(st().MarkPasswordResetUsed(ctx_, "r1", clock_.Now()), ErrNotFound);
  got = *st().GetPasswordReset(ctx_, "r1");
  EXPECT_EQ(got.UsedAt, first);
  // Still well within its 30 minutes, the reset is unusable purely because it was used.
  EXPECT_FALSE(got.Usable(first));
  EXPECT_EQ(st().MarkPasswordResetUsed(ctx_, "none", clock_.Now()), ErrNotFound);

  // This reset expires at the current second, so the first clean-up takes it and leaves r1. The
  // second runs at the expiry of r1 and removes that one, although it was used long before.
  PasswordReset old{.TokenHash = "r2", .UserID = uid, .ExpiresAt = clock_.Now()};
  ASSERT_FALSE(st().CreatePasswordReset(ctx_, old));
  EXPECT_EQ(*st().DeleteExpiredPasswordResets(ctx_, clock_.Now()), 1);
  EXPECT_EQ(*st().DeleteExpiredPasswordResets(ctx_, r.ExpiresAt), 1);
}

}  // namespace
}  // namespace qv::store
