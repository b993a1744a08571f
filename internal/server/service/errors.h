// The one error that carries wording for end users: a code, one or more
// sentences shown unchanged, an HTTP status and the cause (kept in the
// qv::Error chain, never shown). Front ends turn any error into an answer
// with HTTPStatus and PublicMessage.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::service {

// The sentence users see for every failure that is not theirs to fix.
inline constexpr std::string_view kGenericMessage =
    "Something went wrong on our side. Please try again in a moment.";

// A write refused because the database's disk is full: not the user's
// fault and not for ever, so front ends answer 503 with a Retry-After of
// kDiskFullRetrySeconds instead of a bare 500.
inline constexpr std::string_view kDiskFullMessage =
    "The server is out of disk space, so nothing was saved. Please try again in a few minutes.";
inline constexpr int kDiskFullRetrySeconds = 60;

// The payload of a service error; found in a chain with AsError (or
// qv::As<service::Error>).
struct Error {
  std::string Code;
  std::string Message;
  int Status = 0;  // 0: the status follows from the code

  // Message, or Code when the message is empty.
  std::string Text() const { return Message.empty() ? Code : Message; }
};

// An error of another subsystem that already carries one of this package's
// codes (the cluster's operation error); turned into an Error by the
// cluster-call helpers.
class CodedError {
 public:
  virtual ~CodedError() = default;
  virtual std::string ErrorText() const = 0;
  virtual std::string ServiceCode() const = 0;
};

// "validation" 400, "unauthorized" 401, "forbidden", "not_allowed" and
// "limit_reached" 403, "not_found" 404, "taken" and "conflict" 409,
// "verification_failed" 422, "unavailable" 503, anything else 500.
int StatusForCode(std::string_view code);

// A service error with the code and message, its status from the code, no cause.
qv::Error NewError(std::string_view code, std::string message);
// The same with a cause that stays reachable through Is and As.
qv::Error newErr(std::string_view code, std::string message, qv::Error cause);
// A service error with an explicit status (a set status wins over the code's).
qv::Error newErrStatus(std::string_view code, std::string message, int status, qv::Error cause);

qv::Error Validation(std::string message);
qv::Error Unauthorized(std::string message);
qv::Error Forbidden(std::string message);
qv::Error NotAllowed(std::string message);
qv::Error LimitReached(std::string message);
qv::Error NotFound(std::string message);
qv::Error Taken(std::string message);
qv::Error Conflict(std::string message);
qv::Error VerificationFailed(std::string message);
qv::Error Unavailable(std::string message);

// The first service error in the chain, or nullptr.
const Error* AsError(const qv::Error& err);
// Empty for no error; the code of the service error in the chain; "internal" otherwise.
std::string CodeOf(const qv::Error& err);
// Whether the chain holds a service error with exactly this code.
bool IsCode(const qv::Error& err, std::string_view code);
// 200 for no error, 500 without a service error, its Status when set, else
// StatusForCode of its code.
int HTTPStatus(const qv::Error& err);
// Empty for no error; the service error's message when it has one; else the
// generic sentence.
std::string PublicMessage(const qv::Error& err);
// The seconds a client should wait before trying again (the answer's
// Retry-After), 0 when the failure gives no such hint. A full disk gives
// kDiskFullRetrySeconds; CodeOf, HTTPStatus and PublicMessage then say
// "unavailable", 503 and kDiskFullMessage unless a service error with a
// code of its own (not "internal") is in the chain.
int RetryAfterSeconds(const qv::Error& err);

}  // namespace qv::service
