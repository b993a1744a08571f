/*
 * Tests the on-demand decision against a fake store and a fake clock, with the real decision cache
 * and limiter in between. Most tests go through decide and compare whole messages; one takes
 * decideNow and decideStored apart to show where the store is reached. The fake store counts its
 * calls, which is how the tests tell a cached or early answer from a fresh look-up. Time stands
 * still unless a test advances it, so cache expiry and the limiter's refill are exact.
 */
#include "internal/server/certs/decide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/server/store/store_core.h"

namespace qv::certs {
namespace {

using namespace std::chrono_literals;

// An in-memory store that answers from rows by exact host name, so a decision finds its row only
// if it asks with the normalised spelling. Rows, the counter and the down switch are open for
// tests to change between decisions.
class FakeLookup final : public DomainLookup {
 public:
  Result<store::ReservedDomain> GetReservedDomainByHostname(const Context&,
                                                            std::string_view host) override {
    // Counted before the failure switch, so look-ups that fail are included in the total.
    ++calls;
    if (down) return Error::New("database is locked");
    auto it = rows.find(std::string(host));
    if (it == rows.end()) return store::ErrNotFound;
    return it->second;
  }
  std::map<std::string, store::ReservedDomain> rows;
  std::atomic<int> calls{0};
  bool down = false;
};

// Gives each test its own policy, store, cache and limiter. The clock is declared before the
// policy because the policy and its limiter use it and must be destroyed first.
class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.base = "example.com";
    p.exactHosts = {"example.com", "dashboard.example.com", "tcp.example.com"};
    p.cnameTarget = "custom.example.com";
    // Stands for a platform without a wildcard certificate, so that reserved subdomains reach the
    // store as well.
    p.reservedOnDemand = true;
    types::TunnelDomain own, other;
    own.Name = "example.com";
    own.Default = true;
    other.ID = "tdom_1";
    other.Name = "tunnels.example.org";
    p.domains = std::make_shared<types::StaticDomains>(types::NewDomains({own, other}));
    p.protectedSet.Hosts = {"protected.example.net"};
    p.lookup = lookup;
    p.decisions = std::make_unique<decisionCache>(10000);
    // Run by the fake clock, the limiter grants 100 look-ups at once and then nothing until a test
    // advances the time.
    p.lookups = std::make_unique<ratelimit::Limiter>(50, 100, clock);
    p.clock = &clock;
    Reserve("shop.example.net", "custom", true);
    Reserve("new.example.net", "custom", false);
    Reserve("alice.example.com", "subdomain", true);
    // The kind does not fit the place: outside the base domain a decision wants "custom", so this
    // row is refused although it is verified.
    Reserve("sub-as-custom.example.net", "subdomain", true);
  }
  // Overwrites an existing row, so a second call with verified set turns an unverified host into a
  // verified one.
  void Reserve(std::string host, std::string kind, bool verified) {
    store::ReservedDomain r;
    r.UserID = 7;
    r.Kind = std::move(kind);
    r.Hostname = host;
    if (verified) r.VerifiedAt = clock.Now();
    lookup->rows[host] = r;
  }
  // Asks as a handshake, decide's default, so each uncached name that needs the store takes a
  // token. An empty string means approved.
  std::string Decide(std::string_view host) {
    Error e = p.decide(Context::Background(), host);
    if (!e) return "";
    return e.Message();
  }
  FakeClock clock;
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  onDemandPolicy p;
};

// Each case is refused by the name's own rules, and the zero call count proves that the store was
// not asked. The mixed-case host with a trailing dot shows that messages carry the normalised
// name.
TEST_F(DecideTest, RefusalsBeforeAnyLookup) {
  const std::string pre = "certificate not allowed for this host: ";
  struct {
    std::string host, want;
  } cases[] = {
      {"203.0.113.5", pre + "203.0.113.5 is an IP address"},
      {"2001:db8::1", pre + "2001:db8::1 is an IP address"},
      {"Dashboard.Example.com.", pre + "dashboard.example.com is a platform host"},
      {"tcp.example.com", pre + "tcp.example.com is a platform host"},
      {"example.com", pre + "example.com is a platform host"},
      {"custom.example.com", pre + "custom.example.com is a platform host"},
      {"ab.example.com", pre + "ab.example.com cannot be a reserved subdomain"},
      {"a.b.example.com", pre + "a.b.example.com cannot be a custom domain"},
      {"x.tunnels.example.org", pre + "x.tunnels.example.org lies under a tunnel domain"},
      {"www.protected.example.net", pre + "www.protected.example.net is a protected host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(c.host), c.want) << c.host;
  }
  EXPECT_EQ(lookup->calls.load(), 0);

  p.reservedOnDemand = false;  // a wildcard platform certificate covers every label
  // The same name has a verified row in the store, yet the refusal comes before any look-up.
  EXPECT_EQ(Decide("alice.example.com"),
            pre + "alice.example.com is a tunnel host covered by the platform certificate");
  EXPECT_EQ(lookup->calls.load(), 0);
}

TEST_F(DecideTest, ApprovalsAndCachedRefusals) {
  EXPECT_EQ(Decide("Shop.Example.NET."), "");
  EXPECT_EQ(Decide("shop.example.net"), "");  // cached under the normalised name
  EXPECT_EQ(lookup->calls.load(), 1);
  EXPECT_EQ(Decide("alice.example.com"), "");
  EXPECT_EQ(Decide("sub-as-custom.example.net"),
            "certificate not allowed for this host: sub-as-custom.example.net is not a custom domain");
  EXPECT_EQ(Decide("nobody.example.net"),
            "certificate not allowed for this host: nobody.example.net is not a registered domain");
  EXPECT_TRUE(Is(p.decide(Context::Background(), "nobody.example.net"), ErrNotAllowed));

  // Not verified yet: refused for 10 s, then the verification counts.
  EXPECT_EQ(Decide("new.example.net"),
            "certificate not allowed for this host: new.example.net is not verified yet");
  // The row changes at once, but the cached refusal still answers 9 s later. At exactly 10 s the
  // entry no longer outlives the clock, so the store is asked again and approves.
  Reserve("new.example.net", "custom", true);
  clock.Advance(9s);
  EXPECT_NE(Decide("new.example.net"), "");
  clock.Advance(1s);
  EXPECT_EQ(Decide("new.example.net"), "");
}

// Three asks make three calls, which shows that a failure leaves no entry behind. The name is then
// approved as soon as the store is back, without the clock moving.
TEST_F(DecideTest, AFailingStoreIsNeitherARefusalNorCached) {
  lookup->down = true;
  for (int i = 0; i < 3; ++i) {
    Error e = p.decide(Context::Background(), "shop.example.net");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "certs: checking shop.example.net: database is locked");
    EXPECT_FALSE(Is(e, ErrNotAllowed));
  }
  EXPECT_EQ(lookup->calls.load(), 3);
  lookup->down = false;
  EXPECT_EQ(Decide("shop.example.net"), "");
}

