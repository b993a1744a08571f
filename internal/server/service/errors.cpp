/*
 * Builds the service's typed errors and translates any error into what a client sees: a code, an
 * HTTP status, a message and a retry delay. The constructors all end in newErrStatus, and the
 * reading functions look for the service Error inside the error they are given. A full disk is
 * checked first, so that code, status, message and delay agree with each other.
 */
#include "internal/server/service/errors.h"

#include <utility>

#include "internal/server/store/store_core.h"

namespace qv::service {

int StatusForCode(std::string_view code) {
  if (code == "validation") return 400;
  if (code == "unauthorized") return 401;
  if (code == "forbidden" || code == "not_allowed" || code == "limit_reached") return 403;
  if (code == "not_found") return 404;
  if (code == "taken" || code == "conflict") return 409;
  if (code == "verification_failed") return 422;
  if (code == "unavailable") return 503;
  // Codes not listed above, "internal" among them, count as server errors.
  return 500;
}

qv::Error newErrStatus(std::string_view code, std::string message, int status, qv::Error cause) {
  Error e{std::string(code), std::move(message), status};
  // Taken before e is moved into the result, because afterwards its strings may be empty.
  std::string text = e.Text();
  return qv::Error::Typed(std::move(e), std::move(text), std::move(cause));
}

qv::Error newErr(std::string_view code, std::string message, qv::Error cause) {
  return newErrStatus(code, std::move(message), StatusForCode(code), std::move(cause));
}

qv::Error NewError(std::string_view code, std::string message) {
  return newErr(code, std::move(message), {});
}

qv::Error Validation(std::string m) { return NewError("validation", std::move(m)); }
qv::Error Unauthorized(std::string m) { return NewError("unauthorized", std::move(m)); }
qv::Error Forbidden(std::string m) { return NewError("forbidden", std::move(m)); }
qv::Error NotAllowed(std::string m) { return NewError("not_allowed", std::move(m)); }
qv::Error LimitReached(std::string m) { return NewError("limit_reached", std::move(m)); }
qv::Error NotFound(std::string m) { return NewError("not_found", std::move(m)); }
qv::Error Taken(std::string m) { return NewError("taken", std::move(m)); }
qv::Error Conflict(std::string m) { return NewError("conflict", std::move(m)); }
qv::Error VerificationFailed(std::string m) {
  return NewError("verification_failed", std::move(m));
}
qv::Error Unavailable(std::string m) { return NewError("unavailable", std::move(m)); }

const Error* AsError(const qv::Error& err) { return qv::As<Error>(err); }

namespace {

// A full disk that no service error of its own explains.
bool diskFull(const qv::Error& err) {
  if (!Is(err, store::ErrDiskFull)) return false;
  const Error* e = AsError(err);
  // A specific code such as "conflict" wins over the full disk in its cause; only a plain error or
  // the general codes "internal" and "unavailable" give way to it.
  return e == nullptr || e->Code == "internal" || e->Code == "unavailable";
}

}  // namespace

int RetryAfterSeconds(const qv::Error& err) { return diskFull(err) ? kDiskFullRetrySeconds : 0; }

std::string CodeOf(const qv::Error& err) {
  if (!err) return "";
  if (diskFull(err)) return "unavailable";
  if (const Error* e = AsError(err)) return e->Code;
  return "internal";
}

// Looks only at a service Error, so a plain error, which CodeOf reports as "internal", matches no
// code here.
bool IsCode(const qv::Error& err, std::string_view code) {
  const Error* e = AsError(err);
  return e != nullptr && e->Code == code;
}

int HTTPStatus(const qv::Error& err) {
  if (!err) return 200;
  if (diskFull(err)) return 503;
  const Error* e = AsError(err);
  if (e == nullptr) return 500;
  // A status set on the error overrides the one its code implies; 0 means none was set.
  if (e->Status != 0) return e->Status;
  return StatusForCode(e->Code);
}

std::string PublicMessage(const qv::Error& err) {
  if (!err) return "";
  if (diskFull(err)) return std::string(kDiskFullMessage);
  const Error* e = AsError(err);
  if (e != nullptr && !e->Message.empty()) return e->Message;
  // An error without a public message gets the generic one, so its internal text is not shown.
  return std::string(kGenericMessage);
}

}  // namespace qv::service
