// Account routes and the plan list: thin endpoints over the service layer's
// operations on cloud-linked accounts and the store's reads.
#include <algorithm>

#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/server/integration/internal.h"
#include "internal/server/service/usage_summary.h"

namespace qv::integration {

namespace {

// Cuts the JSON time text after its seventh character, so a time written as "2024-03-01T00:00:00Z"
// comes out as "2024-03". This holds only while FormatTime puts a four-digit year and a two-digit
// month first.
std::string monthText(Time t) {
  std::string s = json::FormatTime(t);
  return s.substr(0, 7);
}

// ---- Request bodies ----

using jsonapi::CreateAuthTokenRequest;
using jsonapi::CreateDomainRequest;
using jsonapi::CreateTCPAddressRequest;

// Body of putAccount. The external id is not part of it: it comes from the path, so a body cannot
// name a different account than the URL does.
struct UpsertAccountRequest {
  std::string Email;
  std::string Name;
  std::string Plan;
};
QV_JSON_FIELDS(UpsertAccountRequest, QV_FIELD(Email, "email"), QV_FIELD(Name, "name"),
               QV_FIELD(Plan, "plan"))

struct SetPlanRequest {
  std::string Plan;
  // Optional, so that a body without the field can be told from one with a value. putPlan parses
  // it before it calls the service, and a text that fails to parse therefore leaves the plan
  // untouched.
  std::optional<std::string> PlanUpdatedAt;
};
QV_JSON_FIELDS(SetPlanRequest, QV_FIELD(Plan, "plan"), QV_FIELD(PlanUpdatedAt, "plan_updated_at"))

struct ReasonRequest {
  // Shared by suspend and disconnect, which hand the text to the service as decoded, with no check
  // of their own.
  std::string Reason;
};
QV_JSON_FIELDS(ReasonRequest, QV_FIELD(Reason, "reason"))

struct LoginLinkRequest {
  std::string Redirect;
};
QV_JSON_FIELDS(LoginLinkRequest, QV_FIELD(Redirect, "redirect"))

// ---- Views ----

struct UsageView {
  // Text in the form monthText gives, such as "2024-03", not a full time.
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Total = 0;
  int64_t Quota = 0;
  double Percent = 0;
};
QV_JSON_FIELDS(UsageView, QV_FIELD(Month, "month"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Total, "total"), QV_FIELD(Quota, "quota"),
               QV_FIELD(Percent, "percent"))

struct AccountView {
  std::string ExternalID;
  std::string Email;
  std::string Name;
  std::string Plan;
  std::string Status;
  Time CreatedAt{};
  // Filled by writeAccount only when its caller asks for usage; otherwise the key is left out of
  // the answer.
  std::optional<UsageView> Usage;
};
QV_JSON_FIELDS(AccountView, QV_FIELD(ExternalID, "external_id"), QV_FIELD(Email, "email"),
               QV_FIELD(Name, "name"), QV_FIELD(Plan, "plan"), QV_FIELD(Status, "status"),
               QV_FIELD(CreatedAt, "created_at"), QV_FIELD_OMITEMPTY(Usage, "usage"))

using UsageDayView = jsonapi::UsageDay;

// Carries the fields of UsageView at the top level of the object, next to the rate and the days.
// It is a separate struct rather than one holding a UsageView, so a field added there has to be
// added and copied here as well.
struct UsageDetailView {
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Total = 0;
  int64_t Quota = 0;
  double Percent = 0;
  int64_t RateBps = 0;
  std::vector<UsageDayView> Days;
};
QV_JSON_FIELDS(UsageDetailView, QV_FIELD(Month, "month"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Total, "total"), QV_FIELD(Quota, "quota"),
               QV_FIELD(Percent, "percent"), QV_FIELD(RateBps, "rate_bps"),
               QV_FIELD(Days, "days"))

struct AuthTokenView {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
  bool Revoked = false;
};
QV_JSON_FIELDS(AuthTokenView, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"),
               QV_FIELD(Prefix, "prefix"), QV_FIELD(CreatedAt, "created_at"),
               QV_FIELD(LastUsedAt, "last_used_at"), QV_FIELD(Revoked, "revoked"))
struct AuthTokenList {
  // The list answers in this file are objects with one named array, not bare arrays, which leaves
  // room for further keys beside the list.
  std::vector<AuthTokenView> AuthTokens;
};
QV_JSON_FIELDS(AuthTokenList, QV_FIELD(AuthTokens, "authtokens"))

struct NewAuthTokenView {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  // The token itself. AuthTokenView has no such field, so the list route shows the prefix alone
  // and a client has to keep the token from the answer to its creation.
  std::string Token;
};
QV_JSON_FIELDS(NewAuthTokenView, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"),
               QV_FIELD(Prefix, "prefix"), QV_FIELD(Token, "token"))

struct TunnelList {
  std::vector<TunnelView> Tunnels;
};
QV_JSON_FIELDS(TunnelList, QV_FIELD(Tunnels, "tunnels"))

using DNSRecordsView = jsonapi::DNSRecords;

struct DomainView {
  int64_t ID = 0;
  std::string Kind;
  std::string Hostname;
  std::string TunnelDomain;
  bool Verified = false;
  std::optional<Time> VerifiedAt;
  Time CreatedAt{};
  // Set by domainJSON for domains of kind "custom" only; for other kinds it stays empty.
  std::optional<DNSRecordsView> DNS;
};
QV_JSON_FIELDS(DomainView, QV_FIELD(ID, "id"), QV_FIELD(Kind, "kind"),
               QV_FIELD(Hostname, "hostname"), QV_FIELD(TunnelDomain, "tunnel_domain"),
               QV_FIELD(Verified, "verified"), QV_FIELD(VerifiedAt, "verified_at"),
               QV_FIELD(CreatedAt, "created_at"), QV_FIELD(DNS, "dns"))
struct DomainList {
  std::vector<DomainView> Domains;
};
QV_JSON_FIELDS(DomainList, QV_FIELD(Domains, "domains"))

struct TCPAddressView {
  int64_t ID = 0;
  int Port = 0;
  std::string Address;
  Time CreatedAt{};
};
QV_JSON_FIELDS(TCPAddressView, QV_FIELD(ID, "id"), QV_FIELD(Port, "port"),
               QV_FIELD(Address, "address"), QV_FIELD(CreatedAt, "created_at"))
struct TCPAddressList {
  std::vector<TCPAddressView> TCPAddresses;
};
QV_JSON_FIELDS(TCPAddressList, QV_FIELD(TCPAddresses, "tcp_addresses"))

struct PlanList {
  std::vector<PlanView> Plans;
};
QV_JSON_FIELDS(PlanList, QV_FIELD(Plans, "plans"))

UsageView usageJSON(const service::UsageSummary& u) {
  // The initializers follow the field order of UsageView. The four numbers in the middle share one
  // type, so reordering the struct without this line would still compile and swap the figures
  // silently. Both the account view and the usage detail take their percentage from here, so they
  // round it alike.
  return UsageView{monthText(u.Month), u.BytesIn, u.BytesOut, u.Total, u.Quota,
                   roundPercent(u.Percent)};
}

}  // namespace

PlanView planJSON(const store::Plan& p) {
  PlanView v;
  v.Slug = p.Slug;
  v.Name = p.Name;
  v.Description = p.Description;
  v.PriceCents = p.PriceCents;
  v.Currency = p.Currency;
  v.IsPublic = p.IsPublic;
  v.IsDefault = p.IsDefault;
  // The limits are worked out from the plan by the service layer instead of being copied field by
  // field like the rest.
  v.Limits = service::LimitsOf(p);
  v.ShowInterstitial = p.ShowInterstitial;
  return v;
}

// Builds the view of one running tunnel. names maps server ids to display names; the caller loads
// it once for a whole list, so nothing is looked up per tunnel here.
TunnelView tunnelJSON(const types::TunnelInfo& t, const std::map<std::string, std::string>& names) {
  TunnelView v;
  v.ID = t.ID;
  v.Name = t.Name;
  v.Proto = t.Proto;
  v.PublicURL = t.PublicURL;
  v.Hostname = t.Hostname;
  v.Port = t.Port;
  v.LocalAddr = t.LocalAddr;
  v.ClientIP = t.ClientIP;
  v.ClientVersion = t.ClientVersion;
  // A tunnel without a server id is reported under "srv_main". This has to come before the name
  // lookup, which uses the filled-in id.
  v.ServerID = t.ServerID.empty() ? "srv_main" : t.ServerID;
  if (auto it = names.find(v.ServerID); it != names.end()) v.ServerName = it->second;
  // A name from the map wins; "main" is only the fallback for "srv_main". With no entry in the
  // map, an empty server id gives "srv_main" and "main", while an unknown id such as "srv_x" keeps
  // its id and an empty name.
  if (v.ServerName.empty() && v.ServerID == "srv_main") v.ServerName = "main";
  v.StartedAt = apiTime(t.StartedAt);
  v.BytesIn = t.BytesIn;
  v.BytesOut = t.BytesOut;
  v.Requests = t.Requests;
  v.ActiveConns = t.ActiveConns;
  return v;
}

// Finds the account by the "ext" segment of the path. An error is handed back as it is, and
// turning it into an answer is left to the caller.
Result<store::User> handler::account(const http::Request& r) {
  return svc->GetExternalAccount(r.ctx, r.PathValue("ext"));
}

// Writes the account as the answer of the account routes. It shows u as passed and does not reload
// it, so after a change the caller must pass the record the service returned. Everything that can
// fail runs before the body is written, so an error can still become the whole answer.
void handler::writeAccount(http::ResponseWriter& w, const http::Request& r, int status,
                           const store::User& u, bool with_usage) {
  // The user record holds only the plan's id, while the answer shows its slug.
  auto plan = store->GetPlan(r.ctx, u.PlanID);
  if (!plan.ok()) {
    // The plan id comes from the stored user and not from the request, so a failed load is
    // reported as an internal error, with both ids in the wrapped text.
    fail(w, r,
         internalOnly(Wrapf(plan.error(), "integration: load plan {} of user {}", u.PlanID, u.ID)));
    return;
  }
  // Positional again, in the field order of AccountView; the closing empty braces leave Usage
  // unset.
  AccountView v{u.ExternalID, u.Email, u.Name, plan->Slug, u.Status, apiTime(u.CreatedAt), {}};
  if (with_usage) {
    auto usage = svc->UsageSummary(r.ctx, &u);
    if (!usage.ok()) {
      fail(w, r, usage.error());
      return;
    }
    v.Usage = usageJSON(*usage);
  }
  writeJSON(w, status, v);
}

void handler::listPlans(http::ResponseWriter& w, const http::Request& r) {
  auto hidden = parseBool(r, "include_hidden");
  // Returning right after fail is what keeps a handler from writing a second answer; the handlers
  // below follow the same pattern.
  if (!hidden.ok()) return fail(w, r, hidden.error());
  // With the flag true the list includes plans that are not public; otherwise the store returns
  // the public ones alone.
  auto plans = *hidden ? store->ListPlans(r.ctx) : store->ListPublicPlans(r.ctx);
  // Errors read straight from the store go through internalOnly, while errors of the service layer
  // are passed to fail unchanged. Keep to this split when adding a route.
  if (!plans.ok()) return fail(w, r, internalOnly(plans.error()));
  PlanList out;
  for (const auto& p : *plans) out.Plans.push_back(planJSON(p));
  writeJSON(w, 200, out);
}

void handler::putAccount(http::ResponseWriter& w, const http::Request& r) {
  UpsertAccountRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  std::string ext(r.PathValue("ext"));
  auto res = svc->UpsertExternalAccount(r.ctx, ext, req.Email, req.Name, req.Plan);
  if (!res.ok()) return fail(w, r, res.error());
  int status = 200;
  // A new account answers 201 with its address in Location, and a repeated PUT of an existing one
  // answers 200. The header has to be set before writeAccount, which sends the response.
  if (res->created) {
    w.Header().Set("Location", std::string(kPrefix) + "/accounts/" + http::EscapePath(ext));
    status = 201;
  }
  writeAccount(w, r, status, res->user, false);
}

void handler::getAccount(http::ResponseWriter& w, const http::Request& r) {
  // The callback captures w and r by reference, so it may run only while this call is active. The
  // same goes for the other withAccount and withAccountID callbacks below.
  withAccount(w, r, [&](store::User& u) { writeAccount(w, r, 200, u, true); });
}

void handler::deleteAccount(http::ResponseWriter& w, const http::Request& r) {
  deleted(w, r, svc->DeleteExternal(r.ctx, r.PathValue("ext")));
}

void handler::putPlan(http::ResponseWriter& w, const http::Request& r) {
  SetPlanRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  // Checked before the service is called, so a bad time is refused without changing anything.
  auto version = parseOptionalTime(req.PlanUpdatedAt, "plan_updated_at");
  if (!version.ok()) return fail(w, r, version.error());
  auto u = svc->SetExternalPlan(r.ctx, r.PathValue("ext"), req.Plan, *version);
  if (!u.ok()) return fail(w, r, u.error());
  writeAccount(w, r, 200, *u, false);
}

void handler::suspend(http::ResponseWriter& w, const http::Request& r) {
  ReasonRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto u = svc->SuspendExternal(r.ctx, r.PathValue("ext"), req.Reason);
  if (!u.ok()) return fail(w, r, u.error());
  writeAccount(w, r, 200, *u, false);
}

void handler::activate(http::ResponseWriter& w, const http::Request& r) {
  // No field is read from this body, but decoding it still puts the request through the same body
  // checks as the other routes.
  emptyRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto u = svc->ActivateExternal(r.ctx, r.PathValue("ext"));
  if (!u.ok()) return fail(w, r, u.error());
  writeAccount(w, r, 200, *u, false);
}

void handler::disconnect(http::ResponseWriter& w, const http::Request& r) {
  ReasonRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  qv::Error err = svc->DisconnectExternal(r.ctx, r.PathValue("ext"), req.Reason);
  // An account that is not found counts as disconnected, so a repeated call gets the same empty
  // success: the first one unlinks the account, the second meets "not_found", and both end in
  // writeNoContent. Any other error is reported.
  if (!err || service::IsCode(err, "not_found")) return writeNoContent(w);
  fail(w, r, err);
}

void handler::listAuthTokens(http::ResponseWriter& w, const http::Request& r) {
  withAccount(w, r, [&](store::User& u) {
    auto tokens = store->ListAuthTokens(r.ctx, u.ID);
    if (!tokens.ok()) return fail(w, r, internalOnly(tokens.error()));
    AuthTokenList out;
    for (const auto& t : *tokens) {
      out.AuthTokens.push_back(AuthTokenView{t.ID, t.Name, t.Prefix, apiTime(t.CreatedAt),
                                             optTime(t.LastUsedAt), t.Revoked()});
    }
    writeJSON(w, 200, out);
  });
}

void handler::createAuthToken(http::ResponseWriter& w, const http::Request& r) {
  CreateAuthTokenRequest req;
  // The body is decoded before the account is looked up, here and in the other create routes, so a
  // malformed body is refused without a lookup.
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  withAccount(w, r, [&](store::User& u) {
    auto created = svc->CreateAuthToken(r.ctx, &u, req.Name);
    if (!created.ok()) return fail(w, r, created.error());
    writeJSON(w, 201,
              NewAuthTokenView{created->record.ID, created->record.Name, created->record.Prefix,
                               created->token});
  });
}

void handler::deleteAuthToken(http::ResponseWriter& w, const http::Request& r) {
  withAccountID(w, r, "Authtoken not found.", [&](store::User& u, int64_t id) {
    // The account goes along with the id, because the number from the path does not say whose
    // token it is.
    deleted(w, r, svc->RevokeAuthToken(r.ctx, &u, id));
  });
}

void handler::listTunnels(http::ResponseWriter& w, const http::Request& r) {
  withAccount(w, r, [&](store::User& u) {
    std::vector<types::TunnelInfo> live;
    // Without a directory the answer is an empty list, not an error.
    if (auto d = directory()) {
      for (auto& t : d->ListUserTunnels(u.ID)) {
        // Ownership is checked again on each entry, so one that carries another user's id never
        // reaches the answer.
        if (t.UserID == u.ID) live.push_back(std::move(t));
      }
    }
    // Oldest first, with the id breaking ties, so that the order does not depend on how the
    // directory lists them. For b and a started at 10:00 and c at 09:00 the result is c, a, b.
    std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
      if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
      return a.ID < b.ID;
    });
    TunnelList out;
    std::map<std::string, std::string> names;
    // The names are loaded only when there is a tunnel to show them for.
    if (!live.empty()) names = serverNames(r);
    for (const auto& t : live) out.Tunnels.push_back(tunnelJSON(t, names));
    writeJSON(w, 200, out);
  });
}

