// The client against Debian's pebble and pebble-challtestsrv on loopback:
// pebble's validations reach this process's own HTTP and TLS listeners
// (challtestsrv answers every A query with 127.0.0.1).
#include "internal/platform/acme/pebble_fixture_test.h"

#include "internal/platform/acme/cache.h"

namespace qv::platform::acme {
namespace {

TEST_F(PebbleTest, IssuesByHTTP01AndKeepsOneAccount) {
  StartPebble();
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"a.test", "www.a.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "a.test"));
  EXPECT_TRUE(LeafNames(issued->CertPEM, "www.a.test"));
  EXPECT_NE(issued->KeyPEM.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(issued->AccountEmail, "ops@example.com");
  EXPECT_FALSE(registry_->HTTPAnswer("a.test", "/.well-known/acme-challenge/x"));

  // The account lives in storage: a new client on the same directory and
  // e-mail signs as the same account; another e-mail is another account.
  auto kid = RunCo((*c)->AccountURL(Limit()));
  auto again = Client::New(Options({"http-01"}));
  ASSERT_TRUE(again.ok());
  auto kid2 = RunCo((*again)->AccountURL(Limit()));
  ASSERT_TRUE(kid.ok() && kid2.ok());
  EXPECT_EQ(*kid, *kid2);
  auto other = Client::New(Options({"http-01"}, "other@example.com"));
  auto kid3 = RunCo((*other)->AccountURL(Limit()));
  ASSERT_TRUE(kid3.ok());
  EXPECT_NE(*kid, *kid3);
}

TEST_F(PebbleTest, IssuesByTLSALPN01) {
  StartPebble();
  auto c = Client::New(Options({"tls-alpn-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"b.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "b.test"));
  auto gone = registry_->GetCertificate(Hello("b.test", {"acme-tls/1"}));
  EXPECT_FALSE(gone.ok());  // the challenge certificate left with the authorization
}

// Pebble refuses 30 % of nonces; the client retries with the nonce each
// refusal carried.
TEST_F(PebbleTest, SucceedsWhileNoncesAreRejected) {
  StartPebble({"PEBBLE_WFE_NONCEREJECT=30"});
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  for (std::string name : {"n1.test", "n2.test", "n3.test"}) {
    auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{name}));
    ASSERT_TRUE(issued.ok()) << name << ": " << issued.error();
  }
}

TEST_F(PebbleTest, RevokesOnceWithTheOrderingAccount) {
  StartPebble();
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"r.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  // A client whose own e-mail changed still revokes with the account that
  // ordered the certificate.
  auto changed = Client::New(Options({"http-01"}, "new@example.com"));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(RunCo((*changed)->Revoke(Limit(), issued->CertPEM, issued->AccountEmail, 4)).ok());
  Error again = RunCo((*changed)->Revoke(Limit(), issued->CertPEM, issued->AccountEmail, 4));
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsProblem(again, "alreadyRevoked")) << again;
  EXPECT_NE(again.Message().find("acme: urn:ietf:params:acme:error:alreadyRevoked (HTTP 400): "),
            std::string::npos)
      << again;
}

// Mirrors TXT records into challtestsrv, which keeps a list per name; a
// removal clears the name and puts the surviving values back.
class ChallTestSrvProvider final : public DNSProvider {
 public:
  explicit ChallTestSrvProvider(int mgmt_port) : base_("http://127.0.0.1:" + std::to_string(mgmt_port)) {}
  Result<std::string> Present(const Context& ctx, std::string_view fqdn,
                              std::string_view value) override {
    std::lock_guard lk(mu_);
    std::string id = std::to_string(++next_);
    records_[id] = {std::string(fqdn), std::string(value)};
    size_t at = 0;
    for (auto& [_, r] : records_) at += r.first == fqdn;
    most_at_once_ = std::max(most_at_once_, at);
    QV_RETURN_IF_ERROR(set(ctx, fqdn, value));
    return id;
  }
  Error Remove(const Context& ctx, std::string_view fqdn, std::string_view id) override {
    std::lock_guard lk(mu_);
    records_.erase(std::string(id));
    QV_RETURN_IF_ERROR(call(ctx, "/clear-txt", R"({"host":")" + std::string(fqdn) + ".\"}"));
    for (auto& [_, r] : records_) {
      if (r.first == fqdn) QV_RETURN_IF_ERROR(set(ctx, r.first, r.second));
    }
    return {};
  }
  size_t most_at_once() const { return most_at_once_; }
  size_t left() const { return records_.size(); }

