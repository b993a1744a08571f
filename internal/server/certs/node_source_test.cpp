/*
 * Drives a node's certificate source through pushed bundles, expiry checks and on-demand issuance,
 * calling its methods directly instead of opening TLS connections. In-memory fakes supply the
 * bundle store, the domain mirror and the log, and pebble acts as the CA where a certificate is
 * really issued. The fixture owns these fakes, so they outlive a source and a second one can take
 * over from the first. Results are read from the returned errors, the captured log lines and the
 * look-up or order counters, so rewording a message or a log field breaks assertions here.
 */
#include "internal/server/certs/node_source.h"

#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/acme/pebble_fixture_test.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/store/store_core.h"

namespace qv::certs {
namespace {

using platform::acme::LeafNames;
using platform::acme::LeafPEM;
using platform::tls::CertificatePtr;
using namespace std::chrono_literals;


// A file that can't be opened gives an empty string and no failure here; it then shows up as a
// refused SetBundle in the calling test.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The node's bundle files, in memory.
class MemoryBundles final : public BundleStore {
 public:
  Error Load(std::map<std::string, DomainBundle>* out) override {
    // The whole map is copied under the lock, replacing whatever out held before.
    std::lock_guard lk(mu);
    *out = held;
    return {};
  }
  Error Save(const std::string& domain, const DomainBundle& b) override {
    std::lock_guard lk(mu);
    // A later push for the same domain overwrites the earlier entry, so there is one bundle per
    // domain.
    held[domain] = b;
    return {};
  }
  Error Delete(const std::string& domain) override {
    std::lock_guard lk(mu);
    // erase returns how many entries went; zero becomes the wrapped ErrBundleNotExist that the
    // interface promises for a missing entry.
    if (held.erase(domain) == 0) return Wrap(ErrBundleNotExist, domain);
    return {};
  }
  std::mutex mu;
  std::map<std::string, DomainBundle> held;
};

// The node's reservation mirror: verified custom domains by name.
class Mirror final : public DomainLookup {
 public:
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context&,
                                                            std::string_view host) override {
    // Counted before the search, so misses count too. An unchanged counter therefore proves that
    // the answer came without asking the mirror.
    ++lookups;
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return store::ErrNotFound;
    store::ReservedDomain r;
    r.Kind = "custom";
    r.Hostname = it->first;
    // A host mapped to false is returned as registered but with VerifiedAt unset, which is refused
    // with a different text from a host that isn't found at all.
    if (it->second) r.VerifiedAt = std::chrono::system_clock::now();
    return r;
  }
  std::map<std::string, bool> hosts;  // host -> verified
  // Atomic because a look-up may run on another thread than the test that reads the count.
  std::atomic<int> lookups{0};
};

// Two tunnel domains, so that one (d.test) can get a bundle while the other (e.test) stays without
// and shows the refusal for a domain still waiting for its push.
std::shared_ptr<types::StaticDomains> TwoDomains() {
  types::TunnelDomain d, e;
  d.Name = "d.test";
  e.Name = "e.test";
  return std::make_shared<types::StaticDomains>(types::NewDomains({d, e}));
}

class NodeSourceTest : public platform::acme::PebbleTest {
 protected:
  void SetUp() override {
    PebbleTest::SetUp();
    // Two self-signed pairs for the same names but with different keys and serials, so that
    // replacing one by two counts as a new certificate. The 20 days of validity are what the
    // expiry test calculates with.
    for (std::string n : {"one", "two"}) {
      ASSERT_TRUE(platform::acme::Shell(
          "cd " + dir_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
          " -keyout " + n + ".key -out " + n + ".pem -days 20 -subj /CN=d.test"
          " -addext subjectAltName=DNS:d.test,DNS:*.d.test >/dev/null 2>&1"));
    }
    cfg_.Mode = "node";
    cfg_.TLS.Mode = "cluster";
    cfg_.DataDir = dir_ + "/data";
  }
  // Every call builds a fresh source over the same mirror, store and log, so calling it again
  // after dropping the first source plays a restart. It reads cfg_ at the time of the call; tests
  // must change the configuration before it.
  Result<std::shared_ptr<NodeSource>> New() {
    NodeSourceOptions o;
    o.acme_http = Doer();
    o.challenges = registry_;
    o.challenge_types = {"http-01"};
    o.clock = &clock_;
    return NodeSource::New(cfg_, mirror_, TwoDomains(), bundles_, log::Logger(logs_, {log::Level::kDebug}), o);
  }
  // Blocks until the GetCertificate coroutine has finished. The ALPN list matters: offering
  // acme-tls/1 asks for a challenge certificate instead of the host's own.
  Result<CertificatePtr> Hello(NodeSource& s, std::string name, std::vector<std::string> alpn = {"h2"}) {
    platform::tls::ClientHelloInfo h;
    h.server_name = std::move(name);
    h.alpn = std::move(alpn);
    return RunCo(s.GetCertificate(h));
  }
  // Counts lines, not occurrences, over the whole test so far. Expected numbers therefore add up:
  // a second warning is checked as 2, not as 1.
  int Logged(std::string_view text) {
    int n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  config::Config cfg_;
  // Starts at the real time, so that freshly issued certificates are valid under it, and then
  // moves only by Advance. Sources keep a pointer to it; it has to outlive them, which holds
  // because tests keep their sources in local variables.
  FakeClock clock_{Time(std::chrono::system_clock::now())};
  std::shared_ptr<Mirror> mirror_ = std::make_shared<Mirror>();
  std::shared_ptr<MemoryBundles> bundles_ = std::make_shared<MemoryBundles>();
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
};

// A control-server mode is refused when the source is built, while a node with TLS off still gets
// a working object whose calls turn into refusals or do nothing.
TEST_F(NodeSourceTest, ModesOffAndControlModes) {
  cfg_.TLS.Mode = "acme";
  auto bad = New();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "certs: an edge node needs tls.mode cluster (or off), not \"acme\"");
  // The spaces and the capital check that the mode is trimmed and compared without regard to case.
  cfg_.TLS.Mode = " Off ";
  auto off = New();
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)->TLSConfig(), nullptr);
  EXPECT_EQ(Hello(**off, "d.test").error().Message(), "certs: TLS is disabled");
  auto next = platform::http::Func([](Context, platform::http::Request&, platform::http::ResponseWriter&)
                                       -> boost::asio::awaitable<void> { co_return; });
  // With TLS off the very same handler comes back, unwrapped, so plain HTTP requests take no
  // detour.
  EXPECT_EQ((*off)->HTTPChallengeHandler(next), next);
  (*off)->SetACME("ops@example.com", "staging");
  EXPECT_EQ(Logged("on-demand certificates enabled"), 0);
}

