// The node's self-upgrade: the version texts shared by the staging in the
// running node and the apply command, and the apply command itself, which
// root runs from a systemd path unit. Root trusts nothing the service user
// wrote: the statement is verified again with the configuration's control
// key, only regular files are read from the upgrade directory, and the copy
// that is hashed in the root-only staging directory is the one that runs and
// is installed. A failed upgrade leaves the old executable serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/version/semver.h"

namespace qv::config {
class Config;
}

namespace qv::node {

// ---- Version texts -----------------------------------------------------------

// Any non-empty pre-release identifiers (the control server's texts).
std::optional<version::Semver> parseVersion(std::string_view v);
// -1, 0 or 1; nullopt when either does not parse.
std::optional<int> compareVersions(std::string_view a, std::string_view b);
std::string safeVersion(std::string_view v);
std::string sanitizeUpgradeError(std::string_view s);

// The architecture name this binary was built for ("amd64", "arm64").
std::string_view ownArch();

// ---- Files of the upgrade directory -------------------------------------------

struct upgradeRequest {
  std::string Statement;
};
QV_JSON_FIELDS(upgradeRequest, QV_FIELD(Statement, "statement"))

struct upgradeResult {
  std::string State;
  std::string Error;
};
QV_JSON_FIELDS(upgradeResult, QV_FIELD(State, "state"), QV_FIELD_OMITEMPTY(Error, "error"))

inline constexpr std::string_view kRequestFile = "request.json";
inline constexpr std::string_view kStagedFile = "quorvane-server.new";

// ---- Apply ----------------------------------------------------------------

// The apply command's parameters; a zero or empty field takes its default.
struct ApplyParams {
  std::string ExecutablePath;  // "/usr/local/bin/quorvane-server"
  std::string StagingDir;      // "/usr/local/lib/quorvane/staging"
  // Restarts the node service: `systemctl restart quorvane-node`.
  std::function<Error(const Context&)> Restart;
  // The standard output of `<path> version`.
  std::function<Result<std::string>(const Context&, const std::string& path)> Version;
  std::chrono::nanoseconds HealthWait{};    // 120 s
  std::chrono::nanoseconds PollInterval{};  // 1 s
  const Clock* Now = nullptr;               // the system clock
  // The running program's version and architecture; this binary's when empty.
  std::string OwnVersion;
  std::string OwnArch;
  // Called as the run passes each of its points ("copied", "checked",
  // "kept", "installed", "restarted", "waiting"): where tests cut a run
  // short to see that the next run mends what it left.
  std::function<void(std::string_view point)> AtPoint;
};

// Applies the upgrade staged in the configuration's data directory; none
// when applied and healthy, ErrNoUpgradeStaged without a request.
Error ApplyUpgradeWith(const Context& ctx, const config::Config* cfg, const ApplyParams& p,
                       log::Logger logger);

bool versionOutputMatches(std::string_view output, std::string_view version);
Result<std::string> fileSHA256(const std::string& path);
Error copyFile(const std::string& src, const std::string& dst, mode_t mode);
Error installBinary(const std::string& src, const std::string& exe);

// Runs argv (the program looked up on PATH) with stdout and stderr on one
// pipe and returns what it wrote; a failure to start, a non-zero exit or a
// signal is an error ("exit status N", "signal: killed"). The time limit, or
// ctx ending, kills the child; it is always reaped.
struct runResult {
  std::string output;
  Error err;
};
runResult runCommand(const Context& ctx, std::chrono::nanoseconds limit,
                     const std::vector<std::string>& argv);

}  // namespace qv::node
