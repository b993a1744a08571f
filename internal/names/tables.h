// Word tables of package names, exposed inside the package (and to its
// tests) only. Function-local statics, so they are ready for any caller
// whatever the order of static initialisation.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace qv::names::internal {

const std::unordered_set<std::string>& ReservedLabels();
const std::unordered_set<std::string>& SpecialUseTopLabels();
const std::vector<std::string>& Adjectives();
const std::vector<std::string>& Nouns();

}  // namespace qv::names::internal
