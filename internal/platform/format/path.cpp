#include "internal/platform/format/path.h"

#include <vector>

namespace qv::path {

namespace {

// True when Clean would give p back unchanged: no empty, "." or ".."
// segment and no trailing slash (the root alone excepted). Request paths
// are mostly clean already, and the router cleans each one more than once.
bool alreadyClean(std::string_view p) {
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p[0] == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  if (alreadyClean(p)) return std::string(p);
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace qv::path