void handler::deleteTunnel(http::ResponseWriter& w, const http::Request& r) {
  withAccount(w, r, [&](store::User& u) {
    std::string id(r.PathValue("id"));
    auto d = directory();
    // Stays empty unless replaced, and nothing below replaces it. With no directory, an empty id,
    // or a tunnel that is gone or belongs to another account, the last line of this callback
    // therefore answers just as after a successful close, without telling these cases apart.
    qv::Error err;
    if (d && !id.empty()) {
      bool owned = false;
      for (const auto& t : d->ListUserTunnels(u.ID)) {
        if (t.UserID == u.ID && t.ID == id) owned = true;
      }
      if (owned) {
        // The answer waits for the edge that holds the tunnel, on the
        // request's loop rather than on this pool thread.
        auto answer = [this, uid = u.ID, ext = u.ExternalID, id](http::ResponseWriter& out,
                                                                 const http::Request& req,
                                                                 const qv::Error& closed) {
          // Only a close that succeeded is logged as a stop; deleted handles both outcomes.
          if (!closed) {
            logger.Info("integration: tunnel stopped",
                        {{"user", uid}, {"external_id", ext}, {"tunnel", id}});
          }
          deleted(out, req, closed);
        };
        // A string literal lives as long as the program, so the deferred work can capture the bare
        // pointer.
        const char* reason = "stopped from your Quorvane account";
        // The deferred work may run after this handler has returned, when w, r and u can no longer
        // be used. It therefore captures copies of the ids and writes through the request and
        // writer it is given. The captured this means that the handler object has to outlive the
        // deferred work.
        bool deferred = http::Defer(
            r,
            [d, id, reason, answer](http::Request& req,
                                    http::ResponseWriter& out) -> boost::asio::awaitable<void> {
              qv::Error closed = co_await d->CloseTunnelAsync(id, reason);
              answer(out, req, closed);
            });
        // When the work could not be deferred, the tunnel is closed on this thread and answered
        // here. When it was deferred, w must be left alone, since the answer is written later.
        if (!deferred) answer(w, r, d->CloseTunnel(id, reason));
        // Without this return the line after the block would answer a second time.
        return;
      }
    }
    deleted(w, r, err);
  });
}

