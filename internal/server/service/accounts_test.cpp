// Local accounts on a real SQLite file: the password reset through a real
// SMTP server (Debian's aiosmtpd, started on a free loopback port), its
// throttle under a fake clock, concurrent redemptions and token creations,
// and the e-mail address rules.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/names/names.h"
#include "internal/platform/log/log.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/service.h"
#include "internal/server/service/infra_fixture_test.h"
#include "internal/server/service/smtp_server_test.h"
#include "internal/server/store/store_testutil.h"

namespace qv::service {
namespace {

using testing::SMTPServer;

// Counts what it was asked to send.
class RecordingMailer final : public Mailer {
 public:
  // Copies the three views into owned strings, because what they point at need not outlive the
  // call. The empty Error it returns counts as success.
  qv::Error Send(const Context&, std::string_view to, std::string_view subject,
                 std::string_view body) override {
    std::lock_guard lk(mu);
    sent.push_back({std::string(to), std::string(subject), std::string(body)});
    return {};
  }
  // Takes the lock, so it may run while another thread is inside Send. A direct read of sent has
  // no such cover and belongs after svc_->Wait().
  std::size_t count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  struct mail {
    std::string to, subject, body;
  };
  // Guards sent, since a mail may be handed over on a thread other than the test's.
  std::mutex mu;
  std::vector<mail> sent;
};

class AccountsTest : public testing::InfraTest {
 protected:
  // The scheme ends up in the links of the mails; linkOf matches https only, so another value here
  // would make it return an empty string.
  void configure(config::Config& cfg) override { cfg.PublicScheme = "https"; }
  // Work the service still has in the background must end before the base fixture is taken down,
  // so Wait comes first.
  void TearDown() override {
    svc_->Wait();
    InfraTest::TearDown();
  }

  // An active account with a known password (hashed once per test binary).
  store::User withPassword(const std::string& email, const std::string& name = "") {
    // A static local is initialised once, even with several threads, so all accounts made here
    // carry the very same hash and the costly hashing is not repeated.
    static const std::string hash = *auth::HashPassword("correct horse battery");
    store::User u;
    u.Email = email;
    u.Name = name;
    u.PasswordHash = hash;
    // CreateUser fills in u, whose ID the tests go on to use. EXPECT is needed here: gtest's
    // ASSERT macros return without a value and do not compile in a function that returns one.
    EXPECT_FALSE(store_->CreateUser(ctx_, u));
    return u;
  }

  // Puts a session straight into the store, without a login. The random string behind the ID is
  // dropped, so tests look the session up by the returned hash.
  std::string makeSession(int64_t user_id) {
    store::Session s;
    s.ID = auth::HashToken(auth::randomString(32));
    s.UserID = user_id;
    s.CSRFToken = auth::randomString(32);
    // A day on the fake clock. The tests using these sessions move it by about a minute at most,
    // so a session that is gone was deleted and did not expire.
    s.ExpiresAt = clock_.Now() + std::chrono::hours(24);
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }

  int64_t resetRows(int64_t user_id) {
    // Starts at -1 so that a failed query cannot pass for a user without rows.
    int64_t n = -1;
    // No condition on expiry or use: the count covers whatever rows the user has in the table.
    EXPECT_FALSE(store_->DB()
                     .QueryRow(ctx_, "SELECT COUNT(*) FROM password_resets WHERE user_id = ?",
                               {user_id})
                     .Scan(&n));
    return n;
  }

};

// The link of a reset mail as the user's mail program shows it.
std::string linkOf(const std::string& message) {
  // The first empty line ends the headers, and the 4 skips its two CRLFs. Decoding has to come
  // before the search, because quoted-printable writes "=" as "=3D" and breaks long lines, either
  // of which would spoil the match.
  std::string body = testing::DecodeQuotedPrintable(message.substr(message.find("\r\n\r\n") + 4));
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("https://dashboard\\.example\\.net/reset\\?token=([A-Za-z0-9_-]+)"))) {
    return "";
  }
  // Group 1 is the bare token, not the whole link, so it can go straight into ResetPassword. A
  // mail without a link gives an empty string, which the callers' length check catches.
  return m[1];
}

