// Local accounts: sign-up, the login check, named authtokens, stopping one's
// own tunnel, the profile, password change, password reset by mail and the
// bootstrap administrator; and the helpers other areas share
// (NormalizeEmail, sentence, storeTime live in service.cpp and here).
#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/request.h"
#include "internal/platform/smtp/smtp.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/service.h"
#include "internal/server/service/spacing.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service {

namespace {

// The e-mail limits count bytes, while the name limits below are compared with runeCount, so a
// name in a non-Latin script gets the same 100 characters.
constexpr std::size_t kMaxEmail = 254;
constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxName = 100;
constexpr std::size_t kMaxTokenName = 64;
constexpr int64_t kMaxActiveTokens = 20;
constexpr std::size_t kMaxResetToken = 256;
// The text of resetEmail says "1 hour" in words, so the two have to change together.
constexpr auto kResetValidity = std::chrono::hours(1);
constexpr auto kResetSpacing = std::chrono::seconds(60);
constexpr std::size_t kResetMapCleanAt = 1024;
constexpr auto kMailLimit = std::chrono::seconds(30);

constexpr std::string_view kInvalidEmail =
    "Please enter a valid email address, e.g. name@example.com.";
// One text for an unknown address and a wrong password, so the answer does not tell which
// addresses have an account.
constexpr std::string_view kBadCredentials = "Invalid email or password.";
constexpr std::string_view kSuspendedAccount =
    "This account has been suspended. Please contact support.";
constexpr std::string_view kBadResetLink =
    "This password reset link is invalid or has expired. Please request a new one.";
constexpr std::string_view kEmailTaken =
    "An account with this email address already exists. Log in or reset your password instead.";

// Sign-up and login both pass through here, so an address typed in other letter case finds the
// same account. The ok flag of cleanText is not looked at: NormalizeEmail checks the characters
// itself.
std::string lowerTrim(std::string_view s) { return qv::ToLowerASCII(cleanText(s).text); }

}  // namespace

// ---- Helpers ----

Result<std::string> NormalizeEmail(std::string_view email) {
  std::string e = lowerTrim(email);
  // Lower-casing is ASCII only on purpose: the stored form of an address
  // must not depend on Unicode tables.
  if (e.empty()) return Validation("Please enter your email address.");
  auto invalid = [] { return Validation(std::string(kInvalidEmail)); };
  if (e.size() > kMaxEmail) return invalid();
  for (std::size_t i = 0; i < e.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(e, i, &r);
    // A length of 0 means the bytes could not be decoded. Going on would add 0 to i and never end
    // the loop.
    if (n == 0) return invalid();
    // Refuses Unicode spaces and both control ranges, 0x00-0x1F and 0x7F-0x9F, which could
    // otherwise break a mail header or a log line.
    if (utf8::IsSpace(r) || r < 0x20 || (r >= 0x7F && r <= 0x9F)) return invalid();
    i += n;
  }
  auto parsed = platform::smtp::ParseAddress(e);
  if (!parsed.ok() || !parsed->name.empty() || parsed->address != e) return invalid();
  // Searches from the end, since a quoted local part may itself contain an @.
  auto at = e.rfind('@');
  if (at == std::string::npos) return invalid();
  // Both views point into e, so e must not be changed before it is returned.
  std::string_view local = std::string_view(e).substr(0, at);
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (local.empty() || local.size() > kMaxLocal) return invalid();
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
      domain.back() == '.' || domain.find("..") != std::string_view::npos ||
      domain.front() == '[' || netguard::IsIP(domain, /*allow_zone=*/true)) {
    return invalid();
  }
  // Only the verdict counts; the normalized host name is dropped, and the stored address keeps the
  // domain as it stands in e.
  if (!names::NormalizeHostname(domain).ok()) return invalid();
  return e;
}

