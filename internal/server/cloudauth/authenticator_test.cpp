// The authenticator table: code, message and what each failure matches, for
// local authtokens and for cloud API keys verified by the fake endpoint.
#include <gtest/gtest.h>

#include "internal/server/cloudauth/fixture_test.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cloudauth {
namespace {

using testing::Env;
using testing::refusal;
using testing::validAnswer;

// The client-facing texts are spelled out in full here, so a change of wording in the
// authenticator fails these tests.
const std::string kAPIKeyMessage =
    "Your Quorvane API key is invalid, revoked or expired. Create a new key in app.quorvane.com "
    "and run: quorvane config add-api-key";
const std::string kSuspendedMessage = "Your Quorvane account is suspended. Please contact support.";
const std::string kUnavailableMessage =
    "Key verification is temporarily unavailable. The client will retry.";

// Checks a failed login in two layers: the typed Error found by AsError carries the code and
// message, and the text of the whole error must equal that bare message, so wrapped causes stay
// matchable with Is without showing up in what the client reads. The ASSERT lines return from this
// helper only; the calling test goes on after a failure here.
void expectError(const Result<store::User>& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.ok());
  const Error* e = AsError(r.error());
  ASSERT_NE(e, nullptr) << r.error();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
  EXPECT_EQ(r.error().Message(), message);
}

class AuthenticatorTest : public Env {};

class AuthenticatorWithoutVerifyTest : public Env {
 protected:
  // Env's own choice applies to AuthenticatorTest; here the verifier is left out, so authtokens
  // are settled by the auth manager alone and other keys have nobody to ask.
  bool withEndpoint() const override { return false; }
};

TEST_F(AuthenticatorWithoutVerifyTest, LocalAuthtokens) {
  auto u = makeUser("local@example.com");
  std::string tok = authtoken(u);
  // The surrounding blanks and the newline must be trimmed before the token is looked up, as
  // happens with a token pasted from a terminal.
  auto ok = login("  " + tok + "\n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->ID, u.ID);

  // Revoked, no verifier: the authtoken message, wrapping the manager's error.
  auto list = st_->ListAuthTokens(ctx_, u.ID);
  ASSERT_TRUE(list.ok());
  // Store and service calls return an error value that tests true when something failed, hence
  // ASSERT_FALSE for success. Index 0 is the authtoken issued above, the one this new user was
  // given.
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &u, (*list)[0].ID));
  auto revoked = login(tok);
  expectError(revoked, "auth_failed", "Invalid or revoked authtoken.");
  EXPECT_TRUE(Is(revoked.error(), auth::ErrInvalidAuthtoken));
  // A revoked token must match neither of the tunnel sentinels, since those would present it as an
  // outage or as a suspended account.
  EXPECT_FALSE(Is(revoked.error(), tunnel::ErrAuthUnavailable));
  EXPECT_FALSE(Is(revoked.error(), tunnel::ErrSessionSuspended));

  // An authtoken of a suspended account.
  auto s = makeUser("sus@example.com");
  std::string stok = authtoken(s);
  // The authtoken is issued while the account is still active, so the login fails for the
  // account's status and not for the token itself.
  ASSERT_FALSE(st_->SetUserStatus(ctx_, s.ID, "suspended"));
  auto sus = login(stok);
  expectError(sus, "account_suspended", kSuspendedMessage);
  // The one failure has to match both the tunnel sentinel and the auth manager's own sentinel.
  EXPECT_TRUE(Is(sus.error(), tunnel::ErrSessionSuspended));
  EXPECT_TRUE(Is(sus.error(), auth::ErrAccountSuspended));

  // Any other key without a verifier is an invalid API key.
  auto other = login(key("noverify"));
  expectError(other, "auth_failed", kAPIKeyMessage);
  EXPECT_TRUE(Is(other.error(), ErrKeyInvalid));

  // Without an auth manager an authtoken-shaped token is refused as such.
  auth_.Auth = nullptr;
  auto no_mgr = login(tok);
  expectError(no_mgr, "auth_failed", "Invalid or revoked authtoken.");
  EXPECT_TRUE(Is(no_mgr.error(), auth::ErrInvalidAuthtoken));
}