 private:
  Error set(const Context& ctx, std::string_view fqdn, std::string_view value) {
    return call(ctx, "/set-txt",
                R"({"host":")" + std::string(fqdn) + R"(.","value":")" + std::string(value) + "\"}");
  }
  Error call(const Context& ctx, const std::string& path, std::string body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + path;
    req.body = std::move(body);
    auto r = http_.DoBlocking(ctx, req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return Errorf("challtestsrv {}: HTTP {}", path, r->status);
    return {};
  }
  std::string base_;
  http::Client http_;
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> records_;
  size_t most_at_once_ = 0;
};

TEST_F(PebbleTest, IssuesTheWildcardByDNS01) {
  StartPebble();
  auto provider = std::make_shared<ChallTestSrvProvider>(mgmt_port_);
  ClientOptions o = Options({});
  o.dns_provider = provider;
  auto resolver = dns::Resolver::New({.Servers = {"127.0.0.1:" + std::to_string(dns_port_)}});
  ASSERT_TRUE(resolver.ok());
  o.resolver = *resolver;
  o.timing.propagation_interval = 100ms;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"d.test", "*.d.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "d.test"));
  EXPECT_TRUE(LeafNames(issued->CertPEM, "x.d.test"));
  EXPECT_EQ(provider->most_at_once(), 2u);  // both answers at "_acme-challenge.d.test" at once
  EXPECT_EQ(provider->left(), 0u);
  auto txt = (*resolver)->LookupTXT(Limit(), "_acme-challenge.d.test");
  EXPECT_TRUE(!txt.ok() || txt->empty());
}

TEST_F(PebbleTest, AWildcardWithoutDNS01IsRefusedBeforeAnyOrder) {
  StartPebble();
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"*.w.test"}));
  ASSERT_FALSE(issued.ok());
  EXPECT_EQ(issued.error().Message(),
            "acme: *.w.test needs a dns-01 challenge, which is not configured");
}

}  // namespace
}  // namespace qv::platform::acme

