#include "internal/platform/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "internal/platform/format/format.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tls/handshake_gate.h"
#include "internal/platform/tls/record.h"

namespace qv::platform::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// The HTTP server is the TLS listener's main user: several cases go through it.
using http::ConnReadBuffers;
using http::Func;
using http::HandlerPtr;
using http::Listen;
using http::Request;
using http::ResponseWriter;
using http::Server;
using http::ServerOptions;
namespace testing = http::testing;
using testing::KeyCert;
using testing::MakeCert;
using testing::TestServer;

struct Certs {
  KeyCert ca = MakeCert("Test CA", {}, nullptr);
  KeyCert a = MakeCert("a.test", {"a.test"}, &ca);
  KeyCert b = MakeCert("b.test", {"b.test", "*.b.test"}, &ca);
};

// Reports what the connection negotiated and the exporter's bytes.
HandlerPtr InfoHandler() {
  return Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (!r.tls) {
      (void)w.Write("plain");
      co_return;
    }
    auto ekm = r.tls->export_keying_material("EXPORTER-test", std::nullopt, 32);
    auto ekm_ctx = r.tls->export_keying_material("EXPORTER-test", std::string_view("ctx"), 32);
    (void)w.Write(fmt::format("sni={} alpn={} ver={} ekm={} ekmctx={}", r.tls->server_name,
                              r.tls->alpn, r.tls->version, ekm.ok() ? HexEncode(*ekm) : "ERR",
                              ekm_ctx.ok() ? HexEncode(*ekm_ctx) : "ERR"));
  });
}

std::shared_ptr<TLSConfig> SNIConfig(const Certs& c, std::vector<std::string>* seen_alpn = nullptr,
                                     std::vector<std::string> protos = {"http/1.1"}) {
  auto ca = Certificate::FromPEM(c.a.cert_pem, c.a.key_pem);
  auto cb = Certificate::FromPEM(c.b.cert_pem + c.ca.cert_pem, c.b.key_pem);
  EXPECT_TRUE(ca.ok() && cb.ok());
  TLSServerOptions o;
  o.certificate = *ca;
  o.next_protos = std::move(protos);
  CertificatePtr b = *cb;
  o.get_certificate = ImmediateCertificate([b, seen_alpn](const ClientHelloInfo& h) -> Result<CertificatePtr> {
    if (seen_alpn) *seen_alpn = h.alpn;
    if (h.server_name == "b.test" || h.server_name.ends_with(".b.test")) return b;
    if (h.server_name == "refuse.test") return Error::New("no certificate for this name");
    return CertificatePtr();  // the default
  });
  auto cfg = TLSConfig::New(std::move(o));
  EXPECT_TRUE(cfg.ok());
  return *cfg;
}

struct DialResult {
  Error err;
  std::string response;
  std::string ekm;
  std::string alpn;
  bool resumed = false;
  std::string leaf_der;
};

asio::awaitable<DialResult> DialTask(asio::any_io_executor ex, int port, TLSClientOptions opts,
                                     std::shared_ptr<std::string> leaf) {
  DialResult out;
  asio::ip::tcp::socket sock(ex);
  auto [ec] =
      co_await sock.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)},
                                  asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out.err = Error::New(ec.message());
    co_return out;
  }
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto s = co_await TLSClientHandshake(ctx, NewTCPStream(std::move(sock)), opts);
  if (!s.ok()) {
    out.err = s.error();
    co_return out;
  }
  StreamPtr st = *s;
  out.alpn = st->TLS()->alpn;
  out.resumed = TLSSessionResumed(*st);
  auto ekm = st->TLS()->export_keying_material("EXPORTER-test", std::nullopt, 32);
  if (ekm.ok()) out.ekm = HexEncode(*ekm);
  AsyncStream as(st);
  std::string req = "GET / HTTP/1.1\r\nHost: " + opts.server_name + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(as, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  char buf[4096];
  for (;;) {
    auto [rec, n] =
        co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.response.append(buf, n);
    if (rec) break;
  }
  out.leaf_der = *leaf;
  st->Close();
  co_return out;
}

// Dials with our TLS client, sends one request and reads the answer.
DialResult DialAndGet(Runtime& rt, int port, TLSClientOptions opts) {
  auto p = std::make_shared<std::promise<DialResult>>();
  auto fut = p->get_future();
  auto leaf = std::make_shared<std::string>();
  opts.verify_peer = [leaf](const std::vector<std::string>& chain) -> Error {
    if (!chain.empty()) *leaf = chain[0];
    return Error();
  };
  asio::co_spawn(asio::make_strand(rt.executor()), DialTask(rt.executor(), port, opts, leaf),
                 [p](std::exception_ptr e, DialResult r) {
                   if (e) r.err = Error::New("exception");
                   p->set_value(std::move(r));
                 });
  return fut.get();
}

TEST(TLSTest, SNIChoosesTheCertificateAndExporterAgrees) {
  Certs c;
  std::vector<std::string> seen_alpn;
  TestServer s(InfoHandler(), {}, SNIConfig(c, &seen_alpn));
  for (std::string name : {"a.test", "b.test", "www.b.test"}) {
    TLSClientOptions o;
    o.server_name = name;
    o.ca_pem = c.ca.cert_pem;
    o.alpn = {"h2", "http/1.1"};
    auto r = DialAndGet(s.runtime(), s.port(), o);
    ASSERT_TRUE(r.err.ok()) << name << ": " << r.err;
    EXPECT_NE(r.response.find("sni=" + name + " alpn=http/1.1"), std::string::npos) << r.response;
    EXPECT_NE(r.response.find("ekm=" + r.ekm + " "), std::string::npos) << r.response;
    EXPECT_EQ(r.ekm.size(), 64u);
    EXPECT_EQ(r.alpn, "http/1.1");
    auto want = Certificate::FromPEM(name == "a.test" ? c.a.cert_pem : c.b.cert_pem,
                                     name == "a.test" ? c.a.key_pem : c.b.key_pem);
    EXPECT_EQ(r.leaf_der, (*want)->LeafDER()) << name;
  }
  EXPECT_EQ(seen_alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // A name whose certificate does not match fails verification on the client.
  TLSClientOptions bad;
  bad.server_name = "c.test";
  bad.ca_pem = c.ca.cert_pem;
  EXPECT_FALSE(DialAndGet(s.runtime(), s.port(), bad).err.ok());
  // The callback refusing a name aborts that handshake only.
  TLSClientOptions refused;
  refused.server_name = "refuse.test";
  refused.insecure_skip_verify = true;
  EXPECT_FALSE(DialAndGet(s.runtime(), s.port(), refused).err.ok());
}

TEST(TLSTest, CurlSeesTheRightCertificatePerName) {
  Certs c;
  TestServer s(InfoHandler(), {}, SNIConfig(c));
  std::string dir = ::testing::TempDir();
  std::string ca = dir + "/qv_http_ca_" + std::to_string(::getpid()) + ".pem";
  std::ofstream(ca) << c.ca.cert_pem;
  for (std::string name : {"a.test", "b.test"}) {
    std::string cmd =
        fmt::format("curl -sS --cacert {} --resolve {}:{}:127.0.0.1 https://{}:{}/ 2>&1", ca, name,
                    s.port(), name, s.port());
    std::string out = testing::Shell(cmd);
    EXPECT_NE(out.find("sni=" + name + " alpn=http/1.1 ver=TLSv1.3"), std::string::npos) << out;
  }
  // curl verifies the name: asking for b.test's certificate under another name fails.
  std::string out = testing::Shell(fmt::format(
      "curl -sS --cacert {} --resolve other.test:{}:127.0.0.1 https://other.test:{}/ 2>&1", ca,
      s.port(), s.port()));
  EXPECT_EQ(out.find("sni="), std::string::npos) << out;
  std::remove(ca.c_str());
}

TEST(TLSTest, SessionsResume) {
  Certs c;
  TestServer s(InfoHandler(), {}, SNIConfig(c));
  auto cache = std::make_shared<TLSClientSessionCache>();
  TLSClientOptions o;
  o.server_name = "a.test";
  o.ca_pem = c.ca.cert_pem;
  o.session_cache = cache;
  auto first = DialAndGet(s.runtime(), s.port(), o);
  ASSERT_TRUE(first.err.ok()) << first.err;
  EXPECT_FALSE(first.resumed);
  auto second = DialAndGet(s.runtime(), s.port(), o);
  ASSERT_TRUE(second.err.ok()) << second.err;
  EXPECT_TRUE(second.resumed);
  EXPECT_NE(first.ekm, second.ekm);
}

TEST(TLSTest, OneClientContextServesManyDialsWithItsOwnRootsAndChecks) {
  // A context made once carries its roots and checks into every dial made
  // with it, whatever the dial's own ca_pem says; each dial still sends and
  // checks its own server name.
  Certs c;
  KeyCert other_ca = MakeCert("Other CA", {}, nullptr);
  TestServer s(InfoHandler(), {}, SNIConfig(c));
  struct Case {
    std::string name;
    std::string roots;  // of the context
    bool insecure;
    std::string server_name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"its roots", c.ca.cert_pem, false, "a.test", true},
      {"its roots, another name it serves", c.ca.cert_pem, false, "b.test", true},
      {"its roots, a name the certificate lacks", c.ca.cert_pem, false, "wrong.test", false},
      {"foreign roots", other_ca.cert_pem, false, "a.test", false},
      {"no checks", other_ca.cert_pem, true, "a.test", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSClientOptions made;
    made.ca_pem = tc.roots;
    made.insecure_skip_verify = tc.insecure;
    auto ctx = TLSClientContext::New(made);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    for (int i = 0; i < 3; ++i) {
      TLSClientOptions o;
      o.context = *ctx;
      o.server_name = tc.server_name;
      // Not the context's roots: ignored.
      o.ca_pem = tc.ok ? other_ca.cert_pem : c.ca.cert_pem;
      auto r = DialAndGet(s.runtime(), s.port(), o);
      if (!tc.ok) {
        EXPECT_FALSE(r.err.ok());
        continue;
      }
      ASSERT_TRUE(r.err.ok()) << r.err;
      EXPECT_NE(r.response.find("sni=" + tc.server_name), std::string::npos) << r.response;
    }
  }
  TLSClientOptions empty;
  empty.ca_pem = "no certificate here";
  EXPECT_FALSE(TLSClientContext::New(empty).ok());
}

TEST(TLSTest, ALPNChoosesACMEOnlyWhenOffered) {
  Certs c;
  std::vector<std::string> seen;
  TestServer s(InfoHandler(), {}, SNIConfig(c, &seen, {"http/1.1", "acme-tls/1"}));
  TLSClientOptions o;
  o.server_name = "a.test";
  o.ca_pem = c.ca.cert_pem;
  o.alpn = {"acme-tls/1"};
  auto r = DialAndGet(s.runtime(), s.port(), o);
  ASSERT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(r.alpn, "acme-tls/1");
  EXPECT_EQ(seen, std::vector<std::string>{"acme-tls/1"});
  o.alpn = {"http/1.1", "acme-tls/1"};
  EXPECT_EQ(DialAndGet(s.runtime(), s.port(), o).alpn, "http/1.1");
  o.alpn = {};
  EXPECT_EQ(DialAndGet(s.runtime(), s.port(), o).alpn, "");
}

// A callback that waits (a certificate being obtained) suspends its
// handshake only: while it waits, handshakes on every loop complete.
TEST(TLSTest, AWaitingCertificateCallbackHoldsNoLoop) {
  Certs c;
  auto ca = Certificate::FromPEM(c.a.cert_pem, c.a.key_pem);
  auto cb = Certificate::FromPEM(c.b.cert_pem + c.ca.cert_pem, c.b.key_pem);
  ASSERT_TRUE(ca.ok() && cb.ok());
  auto release = std::make_shared<WaitGroup>();
  release->Add(1);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  TLSServerOptions o;
  o.certificate = *ca;
  CertificatePtr b = *cb;
  o.get_certificate = [b, release, waiting](ClientHelloInfo h) -> asio::awaitable<Result<CertificatePtr>> {
    if (h.server_name != "b.test") co_return CertificatePtr();
    ++*waiting;
    Error e = co_await release->Wait(h.ctx);
    if (e) co_return e;
    co_return b;
  };
  auto cfg = TLSConfig::New(std::move(o));
  ASSERT_TRUE(cfg.ok());
  TestServer s(InfoHandler(), {}, *cfg);
  TLSClientOptions slow;
  slow.server_name = "b.test";
  slow.ca_pem = c.ca.cert_pem;
  std::future<DialResult> pending =
      std::async(std::launch::async, [&] { return DialAndGet(s.runtime(), s.port(), slow); });
  for (int i = 0; i < 200 && waiting->load() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(waiting->load(), 1);
  for (int i = 0; i < 2 * s.runtime().LoopCount(); ++i) {
    TLSClientOptions fast;
    fast.server_name = "a.test";
    fast.ca_pem = c.ca.cert_pem;
    auto r = DialAndGet(s.runtime(), s.port(), fast);
    EXPECT_TRUE(r.err.ok()) << r.err;
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  release->Done();
  DialResult r = pending.get();
  ASSERT_TRUE(r.err.ok()) << r.err;
  auto want = Certificate::FromPEM(c.b.cert_pem, c.b.key_pem);
  EXPECT_EQ(r.leaf_der, (*want)->LeafDER());
}

TEST(TLSTest, PlainBytesOnTheTLSListenerAreRefused) {
  Certs c;
  std::vector<std::string> logs;
  std::mutex mu;
  ServerOptions so;
  so.error_log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  };
  TestServer s(InfoHandler(), so, SNIConfig(c));
  auto r = testing::Exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data.find("sni="), std::string::npos);
  std::lock_guard lk(mu);
  // The first server of a process also logs its open-file limit once.
  std::erase_if(logs, [](const std::string& l) { return l.find("open-file limit") != std::string::npos; });
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].find("TLS handshake error"), std::string::npos) << logs[0];
}