namespace {
// Builds the view of one domain for the list, create and verify routes. The only step that makes
// it fail is getting the DNS instructions of a custom domain.
Result<DomainView> domainJSON(service::IntegrationService& svc, const Context& ctx,
                              const store::ReservedDomain& d) {
  DomainView v;
  v.ID = d.ID;
  v.Kind = d.Kind;
  v.Hostname = d.Hostname;
  auto td = svc.DomainHostsByID(ctx, d.TunnelDomainID);
  // When the tunnel domain cannot be looked up, the name from the configuration is shown, so that
  // one failed lookup does not fail the whole answer.
  v.TunnelDomain = td.ok() ? td->Name : svc.configDomainHosts().Name;
  v.Verified = d.Verified();
  v.VerifiedAt = optTime(d.VerifiedAt);
  v.CreatedAt = apiTime(d.CreatedAt);
  if (d.Kind == "custom") {
    auto ins = svc.DomainInstructions(d);
    if (!ins.ok()) return ins.error();
    v.DNS = DNSRecordsView{ins->CNAMEName, ins->CNAMETarget, ins->TXTName, ins->TXTValue};
  }
  return v;
}
}  // namespace

void handler::listDomains(http::ResponseWriter& w, const http::Request& r) {
  withAccount(w, r, [&](store::User& u) {
    auto list = store->ListReservedDomains(r.ctx, u.ID);
    if (!list.ok()) return fail(w, r, internalOnly(list.error()));
    DomainList out;
    for (const auto& d : *list) {
      auto v = domainJSON(*svc, r.ctx, d);
      // One domain that cannot be shown fails the whole list. Nothing has been written yet, so the
      // error is the entire answer and no partial list goes out.
      if (!v.ok()) return fail(w, r, v.error());
      out.Domains.push_back(std::move(*v));
    }
    writeJSON(w, 200, out);
  });
}

