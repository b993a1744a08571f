// WebSocket accept rules, client dial over TCP and TLS, messages and the
// byte-stream view, against our own server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/websocket/test_server_test.h"

namespace qv::platform::websocket {
namespace {

using namespace wstest;
using namespace std::chrono_literals;

// Runs a WebSocket client and server of the same library against each other inside one process,
// after first checking the accept rules on hand-built requests. Most tests start a server whose
// handler gets a ConnPtr, then dial it from a coroutine under RunCo and check what each end sees.
// What the server side learns comes back through a promise held by shared_ptr and is compared
// after RunCo. Handlers such as this echo loop end when a read or write fails, so closing the
// client's connection is what stops them.
asio::awaitable<void> EchoMessages(ConnPtr c) {
  for (;;) {
    auto m = co_await c->Read(Context());
    if (!m.ok()) co_return;
    if (co_await c->Write(Context(), m->type, m->data)) co_return;
  }
}

// A request that passes each upgrade rule, so a test can break one thing at a time. The mixed case
// in Upgrade and WebSocket and the extra keep-alive token are deliberate: they make the accepted
// case also cover token lists and case-insensitive matching.
http::Request UpgradeRequest() {
  http::Request r;
  r.method = "GET";
  r.target = "/_quorvane/tunnel";
  r.host = "edge.example.com";
  r.header.Add("Connection", "keep-alive, Upgrade");
  r.header.Add("Upgrade", "WebSocket");
  r.header.Add("Sec-WebSocket-Version", "13");
  r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return r;
}

// Each case changes one property of a valid request and names the status expected for it. Missing
// upgrade tokens give 426, a wrong method 405, a bad version or key 400 and a foreign origin 403.
// A request without an Origin field is accepted, as the unchanged first case shows.
TEST(WebSocketVerify, UpgradeRules) {
  struct Case {
    const char* name;
    // Edits the fresh request in place; an empty body leaves it valid.
    std::function<void(http::Request&)> change;
    int status;  // 0: accepted
  };
  std::vector<Case> cases = {
      {"plain upgrade with mixed case tokens", [](http::Request&) {}, 0},
      {"HTTP/1.0", [](http::Request& r) { r.proto_minor = 0; }, 426},
      {"no upgrade token", [](http::Request& r) { r.header.Set("Connection", "keep-alive"); }, 426},
      {"no websocket token", [](http::Request& r) { r.header.Set("Upgrade", "h2c"); }, 426},
      {"POST", [](http::Request& r) { r.method = "POST"; }, 405},
      {"version 12", [](http::Request& r) { r.header.Set("Sec-WebSocket-Version", "12"); }, 400},
      {"missing key", [](http::Request& r) { r.header.Del("Sec-WebSocket-Key"); }, 400},
      {"two keys",
       [](http::Request& r) { r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="); },
       400},
      {"short key", [](http::Request& r) { r.header.Set("Sec-WebSocket-Key", "c2hvcnQ="); }, 400},
      {"key not base64",
       [](http::Request& r) { r.header.Set("Sec-WebSocket-Key", "!!!!!!!!!!!!!!!!!!!!!!=="); },
       400},
      {"same origin any case",
       [](http::Request& r) { r.header.Set("Origin", "https://EDGE.example.com"); }, 0},
      {"foreign origin", [](http::Request& r) { r.header.Set("Origin", "https://evil.example"); },
       403},
      {"origin with another port",
       [](http::Request& r) { r.header.Set("Origin", "https://edge.example.com:8443"); }, 403},
      {"unparsable origin", [](http::Request& r) { r.header.Set("Origin", "http://[::1"); }, 403},
      {"null origin", [](http::Request& r) { r.header.Set("Origin", "null"); }, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's change cannot carry over into the next.
    http::Request r = UpgradeRequest();
    c.change(r);
    Error e = VerifyUpgrade(r);
    if (c.status == 0) {
      EXPECT_FALSE(e) << e;
      continue;
    }
    const auto* he = As<HandshakeError>(e);
    // Stops the whole test, since the next line reads through the pointer.
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status, c.status) << e;
  }
  // A refused version must also tell the client which one is spoken: version 8 is answered with
  // exactly one extra field, Sec-WebSocket-Version with the value 13.
  http::Request r = UpgradeRequest();
  r.header.Set("Sec-WebSocket-Version", "8");
  // Held in a variable because he points at the handshake error found in it and is read several
  // lines further on.
  Error verr = VerifyUpgrade(r);
  const auto* he = As<HandshakeError>(verr);
  ASSERT_NE(he, nullptr);
  ASSERT_EQ(he->headers.size(), 1u);
  EXPECT_EQ(he->headers[0].first, "Sec-WebSocket-Version");
  EXPECT_EQ(he->headers[0].second, "13");
  r = UpgradeRequest();
  // The same origin that gave 403 in the table passes once the option turns the origin check off.
  r.header.Set("Origin", "https://evil.example");
  AcceptOptions skip;
  skip.insecure_skip_verify_origin = true;
  EXPECT_FALSE(VerifyUpgrade(r, skip));
}

TEST(WebSocket, MessagesEchoWithoutSizeLimit) {
  Runtime rt(4);
  WSServer srv(rt, EchoMessages);
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = srv.url();
    auto c = co_await Dial(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error();
    // Inside a coroutine the ASSERT macros cannot be used, since they expand to a plain return. A
    // failed precondition is therefore an EXPECT followed by co_return, here and in the other
    // coroutines.
    if (!c.ok()) co_return;
    ConnPtr conn = *c;
    EXPECT_FALSE(co_await conn->Write(Context(), MessageType::kText, "hello"));
    auto m = co_await conn->Read(Context());
    EXPECT_EQ(m->type, MessageType::kText);
    EXPECT_EQ(m->data, "hello");
    // 20 * 1024 * 1024 is 20971520 bytes in a single message, which has to pass the server's read
    // and then the client's.
    std::string big(20 * 1024 * 1024, 'q');  // beyond the engine's default limit
    EXPECT_FALSE(co_await conn->Write(Context(), MessageType::kBinary, big));
    m = co_await conn->Read(Context());
    EXPECT_EQ(m->type, MessageType::kBinary);
    // Compares sizes only, so a mismatch does not print megabytes of text.
    EXPECT_EQ(m->data.size(), big.size());
    // The echo handler is back in Read at this point, so the server is there to take part in the
    // closing handshake.
    EXPECT_FALSE(co_await conn->CloseHandshake(Context(), 1000, "bye"));
  });
}

// The first dial carries a foreign origin and must fail with the server's 403 as a HandshakeError,
// not as a bare connection failure. The second uses the server's own origin and must succeed.
TEST(WebSocket, RefusalsReachTheClientWithTheirStatus) {
  Runtime rt(2);
  WSServer srv(rt, EchoMessages);
  RunCo(rt, [&]() -> asio::awaitable<void> {
    DialOptions o;
    o.headers = {{"Origin", "https://evil.example"}};
    std::string url = srv.url();
    auto c = co_await Dial(Context(), url, o);
    const auto* he = As<HandshakeError>(c.error());
    EXPECT_NE(he, nullptr) << c.error();
    if (he) {
      EXPECT_EQ(he->status, 403);
    }
    // The port belongs to the origin: with a different one the server would refuse, as the 8443
    // case of UpgradeRules shows.
    o.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(srv.port())}};
    auto ok = co_await Dial(Context(), url, o);
    EXPECT_TRUE(ok.ok()) << ok.error();
  });
}

