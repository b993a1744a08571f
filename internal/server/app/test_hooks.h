// The knobs of test builds (CMake option QV_TEST_HOOKS, on in Debug): time
// constants shortened through QV_TEST_TIMING, and the Cloudflare API base
// and DNS servers that tests stand in for. Other builds read none of them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"

namespace qv::app {

struct testHooks {
  // "<package>.<field>" (snake case) -> duration, from QV_TEST_TIMING.
  std::map<std::string, std::chrono::nanoseconds> timing;
  std::string cloudflare_api_base;       // QV_TEST_CLOUDFLARE_API_BASE
  std::vector<std::string> dns_servers;  // QV_TEST_DNS_SERVERS, comma-separated
  std::vector<std::string> set;          // the variables that were set, in order
  // QV_TEST_TIMING's names that take a text rather than a duration.
  std::map<std::string, std::string> texts;

  // The duration named, when set.
  bool get(std::string_view name, std::chrono::nanoseconds* out) const;
};

// Whether this binary reads the test variables.
bool testHooksEnabled();

// Reads the variables through getenv (a test build only; an empty record
// otherwise). timing_names lists the names QV_TEST_TIMING may use: an
// unknown name or a value that is not a duration fails.
// text_names take any text (kept in texts); signed_names take durations of
// either sign.
Result<testHooks> readTestHooks(const std::vector<std::string>& timing_names,
                                const std::function<const char*(const char*)>& getenv,
                                const std::vector<std::string>& text_names = {},
                                const std::vector<std::string>& signed_names = {});

// One warning per variable set, so a test binary is never mistaken for a
// production one.
void warnTestHooks(const testHooks& h, const log::Logger& log);

}  // namespace qv::app
