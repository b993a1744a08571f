// What the JSON APIs of the control server (the Integration API and the
// REST API) share in their frames: the request body read on the
// connection's loop before the synchronous chain runs, the JSON answers and
// the error body, requests the frame refuses, method rules of a route,
// strict decoding of JSON bodies with the sender's messages, path IDs and
// the time and percent forms of the answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"

namespace qv::jsonapi {

namespace http = platform::http;

// ---- Reading the body ----------------------------------------------------------------

// Reads the body on the request's loop into req.buffered_body: at most the
// declared length + 1 bytes, or limit + 1 when the length is not declared
// (chunked), so that the decoder sees a body that went past the limit. A
// declared length above limit is not read at all. Whenever bytes may be left
// unread the connection closes after the answer. A client that breaks off
// ends the request without an answer (AbortHandler).
boost::asio::awaitable<void> BufferBody(http::Request& req, size_t limit);

// Whether the request came with body bytes still to read.
bool HasPendingBody(const http::Request& req);

// ---- The failure guard ----------------------------------------------------------------

// Runs serve; an exception that escapes it is logged at error level as
// message with "method", "path", "panic" and "stack" (a stack trace) and
// answered 500 "internal" with the generic message, or, when part of the
// answer was already sent, the connection is dropped. The HTTP layer's
// signal for dropping the connection passes unchanged.
void recoverPanics(const log::Logger& logger, std::string_view message, std::string_view path,
                   http::ResponseWriter& w, const http::Request& r,
                   const std::function<void()>& serve);

// ---- Errors of the frame -------------------------------------------------------------

// An answer decided by the frame's own checks; its text is the message.
struct requestError {
  int status = 0;
  std::string code;
  std::string message;
};
qv::Error newRequestError(int status, std::string code, std::string message);
// 413 "payload_too_large": "The request body is too large (the limit is %d KiB)."
qv::Error tooLarge(size_t limit);

// Keeps the text of cause, and of its chain only the cancellation or
// deadline of a context: Is answers for those two and nothing else, so a
// database failure wrapped here (the store's ErrNotFound included) is always
// answered as an internal error while a cancelled request is still told apart.
qv::Error internalOnly(const qv::Error& cause);

// The answer to a failed request. A service error answers with its code,
// status and public message, except internal ones (no code, "internal" or a
// status of 500 and more: logged at debug level as "<component>: service
// internal error", answered 500 "internal" with the generic message); an
// "unavailable" one answers 503 with its message when show_unavailable is
// set. A request error answers as it says; the tunnel's and the store's
// not-found errors answer 404 "not_found"; anything else is logged ("<component>:
// request cancelled" at debug level for a cancelled request, "<component>:
// request failed" at error level otherwise) and answered 500 "internal".
void answerFailure(http::ResponseWriter& w, const http::Request& r, const qv::Error& err,
                   const log::Logger& logger, std::string_view component, bool show_unavailable);

// ---- Answers ---------------------------------------------------------------------------

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store",
// X-Content-Type-Options "nosniff".
void setJSONHeaders(http::Headers& h);
// The encoded value and a line feed with the JSON headers; 500 "internal"
// with the generic message when the value could not be encoded.
void writeJSONBytes(http::ResponseWriter& w, int status, Result<std::string> body);
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  writeJSONBytes(w, status, json::Marshal(v));
}
// {"error":{"code":...,"message":...}}
void writeError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);
// 204 with Cache-Control "no-store" and no body.
void writeNoContent(http::ResponseWriter& w);

// A text cut to at most limit bytes on a UTF-8 boundary, "..." appended when cut.
std::string clip(std::string_view s, size_t limit);

// 404 "not_found" "No API endpoint matches %s %s." (method cut to 16 bytes,
// decoded path to 128).
void notFound(http::ResponseWriter& w, const http::Request& r);

// ---- Method rules of a route ------------------------------------------------------------

