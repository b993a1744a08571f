/*
 * Turns a browser's session cookie into a user in the request context, and guards handlers by what
 * that context holds. Login stores a session under the hash of a random value and sends the value
 * itself as the cookie; Middleware hashes the cookie again to find the session and its owner.
 * RequireUser and RequireAdmin look only at the context, so Middleware, or another caller of
 * WithUser, has to run before them. Cookies and headers are set before the next handler runs or
 * the status is written, because they can't be added afterwards.
 */
#include <fmt/format.h>

#include <utility>

#include "internal/names/names.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/cookie.h"
#include "internal/platform/net/host.h"
#include "internal/server/auth/auth.h"
#include "internal/server/store/store.h"

namespace qv::auth {

namespace http = platform::http;

const Error ErrInvalidAuthtoken = Error::New("invalid or revoked authtoken");
const Error ErrAccountSuspended = Error::New("account suspended");
const Error ErrInvalidCredentials = Error::New("invalid email or password");
const Error ErrPasswordTooShort = Error::New("password must be at least 8 characters");
const Error ErrPasswordTooLong = Error::New("password must be at most 72 bytes");
const Error ErrPasswordInvalid = Error::New("password contains invalid characters");

namespace {

// The private keys of the request-context values: user, session, authtoken.
const int kUserKey = 0;
// The address of each key identifies its value, not the number in it, so code outside this file
// can't collide with these entries.
const int kSessionKey = 1;
const int kTokenKey = 2;

Context withUserPtr(const Context& ctx, std::shared_ptr<const store::User> u) {
  return WithValue(ctx, &kUserKey, std::move(u));
}
Context withSessionPtr(const Context& ctx, std::shared_ptr<const store::Session> s) {
  return WithValue(ctx, &kSessionKey, std::move(s));
}

bool isBase64URLChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Context WithUser(const Context& ctx, store::User user) {
  return withUserPtr(ctx, std::make_shared<const store::User>(std::move(user)));
}
Context WithSession(const Context& ctx, store::Session session) {
  return withSessionPtr(ctx, std::make_shared<const store::Session>(std::move(session)));
}
Context withToken(const Context& ctx, store::AuthToken token) {
  return WithValue(ctx, &kTokenKey, std::make_shared<const store::AuthToken>(std::move(token)));
}
// The cast is unchecked. It holds because this key is only ever stored with a shared_ptr to a
// const store::User; a change of type in withUserPtr must be made here too. The same goes for the
// session and token pairs.
std::shared_ptr<const store::User> UserFromContext(const Context& ctx) {
  return std::static_pointer_cast<const store::User>(ctx.Value(&kUserKey));
}
std::shared_ptr<const store::Session> SessionFromContext(const Context& ctx) {
  return std::static_pointer_cast<const store::Session>(ctx.Value(&kSessionKey));
}
std::shared_ptr<const store::AuthToken> TokenFromContext(const Context& ctx) {
  return std::static_pointer_cast<const store::AuthToken>(ctx.Value(&kTokenKey));
}

// Empty when the request carries no session.
std::string CSRFToken(const http::Request& r) {
  auto s = SessionFromContext(r.ctx);
  return s ? s->CSRFToken : std::string();
}

// The store is keyed by this hash, so a session row does not contain the value a browser has to
// present.
std::string sessionID(std::string_view cookie_value) { return HashToken(cookie_value); }

// 32 random bytes are 256 bits, which take 43 base64url characters without padding (42 would hold
// 252 bits). Anything else can't be a value made by Login and is refused before a store lookup.
bool wellFormedSessionValue(std::string_view v) {
  if (v.size() != 43) return false;
  for (unsigned char c : v) {
    if (!isBase64URLChar(c)) return false;
  }
  return true;
}

// Cuts by bytes first and repairs afterwards. With 511 letters and a two-byte character, the cut
// at 512 leaves the first half of that character, which fails to decode and is skipped, giving 511
// bytes.
std::string truncateUA(std::string_view ua) {
  if (ua.size() > 512) ua = ua.substr(0, 512);
  // Invalid UTF-8 sequences (a cut one at the end included) are dropped.
  std::string out;
  out.reserve(ua.size());
  for (std::size_t i = 0; i < ua.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(ua, i, &r);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(ua.substr(i, n));
    i += n;
  }
  return out;
}

// Text that is not an address is its own key, so such requests are still counted.
std::string ClientRateKey(const http::Request& r) {
  std::string ip = platform::net::ClientIP(r.remote_addr);
  return platform::net::AddrKey(ip).value_or(ip);
}

// Accepts only a path on this site. A second slash would make the rest a host name ("//host/x"),
// and browsers read a backslash as a slash.
std::string SafeRedirect(std::string_view target, std::string_view fallback) {
  if (target.empty() || target[0] != '/') return std::string(fallback);
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return std::string(fallback);
  // Browsers strip tabs and line breaks from a URL, so "/", a tab and "/host" would turn into
  // "//host" after passing the check above. Hence control bytes are refused anywhere in the
  // target.
  for (unsigned char c : target) {
    if (c < 32 || c == '\\' || c == 127) return std::string(fallback);
  }
  return std::string(target);
}

std::string requestPath(const http::Request& r) {
  if (!r.target.empty() && r.target[0] == '/') return r.target;
  std::string p = r.raw_path.empty() ? http::EscapePath(r.path) : r.raw_path;
  if (!r.raw_query.empty()) p += "?" + r.raw_query;
  return p;
}

void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("{}\n", text));
}

