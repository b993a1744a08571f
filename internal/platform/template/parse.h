// The parser of the template notation: turns one text into its top-level
// tree and the trees of the define and block sections it contains.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/template/ast.h"

namespace qv::platform::tmpl::internal {

// Parses `text` as template `name`. The first tree of the result is `name`
// itself, followed by the defined templates in order of appearance. Errors
// read "template: <name>:<line>: <what>".
Result<std::vector<Tree>> ParseText(std::string_view name, std::string_view text,
                                    const FuncTable& funcs);

}  // namespace qv::platform::tmpl::internal
