// The admin panel: the operators' server-rendered pages under "/admin"
// (overview, users, plans, live tunnels, domains, audit log, quarantined
// usage). Only a signed-in, active administrator ever sees it; everyone else
// gets the plain 404 of an address that does not exist.
#pragma once

#include <memory>
#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"

namespace qv::config {
struct Config;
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

namespace qv::admin {

struct Deps {
  // Taken from Svc when unset, else the configuration defaults.
  std::shared_ptr<const config::Config> Cfg;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<auth::Manager> Auth;
  std::shared_ptr<service::Service> Svc;
  // Taken from Svc when unset; may be absent (live data then shows as unavailable).
  std::shared_ptr<types::Directory> Dir;
  // The process's default logger when unset.
  std::optional<log::Logger> Logger;
};

// The handler of "/admin" and everything below "/admin/".
Result<platform::http::HandlerPtr> New(Deps deps);

}  // namespace qv::admin