TEST(TLSTest, StalledHandshakeIsCutAtTheHeaderTimeOut) {
  // A client that begins a ClientHello and stops: the connection ends at
  // the header time-out, and the log says why.
  Certs c;
  std::vector<std::string> logs;
  std::mutex mu;
  ServerOptions so;
  so.read_header_timeout = 300ms;
  so.error_log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  };
  TestServer s(InfoHandler(), so, SNIConfig(c));
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, std::string_view("\x16\x03\x01\x00\xf0\x01", 6)));
  auto r = testing::ReadFor(fd, 60000ms);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  for (int i = 0; i < 6000 && s.server().ConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().ConnectionCount(), 0u);
  std::lock_guard lk(mu);
  std::erase_if(logs, [](const std::string& l) { return l.find("open-file limit") != std::string::npos; });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("TLS handshake error"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("no handshake within"), std::string::npos) << logs[0];
}

TEST(TLSTest, CertificateFromPEMChecksTheKey) {
  Certs c;
  EXPECT_TRUE(Certificate::FromPEM(c.a.cert_pem, c.a.key_pem).ok());
  EXPECT_FALSE(Certificate::FromPEM(c.a.cert_pem, c.b.key_pem).ok());
  EXPECT_FALSE(Certificate::FromPEM("junk", c.a.key_pem).ok());
  auto cert = Certificate::FromPEM(c.a.cert_pem, c.a.key_pem);
  auto pin = SPKISHA256((*cert)->LeafDER());
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(pin->size(), 32u);
  EXPECT_FALSE(SPKISHA256("not der").ok());
}

}  // namespace
}  // namespace qv::platform::tls

namespace qv::platform::tls {
namespace {

asio::awaitable<std::string> HalfCloseClient(asio::any_io_executor ex, int port, std::string ca) {
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)},
                              asio::as_tuple(asio::use_awaitable));
  TLSClientOptions o;
  o.server_name = "a.test";
  o.ca_pem = ca;
  auto s = co_await TLSClientHandshake(Context(), NewTCPStream(std::move(sock)), o);
  if (!s.ok()) co_return "handshake: " + s.error().Message();
  StreamPtr st = *s;
  AsyncStream as(st);
  std::string req = "GET /up HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n";
  co_await asio::async_write(as, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[1024];
  boost::system::error_code ec;
  for (;;) {
    auto [rec, n] =
        co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (rec) {
      ec = rec;
      break;
    }
  }
  // The server closed its direction cleanly; ours still carries data.
  std::string reply = "still-open";
  auto [wec, wn] =
      co_await asio::async_write(as, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  co_return got + "|" + (ec == asio::error::eof ? "eof" : ec.message()) + "|" +
      (wec ? wec.message() : "wrote");
}

TEST(TLSTest, HalfCloseSendsCloseNotifyAndKeepsReading) {
  Certs c;
  std::promise<std::string> server_got;
  TestServer s(
      Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
        w.WriteHeader(101);
        auto h = co_await w.Hijack();
        if (!h.ok()) co_return;
        AsyncStream as(h->stream);
        std::string bye = "bye";
        co_await asio::async_write(as, asio::buffer(bye), asio::as_tuple(asio::use_awaitable));
        auto tok = asio::as_tuple(asio::use_awaitable);
        // Named: g++ 12 destroys class temporaries in co_await operands twice.
        Stream* raw = h->stream.get();
        auto init = [raw](auto hd) { raw->AsyncCloseWrite(std::move(hd)); };
        auto [cec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
            init, tok);
        std::string got;
        char buf[64];
        for (;;) {
          auto [ec, n] =
              co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.append(buf, n);
          if (ec || got.size() >= 10) break;
        }
        server_got.set_value((cec ? cec.message() : std::string("closed-write")) + ":" + got);
        h->stream->Close();
      }),
      {}, SNIConfig(c));
  std::promise<std::string> client_out;
  asio::co_spawn(asio::make_strand(s.runtime().executor()),
                 HalfCloseClient(s.runtime().executor(), s.port(), c.ca.cert_pem),
                 [&](std::exception_ptr, std::string r) { client_out.set_value(r); });
  auto cf = client_out.get_future();
  ASSERT_EQ(cf.wait_for(5s), std::future_status::ready);
  std::string out = cf.get();
  EXPECT_NE(out.find("101 Switching Protocols"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nbye|eof|wrote")) << out;
  auto sf = server_got.get_future();
  ASSERT_EQ(sf.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sf.get(), "closed-write:still-open");
}

}  // namespace
}  // namespace qv::platform::tls

namespace qv::platform::tls {
namespace {

struct TLSPair {
  StreamPtr client, server;
};

// Both ends of one TLS connection over loopback, handshaken with each other
// by tasks on ex (a strand, or the sockets' own loop).
TLSPair HandshakePair(Runtime& rt, const Certs& c, asio::any_io_executor ex = {}) {
  auto [a, b] = TCPStreamPair(rt.executor());
  asio::any_io_executor strand = ex ? ex : asio::any_io_executor(asio::make_strand(rt.executor()));
  auto cert = Certificate::FromPEM(c.a.cert_pem, c.a.key_pem);
  TLSServerOptions so;
  so.certificate = *cert;
  auto cfg = TLSConfig::New(so);
  EXPECT_TRUE(cfg.ok());
  TLSClientOptions co;
  co.server_name = "a.test";
  co.ca_pem = c.ca.cert_pem;
  // A pair, not the Result itself: futures need a default-constructible value.
  auto flat = [](asio::awaitable<Result<StreamPtr>> hs)
      -> asio::awaitable<std::pair<StreamPtr, std::string>> {
    auto r = co_await std::move(hs);
    if (!r.ok()) co_return std::make_pair(StreamPtr(), r.error().Message());
    co_return std::make_pair(*r, std::string());
  };
  auto sf = asio::co_spawn(strand, flat(TLSServerHandshake(Context(), b, *cfg)), asio::use_future);
  auto cf = asio::co_spawn(strand, flat(TLSClientHandshake(Context(), a, co)), asio::use_future);
  auto [cs, cerr] = cf.get();
  auto [ss, serr] = sf.get();
  EXPECT_TRUE(cs) << cerr;
  EXPECT_TRUE(ss) << serr;
  return {cs, ss};
}

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 8191) & 0xff);
  return s;
}

// Reads n bytes, then once more to see how the stream ends.
asio::awaitable<std::pair<std::string, boost::system::error_code>> ReadThenEnd(StreamPtr s,
                                                                              std::size_t n) {
  AsyncStream as(s);
  std::string got;
  std::vector<char> buf(20000);
  boost::system::error_code end;
  for (;;) {
    auto [ec, k] = co_await as.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), k);
    if (ec) {
      end = ec;
      break;
    }
    if (got.size() > n) break;
  }
  co_return std::make_pair(std::move(got), end);
}

asio::awaitable<boost::system::error_code> WriteAndHalfClose(StreamPtr s, std::string data) {
  AsyncStream as(s);
  // Unequal pieces, several buffers per write, so records and writes do not line up.
  std::size_t off = 0, step = 1;
  while (off < data.size()) {
    std::size_t k = std::min(data.size() - off, step);
    std::size_t half = k / 2;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(data.data() + off, half),
                                           asio::buffer(data.data() + off + half, k - half)};
    auto [ec, n] = co_await asio::async_write(as, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    off += n;
    step = step * 3 + 7;
    if (step > (300 << 10)) step = 1;
  }
  auto tok = asio::as_tuple(asio::use_awaitable);
  Stream* raw = s.get();
  auto init = [raw](auto h) { raw->AsyncCloseWrite(std::move(h)); };
  auto [cec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(init, tok);
  co_return cec;
}

// Both directions at once, several MiB each: every byte arrives in order;
// a half-close reads as a clean end, a cut without close_notify as a
// truncation. Callers on a strand, and callers on the sockets' own loop
// (whose completions skip the handlers' executors).
class TLSStreamCallers : public ::testing::TestWithParam<bool> {};

TEST_P(TLSStreamCallers, FullDuplexBytesArriveWholeAndTheEndIsReported) {
  Certs c;
  Runtime rt(2);
  asio::any_io_executor strand = GetParam() ? asio::any_io_executor(rt.executor())
                                            : asio::any_io_executor(asio::make_strand(rt.executor()));
  auto p = HandshakePair(rt, c, strand);
  ASSERT_TRUE(p.client && p.server);
  const std::string up = Pattern(5 << 20, 1), down = Pattern(4 << 20, 2);
  auto server_reads = asio::co_spawn(strand, ReadThenEnd(p.server, up.size()), asio::use_future);
  auto client_reads = asio::co_spawn(strand, ReadThenEnd(p.client, down.size()), asio::use_future);
  auto client_writes = asio::co_spawn(strand, WriteAndHalfClose(p.client, up), asio::use_future);
  auto server_writes = asio::co_spawn(strand, WriteAndHalfClose(p.server, down), asio::use_future);
  EXPECT_FALSE(client_writes.get());
  EXPECT_FALSE(server_writes.get());
  auto [at_server, server_end] = server_reads.get();
  auto [at_client, client_end] = client_reads.get();
  EXPECT_TRUE(at_server == up) << at_server.size();
  EXPECT_TRUE(at_client == down) << at_client.size();
  EXPECT_EQ(server_end, asio::error::eof) << server_end.message();
  EXPECT_EQ(client_end, asio::error::eof) << client_end.message();

  // A second connection whose server side is cut without close_notify.
  auto q = HandshakePair(rt, c, strand);
  ASSERT_TRUE(q.client && q.server);
  q.server->Close();
  auto [none, cut] = asio::co_spawn(strand, ReadThenEnd(q.client, 1), asio::use_future).get();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cut, boost::asio::ssl::error::stream_truncated) << cut.message();
}

INSTANTIATE_TEST_SUITE_P(Table, TLSStreamCallers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnTheLoop" : "OnAStrand"; });

// Reads that do not wait, as a busy multiplexer drains its connection:
// every byte of many records comes out of TryReadSome between waits for
// input, in both directions (our record engine on the server, OpenSSL's on
// the client), and the end is reported as a read would (close_notify: end
// of stream; a cut: truncation). On a strand, or with a read pending, the
// stream declines and the caller reads as usual.
asio::awaitable<std::pair<std::string, boost::system::error_code>> DrainWithoutWaiting(
    StreamPtr s, std::size_t* waits) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::string got;
  std::vector<char> buf(5000);  // smaller than a record: reads end inside them
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s->TryReadSome(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec == asio::error::would_block) {
      ++*waits;
      Stream* raw = s.get();
      co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
          [raw](auto h) { raw->AsyncWaitReadable(std::move(h)); }, tok);
      continue;
    }
    if (ec) co_return std::make_pair(std::move(got), ec);
    EXPECT_GT(n, 0u);
  }
}

TEST(TLSStreamTest, ReadsThatDoNotWaitTakeWhatIsThereOnTheLoopOnly) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto p = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server);
  const std::string up = Pattern(700000, 5), down = Pattern(300000, 6);
  std::size_t server_waits = 0, client_waits = 0;
  auto at_server =
      asio::co_spawn(loop, DrainWithoutWaiting(p.server, &server_waits), asio::use_future);
  auto at_client =
      asio::co_spawn(loop, DrainWithoutWaiting(p.client, &client_waits), asio::use_future);
  auto up_w = asio::co_spawn(loop, WriteAndHalfClose(p.client, up), asio::use_future);
  auto down_w = asio::co_spawn(loop, WriteAndHalfClose(p.server, down), asio::use_future);
  EXPECT_FALSE(up_w.get());
  EXPECT_FALSE(down_w.get());
  auto [got_up, up_end] = at_server.get();
  auto [got_down, down_end] = at_client.get();
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  EXPECT_EQ(up_end, asio::error::eof) << up_end.message();
  EXPECT_EQ(down_end, asio::error::eof) << down_end.message();
  EXPECT_GT(server_waits, 0u);
  EXPECT_GT(client_waits, 0u);

  // Cut without close_notify: the reader that does not wait sees the cut.
  auto q = HandshakePair(rt, c, loop);
  ASSERT_TRUE(q.client && q.server);
  std::size_t waits = 0;
  auto cut = asio::co_spawn(loop, DrainWithoutWaiting(q.client, &waits), asio::use_future);
  asio::post(loop, [s = q.server] { s->Close(); });
  auto [none, cut_end] = cut.get();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cut_end, boost::asio::ssl::error::stream_truncated) << cut_end.message();

  // Declined: from a thread that is not the loop's, with a read pending, and
  // for a stream whose completions go through a strand.
  auto r = HandshakePair(rt, c, loop);
  ASSERT_TRUE(r.client && r.server);
  char one;
  boost::system::error_code off_loop;
  r.server->TryReadSome(asio::buffer(&one, 1), off_loop);
  EXPECT_EQ(off_loop, asio::error::operation_not_supported);
  std::promise<boost::system::error_code> pending_p, read_p;
  asio::post(loop, [&] {
    r.server->AsyncReadSome(asio::buffer(&one, 1), [&](boost::system::error_code ec, std::size_t) {
      read_p.set_value(ec);
    });
    boost::system::error_code ec;
    r.server->TryReadSome(asio::buffer(&one, 1), ec);
    pending_p.set_value(ec);
  });
  EXPECT_EQ(pending_p.get_future().get(), asio::error::operation_not_supported);
  r.server->Close();
  read_p.get_future().get();
  auto strand = asio::any_io_executor(asio::make_strand(rt.executor()));
  auto t = HandshakePair(rt, c, strand);
  ASSERT_TRUE(t.client && t.server);
  auto declined = asio::co_spawn(
                      strand,
                      [s = t.server]() -> asio::awaitable<boost::system::error_code> {
                        char b;
                        boost::system::error_code ec;
                        s->TryReadSome(asio::buffer(&b, 1), ec);
                        co_return ec;
                      },
                      asio::use_future)
                      .get();
  EXPECT_EQ(declined, asio::error::operation_not_supported);
}

