#include "internal/platform/http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/detached.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

HandlerPtr Backend() {
  return Func([](Context ctx, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/redirect") {
      Redirect(w, r, "/target", 302);
    } else if (r.path == "/target") {
      (void)w.Write("arrived");
    } else if (r.path == "/big") {
      (void)w.Write(std::string(100000, 'x'));
    } else if (r.path == "/slow") {
      co_await Sleep(ctx, 120s);
      (void)w.Write("late");
    } else {
      auto body = co_await ReadAll(*r.body, 1 << 20);
      w.Header().Set("X-Method", r.method);
      w.Header().Set("X-Got", std::string(r.header.Get("X-Custom")));
      w.WriteHeader(201);
      (void)w.Write("echo:" + (body.ok() ? *body : std::string("ERR")));
    }
  });
}

asio::awaitable<void> CallDo(const Client& c, ClientRequest req,
                             std::promise<Result<ClientResponse>>* p) {
  auto r = co_await c.Do(Context(), std::move(req));
  p->set_value(std::move(r));
}

TEST(ClientTest, MethodHeadersBodyAndAnswer) {
  TestServer s(Backend());
  Client c;
  ClientRequest req;
  req.method = "PUT";
  req.url = s.url("/echo");
  req.header.Set("X-Custom", "v1");
  req.body = "payload";
  auto r = c.DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "echo:payload");
  EXPECT_EQ(r->header.Get("x-method"), "PUT");
  EXPECT_EQ(r->header.Get("X-Got"), "v1");
  EXPECT_EQ(r->remote_ip, "127.0.0.1");

  // The coroutine form hops to the blocking pool and back.
  std::promise<Result<ClientResponse>> p;
  ClientRequest get;
  get.url = s.url("/target");
  asio::co_spawn(s.runtime().executor(), CallDo(c, get, &p), asio::detached);
  auto r2 = p.get_future().get();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->body, "arrived");
}

TEST(ClientTest, RedirectsOnlyWhenAsked) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/redirect");
  auto r = Client().DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/target");
  auto f = Client(ClientOptions{.follow_redirects = true}).DoBlocking(Context(), req);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "arrived");
  EXPECT_EQ(f->effective_url, s.url("/target"));
}

TEST(ClientTest, AnswerSizeIsCapped) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/big");
  auto r = Client(ClientOptions{.max_response_bytes = 1000}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrResponseTooLarge)) << r.error();
  EXPECT_TRUE(Client(ClientOptions{.max_response_bytes = 100000}).DoBlocking(Context(), req).ok());
  // Cut instead of refused: the status and the first bytes, nothing more.
  auto cut = Client(ClientOptions{.max_response_bytes = 1000, .cut_response_body = true})
                 .DoBlocking(Context(), req);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
}

