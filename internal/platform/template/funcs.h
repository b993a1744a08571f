// Built-in functions of every set and the escaping functions that the
// contextual escaper inserts into pipelines. Internal to the engine.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/template/ast.h"

namespace qv::platform::tmpl::internal {

// The built-ins (and, or, not, len, index, slice, printf, print, println,
// eq, ne, lt, le, gt, ge, html, urlquery, js, call).
FuncTable Builtins();
// The escaping functions, under names no template can write ("_esc_...").
FuncTable EscaperFuncs();

// Go's fmt.Sprint of the arguments (spaces only between non-strings).
std::string Sprint(std::span<const Value> args);
// Go's fmt.Sprintf for the common verbs.
Result<std::string> Sprintf(std::string_view format, std::span<const Value> args);
// A Go %q of a string.
std::string Quote(std::string_view s);

}  // namespace qv::platform::tmpl::internal
