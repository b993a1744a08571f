/*
 * Talks to the Cloudflare API on behalf of tunnel domains: it looks up zones, reads and changes
 * DNS records, checks tokens and finds the zone a domain belongs to. The requests go through
 * cfClient::Do, which adds the token, unwraps the answer's envelope and returns either a transport
 * error or a cfAPIError with the HTTP status. Callers use that status to choose the sentence a
 * person gets to see. Copies of the token made for a request are wiped after use, and the client's
 * own when it is destroyed.
 */
#include "internal/server/domainops/cloudflare.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/names/names.h"
#include "internal/platform/format/percent.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/domainops/records.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/service/tunnel_domains.h"

namespace qv::domainops {

namespace {

using namespace std::chrono_literals;

// Applied twice: by the default doer while reading, and again in Do for a doer passed in by the
// caller. JSON cut off at this size no longer decodes and so ends as an error.
constexpr size_t kMaxAnswer = 4u << 20;
constexpr auto kCallLimit = 10s;
// Shorter than the limit set inside Do, which derives its context from the caller's, so this one
// runs out first.
constexpr auto kTokenCheckLimit = 5s;
constexpr int64_t kTTL = 60;

// Body for both creating and changing a record. An empty type or name is left out of the JSON, so
// a change sends only content, ttl and proxied. Those are sent even at their defaults: a change
// also sets the TTL to 60 and switches proxying off.
struct recordWrite {
  std::string Type;
  std::string Name;
  std::string Content;
  int64_t TTL = kTTL;
  bool Proxied = false;
};
struct tokenStatus {
  std::string Status;
};
QV_JSON_FIELDS(recordWrite, QV_FIELD_OMITEMPTY(Type, "type"), QV_FIELD_OMITEMPTY(Name, "name"),
               QV_FIELD(Content, "content"), QV_FIELD(TTL, "ttl"), QV_FIELD(Proxied, "proxied"))
QV_JSON_FIELDS(tokenStatus, QV_FIELD(Status, "status"))

}  // namespace

const Error ErrTokenRejected = Error::New("Cloudflare rejected the API token.");
const Error ErrCloudflareUnreachable =
    Error::New("Cloudflare could not be reached; try again later.");

// Without messages the standard status text stands in, so a bare 403 reads "Cloudflare API error
// (HTTP 403): Forbidden".
std::string cfAPIError::Text() const {
  std::string joined;
  for (const auto& m : Messages) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  if (Messages.empty()) joined = std::string(platform::http::StatusText(Status));
  return fmt::format("Cloudflare API error (HTTP {}): {}", Status, oneLine(joined, 300));
}

// Returns 0 for an error that is not an API answer, such as a failed connection, so comparisons
// with HTTP codes fail by themselves.
int cfStatus(const Error& err) {
  const cfAPIError* e = As<cfAPIError>(err);
  return e ? e->Status : 0;
}

// Turns each run of white space into one space and drops it at both ends: a space is written only
// when another character follows and something precedes it. The limit counts bytes without the
// ellipsis, so a cut text can be three bytes longer than max.
std::string oneLine(std::string_view s, size_t max) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() <= max) return out;
  static constexpr std::string_view kEllipsis = "…";
  // out[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a two-byte character at 299 and 300 with a limit of 300 is dropped whole.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += kEllipsis;
  return out;
}

