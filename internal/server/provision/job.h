// One install job: its steps from the SSH connection to the node's first
// authentication with its new key, and the clean-up or rollback when it
// fails.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "internal/server/provision/internal.h"

namespace qv::provision {

// The job's store-backed functions (any may be absent).
struct jobFuncs {
  std::function<qv::Error(const Context&, std::string_view pub)> wait;
  std::function<bool(const Context&, std::string_view pub)> promoted;
  // Gives whether the key was promoted meanwhile.
  std::function<std::pair<bool, qv::Error>(const Context&, std::string_view pub)> withdraw;
};

struct jobEnv {
  DialFunc dial;
  std::string selfExe = "/proc/self/exe";
  std::chrono::nanoseconds waitLimit = std::chrono::seconds(120);
};

// Runs the job; the Result is filled as far as the job came, also on failure.
std::pair<Result, qv::Error> run(const Context& ctx, const types::SSHCredentials* creds, Sink* sink,
                                 jobFuncs f, Target t, InstallParams s, const jobEnv& env);

// The target and the install parameters checked and defaulted (the job's first check).
qv::Error normalize(Target& t, InstallParams& s);

}  // namespace qv::provision