// AuthenticateNow, for a caller on the blocking pool, gives Authenticate's
// own answer for every authtoken the manager settles, and none for what
// needs Authenticate (keys, blanks, foreign credentials, an authtoken that a
// verifier may still know).
void expectSameAnswers(const Result<store::User>& awaited,
                       const std::optional<Result<store::User>>& now, const std::string& name) {
  // An empty optional means that AuthenticateNow left the token to Authenticate. It has to be
  // ruled out first, because the lines below dereference it.
  ASSERT_TRUE(now) << name << ": not settled in place";
  ASSERT_EQ(now->ok(), awaited.ok()) << name;
  if (awaited.ok()) {
    EXPECT_EQ((*now)->ID, awaited->ID) << name;
    EXPECT_EQ((*now)->Email, awaited->Email) << name;
    return;
  }
  const Error* a = AsError(awaited.error());
  const Error* n = AsError(now->error());
  ASSERT_NE(a, nullptr) << name;
  ASSERT_NE(n, nullptr) << name;
  EXPECT_EQ(n->Code, a->Code) << name;
  EXPECT_EQ(n->Message, a->Message) << name;
  EXPECT_EQ(now->error().Message(), awaited.error().Message()) << name;
  // Compares the two answers sentinel by sentinel instead of expecting fixed values, so one helper
  // serves revoked, suspended, unknown and unavailable cases. Equal messages alone would not show
  // that both errors wrap the same causes.
  for (const qv::Error& sentinel : {auth::ErrInvalidAuthtoken, auth::ErrAccountSuspended,
                                    tunnel::ErrAuthUnavailable, tunnel::ErrSessionSuspended}) {
    EXPECT_EQ(Is(now->error(), sentinel), Is(awaited.error(), sentinel))
        << name << ": " << sentinel.Message();
  }
}

TEST_F(AuthenticatorWithoutVerifyTest, AuthenticateNowSettlesAuthtokensAsAuthenticateDoes) {
  auto u = makeUser("now@example.com");
  std::string tok = authtoken(u);
  auto r = makeUser("revoked@example.com");
  std::string rtok = authtoken(r);
  auto list = st_->ListAuthTokens(ctx_, r.ID);
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &r, (*list)[0].ID));
  auto s = makeUser("held@example.com");
  std::string stok = authtoken(s);
  ASSERT_FALSE(st_->SetUserStatus(ctx_, s.ID, "suspended"));
  // This token has the prefix and shape of an authtoken but was never issued, so the manager can
  // settle it as unknown, unlike the foreign credentials further down.
  const std::string unknown = "qvn_" + std::string(40, 'Z');
  struct {
    std::string name, token;
  } settled[] = {
      {"valid", tok},           {"valid with blanks", " " + tok + "\t"},
      {"revoked", rtok},        {"suspended owner", stok},
      {"unknown", unknown},
  };
  // Each token goes through both paths against the same store state, with the awaited answer as
  // the reference. The row with blanks shows that AuthenticateNow trims as well.
  for (const auto& c : settled) {
    expectSameAnswers(login(c.token), auth_.AuthenticateNow(ctx_, c.token), c.name);
  }
  // These get an empty optional, not a refusal: the caller must still run Authenticate to obtain
  // the error for them.
  for (std::string other : {std::string(""), std::string("  "), key("k"),
                            std::string("qvt_abcdefghijklmnopqrstuvwxyz")}) {
    EXPECT_FALSE(auth_.AuthenticateNow(ctx_, other)) << other;
  }
  // A store that fails: unavailable, alike.
  ASSERT_FALSE(st_->Close());
  expectSameAnswers(login(tok), auth_.AuthenticateNow(ctx_, tok), "store closed");
  // Without a manager nothing is settled in place.
  auth_.Auth = nullptr;
  // The store is still closed here, yet the result is empty and not an unavailable error.
  EXPECT_FALSE(auth_.AuthenticateNow(ctx_, tok));
}

// The counterpart with a verifier: a valid authtoken is still settled in place, but a revoked one
// now yields no answer, where the fixture without a verifier got the refusal at once.
TEST_F(AuthenticatorTest, AuthenticateNowLeavesToTheVerifierWhatTheManagerDoesNotKnow) {
  auto u = makeUser("now@example.com");
  std::string tok = authtoken(u);
  expectSameAnswers(login(tok), auth_.AuthenticateNow(ctx_, tok), "valid");
  auto list = st_->ListAuthTokens(ctx_, u.ID);
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &u, (*list)[0].ID));
  EXPECT_FALSE(auth_.AuthenticateNow(ctx_, tok));
  EXPECT_FALSE(auth_.AuthenticateNow(ctx_, key("k")));
  // Neither the valid login nor the three direct AuthenticateNow calls may reach the endpoint.
  EXPECT_EQ(fake_->Calls(), 0);
}

