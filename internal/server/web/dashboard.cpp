// The dashboard: home, welcome, tunnels, domains, TCP addresses, authtokens,
// usage and account, with the pieces they share (the bandwidth meter and its
// alert, the server labels, the token step).
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/form.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/net/host.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/web_service.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/ui/funcs.h"
#include "internal/server/ui/records.h"
#include "internal/server/web/handler.h"

namespace qv::web {

namespace {

ui::Flash ok(std::string m) { return {"success", std::move(m)}; }
ui::Flash bad(std::string m) { return {"error", std::move(m)}; }

// The pointer is dereferenced unchecked, so this may be called only behind a route that has put a
// user into the context.
const store::User& userOf(const http::Request& r) { return *auth::UserFromContext(r.ctx); }

// Days are counted in UTC, so month names and reset dates do not follow the server's time zone.
std::chrono::sys_days daysOf(Time t) { return std::chrono::floor<std::chrono::days>(t.SysSeconds()); }

// "March 1" for the first of March.
std::string monthDay(Time t) {
  std::chrono::year_month_day ymd(daysOf(t));
  return fmt::format("{} {}", ui::MonthName(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string monthYear(Time t) {
  std::chrono::year_month_day ymd(daysOf(t));
  return fmt::format("{} {}", ui::MonthName(ymd.month()),
                     static_cast<int>(ymd.year()));
}

// The fields are filled by position, so this list must keep the order in which summaryView
// declares them.
summaryView summaryOf(const service::UsageSummary& s) {
  return summaryView{s.Month,    s.BytesIn, s.BytesOut,   s.Total,
                     s.Quota,    s.Percent, s.RateBps,    s.Requests,
                     s.Exceeded(), rateText(s.RateBps)};
}

}  // namespace

planView viewOf(const store::Plan& p) {
  planView v;
  ui::CopyPlanFields(p, v);
  v.IsFree = p.IsFree();
  v.Rate = rateText(p.BandwidthRateBps);
  return v;
}

// Gives the usual rate text and, for rates that look chosen in binary units, adds that unit in
// parentheses. 1572864 bytes per second is no multiple of 125 or of 1 MiB, but it is 1536 times
// 1024, so "(1536 KiB/s)" is added.
std::string rateText(int64_t bytes_per_sec) {
  std::string text = ui::FormatRate(bytes_per_sec);
  // A whole number of Kbit/s is what the rate form and the decimal units
  // give; only other rates can have been set in a binary unit.
  if (bytes_per_sec <= 0 || bytes_per_sec % 125 == 0) return text;
  // The largest unit comes first, because a multiple of 1 GiB is also a multiple of the smaller
  // two; 10485760 is thus shown as 10 MiB/s and not as 10240 KiB/s.
  static constexpr std::pair<int64_t, const char*> units[] = {
      {int64_t{1} << 30, "GiB/s"}, {int64_t{1} << 20, "MiB/s"}, {int64_t{1} << 10, "KiB/s"}};
  for (const auto& [size, unit] : units) {
    if (bytes_per_sec % size == 0) {
      return fmt::format("{} ({} {})", text, bytes_per_sec / size, unit);
    }
  }
  return text;
}

// Without a summary or a positive quota the default view is returned untouched. Otherwise the bar
// turns to "warn" at 80 percent and to "danger" when the quota is reached.
meterView newMeterView(const service::UsageSummary* s) {
  meterView m;
  if (!s || s->Quota <= 0) return m;
  m.Unlimited = false;
  if (s->Total >= s->Quota || s->Percent >= 100) {
    m.Class = "danger";
    // The bar is capped, so using 130 of 100 bytes still fills it exactly instead of overflowing.
    m.Percent = 100;
  } else {
    m.Class = s->Percent >= 80 ? "warn" : "";
    m.Percent = s->Percent;
  }
  return m;
}

// Gives midnight UTC on the first day of the following month. Adding to year and month alone
// carries over the year, so December 2026 leads to January 2027, and avoids dates such as February
// 31.
Time nextMonth(Time t) {
  std::chrono::year_month_day ymd(daysOf(t));
  auto ym = std::chrono::year_month(ymd.year(), ymd.month()) + std::chrono::months(1);
  return std::chrono::sys_days(ym / std::chrono::day(1));
}

// Returns at most one alert, and none without a quota. Exhaustion is tested first because it also
// satisfies the 80 percent test and needs the stronger message. With a quota of 100 bytes, 79 used
// gives nothing, 85 the warning and 100 the error.
std::optional<ui::Flash> usageAlert(const service::UsageSummary* s) {
  if (!s || s->Quota <= 0) return std::nullopt;
  if (s->Total >= s->Quota) {
    return ui::Flash{
        "error",
        fmt::format("You have used all {} of this month's bandwidth. Your tunnels answer with a "
                    "\"Bandwidth limit reached\" page until the quota resets on {}. Upgrade your "
                    "plan to restore access now.",
                    ui::FormatBytes(s->Quota), monthDay(nextMonth(s->Month)))};
  }
  if (s->Percent >= 80) {
    return ui::Flash{"warning",
                     fmt::format("You have used {:.0f}% of this month's bandwidth ({} of {}).",
                                 s->Percent, ui::FormatBytes(s->Total), ui::FormatBytes(s->Quota))};
  }
  return std::nullopt;
}

std::string portAddress(std::string_view host, int port) {
  return "tcp://" + platform::net::JoinHostPort(host, port);
}

// The second value tells the pages whether to show a server column: true as soon as one server has
// a role other than "control". A failed read is logged and returns no labels and false, so the
// page still renders without the column.
std::pair<ui::ServerLabels, bool> handler::servers(const Context& ctx) {
  ui::ServerLabels labels;
  auto rows = st->ListServers(ctx);
  if (!rows.ok()) {
    log.Warn("web: list servers", {{"err", rows.error()}});
    return {labels, false};
  }
  bool show = false;
  for (const auto& s : *rows) {
    labels.Add(s.ID, s.Name, s.Region);
    if (s.Role != "control") show = true;
  }
  return {labels, show};
}

std::vector<tunnelView> handler::newTunnelViews(std::vector<types::TunnelInfo> list,
                                                const ui::ServerLabels& labels) {
  // Newest first; the stable sort leaves tunnels that started at the same moment in the order they
  // came in. The list is a parameter by value, so sorting it does not disturb the caller.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.StartedAt > b.StartedAt; });
  std::vector<tunnelView> out;
  for (const auto& t : list) {
    tunnelView v;
    v.ID = t.ID;
    // An unnamed tunnel goes by its protocol, and the stop question below uses the same name.
    v.Name = t.Name.empty() ? t.Proto : t.Name;
    v.Proto = t.Proto;
    v.PublicURL = t.PublicURL;
    v.LocalAddr = t.LocalAddr;
    v.ClientIP = t.ClientIP;
    v.ClientVersion = t.ClientVersion;
    v.IsHTTP = t.Proto != "tcp";
    v.StartedAt = t.StartedAt;
    v.BytesIn = t.BytesIn;
    v.BytesOut = t.BytesOut;
    v.Total = t.BytesIn + t.BytesOut;
    v.Requests = t.Requests;
    v.ActiveConns = t.ActiveConns;
    v.StopConfirm = "Stop tunnel " + v.Name +
                    "? Visitors will see an offline page until the agent starts it again.";
    v.Server = labels.Label(t.ServerID);
    out.push_back(std::move(v));
  }
  return out;
}

// Prepares the token part of the getting-started pages. A token just taken is shown in full with
// its command, and the store is not read at all. Without one, the page can only point to an
// existing token by its prefix, and HasTokens stays unset when there is none to point to.
Result<tokenStep> handler::makeTokenStep(const http::Request& r, const store::User& u,
                                         std::string_view from,
                                         std::optional<oneTimeToken> taken) {
  tokenStep s;
  s.From = std::string(from);
  if (taken) {
    s.Token = taken->Token;
    s.TokenName = taken->Name;
    s.Command = "quorvane config add-authtoken " + taken->Token;
    s.HasTokens = true;
    return s;
  }
  auto toks = st->ListAuthTokens(r.ctx, u.ID);
  if (!toks.ok()) return toks.error();
  for (const auto& t : *toks) {
    // Revoked tokens no longer connect an agent, so the first one still valid in the store's order
    // is used.
    if (t.Revoked()) continue;
    s.Prefix = t.Prefix;
    s.PrefixName = t.Name;
    s.HasTokens = true;
    break;
  }
  return s;
}

// Undoes takeToken for a page that never reached the user; with nothing taken it does nothing.
// Without a session key the token is filed under the user, for example "u:42", the same form
// signupSubmit falls back to.
void handler::putBackToken(const http::Request& r, const store::User& u,
                           const std::optional<oneTimeToken>& taken) {
  if (!taken) return;
  std::string key = sessionKey(r);
  secrets->put(key.empty() ? "u:" + std::to_string(u.ID) : key, taken->Token, taken->Name);
}

void handler::home(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "home", up.error());
  // The names refer into the result above, so it has to live as long as they are used.
  auto& [user, plan] = *up;
  auto summary = svc->UsageSummary(r.ctx, &user);
  if (!summary.ok()) return serverError(w, r, "home: usage", summary.error());
  auto [labels, show] = servers(r.ctx);
  std::vector<types::TunnelInfo> live;
  // The tunnel directory may be absent; the page then shows no live tunnels.
  if (dir) live = dir->ListUserTunnels(user.ID);
  // The one-time token is taken only after every read that can fail, so a
  // failed read leaves it for the next load.
  std::optional<oneTimeToken> taken = takeToken(r);
  auto restore = [&] { putBackToken(r, user, taken); };
  auto step = makeTokenStep(r, user, "home", taken);
  if (!step.ok()) {
    restore();
    return serverError(w, r, "home: authtokens", step.error());
  }
  homeData d;
  d.Install = install();
  d.Token = std::move(*step);
  d.Tunnels = newTunnelViews(std::move(live), labels);
  // Counted from the finished views, because the list of live tunnels has been moved from by now.
  d.TunnelCount = static_cast<int>(d.Tunnels.size());
  d.MaxTunnels = plan.MaxTunnels;
  d.Plan = viewOf(plan);
  d.Usage = summaryOf(*summary);
  d.Meter = newMeterView(&*summary);
  d.ShowServer = show;
  std::vector<ui::Flash> extra;
  if (auto a = usageAlert(&*summary)) extra.push_back(*a);
  // A false result means that the page was not delivered, so the user has not seen the token; it
  // is put back for the next load instead of being lost.
  if (!page(w, r, 200, "home.html", "Getting started", "dashboard", "home", &plan,
            std::move(extra), tmpl::ToValue(d))) {
    restore();
  }
}

void handler::welcome(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "welcome", up.error());
  auto& [user, plan] = *up;
  std::optional<oneTimeToken> taken = takeToken(r);
  auto restore = [&] { putBackToken(r, user, taken); };
  auto step = makeTokenStep(r, user, "welcome", taken);
  if (!step.ok()) {
    restore();
    return serverError(w, r, "welcome: authtokens", step.error());
  }
  welcomeData d;
  // Without a name the greeting uses the part of the email before the "@". If there is no "@",
  // find returns npos and the whole text is kept.
  d.Name = user.Name.empty() ? user.Email.substr(0, user.Email.find('@')) : user.Name;
  d.Install = install();
  d.Token = std::move(*step);
  // As on the home page, a render that fails must not use up the one-time token.
  if (!page(w, r, 200, "welcome.html", "Welcome", "dashboard", "home", &plan, {},
            tmpl::ToValue(d))) {
    restore();
  }
}

void handler::tunnels(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "tunnels", up.error());
  auto& [user, plan] = *up;
  auto [labels, show] = servers(r.ctx);
  std::vector<types::TunnelInfo> live;
  if (dir) live = dir->ListUserTunnels(user.ID);
  // The identifiers are collected before the list is moved into the views; the history below needs
  // them to tell which records are really running.
  std::unordered_set<std::string> live_ids;
  for (const auto& t : live) live_ids.insert(t.ID);
  auto records = st->ListTunnelRecords(r.ctx, user.ID, 50);
  if (!records.ok()) return serverError(w, r, "tunnels: history", records.error());
  // The clock is read once, so the durations of all open records are measured up to the same
  // moment.
  Time t_now = now();
  tunnelsData d;
  d.Live = newTunnelViews(std::move(live), labels);
  d.MaxTunnels = plan.MaxTunnels;
  d.ShowServer = show;
  for (const auto& rec : *records) {
    recordView v;
    v.Name = rec.Name.empty() ? rec.Proto : rec.Name;
    v.Proto = rec.Proto;
    v.PublicURL = rec.PublicURL;
    v.LocalAddr = rec.LocalAddr;
    v.ClientIP = rec.ClientIP;
    v.ClientVersion = rec.ClientVersion;
    v.IsHTTP = rec.Proto != "tcp";
    // A record can still be open although its tunnel is gone, for instance when its end was never
    // written. It therefore counts as online only if the live list has it too.
    v.Online = rec.Active() && live_ids.count(rec.TunnelID) > 0;
    v.StartedAt = rec.StartedAt;
    v.EndedAt = rec.EndedAt;
    // A record still open has no end yet and is measured up to now; a closed one runs from its
    // start to its end.
    v.Duration = ui::HumanDuration((rec.Active() ? t_now : rec.EndedAt) - rec.StartedAt);
    v.Total = rec.BytesIn + rec.BytesOut;
    v.Requests = rec.Requests;
    v.Server = labels.Label(rec.ServerID);
    // For an open record the title covers the case where the tunnel is not live; a closed one
    // gives its end cut to the minute.
    v.StatusTitle = rec.Active() ? "Disconnected"
                                 : fmt::format("Ended {:%Y-%m-%d %H:%M} UTC",
                                               std::chrono::floor<std::chrono::minutes>(rec.EndedAt.SysSeconds()));
    d.History.push_back(std::move(v));
  }
  page(w, r, 200, "tunnels.html", "Tunnels", "dashboard", "tunnels", &plan, {}, tmpl::ToValue(d));
}

void handler::stopTunnel(http::ResponseWriter& w, const http::Request& r) {
  std::string id(qv::TrimSpace(r.PathValue("id")));
  // Both ways of stopping a tunnel finish here, so the user gets the same message and redirect
  // whether the answer was deferred or not.
  auto answer = [this](http::ResponseWriter& out, const http::Request& req, const Error& e) {
    ui::Flash f = e ? errorFlash(req, "stop tunnel", e)
                    : ok("Tunnel stopped. The agent on your machine has been told; run the "
                         "command again to bring it back.");
    redirect(out, req, "/dashboard/tunnels", {f});
  };
  // The answer waits for the edge that holds the tunnel, on the request's
  // loop rather than on this pool thread; the step answers under the
  // context this handler saw (its user and session).
  auto s = svc;
  // Context, user and identifier are captured by value, because the coroutine can run after this
  // handler has returned. The return value tells whether the request was taken over.
  bool deferred = http::Defer(
      r,
      [s, answer, ctx = r.ctx, user = auth::UserFromContext(r.ctx), id](
          http::Request& req, http::ResponseWriter& out) -> boost::asio::awaitable<void> {
        Error e = co_await s->StopTunnelAsync(ctx, user, id);
        req.ctx = ctx;
        answer(out, req, e);
      });
  // A request that could not be deferred is stopped and answered here, blocking this thread.
  // Answering in both cases would write the response twice.
  if (!deferred) answer(w, r, svc->StopTunnel(r.ctx, &userOf(r), id));
}

// ---- domains ----

std::string handler::defaultDomain(const Context& ctx) {
  // An empty name asks the service for its default domain. If that fails or has no name, the
  // configured base domain is used in lower case.
  auto d = svc->ResolveTunnelDomain(ctx, "");
  if (d.ok() && !d->Name.empty()) return d->Name;
  return qv::ToLower(cfg->BaseDomain);
}

std::vector<domainChoice> handler::domainChoices(const Context& ctx) {
  auto names_ = svc->TunnelDomainsForMeta(ctx);
  if (!names_.ok()) {
    log.Warn("web: list tunnel domains", {{"err", names_.error()}});
    return {};
  }
  // With fewer than two domains there is nothing to choose. The empty list says so, and it is also
  // what a failed read above returns.
  if (names_->size() < 2) return {};
  std::string def = defaultDomain(ctx);
  std::vector<domainChoice> out;
  // The entry equal to the default domain is marked, so the form can preselect it.
  for (const auto& n : *names_) out.push_back({n, n == def});
  return out;
}

// Splits a reserved hostname into its label and tunnel domain and builds the command that starts a
// tunnel on it. It tries the domain recorded with the reservation, then the configured tunnel
// host, and finally falls back to the text before the first dot.
handler::subdomainLabelResult handler::subdomainLabel(const Context& ctx,
                                                      const store::ReservedDomain& rec,
                                                      std::string_view default_domain) {
  subdomainLabelResult out;
  auto hosts = svc->DomainHostsByID(ctx, rec.TunnelDomainID);
  std::string n = hosts.ok() ? hosts->Name : qv::ToLower(cfg->BaseDomain);
  std::string h = qv::ToLower(rec.Hostname);
  std::string suffix = "." + n;
  std::string label;
  // With the domain "t.example", "api.t.example" ends in ".t.example" and leaves "api". The length
  // test rules out an empty label, and the search for a dot rejects "a.b.t.example", whose label
  // would be two levels deep.
  if (!n.empty() && h.size() > suffix.size() && h.ends_with(suffix) &&
      h.substr(0, h.size() - suffix.size()).find('.') == std::string::npos) {
    label = h.substr(0, h.size() - suffix.size());
  } else if (auto l = cfg->ParseTunnelHost(rec.Hostname)) {
    label = *l;
    // The label was matched against the configured host, so the domain has to follow it; otherwise
    // the command below would be chosen for the wrong domain.
    n = qv::ToLower(cfg->BaseDomain);
  } else {
    // Without a dot, find returns npos and the whole hostname becomes the label.
    label = h.substr(0, h.find('.'));
  }
  out.label = label;
  out.domain = n;
  // The --subdomain form names no domain, so it is used for the default one; a reservation on
  // another domain needs its full hostname. An unknown default also gives the short form.
  if (!default_domain.empty() && n != default_domain) {
    out.command = "quorvane http 3000 --domain " + rec.Hostname;
  } else {
    out.command = "quorvane http 3000 --subdomain " + label;
  }
  return out;
}

// The hostname counts as online only when its current owner is this user; a tunnel that someone
// else runs on the same name does not light it up. Without a directory everything is shown
// offline.
bool handler::hostOnline(int64_t user_id, std::string_view host) {
  if (!dir) return false;
  auto owner = dir->HostnameOwner(host);
  return owner && *owner == user_id;
}

void handler::domains(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "domains", up.error());
  auto& [user, plan] = *up;
  auto rows = st->ListReservedDomains(r.ctx, user.ID);
  if (!rows.ok()) return serverError(w, r, "domains: list", rows.error());
  // Resolved once and reused for the form, for rows whose own domain cannot be read, and for the
  // commands that subdomainLabel builds.
  std::string def = defaultDomain(r.ctx);
  domainsData d;
  d.HTTPS = cfg->PublicScheme == "https";
  d.PlanName = plan.Name;
  d.BaseDomain = def;
  d.Suffix = "." + def;
  d.CNAMETarget = cfg->CustomDomains.CNAMETarget;
  d.Domains = domainChoices(r.ctx);
  d.AllowSubdomains = plan.MaxReservedSubdomains > 0;
  d.SubdomainLimit = plan.MaxReservedSubdomains;
  d.AllowCustom = plan.MaxCustomDomains > 0;
  d.CustomLimit = plan.MaxCustomDomains;
  for (const auto& row : *rows) {
    if (row.Kind == "custom") {
      customDomainView v;
      v.ID = row.ID;
      v.Hostname = row.Hostname;
      auto hosts = svc->DomainHostsByID(r.ctx, row.TunnelDomainID);
      v.TunnelDomain = hosts.ok() ? hosts->Name : def;
      v.URL = cfg->TunnelURL(row.Hostname);
      v.Command = "quorvane http 3000 --domain " + row.Hostname;
      v.DeleteConfirm = "Remove " + row.Hostname + " from your account? A tunnel running on it stops.";
      v.Verified = row.Verified();
      v.Online = hostOnline(user.ID, row.Hostname);
      v.CreatedAt = row.CreatedAt;
      v.VerifiedAt = row.VerifiedAt;
      // The records to create are optional in the view; when they cannot be worked out the row
      // still appears without them.
      if (auto dns = svc->DomainInstructions(row); dns.ok()) {
        v.DNS = dnsView{dns->CNAMEName, dns->CNAMETarget, dns->TXTName, dns->TXTValue};
      }
      // Certificate failures are looked up for verified domains alone, since an unverified one has
      // its DNS records to settle first.
      if (v.Verified) {
        if (auto f = svc->CertificateFailure(row.Hostname)) {
          v.CertFailure = certFailureView{f->Error, f->FailedAt, f->RetryAt, f->Failures};
        }
      }
      d.Custom.push_back(std::move(v));
    } else if (row.Kind == "subdomain") {
      auto sl = subdomainLabel(r.ctx, row, def);
      subdomainView v;
      v.ID = row.ID;
      v.Hostname = row.Hostname;
      v.Label = sl.label;
      v.TunnelDomain = sl.domain;
      v.Command = sl.command;
      v.URL = cfg->TunnelURL(row.Hostname);
      v.Online = hostOnline(user.ID, row.Hostname);
      v.DeleteConfirm = "Release " + row.Hostname +
                        "? Anyone could reserve it afterwards, and a tunnel running on it stops.";
      v.CreatedAt = row.CreatedAt;
      d.Subdomains.push_back(std::move(v));
    }
  }
  // The counts come from the lists just built, so rows of an unknown kind, which are skipped
  // above, do not use up a limit.
  d.SubdomainsUsed = static_cast<int>(d.Subdomains.size());
  d.CustomUsed = static_cast<int>(d.Custom.size());
  // The test is "at least", because a move to a smaller plan can leave more than the limit: 3 used
  // of 2 is full, and so is 0 of 0.
  d.SubdomainsFull = d.SubdomainsUsed >= d.SubdomainLimit;
  d.CustomFull = d.CustomUsed >= d.CustomLimit;
  page(w, r, 200, "domains.html", "Domains", "dashboard", "domains", &plan, {}, tmpl::ToValue(d));
}