// Browsers accept a "__Host-" cookie only with Secure, the path "/" and no Domain, which
// sessionCookie and clearCookie both keep to. Over plain HTTP such a cookie would be dropped,
// hence the shorter name.
Manager::Manager(std::shared_ptr<store::Store> st, bool secure, log::Logger logger)
    : st_(std::move(st)),
      secure_(secure),
      cookie_(secure ? "__Host-qv_session" : "qv_session"),
      logger_(std::move(logger)) {}

// The manager has to live in a shared_ptr: Middleware, RequireBearer and queued touches call
// shared_from_this.
std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> st, bool secure,
                                    log::Logger logger) {
  return std::make_shared<Manager>(std::move(st), secure, std::move(logger));
}

std::string Manager::sessionCookie(std::string_view value, std::chrono::seconds lifetime) const {
  http::Cookie c;
  c.name = cookie_;
  c.value = std::string(value);
  c.path = "/";
  c.max_age = lifetime.count();
  c.expires = std::chrono::system_clock::time_point(now() + lifetime);
  c.http_only = true;
  c.secure = secure_;
  c.same_site = http::SameSite::kLax;
  return c.String();
}

// Name and path must stay the same as in sessionCookie, or the browser would treat this as a
// different cookie and keep the old one.
void Manager::clearCookie(http::ResponseWriter& w) const {
  http::Cookie c;
  c.name = cookie_;
  c.path = "/";
  c.max_age = 0;
  c.expires = std::chrono::system_clock::time_point{};
  c.http_only = true;
  c.secure = secure_;
  c.same_site = http::SameSite::kLax;
  w.Header().Add("Set-Cookie", c.String());
}

// A failed delete is only logged. The row is judged again by loadSession if its cookie comes back.
void Manager::deleteSession(const Context& ctx, std::string_view id) {
  if (Error err = st_->DeleteSession(ctx, id)) {
    logger_.Warn("auth: delete stale session", {{"err", err}});
  }
}

// Starts a session for a user whose credentials the caller has already checked; no password is
// looked at here. Only a missing user, a suspended account or a failed CreateSession makes it
// fail.
Error Manager::Login(http::ResponseWriter& w, const http::Request& r, store::User& user) {
  if (user.ID == 0) return Error::New("auth: login without a user");
  if (!user.Active()) return ErrAccountSuspended;
  const Context& ctx = r.ctx;
  if (!cookie_.empty()) {
    // Logging in again from the same browser replaces its session instead of leaving the old one
    // valid until it expires.
    if (auto old = http::CookieValue(r.header, cookie_); old && wellFormedSessionValue(*old)) {
      if (Error err = st_->DeleteSession(ctx, sessionID(*old))) {
        logger_.Warn("auth: delete previous session", {{"err", err}});
      }
    }
  }
  std::string value = randomString(32);
  store::Session s;
  s.ID = sessionID(value);
  s.UserID = user.ID;
  s.CSRFToken = randomString(32);
  Time t = now();
  s.CreatedAt = t;
  s.ExpiresAt = t + ttl_;
  s.IP = platform::net::ClientIP(r.remote_addr);
  s.UserAgent = truncateUA(r.header.Get("User-Agent"));
  // The row is stored before the cookie is added, so on failure the browser never receives a value
  // that has no session.
  if (Error err = st_->CreateSession(ctx, s)) return Wrap(err, "auth: create session");
  if (Error err = st_->TouchUserLogin(ctx, user.ID, t)) {
    logger_.Warn("auth: record last login", {{"user_id", user.ID}, {"err", err}});
  } else {
    // Updates the caller's copy to whole seconds, and only if the store accepted the write.
    user.LastLoginAt = Time::FromUnix(t.Unix());
  }
  w.Header().Add("Set-Cookie", sessionCookie(value, ttl_));
  logger_.Info("auth: login", {{"user_id", user.ID}, {"ip", s.IP}});
  return {};
}

