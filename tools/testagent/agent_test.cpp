// The test agent against a small edge made of the platform parts (WebSocket
// accept, the multiplexer's server role, the proto codec), with the HTTP
// transport carrying requests through streams the edge opens.
#include "tools/testagent/agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/http/transport.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/websocket/test_server_test.h"
#include "internal/proto/codec.h"
#include "internal/proto/frame_io.h"
#include "tools/testagent/run_on_test.h"

namespace qv::testagent {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
namespace ws = qv::platform::websocket;
namespace mux = qv::platform::mux;
namespace http = qv::platform::http;
using namespace std::chrono_literals;

using testagent::testing::RunOn;

// What the fake edge saw and holds.
struct EdgeState {
  std::mutex mu;
  proto::Auth auth;
  std::vector<proto::TunnelReq> reqs;
  std::vector<std::string> closed;
  mux::SessionPtr session;
  std::promise<void> ready;  // after the first tunnel_resp
  bool ready_set = false;
};

// Answers auth (ok, then a notice) and every tunnel_req; records tunnel_close.
asio::awaitable<void> FakeEdge(std::shared_ptr<EdgeState> st, ws::ConnPtr c) {
  mux::Settings s;
  s.LogOutput = nullptr;
  auto sess = mux::Server(ws::NetStream(c), s);
  if (!sess.ok()) co_return;
  {
    std::lock_guard lk(st->mu);
    st->session = *sess;
  }
  auto ctl_r = co_await (*sess)->Accept(Context());
  if (!ctl_r.ok()) co_return;
  platform::StreamPtr ctl = *ctl_r;
  auto first = co_await proto::ReadMsg(*ctl);
  if (!first.ok()) co_return;
  if (first->Type != proto::MsgAuth) {
    proto::AuthResp no;
    no.Error = "The first control message must be auth.";
    no.ErrorCode = "invalid_request";
    co_await proto::WriteMsg(*ctl, proto::MsgAuthResp, no);
    proto::Notice n{"warn", "after", "never read"};
    co_await proto::WriteMsg(*ctl, proto::MsgNotice, n);
    // Holds the connection until the agent goes.
    Context done = (*sess)->Done();
    co_await Sleep(done, 30s);
    co_return;
  }
  proto::Auth a;
  (void)first->Decode(a);
  {
    std::lock_guard lk(st->mu);
    st->auth = a;
  }
  proto::AuthResp ok;
  ok.OK = true;
  ok.SessionID = "ses_fake";
  ok.Account.Email = "a@example.com";
  ok.ServerVersion = "0.2.1";
  co_await proto::WriteMsg(*ctl, proto::MsgAuthResp, ok);
  proto::Notice n{"warn", "bandwidth_80", "You have used 80%."};
  co_await proto::WriteMsg(*ctl, proto::MsgNotice, n);
  for (;;) {
    auto m = co_await proto::ReadMsg(*ctl);
    if (!m.ok()) co_return;
    if (m->Type == proto::MsgTunnelReq) {
      proto::TunnelReq req;
      (void)m->Decode(req);
      proto::TunnelResp resp;
      resp.ReqID = req.ReqID;
      resp.TunnelID = "tn_" + std::to_string(st->reqs.size() + 1);
      resp.Hostname = req.Subdomain.empty() ? "rand.example.test" : req.Subdomain + ".example.test";
      resp.PublicURL = "http://" + resp.Hostname;
      {
        std::lock_guard lk(st->mu);
        st->reqs.push_back(req);
      }
      co_await proto::WriteMsg(*ctl, proto::MsgTunnelResp, resp);
      std::lock_guard lk(st->mu);
      if (!st->ready_set) {
        st->ready_set = true;
        st->ready.set_value();
      }
    } else if (m->Type == proto::MsgTunnelClose) {
      proto::TunnelClose tc;
      (void)m->Decode(tc);
      std::lock_guard lk(st->mu);
      st->closed.push_back(tc.TunnelID);
    }
  }
}

TEST(TestAgentTest, ServesEdgeOpenedStreamsThroughTheTransport) {
  http::testing::TestServer local(http::testing::EchoHandler());
  Runtime rt(2);
  auto st = std::make_shared<EdgeState>();
  auto ready = st->ready.get_future();
  ws::wstest::WSServer edge(rt, [st](ws::ConnPtr c) { return FakeEdge(st, c); });

  Options o;
  o.url = edge.url();
  o.token = "qvn_secret";
  auto agent = RunOn(rt, Agent::Connect(Context(), o));
  ASSERT_TRUE(agent.ok()) << agent.error();
  std::shared_ptr<Agent> a = *agent;
  auto ar = RunOn(rt, a->Authenticate(Context()));
  ASSERT_TRUE(ar.ok()) << ar.error();
  EXPECT_TRUE(ar->OK);
  EXPECT_EQ(a->SessionID(), "ses_fake");
  proto::TunnelReq req;
  req.Proto = "http";
  req.Name = "web";
  req.Subdomain = "myapp";
  req.LocalAddr = "127.0.0.1:" + std::to_string(local.port());
  auto tr = RunOn(rt, a->RequestTunnel(Context(), req));
  ASSERT_TRUE(tr.ok()) << tr.error();
  EXPECT_EQ(tr->TunnelID, "tn_1");
  EXPECT_EQ(tr->Hostname, "myapp.example.test");
  ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->auth.Token, "qvn_secret");
    EXPECT_EQ(st->auth.ProtocolVersion, 1);
    ASSERT_EQ(st->reqs.size(), 1u);
    EXPECT_FALSE(st->reqs[0].ReqID.empty());
    EXPECT_EQ(st->reqs[0].Subdomain, "myapp");
  }
  // The notice that followed auth_resp was recorded with its time, in order.
  auto msgs = a->Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].env.Type, "auth_resp");
  EXPECT_EQ(msgs[1].env.Type, "notice");
  EXPECT_LE(msgs[0].mono, msgs[1].mono);
  EXPECT_NE(EventLine("message", "ses_fake", msgs[1]).find("\"bandwidth_80\""), std::string::npos);
  EXPECT_NE(TunnelLine("ses_fake", req, *tr).find("\"public_url\":\"http://myapp.example.test\""),
            std::string::npos);

  // Two requests through the edge's transport: one stream, reused.
  mux::SessionPtr edge_sess;
  {
    std::lock_guard lk(st->mu);
    edge_sess = st->session;
  }
  std::atomic<int> opened{0};
  http::TransportOptions to;
  to.dial = [edge_sess, &opened](
                Context ctx,
                const http::DialTarget& t) -> asio::awaitable<Result<platform::StreamPtr>> {
    auto s = co_await edge_sess->Open(ctx);
    if (!s.ok()) co_return s.error();
    opened.fetch_add(1);
    platform::StreamPtr stream = *s;
    if (Error e = co_await proto::WriteStreamHeader(*stream, "tn_1", "http", t.remote_addr)) {
      co_return e;
    }
    co_return stream;
  };
  auto transport = http::Transport::New(to);
  for (int i = 0; i < 2; ++i) {
    auto body =
        RunOn(rt, [](std::shared_ptr<http::Transport> t, int i) -> asio::awaitable<std::string> {
          http::TransportRequest r;
          r.host = "myapp.example.test";
          r.target = "/hello" + std::to_string(i);
          r.remote_addr = "198.51.100.4:4000";
          auto resp = co_await t->RoundTrip(Context(), r);
          if (!resp.ok()) co_return "error: " + resp.error().Message();
          auto all = co_await http::ReadAll(*resp->body, 1 << 20);
          co_return all.ok() ? *all : "read error";
        }(transport, i));
    EXPECT_EQ(body, "GET /hello" + std::to_string(i) + "? body=");
  }
  EXPECT_EQ(opened.load(), 1);
  auto served = a->Streams();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].header.TunnelID, "tn_1");
  EXPECT_EQ(served[0].header.Proto, "http");
  EXPECT_EQ(served[0].header.RemoteAddr, "198.51.100.4:4000");
  EXPECT_EQ(served[0].local_addr, req.LocalAddr);
  EXPECT_GT(a->Stats().bytes_to_local, 0);
  EXPECT_GT(a->Stats().bytes_from_local, 0);

  // Closing the pooled stream half-closes towards the local server, and the
  // agent finishes the stream.
  transport->Close();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      auto s = a->Streams();
      if (!s.empty() && s[0].done) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());

  ASSERT_FALSE(RunOn(rt, a->CloseTunnel(Context(), "tn_1")));
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(st->mu);
        if (st->closed.size() == 1) return st->closed[0] == "tn_1";
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  a->Close();
}