void handler::reserveSubdomain(http::ResponseWriter& w, const http::Request& r) {
  // Hostnames ignore case, so the label is brought to lower case before it is reserved.
  std::string label = qv::ToLower(qv::TrimSpace(formValue(r, "label")));
  std::string domain(qv::TrimSpace(formValue(r, "tunnel_domain")));
  auto res = svc->ReserveSubdomainOn(r.ctx, &userOf(r), label, domain);
  ui::Flash f;
  if (!res.ok()) {
    f = errorFlash(r, "reserve subdomain", res.error());
  } else {
    // The command comes from the same helper as the domains page, so the message and the page
    // suggest the same thing.
    auto sl = subdomainLabel(r.ctx, *res, defaultDomain(r.ctx));
    f = ok(fmt::format("{} is reserved for you. Start a tunnel on it with: {}", res->Hostname,
                       sl.command));
  }
  redirect(w, r, "/dashboard/domains", {f});
}

void handler::addCustomDomain(http::ResponseWriter& w, const http::Request& r) {
  std::string host = formValue(r, "hostname");
  std::string domain(qv::TrimSpace(formValue(r, "tunnel_domain")));
  auto res = svc->AddCustomDomainOn(r.ctx, &userOf(r), host, domain);
  if (!res.ok()) {
    return redirect(w, r, "/dashboard/domains", {errorFlash(r, "add custom domain", res.error())});
  }
  // The fragment takes the browser to the new row, where the DNS records mentioned in the message
  // are shown.
  redirect(w, r, "/dashboard/domains#domain-" + std::to_string(res->ID),
           {ok(fmt::format("{} was added. Create the two DNS records shown below at your DNS "
                           "provider, then click Verify.",
                           res->Hostname))});
}

