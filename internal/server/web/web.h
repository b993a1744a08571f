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
#include "internal/platform/log/log.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::auth {
class Manager;
}
namespace qv::service {
class Service;
}
namespace qv::types {
class Directory;
}

namespace qv::web {

struct Deps {
  std::shared_ptr<const config::Config> Cfg;  // required
  std::shared_ptr<store::Store> Store;        // required
  std::shared_ptr<auth::Manager> Auth;        // required
  std::shared_ptr<service::Service> Svc;      // required
  std::shared_ptr<types::Directory> Dir;      // optional (the dashboard's live tunnels)
  std::optional<log::Logger> Logger;          // optional: the process's default logger
};

// The website's handler: the security headers, the body limit, the login
// session, the CSRF check and the route table.
Result<platform::http::HandlerPtr> New(Deps d);

// Sets the website's security headers on an answer to the request, for
// answers to the website's paths that the assembly gives itself (its route
// table's redirects of unclean paths).
void SecurityHeaders(platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace qv::web
