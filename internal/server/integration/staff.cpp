// Staff endpoints: service addresses, the plan catalogue, statistics, the
// paged list of every live tunnel, closing any tunnel and the staff sign-in
// link.
#include <algorithm>
#include <charconv>
#include <set>

#include "internal/platform/format/base64.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/server/integration/internal.h"

namespace qv::integration {

namespace {

struct MetaInstall {
  std::string Windows;
  std::string Unix;
};
QV_JSON_FIELDS(MetaInstall, QV_FIELD(Windows, "windows"), QV_FIELD(Unix, "unix"))

struct Meta {
  std::string DashboardURL;
  std::string AgentURL;
  std::string DownloadsURL;
  MetaInstall Install;
  std::string DefaultTunnelDomain;
  std::string TCPHost;
  std::vector<std::string> TunnelDomains;
};
QV_JSON_FIELDS(Meta, QV_FIELD(DashboardURL, "dashboard_url"), QV_FIELD(AgentURL, "agent_url"),
               QV_FIELD(DownloadsURL, "downloads_url"), QV_FIELD(Install, "install"),
               QV_FIELD(DefaultTunnelDomain, "default_tunnel_domain"), QV_FIELD(TCPHost, "tcp_host"),
               QV_FIELD(TunnelDomains, "tunnel_domains"))

struct CreatePlanRequest {
  std::string Slug;
  std::string Name;
  std::string Description;
  int64_t PriceCents = 0;
  std::string Currency;
  bool IsPublic = false;
  bool IsDefault = false;
  bool ShowInterstitial = false;
  PlanLimits Limits;
};
QV_JSON_FIELDS(CreatePlanRequest, QV_FIELD(Slug, "slug"), QV_FIELD(Name, "name"),
               QV_FIELD(Description, "description"), QV_FIELD(PriceCents, "price_cents"),
               QV_FIELD(Currency, "currency"), QV_FIELD(IsPublic, "is_public"),
               QV_FIELD(IsDefault, "is_default"), QV_FIELD(ShowInterstitial, "show_interstitial"),
               QV_FIELD(Limits, "limits"))

struct UpdatePlanRequest {
  std::optional<std::string> Slug;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<int64_t> PriceCents;
  std::optional<std::string> Currency;
  std::optional<bool> IsPublic;
  std::optional<bool> IsDefault;
  std::optional<bool> ShowInterstitial;
  std::optional<PlanLimitsUpdate> Limits;
};
QV_JSON_FIELDS(UpdatePlanRequest, QV_FIELD(Slug, "slug"), QV_FIELD(Name, "name"),
               QV_FIELD(Description, "description"), QV_FIELD(PriceCents, "price_cents"),
               QV_FIELD(Currency, "currency"), QV_FIELD(IsPublic, "is_public"),
               QV_FIELD(IsDefault, "is_default"), QV_FIELD(ShowInterstitial, "show_interstitial"),
               QV_FIELD(Limits, "limits"))

struct StatsServers {
  int64_t Total = 0;
  int64_t Online = 0;
};
QV_JSON_FIELDS(StatsServers, QV_FIELD(Total, "total"), QV_FIELD(Online, "online"))
struct StatsTraffic {
  int64_t Today = 0;
  int64_t Month = 0;
};
QV_JSON_FIELDS(StatsTraffic, QV_FIELD(Today, "today"), QV_FIELD(Month, "month"))
struct TopAccountView {
  std::string ExternalID;
  std::string Email;
  int64_t Bytes = 0;
};
QV_JSON_FIELDS(TopAccountView, QV_FIELD(ExternalID, "external_id"), QV_FIELD(Email, "email"),
               QV_FIELD(Bytes, "bytes"))
struct StatsView {
  int64_t Accounts = 0;
  int64_t ActiveSessions = 0;
  int64_t HTTPTunnels = 0;
  int64_t TCPTunnels = 0;
  StatsServers Servers;
  StatsTraffic Bandwidth;
  std::vector<TopAccountView> TopAccounts;
};
QV_JSON_FIELDS(StatsView, QV_FIELD(Accounts, "accounts"),
               QV_FIELD(ActiveSessions, "active_sessions"), QV_FIELD(HTTPTunnels, "http_tunnels"),
               QV_FIELD(TCPTunnels, "tcp_tunnels"), QV_FIELD(Servers, "servers"),
               QV_FIELD(Bandwidth, "bandwidth"), QV_FIELD(TopAccounts, "top_accounts"))

struct GlobalTunnel {
  TunnelView T;
  std::string ExternalID;
  std::string Email;
};
}  // namespace
}  // namespace qv::integration