// A wait for input whose bytes a read that does not wait then takes leaves
// nothing for the next read to count on: that read, finding nothing, waits
// for the peer without taking an input buffer, and gets what comes next.
TEST(TLSStreamTest, AReadAfterTheWaitsInputWasTakenWaitsWithoutABuffer) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto p = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server);
  auto done = asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    auto tok = asio::as_tuple(asio::use_awaitable);
    AsyncStream cl(p.client);
    co_await asio::async_write(cl, asio::buffer(std::string_view("a")), tok);
    char b[16];
    std::size_t n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) {
      auto [wec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
          [&](auto h) { p.server->AsyncWaitReadable(std::move(h)); }, tok);
      EXPECT_FALSE(wec);
      boost::system::error_code ec;
      n = p.server->TryReadSome(asio::buffer(b), ec);
      EXPECT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
    }
    EXPECT_EQ(std::string(b, n), "a");
    const long held = TLSCipherBuffersHeld();
    std::optional<std::string> got;
    p.server->AsyncReadSome(asio::buffer(b), [&](boost::system::error_code ec, std::size_t k) {
      got = ec ? ec.message() : std::string(b, k);
    });
    for (int i = 0; i < 8; ++i) co_await asio::post(loop, asio::use_awaitable);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(TLSCipherBuffersHeld(), held) << "the waiting read holds an input buffer";
    co_await asio::async_write(cl, asio::buffer(std::string_view("b")), tok);
    asio::steady_timer t(loop);
    for (int i = 0; i < 1000 && !got; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(tok);
    }
    EXPECT_EQ(got.value_or("none"), "b");
  }, asio::use_future);
  done.get();
}

// Idles well past the time a busy stream keeps its buffers; then another
// stream's wait (other's) sweeps the loop.
void SweepAfterIdle(const asio::any_io_executor& loop, const StreamPtr& other) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<void> swept;
  asio::post(loop, [&] {
    other->AsyncWaitReadable([](boost::system::error_code) {});
    swept.set_value();
  });
  swept.get_future().get();
}

// Streams that wait idle give OpenSSL's buffers back at a later sweep of
// their loop and take them again when they go on: a write while idle, then
// a read and an answer, arrive whole.
TEST(TLSStreamTest, StreamsIdleAcrossASweepGoOn) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto p = HandshakePair(rt, c, loop);
  auto q = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server && q.client && q.server);
  std::promise<boost::system::error_code> server_woke, client_woke;
  asio::post(loop, [&] {
    p.server->AsyncWaitReadable([&](boost::system::error_code ec) { server_woke.set_value(ec); });
    p.client->AsyncWaitReadable([&](boost::system::error_code ec) { client_woke.set_value(ec); });
  });
  SweepAfterIdle(loop, q.server);
  const std::string up = Pattern(40000, 3), down = Pattern(70000, 4);
  auto got = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        AsyncStream cl(p.client), sv(p.server);
        // The client writes while its own wait still idles.
        co_await asio::async_write(cl, asio::buffer(up), asio::as_tuple(asio::use_awaitable));
        std::string at_server(up.size(), '\0'), at_client(down.size(), '\0');
        co_await asio::async_read(sv, asio::buffer(at_server), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(sv, asio::buffer(down), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_read(cl, asio::buffer(at_client), asio::as_tuple(asio::use_awaitable));
        co_return std::make_pair(at_server, at_client);
      },
      asio::use_future);
  EXPECT_FALSE(server_woke.get_future().get());
  EXPECT_FALSE(client_woke.get_future().get());
  auto [at_server, at_client] = got.get();
  EXPECT_TRUE(at_server == up) << at_server.size();
  EXPECT_TRUE(at_client == down) << at_client.size();
  q.server->Close();
}

// A server's TLS 1.3 ticket waits for the connection's first write, and a
// client that connects and then says nothing may never make one: once the
// connection has idled past a sweep it holds no pooled buffer for the ticket,
// and the ticket still goes out with the first answer, which arrives whole.
TEST(TLSStreamTest, AHeldTicketKeepsNoPooledBufferOnceIdle) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto held = [&] {
    return asio::post(loop, asio::use_future([] { return TLSCipherBuffersHeld(); })).get();
  };
  const long before = held();
  auto p = HandshakePair(rt, c, loop);
  auto q = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server && q.client && q.server);
  EXPECT_GT(held(), before) << "the tickets wait in pooled buffers right after the handshakes";
  asio::post(loop, [&] {
    p.server->AsyncWaitReadable([](boost::system::error_code) {});
    q.server->AsyncWaitReadable([](boost::system::error_code) {});
  });
  SweepAfterIdle(loop, p.client);
  EXPECT_EQ(held(), before) << "idle connections hold pooled buffers for their tickets";
  const std::string answer = Pattern(5000, 7);
  auto got = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::string> {
        AsyncStream cl(p.client), sv(p.server);
        co_await asio::async_write(sv, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        std::string back(answer.size(), '\0');
        auto [ec, n] =
            co_await asio::async_read(cl, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        co_return back;
      },
      asio::use_future);
  EXPECT_TRUE(got.get() == answer);
  asio::post(loop, asio::use_future([&] {
    p.client->Close();
    p.server->Close();
    q.client->Close();
    q.server->Close();
    p = {};
    q = {};
  })).get();
  EXPECT_EQ(held(), before);
}

// A client stream told to keep its buffers (a test swarm's) holds its one
// ciphertext buffer across waits and reads, where another gives it back
// after every record; both carry the same exchanges whole, and the kept one
// goes back when the stream does.
TEST(TLSStreamTest, AClientKeepingItsBuffersHoldsOneInputAcrossWaitsUntilItGoes) {
  struct Case {
    bool keep;
    long held_while_idle;  // ciphertext buffers held with nothing in flight
  };
  const Case cases[] = {{false, 0}, {true, 1}};
  Certs c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.keep);
    Runtime rt(1);
    auto loop = asio::any_io_executor(rt.executor());
    auto held = [&] {
      return asio::post(loop, asio::use_future([] { return TLSCipherBuffersHeld(); })).get();
    };
    const long before = held();
    auto p = HandshakePair(rt, c, loop);
    ASSERT_TRUE(p.client && p.server);
    if (tc.keep) KeepTLSBuffers(*p.client);
    auto done = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::vector<long>> {
          auto tok = asio::as_tuple(asio::use_awaitable);
          AsyncStream cl(p.client), sv(p.server);
          std::vector<long> idle;
          asio::steady_timer t(loop);
          for (int i = 0; i < 3; ++i) {
            // The client waits for its answer well past a sweep's delay.
            bool woke = false;
            p.client->AsyncWaitReadable([&](boost::system::error_code) { woke = true; });
            t.expires_after(std::chrono::milliseconds(30));
            co_await t.async_wait(tok);
            const std::string ask = "answer " + std::to_string(i), reply = Pattern(300 + i, i);
            co_await asio::async_write(sv, asio::buffer(ask), tok);
            std::string got(ask.size(), '\0'), back(reply.size(), '\0');
            auto [rec, rn] = co_await asio::async_read(cl, asio::buffer(got), tok);
            EXPECT_FALSE(rec) << rec.message();
            EXPECT_TRUE(woke);
            EXPECT_EQ(got, ask);
            co_await asio::async_write(cl, asio::buffer(reply), tok);
            auto [sec, sn] = co_await asio::async_read(sv, asio::buffer(back), tok);
            EXPECT_FALSE(sec) << sec.message();
            EXPECT_TRUE(back == reply) << back.size();
            idle.push_back(TLSCipherBuffersHeld() - before);
          }
          co_return idle;
        },
        asio::use_future);
    for (long n : done.get()) EXPECT_EQ(n, tc.held_while_idle);
    asio::post(loop, asio::use_future([&] {
      p.client->Close();
      p.server->Close();
      p = {};
    })).get();
    EXPECT_EQ(held(), before);
  }
}

// A kept-alive TLS connection that has just answered reads its next request
// at once, with the buffers it holds; once idle for a moment it gives both
// its read buffer and its ciphertext buffer back, and requests are answered
// alike in both states, a body spread over several records included.
TEST(TLSTest, KeptAliveConnectionReadsHotAndGivesItsBuffersBackOnceIdle) {
  Certs c;
  Runtime rt(1);  // one loop: the pools seen are the connection's
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Server srv(rt.executor(), testing::EchoHandler());
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln, SNIConfig(c)), asio::detached);
  struct Pools {
    std::size_t free_read;
    long cipher_held;
  };
  auto pools = [&] {
    return asio::post(rt.LoopExecutor(0), asio::use_future([] {
                        return Pools{ConnReadBuffers::FreeCount(), TLSCipherBuffersHeld()};
                      }))
        .get();
  };
  const Pools before = pools();

  Runtime crt(1);
  auto cex = asio::any_io_executor(crt.executor());
  asio::ip::tcp::socket sock(cex);
  sock.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>((*ln)->Port())});
  TLSClientOptions co;
  co.server_name = "a.test";
  co.ca_pem = c.ca.cert_pem;
  auto dial = [&](StreamPtr raw) -> asio::awaitable<std::pair<StreamPtr, std::string>> {
    auto r = co_await TLSClientHandshake(Context(), raw, co);
    if (!r.ok()) co_return std::make_pair(StreamPtr(), r.error().Message());
    co_return std::make_pair(*r, std::string());
  };
  auto [cl, why] = asio::co_spawn(cex, dial(NewTCPStream(std::move(sock))), asio::use_future).get();
  ASSERT_TRUE(cl) << why;
  // One request and its whole answer (the body ends with the marker).
  auto ask = [&](const std::string& path, const std::string& body) {
    return asio::co_spawn(
               cex,
               [&]() -> asio::awaitable<std::string> {
                 AsyncStream as(cl);
                 std::string req = "POST " + path + " HTTP/1.1\r\nHost: a.test\r\nContent-Length: " +
                                   std::to_string(body.size() + 4) + "\r\n\r\n" + body + "|end";
                 co_await asio::async_write(as, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
                 std::string got;
                 char buf[4096];
                 while (!got.ends_with("|end")) {
                   auto [ec, n] = co_await as.async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
                   got.append(buf, n);
                   if (ec) break;
                 }
                 co_return got;
               },
               asio::use_future)
        .get();
  };
  const std::string big = Pattern(50000, 5);
  for (int i = 0; i < 20; ++i) {
    std::string path = "/busy" + std::to_string(i);
    std::string body = i % 5 == 4 ? big : "x";
    auto r = ask(path, body);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r.substr(0, 200);
    EXPECT_TRUE(r.ends_with("POST " + path + "? body=" + body + "|end")) << r.size();
  }
  // Idle: the read buffer goes back to the pool, the ciphertext buffer too.
  bool back = false;
  Pools now{};
  for (int i = 0; i < 6000 && !back; ++i) {
    now = pools();
    back = now.free_read == before.free_read + 1 && now.cipher_held == before.cipher_held;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back) << "read buffers free " << now.free_read << " (before " << before.free_read
                    << "), ciphertext buffers held " << now.cipher_held << " (before "
                    << before.cipher_held << ")";
  auto r = ask("/after-idle", "y");
  EXPECT_TRUE(r.ends_with("POST /after-idle? body=y|end")) << r;
  r = ask("/busy-again", big);
  EXPECT_TRUE(r.ends_with("POST /busy-again? body=" + big + "|end")) << r.size();
  asio::post(cex, asio::use_future([&] { cl->Close(); })).get();
  (void)srv.Close();
}

// Records go straight to the socket on the loop; once the peer is gone a
// write fails (and so does every later one) instead of reporting success.
TEST(TLSStreamTest, WritesToAVanishedPeerFail) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto p = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server);
  asio::post(loop, asio::use_future([&] { p.client->Close(); })).get();
  auto writes = asio::co_spawn(
                    loop,
                    [&]() -> asio::awaitable<std::pair<int, boost::system::error_code>> {
                      AsyncStream sv(p.server);
                      const std::string chunk = Pattern(16 << 10, 6);
                      boost::system::error_code ec;
                      int n = 0;
                      while (!ec && n < 10000) {
                        std::tie(ec, std::ignore) = co_await asio::async_write(
                            sv, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                        ++n;
                      }
                      auto [again, k] = co_await asio::async_write(
                          sv, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                      co_return std::make_pair(n, again);
                    },
                    asio::use_future)
                    .get();
  EXPECT_LT(writes.first, 10000) << "writes to a closed peer kept succeeding";
  EXPECT_TRUE(writes.second) << "a write after the failure succeeded";
}

// Waiting for input takes no buffer and holds until bytes come; a read
// cancelled while it waits can be retried and gets the bytes sent later.
TEST(TLSStreamTest, WaitReadableAndCancelledReads) {
  Certs c;
  Runtime rt(1);
  auto p = HandshakePair(rt, c);
  ASSERT_TRUE(p.client && p.server);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal sig;
  std::promise<boost::system::error_code> cancelled;
  char buf[64];
  asio::post(strand, [&] {
    p.server->AsyncReadSome(
        asio::buffer(buf), asio::bind_cancellation_slot(
                               sig.slot(), asio::bind_executor(strand, [&](auto ec, std::size_t n) {
                                 cancelled.set_value(n == 0 ? ec : boost::system::error_code());
                               })));
    sig.emit(asio::cancellation_type::terminal);
  });
  EXPECT_EQ(cancelled.get_future().get(), asio::error::operation_aborted);

  std::promise<boost::system::error_code> readable;
  std::atomic<bool> woke{false};
  asio::post(strand, [&] {
    p.server->AsyncWaitReadable(asio::bind_executor(strand, [&](boost::system::error_code ec) {
      woke = true;
      readable.set_value(ec);
    }));
  });
  // A full round trip in the other direction leaves the wait pending.
  auto back = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::string> {
        AsyncStream s(p.server), cl(p.client);
        co_await asio::async_write(s, asio::buffer(std::string_view("ping")),
                                   asio::as_tuple(asio::use_awaitable));
        char b[16];
        auto [ec, n] = co_await asio::async_read(cl, asio::buffer(b, 4),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return std::string(b, n);
      },
      asio::use_future);
  EXPECT_EQ(back.get(), "ping");
  EXPECT_FALSE(woke.load());
  auto got = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::string> {
        AsyncStream cl(p.client), s(p.server);
        co_await asio::async_write(cl, asio::buffer(std::string_view("hello")),
                                   asio::as_tuple(asio::use_awaitable));
        char b[16];
        auto [ec, n] =
            co_await asio::async_read(s, asio::buffer(b, 5), asio::as_tuple(asio::use_awaitable));
        co_return std::string(b, n);
      },
      asio::use_future);
  EXPECT_FALSE(readable.get_future().get());
  EXPECT_EQ(got.get(), "hello");
}

}  // namespace
}  // namespace qv::platform::tls

