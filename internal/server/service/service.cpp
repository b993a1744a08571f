/*
 * Assembles the service and supplies the steps its operations share: stripe locks, mapping of
 * failures to service errors, actor checks, closing of tunnels and tidying of text. An unexpected
 * failure goes through internal, which logs it and answers with a fixed message while keeping the
 * failure as the cause. Live tunnels and sessions are reached through directory(), and the helpers
 * that close them in bulk return counts instead of errors. The text functions at the end hold no
 * state and share one trimming routine.
 */
#include "internal/server/service/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/names/names.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/spacing.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service {

std::shared_ptr<Service> New(std::shared_ptr<store::Store> st, const config::Config* cfg,
                             qv::log::Logger logger) {
  auto s = std::make_shared<Service>();
  s->Store = std::move(st);
  if (cfg != nullptr) {
    // The service keeps its own copy, so later changes to the caller's configuration do not reach
    // it.
    s->Cfg = std::make_shared<const config::Config>(*cfg);
  } else {
    config::Config def = config::DefaultConfig();
    def.ApplyDefaults();
    s->Cfg = std::make_shared<const config::Config>(std::move(def));
  }
  s->Logger = std::move(logger);
  // Read from the stored copy rather than from cfg, which may be null here.
  const auto& smtp = s->Cfg->SMTP;
  if (smtp.Enabled()) {
    s->Mailer = NewSMTPMailer(smtp.Host, smtp.Port, smtp.Username, smtp.Password, smtp.From);
  } else {
    s->Mailer = newSilentLogMailer(s->Logger);
  }
  return s;
}

void Service::Wait() { (void)mailWG.WaitBlocking(); }

Time Service::now() const { return (Now ? *Now : SystemClock()).Now(); }

std::shared_ptr<service::Mailer> Service::mailer() const {
  if (Mailer) return Mailer;
  return newSilentLogMailer(log());
}

// Takes no lock, so the caller must guard the map. A refusal leaves the stored time alone, so
// repeated attempts do not prolong the wait: with a spacing of 60 s and an entry at 100 s, a call
// at 159 s is refused and one at 160 s passes.
bool allowSpaced(std::unordered_map<int64_t, Time>& last, int64_t key, Time now,
                 Time::duration spacing, std::size_t clean_at) {
  auto young = [&](Time at) {
    auto age = now - at;
    // A negative age means the clock went back; such an entry counts as expired, otherwise the key
    // could stay blocked until the clock caught up.
    return age < spacing && age >= Time::duration::zero();
  };
  if (auto it = last.find(key); it != last.end() && young(it->second)) return false;
  // The size only triggers a sweep and is no hard limit: when every entry is still young, nothing
  // is erased and the map grows on.
  if (last.size() >= clean_at) {
    std::erase_if(last, [&](const auto& kv) { return !young(kv.second); });
  }
  last[key] = now;
  return true;
}

// ---- Stripes ----

int userStripe(int64_t user_id) {
  int64_t r = user_id % 64;
  // The remainder takes the sign of the ID, so -65 gives -1 and then stripe 1. Negating after the
  // division cannot overflow, even for the smallest ID.
  return static_cast<int>(r < 0 ? -r : r);
}

int hashStripe(std::string_view key) {
  uint32_t h = 2166136261u;
  // The bytes must be read as unsigned: a sign-extended char would change the hash of non-ASCII
  // keys between platforms.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h & 63u);
}

std::unique_lock<std::mutex> Service::lockUser(int64_t user_id) {
  // Different users can share a mutex, as IDs 1 and 65 do, so a thread that already holds one
  // user's lock must not take another's.
  return std::unique_lock<std::mutex>(userLocks[userStripe(user_id)]);
}

std::unique_lock<std::mutex> Service::lockExternal(std::string_view external_id) {
  return std::unique_lock<std::mutex>(extLocks[hashStripe(external_id)]);
}

std::unique_lock<std::mutex> Service::lockInfra(std::string_view id) {
  return std::unique_lock<std::mutex>(infraLocks[hashStripe(id)]);
}

// ---- Shared functions ----

qv::Error Service::internal(std::string_view op, const qv::Error& err) const {
  // An interrupted operation is only logged more quietly; the caller still gets the generic error
  // below.
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) {
    log().Debug("service: operation interrupted", {{"op", op}, {"err", err}});
  } else {
    log().Error("service: operation failed", {{"op", op}, {"err", err}});
  }
  if (Is(err, store::ErrDiskFull)) {
    return newErrStatus("unavailable", std::string(kDiskFullMessage), 503, err);
  }
  return newErrStatus("internal", std::string(kGenericMessage), 500, err);
}

