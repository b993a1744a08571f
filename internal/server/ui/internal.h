// Internal pieces of the page kit shared by its files and its tests: the
// chrome functions, the partial-path rule and the process-wide logger that
// render failures go to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/platform/template/value.h"

namespace qv::ui {

std::string LayoutKind(std::string_view section);
std::string FlashKind(std::string_view kind);
std::string FlashIcon(std::string_view kind);
// The sidebar groups for a page value (a Page converted for templates).
platform::tmpl::Value SidebarNav(const platform::tmpl::Value& page);
bool IsPartialPath(std::string_view path);
// The content type of a file extension such as ".css" (any case).
std::string ContentTypeFor(std::string_view ext);
// The names in the static table, sorted.
std::vector<std::string> StaticNames();

// The process-wide default logger (plain text on standard error); tests
// capture it through SetLoggerForTesting.
qv::log::Logger DefaultLogger();
void SetLoggerForTesting(std::optional<qv::log::Logger> logger);

}  // namespace qv::ui
