/*
 * Tests which addresses are accepted as the install target of an edge server, from the bare
 * address check up to host names resolved over DNS. CheckInstallAddr and pickAddr are called
 * directly, while the fixture's tests go through resolveInstallAddr of a real service. There
 * serveDNS points the service's resolver at a dnsmasq with known records. Those records mostly use
 * documentation addresses, so tests that expect one to be accepted first allow private targets
 * with reconfigure.
 */
#include "internal/server/service/install_addr.h"

#include <gtest/gtest.h>

#include "internal/platform/dns/dnsmasq_test.h"
#include "internal/server/service/dns_resolver.h"
#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

TEST(CheckInstallAddr, Table) {
  struct Case {
    std::string addr;
    bool allow_private;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"10.1.2.3", false, "special-purpose address: 10.1.2.3 is in 10.0.0.0/8"},
      {"192.0.2.10", false, "special-purpose address: 192.0.2.10 is in 192.0.2.0/24"},
      {"8.8.8.8", false, ""},
      {"::ffff:10.0.0.1", false, "special-purpose address: 10.0.0.1 is in 10.0.0.0/8"},
      {"2002:0a00:0001::", false,
       "special-purpose address: 6to4 address 2002:a00:1:: embeds 10.0.0.1"},
      {"2002:0808:0808::", false, ""},
      {"2001:db8::1", false, "special-purpose address: 2001:db8::1 is in 2001:db8::/32"},
      {"fe80::1", false, "special-purpose address: fe80::1 is in fe80::/10"},
      {"2606:4700::1111", false, ""},
      {"2001:1::5", false, "special-purpose address: 2001:1::5 is in 2001::/23"},
      {"255.255.255.255", false, "special-purpose address: 255.255.255.255 is in 240.0.0.0/4"},
      {"10.1.2.3", true, ""},
      {"127.0.0.1", true, ""},
      {"2002:0a00:0001::", true, ""},
      {"0.0.0.0", true, "special-purpose address: 0.0.0.0"},
      {"::", true, "special-purpose address: ::"},
      {"224.0.0.1", true, "special-purpose address: 224.0.0.1"},
      {"ff02::1", true, "special-purpose address: ff02::1"},
  };
  for (const auto& c : cases) {
    qv::Error err = CheckInstallAddr(netguard::Addr::Parse(c.addr), c.allow_private);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.addr << ": " << err;
      continue;
    }
    // Stops the test here, since reading the message of an absent error would say nothing useful.
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.Message(), c.refusal);
    EXPECT_TRUE(Is(err, ErrSpecialPurposeAddress));
  }
  // A default-constructed address has no text form to put in the table. It is refused even with
  // allow_private set.
  qv::Error invalid = CheckInstallAddr(netguard::Addr(), true);
  EXPECT_EQ(invalid.Message(), "special-purpose address: invalid address");
}

TEST(PickAddr, IPv4WinsWhateverTheOrder) {
  auto a = [](const char* s) { return netguard::Addr::Parse(s); };
  EXPECT_EQ(pickAddr({a("2001:db8::7"), a("198.51.100.7")}).String(), "198.51.100.7");
  EXPECT_EQ(pickAddr({a("2001:db8::7"), a("::ffff:198.51.100.8")}).String(), "198.51.100.8");
  // The invalid entry is skipped, the zone is dropped, and the first IPv6 address wins although a
  // wider-scoped one follows. Whether fe80::1 is acceptable is left to the address check.
  EXPECT_EQ(pickAddr({netguard::Addr(), a("fe80::1%eth0"), a("2001:db8::9")}).String(), "fe80::1");
  EXPECT_FALSE(pickAddr({}).IsValid());
}

class InstallAddrTest : public testing::InfraTest {
 protected:
  void serveDNS(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {
        "local=/example.org/",
        "host-record=dual.example.org,2001:db8::7,198.51.100.7",
        "host-record=loop.example.org,127.0.0.1",
        "host-record=dashboard.example.org,198.51.100.50",
        "host-record=same-as-dashboard.example.org,198.51.100.50",
        "host-record=public.example.org,198.51.100.60",
        "host-record=local.example.org,198.51.100.70",
    };
    lines.insert(lines.end(), extra.begin(), extra.end());
    std::string why;
    dns_ = platform::dns::testing::Dnsmasq::Start(lines, &why);
    // ASSERT leaves this helper before the null pointer is used, and prints why dnsmasq did not
    // start.
    ASSERT_NE(dns_, nullptr) << why;
    // dns_ is a member so that the server outlives this call and runs until the test is over.
    svc_->IPResolver = NewDNSIPResolver(dns_->NewResolver(500ms));
  }
  // Turns the result into a plain error, so EXPECT_FALSE(resolve(host)) reads as "the host is
  // accepted". The address is stored just on success.
  qv::Error resolve(const std::string& host, netguard::Addr* out = nullptr) {
    auto r = svc_->resolveInstallAddr(ctx_, host);
    if (r.ok() && out) *out = *r;
    return r.ok() ? qv::Error() : r.error();
  }
  std::unique_ptr<platform::dns::testing::Dnsmasq> dns_;
};

