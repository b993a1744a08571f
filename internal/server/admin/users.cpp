// The users list, the page of one account and the account actions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/admin/internal.h"
#include "internal/server/ui/records.h"

namespace qv::admin {

namespace {

// Serves the admin pages for accounts: a searchable, paged list, the detail page of one account,
// and the form actions that change it. The two page handlers read from the store and the service,
// fill a view struct and render a template; a failed read there generally ends in an error page
// instead of a half-filled one. The action handlers render nothing on success or refusal: they
// leave a flash message and redirect to the account's page, which shows the new state. A new
// temporary password takes the same route, parked in flashes by the reset action and picked up by
// the detail page.
constexpr int64_t kUsersPageSize = 50;
constexpr const char* kGeneric = "Something went wrong on our side. Please try again in a moment.";

// Gives the used share of a quota as 0 to 100. A quota of zero or less yields 0, which also avoids
// dividing by zero. The casts keep the fraction that integer division would drop: 750 of 1000
// gives 75, and 3000 of 1000 is capped at 100.
double percentOf(int64_t used, int64_t quota) {
  if (quota <= 0 || used <= 0) return 0;
  return std::min(100.0, static_cast<double>(used) / static_cast<double>(quota) * 100);
}

std::string userPath(int64_t id) { return "/admin/users/" + std::to_string(id); }

}  // namespace

planView planViewOf(const store::Plan& p) {
  planView v;
  ui::CopyPlanFields(p, v);
  v.IsDefault = p.IsDefault;
  v.IsPublic = p.IsPublic;
  v.SortOrder = p.SortOrder;
  v.CreatedAt = p.CreatedAt;
  v.UpdatedAt = p.UpdatedAt;
  return v;
}

void handler::users(http::ResponseWriter& w, const http::Request& r) {
  std::string q = searchParam(r);
  int64_t page = pageParam(r);
  auto list = st->ListUsers(r.ctx, q, kUsersPageSize, (page - 1) * kUsersPageSize);
  if (!list.ok()) return fail(w, r, "users: list", list.error());
  // A page past the end, such as an old link after accounts were removed, is replaced by the last
  // page that has rows. With 120 matches and page 9 requested, (120 + 49) / 50 gives page 3, so
  // the second query starts at offset 100. A search without matches has Total 0 and keeps its
  // empty list.
  if (list->Items.empty() && list->Total > 0 && page > 1) {
    page = std::max<int64_t>(1, (list->Total + kUsersPageSize - 1) / kUsersPageSize);
    list = st->ListUsers(r.ctx, q, kUsersPageSize, (page - 1) * kUsersPageSize);
    if (!list.ok()) return fail(w, r, "users: list", list.error());
  }
  // The plans are loaded once and looked up per row, while month usage costs one store call for
  // each listed user. A user whose plan is not in the map keeps the plan fields that userRowOf
  // left.
  auto plans = planMap(r);
  if (!plans.ok()) return fail(w, r, "users: plans", plans.error());
  // Read once, so that the month in the heading and the usage of the rows belong to the same month
  // even if the clock passes midnight during the request.
  Time now = this->now();
  usersView v;
  v.Query = q;
  v.Month = monthName(now);
  for (const auto& u : list->Items) {
    userRow row = userRowOf(u);
    if (auto p = plans->find(u.PlanID); p != plans->end()) {
      row.PlanName = p->second.Name;
      row.PlanPublic = p->second.IsPublic;
      row.Quota = p->second.BandwidthMonthlyBytes;
    }
    auto usage = st->MonthUsage(r.ctx, u.ID, now);
    if (!usage.ok()) return fail(w, r, "users: month usage", usage.error());
    row.MonthTotal = usage->BytesIn + usage->BytesOut;
    row.Percent = percentOf(row.MonthTotal, row.Quota);
    v.Rows.push_back(std::move(row));
  }
  http::QueryValues params;
  params.Add("q", q);
  // Takes the page after the correction above, so the pager agrees with the rows shown.
  v.Pager = newPager("/admin/users", params, page, kUsersPageSize, list->Total,
                     static_cast<int64_t>(list->Items.size()), "users");
  render(w, r, 200, "users.html", "Users", "admin-users", tmpl::ToValue(v));
}

// Builds one bar per calendar day, oldest first, ending today. Both ends are included: 30 days
// means today and the 29 days before it. Expects days to be at least 1, since a smaller value puts
// the first day after today and leaves no bars.
Result<usageChart> handler::usageChartOf(const http::Request& r, int64_t user_id, int days) {
  using namespace std::chrono;
  // Cuts the time down to the start of the UTC day, so stepping by whole days below lands on day
  // boundaries.
  sys_days today = floor<std::chrono::days>(now().SysSeconds());
  sys_days first = today - std::chrono::days(days - 1);
  std::string todayS = store::Day(Time(today));
  std::string firstS = store::Day(Time(first));
  auto rows = st->UsageRange(r.ctx, user_id, firstS, todayS);
  if (!rows.ok()) return rows.error();
  std::map<std::string, store::UsageDay> byDay;
  // Indexed by day because the store's rows may leave out days; the loop below walks the calendar
  // and not the rows.
  for (const auto& d : *rows) byDay[d.Day] = d;
  usageChart c;
  int64_t requests = 0;
  for (sys_days d = first; d <= today; d += std::chrono::days(1)) {
    chartBar b;
    b.Day = store::Day(Time(d));
    // A day without a row still gets its bar, so the chart has no gaps.
    if (auto it = byDay.find(b.Day); it != byDay.end()) {
      b.In = it->second.BytesIn;
      b.Out = it->second.BytesOut;
      b.Requests = it->second.Requests;
      requests += it->second.Requests;
    }
    b.Total = b.In + b.Out;
    b.Today = b.Day == todayS;
    c.Total += b.Total;
    c.Peak = std::max(c.Peak, b.Total);
    c.Bars.push_back(std::move(b));
  }
  c.Requests = requests;
  // Heights need a second pass because the peak is known only once all days are summed. They are
  // percentages of the peak with one decimal: a total of 1 against a peak of 3 gives 333 / 10 =
  // 33.3. With a peak of 0 the step is skipped, since it would divide zero by zero.
  if (c.Peak > 0) {
    for (auto& b : c.Bars) {
      // std::round takes halves away from zero.
      b.Height = std::round(static_cast<double>(b.Total) / static_cast<double>(c.Peak) * 1000) / 10;
    }
  }
  c.From = firstS;
  c.To = todayS;
  return c;
}

// Collects everything the account page shows, then renders once at the end. The live tunnels must
// be read before the reserved domains and ports, whose online flags come from them.
void handler::user(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  auto u = st->GetUser(r.ctx, *id);
  if (!u.ok()) {
    // A missing account is a normal not-found answer; other store errors go through fail.
    if (Is(u.error(), store::ErrNotFound)) return notFound(w, r);
    return fail(w, r, "user: load", u.error());
  }
  userDetailView v;
  v.User = userRowOf(*u);
  v.Active = u->Status == "active";
  const store::User* me = actor(r);
  // There may be no actor, hence the null check before comparing IDs.
  v.IsSelf = me && me->ID == u->ID;
  v.HasDir = dir() != nullptr;
  v.Self = userPath(u->ID);
  v.PlanManaged = !u->ExternalID.empty();
  ui::ServerLabels labels = serverLabels(r);
  auto plans = st->ListPlans(r.ctx);
  if (!plans.ok()) return fail(w, r, "user: plans", plans.error());
  // Stays empty when no listed plan has the user's plan ID; the plan fields and the usage summary
  // are then left out further down.
  std::optional<store::Plan> plan;
  for (const auto& p : *plans) {
    v.Plans.push_back(planViewOf(p));
    if (p.ID == u->PlanID) plan = p;
  }
  if (plan) {
    v.Plan = planViewOf(*plan);
    v.User.PlanName = plan->Name;
    v.User.PlanPublic = plan->IsPublic;
    v.User.Quota = plan->BandwidthMonthlyBytes;
  }
  auto tokens = st->ListAuthTokens(r.ctx, u->ID);
  if (!tokens.ok()) return fail(w, r, "user: tokens", tokens.error());
  for (const auto& t : *tokens) {
    // Filled by position, so the order must match the field order of tokenRow.
    tokenRow row{t.ID, t.UserID, t.Name, t.Prefix, t.CreatedAt, t.LastUsedAt, t.RevokedAt,
                 t.Revoked()};
    // Revoked tokens are still listed; only the others are counted.
    if (!row.IsRevoked) ++v.ActiveTokens;
    v.Tokens.push_back(std::move(row));
  }
  // Hostnames and ports that have a live tunnel right now, gathered in the tunnel loop and checked
  // later for the reserved domains and ports.
  std::set<std::string> hosts;
  std::set<int> ports;
  auto live = userTunnels(u->ID);
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.StartedAt > b.StartedAt; });
  for (const auto& t : live) {
    v.Tunnels.push_back(tunnelRowOf(t, labels));
    // Lowercased here and again at the lookup, so App.Example.com and app.example.com count as the
    // same host.
    if (!t.Hostname.empty()) hosts.insert(qv::ToLowerASCII(t.Hostname));
    // Port 0 stands for a tunnel without a port and must not enter the set.
    if (t.Port != 0) ports.insert(t.Port);
  }
  std::vector<types::SessionInfo> sessions;
  for (auto& s : liveSessions()) {
    if (s.UserID == u->ID) sessions.push_back(std::move(s));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a.ConnectedAt > b.ConnectedAt; });
  for (const auto& s : sessions) v.Sessions.push_back(sessionRowOf(s));
  auto domains = st->ListReservedDomains(r.ctx, u->ID);
  if (!domains.ok()) return fail(w, r, "user: domains", domains.error());
  for (const auto& d : *domains) {
    domainRow row = domainRowOf(d);
    row.Online = hosts.contains(qv::ToLowerASCII(d.Hostname));
    row.OwnerEmail = u->Email;
    v.Domains.push_back(std::move(row));
  }
  auto rports = st->ListReservedPorts(r.ctx, u->ID);
  if (!rports.ok()) return fail(w, r, "user: ports", rports.error());
  for (const auto& p : *rports) {
    portRow row;
    row.ID = p.ID;
    row.UserID = p.UserID;
    row.Port = p.Port;
    row.CreatedAt = p.CreatedAt;
    row.TunnelDomainID = p.TunnelDomainID;
    row.Online = ports.contains(p.Port);
    auto addr = svc->TCPAddress(r.ctx, &p);
    // A failed address lookup does not fail the page; the URL is then just the scheme.
    row.URL = "tcp://" + (addr.ok() ? *addr : std::string());
    v.Ports.push_back(std::move(row));
  }
  if (plan) {
    auto sum = svc->UsageSummary(r.ctx, &*u);
    if (!sum.ok()) return fail(w, r, "user: usage summary", sum.error());
    usageSummaryView s;
    s.BytesIn = sum->BytesIn;
    s.BytesOut = sum->BytesOut;
    s.Total = sum->Total;
    s.Quota = sum->Quota;
    s.Percent = sum->Percent;
    s.RateBps = sum->RateBps;
    s.Requests = sum->Requests;
    s.Exceeded = sum->Exceeded();
    // The higher limit is tested first, as 100 also satisfies the lower one: 79 sets no class, 80
    // sets warn and 100 sets danger. Without a positive quota no class is set.
    if (sum->Quota > 0) {
      if (sum->Percent >= 100) {
        v.UsageClass = "danger";
      } else if (sum->Percent >= 80) {
        v.UsageClass = "warn";
      }
    }
    v.Usage = s;
  }
  auto chart = usageChartOf(r, u->ID, 30);
  if (!chart.ok()) return fail(w, r, "user: usage chart", chart.error());
  v.Chart = std::move(*chart);
  auto history = st->ListTunnelRecords(r.ctx, u->ID, 20);
  if (!history.ok()) return fail(w, r, "user: tunnel history", history.error());
  Time now = this->now();
  for (const auto& t : *history) {
    historyRow row;
    row.TunnelID = t.TunnelID;
    row.Name = t.Name;
    row.Proto = t.Proto;
    row.PublicURL = t.PublicURL;
    row.LocalAddr = t.LocalAddr;
    row.ClientIP = t.ClientIP;
    row.ClientVersion = t.ClientVersion;
    row.StartedAt = t.StartedAt;
    row.EndedAt = t.EndedAt;
    row.BytesIn = t.BytesIn;
    row.BytesOut = t.BytesOut;
    row.ServerID = t.ServerID;
    // A zero end time marks a tunnel that has not ended, so its duration runs up to now: started
    // at 10:00 and viewed at 10:45, it shows 45 minutes.
    row.Open = t.EndedAt.IsZero();
    row.Duration = ui::HumanDuration(row.Open ? now - t.StartedAt : t.EndedAt - t.StartedAt);
    row.Requests = t.Requests;
    row.Server = labels.Label(t.ServerID);
    v.History.push_back(std::move(row));
  }
  // Taken after the last load that can end in fail, so an error page does not use up the temporary
  // password. The key pair must match the one userResetPassword stores under.
  v.TempPassword = flashes->popSecret(flashKey(r), u->ID);
  render(w, r, 200, "user.html", u->Email, "admin-users", tmpl::ToValue(v));
}