void handler::createDomain(http::ResponseWriter& w, const http::Request& r) {
  CreateDomainRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  withAccount(w, r, [&](store::User& u) {
    std::string sub(TrimASCIISpace(req.Subdomain));
    std::string host(TrimASCIISpace(req.Hostname));
    // True when both are empty or both are set, the two cases to refuse. Because of the trimming
    // above, a field of spaces counts as empty: "demo" with "  " compares false with true and goes
    // on.
    if (sub.empty() == host.empty()) {
      return fail(w, r,
                  service::Validation("Set exactly one of \"subdomain\" (reserve <name>.<tunnel "
                                      "domain>) or \"hostname\" (add a custom domain such as "
                                      "app.example.com)."));
    }
    // After the check above, an empty sub means that host is set, so one test is enough to choose.
    auto rec = sub.empty() ? svc->AddCustomDomainOn(r.ctx, &u, host, req.TunnelDomain)
                           : svc->ReserveSubdomainOn(r.ctx, &u, sub, req.TunnelDomain);
    if (!rec.ok()) return fail(w, r, rec.error());
    auto v = domainJSON(*svc, r.ctx, *rec);
    if (!v.ok()) return fail(w, r, v.error());
    writeJSON(w, 201, *v);
  });
}

void handler::deleteDomain(http::ResponseWriter& w, const http::Request& r) {
  withAccountID(w, r, "Domain not found.", [&](store::User& u, int64_t id) {
    deleted(w, r, svc->DeleteReservedDomain(r.ctx, &u, id));
  });
}