TEST_F(NodeSourceTest, PushedBundlesServeTheirDomainsAndSurviveARestart) {
  auto s = New();
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_NE((*s)->TLSConfig(), nullptr);
  EXPECT_EQ((*s)->TLSConfig()->options().next_protos,
            (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
  std::string one = Read(dir_ + "/one.pem"), key = Read(dir_ + "/one.key");
  ASSERT_TRUE((*s)->SetBundle("D.test.", one, key).ok());
  ASSERT_TRUE((*s)->SetBundle("d.test", one, key).ok());  // the same serial logs nothing
  // One line for two calls also shows that "D.test." and "d.test" reach the same entry; otherwise
  // the second call would have logged an installation of its own.
  EXPECT_EQ(Logged("installed certificate bundle"), 1);
  // The bundle found under d.test also answers for a name one label below it, again whatever the
  // case or trailing dot.
  for (std::string host : {"d.test", "x.D.test."}) {
    auto c = Hello(**s, host);
    ASSERT_TRUE(c.ok()) << host << ": " << c.error();
    EXPECT_EQ(LeafPEM(*c), one);
  }
  // A tunnel domain without a bundle fails its handshakes, ACME or not.
  EXPECT_EQ(Hello(**s, "y.e.test").error().Message(), "certs: no certificate for e.test yet");
  EXPECT_EQ(Hello(**s, "").error().Message(), "certs: a server name (SNI) is required");
  EXPECT_EQ(Hello(**s, "shop.example.net").error().Message(),
            "certs: no certificate for \"shop.example.net\"");
  // The bundle for d.test is held at this point, yet a challenge handshake must not be answered
  // with it.
  EXPECT_EQ(Hello(**s, "d.test", {"acme-tls/1"}).error().Message(),
            "certs: no ACME challenge configured");
  // A pair for another name is refused and changes nothing.
  EXPECT_TRUE(Is((*s)->SetBundle("e.test", one, key), ErrInvalidCertificate));
  auto inv = (*s)->Inventory();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].Domain, "d.test");
  EXPECT_FALSE(inv[0].Serial.empty());
  auto b = (*s)->Bundle("D.TEST");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Serial, inv[0].Serial);
  // The raw digest of 32 bytes, not its 64 hex digits.
  EXPECT_EQ(b->LeafSHA256.size(), 32u);

  // The stored bundle serves after a restart.
  s->reset();
  // The old source is gone by now, so what the new one serves can only have come from bundles_.
  auto again = New();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Logged("loaded stored certificate bundle"), 1);
  auto c = Hello(**again, "z.d.test");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(LeafPEM(*c), one);
  (*again)->RemoveBundle("d.test");
  (*again)->RemoveBundle("d.test");  // nothing held: nothing logged
  EXPECT_EQ(Logged("removed certificate bundle"), 1);
  // Removal has to reach the store as well as the memory, or the bundle would come back at the
  // next restart.
  EXPECT_TRUE(bundles_->held.empty());
  EXPECT_EQ(Hello(**again, "d.test").error().Message(), "certs: no certificate for d.test yet");
}

