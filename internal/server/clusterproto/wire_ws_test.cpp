// The handshake's frames over a real WebSocket on loopback TLS: both ends
// compute the same exporter, a challenge and response bound to it verify
// on the other end, and a text message is an invalid frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>

#include "internal/platform/websocket/test_server_test.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/testkeys_test.h"
#include "internal/server/clusterproto/wire.h"

namespace qv::clusterproto {
namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;
using namespace testkeys;

// Has the node-ID shape: "srv_" and 20 characters from a-z and 2-7.
const std::string kNode = "srv_abcdefghijklmnopqrst";

// The server side sends auth_challenge, the node answers with auth, and the server confirms with
// auth_ok; then the node sends a text message. The server reports one string through a promise,
// and that string names the step that failed or, on the expected path, carries the refusal of the
// text message.
TEST(WireOverWebSocket, HandshakeBoundToTheSameExporterOnBothEnds) {
  ws::wstest::TestCert cert = ws::wstest::MakeCert();
  auto c = platform::tls::Certificate::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(c.ok()) << c.error();
  platform::tls::TLSServerOptions so;
  so.certificate = *c;
  auto cfg = platform::tls::TLSConfig::New(so);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // Declared before the server that runs on it, and therefore destroyed after it.
  Runtime rt(4);
  // Shared because the handler is a copyable callable invoked per connection, while a promise can
  // only be moved.
  auto server_done = std::make_shared<std::promise<std::string>>();
  auto server_f = server_done->get_future();
  auto conns = std::make_shared<std::atomic<int>>(0);
  ws::wstest::WSServer srv(
      rt,
      [server_done, conns](ws::ConnPtr conn) -> asio::awaitable<void> {
        // fetch_add returns the old value, so only the first connection sees 0. The node's second
        // dial needs no handshake, and a second set_value on the promise would throw.
        if (conns->fetch_add(1) > 0) co_return;  // only the first connection reports
        // The control server's side.
        auto ex = Exporter(conn->TLS(), kExporterLabel);
        if (!ex.ok() || ex->size() != 32) {
          server_done->set_value("exporter");
          co_return;
        }
        // The node passes the same 32 bytes to VerifyChallengeFresh, which ties the challenge to
        // this dial.
        Bytes dial = Filled(32, 2);
        auto ch = NewChallengeFresh(KeyA(), kNode, dial, *ex, Time::FromUnix(1765000000));
        // WriteFrame's error is true on failure, and the || keeps *ch from being read when the
        // challenge could not be made.
        if (!ch.ok() || co_await WriteFrame(Context(), *conn, "auth_challenge", 0, 0, *ch)) {
          server_done->set_value("challenge");
          co_return;
        }
        auto f = co_await ReadFrame(Context(), *conn);
        AuthResponse r;
        if (!f.ok() || f->Type != "auth" || f->Unmarshal(r)) {
          server_done->set_value("read auth");
          co_return;
        }
        // Checked against the nonce this side put in its own challenge and the exporter of its own
        // end of the connection.
        Error err = VerifyAuthResponse(PubOf(KeyB()), kNode, ch->CPNonce, &r, *ex);
        if (err) {
          server_done->set_value(err.Message());
          co_return;
        }
        co_await WriteFrame(Context(), *conn, "auth_ok", 0, 0, AuthOK{1});
        // A text message afterwards is refused by ReadFrame.
        auto text = co_await ReadFrame(Context(), *conn);
        server_done->set_value(text.ok() ? "text accepted" : text.error().Message());
      },
      ws::AcceptOptions{}, *cfg);
  // The coroutine captures the test's locals by reference, so the test waits for it below before
  // they go out of scope.
  auto fut = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&]() -> asio::awaitable<void> {
        // The node's side.
        ws::DialOptions o;
        // The test certificate itself serves as the node's trust root, and the name given must
        // match it.
        o.ca_pem = cert.cert_pem;
        o.server_name = "localhost";
        std::string url = srv.url("/_quorvane/node");
        auto conn = co_await ws::Dial(Context(), url, o);
        EXPECT_TRUE(conn.ok()) << conn.error();
        // ASSERT macros expand to a plain return, which a coroutine does not allow, hence EXPECT
        // followed by co_return.
        if (!conn.ok()) co_return;
        EXPECT_EQ((*conn)->TLS()->version, "TLSv1.3");
        auto ex = Exporter((*conn)->TLS(), kExporterLabel);
        EXPECT_TRUE(ex.ok());
        auto f = co_await ReadFrame(Context(), **conn);
        EXPECT_TRUE(f.ok()) << f.error();
        AuthChallenge ch;
        EXPECT_FALSE(f->Unmarshal(ch));
        auto checked = VerifyChallengeFresh(PubOf(KeyA()), kNode, &ch, *ex, Filled(32, 2), true);
        EXPECT_TRUE(checked.ok()) << checked.error();
        if (!checked.ok()) co_return;
        EXPECT_TRUE(checked->node_bound);
        // The response is bound to the exporter handed back by the challenge check, which the
        // server compares with its own.
        auto r = NewAuthResponse(KeyB(), kNode, ch.CPNonce, checked->exporter);
        EXPECT_FALSE(co_await WriteFrame(Context(), **conn, "auth", 0, 0, *r));
        auto ok = co_await ReadFrame(Context(), **conn);
        EXPECT_TRUE(ok.ok());
        EXPECT_EQ(ok->Type, "auth_ok");
        EXPECT_EQ(ok->Body.bytes, R"({"cluster_version":1})");
        // The write itself succeeds; the refusal happens in the server's ReadFrame and becomes the
        // string checked at the end.
        EXPECT_FALSE(co_await (*conn)->Write(Context(), ws::MessageType::kText, "{}"));
        // Another connection's exporter differs: a response bound to this one fails there.
        auto other = co_await ws::Dial(Context(), url, o);
        EXPECT_TRUE(other.ok());
        if (other.ok()) {
          auto ex2 = Exporter((*other)->TLS(), kExporterLabel);
          EXPECT_NE(*ex2, *ex);
          // Key, node, nonce and response are those the first connection accepted. Only the
          // exporter differs, so it alone causes the failure.
          EXPECT_TRUE(Is(VerifyAuthResponse(PubOf(KeyB()), kNode, ch.CPNonce, &*r, *ex2),
                         ErrAuthenticationFailed));
          (*other)->Close();
        }
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  // get() rethrows an exception that escaped the node's coroutine, so it fails the test instead of
  // being lost.
  fut.get();
  ASSERT_EQ(server_f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(server_f.get(), "clusterproto: invalid frame: text message");
}

}  // namespace
}  // namespace qv::clusterproto
