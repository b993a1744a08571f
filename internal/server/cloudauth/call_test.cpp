// The verify-call table: sizes, statuses, signatures, member types and
// values of the answer, each against the fake endpoint, which checks every
// request's signature itself.
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/server/cloudauth/fixture_test.h"

namespace qv::cloudauth {
namespace {

using testing::Env;
using testing::validAnswer;

// Puts keys through a real verifier and checks how the outcome is sorted: an identity, a refusal
// of the key (a RejectedError) or a temporary failure that wraps ErrVerifyUnavailable. Tests with
// a scripted answer go through ask, which makes the key, scripts the fake endpoint and verifies
// once; the answers start from validAnswer or refusal, or carry raw text. Tests of a bad address
// change the configuration and build a new verifier instead. The messages of temporary failures
// are compared in full or by prefix with what temp builds: the text of ErrVerifyUnavailable, a
// colon and the detail.
std::string temp(std::string_view tail) {
  return ErrVerifyUnavailable.Message() + ": " + std::string(tail);
}

class CallTest : public Env {
 protected:
  // One answer for a fresh key, verified once.
  Result<result> ask(std::string_view name, const boost::json::object& response) {
    // Making the key through key() also puts it on the list that TearDown searches the log for.
    // The script must be in place before the call, as the endpoint looks answers up by key.
    std::string k = key(name);
    fake_->Script(k, {response});
    return verifyOnce(k);
  }
  // Takes the answer by value, so the caller's object stays as it was. It needs a "body" object,
  // as validAnswer and refusal build it; on a "raw" answer as_object would throw.
  boost::json::object with(boost::json::object r, std::string_view member, boost::json::value v) {
    r["body"].as_object()[member] = std::move(v);
    return r;
  }
};

TEST_F(CallTest, SizesAndStatuses) {
  auto exact = validAnswer("cust_a", "a@example.com");
  // The limit is inclusive: 16384 bytes pass here and 16385, one more, fail below.
  exact["size"] = 16384;
  auto ok = ask("exact", exact);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->ident.ExternalID, "cust_a");
  EXPECT_TRUE(ok->fresh);

  auto over = validAnswer("cust_a", "a@example.com");
  over["size"] = 16385;
  auto big = ask("over", over);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), temp("answer larger than 16384 bytes"));
  EXPECT_TRUE(logHas("verify-key answer too large"));

  // Too large comes before the status.
  auto big_error = over;
  big_error["status"] = 500;
  EXPECT_EQ(ask("overstatus", big_error).error().Message(), temp("answer larger than 16384 bytes"));

  auto redirect = validAnswer("cust_a", "a@example.com");
  redirect["status"] = 302;
  // The target is the fake endpoint itself, so a client that followed the redirect would raise the
  // call count checked at the end.
  redirect["headers"] = boost::json::object{{"Location", fake_->URL()}};
  auto r302 = ask("redirect", redirect);
  ASSERT_FALSE(r302.ok());
  EXPECT_EQ(r302.error().Message(), temp("verify-key answered HTTP 302"));
  EXPECT_TRUE(Is(r302.error(), ErrVerifyUnavailable));

  auto created = validAnswer("cust_a", "a@example.com");
  created["status"] = 201;
  EXPECT_EQ(ask("created", created).error().Message(), temp("verify-key answered HTTP 201"));
  EXPECT_TRUE(logHas("verify-key answered with an error status"));
  // One call per case, the redirect not followed; every request signed right.
  EXPECT_EQ(fake_->Calls(), 5);
  EXPECT_EQ(fake_->BadSignatures(), 0);
}

// Without the requirement an answer may lack a signature, but one that is marked and does not
// verify still fails. That failure is temporary: AsRejected finds nothing, so the key does not
// count as refused.
TEST_F(CallTest, AnswerSignaturesWhenOptional) {
  auto unsigned_answer = validAnswer("cust_b", "b@example.com");
  unsigned_answer["sign"] = "none";
  EXPECT_TRUE(ask("unsigned", unsigned_answer).ok());
  for (const char* mode : {"no_ts", "wrong", "other_id"}) {
    auto a = validAnswer("cust_b", "b@example.com");
    a["sign"] = mode;
    auto r = ask(std::string("sig_") + mode, a);
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_EQ(r.error().Message(), temp("missing or wrong answer signature")) << mode;
    EXPECT_EQ(AsRejected(r.error()), nullptr) << mode;
  }
  EXPECT_TRUE(logHas("verify-key answer has a missing or wrong signature"));
}

class RequiredSignatureTest : public CallTest {
 protected:
  // SetUp calls this before it builds the verifier, so the flag is set from the start.
  void configure(config::Config& c) override { c.Integration.VerifyRequireResponseSignature = true; }
};

// The unsigned answer says "revoked", yet the outcome must not be a RejectedError: a refusal
// counts only once its signature has been checked. The signed answer at the end shows that the
// requirement does not block good ones.
TEST_F(RequiredSignatureTest, UnsignedIsTemporaryNeverARefusal) {
  auto unsigned_answer = testing::refusal("revoked");
  unsigned_answer["sign"] = "none";
  auto r = ask("unsigned", unsigned_answer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), temp("missing or wrong answer signature"));
  EXPECT_EQ(AsRejected(r.error()), nullptr);
  EXPECT_TRUE(ask("signed", validAnswer("cust_c", "c@example.com")).ok());
}

