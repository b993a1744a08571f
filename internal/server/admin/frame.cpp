// The frame of the admin panel: construction, the route table, the
// middleware chain and the functions every page shares.
#include <algorithm>
#include <chrono>
#include <charconv>

#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/form.h"
#include "internal/platform/http/router.h"
#include "internal/server/admin/internal.h"
#include "internal/server/admin/templates.h"
#include "internal/server/auth/auth.h"

namespace qv::platform::tmpl {
// The value stays an integer and only its printed form gets commas, so templates can still compare
// a count with a number.
Value ValueTraits<::qv::admin::count>::Convert(const ::qv::admin::count& c) {
  return Value(c.v).WithStringer("admin.count",
                                 [](const Value& x) { return ::qv::admin::commas(x.AsInt()); });
}
}  // namespace qv::platform::tmpl

namespace qv::admin {

// Works on the decimal text, so INT64_MIN needs no negation, which would overflow. The sign is set
// aside because it must not count as a digit: -1234567 has 7 digits, so lead is 1 and the result
// grows as -1, then ,234, then ,567.
std::string commas(int64_t v) {
  std::string digits = std::to_string(v);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.size() <= 3) return sign + digits;
  std::string out = sign;
  size_t lead = digits.size() % 3;
  if (lead != 0) out += digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    // When the digits divide evenly by three, lead is 0 and out holds only the sign, so the first
    // group gets no comma: -100000 gives -100,000 and not -,100,000.
    if (out.size() > sign.size()) out += ',';
    out += digits.substr(i, 3);
  }
  return out;
}

std::string count::String() const { return commas(v); }

// Returns the submitted path only if it stays inside the panel, otherwise the fallback. A second
// character of slash or backslash is refused because browsers read such a path as the address of
// another host.
std::string safeAdminNext(std::string_view submitted, std::string_view fallback) {
  std::string_view p = qv::TrimASCIISpace(submitted);
  bool bad = p.empty() || p[0] != '/' || p.size() > 2048 ||
             (p.size() > 1 && (p[1] == '/' || p[1] == '\\'));
  if (!bad) {
    for (char c : p) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) {
        bad = true;
        break;
      }
    }
  }
  // A bare slash matches none of the prefixes below, so a refused value ends at the fallback.
  if (bad) p = "/";
  // The path must end, or go on with a slash or a question mark, right after the panel's name; a
  // plain prefix test would also accept /administrator.
  if (p == "/admin" || p.starts_with("/admin/") || p.starts_with("/admin?")) return std::string(p);
  return std::string(fallback);
}

// from_chars skips no leading space, takes no plus sign and reports overflow as an error.
// Comparing the end pointer refuses trailing text, so 4x and 1.5 give no value instead of 4 and 1.
std::optional<int64_t> parseInt(std::string_view t) {
  int64_t n = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return n;
}

// A page that is missing, malformed or below 1 reads as page 1. A number that fits is capped, so
// 5000000 gives 1000000, but one too large for 64 bits fails to parse and gives 1.
int64_t pageParam(const http::Request& r) {
  auto q = r.Query();
  auto n = parseInt(qv::TrimASCIISpace(q.Get("page")));
  if (!n || *n < 1) return 1;
  return std::min<int64_t>(*n, 1000000);
}

