// Inside the Integration API: the handler with its routes, the answer
// writers, error translation and body decoding that every endpoint shares,
// and the views common to several areas. Endpoints live in one file per
// area (accounts, staff, servers, tunnel domains) as methods of handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/integration/integration.h"
#include "internal/server/jsonapi/jsonapi.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/service/integration_service.h"
#include "internal/server/store/store.h"
#include "internal/server/types/records.h"

namespace qv::integration {

namespace http = platform::http;

inline constexpr std::string_view kPrefix = "/api/integration/v1";
inline constexpr size_t kBodyLimit = 64 * 1024;
// The certificate upload's limit, ahead of the service's 64 KiB per text.
inline constexpr size_t kUploadLimit = 144 * 1024;

// ---- Shared with the REST API -----------------------------------------------------------

using jsonapi::allowValue;
using jsonapi::apiTime;
using jsonapi::checkContentType;
using jsonapi::clip;
using jsonapi::decodeError;
using jsonapi::internalOnly;
using jsonapi::jsonKind;
using jsonapi::newRequestError;
using jsonapi::optTime;
using jsonapi::pathID;
using jsonapi::refuseMethod;
using jsonapi::requestError;
using jsonapi::roundPercent;
using jsonapi::setJSONHeaders;
using jsonapi::tooLarge;
using jsonapi::writeError;
using jsonapi::writeJSON;
using jsonapi::writeJSONBytes;
using jsonapi::writeNoContent;

// ---- Secrets in request bodies --------------------------------------------------

// A secret from a request body (SSH password, key, passphrase): bytes that are
// never a text value, unescaped straight from the body into a buffer of their
// exact size and overwritten with zeros when wiped or destroyed.
class secretString {
 public:
  secretString() = default;
  secretString(secretString&& o) noexcept : b_(std::move(o.b_)) {}
  secretString& operator=(secretString&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  secretString(const secretString&) = delete;
  secretString& operator=(const secretString&) = delete;
  ~secretString() { wipe(); }

  void wipe();
  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }
  const unsigned char* data() const { return b_.data(); }
  // Hands the buffer over (no copy); this one is left empty.
  std::vector<unsigned char> take() {
    std::vector<unsigned char> out = std::move(b_);
    b_.clear();
    return out;
  }
  // Replaces the content with exactly n bytes of zeros to be written.
  unsigned char* reset(size_t n);
  // The whole buffer up to its capacity, for checks that it was wiped.
  std::span<const unsigned char> storage() const { return {b_.data(), b_.capacity()}; }

 private:
  std::vector<unsigned char> b_;
};

// A request record with secretString fields.
class secretHolder {
 public:
  virtual ~secretHolder() = default;
  virtual void wipeSecrets() = 0;
};

}  // namespace qv::integration

template <>
struct qv::json::Codec<qv::integration::secretString> {
  static constexpr std::string_view kTypeName = "secretString";
  // Read only from the raw member (UnmarshalMembers): a string is unescaped
  // into a new buffer of its exact length, null leaves it empty, anything
  // else is a type error. The old content is wiped first.
  static Error DecodeRaw(Decoder& d, std::string_view raw, qv::integration::secretString& out);
};

namespace qv::integration {

// ---- Decoding ------------------------------------------------------------------------

// The body that the frame read for this request (the frame owns the request
// and wipes the buffer after the endpoint returned).
std::string& bodyOf(const http::Request& r);

// Decodes an optional JSON object body into target, unknown members refused.
template <class T>
qv::Error decodeJSONLimit(http::ResponseWriter&, const http::Request& r, T& target,
                          size_t limit) {
  return jsonapi::decodeJSONLimit(r, target, limit);
}
template <class T>
qv::Error decodeJSON(http::ResponseWriter& w, const http::Request& r, T& target) {
  return decodeJSONLimit(w, r, target, kBodyLimit);
}

// A body that carries secrets: the frame's buffer (empty span when no body
// came), or an error answer after wiping it.
Result<std::span<char>> readBody(http::ResponseWriter& w, const http::Request& r);

struct jsonField {
  std::string_view name;
  bool secret = false;
};
template <class T>
std::vector<jsonField> jsonFields() {
  std::vector<jsonField> out;
  json::VisitFields<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::value_type;
    out.push_back({f.name, std::is_same_v<M, secretString>});
  });
  return out;
}

