// The program's version number and the one-line version text that the
// `version` command prints. The build sets the number, an optional short
// commit text and the checkout's revision and modified flag.
#pragma once

#include <string>
#include <string_view>

namespace qv::version {

// The version number text ("0.2.1" in this release).
extern const std::string_view Version;

// What the build recorded; Build() gives this binary's values.
struct BuildInfo {
  std::string commit;     // short commit text set by the build; may be empty or blank
  std::string revision;   // "vcs.revision": full revision of the checkout, empty when unknown
  std::string modified;   // "vcs.modified": "true", "false" or empty
  std::string toolchain;  // compiler and its version, e.g. "g++ 12.2.0"
  std::string os;         // "linux"
  std::string arch;       // "amd64", "arm64", ...
};

const BuildInfo& Build();

// The commit text of the version line: the build's commit value when it is
// not blank, else the revision cut to 12 characters with "-dirty" when the
// tree was modified, else empty.
std::string CommitOf(const BuildInfo& b);
std::string commit();

// "quorvane 0.2.1 (commit <c>, <toolchain>, linux/amd64)"; without a commit
// the "commit <c>, " part is left out.
std::string StringOf(std::string_view version, const BuildInfo& b);
std::string String();

}  // namespace qv::version