namespace qv::platform::tls {
namespace {

// What the echo server saw of one connection.
struct EchoFacts {
  bool record_layer = false;
  std::string version;
  std::string ekm;      // "EXPORTER-test", no context, 32 bytes, hex
  std::string ekm_ctx;  // the same with context "ctx"
  std::string end;      // "eof" after the client's close_notify, else the error
  std::size_t echoed = 0;
};

// 1 MB of numbered lines ("mega 0000000\n", ...), as the clients' scripts
// make them too.
std::string MegaText() {
  std::string s;
  for (int i = 0; i < 80660; ++i) s += fmt::format("mega {:07d}\n", i);
  return s;
}

// A TLS echo server on loopback: each connection is handshaken by
// TLSServerHandshake on its loop, and what it reads goes back; a read that
// holds "!update" first rekeys the server's direction and asks the client
// to rekey its own; one that is "!mega\n" is answered, after its echo, with
// MegaText() in one write. At the client's clean end the server half-closes.
class TLSEchoServer {
 public:
  TLSEchoServer(Runtime& rt, std::shared_ptr<TLSConfig> cfg)
      : acceptor_(rt.executor(), {asio::ip::address_v4::loopback(), 0}), cfg_(std::move(cfg)) {
    asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
  }
  ~TLSEchoServer() {
    asio::post(acceptor_.get_executor(), asio::use_future([this] { acceptor_.close(); })).get();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // The facts of the connections that ended, once n have.
  std::vector<EchoFacts> WaitEnded(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return ended_.size() >= n; });
    return ended_;
  }
  std::size_t Handshaken() {
    std::lock_guard lk(mu_);
    return handshaken_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(NewTCPStream(std::move(sock))), asio::detached);
    }
  }
  asio::awaitable<void> Serve(StreamPtr raw) {
    EchoFacts f;
    auto r = co_await TLSServerHandshake(Context(), raw, cfg_);
    if (!r.ok()) {
      f.end = "handshake: " + r.error().Message();
      co_return Done(std::move(f));
    }
    StreamPtr st = *r;
    {
      std::lock_guard lk(mu_);
      ++handshaken_;
    }
    f.record_layer = TLSOnRecordLayer(*st);
    f.version = st->TLS()->version;
    auto ekm = st->TLS()->export_keying_material("EXPORTER-test", std::nullopt, 32);
    auto ekm_ctx = st->TLS()->export_keying_material("EXPORTER-test", std::string_view("ctx"), 32);
    f.ekm = ekm.ok() ? HexEncode(*ekm) : "ERR " + ekm.error().Message();
    f.ekm_ctx = ekm_ctx.ok() ? HexEncode(*ekm_ctx) : "ERR " + ekm_ctx.error().Message();
    AsyncStream as(st);
    std::vector<char> buf(40000);
    for (;;) {
      auto [ec, n] =
          co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        if (std::string_view(buf.data(), n).find("!update") != std::string_view::npos) {
          if (Error e = TLSUpdateKeys(*st, true)) f.end = "update: " + e.Message();
        }
        auto [wec, wn] = co_await asio::async_write(as, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        f.echoed += wn;
        if (!wec && std::string_view(buf.data(), n) == "!mega\n") {
          static const std::string mega = MegaText();
          std::tie(wec, wn) = co_await asio::async_write(as, asio::buffer(mega),
                                                         asio::as_tuple(asio::use_awaitable));
        }
        if (wec) {
          f.end = "write: " + wec.message();
          break;
        }
      }
      if (ec) {
        f.end += ec == asio::error::eof ? "eof" : ec.message();
        if (ec == asio::error::eof) {
          auto tok = asio::as_tuple(asio::use_awaitable);
          Stream* s = st.get();
          auto init = [s](auto h) { s->AsyncCloseWrite(std::move(h)); };
          co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(init, tok);
        }
        break;
      }
    }
    st->Close();
    Done(std::move(f));
  }
  void Done(EchoFacts f) {
    std::lock_guard lk(mu_);
    ended_.push_back(std::move(f));
    cv_.notify_all();
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<TLSConfig> cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EchoFacts> ended_;  // guarded by mu_
  std::size_t handshaken_ = 0;    // guarded by mu_
};

std::shared_ptr<TLSConfig> PlainConfig(const Certs& c) {
  auto cert = Certificate::FromPEM(c.a.cert_pem + c.ca.cert_pem, c.a.key_pem);
  EXPECT_TRUE(cert.ok());
  TLSServerOptions so;
  so.certificate = *cert;
  auto cfg = TLSConfig::New(so);
  EXPECT_TRUE(cfg.ok());
  return *cfg;
}

std::string WriteTemp(const std::string& name, const std::string& data) {
  std::string path = ::testing::TempDir() + "/qv_tls_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path) << data;
  return path;
}

std::size_t CountLines(const std::string& out, std::string_view a, std::string_view b) {
  std::size_t n = 0, at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + at, nl - at);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
    at = nl + 1;
  }
  return n;
}

// openssl s_client against the server, one suite or version per row: TLS
// 1.3 connections move to the record layer, TLS 1.2 stays with OpenSSL;
// lines come back whole across the client's key updates ("k", and "K" which
// asks for ours) and one the server starts ("!update", which asks for the
// client's); the client's exporter agrees with the server's; the client's
// close_notify ends the server's reads cleanly.
TEST(TLSRecordLayerTest, OpenSSLClientAcrossSuitesKeyUpdatesAndExporter) {
  Certs c;
  Runtime rt(2);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("ca.pem", c.ca.cert_pem);
  struct Row {
    const char* args;
    bool record_layer;
    const char* version;
    bool updates;
  } rows[] = {
      {"-ciphersuites TLS_AES_128_GCM_SHA256", true, "TLSv1.3", true},
      {"-ciphersuites TLS_AES_256_GCM_SHA384", true, "TLSv1.3", true},
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256", true, "TLSv1.3", true},
      {"-tls1_2", false, "TLSv1.2", false},
  };
  std::size_t done = 0;
  // The client answers the server's update request with its next write
  // ("four"), so the request must reach it before that write. The server
  // sends the request before its echo of "three!update", so the script waits
  // until the client has printed that echo (however loaded the machine is).
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const std::string log = WriteTemp("s_client" + std::to_string(done) + ".log", "");
    // A line is sent once the one before it has come back, and the client's
    // commands ("k", "K") get a second of their own: a command is one only
    // when it arrives alone in a read.
    auto echoed = [&](const char* line) {
      return fmt::format("for i in $(seq 300); do grep -q '^{}' {} && break; sleep 0.1; done; ", line,
                         log);
    };
    std::string script =
        row.updates
            ? "printf 'one\\n'; " + echoed("one") + "printf 'k\\n'; sleep 1; printf 'two\\n'; " +
                  echoed("two") + "printf 'K\\n'; sleep 1; printf 'three!update\\n'; " +
                  echoed("three!update") + "printf 'four\\n'; " + echoed("four") + "sleep 0.3"
            : "printf 'one\\n'; sleep 0.3; printf 'two\\n'; sleep 0.5";
    std::string out = testing::Shell(fmt::format(
        "({}) | timeout 60 openssl s_client -connect 127.0.0.1:{} -servername a.test -CAfile {} "
        "-verify_return_error -msg -keymatexport EXPORTER-test -keymatexportlen 32 {} >{} 2>&1; "
        "cat {}",
        script, srv.port(), ca, row.args, log, log));
    std::remove(log.c_str());
    auto facts = srv.WaitEnded(++done);
    ASSERT_EQ(facts.size(), done) << out;
    const EchoFacts& f = facts.back();
    EXPECT_EQ(f.record_layer, row.record_layer);
    EXPECT_EQ(f.version, row.version);
    EXPECT_EQ(f.end, "eof") << out;
    for (const char* line : {"\none\n", "\ntwo\n"})
      EXPECT_NE(out.find(line), std::string::npos) << out;
    std::string want_ekm = "Keying material: " + f.ekm;
    for (auto& ch : want_ekm) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string upper = out;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(upper.find(want_ekm), std::string::npos) << f.ekm << "\n" << out;
    if (row.updates) {
      for (const char* line : {"\nthree!update\n", "\nfour\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << out;
      }
      // Ours: the answer to "K" and the one "!update" started.
      EXPECT_EQ(CountLines(out, "<<< ", "KeyUpdate"), 2u) << out;
      // The client's: "k", "K" and the answer to ours.
      EXPECT_EQ(CountLines(out, ">>> ", "KeyUpdate"), 3u) << out;
      EXPECT_EQ(f.echoed, std::string("one\ntwo\nthree!update\nfour\n").size());
    }
  }
  std::remove(ca.c_str());
}

// The key exchange a client gets, one offer per row: a client that offers
// X25519 or P-256 among slower groups gets one of those even when its first
// choice (the share it sent) is P-384; a client offering only the slow groups
// still connects with one of them. Every row's bytes come back whole.
TEST(TLSTest, ClientsOfferingAFastGroupGetIt) {
  Certs c;
  Runtime rt(1);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("groups-ca.pem", c.ca.cert_pem);
  struct Row {
    const char* args;
    const char* key;  // s_client's "Server Temp Key" line
  } rows[] = {
      {"-groups P-384:P-521:P-256:X25519", "Server Temp Key: X25519"},
      {"-groups P-384:P-256", "Server Temp Key: ECDH, prime256v1"},
      {"-groups X25519", "Server Temp Key: X25519"},
      {"-groups P-384:P-521", "Server Temp Key: ECDH, secp384r1"},
      {"-groups P-521", "Server Temp Key: ECDH, secp521r1"},
      {"-tls1_2 -groups P-384:P-256", "Server Temp Key: ECDH, prime256v1"},
  };
  std::size_t done = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    std::string out = testing::Shell(fmt::format(
        "(printf 'one\\n'; sleep 0.5) | timeout 30 openssl s_client -connect 127.0.0.1:{} "
        "-servername a.test -CAfile {} -verify_return_error {} 2>&1",
        srv.port(), ca, row.args));
    auto facts = srv.WaitEnded(++done);
    ASSERT_EQ(facts.size(), done) << out;
    EXPECT_NE(out.find(row.key), std::string::npos) << out;
    EXPECT_NE(out.find("\none\n"), std::string::npos) << out;
    EXPECT_EQ(facts.back().echoed, std::string("one\n").size()) << out;
  }
  std::remove(ca.c_str());
}

// Clients that ask for 512-byte records (max_fragment_length): 1 MB each
// way on the record layer (echoed, then 1 MB the server writes at once);
// no record of ours is larger than the client took (both clients abort on
// one).
TEST(TLSRecordLayerTest, SmallRecordClientsReadAndWriteAMegabyte) {
  Certs c;
  Runtime rt(2);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("mfl_ca.pem", c.ca.cert_pem);
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20); ++i) payload += fmt::format("line {:07d} ....\n", i);
  std::string in = WriteTemp("mfl_in", payload);
  std::string driver = WriteTemp("mfl_gnutls.py", R"PY(
import os, subprocess, sys
port, ca, path = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(path, 'rb').read()
p = subprocess.Popen(['gnutls-cli', '--port', port, '--sni-hostname', 'a.test',
                      '--verify-hostname', 'a.test', '--x509cafile', ca, '--recordsize=512',
                      '--priority', 'NORMAL:-VERS-ALL:+VERS-TLS1.3', '127.0.0.1'],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
head = b''
while b'Simple Client Mode' not in head:
    d = os.read(p.stdout.fileno(), 4096)
    if not d:
        sys.exit('no handshake: ' + head.decode(errors='replace'))
    head += d
got = head[head.index(b'Simple Client Mode'):]
got = got[got.index(b'\n') + 1:].lstrip(b'\n')
def expect(n):
    global got
    while len(got) < n:
        d = os.read(p.stdout.fileno(), 65536)
        if not d:
            sys.exit('cut after %d bytes' % len(got))
        got += d
for at in range(0, len(data), 500):
    p.stdin.write(data[at:at + 500])
    p.stdin.flush()
    expect(min(at + 500, len(data)))
mega = b''.join(b'mega %07d\n' % i for i in range(80660))
p.stdin.write(b'!mega\n')
p.stdin.flush()
expect(len(data) + 6 + len(mega))
p.stdin.close()
p.wait(timeout=20)
sys.stdout.buffer.write(got)
)PY");
  struct Row {
    const char* name;
    std::string cmd;
  } rows[] = {
      {"openssl s_client -maxfraglen 512",
       fmt::format("(cat {}; sleep 1; printf '!mega\\n'; sleep 3) | timeout 30 openssl s_client "
                   "-connect 127.0.0.1:{} -servername a.test -CAfile {} -verify_return_error "
                   "-tls1_3 -maxfraglen 512 -quiet -no_ign_eof -nocommands 2>/dev/null",
                   in, srv.port(), ca)},
      // gnutls-cli sends only a record's worth of each read of its input
      // and drops the rest: a driver hands it 500 bytes at a time, the next
      // once the last came back.
      {"gnutls-cli --recordsize=512",
       fmt::format("timeout 60 /usr/bin/python3 {} {} {} {}", driver, srv.port(), ca, in)},
  };
  std::size_t done = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = testing::Shell(row.cmd);
    auto facts = srv.WaitEnded(++done);
    ASSERT_EQ(facts.size(), done);
    EXPECT_TRUE(facts.back().record_layer);
    EXPECT_EQ(facts.back().echoed, payload.size() + 6) << facts.back().end;
    EXPECT_NE(out.find(payload + "!mega\n" + MegaText()), std::string::npos)
        << out.size() << " bytes back: " << out.substr(0, 300);
  }
  for (const auto& f : {ca, in, driver}) std::remove(f.c_str());
}

