// Passwords counted in bcrypt computations (never timed), the bound on
// concurrent computations, the login limiters under a fake clock, and the
// authtoken checks on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "internal/platform/log/log.h"
#include "internal/server/auth/auth.h"
#include "internal/server/auth/password_internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

TEST(PasswordTest, Validation) {
  struct Case {
    std::string pw;
    Error want;
  };
  const Case cases[] = {
      {"1234567", ErrPasswordTooShort},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {}},  // 4 two-byte characters: 8 bytes
      {std::string(72, 'a'), {}},
      {std::string(73, 'a'), ErrPasswordTooLong},
      {std::string("abcd\0efgh", 9), ErrPasswordInvalid},
      {"abcdefg\xff", ErrPasswordInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatePassword(c.pw), c.want) << c.pw;
  }
  EXPECT_TRUE(HashPassword("x").ok());
  EXPECT_EQ(HashPassword("").error(), ErrPasswordTooShort);
  EXPECT_EQ(HashPassword(std::string(73, 'a')).error(), ErrPasswordTooLong);
}

TEST(PasswordTest, EveryCheckSpendsExactlyOneComputation) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  (void)CheckPassword("", "warm up the dummy hash");
  struct Case {
    std::string name, hash, password;
    bool match;
    uint64_t cost;
  };
  const Case cases[] = {
      {"right password", *hash, "correct horse", true, 1},
      {"wrong password", *hash, "wrong horse", false, 1},
      {"no password (empty hash)", "", "anything", false, 1},
      {"malformed hash", "$2b$12$tooshort", "anything", false, 1},
      {"not a bcrypt hash", "plain-text-password", "plain-text-password", false, 1},
      {"73 bytes", *hash, std::string(73, 'a'), false, 0},
      // bcrypt alone would compare only "correct horse" and match.
      {"password holding a NUL byte", *hash, std::string("correct horse\0tail", 18), false, 1},
  };
  for (const auto& c : cases) {
    uint64_t before = passwordComputations();
    EXPECT_EQ(CheckPassword(c.hash, c.password), c.match) << c.name;
    EXPECT_EQ(passwordComputations() - before, c.cost) << c.name;
  }
}

TEST(PasswordTest, HashOfAnotherImplementationVerifies) {
  // A published test vector of the original bcrypt.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

TEST(PasswordTest, ConcurrentHashesStayWithinTheSlots) {
  int slots = passwordSlots();
  EXPECT_GE(slots, 2);
  resetPasswordSlotPeak();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (HashPassword("concurrent password").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_LE(passwordSlotPeak(), slots);
  EXPECT_GE(passwordSlotPeak(), 1);
}

TEST(LoginLimiterTest, SlidingWindow) {
  FakeClock clock;
  loginLimiters l;
  Time start = clock.Now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l.allow("login|1.2.3.4|a@example.com", clock.Now())) << i;
    clock.Advance(5s);
  }
  EXPECT_FALSE(l.allow("login|1.2.3.4|a@example.com", clock.Now()));
  // Another key of the same namespace is counted on its own.
  EXPECT_TRUE(l.allow("login|1.2.3.4", clock.Now()));
  // Refused attempts keep the key fresh but are not counted: 10 minutes
  // after the first allowed attempt one more goes through.
  clock.Set(start + 10min - 1s);
  EXPECT_FALSE(l.allow("login|1.2.3.4|a@example.com", clock.Now()));
  clock.Set(start + 10min);
  EXPECT_TRUE(l.allow("login|1.2.3.4|a@example.com", clock.Now()));
  EXPECT_FALSE(l.allow("login|1.2.3.4|a@example.com", clock.Now()));
  // Idle keys leave after the window.
  EXPECT_EQ(l.size(), 2u);
  clock.Advance(11min);
  EXPECT_TRUE(l.allow("login|x", clock.Now()));
  EXPECT_EQ(l.size(), 1u);
}

TEST(LoginLimiterTest, NamespacesBeyondFifteenShareTheEmptyOne) {
  FakeClock clock;
  loginLimiters l;
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(l.allow("ns" + std::to_string(i) + "|k", clock.Now()));
  EXPECT_EQ(l.namespaceCount(), 15u);
  EXPECT_TRUE(l.allow("ns15|k", clock.Now()));
  EXPECT_EQ(l.namespaceCount(), 16u);  // the empty namespace's limiter
  EXPECT_TRUE(l.allow("ns16|k", clock.Now()));
  EXPECT_TRUE(l.allow("no-namespace", clock.Now()));
  EXPECT_EQ(l.namespaceCount(), 16u);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(l.allow("ns16|k", clock.Now()));
  EXPECT_FALSE(l.allow("ns16|k", clock.Now()));
}

TEST(LoginLimiterTest, FullLimiterEvictsTheLeastRecentlyAttempted) {
  FakeClock clock;
  windowLimiter w(10, 10min, 3);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(w.allow("victim", clock.Now()));
  EXPECT_FALSE(w.allow("victim", clock.Now()));
  clock.Advance(1s);
  EXPECT_TRUE(w.allow("a", clock.Now()));
  EXPECT_TRUE(w.allow("b", clock.Now()));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_TRUE(w.allow("c", clock.Now()));  // evicts "victim"
  EXPECT_EQ(w.size(), 3u);
  EXPECT_TRUE(w.allow("victim", clock.Now()));  // counted from zero again
}