// Verifies a custom domain and returns to its row with one or more messages. A malformed
// identifier in the path is treated as a domain that does not exist.
void handler::verifyDomain(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r);
  if (!id) return redirect(w, r, "/dashboard/domains", {bad("That domain does not exist.")});
  std::string target = "/dashboard/domains#domain-" + std::to_string(*id);
  auto res = svc->VerifyCustomDomain(r.ctx, &userOf(r), *id);
  if (!res.ok()) {
    // The look-up's note goes into a flash of its own, so that the
    // instruction before it arrives whole.
    std::vector<ui::Flash> fl;
    std::string msg = service::PublicMessage(res.error());
    std::size_t note = msg.find(" Note: ");
    // Both conditions must hold, because another error could contain the same word by chance. "Add
    // it. Note: x" is split into "Add it." and "Note: x"; the +1 skips the space before the note.
    if (service::CodeOf(res.error()) == "verification_failed" && note != std::string::npos) {
      fl.push_back({"error", fitFlashMessage(msg.substr(0, note))});
      fl.push_back({"warning", fitFlashMessage(msg.substr(note + 1))});
    } else {
      fl.push_back(errorFlash(r, "verify domain", res.error()));
    }
    return redirect(w, r, target, std::move(fl));
  }
  std::vector<ui::Flash> fl{ok(fmt::format(
      "{} is verified. Start a tunnel on it with: quorvane http 3000 --domain {}", res->Hostname,
      res->Hostname))};
  // The domain is verified at this point, so a doubtful CNAME adds a warning without turning the
  // result into a failure.
  if (std::string warn = svc->CNAMEWarning(r.ctx, *res); !warn.empty()) {
    fl.push_back({"warning", warn});
  }
  // The verification let a failed certificate be tried again.
  if (auto f = svc->CertificateFailure(res->Hostname)) {
    // A retry time still ahead is given to the user, since visits before it will not request a
    // certificate; one already past means that the next visit does.
    if (f->RetryAt > now()) {
      fl.push_back({"info", fmt::format("The HTTPS certificate for {} is requested again at the "
                                        "first visit after {:%Y-%m-%d %H:%M} UTC: the certificate "
                                        "authority asked us to wait until then.",
                                        res->Hostname, f->RetryAt.SysSeconds())});
    } else {
      fl.push_back({"info", fmt::format("The HTTPS certificate for {} is requested again at the "
                                        "next visit.",
                                        res->Hostname)});
    }
  }
  redirect(w, r, target, fl);
}