TEST_F(CallTest, StatusesAndReasons) {
  struct Case {
    std::string name;
    std::string status;
    std::string reason;  // empty: an identity
  };
  // Status is trimmed and compared without regard to case, so " Suspended " gives the reason
  // "suspended". "closed" is reported under that same reason, and an empty status counts as
  // active.
  const Case cases[] = {{"spaced", " Suspended ", "suspended"},
                        {"closed", "closed", "suspended"},
                        {"upper", "ACTIVE", ""},
                        {"empty", "", ""}};
  for (const auto& c : cases) {
    auto r = ask(c.name, with(validAnswer("cust_d", "d@example.com"), "status", c.status.c_str()));
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->ident.Status, "active");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // The pointer is asserted first because the next line dereferences it; a temporary failure
      // would give null here.
      ASSERT_NE(AsRejected(r.error()), nullptr) << c.name;
      EXPECT_EQ(AsRejected(r.error())->Reason, c.reason) << c.name;
      EXPECT_TRUE(Is(r.error(), ErrCloudAccountSuspended));
    }
  }
  auto revoked = ask("revoked", testing::refusal("Revoked"));
  EXPECT_EQ(AsRejected(revoked.error())->Reason, "revoked");
  // Forty letters exceed the 32 bytes that sanitizeReason lets through, so the reason falls back
  // to "invalid_key" and the error matches ErrKeyInvalid.
  auto long_reason = ask("longreason", testing::refusal(std::string(40, 'r')));
  EXPECT_EQ(AsRejected(long_reason.error())->Reason, "invalid_key");
  EXPECT_TRUE(Is(long_reason.error(), ErrKeyInvalid));
}

TEST_F(CallTest, UnusableAnswers) {
  const std::string unusable = temp("valid answer without a usable external_id or email");
  // An e-mail of blanks counts as missing. The answer says valid, but with no usable identity it
  // becomes a temporary failure, not a refusal of the key.
  EXPECT_EQ(ask("noemail", with(validAnswer("cust_e", "x@example.com"), "email", "  ")).error().Message(),
            unusable);
  // External IDs may have up to 128 bytes: 129 fail here, 128 pass below, and ".." fails despite
  // its length.
  EXPECT_EQ(ask("longid", validAnswer(std::string(129, 'e'), "e@example.com")).error().Message(),
            unusable);
  EXPECT_TRUE(ask("id128", validAnswer(std::string(128, 'e'), "e@example.com")).ok());
  EXPECT_EQ(ask("dotid", validAnswer("..", "e@example.com")).error().Message(), unusable);
  EXPECT_TRUE(logHas("level=ERROR msg=\"verify-key answered valid without a usable external_id and email\""));

  const std::string malformed = temp("malformed answer");
  boost::json::object number_email;
  // "raw" stands in for "body" so that a member can have the wrong type or the text need not be
  // JSON at all.
  number_email["raw"] = R"({"valid":true,"external_id":"cust_e","email":5})";
  EXPECT_EQ(ask("numemail", number_email).error().Message(), malformed);
  boost::json::object string_valid;
  // The string "true" is not taken for the boolean, and a missing or null "valid" is malformed
  // too: none of them may pass as a yes or a no.
  string_valid["raw"] = R"({"valid":"true","external_id":"cust_e","email":"e@example.com"})";
  EXPECT_EQ(ask("strvalid", string_valid).error().Message(), malformed);
  boost::json::object no_valid;
  no_valid["raw"] = R"({"external_id":"cust_e","email":"e@example.com"})";
  EXPECT_EQ(ask("novalid", no_valid).error().Message(), malformed);
  boost::json::object null_valid;
  null_valid["raw"] = R"({"valid":null})";
  EXPECT_EQ(ask("nullvalid", null_valid).error().Message(), malformed);
  boost::json::object not_json;
  not_json["raw"] = "<html>";
  EXPECT_EQ(ask("html", not_json).error().Message(), malformed);
  EXPECT_TRUE(logHas("verify-key answer is not valid JSON"));
  // A member of no interest, of any type, is ignored.
  boost::json::object extra;
  extra["raw"] = R"({"valid":true,"external_id":"cust_e","email":"e@example.com","tier":[1]})";
  EXPECT_TRUE(ask("extra", extra).ok());
}

