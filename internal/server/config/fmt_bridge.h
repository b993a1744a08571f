// Quoting and duration helpers used by config and secretbox messages. They
// forward to the platform's format package once it is available.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::config::bridge {

// Go's %q: a double-quoted literal with backslash escapes.
std::string Quote(std::string_view s);
// The compact duration form: 72h0m0s, 1m30s, 1.5s, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// Duration texts such as "24h", "1h30m", "-1.5s"; nullopt when malformed.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace qv::config::bridge