void handler::deleteDomain(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r);
  if (!id) return redirect(w, r, "/dashboard/domains", {bad("That domain does not exist.")});
  const store::User& user = userOf(r);
  // The hostname is read before the deletion, because the row is gone afterwards. The owner is
  // compared so that another user's hostname never appears in the message; a failed look-up merely
  // leaves these general words.
  std::string name = "The domain";
  if (auto row = st->GetReservedDomain(r.ctx, *id); row.ok() && row->UserID == user.ID) {
    name = row->Hostname;
  }
  Error e = svc->DeleteReservedDomain(r.ctx, &user, *id);
  redirect(w, r, "/dashboard/domains",
           {e ? errorFlash(r, "delete domain", e) : ok(name + " was removed from your account.")});
}

// ---- TCP addresses ----

std::string handler::defaultTCPHost(const Context& ctx) {
  // Follows defaultDomain: the default tunnel domain may have a TCP host of its own, and the
  // configured one stands in when it has none or cannot be resolved.
  auto d = svc->ResolveTunnelDomain(ctx, "");
  if (d.ok() && !d->TCPHost.empty()) return d->TCPHost;
  return cfg->TCPHost;
}

void handler::tcp(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "tcp", up.error());
  auto& [user, plan] = *up;
  auto ports = st->ListReservedPorts(r.ctx, user.ID);
  if (!ports.ok()) return serverError(w, r, "tcp: list", ports.error());
  auto range = cfg->TCP.Range();
  if (!range.ok()) return serverError(w, r, "tcp: port range", range.error());
  tcpData d;
  d.PlanName = plan.Name;
  d.Domains = domainChoices(r.ctx);
  d.AllowTCP = plan.MaxTCPTunnels > 0;
  d.MaxTCPTunnels = plan.MaxTCPTunnels;
  d.AllowReserve = plan.MaxReservedTCPPorts > 0;
  d.Limit = plan.MaxReservedTCPPorts;
  d.RangeStart = range->first;
  d.RangeEnd = range->second;
  d.TCPHost = defaultTCPHost(r.ctx);
  // The first port of the allowed range serves as an example address and says nothing about
  // whether it is free.
  d.ExampleAddress = portAddress(d.TCPHost, d.RangeStart);
  for (const auto& p : *ports) {
    portView v;
    v.ID = p.ID;
    v.Port = p.Port;
    auto addr = svc->TCPAddress(r.ctx, &p);
    v.Address = "tcp://" + (addr.ok() ? *addr : std::string());
    v.Command = "quorvane tcp 22 --remote-port " + std::to_string(p.Port);
    v.ReleaseConfirm = "Release " + v.Address +
                       "? Anyone could get this port afterwards, and a tunnel running on it stops.";
    // A port is online only if its current owner is this user; without a directory the view keeps
    // its default.
    if (dir) {
      auto owner = dir->PortOwner(p.Port);
      v.Online = owner && *owner == user.ID;
    }
    v.CreatedAt = p.CreatedAt;
    d.Ports.push_back(std::move(v));
  }
  d.Used = static_cast<int>(d.Ports.size());
  // As with domains, a reduced limit can leave more ports than allowed, and that counts as full
  // too.
  d.Full = d.Used >= d.Limit;
  page(w, r, 200, "tcp.html", "TCP Addresses", "dashboard", "tcp", &plan, {}, tmpl::ToValue(d));
}

