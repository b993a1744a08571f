// The platform's wildcard by DNS-01 through the Cloudflare provider: the
// tunnel-domain tests' fake Cloudflare API on loopback, its TXT records
// mirrored into challtestsrv (whose DNS pebble asks), pebble issuing.
#include "internal/server/domainops/dns01.h"

#include "internal/platform/acme/pebble_fixture_test.h"
#include "internal/server/certs/manager.h"
#include "internal/server/domainops/cloudflare_fake_test.h"

namespace qv::domainops {
namespace {

using platform::acme::Hello;
using platform::acme::LeafNames;
using platform::acme::LeafPEM;
using namespace std::chrono_literals;

class CloudflareDNSTest : public platform::acme::PebbleTest {};

TEST_F(CloudflareDNSTest, TheWildcardIsIssuedAndItsRecordsAreGoneAfter) {
  StartPebble();
  testing::FakeCloudflare cf;
  cf.addToken("cf-token-1234");
  std::string zone = cf.addZone("cf-token-1234", "w.test");
  cf.mirrorTXT(mgmt_port_);
  auto doer = std::make_shared<platform::http::ClientDoer>(platform::http::ClientOptions{});

  config::Config cfg;
  cfg.BaseDomain = "w.test";
  cfg.TLS.Mode = "acme";
  cfg.TLS.CA = DirectoryURL();
  cfg.TLS.Email = "ops@example.com";
  cfg.TLS.Storage = dir_ + "/certs";
  cfg.TLS.DNSProvider = " Cloudflare ";
  cfg.TLS.CloudflareAPIToken = "cf-token-1234";
  cfg.TLS.OnDemand = false;
  certs::Options o;
  o.acme_http = Doer();
  o.challenges = registry_;
  o.dns_provider = NewCloudflareDNSProvider(doer, "cf-token-1234", cf.base());
  auto resolver = platform::dns::Resolver::New({.Servers = {"127.0.0.1:" + std::to_string(dns_port_)}});
  ASSERT_TRUE(resolver.ok());
  o.resolver = *resolver;
  o.acme_timing.propagation_interval = 100ms;
  auto m = certs::Manager::NewWithOptions(cfg, o);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->Managed(),
            (std::vector<std::string>{"w.test", "*.w.test", "dashboard.w.test", "tcp.w.test"}));
  ASSERT_TRUE((*m)->Start(Context::Background(), rt_.executor()).ok());

  Result<platform::tls::CertificatePtr> x = Error::New("not yet");
  for (int i = 0; i < 600; ++i) {
    x = RunCo((*m)->GetCertificate(Hello("x.w.test", {"h2"})));
    if (x.ok() && LeafNames(LeafPEM(*x), "x.w.test")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*x), "x.w.test"));
  EXPECT_TRUE(LeafNames(LeafPEM(*x), "other.w.test"));
  // Every TXT record went up at "_acme-challenge.w.test" with a TTL of 60
  // and is gone again.
  int created = 0;
  for (const auto& c : cf.calls()) {
    if (c.method != "POST") continue;
    EXPECT_EQ(c.path, "/zones/" + zone + "/dns_records");
    EXPECT_NE(c.body.find(R"("name":"_acme-challenge.w.test")"), std::string::npos) << c.body;
    EXPECT_NE(c.body.find(R"("ttl":60)"), std::string::npos) << c.body;
    EXPECT_EQ(c.auth, "Bearer cf-token-1234");
    ++created;
  }
  EXPECT_GE(created, 2);
  for (int i = 0; i < 100 && !cf.records(zone).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cf.records(zone).empty());
  EXPECT_TRUE((*m)->Close().ok());
}

}  // namespace
}  // namespace qv::domainops