// An empty name is valid. The value returned is the cleaned text, and callers must store that and
// not their input.
Result<std::string> validateName(std::string_view name) {
  CleanText c = cleanText(name);
  if (!c.ok) return Validation("Your name contains characters that are not allowed.");
  if (runeCount(c.text) > kMaxName) {
    return Validation(fmt::format("Your name must be at most {} characters long.", kMaxName));
  }
  return c.text;
}

qv::Error passwordError(const qv::Error& err) {
  if (!err) return {};
  // Keeps the original error as the cause, so callers can still test for it with Is, while the
  // user sees a full sentence.
  return newErr("validation", sentence(err.Message()), err);
}

// ---- Operations ----

Result<SignupResult> Service::Signup(const Context& ctx, std::string_view email,
                                     std::string_view name, std::string_view password) {
  // An unset option counts as enabled; only an explicit false closes sign-up.
  if (Cfg->SignupEnabled.has_value() && !*Cfg->SignupEnabled) {
    return NotAllowed("Sign-up is currently disabled. Please contact support for an account.");
  }
  auto addr = NormalizeEmail(email);
  if (!addr.ok()) return addr.error();
  auto clean_name = validateName(name);
  if (!clean_name.ok()) return clean_name.error();
  if (qv::Error err = auth::ValidatePassword(password)) return passwordError(err);

  // Answers the common case before the costly password hash. It does not settle the matter,
  // because another sign-up can take the address before CreateUser runs.
  auto existing = Store->GetUserByEmail(ctx, *addr);
  if (existing.ok()) return newErr("taken", std::string(kEmailTaken), store::ErrEmailTaken);
  if (!Is(existing.error(), store::ErrNotFound)) {
    return internal("signup: lookup email", existing.error());
  }
  auto hash = auth::HashPassword(password);
  if (!hash.ok()) return internal("signup: hash password", hash.error());
  auto plan = Store->DefaultPlan(ctx);
  if (!plan.ok()) return internal("signup: default plan", plan.error());

  store::User u;
  u.Email = *addr;
  u.Name = *clean_name;
  u.PasswordHash = *hash;
  u.PlanID = plan->ID;
  u.Status = "active";
  u.CreatedAt = storeTime(now());
  // Two sign-ups for one address can both pass the lookup above. The store refuses the second, and
  // it gets the same "taken" answer as the early check gives.
  if (qv::Error err = Store->CreateUser(ctx, u)) {
    if (Is(err, store::ErrEmailTaken)) return newErr("taken", std::string(kEmailTaken), err);
    return internal("signup: create user", err);
  }
  // Calls newToken directly: an account created a moment ago cannot be at the token limit, so the
  // lock and the count of CreateAuthToken are not needed.
  auto tok = newToken(ctx, u.ID, "default");
  if (!tok.ok()) {
    // Without this the address would stay taken by an account whose owner was told that sign-up
    // failed. The cancelled request may be what made the token fail, so the deletion runs on a
    // context that ignores cancellation.
    if (qv::Error derr = Store->DeleteUser(WithoutCancel(ctx), u.ID)) {
      log().Error("service: signup rollback failed", {{"user", u.ID}, {"err", derr}});
    }
    return internal("signup: create authtoken", tok.error());
  }
  log().Info("user signed up", {{"user", u.ID}, {"email", u.Email}, {"plan", plan->Slug}});
  return SignupResult{std::move(u), std::move(tok->token)};
}

Result<store::User> Service::Authenticate(const Context& ctx, std::string_view email,
                                          std::string_view password) {
  auto refuse = [] {
    return newErr("unauthorized", std::string(kBadCredentials), auth::ErrInvalidCredentials);
  };
  // Does not use NormalizeEmail, so a malformed address is answered like a wrong password and not
  // with a validation message.
  std::string e = lowerTrim(email);
  if (e.empty() || password.empty() || e.size() > kMaxEmail) return refuse();
  auto u = Store->GetUserByEmail(ctx, e);
  if (!u.ok()) {
    if (Is(u.error(), store::ErrNotFound)) {
      // The same work as for a real account, so timing tells nothing.
      (void)auth::CheckPassword("", password);
      return refuse();
    }
    return internal("authenticate: lookup user", u.error());
  }
  // The password is checked before the status, so only someone who knows it learns that the
  // account is suspended.
  if (!auth::CheckPassword(u->PasswordHash, password)) return refuse();
  if (!u->Active()) return newErr("forbidden", std::string(kSuspendedAccount), auth::ErrAccountSuspended);
  Time t = now();
  // A failed update of the login time is logged and the login goes on. The returned record gets
  // the new time only when the row has it too.
  if (qv::Error err = Store->TouchUserLogin(ctx, u->ID, t)) {
    log().Warn("service: record last login", {{"user", u->ID}, {"err", err}});
  } else {
    u->LastLoginAt = storeTime(t);
  }
  return std::move(*u);
}