// A local TCP server for one connection on a thread of its own: it sends
// `send` bytes of a counting pattern, then half-closes (or, with reset, drops
// the connection with a reset instead of the half-close once it has sent
// them), and counts what it receives until the peer's end.
class BulkLocal {
 public:
  BulkLocal(std::size_t send, bool reset) : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    th_ = std::thread([this, send, reset] {
      using tcp = asio::ip::tcp;
      tcp::socket c(io_);
      error_code ec;
      acc_.accept(c, ec);
      if (ec) return;
      std::thread reader([&c, this] {
        std::vector<char> buf(65536);
        error_code e;
        for (;;) {
          std::size_t n = c.read_some(asio::buffer(buf), e);
          received_ += n;
          if (e) break;
        }
      });
      std::vector<uint8_t> chunk(65536);
      for (std::size_t off = 0; off < send && !ec;) {
        std::size_t k = std::min(chunk.size(), send - off);
        for (std::size_t i = 0; i < k; ++i) chunk[i] = static_cast<uint8_t>((off + i) % 251);
        asio::write(c, asio::buffer(chunk.data(), k), ec);
        off += k;
      }
      if (reset) {
        c.set_option(asio::socket_base::linger(true, 0), ec);
        c.close(ec);
        reader.join();
        return;
      }
      c.shutdown(tcp::socket::shutdown_send, ec);
      reader.join();
    });
  }
  ~BulkLocal() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    if (th_.joinable()) th_.join();
  }
  int port() const { return acc_.local_endpoint().port(); }
  std::size_t received() const { return received_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread th_;
  std::atomic<std::size_t> received_{0};
};

