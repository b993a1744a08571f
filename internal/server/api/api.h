// The REST API of the command-line client and of users' scripts under
// "/api/v1/": the data of the user who owns the request's authtoken (the
// account and plan, the month's usage, live tunnels, reserved subdomains and
// custom domains, reserved TCP addresses, authtokens) as JSON. Built once by
// the control server's assembly; the broker path "/api/v1/agent/connect" is
// a route of its own there and never reaches this handler.
#pragma once

#include <memory>
#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/service/api_service.h"
#include "internal/server/service/front_end.h"
#include "internal/server/types/interfaces.h"

namespace qv::api {

// Auth and Svc are required; Auth serves the bearer authentication only and
// is not kept. Cfg and Store are taken from Svc when unset; Dir, the
// cluster-wide directory, is Svc->Dir at each call when unset; Logger is the
// process's default logger when unset.
using Deps = service::FrontEndDeps<service::APIService>;

// The API's handler: crash recovery, bearer authentication, the path check,
// the routes. Bodies are read on the connection's loop and every request
// then runs on the blocking pool. A missing collaborator is a programming
// error, returned so that start-up stops with its text
// ("api: Deps.Auth is required").
Result<platform::http::HandlerPtr> New(Deps deps);

}  // namespace qv::api
