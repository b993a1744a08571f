/*
 * Makes and checks authtokens, and guards API handlers with them. RequireBearer takes the token
 * from the header, AuthenticateToken looks it up by its hash together with its owner, and both go
 * into the request context. Each accepted check may also record a last use, either at once or
 * through a queue that a single background job empties. The queue, the map of recent uses and the
 * draining flag are shared between threads and guarded by touchMu_, which is never held during a
 * store write.
 */
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/store/store.h"

namespace qv::auth {

namespace http = platform::http;

namespace {

// The least time between two recorded uses of a token, applied both to the stored time and to the
// map in memory.
constexpr auto kTouchEvery = std::chrono::seconds(60);
constexpr std::size_t kMaxTouched = 10000;
// A queued batch of last uses is written within this, as one write was.
constexpr auto kTouchWriteLimit = std::chrono::seconds(10);

// SHA-256 fetched once: the implicit fetch on every use costs more than the
// hash of a short token.
const EVP_MD* sha256() {
  // Initialised once even with several threads, and kept for the life of the process.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

// The error body that the REST API and the Integration API share.
struct apiErrorDetail {
  std::string Code;
  std::string Message;
};
QV_JSON_FIELDS(apiErrorDetail, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))
struct apiError {
  // The nesting gives {"error":{"code":"...","message":"..."}}.
  apiErrorDetail Error;
};
QV_JSON_FIELDS(apiError, QV_FIELD(Error, "error"))

std::string randomString(int n) {
  // n counts random bytes, not characters: 32 bytes come out as 43 characters.
  std::string buf(static_cast<std::size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), n) != 1) {
    // No secure randomness means no safe secret: never hand out a weak one.
    throw std::runtime_error("auth: random source failed");
  }
  return base64::Encode(buf, base64::kRawURL);
}

std::string sha256Hex(std::string_view s) {
  // Every authtoken request hashes its token: the context is kept per
  // thread rather than made and freed around each hash.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  unsigned char out[32];
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), s.data(), s.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  // Reached when the kept context could not be made or used. The error queue is emptied so that
  // later OpenSSL calls on this thread don't report this failure, and EVP_Digest then works with a
  // context of its own.
  if (!ok) {
    ERR_clear_error();
    len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, sha256(), nullptr);
  }
  return HexEncode(out, len);
}

// The full token exists only in this result; a record needs just the hash and the prefix. The
// token has 4 + 43 = 47 characters, and the prefix shows "qvn_" and the first 8 random ones.
NewToken NewAuthToken() {
  NewToken t;
  t.token = "qvn_" + randomString(32);
  t.hash = HashToken(t.token);
  t.prefix = t.token.substr(0, 12);
  return t;
}