namespace qv::platform::acme {
namespace {

// Records what it was asked and publishes nothing, so the propagation check
// never sees the record.
class SilentProvider final : public DNSProvider {
 public:
  Result<std::string> Present(const Context&, std::string_view fqdn, std::string_view) override {
    std::lock_guard lk(mu_);
    live_.insert(std::string(fqdn) + "#" + std::to_string(++n_));
    return std::string(fqdn) + "#" + std::to_string(n_);
  }
  Error Remove(const Context& ctx, std::string_view, std::string_view id) override {
    std::lock_guard lk(mu_);
    live_.erase(std::string(id));
    removed_with_live_ctx_ = removed_with_live_ctx_ && !ctx.Done();
    return {};
  }
  std::mutex mu_;
  std::set<std::string> live_;
  int n_ = 0;
  bool removed_with_live_ctx_ = true;
};

// A cancelled order still takes its DNS records away.
TEST_F(PebbleTest, CancellationDuringPropagationRemovesTheRecords) {
  StartPebble();
  auto provider = std::make_shared<SilentProvider>();
  ClientOptions o = Options({});
  o.dns_provider = provider;
  auto resolver = dns::Resolver::New({.Servers = {"127.0.0.1:" + std::to_string(dns_port_)}});
  ASSERT_TRUE(resolver.ok());
  o.resolver = *resolver;
  o.timing.propagation_interval = 50ms;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(provider->mu_);
        if (provider->live_.size() == 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto issued = RunCo((*c)->Obtain(ctx, std::vector<std::string>{"c.test", "*.c.test"}));
  stopper.join();
  ASSERT_FALSE(issued.ok());
  EXPECT_EQ(provider->n_, 2);
  EXPECT_TRUE(provider->live_.empty());
  EXPECT_TRUE(provider->removed_with_live_ctx_);
}

}  // namespace
}  // namespace qv::platform::acme

namespace qv::platform::acme {
namespace {

// A decision of the test as the cache's coroutine (its arguments copied
// into the frame).
using DecideFn = std::function<Error(const Context&, std::string_view, DecisionFor)>;

boost::asio::awaitable<Error> Decide(DecideFn fn, Context ctx, std::string name, DecisionFor why) {
  co_return fn(ctx, name, why);
}

// Counts the orders that reach the CA.
class CountingDoer final : public http::HTTPDoer {
 public:
  explicit CountingDoer(std::shared_ptr<http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    auto r = inner_->Do(ctx, req);
    // Pebble refuses some nonces by default: only orders it created count.
    if (r.ok() && r->status == 201 && req.url.ends_with("/order-plz")) ++orders;
    return r;
  }
  std::atomic<int> orders{0};