void handler::reservePort(http::ResponseWriter& w, const http::Request& r) {
  std::string text(qv::TrimSpace(formValue(r, "port")));
  // Zero stands for an empty field and asks the service for a random port; a typed zero is refused
  // by the range test below.
  int port = 0;
  if (!text.empty()) {
    // The whole text has to be a number: "22x" stops before the end, "+22" does not parse, "70000"
    // is above the highest port, and a number too large for an int is reported through the error
    // code.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
    if (ec != std::errc() || p != text.data() + text.size() || port < 1 || port > 65535) {
      return redirect(w, r, "/dashboard/tcp",
                      {bad("Enter a port number, or leave the field empty to get a random port.")});
    }
  }
  std::string domain(qv::TrimSpace(formValue(r, "tunnel_domain")));
  auto res = svc->ReserveTCPPortOn(r.ctx, &userOf(r), port, domain);
  ui::Flash f;
  if (!res.ok()) {
    f = errorFlash(r, "reserve tcp port", res.error());
  } else {
    auto addr = svc->TCPAddress(r.ctx, &*res);
    f = ok(fmt::format("tcp://{} is reserved for you. Start a TCP tunnel on it with: quorvane tcp "
                       "22 --remote-port {}",
                       addr.ok() ? *addr : std::string(), res->Port));
  }
  redirect(w, r, "/dashboard/tcp", {f});
}

