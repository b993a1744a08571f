/*
 * Checks how the key=value lines of a machine probe are parsed and how the parsed facts decide
 * whether the machine can become an edge server. Cases for the check go through report, which
 * overlays a few keys on a machine that passes, and checkMessage, which gives the refusal sentence
 * or an empty string. Parsing tests feed raw lines to parseProbe, since report cannot produce
 * duplicate keys or lines without "=". Whole sentences are compared, so rewording a refusal means
 * changing its case here.
 */
#include <gtest/gtest.h>

#include "internal/server/provision/internal.h"

namespace qv::provision {
namespace {

// The baseline alone passes the check, so a refusal comes from the overrides. Lines come out in
// key order, one per key.
std::vector<std::string> report(std::map<std::string, std::string> over) {
  std::map<std::string, std::string> v = {
      {"os", "Linux"},    {"id", "ubuntu"}, {"version_id", "24.04"},
      {"arch", "x86_64"}, {"uid", "0"},     {"systemd", "1"},
      {"sudo", "1"},      {"ss", "1"},      {"port80", ""},
      {"port443", ""},    {"ipv6", ""},     {"addrs", "203.0.113.9"},
      {"control", "0"},   {"id_like", ""},  {"local_port_range", "32768 60999"},
  };
  // An empty override still yields a line, such as "arch=", rather than removing the key.
  for (auto& [k, val] : over) v[k] = val;
  std::vector<std::string> lines;
  for (auto& [k, val] : v) lines.push_back(k + "=" + val);
  return lines;
}

std::string checkMessage(const std::vector<std::string>& lines,
                         std::vector<std::string>* warnings = nullptr,
                         std::string* arch = nullptr) {
  auto c = check(parseProbe(lines), "deploy", {netguard::Addr::Parse("198.51.100.1")});
  if (!c.ok()) return Message(c.error());
  if (warnings) *warnings = c->warnings;
  if (arch) *arch = c->arch;
  return "";
}

// The second os line is ignored, and an unacceptable value, like the empty arch or "bad value!",
// reads as "?" instead of disappearing.
TEST(ParseProbe, FirstValueWinsAndPatterns) {
  auto p = parseProbe({"os=Linux", "os=Darwin", "junk line", "UPPER=1", "unknown=1", "uid=00",
                       "arch=", "port80=  nginx  ", "port443=bad value!", "ipv6=::ffff:1.2.3.4"});
  EXPECT_EQ(p.get("os"), "Linux");
  EXPECT_EQ(p.get("uid"), "00");
  EXPECT_EQ(p.get("arch"), "?");
  EXPECT_EQ(p.get("port80"), "nginx");
  EXPECT_EQ(p.get("port443"), "?");
  EXPECT_FALSE(p.values.count("unknown"));
  EXPECT_FALSE(p.ipv6) << "an IPv4-mapped address is not the IPv6 address";
}

TEST(ParseProbe, AddrsCappedAt64) {
  std::string addrs;
  for (int i = 0; i < 70; i++) addrs += "203.0.113." + std::to_string(i) + " ";
  addrs += "198.51.100.1";
  auto p = parseProbe({"addrs=" + addrs});
  EXPECT_EQ(p.addrs.size(), 64u);
  // The 71st address is the control server's, but it is never compared.
  EXPECT_EQ(checkMessage(report({{"addrs", addrs}})), "");
}

// When the ipv6 line holds no public address, the addrs list is searched: the IPv4, unique-local
// and mapped entries are passed over and the fourth one is taken.
TEST(PublicIPv6, SkipsPrivateAndMapped) {
  auto p = parseProbe({"ipv6=fe80::1", "addrs=10.0.0.1 fd00::5 ::ffff:8.8.8.8 2001:4860::8888"});
  EXPECT_EQ(publicIPv6(p), "2001:4860::8888");
  EXPECT_EQ(publicIPv6(parseProbe({"ipv6=1.2.3.4"})), "");
}

// An empty want means the machine is accepted. The case with control=1 and systemd=0 pins the
// order of the checks: the control server refusal wins. With uid "00" sudo is still demanded, so
// only the text "0" counts as root.
TEST(Check, Table) {
  struct {
    std::map<std::string, std::string> over;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"control", "1"}, {"systemd", "0"}}, "This machine runs the Quorvane control server."},
      {{{"addrs", "203.0.113.9 198.51.100.1"}},
       "This machine has the address 198.51.100.1, which is an address of the control server. Edge "
       "servers must "
       "be separate machines."},
      {{{"systemd", "0"}}, "systemd is required (this machine does not run systemd)."},
      {{{"uid", "00"}, {"sudo", "0"}}, "User deploy needs passwordless sudo, or use root."},
      {{{"uid", "1000"}, {"sudo", "1"}}, ""},
      {{{"os", "Darwin"}}, "Only Linux servers are supported (this machine runs Darwin)."},
      {{{"os", "bad os!"}}, "Only Linux servers are supported."},
      {{{"version_id", "20.04"}}, ""},
      {{{"version_id", "18.04"}},
       "Unsupported operating system ubuntu 18.04. Supported: Ubuntu 20.04+, Debian 11+, or RHEL, "
       "Rocky Linux, "
       "AlmaLinux, CentOS Stream or Oracle Linux 8+."},
      {{{"id", "debian"}, {"version_id", "10"}},
       "Unsupported operating system debian 10. Supported: Ubuntu 20.04+, Debian 11+, or RHEL, "
       "Rocky Linux, "
       "AlmaLinux, CentOS Stream or Oracle Linux 8+."},
      {{{"id", "rocky"}, {"version_id", "9.3"}}, ""},
      {{{"id", ""}},
       "Unsupported operating system. Supported: Ubuntu 20.04+, Debian 11+, or RHEL, Rocky Linux, "
       "AlmaLinux, "
       "CentOS Stream or Oracle Linux 8+."},
      {{{"arch", "riscv64"}},
       "Unsupported CPU architecture riscv64 (amd64 and arm64 are supported)."},
      {{{"arch", ""}}, "Unsupported CPU architecture (amd64 and arm64 are supported)."},
      {{{"port80", "quorvane-server"}}, ""},
      {{{"port443", "?"}},
       "Port 443 is already used by another program. Stop it first: the edge node needs ports 80 "
       "and 443."},
      {{{"port80", "python3"}},
       "Port 80 is already used by python3. Stop it first: the edge node needs ports 80 and 443."},
  };
  for (const auto& c : cases) EXPECT_EQ(checkMessage(report(c.over)), c.want);
  // These oddities are accepted but reported. The vector comparison also fixes the order of the
  // warnings, and aarch64 must come back under the name arm64.
  std::vector<std::string> w;
  std::string arch;
  EXPECT_EQ(checkMessage(
                report({{"id", "fedora"}, {"version_id", "?"}, {"ss", "0"}, {"arch", "aarch64"}}),
                &w, &arch),
            "");
  EXPECT_EQ(arch, "arm64");
  EXPECT_EQ(w, (std::vector<std::string>{
                   "Fedora is not a long-term supported platform for edge servers; continuing.",
                   "Could not check whether ports 80 and 443 are free (ss is missing)."}));
  EXPECT_EQ(distroText(parseProbe(report({}))), "ubuntu 24.04");
  EXPECT_EQ(distroText(parseProbe(report({{"version_id", ""}}))), "ubuntu");
}

}  // namespace
}  // namespace qv::provision