// Turns a store error into a flash message; the caller still has to send the redirect. A non-empty
// not_found text is shown for ErrNotFound without logging. Anything else is logged under op, and
// the admin sees only the generic text. Passing an empty not_found switches the special case off.
void handler::storeErr(const http::Request& r, std::string_view op, const Error& err,
                       std::string_view not_found) {
  if (!not_found.empty() && Is(err, store::ErrNotFound)) {
    flash(r, "error", not_found);
    return;
  }
  log.Error(fmt::format("admin: {}", op), {{"err", err}});
  flash(r, "error", kGeneric);
}

void handler::userSetPlan(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  // Text that is not a number and IDs of zero or less are both answered with the same prompt,
  // before the service is called.
  auto plan_id = parseInt(qv::TrimASCIISpace(formValue(r, "plan_id")));
  if (!plan_id || *plan_id <= 0) {
    flash(r, "error", "Choose a plan.");
  } else if (Error e = svc->AdminSetUserPlan(r.ctx, actor(r), *id, *plan_id)) {
    flashErr(r, e);
  } else if (auto p = st->GetPlan(r.ctx, *plan_id); p.ok()) {
    flash(r, "success",
          fmt::format("Plan changed to {}. Bandwidth and throughput limits apply immediately; "
                      "tunnels started from now on use the new per-tunnel limits.",
                      p->Name));
  } else {
    // Reached when the plan was changed but reading its name back failed. The change stands, so
    // this still reports success, only without the name.
    flash(r, "success", "Plan changed. The new limits apply immediately.");
  }
  redirect(w, r, userPath(*id));
}

