// Inside the REST API: the handler with its route table, the frame's
// routines every resource uses (fail, decodeJSON, pathID, user) and the JSON
// views of the resources.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/server/api/api.h"
#include "internal/server/jsonapi/jsonapi.h"
#include "internal/server/service/api_service.h"
#include "internal/server/service/staff.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/store/store.h"

namespace qv::api {

namespace http = platform::http;

inline constexpr size_t kBodyLimit = 64 * 1024;

using jsonapi::apiTime;
using jsonapi::internalOnly;
using jsonapi::optTime;
using jsonapi::writeError;
using jsonapi::writeJSON;
using jsonapi::writeNoContent;

class handler;
using handlerFn = void (handler::*)(http::ResponseWriter&, const http::Request&);

// The handler of one method on a route, and whether it reads a JSON body:
// every other request leaves its body unread.
struct method {
  handlerFn fn = nullptr;
  bool body = false;
};
using methods = std::map<std::string, method, std::less<>>;

// One pattern's handlers by method (exact names) and its Allow value,
// computed once when the route is made.
struct route {
  methods m;
  std::string allow;
  // The handler of the request's method; HEAD falls back to GET.
  const method* find(std::string_view name) const;
};
std::unique_ptr<route> newRoute(methods m);

// "/a/./b" -> "/a/b", "//x" -> "/x", a trailing slash kept.
std::string cleanPath(std::string_view p);

class handler {
 public:
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<service::APIService> svc;
  std::shared_ptr<types::Directory> dir;
  log::Logger logger;
  http::Router mux;
  std::vector<std::unique_ptr<route>> routes_;

  // The directory given, else the service's.
  std::shared_ptr<types::Directory> directory() const;

  void handle(std::string_view pattern, methods m);
  void routes();

  // The chain of one request on the blocking pool, inside the failure guard
  // and bearer authentication: rt is the route the frame matched on a path
  // in canonical form, nullptr when none.
  void serve(http::ResponseWriter& w, const http::Request& r, const route* rt);
  void dispatch(http::ResponseWriter& w, const http::Request& r, const route& rt);

  // ---- The frame's routines (json.cpp) ----
  void fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err);
  template <class T>
  qv::Error decodeJSON(http::ResponseWriter&, const http::Request& r, T& target) {
    return jsonapi::decodeJSONLimit(r, target, kBodyLimit);
  }
  // The authenticated user, or the 401 written and nullptr.
  std::shared_ptr<const store::User> user(http::ResponseWriter& w, const http::Request& r);

  // ---- Resources (handlers.cpp) ----
  void getMe(http::ResponseWriter& w, const http::Request& r);
  void getUsage(http::ResponseWriter& w, const http::Request& r);
  void listTunnels(http::ResponseWriter& w, const http::Request& r);
  void deleteTunnel(http::ResponseWriter& w, const http::Request& r);
  void listDomains(http::ResponseWriter& w, const http::Request& r);
  void createDomain(http::ResponseWriter& w, const http::Request& r);
  void verifyDomain(http::ResponseWriter& w, const http::Request& r);
  void deleteDomain(http::ResponseWriter& w, const http::Request& r);
  void listTCPAddresses(http::ResponseWriter& w, const http::Request& r);
  void createTCPAddress(http::ResponseWriter& w, const http::Request& r);
  void deleteTCPAddress(http::ResponseWriter& w, const http::Request& r);
  void listAuthTokens(http::ResponseWriter& w, const http::Request& r);
  void createAuthToken(http::ResponseWriter& w, const http::Request& r);
  void deleteAuthToken(http::ResponseWriter& w, const http::Request& r);

  // Server ID to name from the server table; empty when it cannot be read.
  std::optional<std::map<std::string, std::string>> serverNames(const http::Request& r);
};

// The path value "id" as a positive integer, or 404 "not_found" with message.
Result<int64_t> pathID(const http::Request& r, std::string message);

// ---- Views -------------------------------------------------------------------------------

using PlanLimits = service::PlanLimitsOf<service::PlanValue>;

struct Plan {
  std::string Slug;
  std::string Name;
  int64_t PriceCents = 0;
  std::string Currency;
  bool ShowInterstitial = false;
  PlanLimits Limits;
};
QV_JSON_FIELDS(Plan, QV_FIELD(Slug, "slug"), QV_FIELD(Name, "name"),
               QV_FIELD(PriceCents, "price_cents"), QV_FIELD(Currency, "currency"),
               QV_FIELD(ShowInterstitial, "show_interstitial"), QV_FIELD(Limits, "limits"))

struct Usage {
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Total = 0;
  int64_t Quota = 0;
  double Percent = 0;
  int64_t Requests = 0;
};
QV_JSON_FIELDS(Usage, QV_FIELD(Month, "month"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Total, "total"), QV_FIELD(Quota, "quota"),
               QV_FIELD(Percent, "percent"), QV_FIELD(Requests, "requests"))
Usage usageJSON(const service::UsageSummary& u);

