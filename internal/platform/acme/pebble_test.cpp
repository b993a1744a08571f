// The client against Debian's pebble and pebble-challtestsrv on loopback:
// pebble's validations reach this process's own HTTP and TLS listeners
// (challtestsrv answers every A query with 127.0.0.1), and its listener runs
// on a certificate of a CA that the test makes with openssl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"

extern char** environ;

namespace qv::platform::acme {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Leaf first: whether the first certificate of the chain names the host (SAN only).
bool LeafNames(const std::string& pem, const std::string& host) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return false;
  bool ok = X509_check_host(x, host.c_str(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr) == 1;
  X509_free(x);
  return ok;
}

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_pebble_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(Shell("cd " + dir_ +
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout pebble.key -out pebble.csr -subj /CN=localhost 2>/dev/null"
                    " && openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out pebble.pem -days 2 -extfile ext.cnf 2>/dev/null"));
    registry_ = std::make_shared<ChallengeRegistry>();

    // Our own challenge listeners, the ones pebble validates against.
    auto ln = http::Listen(rt_.LoopExecutor(0), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    http_port_ = (*ln)->Port();
    http_ = std::make_unique<http::Server>(rt_.LoopExecutor(0),
                                           HTTPChallengeHandler(registry_, nullptr));
    boost::asio::co_spawn(rt_.LoopExecutor(0), http_->Serve(*ln), boost::asio::detached);
    auto fallback = MakeALPNCertificate("localhost", "none");
    ASSERT_TRUE(fallback.ok());
    tls::TLSServerOptions to;
    to.certificate = *tls::Certificate::FromPEM(fallback->first, fallback->second);
    to.get_certificate = [reg = registry_](const tls::ClientHelloInfo& h) {
      return reg->GetCertificate(h);
    };
    to.next_protos = {"http/1.1", "acme-tls/1"};
    auto tls = tls::TLSConfig::New(std::move(to));
    ASSERT_TRUE(tls.ok());
    auto tln = http::Listen(rt_.LoopExecutor(0), "127.0.0.1:0");
    ASSERT_TRUE(tln.ok());
    tls_port_ = (*tln)->Port();
    tls_ = std::make_unique<http::Server>(rt_.LoopExecutor(0), http::Func(
        [](Context, http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
          w.Write("not a challenge");
          co_return;
        }));
    boost::asio::co_spawn(rt_.LoopExecutor(0), tls_->Serve(*tln, *tls), boost::asio::detached);

    dns_port_ = FreePort();
    mgmt_port_ = FreePort();
    challtestsrv_ = Spawn({"/usr/bin/pebble-challtestsrv", "-dns01",
                           "127.0.0.1:" + std::to_string(dns_port_), "-management",
                           "127.0.0.1:" + std::to_string(mgmt_port_), "-http01", "", "-https01",
                           "", "-tlsalpn01", "", "-defaultIPv6", ""},
                          {}, dir_ + "/challtestsrv.log");
    ASSERT_GT(challtestsrv_, 0);
    ASSERT_TRUE(WaitHTTP("http://127.0.0.1:" + std::to_string(mgmt_port_) + "/", ""));
  }

  void StartPebble(std::vector<std::string> env = {}, int validity_seconds = 0) {
    acme_port_ = FreePort();
    int pebble_mgmt = FreePort();
    std::ofstream(dir_ + "/pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_
        << R"(","managementListenAddress":"127.0.0.1:)" << pebble_mgmt
        << R"(","certificate":")" << dir_ << R"(/pebble.pem","privateKey":")" << dir_
        << R"(/pebble.key","httpPort":)" << http_port_ << R"(,"tlsPort":)" << tls_port_
        << (validity_seconds ? ",\"certificateValidityPeriod\":" + std::to_string(validity_seconds) : "")
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    env.push_back("PEBBLE_VA_NOSLEEP=1");
    pebble_ = Spawn({"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver",
                     "127.0.0.1:" + std::to_string(dns_port_)},
                    env, dir_ + "/pebble.log");
    ASSERT_GT(pebble_, 0);
    ASSERT_TRUE(WaitHTTP(DirectoryURL(), dir_ + "/ca.pem"));
  }

