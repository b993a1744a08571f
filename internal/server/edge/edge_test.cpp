/*
 * Sends requests through an edge built on a fake clock and an in-memory reservation table, then
 * checks status, headers, body, look-up counts and cache size. The fixture's Make builds the edge
 * from the shared config, and Get runs one request through it on the fixture's io_context. Tests
 * steer the result by filling the reservation map, setting a look-up error or advancing the clock
 * between requests. The slot test bypasses Get and spawns its requests itself, because they have
 * to overlap. The last two tests call the host cache and the host helpers directly, without an
 * edge.
 */
#include "internal/server/edge/edge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"

#include "internal/server/edge/serve_test.h"
#include "internal/server/store/store_core.h"

namespace qv::edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::testing::MakeRequest;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  std::string body;
  platform::http::Headers header;
};

class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<config::Config>();
    cfg_->BaseDomain = "example.com";
    cfg_->DashboardHost = "app.example.com";
    cfg_->PublicScheme = "https";
    cfg_->TLS.Mode = "acme";
    cfg_->ApplyDefaults();
  }
  // The edge shares cfg_ rather than getting a copy, and its look-up captures the fixture, so a
  // test may change reserved_ or resv_err_ after Make and the next look-up sees it.
  std::shared_ptr<Edge> Make(ReservationLookup resv = nullptr) {
    Options o;
    o.Cfg = cfg_;
    o.Now = &clock_;
    o.Logger = log::Logger::Discard();
    o.Dashboard = platform::http::Func(
        [](Context, platform::http::Request&, platform::http::ResponseWriter& w)
            -> asio::awaitable<void> {
          w.Header().Set("X-Route", "table");
          co_await w.AsyncWrite("dashboard");
        });
    o.Resv = [this](const Context&, std::string_view host) -> Result<store::ReservedDomain> {
      ++lookups_;
      // A set error wins over the table, so even a reserved host fails to resolve while it is set.
      if (resv_err_) return resv_err_;
      auto it = reserved_.find(std::string(host));
      if (it == reserved_.end()) return store::ErrNotFound;
      store::ReservedDomain r;
      r.Hostname = it->first;
      r.Kind = it->second;
      return r;
    };
    // A look-up passed in replaces the default one, and lookups_, reserved_ and resv_err_ then
    // have no effect.
    if (resv) o.Resv = std::move(resv);
    return New(std::move(o));
  }
  Answer Get(Edge& e, bool tls, std::string host, std::string target) {
    auto req = MakeRequest("GET", target, host);
    req.remote_addr = "127.0.0.1:5555";
    auto rec = ServeThrough(io_, e, tls, std::move(req));
    Answer a;
    a.status = rec.StatusCode();
    a.body = rec.body;
    a.header = rec.Header();
    return a;
  }

  asio::io_context io_;
  // The edge gets only a pointer to this clock. Cache entries expire when a test advances it,
  // however long the test really takes.
  FakeClock clock_;
  std::shared_ptr<config::Config> cfg_;
  std::map<std::string, std::string> reserved_;
  // Empty means that look-ups work; a default-constructed Error tests false.
  Error resv_err_;
  int lookups_ = 0;
};