qv::Error Service::notFoundOr(std::string_view op, const qv::Error& err,
                              std::string message) const {
  // A missing record is an ordinary answer, so it is not logged.
  if (Is(err, store::ErrNotFound)) return newErrStatus("not_found", std::move(message), 404, err);
  return internal(op, err);
}

qv::Error requireActive(const store::User* user) {
  if (user == nullptr || user->ID == 0) return Unauthorized("Please log in to continue.");
  if (!user->Active()) {
    return newErr("forbidden", "Your account is suspended. Please contact support.",
                  auth::ErrAccountSuspended);
  }
  return {};
}

qv::Error requireAdmin(const store::User* user) {
  if (user != nullptr && user->ID != 0 && user->IsAdmin && user->Active()) return {};
  return Forbidden("Administrator access is required.");
}

Result<store::Plan> Service::userPlan(const Context& ctx, const store::User& user) const {
  auto p = Store->GetPlan(ctx, user.PlanID);
  if (!p.ok()) {
    // The wrapped text puts both IDs in the log. A plan that does not exist also ends here as an
    // internal error, since a user's plan is expected to be there.
    return internal("load user plan",
                    Wrapf(p.error(), "user {} plan {}", user.ID, user.PlanID));
  }
  return p;
}

void Service::audit(const Context& ctx, int64_t actor_id, std::string_view action,
                    std::string_view target, std::string_view detail) const {
  // The action may already have taken effect when the request is cancelled, and its entry must
  // still be written.
  Context detached = WithoutCancel(ctx);
  if (qv::Error err = Store->AddAudit(detached, actor_id, action, target, detail)) {
    log().Error("service: write audit entry",
                {{"action", action}, {"target", target}, {"err", err}});
  }
}

qv::Error Service::closeOne(const tunnelCloser& c) const {
  std::string detail;
  if (qv::Error err = c.check(&detail)) return err;
  // done also runs when the close failed, so it has to handle the directory's error as well as
  // success.
  return c.done(directory().CloseTunnel(c.id, c.reason), detail);
}

// The closer is taken by value so that it lives in the coroutine's frame; a reference could dangle
// across the suspensions. The lambdas may capture locals by reference because each is awaited
// before the frame goes.
boost::asio::awaitable<qv::Error> Service::closeOneAsync(tunnelCloser c) const {
  std::string detail;
  qv::Error refused = co_await Blocking([&] { return c.check(&detail); });
  if (refused) co_return refused;
  qv::Error closed = co_await directory().CloseTunnelAsync(c.id, c.reason);
  qv::Error answer = co_await Blocking([&] { return c.done(closed, detail); });
  co_return answer;
}

int Service::closeTunnel(std::string_view tunnel_id, std::string_view reason) const {
  qv::Error err = directory().CloseTunnel(tunnel_id, reason);
  if (!err) return 1;
  // The tunnel may have ended by itself since it was listed, so not-found counts 0 without a
  // warning.
  if (!Is(err, tunnel::ErrTunnelNotFound)) {
    log().Warn("service: close tunnel", {{"tunnel", tunnel_id}, {"err", err}});
  }
  return 0;
}

int Service::closeHostTunnels(int64_t user_id, std::string_view host,
                              std::string_view reason) const {
  std::string want = platform::net::LowerHost(host);
  int n = 0;
  for (const auto& t : directory().ListUserTunnels(user_id)) {
    std::string h = platform::net::LowerHost(t.Hostname);
    // Tunnels without a hostname are skipped, so an empty host matches nothing.
    if (!h.empty() && h == want) n += closeTunnel(t.ID, reason);
  }
  return n;
}

int Service::closePortTunnels(int64_t user_id, int port, std::string_view reason) const {
  // Without this, port 0 would match any TCP tunnel whose port is unset.
  if (port == 0) return 0;
  int n = 0;
  for (const auto& t : directory().ListUserTunnels(user_id)) {
    if (t.Port == port && t.Proto == "tcp") n += closeTunnel(t.ID, reason);
  }
  return n;
}

int Service::closeAgentSessions(int64_t user_id, std::string_view reason) const {
  return directory().CloseUserSessions(user_id, reason);
}

