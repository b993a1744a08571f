// The build's recorded facts; kept in its own file so that a new revision
// recompiles only this one.
#include "internal/version/build_info.h"

#include "internal/version/version.h"

namespace qv::version {

namespace {

std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

const BuildInfo& Build() {
  static const BuildInfo b{QV_BUILD_COMMIT, QV_VCS_REVISION, QV_VCS_MODIFIED, Toolchain(), "linux",
                           Arch()};
  return b;
}

}  // namespace qv::version