// The global tunnel is the tunnel view followed by two members: written by
// hand around the view's own encoding so that the view's field list stays
// the one source of its members.
template <>
struct qv::json::Codec<qv::integration::GlobalTunnel> {
  static constexpr std::string_view kTypeName = "GlobalTunnel";
  // Writes the view first and then reopens its object. A view encoded as {"a":1} becomes
  // {"a":1,"external_id":"x","email":"y"}. This relies on the encoding ending in a closing brace
  // with nothing after it, and on the view having at least one member, as the appended text starts
  // with a comma.
  static void Encode(Encoder& e, const qv::integration::GlobalTunnel& g) {
    EncodeValue(e, g.T);
    std::string& out = e.out();
    out.pop_back();  // the view's closing brace
    out.append(",\"external_id\":");
    // AppendString does the quoting and escaping; the member names around it are fixed text and
    // need none.
    AppendString(out, g.ExternalID);
    out.append(",\"email\":");
    AppendString(out, g.Email);
    out.push_back('}');
  }
};

namespace qv::integration {
namespace {

// One page of tunnels. NextCursor is empty on the last page. The codec above has to be declared
// before this field list makes use of it.
struct GlobalTunnelList {
  std::vector<GlobalTunnel> Tunnels;
  std::string NextCursor;
};
QV_JSON_FIELDS(GlobalTunnelList, QV_FIELD(Tunnels, "tunnels"), QV_FIELD(NextCursor, "next_cursor"))

struct StaffLoginLinkRequest {
  std::string Email;
  std::string Redirect;
};
QV_JSON_FIELDS(StaffLoginLinkRequest, QV_FIELD(Email, "email"), QV_FIELD(Redirect, "redirect"))

// ---- Tunnel cursors ----

struct tunnelCursor {
  int64_t started = 0;  // nanoseconds since the Unix epoch
  std::string id;
};

// Sorting and cursors both use this one conversion. If they differed in precision, a tunnel could
// be repeated or skipped at a page boundary.
int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The text is "t1:", the start time, a colon and the ID, in the URL alphabet of base64 so that it
// fits into a query. decodeCursor is its counterpart and has to change with it.
std::string encodeCursor(const tunnelCursor& c) {
  return base64::Encode(fmt::format("t1:{}:{}", c.started, c.id), base64::kRawURL);
}

// Takes apart what encodeCursor wrote and returns nothing for text that does not fit the form,
// since a cursor comes back from the client and may hold anything.
std::optional<tunnelCursor> decodeCursor(std::string_view s) {
  // Bounds the work before anything is decoded.
  if (s.size() > 512) return std::nullopt;
  auto raw = base64::Decode(s, base64::kRawURL);
  if (!raw) return std::nullopt;
  std::string_view t = *raw;
  if (!t.starts_with("t1:")) return std::nullopt;
  t.remove_prefix(3);
  // The first colon ends the number, so an ID may itself contain colons: "t1:50:a:b" gives 50 and
  // "a:b".
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view num = t.substr(0, colon);
  tunnelCursor c;
  auto res = std::from_chars(num.data(), num.data() + num.size(), c.started);
  // The number has to fill its part completely. "50x" leaves the parser short of the end, and a
  // value too large for 64 bits sets an error code; both are refused.
  if (num.empty() || res.ec != std::errc() || res.ptr != num.data() + num.size())
    return std::nullopt;
  c.id = std::string(t.substr(colon + 1));
  if (c.id.empty()) return std::nullopt;
  return c;
}

// The listing order: newest first, then by ID.
bool tunnelBefore(int64_t a_started, std::string_view a_id, int64_t b_started,
                  std::string_view b_id) {
  // With start times 200 and 100 the tunnel of 200 comes first; at equal times "a" comes before
  // "b". The ID makes the order definite for tunnels started at the same instant, which paging
  // depends on.
  if (a_started != b_started) return a_started > b_started;
  return a_id < b_id;
}

// The two owner fields that a tunnel is shown with and searched by.
struct userRef {
  std::string ext;
  std::string email;
};

}  // namespace

// Collects addresses from the configuration and domains from the service. The answer stays useful
// without a tunnel domain, so that one case does not fail the request.
void handler::getMeta(http::ResponseWriter& w, const http::Request& r) {
  Meta m;
  m.DashboardURL = cfg->DashboardURL("");
  m.AgentURL = cfg->AgentURL();
  m.DownloadsURL = cfg->DashboardURL("/downloads");
  m.Install = MetaInstall{cfg->DashboardURL("/install.ps1"), cfg->DashboardURL("/install.sh")};
  auto d = svc->ResolveTunnelDomain(r.ctx, "");
  if (d.ok()) {
    m.DefaultTunnelDomain = d->Name;
    m.TCPHost = d->TCPHost;
  } else if (service::IsCode(d.error(), "unavailable")) {
    logger.Warn("integration: GET /meta without an enabled tunnel domain");
  } else {
    return fail(w, r, d.error());
  }
  auto names = svc->TunnelDomainsForMeta(r.ctx);
  if (!names.ok()) return fail(w, r, names.error());
  m.TunnelDomains = std::move(*names);
  writeJSON(w, 200, m);
}

void handler::createPlan(http::ResponseWriter& w, const http::Request& r) {
  CreatePlanRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  int sort = 0;
  // A new plan goes to the end of the catalogue, one above the highest position: 10, 30 and 20
  // give 31. The maximum starts from a real entry and not from 0, so positions below zero work
  // too, and an empty catalogue starts at 0.
  if (auto all = store->ListPlans(r.ctx); all.ok() && !all->empty()) {
    int top = all->front().SortOrder;
    for (const auto& p : *all) top = std::max(top, p.SortOrder);
    sort = top + 1;
  }
  store::Plan p;
  p.Slug = req.Slug;
  p.Name = req.Name;
  p.Description = req.Description;
  p.PriceCents = req.PriceCents;
  p.Currency = req.Currency;
  p.IsPublic = req.IsPublic;
  p.ShowInterstitial = req.ShowInterstitial;
  service::SetLimits(p, req.Limits);
  p.SortOrder = sort;
  auto stored = svc->IntegrationCreatePlan(r.ctx, &p);
  if (!stored.ok()) return fail(w, r, stored.error());
  // Uses the slug as stored, not as requested, so the link names the plan the service actually
  // saved.
  w.Header().Set("Location", std::string(kPrefix) + "/plans/" + http::EscapePath(stored->Slug));
  writeJSON(w, 201, planJSON(*stored));
}

// The slug in the path names the plan to change; a slug in the body is the new one it should get.
void handler::updatePlan(http::ResponseWriter& w, const http::Request& r) {
  UpdatePlanRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  service::PlanPatch patch;
  patch.Slug = req.Slug;
  patch.Name = req.Name;
  patch.Description = req.Description;
  patch.PriceCents = req.PriceCents;
  patch.Currency = req.Currency;
  patch.IsPublic = req.IsPublic;
  patch.ShowInterstitial = req.ShowInterstitial;
  // Limits are copied only when sent, which leaves the patch's own default in place otherwise.
  if (req.Limits) patch.Limits = *req.Limits;
  auto stored = svc->IntegrationUpdatePlan(r.ctx, r.PathValue("slug"), patch);
  if (!stored.ok()) return fail(w, r, stored.error());
  writeJSON(w, 200, planJSON(*stored));
}

// Shares its answer with the other deletes through deleted, which turns the service's result into
// the response.
void handler::deletePlan(http::ResponseWriter& w, const http::Request& r) {
  deleted(w, r, svc->IntegrationDeletePlan(r.ctx, r.PathValue("slug")));
}

// Takes no fields, yet the body is still decoded first, so an unacceptable one is refused before
// the default changes.
void handler::setDefaultPlan(http::ResponseWriter& w, const http::Request& r) {
  emptyRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto stored = svc->IntegrationSetDefaultPlan(r.ctx, r.PathValue("slug"));
  if (!stored.ok()) return fail(w, r, stored.error());
  writeJSON(w, 200, planJSON(*stored));
}

void handler::getStats(http::ResponseWriter& w, const http::Request& r) {
  auto st = svc->Stats(r.ctx);
  if (!st.ok()) return fail(w, r, st.error());
  StatsView v;
  v.Accounts = st->Accounts;
  v.ActiveSessions = st->ActiveSessions;
  v.HTTPTunnels = st->HTTPTunnels;
  v.TCPTunnels = st->TCPTunnels;
  // Both small records are filled by position: total before online, and today before month.
  v.Servers = StatsServers{st->ServersTotal, st->ServersOnline};
  v.Bandwidth = StatsTraffic{st->BandwidthToday, st->BandwidthMonth};
  for (const auto& t : st->TopAccounts) v.TopAccounts.push_back({t.ExternalID, t.Email, t.Bytes});
  writeJSON(w, 200, v);
}

// Filters, sorts and pages the live tunnels in memory. The order of steps matters: the cursor cut
// needs the sorted list, the search needs the owners, and the page is cut last so that limit
// counts only tunnels that matched.
void handler::listAllTunnels(http::ResponseWriter& w, const http::Request& r) {
  auto server_id = singleQuery(r, "server_id");
  if (!server_id.ok()) return fail(w, r, server_id.error());
  auto q = singleQuery(r, "q");
  if (!q.ok()) return fail(w, r, q.error());
  auto limit_text = singleQuery(r, "limit");
  if (!limit_text.ok()) return fail(w, r, limit_text.error());
  auto cursor_text = singleQuery(r, "cursor");
  if (!cursor_text.ok()) return fail(w, r, cursor_text.error());

  size_t limit = 500;
  // Without the parameter a page holds 500. A parameter that is present but empty is refused, as
  // are "0", "1001" and "10x".
  if (*limit_text) {
    const std::string& t = **limit_text;
    int64_t n = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size() || n < 1 ||
        n > 1000) {
      return fail(w, r, service::Validation("limit must be an integer from 1 to 1000."));
    }
    limit = static_cast<size_t>(n);
  }
  std::optional<tunnelCursor> cursor;
  if (*cursor_text) {
    cursor = decodeCursor(**cursor_text);
    // A bad cursor is an error and not a fresh start, since silently returning the first page
    // would make a client loop.
    if (!cursor) {
      return fail(w, r, service::Validation(
                            "The cursor is invalid; list the tunnels again without cursor."));
    }
  }