// Returns the store's error as it is, so each caller can word it: Signup reports an internal
// failure and rolls back, while CreateAuthToken turns a missing user into "not found". Callers
// check the name and the limit beforehand.
Result<CreatedToken> Service::newToken(const Context& ctx, int64_t user_id, std::string_view name) {
  auth::NewToken t = auth::NewAuthToken();
  store::AuthToken rec;
  rec.UserID = user_id;
  rec.Name = std::string(name);
  // The record holds just the hash and the prefix. The plain token exists only in the result, so
  // it can be shown once and not recovered later.
  rec.TokenHash = t.hash;
  rec.Prefix = t.prefix;
  rec.CreatedAt = storeTime(now());
  if (qv::Error err = Store->CreateAuthToken(ctx, rec)) return err;
  return CreatedToken{std::move(t.token), std::move(rec)};
}

Result<CreatedToken> Service::CreateAuthToken(const Context& ctx, const store::User* user,
                                              std::string_view name) {
  if (qv::Error err = requireActive(user)) return err;
  CleanText c = cleanText(name);
  if (!c.ok) return Validation("The token name contains characters that are not allowed.");
  std::string tname = c.text.empty() ? "default" : c.text;
  if (runeCount(tname) > kMaxTokenName) {
    return Validation(
        fmt::format("The token name must be at most {} characters long.", kMaxTokenName));
  }
  // Held until the function returns, so counting and creating act as one step for this user.
  // Without it two requests that both count 19 would both create a token and end at 21.
  auto guard = lockUser(user->ID);
  auto count = Store->CountActiveAuthTokens(ctx, user->ID);
  if (!count.ok()) return internal("create authtoken: count", count.error());
  // With 19 active tokens one more is allowed and makes 20; from 20 on the request is refused.
  if (*count >= kMaxActiveTokens) {
    return LimitReached(fmt::format(
        "You already have {} active authtokens, the maximum. Revoke a token you no longer use "
        "first.",
        *count));
  }
  auto tok = newToken(ctx, user->ID, tname);
  if (!tok.ok()) return notFoundOr("create authtoken", tok.error(), "Account not found.");
  log().Info("authtoken created",
             {{"user", user->ID}, {"token", tok->record.ID}, {"prefix", tok->record.Prefix}});
  return tok;
}

qv::Error Service::RevokeAuthToken(const Context& ctx, const store::User* user, int64_t token_id) {
  if (qv::Error err = requireActive(user)) return err;
  // The user's ID goes along with the token's ID, so the store can limit the change to the owner's
  // tokens.
  if (qv::Error err = Store->RevokeAuthToken(ctx, user->ID, token_id)) {
    return notFoundOr("revoke authtoken", err, "Authtoken not found.");
  }
  log().Info("authtoken revoked", {{"user", user->ID}, {"token", token_id}});
  return {};
}