// The Allow value of a route that serves the methods for which has answers
// true: the fixed order GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, HEAD
// listed with GET, OPTIONS always.
std::string allowValue(const std::function<bool(std::string_view)>& has);
// A method the route does not serve: Allow set; OPTIONS gets 204 with
// Cache-Control "no-store", any other method 405 "method_not_allowed".
void refuseMethod(http::ResponseWriter& w, const http::Request& r, std::string_view allow);

// ---- Bodies ------------------------------------------------------------------------------

qv::Error checkContentType(const http::Headers& h);
// A JSON decoding failure as the sender's answer.
qv::Error decodeError(const qv::Error& err);
// The kind word of a target for messages: "an integer", "a string", ...
std::string_view jsonKind(json::TargetKind k);

// The body rules of an optional JSON object body that BufferBody read:
// declared size, empty body, content type, blank body, one value then the
// end; unmarshal gets the first value's bytes.
qv::Error decodeBody(const http::Request& r, size_t limit,
                     const std::function<qv::Error(std::string_view)>& unmarshal);

// Decodes an optional JSON object body into target: unknown members
// refused, names matched without regard to case, the last duplicate wins.
template <class T>
qv::Error decodeJSONLimit(const http::Request& r, T& target, size_t limit) {
  return decodeBody(r, limit, [&target](std::string_view data) {
    return json::Unmarshal(data, target, json::DecodeOptions{.disallow_unknown_fields = true});
  });
}

// ---- Paths and answer values --------------------------------------------------------------

// The path value "id" as a base-10 integer above 0, or 404 "not_found" with message.
// A leading "+" is taken only when plus_sign is set.
Result<int64_t> pathID(const http::Request& r, std::string message, bool plus_sign = false);

// Every time of an answer: UTC, whole seconds; the zero time stays zero.
Time apiTime(Time t);
// apiTime, and the zero time as absent.
std::optional<Time> optTime(Time t);
// Two decimals, half away from zero; NaN and infinities give 0.
double roundPercent(double p);

// ---- Views that both APIs show alike -------------------------------------------------------

// One day of a month's usage.
struct UsageDay {
  std::string Day;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
};
QV_JSON_FIELDS(UsageDay, QV_FIELD(Day, "day"), QV_FIELD(BytesIn, "bytes_in"),
               QV_FIELD(BytesOut, "bytes_out"), QV_FIELD(Requests, "requests"))

// The DNS records a custom domain needs.
struct DNSRecords {
  std::string CNAMEName;
  std::string CNAMETarget;
  std::string TXTName;
  std::string TXTValue;
};
QV_JSON_FIELDS(DNSRecords, QV_FIELD(CNAMEName, "cname_name"),
               QV_FIELD(CNAMETarget, "cname_target"), QV_FIELD(TXTName, "txt_name"),
               QV_FIELD(TXTValue, "txt_value"))

// ---- Request records of the account resources -------------------------------------------

// The bodies that create an authtoken, a reserved subdomain or custom domain
// and a reserved TCP address, in both APIs; every member optional.
struct CreateAuthTokenRequest {
  std::string Name;
};
QV_JSON_FIELDS(CreateAuthTokenRequest, QV_FIELD(Name, "name"))

struct CreateDomainRequest {
  std::string Subdomain;
  std::string Hostname;
  std::string TunnelDomain;
};
QV_JSON_FIELDS(CreateDomainRequest, QV_FIELD(Subdomain, "subdomain"),
               QV_FIELD(Hostname, "hostname"), QV_FIELD(TunnelDomain, "tunnel_domain"))

struct CreateTCPAddressRequest {
  int Port = 0;
  std::string TunnelDomain;
};
QV_JSON_FIELDS(CreateTCPAddressRequest, QV_FIELD(Port, "port"),
               QV_FIELD(TunnelDomain, "tunnel_domain"))

}  // namespace qv::jsonapi
