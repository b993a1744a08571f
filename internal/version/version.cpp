/*
 * Builds the version line from the version number and the recorded build facts. The functions that
 * take a BuildInfo do the work; commit and String apply them to this binary's own values.
 */
#include "internal/version/version.h"

#include <fmt/format.h>

#include "internal/platform/format/text.h"

namespace qv::version {

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

const std::string_view Version = QV_VERSION;

std::string CommitOf(const BuildInfo& b) {
  std::string c = std::string(qv::TrimASCIISpace(b.commit));
  if (!c.empty()) return c;
  if (!b.revision.empty()) {
    // A revision shorter than 12 characters is kept whole, as substr stops at the end.
    std::string r = b.revision.substr(0, 12);
    if (b.modified == "true") r += "-dirty";
    return r;
  }
  return {};
}

std::string commit() { return CommitOf(Build()); }

std::string StringOf(std::string_view version, const BuildInfo& b) {
  std::string out = fmt::format("quorvane {} (", version);
  std::string c = CommitOf(b);
  if (!c.empty()) out += fmt::format("commit {}, ", c);
  out += fmt::format("{}, {}/{})", b.toolchain, b.os, b.arch);
  return out;
}

std::string String() { return StringOf(Version, Build()); }

}  // namespace qv::version
