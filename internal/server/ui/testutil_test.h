// Test helpers of the page kit: the platform http package's recording
// response writer, loopback server and shell runner under the names the
// page tests use.
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/http/test_util_test.h"

namespace qv::ui::testing {

using platform::http::testing::Recorder;
using LoopbackServer = platform::http::testing::TestServer;

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& cmd) { return platform::http::testing::Shell(cmd); }

// The fixed "now" of the page tests: 12 October 2026, 09:30 UTC.
inline std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::sys_days(std::chrono::year(2026) / 10 / 12) + std::chrono::hours(9) +
         std::chrono::minutes(30);
}

}  // namespace qv::ui::testing