// Builds the steps that the blocking and the coroutine form share: check runs before the tunnel is
// closed and done turns the outcome into the user's answer. Both lambdas keep the raw user
// pointer, so the user must outlive the closer.
Service::tunnelCloser Service::stopCloser(const Context&, const store::User* user,
                                          std::string_view tunnel_id) const {
  tunnelCloser c;
  c.id = std::string(tunnel_id);
  c.reason = "stopped from the dashboard";
  // Static, so the lambdas can use it without a capture after this function has returned.
  static const std::string refusal = "Tunnel not found. It may already have stopped.";
  c.check = [this, user, id = c.id](std::string*) -> qv::Error {
    if (qv::Error err = requireActive(user)) return err;
    if (id.empty()) return NotFound(refusal);
    bool owned = false;
    // Looks only through the user's own tunnels. Someone else's tunnel ID gets the same answer as
    // one that does not exist, so nobody can probe for IDs.
    for (const auto& t : directory().ListUserTunnels(user->ID)) {
      if (t.ID == id) owned = true;
    }
    if (!owned) return NotFound(refusal);
    return {};
  };
  c.done = [this, user, id = c.id](const qv::Error& err, const std::string&) -> qv::Error {
    if (err) {
      // The tunnel may end by itself between the check and the close. That gets the same "not
      // found" text as the check gives.
      if (Is(err, tunnel::ErrTunnelNotFound)) return newErr("not_found", refusal, err);
      return internal("stop tunnel", err);
    }
    log().Info("tunnel stopped by user", {{"user", user->ID}, {"tunnel", id}});
    return {};
  };
  return c;
}

qv::Error Service::StopTunnel(const Context& ctx, const store::User* user,
                              std::string_view tunnel_id) {
  return closeOne(stopCloser(ctx, user, tunnel_id));
}

boost::asio::awaitable<qv::Error> Service::StopTunnelAsync(Context ctx,
                                                           std::shared_ptr<const store::User> user,
                                                           std::string tunnel_id) {
  // The coroutine takes its arguments by value, so they live in its frame across the co_await.
  // That keeps the raw pointer handed over here valid until the closer is done.
  tunnelCloser c = stopCloser(ctx, user.get(), tunnel_id);
  qv::Error err = co_await closeOneAsync(std::move(c));
  co_return err;
}

qv::Error Service::UpdateProfile(const Context& ctx, store::User* user, std::string_view name) {
  if (qv::Error err = requireActive(user)) return err;
  auto n = validateName(name);
  if (!n.ok()) return n.error();
  if (qv::Error err = Store->SetUserName(ctx, user->ID, *n)) {
    return notFoundOr("update profile", err, "Account not found.");
  }
  // The caller's copy changes only after the store has accepted the name, so the two agree after a
  // failure as well.
  user->Name = *n;
  return {};
}

void Service::deleteOtherSessions(const Context& ctx, int64_t user_id) {
  auto current = auth::SessionFromContext(ctx);
  qv::Error err;
  // The current session is spared only when the context carries one with an ID that belongs to
  // this same user. In any other case all of the user's sessions go, so a missing session leads to
  // more logouts and not fewer.
  if (current && current->UserID == user_id && !current->ID.empty()) {
    auto r = Store->DB().Exec(ctx, "DELETE FROM sessions WHERE user_id = ? AND id <> ?",
                              {user_id, current->ID});
    if (!r.ok()) err = r.error();
  } else {
    err = Store->DeleteUserSessions(ctx, user_id);
  }
  // Logged but not returned, since the password is already saved at this point and the change
  // cannot be reported as failed.
  if (err) log().Error("service: delete web sessions", {{"user", user_id}, {"err", err}});
}

qv::Error Service::ChangePassword(const Context& ctx, store::User* user, std::string_view current,
                                  std::string_view next) {
  if (qv::Error err = requireActive(user)) return err;
  // Loads the account again because the caller's record may be older than the last password
  // change, and the check must run against the hash now in force.
  auto fresh = Store->GetUser(ctx, user->ID);
  if (!fresh.ok()) return notFoundOr("change password: load user", fresh.error(), "Account not found.");
  if (!auth::CheckPassword(fresh->PasswordHash, current)) {
    return newErr("validation", "Your current password is incorrect.", auth::ErrInvalidCredentials);
  }
  if (qv::Error err = auth::ValidatePassword(next)) return passwordError(err);
  // The current password has just been confirmed, so comparing the two plain texts is enough to
  // catch an unchanged one.
  if (next == current) {
    return Validation("Your new password must be different from your current password.");
  }
  auto hash = auth::HashPassword(next);
  if (!hash.ok()) return internal("change password: hash", hash.error());
  // From here on a closed connection must not stop the work halfway, with the new password saved
  // and the old sessions still logged in.
  Context detached = WithoutCancel(ctx);
  if (qv::Error err = Store->SetUserPassword(detached, user->ID, *hash)) {
    return notFoundOr("change password: save", err, "Account not found.");
  }
  user->PasswordHash = *hash;
  deleteOtherSessions(detached, user->ID);
  log().Info("password changed", {{"user", user->ID}});
  return {};
}

