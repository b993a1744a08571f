// The overview page, the pager of every paged list and the audit rows.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/server/admin/internal.h"
#include "internal/server/service/mail.h"
#include "internal/server/ui/records.h"

namespace qv::admin {

namespace {

// Gives the UTC calendar day. Floor rounds towards the past, where a plain cast rounds towards
// zero: one second before 1970 falls on 31 December 1969 and not on 1 January.
std::chrono::year_month_day ymdOf(Time t) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t.SysSeconds()));
}

}  // namespace

std::string monthName(Time t) {
  return std::string(ui::MonthName(ymdOf(t).month()));
}

std::string monthLabel(Time t) {
  return fmt::format("{} {:04d}", monthName(t), static_cast<int>(ymdOf(t).year()));
}

// Leaves the plan's name, visibility and quota unset, since the user record holds only the plan's
// ID; overview() adds them from the plan map. The password hash is not copied.
userRow userRowOf(const store::User& u) {
  userRow row;
  row.ID = u.ID;
  row.Email = u.Email;
  row.Name = u.Name;
  row.PlanID = u.PlanID;
  row.IsAdmin = u.IsAdmin;
  row.Status = u.Status;
  row.CreatedAt = u.CreatedAt;
  row.LastLoginAt = u.LastLoginAt;
  row.ExternalID = u.ExternalID;
  return row;
}

// Compares whole action names, so plan.create is green while an action in none of the lists is
// gray. A new action stays gray until it is added here.
std::string auditTone(std::string_view a) {
  for (std::string_view g : {"plan.create", "user.activate", "integration.activate",
                             "integration.account_create"}) {
    if (a == g) return "green";
  }
  for (std::string_view r :
       {"plan.delete", "tunnel.close", "user.suspend", "port.release", "token.revoke",
        "domain.delete", "domain.release_stale", "integration.delete", "integration.suspend"}) {
    if (a == r) return "red";
  }
  for (std::string_view y : {"user.grant_admin", "user.create_admin", "user.revoke_admin",
                             "user.promote_admin", "user.reset_password", "user.link_external",
                             "user.unlink_external"}) {
    if (a == y) return "yellow";
  }
  return "gray";
}

