// The Cloudflare API client of tunnel domains (API version 4): one request
// function with its answer envelope, error texts and limits, the record calls,
// the token check and the search for a domain's zone. The certificate
// package's DNS-01 provider uses the same client, so there is one of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/client.h"
#include "internal/platform/json/json.h"

namespace qv::domainops {

using platform::http::HTTPDoer;

// "Cloudflare rejected the API token."
extern const Error ErrTokenRejected;
// "Cloudflare could not be reached; try again later."
extern const Error ErrCloudflareUnreachable;

struct cfMessage {
  int64_t Code = 0;
  std::string Message;
};

struct cfEnvelope {
  bool Success = false;
  std::vector<cfMessage> Errors;
  json::RawJSON Result;
};

struct cfZone {
  std::string ID;
  std::string Name;
};

struct cfRecord {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Content;
  int64_t TTL = 0;
  bool Proxied = false;
};

QV_JSON_FIELDS(cfMessage, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))
QV_JSON_FIELDS(cfEnvelope, QV_FIELD(Success, "success"), QV_FIELD(Errors, "errors"),
               QV_FIELD(Result, "result"))
QV_JSON_FIELDS(cfZone, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"))
QV_JSON_FIELDS(cfRecord, QV_FIELD_OMITEMPTY(ID, "id"), QV_FIELD_OMITEMPTY(Type, "type"),
               QV_FIELD_OMITEMPTY(Name, "name"), QV_FIELD_OMITEMPTY(Content, "content"),
               QV_FIELD_OMITEMPTY(TTL, "ttl"), QV_FIELD(Proxied, "proxied"))

// The payload of a call Cloudflare answered with a failure (qv::As).
struct cfAPIError {
  int Status = 0;  // 502 for a failure reported with a success status
  std::vector<std::string> Messages;
  std::string Text() const;
};

// The status of a cfAPIError in the chain, or 0.
int cfStatus(const Error& err);

// Runs of white space as one space, trimmed; a text longer than max bytes
// is cut to whole characters within max bytes and "…" is appended.
std::string oneLine(std::string_view s, size_t max);
// The non-empty messages, trimmed, each once, joined by one space.
std::string joinMessages(const std::vector<std::string>& msgs);
// Whether two addresses (or texts) are the same: case-insensitive text, else
// the same IPv4 (mapped counting as IPv4) or zone-less IPv6 address.
bool sameAddr(std::string_view a, std::string_view b);

// Overwrites a secret's bytes before it is freed.
void cleanse(std::string& s);

// The default client of Cloudflare calls: the HTTP layer's, no redirects,
// answers cut at 4 MiB.
std::shared_ptr<HTTPDoer> DefaultCloudflareDoer();

// One client per token. The token is overwritten when the client goes.
class cfClient {
 public:
  // `base` is the API's base URL without "/client/v4" (empty: Cloudflare's
  // own); `http` empty: DefaultCloudflareDoer().
  cfClient(std::shared_ptr<HTTPDoer> http, std::string token, std::string base = {});
  ~cfClient();
  cfClient(const cfClient&) = delete;
  cfClient& operator=(const cfClient&) = delete;

  // One API call: `path` under "/client/v4", `query` form-encoded in key
  // order, `body` JSON when present; the answer's "result" goes to *result
  // (raw JSON) when asked for and present. Blocks its thread: call it from
  // the blocking pool.
  Error Do(const Context& ctx, std::string_view method, std::string_view path,
           const std::map<std::string, std::string>& query, const std::optional<std::string>& body,
           json::RawJSON* result);

  Result<std::vector<cfZone>> zonesByName(const Context& ctx, std::string_view name);
  Result<std::vector<cfRecord>> listRecords(const Context& ctx, std::string_view zone_id,
                                            std::string_view type, std::string_view name);
  Result<cfRecord> getRecord(const Context& ctx, std::string_view zone_id,
                             std::string_view record_id);
  Result<cfRecord> createRecord(const Context& ctx, std::string_view zone_id, std::string_view type,
                                std::string_view name, std::string_view content);
  Result<cfRecord> updateRecord(const Context& ctx, std::string_view zone_id,
                                std::string_view record_id, std::string_view content);
  Error deleteRecord(const Context& ctx, std::string_view zone_id, std::string_view record_id);

 private:
  std::shared_ptr<HTTPDoer> http_;
  std::string token_;
  std::string base_;
};

// Checks a token: nothing, ErrTokenRejected or ErrCloudflareUnreachable.
Error VerifyCloudflareToken(const Context& ctx, std::shared_ptr<HTTPDoer> http,
                            std::string_view token, std::string base = {});

// The names a domain's zone may have: the domain, then each parent down to
// its registrable domain (or down to two labels when there is none).
std::vector<std::string> zoneCandidates(std::string_view domain);

struct foundZone {
  std::string ID;
  std::string Name;  // lower case
};
// The domain's zone, the stored zone name tried first; the error's text is
// shown to operators.
Result<foundZone> findZone(const Context& ctx, cfClient& c, std::string_view domain,
                           std::string_view stored_zone);

}  // namespace qv::domainops