// lastReset is shared by all requests, so it is read and updated under resetMu. The map is keyed
// by user ID and not by the address typed.
bool Service::allowReset(int64_t user_id) {
  std::lock_guard lk(resetMu);
  return allowSpaced(lastReset, user_id, now(), kResetSpacing, kResetMapCleanAt);
}

// Takes the entry back when no mail could go out, so the user can try again at once and need not
// wait out the 60 seconds.
void Service::forgetReset(int64_t user_id) {
  std::lock_guard lk(resetMu);
  lastReset.erase(user_id);
}

void Service::sendAsync(const Context& ctx, std::string to, std::string subject, std::string body) {
  // The job holds its own reference, so the mailer stays alive until the mail is sent even if the
  // service switches to another one.
  std::shared_ptr<service::Mailer> m = mailer();
  // Counted before the job is queued, so a wait on mailWG cannot miss it. The job uses this, so
  // the service has to wait for mailWG before it goes away.
  mailWG.Add();
  // The request usually ends before the mail is sent, and its cancellation must not abort the
  // delivery.
  Context detached = WithoutCancel(ctx);
  // Sending is a long outbound transfer: its own bounded pool, so a slow
  // mail server never holds up the database's blocking work.
  boost::asio::post(qv::TransferPool(), [this, m, detached, to = std::move(to),
                                         subject = std::move(subject), body = std::move(body)] {
    // The 30 seconds begin when the job starts to run, so time spent waiting in the pool does not
    // count against them.
    auto [mctx, cancel] = WithTimeout(detached, kMailLimit);
    if (qv::Error err = m->Send(mctx, to, subject, body)) {
      log().Error("service: send email", {{"to", to}, {"subject", subject}, {"err", err}});
    }
    cancel();
    mailWG.Done();
  });
}

namespace {

struct mail {
  std::string subject;
  std::string body;
};

mail resetEmail(const store::User& u, std::string_view link) {
  mail m;
  m.subject = "Reset your Quorvane Tunnels password";
  std::string name = cleanText(u.Name).text;
  // A name that is empty after cleaning gives "Hi,", otherwise for example "Hi Ann,".
  m.body = name.empty() ? "Hi," : "Hi " + name + ",";
  m.body += "\n\n";
  m.body += "Someone (hopefully you) asked to reset the password of the Quorvane Tunnels account " +
            u.Email + ".\n\n";
  m.body += "Open this link within 1 hour to choose a new password:\n\n";
  m.body += std::string(link) + "\n\n";
  m.body += "The link can be used once. If you did not ask for a new password, ignore this email:\n";
  m.body += "your current password keeps working.\n\n";
  m.body += "-- Quorvane Tunnels\n";
  return m;
}

}  // namespace