TEST_F(AccountsTest, ResetLinkFromTheMailWorksOnceAndEndsEverythingElse) {
  SMTPServer srv({"--plain-auth"});
  int port = srv.Port();
  ASSERT_NE(port, 0);
  // Has to be in place before the first request, or the mail would go to the mailer the fixture
  // came with.
  svc_->Mailer = NewSMTPMailer("127.0.0.1", port, "", "", "Quorvane <noreply@example.net>");
  store::User u = withPassword("owner@example.com", "Ada");
  // Two sessions, so that ending just one of them would not pass.
  std::string web1 = makeSession(u.ID);
  std::string web2 = makeSession(u.ID);

  // Spaces and capitals on purpose: the next request spells the address plainly and is still
  // throttled, so both spellings count as one account.
  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "  Owner@Example.com "));
  // Within the minute: answered the same, but no mail and no row.
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "owner@example.com"));
  EXPECT_EQ(resetRows(u.ID), 1);
  EXPECT_NE(logText().find("password reset throttled"), std::string::npos);
  // 59 + 2 = 61 seconds after the first request, but only 2 after the refused one. That this
  // request goes through shows that a throttled attempt does not start the minute anew.
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "owner@example.com"));
  EXPECT_EQ(resetRows(u.ID), 2);
  // Sending may still be under way when a request returns, so wait before looking at the server.
  svc_->Wait();

  ASSERT_TRUE(srv.WaitFor("data", 2));
  auto mails = srv.Events("data");
  // Three requests, two mails: the throttled one sent nothing. The sizes are asserted because the
  // lines below index into the lists.
  ASSERT_EQ(mails.size(), 2u);
  ASSERT_EQ(srv.Events("rcpt").size(), 2u);
  EXPECT_EQ(srv.Events("rcpt")[0].at("address").as_string(), "owner@example.com");
  std::string first = testing::DataContent(mails[0]);
  std::string second = testing::DataContent(mails[1]);
  // Searched in the raw message, with a CRLF on both sides, so the text must be a complete header
  // line and not part of another.
  EXPECT_NE(first.find("\r\nSubject: Reset your Quorvane Tunnels password\r\n"), std::string::npos)
      << first;
  std::string body = testing::DecodeQuotedPrintable(first.substr(first.find("\r\n\r\n") + 4));
  EXPECT_TRUE(body.starts_with(
      "Hi Ada,\r\n\r\nSomeone (hopefully you) asked to reset the password of the Quorvane "
      "Tunnels account owner@example.com.\r\n\r\n"))
      << body;
  EXPECT_TRUE(body.ends_with("your current password keeps working.\r\n\r\n-- Quorvane Tunnels\r\n"))
      << body;
  std::string link1 = linkOf(first), link2 = linkOf(second);
  // Also stops the test when linkOf found nothing, since an empty token would be refused below for
  // the wrong reason.
  ASSERT_EQ(link1.size(), 43u) << first;
  ASSERT_EQ(link2.size(), 43u) << second;
  ASSERT_NE(link1, link2);

  const std::string invalid =
      "This password reset link is invalid or has expired. Please request a new one.";
  // Redeems one of two live links. The second try with link2 fails because it is spent; link1 was
  // never used and is barely a minute old, yet it no longer works once its sibling has been
  // redeemed.
  ASSERT_FALSE(svc_->ResetPassword(ctx_, link2, "a brand new password"));
  qv::Error again = svc_->ResetPassword(ctx_, link2, "another new password");
  EXPECT_EQ(PublicMessage(again), invalid);
  EXPECT_EQ(HTTPStatus(again), 400);
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, link1, "another new password")), invalid);
  for (const auto& id : {web1, web2}) {
    EXPECT_TRUE(Is(store_->GetSession(ctx_, id).error(), store::ErrNotFound));
  }
  auto stored = store_->GetUser(ctx_, u.ID);
  ASSERT_TRUE(stored.ok());
  // Checks the stored hash itself: the password sent with the successful redemption holds, and the
  // old one has stopped working.
  EXPECT_TRUE(auth::CheckPassword(stored->PasswordHash, "a brand new password"));
  EXPECT_FALSE(auth::CheckPassword(stored->PasswordHash, "correct horse battery"));
}

