// The platform's wildcard by DNS-01 through the Cloudflare provider: the
// tunnel-domain tests' fake Cloudflare API on loopback, its TXT records
// mirrored into challtestsrv (whose DNS pebble asks), pebble issuing.
#include "internal/server/domainops/dns01.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "internal/platform/acme/pebble_fixture_test.h"
#include "internal/server/certs/manager.h"
#include "internal/server/domainops/cloudflare_fake_test.h"
#include "internal/server/domainops/manager.h"

namespace qv::domainops {
namespace {

using platform::acme::Hello;
using platform::acme::LeafNames;
using platform::acme::LeafPEM;
using namespace std::chrono_literals;

class CloudflareDNSTest : public platform::acme::PebbleTest {};

// A challenge's zone is looked for from the challenged name up (never at
// the challenge label itself), the zone found last tried first: one
// look-up per challenge once the zone is known.
TEST(CloudflareDNSZones, EachChallengeLooksTheZoneUpAtMostAsOftenAsNeeded) {
  testing::FakeCloudflare cf;
  cf.addToken("cf-token-1234");
  std::string zone = cf.addZone("cf-token-1234", "w.test");
  auto p = NewCloudflareDNSProvider(std::make_shared<platform::http::ClientDoer>(
                                        platform::http::ClientOptions{}),
                                    "cf-token-1234", cf.base());
  struct {
    std::string fqdn;
    std::vector<std::string> looked;  // the names asked for, in order
  } cases[] = {
      {"_acme-challenge.a.w.test", {"name=a.w.test", "name=w.test"}},
      {"_acme-challenge.a.w.test", {"name=w.test"}},
      {"_acme-challenge.w.test", {"name=w.test"}},
      {"_acme-challenge.b.w.test", {"name=w.test"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    auto id = p->Present(Context::Background(), c.fqdn, "v");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->rfind(zone + "/", 0), 0u) << *id;
    std::vector<std::string> looked;
    auto calls = cf.calls();
    for (size_t i = seen; i < calls.size(); ++i) {
      if (calls[i].method != "GET" || calls[i].path != "/zones") continue;
      const std::string& q = calls[i].query;
      looked.push_back(q.substr(0, q.find('&')));
    }
    seen = calls.size();
    EXPECT_EQ(looked, c.looked);
  }
}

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
  // Every TXT record went up in the zone with a TTL of 60, the wildcard's
  // and the base name's both at "_acme-challenge.w.test", and all are gone
  // again. (The other managed names can be issued by DNS-01 as well, so
  // their records are not counted here.)
  int created = 0;
  for (const auto& c : cf.calls()) {
    if (c.method != "POST") continue;
    EXPECT_EQ(c.path, "/zones/" + zone + "/dns_records");
    EXPECT_NE(c.body.find(R"("ttl":60)"), std::string::npos) << c.body;
    EXPECT_EQ(c.auth, "Bearer cf-token-1234");
    if (c.body.find(R"("name":"_acme-challenge.w.test")") != std::string::npos) ++created;
  }
  EXPECT_GE(created, 2);
  for (int i = 0; i < 100 && !cf.records(zone).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cf.records(zone).empty());
  EXPECT_TRUE((*m)->Close().ok());
}

// Rotations of a tunnel domain's ACME certificate at pebble, its DNS-01
// answers through the domain's own token: each gives a new serial and
// revokes the old one with the rotation's reason; a fourth superseding
// rotation (reason 4) in 7 days is refused while a key compromise (reason 1)
// still proceeds.
TEST_F(CloudflareDNSTest, RotationsRevokeTheOldSerialWithTheirReason) {
  StartPebble();
  testing::FakeCloudflare cf;
  const std::string token = "cf-rotate-token-abcdefghijkl";
  cf.addToken(token);
  cf.addZone(token, "rot.test");
  cf.mirrorTXT(mgmt_port_);
  Context ctx = Context::Background();
  auto st = store::Open(dir_ + "/qv.db");
  ASSERT_TRUE(st.ok()) << st.error();
  std::shared_ptr<store::Store> store = *st;
  ASSERT_TRUE(store->EnsureControlServer(ctx, "main", "dashboard.base.test").ok());
  std::shared_ptr<const secretbox::Box> box = *secretbox::New("k1", std::string(32, 'k'), {});
  store::TunnelDomain row;
  row.ID = "tdom_rot";
  row.Domain = "rot.test";
  row.ServerID = "srv_main";
  row.Origin = "api";
  row.DNSProvider = "cloudflare";
  row.Enabled = true;
  row.CertSource = "acme";
  row.CertStatus = "pending";
  auto sealed = box->Seal(secretbox::View(token), secretbox::View("tunnel_domain:" + row.ID));
  row.CloudflareTokenEnc = std::string(sealed->begin(), sealed->end());
  ASSERT_FALSE(store->CreateTunnelDomain(ctx, row));

  config::Config cfg;
  cfg.BaseDomain = "base.test";
  cfg.DashboardHost = "dashboard.base.test";
  cfg.DataDir = dir_;
  cfg.TLS.Mode = "acme";
  cfg.TLS.CA = DirectoryURL();
  cfg.TLS.Email = "ops@example.com";
  cfg.TLS.Storage = dir_ + "/certs";
  cfg.Cluster.PublicIPv4 = "127.0.0.1";
  auto resolver = platform::dns::Resolver::New({.Servers = {"127.0.0.1:" + std::to_string(dns_port_)}});
  ASSERT_TRUE(resolver.ok());
  auto doer = std::make_shared<platform::http::ClientDoer>(platform::http::ClientOptions{});
  auto logs = std::make_shared<log::MemorySink>();
  certs::domainStateOptions co;
  co.log = log::Logger(logs, {log::Level::kDebug});
  co.executor = rt_.executor();
  co.acme_http = Doer();
  co.resolver = *resolver;
  co.acme_timing.propagation_interval = 100ms;
  co.dns_for = [doer, base = cf.base()](std::string_view t) {
    return NewCloudflareDNSProvider(doer, std::string(t), base);
  };
  auto state = certs::NewDomainState(cfg, std::move(co));
  ASSERT_TRUE(state.ok()) << state.error();
  Deps d;
  d.Cfg = &cfg;
  d.Store = store;
  d.Box = box;
  d.Certs = *state;
  d.CloudflareAPIBase = cf.base();
  d.Executor = rt_.executor();
  d.Logger = log::Logger(logs, {log::Level::kDebug});
  // challtestsrv answers every A query with 127.0.0.1: the records check out.
  d.Resolver = NewDNSResolver(*resolver);
  d.Timing.Tick = 200ms;
  auto mgr = Manager::New(d);
  mgr->Start();  // the first check finds the records right: the first certificate

  auto serial = [&] { return store->GetTunnelDomain(ctx, row.ID)->CertSerial; };
  auto active = [&](const std::string& not_this) {
    for (int i = 0; i < 300; ++i) {
      auto r = store->GetTunnelDomain(ctx, row.ID);
      if (r.ok() && r->CertStatus == "active" && r->CertSerial != not_this) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(active("")) << store->GetTunnelDomain(ctx, row.ID)->CertStatus << " "
                          << store->GetTunnelDomain(ctx, row.ID)->CertError << "\n"
                          << logs->Contents();
  platform::http::ClientOptions mo;
  mo.ca_file = dir_ + "/ca.pem";
  platform::http::Client mgmt(mo);
  // pebble's answer for a serial, without white space.
  auto status = [&](const std::string& s) {
    platform::http::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(pebble_mgmt_port_) + "/cert-status-by-serial/" + s;
    auto r = mgmt.DoBlocking(ctx, req);
    std::string body = r.ok() ? r->body : r.error().Message();
    body.erase(std::remove_if(body.begin(), body.end(), ::isspace), body.end());
    return body;
  };
  auto rotate = [&](int reason) {
    auto [c, cancel] = WithTimeout(ctx, 120s);
    Error e = SyncWait(rt_.executor(), mgr->Rotate(c, row.ID, reason));
    cancel();
    return e;
  };
  std::string before = serial();
  EXPECT_THAT(status(before), ::testing::HasSubstr(R"("Status":"Valid")"));
  for (int reason : {4, 1, 4}) {
    Error rotated = rotate(reason);
    ASSERT_FALSE(rotated) << reason << ": " << rotated << "\n" << logs->Contents();
    ASSERT_TRUE(active(before)) << reason;
    std::string after = serial();
    EXPECT_NE(after, before);
    std::string old = status(before);
    EXPECT_THAT(old, ::testing::HasSubstr(R"("Status":"Revoked")")) << reason;
    EXPECT_THAT(old, ::testing::HasSubstr("\"Reason\":" + std::to_string(reason))) << old;
    before = after;
  }
  EXPECT_EQ(RotationsInWindow(store->GetTunnelDomain(ctx, row.ID)->RotationLog, SystemClock().Now()), 3);
  EXPECT_TRUE(Is(rotate(4), ErrRotationLimit));
  EXPECT_EQ(serial(), before);
  EXPECT_THAT(status(before), ::testing::HasSubstr(R"("Status":"Valid")"));
  ASSERT_FALSE(rotate(1));
  ASSERT_TRUE(active(before));
  EXPECT_THAT(status(before), ::testing::HasSubstr("\"Reason\":1"));
  mgr->Close(ctx);
  (*state)->close(ctx, 5s);
}

}  // namespace
}  // namespace qv::domainops
