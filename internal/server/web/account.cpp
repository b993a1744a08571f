// The account pages (sign-up, login, logout, password reset) and the single
// sign-on endpoint.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/form.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/web_service.h"
#include "internal/server/store/store.h"
#include "internal/server/web/handler.h"

namespace qv::web {

namespace {

// Accepts a path with a single leading slash. "//host" and "/\host" are refused because browsers
// may read them as another host, and backslashes or control characters are refused anywhere in the
// text. A lone "/" passes.
bool localPath(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  if (s.size() > 1 && (s[1] == '/' || s[1] == '\\')) return false;
  // Reading the bytes as unsigned keeps those above 127 from turning negative and failing the test
  // for control characters.
  for (unsigned char c : s) {
    if (c < 32 || c == 127 || c == '\\') return false;
  }
  return true;
}

const char* const kTooManyNetwork =
    "Too many attempts from your network. Please wait a few minutes and try again.";
const char* const kMismatch = "The two passwords do not match.";

std::string suspendedText() {
  return "This account has been suspended. Contact " + std::string(kSupportEmail) +
         " if you think this is a mistake.";
}

ui::Flash err(std::string m) { return {"error", std::move(m)}; }

}  // namespace

// Turns a requested destination into a path on this site that may go into a redirect. The text is
// trimmed, checked, parsed, cleaned, rebuilt with its query and fragment, and checked once more; a
// failure at any stage gives /dashboard, as empty input does.
std::string safeNext(std::string_view text) {
  const std::string fallback = "/dashboard";
  std::string t(qv::TrimSpace(text));
  if (!localPath(t)) return fallback;
  auto ref = boost::urls::parse_relative_ref(t);
  if (!ref) return fallback;
  const auto& u = *ref;
  if (u.has_scheme() || u.has_authority()) return fallback;
  std::string path(u.encoded_path());
  if (!path.starts_with('/')) return fallback;
  std::string cleaned = http::CleanPath(path);
  // CleanPath keeps a trailing slash; drop it for the comparisons.
  std::string bare = cleaned;
  // "/login/" and "/login" must compare equal below, so the trailing slash goes, except for the
  // root, which is nothing but a slash.
  if (bare.size() > 1 && bare.ends_with('/')) bare.pop_back();
  // The sign-in pages are no useful destination after signing in, and /logout would invite the
  // user straight out again. The added slash limits the prefix match to whole segments: "/login/x"
  // is refused while "/loginx" is not.
  for (std::string_view p : {"/login", "/signup", "/logout", "/forgot", "/reset", "/sso"}) {
    if (bare == p || bare.starts_with(std::string(p) + "/")) return fallback;
  }
  // The trailing slash of the requested path is put back, so "/a/" stays "/a/". The root already
  // has its slash and must not become "//".
  std::string out = (path.ends_with('/') && bare != "/") ? bare + "/" : bare;
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  // Cleaning and joining have produced a new string, so the rules checked on the input are checked
  // again on what is returned.
  if (!localPath(out)) return fallback;
  return out;
}

// The shared exit for these pages. It forbids caching, because they can carry email addresses and
// tokens, and it passes a null plan where the dashboard pages pass the user's plan.
void handler::authPage(http::ResponseWriter& w, const http::Request& r, int status,
                       std::string_view name, std::string_view title, std::string_view active,
                       tmpl::Value data, std::vector<ui::Flash> flashes) {
  w.Header().Set("Cache-Control", "no-store");
  page(w, r, status, name, title, "auth", active, nullptr, std::move(flashes), std::move(data));
}

void handler::renderSignup(http::ResponseWriter& w, const http::Request& r, int status,
                           std::string_view email, std::string_view name,
                           std::vector<ui::Flash> fl) {
  signupData d;
  d.Email = std::string(email);
  d.Name = std::string(name);
  // An unset option counts as enabled; sign-up is disabled only by an explicit false.
  d.Disabled = cfg->SignupEnabled.has_value() && !*cfg->SignupEnabled;
  d.SupportEmail = std::string(kSupportEmail);
  // The plan is decoration here. Without a default plan the page simply lacks its name, and
  // another store error is logged while the form still renders.
  auto plan = st->DefaultPlan(r.ctx);
  if (plan.ok()) {
    d.PlanName = plan->Name;
    d.FreePlan = plan->PriceCents == 0;
  } else if (!Is(plan.error(), store::ErrNotFound)) {
    log.Warn("web: signup: default plan", {{"err", plan.error()}});
  }
  authPage(w, r, status, "signup.html", "Sign up", "signup", tmpl::ToValue(d), std::move(fl));
}

void handler::renderLogin(http::ResponseWriter& w, const http::Request& r, int status,
                          std::string_view email, std::string_view next,
                          std::vector<ui::Flash> fl) {
  loginData d;
  d.Email = std::string(email);
  // The default destination is left out of the form. When the empty field comes back, safeNext
  // turns it into /dashboard again, so nothing is lost.
  d.Next = next == "/dashboard" ? "" : std::string(next);
  d.SignupAllowed = cfg->SignupEnabled.value_or(true);
  d.PortalURL = portalURL();
  d.PortalHost = portalHost();
  d.PortalName = std::string(kPortalName);
  d.ResetOff = resetOff();
  authPage(w, r, status, "login.html", "Log in", "login", tmpl::ToValue(d), std::move(fl));
}

void handler::renderForgot(http::ResponseWriter& w, const http::Request& r, int status,
                           std::string_view email, bool sent, std::vector<ui::Flash> fl) {
  forgotData d{std::string(email), sent, portalURL(), std::string(kPortalName), resetOff()};
  authPage(w, r, status, "forgot.html", "Reset your password", "login", tmpl::ToValue(d),
           std::move(fl));
}

// Tells whether a reset token can still be used. The used pointer may be null; otherwise it is set
// on every path, and it lets the page tell a spent token from an unknown one.
bool handler::resetUsable(const http::Request& r, std::string_view token, bool* used) {
  if (used) *used = false;
  // Overlong input is turned away before it costs a hash and a store query.
  if (token.empty() || token.size() > 256) return false;
  // The store is queried by the token's SHA-256 in hex, not by the token itself.
  auto reset = st->GetPasswordReset(r.ctx, auth::sha256Hex(token));
  if (!reset.ok()) {
    if (!Is(reset.error(), store::ErrNotFound)) {
      log.Warn("web: reset: lookup token", {{"err", reset.error()}});
    }
    return false;
  }
  // A zero UsedAt means that the token has not been spent.
  if (used) *used = reset->UsedAt != Time{};
  return reset->Usable(now());
}

void handler::renderReset(http::ResponseWriter& w, const http::Request& r, int status,
                          std::string_view token, std::vector<ui::Flash> fl) {
  resetData d;
  d.Valid = resetUsable(r, token, &d.Used);
  // The token is written into the form only while it is usable; otherwise the page gets an empty
  // one.
  if (d.Valid) d.Token = std::string(token);
  authPage(w, r, status, "reset.html", "Choose a new password", "login", tmpl::ToValue(d),
           std::move(fl));
}

// A signed-in user has no need of the form, and a configured portal takes over sign-up, so both
// are redirected before anything renders.
void handler::signupForm(http::ResponseWriter& w, const http::Request& r) {
  if (auth::UserFromContext(r.ctx)) return http::Redirect(w, r, "/dashboard", 303);
  if (!portalURL().empty()) return http::Redirect(w, r, portalURL(), 302);
  renderSignup(w, r, 200, "", "", {});
}

void handler::signupSubmit(http::ResponseWriter& w, const http::Request& r) {
  if (auth::UserFromContext(r.ctx)) return http::Redirect(w, r, "/dashboard", 303);
  // 303 makes the browser follow with a GET, so the submitted form is not posted on to the portal.
  if (!portalURL().empty()) return http::Redirect(w, r, portalURL(), 303);
  // A POST can arrive without the form having been shown, so the setting is enforced here as well
  // as displayed by renderSignup.
  if (cfg->SignupEnabled.has_value() && !*cfg->SignupEnabled) {
    return renderSignup(w, r, 403, "", "", {});
  }
  const http::Form* f = formOf(r);
  if (!f) return renderSignup(w, r, 400, "", "", {err(std::string(kUnreadableForm))});
  std::string email(qv::TrimSpace(f->values.Get("email")));
  std::string name(qv::TrimSpace(f->values.Get("name")));
  std::string password(f->values.Get("password"));
  std::string confirm(f->values.Get("password_confirm"));
  // The prefix gives sign-up its own key, apart from login, forgot and reset. The limiter is asked
  // before the passwords are compared, so mismatched submissions pass through it too.
  if (!auth->AllowLogin("signup|" + auth::ClientRateKey(r))) {
    return renderSignup(w, r, 429, email, name, {err(kTooManyNetwork)});
  }
  if (password != confirm) return renderSignup(w, r, 400, email, name, {err(kMismatch)});
  auto self = shared_from_this();
  // The callback holds a copy of the request and a shared reference to the handler, so neither
  // depends on this call's frame. The response writer is captured by reference and has to stay
  // alive until the callback has answered.
  auto req = std::make_shared<http::Request>(r);
  withPasswordGate(r, [self, req, &w, email, name, password](gateSlot slot) {
    const http::Request& r = *req;
    // An empty slot means that the gate granted no turn. The form comes back with a 503 and the
    // typed email and name, but never the password.
    if (!slot) {
      passwordBusy(w);
      return self->renderSignup(w, r, 503, email, name, {err(std::string(kBusyFlash))});
    }
    auto res = self->svc->Signup(r.ctx, email, name, password);
    // The slot covers the password work alone; giving it back here lets the next request start
    // while this one opens a session and renders.
    slot.release();
    if (!res.ok()) {
      auto [status, fl] = self->formError(r, "signup", res.error());
      return self->renderSignup(w, r, status, email, name, {fl});
    }
    store::User user = res->user;
    // The account exists by now, so a failed login must not show the sign-up form again, where a
    // second try would be for an account already created. The user is sent to log in instead.
    if (Error e = self->auth->Login(w, r, user)) {
      self->log.Error("web: signup: login", {{"user_id", user.ID}, {"err", e}});
      return self->redirect(w, r, "/login",
                            {{"info", "Your account was created. Please log in to continue."}});
    }
    // The session was opened during this request, so its key is read from the response; the
    // request still carries the earlier cookies. Without a key the token is filed under the user,
    // for example "u:42".
    std::string key = loginSessionKey(w, self->auth->SessionCookieName());
    if (key.empty()) key = "u:" + std::to_string(user.ID);
    self->secrets->put(key, res->token, "default");
    self->redirect(w, r, "/dashboard/welcome",
                   {{"success", "Welcome to Quorvane! Your account is ready."}});
  });
}

void handler::loginForm(http::ResponseWriter& w, const http::Request& r) {
  // The destination is checked before either use, the redirect for a signed-in user and the hidden
  // value in the form.
  std::string next = safeNext(r.Query().Get("next"));
  if (auth::UserFromContext(r.ctx)) return http::Redirect(w, r, next, 303);
  renderLogin(w, r, 200, "", next, {});
}

void handler::loginSubmit(http::ResponseWriter& w, const http::Request& r) {
  const http::Form* f = formOf(r);
  if (!f) return renderLogin(w, r, 400, "", "", {err(std::string(kUnreadableForm))});
  std::string email(qv::TrimSpace(f->values.Get("email")));
  std::string next = safeNext(f->values.Get("next"));
  std::string password(f->values.Get("password"));
  std::string c = auth::ClientRateKey(r);
  std::string e = emailKey(email);
  // Three limits apply in turn: the network, the network together with the email, and failures on
  // the account from whatever network. Evaluation stops at the first refusal, so a request stopped
  // by the network limit does not reach the others.
  bool blocked = !auth->AllowLogin("login|" + c) || !auth->AllowLogin("login|" + c + "|" + e) ||
                 accountFails->blocked(e, now());
  if (blocked) {
    // The header is in seconds, so this asks clients to wait ten minutes.
    w.Header().Set("Retry-After", "600");
    return renderLogin(w, r, 429, email, next,
                       {err("Too many login attempts. Please wait a few minutes and try again.")});
  }
  auto self = shared_from_this();
  auto req = std::make_shared<http::Request>(r);
  withPasswordGate(r, [self, req, &w, email, next, password, e](gateSlot slot) {
    const http::Request& r = *req;
    if (!slot) {
      passwordBusy(w);
      return self->renderLogin(w, r, 503, email, next, {err(std::string(kBusyFlash))});
    }
    auto user = self->svc->Authenticate(r.ctx, email, password);
    slot.release();
    if (!user.ok()) {
      std::string code = service::CodeOf(user.error());
      // Only rejected credentials count against the account. A server fault or a suspension says
      // nothing about guessing, and a blank email has no account to charge.
      if (code == "unauthorized" && !e.empty()) self->accountFails->fail(e, self->now());
      if (code == "internal") {
        auto [status, fl] = self->formError(r, "login", user.error());
        return self->renderLogin(w, r, status, email, next, {fl});
      }
      if (code == "forbidden") return self->renderLogin(w, r, 403, email, next, {err(suspendedText())});
      // The codes left over share one message, so the answer does not reveal whether the email or
      // the password was wrong.
      return self->renderLogin(w, r, 401, email, next, {err("Invalid email or password.")});
    }
    if (Error le = self->auth->Login(w, r, *user)) {
      // A suspension can also surface when the session is created, after the password was
      // accepted, and gets the same page as above.
      if (Is(le, auth::ErrAccountSuspended)) {
        return self->renderLogin(w, r, 403, email, next, {err(suspendedText())});
      }
      self->log.Error("web: login: create session", {{"user_id", user->ID}, {"err", le}});
      return self->renderLogin(w, r, 500, email, next, {err(std::string(kGenericError))});
    }
    http::Redirect(w, r, next, 303);
  });
}

void handler::logoutForm(http::ResponseWriter& w, const http::Request& r) {
  auto u = auth::UserFromContext(r.ctx);
  if (!u) return http::Redirect(w, r, "/login", 303);
  authPage(w, r, 200, "logout.html", "Log out", "", tmpl::ToValue(logoutData{u->Email}), {});
}

void handler::logout(http::ResponseWriter& w, const http::Request& r) {
  // The pending one-time token is discarded under the key of the session that is about to end, so
  // that it does not outlive the logout.
  secrets->drop(sessionKey(r));
  auth->Logout(w, r);
  redirect(w, r, "/login", {{"success", "You have been logged out."}});
}

void handler::forgotForm(http::ResponseWriter& w, const http::Request& r) {
  renderForgot(w, r, 200, "", r.Query().Get("sent") == "1", {});
}

// Success redirects to ?sent=1, which forgotForm shows as the confirmation, so reloading that page
// does not send the request again. The confirmation does not say whether the address has an
// account.
void handler::forgotSubmit(http::ResponseWriter& w, const http::Request& r) {
  const http::Form* f = formOf(r);
  if (!f) return renderForgot(w, r, 400, "", false, {err(std::string(kUnreadableForm))});
  std::string email(qv::TrimSpace(f->values.Get("email")));
  if (!auth->AllowLogin("forgot|" + auth::ClientRateKey(r))) {
    return renderForgot(w, r, 429, email, false, {err(kTooManyNetwork)});
  }
  if (Error e = svc->RequestPasswordReset(r.ctx, email)) {
    auto [status, fl] = formError(r, "forgot", e);
    return renderForgot(w, r, status, email, false, {fl});
  }
  http::Redirect(w, r, "/forgot?sent=1", 303);
}

void handler::resetForm(http::ResponseWriter& w, const http::Request& r) {
  renderReset(w, r, 200, qv::TrimSpace(r.Query().Get("token")), {});
}

void handler::resetSubmit(http::ResponseWriter& w, const http::Request& r) {
  const http::Form* f = formOf(r);
  if (!f) return renderReset(w, r, 400, "", {err(std::string(kUnreadableForm))});
  std::string token(qv::TrimSpace(f->values.Get("token")));
  std::string password(f->values.Get("password"));
  std::string confirm(f->values.Get("password_confirm"));
  if (!auth->AllowLogin("reset|" + auth::ClientRateKey(r))) {
    // The token goes back into the page so the user can try again without reopening the email;
    // renderReset looks it up afresh first.
    return renderReset(w, r, 429, token, {err(kTooManyNetwork)});
  }
  if (password != confirm) return renderReset(w, r, 400, token, {err(kMismatch)});
  auto self = shared_from_this();
  auto req = std::make_shared<http::Request>(r);
  withPasswordGate(r, [self, req, &w, token, password](gateSlot slot) {
    const http::Request& r = *req;
    if (!slot) {
      passwordBusy(w);
      return self->renderReset(w, r, 503, token, {err(std::string(kBusyFlash))});
    }
    Error e = self->svc->ResetPassword(r.ctx, token, password);
    slot.release();
    if (e) {
      auto [status, fl] = self->formError(r, "reset password", e);
      return self->renderReset(w, r, status, token, {fl});
    }
    // A token waiting under this browser's session is dropped before the user is sent to log in
    // with the new password.
    self->secrets->drop(sessionKey(r));
    self->redirect(w, r, "/login",
                   {{"success", "Your password has been reset. Log in with your new password."}});
  });
}

// ---- single sign-on ----

void handler::sso(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  // The sign-in token is part of the URL, and this header keeps browsers from passing that URL on
  // as the referrer.
  w.Header().Set("Referrer-Policy", "no-referrer");
  // A link works once, so a HEAD request, as sent by link previews, is answered before the token
  // is touched.
  if (r.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  // A link opened in the browser carries the token in the query, while the confirmation page posts
  // it as a form field.
  std::string token =
      r.method == "POST" ? formValue(r, "token") : std::string(r.Query().Get("token"));
  // The link is spent here, before it is known whether the user has to confirm. That is why
  // ssoConfirm needs a new one.
  auto link = svc->ConsumeLoginLink(r.ctx, token);
  if (!link.ok()) return ssoFailed(w, r, link.error());
  auto current = auth::UserFromContext(r.ctx);
  // Login goes ahead when nobody is signed in, when the link is for the same account, or when a
  // POST confirms the switch. What remains is a GET for a different account, which must not
  // replace the session silently.
  if (!current || current->ID == link->user.ID || r.method == "POST") {
    secrets->drop(sessionKey(r));
    store::User user = link->user;
    if (Error e = auth->Login(w, r, user)) {
      if (!Is(e, auth::ErrAccountSuspended)) {
        log.Error("web: sso: create session", {{"user_id", user.ID}, {"err", e}});
      }
      return ssoFailed(w, r, e);
    }
    return http::Redirect(w, r, safeNext(link->redirect), 303);
  }
  ssoConfirm(w, r, *current, link->user, link->redirect);
}

void handler::ssoConfirm(http::ResponseWriter& w, const http::Request& r,
                         const store::User& current, const store::User& target,
                         std::string_view target_path) {
  // The original link is already consumed, so a new one for the same user and destination supplies
  // the token that the confirmation form posts back to sso.
  auto link = svc->ReissueLoginLink(r.ctx, &target, target_path);
  if (!link.ok()) return ssoFailed(w, r, link.error());
  std::string token;
  // The service returns a whole URL and the form needs just its token parameter. An unparsable URL
  // leaves the token empty, which the check below turns into an error page.
  if (auto u = boost::urls::parse_uri_reference(link->url); u) {
    for (auto p : u->params()) {
      if (p.key == "token") {
        token = p.value;
        break;
      }
    }
  }
  if (token.empty()) {
    log.Error("web: sso: re-issued login link has no token", {{"user_id", target.ID}});
    return ssoFailed(w, r, Error::New("web: sso: re-issued login link has no token"));
  }
  log.Info("web: sso: account switch needs confirmation",
           {{"user_id", current.ID}, {"target_user_id", target.ID}});
  ssoData d;
  d.Title = "Switch accounts?";
  d.Message = "This sign-in link is for another account than the one you are signed in to.";
  d.PortalURL = portalURL();
  d.PortalName = std::string(kPortalName);
  d.Confirm = true;
  d.Current = current.Email;
  d.Target = target.Email;
  d.Token = token;
  authPage(w, r, 200, "sso.html", d.Title, "login", tmpl::ToValue(d), {});
}

void handler::ssoFailed(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  ssoData d;
  d.PortalURL = portalURL();
  d.PortalName = std::string(kPortalName);
  // This default stands for internal errors; the other branches replace it.
  int status = 500;
  std::string code = service::CodeOf(e);
  // The two specific errors are tested before the general codes, so that they keep their own
  // titles and statuses whatever code they carry.
  if (Is(e, service::ErrLoginLinkInvalid)) {
    status = 401;
    d.Title = "This sign-in link has expired";
    d.Message =
        "Sign-in links work once and only for a minute. Open the tunnel dashboard again from "
        "your Quorvane Cloud account to get a new one.";
  } else if (Is(e, auth::ErrAccountSuspended)) {
    status = 403;
    d.Title = "This account is suspended";
    d.Message = suspendedText();
  } else if (code == "forbidden") {
    status = 403;
    d.Title = "Sign in with your password";
    d.Message = service::PublicMessage(e);
    d.Staff = true;
  } else if (code == "internal") {
    d.Title = "We could not sign you in";
    d.Message = std::string(kGenericError);
  } else {
    status = service::HTTPStatus(e);
    d.Title = "We could not sign you in";
    d.Message = service::PublicMessage(e);
  }
  authPage(w, r, status, "sso.html", d.Title, "login", tmpl::ToValue(d), {});
}

}  // namespace qv::web
