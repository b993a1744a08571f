// The audit log, the live tunnels and agent sessions, and the reserved
// domains of every account, with the actions that close a tunnel and delete
// a domain.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/server/admin/internal.h"
#include "internal/server/auth/auth.h"

namespace qv::admin {

namespace {

// The store query and the pager must both use this number, or the range shown would not match the
// rows fetched.
constexpr int64_t kPageSize = 50;
// Limits the rows of each live list, not its count: with 600 matches the page gets 500 rows and a
// total of 600.
constexpr size_t kCap = 500;

}  // namespace

// The needle must already be lower case, since only the fields are folded here. An empty needle
// would match any field, so callers skip the call when there is no search.
bool matchesAny(std::string_view needle, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (qv::ToLowerASCII(f).find(needle) != std::string::npos) return true;
  }
  return false;
}

tunnelRow tunnelRowOf(const types::TunnelInfo& t, const ui::ServerLabels& labels) {
  tunnelRow row;
  row.ID = t.ID;
  row.SessionID = t.SessionID;
  row.UserID = t.UserID;
  row.UserEmail = t.UserEmail;
  row.Name = t.Name;
  row.Proto = t.Proto;
  row.PublicURL = t.PublicURL;
  row.Hostname = t.Hostname;
  row.Port = t.Port;
  row.LocalAddr = t.LocalAddr;
  row.ClientIP = t.ClientIP;
  row.ClientVersion = t.ClientVersion;
  row.StartedAt = t.StartedAt;
  row.BytesIn = t.BytesIn;
  row.BytesOut = t.BytesOut;
  row.ServerID = t.ServerID;
  row.IsHTTP = t.Proto == "http";
  row.Requests = t.Requests;
  row.ActiveConns = t.ActiveConns;
  row.Server = labels.Label(t.ServerID);
  return row;
}

sessionRow sessionRowOf(const types::SessionInfo& s) {
  sessionRow row;
  row.ID = s.ID;
  row.UserID = s.UserID;
  row.UserEmail = s.UserEmail;
  row.ClientIP = s.ClientIP;
  row.ClientVersion = s.ClientVersion;
  row.OS = s.OS;
  row.ConnectedAt = s.ConnectedAt;
  row.Tunnels = s.Tunnels;
  row.ServerID = s.ServerID;
  // Lengths are in bytes. A 15-byte ID such as ses_0123456789a becomes ses_01234567…, while one of
  // 14 bytes is kept whole.
  row.ShortID = s.ID.size() <= 14 ? s.ID : s.ID.substr(0, 12) + "…";
  return row;
}

// Leaves OwnerEmail and Online unset, because they need the store and the directory; domains()
// fills them in.
domainRow domainRowOf(const store::ReservedDomain& d) {
  domainRow row;
  row.ID = d.ID;
  row.UserID = d.UserID;
  row.Kind = d.Kind;
  row.Hostname = d.Hostname;
  row.VerifiedAt = d.VerifiedAt;
  row.CreatedAt = d.CreatedAt;
  row.TunnelDomainID = d.TunnelDomainID;
  row.IsVerified = d.Verified();
  return row;
}

void handler::audit(http::ResponseWriter& w, const http::Request& r) {
  int64_t page = pageParam(r);
  auto list = st->ListAudit(r.ctx, kPageSize, (page - 1) * kPageSize);
  if (!list.ok()) return fail(w, r, "audit: list", list.error());
  // An empty page with a nonzero total means the request went past the end. The last page is the
  // total divided by the page size, rounded up: 120 entries give (120 + 49) / 50 = 3. The second
  // read replaces the list, so the pager works from its total.
  if (list->Items.empty() && list->Total > 0 && page > 1) {
    page = (list->Total + kPageSize - 1) / kPageSize;
    list = st->ListAudit(r.ctx, kPageSize, (page - 1) * kPageSize);
    if (!list.ok()) return fail(w, r, "audit: list", list.error());
  }
  auditView v;
  v.Rows = auditRows(list->Items);
  v.Pager = newPager("/admin/audit", {}, page, kPageSize, list->Total,
                     static_cast<int64_t>(list->Items.size()), "entries");
  render(w, r, 200, "audit.html", "Audit log", "admin-audit", tmpl::ToValue(v));
}