// A store on a clock the test moves, one user, and that user's authtokens.
class AuthtokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::Options o;
    o.clock = &clock_;
    auto st = store::OpenWithOptions(dir_.file("q.db"), o);
    ASSERT_TRUE(st.ok());
    st_ = *st;
    user_.Email = "t@example.com";
    ASSERT_FALSE(st_->CreateUser(Context(), user_));
    mgr_ = NewManager(st_, false, log::Logger());
    mgr_->SetClock(&clock_);
  }
  void TearDown() override { EXPECT_FALSE(st_->Close()); }

  NewToken Token() {
    NewToken t = NewAuthToken();
    store::AuthToken rec;
    rec.UserID = user_.ID;
    rec.Name = "t";
    rec.TokenHash = t.hash;
    rec.Prefix = t.prefix;
    EXPECT_FALSE(st_->CreateAuthToken(Context(), rec));
    return t;
  }
  Time LastUse(const NewToken& t) { return st_->GetAuthTokenByHash(Context(), t.hash)->LastUsedAt; }

  store::testing::TempDir dir_;
  FakeClock clock_{Time(std::chrono::seconds(1800000000))};
  std::shared_ptr<store::Store> st_;
  store::User user_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(AuthtokenTest, WellFormedTokens) {
  const std::string b64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  auto tok = [&](std::size_t n) { return "qvn_" + std::string(n, 'a'); };
  EXPECT_FALSE(IsAuthtoken(tok(31)));
  EXPECT_TRUE(IsAuthtoken(tok(32)));
  EXPECT_TRUE(IsAuthtoken(tok(128)));
  EXPECT_FALSE(IsAuthtoken(tok(129)));
  EXPECT_TRUE(IsAuthtoken("qvn_" + b64));
  EXPECT_FALSE(IsAuthtoken("qvn_" + std::string(40, 'a') + "+"));
  EXPECT_FALSE(IsAuthtoken("qvn_" + std::string(40, 'a') + "/"));
  EXPECT_FALSE(IsAuthtoken("QVN_" + std::string(43, 'a')));
  EXPECT_TRUE(IsAuthtoken("  " + tok(43) + "\n"));
  NewToken t = NewAuthToken();
  EXPECT_EQ(t.token.size(), 47u);
  EXPECT_TRUE(IsAuthtoken(t.token));
  EXPECT_EQ(t.prefix, t.token.substr(0, 12));
  EXPECT_EQ(t.hash, sha256Hex(t.token));
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AuthtokenTest, LastUseIsWrittenOncePerMinute) {
  NewToken t = Token();
  auto a = mgr_->AuthenticateToken(Context(), t.token);
  ASSERT_TRUE(a.ok()) << a.error();
  Time first = LastUse(t);
  EXPECT_EQ(first, clock_.Now());
  clock_.Advance(30s);
  ASSERT_TRUE(mgr_->AuthenticateToken(Context(), t.token).ok());
  EXPECT_EQ(LastUse(t), first);  // within 60 seconds: no write
  clock_.Advance(31s);
  ASSERT_TRUE(mgr_->AuthenticateToken(Context(), t.token).ok());
  EXPECT_EQ(LastUse(t), clock_.Now());

  EXPECT_EQ(mgr_->AuthenticateToken(Context(), "qvn_short").error(), ErrInvalidAuthtoken);
  ASSERT_FALSE(st_->SetUserStatus(Context(), user_.ID, "suspended"));
  EXPECT_EQ(mgr_->AuthenticateToken(Context(), t.token).error(), ErrAccountSuspended);
}

// Checks that queue the last use answer while another writer holds the
// database's write lock, without touching the record in hand; the queued
// uses are written once that writer lets go (FlushTouches waits for them),
// each at most once a minute as with a written use.
TEST_F(AuthtokenTest, QueuedLastUsesAreWrittenLaterWithoutHoldingTheCheck) {
  std::vector<NewToken> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(Token());

  // Another writer of the file holds the write lock: a written use would
  // wait for it, a queued one does not.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("q.db").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const NewToken& t : tokens) {
    auto a = mgr_->AuthenticateToken(Context(), t.token, Manager::LastUse::kQueued);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->token.LastUsedAt, Time{});  // the record in hand is not touched
    EXPECT_EQ(LastUse(t), Time{});
  }
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  mgr_->FlushTouches(Context());
  Time first = clock_.Now();
  for (const NewToken& t : tokens) EXPECT_EQ(LastUse(t), first);

  // Within the minute nothing more is queued; after it, the use is again.
  clock_.Advance(30s);
  ASSERT_TRUE(mgr_->AuthenticateToken(Context(), tokens[0].token, Manager::LastUse::kQueued).ok());
  mgr_->FlushTouches(Context());
  EXPECT_EQ(LastUse(tokens[0]), first);
  clock_.Advance(31s);
  ASSERT_TRUE(mgr_->AuthenticateToken(Context(), tokens[0].token, Manager::LastUse::kQueued).ok());
  mgr_->FlushTouches(Context());
  EXPECT_EQ(LastUse(tokens[0]), clock_.Now());
  EXPECT_EQ(LastUse(tokens[1]), first);
}

}  // namespace
}  // namespace qv::auth
