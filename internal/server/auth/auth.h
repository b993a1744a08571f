// Web authentication of the control server: login sessions in a cookie whose
// hash names a database row, the middleware that turns the cookie into a
// user in the request context, the guards, CSRF defence, passwords (bcrypt
// with a process-wide bound on concurrent computations), login limiters and
// bearer authtokens. One Manager is shared by every front end.
//
// The middleware and guards wrap synchronous handlers (they run on the
// blocking pool, where the database may be used).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/store/records.h"

namespace qv::store {
class Store;
}

namespace qv::auth {

extern const Error ErrInvalidAuthtoken;    // "invalid or revoked authtoken"
extern const Error ErrAccountSuspended;    // "account suspended"
extern const Error ErrInvalidCredentials;  // "invalid email or password"
extern const Error ErrPasswordTooShort;    // "password must be at least 8 characters"
extern const Error ErrPasswordTooLong;     // "password must be at most 72 bytes"
extern const Error ErrPasswordInvalid;     // "password contains invalid characters"

using SyncHandlerPtr = std::shared_ptr<platform::http::SyncHandler>;

// ---- Request context ----
Context WithUser(const Context& ctx, store::User user);
Context WithSession(const Context& ctx, store::Session session);
Context withToken(const Context& ctx, store::AuthToken token);
// The values or null.
std::shared_ptr<const store::User> UserFromContext(const Context& ctx);
std::shared_ptr<const store::Session> SessionFromContext(const Context& ctx);
std::shared_ptr<const store::AuthToken> TokenFromContext(const Context& ctx);

// ---- Secrets ----
// n bytes of the system's random source as unpadded base64url (32 -> 43 characters).
std::string randomString(int n);
// Lower-case hex SHA-256 of the text: how authtokens, sessions, resets and
// login links are stored.
std::string sha256Hex(std::string_view s);
inline std::string HashToken(std::string_view s) { return sha256Hex(s); }

struct NewToken {
  std::string token;   // "qvn_" + 43 characters
  std::string hash;    // HashToken of it
  std::string prefix;  // its first 12 characters
};
NewToken NewAuthToken();
// "qvn_" then base64url characters, 36 to 132 characters in all (trimmed first).
bool IsAuthtoken(std::string_view s);
bool wellFormedToken(std::string_view s);

// ---- Passwords ----
Error ValidatePassword(std::string_view password);
// bcrypt, cost 12, on a password slot. Only the length limits are checked
// here (ValidatePassword is the caller's).
Result<std::string> HashPassword(std::string_view password);
// Exactly one bcrypt computation for any password of at most 72 bytes,
// whether the hash is real, empty or broken; none above 72 bytes.
bool CheckPassword(std::string_view hash, std::string_view password);
// Waits for one of the max(2, P/2) process-wide slots; the guard frees it.
class PasswordSlot {
 public:
  PasswordSlot();
  ~PasswordSlot();
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;
};
int passwordSlots();

// The IPv4 address, the /64 of an IPv6 address, or ClientIP unchanged.
std::string ClientRateKey(const platform::http::Request& r);
// The target when it is a local path, else the fallback.
std::string SafeRedirect(std::string_view target, std::string_view fallback);
// The CSRF token of the request's login session, empty without one.
std::string CSRFToken(const platform::http::Request& r);

// ---- Answers shared by the middleware ----
// text/plain, nosniff, no-store; the text and a line feed.
void plainError(platform::http::ResponseWriter& w, int status, std::string_view text);
// {"error":{"code":...,"message":...}} with nosniff and no-store.
void jsonError(platform::http::ResponseWriter& w, int status, std::string_view code,
               std::string_view message);

struct AuthenticatedToken {
  store::User user;
  store::AuthToken token;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<store::Store> st, bool secure, log::Logger logger);

  const std::string& SessionCookieName() const { return cookie_; }