void handler::tunnels(http::ResponseWriter& w, const http::Request& r) {
  std::string q = searchParam(r);
  std::string needle = qv::ToLowerASCII(q);
  tunnelsView v;
  v.Cap = static_cast<int64_t>(kCap);
  v.Self = "/admin/tunnels";
  v.Query = q;
  v.HasDir = dir() != nullptr;
  v.Stats = stats();
  // The text is escaped because it goes into a query string, where a raw & would start another
  // parameter. The view keeps the query as typed; only the needle is lower-cased.
  if (!q.empty()) v.Self += "?q=" + http::QueryEscape(q);
  ui::ServerLabels labels = serverLabels(r);
  auto tunnels = liveTunnels();
  // Sorting has to come before the cap below, so that the rows dropped are the oldest. The ID
  // breaks ties, since std::sort may otherwise order equal start times either way.
  std::sort(tunnels.begin(), tunnels.end(), [](const auto& a, const auto& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.ID < b.ID;
  });
  int64_t total = 0;
  for (const auto& t : tunnels) {
    // The label is not a field of the tunnel, so it is worked out before the filter to let a
    // search by server name match.
    std::string label = labels.Label(t.ServerID);
    if (!needle.empty() && !matchesAny(needle, {t.UserEmail, t.Name, t.PublicURL, t.Hostname,
                                                t.LocalAddr, t.ClientIP, t.ID, label})) {
      continue;
    }
    // Counted before the cap is tested, so the total covers matches that get no row.
    ++total;
    if (v.Tunnels.size() < kCap) v.Tunnels.push_back(tunnelRowOf(t, labels));
  }
  v.TunnelsTotal = total;
  auto sessions = liveSessions();
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    if (a.ConnectedAt != b.ConnectedAt) return a.ConnectedAt > b.ConnectedAt;
    return a.ID < b.ID;
  });
  // The counter is shared with the tunnel loop; without the reset the session total would start at
  // the tunnel total.
  total = 0;
  for (const auto& s : sessions) {
    if (!needle.empty() &&
        !matchesAny(needle, {s.UserEmail, s.ClientIP, s.ClientVersion, s.OS, s.ID})) {
      continue;
    }
    ++total;
    if (v.Sessions.size() < kCap) v.Sessions.push_back(sessionRowOf(s));
  }
  v.SessionsTotal = total;
  render(w, r, 200, "tunnels.html", "Live tunnels", "admin-tunnels", tmpl::ToValue(v));
}

// Closes one tunnel, either in a deferred step or directly, and both ways end in the same answer:
// a flash, then a redirect.
void handler::tunnelClose(http::ResponseWriter& w, const http::Request& r) {
  std::string id(qv::TrimASCIISpace(r.PathValue("id")));
  std::string back = safeAdminNext(formValue(r, "next"), "/admin/tunnels");
  // Takes the writer and request as parameters because the deferred step is handed its own pair.
  // It captures back by value, as it may run after this handler has returned.
  auto answer = [this, back](http::ResponseWriter& out, const http::Request& req, const Error& e) {
    if (e) {
      flashErr(req, e);
    } else {
      flash(req, "success", "Tunnel closed. The agent was told an administrator stopped it.");
    }
    redirect(out, req, back);
  };
  // The answer waits for the edge that holds the tunnel, on the request's
  // loop rather than on this pool thread; the step answers under the
  // context this handler saw (its administrator and session).
  auto s = svc;
  // The lambda's captures live in the closure and not in the coroutine frame, so the closure has
  // to last until the coroutine ends. The ID is an owned string for the same reason.
  bool deferred = http::Defer(
      r,
      [s, answer, ctx = r.ctx, admin = auth::UserFromContext(r.ctx), id](
          http::Request& req, http::ResponseWriter& out) -> boost::asio::awaitable<void> {
        Error e = co_await s->AdminCloseTunnelAsync(ctx, admin, id);
        // Must precede the answer: flashes are keyed by the session or user found in the request's
        // context.
        req.ctx = ctx;
        answer(out, req, e);
      });
  // A false result means the step was not taken, so the close runs here. After a true result this
  // handler must leave the writer alone, or the request would be answered twice.
  if (!deferred) answer(w, r, svc->AdminCloseTunnel(r.ctx, actor(r), id));
}

