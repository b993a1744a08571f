// The command line of quorvane-server: parses the arguments, runs the chosen
// command and turns a failure into the process's exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::cmd {

// An error that asks for a particular exit status (78 when an edge node was
// removed from the cluster); any other failure exits with 1.
struct ExitCode {
  int code = 1;
};

// Runs the command line `args` (without the program name). Output goes to
// `out`, diagnostics to `err`. Returns the process exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::cmd
