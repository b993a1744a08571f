// Semantic version texts: one parser and one order for every caller (the
// agent's version gate, the node's upgrade staging and apply command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::version {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers; empty without one
};

// What a pre-release identifier may hold besides being non-empty.
enum class PreRelease {
  kAnyText,        // any bytes but "."
  kSemverLetters,  // ASCII letters, digits and "-" only
};

// Trims white space, drops one leading "v" and the build metadata from the
// first "+", splits once at the first "-" into core and pre-release. The
// core is exactly three dot-separated non-empty decimal numbers (leading
// zeros allowed) within 64 bits; the pre-release identifiers are split at
// "." and each must be non-empty (and of the letters `ids` allows).
std::optional<Semver> ParseSemver(std::string_view text, PreRelease ids = PreRelease::kAnyText);

// -1, 0 or 1 in semantic-version precedence: the core numerically, then a
// version without pre-release above one with; identifiers pairwise (two
// numeric ones as numbers of any length, a numeric one below any other,
// else byte-wise), and with a shared prefix the longer list above.
int CompareSemver(const Semver& a, const Semver& b);

}  // namespace qv::version