  std::vector<types::TunnelInfo> all;
  // Without a directory the list stays empty and the answer is an empty page, not an error.
  if (auto d = directory()) all = d->ListTunnels();
  if (*server_id) {
    std::erase_if(all, [&](const types::TunnelInfo& t) {
      // A tunnel without a server ID counts as one of srv_main, so filtering for srv_main finds
      // it.
      return (t.ServerID.empty() ? "srv_main" : t.ServerID) != **server_id;
    });
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return tunnelBefore(nanos(a.StartedAt), a.ID, nanos(b.StartedAt), b.ID);
  });
  if (cursor) {
    // Drops everything up to and including the cursor. With start times 300, 200, 100 and a cursor
    // at 200 the test holds for the first two, and the page begins at 100. The binary search needs
    // the order made just above. The cursor's own tunnel need not exist any more.
    auto it = std::partition_point(all.begin(), all.end(), [&](const types::TunnelInfo& t) {
      return !tunnelBefore(cursor->started, cursor->id, nanos(t.StartedAt), t.ID);
    });
    all.erase(all.begin(), it);
  }

  // Owners of the tunnels that may be shown.
  std::vector<int64_t> ids;
  // A search looks at the owners, so it needs those of all remaining tunnels. Without one, only
  // the first limit tunnels can appear and only their owners are loaded.
  size_t scope = (*q || limit >= all.size()) ? all.size() : limit;
  for (size_t i = 0; i < scope; ++i) ids.push_back(all[i].UserID);
  // Sorting puts equal IDs side by side, which unique needs, so an owner of many tunnels is loaded
  // once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<int64_t, userRef> users;
  // Above 64 owners one listing replaces the single lookups; it is narrowed to the wanted IDs
  // while being read.
  if (ids.size() > 64) {
    auto list = store->ListUsers(r.ctx, "", 0, 0);
    if (!list.ok())
      return fail(w, r, internalOnly(Wrap(list.error(), "integration: list users")));
    std::set<int64_t> want(ids.begin(), ids.end());
    for (const auto& u : list->Items) {
      if (want.contains(u.ID)) users[u.ID] = userRef{u.ExternalID, u.Email};
    }
  } else {
    for (int64_t id : ids) {
      auto u = store->GetUser(r.ctx, id);
      if (!u.ok()) {
        // An account may be gone while its tunnel still runs. That tunnel stays in the list, with
        // what ownerOf can still supply.
        if (Is(u.error(), store::ErrNotFound)) continue;
        return fail(w, r, internalOnly(Wrapf(u.error(), "integration: load user {}", id)));
      }
      users[id] = userRef{u->ExternalID, u->Email};
    }
  }
  // Prefers the stored account and falls back to the address the tunnel itself carries. An unknown
  // owner therefore has an empty external ID but may still show an email.
  auto ownerOf = [&](const types::TunnelInfo& t) {
    userRef ref;
    if (auto it = users.find(t.UserID); it != users.end()) ref = it->second;
    if (ref.email.empty()) ref.email = t.UserEmail;
    return ref;
  };
  if (*q) {
    // Both sides are lowered, so "ACME" finds "acme.example"; only ASCII letters are folded. One
    // matching field of the four is enough to keep the tunnel.
    std::string needle = qv::ToLowerASCII(**q);
    std::erase_if(all, [&](const types::TunnelInfo& t) {
      userRef ref = ownerOf(t);
      for (const std::string* s : std::initializer_list<const std::string*>{
               &t.Hostname, &t.PublicURL, &ref.email, &ref.ext}) {
        if (!s->empty() && qv::ToLowerASCII(*s).find(needle) != std::string::npos) return false;
      }
      return true;
    });
  }
  GlobalTunnelList out;
  // More than limit left means a further page exists, so exactly limit tunnels yield no cursor.
  // The cursor is taken after the cut, from the last tunnel shown: 1200 tunnels at 500 a page come
  // as 500, 500 and 200.
  if (all.size() > limit) {
    all.resize(limit);
    out.NextCursor = encodeCursor({nanos(all.back().StartedAt), all.back().ID});
  }
  std::map<std::string, std::string> names;
  // The server names are needed only for the rows, so an empty page saves the lookup.
  if (!all.empty()) names = serverNames(r);
  for (const auto& t : all) {
    userRef ref = ownerOf(t);
    out.Tunnels.push_back(GlobalTunnel{tunnelJSON(t, names), ref.ext, ref.email});
  }
  writeJSON(w, 200, out);
}