 private:
  std::shared_ptr<http::HTTPDoer> inner_;
};

class PebbleCacheTest : public PebbleTest {
 protected:
  std::shared_ptr<Cache> NewCache(std::shared_ptr<CountingDoer> doer,
                                  DecideFn decide = nullptr,
                                  CacheTiming timing = {}) {
    ClientOptions o = Options({"http-01"});
    o.http = doer;
    auto c = Client::New(o);
    EXPECT_TRUE(c.ok());
    CacheOptions co;
    co.client = *c;
    co.issuer = DirectoryURL();
    co.storage = o.storage;
    if (decide) {
      co.decide = [decide](Context ctx, std::string name, DecisionFor why) {
        return Decide(decide, ctx, name, why);
      };
    }
    co.timing = timing;
    co.on_event = [this](std::string_view ev, std::string_view id, std::string_view issuer,
                         bool renewal) {
      std::lock_guard lk(mu_);
      events_.push_back(std::string(ev) + " " + std::string(id) + " " + std::string(issuer) +
                        (renewal ? " renewal" : ""));
    };
    auto cache = Cache::New(std::move(co));
    EXPECT_TRUE(cache.ok());
    return *cache;
  }
  std::shared_ptr<CountingDoer> Counting() { return std::make_shared<CountingDoer>(Doer()); }
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(PebbleCacheTest, ManagedNamesComeFromStorageAfterARestart) {
  StartPebble();
  auto doer = Counting();
  auto first = NewCache(doer);
  ASSERT_TRUE(RunCo(first->Manage(Limit(), std::vector<std::string>{"m.test", "n.test"})).ok());
  EXPECT_EQ(doer->orders.load(), 2);
  auto served = RunCo(first->Get(Limit(), "m.test"));
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(LeafNames((*served)->cert_pem, "m.test"));
  EXPECT_EQ(events_.front(), "cert_obtained m.test " + DirectoryURL());

  auto restarted = NewCache(doer);
  ASSERT_TRUE(RunCo(restarted->Manage(Limit(), std::vector<std::string>{"m.test", "n.test"})).ok());
  EXPECT_EQ(doer->orders.load(), 2);  // nothing ordered again
  auto again = RunCo(restarted->Get(Limit(), "m.test"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->serial, (*served)->serial);
  auto unknown = RunCo(restarted->Get(Limit(), "other.test"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "acme: no certificate for other.test");
}

// Two caches on one storage directory (two processes' managers) obtain a
// name once: the second waits for the lock and finds the first's certificate.
TEST_F(PebbleCacheTest, TwoCachesOnOneDirectoryOrderOnce) {
  StartPebble();
  auto doer = Counting();
  auto a = NewCache(doer);
  auto b = NewCache(doer);
  Error ea, eb;
  std::thread ta([&] { ea = RunCo(a->Manage(Limit(), std::vector<std::string>{"shared.test"})); });
  std::thread tb([&] { eb = RunCo(b->Manage(Limit(), std::vector<std::string>{"shared.test"})); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ea.ok()) << ea;
  ASSERT_TRUE(eb.ok()) << eb;
  EXPECT_EQ(doer->orders.load(), 1);
  EXPECT_EQ((*RunCo(a->Get(Limit(), "shared.test")))->serial, (*RunCo(b->Get(Limit(), "shared.test")))->serial);
}

TEST_F(PebbleCacheTest, OnDemandOneOrderForManyHandshakesAndNoneWhenRefused) {
  StartPebble();
  auto doer = Counting();
  std::atomic<int> asked{0};
  auto cache = NewCache(doer, [&](const Context&, std::string_view name, DecisionFor) -> Error {
    ++asked;
    if (name == "ok.test") return {};
    return Errorf("not allowed: {}", std::string(name));
  });
  std::vector<std::thread> hs;
  std::vector<std::string> serials(20), errors(20);
  std::vector<Context> limits;
  for (int i = 0; i < 20; ++i) limits.push_back(Limit());
  for (int i = 0; i < 20; ++i) {
    hs.emplace_back([&, i] {
      auto got = RunCo(cache->Get(limits[i], "ok.test"));
      if (got.ok()) {
        serials[i] = (*got)->serial;
      } else {
        errors[i] = got.error().Message();
      }
    });
  }
  for (auto& t : hs) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(doer->orders.load(), 1);
  for (const auto& s : serials) EXPECT_EQ(s, serials[0]);
  EXPECT_FALSE(serials[0].empty());
  EXPECT_EQ(cache->OnDemandCount(), 1u);

  auto refused = RunCo(cache->Get(Limit(), "no.test"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "not allowed: no.test");
  EXPECT_EQ(doer->orders.load(), 1);
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
}

// With a 9-second lifetime the certificate is due after 6 seconds and the
// renewal check replaces it.
TEST_F(PebbleCacheTest, RenewsAfterTwoThirdsOfTheLifetime) {
  StartPebble({}, 9);
  auto doer = Counting();
  CacheTiming t;
  t.renew_check = 250ms;
  auto cache = NewCache(doer, nullptr, t);
  ASSERT_TRUE(RunCo(cache->Manage(Limit(), std::vector<std::string>{"renew.test"})).ok());
  auto first = RunCo(cache->Get(Limit(), "renew.test"));
  ASSERT_TRUE(first.ok());
  cache->Start(rt_.LoopExecutor(0));
  auto started = std::chrono::steady_clock::now();
  std::string serial = (*first)->serial;
  while (std::chrono::steady_clock::now() - started < 20s) {
    auto now = RunCo(cache->Get(Limit(), "renew.test"));
    ASSERT_TRUE(now.ok());
    if ((*now)->serial != serial) {
      serial = (*now)->serial;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(serial, (*first)->serial);
  EXPECT_GE(took, 4s);  // not before two thirds (6 s, less the time Manage took)
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
  std::lock_guard lk(mu_);
  EXPECT_EQ(events_.back(), "cert_obtained renew.test " + DirectoryURL() + " renewal");
}

// At a renewal check an on-demand name is decided again: only a refusal
// that settles the name (wrapping ErrRefused) drops it; a decision that
// could not be made (a look-up limit, a failed look-up) keeps the
// certificate served, unrenewed, for the next check.
TEST_F(PebbleCacheTest, RenewalDropsOnlyWhatTheDecisionSettles) {
  StartPebble({}, 9);
  std::atomic<int> asked_at_renewal{0};
  // Only the renewal checks say they renew: a handshake's ask is approved.
  auto decide = [&](const Context&, std::string_view name, DecisionFor why) -> Error {
    if (why != DecisionFor::renewal) return {};
    ++asked_at_renewal;
    if (name == "limited.test") return Error::New("too many certificate lookups, try again shortly");
    if (name == "failing.test") return Error::New("certs: checking failing.test: store is down");
    return Error::WithCauses("not allowed: " + std::string(name), {ErrRefused});
  };
  CacheTiming t;
  t.renew_check = 250ms;
  auto doer = Counting();
  auto cache = NewCache(doer, decide, t);
  std::map<std::string, std::string> serials;
  for (std::string name : {"limited.test", "failing.test", "gone.test"}) {
    auto got = RunCo(cache->Get(Limit(), name));
    ASSERT_TRUE(got.ok()) << got.error();
    serials[name] = (*got)->serial;
  }
  EXPECT_EQ(asked_at_renewal.load(), 0);
  cache->Start(rt_.LoopExecutor(0));
  // Due after 6 s: the refused name goes at the first check after that.
  for (int i = 0; i < 300 && cache->Cached("gone.test"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cache->Cached("gone.test"), nullptr);
  // Several checks later the other two are still held and served as they were.
  int asked = asked_at_renewal.load();
  for (int i = 0; i < 100 && asked_at_renewal.load() < asked + 6; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  for (std::string name : {"limited.test", "failing.test"}) {
    SCOPED_TRACE(name);
    auto held = cache->Cached(name);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->serial, serials[name]);
  }
  EXPECT_EQ(doer->orders.load(), 3);  // nothing renewed without an approval
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
}

// Every name is managed on its own: a name whose validation fails (pebble
// resolves it where nothing answers) keeps failing with its own backoff,
// while the names after it are obtained, and after a restart what storage
// holds is served before any order, whatever the failing name does.
TEST_F(PebbleCacheTest, ManageKeepsOneFailingNameFromTheOthers) {
  StartPebble();
  PointAt("broken.test", "127.0.0.2");
  CacheTiming t;
  t.backoff_min = 200ms;
  t.backoff_max = 1s;
  struct Failure {
    std::string name;
    std::chrono::nanoseconds wait;
  };
  // Manage runs until its context ends: the broken name never validates.
  auto run = [&](std::shared_ptr<Cache> cache) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread manager([this, cache, ctx = ctx] {
      Error e = RunCo(cache->Manage(ctx, std::vector<std::string>{"broken.test", "ok1.test", "ok2.test"}));
      EXPECT_TRUE(Is(e, ErrCanceled)) << e;
    });
    return std::make_pair(std::move(manager), cancel);
  };
  std::mutex fmu;
  std::vector<Failure> failures;
  auto doer = Counting();
  auto newCache = [&] {
    ClientOptions o = Options({"http-01"});
    o.http = doer;
    CacheOptions co;
    co.client = *Client::New(o);
    co.storage = o.storage;
    co.timing = t;
    co.on_failure = [&](std::string_view name, const Error&, std::chrono::nanoseconds wait) {
      std::lock_guard lk(fmu);
      failures.push_back({std::string(name), wait});
    };
    return *Cache::New(std::move(co));
  };
  auto first = newCache();
  auto [m1, stop1] = run(first);
  for (int i = 0; i < 600 && !(first->Cached("ok1.test") && first->Cached("ok2.test")); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(first->Cached("ok1.test"), nullptr);
  EXPECT_NE(first->Cached("ok2.test"), nullptr);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(fmu);
      if (failures.size() >= 3) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop1();
  m1.join();
  {
    std::lock_guard lk(fmu);
    ASSERT_GE(failures.size(), 3u);
    for (const auto& f : failures) EXPECT_EQ(f.name, "broken.test");
    // The waits double from the least to the most.
    EXPECT_EQ(failures[0].wait, t.backoff_min);
    EXPECT_EQ(failures[1].wait, 2 * t.backoff_min);
    EXPECT_LE(failures.back().wait, t.backoff_max);
  }
  EXPECT_EQ(first->Cached("broken.test"), nullptr);
  int orders = doer->orders.load();

  // A restart: both held names are served at once from storage.
  auto restarted = newCache();
  auto [m2, stop2] = run(restarted);
  for (int i = 0; i < 100 && !(restarted->Cached("ok1.test") && restarted->Cached("ok2.test")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(restarted->Cached("ok1.test")->serial, first->Cached("ok1.test")->serial);
  EXPECT_EQ(restarted->Cached("ok2.test")->serial, first->Cached("ok2.test")->serial);
  stop2();
  m2.join();
  EXPECT_LE(doer->orders.load(), orders + 2);  // only the broken name ordered again
  EXPECT_TRUE(RunCo(first->Stop(Limit())));
  EXPECT_TRUE(RunCo(restarted->Stop(Limit())));
}

// Answers every new order with a rate limit that asks for two minutes.
class RateLimitedOrders final : public http::HTTPDoer {
 public:
  explicit RateLimitedOrders(std::shared_ptr<http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    auto r = inner_->Do(ctx, req);
    if (!r.ok() || !req.url.ends_with("/order-plz")) return r;
    ++orders;
    http::ClientResponse out;
    out.status = 429;
    out.header = r->header;  // its fresh nonce
    out.header.Set("Retry-After", "120");
    out.body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many orders"})";
    return out;
  }
  std::atomic<int> orders{0};

 private:
  std::shared_ptr<http::HTTPDoer> inner_;
};

// The CA's Retry-After outweighs a shorter backoff, and a rate-limited
// order is not tried again with the next challenge type.
TEST_F(PebbleCacheTest, ABackoffIsNeverShorterThanTheCAsRetryAfter) {
  StartPebble();
  auto doer = std::make_shared<RateLimitedOrders>(Doer());
  ClientOptions o = Options({"http-01", "tls-alpn-01"});
  o.http = doer;
  CacheOptions co;
  co.client = *Client::New(o);
  co.storage = o.storage;
  co.timing.backoff_min = 100ms;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  co.on_failure = [&](std::string_view, const Error& err, std::chrono::nanoseconds wait) {
    EXPECT_TRUE(IsProblem(err, "rateLimited")) << err;
    std::lock_guard lk(mu);
    waits.push_back(wait);
  };
  auto cache = *Cache::New(std::move(co));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread manager([&, ctx = ctx] {
    (void)RunCo(cache->Manage(ctx, std::vector<std::string>{"limited.test"}));
  });
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(mu);
      if (!waits.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // five of the cache's own backoffs
  cancel();
  manager.join();
  std::lock_guard lk(mu);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], std::chrono::seconds(120));
  EXPECT_EQ(doer->orders.load(), 1);
}

// A stored account that the CA does not know (it was reset) is registered
// anew instead of being refused at every try.
TEST_F(PebbleTest, RegistersAgainWhenTheCADoesNotKnowTheAccount) {
  StartPebble();
  ClientOptions o = Options({"http-01"});
  std::string dir = DirectoryURL().substr(std::string("https://").size());
  std::string url_key = FileStorage::Key({"acme", dir, "ops@example.com", "account.url"});
  std::string lost = "https://127.0.0.1:" + std::to_string(acme_port_) + "/my-account/0badc0de";
  ASSERT_TRUE(o.storage->Store(url_key, lost).ok());
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto issued = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"again.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "again.test"));
  auto stored = o.storage->Load(url_key);
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(*stored, lost);
  EXPECT_EQ(*RunCo((*c)->AccountURL(Limit())), *stored);
}

}  // namespace
}  // namespace qv::platform::acme

namespace qv::platform::acme {
namespace {

// A transfer-pool thread's wait that ends with its context.
Error WaitOrEnd(const Context& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Registration reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return ended; });
  lk.unlock();
  reg.Reset();
  return ctx.Err();
}

// Holds every finalize call for a while, as a slow CA would.
class SlowFinalize final : public http::HTTPDoer {
 public:
  explicit SlowFinalize(std::shared_ptr<http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    if (req.url.find("/finalize-order/") != std::string::npos) {
      if (Error e = WaitOrEnd(ctx, 2s)) return e;
    }
    return inner_->Do(ctx, req);
  }

 private:
  std::shared_ptr<http::HTTPDoer> inner_;
};

// The handshake that asked gives up after its wait; the issuance goes on
// apart and serves the next handshake. Stop ends an issuance in progress.
TEST_F(PebbleCacheTest, OnDemandIssuanceOutlivesTheHandshakeWait) {
  StartPebble();
  CacheTiming t;
  t.handshake_wait = 300ms;
  ClientOptions o = Options({"http-01"});
  o.http = std::make_shared<SlowFinalize>(Doer());
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  CacheOptions co;
  co.client = *c;
  co.storage = o.storage;
  co.decide = [](Context ctx, std::string name, DecisionFor why) {
    return Decide([](const Context&, std::string_view, DecisionFor) { return Error{}; }, ctx, name,
                  why);
  };
  co.timing = t;
  auto cache = Cache::New(co);
  ASSERT_TRUE(cache.ok());
  auto first = RunCo((*cache)->Get(Limit(), "slow.test"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "acme: the certificate for slow.test is still being obtained");
  Result<std::shared_ptr<const CachedCert>> later = Error::New("not yet");
  for (int i = 0; i < 100 && !later.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    later = RunCo((*cache)->Get(Limit(), "slow.test"));
  }
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(LeafNames((*later)->cert_pem, "slow.test"));

  // A second slow issuance is cut short by Stop, well within its limit.
  EXPECT_FALSE(RunCo((*cache)->Get(Limit(), "slow2.test")).ok());
  auto began = std::chrono::steady_clock::now();
  auto [sctx, scancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(RunCo((*cache)->Stop(sctx)));
  scancel();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE(RunCo((*cache)->Get(Limit(), "slow3.test")).ok());
}

// Holds the CA's answers as a CA under load would: each new-account answer
// for a while, and the first refused orders one after another, so that
// the later refusals arrive while the first one's registration is under way.
class StaggeredRefusals final : public http::HTTPDoer {
 public:
  explicit StaggeredRefusals(std::shared_ptr<http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    Result<http::ClientResponse> r = inner_->Do(ctx, req);
    if (req.method != "POST" || !r.ok()) return r;
    if (req.url.ends_with("/sign-me-up")) {
      // Accepted ones only: pebble refuses some nonces at random, and the
      // client sends that registration again.
      if (r->status < 400) ++registrations;
      if (Error e = WaitOrEnd(ctx, 1500ms)) return e;
    } else if (req.url.ends_with("/order-plz") && r->status >= 400 &&
               r->body.find("badNonce") == std::string::npos) {
      // (a refused nonce is pebble's random one, sent again by the client;
      // only the refusals of the forgotten account count)
      int k = refusals++;
      if (Error e = WaitOrEnd(ctx, std::chrono::milliseconds(300 * k))) return e;
    }
    return r;
  }
  std::atomic<int> registrations{0}, refusals{0};

 private:
  std::shared_ptr<http::HTTPDoer> inner_;
};

std::string AccountKeyPEM() {
  auto k = AccountKey::Generate();
  EXPECT_TRUE(k.ok());
  auto pem = k->PEM();
  EXPECT_TRUE(pem.ok());
  return *pem;
}

class AccountStorageTest : public PebbleTest {
 protected:
  std::string StoredFile(const std::string& file) {
    std::string dir = DirectoryURL().substr(std::string("https://").size());
    return FileStorage::Key({"acme", dir, "ops@example.com", file});
  }
};

// The CA forgot the stored account and three orders are refused at once:
// one new account is registered, the late refusals leave its key and URL
// alone, and a client started again on the storage orders with it.
TEST_F(AccountStorageTest, ConcurrentRefusalsKeepTheNewAccountForTheNextStart) {
  StartPebble();
  ClientOptions o = Options({"http-01"});
  std::string lost = "https://127.0.0.1:" + std::to_string(acme_port_) + "/my-account/0badc0de";
  ASSERT_TRUE(o.storage->Store(StoredFile("account.url"), lost).ok());
  ASSERT_TRUE(o.storage->Store(StoredFile("account.key"), AccountKeyPEM()).ok());
  auto doer = std::make_shared<StaggeredRefusals>(Doer());
  o.http = doer;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  std::vector<Result<Issued>> got(3, Error::New("not run"));
  std::vector<std::thread> orders;
  for (int i = 0; i < 3; ++i) {
    orders.emplace_back([&, i] {
      got[i] = RunCo((*c)->Obtain(Limit(), std::vector<std::string>{"race" + std::to_string(i) + ".test"}));
    });
  }
  for (auto& t : orders) t.join();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error();
  EXPECT_EQ(doer->refusals.load(), 3);
  EXPECT_EQ(doer->registrations.load(), 1);
  auto kid = RunCo((*c)->AccountURL(Limit()));
  ASSERT_TRUE(kid.ok());
  EXPECT_EQ(*o.storage->Load(StoredFile("account.url")), *kid);
  EXPECT_TRUE(o.storage->Exists(StoredFile("account.key")));

  // The next start: the same account, and it orders.
  auto restarted = Client::New(Options({"http-01"}));
  ASSERT_TRUE(restarted.ok());
  auto issued = RunCo((*restarted)->Obtain(Limit(), std::vector<std::string>{"after.test"}));
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_EQ(*RunCo((*restarted)->AccountURL(Limit())), *kid);
}

// A stored URL of an account the CA knows, beside a key it was not
// registered with (or none): the client registers anew once and orders,
// instead of a "JWS verification error" at every order.
TEST_F(AccountStorageTest, AStoredURLWithoutItsKeyIsRegisteredAgain) {
  StartPebble();
  struct Case {
    std::string name;
    bool other_key;  // false: the key file is gone
  };
  for (const Case& tc : {Case{"no key", false}, Case{"another key", true}}) {
    SCOPED_TRACE(tc.name);
    ClientOptions o = Options({"http-01"}, "ops@example.com");
    ASSERT_TRUE(o.storage->Delete(StoredFile("account.url")).ok());
    ASSERT_TRUE(o.storage->Delete(StoredFile("account.key")).ok());
    auto first = Client::New(o);
    ASSERT_TRUE(first.ok());
    auto kid = RunCo((*first)->AccountURL(Limit()));
    ASSERT_TRUE(kid.ok()) << kid.error();
    if (tc.other_key) {
      ASSERT_TRUE(o.storage->Store(StoredFile("account.key"), AccountKeyPEM()).ok());
    } else {
      ASSERT_TRUE(o.storage->Delete(StoredFile("account.key")).ok());
    }
    auto counted = std::make_shared<StaggeredRefusals>(Doer());
    ClientOptions again = Options({"http-01"});
    again.http = counted;
    auto c = Client::New(again);
    ASSERT_TRUE(c.ok());
    auto issued = RunCo(
        (*c)->Obtain(Limit(), std::vector<std::string>{"rekeyed-" + std::to_string(tc.other_key) + ".test"}));
    ASSERT_TRUE(issued.ok()) << issued.error();
    EXPECT_EQ(counted->registrations.load(), 1);
    auto now = RunCo((*c)->AccountURL(Limit()));
    ASSERT_TRUE(now.ok());
    EXPECT_NE(*now, *kid);
    EXPECT_EQ(*again.storage->Load(StoredFile("account.url")), *now);
  }
}

}  // namespace
}  // namespace qv::platform::acme
