/*
 * Reduces text received from nodes to bounded forms and decides whether a server may claim a
 * hostname or port. Text that cannot be used becomes an empty string or nullopt instead of an
 * error, so callers test for that. A tunnel check branches on the protocol: TCP goes through the
 * parsed port ranges, everything else through the domain rows and the protected set. The checks
 * ask their callbacks on each call, so an answer follows the tables as they are at that moment.
 */
#include "internal/server/cluster/core/claims.h"

#include <array>
#include <charconv>

#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/net/host.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cluster {

std::string cleanPrintable(std::string_view s, size_t n) {
  s = TrimSpace(s);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < n;) {
    auto [r, len] = utf8::DecodeOrError(s, i);
    // The index moves on before the filter below, otherwise a dropped character would be decoded
    // again forever.
    i += len;
    // The test is on decoded characters, not bytes: byte 0x85 inside a valid two-byte letter
    // stays, while the character U+0085 goes.
    if (r == utf8::kRuneError || r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    utf8::Append(out, r);
    ++kept;
  }
  return out;
}

std::string cleanIP(std::string_view s) {
  netguard::Addr a = netguard::Addr::Parse(TrimSpace(s));
  if (!a.IsValid()) return "";
  return netguard::Normalize(a).String();
}

bool validWireID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string cleanHostname(std::string_view s) {
  std::string h = ToLowerASCII(TrimSpace(s));
  // The dot goes before the length check, so 253 characters plus a final dot still pass. A second
  // trailing dot would stay.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253) return "";
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return "";
  }
  return h;
}

std::string cleanOS(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kKnown = {"linux",   "darwin", "windows",
                                                             "freebsd", "openbsd", "netbsd"};
  std::string os = ToLower(TrimSpace(s));
  for (auto k : kKnown) {
    if (os == k) return os;
  }
  // Starts again from the original text, so an unknown system keeps its capitals.
  return cleanPrintable(s, 32);
}

std::optional<portRange> parsePortRange(std::string_view s) {
  s = TrimSpace(s);
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<int> {
    t = TrimSpace(t);
    // Nine digits at most fit an int, so a longer number is refused before it is parsed.
    if (t.empty() || t.size() > 9) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole part must be consumed: "10-20-30" splits at its first dash, and "20-30" then stops
    // at the second one.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto lo = num(s.substr(0, dash));
  auto hi = num(s.substr(dash + 1));
  if (!lo || !hi || *lo <= 0 || *hi > 65535 || *hi < *lo) return std::nullopt;
  return portRange{*lo, *hi};
}

// The domain is compared as given, so the caller must pass it in lower case.
bool under(std::string_view host_in, std::string_view domain) {
  std::string host = ToLowerASCII(TrimSpace(host_in));
  // Leaves room for a dot and one more character, which keeps cut - 1 below from wrapping. For
  // app.t.example.net and t.example.net the sizes are 17 and 13, cut is 4 and the label is "app".
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  size_t cut = host.size() - domain.size();
  if (host[cut - 1] != '.' || std::string_view(host).substr(cut) != domain) return false;
  std::string_view label = std::string_view(host).substr(0, cut - 1);
  return !label.empty() && label.find('.') == std::string_view::npos;
}

bool claimChecks::nodeHoldsDomain(std::string_view server_id,
                                  const store::TunnelDomain& row) const {
  if (row.ServerID == server_id || row.ServingServerID == server_id) return true;
  // While a domain moves, the server it leaves still holds it, so its tunnels there keep passing
  // the host check.
  if (row.Moving() && d_.MoveFrom) {
    std::string from = d_.MoveFrom(row.ID);
    return !from.empty() && from == server_id;
  }
  return false;
}

bool claimChecks::nodeHostAllowed(std::string_view server_id, std::string_view host_in) const {
  std::string host = platform::net::LowerHost(host_in);
  if (host.empty()) return true;
  domainRowsPtr rows = d_.Domains ? d_.Domains() : nullptr;
  bool matched = false;
  if (rows) {
    for (const auto& row : *rows) {
      std::string domain = platform::net::LowerHost(row.Domain);
      if (domain.empty()) continue;
      // The suffix must begin after a dot, so xa.example.net does not match a.example.net.
      bool match = host == domain || (host.size() > domain.size() &&
                                      host.ends_with(domain) &&
                                      host[host.size() - domain.size() - 1] == '.');
      if (!match) continue;
      matched = true;
      // A row that refuses does not end the search. With rows example.net and a.example.net,
      // app.a.example.net is two labels below the first but one below the second, which may still
      // allow it.
      if (under(host, domain) && nodeHoldsDomain(server_id, row) &&
          !types::CheckProtected(row.Domain, false, d_.Protected)) {
        return true;
      }
    }
  }
  // A host at or below a tunnel domain must not pass as a custom domain once its rows have refused
  // it.
  if (matched) return false;
  // A custom domain: allowed unless it is itself protected.
  return !types::CheckProtected(host, false, d_.Protected);
}

bool claimChecks::portInServerRange(std::string_view server_id, int port) const {
  if (port < 1 || port > 65535 || !d_.ServerPortRange) return false;
  auto stored = d_.ServerPortRange(server_id);
  if (!stored) return false;
  auto r = parsePortRange(*stored);
  if (!r) return true;
  return r->low <= port && port <= r->high;
}

bool claimChecks::nodePortAllowed(std::string_view server_id, std::string_view hello_range,
                                  int port) const {
  if (port == 0) return true;
  if (port < 1 || port > 65535) return false;
  std::optional<std::string> stored =
      d_.ServerPortRange ? d_.ServerPortRange(server_id) : std::nullopt;
  if (stored) {
    if (auto r = parsePortRange(*stored)) return r->low <= port && port <= r->high;
  }
  // No range that staff set: the node's own claim may narrow what the row
  // allows (every port), and is all there is without a row.
  if (auto h = parsePortRange(hello_range)) return h->low <= port && port <= h->high;
  // Neither range parsed: a server with a row may use any valid port, one without a row none.
  return stored.has_value();
}

bool claimChecks::nodeTunnelAllowed(std::string_view server_id, std::string_view hello_range,
                                    const types::TunnelInfo& t) const {
  if (ToLowerASCII(TrimSpace(t.Proto)) == "tcp") {
    return nodePortAllowed(server_id, hello_range, t.Port);
  }
  return nodeHostAllowed(server_id, t.Hostname);
}

}  // namespace qv::cluster