// Closes a tunnel without holding up the handler where the request can be deferred, and otherwise
// calls the blocking variant. Exactly one of the two runs.
void handler::closeAnyTunnel(http::ResponseWriter& w, const http::Request& r) {
  std::string id(r.PathValue("id"));
  auto s = svc;
  // The coroutine may run after this method has returned, so the ID, the context and the service
  // pointer are captured by value. It uses the request and writer it is handed, not r and w.
  bool deferred = http::Defer(
      r,
      [this, s, ctx = r.ctx, id](http::Request& req,
                                 http::ResponseWriter& out) -> boost::asio::awaitable<void> {
        qv::Error err = co_await s->StaffCloseTunnelAsync(ctx, id);
        deleted(out, req, err);
      });
  if (!deferred) deleted(w, r, svc->StaffCloseTunnel(r.ctx, id));
}

// The service decides on both fields and its refusal goes out through fail. On success the link is
// returned with its expiry, so the caller knows how long it can be used.
void handler::staffLoginLink(http::ResponseWriter& w, const http::Request& r) {
  StaffLoginLinkRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto link = svc->StaffLoginLink(r.ctx, req.Email, req.Redirect);
  if (!link.ok()) return fail(w, r, link.error());
  writeJSON(w, 200, LoginLinkView{link->url, apiTime(link->expires)});
}

}  // namespace qv::integration