TEST_F(CallTest, PlanVersionsAndNames) {
  Time now = clock_.Now();
  auto at = [&](std::chrono::seconds ahead) { return json::FormatTime(now + ahead); };
  // The pointer from c_str() stays good until the end of the full expression, by which time the
  // JSON value has copied the text.
  auto four = ask("four", with(validAnswer("cust_f", "f@example.com", " Pro "), "plan_updated_at",
                               at(std::chrono::minutes(4)).c_str()));
  ASSERT_TRUE(four.ok()) << four.error();
  ASSERT_TRUE(four->ident.PlanUpdatedAt.has_value());
  EXPECT_EQ(*four->ident.PlanUpdatedAt, now + std::chrono::minutes(4));
  EXPECT_EQ(four->ident.Plan, "pro");

  // Four minutes ahead of the clock were kept above, six are too many. Only the plan's time is
  // dropped; the identity itself still stands.
  auto six = ask("six", with(validAnswer("cust_f", "f@example.com"), "plan_updated_at",
                             at(std::chrono::minutes(6)).c_str()));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_FALSE(six->ident.PlanUpdatedAt.has_value());
  EXPECT_TRUE(logHas("verify-key plan_updated_at is in the future; ignored"));

  // This is the very moment the fixture's clock shows, so the missing zone is the one reason to
  // drop it, not a time in the future.
  auto nozone = ask("nozone", with(validAnswer("cust_f", "f@example.com"), "plan_updated_at",
                                   "2027-01-15T08:00:00"));
  ASSERT_TRUE(nozone.ok()) << nozone.error();
  EXPECT_FALSE(nozone->ident.PlanUpdatedAt.has_value());
  EXPECT_TRUE(logHas("verify-key plan_updated_at is not RFC3339; ignored"));

  // 10:00 at +02:00 is 08:00 UTC, and all nine fraction digits survive. A tenth digit, below,
  // makes the time unusable.
  auto offset = ask("offset", with(validAnswer("cust_f", "f@example.com"), "plan_updated_at",
                                   "2026-01-15T10:00:00.123456789+02:00"));
  ASSERT_TRUE(offset.ok());
  ASSERT_TRUE(offset->ident.PlanUpdatedAt.has_value());
  EXPECT_EQ(json::FormatTime(*offset->ident.PlanUpdatedAt), "2026-01-15T08:00:00.123456789Z");
  auto ten_digits = ask("tendigits", with(validAnswer("cust_f", "f@example.com"),
                                          "plan_updated_at", "2026-01-15T10:00:00.1234567891Z"));
  EXPECT_FALSE(ten_digits->ident.PlanUpdatedAt.has_value());

  // 60 + 1 + 89 makes 150 characters; the newline is dropped and the remaining 149 are cut to 100,
  // which leaves 60 n and 40 m. The e-mail is trimmed but keeps its case.
  std::string name = std::string(60, 'n') + "\n" + std::string(89, 'm');
  auto named = ask("named", with(validAnswer("cust_f", "  F@Example.com "), "name", name.c_str()));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->ident.Name, std::string(60, 'n') + std::string(40, 'm'));
  EXPECT_EQ(named->ident.Email, "F@Example.com");
  EXPECT_EQ(fake_->BadSignatures(), 0);
}

TEST_F(CallTest, TransportFailure) {
  // Nothing listens at the configured address any more.
  cfg_.Integration.VerifyURL = "http://127.0.0.1:1/verify";
  // Closes the verifier that SetUp made and builds one for the changed address.
  buildVerifier();
  auto r = verifyOnce(key("nobody"));
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix, as the rest of the text is the transport's own
  // wording.
  EXPECT_EQ(r.error().Message().rfind(temp("verify-key call failed: "), 0), 0u) << r.error();
  EXPECT_TRUE(logHas("verify-key call failed"));
  // maskKey leaves the first six bytes of the key and an ellipsis.
  EXPECT_TRUE(logHas("key=ck_liv…"));
}

// A verify URL that no POST can be built for fails before anything is sent,
// as a request that cannot be built, never as a failed call.
TEST_F(CallTest, UnusableURLIsABuildFailure) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://[::1/verify", "build request: invalid URL: "},
      {"verify.example.com/verify", "build request: invalid URL: "},
      {"ftp://127.0.0.1/verify", "build request: unsupported protocol scheme \"ftp\""},
      {"http:///verify", "build request: no host in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    cfg_.Integration.VerifyURL = c.url;
    buildVerifier();
    auto r = verifyOnce(key("badurl"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(temp(c.want), 0), 0u) << r.error();
    // The captured log runs through the whole loop, so a failed-call line from an earlier case
    // would be caught as well.
    EXPECT_FALSE(logHas("verify-key call failed"));
  }
  EXPECT_EQ(fake_->Calls(), 0);
}

TEST_F(CallTest, PrefilterAndMissingURL) {
  // The key is turned down before a request is made, so this is a refusal although the endpoint
  // was not asked.
  auto r = verifyOnce("short");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsRejected(r.error())->Reason, "invalid_key");
  EXPECT_EQ(fake_->Calls(), 0);
  // A blank URL counts as none. The key has the normal form, so it gets past the prefilter, and
  // the missing URL then gives a temporary failure rather than a refusal.
  cfg_.Integration.VerifyURL = " ";
  ver_ = NewVerifier(&cfg_, st_, testing::kMACKey, nullptr, logger_, &clock_);
  auto none = verifyOnce(key("nourl"));
  EXPECT_EQ(none.error().Message(), temp("integration.verify_url is not configured"));
}

}  // namespace
}  // namespace qv::cloudauth