// Moves the clock over one certificate's life and runs each check twice: the first run may warn,
// the second must stay silent.
TEST_F(NodeSourceTest, EachExpiryIsWarnedOncePerSerial) {
  auto s = New();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->SetBundle("d.test", Read(dir_ + "/one.pem"), Read(dir_ + "/one.key")).ok());
  (*s)->checkExpiry();
  EXPECT_EQ(Logged("certificate bundle expires soon"), 0);  // 20 days left
  // 20 - 7 leaves 13 days, which is already inside the warning period, while the full 20 were not.
  clock_.Advance(24h * 7);
  (*s)->checkExpiry();
  (*s)->checkExpiry();
  EXPECT_EQ(Logged("certificate bundle expires soon"), 1);
  // 7 + 14 = 21 days have passed, one more than the validity. Expiry is reported although the same
  // serial was already warned about as expiring soon.
  clock_.Advance(24h * 14);
  (*s)->checkExpiry();
  (*s)->checkExpiry();
  EXPECT_EQ(Logged("certificate bundle has expired"), 1);
  // A new serial (already expired too): reported afresh.
  ASSERT_TRUE((*s)->SetBundle("d.test", Read(dir_ + "/two.pem"), Read(dir_ + "/two.key")).ok());
  EXPECT_EQ(Logged("installing an expired certificate bundle"), 1);
  (*s)->checkExpiry();
  // One from the first serial plus one from the second; the repeated checks added nothing.
  EXPECT_EQ(Logged("certificate bundle has expired"), 2);
}

TEST_F(NodeSourceTest, OnDemandAfterSetACMEForVerifiedCustomDomainsOnly) {
  StartPebble();
  mirror_->hosts = {{"shop.example.net", true}, {"new.example.net", false}};
  auto s = New();
  ASSERT_TRUE(s.ok());
  (*s)->Start(Context::Background(), rt_.LoopExecutor(0));
  (*s)->SetACME(" ops@example.com ", DirectoryURL());
  (*s)->SetACME("ops@example.com", DirectoryURL());  // the same settings build nothing
  // The first call's address has spaces around it, so a single line shows that settings are
  // compared after trimming.
  EXPECT_EQ(Logged("on-demand certificates enabled for custom domains"), 1);
  // The first handshake waits for the issuance and returns the new certificate itself.
  auto shop = Hello(**s, "shop.example.net");
  ASSERT_TRUE(shop.ok()) << shop.error();
  EXPECT_TRUE(LeafNames(LeafPEM(*shop), "shop.example.net"));
  EXPECT_EQ(Logged("TLS certificate obtained"), 1);

  // The texts show where a name is stopped: the first two are refused by the on-demand decision,
  // the IP address and the name under a tunnel domain before it, with the plain
  // missing-certificate errors.
  struct {
    std::string host, want;
  } refused[] = {
      {"new.example.net", "certificate not allowed for this host: new.example.net is not verified yet"},
      {"nobody.example.net", "certificate not allowed for this host: nobody.example.net is not a registered domain"},
      {"203.0.113.9", "certs: no certificate for \"203.0.113.9\""},
      {"y.e.test", "certs: no certificate for e.test yet"},
  };
  for (const auto& r : refused) {
    auto got = Hello(**s, r.host);
    ASSERT_FALSE(got.ok()) << r.host;
    EXPECT_EQ(got.error().Message(), r.want);
  }
  // The refusal of an unregistered name is cached: no second look-up.
  int before = mirror_->lookups.load();
  EXPECT_FALSE(Hello(**s, "nobody.example.net").ok());
  EXPECT_EQ(mirror_->lookups.load(), before);
  // The inventory covers pushed bundles; a certificate obtained on demand must not appear in it.
  EXPECT_TRUE((*s)->Inventory().empty() || (*s)->Inventory()[0].Domain != "shop.example.net");
  EXPECT_TRUE((*s)->Close().ok());
  (*s)->SetACME("other@example.com", DirectoryURL());  // after Close: nothing
  EXPECT_EQ(Logged("on-demand certificates enabled for custom domains"), 1);
}