// Record padding set in OpenSSL's own configuration (RecordPadding, which
// every new context takes) goes on after the switch: every record the
// server sends s_client, the handshake's and those of our engine alike,
// carries a whole number of 512-byte blocks.
TEST(TLSRecordLayerTest, RecordPaddingFromOpenSSLsConfigurationGoesOn) {
  std::string conf = WriteTemp("padding.cnf",
                               "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                               "system_default = sys\n[sys]\nRecordPadding = 512\n");
  OPENSSL_init_ssl(0, nullptr);
  ASSERT_EQ(CONF_modules_load_file(conf.c_str(), nullptr, 0), 1);
  Certs c;
  Runtime rt(2);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("padding_ca.pem", c.ca.cert_pem);
  std::string out = testing::Shell(fmt::format(
      "(printf 'one\\n'; sleep 0.3; printf 'two two\\n'; sleep 0.5) | timeout 20 openssl s_client "
      "-connect 127.0.0.1:{} -servername a.test -CAfile {} -verify_return_error -tls1_3 -msg "
      "-nocommands 2>&1",
      srv.port(), ca));
  auto facts = srv.WaitEnded(1);
  ASSERT_EQ(facts.size(), 1u) << out;
  EXPECT_TRUE(facts[0].record_layer);
  EXPECT_EQ(facts[0].echoed, 12u);
  // "<<< TLS 1.2, RecordHeader [length 0005]" and the header's bytes below it.
  std::size_t records = 0, at = 0;
  while ((at = out.find("<<< TLS 1.2, RecordHeader [length 0005]\n", at)) != std::string::npos) {
    at = out.find('\n', at) + 1;
    unsigned t = 0, v1 = 0, v2 = 0, hi = 0, lo = 0;
    if (std::sscanf(out.c_str() + at, " %x %x %x %x %x", &t, &v1, &v2, &hi, &lo) != 5) continue;
    if (t != 0x17) continue;  // the handshake's plaintext records
    std::size_t inner = (hi << 8 | lo) - kRecordTag;
    EXPECT_EQ(inner % 512, 0u) << "a record of " << inner << " bytes";
    ++records;
  }
  // The handshake's protected records, the ticket, two echoes.
  EXPECT_GE(records, 4u) << out;
  for (const auto& f : {conf, ca}) std::remove(f.c_str());
}

// An OpenSSL configuration without TLS 1.3 leaves the record padding
// probe nothing to handshake with: the configuration is still made, and
// TLS 1.2 connections are served (by OpenSSL, as always). The configuration
// is process-wide and cannot be unloaded, so it is loaded in a child process
// of its own: in this one every later test would lose TLS 1.3 (and one of
// them would wait for ever for an alert that never comes).
TEST(TLSRecordLayerTest, ConfigurationWithoutTLS13StillServes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string conf = WriteTemp("no13.cnf",
                                     "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                     "system_default = sys\n[sys]\nMaxProtocol = TLSv1.2\n");
        OPENSSL_init_ssl(0, nullptr);
        bool loaded = CONF_modules_load_file(conf.c_str(), nullptr, 0) == 1;
        EXPECT_TRUE(loaded);
        std::string ca;
        if (loaded) {
          Certs c;
          Runtime rt(2);
          TLSEchoServer srv(rt, PlainConfig(c));
          ca = WriteTemp("no13_ca.pem", c.ca.cert_pem);
          std::string out = testing::Shell(fmt::format(
              "(printf 'one\\n'; sleep 0.5) | timeout 20 openssl s_client -connect 127.0.0.1:{} "
              "-servername a.test -CAfile {} -verify_return_error -quiet -no_ign_eof 2>&1",
              srv.port(), ca));
          auto facts = srv.WaitEnded(1);
          EXPECT_EQ(facts.size(), 1u) << out;
          if (facts.size() == 1) {
            EXPECT_EQ(facts[0].version, "TLSv1.2");
            EXPECT_FALSE(facts[0].record_layer);
            EXPECT_EQ(facts[0].echoed, 4u) << out;
          }
        }
        for (const auto& f : {conf, ca})
          if (!f.empty()) std::remove(f.c_str());
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Our side rekeys on its own before a key's record limit (lowered here to
// 16 records): openssl s_client reads 1 MB echoed across our KeyUpdates on
// each suite, the AEAD suites and ChaCha20-Poly1305 alike.
TEST(TLSRecordLayerTest, OurKeysRenewBeforeTheirRecordLimit) {
  Certs c;
  Runtime rt(2);
  const std::uint64_t was = TLSRecordsPerKey();
  SetTLSRecordsPerKey(16);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("rekey_ca.pem", c.ca.cert_pem);
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20); ++i) payload += fmt::format("rekey {:07d} ...\n", i);
  std::string in = WriteTemp("rekey_in", payload), msgs = WriteTemp("rekey_msgs", "");
  std::size_t done = 0;
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    std::string out = testing::Shell(fmt::format(
        "(cat {}; sleep 3) | timeout 30 openssl s_client -connect 127.0.0.1:{} -servername a.test "
        "-CAfile {} -verify_return_error -ciphersuites {} -quiet -no_ign_eof -nocommands -msg "
        "-msgfile {} 2>/dev/null",
        in, srv.port(), ca, suite, msgs));
    auto facts = srv.WaitEnded(++done);
    ASSERT_EQ(facts.size(), done);
    EXPECT_TRUE(facts.back().record_layer);
    EXPECT_EQ(facts.back().echoed, payload.size()) << facts.back().end;
    EXPECT_NE(out.find(payload), std::string::npos) << out.size() << " bytes back";
    std::ifstream f(msgs);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // 1 MB is at least 64 records: a KeyUpdate at least every 16.
    EXPECT_GE(CountLines(log, "<<< ", "KeyUpdate"), 3u) << log.substr(0, 2000);
  }
  SetTLSRecordsPerKey(was);
  for (const auto& f : {ca, in, msgs}) std::remove(f.c_str());
}

// The Python clients' handshake over memory BIOs (given `port`, `ctx` and
// `sys`): `sock`, `inc`, `out` and `obj` are left for the script's own steps.
constexpr std::string_view kPyMemoryBIOHandshake = R"PY(sock = socket.create_connection(('127.0.0.1', port))
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname='a.test')
def feed(why):
    data = sock.recv(65536)
    if not data:
        sys.exit(why)
    inc.write(data)
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        pending = out.read()
        if pending:
            sock.sendall(pending)
        feed('eof during the handshake')
)PY";

// python3's ssl module: its Finished and its first application data in one
// segment (the server finds the data behind the handshake in the bytes it
// already read); then megabytes both ways in many records, with a key
// update the server starts in the middle; then close_notify both ways.
TEST(TLSRecordLayerTest, PythonClientSameSegmentBulkAndCloseNotify) {
  Certs c;
  Runtime rt(2);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("py_ca.pem", c.ca.cert_pem);
  std::string py = WriteTemp("client.py", R"PY(
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
)PY" + std::string(kPyMemoryBIOHandshake) + R"PY(first = b'first-behind-finished\n'
obj.write(first)
sock.sendall(out.read())  # Finished and the data, one send
def read_exactly(n):
    got = b''
    while len(got) < n:
        try:
            got += obj.read(n - len(got))
        except ssl.SSLWantReadError:
            feed('eof after %d bytes' % len(got))
        pending = out.read()
        if pending:
            sock.sendall(pending)
    return got
assert read_exactly(len(first)) == first
total = 0
for i in range(48):
    chunk = bytes((i * 7 + j) & 0xff for j in range(65536))
    if i == 20:
        chunk = b'!update' + chunk[7:]
    obj.write(chunk)
    sock.sendall(out.read())
    back = read_exactly(len(chunk))
    if back != chunk:
        sys.exit('chunk %d differs' % i)
    total += len(back)
try:
    obj.unwrap()
except ssl.SSLWantReadError:
    pass
sock.sendall(out.read())
while True:
    try:
        obj.unwrap()
        break
    except ssl.SSLWantReadError:
        feed('no close_notify from the server')
print('ok', total, obj.version(), obj.cipher()[0])
)PY");
  std::string out =
      testing::Shell(fmt::format("timeout 60 /usr/bin/python3 {} {} {} 2>&1", py, srv.port(), ca));
  EXPECT_NE(out.find("ok 3145728 TLSv1.3"), std::string::npos) << out;
  auto facts = srv.WaitEnded(1);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_TRUE(facts[0].record_layer);
  EXPECT_EQ(facts[0].end, "eof");
  EXPECT_EQ(facts[0].echoed, 22u + 48 * 65536);
  std::remove(ca.c_str());
  std::remove(py.c_str());
}

TEST(TLSRecordLayerTest, TheLastFlightGoesOutWithTheFirstAnswer) {
  // A TLS 1.3 client gets the server's session ticket and the answer to its
  // first request in one segment (two data segments in all, the first
  // flight and that one), whether its request came with its Finished or
  // after it; a TLS 1.2 client, which waits for the server's Finished
  // before it writes, still gets it and its answer.
  Certs c;
  Runtime rt(1);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("last_ca.pem", c.ca.cert_pem);
  std::string py = WriteTemp("last_flight.py", R"PY(
import socket, ssl, struct, sys, time
port, ca, version, apart = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == 'apart'
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, version)
# A key share the server takes as it is: a machine's defaults may put a
# group first that the server answers with a hello retry, one segment more.
ctx.set_ecdh_curve('prime256v1')
)PY" + std::string(kPyMemoryBIOHandshake) + R"PY(request = b'request-behind-finished\n'
if apart:
    sock.sendall(out.read())  # Finished alone; the server waits for the request
    time.sleep(0.2)
obj.write(request)
sock.sendall(out.read())  # (TLS 1.3, not apart) Finished and the request, one send
got = b''
while len(got) < len(request):
    try:
        got += obj.read(len(request) - len(got))
    except ssl.SSLWantReadError:
        feed('eof after %d bytes' % len(got))
assert got == request, got
info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
print('ok', obj.version(), 'segments', struct.unpack_from('I', info, 152)[0],
      'ticket', obj.session is not None and obj.session.has_ticket)
)PY");
  struct Case {
    const char* version;
    const char* request;  // with the Finished ("together") or after it ("apart")
    const char* want;
  };
  for (const Case& k : {Case{"TLSv1_3", "together", "ok TLSv1.3 segments 2 ticket True"},
                        Case{"TLSv1_3", "apart", "ok TLSv1.3 segments 2 ticket True"},
                        Case{"TLSv1_2", "apart", "ok TLSv1.2 segments"}}) {
    SCOPED_TRACE(fmt::format("{} {}", k.version, k.request));
    std::string out = testing::Shell(fmt::format("timeout 60 /usr/bin/python3 {} {} {} {} {} 2>&1",
                                                 py, srv.port(), ca, k.version, k.request));
    EXPECT_NE(out.find(k.want), std::string::npos) << out;
  }
  std::remove(ca.c_str());
  std::remove(py.c_str());
}

// A TLS 1.3 client that leaves Nagle on (Python's default) and writes its
// first request apart from its Finished holds that request until the
// Finished is acknowledged. The server, which keeps its ticket for the first
// answer, acknowledges at once instead of after the kernel's delayed ACK
// (40 ms), and the ticket still comes with the answer, in one segment.
TEST(TLSRecordLayerTest, ANagleClientsFirstRequestWaitsForNoDelayedAck) {
  Certs c;
  Runtime rt(1);
  TLSEchoServer srv(rt, PlainConfig(c));
  std::string ca = WriteTemp("nagle_ca.pem", c.ca.cert_pem);
  std::string py = WriteTemp("nagle_first.py", R"PY(
import socket, ssl, struct, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
ctx.set_ecdh_curve('prime256v1')
times = []
for _ in range(5):
)PY" + [] {
    // The shared handshake, one level in, inside the loop.
    std::string body(kPyMemoryBIOHandshake), out = "    ";
    for (char ch : body) {
      out += ch;
      if (ch == '\n') out += "    ";
    }
    return out;
  }() + R"PY(request = b'request-behind-finished\n'
    start = time.monotonic()
    sock.sendall(out.read())  # Finished alone
    obj.write(request)
    sock.sendall(out.read())  # the request: a small write behind unacknowledged data
    got = b''
    while len(got) < len(request):
        try:
            got += obj.read(len(request) - len(got))
        except ssl.SSLWantReadError:
            feed('eof after %d bytes' % len(got))
    times.append((time.monotonic() - start) * 1000)
    assert got == request, got
    assert obj.session is not None and obj.session.has_ticket
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    segs = struct.unpack_from('I', info, 152)[0]
    assert segs == 2, 'data segments from the server: %d' % segs
    sock.close()
times.sort()
print('ok median_ms %.2f' % times[len(times) // 2], 'all', ' '.join('%.2f' % t for t in times))
)PY");
  std::string out =
      testing::Shell(fmt::format("timeout 60 /usr/bin/python3 {} {} {} 2>&1", py, srv.port(), ca));
  ASSERT_EQ(out.rfind("ok median_ms ", 0), 0u) << out;
  double median = std::stod(out.substr(13));
  // The delayed ACK alone is 40 ms; the answer itself takes well under one
  // (the bench prints the figure beside nginx's).
  EXPECT_LT(median, 20.0) << out;
  std::remove(ca.c_str());
  std::remove(py.c_str());
}

// Our own client (OpenSSL underneath) against the record layer: its key
// updates, asked-for or not, and ours, between records both ways; the
// exporter with and without a context gives the client's bytes.
TEST(TLSRecordLayerTest, OwnClientKeyUpdatesBothWaysAndExporterAgrees) {
  Certs c;
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto p = HandshakePair(rt, c, loop);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_TRUE(TLSOnRecordLayer(*p.server));
  EXPECT_FALSE(TLSOnRecordLayer(*p.client));
  for (auto ctx : {std::optional<std::string_view>(), std::optional<std::string_view>("c"),
                   std::optional<std::string_view>("")}) {
    for (std::size_t len : {16u, 32u, 100u}) {
      auto a = p.client->TLS()->export_keying_material("EXPORTER-x", ctx, len);
      auto b = p.server->TLS()->export_keying_material("EXPORTER-x", ctx, len);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(HexEncode(*a), HexEncode(*b)) << len;
    }
  }
  auto round = [&](int who, bool request) {
    return asio::co_spawn(
               loop,
               [&, who, request]() -> asio::awaitable<std::string> {
                 StreamPtr from = who == 0 ? p.client : p.server;
                 StreamPtr to = who == 0 ? p.server : p.client;
                 if (Error e = TLSUpdateKeys(*from, request)) co_return "update: " + e.Message();
                 AsyncStream f(from), t(to);
                 std::string msg = Pattern(30000 + who, who), back(msg.size(), '\0');
                 co_await asio::async_write(f, asio::buffer(msg),
                                            asio::as_tuple(asio::use_awaitable));
                 auto [ec, n] = co_await asio::async_read(t, asio::buffer(back),
                                                          asio::as_tuple(asio::use_awaitable));
                 if (ec || back != msg) co_return "there: " + ec.message();
                 // And the other way, under the keys the request changed.
                 co_await asio::async_write(t, asio::buffer(msg),
                                            asio::as_tuple(asio::use_awaitable));
                 auto [ec2, n2] = co_await asio::async_read(f, asio::buffer(back),
                                                            asio::as_tuple(asio::use_awaitable));
                 if (ec2 || back != msg) co_return "back: " + ec2.message();
                 co_return "ok";
               },
               asio::use_future)
        .get();
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(round(0, false), "ok") << i;
    EXPECT_EQ(round(0, true), "ok") << i;
    EXPECT_EQ(round(1, false), "ok") << i;
    EXPECT_EQ(round(1, true), "ok") << i;
  }
  // A stream that is not TLS cannot rekey.
  auto [x, y] = TCPStreamPair(rt.executor());
  EXPECT_FALSE(TLSUpdateKeys(*x, false).ok());
  // The client cut without close_notify: the server reads a truncation,
  // not a clean end.
  asio::post(loop, asio::use_future([&] { p.client->Close(); })).get();
  auto [none, cut] = asio::co_spawn(loop, ReadThenEnd(p.server, 1), asio::use_future).get();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cut, boost::asio::ssl::error::stream_truncated) << cut.message();
}