// Near misses sit next to the cases they limit: /_quorvane/tunnel is served on plain HTTP while
// /_quorvane/tunnelx gets a 308, so the path must match exactly. Likewise /a%00.php is refused but
// /a%2500 passes, because %25 decodes to a percent sign and the 00 after it is plain text; a check
// that decoded twice would refuse it.
TEST_F(EdgeTest, RoutingTable) {
  reserved_["kept.example.com"] = "subdomain";
  reserved_["shop.customer.org"] = "custom";
  struct Case {
    const char* name;
    bool tls;
    std::string host, target;
    int status;
    std::string code;      // X-Quorvane-Error
    std::string contains;  // in the body, or the Location
  } cases[] = {
      {"plain to https", false, "abc.example.com", "/x?y=1", 308, "",
       "https://abc.example.com/x?y=1"},
      {"agent path not redirected", false, "app.example.com", "/_quorvane/tunnel", 200, "",
       "dashboard"},
      {"longer agent path redirected", false, "app.example.com", "/_quorvane/tunnelx", 308, "",
       "https://app.example.com/_quorvane/tunnelx"},
      {"node path redirected", false, "app.example.com", "/_quorvane/node", 308, "", "https://"},
      {"acme challenge not redirected", false, "abc.example.com",
       "/.well-known/acme-challenge/tok", 404, "QV-OFFLINE", "not found"},
      {"ipv6 host bracketed", false, "[::1]:80", "/", 308, "", "https://[::1]/"},
      {"dashboard host", true, "APP.example.com.", "/login", 200, "", "dashboard"},
      {"apex", true, "example.com", "/", 302, "", "https://app.example.com/"},
      {"random tunnel host", true, "abc.example.com", "/", 404, "QV-OFFLINE",
       "There is no tunnel running at abc.example.com"},
      {"reserved tunnel host", true, "kept.example.com", "/", 404, "QV-OFFLINE",
       "no agent is connected"},
      {"reserved custom domain", true, "shop.customer.org", "/", 404, "QV-OFFLINE",
       "no agent is connected"},
      {"agent path on a tunnel host", true, "abc.example.com", "/api/v1/agent/connect", 404,
       "QV-OFFLINE", "not found"},
      {"agent path on an unknown host", true, "other.org", "/api/v1/agent/connect", 200, "",
       "dashboard"},
      {"agent path without a host", true, "", "/_quorvane/node", 200, "", "dashboard"},
      {"unknown host", true, "other.org", "/", 404, "QV-404", "other.org is not served by Quorvane."},
      {"no host", true, "", "/", 404, "QV-404", "This host is not served by Quorvane."},
      {"invalid host", true, "bad_host!", "/", 404, "QV-404", "This host is not served by Quorvane."},
      // An encoded NUL anywhere in the target, on any host, before any redirect.
      {"NUL in a tunnel host's path", true, "abc.example.com", "/a%00.php", 400, "QV-400",
       "encoded NUL byte"},
      {"NUL in the query", true, "abc.example.com", "/a?x=%00", 400, "QV-400", "encoded NUL byte"},
      {"NUL on the dashboard host", true, "app.example.com", "/login%00", 400, "QV-400",
       "encoded NUL byte"},
      {"NUL before the https redirect", false, "abc.example.com", "/%00", 400, "QV-400",
       "encoded NUL byte"},
      {"an escaped percent sign is no NUL", true, "app.example.com", "/a%2500", 200, "",
       "dashboard"},
  };
  // One edge serves the whole table in order, so its host cache carries over from case to case.
  auto e = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(*e, c.tls, c.host, c.target);
    EXPECT_EQ(a.status, c.status);
    // An empty code in the table demands that the answer has no error code.
    EXPECT_EQ(std::string(a.header.Get("X-Quorvane-Error")), c.code);
    // For a redirect the expected text is sought in the Location, otherwise in the body.
    std::string where = a.status == 308 || a.status == 302
                            ? std::string(a.header.Get("Location"))
                            : a.body;
    EXPECT_THAT(where, HasSubstr(c.contains));
  }
}

// A host given as an IP address is never a custom domain, even when a
// reservation of that text exists: the agent paths on it reach the dashboard
// with no reservation look-up.
TEST_F(EdgeTest, IPLiteralHostsAreNeverCustomDomains) {
  // The keys have no brackets or port because that is the form HostWithoutPort yields:
  // "[::1]:8443" becomes "::1". A look-up made by mistake would therefore find a custom domain.
  reserved_["127.0.0.1"] = "custom";
  reserved_["::1"] = "custom";
  auto e = Make();
  for (std::string host : {"127.0.0.1", "127.0.0.1:8443", "[::1]:8443", "[::1]"}) {
    SCOPED_TRACE(host);
    Answer a = Get(*e, true, host, "/api/v1/agent/connect");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr("dashboard"));
  }
  EXPECT_EQ(lookups_, 0);
  // A name is still looked up.
  Get(*e, true, "shop.customer.org", "/api/v1/agent/connect");
  // Shows that the zero above comes from the address form of the hosts, since this same path does
  // cause a look-up for a name.
  EXPECT_EQ(lookups_, 1);
}