// Returns success for an unknown address, a suspended account and a throttled request alike, so
// the caller cannot use it to find out who has an account. The reason goes to the log only.
qv::Error Service::RequestPasswordReset(const Context& ctx, std::string_view email) {
  auto addr = NormalizeEmail(email);
  if (!addr.ok()) return addr.error();
  // Tested before the lookup, so with mail off every well-formed address gets the same answer and
  // no token is created that nobody would receive.
  if (auto m = mailer(); reachesNobody(m.get())) {
    // The requester is told a link was sent either way; the operator reads
    // here what turns mail on.
    const std::string notice = MailOffNotice(m.get());
    const char* msg =
        "password reset refused: SMTP is not configured, so no reset email can be sent; "
        "configure smtp or set the password with the admin tools";
    if (notice.empty()) {
      log().Warn(msg);
    } else {
      log().Warn(msg, {{"mail", notice}});
    }
    return {};
  }
  auto u = Store->GetUserByEmail(ctx, *addr);
  if (!u.ok()) {
    if (Is(u.error(), store::ErrNotFound)) {
      log().Debug("password reset for unknown email ignored");
      return {};
    }
    return internal("password reset: lookup user", u.error());
  }
  if (!u->Active()) {
    log().Info("password reset for suspended account ignored", {{"user", u->ID}});
    return {};
  }
  // Comes after the lookup and the status check, so made-up addresses never add entries to the
  // map.
  if (!allowReset(u->ID)) {
    log().Info("password reset throttled", {{"user", u->ID}});
    return {};
  }
  // The plain token goes only into the link. The store gets its hash, so a copy of the database
  // does not yield working reset links.
  std::string token = names::RandomToken(32);
  store::PasswordReset r;
  r.TokenHash = auth::HashToken(token);
  r.UserID = u->ID;
  r.ExpiresAt = now() + kResetValidity;
  if (qv::Error err = Store->CreatePasswordReset(ctx, r)) {
    forgetReset(u->ID);
    return internal("password reset: store token", err);
  }
  std::string link = Cfg->DashboardURL("/reset?token=" + platform::http::QueryEscape(token));
  mail m = resetEmail(*u, link);
  // Queued and not awaited, so the response neither waits for the mail server nor reports a failed
  // delivery.
  sendAsync(ctx, u->Email, std::move(m.subject), std::move(m.body));
  log().Info("password reset requested", {{"user", u->ID}});
  return {};
}

void Service::invalidatePendingResets(const Context& ctx, int64_t user_id) {
  // Marks the user's open tokens as used, so links from earlier mails stop working once the
  // password has been changed. The rows stay in the table.
  auto r = Store->DB().Exec(ctx, "UPDATE password_resets SET used_at = ? WHERE user_id = ? AND used_at IS NULL",
                            {store::unixSeconds(now()), user_id});
  if (!r.ok()) {
    log().Error("service: invalidate pending password resets", {{"user", user_id}, {"err", r.error()}});
  }
}

qv::Error Service::ResetPassword(const Context& ctx, std::string_view token,
                                 std::string_view new_password) {
  // An empty, overlong, unknown, used or expired token all get this one message.
  auto refuse = [] { return Validation(std::string(kBadResetLink)); };
  std::string_view t = qv::TrimSpace(token);
  // The length limit comes before hashing, so a huge input costs neither a hash nor a query.
  if (t.empty() || t.size() > kMaxResetToken) return refuse();
  std::string digest = auth::HashToken(t);
  auto r = Store->GetPasswordReset(ctx, digest);
  if (!r.ok()) {
    if (Is(r.error(), store::ErrNotFound)) return refuse();
    return internal("reset password: lookup token", r.error());
  }
  // A default Time means the token was not used yet. The expiry moment itself no longer counts as
  // valid: for a token that expires at 13:00:00, a request at exactly 13:00:00 is refused.
  if (r->UsedAt != Time{} || !(now() < r->ExpiresAt)) return refuse();
  // Checked before the token is consumed, so a password that is too weak does not cost the user
  // the link.
  if (qv::Error err = auth::ValidatePassword(new_password)) return passwordError(err);
  auto u = Store->GetUser(ctx, r->UserID);
  if (!u.ok()) {
    if (Is(u.error(), store::ErrNotFound)) return refuse();
    return internal("reset password: load user", u.error());
  }
  if (!u->Active()) return newErr("forbidden", std::string(kSuspendedAccount), auth::ErrAccountSuspended);
  auto hash = auth::HashPassword(new_password);
  if (!hash.ok()) return internal("reset password: hash", hash.error());
  // Consumes the token before the password is saved. If two requests use the same link at once,
  // the later one gets "not found" here and is refused, so a link sets one password only.
  if (qv::Error err = Store->MarkPasswordResetUsed(ctx, digest, now())) {
    if (Is(err, store::ErrNotFound)) return refuse();
    return internal("reset password: consume token", err);
  }
  // The token is spent now. A cancellation between here and the save would leave the user with a
  // dead link and the old password.
  Context detached = WithoutCancel(ctx);
  if (qv::Error err = Store->SetUserPassword(detached, u->ID, *hash)) {
    return notFoundOr("reset password: save", err, "Account not found.");
  }
  invalidatePendingResets(detached, u->ID);
  // Ends all sessions and spares none, unlike ChangePassword: whoever resets a forgotten password
  // is not expected to be logged in, and an open session may belong to someone else.
  if (qv::Error err = Store->DeleteUserSessions(detached, u->ID)) {
    log().Error("service: delete web sessions", {{"user", u->ID}, {"err", err}});
  }
  log().Info("password reset completed", {{"user", u->ID}});
  return {};
}