// Ends the session named by the cookie and the one in the context. They are normally the same and
// then deleted once, but the context may have been filled by something other than this cookie. The
// cookie is cleared even if a delete fails.
void Manager::Logout(http::ResponseWriter& w, const http::Request& r) {
  std::vector<std::string> ids;
  if (!cookie_.empty()) {
    if (auto v = http::CookieValue(r.header, cookie_); v && wellFormedSessionValue(*v)) {
      ids.push_back(sessionID(*v));
    }
  }
  if (auto s = SessionFromContext(r.ctx); s && !s->ID.empty()) {
    if (ids.empty() || ids.front() != s->ID) ids.push_back(s->ID);
  }
  for (const auto& id : ids) {
    if (Error err = st_->DeleteSession(r.ctx, id)) {
      logger_.Warn("auth: delete session on logout", {{"err", err}});
    }
  }
  clearCookie(w);
}

// Has three outcomes: session and user both set; clear set, when the cookie can never work again;
// or neither, when the store failed. In the last case the request goes on anonymously but the
// browser keeps its cookie, so a passing database error logs nobody out.
Manager::LoadedSession Manager::loadSession(const Context& ctx, std::string_view value) {
  LoadedSession out;
  if (!wellFormedSessionValue(value)) {
    out.clear = true;
    return out;
  }
  std::string id = sessionID(value);
  auto sess = st_->GetSession(ctx, id);
  if (!sess.ok()) {
    if (Is(sess.error(), store::ErrNotFound)) {
      out.clear = true;
    } else {
      logger_.Warn("auth: load session", {{"err", sess.error()}});
    }
    return out;
  }
  // A session is valid strictly before ExpiresAt; at that exact instant it has already expired.
  if (!(now() < sess->ExpiresAt)) {
    deleteSession(ctx, id);
    out.clear = true;
    return out;
  }
  auto user = st_->GetUser(ctx, sess->UserID);
  if (!user.ok()) {
    if (Is(user.error(), store::ErrNotFound)) {
      deleteSession(ctx, id);
      out.clear = true;
    } else {
      logger_.Warn("auth: load session user", {{"user_id", sess->UserID}, {"err", user.error()}});
    }
    return out;
  }
  // Deleting the session means that lifting a suspension does not revive it: the user has to log
  // in again.
  if (!user->Active()) {
    deleteSession(ctx, id);
    out.clear = true;
    return out;
  }
  out.session = std::make_shared<const store::Session>(std::move(*sess));
  out.user = std::make_shared<const store::User>(std::move(*user));
  return out;
}

// Never refuses a request: without a usable session the next handler runs with the context
// unchanged. A session already in the context is kept, so wrapping a handler twice costs one
// lookup.
SyncHandlerPtr Manager::Middleware(SyncHandlerPtr next) {
  auto self = shared_from_this();
  return http::SyncHandlerOf([self, next](http::ResponseWriter& w, const http::Request& r) {
    if (SessionFromContext(r.ctx) || self->cookie_.empty()) {
      next->ServeHTTP(w, r);
      return;
    }
    auto value = http::CookieValue(r.header, self->cookie_);
    if (!value) {
      next->ServeHTTP(w, r);
      return;
    }
    LoadedSession ls = self->loadSession(r.ctx, *value);
    if (ls.clear) self->clearCookie(w);
    if (!ls.session || !ls.user) {
      next->ServeHTTP(w, r);
      return;
    }
    // The incoming request is const, so the enriched context travels in a copy.
    http::Request with = r;
    with.ctx = withSessionPtr(withUserPtr(r.ctx, ls.user), ls.session);
    next->ServeHTTP(w, with);
  });
}

SyncHandlerPtr Manager::RequireUser(SyncHandlerPtr next) {
  return http::SyncHandlerOf([next](http::ResponseWriter& w, const http::Request& r) {
    if (UserFromContext(r.ctx)) {
      next->ServeHTTP(w, r);
      return;
    }
    // Only GET and HEAD are sent to the login page, since they can be repeated afterwards from the
    // URL alone. A redirected POST would lose its body, so other methods get a 401.
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().Set("Cache-Control", "no-store");
      std::string loc = "/login";
      std::string path = requestPath(r);
      // The path is escaped so that its own "?" and "&" stay inside the next parameter. One that
      // SafeRedirect refuses is left out, and the login page opens without it.
      if (!SafeRedirect(path, "").empty()) loc += "?next=" + http::QueryEscape(path);
      http::Redirect(w, r, loc, 303);
      return;
    }
    plainError(w, 401, "Unauthorized: please log in.");
  });
}

// Answers 404 rather than 403, so the reply does not tell other users that the page exists. Active
// is checked here as well because WithUser accepts any user.
SyncHandlerPtr Manager::RequireAdmin(SyncHandlerPtr next) {
  return http::SyncHandlerOf([next](http::ResponseWriter& w, const http::Request& r) {
    auto u = UserFromContext(r.ctx);
    if (u && u->IsAdmin && u->Active()) {
      next->ServeHTTP(w, r);
      return;
    }
    http::NotFound(w);
  });
}

// Uses the manager's clock, so a clock set for tests moves the login window too.
bool Manager::AllowLogin(std::string_view key) { return logins_.allow(key, now()); }

}  // namespace qv::auth
