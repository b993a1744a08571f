// The public website and the users' dashboard of the control server: public
// pages, downloads and install scripts, sign-up, login, password reset,
// single sign-on and the signed-in dashboard. The assembly mounts the
// handler that New returns under "/" of its route table.
#pragma once

#include <memory>
#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/server/service/front_end.h"
#include "internal/server/service/web_service.h"

namespace qv::web {

// Cfg, Store, Auth and Svc are required. Dir (the dashboard's live tunnels)
// is optional; Logger is the process's default logger when unset.
using Deps = service::FrontEndDeps<service::WebService>;

// The website's handler: the security headers, the body limit, the login
// session, the CSRF check and the route table.
Result<platform::http::HandlerPtr> New(Deps d);

// Sets the website's security headers on an answer to the request, for
// answers to the website's paths that the assembly gives itself (its route
// table's redirects of unclean paths).
void SecurityHeaders(platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace qv::web
