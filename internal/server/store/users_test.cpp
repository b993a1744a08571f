/*
 * Checks the account half of the store: how input is normalised and refused, searching and paging,
 * the single-attribute setters, external ids, session revocation, versioned plan assertions and
 * deletion. Tests write through one Store call and read back through another, mostly GetUser, with
 * direct SQL only for state that this file reaches no other way. The StoreTest fixture supplies
 * the store, the context, seeded plans such as "free" and "pro", and clock_, which stands still
 * until a test advances it. User id 999 stands for a user that doesn't exist.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using namespace std::chrono;
using testing::StoreTest;
using testing::TempDir;

class UsersTest : public StoreTest {};

TEST_F(UsersTest, CreateNormalisesAndReadsBack) {
  User u;
  u.Email = "  Alice@Example.COM ";
  u.Name = "Alice";
  u.PasswordHash = "$2b$10$x";
  // The 700 ms must be gone after the create, since this time is kept in whole seconds.
  u.CreatedAt = clock_.Now() + milliseconds(700);
  // 123456 microseconds become 123 ms, because the version keeps milliseconds where the other
  // times keep seconds.
  u.PlanAssertedVersion = Time(seconds(1700000000)) + microseconds(123456);
  u.PlanAsserted = " PRO ";
  ASSERT_FALSE(st().CreateUser(ctx_, u));
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, "alice@example.com");
  EXPECT_EQ(u.Status, "active");
  // The plan was left at 0, so the create has to look up the default and write its id back.
  EXPECT_EQ(u.PlanID, st().DefaultPlan(ctx_)->ID);
  EXPECT_EQ(u.CreatedAt, clock_.Now());
  EXPECT_EQ(u.PlanAsserted, "pro");
  EXPECT_EQ(*u.PlanAssertedVersion, Time(seconds(1700000000)) + milliseconds(123));
  auto got = st().GetUser(ctx_, u.ID);
  ASSERT_TRUE(got.ok()) << got.error();
  // The record changed in place by CreateUser equals the stored one in every compared field, so a
  // caller needn't read it again.
  EXPECT_EQ(*got, u);
  EXPECT_TRUE(got->Active());
  EXPECT_EQ(*st().GetUserByEmail(ctx_, " ALICE@example.com"), u);

  User dup;
  dup.Email = "alice@EXAMPLE.com";
  // The spelling differs but normalises to the same address, so uniqueness doesn't depend on case.
  EXPECT_EQ(st().CreateUser(ctx_, dup), ErrEmailTaken);
}

TEST_F(UsersTest, CreateRefusals) {
  User empty;
  // Spaces alone are trimmed to nothing and count as a missing address.
  empty.Email = "  ";
  EXPECT_EQ(st().CreateUser(ctx_, empty).Message(), "store: user email is required");
  User status;
  status.Email = "s@example.com";
  // Unlike the e-mail, the status isn't lowercased, so the capital letter makes it invalid.
  status.Status = "Active";
  EXPECT_EQ(st().CreateUser(ctx_, status).Message(), "store: invalid user status \"Active\"");
  User plan;
  plan.Email = "p@example.com";
  plan.PlanID = 999;
  // A plan id that was given explicitly isn't replaced by the default. It fails when no such plan
  // exists.
  EXPECT_TRUE(Is(st().CreateUser(ctx_, plan), ErrNotFound));
  User ext1{.Email = "e1@example.com", .ExternalID = "acct"};
  User ext2{.Email = "e2@example.com", .ExternalID = "acct"};
  ASSERT_FALSE(st().CreateUser(ctx_, ext1));
  EXPECT_EQ(st().CreateUser(ctx_, ext2), ErrExternalIDTaken);
  // Any number of users without an external id.
  MakeUser("n1@example.com");
  MakeUser("n2@example.com");
}

TEST_F(UsersTest, NoDefaultPlan) {
  // Clears the flag by SQL to reach a state without a default plan.
  EXPECT_TRUE(st().DB().Exec(ctx_, "UPDATE plans SET is_default = 0").ok());
  User u;
  u.Email = "x@example.com";
  Error e = st().CreateUser(ctx_, u);
  EXPECT_TRUE(Is(e, ErrNotFound));
  // "store:" appears twice because the wrapped error brings its own prefix. The check above shows
  // that wrapping keeps the error recognisable as ErrNotFound.
  EXPECT_EQ(e.Message(), "store: default plan: store: not found");
}

TEST_F(UsersTest, ListUsersSearchAndPaging) {
  // The names hold a literal % and _, and one e-mail holds 50 without %, so a search that treated
  // these signs as wildcards would return extra users.
  std::vector<std::pair<std::string, std::string>> people = {{"a@example.com", "Ann 50%"},
                                                             {"b50x@example.com", "Bob"},
                                                             {"c@example.com", "Cy_d"},
                                                             {"d@example.com", "Dee"},
                                                             {"e@example.com", "50% off"}};
  // Ids are collected in order of creation. The clock stands still, so the users share one
  // creation time and the expected order, highest index first, comes from the id alone.
  std::vector<int64_t> ids;
  for (auto& [email, name] : people) {
    User u{.Email = email, .Name = name};
    ASSERT_FALSE(st().CreateUser(ctx_, u));
    ids.push_back(u.ID);
  }
  ASSERT_FALSE(st().SetUserExternalID(ctx_, ids[3], "acct_9"));
  struct Case {
    std::string search;
    int64_t limit, offset;
    std::vector<int64_t> want;
    int64_t total;
  };
  // "50" also finds b50x by its e-mail, which "50%" must not. As a wildcard "_" would match all
  // five users, yet only "Cy_d" is wanted. The external id is trimmed but must match in case, so
  // "ACCT_9" finds nobody. Limit 2 with offset 1 skips ids[4] and gives ids[3] and ids[2], and
  // offset -3 acts as 0.
  std::vector<Case> cases = {
      {"", 0, 0, {ids[4], ids[3], ids[2], ids[1], ids[0]}, 5},
      {"50%", 0, 0, {ids[4], ids[0]}, 2},
      {"50", 0, 0, {ids[4], ids[1], ids[0]}, 3},
      {"_", 0, 0, {ids[2]}, 1},
      {" acct_9 ", 0, 0, {ids[3]}, 1},
      {"ACCT_9", 0, 0, {}, 0},
      {"", 2, 1, {ids[3], ids[2]}, 5},
      {"", 2, -3, {ids[4], ids[3]}, 5},
      {"", 0, 10, {}, 5},
  };
  for (const Case& c : cases) {
    auto page = st().ListUsers(ctx_, c.search, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error();
    std::vector<int64_t> got;
    for (auto& u : page->Items) got.push_back(u.ID);
    EXPECT_EQ(got, c.want) << "search " << c.search;
    // The total ignores limit and offset, so it stays 5 even for the empty page at offset 10.
    EXPECT_EQ(page->Total, c.total) << "search " << c.search;
  }
  EXPECT_EQ(*st().CountUsers(ctx_), 5);
}

TEST_F(UsersTest, SingleAttributeChanges) {
  int64_t id = MakeUser("a@example.com");
  int64_t other = MakeUser("b@example.com");
  Plan pro = *st().GetPlanBySlug(ctx_, "pro");
  ASSERT_FALSE(st().SetUserName(ctx_, id, "New Name"));
  ASSERT_FALSE(st().SetUserEmail(ctx_, id, " New@Example.com "));
  ASSERT_FALSE(st().SetUserPlan(ctx_, id, pro.ID));
  ASSERT_FALSE(st().SetUserStatus(ctx_, id, "suspended"));
  ASSERT_FALSE(st().SetUserAdmin(ctx_, id, true));
  ASSERT_FALSE(st().SetUserPassword(ctx_, id, "hash"));
  ASSERT_FALSE(st().TouchUserLogin(ctx_, id, clock_.Now()));
  // One read after all the setters, so a setter that overwrote another's column would show here
  // too.
  auto u = *st().GetUser(ctx_, id);
  EXPECT_EQ(u.Name, "New Name");
  EXPECT_EQ(u.Email, "new@example.com");
  EXPECT_EQ(u.PlanID, pro.ID);
  EXPECT_EQ(u.Status, "suspended");
  EXPECT_FALSE(u.Active());
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.PasswordHash, "hash");
  EXPECT_EQ(u.LastLoginAt, clock_.Now());
  // A zero time removes the login time instead of storing it as a date.
  ASSERT_FALSE(st().TouchUserLogin(ctx_, id, Time{}));
  EXPECT_TRUE(isZero(st().GetUser(ctx_, id)->LastLoginAt));

  EXPECT_EQ(st().SetUserEmail(ctx_, other, "NEW@example.com"), ErrEmailTaken);
  EXPECT_EQ(st().SetUserEmail(ctx_, other, " ").Message(), "store: user email is required");
  // The user exists here, so this not-found is about the plan.
  EXPECT_TRUE(Is(st().SetUserPlan(ctx_, other, 999), ErrNotFound));
  EXPECT_EQ(st().SetUserStatus(ctx_, other, "gone").Message(),
            "store: invalid user status \"gone\"");
  // Valid values with an unknown id, so the errors come from the missing row and not from checking
  // the input.
  for (Error e :
       {st().SetUserName(ctx_, 999, "x"), st().SetUserAdmin(ctx_, 999, true),
        st().SetUserPassword(ctx_, 999, "h"), st().TouchUserLogin(ctx_, 999, clock_.Now()),
        st().SetUserStatus(ctx_, 999, "active"), st().SetUserExternalID(ctx_, 999, "z")}) {
    EXPECT_EQ(e, ErrNotFound);
  }

  // u is the record read above with three fields changed, which is how UpdateUser is meant to be
  // fed: fields left blank would be written as blank.
  u.Name = "Via update";
  u.Email = " VIA@example.com";
  u.Status = "active";
  ASSERT_FALSE(st().UpdateUser(ctx_, u));
  EXPECT_EQ(st().GetUser(ctx_, id)->Email, "via@example.com");
  // An empty status becomes "active" on create but is an error on update.
  u.Status = "";
  EXPECT_EQ(st().UpdateUser(ctx_, u).Message(), "store: invalid user status \"\"");
  User ghost = u;
  ghost.ID = 999;
  // Put back to a valid value, otherwise the status check would answer first and the missing user
  // would go unnoticed.
  ghost.Status = "active";
  EXPECT_EQ(st().UpdateUser(ctx_, ghost), ErrNotFound);
}

TEST_F(UsersTest, ExternalIDs) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  EXPECT_EQ(st().GetUserByExternalID(ctx_, "").error(), ErrNotFound);
  EXPECT_EQ(st().LinkUserExternalID(ctx_, a, "").Message(), "store: external id is required");
  ASSERT_FALSE(st().LinkUserExternalID(ctx_, a, "acct_1"));
  // Linking the same id again succeeds, so a caller may repeat the call.
  ASSERT_FALSE(st().LinkUserExternalID(ctx_, a, "acct_1"));
  // The same error has two sources. Here the user already has another id, while in the next line
  // the id belongs to another user and the database refuses the write.
  EXPECT_EQ(st().LinkUserExternalID(ctx_, a, "acct_2"), ErrExternalIDTaken);
  EXPECT_EQ(st().LinkUserExternalID(ctx_, b, "acct_1"), ErrExternalIDTaken);
  EXPECT_EQ(st().LinkUserExternalID(ctx_, 999, "acct_3"), ErrNotFound);
  EXPECT_EQ(st().GetUserByExternalID(ctx_, "acct_1")->ID, a);
  EXPECT_EQ(st().GetUserByExternalID(ctx_, "ACCT_1").error(), ErrNotFound);
  // SetUserExternalID may replace a user's own link, but it can't take an id that someone else
  // holds.
  EXPECT_EQ(st().SetUserExternalID(ctx_, b, "acct_1"), ErrExternalIDTaken);
  // An empty id unlinks the user, after which the old id finds nobody.
  ASSERT_FALSE(st().SetUserExternalID(ctx_, a, ""));
  EXPECT_EQ(st().GetUser(ctx_, a)->ExternalID, "");
  EXPECT_EQ(st().GetUserByExternalID(ctx_, "acct_1").error(), ErrNotFound);
}

TEST_F(UsersTest, SessionsRevokedOnlyMovesForward) {
  int64_t id = MakeUser("a@example.com");
  Time t1 = clock_.Now();
  ASSERT_FALSE(st().SetSessionsRevokedAt(ctx_, id, t1));
  // An earlier time is no error, it just changes nothing: the stored time stays t1.
  ASSERT_FALSE(st().SetSessionsRevokedAt(ctx_, id, t1 - hours(1)));
  EXPECT_EQ(st().GetUser(ctx_, id)->SessionsRevokedAt, t1);
  clock_.Advance(seconds(5));
  // A zero time means now, which is 5 seconds after t1 and therefore moves the stored time.
  ASSERT_FALSE(st().SetSessionsRevokedAt(ctx_, id, Time{}));
  EXPECT_EQ(st().GetUser(ctx_, id)->SessionsRevokedAt, clock_.Now());
  EXPECT_EQ(st().GetUserAuthFact(ctx_, id)->SessionsRevokedAt, clock_.Now());
  EXPECT_EQ(st().SetSessionsRevokedAt(ctx_, 999, t1), ErrNotFound);
}

TEST_F(UsersTest, AssertPlanVersions) {
  int64_t id = MakeUser("a@example.com");
  Plan free = *st().GetPlanBySlug(ctx_, "free");
  Plan pro = *st().GetPlanBySlug(ctx_, "pro");
  // The 250 ms check that the version keeps its milliseconds, which whole seconds would lose.
  Time v1 = clock_.Now() + milliseconds(250);
  EXPECT_EQ(st().AssertPlan(ctx_, id, 0, " ", Time{}, v1, false).Message(),
            "store: asserted plan slug is required");
  EXPECT_EQ(st().AssertPlan(ctx_, id, 0, "pro", Time{}, v1, true).Message(),
            "store: plan id is required");
  // Plan id 0 is fine without switching: the assertion is recorded and the user stays on the free
  // plan.
  ASSERT_FALSE(st().AssertPlan(ctx_, id, 0, "PRO", Time{}, v1, false));
  auto u = *st().GetUser(ctx_, id);
  EXPECT_EQ(u.PlanAsserted, "pro");
  EXPECT_EQ(u.PlanAssertedAt, clock_.Now());
  EXPECT_EQ(*u.PlanAssertedVersion, v1);
  EXPECT_EQ(u.PlanID, free.ID);
  // An equal version is as stale as an older one, so the same message delivered twice applies
  // once.
  EXPECT_EQ(st().AssertPlan(ctx_, id, 0, "pro", Time{}, v1, false), ErrStaleUpdate);
  EXPECT_EQ(st().AssertPlan(ctx_, id, 0, "pro", Time{}, v1 - seconds(1), false), ErrStaleUpdate);
  // One millisecond is the smallest step that counts as newer.
  Time v2 = v1 + milliseconds(1);
  ASSERT_FALSE(st().AssertPlan(ctx_, id, pro.ID, "pro", Time{}, v2, true));
  EXPECT_EQ(st().GetUser(ctx_, id)->PlanID, pro.ID);
  // Without a version: applies and keeps the stored one.
  ASSERT_FALSE(
      st().AssertPlan(ctx_, id, 0, "business", clock_.Now() + hours(1), std::nullopt, false));
  u = *st().GetUser(ctx_, id);
  EXPECT_EQ(u.PlanAsserted, "business");
  EXPECT_EQ(*u.PlanAssertedVersion, v2);
  EXPECT_EQ(u.PlanAssertedAt, clock_.Now() + hours(1));
  // A missing user is reported as such and not as a stale version, although both leave no row
  // changed.
  EXPECT_EQ(st().AssertPlan(ctx_, 999, 0, "pro", Time{}, v2, false), ErrNotFound);
  // The version is newer and the user exists, so the unknown plan is what fails.
  EXPECT_TRUE(
      Is(st().AssertPlan(ctx_, id, 999, "pro", Time{}, v2 + seconds(1), true), ErrNotFound));
}

TEST_F(UsersTest, DeleteUserLeavesTombstones) {
  int64_t id = MakeUser("a@example.com");
  int64_t keep = MakeUser("b@example.com");
  // Two hosts here and one port below, so the delete should leave three tombstones.
  for (std::string h : {"one.example.com", "two.example.com"}) {
    ReservedDomain d{.UserID = id, .Kind = "subdomain", .Hostname = h};
    ASSERT_FALSE(st().CreateReservedDomain(ctx_, d));
  }
  ReservedPort p{.UserID = id, .Port = 20001};
  ASSERT_FALSE(st().CreateReservedPort(ctx_, p));
  // Belongs to the user who stays and is the last reservation made before the delete. Its version
  // is the base for the version checks below.
  ReservedPort other{.UserID = keep, .Port = 20002};
  ASSERT_FALSE(st().CreateReservedPort(ctx_, other));
  Session s{.ID = "sess", .UserID = id, .ExpiresAt = clock_.Now() + hours(1)};
  ASSERT_FALSE(st().CreateSession(ctx_, s));
  TunnelRecord r{.TunnelID = "tn_1", .UserID = id};
  ASSERT_FALSE(st().InsertTunnelRecord(ctx_, r));
  ASSERT_FALSE(st().AddUsage(ctx_, id, "2023-11-14", 1, 1, 1));

  ASSERT_FALSE(st().DeleteUser(ctx_, id));
  EXPECT_EQ(st().GetUser(ctx_, id).error(), ErrNotFound);
  // Reads the tombstones by SQL, sorted by kind and key so that the expected list has a fixed
  // order.
  auto tomb = st().DB().Query(
      ctx_, "SELECT kind, key, version FROM reservation_tombstones ORDER BY kind, key");
  ASSERT_TRUE(tomb.ok());
  std::vector<std::string> keys;
  std::set<uint64_t> versions;
  while (tomb->Next()) {
    std::string kind, key;
    uint64_t v;
    ASSERT_FALSE(tomb->Scan(&kind, &key, &v));
    keys.push_back(kind + ":" + key);
    versions.insert(v);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"host:one.example.com", "host:two.example.com",
                                            "port:20001"}));
  // A set, so three equal versions shrink to one entry. The whole delete takes a single version,
  // the next after other's.
  EXPECT_EQ(versions, (std::set<uint64_t>{other.Version + 1}));
  // Sessions, tunnel records and usage go with the user and have to be gone as well.
  EXPECT_EQ(st().GetSession(ctx_, "sess").error(), ErrNotFound);
  EXPECT_TRUE(st().ListTunnelRecords(ctx_, id, 0)->empty());
  EXPECT_TRUE(st().UsageRange(ctx_, id, "2023-01-01", "2023-12-31")->empty());
  EXPECT_TRUE(st().GetReservedPort(ctx_, 20002).ok());

  // A missing user: not found, and no version is used up.
  EXPECT_EQ(st().DeleteUser(ctx_, id), ErrNotFound);
  ReservedPort next{.UserID = keep, .Port = 20003};
  ASSERT_FALSE(st().CreateReservedPort(ctx_, next));
  // The successful delete took +1. Had the failed one taken a version too, this would be +3.
  EXPECT_EQ(next.Version, other.Version + 2);
}

TEST_F(UsersTest, AuthFacts) {
  int64_t a = MakeUser("a@example.com");
  int64_t b = MakeUser("b@example.com");
  ASSERT_FALSE(st().SetUserAdmin(ctx_, b, true));
  auto facts = st().UserAuthFacts(ctx_);
  ASSERT_TRUE(facts.ok());
  // Facts come in id order, which lets the checks below use fixed positions.
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].UserID, a);
  EXPECT_EQ((*facts)[0].Status, "active");
  EXPECT_TRUE((*facts)[1].IsAdmin);
  // The single read and the list must agree on the whole fact, not just on the admin flag.
  EXPECT_EQ(*st().GetUserAuthFact(ctx_, b), (*facts)[1]);
  EXPECT_EQ(st().GetUserAuthFact(ctx_, 999).error(), ErrNotFound);
}

}  // namespace
}  // namespace qv::store
