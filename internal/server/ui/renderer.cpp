/*
 * Builds a set of page templates at start and renders pages from it. NewRenderer parses the
 * embedded layout and partials into a base set, adds the caller's partials, then clones that base
 * for each page so that every page can define its own "content". Render looks a page up by file
 * name, runs "layout" into a reused buffer and sends headers and body only once that has
 * succeeded. The navigation tables and small chrome functions here are what the layout calls
 * through the function map.
 */
#include "internal/server/ui/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/platform/format/format.h"
#include "internal/platform/log/log.h"
#include "internal/platform/memory/pool.h"
#include "internal/server/ui/funcs.h"
#include "internal/server/ui/internal.h"

namespace qv::ui {

namespace tmpl = ::qv::platform::tmpl;
namespace http = ::qv::platform::http;
namespace memory = ::qv::platform::memory;
using tmpl::Value;

namespace {

// ---- navigation tables ------------------------------------------------------

const std::vector<navGroup>& DashboardNav() {
  // Built on the first call and shared from then on; callers get a const reference and must copy
  // it to change it. Each item is key, label, address and icon name, in the field order of
  // navItem.
  static const std::vector<navGroup> g = {
      {"", {{"home", "Getting Started", "/dashboard", "zap"}}},
      {"Tunnels",
       {{"tunnels", "Tunnels", "/dashboard/tunnels", "tunnels"},
        {"domains", "Domains", "/dashboard/domains", "globe"},
        {"tcp", "TCP Addresses", "/dashboard/tcp", "server"},
        {"authtokens", "Authtokens", "/dashboard/authtokens", "key"}}},
      {"Account",
       {{"usage", "Usage", "/dashboard/usage", "chart"},
        {"billing", "Plan & Billing", "/dashboard/billing", "card"},
        {"account", "Account", "/dashboard/account", "user"}}},
  };
  return g;
}

const std::vector<navGroup>& AdminNav() {
  static const std::vector<navGroup> g = {
      {"Admin",
       {{"admin-home", "Overview", "/admin", "activity"},
        {"admin-users", "Users", "/admin/users", "users"},
        {"admin-plans", "Plans", "/admin/plans", "layers"},
        {"admin-tunnels", "Tunnels", "/admin/tunnels", "tunnels"},
        {"admin-domains", "Domains", "/admin/domains", "globe"},
        {"admin-audit", "Audit Log", "/admin/audit", "list"}}},
      {"", {{"dashboard", "Back to dashboard", "/dashboard", "arrow-left"}}},
  };
  return g;
}

const navGroup& AdministrationNav() {
  static const navGroup g = {"Administration", {{"admin", "Admin", "/admin", "shield"}}};
  return g;
}

const std::vector<navItem>& PublicNav() {
  static const std::vector<navItem> n = {{"pricing", "Pricing", "/pricing", ""},
                                         {"docs", "Docs", "/docs", ""}};
  return n;
}

// Precomputed template values of the tables (they never change).
const Value& DashboardNavValue() {
  static const Value v = tmpl::ToValue(DashboardNav());
  return v;
}
const Value& DashboardAdminNavValue() {
  // Built once from a copy of the dashboard groups with the administration group added at the end,
  // so choosing the menu for an administrator costs no conversion per page.
  static const Value v = [] {
    auto groups = DashboardNav();  // a new list; the shared table stays as it is
    groups.push_back(AdministrationNav());
    return tmpl::ToValue(groups);
  }();
  return v;
}
const Value& AdminNavValue() {
  static const Value v = tmpl::ToValue(AdminNav());
  return v;
}

// A missing argument reads as an empty string, so layoutKind without arguments gives "public" and
// flashKind gives "info" instead of an error.
std::string StrArg(std::span<const Value> a, size_t i) {
  return i < a.size() ? a[i].ToText() : std::string();
}

tmpl::FuncMap BaseFuncs() {
  tmpl::FuncMap m;
  m["sidebarNav"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Error::New("sidebarNav: wrong number of args");
    return SidebarNav(a[0]);
  };
  m["publicNav"] = [](std::span<const Value>) -> Result<Value> {
    static const Value v = tmpl::ToValue(PublicNav());
    return v;
  };
  m["layoutKind"] = [](std::span<const Value> a) -> Result<Value> {
    return Value(LayoutKind(StrArg(a, 0)));
  };
  m["flashKind"] = [](std::span<const Value> a) -> Result<Value> {
    return Value(FlashKind(StrArg(a, 0)));
  };
  m["flashIcon"] = [](std::span<const Value> a) -> Result<Value> {
    return Value(FlashIcon(StrArg(a, 0)));
  };
  m["logoMark"] = [](std::span<const Value>) -> Result<Value> { return logoMarkHTML(); };
  return m;
}

// Every failure here is returned, so a renderer cannot be created over an incomplete base.
Result<std::shared_ptr<tmpl::Set>> ParseBase() {
  auto set = std::make_shared<tmpl::Set>("ui", tmpl::Mode::kHTML);
  // Both function maps are registered before the first Parse, so that the templates read below can
  // call them.
  set->Funcs(Funcs());
  set->Funcs(BaseFuncs());
  const FS& files = EmbeddedFiles();
  for (const char* pattern : {"templates/layout.html", "templates/partials/*.html"}) {
    auto matches = files.Glob(pattern);
    // A pattern that matches nothing is as fatal as a bad one; in that case the error in the
    // message is empty.
    if (!matches.ok() || matches->empty()) {
      return Errorf("ui: base template pattern {}: no files (err={})", qv::Quote(pattern),
                    matches.ok() ? Error() : matches.error());
    }
    for (const auto& path : *matches) {
      auto data = files.ReadFile(path);
      if (!data.ok()) return Wrapf(data.error(), "ui: reading {}", path);
      if (Error e = set->Parse("ui:" + path, *data); e) return Wrapf(e, "ui: parsing {}", path);
    }
  }
  if (!set->Has("layout")) return Error::New("ui: base templates do not define \"layout\"");
  return set;
}

// Rendered pages go into reused strings so the length is known before
// anything is sent; buffers above 1 MiB are not kept. Pages show tokens and
// keys, so a buffer is wiped before it is kept.
using PageBuffers =
    memory::Spares<std::string, memory::SparesConfig{.keep = 64, .max_bytes = 1u << 20, .wipe = true}>;

}  // namespace

// ---- chrome functions --------------------------------------------------------

std::string LayoutKind(std::string_view section) {
  if (section == "auth") return "auth";
  if (section == "dashboard" || section == "admin") return "app";
  return "public";
}

// Maps the accepted aliases and falls back to "info" for anything else, so the result is one of
// four names. FlashIcon relies on this and tests only the canonical ones.
std::string FlashKind(std::string_view kind) {
  if (kind == "info" || kind == "success" || kind == "warning" || kind == "error")
    return std::string(kind);
  if (kind == "warn") return "warning";
  if (kind == "danger") return "error";
  return "info";
}

std::string FlashIcon(std::string_view kind) {
  std::string k = FlashKind(kind);
  if (k == "error") return "x-circle";
  if (k == "success") return "check-circle";
  if (k == "warning") return "alert";
  return "info";
}

// Picks one of three prebuilt menus. The section is tested first, so an admin page shows the admin
// menu whatever its user is. A missing field, a value of another kind or no signed-in user falls
// through to the plain dashboard menu.
Value SidebarNav(const Value& page) {
  const Value* section = page.FindField("Section");
  if (section && section->kind() == tmpl::Kind::kString && section->AsString() == "admin")
    return AdminNavValue();
  const Value* user = page.FindField("User");
  if (user && user->kind() == tmpl::Kind::kRecord) {
    const Value* admin = user->FindField("IsAdmin");
    if (admin && admin->Truth()) return DashboardAdminNavValue();
  }
  return DashboardNavValue();
}

// A path is partial when its last component starts with "_" or when one of its directories is
// named exactly "partials". "site/_row.html" and "site/partials/row.html" are partial;
// "site/partials.html" is a page, and so is a file named just "partials", since the last component
// is not tested as a directory.
bool IsPartialPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!base.empty() && base[0] == '_') return true;
  std::string_view dirs =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  size_t start = 0;
  // Walks the directories one by one. After a trailing slash start may equal dirs.size(), which
  // substr still accepts and returns as an empty component.
  while (start <= dirs.size() && !dirs.empty()) {
    size_t end = dirs.find('/', start);
    std::string_view comp =
        dirs.substr(start, end == std::string_view::npos ? dirs.npos : end - start);
    if (comp == "partials") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {
std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
}  // namespace

// With no patterns the renderer has no pages, and fs may then be null. Otherwise all files are
// sorted into partials and pages before any is parsed, so the order of the patterns does not
// decide whether a page sees a partial.
Result<std::shared_ptr<Renderer>> NewRenderer(const FS* fs,
                                              const std::vector<std::string>& patterns) {
  QV_ASSIGN_OR_RETURN(auto base, ParseBase());
  auto r = std::shared_ptr<Renderer>(new Renderer());
  if (patterns.empty()) return r;
  if (!fs) return Error::New("ui: NewRenderer: template patterns given without a file system");
  std::vector<std::string> partials, pages;
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    auto matches = fs->Glob(pattern);
    if (!matches.ok())
      return Wrapf(matches.error(), "ui: bad template pattern {}", qv::Quote(pattern));
    if (matches->empty())
      return Errorf("ui: template pattern {} matches no files", qv::Quote(pattern));
    for (const auto& path : *matches) {
      // Overlapping patterns may yield the same path twice; without this check a page would then
      // clash with itself as a duplicate name.
      if (!seen.insert(path).second) continue;
      auto st = fs->Stat(path);
      // Only a confirmed directory is skipped. When Stat fails the path stays in, and a read that
      // fails later is reported with its name.
      if (st.ok() && st->is_dir) continue;
      (IsPartialPath(path) ? partials : pages).push_back(path);
    }
  }
  for (const auto& path : partials) {
    auto data = fs->ReadFile(path);
    if (!data.ok()) return Wrapf(data.error(), "ui: reading partial {}", path);
    // Partials go into the base itself and so must all be parsed before the first Clone below.
    if (Error e = base->Parse("partial:" + path, *data); e)
      return Wrapf(e, "ui: parsing partial {}", path);
  }
  // Pages are keyed by file name alone, so "a/home.html" and "b/home.html" cannot both be loaded;
  // the map keeps the first path for the error message.
  std::map<std::string, std::string> first_path;
  for (const auto& path : pages) {
    std::string name = BaseName(path);
    if (auto it = first_path.find(name); it != first_path.end())
      return Errorf("ui: page name {} is used by both {} and {}", qv::Quote(name), it->second,
                    path);
    first_path[name] = path;
    if (base->Has(name)) return Errorf("ui: page {} collides with a base template name", path);
    auto data = fs->ReadFile(path);
    if (!data.ok()) return Wrapf(data.error(), "ui: reading page {}", path);
    // Each page gets its own clone, because all of them define "content" and would overwrite one
    // another in a shared set.
    auto clone = base->Clone();
    if (!clone.ok()) return Wrapf(clone.error(), "ui: cloning base for {}", path);
    if (Error e = (*clone)->Parse(name, *data); e) return Wrapf(e, "ui: parsing page {}", path);
    // Catches a page that forgot the block or left it empty, which would otherwise render as a
    // bare layout.
    if ((*clone)->BodySize("content") <= 0)
      return Errorf("ui: page {} does not define a non-empty \"content\" template", path);
    // Escape now, so a page whose markup confuses the escaper fails at
    // start rather than at its first request.
    if (Error e = (*clone)->Prepare("layout"); e) return Wrapf(e, "ui: parsing page {}", path);
    r->pages_[name] = *clone;
    r->names_.push_back(name);
  }
  std::sort(r->names_.begin(), r->names_.end());
  return r;
}