// A refusing answer's status, fields and the first 4096 bytes of its body
// reach the client, however long the body.
TEST(WebSocket, ARefusalKeepsItsFieldsAndABoundedBody) {
  // A plain HTTP server stands in for the WebSocket one here, so the test controls the status, the
  // fields and the body of the refusal.
  Runtime rt(2);
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // 41 bytes of JSON and 10000 spaces make 10041 bytes, well above the 4096 that are kept, so the
  // cut is really exercised.
  std::string body = "{\"error\":{\"code\":\"too_many_connections\"}}" + std::string(10000, ' ');
  auto h = http::Func([body](Context, http::Request&,
                             http::ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Retry-After", "7");
    w.WriteHeader(429);
    (void)w.Write(body);
    co_return;
  });
  http::Server srv(rt.executor(), h);
  // Shared with the completion handler below, because the wait at the end of the test is bounded:
  // if serving outlasts it, the handler still has a live promise to set.
  auto done = std::make_shared<std::promise<Error>>();
  auto served = done->get_future();
  // Serve runs beside the dial for the whole test and completes the promise when it returns, which
  // Close at the end brings about.
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln, nullptr),
                 [done](std::exception_ptr, Error e) { done->set_value(e); });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = "ws://127.0.0.1:" + std::to_string((*ln)->Port()) + "/x";
    auto c = co_await Dial(Context(), url);
    const auto* he = As<HandshakeError>(c.error());
    EXPECT_NE(he, nullptr) << c.error();
    if (!he) co_return;
    EXPECT_EQ(he->status, 429);
    bool retry = false;
    // The loop ORs over the fields, so other fields and their order do not matter.
    for (const auto& [k, v] : he->headers) retry |= (k == "Retry-After" && v == "7");
    EXPECT_TRUE(retry);
    EXPECT_EQ(he->body.size(), kRefusedBodyLimit);
    // The kept part must be the start of the body, not just any 4096 bytes of it.
    EXPECT_EQ(he->body, body.substr(0, kRefusedBodyLimit));
  });
  (void)srv.Close();
  // Gives Serve up to five seconds to return before the server and the listener it uses are
  // destroyed.
  served.wait_for(std::chrono::seconds(5));
}