TEST_F(AuthenticatorTest, BlankForeignAndRevokedTokens) {
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto r = login(blank);
    expectError(r, "auth_failed",
                "No Quorvane API key or authtoken was provided. Run: quorvane config add-api-key");
    // A blank token is refused with no wrapped cause, so callers cannot match it as an invalid key
    // or authtoken.
    EXPECT_TRUE(r.error().Causes().empty());
  }
  auto u = makeUser("local@example.com");
  std::string tok = authtoken(u);
  auto list = st_->ListAuthTokens(ctx_, u.ID);
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &u, (*list)[0].ID));
  // With a verifier the refused authtoken gets the API-key message, without a call.
  auto revoked = login(tok);
  expectError(revoked, "auth_failed", kAPIKeyMessage);
  // The match is on the cloud sentinel ErrKeyInvalid, whereas without a verifier the same revoked
  // token matches auth::ErrInvalidAuthtoken.
  EXPECT_TRUE(Is(revoked.error(), ErrKeyInvalid));
  EXPECT_EQ(fake_->Calls(), 0);

  // Tickets and resume credentials: no read, no call, even with the store gone.
  ASSERT_FALSE(st_->Close());
  // The blank before qvr_ checks that trimming happens before the prefix is compared.
  for (std::string t : {"qvt_abcdefghijklmnopqrstuvwxyz", " qvr_abcdefghijklmnopqrstuvwxyz"}) {
    auto r = login(t);
    expectError(r, "auth_failed",
                "This credential is only accepted by the Quorvane server it was issued for.");
    EXPECT_TRUE(r.error().Causes().empty());
  }
  EXPECT_EQ(fake_->Calls(), 0);
}

TEST_F(AuthenticatorTest, NewKeyCreatesTheAccountAndAppliesThePlan) {
  std::string k = key("new");
  boost::json::object a = validAnswer("cust_1", "Cloud@Example.com", "PRO");
  // The line break has to vanish from the stored name without a space in its place, which gives
  // GraceHopper.
  a["body"].as_object()["name"] = "Grace\nHopper";
  fake_->Script(k, {a});
  auto r = login(k);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ExternalID, "cust_1");
  EXPECT_EQ(r->Email, "cloud@example.com");
  EXPECT_EQ(r->Name, "GraceHopper");
  EXPECT_EQ(r->PlanID, st_->GetPlanBySlug(ctx_, "pro")->ID);
  EXPECT_EQ(fake_->Calls(), 1);
  // The fake endpoint counts requests whose signature does not fit, so zero shows that timestamp
  // and body were signed as sent.
  EXPECT_EQ(fake_->BadSignatures(), 0);
  auto stats = fake_->Stats();
  auto& last = stats["last"].as_object();
  EXPECT_EQ(last["request"].as_object()["api_key"].as_string(), k);
  EXPECT_EQ(last["request"].as_object()["client_ip"].as_string(), "203.0.113.9");
  // The request ID has 23 characters: the three of the vk_ prefix and twenty more.
  EXPECT_EQ(last["request"].as_object()["request_id"].as_string().size(), 23u);
  EXPECT_EQ(last["user_agent"].as_string(), "quorvane-verify/0.2.1");
  EXPECT_EQ(last["content_type"].as_string(), "application/json");
  // The timestamp is in whole Unix seconds and comes from the verifier's own clock, which the
  // fixture holds at a fixed value; with the wall clock this line could not be exact.
  EXPECT_EQ(last["timestamp"].as_string(), "1800000000");
  // The next login answers from the cache.
  auto again = login(k);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->ID, r->ID);
  // The count stays at 1 from the first login.
  EXPECT_EQ(fake_->Calls(), 1);
}

TEST_F(AuthenticatorTest, EmailOfALocalAccountChangesNothing) {
  auto local = makeUser("taken@example.com");
  std::string k = key("taken");
  // The endpoint confirms the key, so the refusal comes from provisioning: cust_2 is a new
  // external ID, but its email already belongs to the local account.
  fake_->Script(k, {validAnswer("cust_2", "taken@example.com")});
  auto r = login(k);
  expectError(r, "auth_failed",
              "This Quorvane account's email is already linked to another tunnel account. "
              "Contact Quorvane support.");
  EXPECT_TRUE(service::IsCode(r.error(), "taken"));
  // A conflict of accounts is final for this key, so it must not look like an outage that a client
  // would retry.
  EXPECT_FALSE(Is(r.error(), tunnel::ErrAuthUnavailable));
  auto after = st_->GetUser(ctx_, local.ID);
  ASSERT_TRUE(after.ok());
  // Compares the whole record, so linking the external ID or altering any compared field of the
  // local account would fail here. The next line shows that no second account was made either.
  EXPECT_EQ(*after, local);
  EXPECT_TRUE(Is(st_->GetUserByExternalID(ctx_, "cust_2").error(), store::ErrNotFound));
  EXPECT_TRUE(logHas("API key login refused: the email belongs to another tunnel account"));
}

