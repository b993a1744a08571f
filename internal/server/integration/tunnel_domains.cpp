// Tunnel domains: listing, creation on a server, changes and moves, DNS
// checks, certificate uploads and deletion, over the service layer. The
// Cloudflare token travels only inward; no view carries it.
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/integration/internal.h"

namespace qv::integration {

namespace {

// Translates HTTP requests on tunnel domains into service calls and the service's views back into
// JSON. A handler decodes the body or query flags first, then calls svc; an error at either point
// ends the request through fail, so nothing reaches the service after a bad input. The
// single-domain answers share one path, writeTunnelDomain over tunnelDomainJSON, which keeps their
// shape the same. DNS checks and certificate uploads are offered to http::Defer and run inline
// when it declines. Handlers that receive a Cloudflare token or private key set up scope guards
// before decoding, so early returns wipe those strings too.
struct DNSRecordView {
  std::string Type;
  std::string Name;
  std::string Value;
  std::string Status;
  std::vector<std::string> Answers;  // what DNS answered at the last check
};
QV_JSON_FIELDS(DNSRecordView, QV_FIELD(Type, "type"), QV_FIELD(Name, "name"),
               QV_FIELD(Value, "value"), QV_FIELD(Status, "status"),
               QV_FIELD(Answers, "answers"))

// A move in progress: its phase, how long it has waited and why.
struct MoveJSON {
  // The three optional times stay null until the service has set them; StartedAt is always written
  // as a time.
  std::string State;
  std::string FromServerID;
  Time StartedAt{};
  int64_t WaitingSeconds = 0;
  std::optional<Time> DNSCheckedAt;
  std::optional<Time> DNSOKSince;
  std::optional<Time> FlippedAt;
  std::string Message;
};
QV_JSON_FIELDS(MoveJSON, QV_FIELD(State, "state"), QV_FIELD(FromServerID, "from_server_id"),
               QV_FIELD(StartedAt, "started_at"), QV_FIELD(WaitingSeconds, "waiting_seconds"),
               QV_FIELD(DNSCheckedAt, "dns_checked_at"), QV_FIELD(DNSOKSince, "dns_ok_since"),
               QV_FIELD(FlippedAt, "flipped_at"), QV_FIELD(Message, "message"))

struct CertificateJSON {
  // An empty status from the service is replaced by "none" in tunnelDomainJSON, so clients do not
  // meet an empty string here.
  std::string Status;
  std::string Issuer;
  std::optional<Time> ExpiresAt;
  std::string Error;
};
QV_JSON_FIELDS(CertificateJSON, QV_FIELD(Status, "status"), QV_FIELD(Issuer, "issuer"),
               QV_FIELD(ExpiresAt, "expires_at"), QV_FIELD(Error, "error"))

struct TunnelDomainJSON {
  std::string ID;
  std::string Domain;
  std::string ServerID;
  std::string ServerName;
  std::string DNSProvider;
  bool IsDefault = false;
  bool Enabled = false;
  std::string Status;
  std::vector<DNSRecordView> DNSRecords;
  CertificateJSON Certificate;
  Time CreatedAt{};
  std::string ServingServerID;
  std::string DNSError;
  std::optional<MoveJSON> Move;  // null unless the domain is moving
};
QV_JSON_FIELDS(TunnelDomainJSON, QV_FIELD(ID, "id"), QV_FIELD(Domain, "domain"),
               QV_FIELD(ServerID, "server_id"), QV_FIELD(ServerName, "server_name"),
               QV_FIELD(DNSProvider, "dns_provider"), QV_FIELD(IsDefault, "is_default"),
               QV_FIELD(Enabled, "enabled"), QV_FIELD(Status, "status"),
               QV_FIELD(DNSRecords, "dns_records"), QV_FIELD(Certificate, "certificate"),
               QV_FIELD(CreatedAt, "created_at"), QV_FIELD(ServingServerID, "serving_server_id"),
               QV_FIELD(DNSError, "dns_error"), QV_FIELD(Move, "move"))

struct TunnelDomainList {
  std::vector<TunnelDomainJSON> TunnelDomains;
};
QV_JSON_FIELDS(TunnelDomainList, QV_FIELD(TunnelDomains, "tunnel_domains"))

struct CreateTunnelDomainRequest {
  // The token field is inward only: createTunnelDomain wipes it when the handler returns, and
  // TunnelDomainJSON has no counterpart for it.
  std::string Domain;
  std::string ServerID;
  std::string DNSProvider;
  std::string CloudflareAPIToken;
  bool IsDefault = false;
};
QV_JSON_FIELDS(CreateTunnelDomainRequest, QV_FIELD(Domain, "domain"),
               QV_FIELD(ServerID, "server_id"), QV_FIELD(DNSProvider, "dns_provider"),
               QV_FIELD(CloudflareAPIToken, "cloudflare_api_token"),
               QV_FIELD(IsDefault, "is_default"))

struct UpdateTunnelDomainRequest {
  // Each field is optional so that a value the client left out stays distinct from false or an
  // empty string. The unset state is carried unchanged into the service patch.
  std::optional<std::string> ServerID;
  std::optional<bool> IsDefault;
  std::optional<std::string> CloudflareAPIToken;
  std::optional<bool> Enabled;
};
QV_JSON_FIELDS(UpdateTunnelDomainRequest, QV_FIELD(ServerID, "server_id"),
               QV_FIELD(IsDefault, "is_default"),
               QV_FIELD(CloudflareAPIToken, "cloudflare_api_token"), QV_FIELD(Enabled, "enabled"))

struct UploadCertificateRequest {
  std::string CertPEM;
  std::string KeyPEM;
};
QV_JSON_FIELDS(UploadCertificateRequest, QV_FIELD(CertPEM, "cert_pem"), QV_FIELD(KeyPEM, "key_pem"))

TunnelDomainJSON tunnelDomainJSON(const service::TunnelDomainView& v) {
  // Stored fields come from d, while computed ones such as the status, records, certificate and
  // move come from the view around it.
  const store::TunnelDomain& d = v.TunnelDomain;
  TunnelDomainJSON out;
  out.ID = d.ID;
  out.Domain = d.Domain;
  out.ServerID = d.ServerID;
  out.ServerName = v.ServerName;
  out.DNSProvider = d.DNSProvider;
  out.IsDefault = d.IsDefault;
  out.Enabled = d.Enabled;
  out.Status = v.Status;
  for (const auto& rec : v.DNSRecords)
    out.DNSRecords.push_back({rec.Type, rec.Name, rec.Value, rec.Status, rec.Answers});
  out.Certificate.Status = v.Certificate.Status.empty() ? "none" : v.Certificate.Status;
  out.Certificate.Issuer = v.Certificate.Issuer;
  // optTime turns a zero time into null, so a missing expiry is not shown as a real date.
  out.Certificate.ExpiresAt = optTime(v.Certificate.ExpiresAt);
  out.Certificate.Error = v.Certificate.Error;
  out.CreatedAt = apiTime(d.CreatedAt);
  // With no separate serving server reported, the assigned server is given. A domain assigned to
  // "a" with an empty ServingServerID answers "a" for both fields.
  out.ServingServerID = v.ServingServerID.empty() ? d.ServerID : v.ServingServerID;
  out.DNSError = d.DNSError;
  // Without a move in the view, out.Move stays unset, which is how a client tells a settled domain
  // from a moving one.
  if (v.Move) {
    const service::TunnelDomainMove& m = *v.Move;
    MoveJSON j;
    j.State = m.State;
    j.FromServerID = m.FromServerID;
    j.StartedAt = apiTime(m.StartedAt);
    j.WaitingSeconds = m.WaitingSeconds;
    j.DNSCheckedAt = optTime(m.DNSCheckedAt);
    j.DNSOKSince = optTime(m.DNSOKSince);
    j.FlippedAt = optTime(m.FlippedAt);
    j.Message = m.Message;
    out.Move = std::move(j);
  }
  return out;
}

void writeTunnelDomain(http::ResponseWriter& w, int status, const service::TunnelDomainView& v) {
  writeJSON(w, status, tunnelDomainJSON(v));
}

}  // namespace

void handler::listTunnelDomains(http::ResponseWriter& w, const http::Request& r) {
  auto list = svc->ListTunnelDomains(r.ctx);
  if (!list.ok()) return fail(w, r, list.error());
  // An empty list is still answered with 200 and the wrapping object, not as an error.
  TunnelDomainList out;
  for (const auto& v : *list) out.TunnelDomains.push_back(tunnelDomainJSON(v));
  writeJSON(w, 200, out);
}

void handler::getTunnelDomain(http::ResponseWriter& w, const http::Request& r) {
  auto v = svc->GetTunnelDomain(r.ctx, r.PathValue("id"));
  if (!v.ok()) return fail(w, r, v.error());
  writeTunnelDomain(w, 200, *v);
}

void handler::createTunnelDomain(http::ResponseWriter& w, const http::Request& r) {
  CreateTunnelDomainRequest req;
  // Declared before decodeJSON so that a body which fails halfway through decoding still has its
  // token wiped. The guard holds a reference and reads the string only at scope exit, so it covers
  // whatever was decoded into it.
  struct guard {
    std::string& token;
    ~guard() { SecureWipe(token); }
  } g{req.CloudflareAPIToken};
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  service::TunnelDomainInput in;
  // The assignment below makes a second copy of the token, which needs its own guard. It must come
  // after the declaration of in, because locals are destroyed in reverse order and the string has
  // to be alive when it is wiped.
  struct inGuard {
    std::string& token;
    ~inGuard() { SecureWipe(token); }
  } ig{in.CloudflareAPIToken};
  in.Domain = req.Domain;
  in.ServerID = req.ServerID;
  in.DNSProvider = req.DNSProvider;
  in.CloudflareAPIToken = req.CloudflareAPIToken;
  in.IsDefault = req.IsDefault;
  auto v = svc->CreateTunnelDomain(r.ctx, in);
  if (!v.ok()) return fail(w, r, v.error());
  // Headers have to be set before writeTunnelDomain sends the status. The ID is escaped because it
  // becomes a path segment.
  w.Header().Set("Location",
                 std::string(kPrefix) + "/tunnel-domains/" + http::EscapePath(v->TunnelDomain.ID));
  writeTunnelDomain(w, 201, *v);
}

void handler::updateTunnelDomain(http::ResponseWriter& w, const http::Request& r) {
  UpdateTunnelDomainRequest req;
  service::TunnelDomainPatch patch;
  // One guard covers both copies of the token. The optionals are tested at scope exit, not here,
  // where both are still unset, so an omitted token is skipped and one decoded later is wiped.
  struct guard {
    UpdateTunnelDomainRequest& req;
    service::TunnelDomainPatch& patch;
    ~guard() {
      if (req.CloudflareAPIToken) SecureWipe(*req.CloudflareAPIToken);
      if (patch.CloudflareAPIToken) SecureWipe(*patch.CloudflareAPIToken);
    }
  } g{req, patch};
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  // The flag comes from the request rather than the body, and an unreadable value ends the request
  // before the service changes anything.
  auto force = parseBool(r, "force");
  if (!force.ok()) return fail(w, r, force.error());
  patch.ServerID = req.ServerID;
  patch.IsDefault = req.IsDefault;
  patch.CloudflareAPIToken = req.CloudflareAPIToken;
  patch.Enabled = req.Enabled;
  auto v = svc->UpdateTunnelDomain(r.ctx, r.PathValue("id"), patch, *force);
  if (!v.ok()) return fail(w, r, v.error());
  writeTunnelDomain(w, 200, *v);
}

// Common ending of the checks and uploads, called from the deferred coroutine or directly, so both
// routes give the same answer for the same result.
void handler::answerTunnelDomain(http::ResponseWriter& w, const http::Request& r,
                                 const Result<service::TunnelDomainView>& v) {
  if (!v.ok()) return fail(w, r, v.error());
  writeTunnelDomain(w, 200, *v);
}

void handler::verifyTunnelDomain(http::ResponseWriter& w, const http::Request& r) {
  emptyRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto force = parseBool(r, "force");
  if (!force.ok()) return fail(w, r, force.error());
  // The check waits for DNS and the tunnel-domain manager: awaited on the
  // request's loop, not on this pool thread.
  std::string id(r.PathValue("id"));
  // Unwrapped here because the coroutine may run after this function has returned; it captures
  // plain values instead of references to locals.
  bool forced = *force;
  auto s = svc;
  // The captures are by value for the same reason, and the coroutine uses the request and writer
  // passed to it, not r and w.
  bool deferred = http::Defer(
      r,
      [this, s, ctx = r.ctx, id, forced](
          http::Request& req, http::ResponseWriter& out) -> boost::asio::awaitable<void> {
        Result<service::TunnelDomainView> v = co_await s->VerifyTunnelDomainAsync(ctx, id, forced);
        answerTunnelDomain(out, req, v);
      });
  // When Defer declines, the same check runs blocking on the current thread with the same
  // arguments.
  if (!deferred) answerTunnelDomain(w, r, svc->VerifyTunnelDomain(r.ctx, id, forced));
}

void handler::uploadCertificate(http::ResponseWriter& w, const http::Request& r) {
  UploadCertificateRequest req;
  // Wipes the decoded key on every return. It does not reach the copy captured by the coroutine
  // below, which has its own wipe.
  struct guard {
    std::string& key;
    ~guard() { SecureWipe(key); }
  } g{req.KeyPEM};
  if (qv::Error err = decodeJSONLimit(w, r, req, kUploadLimit)) return fail(w, r, err);
  std::string id(r.PathValue("id"));
  auto s = svc;
  // The certificate and key are copied into the closure, not moved, so req still holds both for
  // the inline call if Defer returns false. The lambda is mutable because wiping changes its
  // captured key.
  bool deferred = http::Defer(
      r,
      [this, s, ctx = r.ctx, id, cert = req.CertPEM, key = req.KeyPEM](
          http::Request& q, http::ResponseWriter& out) mutable -> boost::asio::awaitable<void> {
        // Lives until the coroutine ends, so the key remains readable throughout the awaited
        // upload and is wiped even if that throws.
        WipeOnExit wipe_key(key);
        Result<service::TunnelDomainView> v =
            co_await s->UploadDomainCertificateAsync(ctx, id, cert, key);
        answerTunnelDomain(out, q, v);
      });
  if (!deferred) {
    answerTunnelDomain(w, r, svc->UploadDomainCertificate(r.ctx, id, req.CertPEM, req.KeyPEM));
  }
}

void handler::deleteTunnelDomain(http::ResponseWriter& w, const http::Request& r) {
  // Parsed before the deletion, so a malformed flag cannot be mistaken for an unforced delete.
  auto force = parseBool(r, "force");
  if (!force.ok()) return fail(w, r, force.error());
  deleted(w, r, svc->DeleteTunnelDomain(r.ctx, r.PathValue("id"), *force));
}

}  // namespace qv::integration