// A TCP tunnel's stream is a bulk copy: several MiB each way through the
// edge's stream (far more than the pieces the agent reads ahead, so its
// reader waits for its writer again and again), every byte in order, the
// byte counts, and how each end of the local side reaches the edge: a
// half-close as the end of the stream, a reset as a failed stream, after
// which the agent has finished serving it.
TEST(TestAgentTest, BulkTCPStreamsCarryEveryByteBothWaysAndTheirEnd) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& tc : {Case{"half-close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(tc.name);
    const std::size_t down = 6u << 20, up = 3u << 20;
    BulkLocal local(down, tc.reset);
    Runtime rt(2);
    auto st = std::make_shared<EdgeState>();
    auto ready = st->ready.get_future();
    ws::wstest::WSServer edge(rt, [st](ws::ConnPtr c) { return FakeEdge(st, c); });
    Options o;
    o.url = edge.url();
    o.token = "qvn_secret";
    auto agent = RunOn(rt, Agent::Connect(Context(), o));
    ASSERT_TRUE(agent.ok()) << agent.error();
    std::shared_ptr<Agent> a = *agent;
    ASSERT_TRUE(RunOn(rt, a->Authenticate(Context())).ok());
    proto::TunnelReq req;
    req.Proto = "tcp";
    req.Name = "bulk";
    req.LocalAddr = "127.0.0.1:" + std::to_string(local.port());
    ASSERT_TRUE(RunOn(rt, a->RequestTunnel(Context(), req)).ok());
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    mux::SessionPtr edge_sess;
    {
      std::lock_guard lk(st->mu);
      edge_sess = st->session;
    }

    struct Seen {
      std::size_t bytes = 0;
      bool in_order = true;
      error_code end;
      error_code write;
    };
    Seen seen =
        RunOn(rt, [](mux::SessionPtr sess, std::size_t up, bool reset) -> asio::awaitable<Seen> {
          Seen r;
          auto s = co_await sess->Open(Context());
          if (!s.ok()) {
            r.end = asio::error::not_connected;
            co_return r;
          }
          platform::StreamPtr stream = *s;
          if (Error e =
                  co_await proto::WriteStreamHeader(*stream, "tn_1", "tcp", "198.51.100.4:4000")) {
            r.end = asio::error::not_connected;
            co_return r;
          }
          platform::AsyncStream as(stream);
          // The upload runs beside the download: each side's window depends
          // on the other reading.
          auto ex = co_await asio::this_coro::executor;
          using Done = asio::experimental::concurrent_channel<void(error_code, error_code)>;
          auto wrote = std::make_shared<Done>(ex, 1);
          asio::co_spawn(
              ex,
              [stream, up, wrote]() -> asio::awaitable<void> {
                platform::AsyncStream w(stream);
                std::vector<char> buf(up, 'u');
                auto [ec, n] = co_await asio::async_write(w, asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
                if (!ec) {
                  platform::Stream* raw = stream.get();
                  auto tok = asio::as_tuple(asio::use_awaitable);
                  auto [cec] = co_await asio::async_initiate<decltype(tok), void(error_code)>(
                      [raw](auto h) { raw->AsyncCloseWrite(std::move(h)); }, tok);
                  ec = cec;
                }
                wrote->try_send(error_code(), ec);
              },
              asio::detached);
          std::vector<uint8_t> buf(100000);
          for (;;) {
            auto [ec, n] =
                co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            for (std::size_t i = 0; i < n; ++i) {
              if (buf[i] != static_cast<uint8_t>((r.bytes + i) % 251)) r.in_order = false;
            }
            r.bytes += n;
            if (ec) {
              r.end = ec;
              break;
            }
          }
          // A clean download comes after the whole upload was taken; else the
          // close ends an upload still waiting for window.
          if (!reset) {
            auto [ce, wec] = co_await wrote->async_receive(asio::as_tuple(asio::use_awaitable));
            r.write = wec;
          }
          stream->Close();
          if (reset) co_await wrote->async_receive(asio::as_tuple(asio::use_awaitable));
          co_return r;
        }(edge_sess, up, tc.reset));

    EXPECT_TRUE(seen.in_order);
    if (tc.reset) {
      // What the local side sent before its reset may be cut short, and the
      // agent closes the stream as real agents do (its FIN, or its reset
      // when the edge's upload meets the closed stream).
      EXPECT_LE(seen.bytes, down);
      EXPECT_TRUE(seen.end == asio::error::eof || seen.end == asio::error::connection_reset)
          << seen.end.message();
    } else {
      EXPECT_EQ(seen.bytes, down);
      EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
      EXPECT_FALSE(seen.write) << seen.write.message();
    }
    EXPECT_TRUE([&] {
      for (int i = 0; i < 1000; ++i) {
        auto s = a->Streams();
        if (!s.empty() && s[0].done) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }());
    auto served = a->Streams();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].header.Proto, "tcp");
    EXPECT_TRUE(served[0].error.empty()) << served[0].error;
    EXPECT_EQ(a->Stats().bytes_from_local, served[0].bytes_from_local);
    if (tc.reset) {
      // A write cut short by the close counts nothing, though some of it may
      // have left.
      EXPECT_LE(static_cast<std::size_t>(served[0].bytes_from_local), seen.bytes);
    } else {
      EXPECT_EQ(static_cast<std::size_t>(served[0].bytes_from_local), seen.bytes);
      EXPECT_EQ(static_cast<std::size_t>(served[0].bytes_to_local), up);
      EXPECT_TRUE([&] {
        for (int i = 0; i < 1000 && local.received() < up; ++i) std::this_thread::sleep_for(10ms);
        return local.received() == up;
      }());
    }
    a->Close();
  }
}