int Service::revokeAccess(const Context& ctx, int64_t user_id, std::string_view reason) const {
  int n = closeAgentSessions(user_id, reason);
  // Deleted even when the caller has gone, and a failure does not hide the count of agent sessions
  // already closed.
  if (qv::Error err = Store->DeleteUserSessions(WithoutCancel(ctx), user_id)) {
    log().Error("service: delete web sessions of suspended user",
                {{"user", user_id}, {"err", err}});
  }
  return n;
}

void Service::invalidateUser(int64_t user_id) const {
  if (Plans) Plans->InvalidateUser(user_id);
}

void Service::invalidatePlan(int64_t plan_id) const {
  if (Plans) Plans->InvalidatePlan(plan_id);
}

void Service::forgetKeys(int64_t user_id) const {
  if (Keys) Keys->ForgetUser(user_id);
}

// ---- Text functions ----

namespace {

bool isTrimSpace(char32_t r) { return utf8::IsSpace(r); }

// s without leading and trailing Unicode white space (invalid bytes kept).
std::string_view trimUnicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    std::size_t n = utf8::Decode(s, b, &r);
    if (n == 0 || !isTrimSpace(r)) break;
    b += n;
  }
  std::size_t e = s.size();
  // For "a" followed by U+3000 (bytes 61 E3 80 80), the step back goes from index 3 to 1, decodes
  // three bytes and leaves only "a". It goes back four bytes at most, the longest UTF-8 sequence.
  while (e > b) {
    // Step back to the start of the last sequence.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    char32_t r;
    std::size_t n = utf8::Decode(s, st, &r);
    // The decoded rune must end exactly at e; otherwise stray continuation bytes follow it, and
    // these are kept.
    if (n == 0 || st + n != e || !isTrimSpace(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace

CleanText cleanText(std::string_view s) {
  CleanText out;
  std::string_view t = trimUnicode(s);
  out.text = std::string(t);
  out.ok = true;
  for (std::size_t i = 0; i < t.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(t, i, &r);
    if (n == 0) {
      out.ok = false;
      break;
    }
    // Checked after trimming, so a tab or line break at either end is accepted and dropped, while
    // "Bo\tb" is refused.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      out.ok = false;
      break;
    }
    i += n;
  }
  return out;
}

std::string plural(int64_t n, std::string_view noun) {
  std::string out = fmt::format("{} {}", n, noun);
  if (n == 1) return out;
  if (noun.ends_with("s") || noun.ends_with("x") || noun.ends_with("sh") || noun.ends_with("ch")) {
    out += "es";
  } else {
    out += "s";
  }
  return out;
}

namespace {
// Declared early because sentence calls it before its definition in the unnamed namespace below.
char32_t upperRune(char32_t r);
}

std::string sentence(std::string_view s) {
  std::string_view t = trimUnicode(s);
  if (t.empty()) return "";
  std::string out;
  char32_t r;
  std::size_t n = utf8::Decode(t, 0, &r);
  // Text that starts with an invalid byte keeps its beginning unchanged.
  if (n == 0) {
    out = std::string(t);
  } else {
    utf8::Append(out, upperRune(r));
    out.append(t.substr(n));
  }
  // The text is not empty here, as back() requires. Looking at one byte is enough, since the bytes
  // of a multi-byte rune never equal an ASCII mark.
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out.push_back('.');
  return out;
}

Time storeTime(Time t) { return Time::FromUnix(t.Unix()); }

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = utf8::DecodeOrError(s, i);
    // Moves on by at least one byte, so the loop ends on any input.
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::string clipRunes(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size()) {
    // Tested only while bytes remain, so a text of exactly n runes is returned untouched. With n =
    // 3, "ab cd" is cut to "ab " and trimmed to "ab", but "ab " itself keeps its space.
    if (count == n) return std::string(trimUnicode(s.substr(0, i)));
    auto [r, len] = utf8::DecodeOrError(s, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(s);
}

namespace {

// Unicode upper case of one rune, for the first letter of a sentence: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic, which covers the error
// texts this system produces; other runes stay as they are.
char32_t upperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  // 0xF7 is the division sign, which sits among the letters but has no capital.
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F && r != 0x131 && r != 0x138 && r != 0x149) {
    // In these two stretches the small letter has the even code, as 0x13A for 0x139; the next line
    // handles pairs where it is the odd one, as 0x101 for 0x100.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
    return (r % 2 == 1) ? r - 1 : r;
  }
  // 0x3C2, the final sigma, is left out because the code 32 below it is not a letter.
  if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  // These capitals lie 80 below instead of 32, so 0x451 becomes 0x401.
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  return r;
}

}  // namespace

}  // namespace qv::service