  // Starts a login session for a user whose password or link the caller has
  // verified; sets user.LastLoginAt on success.
  Error Login(platform::http::ResponseWriter& w, const platform::http::Request& r,
              store::User& user);
  // Ends the browser's login session; never fails.
  void Logout(platform::http::ResponseWriter& w, const platform::http::Request& r);

  SyncHandlerPtr Middleware(SyncHandlerPtr next);
  SyncHandlerPtr RequireUser(SyncHandlerPtr next);
  SyncHandlerPtr RequireAdmin(SyncHandlerPtr next);
  SyncHandlerPtr VerifyCSRF(SyncHandlerPtr next);
  SyncHandlerPtr RequireBearer(SyncHandlerPtr next);

  // Whether one more attempt under the key is allowed now (and counts it).
  bool AllowLogin(std::string_view key);

  // How a check records the token's last use when it is due (at most once
  // a minute per token): written before the check returns, as the record in
  // hand then shows; or queued, for checks that keep no record (the agents'
  // admissions), whose answer then waits for no write. Queued uses are
  // written together by one pool job, so a burst of admissions shares its
  // commits and holds no check's thread meanwhile.
  enum class LastUse { kWritten, kQueued };
  Result<AuthenticatedToken> AuthenticateToken(const Context& ctx, std::string_view token,
                                               LastUse last_use = LastUse::kWritten);
  // Writes the queued last uses now, after a write already running (the
  // shutdown's step before the store closes); gives up waiting when ctx ends.
  void FlushTouches(const Context& ctx);

  // Tests move the manager's clock.
  void SetClock(const Clock* clock) { clock_ = clock; }
  Time now() const { return clock_->Now(); }

  struct LoadedSession {
    std::shared_ptr<const store::Session> session;
    std::shared_ptr<const store::User> user;
    bool clear = false;
  };
  LoadedSession loadSession(const Context& ctx, std::string_view cookie_value);

 private:
  void deleteSession(const Context& ctx, std::string_view id);
  std::string sessionCookie(std::string_view value, std::chrono::seconds lifetime) const;
  void clearCookie(platform::http::ResponseWriter& w) const;
  void touchToken(const Context& ctx, store::AuthToken& token, LastUse last_use);
  void drainTouches();
  void writeTouches(const std::vector<store::AuthTokenUse>& uses);

  std::shared_ptr<store::Store> st_;
  bool secure_;
  std::string cookie_;
  std::chrono::seconds ttl_{30 * 24 * 3600};
  log::Logger logger_;
  const Clock* clock_ = &SystemClock();
  loginLimiters logins_;
  std::mutex touchMu_;
  std::unordered_map<int64_t, Time> touched_;
  // Guarded by touchMu_: the queued last uses, and whether a pool job is
  // writing them (it takes what queued meanwhile before it ends).
  std::vector<store::AuthTokenUse> queuedTouches_;
  bool touchDraining_ = false;
  std::condition_variable touchDrained_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> st, bool secure,
                                    log::Logger logger);

// Internal pieces, exposed for tests.
std::string sessionID(std::string_view cookie_value);
bool wellFormedSessionValue(std::string_view v);
std::string truncateUA(std::string_view ua);
std::string requestPath(const platform::http::Request& r);
bool isSafeMethod(std::string_view method);
// Same origin: scheme, host and port of the Origin header equal those of the
// request, whose scheme is https when secure (the dashboard's public scheme)
// or the connection is TLS; default ports are dropped per scheme.
bool sameOriginRequest(const platform::http::Request& r, bool secure);
// Host and port compared by the origin rule: lower case, one trailing dot
// and the ports 80 and 443 dropped, IPv6 in brackets; nullopt when malformed.
std::optional<std::string> canonicalHostPort(std::string_view text);
Result<std::string> submittedCSRFToken(const platform::http::Request& r);
bool tokensEqual(std::string_view a, std::string_view b);

}  // namespace qv::auth
