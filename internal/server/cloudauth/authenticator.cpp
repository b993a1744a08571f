// Authenticate: a local authtoken through the auth manager, anything else
// through the key verifier, whose fresh identity is applied to the
// cloud-linked account (created or updated, plan synchronised) before the
// confirmation is bound to it. Generation checks turn a concurrent
// ForgetUser of the account into one more attempt, at most two in all.
#include "internal/platform/tasks/lane.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/service/cloudauth_service.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/types/interfaces.h"

namespace qv::cloudauth {

std::string apiKeyMessage() {
  return "Your Quorvane API key is invalid, revoked or expired. Create a new key in " +
         std::string(kCloudDashboardHost) + " and run: quorvane config add-api-key";
}

namespace {

constexpr std::string_view kNoCredential =
    "No Quorvane API key or authtoken was provided. Run: quorvane config add-api-key";
constexpr std::string_view kForeignCredential =
    "This credential is only accepted by the Quorvane server it was issued for.";
constexpr std::string_view kBadAuthtoken = "Invalid or revoked authtoken.";
constexpr std::string_view kSuspended =
    "Your Quorvane account is suspended. Please contact support.";
constexpr std::string_view kEmailTaken =
    "This Quorvane account's email is already linked to another tunnel account. Contact "
    "Quorvane support.";
constexpr std::string_view kStaffAccount =
    "This Quorvane account belongs to a tunnel staff account and cannot sign in with an API key. "
    "Contact Quorvane support.";
constexpr std::string_view kUnavailable =
    "Key verification is temporarily unavailable. The client will retry.";

// The authtoken checks of every broker request and agent handshake: a steady
// stream of one short store read each. Through one lane they share pool jobs
// instead of waking a pool thread per check (the wake-up cost the event
// loops as much as the rest of a broker request). Up to four drainers, the
// store's reader connections; leaked like the pool itself.
BlockingLane& tokenChecks() {
  static BlockingLane* lane = new BlockingLane(BlockingPool(), 4, 8);
  return *lane;
}

qv::Error unavailableErr(const qv::Error& e) {
  std::vector<qv::Error> wraps{tunnel::ErrAuthUnavailable};
  if (!Is(e, ErrVerifyUnavailable)) wraps.push_back(ErrVerifyUnavailable);
  if (e) wraps.push_back(e);
  return newError("internal", std::string(kUnavailable), std::move(wraps));
}

qv::Error suspendedErr(const qv::Error& cause) {
  return newError("account_suspended", std::string(kSuspended),
                  {tunnel::ErrSessionSuspended, cause});
}

// One attempt's end: an account or error, or a request for another attempt.
struct step {
  bool retry = false;
  std::optional<Result<store::User>> out;
};
step done(Result<store::User> r) { return step{false, std::move(r)}; }
step again() { return step{true, std::nullopt}; }

// The answer for a credential in the form of an authtoken, checked through
// the auth manager (one store read: blocking), when that settles it; none
// when the manager does not know the token and a verifier may still.
std::optional<Result<store::User>> authtokenAnswer(auth::Manager& mgr, bool verifier,
                                                   const Context& ctx, std::string_view t) {
  // The token record is not kept: its last use is queued, not waited for.
  Result<auth::AuthenticatedToken> r =
      mgr.AuthenticateToken(ctx, t, auth::Manager::LastUse::kQueued);
  if (r.ok()) return Result<store::User>(std::move(r->user));
  qv::Error e = r.error();
  if (Is(e, auth::ErrAccountSuspended)) return Result<store::User>(suspendedErr(e));
  if (!Is(e, auth::ErrInvalidAuthtoken)) return Result<store::User>(unavailableErr(e));
  if (!verifier) {
    return Result<store::User>(newError("auth_failed", std::string(kBadAuthtoken), {e}));
  }
  return std::nullopt;
}

struct env {
  std::shared_ptr<Verifier> ver;
  std::shared_ptr<service::CloudAuthService> svc;
  log::Logger log;
};

boost::asio::awaitable<step> cachedUser(const env& en, Context ctx, result r) {
  auto svc = en.svc;
  int64_t id = r.userID;
  auto read = [svc, ctx, id] { return svc->store()->GetUser(ctx, id); };
  Result<store::User> u = co_await Blocking(std::move(read));
  if (!u.ok()) {
    if (Is(u.error(), store::ErrNotFound)) {
      en.ver->dropEntry(r.mac);
      co_return again();
    }
    co_return done(unavailableErr(u.error()));
  }
  if (u->ExternalID != r.ident.ExternalID || u->IsAdmin) {
    en.ver->dropEntry(r.mac);
    co_return again();
  }
  if (u->Active()) co_return done(std::move(*u));
  co_return done(suspendedErr({}));
}

boost::asio::awaitable<step> applyFresh(const env& en, Context ctx, result r) {
  auto svc = en.svc;
  Identity id = r.ident;
  auto upsert = [svc, ctx, id](std::string plan) {
    return [svc, ctx, id, plan] {
      return svc->UpsertExternalAccount(ctx, id.ExternalID, id.Email, id.Name, plan);
    };
  };
  Result<service::UpsertResult> up = co_await Blocking(upsert(id.Plan));
  if (!up.ok() && service::IsCode(up.error(), "validation") && !id.Plan.empty()) {
    en.log.Warn("verify-key answer refused by provisioning; retrying without the plan",
                {{"external_id", id.ExternalID},
                 {"plan", id.Plan},
                 {"err", service::PublicMessage(up.error())}});
    up = co_await Blocking(upsert(""));
  }
  if (!up.ok()) {
    qv::Error e = up.error();
    if (service::IsCode(e, "taken")) {
      en.log.Info("API key login refused: the email belongs to another tunnel account",
                  {{"external_id", id.ExternalID}});
      co_return done(newError("auth_failed", std::string(kEmailTaken), {e}));
    }
    if (service::IsCode(e, "forbidden")) {
      co_return done(newError("auth_failed", std::string(kStaffAccount), {e}));
    }
    en.log.Warn("API key login: account provisioning failed",
                {{"external_id", id.ExternalID}, {"err", e}});
    co_return done(unavailableErr(e));
  }
  store::User user = up->user;
  if (r.seq < en.ver->Generation(user.ID)) co_return again();
  uint64_t g = en.ver->Generation(user.ID);
  auto sync = [svc, ctx, user, id] {
    return svc->SyncVerifiedPlan(ctx, &user, id.Plan, id.PlanUpdatedAt);
  };
  Result<bool> synced = co_await Blocking(std::move(sync));
  if (!synced.ok()) {
    en.log.Warn("API key login: plan sync failed; the current plan is kept",
                {{"user", user.ID}, {"err", synced.error()}});
  }
  if (en.ver->Generation(user.ID) != g) co_return again();
  en.ver->Remember(r.mac, user.ID, g);
  int64_t uid = user.ID;
  auto read = [svc, ctx, uid] { return svc->store()->GetUser(ctx, uid); };
  Result<store::User> again_read = co_await Blocking(std::move(read));
  if (!again_read.ok()) co_return done(unavailableErr(again_read.error()));
  if (again_read->Active()) co_return done(std::move(*again_read));
  co_return done(suspendedErr({}));
}

boost::asio::awaitable<Result<store::User>> verifierPath(env en, Context ctx, std::string token,
                                                         std::string client_ip) {
  secretString key(token);
  SecureWipe(token);
  uint64_t min_seq = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    Result<result> r = co_await en.ver->verify(ctx, key.str(), client_ip, min_seq);
    if (!r.ok()) {
      qv::Error e = r.error();
      if (Is(e, ErrCloudAccountSuspended)) co_return suspendedErr(e);
      if (!Is(e, ErrKeyInvalid)) co_return unavailableErr(e);
      co_return newError("auth_failed", apiKeyMessage(), {e});
    }
    step s;
    if (r->fresh) {
      s = co_await applyFresh(en, ctx, *r);
    } else {
      s = co_await cachedUser(en, ctx, *r);
    }
    if (!s.retry) co_return std::move(*s.out);
    min_seq = en.ver->seq();
    if (min_seq == 0) min_seq = 1;
  }
  co_return unavailableErr(
      qv::Error::New("cloudauth: verification raced with an account change twice"));
}

// Holds the service weakly: the service holds the verifier as its key cache,
// and the verifier holds this handler.
std::function<void(int64_t)> closeRevokedHandler(
    const std::shared_ptr<service::CloudAuthService>& s, log::Logger lg) {
  std::weak_ptr<service::CloudAuthService> weak = s;
  return [weak, lg](int64_t user_id) {
    auto svc = weak.lock();
    std::shared_ptr<types::Directory> dir = svc ? svc->attachedDirectory() : nullptr;
    if (!dir) return;
    int n = dir->CloseUserSessions(user_id, "Your Quorvane API key is no longer valid");
    lg.Info("sessions of a revoked API key closed", {{"user", user_id}, {"sessions", n}});
  };
}

}  // namespace