// The bounds include the 4 bytes of "qvn_", so 32 to 128 characters may follow it.
bool wellFormedToken(std::string_view s) {
  if (!s.starts_with("qvn_") || s.size() < 36 || s.size() > 132) return false;
  for (unsigned char c : s.substr(4)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Judges the form only; a revoked or unknown token passes too.
bool IsAuthtoken(std::string_view s) { return wellFormedToken(qv::TrimSpace(s)); }

Result<AuthenticatedToken> Manager::AuthenticateToken(const Context& ctx, std::string_view token,
                                                      LastUse last_use) {
  token = qv::TrimSpace(token);
  // Malformed input is turned away before it costs a hash and a database read.
  if (!wellFormedToken(token)) return ErrInvalidAuthtoken;
  // The token and its owner in one read: one reader connection, one
  // snapshot, so a revocation or suspension committed before the read is
  // seen by both halves alike.
  auto got = st_->GetAuthTokenWithOwner(ctx, HashToken(token));
  if (!got.ok()) {
    if (Is(got.error(), store::ErrNotFound)) return ErrInvalidAuthtoken;
    return Wrap(got.error(), "auth: look up authtoken");
  }
  // Revoked, unknown and ownerless tokens give the same error, so a caller can't tell them apart.
  // Suspension is reported only to someone holding a live token.
  if (got->Token.Revoked()) return ErrInvalidAuthtoken;
  if (got->Owner.ID == 0) return ErrInvalidAuthtoken;  // the owner is gone
  if (!got->Owner.Active()) return ErrAccountSuspended;
  touchToken(ctx, got->Token, last_use);
  return AuthenticatedToken{std::move(got->Owner), std::move(got->Token)};
}

// Records a use at most once a minute per token. With a use stored at 0 s, a check at 30 s returns
// on the first line and one at 61 s writes again. A failed write never fails the check.
void Manager::touchToken(const Context& ctx, store::AuthToken& token, LastUse last_use) {
  Time t = now();
  if (token.LastUsedAt != Time{} && t - token.LastUsedAt < kTouchEvery) return;
  bool start_drain = false;
  {
    std::lock_guard lk(touchMu_);
    // Catches what the record can't show yet: a use still queued, or one recorded by another
    // thread after this record was read.
    if (auto it = touched_.find(token.ID); it != touched_.end() && t - it->second < kTouchEvery) {
      return;
    }
    if (touched_.size() >= kMaxTouched) {
      // Entries older than a minute no longer hold anything back and go first. If all are recent
      // the map is emptied, which costs at most some extra writes.
      std::erase_if(touched_, [&](const auto& kv) { return t - kv.second >= kTouchEvery; });
      if (touched_.size() >= kMaxTouched) touched_.clear();
    }
    // Set before the write, so that parallel checks of the same token skip theirs. A write that
    // fails is therefore not tried again for a minute.
    touched_[token.ID] = t;
    if (last_use == LastUse::kQueued) {
      queuedTouches_.push_back(store::AuthTokenUse{token.ID, t});
      // Only the check that finds no job running starts one; later ones just add to the queue.
      start_drain = !touchDraining_;
      touchDraining_ = true;
    }
  }
  if (last_use == LastUse::kQueued) {
    if (start_drain) {
      // The job holds the manager (and so the store) until it has written
      // everything queued.
      boost::asio::post(BlockingPool(), [self = shared_from_this()] { self->drainTouches(); });
    }
    return;
  }
  if (Error err = st_->TouchAuthToken(ctx, token.ID, t)) {
    logger_.Warn("auth: update authtoken last use", {{"token_id", token.ID}, {"err", err}});
    return;
  }
  token.LastUsedAt = Time::FromUnix(t.Unix());
}

// Finding the queue empty and clearing the flag happen under one lock. A use queued at that moment
// is either seen by this loop or finds the flag down and starts a new job, so none is stranded.
void Manager::drainTouches() {
  for (;;) {
    std::vector<store::AuthTokenUse> uses;
    {
      std::lock_guard lk(touchMu_);
      if (queuedTouches_.empty()) {
        touchDraining_ = false;
        touchDrained_.notify_all();
        return;
      }
      // Takes the whole batch and releases the lock before writing, so checks can go on queueing
      // meanwhile.
      uses.swap(queuedTouches_);
    }
    writeTouches(uses);
  }
}

void Manager::writeTouches(const std::vector<store::AuthTokenUse>& uses) {
  // Does not use a request's context, as the requests that queued these uses may have ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTouchWriteLimit);
  std::vector<Error> each;
  Error whole = st_->TouchAuthTokens(ctx, uses, &each);
  cancel();
  for (std::size_t i = 0; i < uses.size(); ++i) {
    // An error of the whole batch counts for every use in it; otherwise each use has its own
    // result.
    Error err = whole ? whole : (i < each.size() ? each[i] : Error());
    if (err) {
      logger_.Warn("auth: update authtoken last use",
                   {{"token_id", uses[i].TokenID}, {"err", err}});
    }
  }
}

// Waits for the running job to finish. If ctx has a deadline and it passes first, this returns
// while the job goes on writing.
void Manager::FlushTouches(const Context& ctx) {
  std::vector<store::AuthTokenUse> uses;
  {
    std::unique_lock lk(touchMu_);
    auto drained = [this] { return !touchDraining_; };
    if (auto left = ctx.Remaining()) {
      if (!touchDrained_.wait_for(lk, *left, drained)) return;
    } else {
      touchDrained_.wait(lk, drained);
    }
    uses.swap(queuedTouches_);
  }
  if (!uses.empty()) writeTouches(uses);
}

void jsonError(http::ResponseWriter& w, int status, std::string_view code,
               std::string_view message) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  auto encoded = json::Marshal(apiError{{std::string(code), std::string(message)}});
  std::string body = encoded.ok()
                         ? std::move(*encoded)
                         : std::string(R"({"error":{"code":"internal","message":"internal server error"}})");
  body.push_back('\n');
  (void)w.Write(body);
}

namespace {
// The token of "Authorization: Bearer <token>", or empty.
std::string_view bearerToken(const http::Request& r) {
  std::string_view v = qv::TrimSpace(r.header.Get("Authorization"));
  // The scheme is compared without regard to case and extra spaces are trimmed. "Bearer" with
  // nothing after it has no space left once trimmed and counts as a missing token.
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return {};
  if (!http::EqualFold(v.substr(0, sp), "Bearer")) return {};
  return qv::TrimSpace(v.substr(sp + 1));
}
}  // namespace

// Lets a request through only with a live token of an active owner. A missing or bad token gets
// 401 with a WWW-Authenticate header, a suspended owner 403. Any other error is logged in full but
// answered with a plain 500, so store details don't reach the client.
SyncHandlerPtr Manager::RequireBearer(SyncHandlerPtr next) {
  auto self = shared_from_this();
  return http::SyncHandlerOf([self, next](http::ResponseWriter& w, const http::Request& r) {
    std::string_view token = bearerToken(r);
    if (token.empty()) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"quorvane\"");
      jsonError(w, 401, "unauthorized",
                "missing authtoken: send the header \"Authorization: Bearer <authtoken>\"");
      return;
    }
    auto got = self->AuthenticateToken(r.ctx, token);
    if (!got.ok()) {
      if (Is(got.error(), ErrInvalidAuthtoken)) {
        w.Header().Set("WWW-Authenticate", "Bearer realm=\"quorvane\", error=\"invalid_token\"");
        jsonError(w, 401, "unauthorized", "invalid or revoked authtoken");
      } else if (Is(got.error(), ErrAccountSuspended)) {
        jsonError(w, 403, "forbidden", "your account is suspended; contact support");
      } else {
        self->logger_.Error("auth: authenticate bearer token", {{"err", got.error()}});
        jsonError(w, 500, "internal", "internal server error");
      }
      return;
    }
    http::Request with = r;
    // Handlers find the owner through UserFromContext, just as after a cookie login, and the token
    // through TokenFromContext. No session is added here.
    with.ctx = withToken(WithUser(r.ctx, std::move(got->user)), std::move(got->token));
    next->ServeHTTP(w, with);
  });
}

}  // namespace qv::auth