struct Me {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  bool IsAdmin = false;
  std::optional<Time> CreatedAt;
  api::Plan Plan;
  api::Usage Usage;
};
QV_JSON_FIELDS(Me, QV_FIELD(ID, "id"), QV_FIELD(Email, "email"), QV_FIELD(Name, "name"),
               QV_FIELD(IsAdmin, "is_admin"), QV_FIELD_OMITEMPTY(CreatedAt, "created_at"),
               QV_FIELD(Plan, "plan"), QV_FIELD(Usage, "usage"))

using jsonapi::UsageDay;

struct UsageDetail {
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Total = 0;
  int64_t Quota = 0;
  double Percent = 0;
  int64_t Requests = 0;
  int64_t RateBps = 0;
  std::vector<UsageDay> Days;
};
QV_JSON_FIELDS(UsageDetail, QV_FIELD(Month, "month"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Total, "total"), QV_FIELD(Quota, "quota"),
               QV_FIELD(Percent, "percent"), QV_FIELD(Requests, "requests"),
               QV_FIELD(RateBps, "rate_bps"), QV_FIELD(Days, "days"))

struct Tunnel {
  std::string ID;
  std::string Name;
  std::string Proto;
  std::string PublicURL;
  std::string Hostname;
  int Port = 0;
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  std::optional<Time> StartedAt;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  int64_t ActiveConns = 0;
  std::string ServerID;
  std::string ServerName;
};
QV_JSON_FIELDS(Tunnel, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(Proto, "proto"),
               QV_FIELD(PublicURL, "public_url"), QV_FIELD(Hostname, "hostname"),
               QV_FIELD(Port, "port"), QV_FIELD(LocalAddr, "local_addr"),
               QV_FIELD(ClientIP, "client_ip"), QV_FIELD(ClientVersion, "client_version"),
               QV_FIELD_OMITEMPTY(StartedAt, "started_at"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Requests, "requests"),
               QV_FIELD(ActiveConns, "active_conns"), QV_FIELD(ServerID, "server_id"),
               QV_FIELD(ServerName, "server_name"))
// names: the server table, absent when it could not be read.
Tunnel tunnelJSON(const types::TunnelInfo& t,
                  const std::optional<std::map<std::string, std::string>>& names);

struct TunnelList {
  std::vector<Tunnel> Tunnels;
};
QV_JSON_FIELDS(TunnelList, QV_FIELD(Tunnels, "tunnels"))

using jsonapi::DNSRecords;

struct Domain {
  int64_t ID = 0;
  std::string Kind;
  std::string Hostname;
  std::string TunnelDomain;
  bool Verified = false;
  std::optional<Time> VerifiedAt;
  std::optional<Time> CreatedAt;
  std::optional<DNSRecords> DNS;
  std::string Warning;
};
QV_JSON_FIELDS(Domain, QV_FIELD(ID, "id"), QV_FIELD(Kind, "kind"), QV_FIELD(Hostname, "hostname"),
               QV_FIELD(TunnelDomain, "tunnel_domain"), QV_FIELD(Verified, "verified"),
               QV_FIELD_OMITEMPTY(VerifiedAt, "verified_at"),
               QV_FIELD_OMITEMPTY(CreatedAt, "created_at"), QV_FIELD_OMITEMPTY(DNS, "dns"),
               QV_FIELD_OMITEMPTY(Warning, "warning"))

struct DomainList {
  std::vector<Domain> Domains;
};
QV_JSON_FIELDS(DomainList, QV_FIELD(Domains, "domains"))

struct TCPAddress {
  int64_t ID = 0;
  int Port = 0;
  std::string Address;
  std::string TunnelDomain;
  std::optional<Time> CreatedAt;
};
QV_JSON_FIELDS(TCPAddress, QV_FIELD(ID, "id"), QV_FIELD(Port, "port"),
               QV_FIELD(Address, "address"), QV_FIELD(TunnelDomain, "tunnel_domain"),
               QV_FIELD_OMITEMPTY(CreatedAt, "created_at"))

struct TCPAddressList {
  std::vector<TCPAddress> TCPAddresses;
};
QV_JSON_FIELDS(TCPAddressList, QV_FIELD(TCPAddresses, "tcp_addresses"))

struct AuthToken {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  std::optional<Time> CreatedAt;
  std::optional<Time> LastUsedAt;
  bool Revoked = false;
  std::optional<Time> RevokedAt;
  std::string Token;
};
QV_JSON_FIELDS(AuthToken, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(Prefix, "prefix"),
               QV_FIELD_OMITEMPTY(CreatedAt, "created_at"),
               QV_FIELD_OMITEMPTY(LastUsedAt, "last_used_at"), QV_FIELD(Revoked, "revoked"),
               QV_FIELD_OMITEMPTY(RevokedAt, "revoked_at"), QV_FIELD_OMITEMPTY(Token, "token"))
AuthToken authTokenJSON(const store::AuthToken& t);

struct AuthTokenList {
  std::vector<AuthToken> AuthTokens;
};
QV_JSON_FIELDS(AuthTokenList, QV_FIELD(AuthTokens, "authtokens"))

// ---- Request records -----------------------------------------------------------------------

using jsonapi::CreateAuthTokenRequest;
using jsonapi::CreateDomainRequest;
using jsonapi::CreateTCPAddressRequest;

}  // namespace qv::api
