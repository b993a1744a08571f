// The routines of the frame that every resource uses: the answer to a failed
// request, the authenticated user and the numeric path ID.
#include "internal/platform/context/context.h"
#include "internal/server/api/internal.h"
#include "internal/server/auth/auth.h"

namespace qv::api {

void handler::fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err) {
  // An unavailable service is an internal error here: the client's message
  // stays the generic one.
  jsonapi::answerFailure(w, r, err, logger, "api", /*show_unavailable=*/false);
}

std::shared_ptr<const store::User> handler::user(http::ResponseWriter& w,
                                                 const http::Request& r) {
  auto u = auth::UserFromContext(r.ctx);
  if (u && u->ID != 0) return u;
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"quorvane\"");
  writeError(w, 401, "unauthorized", "An authtoken is required.");
  return nullptr;
}

Result<int64_t> pathID(const http::Request& r, std::string message) {
  return jsonapi::pathID(r, std::move(message), /*plus_sign=*/true);
}

}  // namespace qv::api