void handler::releasePort(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r);
  // A path without a usable identifier gets the same wording as an address that does not exist,
  // and the service is not called.
  if (!id) return redirect(w, r, "/dashboard/tcp", {bad("That TCP address does not exist.")});
  Error e = svc->ReleaseTCPPort(r.ctx, &userOf(r), *id);
  redirect(w, r, "/dashboard/tcp",
           {e ? errorFlash(r, "release tcp port", e) : ok("The TCP address was released.")});
}

// ---- authtokens ----

void handler::authtokens(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "authtokens", up.error());
  auto& [user, plan] = *up;
  auto toks = st->ListAuthTokens(r.ctx, user.ID);
  if (!toks.ok()) return serverError(w, r, "authtokens: list", toks.error());
  tokensData d;
  // The token is taken after the reads that can end in an error page, because taking removes it
  // from the store of pending tokens.
  std::optional<oneTimeToken> taken = takeToken(r);
  if (taken) {
    d.New = newTokenView{taken->Token, taken->Name};
    d.NewCommand = "quorvane config add-authtoken " + taken->Token;
  }
  for (const auto& t : *toks) {
    tokenView v;
    v.ID = t.ID;
    v.Name = t.Name;
    v.Prefix = t.Prefix;
    v.CreatedAt = t.CreatedAt;
    v.LastUsedAt = t.LastUsedAt;
    v.RevokedAt = t.RevokedAt;
    v.Revoked = t.Revoked();
    v.RevokeConfirm = "Revoke authtoken " + t.Name + "? Agents can no longer connect with it.";
    // Revoked tokens stay in the list but do not count, so revoking one makes room under the
    // limit.
    if (!v.Revoked) ++d.Active;
    d.Tokens.push_back(std::move(v));
  }
  d.AtLimit = d.Active >= d.Max;
  // If the page could not be delivered the new token was not seen, so it goes back for the next
  // load.
  if (!page(w, r, 200, "authtokens.html", "Authtokens", "dashboard", "authtokens", &plan, {},
            tmpl::ToValue(d)) &&
      taken) {
    putBackToken(r, user, taken);
  }
}

