#include "internal/server/certs/manager.h"

#include "internal/platform/acme/pebble_fixture_test.h"
#include "internal/server/store/store_core.h"

namespace qv::certs {
namespace {

using platform::acme::LeafNames;
using namespace std::chrono_literals;

std::string LeafPEM(const platform::tls::CertificatePtr& c) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c->LeafDER().data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->LeafDER().size()));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string out(d, n);
  BIO_free(b);
  X509_free(x);
  return out;
}

class Lookup final : public DomainLookup {
 public:
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context&,
                                                            std::string_view host) override {
    if (host != "shop.example.net") return store::ErrNotFound;
    store::ReservedDomain r;
    r.Kind = "custom";
    r.Hostname = std::string(host);
    r.VerifiedAt = std::chrono::system_clock::now();
    return r;
  }
};

TEST(ManagerConfig, ModesAndHelpers) {
  config::Config cfg;
  cfg.TLS.Mode = "cluster";
  auto m = Manager::NewWithOptions(cfg, {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "certs: unsupported tls.mode \"cluster\" (want off, manual or acme)");
  cfg.TLS.Mode = " ACME ";
  m = Manager::NewWithOptions(cfg, {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "certs: base_domain is required when TLS is enabled");
  cfg.TLS.Mode = "";
  m = Manager::NewWithOptions(cfg, {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Mode(), "off");
  auto off = (*m)->GetCertificate({"x.example.com", {}, ""});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "certs: TLS is disabled");

  auto a = challengeAddrs(":80", ":443");
  EXPECT_EQ(a.host, "");
  EXPECT_EQ(a.http_port, 80);
  EXPECT_EQ(a.https_port, 443);
  a = challengeAddrs("127.0.0.1:8080", "127.0.0.1:8443");
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.https_port, 8443);
  EXPECT_EQ(challengeAddrs("0.0.0.0:80", "0.0.0.0:443").host, "");
  EXPECT_EQ(challengeAddrs("nonsense", ":99999").http_port, 0);
  EXPECT_EQ(caURL(" Staging "), "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(caURL(""), "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(caURL(" https://CA.example/Dir "), "https://CA.example/Dir");
}

class ManagerPebbleTest : public platform::acme::PebbleTest {};

// Platform names from pebble through the process's own challenge listeners;
// a verified custom domain on demand; everything else the default
// (dashboard) certificate.
TEST_F(ManagerPebbleTest, ServesPlatformOnDemandAndDefaultCertificates) {
  StartPebble();
  config::Config cfg;
  cfg.BaseDomain = "QV.test.";
  cfg.TLS.Mode = " ACME ";
  cfg.TLS.CA = DirectoryURL();
  cfg.TLS.Email = "ops@example.com";
  cfg.TLS.Storage = dir_ + "/certs";
  certs::Options o;
  o.lookup = std::make_shared<Lookup>();
  o.acme_http = Doer();
  o.challenges = registry_;
  o.challenge_types = {"http-01"};
  auto m = Manager::NewWithOptions(cfg, o);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->Mode(), "acme");
  EXPECT_EQ((*m)->Managed(),
            (std::vector<std::string>{"qv.test", "dashboard.qv.test", "tcp.qv.test"}));
  ASSERT_TRUE((*m)->Start(Context::Background()).ok());
  EXPECT_EQ((*m)->Start(Context::Background()).Message(), "certs: already started");

  Result<platform::tls::CertificatePtr> dash = Error::New("not yet");
  for (int i = 0; i < 300 && !dash.ok(); ++i) {
    dash = (*m)->GetCertificate({"Dashboard.QV.test.", {"h2", "http/1.1"}, ""});
    if (!dash.ok()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dash.ok()) << dash.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*dash), "dashboard.qv.test"));
  for (int i = 0; i < 100 && !LeafNames(LeafPEM(*(*m)->GetCertificate({"tcp.qv.test", {}, ""})), "tcp.qv.test"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(LeafNames(LeafPEM(*(*m)->GetCertificate({"tcp.qv.test", {}, ""})), "tcp.qv.test"));

  auto shop = (*m)->GetCertificate({"shop.example.net", {"http/1.1"}, ""});
  ASSERT_TRUE(shop.ok()) << shop.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*shop), "shop.example.net"));

  struct {
    std::string host;
  } defaults[] = {{"nobody.example.net"}, {""}, {"203.0.113.9"}, {"random.qv.test"}};
  for (const auto& d : defaults) {
    auto got = (*m)->GetCertificate({d.host, {"http/1.1"}, ""});
    ASSERT_TRUE(got.ok()) << d.host << ": " << got.error();
    EXPECT_TRUE(LeafNames(LeafPEM(*got), "dashboard.qv.test")) << d.host;
  }
  auto alpn = (*m)->GetCertificate({"shop.example.net", {"acme-tls/1"}, ""});
  EXPECT_FALSE(alpn.ok());  // no challenge in progress for it
  (*m)->Close();
  (*m)->Close();
}

}  // namespace
}  // namespace qv::certs
