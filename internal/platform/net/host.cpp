#include "internal/platform/net/host.h"

#include <array>
#include <boost/asio/ip/address.hpp>

#include "internal/platform/format/text.h"

namespace qv::platform::net {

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

std::pair<std::string, bool> boundListenAddr(std::string_view configured, std::string_view bound) {
  auto want = SplitHostPort(configured);
  if (!want || want->port != "0") return {"", false};
  auto got = SplitHostPort(bound);
  if (!got || got->port.empty() || got->port == "0") return {"", false};
  return {JoinHostPort(want->host, got->port), true};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out += host;
  if (bracket) out.push_back(']');
  if (!port.empty()) {
    out.push_back(':');
    out += port;
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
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

namespace {

// Bytes of an already folded host: printable ASCII other than upper case,
// brackets and the colon.
constexpr std::array<bool, 256> kFoldedBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x80; ++c) {
    t[c] = !(c >= 'A' && c <= 'Z') && c != '[' && c != ']' && c != ':';
  }
  return t;
}();

// The part of host before its port when host is already folded (lower-case
// ASCII, no brackets, no trailing dot, at most one colon), found in one pass;
// nothing when it takes the full way.
std::optional<std::string_view> FoldedHost(std::string_view host) {
  std::size_t colon = std::string_view::npos;
  const auto* p = reinterpret_cast<const unsigned char*>(host.data());
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Four folded bytes pass with one test; the step with another byte
    // (the port's colon, a letter to fold) goes on byte by byte.
    while (i + 4 <= host.size() &&
           (kFoldedBytes[p[i]] & kFoldedBytes[p[i + 1]] & kFoldedBytes[p[i + 2]] &
            kFoldedBytes[p[i + 3]])) {
      i += 4;
    }
    if (i == host.size()) break;
    unsigned char c = p[i];
    if (kFoldedBytes[c]) continue;
    if (c != ':' || colon != std::string_view::npos) return std::nullopt;
    colon = i;
  }
  std::string_view h = host.substr(0, colon);
  if (!h.empty() && h.back() == '.') return std::nullopt;
  return h;
}

}  // namespace

std::string HostWithoutPort(std::string_view host) {
  if (auto h = FoldedHost(host)) return std::string(*h);
  return LowerHost(StripPort(host));
}

std::string_view HostWithoutPortView(std::string_view host, std::string& scratch) {
  if (auto h = FoldedHost(host)) return *h;
  scratch = LowerHost(StripPort(host));
  return scratch;
}

std::string ClientIP(std::string_view remote_addr) {
  // The usual shape, as a TCP stream names its IPv4 peer ("192.0.2.7:51234":
  // digits and dots, one colon, digits), is cut at the colon at once; it is
  // what every proxied request names, and the general path below builds and
  // scans several strings for the same answer.
  std::size_t colon = remote_addr.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool plain = true;
    for (std::size_t i = 0; i < remote_addr.size() && plain; ++i) {
      char c = remote_addr[i];
      plain = (c >= '0' && c <= '9') || (i < colon && c == '.') || i == colon;
    }
    if (plain) return std::string(remote_addr.substr(0, colon));
  }
  std::string s = StripPort(remote_addr);
  if (std::size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  return s;
}

bool LoopbackPeer(std::string_view remote_addr) {
  std::string host = StripPort(remote_addr);
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

std::optional<std::string> AddrKey(std::string_view ip) {
  std::string_view s = TrimSpace(ip);
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return addr.to_v4().to_string();
  boost::asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

}  // namespace qv::platform::net