// Records altered on the wire, through a relay between our client and the
// server: a flipped tag byte fails the server's read with bad_record_mac, an
// over-long record with record_overflow; the client hears the alert, and
// nothing else breaks.
TEST(TLSRecordLayerTest, TamperedAndOverlongRecordsFailTheStream) {
  Certs c;
  Runtime rt(2);
  TLSEchoServer srv(rt, PlainConfig(c));
  struct Row {
    const char* name;
    std::function<void(std::string&)> alter;
    const char* server_error;
    const char* client_error;
  } rows[] = {
      {"flipped tag", [](std::string& b) { b.back() ^= 1; }, "bad record mac", "bad record mac"},
      {"over-long record",
       [](std::string& b) { b = std::string("\x17\x03\x03\x41\x05", 5) + std::string(100, 'x'); },
       "encrypted length too long", "record overflow"},
      {"wrong outer type", [](std::string& b) { b[0] = 22; }, "unexpected record",
       "unexpected message"},
  };
  std::size_t ended = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::ip::tcp::acceptor relay(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto alter = row.alter;
    // Relay: one connection, bytes copied both ways; once armed, the next
    // chunk from the client is altered.
    asio::co_spawn(
        relay.get_executor(),
        [&relay, armed, alter, port = srv.port()]() -> asio::awaitable<void> {
          auto [ec, in] = co_await relay.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto ex = in.get_executor();
          auto a = std::make_shared<asio::ip::tcp::socket>(std::move(in));
          auto b = std::make_shared<asio::ip::tcp::socket>(ex);
          co_await b->async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)},
                                    asio::as_tuple(asio::use_awaitable));
          auto pipe = [](std::shared_ptr<asio::ip::tcp::socket> from,
                         std::shared_ptr<asio::ip::tcp::socket> to,
                         std::function<void(std::string&)> alter,
                         std::shared_ptr<std::atomic<bool>> armed) -> asio::awaitable<void> {
            std::string buf(65536, '\0');
            for (;;) {
              auto [ec, n] = co_await from->async_read_some(asio::buffer(buf),
                                                            asio::as_tuple(asio::use_awaitable));
              if (ec) break;
              std::string chunk = buf.substr(0, n);
              if (alter && armed->exchange(false)) alter(chunk);
              auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(chunk),
                                                          asio::as_tuple(asio::use_awaitable));
              if (wec) break;
            }
            boost::system::error_code ig;
            to->shutdown(asio::socket_base::shutdown_send, ig);
          };
          asio::co_spawn(ex, pipe(a, b, alter, armed), asio::detached);
          asio::co_spawn(ex, pipe(b, a, nullptr, nullptr), asio::detached);
        },
        asio::detached);
    std::size_t hs_before = srv.Handshaken();
    auto got = asio::co_spawn(
                   asio::make_strand(rt.executor()),
                   [&, armed]() -> asio::awaitable<std::string> {
                     asio::ip::tcp::socket sock(rt.executor());
                     co_await sock.async_connect(relay.local_endpoint(),
                                                 asio::as_tuple(asio::use_awaitable));
                     TLSClientOptions co;
                     co.server_name = "a.test";
                     co.ca_pem = c.ca.cert_pem;
                     auto s =
                         co_await TLSClientHandshake(Context(), NewTCPStream(std::move(sock)), co);
                     if (!s.ok()) co_return "handshake: " + s.error().Message();
                     StreamPtr st = *s;
                     // Arm once the server has the client's Finished: only
                     // application records are altered.
                     for (int i = 0; i < 500 && srv.Handshaken() == hs_before; ++i) {
                       asio::steady_timer t(rt.executor(), 10ms);
                       co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                     }
                     *armed = true;
                     AsyncStream as(st);
                     co_await asio::async_write(as, asio::buffer(std::string_view("hello")),
                                                asio::as_tuple(asio::use_awaitable));
                     char buf[64];
                     auto [ec, n] = co_await as.async_read_some(
                         asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                     st->Close();
                     co_return ec ? ec.message() : "read " + std::string(buf, n);
                   },
                   asio::use_future)
                   .get();
    EXPECT_NE(got.find(row.client_error), std::string::npos) << got;
    auto facts = srv.WaitEnded(++ended);
    ASSERT_EQ(facts.size(), ended);
    EXPECT_TRUE(facts.back().record_layer);
    EXPECT_NE(facts.back().end.find(row.server_error), std::string::npos) << facts.back().end;
    EXPECT_EQ(facts.back().echoed, 0u);
    asio::post(relay.get_executor(), asio::use_future([&] { relay.close(); })).get();
  }
}

// The client's side of a record-layer connection with fixed keys
// (TLS_AES_128_GCM_SHA256), written straight on EVP so that it can make
// records the server must refuse: any inner plaintext, any header.
class PeerKeys {
 public:
  explicit PeerKeys(std::string secret) : secret_(std::move(secret)) { Derive(); }
  // KeyUpdate: the next secret, and the sequence from 0.
  void Update() {
    secret_ = *HKDFExpandLabel(kTLSAES128GCMSHA256, secret_, "traffic upd", "", 32);
    Derive();
  }
  // A record of inner plaintext `inner`, its header's first three bytes
  // `head` (authenticated with it).
  std::string Seal(std::string_view inner, std::string_view head = "\x17\x03\x03") {
    std::string r;
    // One buffer throughout: no copy of the plaintext is left behind.
    r.reserve(head.size() + 2 + inner.size() + kRecordTag);
    r.append(head);
    std::size_t body = inner.size() + kRecordTag;
    r.push_back(static_cast<char>(body >> 8));
    r.push_back(static_cast<char>(body));
    r.append(inner);
    r.append(kRecordTag, '\0');
    unsigned char nonce[12];
    Nonce(nonce);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    auto* p = reinterpret_cast<unsigned char*>(r.data());
    int n = 0;
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, U(key_), nonce) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &n, p, 5) == 1 &&
              EVP_EncryptUpdate(c, p + 5, &n, p + 5, static_cast<int>(inner.size())) == 1 &&
              EVP_EncryptFinal_ex(c, p + 5 + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, p + 5 + inner.size()) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok);
    ++seq_;
    return r;
  }
  // Opens one record (header and body); nullopt when it does not
  // authenticate. The inner plaintext, padding and all.
  std::optional<std::string> Open(std::string_view rec) {
    if (rec.size() < 5 + kRecordTag) return std::nullopt;
    std::string r(rec);
    auto* p = reinterpret_cast<unsigned char*>(r.data());
    std::size_t inner = r.size() - 5 - kRecordTag;
    unsigned char nonce[12];
    Nonce(nonce);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, U(key_), nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, p + 5 + inner) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, p, 5) == 1 &&
              EVP_DecryptUpdate(c, p + 5, &n, p + 5, static_cast<int>(inner)) == 1 &&
              EVP_DecryptFinal_ex(c, p + 5 + n, &n) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    ++seq_;
    return r.substr(5, inner);
  }

 private:
  static const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  void Derive() {
    key_ = *HKDFExpandLabel(kTLSAES128GCMSHA256, secret_, "key", "", 16);
    iv_ = *HKDFExpandLabel(kTLSAES128GCMSHA256, secret_, "iv", "", 12);
    seq_ = 0;
  }
  void Nonce(unsigned char* out) const {
    std::memcpy(out, iv_.data(), 12);
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
  }
  std::string secret_, key_, iv_;
  std::uint64_t seq_ = 0;
};

const std::string kClientSecret(32, '\x11'), kServerSecret(32, '\x22'), kExporter(32, '\x33');

// What the server side of one record-layer connection did: what it read
// (and echoed), how its reads ended, and what the client opened of its
// records: the echoed bytes, its KeyUpdates and its alerts.
struct RecordRun {
  std::string read, end, echoed;
  int key_updates = 0;
  std::vector<int> alerts;  // descriptions
  bool undecryptable = false;
};

// Runs the server on the record layer over loopback, its client writing
// `pieces` raw, one write each (a short pause between, so they arrive as
// separate reads), then half-closing the socket when cut. The server
// echoes what it reads and, at a clean end, half-closes with close_notify.
RecordRun RunRecords(Runtime& rt, const std::vector<std::string>& pieces, bool cut) {
  auto loop = asio::any_io_executor(rt.executor());
  auto [a, b] = TCPStreamPair(rt.executor());
  auto srv = NewTLSRecordStream(b, kTLSAES128GCMSHA256, kClientSecret, kServerSecret, kExporter);
  EXPECT_TRUE(srv.ok());
  if (!srv.ok()) return {};
  StreamPtr st = *srv;
  EXPECT_TRUE(TLSOnRecordLayer(*st));
  auto server = asio::co_spawn(
      loop,
      [st]() -> asio::awaitable<std::pair<std::string, std::string>> {
        AsyncStream as(st);
        std::string got;
        std::vector<char> buf(7000);  // less than a record: plaintext waits between reads
        std::string end;
        for (;;) {
          auto [ec, n] =
              co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.append(buf.data(), n);
          if (n > 0) {
            co_await asio::async_write(as, asio::buffer(buf.data(), n),
                                       asio::as_tuple(asio::use_awaitable));
          }
          if (ec) {
            end = ec == asio::error::eof ? "eof" : ec.message();
            if (ec == asio::error::eof) {
              auto tok = asio::as_tuple(asio::use_awaitable);
              Stream* s = st.get();
              auto init = [s](auto h) { s->AsyncCloseWrite(std::move(h)); };
              co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(init,
                                                                                            tok);
            }
            break;
          }
        }
        st->Close();
        co_return std::make_pair(got, end);
      },
      asio::use_future);
  auto client = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [a, pieces, cut]() -> asio::awaitable<std::string> {
        AsyncStream as(a);
        for (const auto& p : pieces) {
          auto [ec, n] =
              co_await asio::async_write(as, asio::buffer(p), asio::as_tuple(asio::use_awaitable));
          if (ec) break;  // the server may have ended already
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (cut) {
          auto tok = asio::as_tuple(asio::use_awaitable);
          Stream* s = a.get();
          auto init = [s](auto h) { s->AsyncCloseWrite(std::move(h)); };
          co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(init, tok);
        }
        std::string back;
        std::vector<char> buf(65536);
        for (;;) {
          auto [ec, n] =
              co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          back.append(buf.data(), n);
          if (ec) break;
        }
        a->Close();
        co_return back;
      },
      asio::use_future);
  RecordRun run;
  if (server.wait_for(20s) != std::future_status::ready ||
      client.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the connection did not end";
    asio::post(loop, asio::use_future([&] {
                 st->Close();
                 a->Close();
               }))
        .get();
    server.wait();
    client.wait();
    return run;
  }
  std::tie(run.read, run.end) = server.get();
  std::string back = client.get();
  PeerKeys keys(kServerSecret);
  for (std::size_t at = 0; at + 5 <= back.size();) {
    std::size_t len = 5 + (std::size_t{static_cast<unsigned char>(back[at + 3])} << 8 |
                           static_cast<unsigned char>(back[at + 4]));
    auto inner = keys.Open(std::string_view(back).substr(at, len));
    at += len;
    if (!inner) {
      run.undecryptable = true;
      break;
    }
    std::size_t i = inner->size();
    while (i > 0 && (*inner)[i - 1] == 0) --i;
    if (i == 0) {
      run.undecryptable = true;
      break;
    }
    char type = (*inner)[i - 1];
    std::string content = inner->substr(0, i - 1);
    if (type == 23) run.echoed += content;
    if (type == 21 && content.size() == 2)
      run.alerts.push_back(static_cast<unsigned char>(content[1]));
    if (type == 22 && content.size() == 5 && content[0] == 24) {
      ++run.key_updates;
      keys.Update();
    }
  }
  return run;
}