// The checks of a secret body before its values are read: content type,
// one object, every member a field, every secret member a string or null.
qv::Error checkSecretBody(const http::Headers& h, std::string_view body,
                          const std::vector<jsonField>& fields);

// Decodes a body with secrets into holder. The whole body buffer is wiped on
// every way out, and the holder's secrets on every way out with an error.
template <class H>
qv::Error decodeSecretBody(const http::Headers& h, std::span<char> body, H& holder) {
  struct guard {
    std::span<char> b;
    H& holder;
    bool ok = false;
    ~guard() {
      SecureWipe(b.data(), b.size());
      if (!ok) holder.wipeSecrets();
    }
  } g{body, holder};
  std::string_view text(body.data(), body.size());
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    g.ok = true;
    return {};
  }
  QV_RETURN_IF_ERROR(checkSecretBody(h, text, jsonFields<H>()));
  if (qv::Error err = json::UnmarshalMembers(text, holder)) return decodeError(err);
  g.ok = true;
  return {};
}

// ---- Path, query and time parsing ------------------------------------------------------

// An optional boolean query parameter (absent: false).
Result<bool> parseBool(const http::Request& r, std::string_view name);
// One query parameter given at most once, trimmed; nullopt when absent.
Result<std::optional<std::string>> singleQuery(const http::Request& r, std::string_view name);
Result<std::optional<Time>> parseOptionalTime(const std::optional<std::string>& text,
                                              std::string_view member);
struct monthParam {
  Time month{};
  bool present = false;
};
Result<monthParam> parseMonth(const http::Request& r);

// ---- Shared views ----------------------------------------------------------------------

// The limits of a plan view, and of a change, where each limit may be absent.
using PlanLimits = service::PlanLimitsOf<service::PlanValue>;
using PlanLimitsUpdate = service::PlanLimitsOf<std::optional>;

struct PlanView {
  std::string Slug;
  std::string Name;
  std::string Description;
  int64_t PriceCents = 0;
  std::string Currency;
  bool IsPublic = false;
  bool IsDefault = false;
  PlanLimits Limits;
  bool ShowInterstitial = false;
};
QV_JSON_FIELDS(PlanView, QV_FIELD(Slug, "slug"), QV_FIELD(Name, "name"),
               QV_FIELD(Description, "description"), QV_FIELD(PriceCents, "price_cents"),
               QV_FIELD(Currency, "currency"), QV_FIELD(IsPublic, "is_public"),
               QV_FIELD(IsDefault, "is_default"), QV_FIELD(Limits, "limits"),
               QV_FIELD(ShowInterstitial, "show_interstitial"))
PlanView planJSON(const store::Plan& p);

struct TunnelView {
  std::string ID;
  std::string Name;
  std::string Proto;
  std::string PublicURL;
  std::string Hostname;
  int Port = 0;
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  std::string ServerID;
  std::string ServerName;
  Time StartedAt{};
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  int64_t ActiveConns = 0;
};
QV_JSON_FIELDS(TunnelView, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(Proto, "proto"),
               QV_FIELD(PublicURL, "public_url"), QV_FIELD(Hostname, "hostname"),
               QV_FIELD(Port, "port"), QV_FIELD(LocalAddr, "local_addr"),
               QV_FIELD(ClientIP, "client_ip"), QV_FIELD(ClientVersion, "client_version"),
               QV_FIELD(ServerID, "server_id"), QV_FIELD(ServerName, "server_name"),
               QV_FIELD(StartedAt, "started_at"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Requests, "requests"),
               QV_FIELD(ActiveConns, "active_conns"))
