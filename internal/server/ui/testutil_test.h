// Test helpers of the page kit: the platform http package's recording
// response writer, loopback server and shell runner under the names the
// page tests use.
#pragma once

#include <string>

#include "internal/platform/http/test_util_test.h"

namespace qv::ui::testing {

using platform::http::testing::Recorder;
using LoopbackServer = platform::http::testing::TestServer;

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& cmd) { return platform::http::testing::Shell(cmd); }

}  // namespace qv::ui::testing