log::Logger Authenticator::logger() const {
  if (Logger) return *Logger;
  if (Svc && Svc->log().Enabled(log::Level::kError)) return Svc->log();
  return log::Logger::Default();
}

void Authenticator::closeRevoked(int64_t user_id) const {
  closeRevokedHandler(Svc, logger())(user_id);
}

boost::asio::awaitable<Result<store::User>> Authenticator::Authenticate(
    Context ctx, std::string token_in, std::string client_ip) const {
  // Copies, so that the record may change or go while the call runs.
  auto mgr = Auth;
  env en{Verifier, Svc, logger()};
  secretString token(trimSpace(token_in));
  SecureWipe(token_in);
  const std::string& t = token.str();
  if (t.empty()) co_return newError("auth_failed", std::string(kNoCredential), {});
  if (t.starts_with("qvt_") || t.starts_with("qvr_")) {
    co_return newError("auth_failed", std::string(kForeignCredential), {});
  }
  bool authtoken_form = auth::IsAuthtoken(t);
  if (authtoken_form && mgr) {
    const bool verifier = en.ver != nullptr;
    auto check = [mgr, verifier, ctx, &t] { return authtokenAnswer(*mgr, verifier, ctx, t); };
    std::optional<Result<store::User>> settled = co_await tokenChecks().Run(std::move(check));
    if (settled) co_return std::move(*settled);
  }
  if (en.ver && en.svc) {
    en.ver->installRevokeHandler(closeRevokedHandler(en.svc, en.log));
    co_return co_await verifierPath(en, ctx, t, client_ip);
  }
  if (authtoken_form) {
    co_return newError("auth_failed", std::string(kBadAuthtoken), {auth::ErrInvalidAuthtoken});
  }
  co_return newError("auth_failed", apiKeyMessage(), {ErrKeyInvalid});
}

std::optional<Result<store::User>> Authenticator::AuthenticateNow(const Context& ctx,
                                                                  std::string_view token) const {
  secretString t(trimSpace(token));
  if (!Auth || !auth::IsAuthtoken(t.str())) return std::nullopt;
  return authtokenAnswer(*Auth, Verifier != nullptr, ctx, t.str());
}

}  // namespace qv::cloudauth