TunnelView tunnelJSON(const types::TunnelInfo& t, const std::map<std::string, std::string>& names);

struct LoginLinkView {
  std::string URL;
  Time ExpiresAt{};
};
QV_JSON_FIELDS(LoginLinkView, QV_FIELD(URL, "url"), QV_FIELD(ExpiresAt, "expires_at"))

// A body that must be empty or {}.
struct emptyRequest {};
QV_JSON_FIELDS(emptyRequest)

// ---- The handler -----------------------------------------------------------------------

class handler;
using endpointFn = void (handler::*)(http::ResponseWriter&, const http::Request&);

struct endpoint {
  endpointFn fn = nullptr;
  int cls = service::kRouteAccount;
};

struct route {
  std::map<std::string, endpoint, std::less<>> m;
  std::string allow;
  int base = service::kRouteInfrastructure;
};

// "account", "staff" or "infrastructure".
std::string_view className(int cls);

class handler {
 public:
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<service::IntegrationService> svc;
  std::shared_ptr<types::Directory> dir;
  log::Logger logger;
  http::Router mux;
  bool enabled = false;
  bool allowAll = false;
  std::vector<netguard::Prefix> allowed;
  bool staffList = false;
  std::vector<netguard::Prefix> staffAllowed;
  bool staffBroken = false;
  std::vector<std::unique_ptr<route>> routes;

  // The synchronous chain for one request whose route the frame matched
  // (nullptr: no route): crash recovery, authentication, the endpoint.
  void serveSync(http::ResponseWriter& w, const http::Request& r, const route* rt);
  void authenticate(http::ResponseWriter& w, const http::Request& r, const route* rt);
  void serveRoute(http::ResponseWriter& w, const http::Request& r, const route* rt);
  void notFound(http::ResponseWriter& w, const http::Request& r);
  int classify(const http::Request& r, const route* rt) const;
  bool peerAllowedFor(int cls, const netguard::Addr& a, std::string* refusal) const;