// The 150 names all differ, so none can be answered from the cache. The first 100 use up the burst
// and find no row; the other 50 are turned away before the store.
TEST_F(DecideTest, LookupsAreRateLimited) {
  int limited = 0;
  for (int i = 0; i < 150; ++i) {
    std::string msg = Decide("n" + std::to_string(i) + ".example.net");
    limited += msg.ends_with("too many certificate lookups, try again shortly");
  }
  EXPECT_EQ(lookup->calls.load(), 100);  // the burst, with the clock standing still
  EXPECT_EQ(limited, 50);
  EXPECT_EQ(p.decisions->len(), 100u);  // the limiter's refusals are not cached
}

// A flood of handshakes that keeps the limiter empty does not starve the
// renewal of a held certificate: its decision looks up without a token,
// and still refuses what is no longer allowed.
TEST_F(DecideTest, ARenewalIsDecidedWhileHandshakesEmptyTheLimiter) {
  // These 100 unregistered names take the whole burst, leaving no token for the verified host
  // asked for next.
  for (int i = 0; i < 100; ++i) Decide("n" + std::to_string(i) + ".example.net");
  ASSERT_EQ(Decide("shop.example.net"),
            "certificate not allowed for this host: too many certificate lookups, try again shortly");
  // The two renewals below must add exactly two calls: one that approves and one that finds no
  // row.
  int calls = lookup->calls.load();
  EXPECT_FALSE(p.decide(Context::Background(), "shop.example.net", DecisionFor::renewal));
  Error gone = p.decide(Context::Background(), "gone.example.net", DecisionFor::renewal);
  EXPECT_EQ(gone.Message(), "certificate not allowed for this host: gone.example.net is not a registered domain");
  EXPECT_EQ(lookup->calls.load(), calls + 2);
  // The renewal's answer is cached for the handshakes, which still take tokens for other names.
  EXPECT_EQ(Decide("shop.example.net"), "");
  EXPECT_EQ(Decide("other.example.net"),
            "certificate not allowed for this host: too many certificate lookups, try again shortly");
}

// What the handshake answers without the blocking pool: everything that
// needs no look-up; a name that does is handed over with its look-up, and
// once decided it is answered from the cache without one.
TEST_F(DecideTest, OnlyALookupIsLeftForThePool) {
  struct {
    std::string host;
    bool settled;
    std::string want;  // settled: the message ("" approved); else the kind to look up
  } cases[] = {
      {"203.0.113.5", true, "certificate not allowed for this host: 203.0.113.5 is an IP address"},
      {"bench", true, "certificate not allowed for this host: bench cannot be a custom domain"},
      {"x.tunnels.example.org", true,
       "certificate not allowed for this host: x.tunnels.example.org lies under a tunnel domain"},
      {"Shop.Example.NET.", false, "custom"},
      {"alice.example.com", false, "subdomain"},
  };
  // Of the five cases only the last two are left open, and deciding them makes the two calls
  // checked after the loop.
  for (const auto& c : cases) {
    pendingLookup next;
    std::optional<Error> got = p.decideNow(c.host, &next);
    ASSERT_EQ(got.has_value(), c.settled) << c.host;
    if (c.settled) {
      EXPECT_EQ(got->Message(), c.want) << c.host;
      continue;
    }
    EXPECT_EQ(next.want, c.want) << c.host;
    EXPECT_FALSE(p.decideStored(Context::Background(), next)) << c.host;
  }
  EXPECT_EQ(lookup->calls.load(), 2);
  pendingLookup next;
  std::optional<Error> cached = p.decideNow("shop.example.net", &next);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(*cached);  // approved, from the cache
  EXPECT_EQ(lookup->calls.load(), 2);
  // A settled decision leaves next untouched, so callers may read it only when decideNow returned
  // nothing.
  EXPECT_EQ(next.host, "");
}

// A missing cache is what turns the feature off, and it is tested before the name is even
// normalised.
TEST_F(DecideTest, OffWithoutCacheOrLookup) {
  p.decisions.reset();
  EXPECT_EQ(Decide("shop.example.net"), "certificate not allowed for this host: on-demand TLS is disabled");
}

}  // namespace
}  // namespace qv::certs
