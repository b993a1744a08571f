/*
 * Drives the certificate manager through its public interface in each of its modes. One part
 * checks construction errors and the parsing helpers, one obtains real certificates from a pebble
 * CA, and the rest run manual mode on pairs that openssl writes to a temporary directory.
 * Handshakes are simulated by running GetCertificate to its end with a made-up hello and comparing
 * the leaf it returns. The file watcher is observed from outside, through the lines in a memory
 * log sink, so these tests depend on the exact wording of the messages.
 */
#include "internal/server/certs/manager.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/acme/pebble_fixture_test.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/certs/bundle.h"
#include "internal/server/certs/tunnel_domains.h"
#include "internal/server/store/store_core.h"

namespace qv::certs {
namespace {

using platform::acme::LeafNames;
using platform::acme::LeafPEM;
using platform::acme::Hello;
using namespace std::chrono_literals;


// The only custom domain on record is shop.example.net. Any other host is answered with
// ErrNotFound, which is what pushes unknown names to the default certificate in the pebble test.
class Lookup final : public DomainLookup {
 public:
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context&,
                                                            std::string_view host) override {
    if (host != "shop.example.net") return store::ErrNotFound;
    store::ReservedDomain r;
    r.Kind = "custom";
    r.Hostname = std::string(host);
    // The time marks the domain as verified; on-demand certificates are meant for verified domains
    // only.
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
  // Getting as far as the base_domain error shows that the mode was accepted after trimming and
  // case folding.
  cfg.TLS.Mode = " ACME ";
  m = Manager::NewWithOptions(cfg, {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "certs: base_domain is required when TLS is enabled");
  // An empty mode means off, and off needs no base domain: the same configuration that failed a
  // moment ago now builds.
  cfg.TLS.Mode = "";
  m = Manager::NewWithOptions(cfg, {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Mode(), "off");
  Runtime rt(1);
  // A manager in mode off still answers the callback, with an error instead of a null certificate,
  // and needs no Start for it.
  auto off = SyncWait(rt.executor(), (*m)->GetCertificate(Hello("x.example.com", {})));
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
  // An address without a port gives port 0 rather than an error, so callers have to treat 0 as
  // unusable.
  EXPECT_EQ(challengeAddrs("nonsense", ":99999").http_port, 0);
  EXPECT_EQ(caURL(" Staging "), "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(caURL(""), "https://acme-v02.api.letsencrypt.org/directory");
  // A URL is only trimmed. Lowering its case, as is done to match " Staging ", would change the
  // path /Dir.
  EXPECT_EQ(caURL(" https://CA.example/Dir "), "https://CA.example/Dir");
}

class ManagerPebbleTest : public platform::acme::PebbleTest {};

// Platform names from pebble through the process's own challenge listeners;
// a verified custom domain on demand; everything else the default
// (dashboard) certificate.
TEST_F(ManagerPebbleTest, ServesPlatformOnDemandAndDefaultCertificates) {
  StartPebble();
  config::Config cfg;
  // Upper case and the trailing dot must be gone from the managed names below: "QV.test." becomes
  // qv.test, and the unset dashboard and TCP hosts are derived from it.
  cfg.BaseDomain = "QV.test.";
  cfg.TLS.Mode = " ACME ";
  cfg.TLS.CA = DirectoryURL();
  cfg.TLS.Email = "ops@example.com";
  cfg.TLS.Storage = dir_ + "/certs";
  certs::Options o;
  o.lookup = std::make_shared<Lookup>();
  o.acme_http = Doer();
  // The registry is the fixture's, shared with the manager so that both sides work on the same
  // pending challenges.
  o.challenges = registry_;
  // Replaces the default order of HTTP-01, then TLS-ALPN-01, so issuance cannot succeed through
  // the other type.
  o.challenge_types = {"http-01"};
  auto m = Manager::NewWithOptions(cfg, o);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->Mode(), "acme");
  EXPECT_EQ((*m)->Managed(),
            (std::vector<std::string>{"qv.test", "dashboard.qv.test", "tcp.qv.test"}));
  ASSERT_TRUE((*m)->Start(Context::Background(), rt_.executor()).ok());
  EXPECT_EQ((*m)->Start(Context::Background(), rt_.executor()).Message(), "certs: already started");

  // Start returns before the certificates exist, so the handshake is repeated: up to 300 tries
  // with 100 ms between them, about 30 s plus the calls. The initial error only serves to enter
  // the loop.
  Result<platform::tls::CertificatePtr> dash = Error::New("not yet");
  for (int i = 0; i < 300 && !dash.ok(); ++i) {
    dash = RunCo((*m)->GetCertificate(Hello("Dashboard.QV.test.", {"h2", "http/1.1"})));
    if (!dash.ok()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dash.ok()) << dash.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*dash), "dashboard.qv.test"));
  // Success alone proves nothing here: until the name's own certificate arrives the manager may
  // serve the dashboard's as the default. The loop therefore looks at the names in the leaf.
  // Dereferencing the result relies on the dashboard certificate being there already.
  for (int i = 0; i < 100 && !LeafNames(LeafPEM(*RunCo((*m)->GetCertificate(Hello("tcp.qv.test", {})))), "tcp.qv.test"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(LeafNames(LeafPEM(*RunCo((*m)->GetCertificate(Hello("tcp.qv.test", {})))), "tcp.qv.test"));

  // No polling is needed: the handshake itself waits for the on-demand issuance.
  auto shop = RunCo((*m)->GetCertificate(Hello("shop.example.net", {"http/1.1"})));
  ASSERT_TRUE(shop.ok()) << shop.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*shop), "shop.example.net"));