void handler::userSetStatus(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  // Normalised so that " Suspended " also matches the comparison that picks the message.
  std::string status = qv::ToLowerASCII(qv::TrimASCIISpace(formValue(r, "status")));
  if (Error e = svc->AdminSetUserStatus(r.ctx, actor(r), *id, status)) {
    flashErr(r, e);
  } else if (status == "suspended") {
    flash(r, "success",
          "Account suspended. Its agents were disconnected and it was signed out of the "
          "dashboard.");
  } else {
    flash(r, "success", "Account activated. The user can log in and start tunnels again.");
  }
  redirect(w, r, userPath(*id));
}

void handler::userSetAdmin(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  std::string v = qv::ToLowerASCII(qv::TrimASCIISpace(formValue(r, "admin")));
  // Three states: grant, revoke, or unset for unrecognised text. A missing or misspelled field
  // therefore ends in an error message and is not taken as a revoke.
  std::optional<bool> grant;
  if (v == "1" || v == "on" || v == "yes" || v == "true") grant = true;
  if (v == "0" || v == "no" || v == "off" || v == "false") grant = false;
  if (!grant) {
    flash(r, "error",
          "Invalid request: choose whether to grant or revoke administrator rights.");
  } else if (Error e = svc->AdminSetAdmin(r.ctx, actor(r), *id, *grant)) {
    flashErr(r, e);
  } else {
    flash(r, "success",
          *grant ? "Administrator rights granted. The user can now open this admin panel."
                 : "Administrator rights revoked.");
  }
  redirect(w, r, userPath(*id));
}