bool Renderer::Has(std::string_view page) const { return pages_.find(page) != pages_.end(); }

// The page record is converted to a template value on each call, and the clone stored for the page
// runs from "layout", which reaches the page's own "content".
Error Renderer::Execute(std::string& out, std::string_view page, const Page& p) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return Errorf("ui: unknown page {}", qv::Quote(page));
  return it->second->Execute(out, "layout", tmpl::ToValue(p));
}

// Returns whether the page was rendered, not whether the client received it: the results of the
// writes are ignored. On failure a complete 500 response has already been sent, so the caller must
// not write another.
bool Renderer::Render(http::ResponseWriter& w, int status, std::string_view page,
                      const Page& p) const {
  std::string buf = PageBuffers::Take();
  // Nothing has gone to w yet, so an error in the middle of a template can still become a clean
  // status 500 and the partial output is dropped.
  Error err = Execute(buf, page, p);
  if (err) {
    PageBuffers::Give(std::move(buf), buf.capacity());
    DefaultLogger().Error("ui: render failed", {{"page", std::string(page)}, {"err", err}});
    auto& h = w.Header();
    // A length set earlier by the caller would not match the short error text.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Cache-Control", "no-store");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    (void)w.Write("500 Internal Server Error\n");
    return false;
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(buf.size()));
  // Pages for a signed-in user or with a CSRF token must not be stored by caches. A Cache-Control
  // header the caller has already set is kept.
  if (!h.Has("Cache-Control") && (p.User.has_value() || !p.CSRF.empty()))
    h.Set("Cache-Control", "no-store");
  // Status 0 means the caller has no preference and becomes 200.
  w.WriteHeader(status == 0 ? 200 : status);
  (void)w.Write(buf);
  PageBuffers::Give(std::move(buf), buf.capacity());
  return true;
}

// ---- logger ---------------------------------------------------------------------

namespace {
std::mutex logger_mu;
// A static inside the function is created on first use, so a logger requested while other globals
// are still being initialised finds it ready. Callers hold logger_mu while they use the reference.
std::optional<qv::log::Logger>& LoggerOverride() {
  static std::optional<qv::log::Logger> l;
  return l;
}
}  // namespace

// Returns a copy made under the lock, so a logger already handed out is not affected when a test
// swaps the override.
qv::log::Logger DefaultLogger() {
  std::lock_guard l(logger_mu);
  if (LoggerOverride()) return *LoggerOverride();
  return qv::log::Logger::Default();
}

// Passing nullopt removes the override, and DefaultLogger goes back to the process default.
void SetLoggerForTesting(std::optional<qv::log::Logger> logger) {
  std::lock_guard l(logger_mu);
  LoggerOverride() = std::move(logger);
}

}  // namespace qv::ui