// A non-zero public port wins over the listener's: with :8443 and 443 the Location has no port.
// With public port 0 the listener's port is used, with or without a leading colon, and 443 is left
// out as the https default.
TEST_F(EdgeTest, RedirectPorts) {
  struct Case {
    std::string https, scheme;
    int64_t public_port;
    std::string want;
  } cases[] = {
      {":8443", "https", 0, "https://abc.example.com:8443/"},
      {":443", "https", 0, "https://abc.example.com/"},
      {":8443", "https", 443, "https://abc.example.com/"},
      {"9443", "https", 0, "https://abc.example.com:9443/"},
  };
  for (const Case& c : cases) {
    cfg_->Listen.HTTPS = c.https;
    cfg_->PublicScheme = c.scheme;
    cfg_->PublicPort = c.public_port;
    // A new edge for each case, so the result holds whether the settings are read at construction
    // or per request.
    auto e = Make();
    Answer a = Get(*e, false, "abc.example.com", "/");
    EXPECT_EQ(a.status, 308);
    EXPECT_EQ(a.header.Get("Location"), c.want) << c.https;
  }
}

TEST_F(EdgeTest, LookupFailuresAreNotCachedAnswersAre) {
  auto e = Make();
  resv_err_ = Error::New("database is locked");
  Answer a = Get(*e, true, "kept.example.com", "/");
  EXPECT_THAT(a.body, HasSubstr("not found"));  // answered as unreserved
  EXPECT_EQ(e->CachedHosts(), 0u);
  EXPECT_EQ(lookups_, 1);
  resv_err_ = Error();
  reserved_["kept.example.com"] = "subdomain";
  a = Get(*e, true, "kept.example.com", "/");
  EXPECT_THAT(a.body, HasSubstr("no agent is connected"));
  // The second look-up proves that the failure left nothing behind; a cached "unreserved" would
  // have hidden the new reservation.
  EXPECT_EQ(lookups_, 2);

  // A negative answer is reused for 10 seconds.
  Get(*e, true, "free.example.com", "/");
  Get(*e, true, "free.example.com", "/");
  EXPECT_EQ(lookups_, 3);
  clock_.Advance(std::chrono::seconds(11));
  Get(*e, true, "free.example.com", "/");
  EXPECT_EQ(lookups_, 4);
}

