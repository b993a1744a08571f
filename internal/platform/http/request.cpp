/*
 * Reads request bodies into strings, escapes and unescapes URL text, normalizes paths, and looks
 * up query and path values. The lookups scan small vectors of pairs in order and hand out views
 * into the stored strings, so a view lasts only as long as its pair stays unmoved and unchanged.
 * Decoding and cleaning return new strings.
 */
#include "internal/platform/http/request.h"

#include <algorithm>
#include <vector>

#include "internal/platform/format/format.h"
#include "internal/platform/format/path.h"
#include "internal/platform/format/percent.h"
#include "internal/platform/http/form.h"

namespace qv::platform::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

// The reader is held by reference, so it must outlive the awaitable. A body of exactly limit bytes
// passes; on an error the bytes read so far are dropped.
boost::asio::awaitable<Result<std::string>> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  // A small body is mostly in memory with its head already: taken whole.
  if (body.TakeBuffered(out, limit)) co_return out;
  // Otherwise read into the string's own tail, in reads that grow to 16 KiB:
  // no read buffer in the frame (16 KiB there made every call's frame a
  // fresh malloc).
  std::size_t chunk = 1024;
  for (;;) {
    const std::size_t at = out.size();
    // The span below points into this fresh tail, so out must not be resized again until the read
    // completes.
    out.resize(at + chunk);
    auto n = co_await body.Read(std::span<char>(out.data() + at, chunk));
    if (!n.ok()) co_return n.error();
    // Cuts the unused tail off before the end test, or the result would end in zero bytes. The min
    // keeps a count above chunk from growing the string.
    out.resize(at + std::min(*n, chunk));
    if (*n == 0) break;
    // Tested after each read, so out may pass the limit by up to one chunk before the call fails.
    if (at + *n > limit) co_return ErrBodyTooLarge;
    chunk = std::min<std::size_t>(chunk * 2, 16384);
  }
  co_return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  // Most paths and values escape nothing: one copy, not a byte at a time.
  if (s.find('%') == std::string_view::npos &&
      (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" gives "A", while "%4" at the end fails the whole
      // decode.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = qv::HexDigitValue(s[i + 1]), lo = qv::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return EscapeQueryComponent(s); }

// Takes a decoded path: a '%' is itself escaped, so "/a%20b" would become "/a%2520b". Slashes stay
// as separators.
std::string EscapePath(std::string_view path) {
  return PercentEncode(
      path,
      [](unsigned char c) {
        return IsURLUnreserved(c) || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' ||
               c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
               c == ':' || c == '@';
      },
      false);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    // Built in two steps: g++ 12 at -O2 warns (-Wrestrict, wrongly) on "/" + s.
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted += p;
  }
  std::string out = qv::path::Clean(p[0] == '/' ? p : std::string_view(rooted));
  // A trailing slash survives, as does the meaning of a final "." or "..".
  bool trailing =
      p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
  // "/a/b/.." cleans to "/a" and becomes "/a/"; the root already ends in its slash and must not
  // become "//".
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  std::size_t start = 1;
  while (true) {
    std::size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? end : end - start);
    // True for the final segment, with or without a slash after it: in "/a/" the segment "a" is
    // last, so the empty rest is never examined.
    bool last = end == std::string_view::npos || end + 1 == p.size();
    // Empty is allowed only after a final slash.
    if (seg.empty() ? end != std::string_view::npos : (seg == "." || seg == "..")) return false;
    if (last) return true;
    start = end + 1;
  }
}

// The first match wins. A missing key and an empty value look alike here; Has tells them apart. A
// later Add may reallocate the pairs and leave the view dangling.
std::string_view QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string_view> QueryValues::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string QueryValues::Encode() const {
  // Sorts a copy, so pairs() keeps its order: b=2, a=1, b=1 encodes as "a=1&b=2&b=1".
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

QueryValues ParseQuery(std::string_view q) { return std::move(*parseQueryPairs(q, false)); }

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

// Replaces the value of a known name, so names added through here stay unique. Views from an
// earlier PathValue may dangle afterwards.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::move(name), std::move(value));
}

}  // namespace qv::platform::http
