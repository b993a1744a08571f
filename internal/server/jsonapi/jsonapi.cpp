// Errors, answers, method rules, path IDs and answer values of the JSON APIs.
#include "internal/server/jsonapi/jsonapi.h"

#include <boost/stacktrace.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <sstream>

#include "internal/platform/context/context.h"
#include "internal/server/service/errors.h"
#include "internal/server/store/store_core.h"
#include "internal/server/tunnel/errors.h"

namespace qv::jsonapi {

// ---- The failure guard ----------------------------------------------------------------

void recoverPanics(const log::Logger& logger, std::string_view message, std::string_view path,
                   http::ResponseWriter& w, const http::Request& r,
                   const std::function<void()>& serve) {
  std::string panic;
  try {
    serve();
    return;
  } catch (const http::AbortHandler&) {
    // Caught ahead of the general handlers and passed on unlogged, because it is a signal to drop
    // the connection and not a failure to answer.
    throw;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  logger.Error(message, {{"method", r.method}, {"path", path}, {"panic", panic},
                         {"stack", stack.str()}});
  // Half an answer cannot be mended: drop the connection instead.
  if (w.StatusCode() != 0) throw http::AbortHandler();
  writeError(w, 500, "internal", service::kGenericMessage);
}

// ---- Errors of the frame ----------------------------------------------------------------

qv::Error newRequestError(int status, std::string code, std::string message) {
  // Copied before message is moved into the requestError, since both the typed value and the
  // error's own text need it.
  std::string text = message;
  return qv::Error::Typed(requestError{status, std::move(code), std::move(message)},
                          std::move(text));
}

// Integer division rounds down to whole KiB: a limit of 65536 reads as 64, and 1536 as 1.
qv::Error tooLarge(size_t limit) {
  return newRequestError(
      413, "payload_too_large",
      fmt::format("The request body is too large (the limit is {} KiB).", limit / 1024));
}

// Keeps the message for logs but drops the typed cause, so answerFailure cannot match a service
// error or not-found and show it to the client. Cancellation and deadline are kept so that callers
// can still recognise them. A null error stays null.
qv::Error internalOnly(const qv::Error& cause) {
  if (!cause) return {};
  std::vector<qv::Error> kept;
  if (Is(cause, ErrCanceled)) kept.push_back(ErrCanceled);
  if (Is(cause, ErrDeadlineExceeded)) kept.push_back(ErrDeadlineExceeded);
  return qv::Error::WithCauses(cause.Message(), std::move(kept));
}

void answerFailure(http::ResponseWriter& w, const http::Request& r, const qv::Error& err,
                   const log::Logger& logger, std::string_view component, bool show_unavailable) {
  // Tested first, because an error with a retry delay needs the Retry-After header, which the
  // branches below do not set.
  if (int retry = service::RetryAfterSeconds(err); retry > 0) {
    logger.Warn(fmt::format("{}: refused while the disk is full", component),
                {{"method", r.method}, {"path", r.path}, {"err", err}});
    w.Header().Set("Retry-After", std::to_string(retry));
    writeError(w, 503, "unavailable", service::PublicMessage(err));
    return;
  }
  if (const service::Error* se = service::AsError(err); se != nullptr) {
    int status = service::HTTPStatus(err);
    // Only callers that ask for it reveal this code and its message. For the others the error goes
    // on to the tests below, where a status of 500 or more becomes the general 500.
    if (show_unavailable && se->Code == "unavailable") {
      writeError(w, 503, se->Code, service::PublicMessage(err));
      return;
    }
    // The client gets a fixed message while the real error goes to the log. An empty code is
    // treated as internal, so an unclassified error does not expose its text.
    if (se->Code.empty() || se->Code == "internal" || status >= 500) {
      logger.Debug(fmt::format("{}: service internal error", component),
                   {{"method", r.method}, {"path", r.path}, {"err", err}});
      writeError(w, 500, "internal", service::kGenericMessage);
      return;
    }
    writeError(w, status, se->Code, service::PublicMessage(err));
    return;
  }
  if (const requestError* re = As<requestError>(err); re != nullptr) {
    // Sent unchanged and unlogged, as the status and wording were chosen for the client when the
    // error was made.
    writeError(w, re->status, re->code, re->message);
    return;
  }
  // An error through internalOnly matches none of these: its chain holds
  // only a context's end.
  if (Is(err, tunnel::ErrTunnelNotFound)) {
    writeError(w, 404, "not_found", "Tunnel not found. It may already have stopped.");
    return;
  }
  if (Is(err, store::ErrNotFound)) {
    writeError(w, 404, "not_found", "Not found.");
    return;
  }
  // A cancelled request is logged at debug level only, so clients that leave do not fill the error
  // log. The answer is the same 500 either way.
  if (Is(err, ErrCanceled)) {
    logger.Debug(fmt::format("{}: request cancelled", component),
                 {{"method", r.method}, {"path", r.path}, {"err", err}});
  } else {
    logger.Error(fmt::format("{}: request failed", component),
                 {{"method", r.method}, {"path", r.path}, {"err", err}});
  }
  writeError(w, 500, "internal", service::kGenericMessage);
}

// ---- Answers -----------------------------------------------------------------------------

void setJSONHeaders(http::Headers& h) {
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
}

namespace {
struct ErrorDetail {
  std::string Code;
  std::string Message;
};
QV_JSON_FIELDS(ErrorDetail, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))
struct ErrorResponse {
  ErrorDetail Error;
};
QV_JSON_FIELDS(ErrorResponse, QV_FIELD(Error, "error"))
}  // namespace

void writeJSONBytes(http::ResponseWriter& w, int status, Result<std::string> body) {
  std::string out;
  if (body.ok()) {
    out = std::move(*body);
  } else {
    // If encoding failed, the caller's status no longer fits, so a 200 becomes a 500 with the
    // general error body. Nothing has been sent yet, which is what makes the switch possible.
    status = 500;
    out = *json::Marshal(ErrorResponse{{"internal", std::string(service::kGenericMessage)}});
  }
  out.push_back('\n');
  // Headers go in before WriteHeader, which sends the status line and headers ahead of the body.
  setJSONHeaders(w.Header());
  w.WriteHeader(status);
  (void)w.Write(out);
}

void writeError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  writeJSON(w, status, ErrorResponse{{std::string(code), std::string(message)}});
}

