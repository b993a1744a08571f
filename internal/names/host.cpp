// Host texts as requests, URLs and settings carry them, split and folded the
// one way that every package compares hosts.
#include <optional>
#include <string>
#include <string_view>

#include "internal/names/names.h"

namespace qv::names {

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  // Where brackets may no longer open (j) or close (k).
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

std::string StripPort(std::string_view host) {
  std::string_view s = TrimSpace(host);
  if (auto hp = SplitHostPort(s)) return std::move(hp->host);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::string LowerHost(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::string HostWithoutPort(std::string_view host) {
  // The usual "Host" of a request is already folded: lower-case ASCII with
  // at most a port. Then the answer is its part before the colon, found in
  // one pass; anything else (upper case, space, brackets, several colons, a
  // trailing dot, other bytes) takes the full way.
  std::size_t colon = std::string_view::npos;
  bool plain = true;
  for (std::size_t i = 0; i < host.size() && plain; ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == ':') {
      if (colon != std::string_view::npos) plain = false;
      colon = i;
    } else if (c >= 0x80 || c <= 0x20 || (c >= 'A' && c <= 'Z') || c == '[' || c == ']') {
      plain = false;
    }
  }
  if (plain) {
    std::string_view h = host.substr(0, colon);
    if (h.empty() || h.back() != '.') return std::string(h);
  }
  return LowerHost(StripPort(host));
}

}  // namespace qv::names