std::vector<auditRow> handler::auditRows(const std::vector<store::AuditEntry>& entries) {
  std::vector<auditRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    auditRow row;
    row.ID = e.ID;
    row.ActorID = e.ActorID;
    row.ActorEmail = e.ActorEmail;
    row.Action = e.Action;
    row.Target = e.Target;
    row.Detail = e.Detail;
    row.CreatedAt = e.CreatedAt;
    row.Tone = auditTone(e.Action);
    // Actor 0 means that no account acted. An integration action with a nonzero actor falls
    // through to the next branch and is shown under that account.
    if (e.ActorID == 0 && e.Action.starts_with("integration.")) {
      row.System = true;
      row.ActorName = "system / integration";
    } else if (e.ActorID != 0) {
      // A nonzero actor without an address is taken for a deleted account: actor 42 reads "deleted
      // user #42" and gets no link.
      if (!e.ActorEmail.empty()) {
        row.ActorName = e.ActorEmail;
        row.ActorURL = "/admin/users/" + std::to_string(e.ActorID);
      } else {
        row.ActorName = "deleted user #" + std::to_string(e.ActorID);
      }
    } else {
      row.System = true;
      row.ActorName = "system";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the query of a page link from the current parameters. With kind=custom and page=2 set,
// asking for page 3 keeps the kind and sets page=3; asking for page 1 leaves only the kind.
std::string pageQuery(const http::QueryValues& query, int64_t page) {
  http::QueryValues q;
  for (const auto& [k, v] : query.pairs()) {
    // The old page number is dropped here, or the link would carry two.
    if (k == "page" || v.empty()) continue;
    q.Add(k, v);
  }
  if (page > 1) q.Add("page", std::to_string(page));
  return q.Encode();
}

// Does not correct the page number, so callers move a page past the end back first, as the audit
// and domain lists do.
pager newPager(std::string_view base, const http::QueryValues& query, int64_t page, int64_t size,
               int64_t total, int64_t shown, std::string noun) {
  pager p;
  // Rounds up, so 120 rows at 50 a page make 3 pages. An empty list still has one page, and the
  // size test also prevents a division by zero.
  p.Pages = (total < 1 || size < 1) ? 1 : (total + size - 1) / size;
  p.Page = page;
  p.Total = total;
  p.Noun = std::move(noun);
  if (shown > 0) {
    // Page 3 of size 50 with 20 rows shown gives offset 100 and the range 101 to 120. The max
    // keeps the offset from going negative for a page below 1.
    int64_t offset = size * (std::max<int64_t>(page, 1) - 1);
    p.From = offset + 1;
    p.To = offset + shown;
  }
  auto url = [&](int64_t n) {
    std::string enc = pageQuery(query, n);
    return enc.empty() ? std::string(base) : std::string(base) + "?" + enc;
  };
  // The min matters when the page lies past the end: from page 9 of 3 the link leads to page 3,
  // not to page 8.
  if (page > 1) p.PrevURL = url(std::min(page - 1, p.Pages));
  if (page < p.Pages) p.NextURL = url(page + 1);
  return p;
}

Result<usageTotals> handler::totals(const http::Request& r, std::string_view first,
                                    std::string_view last) {
  auto t = st->TotalUsageRange(r.ctx, first, last);
  if (!t.ok()) return t.error();
  usageTotals out;
  out.In = t->BytesIn;
  out.Out = t->BytesOut;
  out.Total = t->BytesIn + t->BytesOut;
  out.Requests = t->Requests;
  return out;
}

// Keys the plans by ID, so that the user rows need no plan read each. The plans are moved out of
// the list, which is not used again.
Result<std::map<int64_t, store::Plan>> handler::planMap(const http::Request& r) {
  auto list = st->ListPlans(r.ctx);
  if (!list.ok()) return list.error();
  std::map<int64_t, store::Plan> out;
  for (auto& p : *list) out.emplace(p.ID, std::move(p));
  return out;
}

void handler::certFailuresOf(const http::Request& r, overviewView* v) {
  if (!svc) return;
  std::vector<service::CertFailure> all = svc->CertificateFailures();
  v->CertFailuresTotal = static_cast<int64_t>(all.size());
  // The total above counts all failures, while rows are made for the first ten in the order the
  // service gives them.
  for (size_t i = 0; i < all.size() && i < 10; ++i) {
    const service::CertFailure& f = all[i];
    // The values are positional and must follow the field order of certFailureRow. The owner's ID
    // and address start blank and are set below when both reads succeed.
    certFailureRow row{f.Host, 0, "", f.Error, f.FailedAt, f.RetryAt, f.Failures};
    // The owner only names the row: a failed read leaves it out.
    if (auto rd = st->GetReservedDomainByHostname(r.ctx, f.Host); rd.ok()) {
      row.UserID = rd->UserID;
      if (auto u = st->GetUser(r.ctx, rd->UserID); u.ok()) row.UserEmail = u->Email;
    }
    v->CertFailures.push_back(std::move(row));
  }
}

// Store reads that feed the main figures end the request with an error page when they fail.
// Per-row account reads only leave details out.
void handler::overview(http::ResponseWriter& w, const http::Request& r) {
  // The clock is read once, so the day, the month range and the month label agree even when the
  // request runs across midnight.
  Time now = this->now();
  std::string day = store::Day(now);
  auto [first, last] = store::MonthRange(now);
  overviewView v;
  auto users = st->CountUsers(r.ctx);
  if (!users.ok()) return fail(w, r, "overview: count users", users.error());
  v.Users = *users;
  v.HasDir = dir() != nullptr;
  v.Live = stats();
  if (svc) v.MailOff = service::MailOffNotice(svc->mailer().get());
  // The notice callback is optional, so it is tested before the call.
  if (tlsNotice) v.TLSNotice = tlsNotice();
  // The same day as first and last gives the usage of today alone.
  auto today = totals(r, day, day);
  if (!today.ok()) return fail(w, r, "overview: usage today", today.error());
  v.Today = *today;
  auto month = totals(r, first, last);
  if (!month.ok()) return fail(w, r, "overview: usage this month", month.error());
  v.Month = *month;
  v.MonthLabel = monthLabel(now);
  auto plans = planMap(r);
  if (!plans.ok()) return fail(w, r, "overview: plans", plans.error());
  auto top = st->TopUsersByUsage(r.ctx, first, last, 10);
  if (!top.ok()) return fail(w, r, "overview: top users", top.error());
  int64_t rank = 0;
  for (const auto& u : *top) {
    topUserRow row;
    row.Rank = ++rank;
    row.UserID = u.UserID;
    row.Email = u.Email;
    row.In = u.BytesIn;
    row.Out = u.BytesOut;
    row.Total = u.BytesIn + u.BytesOut;
    row.Requests = u.Requests;
    // The usage row carries no plan, so the account is read for it. If that fails, the user keeps
    // the rank and traffic but has no plan, quota or percentage.
    if (auto acct = st->GetUser(r.ctx, u.UserID); acct.ok()) {
      if (auto p = plans->find(acct->PlanID); p != plans->end()) {
        row.PlanName = p->second.Name;
        row.Quota = p->second.BandwidthMonthlyBytes;
        // A quota of 0 or less gets no percentage, which also avoids dividing by zero.
        if (row.Quota > 0 && row.Total > 0) {
          // Both numbers become doubles first, as integer division would give 0 below the quota. A
          // total of 30 against 120 gives 25, and 150 against 100 is held at 100.
          row.Percent = std::min(100.0, static_cast<double>(row.Total) /
                                            static_cast<double>(row.Quota) * 100);
        }
      }
    }
    v.TopUsers.push_back(std::move(row));
  }
  auto audit = st->ListAudit(r.ctx, 10, 0);
  if (!audit.ok()) return fail(w, r, "overview: audit", audit.error());
  v.Audit = auditRows(audit->Items);
  v.AuditTotal = audit->Total;
  auto newest = st->ListUsers(r.ctx, "", 6, 0);
  if (!newest.ok()) return fail(w, r, "overview: newest users", newest.error());
  for (const auto& u : newest->Items) {
    userRow row = userRowOf(u);
    // A plan missing from the map leaves these fields unset and keeps the user in the list.
    if (auto p = plans->find(u.PlanID); p != plans->end()) {
      row.PlanName = p->second.Name;
      row.PlanPublic = p->second.IsPublic;
      row.Quota = p->second.BandwidthMonthlyBytes;
    }
    v.Newest.push_back(std::move(row));
  }
  v.Cluster = clusterOverviewOf(r);
  certFailuresOf(r, &v);
  render(w, r, 200, "overview.html", "Overview", "admin-home", tmpl::ToValue(v));
}

}  // namespace qv::admin