// Four look-ups that hang hold the four slots; forty more requests wait for
// a slot as awaits, not as pool threads parked on it (the pool answers other
// work at once), and when no slot frees within their 2 seconds they are
// answered as unreserved, without caching and without a look-up.
TEST_F(EdgeTest, BusyLookupsWaitForASlotWithoutHoldingPoolThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0, calls = 0;
  auto e = Make([&](const Context&, std::string_view) -> Result<store::ReservedDomain> {
    // mu guards the counters, and wait_for gives it up while blocked. A fifth look-up could thus
    // enter and raise most above 4, which is what the test watches for.
    std::unique_lock lk(mu);
    ++calls;
    most = std::max(most, ++running);
    // The time limit lets the pool threads go even if the test never sets released.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    --running;
    return store::ErrNotFound;
  });
  // Four requests to fill the slots and forty to wait.
  constexpr int kRequests = 44;
  auto h = e->Handler(true);
  std::vector<std::unique_ptr<platform::http::testing::Recorder>> recs;
  std::vector<platform::http::Request> reqs;
  NoBody body;
  // Each request has its own host, so none can be answered from another's cache entry. The vectors
  // are filled before anything is spawned, because the coroutines hold references into reqs and a
  // later push_back could move its elements.
  for (int i = 0; i < kRequests; ++i) {
    reqs.push_back(MakeRequest("GET", "/", "host" + std::to_string(i) + ".example.com"));
    reqs.back().remote_addr = "127.0.0.1:5555";
    reqs.back().body = &body;
    recs.push_back(std::make_unique<platform::http::testing::Recorder>());
  }
  int finished = 0;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> { co_await h->Serve(Context(), reqs[i], *recs[i]); },
        [&](std::exception_ptr ep) {
          // Needs no lock: completions run inside io_.run_for on the test's own thread.
          ++finished;
          if (ep) std::rethrow_exception(ep);
        });
  }
  io_.restart();
  // Four look-ups start (under a loaded run the pool's threads can take a
  // while to pick them up), and no fifth ever does.
  auto runningNow = [&] {
    std::lock_guard lk(mu);
    return running;
  };
  // Gives up at 1.5 s, before the waiters' 2 seconds are over, so that the checks below still find
  // them waiting.
  while (runningNow() < 4 && std::chrono::steady_clock::now() - began < 1500ms) {
    io_.run_for(std::chrono::milliseconds(20));
  }
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runningNow(), 4);
  // The pool is free for other work while forty requests wait.
  std::promise<void> probe;
  auto probed = probe.get_future();
  // While the test blocks on this probe, io_ does not run, so no waiting request can finish in the
  // meantime.
  asio::post(BlockingPool(), [&] { probe.set_value(); });
  EXPECT_EQ(probed.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  // The waiters' 2 seconds run out; then the hanging look-ups end.
  while (finished < kRequests - 4 && std::chrono::steady_clock::now() - began < 10s) {
    io_.run_for(std::chrono::milliseconds(20));
  }
  // Exactly the forty waiters are done; the four look-ups still hang.
  EXPECT_EQ(finished, kRequests - 4);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_EQ(e->CachedHosts(), 0u);
  {
    // released changes under mu, so a look-up cannot test it, miss the notify and sleep on. The
    // block ends first so that woken threads find the mutex free.
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  while (finished < kRequests && std::chrono::steady_clock::now() - began < 20s) {
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(finished, kRequests);
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 4);
  EXPECT_EQ(calls, 4);
  // The four real look-ups ended in ErrNotFound, which is cached; the forty that timed out add
  // nothing.
  EXPECT_EQ(e->CachedHosts(), 4u);
  for (auto& r : recs) EXPECT_THAT(r->body, HasSubstr("not found"));
}

TEST(HostCacheTest, FullCacheIsEmptiedForANewHost) {
  FakeClock clock;
  HostCache c(clock, std::chrono::seconds(10), 3);
  c.put("a", "");
  c.put("b", "custom");
  c.put("c", "subdomain");
  c.put("a", "custom");  // overwriting needs no room
  EXPECT_EQ(c.len(), 3u);
  c.put("d", "");
  // With 3 of 3 places taken, a new key drops the old entries together rather than evicting one,
  // so only "d" remains.
  EXPECT_EQ(c.len(), 1u);
  // A stored empty kind means "known to be unreserved" and differs from nullopt, which means that
  // a look-up is needed.
  EXPECT_EQ(c.get("d"), std::optional<std::string>(""));
  clock.Advance(std::chrono::seconds(11));
  EXPECT_EQ(c.get("d"), std::nullopt);
}

TEST(EdgeHelpersTest, HostsAndPorts) {
  // Covers outer spaces, the port, the trailing dot and upper case in one input.
  EXPECT_EQ(platform::net::HostWithoutPort(" Abc.Example.COM.:8080 "), "abc.example.com");
  EXPECT_EQ(platform::net::HostWithoutPort("[::1]:80"), "::1");
  EXPECT_TRUE(validHost("a-b.c_d"));
  // IPv6 text is accepted without brackets, as HostWithoutPort leaves it.
  EXPECT_TRUE(validHost("::1"));
  EXPECT_FALSE(validHost("a b"));
  // One character more than the 253 a DNS name may have in text form.
  EXPECT_FALSE(validHost(std::string(254, 'a')));
}

}  // namespace
}  // namespace qv::edge
