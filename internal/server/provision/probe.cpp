// The probe report: probe.sh's key=value lines read strictly (known keys,
// first line wins, values checked against their patterns) and the checks
// that decide whether the machine can become an edge node.

#include <re2/re2.h>

#include <charconv>

#include "internal/platform/format/text.h"
#include "internal/server/provision/internal.h"

namespace qv::provision {

namespace {

struct keyPattern {
  const char* key;
  const char* pattern;
};

// In the order probe.sh prints them.
const keyPattern kKeys[] = {
    {"os", "[A-Za-z0-9._-]{1,32}"},
    {"id", "[a-z0-9._-]{0,32}"},
    {"id_like", "[a-z0-9._ -]{0,128}"},
    {"version_id", "[A-Za-z0-9._-]{0,32}"},
    {"arch", "[A-Za-z0-9_]{1,16}"},
    {"uid", "[0-9]{1,10}"},
    {"systemd", "[01]"},
    {"sudo", "[01]"},
    {"ss", "[01]"},
    {"port80", "[A-Za-z0-9._-]{0,32}"},
    {"port443", "[A-Za-z0-9._-]{0,32}"},
    {"ipv6", "[0-9A-Fa-f:.]{0,45}"},
    {"addrs", "[0-9A-Fa-f:. ]*"},
    {"local_port_range", "([0-9]{1,5} [0-9]{1,5})?"},
    {"control", "[01]"},
};

const RE2* patternOf(std::string_view key) {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>();
    for (const auto& k : kKeys) (*m)[k.key] = std::make_unique<RE2>(k.pattern);
    return m;
  }();
  auto it = table->find(key);
  return it == table->end() ? nullptr : it->second.get();
}

std::optional<int> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr const char* kSupported =
    "Ubuntu 20.04+, Debian 11+, or RHEL, Rocky Linux, AlmaLinux, CentOS Stream or Oracle Linux 8+";

}  // namespace

std::string probeInfo::get(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

probeInfo parseProbe(const std::vector<std::string>& lines) {
  static const RE2 lineRe("([a-z0-9_]{1,32})=(.*)");
  probeInfo p;
  for (const auto& line : lines) {
    std::string key, value;
    if (!RE2::FullMatch(line, lineRe, &key, &value)) continue;
    const RE2* pat = patternOf(key);
    if (pat == nullptr || p.values.count(key) > 0) continue;
    std::string v(qv::TrimSpace(value));
    p.values[key] = RE2::FullMatch(v, *pat) ? v : "?";
  }
  std::string v6 = p.get("ipv6");
  if (!v6.empty() && v6 != "?") {
    auto a = netguard::Addr::Parse(v6);
    if (a.IsValid() && a.Is6() && !a.Is4In6()) p.ipv6 = a;
  }
  std::string_view rest = p.get("addrs") == "?" ? "" : std::string_view(p.values["addrs"]);
  while (!rest.empty() && p.addrs.size() < 64) {
    size_t sp = rest.find(' ');
    std::string_view part = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (part.empty()) continue;
    auto a = netguard::Addr::Parse(part);
    if (a.IsValid()) p.addrs.push_back(netguard::Normalize(a));
  }
  return p;
}

std::string publicIPv6(const probeInfo& p) {
  std::vector<netguard::Addr> cands;
  if (p.ipv6) cands.push_back(*p.ipv6);
  cands.insert(cands.end(), p.addrs.begin(), p.addrs.end());
  for (const auto& a : cands) {
    if (!a.Is6() || a.Is4In6()) continue;
    if (!netguard::Check(a, false)) return a.String();
  }
  return "";
}

std::string distroText(const probeInfo& p) {
  std::string id = p.get("id"), ver = p.get("version_id");
  if (id.empty() || id == "?") return "unknown";
  if (ver.empty() || ver == "?") return id;
  return id + " " + ver;
}

qv::Result<std::string> checkOS(const probeInfo& p) {
  std::string os = p.get("os");
  if (os != "Linux") {
    if (os.empty() || os == "?") return Fail("Only Linux servers are supported.");
    return Fail(fmt::format("Only Linux servers are supported (this machine runs {}).", os));
  }
  std::optional<int> major;
  int minor = 0;
  std::string ver = p.get("version_id");
  if (!ver.empty() && ver != "?") {
    std::vector<std::string_view> parts;
    std::string_view rest = ver;
    while (parts.size() < 3) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos || parts.size() == 2) {
        parts.push_back(rest);
        break;
      }
      parts.push_back(rest.substr(0, dot));
      rest = rest.substr(dot + 1);
    }
    major = number(parts[0]);
    if (parts.size() > 1) minor = number(parts[1]).value_or(0);
  }
  std::string id = p.get("id");
  bool ok = false;
  std::string warning;
  if (id == "fedora") {
    ok = true;
    warning = "Fedora is not a long-term supported platform for edge servers; continuing.";
  } else if (major) {
    if (id == "ubuntu")
      ok = *major > 20 || (*major == 20 && minor >= 4);
    else if (id == "debian")
      ok = *major >= 11;
    else if (id == "rhel" || id == "rocky" || id == "almalinux" || id == "centos" || id == "ol")
      ok = *major >= 8;
  }
  if (!ok) {
    std::string d = distroText(p);
    if (d == "unknown")
      return Fail(fmt::format("Unsupported operating system. Supported: {}.", kSupported));
    return Fail(fmt::format("Unsupported operating system {}. Supported: {}.", d, kSupported));
  }
  return warning;
}

qv::Result<checkResult> check(const probeInfo& p, std::string_view user,
                              const std::vector<netguard::Addr>& control) {
  if (p.get("control") == "1") return Fail("This machine runs the Quorvane control server.");
  for (const auto& a : p.addrs) {
    for (const auto& c : control) {
      if (netguard::Normalize(c) == a) {
        return Fail(fmt::format(
            "This machine has the address {}, which is an address of the control server. Edge "
            "servers must be separate machines.",
            a.String()));
      }
    }
  }
  if (p.get("systemd") != "1")
    return Fail("systemd is required (this machine does not run systemd).");
  if (p.get("uid") != "0" && p.get("sudo") != "1") {
    return Fail(fmt::format("User {} needs passwordless sudo, or use root.", user));
  }
  auto os = checkOS(p);
  if (!os.ok()) return os.error();
  checkResult out;
  std::string arch = p.get("arch");
  if (arch == "amd64" || arch == "x86_64") {
    out.arch = "amd64";
  } else if (arch == "arm64" || arch == "aarch64") {
    out.arch = "arm64";
  } else if (arch.empty() || arch == "?") {
    return Fail("Unsupported CPU architecture (amd64 and arm64 are supported).");
  } else {
    return Fail(
        fmt::format("Unsupported CPU architecture {} (amd64 and arm64 are supported).", arch));
  }
  for (const char* port : {"80", "443"}) {
    std::string owner = p.get(std::string("port") + port);
    if (owner.empty() || owner == "quorvane-server") continue;
    if (owner == "?") owner = "another program";
    return Fail(fmt::format(
        "Port {} is already used by {}. Stop it first: the edge node needs ports 80 and 443.", port,
        owner));
  }
  if (!os->empty()) out.warnings.push_back(*os);
  if (p.get("ss") != "1") {
    out.warnings.push_back("Could not check whether ports 80 and 443 are free (ss is missing).");
  }
  return out;
}

}  // namespace qv::provision