void handler::verifyDomain(http::ResponseWriter& w, const http::Request& r) {
  withAccountID(w, r, "Domain not found.", [&](store::User& u, int64_t id) {
    auto rec = svc->VerifyCustomDomain(r.ctx, &u, id);
    if (!rec.ok()) return fail(w, r, rec.error());
    // The view is built from the record that the verification returned, not from one read before
    // it.
    auto v = domainJSON(*svc, r.ctx, *rec);
    if (!v.ok()) return fail(w, r, v.error());
    writeJSON(w, 200, *v);
  });
}

void handler::listTCPAddresses(http::ResponseWriter& w, const http::Request& r) {
  withAccount(w, r, [&](store::User& u) {
    auto list = store->ListReservedPorts(r.ctx, u.ID);
    if (!list.ok()) return fail(w, r, internalOnly(list.error()));
    TCPAddressList out;
    for (const auto& p : *list) {
      // The address is asked of the service for every port, and a single failure fails the list,
      // as it does for domains.
      auto addr = svc->TCPAddress(r.ctx, &p);
      if (!addr.ok()) return fail(w, r, addr.error());
      out.TCPAddresses.push_back(TCPAddressView{p.ID, p.Port, *addr, apiTime(p.CreatedAt)});
    }
    writeJSON(w, 200, out);
  });
}