  void fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err);
  void deleted(http::ResponseWriter& w, const http::Request& r, const qv::Error& err);
  // 200 with the tunnel domain, or the error's answer.
  void answerTunnelDomain(http::ResponseWriter& w, const http::Request& r,
                          const Result<service::TunnelDomainView>& v);
  // The directory to use now: dir, else the service layer's.
  std::shared_ptr<types::Directory> directory() const;
  // Server ID to name from the store; empty (logged) when it cannot be read.
  std::map<std::string, std::string> serverNames(const http::Request& r);

  void registerRoutes();
  void add(std::string_view path, std::initializer_list<std::pair<std::string, endpoint>> methods);

  // ---- Accounts and the plan list (accounts.cpp) ----
  Result<store::User> account(const http::Request& r);
  // Runs body with the account of the path's "ext"; a failed look-up is
  // answered instead.
  template <class F>
  void withAccount(http::ResponseWriter& w, const http::Request& r, F&& body) {
    auto u = account(r);
    if (!u.ok()) return fail(w, r, u.error());
    body(*u);
  }
  // The same with the path's "id" as a positive integer (404 "not_found"
  // with message when it is not one).
  template <class F>
  void withAccountID(http::ResponseWriter& w, const http::Request& r, std::string message,
                     F&& body) {
    withAccount(w, r, [&](store::User& u) {
      auto id = pathID(r, std::move(message));
      if (!id.ok()) return fail(w, r, id.error());
      body(u, *id);
    });
  }
  void writeAccount(http::ResponseWriter& w, const http::Request& r, int status,
                    const store::User& u, bool with_usage);
  void listPlans(http::ResponseWriter& w, const http::Request& r);
  void putAccount(http::ResponseWriter& w, const http::Request& r);
  void getAccount(http::ResponseWriter& w, const http::Request& r);
  void deleteAccount(http::ResponseWriter& w, const http::Request& r);
  void putPlan(http::ResponseWriter& w, const http::Request& r);
  void suspend(http::ResponseWriter& w, const http::Request& r);
  void activate(http::ResponseWriter& w, const http::Request& r);
  void disconnect(http::ResponseWriter& w, const http::Request& r);
  void listAuthTokens(http::ResponseWriter& w, const http::Request& r);
  void createAuthToken(http::ResponseWriter& w, const http::Request& r);
  void deleteAuthToken(http::ResponseWriter& w, const http::Request& r);
  void listTunnels(http::ResponseWriter& w, const http::Request& r);
  void deleteTunnel(http::ResponseWriter& w, const http::Request& r);
  void listDomains(http::ResponseWriter& w, const http::Request& r);
  void createDomain(http::ResponseWriter& w, const http::Request& r);
  void deleteDomain(http::ResponseWriter& w, const http::Request& r);
  void verifyDomain(http::ResponseWriter& w, const http::Request& r);
  void listTCPAddresses(http::ResponseWriter& w, const http::Request& r);
  void createTCPAddress(http::ResponseWriter& w, const http::Request& r);
  void deleteTCPAddress(http::ResponseWriter& w, const http::Request& r);
  void getUsage(http::ResponseWriter& w, const http::Request& r);
  void createLoginLink(http::ResponseWriter& w, const http::Request& r);

  // ---- Staff endpoints (staff.cpp) ----
  void getMeta(http::ResponseWriter& w, const http::Request& r);
  void createPlan(http::ResponseWriter& w, const http::Request& r);
  void updatePlan(http::ResponseWriter& w, const http::Request& r);
  void deletePlan(http::ResponseWriter& w, const http::Request& r);
  void setDefaultPlan(http::ResponseWriter& w, const http::Request& r);
  void getStats(http::ResponseWriter& w, const http::Request& r);
  void listAllTunnels(http::ResponseWriter& w, const http::Request& r);
  void closeAnyTunnel(http::ResponseWriter& w, const http::Request& r);
  void staffLoginLink(http::ResponseWriter& w, const http::Request& r);

  // ---- Edge servers and jobs (servers.cpp) ----
  void listServers(http::ResponseWriter& w, const http::Request& r);
  void createServer(http::ResponseWriter& w, const http::Request& r);
  void getServer(http::ResponseWriter& w, const http::Request& r);
  void updateServer(http::ResponseWriter& w, const http::Request& r);
  void deleteServer(http::ResponseWriter& w, const http::Request& r);
  void drainServer(http::ResponseWriter& w, const http::Request& r);
  void disableServer(http::ResponseWriter& w, const http::Request& r);
  void enableServer(http::ResponseWriter& w, const http::Request& r);
  void serverState(http::ResponseWriter& w, const http::Request& r, std::string_view state);
  void reinstallServer(http::ResponseWriter& w, const http::Request& r);
  void upgradeServer(http::ResponseWriter& w, const http::Request& r);
  void listServerJobs(http::ResponseWriter& w, const http::Request& r);
  void getServerJob(http::ResponseWriter& w, const http::Request& r);

  // ---- Tunnel domains (tunnel_domains.cpp) ----
  void listTunnelDomains(http::ResponseWriter& w, const http::Request& r);
  void createTunnelDomain(http::ResponseWriter& w, const http::Request& r);
  void getTunnelDomain(http::ResponseWriter& w, const http::Request& r);
  void updateTunnelDomain(http::ResponseWriter& w, const http::Request& r);
  void deleteTunnelDomain(http::ResponseWriter& w, const http::Request& r);
  void verifyTunnelDomain(http::ResponseWriter& w, const http::Request& r);
  void uploadCertificate(http::ResponseWriter& w, const http::Request& r);
};

}  // namespace qv::integration