// The limit of 200 counts bytes, not characters, so the cut can fall inside a multi-byte
// character, which the loop then removes.
std::string searchParam(const http::Request& r) {
  auto q = r.Query();
  std::string s(qv::TrimASCIISpace(q.Get("q")));
  if (s.size() <= 200) return s;
  s.resize(200);
  // Drop what the cut left of a character: keep only complete UTF-8 sequences.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    size_t n = utf8::Decode(s, i, &rune);
    // A result of 0 means no complete sequence starts here, so one byte is skipped and decoding
    // resumes at the next. With 199 ASCII bytes and the first half of a two-byte character, the
    // last byte is dropped and 199 remain.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

// Ids below 1 are refused along with malformed text, so a page can treat an empty result as an
// address that names nothing.
std::optional<int64_t> pathID(const http::Request& r, std::string_view name) {
  auto n = parseInt(r.PathValue(name));
  if (!n || *n < 1) return std::nullopt;
  return n;
}

// ---- Handler basics ----

const store::User* handler::actor(const http::Request& r) const {
  // Null when the request has no user. The pointer does not own the user, so it must not be kept
  // beyond the request.
  return auth::UserFromContext(r.ctx).get();
}

// The session id comes first, so two logins of one administrator do not take each other's
// messages. The prefixes keep a session id from meeting a user id. With neither, the key is empty
// and the store ignores the call.
std::string handler::flashKey(const http::Request& r) const {
  if (auto s = auth::SessionFromContext(r.ctx); s && !s->ID.empty()) return "s:" + s->ID;
  if (auto u = auth::UserFromContext(r.ctx)) return "u:" + std::to_string(u->ID);
  return {};
}

// Pages take the time from the service's clock, so a fake clock there moves them too; the system
// clock serves only a handler without a service.
Time handler::now() const { return (svc ? svc->clock() : SystemClock()).Now(); }

types::Directory* handler::dir() const { return dirPtr.get(); }

// The directory is optional: without one, this and the three accessors below give empty results,
// so pages need no check of their own.
std::vector<types::TunnelInfo> handler::liveTunnels() const {
  return dir() ? dir()->ListTunnels() : std::vector<types::TunnelInfo>{};
}
std::vector<types::SessionInfo> handler::liveSessions() const {
  return dir() ? dir()->ListSessions() : std::vector<types::SessionInfo>{};
}
std::vector<types::TunnelInfo> handler::userTunnels(int64_t user_id) const {
  return dir() ? dir()->ListUserTunnels(user_id) : std::vector<types::TunnelInfo>{};
}
types::DirectoryStats handler::stats() const {
  return dir() ? dir()->Stats() : types::DirectoryStats{};
}

// Building a page takes the queued flashes out of the store, so build it once, and only for a
// response that will be shown; a second call would find them gone.
ui::Page handler::page(const http::Request& r, std::string title, std::string active,
                       tmpl::Value data) {
  ui::Page p;
  p.Title = std::move(title);
  p.Section = "admin";
  p.Active = std::move(active);
  if (const store::User* u = actor(r)) {
    ui::NavUser nu;
    nu.Email = u->Email;
    nu.Name = u->Name;
    nu.IsAdmin = u->IsAdmin;
    // A failed plan lookup only leaves the plan name blank; the page is still shown.
    if (auto plan = st->GetPlan(r.ctx, u->PlanID); plan.ok()) nu.PlanName = plan->Name;
    p.User = std::move(nu);
  }
  p.CSRF = auth::CSRFToken(r);
  p.Flashes = flashes->pop(flashKey(r));
  p.BrandURL = cfg->DashboardURL("/");
  p.Data = std::move(data);
  return p;
}

void handler::render(http::ResponseWriter& w, const http::Request& r, int status,
                     std::string_view file, std::string title, std::string active,
                     tmpl::Value data) {
  rd->Render(w, status, file, page(r, std::move(title), std::move(active), std::move(data)));
}

void handler::renderError(http::ResponseWriter& w, const http::Request& r, int status,
                          std::string title, std::string message, std::string back) {
  // The title is copied into the view here because the next line moves it into the page.
  errorView v{status, title, std::move(message), back.empty() ? "/admin" : std::move(back)};
  render(w, r, status, "error.html", std::move(title), "", tmpl::ToValue(v));
}

void handler::notFound(http::ResponseWriter& w, const http::Request& r) {
  renderError(w, r, 404, "Not found", "There is nothing at this address. It may have been deleted.",
              "/admin");
}

void handler::hidden(http::ResponseWriter& w, const http::Request& r) {
  // The website's words and frame: the same page as any unknown address.
  ui::Page p;
  // Built by hand and not through page, which would name the admin section and use up the queued
  // flashes.
  p.Title = "Page not found";
  p.Section = "public";
  if (const store::User* u = actor(r)) {
    ui::NavUser nu;
    nu.Email = u->Email;
    nu.Name = u->Name;
    p.User = std::move(nu);
  }
  p.CSRF = auth::CSRFToken(r);
  p.BrandURL = cfg->DashboardURL("/");
  p.Data = tmpl::ToValue(errorView{404, "Page not found",
                                   "The page you are looking for does not exist or has moved.", ""});
  rd->Render(w, 404, "hidden.html", std::move(p));
}

// The error's text goes to the log only; the administrator sees a fixed message with status 500.
void handler::fail(http::ResponseWriter& w, const http::Request& r, std::string_view what,
                   const Error& err) {
  log.Error(fmt::format("admin: {}", what), {{"path", r.path}, {"err", err}});
  renderError(w, r, 500, "Something went wrong",
              "The page could not be loaded. The error has been logged; please try again in a "
              "moment.",
              "/admin");
}

// The message waits in the store for the next page built under the same key, so queue it before a
// redirect.
void handler::flash(const http::Request& r, std::string_view kind, std::string_view message) {
  flashes->add(flashKey(r), kind, message);
}

void handler::flashErr(const http::Request& r, const Error& err) {
  flash(r, "error", service::PublicMessage(err));
}

// Status 303 makes the browser fetch the target with GET, so reloading the page it lands on does
// not post the form again.
void handler::redirect(http::ResponseWriter& w, const http::Request& r, std::string_view to) {
  http::Redirect(w, r, to, 303);
}

// A body that does not parse reads as an empty value, the same as an absent field; the caller
// cannot tell the two apart.
std::string handler::formValue(const http::Request& r, std::string_view key) const {
  auto f = r.BodyForm();
  if (!f.ok()) return {};
  return std::string((*f)->values.Get(key));
}

std::vector<std::string> handler::formValues(const http::Request& r, std::string_view key) const {
  std::vector<std::string> out;
  auto f = r.BodyForm();
  if (!f.ok()) return out;
  for (auto v : (*f)->values.Values(key)) out.emplace_back(v);
  return out;
}

// When ids is given, the server ids are appended in list order. A failed listing is logged and
// gives empty labels with ids untouched, so the page can go on without names.
ui::ServerLabels handler::serverLabels(const http::Request& r, std::vector<std::string>* ids) {
  ui::ServerLabels labels;
  auto list = st->ListServers(r.ctx);
  if (!list.ok()) {
    log.Warn("admin: list servers", {{"err", list.error()}});
    return labels;
  }
  for (const auto& s : *list) {
    labels.Add(s.ID, s.Name, s.Region);
    if (ids) ids->push_back(s.ID);
  }
  return labels;
}

// ---- Routes and middleware ----

namespace {

// Marks a pattern's page in the router, which only finds it: the pages are
// synchronous and run behind the middleware on the blocking pool.
class routeEntry final : public http::Handler {
 public:
  explicit routeEntry(pageFn fn) : fn_(fn) {}
  boost::asio::awaitable<void> Serve(Context, http::Request&, http::ResponseWriter&) override {
    co_return;  // never served: the router below calls the page itself
  }
  pageFn fn() const { return fn_; }

 private:
  pageFn fn_;
};

// Uses the route table only to look up a member function, then calls it on the shared handler in
// the calling thread.
class router final : public http::SyncHandler {
 public:
  explicit router(std::shared_ptr<handler> h) : h_(std::move(h)) {
    using H = handler;
    add("GET /admin", &H::overview);
    // The closing marker limits this pattern to the exact path with its trailing slash; the plain
    // prefix at the end of the table would otherwise answer it with not found.
    add("GET /admin/{$}", &H::overview);
    add("GET /admin/users", &H::users);
    add("GET /admin/users/{id}", &H::user);
    add("POST /admin/users/{id}/plan", &H::userSetPlan);
    add("POST /admin/users/{id}/status", &H::userSetStatus);
    add("POST /admin/users/{id}/admin", &H::userSetAdmin);
    add("POST /admin/users/{id}/password", &H::userResetPassword);
    add("POST /admin/users/{id}/external", &H::userSetExternal);
    add("POST /admin/users/{id}/tokens/{tid}/revoke", &H::userRevokeToken);
    add("POST /admin/users/{id}/ports/{pid}/release", &H::userReleasePort);
    add("GET /admin/plans", &H::plans);
    add("GET /admin/plans/new", &H::planNew);
    add("POST /admin/plans/new", &H::planCreate);
    add("GET /admin/plans/{id}/edit", &H::planEdit);
    add("POST /admin/plans/{id}/edit", &H::planUpdate);
    add("POST /admin/plans/{id}/default", &H::planSetDefault);
    add("POST /admin/plans/{id}/delete", &H::planDelete);
    add("GET /admin/tunnels", &H::tunnels);
    add("POST /admin/tunnels/{id}/close", &H::tunnelClose);
    add("GET /admin/domains", &H::domains);
    add("POST /admin/domains/{id}/delete", &H::domainDelete);
    add("GET /admin/audit", &H::audit);
    add("GET /admin/usage/quarantine", &H::quarantine);
    add("POST /admin/usage/quarantine", &H::quarantineResolve);
    add("/admin/", &H::notFound);
  }

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override {
    // Matching fills in the path values that pathID reads later, so it needs a request it may
    // change, and the page must get this copy and not r.
    http::Request req = r;
    auto entry = std::dynamic_pointer_cast<routeEntry>(mux_.Match(req));
    // Anything the table does not serve (POST "/admin", say) is the panel's
    // own not-found page.
    pageFn fn = entry ? entry->fn() : &handler::notFound;
    (h_.get()->*fn)(w, req);
  }

 private:
  void add(std::string_view pattern, pageFn fn) {
    // A malformed or clashing pattern throws while the table is being built, so the mistake shows
    // at startup and not on a request.
    if (Error e = mux_.Handle(pattern, std::make_shared<routeEntry>(fn))) {
      throw std::logic_error(fmt::format("admin: route {}: {}", pattern, e));
    }
  }

  std::shared_ptr<handler> h_;
  http::Router mux_;
};

}  // namespace

std::shared_ptr<http::SyncHandler> newRouter(std::shared_ptr<handler> h) {
  return std::make_shared<router>(std::move(h));
}

// The headers are set before the inner handler runs, so they are in place whatever it answers: a
// page, a redirect or a refused form.
std::shared_ptr<http::SyncHandler> secure(std::shared_ptr<http::SyncHandler> next) {
  return http::SyncHandlerOf([next](http::ResponseWriter& w, const http::Request& r) {
    auto& h = w.Header();
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "same-origin");
    // Scripts load from the panel's own origin only and inline ones do not run, so page behaviour
    // belongs in script files; inline styles are allowed.
    h.Set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
          "script-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    h.Set("X-Robots-Tag", "noindex, nofollow");
    h.Set("Cache-Control", "no-store");
    // The body limit itself is the adapter's (New): past 1 MiB the request
    // arrives marked and its form does not parse, so the CSRF check answers.
    next->ServeHTTP(w, r);
  });
}

