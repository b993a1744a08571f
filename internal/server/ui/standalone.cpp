/*
 * Renders the visitor error page and the browser-warning interstitial from a template set of their
 * own. Each writer fills a view struct, executes its template into a buffer and touches the
 * response only afterwards, so a failed render can still become a plain-text error. Both share the
 * lazily built set and the same security headers. Text from callers reaches the page through the
 * templates, whereas the error code is filtered before it goes into a header.
 */
#include "internal/server/ui/standalone.h"

#include <cctype>
#include <memory>

#include "internal/platform/errors/check.h"
#include "internal/platform/json/json.h"
#include "internal/platform/template/record.h"
#include "internal/platform/template/template.h"
#include "internal/server/ui/funcs.h"
#include "internal/server/ui/internal.h"
#include "internal/server/ui/renderer.h"

namespace qv::ui {

namespace tmpl = ::qv::platform::tmpl;
namespace http = ::qv::platform::http;

// What the error template sees. Code holds the caller's text unfiltered, and the three hint fields
// stay empty when the code has no entry in kHints.
struct errorView {
  int Status = 0;
  std::string Code, Title, Message, Host, DashboardURL;
  std::string HintTitle, Hint, HintCmd;
};
QV_JSON_FIELDS(errorView, QV_FIELD(Status, "Status"), QV_FIELD(Code, "Code"),
               QV_FIELD(Title, "Title"), QV_FIELD(Message, "Message"), QV_FIELD(Host, "Host"),
               QV_FIELD(DashboardURL, "DashboardURL"), QV_FIELD(HintTitle, "HintTitle"),
               QV_FIELD(Hint, "Hint"), QV_FIELD(HintCmd, "HintCmd"))

struct interstitialView {
  // Next has already been through SafeNext, and BillingURL is derived from DashboardURL, so both
  // are empty or set together.
  std::string Host, Next, Action, DashboardURL, BillingURL;
};
QV_JSON_FIELDS(interstitialView, QV_FIELD(Host, "Host"), QV_FIELD(Next, "Next"),
               QV_FIELD(Action, "Action"), QV_FIELD(DashboardURL, "DashboardURL"),
               QV_FIELD(BillingURL, "BillingURL"))

namespace {

// The standalone set, parsed once; a broken embedded file stops the program.
const tmpl::Set& StandaloneSet() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait. It happens on the first page rendered, so that is when a failed check stops
  // the program.
  static const std::shared_ptr<tmpl::Set> set = [] {
    auto s = std::make_shared<tmpl::Set>("standalone", tmpl::Mode::kHTML);
    s->Funcs({{"logoMark", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
                 return logoMarkHTML();
               }}});
    const FS& fs = EmbeddedFiles();
    auto matches = fs.Glob("templates/standalone/*.html");
    QV_CHECK(matches.ok() && !matches->empty(), "ui: standalone templates: no files");
    for (const auto& path : *matches) {
      auto data = fs.ReadFile(path);
      QV_CHECK(data.ok(), "ui: reading {}: {}", path, data.error().Message());
      Error e = s->Parse(path, *data);
      QV_CHECK(!e, "ui: parsing {}: {}", path, e.Message());
    }
    // Prepares both entry templates before the set is handed out, so an error reported here stops
    // the program instead of surfacing in a visitor's request.
    for (const char* name : {"error", "interstitial"}) {
      Error e = s->Prepare(name);
      QV_CHECK(!e, "ui: standalone templates: {}", e.Message());
    }
    return s;
  }();
  return *set;
}

struct Hint {
  const char* code;
  const char* title;
  const char* text;
  const char* cmd;
};

// Codes must be written in upper case, because errorHint converts its argument to upper case
// before comparing. An empty cmd means the hint has no example command.
const Hint kHints[] = {
    {"QV-404", "Check the address",
     "No tunnel is configured for this hostname. Random tunnel addresses change when the agent "
     "restarts unless the subdomain is reserved.",
     ""},
    {"QV-502", "Are you the owner?",
     "The tunnel exists but Quorvane could not reach the agent on your computer. Make sure "
     "quorvane is still running and connected.",
     ""},
    {"QV-RATE", "Too many requests",
     "Wait a minute and try again. Owners can raise the per-minute request limit by upgrading "
     "their plan.",
     ""},
    {"QV-CONNS", "Are you the owner?",
     "This tunnel reached the maximum number of simultaneous connections allowed by its plan. "
     "Upgrade your plan for a higher limit.",
     ""},
    {"QV-QUOTA", "Are you the owner?",
     "Your account has used its monthly bandwidth. Upgrade your plan in the dashboard, or wait "
     "until the quota resets on the 1st of the month (UTC).",
     ""},
    {"QV-OFFLINE", "Are you the owner?",
     "Start the Quorvane agent on your computer again to bring this address back online, for "
     "example:",
     "quorvane http 3000"},
};

