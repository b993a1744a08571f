/*
 * Turns version text into a Semver and orders two of them. The parser narrows string views over
 * the caller's text step by step and copies out just the numbers and identifiers, so the result
 * outlives that text. The comparison builds on what the parser ensures: no identifier is empty,
 * and an empty list means a plain release.
 */
#include "internal/version/semver.h"

#include "internal/platform/format/text.h"

namespace qv::version {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool SemverLetters(std::string_view s) {
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> Decimal(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit 5 still fits, but 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

std::optional<Semver> ParseSemver(std::string_view v, PreRelease ids) {
  v = TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // The metadata must go before the search for "-": in "1.2.3+a-b" the dash belongs to the
  // metadata and starts no pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view core = v, pre;
  bool has_pre = false;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    pre = v.substr(dash + 1);
    has_pre = true;
  }
  Semver out;
  uint64_t* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = Decimal(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    for (;;) {
      size_t dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty() || (ids == PreRelease::kSemverLetters && !SemverLetters(id)))
        return std::nullopt;
      out.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return out;
}

int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = Cmp(a.major, b.major)) return c;
  if (int c = Cmp(a.minor, b.minor)) return c;
  if (int c = Cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    std::string_view x = a.pre[i], y = b.pre[i];
    if (x == y) continue;
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // As numbers, whatever their length: leading zeros go, then the
      // longer is the larger, else the digits decide.
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      // Different texts can be the same number, as "007" and "7", so the next identifiers decide.
      continue;
    }
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return Cmp(a.pre.size(), b.pre.size());
}

}  // namespace qv::version