  // Four ways to miss: a domain the lookup does not know, a hello without a name, an IP address,
  // and a random host under the base domain, which has no wildcard because no DNS provider is set.
  struct {
    std::string host;
  } defaults[] = {{"nobody.example.net"}, {""}, {"203.0.113.9"}, {"random.qv.test"}};
  for (const auto& d : defaults) {
    auto got = RunCo((*m)->GetCertificate(Hello(d.host, {"http/1.1"})));
    ASSERT_TRUE(got.ok()) << d.host << ": " << got.error();
    EXPECT_TRUE(LeafNames(LeafPEM(*got), "dashboard.qv.test")) << d.host;
  }
  // A hello offering only "acme-tls/1" is taken as a challenge, so it must not get the ordinary
  // certificate the shop obtained above.
  auto alpn = RunCo((*m)->GetCertificate(Hello("shop.example.net", {"acme-tls/1"})));
  EXPECT_FALSE(alpn.ok());  // no challenge in progress for it
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The second
  // call checks that closing twice is harmless.
  EXPECT_FALSE((*m)->Close());
  EXPECT_FALSE((*m)->Close());
}

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts lines, not occurrences. The match is a plain substring: "loaded TLS certificate" is also
// found in "reloaded TLS certificate".
int Count(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// One tunnel domain's installed certificate.
class OneDomainCertificate final : public DomainCertificates {
 public:
  OneDomainCertificate(std::string domain, platform::tls::CertificatePtr cert)
      : domain_(std::move(domain)), cert_(std::move(cert)) {}
  platform::tls::CertificatePtr serving(const std::string& domain) const override {
    return domain == domain_ ? cert_ : nullptr;
  }
  void close(const Context&) override {}

 private:
  std::string domain_;
  platform::tls::CertificatePtr cert_;
};

// Manual mode on openssl-made pairs, checked every 50 ms.
class ManualManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qv_manual_mgr_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Pairs a and b carry the same names but different keys, so one can replace the other; td is
    // for a separate domain. For "td" the command writes td.key and td.pem with the names td.test
    // and *.td.test.
    for (std::string n : {"a", "b", "td"}) {
      std::string d = n == "td" ? "td.test" : "m.test";
      ASSERT_EQ(std::system(("cd " + dir_ +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                             " -keyout " + n + ".key -out " + n + ".pem -days 30 -subj /CN=" + d +
                             " -addext subjectAltName=DNS:" + d + ",DNS:*." + d + " >/dev/null 2>&1")
                                .c_str()),
                0);
    }
    // The manager watches these copies; the originals stay intact as sources for Replace and for
    // comparison.
    std::filesystem::copy_file(dir_ + "/a.pem", dir_ + "/cert.pem");
    std::filesystem::copy_file(dir_ + "/a.key", dir_ + "/key.pem");
    cfg_.BaseDomain = "m.test";
    cfg_.TCPHost = "127.0.0.1";
    cfg_.TLS.Mode = "manual";
    // The spaces around the path are deliberate: loading works only if the setting is trimmed.
    cfg_.TLS.CertFile = " " + dir_ + "/cert.pem ";
    cfg_.TLS.KeyFile = dir_ + "/key.pem";
    cfg_.TLS.OnDemand = false;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Reads cfg_ and logs_ at the time of the call, so a test changes them first and then builds its
  // manager.
  Result<std::shared_ptr<Manager>> New() {
    Options o;
    o.log = log::Logger(logs_, {log::Level::kDebug});
    o.timing.manual_reload = 50ms;
    return Manager::NewWithOptions(cfg_, o);
  }
  // Returns the leaf's PEM or, on failure, the error's text, so a failed comparison prints the
  // reason.
  std::string Served(Manager& m, std::string host = "dashboard.m.test") {
    auto c = SyncWait(rt_.executor(), m.GetCertificate(Hello(host, {"h2", "http/1.1"})));
    return c.ok() ? LeafPEM(*c) : c.error().Message();
  }
  // Waits (at most 10 s) until the log holds the text n times.
  bool WaitLog(std::string_view text, int n = 1) {
    for (int i = 0; i < 500; ++i) {
      // Counts from the sink's beginning: a matching line logged before the call satisfies the
      // wait at once.
      if (Count(logs_->Lines(), text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Replace(const std::string& from, const std::string& to) {
    // Written beside and renamed over, as certificate tools do.
    std::filesystem::copy_file(dir_ + "/" + from, dir_ + "/tmp",
                               std::filesystem::copy_options::overwrite_existing);
    // Renaming within one directory swaps the file in a single step, so the watcher cannot read a
    // half-written one.
    std::filesystem::rename(dir_ + "/tmp", dir_ + "/" + to);
  }

  std::string dir_;
  config::Config cfg_;
  // As a fixture member it outlives the managers, which are locals of the test bodies and run
  // their tasks on it.
  Runtime rt_{1};
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
};

TEST_F(ManualManagerTest, ReplacedPairIsServedAndABrokenOneKeepsTheOldLoggedOnce) {
  auto m = New();
  ASSERT_TRUE(m.ok()) << m.error();
  // Checked before Start, because a later "reloaded" line would match this text too.
  EXPECT_EQ(Count(logs_->Lines(), "loaded TLS certificate"), 1);
  // The IP address TCP host is not probed; the pair covers every other host.
  EXPECT_EQ(Count(logs_->Lines(), "does not cover every platform host"), 0);
  ASSERT_NE((*m)->TLSConfig(), nullptr);
  EXPECT_EQ((*m)->TLSConfig()->options().next_protos, (std::vector<std::string>{"h2", "http/1.1"}));
  std::string a = ReadFile(dir_ + "/a.pem"), b = ReadFile(dir_ + "/b.pem");
  // The manual pair is served whatever the name, including an empty one and a domain it does not
  // cover.
  for (std::string host : {"dashboard.m.test", "m.test", "x.m.test", "", "shop.example.net"}) {
    EXPECT_EQ(Served(**m, host), a) << host;
  }
  ASSERT_TRUE((*m)->Start(Context::Background(), rt_.executor()).ok());

  // A new certificate with the old key: refused, the old one stays, logged once.
  Replace("b.pem", "cert.pem");
  ASSERT_TRUE(WaitLog("reloading TLS certificate failed; keeping the current certificate"));
  // 300 ms spans about six checks at 50 ms. A count still at 1 shows that an unchanged broken pair
  // is not reported again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(logs_->Lines(), "reloading TLS certificate failed"), 1);
  EXPECT_EQ(Served(**m), a);
  EXPECT_EQ(logs_->Contents().find("PRIVATE KEY"), std::string::npos);

  // Its key follows: the pair loads at the next check.
  Replace("b.key", "key.pem");
  ASSERT_TRUE(WaitLog("reloaded TLS certificate"));
  EXPECT_EQ(Served(**m), b);

  // A missing key file is logged once and changes nothing.
  std::filesystem::remove(dir_ + "/key.pem");
  ASSERT_TRUE(WaitLog("cannot read TLS certificate files; keeping the current certificate"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(logs_->Lines(), "cannot read TLS certificate files"), 1);
  EXPECT_EQ(Served(**m), b);
  // Restored as it was: the stamp is the one in service, nothing reloads.
  Replace("b.key", "key.pem");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Served(**m), b);
  EXPECT_TRUE((*m)->Reload().ok());
  EXPECT_TRUE((*m)->Close().ok());
  EXPECT_TRUE((*m)->Close().ok());
}

// Close waits for the file watcher and ends it (a pair replaced afterwards is
// not loaded); a second start, and any start after the close, is refused.
TEST_F(ManualManagerTest, CloseEndsTheWatcherAndAStartAfterItIsRefused) {
  auto m = New();
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_FALSE((*m)->Start(Context::Background(), rt_.executor()));
  Error again = (*m)->Start(Context::Background(), rt_.executor());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "certs: already started");
  // Between the two renames a check may see b.key beside a.pem. That load fails and keeps the old
  // pair, and the wait below lasts until both files match.
  Replace("b.key", "key.pem");
  Replace("b.pem", "cert.pem");
  ASSERT_TRUE(WaitLog("reloaded TLS certificate"));
  EXPECT_TRUE((*m)->Close().ok());
  // Counted after Close has returned, so a reload that was under way is included and the later
  // comparison can be exact.
  const int reloads = Count(logs_->Lines(), "reloaded TLS certificate");
  Replace("a.key", "key.pem");
  Replace("a.pem", "cert.pem");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(logs_->Lines(), "reloaded TLS certificate"), reloads);
  // The manager was both started and closed; the message shows that the closed state is reported
  // first.
  Error late = (*m)->Start(Context::Background(), rt_.executor());
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "certs: manager is closed");
}

// The leaf served for a platform host or a tunnel domain's apex, from memory;
// other names are refused with the reason.
TEST_F(ManualManagerTest, LeafForPlatformHostsAndApexesOnly) {
  // A name instead of the fixture's IP address makes the TCP host a platform host, which *.m.test
  // covers.
  cfg_.TCPHost = "tcp.m.test";
  Options o;
  o.log = log::Logger(logs_, {});
  types::TunnelDomain td;
  td.ID = "tdom_1";
  td.Name = "td.test";
  o.domains = std::make_shared<types::StaticDomains>(types::NewDomains({td}));
  auto m = Manager::NewWithOptions(cfg_, o);
  ASSERT_TRUE(m.ok()) << m.error();
  auto chain = parseChain(ReadFile(dir_ + "/a.pem"));
  ASSERT_TRUE(chain.ok()) << chain.error();
  std::string serial = CertSerial((*chain)[0].get());
  struct {
    std::string host, want;  // want: the serial, or the error's text
  } cases[] = {
      {"dashboard.m.test", serial},
      {" M.Test. ", serial},
      {"tcp.m.test", serial},
      {"", "certs: empty name"},
      {"x.m.test", "certs: x.m.test is not a platform or tunnel-domain apex"},
      {"x.td.test", "certs: x.td.test is not a platform or tunnel-domain apex"},
      {"shop.example", "certs: shop.example is not a platform or tunnel-domain apex"},
      // The manual pair does not cover the tunnel domain.
      {"td.test", "certs: no certificate for this domain: td.test"},
  };
  for (const auto& c : cases) {
    auto leaf = (*m)->LeafFor(c.host);
    EXPECT_EQ(leaf.ok() ? CertSerial(leaf->get()) : leaf.error().Message(), c.want) << c.host;
  }
  // Callers can tell a known domain that has no certificate yet from a refused name by the error's
  // identity, not just its text.
  EXPECT_TRUE(Is((*m)->LeafFor("td.test").error(), ErrNoCertificate));

  // With the tunnel domain's own certificate installed, that is what its
  // apex serves and what LeafFor gives, manual files or not.
  auto installed = platform::tls::Certificate::FromPEM(ReadFile(dir_ + "/td.pem"), ReadFile(dir_ + "/td.key"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  o.tunnel_domains = std::make_shared<OneDomainCertificate>("td.test", *installed);
  auto with = Manager::NewWithOptions(cfg_, o);
  ASSERT_TRUE(with.ok()) << with.error();
  auto td_chain = parseChain(ReadFile(dir_ + "/td.pem"));
  ASSERT_TRUE(td_chain.ok());
  // The handshake and LeafFor must agree on the certificate. The whole file can be compared
  // because a self-signed pair has a single certificate in it.
  EXPECT_EQ(Served(**with, "td.test"), ReadFile(dir_ + "/td.pem"));
  auto leaf = (*with)->LeafFor("td.test");
  ASSERT_TRUE(leaf.ok()) << leaf.error();
  EXPECT_EQ(CertSerial(leaf->get()), CertSerial((*td_chain)[0].get()));
  EXPECT_EQ(CertSerial((*with)->LeafFor("m.test")->get()), serial);

  // Without any ACME configuration a hello that offers only "acme-tls/1" is
  // no challenge: it is served like any other.
  auto alpn = SyncWait(rt_.executor(), (*with)->GetCertificate(Hello("m.test", {"acme-tls/1"})));
  ASSERT_TRUE(alpn.ok()) << alpn.error();
  EXPECT_EQ(LeafPEM(*alpn), ReadFile(dir_ + "/a.pem"));
  cfg_.TLS.Mode = "off";
  auto off = Manager::NewWithOptions(cfg_, {});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)->LeafFor("m.test").error().Message(), "certs: TLS is disabled");
}

TEST_F(ManualManagerTest, CoverageWarningNamesTheHostAndWhy) {
  // The space that ends each "missing=" text pins the end of the list: "missing=m.test " does not
  // match "missing=m.test,*.m.test". In the second case the wildcard covers the probe name and the
  // dashboard is listed, which leaves only the apex missing.
  struct {
    const char* name;
    std::string base, sans;
    std::vector<std::string> want;  // in the warning line; empty: no warning
  } cases[] = {
      {"wildcard over a single label", "localhost",
       "DNS:localhost,DNS:*.localhost,DNS:dashboard.localhost",
       {"missing=*.localhost ", "*.localhost (tested as quorvane-probe.localhost)",
        "the wildcard *.localhost stands directly over the single label",
        "names=localhost,*.localhost,dashboard.localhost"}},
      {"wildcard without the apex", "m.test", "DNS:*.m.test,DNS:dashboard.m.test",
       {"missing=m.test ", "m.test: the wildcard *.m.test covers the names one label below m.test, "
                           "never m.test itself"}},
      {"another domain's names", "m.test", "DNS:other.test",
       {"missing=m.test,*.m.test,dashboard.m.test ", "m.test: no name of the certificate matches it",
        "*.m.test (tested as quorvane-probe.m.test): no name of the certificate matches it"}},
      {"apex and wildcard", "m.test", "DNS:m.test,DNS:*.m.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the pair from SetUp. The common name c.test is none of the expected hosts, so
    // coverage rests on the subjectAltName entries.
    ASSERT_EQ(std::system(("cd " + dir_ +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                           " -keyout key.pem -out cert.pem -days 30 -subj /CN=c.test"
                           " -addext subjectAltName=" + c.sans + " >/dev/null 2>&1")
                              .c_str()),
              0);
    cfg_.BaseDomain = c.base;
    cfg_.DashboardHost = "dashboard." + c.base;
    // A fresh sink for each case, so that a warning from an earlier one cannot be found again.
    logs_ = std::make_shared<log::MemorySink>();
    auto m = New();
    ASSERT_TRUE(m.ok()) << m.error();
    std::string line;
    for (const auto& l : logs_->Lines()) {
      if (l.find("does not cover every platform host") != std::string::npos) line = l;
    }
    // Needed because the loop over an empty want checks nothing.
    if (c.want.empty()) {
      EXPECT_EQ(line, "");
    }
    for (const auto& w : c.want) EXPECT_THAT(line, ::testing::HasSubstr(w));
    EXPECT_FALSE((*m)->Close());
  }
}

TEST_F(ManualManagerTest, ConstructionNeedsBothFilesAndALoadablePair) {
  // In order: no certificate path, a key path that is blank once trimmed, a missing file, and a
  // key belonging to another certificate.
  struct {
    std::string cert, key, want;
  } cases[] = {
      {"", dir_ + "/key.pem", "certs: tls.cert_file and tls.key_file are required when tls.mode is manual"},
      {dir_ + "/cert.pem", " ", "certs: tls.cert_file and tls.key_file are required when tls.mode is manual"},
      {dir_ + "/nope.pem", dir_ + "/key.pem", "certs: loading tls.cert_file \"" + dir_ + "/nope.pem\""},
      {dir_ + "/cert.pem", dir_ + "/b.key", "certs: loading tls.cert_file \"" + dir_ + "/cert.pem\""},
  };
  for (const auto& c : cases) {
    cfg_.TLS.CertFile = c.cert;
    cfg_.TLS.KeyFile = c.key;
    auto m = New();
    ASSERT_FALSE(m.ok()) << c.cert;
    // rfind from position 0 is a prefix test; the cause that follows the path is left open.
    EXPECT_EQ(m.error().Message().rfind(c.want, 0), 0u) << m.error();
  }
  cfg_.TLS.Mode = "acme";
  cfg_.TLS.Storage = dir_ + "/storage";
  // Construction must succeed without fetching this directory; the leftover manual file settings
  // play no part in ACME mode.
  cfg_.TLS.CA = "https://127.0.0.1:1/dir";
  auto acme = Manager::NewWithOptions(cfg_, {});
  ASSERT_TRUE(acme.ok()) << acme.error();
  EXPECT_EQ((*acme)->Reload().Message(), "certs: reload is only supported with tls.mode manual");
}

}  // namespace
}  // namespace qv::certs
