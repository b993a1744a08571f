// The routines of the frame that every resource uses: the answer to a failed
// request, the authenticated user and the numeric path ID.
#include "internal/platform/context/context.h"
#include "internal/server/api/internal.h"
#include "internal/server/auth/auth.h"
#include "internal/server/tunnel/errors.h"

namespace qv::api {

void handler::fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err) {
  if (const service::Error* se = service::AsError(err); se != nullptr) {
    int status = service::HTTPStatus(err);
    if (se->Code.empty() || se->Code == "internal" || status >= 500) {
      logger.Debug("api: service internal error",
                   {{"method", r.method}, {"path", r.path}, {"err", err}});
      writeError(w, 500, "internal", service::kGenericMessage);
      return;
    }
    writeError(w, status, se->Code, service::PublicMessage(err));
    return;
  }
  if (const jsonapi::requestError* re = As<jsonapi::requestError>(err); re != nullptr) {
    writeError(w, re->status, re->code, re->message);
    return;
  }
  if (Is(err, tunnel::ErrTunnelNotFound)) {
    writeError(w, 404, "not_found", "Tunnel not found. It may already have stopped.");
    return;
  }
  if (Is(err, store::ErrNotFound)) {
    writeError(w, 404, "not_found", "Not found.");
    return;
  }
  if (Is(err, ErrCanceled)) {
    logger.Debug("api: request cancelled", {{"method", r.method}, {"path", r.path}, {"err", err}});
  } else {
    logger.Error("api: request failed", {{"method", r.method}, {"path", r.path}, {"err", err}});
  }
  writeError(w, 500, "internal", service::kGenericMessage);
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