void handler::createTCPAddress(http::ResponseWriter& w, const http::Request& r) {
  CreateTCPAddressRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  withAccount(w, r, [&](store::User& u) {
    auto p = svc->ReserveTCPPortOn(r.ctx, &u, req.Port, req.TunnelDomain);
    if (!p.ok()) return fail(w, r, p.error());
    // The address and the answer use the reserved record and not the request, so they show the
    // port that was really reserved.
    auto addr = svc->TCPAddress(r.ctx, &*p);
    if (!addr.ok()) return fail(w, r, addr.error());
    writeJSON(w, 201, TCPAddressView{p->ID, p->Port, *addr, apiTime(p->CreatedAt)});
  });
}

void handler::deleteTCPAddress(http::ResponseWriter& w, const http::Request& r) {
  withAccountID(w, r, "TCP address not found.", [&](store::User& u, int64_t id) {
    deleted(w, r, svc->ReleaseTCPPort(r.ctx, &u, id));
  });
}

void handler::getUsage(http::ResponseWriter& w, const http::Request& r) {
  auto month = parseMonth(r);
  if (!month.ok()) return fail(w, r, month.error());
  withAccount(w, r, [&](store::User& u) {
    // Whether a month was given is a flag of its own, so no special month value is needed to mean
    // the default summary.
    auto sum = month->present ? svc->MonthUsageSummary(r.ctx, &u, month->month)
                              : svc->UsageSummary(r.ctx, &u);
    if (!sum.ok()) return fail(w, r, sum.error());
    UsageDetailView v;
    // Goes through usageJSON to get the same month text and rounding as the account view, then
    // copies the fields over one by one.
    UsageView base = usageJSON(*sum);
    v.Month = base.Month;
    v.BytesIn = base.BytesIn;
    v.BytesOut = base.BytesOut;
    v.Total = base.Total;
    v.Quota = base.Quota;
    v.Percent = base.Percent;
    // Read from the summary directly, because UsageView has no rate.
    v.RateBps = sum->RateBps;
    // The days are passed on in the order and number the summary holds; gaps are not filled here.
    for (const auto& d : sum->Days) {
      v.Days.push_back(UsageDayView{d.Day, d.BytesIn, d.BytesOut, d.Requests});
    }
    writeJSON(w, 200, v);
  });
}

void handler::createLoginLink(http::ResponseWriter& w, const http::Request& r) {
  LoginLinkRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  withAccount(w, r, [&](store::User& u) {
    auto link = svc->CreateLoginLink(r.ctx, &u, req.Redirect);
    if (!link.ok()) return fail(w, r, link.error());
    // The link is sent together with its expiry, so a client can tell until when it may be used.
    writeJSON(w, 200, LoginLinkView{link->url, apiTime(link->expires)});
  });
}

}  // namespace qv::integration