TEST_F(AccountsTest, ResetRefusalsAndExpiry) {
  // The test keeps its own pointer to the mailer, so it can read afterwards what the service
  // handed over.
  auto mailer = std::make_shared<RecordingMailer>();
  svc_->Mailer = mailer;
  store::User u = withPassword("owner@example.com");
  store::User gone = withPassword("suspended@example.com");
  ASSERT_FALSE(store_->SetUserStatus(ctx_, gone.ID, "suspended"));

  // Unknown and suspended accounts answer success and get nothing.
  EXPECT_FALSE(svc_->RequestPasswordReset(ctx_, "nobody@example.com"));
  EXPECT_FALSE(svc_->RequestPasswordReset(ctx_, "suspended@example.com"));
  EXPECT_EQ(resetRows(gone.ID), 0);
  // A malformed address may be reported openly: that depends on the text alone and says nothing
  // about which accounts exist.
  EXPECT_EQ(PublicMessage(svc_->RequestPasswordReset(ctx_, "not an address")),
            "Please enter a valid email address, e.g. name@example.com.");

  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "owner@example.com"));
  svc_->Wait();
  // The count runs from the start of the test, so 1 also proves that the unknown, suspended and
  // malformed requests sent no mail.
  ASSERT_EQ(mailer->count(), 1u);
  std::smatch m;
  std::string body = mailer->sent[0].body;
  // This mailer gets the body before any mail encoding, so the token can be matched without
  // decoding.
  ASSERT_TRUE(std::regex_search(body, m, std::regex("reset\\?token=([A-Za-z0-9_-]{43})")));
  std::string token = m[1];

  const std::string invalid =
      "This password reset link is invalid or has expired. Please request a new one.";
  // An empty token and one of 257 characters get the same words as a spent or expired one, so the
  // answer does not tell the cases apart.
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, "", "a brand new password")), invalid);
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, std::string(257, 'a'), "a brand new password")),
            invalid);
  // A weak password is refused without spending the link.
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, token, "short")),
            "Password must be at least 8 characters.");
  // An hour later the link is dead.
  clock_.Advance(std::chrono::hours(1));
  // The clock stands at exactly one hour, not a moment past it, so the link must already be
  // refused at the limit itself.
  EXPECT_EQ(PublicMessage(svc_->ResetPassword(ctx_, " " + token + " ", "a brand new password")),
            invalid);
}

TEST_F(AccountsTest, WithoutSMTPAResetAnswersSuccessAndCreatesNothing) {
  // New without smtp.host: the log mailer that reaches nobody.
  store::User u = withPassword("owner@example.com");
  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "owner@example.com"));
  // The caller sees success, but no token row is left behind that nobody could ever receive. The
  // operator learns of it from the warning in the log.
  EXPECT_EQ(resetRows(u.ID), 0);
  EXPECT_NE(logText().find("password reset refused: SMTP is not configured, so no reset email can "
                           "be sent; configure smtp or set the password with the admin tools"),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find("level=WARN"), std::string::npos);
  // Nothing of the account leaks: the same for an unknown address.
  ASSERT_FALSE(svc_->RequestPasswordReset(ctx_, "nobody@example.com"));
}