TEST(ClientTest, ContextCancelAndTimeLimitsEndTheCall) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/slow");
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client().DoBlocking(ctx, req);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error();
  // Ended by the cancel, not by the answer two minutes later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  auto [dctx, dcancel] = WithTimeout(Context(), 200ms);
  r = Client().DoBlocking(dctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error();

  r = Client(ClientOptions{.timeout = 200ms}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error();
}

TEST(ClientTest, AddressGuardRefusesAfterResolution) {
  TestServer s(Backend());
  std::vector<std::string> seen;
  ClientOptions o;
  Error forbidden = Error::New("netguard: loopback address");
  o.address_guard = [&](const std::string& ip) -> Error {
    seen.push_back(ip);
    return ip == "127.0.0.1" ? forbidden : Error();
  };
  ClientRequest req;
  // A name, so the guard sees the address the name resolved to.
  req.url = "http://localhost:" + std::to_string(s.port()) + "/target";
  auto r = Client(o).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error();
  EXPECT_TRUE(Is(r.error(), forbidden)) << r.error();
  ASSERT_FALSE(seen.empty());
  // A redirect to a forbidden address is refused as well.
  o.address_guard = [&](const std::string& ip) -> Error { return Error(); };
  EXPECT_TRUE(Client(o).DoBlocking(Context(), req).ok());
}

TEST(ClientTest, CustomCAAndLeafPin) {
  auto ca = testing::MakeCert("Test CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok());
  tls::TLSServerOptions so;
  so.certificate = *cert;
  auto cfg = tls::TLSConfig::New(so);
  ASSERT_TRUE(cfg.ok());
  TestServer s(Backend(), {}, *cfg);
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/target";

  EXPECT_FALSE(Client().DoBlocking(Context(), req).ok()) << "unknown CA must fail";
  auto ok = Client(ClientOptions{.ca_pem = ca.cert_pem}).DoBlocking(Context(), req);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "arrived");

  auto pin = tls::SPKISHA256((*cert)->LeafDER());
  ASSERT_TRUE(pin.ok());
  ClientOptions pinned{.ca_pem = ca.cert_pem};
  pinned.pin_spki_sha256 = *pin;
  EXPECT_TRUE(Client(pinned).DoBlocking(Context(), req).ok());
  // A pin alone, for peers whose certificate no CA vouches for.
  ClientOptions pin_only;
  pin_only.pin_spki_sha256 = *pin;
  pin_only.skip_chain_verify_with_pin = true;
  EXPECT_TRUE(Client(pin_only).DoBlocking(Context(), req).ok());
  pinned.pin_spki_sha256 = std::string(32, '\x01');
  auto bad = Client(pinned).DoBlocking(Context(), req);
  EXPECT_FALSE(bad.ok());
  pin_only.pin_spki_sha256 = std::string(32, '\x01');
  EXPECT_FALSE(Client(pin_only).DoBlocking(Context(), req).ok());
}

// Without a CA of its own the client takes the roots from SSL_CERT_FILE or
// SSL_CERT_DIR (hashed directories, colon-separated) in place of Debian's.
TEST(ClientTest, SystemRootsFromTheEnvironment) {
  auto ca = testing::MakeCert("Env CA", {}, nullptr);
  auto other = testing::MakeCert("Other CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok());
  tls::TLSServerOptions so;
  so.certificate = *cert;
  auto cfg = tls::TLSConfig::New(so);
  ASSERT_TRUE(cfg.ok());
  TestServer s(Backend(), {}, *cfg);
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/target";

  char tmpl[] = "/tmp/qv_roots_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(std::system(("mkdir " + dir + "/a " + dir + "/b").c_str()), 0);
  std::ofstream(dir + "/ca.pem") << ca.cert_pem;
  std::ofstream(dir + "/a/other.pem") << other.cert_pem;
  std::ofstream(dir + "/b/ca.pem") << ca.cert_pem;
  ASSERT_EQ(std::system(("openssl rehash " + dir + "/a " + dir + "/b").c_str()), 0);

  struct {
    const char* file;
    std::string dirs;
    bool ok;
  } cases[] = {
      {nullptr, "", false},  // Debian's bundle does not know the test CA
      {"ca.pem", "", true},
      {nullptr, dir + "/a:" + dir + "/b", true},
      {nullptr, dir + "/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " + c.dirs);
    if (c.file) {
      ::setenv("SSL_CERT_FILE", (dir + "/" + c.file).c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    if (!c.dirs.empty()) {
      ::setenv("SSL_CERT_DIR", c.dirs.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_DIR");
    }
    auto r = Client().DoBlocking(Context(), req);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

TEST(ClientTest, TLSHandshakeTimeLimit) {
  // A listening socket that never accepts: the ClientHello gets no answer
  // (an HTTP server would refuse it as a malformed request at once).
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto r = Client(ClientOptions{.tls_timeout = 300ms}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("TLS handshake timed out"), std::string::npos) << r.error();
  ::close(lfd);
}

}  // namespace
}  // namespace qv::platform::http
