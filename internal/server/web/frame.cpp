// The website's frame: construction, the route table, the security headers,
// the body limit, page assembly, error pages and flashes, and the small
// request functions every page uses.
#include <boost/asio/awaitable.hpp>
#include <charconv>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/cookie.h"
#include "internal/platform/http/form.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/web_service.h"
#include "internal/server/store/store.h"
#include "internal/server/web/downloads.h"
#include "internal/server/web/downloads_internal.h"
#include "internal/server/web/handler.h"

namespace qv::embed {
// Just the address of the embedded files is passed on here, so the incomplete type is enough.
class FS;
}

namespace qv::web {

const embed::FS& EmbeddedTemplates();

namespace asio = boost::asio;

namespace {

// The key of the gate deferral in a request's context.
const char kGateKey = 0;
// The hand-over between a handler and its route: syncRoute::Serve puts an empty one into the
// request's context, withPasswordGate fills it from inside the handler, and Serve runs next once
// the chain has returned.
struct gateDeferral {
  gatedWork next;
};

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// One route: the synchronous chain on the blocking pool, with the body
// limit for methods that carry forms, and then the work a handler left for
// after the password gate. The wait for a place is an await here on the
// request's loop, so waiting logins hold no thread of the pool.
class syncRoute final : public http::Handler {
 public:
  // Members are initialised in the order they are declared, so limited_ is built from chain before
  // open_ moves it away. Swapping the two fields would build limited_ from a moved-from pointer.
  syncRoute(std::shared_ptr<passwordGate> gate, std::shared_ptr<http::SyncHandler> chain)
      : gate_(std::move(gate)),
        limited_(http::Sync(chain, http::SyncOptions{.max_body_bytes = kMaxBody,
                                                     .over_limit_to_handler = true})),
        open_(http::Sync(std::move(chain))) {}

  asio::awaitable<void> Serve(Context ctx, http::Request& req, http::ResponseWriter& w) override {
    auto d = std::make_shared<gateDeferral>();
    // The key is the address of kGateKey, not its value, so it cannot collide with another key.
    // The handler finds the deferral through r.ctx, which is why the request's own context is
    // replaced.
    req.ctx = WithValue(req.ctx, &kGateKey, d);
    co_await (safeMethod(req.method) ? open_ : limited_)->Serve(ctx, req, w);
    // The chain has finished here, so next is set exactly when the handler called
    // withPasswordGate; other requests end at this point without touching the gate.
    if (!d->next) co_return;
    gatedWork next = std::move(d->next);
    gateSlot slot = co_await gate_->acquire(req.ctx);
    // next and slot are captured by reference. They live in this coroutine's frame, which stays in
    // place until the awaited call is done. The slot is moved into the work, which then decides
    // how long the place is held.
    co_await qv::Blocking([&next, &slot] { next(std::move(slot)); });
  }