// Records made by a client of our own on the wire, against the record
// layer's parser: how they are split across reads, their lengths at and
// past the limits, the inner content type, post-handshake messages and
// alerts. Each row says what the server reads (and echoes under its keys),
// how its reads end, and the alert it sends back (close_notify at a clean
// end).
TEST(TLSRecordLayerTest, RecordsFromTheWireTable) {
  Runtime rt(1);
  const std::string ku = std::string("\x18\x00\x00\x01\x00", 5);      // KeyUpdate
  const std::string ku_req = std::string("\x18\x00\x00\x01\x01", 5);  // asks for ours
  const std::string big = Pattern(kMaxRecordPlain, 7);
  auto data = [](PeerKeys& k, std::string_view s) { return k.Seal(std::string(s) + "\x17"); };
  auto close = [](PeerKeys& k) { return k.Seal(std::string("\x01\x00\x15", 3)); };
  // Records in the order they are sealed (their sequence numbers).
  auto join = [](std::initializer_list<std::string> l) {
    std::string r;
    for (const auto& x : l) r += x;
    return r;
  };
  auto bytes = [](const std::string& s) {
    std::vector<std::string> v;
    for (char c : s) v.emplace_back(1, c);
    return v;
  };
  struct Row {
    const char* name;
    std::function<std::vector<std::string>(PeerKeys&)> wire;
    std::string read;
    const char* end;
    int alert;  // the alert the server sends back, -1 for none
    bool cut = false;
    int key_updates = 0;
  };
  std::vector<Row> rows = {
      {"one byte per read",
       [&](PeerKeys& k) {
         return bytes(join({data(k, "hello"), close(k)}));
       },
       "hello", "eof", 0},
      {"records across reads",
       [&](PeerKeys& k) {
         std::string r = join({data(k, "ab"), data(k, "cd"), data(k, "ef"), close(k)});
         return std::vector<std::string>{r.substr(0, 3), r.substr(3, 30), r.substr(33)};
       },
       "abcdef", "eof", 0},
      {"large records straddling reads",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 5; ++i) r += data(k, big);
         r += close(k);
         std::vector<std::string> v;
         for (std::size_t at = 0; at < r.size(); at += 7001) v.push_back(r.substr(at, 7001));
         return v;
       },
       big + big + big + big + big, "eof", 0},
      {"zero-length records",
       [&](PeerKeys& k) {
         return std::vector<std::string>{
             join({data(k, ""), data(k, ""), data(k, "x"), data(k, ""), close(k)})};
       },
       "x", "eof", 0},
      {"largest body (content, type, padding)",
       [&](PeerKeys& k) {
         std::string inner =
             big + "\x17" + std::string(kMaxRecordBody - kRecordTag - big.size() - 1, '\0');
         return std::vector<std::string>{join({k.Seal(inner), close(k)})};
       },
       big, "eof", 0},
      {"body one byte longer",
       [&](PeerKeys& k) {
         std::string inner =
             big + "\x17" + std::string(kMaxRecordBody - kRecordTag - big.size(), '\0');
         return std::vector<std::string>{k.Seal(inner)};
       },
       "", "encrypted length too long", 22},
      {"content one byte longer",
       [&](PeerKeys& k) { return std::vector<std::string>{data(k, big + "y")}; }, "",
       "data length too long", 22},
      {"only padding",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal(std::string(20, '\0'))}; }, "",
       "unexpected record", 10},
      {"too short for a tag",
       [&](PeerKeys&) {
         return std::vector<std::string>{std::string("\x17\x03\x03\x00\x05hello", 10)};
       },
       "", "bad record mac", 20},
      {"empty body",
       [&](PeerKeys&) { return std::vector<std::string>{std::string("\x17\x03\x03\x00\x00", 5)}; },
       "", "bad record mac", 20},
      {"version changed on the wire",
       [&](PeerKeys& k) {
         std::string r = data(k, "x");
         r[2] = 1;
         return std::vector<std::string>{r};
       },
       "", "wrong version number", 50},
      {"another version, authenticated",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal("x\x17", std::string_view("\x17\x03\x01", 3))};
       },
       "", "wrong version number", 50},
      {"flipped ciphertext byte",
       [&](PeerKeys& k) {
         std::string before = data(k, "before"), r = data(k, "secret plaintext");
         r[8] ^= 1;
         return std::vector<std::string>{before, r};
       },
       "before", "bad record mac", 20},
      {"unknown inner type",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal("abc\x19")}; }, "",
       "unexpected record", 10},
      {"cut inside a record",
       [&](PeerKeys& k) {
         std::string r = join({data(k, "whole"), data(k, "half")});
         r.pop_back();
         return std::vector<std::string>{r};
       },
       "whole", "stream truncated", -1, true},
      {"cut inside a header",
       [&](PeerKeys& k) { return std::vector<std::string>{data(k, "whole") + "\x17\x03"}; },
       "whole", "stream truncated", -1, true},
      {"KeyUpdate, then records under the next keys",
       [&](PeerKeys& k) {
         std::string r = data(k, "old");
         r += k.Seal(ku + "\x16");
         k.Update();
         r += join({data(k, "new"), close(k)});
         return std::vector<std::string>{r};
       },
       "oldnew", "eof", 0},
      {"KeyUpdate asking for ours",
       [&](PeerKeys& k) {
         std::string r = k.Seal(ku_req + "\x16");
         k.Update();
         return std::vector<std::string>{r, join({data(k, "after"), close(k)})};
       },
       "after", "eof", 0, false, 1},
      {"many KeyUpdates asking for ours",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 300; ++i) {
           r += k.Seal(ku_req + "\x16");
           k.Update();
         }
         return std::vector<std::string>{r, join({data(k, "after"), close(k)})};
       },
       "after", "eof", 0, false, 300},
      {"KeyUpdate split across records",
       [&](PeerKeys& k) {
         std::string r = join({k.Seal(ku.substr(0, 2) + "\x16"), k.Seal(ku.substr(2) + "\x16")});
         k.Update();
         return std::vector<std::string>{r, join({data(k, "after"), close(k)})};
       },
       "after", "eof", 0},
      {"KeyUpdate asking for ours in three records",
       [&](PeerKeys& k) {
         std::string r = join({k.Seal(ku_req.substr(0, 1) + "\x16"),
                               k.Seal(ku_req.substr(1, 1) + "\x16"),
                               k.Seal(ku_req.substr(2) + "\x16")});
         k.Update();
         return std::vector<std::string>{r, join({data(k, "after"), close(k)})};
       },
       "after", "eof", 0, false, 1},
      {"KeyUpdate begun, then data",
       [&](PeerKeys& k) {
         return std::vector<std::string>{join({k.Seal(ku.substr(0, 4) + "\x16"), data(k, "x")})};
       },
       "", "unexpected message", 10},
      {"KeyUpdate split, bytes behind its end",
       [&](PeerKeys& k) {
         return std::vector<std::string>{
             join({k.Seal(ku.substr(0, 3) + "\x16"), k.Seal(ku.substr(3) + "zz\x16")})};
       },
       "", "not on record boundary", 10},
      {"KeyUpdate split, the second part of another length",
       [&](PeerKeys& k) {
         return std::vector<std::string>{join(
             {k.Seal(ku.substr(0, 2) + "\x16"), k.Seal(std::string("\x00\x02\x00\x00\x16", 5))})};
       },
       "", "bad key update", 50},
      {"two KeyUpdates in one record",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal(ku + ku + "\x16")}; }, "",
       "not on record boundary", 10},
      {"KeyUpdate and data of another type behind it",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal(ku + "zz\x16")}; }, "",
       "not on record boundary", 10},
      {"KeyUpdate of length 2",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal(std::string("\x18\x00\x00\x02\x00\x00\x16", 7))};
       },
       "", "bad key update", 50},
      {"KeyUpdate value 2",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal(std::string("\x18\x00\x00\x01\x02\x16", 6))};
       },
       "", "bad key update", 47},
      {"a handshake message that never comes after the handshake",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal(std::string("\x04\x00\x00\x00\x16", 5))};
       },
       "", "unexpected message", 10},
      {"empty handshake record",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal("\x16")}; }, "",
       "unexpected message", 10},
      {"short alert",
       [&](PeerKeys& k) { return std::vector<std::string>{k.Seal(std::string("\x01\x15", 2))}; },
       "", "bad length", 50},
      {"long alert",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal(std::string("\x01\x00\x00\x15", 4))};
       },
       "", "bad length", 50},
      {"user_canceled, then data",
       [&](PeerKeys& k) {
         return std::vector<std::string>{
             join({k.Seal(std::string("\x01\x5a\x15", 3)), data(k, "still"), close(k)})};
       },
       "still", "eof", 0},
      {"a warning alert other than close_notify ends the connection",
       [&](PeerKeys& k) {
         return std::vector<std::string>{
             join({data(k, "x"), k.Seal(std::string("\x01\x64\x15", 3)), data(k, "never")})};
       },
       "x", "no renegotiation", -1},
      {"a fatal alert ends the connection",
       [&](PeerKeys& k) {
         return std::vector<std::string>{k.Seal(std::string("\x02\x28\x15", 3))};
       },
       "", "handshake failure", -1},
      {"records behind close_notify are not read",
       [&](PeerKeys& k) {
         return std::vector<std::string>{join({data(k, "x"), close(k), data(k, "late")})};
       },
       "x", "eof", 0},
      {"32 empty records, then data",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 32; ++i) r += data(k, "");
         return std::vector<std::string>{join({r, data(k, "x"), close(k)})};
       },
       "x", "eof", 0},
      {"100 empty records in a row",
       [&](PeerKeys& k) {
         std::string r = data(k, "x");
         for (int i = 0; i < 100; ++i) r += data(k, "");
         return std::vector<std::string>{r};
       },
       "x", "record too small", 10},
      {"empty records with data between them",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 100; ++i) r += join({data(k, ""), data(k, ""), data(k, "y")});
         return std::vector<std::string>{join({r, close(k)})};
       },
       std::string(100, 'y'), "eof", 0},
      {"4 user_canceled, then data",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 4; ++i) r += k.Seal(std::string("\x01\x5a\x15", 3));
         return std::vector<std::string>{join({r, data(k, "still"), close(k)})};
       },
       "still", "eof", 0},
      {"50 user_canceled in a row",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 50; ++i) r += k.Seal(std::string("\x01\x5a\x15", 3));
         return std::vector<std::string>{r};
       },
       "", "too many warn alerts", 10},
      {"600 KeyUpdates in a row",
       [&](PeerKeys& k) {
         std::string r;
         for (int i = 0; i < 600; ++i) {
           r += k.Seal(ku + "\x16");
           k.Update();
         }
         return std::vector<std::string>{r};
       },
       "", "too many key updates", 10},
      {"a plaintext record after the handshake",
       [&](PeerKeys&) {
         return std::vector<std::string>{std::string("\x15\x03\x03\x00\x02\x01\x00", 7)};
       },
       "", "unexpected record", 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PeerKeys k(kClientSecret);
    RecordRun run = RunRecords(rt, row.wire(k), row.cut);
    EXPECT_TRUE(run.read == row.read) << run.read.size() << " bytes read";
    EXPECT_NE(run.end.find(row.end), std::string::npos) << run.end;
    // What went back opens under the server's keys, KeyUpdates included.
    EXPECT_FALSE(run.undecryptable);
    EXPECT_TRUE(run.echoed == row.read) << run.echoed.size() << " bytes echoed";
    EXPECT_EQ(run.key_updates, row.key_updates);
    if (row.alert < 0) {
      EXPECT_TRUE(run.alerts.empty()) << run.alerts.front();
    } else {
      ASSERT_EQ(run.alerts.size(), 1u);
      EXPECT_EQ(run.alerts[0], row.alert);
    }
  }
}

// A reader that asks to wake only once a given amount of plaintext is in
// (a multiplexer waiting for the rest of a frame's body) is woken by that
// much, also when part of the record that carries it is held already: the
// socket is asked for the ciphertext still to come, not for the whole
// plaintext again. Here the second record's first 9,000 bytes came with the
// first record, and the 7,406 that complete it must wake a reader that asked
// for its 16,384 bytes of plaintext. A wait for input after the mark went
// back to one byte ends with a small record: no mark of a read before holds
// it.
TEST(TLSRecordLayerTest, ALowWaterMarkCountsTheCiphertextHeld) {
  Runtime rt(1);
  auto loop = asio::any_io_executor(rt.executor());
  auto [a, b] = TCPStreamPair(rt.executor());
  auto srv = NewTLSRecordStream(b, kTLSAES128GCMSHA256, kClientSecret, kServerSecret, kExporter);
  ASSERT_TRUE(srv.ok());
  StreamPtr st = *srv;
  PeerKeys k(kClientSecret);
  const std::string first = Pattern(kMaxRecordPlain, 3), second = Pattern(kMaxRecordPlain, 5);
  std::string wire = k.Seal(first + "\x17");  // sealed in order: their sequence numbers
  wire += k.Seal(second + "\x17");
  const std::size_t split = wire.size() / 2 + 9000;  // inside the second record
  std::string small = k.Seal("x\x17");
  std::promise<void> waiting, waiting2;
  auto server = asio::co_spawn(
      loop,
      [st, &waiting, &waiting2]() -> asio::awaitable<std::string> {
        AsyncStream as(st);
        std::vector<char> buf(64 << 10);
        std::string got;
        auto [ec, n] =
            co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf.data(), n);
        if (ec || n != kMaxRecordPlain) {
          ADD_FAILURE() << "the first read: " << n << " bytes, " << ec.message();
          waiting.set_value();
          co_return got;
        }
        st->SetReadLowWater(kMaxRecordPlain);
        waiting.set_value();
        std::tie(ec, n) =
            co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf.data(), n);
        // Back to a byte: a wait for input then ends with a small record.
        st->SetReadLowWater(1);
        waiting2.set_value();
        auto tok = asio::as_tuple(asio::use_awaitable);
        Stream* s = st.get();
        auto [wec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
            [s](auto h) { s->AsyncWaitReadable(std::move(h)); }, tok);
        if (wec) co_return got;
        std::tie(ec, n) =
            co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf.data(), n);
        co_return got;
      },
      asio::use_future);
  ASSERT_EQ(::write(TCPSocketOf(*a)->native_handle(), wire.data(), split),
            static_cast<ssize_t>(split));
  ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
  // The reader is waiting on the socket (its read found nothing) before the
  // rest arrives.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(TCPSocketOf(*a)->native_handle(), wire.data() + split, wire.size() - split),
            static_cast<ssize_t>(wire.size() - split));
  bool woke = waiting2.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(woke) << "the reader was not woken by the rest of the record";
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(TCPSocketOf(*a)->native_handle(), small.data(), small.size()),
            static_cast<ssize_t>(small.size()));
  woke = server.wait_for(10s) == std::future_status::ready;
  if (!woke) {
    asio::post(loop, asio::use_future([&] { st->Close(); })).get();
    server.wait();
  }
  EXPECT_TRUE(woke) << "the wait for input was not woken by a small record";
  std::string got = server.get();
  EXPECT_TRUE(got == first + second + "x") << got.size() << " bytes read";
  asio::post(loop, asio::use_future([&] {
               st->Close();
               a->Close();
             }))
      .get();
}