// Can run at each start: an existing administrator is left as it is. For an existing account the
// password argument is ignored, so it does not replace one changed since.
qv::Error Service::EnsureAdmin(const Context& ctx, std::string_view email,
                               std::string_view password) {
  auto addr = NormalizeEmail(email);
  if (!addr.ok()) return addr.error();
  // The second round covers a lost race: if someone else creates the account between the lookup
  // and CreateUser, the store answers ErrEmailTaken, and the next lookup finds the account and
  // promotes it.
  for (int round = 0; round < 2; ++round) {
    auto u = Store->GetUserByEmail(ctx, *addr);
    if (u.ok()) {
      // A suspended account only draws a warning. It is still promoted below and the call
      // succeeds, but login stays refused until it is reactivated.
      if (!u->Active()) {
        log().Warn(
            "bootstrap admin account is suspended; reactivate it from the admin panel or database",
            {{"user", u->ID}});
      }
      if (!u->IsAdmin) {
        if (qv::Error err = Store->SetUserAdmin(ctx, u->ID, true)) {
          return internal("ensure admin: promote", err);
        }
        audit(ctx, 0, "user.promote_admin", *addr,
              "existing account promoted to administrator (bootstrap)");
        log().Info("bootstrap admin promoted", {{"user", u->ID}, {"email", *addr}});
      }
      return {};
    }
    if (!Is(u.error(), store::ErrNotFound)) return internal("ensure admin: lookup", u.error());
    // Needed only for creating an account, so promoting an existing one works without a password.
    if (password.empty()) {
      return Validation("A password is required to create the administrator account " + *addr +
                        ".");
    }
    if (qv::Error err = auth::ValidatePassword(password)) return passwordError(err);
    auto hash = auth::HashPassword(password);
    if (!hash.ok()) return internal("ensure admin: hash", hash.error());
    auto plan = Store->DefaultPlan(ctx);
    if (!plan.ok()) return internal("ensure admin: default plan", plan.error());
    store::User nu;
    nu.Email = *addr;
    nu.PasswordHash = *hash;
    nu.PlanID = plan->ID;
    nu.IsAdmin = true;
    nu.Status = "active";
    nu.CreatedAt = storeTime(now());
    qv::Error err = Store->CreateUser(ctx, nu);
    if (!err) {
      audit(ctx, 0, "user.create_admin", *addr, "administrator account created (bootstrap)");
      log().Info("bootstrap admin created", {{"user", nu.ID}, {"email", *addr}});
      return {};
    }
    if (!Is(err, store::ErrEmailTaken)) return internal("ensure admin: create", err);
  }
  // Reached when both rounds found no account and yet could not create one because the address was
  // taken, for example when it is created and deleted repeatedly in between.
  return internal("ensure admin", qv::Error::New("account could not be created or promoted"));
}

}  // namespace qv::service