TEST_F(AuthenticatorTest, StaffExternalID) {
  // The account already carries the external ID that the endpoint will confirm, so the lookup by
  // identity succeeds and only the staff flag stands in the way.
  makeUser("staff@example.com", "cust_staff", true);
  std::string k = key("staff");
  fake_->Script(k, {validAnswer("cust_staff", "staff@example.com")});
  auto r = login(k);
  expectError(r, "auth_failed",
              "This Quorvane account belongs to a tunnel staff account and cannot sign in with an "
              "API key. Contact Quorvane support.");
  EXPECT_TRUE(service::IsCode(r.error(), "forbidden"));
}

TEST_F(AuthenticatorTest, UnknownPlanSucceedsAfterTheRetryWithoutIt) {
  std::string k = key("plan");
  fake_->Script(k, {validAnswer("cust_3", "plan@example.com", "platinum")});
  auto r = login(k);
  ASSERT_TRUE(r.ok()) << r.error();
  // The first provisioning attempt is refused because no plan has the slug platinum; the second
  // leaves the plan out, and the new account gets the default one. An unknown plan therefore does
  // not lock the customer out.
  EXPECT_EQ(r->PlanID, st_->DefaultPlan(ctx_)->ID);
  EXPECT_TRUE(logHas("verify-key answer refused by provisioning; retrying without the plan"));
}

TEST_F(AuthenticatorTest, RefusedSuspendedAndUnavailable) {
  std::string bad = key("refused");
  fake_->Script(bad, {refusal("Revoked")});
  auto r = login(bad);
  expectError(r, "auth_failed", kAPIKeyMessage);
  EXPECT_TRUE(Is(r.error(), ErrKeyInvalid));
  ASSERT_NE(AsRejected(r.error()), nullptr);
  // The scripted reason is Revoked; sanitizeReason has turned it into lower case by the time it is
  // stored in the rejection.
  EXPECT_EQ(AsRejected(r.error())->Reason, "revoked");

  std::string sus = key("suspended");
  boost::json::object a = validAnswer("cust_4", "s@example.com");
  // This is the account status inside the JSON body of an answer that still says valid. Trimmed
  // and lowered it reads suspended, which is not active, so the call turns the confirmation into a
  // refusal.
  a["body"].as_object()["status"] = " Suspended ";
  fake_->Script(sus, {a});
  auto s = login(sus);
  expectError(s, "account_suspended", kSuspendedMessage);
  EXPECT_TRUE(Is(s.error(), tunnel::ErrSessionSuspended));
  // The cloud sentinel is matched here, where a suspended local authtoken matches
  // auth::ErrAccountSuspended; the tunnel sentinel is common to both.
  EXPECT_TRUE(Is(s.error(), ErrCloudAccountSuspended));

  std::string down = key("down");
  boost::json::object e;
  // At the top level of the script, status is the HTTP status of the answer, not the account
  // status set in the body above.
  e["status"] = 500;
  fake_->Script(down, {e});
  auto d = login(down);
  expectError(d, "internal", kUnavailableMessage);
  EXPECT_TRUE(Is(d.error(), tunnel::ErrAuthUnavailable));
  EXPECT_TRUE(Is(d.error(), ErrVerifyUnavailable));
  EXPECT_FALSE(Is(d.error(), tunnel::ErrSessionSuspended));

  // An identity the service layer refuses even without the plan.
  std::string odd = key("odd");
  // The verify call only requires a non-empty email, so this identity passes it and fails in
  // provisioning. The client is told of a temporary problem because the key itself was confirmed.
  fake_->Script(odd, {validAnswer("cust_5", "not-an-email")});
  auto o = login(odd);
  expectError(o, "internal", kUnavailableMessage);
  EXPECT_TRUE(logHas("API key login: account provisioning failed"));
}

TEST_F(AuthenticatorTest, CachedConfirmationOfAChangedAccountIsVerifiedAgain) {
  auto [k, first] = confirmedLogin("relink", "cust_6", "relink@example.com");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(fake_->Calls(), 1);
  // Made staff: the cached confirmation is dropped and the key asked again,
  // whose answer then meets the staff account.
  ASSERT_FALSE(st_->SetUserAdmin(ctx_, first->ID, true));
  auto staff = login(k);
  expectError(staff, "auth_failed",
              "This Quorvane account belongs to a tunnel staff account and cannot sign in with an "
              "API key. Contact Quorvane support.");
  // One call for the first login and one for the repeated check; a count of 1 would mean that the
  // staff refusal was drawn from the cached answer.
  EXPECT_EQ(fake_->Calls(), 2);
}

}  // namespace
}  // namespace qv::cloudauth
