// One verify call to the cloud service: a signed POST of the key, the
// answer read under a size cap, its signature bound to the request ID,
// decoded strictly and judged into an identity, a refusal or a temporary
// error. The encoded body holds the key, so it is built in one buffer and
// overwritten when the call ends, whatever the outcome.
#include <openssl/crypto.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/service/account_checks.h"

namespace qv::cloudauth {

namespace {

// What a POST needs of its URL, known before anything is sent: an absolute
// http or https URL with a host.
qv::Error checkURL(std::string_view url) {
  // Relative references fail to parse here, so the two checks below deal with URLs that are well
  // formed but unusable.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return qv::Errorf("invalid URL: {}", u.error().message());
  if (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) {
    return qv::Errorf("unsupported protocol scheme {}", qv::Quote(u->scheme()));
  }
  if (u->host().empty()) return qv::Error::New("no host in URL");
  return {};
}

struct verifyResponse {
  // Optional, so that an answer without the field can be told from valid being false: the first is
  // malformed and temporary, the second refuses the key.
  std::optional<bool> Valid;
  std::string ExternalID;
  std::string Email;
  std::string Name;
  std::string Plan;
  std::string Status;
  std::string Reason;
  std::string PlanUpdatedAt;
};
QV_JSON_FIELDS(verifyResponse, QV_FIELD(Valid, "valid"), QV_FIELD(ExternalID, "external_id"),
               QV_FIELD(Email, "email"), QV_FIELD(Name, "name"), QV_FIELD(Plan, "plan"),
               QV_FIELD(Status, "status"), QV_FIELD(Reason, "reason"),
               QV_FIELD(PlanUpdatedAt, "plan_updated_at"))

// RFC 3339 with at most nine fraction digits and a zone.
std::optional<Time> parseVersion(std::string_view s) {
  // The date and time up to the seconds take 19 characters, so a fraction starts at index 20. Ten
  // digits end the scan at 30, and 30 - 20 is over nine, so the value is refused before ParseTime
  // sees it.
  if (s.size() > 19 && s[19] == '.') {
    size_t i = 20;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i - 20 > 9) return std::nullopt;
  }
  auto t = json::ParseTime(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// The encoded request in one buffer sized up front, so that no copy of the
// key is left behind by a reallocation.
std::string encodeRequest(const std::string& key, const std::string& client_ip,
                          const std::string& request_id) {
  std::string body;
  body.reserve(6 * (key.size() + client_ip.size() + request_id.size()) + 64);
  body.append(R"({"api_key":)");
  json::AppendString(body, key);
  body.append(R"(,"client_ip":)");
  json::AppendString(body, client_ip);
  body.append(R"(,"request_id":)");
  json::AppendString(body, request_id);
  body.push_back('}');
  return body;
}

}  // namespace

// Builds an answer with neither identity nor refusal, only an error that matches
// ErrVerifyUnavailable. Trouble with the service thus never counts against the key.
answer verifierState::temporary(const std::string& text) const {
  answer a;
  a.err = qv::Error::WithCauses(ErrVerifyUnavailable.Message() + ": " + text,
                                {ErrVerifyUnavailable});
  a.at = now();
  return a;
}

answer verifierState::callBlocking(const Context& parent, const std::string& key,
                                   const std::string& client_ip) {
  std::string request_id = names::RandomID("vk_");
  std::string masked = maskKey(key);
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = encodeRequest(key, client_ip, request_id);
  // Overwrites the encoded body on every way out of the call.
  struct wiper {
    // Refers to the request's body, so this object is declared after req and destroyed before it.
    // It also stands ahead of the early returns below, which leave with the body already encoded.
    std::string& s;
    ~wiper() { SecureWipe(s); }
  } wipe_body{req.body};

  // The same string is signed and sent in the header; formatting the time twice could give two
  // different seconds.
  std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
  auto [ctx, cancel] = WithTimeout(parent, kCallDeadline);
  struct canceller {
    CancelFunc& c;
    ~canceller() { c(); }
  } end_ctx{cancel};

  // A bad URL gives a temporary error and not a refusal, so a wrong setting cannot mark customers'
  // keys as invalid.
  if (url.empty()) return temporary("build request: empty URL");
  if (qv::Error bad = checkURL(url)) return temporary(fmt::format("build request: {}", bad));
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.header.Set("X-Quorvane-Timestamp", ts);
  req.header.Set("X-Quorvane-Signature", Sign(secret, ts, req.body));

  auto started = std::chrono::steady_clock::now();
  auto resp = client.DoBlocking(ctx, req);
  if (!resp.ok()) {
    if (Is(resp.error(), platform::http::ErrResponseTooLarge)) {
      log.Warn("verify-key answer too large", {{"request_id", request_id}});
      return temporary(fmt::format("answer larger than {} bytes", kMaxAnswer));
    }
    log.Warn("verify-key call failed",
             {{"request_id", request_id}, {"key", masked}, {"err", resp.error()}});
    return temporary(fmt::format("verify-key call failed: {}", resp.error()));
  }
  // Any other status is temporary, including 401 or 404: only a decoded answer with status 200 can
  // refuse a key.
  if (resp->status != 200) {
    log.Warn("verify-key answered with an error status",
             {{"request_id", request_id}, {"key", masked}, {"status", resp->status}});
    return temporary(fmt::format("verify-key answered HTTP {}", resp->status));
  }
  std::string sig(resp->header.Get("X-Quorvane-Signature"));
  std::string answer_ts(resp->header.Get("X-Quorvane-Timestamp"));
  // A signature that is present is checked even when requireSig is off; with it on, a missing one
  // fails too.
  if (!sig.empty() || requireSig) {
    // The request ID is part of the signed text, so a correctly signed answer to another request
    // does not match.
    std::string want = Sign(secret, request_id + "." + answer_ts, resp->body);
    // The lengths must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides;
    // it then compares in constant time.
    bool good = !sig.empty() && !answer_ts.empty() && sig.size() == want.size() &&
                CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
    if (!good) {
      log.Warn("verify-key answer has a missing or wrong signature", {{"request_id", request_id}});
      return temporary("missing or wrong answer signature");
    }
  }
  verifyResponse vr;
  if (qv::Error e = json::Unmarshal(resp->body, vr); e || !vr.Valid) {
    log.Warn("verify-key answer is not valid JSON", {{"request_id", request_id}});
    return temporary("malformed answer");
  }
  answer a;
  a.at = now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count();
  log.Debug("verify-key answered",
            {{"request_id", request_id}, {"key", masked}, {"valid", *vr.Valid}, {"ms", ms}});
  if (!*vr.Valid) {
    // The reason comes from outside and later reaches logs and the cache, so only its sanitized
    // form is kept.
    a.rejected = sanitizeReason(vr.Reason);
    return a;
  }
  std::string ext = trimSpace(vr.ExternalID);
  std::string email = trimSpace(vr.Email);
  // ValidateExternalID returns an error, which tests true, for an unusable ID. The email is only
  // checked for being present; its form is judged when the account is provisioned.
  if (service::ValidateExternalID(ext) || email.empty()) {
    log.Error("verify-key answered valid without a usable external_id and email",
              {{"request_id", request_id}});
    return temporary("valid answer without a usable external_id or email");
  }
  std::string status = qv::ToLowerASCII(trimSpace(vr.Status));
  // An empty status counts as active. Any other word, say closed, refuses the key with the one
  // reason suspended, whatever the service wrote.
  if (!status.empty() && status != "active") {
    a.rejected = "suspended";
    return a;
  }
  Identity id;
  id.ExternalID = ext;
  id.Email = email;
  id.Name = cleanName(vr.Name);
  id.Plan = qv::ToLowerASCII(trimSpace(vr.Plan));
  id.Status = "active";
  std::string version = trimSpace(vr.PlanUpdatedAt);
  if (!version.empty()) {
    auto t = parseVersion(version);
    if (!t) {
      log.Warn("verify-key plan_updated_at is not RFC3339; ignored", {{"request_id", request_id}});
    } else if (*t > a.at + std::chrono::minutes(5)) {
      log.Warn("verify-key plan_updated_at is in the future; ignored",
               {{"request_id", request_id}, {"plan_updated_at", json::FormatTime(*t)}});
    } else {
      id.PlanUpdatedAt = *t;
    }
  }
  a.ident = std::move(id);
  return a;
}

// Moves the blocking call off the coroutine's thread. key and client_ip are captured by reference,
// so the caller must keep both alive until the await has finished; self keeps the state alive.
boost::asio::awaitable<answer> verifierState::call(Context ctx, const std::string& key,
                                                   const std::string& client_ip) {
  auto self = shared_from_this();
  auto fn = [self, ctx, &key, &client_ip] { return self->callBlocking(ctx, key, client_ip); };
  co_return co_await BlockingTransfer(std::move(fn));
}

}  // namespace qv::cloudauth