TEST_F(InstallAddrTest, ResolvesThroughDNS) {
  serveDNS();
  // The documentation ranges of the records are special-purpose.
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  netguard::Addr got;
  // The record has an IPv6 and an IPv4 address; the expected result shows that pickAddr's
  // preference also holds for a real DNS answer.
  ASSERT_FALSE(resolve("dual.example.org", &got));
  EXPECT_EQ(got.String(), "198.51.100.7");

  qv::Error nx = resolve("missing.example.org");
  EXPECT_EQ(CodeOf(nx), "validation");
  EXPECT_EQ(PublicMessage(nx), "The host name missing.example.org does not resolve.");

  // With private targets allowed, a loopback name is a lab machine, not us.
  EXPECT_FALSE(resolve("loop.example.org"));
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = false; });
  qv::Error loop = resolve("loop.example.org");
  EXPECT_EQ(PublicMessage(loop),
            "That address is private or reserved; set cluster.allow_private_targets to allow it.");
  EXPECT_TRUE(Is(loop, ErrSpecialPurposeAddress));
}

TEST_F(InstallAddrTest, UnreachableServerIsUnavailable) {
  platform::dns::Options o;
  // Nothing answers at this server, so the lookup fails without saying that the name does not
  // exist; that difference turns "validation" into "unavailable". One short try keeps the test
  // quick.
  o.Servers = {platform::dns::testing::ClosedServer()};
  o.AttemptTimeout = 200ms;
  o.Tries = 1;
  svc_->IPResolver = NewDNSIPResolver(*platform::dns::Resolver::New(o));
  qv::Error err = resolve("dual.example.org");
  EXPECT_EQ(CodeOf(err), "unavailable");
  EXPECT_EQ(HTTPStatus(err), 503);
  EXPECT_EQ(PublicMessage(err),
            "The host name dual.example.org could not be resolved right now; try again.");
  EXPECT_NE(logText().find("install host lookup failed"), std::string::npos);
}

TEST_F(InstallAddrTest, TheControlServerItselfIsRefused) {
  serveDNS();
  const std::string itself =
      "That is the control server itself. Edge servers must be separate machines.";
  reconfigure([](config::Config& c) {
    c.Cluster.AllowPrivateTargets = true;
    // Capitals, a trailing dot and, below, spaces around the public address check that the
    // settings are tidied with LowerHost before they are compared.
    c.DashboardHost = "Dashboard.Example.org.";
    c.Cluster.PublicIPv4 = " 198.51.100.60 ";
  });
  svc_->LocalAddrs = [] {
    return Result<std::vector<netguard::Addr>>(
        std::vector<netguard::Addr>{netguard::Addr::Parse("::ffff:198.51.100.70")});
  };
  // The three names match by different routes: the looked-up dashboard, the public address and the
  // interface list. The two literals repeat the last two routes without a lookup of the host.
  for (const char* host : {"same-as-dashboard.example.org", "public.example.org",
                           "local.example.org", "198.51.100.60", "[::ffff:198.51.100.70]"}) {
    qv::Error err = resolve(host);
    EXPECT_EQ(PublicMessage(err), itself) << host;
  }
  EXPECT_FALSE(resolve("dual.example.org"));
  // A failing list of local addresses only narrows what is recognised.
  svc_->LocalAddrs = [] { return Result<std::vector<netguard::Addr>>(Errorf("no interfaces")); };
  EXPECT_FALSE(resolve("local.example.org"));
  EXPECT_NE(logText().find("service: list local addresses"), std::string::npos);
}

TEST_F(InstallAddrTest, GuardDecidesWhenSet) {
  int calls = 0;
  svc_->AddrGuard = [&](const netguard::Addr& a, bool allow) -> qv::Error {
    calls++;
    return a.String() == "8.8.4.4" ? Errorf("guard says no") : qv::Error();
  };
  qv::Error err = resolve("8.8.4.4");
  EXPECT_EQ(CodeOf(err), "validation");
  // One resolution asks the guard exactly once, about the address finally chosen.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(resolve("10.0.0.1"));  // the guard accepts what the built-in would refuse
}

}  // namespace
}  // namespace qv::service