// The client writes messages and the server reads bytes, then the server writes bytes and the
// client reads them through its own view. At the end both the late message calls and a read after
// the server's drop must fail.
TEST(WebSocket, ByteStreamIgnoresMessageBoundaries) {
  Runtime rt(4);
  auto server_got = std::make_shared<std::promise<std::string>>();
  auto fut = server_got->get_future();
  WSServer srv(rt, [server_got](ConnPtr c) -> asio::awaitable<void> {
    StreamPtr s = NetStream(c);
    // 11 is 6 bytes of "hello ", 0 of the empty message and 5 of "world". async_read completes
    // only when the buffer is full or an error occurs, so it has to join the messages.
    std::string buf(11, '\0');
    AsyncStream as(s);
    auto [ec, n] =
        co_await asio::async_read(as, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // A read error is sent as text through the same promise, so it shows up in the final
    // comparison instead of leaving the test waiting.
    server_got->set_value(ec ? "error: " + ec.message() : buf);
    std::string reply = "0123456789";
    co_await asio::async_write(as, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    // Dropped without a closing handshake.
    s->Close();
  });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = srv.url();
    auto c = co_await Dial(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) {
      // The handler may never have run when the dial failed; without a value here the get at the
      // end would block forever.
      server_got->set_value("no connection");
      co_return;
    }
    ConnPtr conn = *c;
    // Three messages, one of them empty, make one stream of 11 bytes.
    EXPECT_FALSE(co_await conn->Write(Context(), MessageType::kBinary, "hello "));
    // Adds no bytes to the stream and must not look like its end to the server's read.
    EXPECT_FALSE(co_await conn->Write(Context(), MessageType::kBinary, ""));
    EXPECT_FALSE(co_await conn->Write(Context(), MessageType::kBinary, "world"));
    // Taken only after the messages are written, because from here on the connection is used as a
    // stream.
    StreamPtr s = NetStream(conn);
    std::string buf(10, '\0');
    AsyncStream as(s);
    auto [ec, n] =
        co_await asio::async_read(as, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(buf, "0123456789");
    // The view carries the connection now (the engine that read and wrote
    // messages is gone): messages fail instead of mixing into the stream.
    EXPECT_TRUE(co_await conn->Write(Context(), MessageType::kBinary, "late"));
    auto late = co_await conn->Read(Context());
    EXPECT_FALSE(late.ok());
    // The server dropped the connection: an error, not a clean close.
    std::string more(1, '\0');
    // The ten reply bytes are already consumed, so this one-byte read can only meet the end of the
    // connection.
    auto [ec2, n2] =
        co_await as.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec2);
    // eof would stand for an orderly end; a cut connection has to be distinguishable from that.
    EXPECT_NE(ec2, asio::error::eof);
  });
  EXPECT_EQ(fut.get(), "hello world");
}

// The server runs with a certificate made for this test, and the client succeeds only when given
// that certificate as its root. The handler also derives keying material from the TLS session and
// reports its length.
TEST(WebSocket, TLSDialWithCustomRootsAndExporter) {
  TestCert cert = MakeCert();
  auto c = tls::Certificate::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(c.ok()) << c.error();
  tls::TLSServerOptions so;
  so.certificate = *c;
  auto cfg = tls::TLSConfig::New(so);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  Runtime rt(4);
  auto exported = std::make_shared<std::promise<std::size_t>>();
  auto fut = exported->get_future();
  WSServer srv(
      rt,
      [exported](ConnPtr c) -> asio::awaitable<void> {
        const TLSInfo* t = c->TLS();
        // Stays 0 when there is no TLS information, no exporter or the export fails, so each of
        // these fails the check for 32 at the end rather than hanging it.
        std::size_t n = 0;
        if (t && t->export_keying_material) {
          // nullopt asks for an export without a context value; 32 is the number of bytes wanted.
          auto k = t->export_keying_material("EXPORTER-quorvane-resume-v1", std::nullopt, 32);
          if (k.ok()) n = k->size();
        }
        // Set before the echo loop starts, since that loop returns only when the connection ends.
        exported->set_value(n);
        co_await EchoMessages(c);
      },
      AcceptOptions{}, *cfg);
  RunCo(rt, [&]() -> asio::awaitable<void> {
    DialOptions o;
    o.ca_pem = cert.cert_pem;
    o.server_name = "localhost";
    std::string url = srv.url();
    auto conn = co_await Dial(Context(), url, o);
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (!conn.ok()) co_return;
    EXPECT_NE((*conn)->TLS(), nullptr);
    EXPECT_FALSE(co_await (*conn)->Write(Context(), MessageType::kBinary, "over tls"));
    auto m = co_await (*conn)->Read(Context());
    // value_or turns a failed read into an empty message, so the comparison fails instead of a
    // missing value being read.
    EXPECT_EQ(m.value_or(Message{}).data, "over tls");
    // Without the custom root the chain is not trusted.
    auto bad = co_await Dial(Context(), url);
    EXPECT_FALSE(bad.ok());
  });
  EXPECT_EQ(fut.get(), 32u);
}