// A frame of the client's side as it passed on the wire.
struct WireFrame {
  bool fin = false;
  int op = 0;
  std::size_t len = 0;
};

// A loopback relay in front of a WebSocket server that parses the frames the
// client sends after its handshake, for tests of what the agent puts on the
// wire. It relays one connection.
class FrameTap {
 public:
  explicit FrameTap(int to_port) : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    up_ = std::thread([this, to_port] { Run(to_port); });
  }
  ~FrameTap() {
    // Shutting the descriptors down (a system call, safe beside the relay's
    // blocked calls) ends both threads wherever they wait.
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      if (c_) ::shutdown(c_->native_handle(), SHUT_RDWR);
      if (s_) ::shutdown(s_->native_handle(), SHUT_RDWR);
    }
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
  }
  int port() const { return acc_.local_endpoint().port(); }
  std::vector<WireFrame> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  using tcp = asio::ip::tcp;
  bool ReadExact(tcp::socket& c, tcp::socket& s, uint8_t* p, std::size_t n) {
    error_code ec;
    asio::read(c, asio::buffer(p, n), ec);
    if (ec) return false;
    asio::write(s, asio::buffer(p, n), ec);
    return !ec;
  }
  void Run(int to_port) {
    error_code ec;
    auto c = std::make_shared<tcp::socket>(io_);
    acc_.accept(*c, ec);
    if (ec) return;
    auto s = std::make_shared<tcp::socket>(io_);
    s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(to_port)}, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu_);
      c_ = c;
      s_ = s;
    }
    down_ = std::thread([c, s] {
      std::vector<char> buf(16384);
      error_code e;
      for (;;) {
        std::size_t n = s->read_some(asio::buffer(buf), e);
        if (e) break;
        asio::write(*c, asio::buffer(buf.data(), n), e);
        if (e) break;
      }
      c->shutdown(tcp::socket::shutdown_send, e);
    });
    // The handshake request, byte by byte up to its blank line.
    std::string head;
    uint8_t b = 0;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (!ReadExact(*c, *s, &b, 1)) return;
      head.push_back(static_cast<char>(b));
    }
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t h[2];
      if (!ReadExact(*c, *s, h, 2)) break;
      WireFrame f;
      f.fin = (h[0] & 0x80) != 0;
      f.op = h[0] & 0x0f;
      uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        uint8_t ext[8];
        std::size_t k = len == 126 ? 2 : 8;
        if (!ReadExact(*c, *s, ext, k)) break;
        len = 0;
        for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
      }
      uint8_t mask[4];
      if ((h[1] & 0x80) != 0 && !ReadExact(*c, *s, mask, 4)) break;
      payload.resize(len);
      if (len > 0 && !ReadExact(*c, *s, payload.data(), len)) break;
      f.len = len;
      std::lock_guard lk(mu_);
      frames_.push_back(f);
    }
    s->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread up_, down_;
  std::mutex mu_;
  std::shared_ptr<tcp::socket> c_, s_;  // mu_
  std::vector<WireFrame> frames_;       // mu_
};

