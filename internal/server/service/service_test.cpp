/*
 * Checks how the service layer turns errors into a code, an HTTP status, a public message and a
 * retry delay, and tests the small helpers around it. The error tests build values with the
 * constructors, some wrapped or given a cause, and read them back through the lookup functions.
 * The core tests cover account checks, stripe numbers, text clean-up and event spacing. Each test
 * builds its own data, so they can run in any order; only the spacing test carries state from one
 * step to the next.
 */
#include "internal/server/service/service.h"

#include <gtest/gtest.h>

#include "internal/platform/net/host.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/spacing.h"

namespace qv::service {
namespace {

TEST(ServiceErrorTest, StatusesCodesAndMessages) {
  EXPECT_EQ(HTTPStatus({}), 200);
  EXPECT_EQ(HTTPStatus(qv::Error::New("plain")), 500);
  EXPECT_EQ(HTTPStatus(Taken("x")), 409);
  // The explicit status wins over the one tied to the code: "validation" alone gives 400, as the
  // table below shows.
  EXPECT_EQ(HTTPStatus(newErrStatus("validation", "x", 409, {})), 409);
  // A code outside the known set falls back to 500.
  EXPECT_EQ(HTTPStatus(NewError("weird", "x")), 500);
  struct Case {
    qv::Error err;
    std::string code;
    int status;
  };
  const Case cases[] = {
      {Validation("m"), "validation", 400},       {Unauthorized("m"), "unauthorized", 401},
      {Forbidden("m"), "forbidden", 403},         {NotAllowed("m"), "not_allowed", 403},
      {LimitReached("m"), "limit_reached", 403},  {NotFound("m"), "not_found", 404},
      {Taken("m"), "taken", 409},                 {Conflict("m"), "conflict", 409},
      {VerificationFailed("m"), "verification_failed", 422},
      {Unavailable("m"), "unavailable", 503},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(c.err), c.code);
    EXPECT_EQ(HTTPStatus(c.err), c.status) << c.code;
    EXPECT_EQ(StatusForCode(c.code), c.status);
    // Found through wrapping.
    qv::Error wrapped = Wrap(c.err, "outer");
    EXPECT_EQ(CodeOf(wrapped), c.code);
    EXPECT_TRUE(IsCode(wrapped, c.code));
    EXPECT_EQ(HTTPStatus(wrapped), c.status);
    EXPECT_EQ(PublicMessage(wrapped), "m");
  }
  // With no text, Message() falls back to the code while PublicMessage gives the generic text, so
  // a bare code is not shown to users.
  qv::Error empty = NewError("taken", "");
  EXPECT_EQ(empty.Message(), "taken");
  EXPECT_EQ(PublicMessage(empty), kGenericMessage);
  EXPECT_EQ(CodeOf(qv::Error::New("x")), "internal");
  // CodeOf reports "internal" as a default for a plain error, but IsCode needs an error that
  // really carries the code.
  EXPECT_FALSE(IsCode(qv::Error::New("x"), "internal"));
  EXPECT_EQ(CodeOf({}), "");
  EXPECT_EQ(PublicMessage({}), "");
  qv::Error cause = qv::Error::New("db down");
  qv::Error withCause = newErr("unavailable", "Try later.", cause);
  // The cause stays reachable through Is, yet its text "db down" does not appear in Message().
  EXPECT_TRUE(Is(withCause, cause));
  EXPECT_EQ(withCause.Message(), "Try later.");
}

// A write refused by a full disk is "unavailable" with a retry hint, not a
// bare 500, whether it comes through internal, as a plain store error or
// wrapped; a service error with a code of its own keeps it.
TEST(ServiceErrorTest, AFullDiskIsUnavailableWithARetryHint) {
  // The attached store::ErrDiskFull cause marks this as a full disk; the "other failure" case
  // below has only similar text and stays a 500.
  qv::Error full = qv::Error::WithCauses("store: the disk is full: database or disk is full",
                                         {store::ErrDiskFull});
  qv::Error via_internal = newErrStatus("internal", std::string(kGenericMessage), 500, full);
  struct Case {
    std::string name;
    qv::Error err;
    std::string code;
    int status;
    std::string message;
    int retry;
  };
  const Case cases[] = {
      {"plain store error", full, "unavailable", 503, std::string(kDiskFullMessage), 60},
      {"wrapped", Wrap(full, "create user"), "unavailable", 503, std::string(kDiskFullMessage), 60},
      {"generic service error", via_internal, "unavailable", 503, std::string(kDiskFullMessage), 60},
      {"user's own error", newErr("taken", "That name is taken.", full), "taken", 409,
       "That name is taken.", 0},
      {"other failure", qv::Error::New("disk I/O error"), "internal", 500,
       std::string(kGenericMessage), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(c.err), c.code);
    EXPECT_EQ(HTTPStatus(c.err), c.status);
    EXPECT_EQ(PublicMessage(c.err), c.message);
    EXPECT_EQ(RetryAfterSeconds(c.err), c.retry);
  }
}

TEST(ServiceCoreTest, ActorChecks) {
  EXPECT_EQ(HTTPStatus(requireActive(nullptr)), 401);
  store::User u;
  u.ID = 3;
  u.Status = "suspended";
  qv::Error err = requireActive(&u);
  EXPECT_EQ(HTTPStatus(err), 403);
  EXPECT_TRUE(Is(err, auth::ErrAccountSuspended));
  u.Status = "active";
  // An empty error converts to false, so EXPECT_FALSE here means the check passed.
  EXPECT_FALSE(requireActive(&u));
  EXPECT_EQ(PublicMessage(requireAdmin(&u)), "Administrator access is required.");
  u.IsAdmin = true;
  EXPECT_FALSE(requireAdmin(&u));
}

TEST(ServiceCoreTest, Stripes) {
  EXPECT_EQ(userStripe(1), 1);
  EXPECT_EQ(userStripe(65), 1);
  // Masking -1 with 63 would give 63, so the expected 1 shows that the sign is dropped first.
  EXPECT_EQ(userStripe(-1), 1);
  EXPECT_EQ(userStripe(64), 0);
  EXPECT_EQ(hashStripe(""), 5);  // 2166136261 & 63
  // One hash round in wrapping unsigned arithmetic; the low six bits come to 44.
  EXPECT_EQ(hashStripe("a"), static_cast<int>((2166136261u ^ 'a') * 16777619u & 63u));
}

TEST(ServiceCoreTest, TextFunctions) {
  EXPECT_EQ(plural(1, "tunnel"), "1 tunnel");
  EXPECT_EQ(plural(0, "tunnel"), "0 tunnels");
  EXPECT_EQ(plural(2, "agent session"), "2 agent sessions");
  EXPECT_EQ(plural(3, "box"), "3 boxes");
  EXPECT_EQ(plural(2, "match"), "2 matches");
  EXPECT_EQ(plural(2, "wish"), "2 wishes");
  auto c = cleanText("\n  name \n");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.text, "name");
  // Whitespace is trimmed at the ends only; a control character inside the text makes it fail.
  EXPECT_FALSE(cleanText("a\tb").ok);
  // U+2028, a line separator, is refused too. The literal is split because "b" is a hex digit and
  // would otherwise extend the \xa8 escape.
  EXPECT_FALSE(cleanText("a\xe2\x80\xa8" "b").ok);
  EXPECT_FALSE(cleanText("a\xc2\x85" "b").ok);
  // The byte 0xff can't occur in valid UTF-8.
  EXPECT_FALSE(cleanText("a\xff").ok);
  EXPECT_EQ(platform::net::LowerHost("  Example.COM. "), "example.com");
  EXPECT_EQ(sentence("password must be at least 8 characters"),
            "Password must be at least 8 characters.");
  EXPECT_EQ(sentence("done!"), "Done!");
  EXPECT_EQ(sentence("  "), "");
  // The first letter takes two bytes, so upper-casing has to work on whole characters.
  EXPECT_EQ(sentence("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9.");
  EXPECT_EQ(clipRunes("abc", 3), "abc");
  // The cut after three characters leaves "ab ", and the trailing space is dropped as well.
  EXPECT_EQ(clipRunes("ab cd", 3), "ab");
  // The limit counts characters, not bytes: two of them keep four bytes.
  EXPECT_EQ(clipRunes("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  Time t = Time(std::chrono::milliseconds(1700000000123));
  // The 123 milliseconds are cut off, leaving whole seconds.
  EXPECT_EQ(storeTime(t), Time(std::chrono::seconds(1700000000)));
}

TEST(ServiceCoreTest, SpacedEvents) {
  using std::chrono::seconds;
  std::unordered_map<int64_t, Time> last;
  const Time t0 = Time(seconds(1000));
  EXPECT_TRUE(allowSpaced(last, 1, t0, seconds(60), 3));
  EXPECT_FALSE(allowSpaced(last, 1, t0 + seconds(59), seconds(60), 3));
  EXPECT_EQ(last[1], t0);  // a refusal keeps the first time
  // The gap is inclusive: exactly 60 seconds after the accepted event is enough, and key 1 now
  // holds 1060.
  EXPECT_TRUE(allowSpaced(last, 1, t0 + seconds(60), seconds(60), 3));
  // An entry in the future (a clock that went back) does not block.
  last[2] = t0 + seconds(500);
  EXPECT_TRUE(allowSpaced(last, 2, t0 + seconds(61), seconds(60), 3));
  // At the cleaning size, entries that are old or in the future go first.
  last[3] = t0 - seconds(600);
  last[4] = t0 + seconds(900);
  // The map must be past the size argument of 3 here, or the next call would not show the
  // cleaning.
  ASSERT_EQ(last.size(), 4u);
  // At 1062, key 3 (400) is 662 seconds old and key 4 (1900) lies ahead, so both go. Keys 1 (1060)
  // and 2 (1061) are still within 60 seconds and stay, and key 5 brings the size to 3.
  EXPECT_TRUE(allowSpaced(last, 5, t0 + seconds(62), seconds(60), 3));
  EXPECT_EQ(last.count(3), 0u);
  EXPECT_EQ(last.count(4), 0u);
  EXPECT_EQ(last.count(1), 1u);
  EXPECT_EQ(last.count(2), 1u);
  EXPECT_EQ(last.size(), 3u);
}

}  // namespace
}  // namespace qv::service