// A URL's host given as an address and as a name both dial (the name is
// looked up, the address taken as it is), and an ended context stops
// either before it connects.
TEST(WebSocket, DialsByAddressAndByNameAndStopsWithAnEndedContext) {
  Runtime rt(2);
  WSServer srv(rt, [](ConnPtr c) -> asio::awaitable<void> { co_await EchoMessages(c); });
  const std::string by_address = srv.url();
  std::string by_name = by_address;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  for (const std::string& url : {by_address, by_name}) {
    SCOPED_TRACE(url);
    RunCo(rt, [&]() -> asio::awaitable<void> {
      std::string u = url;
      auto conn = co_await Dial(Context(), u);
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (conn.ok()) {
        EXPECT_FALSE(co_await (*conn)->Write(Context(), MessageType::kBinary, "hi"));
        auto m = co_await (*conn)->Read(Context());
        EXPECT_EQ(m.value_or(Message{}).data, "hi");
        (*conn)->Close();
      }
      auto [ctx, cancel] = WithCancel(Context());
      // Cancelled before Dial is called, so the dial starts with a context that has already ended
      // and must report ErrCanceled although the server is reachable.
      cancel();
      auto ended = co_await Dial(ctx, u);
      EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error();
    });
  }
}

TEST(WebSocket, HandshakeUnderADeadlineFails) {
  Runtime rt(2);
  // A listener that never answers.
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto start = std::chrono::steady_clock::now();
    std::string url = "ws://127.0.0.1:" + std::to_string((*ln)->Port()) + "/";
    // Nothing serves the listener, so no upgrade answer arrives and only the 200 ms deadline can
    // end the dial.
    auto c = co_await Dial(ctx, url);
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error();
    // Generous against the 200 ms deadline, to tolerate a slow machine while still catching a dial
    // that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

}  // namespace
}  // namespace qv::platform::websocket

namespace qv::platform::websocket {
namespace {

// Reads until the connection ends; the last error is kept.
struct Reader {
  std::vector<std::string> got;
  Error end;
  // Set after end, so whoever sees it true finds the error in place. The tests poll it.
  bool done = false;
};

// Both arguments are taken by value, so the detached coroutine keeps the connection and the record
// alive even if the test that spawned it returns early.
asio::awaitable<void> ReadAll(ConnPtr c, std::shared_ptr<Reader> r) {
  for (;;) {
    auto m = co_await c->Read(Context());
    if (!m.ok()) {
      r->end = m.error();
      r->done = true;
      co_return;
    }
    r->got.push_back(m->data);
  }
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands back an aborted wait as a value, so a cancelled timer ends the sleep without
  // throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The client pings three times, then asks the server to close with a code of its own. The client's
// pending read must end with that code and reason, and the server must have gone through its
// closing branch.
TEST(WebSocketAdditions, PingCompletesAtThePongAndCloseCodesReachBothEnds) {
  Runtime rt(4);
  auto server_end = std::make_shared<std::promise<std::optional<CloseStatus>>>();
  auto server_end_f = server_end->get_future();
  WSServer srv(rt, [server_end](ConnPtr c) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await c->Read(Context());
      if (!m.ok()) {
        server_end->set_value(CloseStatusOf(m.error()));
        co_return;
      }
      if (m->data == "close-me") {
        // 4408 lies in the 4000 to 4999 range that the WebSocket standard leaves to applications.
        EXPECT_FALSE(co_await c->CloseHandshake(Context(), 4408, "write timeout"));
        server_end->set_value(std::nullopt);
        co_return;
      }
    }
  });
  // The server closes: the client's read gives its code and reason.
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Context(), srv.url());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    auto reader = std::make_shared<Reader>();
    // Reads beside the pings, so the connection is being read while each ping waits for its pong;
    // later the same reader records the server's close.
    asio::co_spawn(co_await asio::this_coro::executor, ReadAll(*c, reader), asio::detached);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(co_await (*c)->Ping(Context())) << i;
    EXPECT_FALSE(co_await (*c)->Write(Context(), MessageType::kBinary, "close-me"));
    // At most 500 sleeps of 10 ms, about five seconds, so a reader that never ends fails the next
    // check instead of hanging the test.
    for (int i = 0; i < 500 && !reader->done; ++i) co_await Sleep(10ms);
    EXPECT_TRUE(reader->done);
    EXPECT_TRUE(Is(reader->end, ErrClosed));
    auto st = CloseStatusOf(reader->end);
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(st->code, 4408);
      EXPECT_EQ(st->reason, "write timeout");
    }
    // After the end a ping fails at once.
    EXPECT_TRUE(co_await (*c)->Ping(Context()));
  });
  // The bounded wait comes first because get alone would block without limit if the handler never
  // set a value.
  ASSERT_EQ(server_end_f.wait_for(30s), std::future_status::ready);
  // The closing branch sets an empty value, while a close code received by the server's own Read
  // would be present here.
  EXPECT_FALSE(server_end_f.get().has_value());
}