void handler::createToken(http::ResponseWriter& w, const http::Request& r) {
  std::string from = formValue(r, "from");
  // The form field only selects among three fixed pages, so its text never becomes part of the
  // redirect; unknown values lead to the token list.
  std::string target = from == "home"      ? "/dashboard"
                       : from == "welcome" ? "/dashboard/welcome"
                                           : "/dashboard/authtokens";
  std::string key = sessionKey(r);
  // The new token travels to the next page through the secrets under this key. Without a key it
  // could not be shown, so the request is refused before a token is created.
  if (key.empty()) return redirect(w, r, target, {bad(std::string(kGenericError))});
  auto res = svc->CreateAuthToken(r.ctx, &userOf(r), formValue(r, "name"));
  if (!res.ok()) return redirect(w, r, target, {errorFlash(r, "create authtoken", res.error())});
  // The full token waits here until the target page takes it; the redirect itself carries the name
  // alone.
  secrets->put(key, res->token, res->record.Name);
  redirect(w, r, target,
           {ok(fmt::format("Authtoken {} created. Copy it now: for your security it is shown only "
                           "once.",
                           Quote(res->record.Name)))});
}

void handler::revokeToken(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r);
  if (!id) return redirect(w, r, "/dashboard/authtokens", {bad("That authtoken does not exist.")});
  Error e = svc->RevokeAuthToken(r.ctx, &userOf(r), *id);
  redirect(w, r, "/dashboard/authtokens",
           {e ? errorFlash(r, "revoke authtoken", e)
              : ok("Authtoken revoked. New connections with it are refused; agents that are "
                   "already connected stay online until they disconnect.")});
}

// ---- usage and account ----