  void TearDown() override {
    Stop(pebble_);
    Stop(challtestsrv_);
    if (http_) http_->Close();
    if (tls_) tls_->Close();
    if (HasFailure()) {
      std::system(("cat " + dir_ + "/pebble.log " + dir_ + "/challtestsrv.log | tail -40").c_str());
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  bool WaitHTTP(const std::string& url, const std::string& ca) {
    http::ClientOptions o;
    o.ca_file = ca;
    o.timeout = 2s;
    http::Client c(o);
    for (int i = 0; i < 100; ++i) {
      http::ClientRequest req;
      req.url = url;
      if (auto r = c.DoBlocking(Context::Background(), req); r.ok() && r->status < 500) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
  }

  std::shared_ptr<http::HTTPDoer> Doer() {
    http::ClientOptions o;
    o.ca_file = dir_ + "/ca.pem";
    o.follow_redirects = false;
    o.max_response_bytes = 1u << 20;
    return std::make_shared<http::ClientDoer>(o);
  }

  ClientOptions Options(std::vector<std::string> types, std::string email = "ops@example.com") {
    ClientOptions o;
    o.directory_url = DirectoryURL();
    o.email = std::move(email);
    o.http = Doer();
    auto st = FileStorage::Open(dir_ + "/storage");
    EXPECT_TRUE(st.ok());
    o.storage = *st;
    o.challenges = registry_;
    o.challenge_types = std::move(types);
    return o;
  }

  Context Limit() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  Runtime rt_{1};
  std::shared_ptr<ChallengeRegistry> registry_;
  std::unique_ptr<http::Server> http_, tls_;
  int http_port_ = 0, tls_port_ = 0, dns_port_ = 0, mgmt_port_ = 0, acme_port_ = 0;
  pid_t challtestsrv_ = -1, pebble_ = -1;
  std::vector<CancelFunc> cancels_;
};

TEST_F(PebbleTest, IssuesByHTTP01AndKeepsOneAccount) {
  StartPebble();
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = (*c)->Obtain(Limit(), {"a.test", "www.a.test"});
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "a.test"));
  EXPECT_TRUE(LeafNames(issued->CertPEM, "www.a.test"));
  EXPECT_NE(issued->KeyPEM.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(issued->AccountEmail, "ops@example.com");
  EXPECT_FALSE(registry_->HTTPAnswer("a.test", "/.well-known/acme-challenge/x"));

  // The account lives in storage: a new client on the same directory and
  // e-mail signs as the same account; another e-mail is another account.
  auto kid = (*c)->AccountURL(Limit());
  auto again = Client::New(Options({"http-01"}));
  ASSERT_TRUE(again.ok());
  auto kid2 = (*again)->AccountURL(Limit());
  ASSERT_TRUE(kid.ok() && kid2.ok());
  EXPECT_EQ(*kid, *kid2);
  auto other = Client::New(Options({"http-01"}, "other@example.com"));
  auto kid3 = (*other)->AccountURL(Limit());
  ASSERT_TRUE(kid3.ok());
  EXPECT_NE(*kid, *kid3);
}

TEST_F(PebbleTest, IssuesByTLSALPN01) {
  StartPebble();
  auto c = Client::New(Options({"tls-alpn-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = (*c)->Obtain(Limit(), {"b.test"});
  ASSERT_TRUE(issued.ok()) << issued.error();
  EXPECT_TRUE(LeafNames(issued->CertPEM, "b.test"));
  auto gone = registry_->GetCertificate({"b.test", {"acme-tls/1"}, ""});
  EXPECT_FALSE(gone.ok());  // the challenge certificate left with the authorization
}

// Pebble refuses 30 % of nonces; the client retries with the nonce each
// refusal carried.
TEST_F(PebbleTest, SucceedsWhileNoncesAreRejected) {
  StartPebble({"PEBBLE_WFE_NONCEREJECT=30"});
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  for (std::string name : {"n1.test", "n2.test", "n3.test"}) {
    auto issued = (*c)->Obtain(Limit(), {name});
    ASSERT_TRUE(issued.ok()) << name << ": " << issued.error();
  }
}

TEST_F(PebbleTest, RevokesOnceWithTheOrderingAccount) {
  StartPebble();
  auto c = Client::New(Options({"http-01"}));
  ASSERT_TRUE(c.ok());
  auto issued = (*c)->Obtain(Limit(), {"r.test"});
  ASSERT_TRUE(issued.ok()) << issued.error();
  // A client whose own e-mail changed still revokes with the account that
  // ordered the certificate.
  auto changed = Client::New(Options({"http-01"}, "new@example.com"));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE((*changed)->Revoke(Limit(), issued->CertPEM, issued->AccountEmail, 4).ok());
  Error again = (*changed)->Revoke(Limit(), issued->CertPEM, issued->AccountEmail, 4);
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
  auto issued = (*c)->Obtain(Limit(), {"d.test", "*.d.test"});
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
  auto issued = (*c)->Obtain(Limit(), {"*.w.test"});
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
  auto issued = (*c)->Obtain(ctx, {"c.test", "*.c.test"});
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
                                  std::function<Error(const Context&, std::string_view)> decide = nullptr,
                                  CacheTiming timing = {}) {
    ClientOptions o = Options({"http-01"});
    o.http = doer;
    auto c = Client::New(o);
    EXPECT_TRUE(c.ok());
    CacheOptions co;
    co.client = *c;
    co.issuer = DirectoryURL();
    co.storage = o.storage;
    co.decide = std::move(decide);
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
  ASSERT_TRUE(first->Manage(Limit(), {"m.test", "n.test"}).ok());
  EXPECT_EQ(doer->orders.load(), 2);
  auto served = first->Get(Limit(), "m.test");
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(LeafNames((*served)->cert_pem, "m.test"));
  EXPECT_EQ(events_.front(), "cert_obtained m.test " + DirectoryURL());

  auto restarted = NewCache(doer);
  ASSERT_TRUE(restarted->Manage(Limit(), {"m.test", "n.test"}).ok());
  EXPECT_EQ(doer->orders.load(), 2);  // nothing ordered again
  auto again = restarted->Get(Limit(), "m.test");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->serial, (*served)->serial);
  auto unknown = restarted->Get(Limit(), "other.test");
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
  std::thread ta([&] { ea = a->Manage(Limit(), {"shared.test"}); });
  std::thread tb([&] { eb = b->Manage(Limit(), {"shared.test"}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ea.ok()) << ea;
  ASSERT_TRUE(eb.ok()) << eb;
  EXPECT_EQ(doer->orders.load(), 1);
  EXPECT_EQ((*a->Get(Limit(), "shared.test"))->serial, (*b->Get(Limit(), "shared.test"))->serial);
}

TEST_F(PebbleCacheTest, OnDemandOneOrderForManyHandshakesAndNoneWhenRefused) {
  StartPebble();
  auto doer = Counting();
  std::atomic<int> asked{0};
  auto cache = NewCache(doer, [&](const Context&, std::string_view name) -> Error {
    ++asked;
    if (name == "ok.test") return {};
    return Errorf("not allowed: {}", std::string(name));
  });
  std::vector<std::thread> hs;
  std::vector<std::string> serials(20);
  for (int i = 0; i < 20; ++i) {
    hs.emplace_back([&, i] {
      auto got = cache->Get(Limit(), "ok.test");
      if (got.ok()) serials[i] = (*got)->serial;
    });
  }
  for (auto& t : hs) t.join();
  EXPECT_EQ(doer->orders.load(), 1);
  for (const auto& s : serials) EXPECT_EQ(s, serials[0]);
  EXPECT_FALSE(serials[0].empty());
  EXPECT_EQ(cache->OnDemandCount(), 1u);

  auto refused = cache->Get(Limit(), "no.test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "not allowed: no.test");
  EXPECT_EQ(doer->orders.load(), 1);
  EXPECT_TRUE(cache->Stop(Limit()));
}

// With a 9-second lifetime the certificate is due after 6 seconds and the
// renewal check replaces it.
TEST_F(PebbleCacheTest, RenewsAfterTwoThirdsOfTheLifetime) {
  StartPebble({}, 9);
  auto doer = Counting();
  CacheTiming t;
  t.renew_check = 250ms;
  auto cache = NewCache(doer, nullptr, t);
  ASSERT_TRUE(cache->Manage(Limit(), {"renew.test"}).ok());
  auto first = cache->Get(Limit(), "renew.test");
  ASSERT_TRUE(first.ok());
  cache->Start();
  auto started = std::chrono::steady_clock::now();
  std::string serial = (*first)->serial;
  while (std::chrono::steady_clock::now() - started < 20s) {
    auto now = cache->Get(Limit(), "renew.test");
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
  EXPECT_TRUE(cache->Stop(Limit()));
  std::lock_guard lk(mu_);
  EXPECT_EQ(events_.back(), "cert_obtained renew.test " + DirectoryURL() + " renewal");
}

}  // namespace
}  // namespace qv::platform::acme