TEST_F(AccountsTest, ConcurrentRedemptionsOfOneTokenGiveOneSuccess) {
  store::User u = withPassword("owner@example.com");
  // Skips the mail and writes the row directly. The store gets the hash, while ResetPassword is
  // given the raw token and has to find the row through it.
  const std::string token = names::RandomToken(32);
  store::PasswordReset r;
  r.TokenHash = auth::HashToken(token);
  r.UserID = u.ID;
  r.ExpiresAt = clock_.Now() + std::chrono::hours(1);
  ASSERT_FALSE(store_->CreatePasswordReset(ctx_, r));

  // Three counters, so that an unexpected failure, such as a locked database, shows up in other
  // and is not mistaken for a proper refusal.
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      qv::Error err = svc_->ResetPassword(ctx_, token, "new password number " + std::to_string(i));
      if (!err) {
        ++ok;
      } else if (IsCode(err, "validation")) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1 + 19 + 0 accounts for all 20 threads: two successes would mean that checking the token and
  // spending it are not one atomic step.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(AccountsTest, ParallelTokenCreationsNeverPassTwentyActive) {
  store::User u = withPassword("owner@example.com");
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&, i] {
      auto t = svc_->CreateAuthToken(ctx_, &u, "cli " + std::to_string(i));
      if (t.ok()) {
        ++ok;
      } else {
        // EXPECT and not ASSERT: a failed ASSERT would leave the lambda before the refusal is
        // counted and so upset the totals as well.
        EXPECT_EQ(PublicMessage(t.error()),
                  "You already have 20 active authtokens, the maximum. Revoke a token you no "
                  "longer use first.");
        EXPECT_EQ(HTTPStatus(t.error()), 403);
        ++limited;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 30 attempts against a limit of 20. The exact numbers catch both errors: a race that lets a
  // 21st token in, and a refusal while there was still room.
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(limited.load(), 10);
  EXPECT_EQ(*store_->CountActiveAuthTokens(ctx_, u.ID), 20);

  // One revoked leaves room for exactly one more.
  auto tokens = store_->ListAuthTokens(ctx_, u.ID);
  ASSERT_TRUE(tokens.ok());
  // Revoking the same token twice must free one place, not two: 20 - 1 = 19, the next creation
  // makes it 20 again, and the one after that is refused.
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &u, tokens->front().ID));
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &u, tokens->front().ID));  // again: still fine
  auto one = svc_->CreateAuthToken(ctx_, &u, "");
  ASSERT_TRUE(one.ok()) << one.error();
  // An empty name is replaced, not refused.
  EXPECT_EQ(one->record.Name, "default");
  EXPECT_TRUE(one->token.starts_with("qvn_"));
  // 4 characters of "qvn_" and 43 after them. The record keeps the first 12, that is the fixed
  // start and 8 more, which lets a token be recognised; the whole of it is matched by its hash.
  EXPECT_EQ(one->token.size(), 47u);
  EXPECT_EQ(one->record.Prefix, one->token.substr(0, 12));
  EXPECT_EQ(one->record.TokenHash, auth::HashToken(one->token));
  EXPECT_EQ(CodeOf(svc_->CreateAuthToken(ctx_, &u, "x").error()), "limit_reached");
}

TEST_F(AccountsTest, TokenNamesAndOwnership) {
  store::User u = withPassword("owner@example.com");
  store::User other = withPassword("other@example.com");
  std::string name64;
  // The letter takes two bytes in UTF-8, so the name has 64 characters in 128 bytes. It is
  // accepted, which shows that the limit counts characters; one more "x" makes 65 and fails.
  for (int i = 0; i < 64; ++i) name64 += "\xc3\xa9";
  auto ok = svc_->CreateAuthToken(ctx_, &u, name64);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(PublicMessage(svc_->CreateAuthToken(ctx_, &u, name64 + "x").error()),
            "The token name must be at most 64 characters long.");
  EXPECT_EQ(PublicMessage(svc_->CreateAuthToken(ctx_, &u, "a\tb").error()),
            "The token name contains characters that are not allowed.");
  // Another user's token is not found, and nothing changes.
  qv::Error err = svc_->RevokeAuthToken(ctx_, &other, ok->record.ID);
  EXPECT_EQ(PublicMessage(err), "Authtoken not found.");
  EXPECT_EQ(*store_->CountActiveAuthTokens(ctx_, u.ID), 1);
  // Only this copy is suspended, the row in the store is still active. The refusal therefore rests
  // on the User object passed in.
  store::User suspended = u;
  suspended.Status = "suspended";
  EXPECT_EQ(CodeOf(svc_->CreateAuthToken(ctx_, &suspended, "x").error()), "forbidden");
  EXPECT_EQ(CodeOf(svc_->CreateAuthToken(ctx_, nullptr, "x").error()), "unauthorized");
}