void handler::userSetExternal(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  std::string action = qv::ToLowerASCII(qv::TrimASCIISpace(formValue(r, "action")));
  if (action == "unlink") {
    // Unlinking uses the same service call as linking, with an empty external ID.
    if (Error e = svc->AdminSetExternalID(r.ctx, actor(r), *id, "")) {
      flashErr(r, e);
    } else {
      flash(r, "success",
            "Account unlinked from Quorvane Cloud. The platform can no longer manage it; its "
            "next provisioning call for this customer is refused until the account is linked "
            "again.");
    }
  } else if (action == "link") {
    // Only trimmed, not lowercased like the action, so the customer ID keeps its case.
    std::string ext(qv::TrimASCIISpace(formValue(r, "external_id")));
    // Must be refused here, because an empty ID passed to the service is how the branch above
    // unlinks an account.
    if (ext.empty()) {
      flash(r, "error", "Enter the Quorvane Cloud customer ID to link this account to.");
    } else if (Error e = svc->AdminSetExternalID(r.ctx, actor(r), *id, ext)) {
      flashErr(r, e);
    } else {
      flash(r, "success",
            fmt::format("Account linked to Quorvane Cloud customer {}. The platform now manages "
                        "its email, name, plan and status, and can sign it in to the dashboard.",
                        Quote(ext)));
    }
  } else {
    flash(r, "error", "Invalid request: choose whether to link or unlink the account.");
  }
  redirect(w, r, userPath(*id));
}