void handler::usage(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "usage", up.error());
  auto& [user, plan] = *up;
  auto s = svc->UsageSummary(r.ctx, &user);
  if (!s.ok()) return serverError(w, r, "usage: summary", s.error());
  usageData d;
  d.Summary = summaryOf(*s);
  d.Meter = newMeterView(&*s);
  d.Remaining = s->Remaining();
  d.MonthName = monthYear(s->Month);
  d.ResetsOn = nextMonth(s->Month);
  d.Plan = viewOf(plan);
  // The busiest day is found in a first pass, because the height of every bar below is relative to
  // it.
  for (const auto& day : s->Days) d.Peak = std::max(d.Peak, day.BytesIn + day.BytesOut);
  d.HasTraffic = d.Peak > 0;
  static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < s->Days.size(); ++i) {
    const auto& day = s->Days[i];
    int64_t total = day.BytesIn + day.BytesOut;
    // The stored day text is the fallback label when it does not parse as a date.
    std::string label = day.Day;
    int y = 0;
    unsigned m = 0, dd = 0;
    // "2026-03-01" gives 2026, 3 and 1, which becomes the label "Sun, Mar 1".
    if (std::sscanf(day.Day.c_str(), "%d-%u-%u", &y, &m, &dd) == 3) {
      std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                      std::chrono::day(dd)};
      // Three numbers need not form a date. This rejects February 30, and it keeps a month of 13
      // from reading past the end of the name table.
      if (ymd.ok()) {
        std::chrono::weekday wk{std::chrono::sys_days(ymd)};
        label = fmt::format("{}, {} {}", wd[wk.c_encoding()], mo[m - 1], dd);
      }
    }
    barView b;
    b.Title = fmt::format("{}: {} ({} in, {} out), {} {}", label, ui::FormatBytes(total),
                          ui::FormatBytes(day.BytesIn), ui::FormatBytes(day.BytesOut),
                          day.Requests, day.Requests == 1 ? "request" : "requests");
    // A share of the peak in percent: 50 bytes against a peak of 200 gives 25. Without traffic the
    // peak is zero and the division is skipped.
    b.Height = d.Peak > 0 ? static_cast<double>(total) / static_cast<double>(d.Peak) * 100 : 0;
    // The last entry is marked as today, which relies on the summary ending with the current day.
    b.Today = i + 1 == s->Days.size();
    b.Empty = total == 0;
    d.Bars.push_back(std::move(b));
    // Every day gets a bar, so the chart has no gaps, but the table lists only days with bytes or
    // requests. A day with requests and no bytes still counts.
    if (total > 0 || day.Requests > 0) {
      d.Days.push_back(dayRow{day.Day, day.BytesIn, day.BytesOut, total, day.Requests});
    }
  }
  if (!s->Days.empty()) {
    d.AxisStart = s->Days.front().Day;
    d.AxisEnd = s->Days.back().Day;
  }
  // The table runs in the opposite direction to the bars, with the latest day on top.
  std::reverse(d.Days.begin(), d.Days.end());
  std::vector<ui::Flash> extra;
  if (auto a = usageAlert(&*s)) extra.push_back(*a);
  page(w, r, 200, "usage.html", "Usage", "dashboard", "usage", &plan, std::move(extra),
       tmpl::ToValue(d));
}

void handler::account(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "account", up.error());
  auto& [user, plan] = *up;
  accountData d;
  d.Email = user.Email;
  d.Name = user.Name;
  d.PlanName = plan.Name;
  d.IsAdmin = user.IsAdmin;
  d.CreatedAt = user.CreatedAt;
  d.LastLoginAt = user.LastLoginAt;
  d.SupportEmail = std::string(kSupportEmail);
  page(w, r, 200, "account.html", "Account", "dashboard", "account", &plan, {}, tmpl::ToValue(d));
}

void handler::accountSubmit(http::ResponseWriter& w, const http::Request& r) {
  std::string action = formValue(r, "action");
  // A copy rather than a reference, because the service is handed a pointer to it and the password
  // callback below keeps its own.
  store::User user = userOf(r);
  if (action == "profile") {
    Error e = svc->UpdateProfile(r.ctx, &user, formValue(r, "name"));
    return redirect(w, r, "/dashboard/account",
                    {e ? errorFlash(r, "update profile", e) : ok("Your profile was updated.")});
  }
  // What is neither a profile nor a password change is answered as an unreadable form, before a
  // password field is read.
  if (action != "password") {
    return redirect(w, r, "/dashboard/account", {bad(std::string(kUnreadableForm))});
  }
  const std::string target = "/dashboard/account#password";
  std::string current = formValue(r, "current_password");
  std::string next = formValue(r, "new_password");
  std::string confirm = formValue(r, "new_password_confirm");
  if (next != confirm) return redirect(w, r, target, {bad("The new passwords do not match.")});
  // Both the account and the network are limited, so neither many networks against one account nor
  // one network against many accounts gets unlimited tries. A refusal for the account skips the
  // second check.
  if (!auth->AllowLogin("pwchange|u:" + std::to_string(user.ID)) ||
      !auth->AllowLogin("pwchange|" + auth::ClientRateKey(r))) {
    return redirect(w, r, target,
                    {bad("Too many password change attempts. Please wait a few minutes and try "
                         "again.")});
  }
  auto self = shared_from_this();
  auto req = std::make_shared<http::Request>(r);
  // The lambda is mutable because its copy of the user is passed on by pointer; the login further
  // down then uses the same object the service worked on.
  withPasswordGate(r, [self, req, &w, user, current, next, target](gateSlot slot) mutable {
    const http::Request& r = *req;
    if (!slot) return self->redirect(w, r, target, {bad(std::string(kBusyFlash))});
    Error e = self->svc->ChangePassword(r.ctx, &user, current, next);
    slot.release();
    if (e) return self->redirect(w, r, target, {self->errorFlash(r, "change password", e)});
    // The token pending under the old session is dropped before that session is replaced by a new
    // one.
    self->secrets->drop(sessionKey(r));
    // A new session keeps this browser signed in after the change, while the message tells the
    // user that the others have ended.
    if (Error le = self->auth->Login(w, r, user)) {
      self->log.Warn("web: change password: new session", {{"user_id", user.ID}, {"err", le}});
      // The password is already changed, so this is no error for the user. The old session is
      // cleared and the login page asks for the new password.
      self->auth->Logout(w, r);
      return self->redirect(w, r, "/login",
                            {ok("Your password was changed. Please log in with your new password.")});
    }
    self->redirect(w, r, "/dashboard/account",
                   {ok("Your password was changed. You have been signed out everywhere else.")});
  });
}

}  // namespace qv::web