// A message larger than the frame size (an auth with a 30,000-byte token)
// goes out cut into frames of at most that size, continuation frames and
// all, and arrives at the edge whole.
TEST(TestAgentTest, CutsMessagesIntoFramesOfAtMostTheFrameSize) {
  Runtime rt(2);
  auto sizes = std::make_shared<std::promise<std::vector<std::size_t>>>();
  auto got = sizes->get_future();
  ws::wstest::WSServer edge(rt, [sizes](ws::ConnPtr c) -> asio::awaitable<void> {
    std::vector<std::size_t> seen;
    std::size_t total = 0;
    while (total < 30000) {
      auto m = co_await c->Read(Context());
      if (!m.ok()) break;
      seen.push_back(m->data.size());
      total += m->data.size();
    }
    sizes->set_value(seen);
  });
  FrameTap tap(edge.port());
  Options o;
  o.url = "ws://127.0.0.1:" + std::to_string(tap.port()) + "/_quorvane/tunnel";
  o.token = std::string(30000, 't');
  auto agent = RunOn(rt, Agent::Connect(Context(), o));
  ASSERT_TRUE(agent.ok()) << agent.error();
  std::shared_ptr<Agent> a = *agent;
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [a]() -> asio::awaitable<void> {
        Context ctx;
        CancelFunc cancel;
        std::tie(ctx, cancel) = WithTimeout(Context(), 5s);
        (void)co_await a->Authenticate(ctx);
      },
      asio::detached);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto seen = got.get();
  // The whole auth message reached the edge as one message.
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(*std::max_element(seen.begin(), seen.end()), 30000u);
  auto frames = tap.Frames();
  ASSERT_GT(frames.size(), 7u);
  std::size_t cut = 0;
  for (const auto& f : frames) {
    EXPECT_LE(f.len, kDefaultFrameSize);
    if (!f.fin) ++cut;
    if (f.op == 0) {
      EXPECT_GT(f.len, 0u);  // continuations carry data
    }
  }
  EXPECT_GE(cut, 7u);  // the auth message alone spans at least 8 frames
  a->Close();
}