// Reduces a code to characters that fit in a header value: ASCII letters, digits, "-", "_" and
// ".". Others are dropped, line breaks included, so "<QV 502>" becomes "QV502". It stops at 64
// kept characters and may return an empty string.
std::string headerToken(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (out.size() >= 64) break;
    // The cast is needed because isalnum is undefined for negative values; the 0x80 limit keeps
    // out letters that a locale might add.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      out += c;
    else if (c == '-' || c == '_' || c == '.')
      out += c;
  }
  return out;
}

// Finds the hint regardless of the code's case, so "qv-offline" matches. The result points into
// the static table and is null for an unknown code.
const Hint* errorHint(std::string_view code) {
  std::string up;
  for (char c : code) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& h : kHints)
    if (up == h.code) return &h;
  return nullptr;
}

void setStandaloneHeaders(http::Headers& h, size_t length) {
  // The body is written uncompressed, so an encoding left over from an earlier answer would make
  // the browser try to decode plain HTML.
  h.Del("Content-Encoding");
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(length));
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Robots-Tag", "noindex");
  // Blocks scripts and outside resources, which is why the pages carry inline styles. form-action
  // 'self' still lets the interstitial's form submit to its own host.
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'");
}

}  // namespace

// Accepts up to 2048 bytes including the leading slash; everything refused becomes "/" rather than
// an error.
std::string SafeNext(std::string_view p) {
  if (p.empty() || p[0] != '/' || p.size() > 2048) return "/";
  // Browsers read "//host" and "/\host" as an address on another host, so a second slash or
  // backslash is refused.
  if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return "/";
  // Browsers drop tabs and line breaks from URLs, which could turn a slash, a tab and a slash into
  // "//".
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return "/";
  return std::string(p);
}

void WriteErrorPage(http::ResponseWriter& w, int status, std::string_view code,
                    std::string_view title, std::string_view message, std::string_view host,
                    std::string_view dashboard_url) {
  // Corrected first because the default title and code derive from it: 0 or 700 gives 500,
  // "Internal Server Error" and "QV-500". A status without a standard text, such as 299, gets the
  // title "Error".
  if (status < 200 || status > 599) status = 500;
  std::string t(title);
  if (t.empty()) {
    t = std::string(http::StatusText(status));
    if (t.empty()) t = "Error";
  }
  // Only the header uses this filtered code with its fallback. With status 405 and no code, the
  // header says "QV-405" while the page shows no code.
  std::string rcode = headerToken(code);
  if (rcode.empty()) rcode = "QV-" + std::to_string(status);
  errorView v;
  v.Status = status;
  v.Code = std::string(code);
  v.Title = t;
  v.Message = std::string(message);
  v.Host = std::string(host);
  v.DashboardURL = std::string(dashboard_url);
  if (const Hint* h = errorHint(code)) {
    v.HintTitle = h->title;
    v.Hint = h->text;
    v.HintCmd = h->cmd;
  }
  std::string buf;
  Error err = StandaloneSet().Execute(buf, "error", tmpl::ToValue(v));
  auto& hd = w.Header();
  // Nothing has been sent yet, so the plain-text answer can still carry the intended status and
  // code.
  if (err) {
    DefaultLogger().Error("ui: error page render failed", {{"code", rcode}, {"err", err}});
    hd.Set("X-Quorvane-Error", rcode);
    hd.Set("Cache-Control", "no-store");
    std::string reason(http::StatusText(status));
    http::WriteError(w, std::to_string(status) + " " + reason, status);
    return;
  }
  // Headers have to be complete before WriteHeader sends them with the status.
  setStandaloneHeaders(hd, buf.size());
  hd.Set("X-Quorvane-Error", rcode);
  w.WriteHeader(status);
  (void)w.Write(buf);
}

void WriteInterstitial(http::ResponseWriter& w, std::string_view host, std::string_view next,
                       std::string_view action, std::string_view dashboard_url) {
  interstitialView v;
  v.Host = std::string(host);
  v.Next = SafeNext(next);
  v.Action = action.empty() ? std::string("/__quorvane/continue") : std::string(action);
  v.DashboardURL = std::string(dashboard_url);
  if (!dashboard_url.empty()) {
    std::string_view d = dashboard_url;
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    v.BillingURL = std::string(d) + "/dashboard/billing";
  }
  std::string buf;
  Error err = StandaloneSet().Execute(buf, "interstitial", tmpl::ToValue(v));
  auto& hd = w.Header();
  // Unlike the error page, which keeps its own status, a failure here answers 500, since the
  // normal status would be 200.
  if (err) {
    DefaultLogger().Error("ui: interstitial render failed", {{"err", err}});
    hd.Set("Cache-Control", "no-store");
    http::WriteError(w, "500 Internal Server Error", 500);
    return;
  }
  setStandaloneHeaders(hd, buf.size());
  hd.Set("X-Quorvane-Interstitial", "1");
  w.WriteHeader(200);
  (void)w.Write(buf);
}

}  // namespace qv::ui