TEST_F(AccountsTest, SignupAndLogin) {
  // The address is trimmed and lowercased and the name trimmed before they are stored, as the
  // checks below show.
  auto made = svc_->Signup(ctx_, " New.User@Example.COM ", " Ada ", "a long password");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->user.Email, "new.user@example.com");
  EXPECT_EQ(made->user.Name, "Ada");
  EXPECT_EQ(made->user.Status, "active");
  EXPECT_EQ(made->user.PlanID, store_->DefaultPlan(ctx_)->ID);
  ASSERT_TRUE(made->token.starts_with("qvn_"));
  // The result carries the token in clear text, while the store is searched by its hash, so the
  // hash of the returned token must lead back to the new account.
  auto tok = store_->GetAuthTokenByHash(ctx_, auth::HashToken(made->token));
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->UserID, made->user.ID);
  EXPECT_EQ(tok->Name, "default");

  // The address is already in its stored form here, so it collides with the spelling used at
  // sign-up. The error carries both a text for the user and ErrEmailTaken for code that has to
  // tell the cause.
  qv::Error dup = svc_->Signup(ctx_, "new.user@example.com", "", "another password").error();
  EXPECT_EQ(PublicMessage(dup),
            "An account with this email address already exists. Log in or reset your password "
            "instead.");
  EXPECT_EQ(HTTPStatus(dup), 409);
  EXPECT_TRUE(Is(dup, store::ErrEmailTaken));
  EXPECT_EQ(PublicMessage(svc_->Signup(ctx_, "b@example.com", "", "short").error()),
            "Password must be at least 8 characters.");
  std::string runes100;
  // Two bytes each, so 100 characters in 200 bytes; with the "x" added below it is 101 characters
  // and one too many.
  for (int i = 0; i < 100; ++i) runes100 += "\xc3\xa9";
  EXPECT_EQ(PublicMessage(svc_->Signup(ctx_, "b@example.com", runes100 + "x", "a long password")
                              .error()),
            "Your name must be at most 100 characters long.");
  // The three bytes are U+2028, a line separator. The literal is split before "b" because b is a
  // hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(PublicMessage(svc_->Signup(ctx_, "b@example.com", "a\xe2\x80\xa8" "b", "a long password")
                              .error()),
            "Your name contains characters that are not allowed.");

  const std::string bad = "Invalid email or password.";
  // Moves the clock away from the moment of sign-up, so that LastLoginAt can match only if the
  // login itself wrote it. Both the returned user and the stored row must have it.
  clock_.Advance(std::chrono::seconds(30));
  auto in = svc_->Authenticate(ctx_, " NEW.user@example.com", "a long password");
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->LastLoginAt, storeTime(clock_.Now()));
  EXPECT_EQ(store_->GetUser(ctx_, in->ID)->LastLoginAt, storeTime(clock_.Now()));
  // Wrong password, unknown address, empty fields and an address of 250 + 5 = 255 bytes all end in
  // the same text, status and error, so a login attempt does not reveal whether an account exists.
  for (auto [email, password] : std::vector<std::pair<std::string, std::string>>{
           {"new.user@example.com", "wrong password"},
           {"nobody@example.com", "a long password"},
           {"", "a long password"},
           {"new.user@example.com", ""},
           {std::string(250, 'a') + "@e.co", "a long password"}}) {
    qv::Error err = svc_->Authenticate(ctx_, email, password).error();
    EXPECT_EQ(PublicMessage(err), bad) << email;
    EXPECT_EQ(HTTPStatus(err), 401);
    EXPECT_TRUE(Is(err, auth::ErrInvalidCredentials));
  }
  ASSERT_FALSE(store_->SetUserStatus(ctx_, made->user.ID, "suspended"));
  qv::Error sus = svc_->Authenticate(ctx_, "new.user@example.com", "a long password").error();
  EXPECT_EQ(PublicMessage(sus), "This account has been suspended. Please contact support.");
  EXPECT_TRUE(Is(sus, auth::ErrAccountSuspended));
  // The suspension is told only to someone who knows the password; with a wrong one the account
  // looks like any other failed login.
  EXPECT_EQ(PublicMessage(svc_->Authenticate(ctx_, "new.user@example.com", "wrong one!").error()),
            bad);

  // The service holds its configuration as a pointer to const, so the test changes a copy and
  // swaps the pointer.
  config::Config closed = cfg_;
  closed.SignupEnabled = false;
  svc_->Cfg = std::make_shared<const config::Config>(closed);
  qv::Error off = svc_->Signup(ctx_, "c@example.com", "", "a long password").error();
  EXPECT_EQ(PublicMessage(off), "Sign-up is currently disabled. Please contact support for an account.");
  EXPECT_EQ(HTTPStatus(off), 403);
}

