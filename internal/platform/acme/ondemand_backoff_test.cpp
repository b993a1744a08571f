// On-demand issuance that fails, against pebble: handshakes for a name that
// cannot validate, or that the CA rate-limits, make no order while the
// name's back-off holds it back; a retry after a definite change orders at
// the next handshake, yet never before the CA's Retry-After.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/acme/pebble_fixture_test.h"

namespace qv::platform::acme {
namespace {

// The orders that reach the CA; while `refuse` is above zero each new order
// is answered with a rate limit that asks for `retry_after` seconds.
class Orders final : public http::HTTPDoer {
 public:
  explicit Orders(std::shared_ptr<http::HTTPDoer> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    auto r = inner_->Do(ctx, req);
    if (!r.ok() || !req.url.ends_with("/order-plz")) return r;
    // Pebble refuses some nonces by default: only orders it created count.
    if (r->status != 201) return r;
    ++placed;
    if (refuse.load() <= 0) return r;
    --refuse;
    http::ClientResponse out;
    out.status = 429;
    out.header = r->header;  // its fresh nonce
    out.header.Set("Retry-After", std::to_string(retry_after));
    out.body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many new orders"})";
    return out;
  }
  std::atomic<int> placed{0};
  std::atomic<int> refuse{0};
  int retry_after = 0;

 private:
  std::shared_ptr<http::HTTPDoer> inner_;
};

boost::asio::awaitable<Error> Approve(Context, std::string, DecisionFor) { co_return Error(); }

class OnDemandBackoffTest : public PebbleTest {
 protected:
  std::shared_ptr<Cache> NewCache(std::shared_ptr<Orders> orders, CacheTiming timing) {
    ClientOptions o = Options({"http-01"});
    o.http = orders;
    CacheOptions co;
    co.client = *Client::New(o);
    co.issuer = DirectoryURL();
    co.storage = o.storage;
    co.decide = Approve;
    co.timing = timing;
    co.on_failure = [this](std::string_view name, const Error& err, std::chrono::nanoseconds wait) {
      std::lock_guard lk(mu_);
      failures_.push_back({std::string(name), err.Message(), wait});
    };
    auto cache = Cache::New(std::move(co));
    EXPECT_TRUE(cache.ok());
    return *cache;
  }
  // Handshakes for the name from four threads at once; each must fail.
  void Handshakes(const std::shared_ptr<Cache>& cache, const std::string& name, int n) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < n / 4; ++i) {
          auto got = RunCo(cache->Get(Limit(), name));
          EXPECT_FALSE(got.ok()) << name;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  // Takes PointAt's address away again: the host resolves here.
  void ResolveHere(const std::string& host) {
    http::Client c(http::ClientOptions{});
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(mgmt_port_) + "/clear-a";
    req.body = R"({"host":")" + host + R"(."})";
    auto r = c.DoBlocking(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->status, 200);
  }
  size_t Failures() {
    std::lock_guard lk(mu_);
    return failures_.size();
  }
  struct failure {
    std::string name, error;
    std::chrono::nanoseconds wait;
  };
  std::mutex mu_;
  std::vector<failure> failures_;
};

TEST_F(OnDemandBackoffTest, ANameThatCannotValidateIsOrderedOncePerBackoffStep) {
  StartPebble();
  PointAt("broken.test", "127.0.0.2");
  auto orders = std::make_shared<Orders>(Doer());
  CacheTiming t;
  t.backoff_min = 3s;
  t.backoff_max = 1min;
  auto cache = NewCache(orders, t);
  Handshakes(cache, "broken.test", 40);
  EXPECT_EQ(orders->placed.load(), 1);
  ASSERT_EQ(Failures(), 1u);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(failures_[0].name, "broken.test");
    EXPECT_EQ(failures_[0].wait, 3s);
    EXPECT_NE(failures_[0].error.find("urn:ietf:params:acme:error:"), std::string::npos)
        << failures_[0].error;
  }
  auto f = cache->FailureOf("broken.test");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->failures, 1);
  EXPECT_EQ(cache->Failures().size(), 1u);
  // While held back a handshake is answered at once, naming the next try
  // and the CA's error.
  auto held = RunCo(cache->Get(Limit(), "broken.test"));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Message().rfind("acme: obtaining broken.test failed; next try at ", 0), 0u)
      << held.error();
  EXPECT_NE(held.error().Message().find(f->error), std::string::npos);

  // After the wait: one more order, and the next wait is twice as long.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(f->next_try) + 100ms);
  Handshakes(cache, "broken.test", 20);
  EXPECT_EQ(orders->placed.load(), 2);
  ASSERT_EQ(Failures(), 2u);
  EXPECT_EQ(cache->FailureOf("broken.test")->wait, 6s);

  // The DNS is fixed and the domain verified again: the next handshake
  // orders at once and gets its certificate, which ends the entry.
  ResolveHere("broken.test");
  EXPECT_TRUE(cache->Retry("broken.test"));
  auto got = RunCo(cache->Get(Limit(), "broken.test"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(LeafNames((*got)->cert_pem, "broken.test"));
  EXPECT_EQ(orders->placed.load(), 3);
  EXPECT_FALSE(cache->FailureOf("broken.test").has_value());
  EXPECT_FALSE(cache->Retry("broken.test"));
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
}

// A stopped cache starts no issuance: a handshake for a name it does not
// hold is refused at once, and no order reaches the CA; a second stop has
// nothing to wait for.
TEST_F(OnDemandBackoffTest, AStoppedCacheRefusesNewIssuances) {
  StartPebble();
  auto orders = std::make_shared<Orders>(Doer());
  auto cache = NewCache(orders, CacheTiming{});
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
  for (const char* name : {"after.test", "again.test"}) {
    auto got = RunCo(cache->Get(Limit(), name));
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Message(), "acme: the certificate cache is stopped") << name;
  }
  EXPECT_EQ(orders->placed.load(), 0);
  EXPECT_TRUE(cache->StopBlocking(Limit()));
}

TEST_F(OnDemandBackoffTest, NoOrderBeforeTheCAsRetryAfterEvenAfterARetry) {
  StartPebble();
  auto orders = std::make_shared<Orders>(Doer());
  orders->refuse = 1;
  orders->retry_after = 4;
  CacheTiming t;
  t.backoff_min = 200ms;  // far shorter than what the CA asks
  auto cache = NewCache(orders, t);
  Handshakes(cache, "limited.test", 20);
  EXPECT_EQ(orders->placed.load(), 1);
  ASSERT_EQ(Failures(), 1u);
  EXPECT_EQ(cache->FailureOf("limited.test")->wait, 4s);
  // A retry does not undercut the CA's pause.
  EXPECT_TRUE(cache->Retry("limited.test"));
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 3s) {
    EXPECT_FALSE(RunCo(cache->Get(Limit(), "limited.test")).ok());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(orders->placed.load(), 1);
  // Once the pause is over the next handshake orders and is served.
  Result<std::shared_ptr<const CachedCert>> got = Error::New("not yet");
  for (int i = 0; i < 40 && !got.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    got = RunCo(cache->Get(Limit(), "limited.test"));
  }
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(orders->placed.load(), 2);
  EXPECT_TRUE(RunCo(cache->Stop(Limit())));
}

}  // namespace
}  // namespace qv::platform::acme