TEST(TestAgentTest, ReclaimRequestAsksForWhatTheTunnelHeld) {
  proto::TunnelReq http_req;
  http_req.ReqID = "r1";
  http_req.Proto = "http";
  http_req.LocalAddr = "127.0.0.1:80";
  proto::TunnelResp http_resp;
  http_resp.Hostname = "abc.example.test";
  auto h = ReclaimRequest(http_req, http_resp);
  EXPECT_EQ(h.ReclaimHostname, "abc.example.test");
  EXPECT_EQ(h.ReclaimPort, 0);
  EXPECT_TRUE(h.ReqID.empty());
  proto::TunnelReq tcp_req;
  tcp_req.Proto = "tcp";
  proto::TunnelResp tcp_resp;
  tcp_resp.RemotePort = 20001;
  auto t = ReclaimRequest(tcp_req, tcp_resp);
  EXPECT_EQ(t.ReclaimPort, 20001);
  EXPECT_TRUE(t.ReclaimHostname.empty());
}

TEST(TestAgentTest, ChosenFirstMessageAndAnUnreadControlStream) {
  Runtime rt(2);
  auto st = std::make_shared<EdgeState>();
  ws::wstest::WSServer edge(rt, [st](ws::ConnPtr c) { return FakeEdge(st, c); });
  Options o;
  o.url = edge.url();
  o.first_type = "tunnel_req";
  o.first_payload = R"({"req_id":"x","proto":"http"})";
  o.no_read_control = true;
  auto agent = RunOn(rt, Agent::Connect(Context(), o));
  ASSERT_TRUE(agent.ok()) << agent.error();
  std::shared_ptr<Agent> a = *agent;
  auto ar = RunOn(rt, a->Authenticate(Context()));
  ASSERT_TRUE(ar.ok()) << ar.error();
  EXPECT_FALSE(ar->OK);
  EXPECT_EQ(ar->ErrorCode, "invalid_request");
  // The notice the edge wrote after the answer is never read.
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context(), 300ms);
  auto more = RunOn(rt, a->WaitMessage(ctx, "notice"));
  cancel();
  EXPECT_TRUE(Is(more.error(), ErrDeadlineExceeded)) << more.error();
  EXPECT_EQ(a->Messages().size(), 1u);
  a->Close();
}

TEST(TestAgentTest, WithoutAControlStreamTheAgentWaitsForTheDrop) {
  Runtime rt(2);
  ws::wstest::WSServer edge(rt, [](ws::ConnPtr c) -> asio::awaitable<void> {
    mux::Settings s;
    s.LogOutput = nullptr;
    auto sess = mux::Server(ws::NetStream(c), s);
    if (!sess.ok()) co_return;
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(Context(), 200ms);
    auto ctl = co_await (*sess)->Accept(ctx);
    cancel();
    if (!ctl.ok()) (*sess)->Close();  // no control stream in time: dropped
  });
  Options o;
  o.url = edge.url();
  o.no_control_stream = true;
  auto agent = RunOn(rt, Agent::Connect(Context(), o));
  ASSERT_TRUE(agent.ok()) << agent.error();
  std::shared_ptr<Agent> a = *agent;
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context(), 10s);
  EXPECT_TRUE(RunOn(rt, a->WaitClosed(ctx)));
  cancel();
  EXPECT_TRUE(a->Closed());
}

TEST(TestAgentTest, DialFailuresAreErrors) {
  Runtime rt(1);
  Options o;
  o.url = "ws://127.0.0.1:1/_quorvane/tunnel";
  o.timeout = 2s;
  auto agent = RunOn(rt, Agent::Connect(Context(), o));
  EXPECT_FALSE(agent.ok());
  o.url = "wss://127.0.0.1:1/_quorvane/tunnel";
  o.ca_file = "/nonexistent/ca.pem";
  agent = RunOn(rt, Agent::Connect(Context(), o));
  EXPECT_FALSE(agent.ok());
}

TEST(TestAgentTest, LocalhostNamesAreLoopback) {
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1"},
      {"localhost.", "127.0.0.1"},
      {"dashboard.localhost", "127.0.0.1"},
      {"Dashboard.LocalHost.", "127.0.0.1"},
      {"a.b.localhost", "127.0.0.1"},
      {".localhost", ""},
      {"a..localhost", ""},
      {"notlocalhost", ""},
      {"localhost.example.com", ""},
      {"dashboard.example.com", ""},
      {"127.0.0.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackFor(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace qv::testagent