// Whether the n bytes at needle are at [p, p + len): a plain loop, not
// instrumented, since the memory scanned holds the sanitizer's redzones.
__attribute__((no_sanitize_address)) bool Holds(const char* p, std::size_t len,
                                                  const char* needle, std::size_t n) {
  for (std::size_t i = 0; i + n <= len; ++i) {
    std::size_t k = 0;
    while (k < n && p[i + k] == needle[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

// Whether needle's n bytes (at most 64) are anywhere in the process's
// writable anonymous memory (the heap, pools, thread stacks; not the main
// thread's stack, where the caller and this keep the needle): as they are,
// or with each 4- or 8-byte word reversed, as a digest's state holds them.
bool InMemory(const char* needle, std::size_t n) {
  char forms[3][64];
  if (n > sizeof forms[0]) return true;
  for (auto& f : forms) std::memcpy(f, needle, n);
  for (std::size_t w : {4u, 8u}) {
    for (std::size_t at = 0; at + w <= n; at += w) std::reverse(forms[w / 4] + at, forms[w / 4] + at + w);
  }
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<unsigned long, unsigned long>> spans;
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0, off = 0, inode = 0;
    char perms[5] = {}, dev[16] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu %n", &lo, &hi, perms, &off, dev,
                    &inode, &path_at) < 6) {
      continue;
    }
    std::string path = path_at > 0 ? line.substr(static_cast<std::size_t>(path_at)) : "";
    if (perms[0] != 'r' || perms[1] != 'w' || inode != 0) continue;
    if (!path.empty() && path != "[heap]") continue;  // [stack], [vvar], ...
    if (hi - lo > (256ul << 20)) continue;  // the sanitizers' shadow and reserves
    spans.emplace_back(lo, hi);
  }
  bool found = false;
  for (const auto& [lo, hi] : spans) {
    for (const auto& f : forms) found = found || Holds(reinterpret_cast<const char*>(lo), hi - lo, f, n);
  }
  SecureWipe(forms, sizeof forms);
  return found;
}

// Derived secrets and refused plaintext leave no copy behind: the
// exporter's output, once the caller has wiped its own, is nowhere in
// memory (the per-thread digest state held it); nor is the plaintext of a
// record refused for its length, once its buffer went back to the pool.
TEST(TLSRecordLayerTest, DerivedBytesAndRefusedPlaintextAreWiped) {
  std::string masked;
  {
    auto ekm = TLS13ExportKeyingMaterial(kTLSAES128GCMSHA256, kExporter, "EXPORTER-probe",
                                         std::string_view("ctx"), 32);
    ASSERT_TRUE(ekm.ok());
    masked = *ekm;
    for (char& ch : masked) ch ^= 0x5a;
    SecureWipe(*ekm);
  }
  char ekm_needle[32];
  for (std::size_t i = 0; i < 32; ++i) ekm_needle[i] = static_cast<char>(masked[i] ^ 0x5a);
  EXPECT_FALSE(InMemory(ekm_needle, sizeof ekm_needle)) << "exporter output";
  SecureWipe(ekm_needle, sizeof ekm_needle);

  Runtime rt(1);
  std::mt19937 gen(4242);
  std::string inner(kMaxRecordPlain + 2, '\0');
  for (char& ch : inner) ch = static_cast<char>(gen());
  inner.back() = '\x17';
  masked.assign(inner.data() + 8000, 64);
  for (char& ch : masked) ch ^= 0x5a;
  PeerKeys k(kClientSecret);
  std::string rec = k.Seal(inner);
  SecureWipe(inner);
  RecordRun run = RunRecords(rt, {rec}, false);
  EXPECT_NE(run.end.find("data length too long"), std::string::npos) << run.end;
  char rec_needle[64];
  for (std::size_t i = 0; i < 64; ++i) rec_needle[i] = static_cast<char>(masked[i] ^ 0x5a);
  EXPECT_FALSE(InMemory(rec_needle, sizeof rec_needle)) << "refused plaintext";
  SecureWipe(rec_needle, sizeof rec_needle);
}

// A real client (python3's ssl module) on an idle connection: while it
// waits, the server's stream keeps its two AEAD contexts until a sweep of
// its loop, which takes them back; then the client writes again and the
// stream rebuilds them from its keys: a line and 200 KB in many records
// come back whole, and close_notify ends both ways.
TEST(TLSRecordLayerTest, IdleConnectionDropsItsContextsAtTheSweepAndGoesOn) {
  Certs c;
  Runtime rt(1);  // one loop: its sweep is the connection's
  TLSEchoServer srv(rt, PlainConfig(c));
  auto loop = asio::any_io_executor(rt.executor());
  std::string ca = WriteTemp("idle_ca.pem", c.ca.cert_pem);
  std::string idle = WriteTemp("idle_flag", ""), go = idle + ".go";
  std::remove(idle.c_str());
  std::string py = WriteTemp("idle_client.py", R"PY(
import os, socket, ssl, sys, time
port, ca, idle, go = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port)), server_hostname='a.test')
def read_exactly(n):
    got = b''
    while len(got) < n:
        d = s.recv(n - len(got))
        if not d:
            sys.exit('eof after %d bytes' % len(got))
        got += d
    return got
s.sendall(b'one\n')
assert read_exactly(4) == b'one\n'
open(idle, 'w').close()
for _ in range(1000):
    if os.path.exists(go):
        break
    time.sleep(0.01)
else:
    sys.exit('never told to go on')
bulk = b'two\n' + bytes((i * 7) & 0xff for i in range(200000))
s.sendall(bulk)
if read_exactly(len(bulk)) != bulk:
    sys.exit('bulk differs')
s = s.unwrap()
print('ok', s.recv(1) == b'')
)PY");
  auto client = std::async(std::launch::async, [&] {
    return testing::Shell(fmt::format("timeout 30 /usr/bin/python3 {} {} {} {} {} 2>&1", py,
                                      srv.port(), ca, idle, go));
  });
  bool idled = false;
  for (int i = 0; i < 2000 && !idled; ++i) {
    idled = std::ifstream(idle).good();
    if (!idled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(idled);
  // Idle well past the time a busy stream keeps its contexts: still held,
  // since no sweep ran.
  std::this_thread::sleep_for(50ms);
  long before = asio::post(loop, asio::use_future([] { return TLSRecordContextsHeld(); })).get();
  EXPECT_EQ(before, 2);
  // Another stream's wait on the loop sweeps it: only that stream's own two
  // are left.
  auto [x, y] = TCPStreamPair(rt.executor());
  StreamPtr other;
  long after = asio::post(loop, asio::use_future([&] {
                            auto s =
                                NewTLSRecordStream(y, kTLSAES128GCMSHA256, std::string(32, 'c'),
                                                   std::string(32, 's'), std::string(32, 'e'));
                            if (!s.ok()) return -1L;
                            other = *s;
                            other->AsyncWaitReadable([](boost::system::error_code) {});
                            return TLSRecordContextsHeld();
                          }))
                   .get();
  EXPECT_EQ(after, 2);
  std::ofstream(go).close();
  std::string out = client.get();
  EXPECT_NE(out.find("ok True"), std::string::npos) << out;
  auto facts = srv.WaitEnded(1);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_TRUE(facts[0].record_layer);
  EXPECT_EQ(facts[0].end, "eof");
  EXPECT_EQ(facts[0].echoed, 4u + 4 + 200000);
  asio::post(loop, asio::use_future([&] {
               other->Close();
               x->Close();
             }))
      .get();
  for (const auto& f : {ca, idle, go, py}) std::remove(f.c_str());
}

// --- the handshake gate ----------------------------------------------------

TEST(TLSHandshakeGateTest, SlotsGoToWaitersInArrivalOrder) {
  struct Case {
    int limit;
    int acquirers;
    int at_once;  // granted without waiting
  };
  for (const Case& c : {Case{2, 5, 2}, Case{1, 3, 1}, Case{0, 4, 4}, Case{-1, 4, 4}}) {
    SCOPED_TRACE(c.limit);
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    std::vector<HandshakeSlot> held(static_cast<std::size_t>(c.acquirers));
    std::vector<int> order;
    auto run = [&io] {
      io.restart();
      io.poll();
    };
    for (int i = 0; i < c.acquirers; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            held[static_cast<std::size_t>(i)] = co_await AcquireHandshakeSlot(ex, c.limit);
            order.push_back(i);
          },
          asio::detached);
      run();  // each asks before the next one
    }
    std::vector<int> want;
    for (int i = 0; i < c.at_once; ++i) want.push_back(i);
    EXPECT_EQ(order, want);
    EXPECT_EQ(HandshakeGateOf(ex).held, c.at_once);
    EXPECT_EQ(HandshakeGateOf(ex).waiting, c.acquirers - c.at_once);
    // Each slot given back goes to the first waiter, whichever holder gave
    // it back (here always the newest).
    std::vector<int> holders = want;
    for (int i = c.at_once; i < c.acquirers; ++i) {
      held[static_cast<std::size_t>(holders.back())].reset();
      holders.pop_back();
      run();
      want.push_back(i);
      EXPECT_EQ(order, want);
      holders.push_back(i);
    }
    held.clear();
    EXPECT_EQ(HandshakeGateOf(ex).held, 0);
    EXPECT_EQ(HandshakeGateOf(ex).waiting, 0);
  }
}

// The first bytes an OpenSSL client sends: a whole ClientHello for a.test.
std::string ClientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_set_tlsext_host_name(ssl, "a.test");
  (void)SSL_do_handshake(ssl);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  std::string hello(p, static_cast<std::size_t>(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The server's configuration for a.test with one handshake slot per loop.
Result<std::shared_ptr<TLSConfig>> OneSlotConfig(const Certs& c) {
  auto ca = Certificate::FromPEM(c.a.cert_pem, c.a.key_pem);
  if (!ca.ok()) return ca.error();
  TLSServerOptions o;
  o.certificate = *ca;
  o.handshakes_per_loop = 1;
  return TLSConfig::New(std::move(o));
}

TEST(TLSTest, ClientsThatStallAfterTheServersFlightHoldNoHandshakeSlot) {
  // One slot per loop and twice as many clients as loops that send their
  // hello, get the server's flight and never answer it: every one of them
  // gets its flight (none waits for a slot another stalled client holds),
  // and a client after them completes its handshake at once, long before
  // the stalled ones' time runs out.
  Certs c;
  auto cfg = OneSlotConfig(c);
  ASSERT_TRUE(cfg.ok());
  ServerOptions so;
  so.read_header_timeout = 60s;
  TestServer s(InfoHandler(), so, *cfg);
  const std::string hello = ClientHelloBytes();
  ASSERT_GT(hello.size(), 5u);
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = testing::Dial(s.port());
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, hello));
  }
  for (int fd : stalled) {
    // The ServerHello's record header.
    auto r = testing::ReadFor(fd, 30000ms, std::string_view("\x16\x03\x03", 3));
    EXPECT_NE(r.data.find(std::string_view("\x16\x03\x03", 3)), std::string::npos);
    EXPECT_FALSE(r.closed);
  }
  Runtime rt(1);
  TLSClientOptions co;
  co.server_name = "a.test";
  co.ca_pem = c.ca.cert_pem;
  DialResult d = DialAndGet(rt, s.port(), co);
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_NE(d.response.find("sni=a.test"), std::string::npos) << d.response;
  for (int fd : stalled) ::close(fd);
}

TEST(TLSTest, ABurstBeyondTheHandshakeSlotsIsServedWhole) {
  // Many more clients at once than the loops have slots: every one is
  // served, the waiting ones as slots come back.
  Certs c;
  auto cfg = OneSlotConfig(c);
  ASSERT_TRUE(cfg.ok());
  ServerOptions so;
  so.read_header_timeout = 60s;
  TestServer s(InfoHandler(), so, *cfg);
  Runtime rt(4);
  TLSClientOptions co;
  co.server_name = "a.test";
  co.ca_pem = c.ca.cert_pem;
  constexpr int kClients = 64;
  std::vector<std::future<DialResult>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return DialAndGet(rt, s.port(), co); }));
  }
  int ok = 0;
  for (auto& f : results) {
    DialResult d = f.get();
    EXPECT_FALSE(d.err) << d.err.Message();
    if (!d.err && d.response.find("sni=a.test") != std::string::npos) ++ok;
  }
  EXPECT_EQ(ok, kClients);
}

}  // namespace
}  // namespace qv::platform::tls

// The process's fortified sprintf (openssl_engine.cpp) writes OpenSSL's key
// log hex itself: each case must come out as libc's own formatting gives it,
// whether through that path or the one that hands over to libc.
extern "C" int __sprintf_chk(char* s, int flag, std::size_t slen, const char* format,
                             ...) noexcept;

namespace qv::platform::tls {
namespace {

TEST(TLSTest, FortifiedSprintfWritesKeyLogHexAsLibcDoes) {
  struct HexCase {
    unsigned value;
  };
  const HexCase hex_cases[] = {{0}, {9}, {0x0a}, {0x5f}, {0xab}, {0xff}, {0x100}, {0xbeef}};
  for (const auto& c : hex_cases) {
    char want[16], got[16];
    std::memset(got, 'x', sizeof got);
    int want_n = std::snprintf(want, sizeof want, "%02x", c.value);
    int got_n = __sprintf_chk(got, 1, sizeof got, "%02x", c.value);
    EXPECT_EQ(got_n, want_n) << c.value;
    EXPECT_STREQ(got, want) << c.value;
  }
  // Other formats, and the key-log format with more than one value, are
  // libc's.
  char got[64];
  EXPECT_EQ(__sprintf_chk(got, 1, sizeof got, "%s %02x-%d", "CLIENT_RANDOM", 7u, -3), 19);
  EXPECT_STREQ(got, "CLIENT_RANDOM 07--3");
  EXPECT_EQ(__sprintf_chk(got, 1, sizeof got, "%02x%02x", 1u, 0xfeu), 4);
  EXPECT_STREQ(got, "01fe");
  EXPECT_EQ(__sprintf_chk(got, 1, sizeof got, "%02X", 0xabu), 2);
  EXPECT_STREQ(got, "AB");
  EXPECT_EQ(__sprintf_chk(got, 1, sizeof got, "%03x", 0xabu), 3);
  EXPECT_STREQ(got, "0ab");
}

}  // namespace
}  // namespace qv::platform::tls
