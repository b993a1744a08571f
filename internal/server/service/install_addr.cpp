/*
 * Turns the install host of an edge server into one IP address and decides whether that address
 * may be used. A literal address skips DNS; for a name, pickAddr reduces the answer to one entry.
 * The candidate is normalised, so that an IPv4-mapped address is judged as IPv4, and then has to
 * pass checkAddr and isControlAddr in that order. The prefix tables are built on first use and
 * shared by later calls.
 */
#include "internal/server/service/install_addr.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/dns/dns.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/net/host.h"
#include "internal/server/service/service.h"

namespace qv::service {

const qv::Error ErrSpecialPurposeAddress = qv::Error::New("special-purpose address");

namespace {

const std::vector<netguard::Prefix>& v4Ranges() {
  static const auto t = mustPrefixes(
      {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
       "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
       "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"});
  return t;
}

// IPv4-mapped addresses need no entry here, since they are normalised to IPv4 and checked against
// v4Ranges.
const std::vector<netguard::Prefix>& v6Ranges() {
  static const auto t =
      mustPrefixes({"::/128", "::1/128", "64:ff9b::/96", "64:ff9b:1::/48", "100::/64", "2001::/23",
                    "2001:db8::/32", "fc00::/7", "fe80::/10", "ff00::/8"});
  return t;
}

// Kept out of v6Ranges because lying in this prefix is no reason to refuse; the embedded IPv4
// address decides.
const netguard::Prefix& sixToFour() {
  static const netguard::Prefix p = mustPrefixes({"2002::/16"})[0];
  return p;
}

// Puts the reason into the text and the sentinel into the causes, so callers can test with Is
// instead of comparing messages.
qv::Error refuse(std::string text) {
  return qv::Error::WithCauses(fmt::format("{}: {}", ErrSpecialPurposeAddress.Message(), text),
                               {ErrSpecialPurposeAddress});
}

bool multicast(const netguard::Addr& a) {
  // IPv4 multicast is a first byte from 224 to 239, that is 0xe0 to 0xef, whose upper four bits
  // are 0xe0; IPv6 multicast starts with 0xff.
  return a.Is4() ? (a.bytes()[0] & 0xf0) == 0xe0 : a.bytes()[0] == 0xff;
}

bool unspecified(const netguard::Addr& a) {
  for (int i = 0; i < a.BitLen() / 8; i++) {
    if (a.bytes()[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<netguard::Prefix> mustPrefixes(const std::vector<std::string>& texts) {
  std::vector<netguard::Prefix> out;
  for (const auto& t : texts) {
    auto p = netguard::Prefix::Parse(t);
    QV_CHECK(p, "service: invalid built-in prefix {}", t);
    out.push_back(*p);
  }
  return out;
}

qv::Error CheckInstallAddr(const netguard::Addr& addr, bool allow_private) {
  if (!addr.IsValid()) return refuse("invalid address");
  netguard::Addr a = netguard::Normalize(addr);
  if (unspecified(a) || multicast(a)) return refuse(a.String());
  if (allow_private) return {};
  const auto& table = a.Is4() ? v4Ranges() : v6Ranges();
  for (const auto& p : table) {
    if (p.Contains(a)) return refuse(fmt::format("{} is in {}", a.String(), p.String()));
  }
  if (a.Is6() && sixToFour().Contains(a)) {
    const uint8_t* b = a.bytes();
    // Bytes 2 to 5 of a 6to4 address are the IPv4 address: 2002:0a00:0001:: has 0a 00 00 01 there,
    // which is 10.0.0.1. The check calls itself once at most, because the embedded address is
    // IPv4.
    netguard::Addr embedded = netguard::Addr::V4({b[2], b[3], b[4], b[5]});
    if (CheckInstallAddr(embedded, false)) {
      return refuse(fmt::format("6to4 address {} embeds {}", a.String(), embedded.String()));
    }
  }
  return {};
}

netguard::Addr pickAddr(const std::vector<netguard::Addr>& answer) {
  netguard::Addr v6;
  for (const auto& entry : answer) {
    if (!entry.IsValid()) continue;
    netguard::Addr a = netguard::Normalize(entry);
    if (a.Is4()) return a;
    if (!v6.IsValid()) v6 = a;
  }
  return v6;
}

Result<std::vector<netguard::Addr>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Errorf("interface addresses: {}", std::strerror(errno));
  }
  std::vector<netguard::Addr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before its
    // family is read.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, so its bytes in memory are already the dotted quad from
      // left to right.
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      out.push_back(netguard::Addr::V4({b[0], b[1], b[2], b[3]}));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.push_back(netguard::Addr::V6(b).Unmap());
    }
  }
  // The list belongs to this function until here; a return added to the loop would have to free it
  // too.
  freeifaddrs(list);
  return out;
}

qv::Error Service::checkAddr(const netguard::Addr& addr) const {
  bool allow = Cfg->Cluster.AllowPrivateTargets;
  // A guard that is set replaces the built-in check altogether, and gets the allow flag to apply
  // as it sees fit.
  if (AddrGuard) return AddrGuard(addr, allow);
  return CheckInstallAddr(addr, allow);
}

bool Service::isControlAddr(const Context& ctx, const netguard::Addr& addr) const {
  netguard::Addr a = netguard::Normalize(addr);
  if (Cfg->Cluster.AllowPrivateTargets && a.IsValid()) {
    bool loopback = a.Is4() ? a.bytes()[0] == 127 : a == netguard::Addr::Parse("::1");
    if (loopback) return false;
  }
  for (const std::string& pub : {Cfg->Cluster.PublicIPv4, Cfg->Cluster.PublicIPv6}) {
    netguard::Addr p = netguard::Addr::Parse(platform::net::LowerHost(pub));
    // Both sides are normalised, so a mapped and a plain form of one address are equal. An unset
    // or unparsable setting is skipped.
    if (p.IsValid() && netguard::Normalize(p) == a) return true;
  }
  std::string dash = platform::net::LowerHost(Cfg->DashboardHost);
  if (!dash.empty()) {
    netguard::Addr d = netguard::Addr::Parse(dash);
    if (d.IsValid()) {
      if (netguard::Normalize(d) == a) return true;
    } else {
      // The dashboard is a name here, so its current addresses are looked up, for five seconds at
      // most. A failed lookup matches nothing and the local addresses are still compared.
      auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
      auto r = ipResolver()->LookupIPAddr(c, dash);
      if (r.ok()) {
        for (const auto& e : *r) {
          if (e.IsValid() && netguard::Normalize(e) == a) return true;
        }
      }
    }
  }
  auto local = LocalAddrs ? LocalAddrs() : interfaceAddrs();
  if (!local.ok()) {
    log().Warn("service: list local addresses", {{"err", local.error()}});
    return false;
  }
  for (const auto& l : *local) {
    if (l.IsValid() && netguard::Normalize(l) == a) return true;
  }
  return false;
}

Result<netguard::Addr> Service::resolveInstallAddr(const Context& ctx,
                                                   std::string_view host) const {
  netguard::Addr cand = netguard::Addr::Parse(host);
  if (!cand.IsValid()) {
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto r = ipResolver()->LookupIPAddr(c, host);
    if (!r.ok()) {
      // A name that does not exist is the user's mistake and gives "validation" (400); other
      // lookup failures may pass and give "unavailable" (503).
      if (platform::dns::IsNotFound(r.error())) {
        return newErr("validation", fmt::format("The host name {} does not resolve.", host),
                      r.error());
      }
      log().Info("install host lookup failed", {{"host", host}, {"err", r.error()}});
      return newErr(
          "unavailable",
          fmt::format("The host name {} could not be resolved right now; try again.", host),
          r.error());
    }
    if (r->empty()) return Validation(fmt::format("The host name {} does not resolve.", host));
    cand = pickAddr(*r);
    if (!cand.IsValid()) {
      return Validation(
          fmt::format("The host name {} does not resolve to a usable address.", host));
    }
  }
  cand = netguard::Normalize(cand);
  if (qv::Error err = checkAddr(cand)) {
    // The user sees the fixed sentence; the guard's reason stays in the chain as the cause.
    return newErr("validation",
                  "That address is private or reserved; set cluster.allow_private_targets to allow "
                  "it.",
                  err);
  }
  if (isControlAddr(ctx, cand)) {
    return Validation("That is the control server itself. Edge servers must be separate machines.");
  }
  return cand;
}

}  // namespace qv::service