// Sets a new password through the service and hands it to the admin once the redirect loads the
// account page. Admins are turned away from resetting their own password here.
void handler::userResetPassword(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  const store::User* me = actor(r);
  if (me && me->ID == *id) {
    flash(r, "error",
          "You cannot reset your own password here. Change your own password under Account in "
          "the dashboard.");
  } else if (auto pw = svc->AdminResetPassword(r.ctx, me, *id); !pw.ok()) {
    flashErr(r, pw.error());
  } else {
    // Kept apart from the flash text, under the admin's flash key and the user's ID, so it appears
    // on this account's page and not on another one.
    flashes->putSecret(flashKey(r), *id, *pw);
    flash(r, "success",
          "Password reset. The user was signed out of the dashboard; their running agents are "
          "not affected.");
  }
  redirect(w, r, userPath(*id));
}

// Checks the token before revoking it, then writes the audit entry and the log line. Each early
// exit leaves its own message and returns to the account page.
void handler::userRevokeToken(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  auto tid = pathID(r, "tid");
  if (!id || !tid) return notFound(w, r);
  std::string back = userPath(*id);
  // Loaded for the email in the audit entry, and to report a missing account before touching its
  // tokens.
  auto u = st->GetUser(r.ctx, *id);
  if (!u.ok()) {
    storeErr(r, "revoke token: load user", u.error(), "User not found.");
    return redirect(w, r, back);
  }
  auto tokens = st->ListAuthTokens(r.ctx, *id);
  if (!tokens.ok()) {
    storeErr(r, "revoke token: list", tokens.error(), "");
    return redirect(w, r, back);
  }
  // Points into the tokens list and is used until the final message, so that list must stay alive
  // and unchanged. Searching only this user's tokens means a token ID of another account is
  // reported as not found.
  const store::AuthToken* token = nullptr;
  for (const auto& t : *tokens) {
    if (t.ID == *tid) token = &t;
  }
  if (!token) {
    flash(r, "error", "Authtoken not found.");
    return redirect(w, r, back);
  }
  // Stops here so that a repeated click adds no second audit entry.
  if (token->Revoked()) {
    flash(r, "info", "That authtoken was already revoked.");
    return redirect(w, r, back);
  }
  if (Error e = st->RevokeAuthToken(r.ctx, *id, *tid)) {
    storeErr(r, "revoke token", e, "Authtoken not found.");
    return redirect(w, r, back);
  }
  const store::User* me = actor(r);
  // The audit entry and the log line carry 0 when there is no actor.
  int64_t admin_id = me ? me->ID : 0;
  if (Error e = st->AddAudit(r.ctx, admin_id, "token.revoke", u->Email,
                             fmt::format("authtoken {} ({}…) revoked", Quote(token->Name),
                                         token->Prefix))) {
    // The token is already revoked at this point, so a failed audit write is logged and the action
    // still reports success.
    log.Error("admin: audit token revoke", {{"user", *id}, {"token", *tid}, {"err", e}});
  }
  log.Info("admin revoked authtoken", {{"admin", admin_id}, {"user", *id}, {"token", *tid}});
  flash(r, "success",
        fmt::format("Authtoken {} revoked. Agents already connected with it stay online until "
                    "they reconnect.",
                    Quote(token->Name)));
  redirect(w, r, back);
}

void handler::userReleasePort(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  auto pid = pathID(r, "pid");
  if (!id || !pid) return notFound(w, r);
  auto rel = svc->AdminReleaseTCPPort(r.ctx, actor(r), *id, *pid);
  if (!rel.ok()) {
    flashErr(r, rel.error());
  } else {
    std::string msg = fmt::format("TCP address {} released.", cfg->TCPURL(rel->Port));
    // Picks the wording by count: 0 adds nothing, 1 uses the singular sentence, and 3 adds "3 live
    // tunnels on it were closed."
    if (rel->Closed == 1) {
      msg += " The live tunnel on it was closed.";
    } else if (rel->Closed >= 2) {
      msg += fmt::format(" {} live tunnels on it were closed.", rel->Closed);
    }
    flash(r, "success", msg);
  }
  redirect(w, r, userPath(*id));
}

}  // namespace qv::admin
