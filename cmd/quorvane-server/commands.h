// The command line of quorvane-server: the command tree, the shared loading
// of the configuration, and the turning of a failure into one line on
// standard error and an exit status. The parser itself prints nothing.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::cmd {

// An error that carries its own exit status (78 when an edge node was
// removed from the cluster). Its text is its cause's; Is and As see through
// it to the cause.
struct exitError {
  int code = 1;
};
Error WithExitCode(int code, Error cause);

// Unsets SSLKEYLOGFILE for this process, before any thread starts: Debian's
// libcurl writes the TLS keys of every connection it makes to the file that
// variable names, and the server's outbound calls (webhooks, verify calls,
// ACME, SMTP) must never leave their keys on disk. `run` warns in its log
// when the variable was set.
void ClearSSLKeyLogFile();

// Runs the command line `args` (without the program name) with `in` as
// standard input. Returns the process exit status.
int execute(const Context& ctx, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err);

// The version text that the program prints ("quorvane-server 0.2.1 (...)").
std::string versionString();

// The edge node's owner check: run as root (uid 0), a data directory that
// belongs to another user is refused, since files root makes there would
// lock the service user out. A missing directory is no objection.
Error dataDirOwnerProblem(const std::string& dir, unsigned uid);
Error checkNodeDataDirOwner(const std::string& dir);

// Runs fn on a thread of its own with a context that ends after limit and
// returns fn's error once that thread has ended (its captures and
// thread-local state let go). Returns nothing, the thread left running,
// when fn has not returned within limit + overrun: the caller then ends the
// process.
std::optional<Error> runBounded(std::function<Error(const Context&)> fn,
                                std::chrono::milliseconds limit, std::chrono::milliseconds overrun);

// The banner's URL cleaning: user information, query and fragment removed.
std::string publicURL(const std::string& text);

}  // namespace qv::cmd