// Drops empty and repeated messages, compared after trimming, and keeps the order of first
// appearance: "a", " a " and "b" become "a b".
std::string joinMessages(const std::vector<std::string>& msgs) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& m : msgs) {
    std::string t = trimText(m);
    if (t.empty() || !seen.insert(t).second) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Equal text matches first, so values that are not addresses can match too. Otherwise both must
// parse, and an IPv4 address mapped into IPv6 equals its plain form. Addresses with a zone match
// only as text.
bool sameAddr(std::string_view a, std::string_view b) {
  std::string ta = trimText(a), tb = trimText(b);
  if (equalFold(ta, tb)) return true;
  auto pa = netguard::Addr::Parse(ta).Unmap(), pb = netguard::Addr::Parse(tb).Unmap();
  if (!pa.IsValid() || !pb.IsValid()) return false;
  if (pa.Is4() && pb.Is4()) return pa == pb;
  if (pa.Is6() && pb.Is6() && pa.Zone().empty() && pb.Zone().empty()) return pa == pb;
  return false;
}

void cleanse(std::string& s) {
  // Overwritten before clearing, since clear only resets the length and would leave the characters
  // in the buffer.
  if (!s.empty()) SecureWipe(s.data(), s.size());
  s.clear();
}

std::shared_ptr<HTTPDoer> DefaultCloudflareDoer() {
  platform::http::ClientOptions o;
  // A redirect is returned as an answer instead of being followed, so the request with its token
  // is not repeated at another address.
  o.follow_redirects = false;
  o.max_response_bytes = kMaxAnswer;
  o.cut_response_body = true;
  o.timeout = kCallLimit;
  return std::make_shared<platform::http::ClientDoer>(std::move(o));
}

// A null doer and an empty base select the defaults. Trailing slashes are removed because Do
// appends a path that starts with one.
cfClient::cfClient(std::shared_ptr<HTTPDoer> http, std::string token, std::string base)
    : http_(http ? std::move(http) : DefaultCloudflareDoer()),
      token_(std::move(token)),
      base_(base.empty() ? std::string(service::kCloudflareAPIBase) : std::move(base)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

cfClient::~cfClient() { cleanse(token_); }

// On success, result is written only if the answer carries one; otherwise it keeps what the caller
// put in. A transport failure comes back wrapped and without a status, and a refusal by the API as
// a cfAPIError.
Error cfClient::Do(const Context& ctx, std::string_view method, std::string_view path,
                   const std::map<std::string, std::string>& query,
                   const std::optional<std::string>& body, json::RawJSON* result) {
  auto [cctx, cancel] = WithTimeout(ctx, kCallLimit);
  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + "/client/v4" + std::string(path);
  if (!query.empty()) {
    platform::http::QueryValues q;
    for (const auto& [k, v] : query) q.Add(k, v);
    req.url += "?" + q.Encode();
  }
  std::string bearer = "Bearer " + token_;
  req.header.Set("Authorization", bearer);
  cleanse(bearer);
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_->Do(cctx, req);
  cancel();
  // The request's copy of the token goes too.
  req.header.DelIf([](platform::http::Headers::Field& f) {
    if (!platform::http::EqualFold(f.first, "Authorization")) return false;
    cleanse(f.second);
    return true;
  });
  if (!resp.ok()) return Wrap(resp.error(), "Cloudflare could not be reached");
  std::string_view answer = resp->body;
  if (answer.size() > kMaxAnswer) answer = answer.substr(0, kMaxAnswer);
  const int status = resp->status;
  cfEnvelope env;
  bool decoded = !json::Unmarshal(answer, env);
  // All three must hold: a good status whose body does not decode, or says it was no success, is
  // treated as a failure.
  if (status < 300 && decoded && env.Success) {
    if (result && !env.Result.empty()) *result = std::move(env.Result);
    return {};
  }
  cfAPIError e;
  e.Status = status;
  for (const auto& m : env.Errors) e.Messages.push_back(oneLine(m.Message, 200));
  // A good status must not appear in an error, so it becomes 502. VerifyCloudflareToken then
  // reports such an answer as unreachable and does not blame the token.
  if (status < 300) {
    e.Status = 502;
    if (e.Messages.empty()) e.Messages.push_back("unexpected response");
  }
  // Built before the move, as both arguments of the call below would otherwise use e in no fixed
  // order.
  std::string text = e.Text();
  return Error::Typed(std::move(e), std::move(text));
}

namespace {
template <class T>
Error decodeResult(const json::RawJSON& raw, T& out) {
  // A missing result is not an error: out keeps its defaults, so a list stays empty and a record
  // has no id.
  if (raw.empty()) return {};
  return Wrap(json::Unmarshal(raw.bytes, out), "decoding the Cloudflare response");
}
}  // namespace

Result<std::vector<cfZone>> cfClient::zonesByName(const Context& ctx, std::string_view name) {
  json::RawJSON raw;
  QV_RETURN_IF_ERROR(
      Do(ctx, "GET", "/zones", {{"name", std::string(name)}, {"per_page", "5"}}, {}, &raw));
  std::vector<cfZone> zones;
  QV_RETURN_IF_ERROR(decodeResult(raw, zones));
  return zones;
}

Result<std::vector<cfRecord>> cfClient::listRecords(const Context& ctx, std::string_view zone_id,
                                                    std::string_view type,
                                                    std::string_view name) {
  json::RawJSON raw;
  QV_RETURN_IF_ERROR(Do(ctx, "GET", "/zones/" + EscapeURLComponent(zone_id) + "/dns_records",
                        {{"type", std::string(type)}, {"name", std::string(name)},
                         {"per_page", "100"}},
                        {}, &raw));
  std::vector<cfRecord> all;
  QV_RETURN_IF_ERROR(decodeResult(raw, all));
  std::vector<cfRecord> out;
  // The answer is filtered again here, ignoring case and one trailing dot, so callers get only
  // records of exactly this type and name even if the API's filter is looser.
  for (auto& r : all) {
    std::string_view n = r.Name;
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    if (equalFold(r.Type, type) && equalFold(n, name)) out.push_back(std::move(r));
  }
  return out;
}

Result<cfRecord> cfClient::getRecord(const Context& ctx, std::string_view zone_id,
                                     std::string_view record_id) {
  json::RawJSON raw;
  QV_RETURN_IF_ERROR(Do(ctx, "GET",
                        "/zones/" + EscapeURLComponent(zone_id) + "/dns_records/" +
                            EscapeURLComponent(record_id),
                        {}, {}, &raw));
  cfRecord r;
  QV_RETURN_IF_ERROR(decodeResult(raw, r));
  return r;
}

Result<cfRecord> cfClient::createRecord(const Context& ctx, std::string_view zone_id,
                                        std::string_view type, std::string_view name,
                                        std::string_view content) {
  recordWrite w{std::string(type), std::string(name), std::string(content)};
  QV_ASSIGN_OR_RETURN(std::string body, json::Marshal(w));
  json::RawJSON raw;
  QV_RETURN_IF_ERROR(
      Do(ctx, "POST", "/zones/" + EscapeURLComponent(zone_id) + "/dns_records", {}, body, &raw));
  cfRecord r;
  QV_RETURN_IF_ERROR(decodeResult(raw, r));
  return r;
}

Result<cfRecord> cfClient::updateRecord(const Context& ctx, std::string_view zone_id,
                                        std::string_view record_id, std::string_view content) {
  // Type and name stay empty and are therefore not sent; the record is identified by its id in the
  // path.
  recordWrite w{{}, {}, std::string(content)};
  QV_ASSIGN_OR_RETURN(std::string body, json::Marshal(w));
  json::RawJSON raw;
  QV_RETURN_IF_ERROR(Do(ctx, "PATCH",
                        "/zones/" + EscapeURLComponent(zone_id) + "/dns_records/" +
                            EscapeURLComponent(record_id),
                        {}, body, &raw));
  cfRecord r;
  QV_RETURN_IF_ERROR(decodeResult(raw, r));
  return r;
}

// A record that is already gone gets no special treatment: the 404 comes back as a cfAPIError, and
// the caller can recognise it with cfStatus.
Error cfClient::deleteRecord(const Context& ctx, std::string_view zone_id,
                             std::string_view record_id) {
  return Do(ctx, "DELETE",
            "/zones/" + EscapeURLComponent(zone_id) + "/dns_records/" + EscapeURLComponent(record_id), {},
            {}, nullptr);
}

Error VerifyCloudflareToken(const Context& ctx, std::shared_ptr<HTTPDoer> http,
                            std::string_view token, std::string base) {
  cfClient c(std::move(http), trimText(token), std::move(base));
  auto [cctx, cancel] = WithTimeout(ctx, kTokenCheckLimit);
  json::RawJSON raw;
  Error err = c.Do(cctx, "GET", "/user/tokens/verify", {}, {}, &raw);
  cancel();
  if (err) {
    int status = cfStatus(err);
    // Answers from 400 to 499 are blamed on the token. Server errors, and connection failures with
    // status 0, say nothing about it and count as unreachable.
    if (status >= 400 && status < 500) return ErrTokenRejected;
    return ErrCloudflareUnreachable;
  }
  tokenStatus st;
  // An answer without a result leaves Status empty and is rejected like an inactive token.
  if (decodeResult(raw, st) || st.Status != "active") return ErrTokenRejected;
  return {};
}

// Lists the names under which the zone may exist, longest first, down to the registrable domain:
// a.b.example.co.uk gives itself, b.example.co.uk and example.co.uk. If no registrable domain is
// known, it stops before a single label, so x.y.z gives x.y.z and y.z.
std::vector<std::string> zoneCandidates(std::string_view domain) {
  std::string name = ToLowerASCII(domain);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::vector<std::string> out;
  if (name.empty()) return out;
  std::optional<std::string> reg = names::RegistrableDomain(name);
  std::string cur = name;
  for (;;) {
    if (!reg && cur.find('.') == std::string::npos) break;
    out.push_back(cur);
    if (reg && cur == *reg) break;
    size_t dot = cur.find('.');
    if (dot == std::string::npos) break;
    cur = cur.substr(dot + 1);
  }
  return out;
}

// Tries the stored zone first, which usually spares the walk through the candidates. A failed
// lookup ends the search at once, since going on could hide a bad token behind a message about a
// missing zone.
Result<foundZone> findZone(const Context& ctx, cfClient& c, std::string_view domain,
                           std::string_view stored_zone) {
  std::vector<std::string> names;
  std::string stored = ToLowerASCII(trimText(stored_zone));
  if (!stored.empty()) names.push_back(stored);
  for (auto& n : zoneCandidates(domain)) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  std::vector<std::string> tried;
  for (const auto& n : names) {
    tried.push_back(n);
    auto zones = c.zonesByName(ctx, n);
    if (!zones.ok()) {
      int status = cfStatus(zones.error());
      if (status == 401) {
        return Error::New(
            "Cloudflare rejected the API token (HTTP 401). Set a valid token with "
            "cloudflare_api_token.");
      }
      if (status == 403) {
        return Errorf(
            "Cloudflare refused the zone lookup for {} (HTTP 403). The token also needs Zone → "
            "Zone → Read.",
            n);
      }
      return Errorf("Looking up the Cloudflare zone of {} failed: {}", domain,
                    oneLine(zones.error().Message(), 300));
    }
    for (const auto& z : *zones) {
      // The name has to match in full and the id must be present, as later calls put the id into
      // their paths.
      if (!z.ID.empty() && equalFold(z.Name, n)) return foundZone{z.ID, ToLowerASCII(z.Name)};
    }
  }
  // Reached only if each lookup succeeded without a match. Listing the names tried shows whether
  // the zone is missing or just not visible to this token's account.
  std::string list;
  for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
  return Errorf(
      "No Cloudflare zone for {} is visible to this API token (tried {}). Add the zone to the "
      "Cloudflare account, or use a token with Zone → DNS → Edit for it (some accounts also need "
      "Zone → Zone → Read).",
      domain, list);
}

}  // namespace qv::domainops