void writeNoContent(http::ResponseWriter& w) {
  // Set directly instead of through setJSONHeaders, because a 204 has no body to give a content
  // type.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

std::string clip(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Steps back over UTF-8 continuation bytes so that no character is split. For "aé" with limit 2,
  // the byte at 2 is a continuation, so cut becomes 1 and the result is "a...". The dots are added
  // beyond the limit, so a result may be up to limit + 3 bytes long.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

void notFound(http::ResponseWriter& w, const http::Request& r) {
  // Method and path come from the client, so both are clipped to keep the message short.
  writeError(w, 404, "not_found",
             fmt::format("No API endpoint matches {} {}.", clip(r.method, 16), clip(r.path, 128)));
}

// ---- Method rules -------------------------------------------------------------------------

std::string allowValue(const std::function<bool(std::string_view)>& has) {
  static constexpr std::string_view kMethodOrder[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "OPTIONS"};
  std::string allow;
  for (std::string_view m : kMethodOrder) {
    // OPTIONS is listed always, and HEAD wherever GET exists. A path with only GET gives "GET,
    // HEAD, OPTIONS"; the order is that of the table, not of registration.
    bool keep = m == "OPTIONS" || has(m) || (m == "HEAD" && has("GET"));
    if (!keep) continue;
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

void refuseMethod(http::ResponseWriter& w, const http::Request& r, std::string_view allow) {
  // Set ahead of the branch because both the OPTIONS answer and the 405 carry it.
  w.Header().Set("Allow", allow);
  if (r.method == "OPTIONS") {
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(204);
    return;
  }
  writeError(w, 405, "method_not_allowed",
             fmt::format("Method {} is not allowed here. Allowed methods: {}.", clip(r.method, 16),
                         allow));
}

// ---- Paths and answer values ----------------------------------------------------------------

Result<int64_t> pathID(const http::Request& r, std::string message, bool plus_sign) {
  std::string_view v = r.PathValue("id");
  // from_chars does not accept a leading plus, so one is removed when the caller allows it: "+5"
  // becomes 5. "+-5" keeps its plus and so fails, as does a lone "+".
  if (plus_sign && v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
  int64_t id = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), id);
  // The whole text must be used, so "12x" fails, as do zero, negatives and values beyond int64.
  // Each gives the caller's 404 message, as if no such item existed.
  bool ok = !v.empty() && res.ec == std::errc() && res.ptr == v.data() + v.size() && id > 0;
  if (!ok) return newRequestError(404, "not_found", std::move(message));
  return id;
}

// Cuts to whole seconds, rounding down: 1.9 s becomes 1 s, and a time before the epoch moves
// earlier instead of towards zero.
Time apiTime(Time t) {
  if (t == Time{}) return t;
  return Time(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()));
}

std::optional<Time> optTime(Time t) {
  // The zero time stands for "not set" and becomes null in the JSON.
  if (t == Time{}) return std::nullopt;
  return apiTime(t);
}

double roundPercent(double p) {
  // JSON has no NaN or infinity, so a ratio such as 0/0 is reported as 0.
  if (std::isnan(p) || std::isinf(p)) return 0;
  // Two decimals: 33.3333 becomes 3333.33, rounds to 3333 and gives 33.33.
  return std::round(p * 100) / 100;
}

}  // namespace qv::jsonapi
