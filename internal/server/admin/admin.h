// The admin panel: the operators' server-rendered pages under "/admin"
// (overview, users, plans, live tunnels, domains, audit log, quarantined
// usage). Only a signed-in, active administrator ever sees it; everyone else
// gets the plain 404 of an address that does not exist.
#pragma once

#include <memory>
#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/server/service/admin_service.h"
#include "internal/server/service/front_end.h"

namespace qv::admin {

// Store, Auth and Svc are required. Cfg is taken from Svc when unset, else
// the configuration defaults; Dir is taken from Svc when unset and may be
// absent (live data then shows as unavailable); Logger is the process's
// default logger when unset.
using Deps = service::FrontEndDeps<service::AdminService>;

// The handler of "/admin" and everything below "/admin/".
Result<platform::http::HandlerPtr> New(Deps deps);

}  // namespace qv::admin
