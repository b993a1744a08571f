// The resources of the REST API: thin handlers over the store's reads, the
// service layer's operations and the tunnel directory, shaped into the views.
#include <algorithm>

#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/server/api/internal.h"

namespace qv::api {

namespace asio = boost::asio;

namespace {

// Returns a copy of its own. Text of blanks alone becomes empty, which createDomain then treats as
// not given.
std::string trimmed(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// The tunnel domain's name of a reservation (the configured domain's hosts
// stand in for an ID that names no stored domain).
std::string tunnelDomainName(service::APIService& svc, const Context& ctx, std::string_view id) {
  // A failed lookup of whatever kind falls back to the configured name, so the name alone never
  // makes an answer fail.
  auto td = svc.DomainHostsByID(ctx, id);
  return td.ok() ? td->Name : svc.configDomainHosts().Name;
}

// Can fail only for a custom domain, through its DNS instructions; other kinds always convert.
Result<Domain> domainJSON(service::APIService& svc, const Context& ctx,
                          const store::ReservedDomain& d) {
  Domain v;
  v.ID = d.ID;
  v.Kind = d.Kind;
  v.Hostname = d.Hostname;
  v.TunnelDomain = tunnelDomainName(svc, ctx, d.TunnelDomainID);
  v.Verified = d.Verified();
  v.VerifiedAt = optTime(d.VerifiedAt);
  v.CreatedAt = optTime(d.CreatedAt);
  // The records are included whether or not the domain is verified, so the owner can look them up
  // again later. Other kinds leave DNS unset.
  if (d.Kind == "custom") {
    QV_ASSIGN_OR_RETURN(service::DNSInstructions ins, svc.DomainInstructions(d));
    v.DNS = DNSRecords{ins.CNAMEName, ins.CNAMETarget, ins.TXTName, ins.TXTValue};
  }
  return v;
}

Result<TCPAddress> tcpAddressJSON(service::APIService& svc, const Context& ctx,
                                  const store::ReservedPort& p) {
  TCPAddress v;
  v.ID = p.ID;
  v.Port = p.Port;
  // Unlike the domain's name below, the address has no fallback: if the service can't give it, the
  // conversion ends here with its error.
  QV_ASSIGN_OR_RETURN(v.Address, svc.TCPAddress(ctx, &p));
  v.TunnelDomain = tunnelDomainName(svc, ctx, p.TunnelDomainID);
  v.CreatedAt = optTime(p.CreatedAt);
  return v;
}

// Keeps the first seven characters of the time's text: four digits of the year, a dash and two
// digits of the month.
std::string monthText(Time t) { return json::FormatTime(t).substr(0, 7); }

}  // namespace

// Shared by getMe and getUsage, so both show the same month text and the same rounded percentage.
Usage usageJSON(const service::UsageSummary& u) {
  // The values are matched to the view's members by position. Reordering the members of Usage
  // could swap figures without a compile error.
  return Usage{monthText(u.Month), u.BytesIn,  u.BytesOut, u.Total,
               u.Quota,            jsonapi::roundPercent(u.Percent), u.Requests};
}

Tunnel tunnelJSON(const types::TunnelInfo& t,
                  const std::optional<std::map<std::string, std::string>>& names) {
  Tunnel v;
  v.ID = t.ID;
  v.Name = t.Name;
  v.Proto = t.Proto;
  v.PublicURL = t.PublicURL;
  v.Hostname = t.Hostname;
  v.Port = t.Port;
  v.LocalAddr = t.LocalAddr;
  v.ClientIP = t.ClientIP;
  v.ClientVersion = t.ClientVersion;
  v.StartedAt = optTime(t.StartedAt);
  v.BytesIn = t.BytesIn;
  v.BytesOut = t.BytesOut;
  v.Requests = t.Requests;
  v.ActiveConns = t.ActiveConns;
  v.ServerID = t.ServerID;
  // The name is chosen in steps: the stored name for this ID; failing that, or if it is empty,
  // "main" for "srv_main" and the ID itself for others. So "srv_b" without an entry is shown as
  // "srv_b". A tunnel without a server ID gets no name.
  if (!v.ServerID.empty()) {
    if (names) {
      if (auto it = names->find(v.ServerID); it != names->end()) v.ServerName = it->second;
    }
    if (v.ServerName.empty()) v.ServerName = v.ServerID == "srv_main" ? "main" : v.ServerID;
  }
  return v;
}

// Leaves Token unset, so lists show just the prefix; createAuthToken fills it in afterwards.
AuthToken authTokenJSON(const store::AuthToken& t) {
  AuthToken v;
  v.ID = t.ID;
  v.Name = t.Name;
  v.Prefix = t.Prefix;
  v.CreatedAt = optTime(t.CreatedAt);
  v.LastUsedAt = optTime(t.LastUsedAt);
  v.Revoked = t.Revoked();
  v.RevokedAt = optTime(t.RevokedAt);
  return v;
}

std::optional<std::map<std::string, std::string>> handler::serverNames(const http::Request& r) {
  auto list = store->ListServers(r.ctx);
  // Names are decoration, so a failed read is logged and the tunnels are still listed. The empty
  // optional sends tunnelJSON to its fallback.
  if (!list.ok()) {
    logger.Warn("api: list servers", {{"err", list.error()}});
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& s : *list) out[s.ID] = s.Name;
  return out;
}

// ---- Account and usage ----

void handler::getMe(http::ResponseWriter& w, const http::Request& r) {
  // The handlers here all begin this way: on a null user they return at once and write nothing
  // themselves.
  auto u = user(w, r);
  if (!u) return;
  // A direct read of the store. internalOnly makes a missing plan a 500, since the 404 that fail
  // gives a plain not-found would suggest that the account doesn't exist.
  auto plan = store->GetPlan(r.ctx, u->PlanID);
  if (!plan.ok()) {
    return fail(w, r,
                internalOnly(Wrapf(plan.error(), "api: load plan {} of user {}", u->PlanID, u->ID)));
  }
  auto usage = svc->UsageSummary(r.ctx, u.get());
  if (!usage.ok()) return fail(w, r, usage.error());
  // Filled after both reads have succeeded; nothing is written earlier, so a failure can still
  // choose its own status.
  Me me;
  me.ID = u->ID;
  me.Email = u->Email;
  me.Name = u->Name;
  me.IsAdmin = u->IsAdmin;
  me.CreatedAt = optTime(u->CreatedAt);
  me.Plan.Slug = plan->Slug;
  me.Plan.Name = plan->Name;
  me.Plan.PriceCents = plan->PriceCents;
  me.Plan.Currency = plan->Currency;
  me.Plan.ShowInterstitial = plan->ShowInterstitial;
  me.Plan.Limits = service::LimitsOf(*plan);
  me.Usage = usageJSON(*usage);
  writeJSON(w, 200, me);
}

void handler::getUsage(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto s = svc->UsageSummary(r.ctx, u.get());
  if (!s.ok()) return fail(w, r, s.error());
  Usage m = usageJSON(*s);
  // Positional like usageJSON, so the order must follow UsageDetail. The empty braces are the
  // days, added below.
  UsageDetail out{m.Month, m.BytesIn, m.BytesOut, m.Total, m.Quota, m.Percent,
                  m.Requests, s->RateBps, {}};
  out.Days.reserve(s->Days.size());
  for (const auto& d : s->Days) out.Days.push_back({d.Day, d.BytesIn, d.BytesOut, d.Requests});
  writeJSON(w, 200, out);
}

// ---- Tunnels ----

void handler::listTunnels(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  std::vector<types::TunnelInfo> live;
  // Without a directory the answer is an empty list with status 200, not an error.
  if (auto d = directory()) {
    for (auto& t : d->ListUserTunnels(u->ID)) {
      // The owner is compared again although the directory was asked for this user, so an entry of
      // somebody else can't slip into the answer.
      if (t.UserID == u->ID) live.push_back(std::move(t));
    }
  }
  std::optional<std::map<std::string, std::string>> names;
  // The server list is read once for the whole answer, and not at all when no tunnel names a
  // server.
  if (std::any_of(live.begin(), live.end(), [](const auto& t) { return !t.ServerID.empty(); }))
    names = serverNames(r);
  TunnelList out;
  for (const auto& t : live) out.Tunnels.push_back(tunnelJSON(t, names));
  // Oldest first, with the ID deciding between equal start times, so the order doesn't depend on
  // how the directory happens to list them.
  std::stable_sort(out.Tunnels.begin(), out.Tunnels.end(), [](const Tunnel& a, const Tunnel& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.ID < b.ID;
  });
  writeJSON(w, 200, out);
}

void handler::deleteTunnel(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  std::string id(r.PathValue("id"));
  auto d = directory();
  bool owned = false;
  if (d && !id.empty()) {
    // CloseTunnel takes an ID and no user, so ownership has to be settled here, before it is
    // called.
    for (const auto& t : d->ListUserTunnels(u->ID)) {
      if (t.ID == id && t.UserID == u->ID) owned = true;
    }
  }
  // Somebody else's tunnel and one that doesn't exist get the same answer, which keeps foreign IDs
  // from being probed.
  if (!owned) {
    writeError(w, 404, "not_found", "Tunnel not found. It may already have stopped.");
    return;
  }
  // The answer waits for the edge that holds the tunnel, on the request's
  // loop rather than on this pool thread.
  int64_t uid = u->ID;
  // May run after this method has returned, so it holds copies of the user's ID and the tunnel's
  // ID and takes the request and writer as parameters instead of capturing the references above.
  auto answer = [this, uid, id](http::ResponseWriter& out, const http::Request& req,
                                const qv::Error& err) {
    if (err) return fail(out, req, err);
    logger.Info("api: tunnel stopped", {{"user", uid}, {"tunnel", id}});
    writeNoContent(out);
  };
  // The captures live in the lambda object and not in the coroutine's frame, so that object has to
  // outlive the wait. The directory is captured too, which keeps it at hand until the close has
  // finished.
  bool deferred = http::Defer(
      r, [d, id, answer](http::Request& req, http::ResponseWriter& out) -> asio::awaitable<void> {
        // The tunnel may end between the ownership check and this call. The directory's not-found
        // error then goes through fail and becomes the same 404 as above.
        qv::Error err = co_await d->CloseTunnelAsync(id, "stopped via the API");
        answer(out, req, err);
      });
  // If the request can't be deferred, the close runs here and blocks this thread. Either this line
  // or the coroutine answers, never both.
  if (!deferred) answer(w, r, d->CloseTunnel(id, "stopped via the API"));
}

// ---- Domains ----

void handler::listDomains(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto list = store->ListReservedDomains(r.ctx, u->ID);
  if (!list.ok()) return fail(w, r, internalOnly(list.error()));
  DomainList out;
  for (const auto& d : *list) {
    auto v = domainJSON(*svc, r.ctx, d);
    // One domain that can't be converted fails the whole list; a shortened list would look
    // complete.
    if (!v.ok()) return fail(w, r, v.error());
    out.Domains.push_back(std::move(*v));
  }
  writeJSON(w, 200, out);
}

void handler::createDomain(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  CreateDomainRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  std::string sub = trimmed(req.Subdomain);
  std::string host = trimmed(req.Hostname);
  // True when both are empty or both are set, the two cases to refuse. With "blog" and no hostname
  // it compares false with true and goes on.
  if (sub.empty() == host.empty()) {
    return fail(w, r,
                service::Validation("Set exactly one of \"subdomain\" (reserve <name>." +
                                    cfg->BaseDomain +
                                    ") or \"hostname\" (add a custom domain such as "
                                    "app.example.com)."));
  }
  std::string td = trimmed(req.TunnelDomain);
  // Exactly one of the two is set by now, so an empty subdomain means a custom domain. An empty
  // tunnel domain is passed on as it is, for the service to settle.
  auto rec = sub.empty() ? svc->AddCustomDomainOn(r.ctx, u.get(), host, td)
                         : svc->ReserveSubdomainOn(r.ctx, u.get(), sub, td);
  if (!rec.ok()) return fail(w, r, rec.error());
  auto v = domainJSON(*svc, r.ctx, *rec);
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 201, *v);
}

void handler::verifyDomain(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto id = pathID(r, "Domain not found.");
  // The text is the answer for an ID that isn't a usable number, so it should match the one for a
  // domain that doesn't exist.
  if (!id.ok()) return fail(w, r, id.error());
  auto rec = svc->VerifyCustomDomain(r.ctx, u.get(), *id);
  if (!rec.ok()) return fail(w, r, rec.error());
  auto v = domainJSON(*svc, r.ctx, *rec);
  if (!v.ok()) return fail(w, r, v.error());
  // Added after the verification has succeeded; a warning goes along with the 200 and doesn't turn
  // it into a failure.
  if (rec->Kind == "custom") v->Warning = svc->CNAMEWarning(r.ctx, *rec);
  writeJSON(w, 200, *v);
}

void handler::deleteDomain(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto id = pathID(r, "Domain not found.");
  if (!id.ok()) return fail(w, r, id.error());
  if (qv::Error err = svc->DeleteReservedDomain(r.ctx, u.get(), *id)) return fail(w, r, err);
  writeNoContent(w);
}

// ---- TCP addresses ----

void handler::listTCPAddresses(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto list = store->ListReservedPorts(r.ctx, u->ID);
  if (!list.ok()) return fail(w, r, internalOnly(list.error()));
  TCPAddressList out;
  for (const auto& p : *list) {
    auto v = tcpAddressJSON(*svc, r.ctx, p);
    // As with the domains, one failed conversion fails the list.
    if (!v.ok()) return fail(w, r, v.error());
    out.TCPAddresses.push_back(std::move(*v));
  }
  writeJSON(w, 200, out);
}

void handler::createTCPAddress(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  CreateTCPAddressRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  // The port isn't judged here; a refusal by the service reaches the client through fail.
  auto rec = svc->ReserveTCPPortOn(r.ctx, u.get(), req.Port, trimmed(req.TunnelDomain));
  if (!rec.ok()) return fail(w, r, rec.error());
  auto v = tcpAddressJSON(*svc, r.ctx, *rec);
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 201, *v);
}