// What needs no look-up is decided on the asking loop (decideNow settles
// it); only a name that needs the mirror's answer is left for the pool.
TEST_F(NodeSourceTest, DecisionsWithoutALookUpAreSettledAtOnce) {
  mirror_->hosts = {{"shop.example.net", true}};
  auto s = New();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->decide(Context::Background(), "shop.example.net").ok());  // cached from here
  // Read after the approving call, whose own look-up must not count against the cases below.
  int looked = mirror_->lookups.load();
  struct {
    std::string host;
    bool settled;
    std::string want;  // the refusal's text; empty: approved
  } cases[] = {
      {"shop.example.net", true, ""},
      {"Shop.Example.Net.", true, ""},
      {"203.0.113.9", true, "certificate not allowed for this host: 203.0.113.9 is an IP address"},
      {"x.d.test", true, "certificate not allowed for this host: x.d.test lies under a tunnel domain"},
      {"other.example.net", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    pendingLookup next;
    // An empty optional means that a look-up is still needed. A filled one is the decision, where
    // an approval is an Error without text, hence the empty want in the table.
    std::optional<Error> got = (*s)->decideNow(c.host, &next);
    ASSERT_EQ(got.has_value(), c.settled);
    if (got) {
      EXPECT_EQ(got->Message(), c.want);
    } else {
      EXPECT_EQ(next.host, c.host);
    }
  }
  // Holds for other.example.net too: decideNow only fills next and leaves the look-up to
  // decideStored.
  EXPECT_EQ(mirror_->lookups.load(), looked);
}