void handler::domains(http::ResponseWriter& w, const http::Request& r) {
  auto query = r.Query();
  std::string kind = qv::ToLowerASCII(qv::TrimASCIISpace(query.Get("kind")));
  // Any other value is cleared, so an unknown kind lists every domain instead of failing.
  if (kind != "subdomain" && kind != "custom") kind.clear();
  int64_t page = pageParam(r);
  auto list = st->ListAllReservedDomains(r.ctx, kind, kPageSize, (page - 1) * kPageSize);
  if (!list.ok()) return fail(w, r, "domains: list", list.error());
  if (list->Items.empty() && list->Total > 0 && page > 1) {
    page = (list->Total + kPageSize - 1) / kPageSize;
    list = st->ListAllReservedDomains(r.ctx, kind, kPageSize, (page - 1) * kPageSize);
    if (!list.ok()) return fail(w, r, "domains: list", list.error());
  }
  http::QueryValues params;
  params.Add("kind", kind);
  domainsView v;
  v.Kind = kind;
  v.Pager = newPager("/admin/domains", params, page, kPageSize, list->Total,
                     static_cast<int64_t>(list->Items.size()), "domains");
  // Built from the corrected page, so a request for page 9 of 3 gives a link to page 3.
  std::string pq = pageQuery(params, page);
  v.Self = pq.empty() ? "/admin/domains" : "/admin/domains?" + pq;
  for (auto [label, k] : {std::pair<const char*, const char*>{"All", ""},
                          {"Reserved subdomains", "subdomain"},
                          {"Custom domains", "custom"}}) {
    std::string url = *k ? std::string("/admin/domains?kind=") + k : "/admin/domains";
    v.Tabs.push_back({label, url, kind == k});
  }
  // Holds the owners met on this page, so an account with several domains is read once. A failed
  // read is stored too, as an empty address, and the row is still listed.
  std::map<int64_t, std::string> owners;
  for (const auto& d : list->Items) {
    domainRow row = domainRowOf(d);
    auto it = owners.find(d.UserID);
    if (it == owners.end()) {
      auto u = st->GetUser(r.ctx, d.UserID);
      it = owners.emplace(d.UserID, u.ok() ? u->Email : std::string()).first;
    }
    row.OwnerEmail = it->second;
    if (dir()) {
      // A domain counts as online only when the account that reserved it also holds the hostname;
      // a tunnel of another account does not count.
      auto owner = dir()->HostnameOwner(d.Hostname);
      row.Online = owner && *owner == d.UserID;
    }
    v.Rows.push_back(std::move(row));
  }
  render(w, r, 200, "domains.html", "Domains", "admin-domains", tmpl::ToValue(v));
}

void handler::domainDelete(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  std::string back = safeAdminNext(formValue(r, "next"), "/admin/domains");
  std::string host;
  // Read before the delete, because the record is gone afterwards. A failed read only shortens the
  // message; the delete is still tried.
  if (auto d = st->GetReservedDomain(r.ctx, *id); d.ok()) host = d->Hostname;
  if (Error e = svc->AdminDeleteDomain(r.ctx, actor(r), *id)) {
    flashErr(r, e);
  } else if (!host.empty()) {
    flash(r, "success",
          "Domain " + host +
              " deleted. Any live tunnel on it was closed and the name can be claimed again.");
  } else {
    flash(r, "success", "Domain deleted.");
  }
  redirect(w, r, back);
}

}  // namespace qv::admin
