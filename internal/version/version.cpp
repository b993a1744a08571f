#include "internal/version/version.h"

#include <fmt/format.h>

namespace qv::version {

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

const std::string_view Version = QV_VERSION;

namespace {
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

std::string CommitOf(const BuildInfo& b) {
  std::string c = Trim(b.commit);
  if (!c.empty()) return c;
  if (!b.revision.empty()) {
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
