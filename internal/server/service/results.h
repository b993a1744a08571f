// What the account operations of the service hand back to their callers:
// kept apart from the Service so that a front end's view of the service
// needs these records without the whole object.
#pragma once

#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"

namespace qv::service {

// "login link is invalid, used or expired": the cause of every refusal of
// ConsumeLoginLink, which the website tests for.
extern const qv::Error ErrLoginLinkInvalid;

struct SignupResult {
  store::User user;
  std::string token;  // the clear text of the first authtoken, shown once
};

struct CreatedToken {
  std::string token;  // clear text, returned only here and never stored
  store::AuthToken record;
};

struct UpsertResult {
  store::User user;
  bool created = false;
};

struct LoginLinkURL {
  std::string url;
  Time expires{};
};

struct ConsumedLoginLink {
  store::User user;
  std::string redirect;
};

}  // namespace qv::service