 private:
  std::shared_ptr<passwordGate> gate_;
  http::HandlerPtr limited_, open_;
};

// Wraps the whole router, so pages, static files, downloads and the 404 page get the same headers.
// They are set before the inner handler runs because headers can't be added once a response has
// started; a handler may still replace one.
class secured final : public http::Handler {
 public:
  explicit secured(http::HandlerPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> Serve(Context ctx, http::Request& req, http::ResponseWriter& w) override {
    securityHeaders(w, req);
    co_await inner_->Serve(std::move(ctx), req, w);
  }

 private:
  http::HandlerPtr inner_;
};

}  // namespace

void securityHeaders(http::ResponseWriter& w, const http::Request& r) {
  auto& h = w.Header();
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  // Inline styles are allowed but inline scripts are not: a script added to a template has to be a
  // file served from this origin, or browsers will refuse to run it. frame-ancestors repeats
  // X-Frame-Options for browsers that follow the policy instead.
  h.Set("Content-Security-Policy",
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
        "frame-ancestors 'none'");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  // Browsers ignore this header over plain HTTP, so it is sent on TLS connections alone. The age
  // is in seconds: 365 days of 86400.
  if (r.IsTLS()) h.Set("Strict-Transport-Security", "max-age=31536000");
}

void SecurityHeaders(http::ResponseWriter& w, const http::Request& r) { securityHeaders(w, r); }

// Builds the handler in dependency order and returns an error instead of a half-built one when a
// required part is absent or the templates or install scripts don't load. Dir is stored unchecked,
// and a missing Logger falls back to the default one.
Result<std::shared_ptr<handler>> newHandler(Deps d) {
  if (!d.Cfg || !d.Store || !d.Auth || !d.Svc) {
    return Error::New("web: Deps.Cfg, Deps.Store, Deps.Auth and Deps.Svc are required");
  }
  auto h = std::make_shared<handler>();
  h->cfg = d.Cfg;
  h->st = d.Store;
  h->auth = d.Auth;
  h->svc = d.Svc;
  h->dir = d.Dir;
  h->log = d.Logger ? *d.Logger : log::Logger::Default();
  auto r = ui::NewRenderer(&EmbeddedTemplates(), {"*.html", "partials/*.html"});
  if (!r.ok()) return Wrap(r.error(), "web: templates");
  h->render = *r;
  auto scripts = parseInstallScripts();
  if (!scripts.ok()) return Wrap(scripts.error(), "web: install scripts");
  h->scripts = *scripts;
  // This must come before the codec, the secret store and the failure limiter, which all take
  // h->clock. Sharing the service's clock keeps their expiry times in step; a null one would
  // quietly put the codec on the wall clock.
  h->clock = &d.Svc->clock();
  // The cookie's Secure flag follows the configured public scheme, not the connection a request
  // arrives on. The comparison ignores case, so "HTTPS" counts as well.
  h->flash =
      std::make_unique<flashCodec>(qv::ToLower(h->cfg->PublicScheme) == "https", h->clock);
  h->secrets = std::make_unique<secretStore>(h->clock);
  h->accountFails = std::make_unique<failureLimiter>(20, std::chrono::minutes(10), 50000);
  h->pwGate = std::make_shared<passwordGate>(passwordGateSlots(), std::chrono::seconds(3));
  return h;
}

Result<http::HandlerPtr> New(Deps d) {
  auto h = newHandler(std::move(d));
  if (!h.ok()) return h.error();
  return siteOf(*h);
}

http::HandlerPtr siteOf(const std::shared_ptr<handler>& h) {
  return std::make_shared<secured>(h->routes());
}

// Requires a handler already owned by a shared_ptr, as newHandler makes it; otherwise
// shared_from_this throws std::bad_weak_ptr.
std::shared_ptr<http::Router> handler::routes() {
  auto mux = std::make_shared<http::Router>();
  auto self = shared_from_this();
  auto add = [&](std::string_view pattern, void (handler::*fn)(http::ResponseWriter&,
                                                               const http::Request&),
                 bool signed_in) {
    // The router owns the routes and the handler owns nothing of them, so
    // the routes keep the handler alive.
    http::SyncHandlerFunc call = [self, fn](http::ResponseWriter& w, const http::Request& r) {
      ((*self).*fn)(w, r);
    };
    auto inner = http::SyncHandlerOf(std::move(call));
    if (signed_in) inner = auth->RequireUser(inner);
    // The chain is built from the inside out: a request meets Middleware first, then VerifyCSRF,
    // then RequireUser if the route asks for a signed-in user, and the page method last. Changing
    // the nesting changes which check answers first.
    auto chain = auth->Middleware(auth->VerifyCSRF(inner));
    Error e = mux->Handle(pattern, std::make_shared<syncRoute>(pwGate, chain));
    // A pattern the router refuses is logged and skipped, so the other routes are still
    // registered.
    if (e) log.Error("web: route", {{"pattern", std::string(pattern)}, {"err", e}});
  };
  add("GET /{$}", &handler::landing, false);
  add("GET /pricing", &handler::pricing, false);
  add("GET /docs", &handler::docs, false);
  add("GET /healthz", &handler::healthz, false);
  (void)mux->Handle("GET /static/", ui::StaticHandler("/static/"));
  add("GET /signup", &handler::signupForm, false);
  add("POST /signup", &handler::signupSubmit, false);
  add("GET /login", &handler::loginForm, false);
  add("POST /login", &handler::loginSubmit, false);
  add("GET /logout", &handler::logoutForm, false);
  add("POST /logout", &handler::logout, false);
  add("GET /forgot", &handler::forgotForm, false);
  add("POST /forgot", &handler::forgotSubmit, false);
  add("GET /reset", &handler::resetForm, false);
  add("POST /reset", &handler::resetSubmit, false);
  add("GET /sso", &handler::sso, false);
  add("POST /sso", &handler::sso, false);
  add("GET /dashboard", &handler::home, true);
  {
    // Written out by hand because add takes member functions only. RequireUser sits in front of
    // the redirect, so it meets a visitor without a session before the 301 is sent.
    http::SyncHandlerFunc to_home = [](http::ResponseWriter& w, const http::Request& r) {
      http::Redirect(w, r, "/dashboard", 301);
    };
    auto chain = auth->Middleware(auth->VerifyCSRF(auth->RequireUser(http::SyncHandlerOf(to_home))));
    (void)mux->Handle("GET /dashboard/{$}", std::make_shared<syncRoute>(pwGate, chain));
  }
  add("GET /dashboard/welcome", &handler::welcome, true);
  add("GET /dashboard/tunnels", &handler::tunnels, true);
  add("POST /dashboard/tunnels/{id}/stop", &handler::stopTunnel, true);
  add("GET /dashboard/domains", &handler::domains, true);
  add("POST /dashboard/domains/subdomain", &handler::reserveSubdomain, true);
  add("POST /dashboard/domains/custom", &handler::addCustomDomain, true);
  add("POST /dashboard/domains/{id}/verify", &handler::verifyDomain, true);
  add("POST /dashboard/domains/{id}/delete", &handler::deleteDomain, true);
  add("GET /dashboard/tcp", &handler::tcp, true);
  add("POST /dashboard/tcp/reserve", &handler::reservePort, true);
  add("POST /dashboard/tcp/{id}/release", &handler::releasePort, true);
  add("GET /dashboard/authtokens", &handler::authtokens, true);
  add("POST /dashboard/authtokens", &handler::createToken, true);
  add("POST /dashboard/authtokens/{id}/revoke", &handler::revokeToken, true);
  add("GET /dashboard/usage", &handler::usage, true);
  add("GET /dashboard/billing", &handler::billing, true);
  add("GET /dashboard/account", &handler::account, true);
  add("POST /dashboard/account", &handler::accountSubmit, true);
  // The downloads and install scripts (downloads_routes.cpp); the file
  // route streams from disk, outside the synchronous chain.
  for (auto& rt : downloadRoutes(downloadsFrameOf(self), scripts)) {
    Error e;
    // An async route goes into the router as it is: Middleware, the CSRF check, the body limit and
    // the password gate do not apply to it, though the security headers do. The synchronous ones
    // pass through the usual chain but without RequireUser, so no sign-in is asked for.
    if (rt.async) {
      e = mux->Handle(rt.pattern, rt.async);
    } else {
      auto chain = auth->Middleware(auth->VerifyCSRF(http::SyncHandlerOf(std::move(rt.sync))));
      e = mux->Handle(rt.pattern, std::make_shared<syncRoute>(pwGate, chain));
    }
    if (e) log.Error("web: route", {{"pattern", rt.pattern}, {"err", e}});
  }
  // The pattern for whatever no other route matches. It runs through Middleware like a page,
  // because errorPage looks up the user in the context to choose the frame.
  add("/", &handler::notFound, false);
  return mux;
}

// Stores the work and returns at once; syncRoute::Serve runs it after the handler has returned.
// The work must therefore own what it captures, not refer to the handler's locals, and the handler
// should leave the response to it. A second call in the same request replaces the first work.
void handler::withPasswordGate(const http::Request& r, gatedWork work) {
  auto d = std::static_pointer_cast<const gateDeferral>(r.ctx.Value(&kGateKey));
  if (!d) {
    // Outside the route wrapper (a direct call): no wait.
    work(pwGate->tryAcquire());
    return;
  }
  // The context hands out a pointer to const, but Serve created the object as non-const, so
  // writing through the cast is defined. Serve reads the field after the chain has finished.
  const_cast<gateDeferral&>(*d).next = std::move(work);
}

bool handler::page(http::ResponseWriter& w, const http::Request& r, int status,
                   std::string_view name, std::string_view title, std::string_view section,
                   std::string_view active, const store::Plan* plan, std::vector<ui::Flash> extra,
                   tmpl::Value data) {
  ui::Page p;
  p.Title = std::string(title);
  p.Section = std::string(section);
  p.Active = std::string(active);
  p.CSRF = auth::CSRFToken(r);
  p.BrandURL = cfg->DashboardURL("/");
  p.Data = std::move(data);
  if (auto u = auth::UserFromContext(r.ctx)) {
    ui::NavUser nu{u->Email, u->Name, "", u->IsAdmin};
    // A caller that has already loaded the plan passes it in and saves the lookup. Otherwise just
    // the dashboard section looks it up, and a failed lookup leaves the plan name empty instead of
    // failing the page.
    if (plan) {
      nu.PlanName = plan->Name;
    } else if (section == "dashboard") {
      auto pl = st->GetPlan(r.ctx, u->PlanID);
      if (pl.ok()) nu.PlanName = pl->Name;
    }
    p.User = std::move(nu);
  }
  // take adds a Set-Cookie header to clear the cookie, so it has to run before Render writes the
  // response. Messages from the cookie come first, those of the current request after them.
  p.Flashes = flash->take(w, r);
  for (auto& f : extra) p.Flashes.push_back(std::move(f));
  return render->Render(w, status, name, p);
}

void handler::errorPage(http::ResponseWriter& w, const http::Request& r, int status,
                        std::string_view title, std::string_view message) {
  // Both conditions count: a signed-in user on an unknown address outside /dashboard gets the
  // public frame, and so does a visitor without a session inside it.
  bool dash = auth::UserFromContext(r.ctx) && r.path.starts_with("/dashboard");
  page(w, r, status, "error.html", title, dash ? "dashboard" : "public", "", nullptr, {},
       tmpl::ToValue(errorData{status, std::string(title), std::string(message)}));
}

void handler::notFound(http::ResponseWriter& w, const http::Request& r) {
  errorPage(w, r, 404, "Page not found", "The page you are looking for does not exist or has moved.");
}

void handler::logFailure(const http::Request& r, std::string_view what, const Error& err) {
  // Once the request's context has ended, whatever error follows is likely a consequence of that,
  // so the context is tested as well as the error itself.
  if (Is(err, ErrCanceled) || r.ctx.Err()) return;
  log.Error("web: " + std::string(what),
            {{"err", err}, {"path", r.path}, {"user_id", userID(r)}});
}

void handler::serverError(http::ResponseWriter& w, const http::Request& r, std::string_view what,
                          const Error& err) {
  // logFailure makes the same test, but here it must also keep the error page from being rendered.
  if (Is(err, ErrCanceled) || r.ctx.Err()) {
    // The client went away: nothing to log or to answer.
    return;
  }
  logFailure(r, what, err);
  // A positive number of seconds selects the 503 with the service's public message. Retry-After is
  // set before errorPage, which writes the response. Other errors get the generic text, and their
  // details go to the log alone.
  if (int retry = service::RetryAfterSeconds(err); retry > 0) {
    w.Header().Set("Retry-After", std::to_string(retry));
    errorPage(w, r, 503, "Out of disk space", service::PublicMessage(err));
    return;
  }
  errorPage(w, r, 500, "Something went wrong", kGenericError);
}

void handler::redirect(http::ResponseWriter& w, const http::Request& r, std::string_view target,
                       std::vector<ui::Flash> flashes) {
  // The flash cookie is a header, so it is set before Redirect answers. The 303 makes the browser
  // fetch the target with GET after a POST, so reloading that page does not send the form again.
  flash->set(w, flashes);
  http::Redirect(w, r, target, 303);
}

ui::Flash handler::errorFlash(const http::Request& r, std::string_view what, const Error& err) {
  // An error with a code other than "internal" has a public message, which is shown shortened to
  // what a flash can carry. An internal one is logged and replaced by the generic text.
  if (service::CodeOf(err) != "internal") {
    return {"error", fitFlashMessage(service::PublicMessage(err))};
  }
  logFailure(r, what, err);
  return {"error", std::string(kGenericError)};
}

std::pair<int, ui::Flash> handler::formError(const http::Request& r, std::string_view what,
                                             const Error& err) {
  return {service::HTTPStatus(err), errorFlash(r, what, err)};
}

std::string handler::dashBase() const {
  std::string b = cfg->DashboardURL("/");
  // Callers append paths such as "/install.sh", so the slash is dropped here to avoid a double
  // one.
  if (b.ends_with('/')) b.pop_back();
  return b;
}

std::string handler::exampleURL() const {
  return cfg->TunnelURL(cfg->TunnelHost("brave-otter-3f9a"));
}

std::string handler::addServerCommand() const {
  std::string agent = cfg->AgentURL();
  // An empty string stands for no command: with the default agent address there is no server to
  // add.
  if (agent == kDefaultAgentURL) return "";
  return "quorvane config add-server " + agent;
}

installInfo handler::install() const {
  installInfo in;
  std::string b = dashBase();
  in.Dashboard = b;
  in.AddServer = addServerCommand();
  in.ExampleURL = exampleURL();
  in.DownloadURL = "/downloads";
  if (b.starts_with("https://")) {
    in.PowerShell = "irm " + b + "/install.ps1 | iex";
    in.Shell = "curl -fsSL " + b + "/install.sh | sh";
    in.PowerShellLines = {in.PowerShell};
    in.ShellLines = {in.Shell};
  } else {
    // Over plain HTTP a script piped into a shell could be swapped on the
    // way: fetch it first, read it, then run it.
    in.ShellLines = {"curl -fsSLo install.sh " + b + "/install.sh", "sh install.sh"};
    in.PowerShellLines = {"irm " + b + "/install.ps1 -OutFile install.ps1",
                          "powershell -ExecutionPolicy Bypass -File .\\install.ps1"};
    // Both branches fill the joined text and the list of lines, so the two forms stay in
    // agreement; here the two steps are joined by a newline.
    in.Shell = in.ShellLines[0] + "\n" + in.ShellLines[1];
    in.PowerShell = in.PowerShellLines[0] + "\n" + in.PowerShellLines[1];
    in.Note = "This server uses plain HTTP: read the script before you run it.";
  }
  // The install scripts fetch a client build from the downloads directory:
  // without one the commands fail, which the pages say beside them. A
  // directory that cannot be read serves nothing either.
  auto list = listDownloads(cfg->DownloadsDir);
  // Starts as true and is cleared by the first file that is not a server build. An unreadable
  // directory, an empty one and one holding server builds alone all end up as missing.
  in.Missing = true;
  if (list.ok()) {
    for (const auto& f : list->files) {
      if (!f.Server) in.Missing = false;
    }
  }
  return in;
}

Result<std::pair<store::User, store::Plan>> handler::userPlan(const http::Request& r) {
  auto u = auth::UserFromContext(r.ctx);
  if (!u) return Error::New("no signed-in user");
  auto p = st->GetPlan(r.ctx, u->PlanID);
  if (!p.ok()) return Wrap(p.error(), fmt::format("load plan {}", u->PlanID));
  return std::pair<store::User, store::Plan>(*u, std::move(*p));
}

std::string handler::portalURL() const {
  // A setting made of blanks becomes empty here, so the callers that test for an empty string
  // treat it as no portal.
  return std::string(qv::TrimSpace(cfg->Integration.PortalURL));
}

bool handler::resetOff() const { return svc && service::reachesNobody(svc->mailer().get()); }

std::string handler::portalHost() const {
  std::string u = portalURL();
  auto scheme = u.find("://");
  if (u.empty() || scheme == std::string::npos) return "";
  std::string rest = u.substr(scheme + 3);
  // The path goes first, so an @ or a colon inside it can't be mistaken for part of the host.
  // After the scheme, "me@shop:8443/a" becomes "me@shop:8443", then "shop:8443" and finally
  // "shop".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it is handled before the port is cut off:
  // "[::1]:8443" gives "::1". Without the closing bracket the result is empty.
  if (rest.starts_with('[')) {
    auto end = rest.find(']');
    return end == std::string::npos ? "" : rest.substr(1, end - 1);
  }
  return rest.substr(0, rest.find(':'));
}

std::string handler::signupURL() const {
  std::string p = portalURL();
  return p.empty() ? "/signup" : p;
}

bool handler::signupOpen() const {
  // A portal takes precedence over the local switch: sign-up counts as open even with
  // SignupEnabled set to false. Without a portal, an unset switch means open.
  if (!portalURL().empty()) return true;
  return cfg->SignupEnabled.value_or(true);
}

std::optional<oneTimeToken> handler::takeToken(const http::Request& r) {
  // The token kept for this session is tried first, then one kept for the user. The prefixes keep
  // the two kinds of key apart: user 7 is looked up as "u:7".
  if (auto t = secrets->take(sessionKey(r))) return t;
  if (auto u = auth::UserFromContext(r.ctx)) return secrets->take("u:" + std::to_string(u->ID));
  return std::nullopt;
}

void handler::healthz(http::ResponseWriter& w, const http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // no-store keeps a cache from answering a health check in place of the running process. Both
  // headers must be set before WriteHeader.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write("ok");
}

int64_t userID(const http::Request& r) {
  auto u = auth::UserFromContext(r.ctx);
  return u ? u->ID : 0;
}

std::optional<int64_t> pathID(const http::Request& r) {
  std::string_view v = r.PathValue("id");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // from_chars skips no blanks and takes no plus sign, and it must consume the whole text: "12"
  // gives 12, while "12x", "0", "-3" and a number too large for int64_t give nothing.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

std::string sessionKey(const http::Request& r) {
  auto s = auth::SessionFromContext(r.ctx);
  return s ? "s:" + s->ID : "";
}

const http::Form* formOf(const http::Request& r) {
  auto f = r.BodyForm();
  return f.ok() ? f->get() : nullptr;
}

std::string formValue(const http::Request& r, std::string_view key) {
  const http::Form* f = formOf(r);
  // A body that can't be read as a form gives an empty string, just like an empty field, so a
  // caller that must tell them apart has to use formOf.
  return f ? std::string(f->values.Get(key)) : std::string();
}

// Sets the header alone; the caller still writes the status and the body, and has to call this
// before doing so.
void passwordBusy(http::ResponseWriter& w) { w.Header().Set("Retry-After", "5"); }

// Finds the session cookie among the headers waiting on the response, since the request came in
// before that cookie existed. The result has the "s:" form of sessionKey, built from the SHA-256
// of the cookie's value, or is empty when no live cookie of that name is set.
std::string loginSessionKey(http::ResponseWriter& w, std::string_view cookie_name) {
  for (const auto& v : w.Header().Values("Set-Cookie")) {
    std::string_view s = v;
    auto semi = s.find(';');
    std::string_view pair = s.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name) continue;
    std::string_view value = pair.substr(eq + 1);
    if (value.empty()) continue;
    bool deletes = false;
    std::string_view attrs = semi == std::string_view::npos ? "" : s.substr(semi);
    // Attribute names are case-insensitive, so the search runs on a lower-cased copy and the
    // position is then used in the original text. The 8 added below is the length of "max-age=".
    auto ma = qv::ToLower(attrs).find("max-age=");
    if (ma != std::string::npos) {
      std::string_view num = attrs.substr(ma + 8);
      num = num.substr(0, num.find(';'));
      int64_t n = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      // A zero, negative or unreadable age marks a cookie that is being removed. Skipping it
      // matters when the response clears an old session and sets a new one: for "Max-Age=0" the
      // loop goes on to the next header.
      if (ec != std::errc() || n <= 0) deletes = true;
    }
    if (deletes) continue;
    return "s:" + auth::sha256Hex(value);
  }
  return "";
}

}  // namespace qv::web