TEST_F(AccountsTest, ChangePasswordKeepsOnlyTheCurrentSession) {
  store::User u = withPassword("owner@example.com");
  std::string current = makeSession(u.ID);
  std::string other = makeSession(u.ID);
  store::User stranger = withPassword("stranger@example.com");
  // A session of another user, to show that the clean-up goes by user and does not empty the
  // table.
  std::string foreign = makeSession(stranger.ID);
  auto sess = store_->GetSession(ctx_, current);
  ASSERT_TRUE(sess.ok());
  // ChangePassword learns from the context which session to spare, so the one read back from the
  // store is attached to it.
  Context in_session = auth::WithSession(ctx_, *sess);

  // A wrong current password is refused before the new one is looked at.
  qv::Error wrong = svc_->ChangePassword(in_session, &u, "not it", "short");
  EXPECT_EQ(PublicMessage(wrong), "Your current password is incorrect.");
  EXPECT_TRUE(Is(wrong, auth::ErrInvalidCredentials));
  EXPECT_EQ(PublicMessage(svc_->ChangePassword(in_session, &u, "correct horse battery", "short")),
            "Password must be at least 8 characters.");
  EXPECT_EQ(PublicMessage(svc_->ChangePassword(in_session, &u, "correct horse battery",
                                               "correct horse battery")),
            "Your new password must be different from your current password.");
  ASSERT_FALSE(svc_->ChangePassword(in_session, &u, "correct horse battery", "a better password"));
  // The caller's u is updated along with the change, not just the row, so it can be passed on to
  // the next call as it is.
  EXPECT_TRUE(auth::CheckPassword(u.PasswordHash, "a better password"));
  EXPECT_TRUE(store_->GetSession(ctx_, current).ok());
  EXPECT_TRUE(Is(store_->GetSession(ctx_, other).error(), store::ErrNotFound));
  EXPECT_TRUE(store_->GetSession(ctx_, foreign).ok());
  // Without a session of its own in the context, every session goes.
  ASSERT_FALSE(svc_->ChangePassword(ctx_, &u, "a better password", "the best password"));
  EXPECT_TRUE(Is(store_->GetSession(ctx_, current).error(), store::ErrNotFound));

  ASSERT_FALSE(svc_->UpdateProfile(ctx_, &u, "  Grace  "));
  EXPECT_EQ(u.Name, "Grace");
  EXPECT_EQ(store_->GetUser(ctx_, u.ID)->Name, "Grace");
}

TEST_F(AccountsTest, BootstrapAdministrator) {
  // There is no such account yet, so one would have to be created, and that needs a password. The
  // message already shows the address in lower case.
  EXPECT_EQ(PublicMessage(svc_->EnsureAdmin(ctx_, "Root@Example.com", "")),
            "A password is required to create the administrator account root@example.com.");
  ASSERT_FALSE(svc_->EnsureAdmin(ctx_, "Root@Example.com", "an admin password"));
  auto root = store_->GetUserByEmail(ctx_, "root@example.com");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->IsAdmin);
  EXPECT_TRUE(auth::CheckPassword(root->PasswordHash, "an admin password"));
  // Again: nothing changes, not even with another password.
  ASSERT_FALSE(svc_->EnsureAdmin(ctx_, "root@example.com", "something else"));
  EXPECT_TRUE(auth::CheckPassword(store_->GetUser(ctx_, root->ID)->PasswordHash, "an admin password"));

  store::User u = withPassword("owner@example.com");
  // An existing account is promoted and keeps its own password; the one passed in is ignored.
  ASSERT_FALSE(svc_->EnsureAdmin(ctx_, "owner@example.com", "ignored password"));
  auto promoted = store_->GetUser(ctx_, u.ID);
  EXPECT_TRUE(promoted->IsAdmin);
  EXPECT_EQ(promoted->PasswordHash, u.PasswordHash);
  ASSERT_FALSE(store_->SetUserStatus(ctx_, u.ID, "suspended"));
  // No password is needed once the account exists. The suspension is not lifted, merely logged, so
  // a restart cannot quietly bring a blocked administrator back.
  ASSERT_FALSE(svc_->EnsureAdmin(ctx_, "owner@example.com", ""));
  EXPECT_EQ(store_->GetUser(ctx_, u.ID)->Status, "suspended");
  EXPECT_NE(logText().find("bootstrap admin account is suspended"), std::string::npos);
  auto page = store_->ListAudit(ctx_, 10, 0);
  ASSERT_TRUE(page.ok());
  std::vector<std::string> actions;
  for (const auto& a : page->Items) actions.push_back(a.Action + " " + a.Target);
  // Newest entry first. Four calls succeeded but only two are recorded: the repeated one and the
  // one on the suspended account changed nothing and left no entry.
  EXPECT_EQ(actions, (std::vector<std::string>{"user.promote_admin owner@example.com",
                                               "user.create_admin root@example.com"}));
}