// A flood of unknown names empties the look-up limiter while a held
// on-demand certificate is due: the renewal check decides it all the same
// (a renewal takes no token), renews it, and drops it once the mirror says
// it is no longer verified, while handshakes for new names stay limited.
TEST_F(NodeSourceTest, RenewalUnderALookupFloodKeepsTheHeldCertificate) {
  // The second argument is 90 days in seconds, the certificate lifetime that the 70-day jump below
  // relies on: renewal is due after 60 days, expiry comes after 90.
  StartPebble({}, 90 * 24 * 3600);
  mirror_->hosts = {{"shop.example.net", true}};
  cfg_.TLS.Email = "ops@example.com";
  NodeSourceOptions o;
  o.acme_http = Doer();
  o.challenges = registry_;
  o.challenge_types = {"http-01"};
  o.clock = &clock_;
  // Short because the loops below wait in real time while clock_ stands still.
  o.cache_timing.renew_check = 100ms;
  auto s = NodeSource::New(cfg_, mirror_, TwoDomains(), bundles_,
                           log::Logger(logs_, {log::Level::kDebug}), o);
  ASSERT_TRUE(s.ok());
  (*s)->SetACME("ops@example.com", DirectoryURL());
  auto held = Hello(**s, "shop.example.net");
  ASSERT_TRUE(held.ok()) << held.error();

  // Due (two thirds of 90 days) and the cached approval long gone; the
  // clock stands still, so the limiter gets no token back.
  clock_.Advance(24h * 70);
  // Each name is new, so no cached refusal can answer for it and each call asks the limiter for a
  // token.
  for (int i = 0; i < 150; ++i) {
    (void)(*s)->decide(Context::Background(), "flood" + std::to_string(i) + ".example.org");
  }
  // Proves that the limiter is really empty before the renewal starts; without this the test could
  // pass with tokens left.
  ASSERT_TRUE(Is((*s)->decide(Context::Background(), "one-more.example.org"), ErrLookupLimit));
  (*s)->Start(Context::Background(), rt_.LoopExecutor(0));  // the renewal checks from here
  std::string renewed = LeafPEM(*held);
  // Polls for up to 300 x 100 ms = 30 s and stops at the first different leaf. Every handshake on
  // the way must succeed, so the held certificate has to keep serving until its replacement is
  // there.
  for (int i = 0; i < 300 && renewed == LeafPEM(*held); ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = Hello(**s, "shop.example.net");
    ASSERT_TRUE(now.ok()) << now.error();
    renewed = LeafPEM(*now);
  }
  EXPECT_NE(renewed, LeafPEM(*held)) << "not renewed under the flood";
  EXPECT_TRUE(Is((*s)->decide(Context::Background(), "two-more.example.org"), ErrLookupLimit));

  // The domain loses its verification: once the renewal's cached approval
  // is gone, the next check drops it.
  mirror_->hosts["shop.example.net"] = false;
  // Long enough to outlast the approval cached by the renewal; before that, the changed mirror
  // would not be asked.
  clock_.Advance(61s);
  for (int i = 0; i < 100 && Hello(**s, "shop.example.net").ok(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto gone = Hello(**s, "shop.example.net");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(),
            "certificate not allowed for this host: shop.example.net is not verified yet");
  EXPECT_TRUE((*s)->Close().ok());
}

// Counts the orders that pebble created.
class CountedOrders final : public platform::http::HTTPDoer {
 public:
  explicit CountedOrders(std::shared_ptr<platform::http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<platform::http::ClientResponse> Do(const Context& ctx,
                                            const platform::http::ClientRequest& req) override {
    auto r = inner_->Do(ctx, req);
    // Status 201 means that the order was created, so a rejected request, such as one repeated for
    // a stale nonce, doesn't count.
    if (r.ok() && r->status == 201 && req.url.ends_with("/order-plz")) ++orders;
    return r;
  }
  std::atomic<int> orders{0};

 private:
  std::shared_ptr<platform::http::HTTPDoer> inner_;
};

// A verified custom domain whose DNS points elsewhere: its first handshake
// orders and fails, the failure is logged once at warning level with the
// CA's error, and the handshakes after it fail at once without an order
// until the name's back-off is over.
TEST_F(NodeSourceTest, AFailedOnDemandIssuanceIsNotOrderedAgainAtEveryHandshake) {
  StartPebble();
  PointAt("elsewhere.example.net", "127.0.0.2");
  mirror_->hosts = {{"elsewhere.example.net", true}};
  auto orders = std::make_shared<CountedOrders>(Doer());
  NodeSourceOptions o;
  o.acme_http = orders;
  o.challenges = registry_;
  o.challenge_types = {"http-01"};
  // Far longer than the test runs, so all 30 handshakes fall inside the first back-off.
  o.cache_timing.backoff_min = 1h;
  auto s = NodeSource::New(cfg_, mirror_, TwoDomains(), bundles_,
                           log::Logger(logs_, {log::Level::kDebug}), o);
  ASSERT_TRUE(s.ok());
  (*s)->SetACME("ops@example.com", DirectoryURL());
  for (int i = 0; i < 30; ++i) {
    // Capitals and the trailing dot must not open a second back-off entry; the errors name the
    // host in its folded form.
    auto got = Hello(**s, "Elsewhere.Example.Net.");
    ASSERT_FALSE(got.ok());
    // The first handshake makes the attempt and gets its failure; the others get the back-off text
    // with the time of the next try.
    if (i > 0) {
      EXPECT_EQ(got.error().Message().rfind("acme: obtaining elsewhere.example.net failed; next try at ", 0), 0u)
          << got.error();
    }
  }
  EXPECT_EQ(orders->orders.load(), 1);
  // Matches the level, the fields and their order, but ends right before the CA's error type,
  // which is left open.
  EXPECT_EQ(Logged("level=WARN msg=\"obtaining on-demand TLS certificate failed; trying again after "
                   "the back-off\" component=certs name=elsewhere.example.net error=\"acme: "
                   "http-01 challenge of elsewhere.example.net: acme: urn:ietf:params:acme:error:"),
            1)
      << ::testing::PrintToString(logs_->Lines());
  // The first wait equals backoff_min, and the single line confirms that no later handshake
  // started another one.
  EXPECT_EQ(Logged("retry_in=1h0m0s"), 1);
  EXPECT_TRUE((*s)->Close().ok());
}

}  // namespace
}  // namespace qv::certs