void handler::deleteTCPAddress(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto id = pathID(r, "TCP address not found.");
  if (!id.ok()) return fail(w, r, id.error());
  if (qv::Error err = svc->ReleaseTCPPort(r.ctx, u.get(), *id)) return fail(w, r, err);
  writeNoContent(w);
}

// ---- Authtokens ----

void handler::listAuthTokens(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto tokens = store->ListAuthTokens(r.ctx, u->ID);
  // A direct read again, so its failure is a 500 whatever the store reports.
  if (!tokens.ok()) return fail(w, r, internalOnly(tokens.error()));
  AuthTokenList out;
  for (const auto& t : *tokens) out.AuthTokens.push_back(authTokenJSON(t));
  writeJSON(w, 200, out);
}

void handler::createAuthToken(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  CreateAuthTokenRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  // The name is passed on untrimmed. An empty one is not refused: the token is then created as
  // "default".
  auto created = svc->CreateAuthToken(r.ctx, u.get(), req.Name);
  if (!created.ok()) return fail(w, r, created.error());
  AuthToken v = authTokenJSON(created->record);
  // The one place where the full token enters an answer; the client has to keep it, since the list
  // shows just the prefix.
  v.Token = created->token;
  writeJSON(w, 201, v);
}

void handler::deleteAuthToken(http::ResponseWriter& w, const http::Request& r) {
  auto u = user(w, r);
  if (!u) return;
  auto id = pathID(r, "Authtoken not found.");
  if (!id.ok()) return fail(w, r, id.error());
  // Revokes and doesn't erase: the token stays in the owner's list, marked as revoked.
  if (qv::Error err = svc->RevokeAuthToken(r.ctx, u.get(), *id)) return fail(w, r, err);
  writeNoContent(w);
}

}  // namespace qv::api