TEST_F(AccountsTest, StopOnlyOwnTunnels) {
  store::User u = withPassword("owner@example.com");
  store::User other = withPassword("other@example.com");
  const std::string gone = "Tunnel not found. It may already have stopped.";
  auto dir = directory_;
  service::ClusterLinks links = svc_->clusterLinks();
  // Attaches the same links without the directory; members not named in the braces keep their
  // defaults. The full set is put back before the rest of the test, which needs the directory.
  svc_->AttachCluster({.Plans = links.Plans, .Cluster = links.Cluster});
  EXPECT_EQ(PublicMessage(svc_->StopTunnel(ctx_, &u, "tn_1")), gone);  // no directory
  svc_->AttachCluster(links);
  types::TunnelInfo t;
  t.ID = "tn_1";
  t.UserID = other.ID;
  dir->add(t);
  // A tunnel of someone else gets the same words as a missing one, and the empty closed list shows
  // that it was not stopped either.
  EXPECT_EQ(PublicMessage(svc_->StopTunnel(ctx_, &u, "tn_1")), gone);
  EXPECT_TRUE(dir->closed.empty());
  ASSERT_FALSE(svc_->StopTunnel(ctx_, &other, "tn_1"));
  // The second member of the pair is the reason given for closing. at(0) throws on an empty list,
  // where [0] would be undefined behaviour.
  EXPECT_EQ(dir->closed.at(0).second, "stopped from the dashboard");
  EXPECT_EQ(PublicMessage(svc_->StopTunnel(ctx_, &other, "")), gone);
}

TEST(NormalizeEmailTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::string sample = "Please enter a valid email address, e.g. name@example.com.";
  // Several rows sit right at a limit: a local part of 64 bytes passes and 65 fails, and 250 + 5 =
  // 255 bytes is one over the total. Punycode domains pass, while control characters and bytes
  // that are not valid UTF-8 do not.
  const Case cases[] = {
      {"  User.Name+tag@Example.COM ", "user.name+tag@example.com"},
      {"a@b.co", "a@b.co"},
      {std::string(64, 'l') + "@example.com", std::string(64, 'l') + "@example.com"},
      {"o'brien@example.com", "o'brien@example.com"},
      {"user@xn--bcher-kva.example", "user@xn--bcher-kva.example"},
      {"user@example", ""},                          // no dot in the domain
      {"user@192.0.2.1", ""},                        // an IP address
      {"user@[192.0.2.1]", ""},                      // a literal
      {std::string(65, 'l') + "@example.com", ""},   // local part of 65 bytes
      {"Name <user@example.com>", ""},               // display name and brackets
      {"<user@example.com>", ""},
      {"\"john\"@example.com", ""},                  // quoted local part
      {"john(comment)@example.com", ""},
      {"a@b@example.com", ""},
      {"user@.example.com", ""},
      {"user@example.com.", ""},
      {"user@exa..mple.com", ""},
      {"us er@example.com", ""},
      {"user@exa mple.com", ""},
      {"user@example.com\x7f", ""},
      {"user@example.com, b@example.com", ""},
      {"user@-bad-.example", ""},
      {std::string(250, 'a') + "@e.co", ""},          // over 254 bytes
      {"bad\xff@example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeEmail(c.in);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is just when a value
      // is there to print.
      ASSERT_FALSE(got.ok()) << c.in << " -> " << *got;
      EXPECT_EQ(PublicMessage(got.error()), sample) << c.in;
      EXPECT_EQ(HTTPStatus(got.error()), 400) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Input with nothing left after trimming gets a message of its own, so it cannot be a row of the
  // table, where refusals must carry the sample address.
  for (const char* empty : {"", "   ", "\t\n"}) {
    EXPECT_EQ(PublicMessage(NormalizeEmail(empty).error()), "Please enter your email address.");
  }
}

}  // namespace
}  // namespace qv::service