// A request passes the session middleware, the gate, the headers, the CSRF check and then the
// router. The middleware has to be outermost because the gate reads the user it puts in the
// context. The headers wrap the CSRF check so that its refusals carry them as well.
std::shared_ptr<http::SyncHandler> chain(const std::shared_ptr<handler>& h) {
  auto inner = secure(h->auth->VerifyCSRF(newRouter(h)));
  // Without the panel's own headers, which would tell it apart.
  auto hide = http::SyncHandlerOf(
      [h](http::ResponseWriter& w, const http::Request& r) { h->hidden(w, r); });
  // Administrators only; everyone else gets the site's own not-found page.
  auto gate = http::SyncHandlerOf([inner, hide](http::ResponseWriter& w, const http::Request& r) {
    // An administrator whose account is not active is turned away like a stranger.
    auto u = auth::UserFromContext(r.ctx);
    (u && u->IsAdmin && u->Active() ? inner : hide)->ServeHTTP(w, r);
  });
  return h->auth->Middleware(std::move(gate));
}

// Builds the handler without the HTTP adapter around it. A given flash_clock drives the expiry of
// flashes and secrets and must outlive the handler; null means the system clock.
Result<std::shared_ptr<handler>> newHandler(Deps deps, const Clock* flash_clock) {
  if (!deps.Store || !deps.Auth || !deps.Svc) {
    return Error::New("admin: Deps.Store, Deps.Auth and Deps.Svc are required");
  }
  auto h = std::make_shared<handler>();
  // Tries the given configuration, then the service's, then the defaults, so cfg is set from here
  // on; page and hidden use it without a check.
  h->cfg = deps.Cfg ? deps.Cfg : deps.Svc->config();
  if (!h->cfg) h->cfg = std::make_shared<const config::Config>(config::DefaultConfig());
  h->st = deps.Store;
  h->auth = deps.Auth;
  h->svc = deps.Svc;
  // May still be null after both choices; the live-data accessors allow for that.
  h->dirPtr = deps.Dir ? deps.Dir : deps.Svc->attachedDirectory();
  h->tlsNotice = deps.TLSNotice;
  h->log = deps.Logger ? *deps.Logger : log::Logger::Default();
  auto rd = ui::NewRenderer(&EmbeddedTemplates(), {"templates/*.html"});
  if (!rd.ok()) return Wrap(rd.error(), "admin: templates");
  h->rd = std::move(*rd);
  h->flashes = std::make_unique<flashStore>(flash_clock ? flash_clock : &SystemClock());
  return h;
}

Result<http::HandlerPtr> New(Deps deps) {
  auto h = newHandler(std::move(deps));
  if (!h.ok()) return h.error();
  http::SyncOptions opts;
  // 1u << 20 is 1,048,576 bytes. A larger body still travels through the chain, so the gate can
  // answer strangers with the hidden page before anything reveals the panel.
  opts.max_body_bytes = 1u << 20;
  opts.over_limit_to_handler = true;
  return http::Sync(chain(*h), opts);
}

}  // namespace qv::admin