TEST(WebSocketAdditions, TheClientsCloseCodeReachesTheServer) {
  Runtime rt(4);
  auto server_end = std::make_shared<std::promise<std::optional<CloseStatus>>>();
  auto f = server_end->get_future();
  WSServer srv(rt, [server_end](ConnPtr c) -> asio::awaitable<void> {
    auto m = co_await c->Read(Context());
    // A data message gives an empty value as well, so only a received close status passes the
    // check below.
    server_end->set_value(m.ok() ? std::nullopt : CloseStatusOf(m.error()));
  });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Context(), srv.url());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    EXPECT_FALSE(co_await (*c)->CloseHandshake(Context(), 4429, "rate limited"));
  });
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto st = f.get();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 4429);
  EXPECT_EQ(st->reason, "rate limited");
}

TEST(WebSocketAdditions, PingEndsWithItsContextWhenNoPongComes) {
  Runtime rt(4);
  // The server never reads, so it never answers a ping.
  WSServer srv(rt, [](ConnPtr) -> asio::awaitable<void> { co_await Sleep(3000ms); });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Context(), srv.url());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    auto reader = std::make_shared<Reader>();
    asio::co_spawn(co_await asio::this_coro::executor, ReadAll(*c, reader), asio::detached);
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto start = std::chrono::steady_clock::now();
    Error err = co_await (*c)->Ping(ctx);
    EXPECT_TRUE(err);
    // The error has to be the context's own, which tells an expired ping from a broken connection.
    EXPECT_EQ(err, ctx.Err());
    // Below the server's 3 s sleep, so a ping that ends only because the handler returned does not
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    cancel();
    (*c)->Close();
    // Close makes the pending read fail; this lets the detached reader finish before the test
    // leaves.
    for (int i = 0; i < 500 && !reader->done; ++i) co_await Sleep(10ms);
  });
}

// The limit is inclusive: with 10 set, the 10-byte message is delivered and the 11-byte one fails
// the read.
TEST(WebSocketAdditions, ReadLimitSetOnAnOpenConnection) {
  Runtime rt(4);
  auto results = std::make_shared<std::promise<std::pair<std::string, Error>>>();
  auto f = results->get_future();
  WSServer srv(rt, [results](ConnPtr c) -> asio::awaitable<void> {
    c->SetReadLimit(10);
    auto first = co_await c->Read(Context());
    auto second = co_await c->Read(Context());
    // An oversized message that was wrongly accepted becomes an empty Error, which fails the last
    // check.
    results->set_value({first.ok() ? first->data : "", second.ok() ? Error() : second.error()});
  });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await Dial(Context(), srv.url());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    EXPECT_FALSE(co_await (*c)->Write(Context(), MessageType::kBinary, "0123456789"));
    // The write itself succeeds, since the limit is the receiver's and the sender learns of it
    // only from its next read.
    EXPECT_FALSE(co_await (*c)->Write(Context(), MessageType::kBinary, "0123456789a"));
    auto m = co_await (*c)->Read(Context());  // the server's refusal ends the connection
    EXPECT_FALSE(m.ok());
  });
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto [first, second] = f.get();
  EXPECT_EQ(first, "0123456789");
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace qv::platform::websocket
